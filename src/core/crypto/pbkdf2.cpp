#include "crypto/pbkdf2.h"

#include <climits>

#include <openssl/objects.h>

#include "crypto/openssl_error.h"

namespace pfx {

namespace {

struct HmacDigest {
    int nid;
    const char* digest;
};

constexpr HmacDigest hmac_digests[] = {
    {NID_hmacWithSHA1, "SHA1"},
    {NID_hmacWithSHA224, "SHA224"},
    {NID_hmacWithSHA256, "SHA256"},
    {NID_hmacWithSHA384, "SHA384"},
    {NID_hmacWithSHA512, "SHA512"},
    {NID_hmacWithSHA512_224, "SHA512-224"},
    {NID_hmacWithSHA512_256, "SHA512-256"},
    {NID_hmac_sha3_224, "SHA3-224"},
    {NID_hmac_sha3_256, "SHA3-256"},
    {NID_hmac_sha3_384, "SHA3-384"},
    {NID_hmac_sha3_512, "SHA3-512"},
};

}  // namespace

std::string hmac_digest_of(const ASN1_OBJECT* oid)
{
    const int nid = OBJ_obj2nid(oid);
    for (const HmacDigest& known : hmac_digests) {
        if (known.nid == nid)
            return known.digest;
    }
    return {};
}

bool is_sha3_hmac(const ASN1_OBJECT* oid)
{
    const int nid = OBJ_obj2nid(oid);
    return nid == NID_hmac_sha3_224 || nid == NID_hmac_sha3_256 || nid == NID_hmac_sha3_384 || nid == NID_hmac_sha3_512;
}

void pbkdf2_hmac(const char* password, std::size_t password_length, std::span<const unsigned char> salt, int iterations,
                 const EVP_MD* digest, std::span<unsigned char> key)
{
    if (password_length > INT_MAX || salt.size() > INT_MAX || key.size() > INT_MAX || iterations < 1)
        throw OpenSslError("PBKDF2 was given parameters out of range");
    static const char empty[] = "";
    if (PKCS5_PBKDF2_HMAC(password != nullptr ? password : empty, static_cast<int>(password_length), salt.data(),
                          static_cast<int>(salt.size()), iterations, digest, static_cast<int>(key.size()),
                          key.data()) != 1)
        throw_openssl_error("PBKDF2 could not derive the key");
}

}  // namespace pfx
