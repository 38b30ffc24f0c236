// Decrypting an encrypted PKCS#8 private key.
#pragma once

#include <cstdint>
#include <string_view>

#include <openssl/x509.h>

#include "crypto/openssl_handles.h"

namespace pfx {

// Decrypts `encrypted` with `password` as PKCS8_decrypt_ex does, except that a key under PBES2 with scrypt may
// use up to `scrypt_memory` bytes (OpenSSL's own call stops at 32 MiB, less than `openssl pkcs8 -scrypt
// -scrypt_N 131072` writes). Returns null, with OpenSSL's error queue saying why, when the password is wrong or
// the key does not decode.
Pkcs8InfoPtr decrypt_private_key(const X509_SIG* encrypted, std::string_view password, std::uint64_t scrypt_memory);

}  // namespace pfx
