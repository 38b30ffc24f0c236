// Names from a bundle and file names reach the terminal as a reader can take them: nothing the terminal acts on,
// nothing invisible or easily taken for something else, letters of every script as they are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "printable.h"
#include "printable_table.h"

namespace pfx::cli {
namespace {

TEST(Printable, EscapesWhatAReaderCannotSee)
{
    const struct {
        std::string text;
        std::string shown;
        // clang-format off
    } cases[] = {
        {"line\xE2\x80\xA8separator", "line\\u2028separator"},
        {"a\nb", "a\\x0ab"},
        {"paragraph\xE2\x80\xA9", "paragraph\\u2029"},
        {"zero\xE2\x80\x8Bwidth", "zero\\u200bwidth"},
        {"joiner\xE2\x80\x8D", "joiner\\u200d"},
        {"\xEF\xBB\xBF" "bom", "\\ufeffbom"},
        {"soft\xC2\xAD" "hyphen", "soft\\u00adhyphen"},
        {"no-break\xC2\xA0space", "no-break\\u00a0space"},
        {"wide\xE3\x80\x80space", "wide\\u3000space"},
        {"tag \xF3\xA0\x81\x81", "tag \\U000e0041"},
        {"filler \xE3\x85\xA4", "filler \\u3164"},
        {"choseong filler \xE1\x85\x9F", "choseong filler \\u115f"},
        {"halfwidth filler \xEF\xBE\xA0", "halfwidth filler \\uffa0"},
        {"braille blank \xE2\xA0\x80", "braille blank \\u2800"},
        {"selector \xEF\xB8\x8F", "selector \\ufe0f"},
        {"private \xEE\x80\x80", "private \\ue000"},
        {"plane 16 \xF4\x8F\xBF\xBD", "plane 16 \\U0010fffd"},
        {"unassigned \xCD\xB8", "unassigned \\u0378"},
        {"noncharacter \xEF\xBF\xBF", "noncharacter \\uffff"},
        {"bidi \xE2\x80\xAE" "cod.exe", "bidi \\u202ecod.exe"},
        {"arabic mark \xD8\x9C", "arabic mark \\u061c"},
        // Kept: letters, symbols and marks of every script, the ordinary space, the replacement character.
        {"T\xC3\xABst \xE2\x82\xAC \xF0\x9F\x94\x91", "T\xC3\xABst \xE2\x82\xAC \xF0\x9F\x94\x91"},
        {"\xE6\xBC\xA2\xE5\xAD\x97 \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A \xD0\x9A\xD0\xB8\xD1\x80",
         "\xE6\xBC\xA2\xE5\xAD\x97 \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A \xD0\x9A\xD0\xB8\xD1\x80"},
        {"e\xCC\x81 \xEF\xBF\xBD", "e\xCC\x81 \xEF\xBF\xBD"},
    };
    // clang-format on
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(printable(text), shown) << shown;
    EXPECT_STREQ(unicode_version, "15.0.0");
}

// JSON readers take the escapes back as the characters: outside the Basic Multilingual Plane as a surrogate pair.
TEST(Printable, JsonEscapesAreJson)
{
    EXPECT_EQ(printable_json("{\"name\": \"a\xE2\x80\x8B\xF3\xA0\x81\x81\"}"),
              "{\"name\": \"a\\u200b\\udb40\\udc41\"}");
}

TEST(Printable, QuotedPath)
{
    EXPECT_EQ(quoted_path(std::filesystem::path("out\x1b[31m\n.pem")), "\"out\\x1b[31m\\x0a.pem\"");
#ifdef _WIN32
    // Windows' separators stay as they are: no name holds one, nor a control character.
    EXPECT_EQ(quoted_path(std::filesystem::path(L"C:\\Users\\x0a.pem")), "\"C:\\Users\\x0a.pem\"");
#else
    // A backslash is doubled, so that no name prints as another's escape.
    EXPECT_EQ(quoted_path(std::filesystem::path("a\\x0ab.pfx")), "\"a\\\\x0ab.pfx\"");
    EXPECT_EQ(quoted_path(std::filesystem::path("a\nb.pfx")), "\"a\\x0ab.pfx\"");
#endif
}

}  // namespace
}  // namespace pfx::cli
