// PBES2 (RFC 8018) whose PBKDF2 takes an HMAC over SHA-3 as its PRF (hmacWithSHA3-224 to -512), which OpenSSL 3.0
// has the digests for but not in its PBES2 table, so that its PKCS#12 decryption refuses them: the key is derived
// here with OpenSSL's PBKDF2 and the contents decrypted with the cipher the scheme names, as PBES2 does.
#pragma once

#include <openssl/x509.h>

#include "crypto/openssl_handles.h"

namespace pfx {

// Whether `algorithm` is PBES2 with PBKDF2 over a SHA-3 HMAC.
[[nodiscard]] bool is_sha3_pbes2(const X509_ALGOR* algorithm);

// Decrypts `in` under `algorithm` (see is_sha3_pbes2) with `password` (its octets, as OpenSSL's PBES2 takes them;
// null is the empty string). Returns the plaintext, with its length in `length`, in a buffer from OPENSSL_malloc
// (as PKCS12_pbe_crypt_ex hands its plaintext over) that is wiped when freed; null, with OpenSSL's reasons on the
// error queue, when the contents do not decrypt. Throws OpenSslError when the key cannot be derived.
[[nodiscard]] ClearedBytesPtr sha3_pbes2_decrypt(const X509_ALGOR* algorithm, const char* password,
                                                 const unsigned char* in, int in_length, int* length);

// The PKCS#8 key inside an encrypted one whose scheme is such a PBES2; null, with OpenSSL's reasons on the error
// queue, when it does not decrypt. Throws OpenSslError when the key cannot be derived.
[[nodiscard]] Pkcs8InfoPtr sha3_pbes2_decrypt_key(const X509_SIG* encrypted, const char* password);

}  // namespace pfx
