// The password as OpenSSL before 1.1.0 encoded it for PKCS#12: each byte of its UTF-8 taken as one BMP character,
// where RFC 7292 and OpenSSL since take its characters. A bundle made then with a password beyond ASCII opens only
// under that encoding. OpenSSL's own pkcs12 command retries it when the MAC fails; so does the walk.
#pragma once

#include "crypto/secret_bytes.h"

namespace pfx {

// Whether the two encodings differ for `password`: it holds a byte of 0x80 or above.
[[nodiscard]] bool has_non_ascii(const SecretBytes& password);

// The UTF-8 password whose standard encoding is the old encoding of `password`: each byte as the character of
// that number.
[[nodiscard]] SecretBytes old_password_encoding(const SecretBytes& password);

}  // namespace pfx
