/*
 * Rewrites a password by taking each byte as a character number from 0 to 255 and encoding that in
 * UTF-8, so ASCII passes unchanged.
 */
#include "crypto/old_password_encoding.h"

#include <algorithm>

namespace pfx {

bool has_non_ascii(const SecretBytes& password)
{
    const auto bytes = password.bytes();
    return std::any_of(bytes.begin(), bytes.end(), [](unsigned char byte) { return byte >= 0x80; });
}

SecretBytes old_password_encoding(const SecretBytes& password)
{
    const auto bytes = password.bytes();
    // Each high byte becomes two, so this count makes the buffer exactly full.
    const auto high = static_cast<std::size_t>(
        std::count_if(bytes.begin(), bytes.end(), [](unsigned char byte) { return byte >= 0x80; }));
    SecretBytes encoded = SecretBytes::of_size(bytes.size() + high);
    const std::span<char> out = encoded.writable();
    std::size_t at = 0;
    for (const unsigned char byte : bytes) {
        if (byte < 0x80) {
            out[at++] = static_cast<char>(byte);
        } else {
            // C3 becomes C3 83: the top two bits, then the low six.
            out[at++] = static_cast<char>(0xC0 | (byte >> 6));
            out[at++] = static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return encoded;
}

}  // namespace pfx
