// The file layer's POSIX side: modes, devices and pipes, file names that are bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "files/file_io.h"
#include "fixtures.h"

namespace pfx {
namespace {

void write(const std::filesystem::path& path, std::string_view text, FileAccess access = FileAccess::owner_only)
{
    write_output_file(path, test::as_bytes(text), access);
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
    EXPECT_EQ(test::posix_mode(path), mode_case.expected_mode);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, WriteOutputFileMode,
                         testing::Values(ModeCase{"owner_only_new", FileAccess::owner_only, -1, 0600},
                                         ModeCase{"owner_only_over_0644", FileAccess::owner_only, 0644, 0600},
                                         ModeCase{"owner_only_over_0666", FileAccess::owner_only, 0666, 0600},
                                         ModeCase{"usual_new_follows_the_mask", FileAccess::usual, -1, 0644},
                                         ModeCase{"usual_keeps_0640", FileAccess::usual, 0640, 0640}),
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

// Replacing a file through a symbolic link replaces the file it points to and keeps the link.
TEST(WriteOutputFile, ReplacesTheTargetOfALink)
{
    const std::filesystem::path folder = test::temporary_directory();
    test::write_bytes(folder / "real.pem", "old");
    std::filesystem::create_symlink("real.pem", folder / "link.pem");
    write(folder / "link.pem", "new");
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.pem"));
    EXPECT_EQ(test::read_bytes(folder / "real.pem"), "new");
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
    EXPECT_THAT([] { read_file("/dev/zero", 1024); }, testing::ThrowsMessage<FileError>(testing::HasSubstr("larger")));
    EXPECT_TRUE(read_file("/dev/null").empty());
}

}  // namespace
}  // namespace pfx
