// Reading the parameters of a password-based encryption scheme, without deriving any key.
#pragma once

#include <string>

#include <openssl/x509.h>

namespace pfx {

// A password-based encryption scheme as a bundle names it.
struct EncryptionInfo {
    std::string scheme;  // "PBES2", or the older scheme's name such as "pbeWithSHA1And40BitRC2-CBC"
    std::string cipher;  // "AES-256-CBC", "RC2-40-CBC", "DES-EDE3-CBC", ...
    std::string kdf;     // "PBKDF2", "scrypt", "PKCS#12 KDF", "PBKDF1"
    std::string prf;     // "hmacWithSHA256", "SHA1", ...
    long iterations = 0;  // -1 when the count does not fit a long
    int salt_length = 0;
};

// OpenSSL's short name for `oid` ("SHA256", "AES-256-CBC"), or its dotted numbers when OpenSSL has no name.
std::string object_name(const ASN1_OBJECT* oid);

// Describes the scheme `algorithm` names. Fields it cannot read stay empty or zero.
EncryptionInfo describe_encryption(const X509_ALGOR* algorithm);

}  // namespace pfx
