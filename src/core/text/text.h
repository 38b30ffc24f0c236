// Small text conversions the core needs for what it reports.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pfx {

// UTF-16 big-endian (a BMPString, as PKCS#12 friendly names are) as UTF-8. Surrogate pairs become the character
// they stand for; a lone surrogate or an odd last byte becomes U+FFFD. NUL characters are kept.
std::string utf16be_to_utf8(std::span<const unsigned char> utf16);

// Bytes as upper-case hexadecimal pairs joined by colons ("0A:FF:12").
std::string hex_text(std::span<const unsigned char> bytes);

// A count with thousands separated by commas ("10,000,000").
std::string group_thousands(std::int64_t value);

// A count and the noun for it, singular for one ("1 certificate", "2048 certificates").
std::string count_of(std::int64_t count, std::string_view one, std::string_view many);

}  // namespace pfx
