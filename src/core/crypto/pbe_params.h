// Reading the parameters of a password-based encryption scheme, without deriving any key.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/x509.h>

namespace pfx {

// A password-based encryption scheme as a bundle names it.
struct EncryptionInfo {
    std::string scheme;  // "PBES2", or the older scheme's name such as "pbeWithSHA1And40BitRC2-CBC"
    std::string cipher;  // "AES-256-CBC", "RC2-40-CBC", "DES-EDE3-CBC", ...
    std::string kdf;     // "PBKDF2", "scrypt", "PKCS#12 KDF", "PBKDF1"
    std::string prf;     // "hmacWithSHA256", "SHA1", ...
    // The iteration count; -1 when the count is negative or does not fit, 0 when the scheme has none (scrypt) or
    // its parameters could not be read.
    std::int64_t iterations = 0;
    int salt_length = 0;
    // scrypt's cost, block size and parallelization (N, r, p); 0 when the scheme is not scrypt or unreadable.
    std::uint64_t scrypt_n = 0;
    std::uint64_t scrypt_r = 0;
    std::uint64_t scrypt_p = 0;
    // The derived key's length where the parameters fix it apart from a cipher (PBMAC1's PBKDF2); 0 otherwise.
    int key_length = 0;
};

// The value of a non-negative ASN.1 INTEGER, or -1 when it is negative or too large for 63 bits.
[[nodiscard]] std::int64_t integer_value(const ASN1_INTEGER* integer);

// OpenSSL's short name for `oid` ("SHA256", "AES-256-CBC"), or its dotted numbers when OpenSSL has no name.
[[nodiscard]] std::string object_name(const ASN1_OBJECT* oid);

// Describes the scheme `algorithm` names. Fields it cannot read stay empty or zero.
[[nodiscard]] EncryptionInfo describe_encryption(const X509_ALGOR* algorithm);

}  // namespace pfx
