#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/file_io.h"
#include "fixtures.h"

namespace pfx {
namespace {

void write(const QString& path, std::string_view text, FileAccess access)
{
    write_file_atomically(path, std::span(text.data(), text.size()), access);
}

TEST(WriteFileAtomically, OwnerOnlyFileIsCreatedAndReplacedWithMode0600)
{
    const QString path = test::temporary_directory() + "/key.pem";
    write(path, "first", FileAccess::owner_only);
    EXPECT_EQ(test::read_bytes(path), "first");
    EXPECT_EQ(test::posix_mode(path), 0600u);

    // A world-readable file that is replaced does not pass its mode on.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    write(path, "second", FileAccess::owner_only);
    EXPECT_EQ(test::read_bytes(path), "second");
    EXPECT_EQ(test::posix_mode(path), 0600u);
}

TEST(WriteFileAtomically, UsualAccessKeepsTheModeOfAReplacedFile)
{
    const QString path = test::temporary_directory() + "/bundle.pfx";
    test::write_bytes(path, "old");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    write(path, "new", FileAccess::usual);
    EXPECT_EQ(test::read_bytes(path), "new");
    EXPECT_EQ(test::posix_mode(path), 0640u);
}

TEST(WriteFileAtomically, FailureNamesTheFileAndLeavesNothingBehind)
{
    const QString directory = test::temporary_directory();
    const struct {
        QString target;
    } cases[] = {{directory + "/missing-folder/key.pem"}, {directory}};
    for (const auto& c : cases) {
        try {
            write(c.target, "data", FileAccess::owner_only);
            ADD_FAILURE() << "wrote " << c.target.toStdString();
        } catch (const FileError& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.target.toStdString()), std::string::npos) << failure.what();
        }
    }
    EXPECT_TRUE(QFileInfo(directory).isDir());
    EXPECT_TRUE(QDir(directory).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

TEST(ReadFile, RefusesAFileFarLargerThanAnyBundle)
{
    const QString path = test::temporary_directory() + "/huge.pfx";
    QFile huge(path);
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    ASSERT_TRUE(huge.resize(max_input_size + 1));  // sparse: costs no disk space
    huge.close();
    try {
        read_file(path);
        FAIL() << "read";
    } catch (const FileError& refused) {
        EXPECT_NE(std::string(refused.what()).find("larger than 64 MiB"), std::string::npos) << refused.what();
    }
}

TEST(ReadFile, DirectoryAndMissingFileFailWithReason)
{
    const QString directory = test::temporary_directory();
    EXPECT_THROW(read_file(directory), FileError);
    EXPECT_THROW(read_file(directory + "/missing.pfx"), FileError);
    test::write_bytes(directory + "/bundle.pfx", "bytes");
    EXPECT_EQ(read_file(directory + "/bundle.pfx"), "bytes");
}

}  // namespace
}  // namespace pfx
