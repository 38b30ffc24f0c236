// The file layer's POSIX side: modes, devices and pipes, file names that are bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <future>
#include <iterator>
#include <sstream>

#include "files/file_io.h"
#include "fixtures.h"

namespace pfx {
namespace {

using testing::HasSubstr;
using testing::ThrowsMessage;

void write(const std::filesystem::path& path, std::string_view text, FileAccess access = FileAccess::owner_only)
{
    static_cast<void>(write_output_file(path, test::as_bytes(text), access));
}

// The permission bits with setuid, setgid and sticky.
unsigned full_mode(const std::filesystem::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777u : 0u;
}

struct ModeCase {
    const char* name;
    FileAccess access;
    int existing_mode;  // -1: no file yet
    unsigned expected_mode;
};

void PrintTo(const ModeCase& mode_case, std::ostream* os)
{
    *os << mode_case.name;
}

class WriteOutputFileMode : public testing::TestWithParam<ModeCase> {};

// A key file is 0600 whatever it replaces; other files keep a replaced file's mode or follow the creation mask.
TEST_P(WriteOutputFileMode, EndsWithTheExpectedMode)
{
    const ModeCase& mode_case = GetParam();
    const std::filesystem::path path = test::temporary_directory() / "out";
    if (mode_case.existing_mode >= 0) {
        test::write_bytes(path, "old");
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode_case.existing_mode)), 0);
    }
    const mode_t mask = ::umask(022);
    write(path, "new", mode_case.access);
    ::umask(mask);
    EXPECT_EQ(test::read_bytes(path), "new");
    EXPECT_EQ(full_mode(path), mode_case.expected_mode);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, WriteOutputFileMode,
                         testing::Values(ModeCase{"owner_only_new", FileAccess::owner_only, -1, 0600},
                                         ModeCase{"owner_only_over_0644", FileAccess::owner_only, 0644, 0600},
                                         ModeCase{"owner_only_over_0666", FileAccess::owner_only, 0666, 0600},
                                         ModeCase{"usual_new_follows_the_mask", FileAccess::usual, -1, 0644},
                                         ModeCase{"usual_keeps_0640", FileAccess::usual, 0640, 0640},
                                         ModeCase{"usual_drops_setuid_and_setgid", FileAccess::usual, 06755, 0755},
                                         ModeCase{"usual_drops_the_sticky_bit", FileAccess::usual, 01644, 0644}),
                         [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });
// clang-format on

// A FIFO is written through, not replaced by a regular file: a reader at its other end gets the bytes, and
// nothing lands on disk.
TEST(WriteOutputFile, WritesThroughAFifo)
{
    const std::filesystem::path folder = test::temporary_directory();
    const std::filesystem::path fifo = folder / "key.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::future<std::string> reader = std::async(std::launch::async, [&] { return test::read_bytes(fifo); });
    write(fifo, "-----BEGIN PRIVATE KEY-----\n");
    EXPECT_EQ(reader.get(), "-----BEGIN PRIVATE KEY-----\n");
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

// A character device (here through a link to /dev/null) stays what it is.
TEST(WriteOutputFile, WritesThroughACharacterDevice)
{
    const std::filesystem::path link = test::temporary_directory() / "null";
    std::filesystem::create_symlink("/dev/null", link);
    write(link, "bytes");
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// The paths a write may be given, laid out in a fresh folder. Setup lines: "file NAME CONTENTS", "folder NAME",
// "link NAME TARGET" ({dir} in a target stands for the folder). Afterwards each "NAME=CONTENTS" holds what it says,
// each name in `links` is still a symbolic link, and no temporary file is left anywhere.
struct PathCase {
    const char* name;
    std::vector<std::string> setup;
    std::string output;
    std::string error;  // part of the message; empty when the write succeeds
    std::vector<std::string> expected;
    std::vector<std::string> links;
};

void PrintTo(const PathCase& path_case, std::ostream* os)
{
    *os << path_case.name;
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream stream(line);
    return {std::istream_iterator<std::string>(stream), std::istream_iterator<std::string>()};
}

std::string with_folder(std::string text, const std::filesystem::path& folder)
{
    if (const std::size_t at = text.find("{dir}"); at != std::string::npos)
        text.replace(at, 5, folder.native());
    return text;
}

// Every name under `folder` that looks like one of our temporary files.
std::vector<std::string> temporary_files_under(const std::filesystem::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().filename().native().starts_with(".pfx-"))
            found.push_back(entry.path().native());
    }
    return found;
}

class WriteOutputFilePath : public testing::TestWithParam<PathCase> {};

TEST_P(WriteOutputFilePath, GoesWhereTheKernelSays)
{
    const PathCase& path_case = GetParam();
    const std::filesystem::path folder = test::temporary_directory();
    for (const std::string& line : path_case.setup) {
        const std::vector<std::string> parts = words(line);
        const std::filesystem::path path = folder / parts.at(1);
        if (parts[0] == "file")
            test::write_bytes(path, parts.at(2));
        else if (parts[0] == "folder")
            std::filesystem::create_directory(path);
        else
            std::filesystem::create_symlink(with_folder(parts.at(2), folder), path);
    }
    const std::filesystem::path output = folder / path_case.output;
    if (path_case.error.empty())
        EXPECT_NO_THROW(write(output, "new"));
    else
        EXPECT_THAT([&] { write(output, "new"); }, ThrowsMessage<FileError>(HasSubstr(path_case.error)));
    for (const std::string& expected : path_case.expected) {
        const std::size_t equals = expected.find('=');
        EXPECT_EQ(test::read_bytes(folder / expected.substr(0, equals)), expected.substr(equals + 1)) << expected;
    }
    for (const std::string& link : path_case.links)
        EXPECT_TRUE(std::filesystem::is_symlink(folder / link)) << link;
    EXPECT_THAT(temporary_files_under(folder), testing::IsEmpty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, WriteOutputFilePath, testing::Values(
    PathCase{"new_file", {}, "out.pem", "", {"out.pem=new"}, {}},
    PathCase{"replaced_file", {"file out.pem old"}, "out.pem", "", {"out.pem=new"}, {}},
    // A link to a file: the file it points to is replaced, the link stays, as a shell's redirection writes through it.
    PathCase{"link_to_a_file", {"file real.pem old", "link out.pem real.pem"}, "out.pem", "",
             {"real.pem=new"}, {"out.pem"}},
    PathCase{"link_to_a_file_in_another_folder",
             {"folder a", "file a/real.pem old", "folder b", "link b/out.pem ../a/real.pem"}, "b/out.pem", "",
             {"a/real.pem=new"}, {"b/out.pem"}},
    PathCase{"absolute_link", {"file real.pem old", "link out.pem {dir}/real.pem"}, "out.pem", "",
             {"real.pem=new"}, {"out.pem"}},
    PathCase{"chain_of_links", {"file real.pem old", "link second real.pem", "link out.pem second"}, "out.pem", "",
             {"real.pem=new"}, {"out.pem", "second"}},
    PathCase{"folder_reached_through_a_link", {"folder real", "link alias real"}, "alias/out.pem", "",
             {"real/out.pem=new"}, {"alias"}},
    // A link to nothing: the link stays and the file it names is created, as a shell's redirection creates it.
    PathCase{"dangling_link", {"link out.pem made.pem"}, "out.pem", "", {"made.pem=new"}, {"out.pem"}},
    PathCase{"dangling_link_into_another_folder", {"folder a", "link out.pem a/made.pem"}, "out.pem", "",
             {"a/made.pem=new"}, {"out.pem"}},
    PathCase{"dangling_chain", {"link second made.pem", "link out.pem second"}, "out.pem", "",
             {"made.pem=new"}, {"out.pem", "second"}},
    PathCase{"link_into_a_missing_folder", {"link out.pem missing/made.pem"}, "out.pem",
             "No such file or directory", {}, {"out.pem"}},
    PathCase{"link_to_a_folder", {"folder sub", "link out.pem sub"}, "out.pem", "Is a directory", {}, {"out.pem"}},
    PathCase{"link_loop", {"link out.pem out.pem"}, "out.pem", "Too many levels of symbolic links", {}, {"out.pem"}},
    PathCase{"name_ending_in_a_slash", {}, "out.pem/", "Is a directory", {}, {}},
    PathCase{"file_used_as_a_folder", {"file plain x"}, "plain/out.pem", "Not a directory", {"plain=x"}, {}},
    // /dev/stdout with standard output closed is a link to /proc/self/fd/1 that names no open descriptor.
    PathCase{"closed_descriptor", {"link out.pem /proc/self/fd/987"}, "out.pem", "Bad file descriptor", {},
             {"out.pem"}}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });
// clang-format on

// A name for an open descriptor of this process (/dev/stdout, /dev/fd/N) is written to that descriptor as it is:
// a file opened for appending is appended to, not replaced; a pipe gets the bytes.
TEST(WriteOutputFile, WritesToTheDescriptorANameInProcStandsFor)
{
    const std::filesystem::path log = test::temporary_directory() / "log.pem";
    test::write_bytes(log, "earlier\n");
    const int appending = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appending, 0);
    write("/dev/fd/" + std::to_string(appending), "added\n");
    ::close(appending);
    EXPECT_EQ(test::read_bytes(log), "earlier\nadded\n");

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    write("/proc/self/fd/" + std::to_string(ends[1]), "through");
    ::close(ends[1]);
    char received[16] = {};
    EXPECT_EQ(::read(ends[0], received, sizeof received), 7);
    ::close(ends[0]);
    EXPECT_STREQ(received, "through");
}

// Permissions do not bind root, who runs the tests in CI: there the tests below act as the unprivileged user
// nobody, to whom root's files are others'. An ordinary user stays itself and takes permissions away from its own
// files instead.
constexpr uid_t nobody = 65534;
const bool running_as_root = ::geteuid() == 0;

class Unprivileged {
public:
    Unprivileged() : active_(running_as_root && ::seteuid(nobody) == 0) {}
    ~Unprivileged()
    {
        if (active_)
            (void)::seteuid(0);
    }
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;

private:
    bool active_;
};

bool may_write(const std::filesystem::path& path)
{
    const Unprivileged unprivileged;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// A file its owner made read-only is refused as a shell's redirection refuses it, with the reason; root, whom no
// mode binds, replaces it as a redirection would write it.
TEST(WriteOutputFile, ReadOnlyFileIsRefusedUnlessRoot)
{
    const std::filesystem::path folder = test::temporary_directory();
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const std::filesystem::path path = folder / "key.pem";
    test::write_bytes(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    if (running_as_root) {
        ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
    }
    if (may_write(path))
        GTEST_SKIP() << "permissions do not bind the user the tests act as";
    {
        const Unprivileged unprivileged;
        EXPECT_THAT([&] { write(path, "new"); },
                    ThrowsMessage<FileError>(HasSubstr("Permission denied (the file is read-only to this user, mode "
                                                       "0444; it is replaced only when it could be written)")));
    }
    EXPECT_EQ(test::read_bytes(path), "old");
    if (running_as_root) {
        write(path, "new");
        EXPECT_EQ(test::read_bytes(path), "new");
    }
    EXPECT_THAT(temporary_files_under(folder), testing::IsEmpty());
}

// A file anyone may write, in a folder this user may not add files to: the file is not rewritten where it is (a
// failure halfway would damage it); the message says why the replacement cannot be made.
TEST(WriteOutputFile, WritableFileInAFolderThatIsNotSaysWhy)
{
    const std::filesystem::path folder = test::temporary_directory();
    const std::filesystem::path path = folder / "key.pem";
    test::write_bytes(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), running_as_root ? 0755 : 0555), 0);
    if (may_write(folder))
        GTEST_SKIP() << "permissions do not bind the user the tests act as";
    {
        const Unprivileged unprivileged;
        EXPECT_THAT([&] { write(path, "new"); },
                    ThrowsMessage<FileError>(HasSubstr("Permission denied (this user may not add or replace files in "
                                                       "its folder, which replacing it in one step needs)")));
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(test::read_bytes(path), "old");
    EXPECT_THAT(temporary_files_under(folder), testing::IsEmpty());
}

// Another user's link in a sticky folder that anyone may write (/tmp): with Linux's protected_symlinks (on by
// default in Debian), the kernel refuses to follow it, for root as well, and so does the write.
TEST(WriteOutputFile, TheKernelRefusesAnotherUsersLinkInASharedFolder)
{
    std::ifstream setting("/proc/sys/fs/protected_symlinks");
    int protected_symlinks = 0;
    if (!(setting >> protected_symlinks) || protected_symlinks == 0)
        GTEST_SKIP() << "fs.protected_symlinks is off on this machine: the kernel makes no such check here";
    if (!running_as_root)
        GTEST_SKIP() << "a link owned by another user needs root to make";
    const std::filesystem::path shared = test::temporary_directory();
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::filesystem::path victim = test::temporary_directory() / "victim";
    test::write_bytes(victim, "precious");
    std::filesystem::create_symlink(victim, shared / "out.pem");
    ASSERT_EQ(::lchown((shared / "out.pem").c_str(), nobody, nobody), 0);
    EXPECT_THAT([&] { write(shared / "out.pem", "key"); },
                ThrowsMessage<FileError>(HasSubstr("\": Permission denied")));
    EXPECT_EQ(test::read_bytes(victim), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(shared / "out.pem"));
    EXPECT_THAT(temporary_files_under(shared), testing::IsEmpty());
}

// Temporary files a killed run left are recognised by name, owner and lock and removed by the next write into
// the folder; anything else stays, a temporary file in use by a live write included.
TEST(WriteOutputFile, RemovesStaleTemporaryFilesOfOursAlone)
{
    const std::filesystem::path folder = test::temporary_directory();
    const std::vector<std::string> kept = {
        ".pfx-fedcba9876543210.tmp",  // locked below: a write in progress
        ".pfx-0123456789ABCDEF.tmp", ".pfx-0123.tmp", "pfx-0123456789abcdef.tmp", ".pfx-0123456789abcdef.tmpx",
    };
    for (const std::string& name : kept)
        test::write_bytes(folder / name, "kept");
    test::write_bytes(folder / ".pfx-0123456789abcdef.tmp", "stale key");
    std::filesystem::create_symlink("target", folder / ".pfx-1111111111111111.tmp");
    std::filesystem::create_directory(folder / ".pfx-2222222222222222.tmp");
    if (running_as_root) {
        test::write_bytes(folder / ".pfx-3333333333333333.tmp", "another user's");
        ASSERT_EQ(::chown((folder / ".pfx-3333333333333333.tmp").c_str(), nobody, nobody), 0);
    }
    const int in_use = ::open((folder / kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in_use, 0);
    ASSERT_EQ(::flock(in_use, LOCK_SH), 0);

    write(folder / "out.pem", "new");
    ::close(in_use);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / ".pfx-0123456789abcdef.tmp")));
    for (const std::string& name : kept)
        EXPECT_EQ(test::read_bytes(folder / name), "kept") << name;
    EXPECT_TRUE(std::filesystem::is_symlink(folder / ".pfx-1111111111111111.tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / ".pfx-2222222222222222.tmp"));
    if (running_as_root) {
        EXPECT_TRUE(path_exists(folder / ".pfx-3333333333333333.tmp"));
    }
}

// Waits until a temporary file of ours appears in `folder`; returns its name. A test that never sees one hangs
// rather than fail on a busy machine's timing; ctest's own timeout ends it.
std::string wait_for_temporary_file(const std::filesystem::path& folder)
{
    for (;;) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().native().starts_with(".pfx-"))
                return entry.path().filename().native();
        }
        ::usleep(10'000);
    }
}

// A set waits on a FIFO of its own once its other files are complete beside their targets (nobody reads the FIFO
// yet): the moment an ending signal would come. discard_unfinished_outputs() removes them, and the set then fails
// with the old files whole. A discard is for good, so this runs in a process of its own.
TEST(DiscardUnfinishedOutputs, RemovesTheTemporaryFilesOfAWriteInProgress)
{
    const auto discard_during_a_set = [] {
        const std::filesystem::path folder = test::temporary_directory();
        test::write_bytes(folder / "privkey.pem", "old key");
        ASSERT_EQ(::mkfifo((folder / "cert.pem").c_str(), 0600), 0);
        const OutputFile files[] = {
            {folder / "privkey.pem", test::as_bytes("new key"), FileAccess::owner_only},
            {folder / "cert.pem", test::as_bytes("certificate"), FileAccess::usual},
        };
        std::future<void> writing = std::async(std::launch::async, [&] { static_cast<void>(write_file_set(files)); });
        const std::string temporary = wait_for_temporary_file(folder);
        discard_unfinished_outputs();
        EXPECT_FALSE(path_exists(folder / temporary));
        // Let the set go on: the FIFO is read, and the set, seeing the discard, puts nothing in place.
        EXPECT_EQ(test::read_bytes(folder / "cert.pem"), "certificate");
        EXPECT_THAT([&] { writing.get(); }, ThrowsMessage<FileError>(HasSubstr("the program is ending")));
        EXPECT_EQ(test::read_bytes(folder / "privkey.pem"), "old key");
        EXPECT_THAT(temporary_files_under(folder), testing::IsEmpty());
    };
    const auto in_own_process = [&] {
        discard_during_a_set();
        std::fflush(stdout);
        std::_Exit(testing::Test::HasFailure() ? 1 : 0);
    };
    EXPECT_EXIT(in_own_process(), testing::ExitedWithCode(0), "");
}

// A rename that fails after others of the set succeeded (here: onto a file that is a mount point) puts back the
// files already replaced: the old set is whole again.
TEST(WriteFileSet, AFailureBetweenRenamesPutsBackWhatWasReplaced)
{
    const std::filesystem::path folder = test::temporary_directory();
    test::write_bytes(folder / "privkey.pem", "old key");
    test::write_bytes(folder / "cert.pem", "old certificate");
    test::write_bytes(folder / "mounted", "mounted over cert.pem");
    if (::mount((folder / "mounted").c_str(), (folder / "cert.pem").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here (" << std::strerror(errno) << "); needs root";
    const OutputFile files[] = {
        {folder / "privkey.pem", test::as_bytes("new key"), FileAccess::owner_only},
        {folder / "cert.pem", test::as_bytes("new certificate"), FileAccess::usual},
    };
    EXPECT_THAT([&] { static_cast<void>(write_file_set(files)); },
                ThrowsMessage<FileError>(HasSubstr("the files of the set already replaced were put back")));
    ::umount((folder / "cert.pem").c_str());
    EXPECT_EQ(test::read_bytes(folder / "privkey.pem"), "old key");
    EXPECT_EQ(test::read_bytes(folder / "cert.pem"), "old certificate");
    EXPECT_THAT(temporary_files_under(folder), testing::IsEmpty());
}

// FIFOs and devices are never removed as obsolete: only files and links.
TEST(WriteFileSet, RemovesOnlyFilesAndLinksAsObsolete)
{
    const std::filesystem::path folder = test::temporary_directory();
    ASSERT_EQ(::mkfifo((folder / "chain.pem").c_str(), 0600), 0);
    std::filesystem::create_symlink("nowhere", folder / "old-link.pem");
    const OutputFile files[] = {{folder / "cert.pem", test::as_bytes("certificate"), FileAccess::usual}};
    const std::filesystem::path obsolete[] = {folder / "chain.pem", folder / "old-link.pem"};
    const FileSetOutcome outcome = write_file_set(files, obsolete);
    EXPECT_TRUE(std::filesystem::is_fifo(folder / "chain.pem"));
    EXPECT_THAT(outcome.removed, testing::ElementsAre(folder / "old-link.pem"));
}

// A link under a new file's name is never followed, not even a dangling one: where it leads stays as it was, or
// absent.
TEST(WriteNewFile, RefusesALinkUnderItsName)
{
    const std::filesystem::path folder = test::temporary_directory();
    test::write_bytes(folder / "target", "target");
    std::filesystem::create_symlink("target", folder / "to-file.bak");
    std::filesystem::create_symlink("nothing-yet", folder / "dangling.bak");
    for (const char* name : {"to-file.bak", "dangling.bak"}) {
        EXPECT_THAT([&] { write_new_file(folder / name, test::as_bytes("backup")); },
                    ThrowsMessage<FileError>(HasSubstr("a file of that name is already there")))
            << name;
    }
    EXPECT_EQ(test::read_bytes(folder / "target"), "target");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "nothing-yet")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 3);
}

// The in-place replacement keeps what the file was to others: mode without setuid and setgid, owner and group
// (root may keep any); the backup is owner-only whatever the file was.
TEST(InPlaceReplacement, KeepsModeOwnerAndGroup)
{
    const std::filesystem::path folder = test::temporary_directory();
    const std::filesystem::path path = folder / "bundle.pfx";
    test::write_bytes(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 06754), 0);
    if (running_as_root) {
        ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    FileInPlace held(path);
    EXPECT_EQ(held.write_beside(".bak", test::as_bytes("old")), folder / "bundle.pfx.bak");
    EXPECT_THAT(held.replace(test::as_bytes("new")), testing::IsEmpty());
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(test::read_bytes(path), "new");
    EXPECT_EQ(after.st_mode & 07777, 0754u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(full_mode(folder / "bundle.pfx.bak"), 0600u);
    EXPECT_EQ(test::read_bytes(folder / "bundle.pfx.bak"), "old");
}

// An ordinary user cannot give a file to another user or to a group of which it is no member: the new file is
// its own, without the old group's access, and the caller is told.
TEST(InPlaceReplacement, SaysWhereOwnerAndGroupCannotBeKept)
{
    if (!running_as_root)
        GTEST_SKIP() << "a file of another user and group, writable by this one, needs root to make";
    const std::filesystem::path folder = test::temporary_directory();
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const std::filesystem::path path = folder / "bundle.pfx";
    test::write_bytes(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // Root's file in nobody's group: nobody may write it, but keep neither its owner nor its group.
    ASSERT_EQ(::chown(path.c_str(), 0, nobody), 0);
    WriteWarnings warnings;
    {
        const Unprivileged unprivileged;
        FileInPlace held(path);
        warnings = held.replace(test::as_bytes("new"));
    }
    std::vector<WriteWarning::Kind> kinds;
    for (const WriteWarning& warning : warnings)
        kinds.push_back(warning.kind);
    EXPECT_THAT(kinds, testing::ElementsAre(WriteWarning::Kind::owner_not_kept, WriteWarning::Kind::group_not_kept));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, nobody);
    EXPECT_EQ(after.st_mode & 0777, 0606u);
    EXPECT_EQ(test::read_bytes(path), "new");
}

// On POSIX a file name is bytes; names that are not UTF-8 are read and written exactly as given.
TEST(FileNames, BytesThatAreNotUtf8)
{
    const std::filesystem::path folder = test::temporary_directory();
    const std::filesystem::path input = folder / std::string("caf\xe9.pfx");
    test::write_bytes(input, "bundle");
    EXPECT_TRUE(path_exists(input));
    EXPECT_EQ(read_file(input).size(), 6u);

    const std::filesystem::path output = folder / std::string("out\xff.pem");
    write(output, "pem");
    EXPECT_EQ(test::read_bytes(output), "pem");
    EXPECT_FALSE(path_exists(folder / "out\xef\xbf\xbd.pem"));
    EXPECT_EQ(file_name_text(output), "out\xff.pem");
}

// Anything that is not a regular file is read up to the limit and refused past it, never read without end.
TEST(ReadFile, StopsAtTheLimitOnADevice)
{
    EXPECT_THAT([] { static_cast<void>(read_file("/dev/zero", 1024)); },
                testing::ThrowsMessage<FileError>(testing::HasSubstr("larger")));
    EXPECT_TRUE(read_file("/dev/null").empty());
}

}  // namespace
}  // namespace pfx
