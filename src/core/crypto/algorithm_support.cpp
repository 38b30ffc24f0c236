#include "crypto/algorithm_support.h"

#include <string_view>

#include <openssl/evp.h>

#include "crypto/openssl_error.h"
#include "crypto/openssl_handles.h"

namespace pfx {

namespace {

bool has_digest(std::string name)
{
    // PBES2 names its PRFs "hmacWithSHA256" and "id-hmacWithSHA3-256"; the older schemes name the digest.
    if (name.starts_with("id-"))
        name.erase(0, 3);
    if (name.starts_with("hmacWith"))
        name.erase(0, 8);
    return name.empty() || EvpMdPtr(EVP_MD_fetch(nullptr, name.c_str(), nullptr)) != nullptr;
}

bool has_cipher(const std::string& name)
{
    // The older schemes' names for ciphers OpenSSL calls otherwise.
    const std::string fetched = name == "RC4-128" ? "RC4" : name == "RC2-128-CBC" ? "RC2-CBC" : name;
    return fetched.empty() || EvpCipherPtr(EVP_CIPHER_fetch(nullptr, fetched.c_str(), nullptr)) != nullptr;
}

}  // namespace

std::string unavailable_scheme(const EncryptionInfo& scheme)
{
    const ErrorMark mark;
    if (scheme.scheme == "PBES2") {
        if (!has_cipher(scheme.cipher))
            return "PBES2 with " + scheme.cipher;
        if (scheme.kdf == "PBKDF2" && !has_digest(scheme.prf))
            return "PBES2 with PBKDF2 and " + scheme.prf;
        return {};
    }
    if (scheme.kdf.empty())
        return {};
    return has_digest(scheme.prf) && has_cipher(scheme.cipher) ? std::string() : scheme.scheme;
}

}  // namespace pfx
