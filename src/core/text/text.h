// Small text conversions the core and both front ends need for what they report.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pfx {

// The UTF-8 form of `character` written into `out` (which holds at least four bytes); returns how many bytes it
// took. A surrogate or a value past U+10FFFF is written as U+FFFD, so that the result is always well-formed.
[[nodiscard]] std::size_t encode_utf8(char32_t character, std::span<char, 4> out);

// Appends the UTF-8 form of `character` to `text`, as encode_utf8 writes it.
void append_utf8(std::string& text, char32_t character);

// UTF-16 big-endian (a BMPString, as PKCS#12 friendly names are) as UTF-8. Surrogate pairs become the character
// they stand for; a lone surrogate or an odd last byte becomes U+FFFD. NUL characters are kept.
[[nodiscard]] std::string utf16be_to_utf8(std::span<const unsigned char> utf16);

// UTF-8 as UTF-16 big-endian, characters beyond the BMP as surrogate pairs (as Java writes friendly names). A
// byte that does not begin a well-formed sequence becomes U+FFFD. NUL characters are kept.
[[nodiscard]] std::vector<unsigned char> utf8_to_utf16be(std::string_view utf8);

// Bytes as upper-case hexadecimal pairs joined by colons ("0A:FF:12").
[[nodiscard]] std::string hex_text(std::span<const unsigned char> bytes);

// A count with thousands separated by commas ("10,000,000").
[[nodiscard]] std::string group_thousands(std::int64_t value);

// A count and the noun that goes with it, singular for one: "1 entry", "2048 entries", "0 entries".
[[nodiscard]] std::string count_of(std::int64_t count, std::string_view one, std::string_view many);

}  // namespace pfx
