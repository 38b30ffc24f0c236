// A password is taken as the user wrote it or refused, saying why: never cut, never with bytes the user did not
// type.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "password.h"

namespace pfx::cli {
namespace {

using testing::HasSubstr;
using testing::ThrowsMessage;

std::string utf16le(std::string_view ascii)
{
    std::string wide;
    for (const char character : ascii)
        wide += std::string{character, '\0'};
    return wide;
}

std::string utf16be(std::string_view ascii)
{
    std::string wide;
    for (const char character : ascii)
        wide += std::string{'\0', character};
    return wide;
}

TEST(PasswordFile, TakesTheFirstLineOrSaysWhyNot)
{
    const struct {
        const char* name;
        std::string contents;
        std::string password;  // when taken
        std::string refusal;   // part of the message when refused
        // clang-format off
    } cases[] = {
        {"line", "secret\nsecond line\n", "secret", ""},
        {"crlf", "secret\r\n", "secret", ""},
        {"utf8", "caf\xC3\xA9\n", "caf\xC3\xA9", ""},
        {"utf16le_with_mark", "\xFF\xFE" + utf16le("Correct-Horse-Battery-Staple\r\n"), "",
         "is UTF-16 (it starts with a UTF-16 byte-order mark); save it as UTF-8"},
        {"utf16be_with_mark", "\xFE\xFF" + utf16be("secret\n"), "", "is UTF-16"},
        {"utf16le_without_mark", utf16le("secret\r\n"), "", "looks like UTF-16 (every other byte is zero)"},
        {"utf16be_without_mark", utf16be("secret\n"), "", "looks like UTF-16"},
        {"utf8_mark", "\xEF\xBB\xBFsecret\n", "", "starts with a UTF-8 byte-order mark, which would become part"},
        {"nul_inside", std::string("sec\0ret\n", 8), "",
         "holds a NUL byte in the password; OpenSSL would take the password to end there"},
        {"nul_at_the_end", std::string("secret\0", 7), "", "holds a NUL byte"},
    };
    // clang-format on
    const std::filesystem::path folder = test::temporary_directory();
    for (const auto& [name, contents, password, refusal] : cases) {
        const std::filesystem::path file = folder / (std::string(name) + ".txt");
        test::write_bytes(file, contents);
        for (const bool is_new : {false, true}) {
            const auto read = [&] {
                return is_new ? read_new_password(PasswordSource::file_line, file)
                              : read_password(PasswordSource::file_line, file);
            };
            if (refusal.empty()) {
                const std::optional<SecretBytes> taken = read();
                ASSERT_TRUE(taken.has_value()) << name;
                EXPECT_EQ(taken->view(), password) << name;
            } else {
                EXPECT_THAT(read, ThrowsMessage<PasswordUnavailable>(HasSubstr(refusal))) << name;
                EXPECT_THAT(read, ThrowsMessage<PasswordUnavailable>(HasSubstr(file.filename().string() + "\" ")))
                    << name;
            }
        }
    }
}

// The file's name reaches the terminal escaped, as every name does.
TEST(PasswordFile, NameInMessagesIsEscaped)
{
    const std::filesystem::path missing = test::temporary_directory() / "pw\x1b[31m.txt";
    EXPECT_THAT([&] { read_password(PasswordSource::file_line, missing); },
                ThrowsMessage<PasswordUnavailable>(HasSubstr("pw\\x1b[31m.txt\": ")));
}

}  // namespace
}  // namespace pfx::cli
