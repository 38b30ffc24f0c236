// PBKDF2 (RFC 8018) with an HMAC that a bundle names by its object identifier, run through OpenSSL's PBKDF2
// directly: for what OpenSSL 3.0's own PKCS#12 and PBES2 code does not cover, the PBMAC1 integrity MAC (RFC 9579)
// and PBES2 with the SHA-3 HMACs as its PRF.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace pfx {

// The digest, as OpenSSL fetches it ("SHA256", "SHA3-512"), of the HMAC that `oid` names (hmacWithSHA1,
// hmacWithSHA256, id-hmacWithSHA3-512, ...): the SHA-1, SHA-2 and SHA-3 families. Empty for any other.
[[nodiscard]] std::string hmac_digest_of(const ASN1_OBJECT* oid);

// Whether `oid` names an HMAC over SHA-3, which OpenSSL 3.0's PBES2 does not take as its PRF.
[[nodiscard]] bool is_sha3_hmac(const ASN1_OBJECT* oid);

// Fills `key` with PBKDF2-HMAC-`digest` of `password` (its octets; null is the empty string), `salt` and
// `iterations`. Throws OpenSslError when the derivation fails.
void pbkdf2_hmac(const char* password, std::size_t password_length, std::span<const unsigned char> salt, int iterations,
                 const EVP_MD* digest, std::span<unsigned char> key);

}  // namespace pfx
