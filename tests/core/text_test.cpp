// Friendly names are UTF-16: every character comes through, and what is broken becomes U+FFFD, never nothing.
#include <gtest/gtest.h>

#include "text/text.h"

namespace pfx {
namespace {

TEST(Utf16, DecodesPairsKeepsNulAndReplacesWhatIsBroken)
{
    const struct {
        std::string utf16be;
        std::string utf8;
        // clang-format off
    } cases[] = {
        {std::string("\0A\0b", 4), "Ab"},
        {std::string("\0T\0\xEB\0s\0t", 8), "T\xC3\xABst"},
        {std::string("\x20\xAC", 2), "\xE2\x82\xAC"},
        {std::string("\xD8\x3D\xDD\x11", 4), "\xF0\x9F\x94\x91"},  // a key emoji, outside the BMP
        {std::string("\0a\0\0\0b", 6), std::string("a\0b", 3)},
        {std::string("\xD8\x3D\0x", 4), "\xEF\xBF\xBDx"},  // a high surrogate without its pair
        {std::string("\xDD\x11", 2), "\xEF\xBF\xBD"},      // a low surrogate alone
        {std::string("\0a\0", 3), "a\xEF\xBF\xBD"},        // an odd last byte
        {"", ""},
    };
    // clang-format on
    for (const auto& [utf16be, utf8] : cases) {
        EXPECT_EQ(utf16be_to_utf8({reinterpret_cast<const unsigned char*>(utf16be.data()), utf16be.size()}), utf8);
    }
}

// The way back, for names written into a new bundle: well-formed text round-trips, what is broken becomes U+FFFD.
TEST(Utf16, EncodesPairsKeepsNulAndReplacesWhatIsBroken)
{
    const struct {
        std::string utf8;
        std::string utf16be;
        // clang-format off
    } cases[] = {
        {"T\xC3\xABst", std::string("\0T\0\xEB\0s\0t", 8)},
        {"\xF0\x9F\x94\x91", std::string("\xD8\x3D\xDD\x11", 4)},
        {std::string("a\0b", 3), std::string("\0a\0\0\0b", 6)},
        {"\xC3", std::string("\xFF\xFD", 2)},                              // cut short
        {"\xC0\xAF", std::string("\xFF\xFD\xFF\xFD", 4)},                  // overlong
        {"\xED\xA0\x80", std::string("\xFF\xFD\xFF\xFD\xFF\xFD", 6)},      // a surrogate
        {"", ""},
    };
    // clang-format on
    for (const auto& [utf8, utf16be] : cases) {
        const std::vector<unsigned char> encoded = utf8_to_utf16be(utf8);
        EXPECT_EQ(std::string(encoded.begin(), encoded.end()), utf16be);
    }
}

TEST(Text, HexAndThousands)
{
    const unsigned char bytes[] = {0x0A, 0xFF, 0x12};
    EXPECT_EQ(hex_text(bytes), "0A:FF:12");
    EXPECT_EQ(group_thousands(10'000'000), "10,000,000");
    EXPECT_EQ(group_thousands(999), "999");
    EXPECT_EQ(group_thousands(-1234), "-1,234");
}

}  // namespace
}  // namespace pfx
