// The file layer on every system: what is written, what is refused, and that nothing is left half-done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "files/file_io.h"
#include "fixtures.h"

namespace pfx {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::ThrowsMessage;

void write(const std::filesystem::path& path, std::string_view text, FileAccess access = FileAccess::owner_only)
{
    static_cast<void>(write_output_file(path, test::as_bytes(text), access));
}

bool is_empty_folder(const std::filesystem::path& folder)
{
    return std::filesystem::is_directory(folder) && std::filesystem::is_empty(folder);
}

TEST(WriteOutputFile, CreatesAndReplacesWithNothingLeftBeside)
{
    const std::filesystem::path folder = test::temporary_directory();
    for (const FileAccess access : {FileAccess::owner_only, FileAccess::usual}) {
        const std::filesystem::path path = folder / "out.pem";
        write(path, "first", access);
        EXPECT_EQ(test::read_bytes(path), "first");
        write(path, "second, and longer", access);
        EXPECT_EQ(test::read_bytes(path), "second, and longer");
        write(path, "", access);
        EXPECT_EQ(test::read_bytes(path), "");
        std::filesystem::remove(path);
        EXPECT_TRUE(is_empty_folder(folder)) << "a temporary file was left behind";
    }
}

// Names the system accepts arrive as they are: letters outside ASCII, and names as long as a name may be (the
// temporary file beside the target has a short name of its own).
TEST(WriteOutputFile, AnyNameTheSystemAccepts)
{
    const std::filesystem::path folder = test::temporary_directory();
    for (const std::filesystem::path& name :
         {std::filesystem::path(u8"clé-€.pem"), std::filesystem::path(std::string(255, 'n'))}) {
        const std::filesystem::path path = folder / name;
        write(path, "old");
        write(path, "new");
        EXPECT_EQ(test::read_bytes(path), "new");
        EXPECT_EQ(read_file(path), std::vector<unsigned char>({'n', 'e', 'w'}));
        EXPECT_TRUE(path_exists(path));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);
}

TEST(WriteOutputFile, FailureNamesTheFileAndLeavesNothingBehind)
{
    const std::filesystem::path folder = test::temporary_directory();
    for (const std::filesystem::path& target : {folder / "missing-folder" / "key.pem", folder}) {
        EXPECT_THAT([&] { write(target, "data"); }, ThrowsMessage<FileError>(HasSubstr(path_text(target))));
    }
    EXPECT_TRUE(is_empty_folder(folder));
}

// A file with other hard links is replaced under this name alone; the caller is told that the others keep the
// old contents.
TEST(WriteOutputFile, OtherHardLinksAreReported)
{
    const std::filesystem::path folder = test::temporary_directory();
    test::write_bytes(folder / "key.pem", "old");
    std::filesystem::create_hard_link(folder / "key.pem", folder / "other.pem");
    const WriteWarnings warnings = write_output_file(folder / "key.pem", test::as_bytes("new"), FileAccess::owner_only);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].kind, WriteWarning::Kind::other_links_keep_old_contents);
    EXPECT_THAT(warnings[0].message, HasSubstr("1 other name (hard links), which still show the old contents"));
    EXPECT_EQ(test::read_bytes(folder / "key.pem"), "new");
    EXPECT_EQ(test::read_bytes(folder / "other.pem"), "old");
}

// A set is written together: all of it new afterwards, and files of the old set that this one has no place for
// removed only then.
TEST(WriteFileSet, PutsEveryFileInPlaceAndThenRemovesTheObsolete)
{
    const std::filesystem::path folder = test::temporary_directory();
    test::write_bytes(folder / "privkey.pem", "old key");
    test::write_bytes(folder / "chain.pem", "old chain");
    const OutputFile files[] = {
        {folder / "privkey.pem", test::as_bytes("new key"), FileAccess::owner_only},
        {folder / "cert.pem", test::as_bytes("new certificate"), FileAccess::usual},
    };
    const std::filesystem::path obsolete[] = {folder / "chain.pem", folder / "never-there.pem"};
    const FileSetOutcome outcome = write_file_set(files, obsolete);
    EXPECT_EQ(test::read_bytes(folder / "privkey.pem"), "new key");
    EXPECT_EQ(test::read_bytes(folder / "cert.pem"), "new certificate");
    EXPECT_FALSE(path_exists(folder / "chain.pem"));
    EXPECT_THAT(outcome.removed, testing::ElementsAre(folder / "chain.pem"));
    EXPECT_THAT(outcome.warnings, testing::IsEmpty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);
}

// A set looks through every folder it writes in for temporary files an earlier run left there, each folder once
// however its path is spelt: a second folder is not taken for the first, and the first spelt again is not missed.
TEST(WriteFileSet, RemovesStaleTemporaryFilesInEveryFolderItWritesIn)
{
    const std::filesystem::path first = test::temporary_directory();
    const std::filesystem::path second = test::temporary_directory();
    test::write_bytes(first / ".pfx-0123456789abcdef.tmp", "stale");
    test::write_bytes(second / ".pfx-fedcba9876543210.tmp", "stale");
    const OutputFile files[] = {
        {first / "privkey.pem", test::as_bytes("key"), FileAccess::owner_only},
        {first / "." / "cert.pem", test::as_bytes("certificate"), FileAccess::usual},
        {second / "chain.pem", test::as_bytes("chain"), FileAccess::usual},
    };
    EXPECT_THAT(write_file_set(files).warnings, testing::IsEmpty());
    EXPECT_FALSE(path_exists(first / ".pfx-0123456789abcdef.tmp"));
    EXPECT_FALSE(path_exists(second / ".pfx-fedcba9876543210.tmp"));
    EXPECT_EQ(test::read_bytes(first / "cert.pem"), "certificate");
    EXPECT_EQ(test::read_bytes(second / "chain.pem"), "chain");
}

// One file of the set that cannot be written (its name is a folder, its folder is missing) leaves every file of
// the old set as it was, the obsolete one included, and no temporary file.
TEST(WriteFileSet, AFailureLeavesTheOldSetWhole)
{
    const std::filesystem::path folder = test::temporary_directory();
    test::write_bytes(folder / "privkey.pem", "old key");
    test::write_bytes(folder / "chain.pem", "old chain");
    std::filesystem::create_directory(folder / "fullchain.pem");
    for (const std::filesystem::path& unwritable : {folder / "fullchain.pem", folder / "missing" / "fullchain.pem"}) {
        const OutputFile files[] = {
            {folder / "privkey.pem", test::as_bytes("new key"), FileAccess::owner_only},
            {unwritable, test::as_bytes("new chain"), FileAccess::usual},
        };
        const std::filesystem::path obsolete[] = {folder / "chain.pem"};
        EXPECT_THAT([&] { static_cast<void>(write_file_set(files, obsolete)); },
                    ThrowsMessage<FileError>(AllOf(HasSubstr(path_text(unwritable)),
                                                   testing::EndsWith("; no file of the set was changed"))));
        EXPECT_EQ(test::read_bytes(folder / "privkey.pem"), "old key");
        EXPECT_EQ(test::read_bytes(folder / "chain.pem"), "old chain");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 3);
    }
}

// A new file goes only where its name is free: whatever is there (a file, a folder) is left as it was, and nothing
// is left beside it.
TEST(WriteNewFile, WritesOnlyWhereTheNameIsFree)
{
    const std::filesystem::path folder = test::temporary_directory();
    const std::filesystem::path path = folder / "bundle.pfx.bak";
    write_new_file(path, test::as_bytes("old bundle"));
    EXPECT_EQ(test::read_bytes(path), "old bundle");
    const auto taken = ThrowsMessage<FileError>(
        AllOf(HasSubstr("could not write"), HasSubstr("a file of that name is already there")));
    EXPECT_THAT([&] { write_new_file(path, test::as_bytes("another")); }, taken);
    EXPECT_EQ(test::read_bytes(path), "old bundle");
    std::filesystem::create_directory(folder / "folder.bak");
    EXPECT_THAT([&] { write_new_file(folder / "folder.bak", test::as_bytes("another")); }, taken);
    EXPECT_TRUE(is_empty_folder(folder / "folder.bak"));
    EXPECT_THROW(write_new_file(folder / "missing" / "bundle.pfx.bak", test::as_bytes("another")), FileError);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);
}

// An in-place replacement: the new contents under the same name and, when asked, the old ones beside them, never
// over an earlier backup.
TEST(InPlaceReplacement, NewContentsAndABackupOfTheOld)
{
    const std::filesystem::path folder = test::temporary_directory();
    const std::filesystem::path path = folder / "bundle.pfx";
    test::write_bytes(path, "old bundle");
    {
        FileInPlace held(path);
        EXPECT_EQ(held.write_beside(".bak", test::as_bytes("old bundle")), folder / "bundle.pfx.bak");
        EXPECT_THAT(held.replace(test::as_bytes("new bundle")), testing::IsEmpty());
    }
    EXPECT_EQ(test::read_bytes(path), "new bundle");
    EXPECT_EQ(test::read_bytes(folder / "bundle.pfx.bak"), "old bundle");
    {
        FileInPlace held(path);
        EXPECT_TRUE(held.holds(test::as_bytes("new bundle")));
        EXPECT_THROW(held.write_beside(".bak", test::as_bytes("new bundle")), FileError);
        static_cast<void>(held.replace(test::as_bytes("newer bundle")));
    }
    EXPECT_EQ(test::read_bytes(path), "newer bundle");
    EXPECT_EQ(test::read_bytes(folder / "bundle.pfx.bak"), "old bundle");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 2);
}

TEST(InPlaceReplacement, RefusesWhatIsNoExistingFileAndABackupOverTheFileItself)
{
    const std::filesystem::path folder = test::temporary_directory();
    EXPECT_THROW(FileInPlace(folder / "missing.pfx"), FileError);
    EXPECT_THROW(FileInPlace{folder}, FileError);
    test::write_bytes(folder / "bundle.pfx", "old");
    {
        // Held, the file can be read only by those who let it be renamed and deleted meanwhile (on Windows).
        FileInPlace held(folder / "bundle.pfx");
        EXPECT_THROW(held.write_beside("", test::as_bytes("new")), FileError);
    }
    EXPECT_EQ(test::read_bytes(folder / "bundle.pfx"), "old");
    EXPECT_FALSE(path_exists(folder / "missing.pfx"));
}

// After a discard the program is ending: no write, set or replacement begins, and none leaves a file behind or
// touches one. A discard is for good, so this runs in a process of its own.
TEST(DiscardUnfinishedOutputs, NoWriteBeginsAfterwards)
{
    const auto after_a_discard = [] {
        const std::filesystem::path folder = test::temporary_directory();
        test::write_bytes(folder / "old.pem", "old");
        discard_unfinished_outputs();
        const auto ending = ThrowsMessage<FileError>(HasSubstr("the program is ending"));
        EXPECT_THAT([&] { write(folder / "new.pem", "new"); }, ending);
        EXPECT_THAT([&] { write(folder / "old.pem", "new", FileAccess::usual); }, ending);
        const OutputFile files[] = {{folder / "set.pem", test::as_bytes("new"), FileAccess::usual}};
        EXPECT_THAT([&] { static_cast<void>(write_file_set(files)); }, ending);
        {
            FileInPlace held(folder / "old.pem");
            EXPECT_THAT([&] { static_cast<void>(held.write_beside(".bak", test::as_bytes("old"))); }, ending);
            EXPECT_THAT([&] { static_cast<void>(held.replace(test::as_bytes("new"))); }, ending);
        }
        EXPECT_EQ(test::read_bytes(folder / "old.pem"), "old");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
        std::fflush(stdout);
        std::_Exit(testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(after_a_discard(), testing::ExitedWithCode(0), "");
}

// Two names for one file are told apart from two files, whatever the spelling.
TEST(SameFile, ByIdentityNotByName)
{
    const std::filesystem::path folder = test::temporary_directory();
    test::write_bytes(folder / "a.pfx", "a");
    test::write_bytes(folder / "b.pfx", "a");
    std::filesystem::create_hard_link(folder / "a.pfx", folder / "hard.pfx");
    EXPECT_TRUE(same_file(folder / "a.pfx", folder / "a.pfx"));
    EXPECT_TRUE(same_file(folder / "a.pfx", folder / "." / "a.pfx"));
    EXPECT_TRUE(same_file(folder / "a.pfx", folder / "hard.pfx"));
    EXPECT_FALSE(same_file(folder / "a.pfx", folder / "b.pfx"));
    EXPECT_FALSE(same_file(folder / "a.pfx", folder / "missing.pfx"));
    EXPECT_FALSE(same_file(folder / "missing.pfx", folder / "missing.pfx"));
    EXPECT_FALSE(same_file(folder / "a.pfx", ""));
}

TEST(ReadFile, RefusesAFileFarLargerThanAnyBundleUnread)
{
    const std::filesystem::path path = test::temporary_directory() / "huge.pfx";
    test::write_bytes(path, "");
    std::filesystem::resize_file(path, max_input_size + 1);  // sparse: costs no disk space
    EXPECT_THAT([&] { static_cast<void>(read_file(path)); }, ThrowsMessage<FileError>(HasSubstr("larger than 64 MiB")));
}

TEST(ReadFile, DirectoryAndMissingFileFailWithReason)
{
    const std::filesystem::path folder = test::temporary_directory();
    EXPECT_THROW(read_file(folder), FileError);
    EXPECT_THAT([&] { static_cast<void>(read_file(folder / "missing.pfx")); },
                ThrowsMessage<FileError>(HasSubstr("missing.pfx")));
    EXPECT_FALSE(path_exists(folder / "missing.pfx"));
    EXPECT_FALSE(path_exists(""));
    EXPECT_TRUE(path_exists(folder));
}

TEST(ReadFileStart, ReadsNoMoreThanTheBufferHolds)
{
    const std::filesystem::path path = test::temporary_directory() / "password.txt";
    test::write_bytes(path, "0123456789");
    std::array<unsigned char, 4> small{};
    EXPECT_EQ(read_file_start(path, small), 4u);
    EXPECT_EQ(std::string(small.begin(), small.end()), "0123");
    std::array<unsigned char, 64> large{};
    EXPECT_EQ(read_file_start(path, large), 10u);
}

}  // namespace
}  // namespace pfx
