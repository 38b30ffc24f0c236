#include "crypto/pkcs8.h"

#include <climits>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace pfx {

namespace {

template <typename T>
T* unpack(const ASN1_ITEM* item, const ASN1_TYPE* parameter)
{
    if (parameter == nullptr || parameter->type != V_ASN1_SEQUENCE)
        return nullptr;
    return static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter));
}

using EvpKdfPtr = OpenSslPtr<EVP_KDF, EVP_KDF_free>;
using EvpKdfContextPtr = OpenSslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using CipherContextPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using CipherPtr = OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free>;

// PBES2 with scrypt (RFC 8018, RFC 7914), as PKCS5_v2_scrypt_keyivgen_ex derives it, with the memory bound given.
Pkcs8InfoPtr decrypt_scrypt(const X509_ALGOR* algorithm, const ASN1_OCTET_STRING* data, std::string_view password,
                            std::uint64_t scrypt_memory)
{
    const Pbe2ParamPtr pbe2(unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
    if (!pbe2)
        return nullptr;
    const ScryptParamsPtr scrypt(unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter));
    char cipher_name[80];
    if (!scrypt || OBJ_obj2txt(cipher_name, sizeof cipher_name, pbe2->encryption->algorithm, 0) <= 0)
        return nullptr;
    const CipherPtr cipher(EVP_CIPHER_fetch(nullptr, cipher_name, nullptr));
    if (!cipher) {
        ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
        return nullptr;
    }
    std::uint64_t n = 0, r = 0, p = 0;
    if (ASN1_INTEGER_get_uint64(&n, scrypt->costParameter) != 1 ||
        ASN1_INTEGER_get_uint64(&r, scrypt->blockSize) != 1 ||
        ASN1_INTEGER_get_uint64(&p, scrypt->parallelizationParameter) != 1) {
        return nullptr;
    }
    const int key_length = EVP_CIPHER_get_key_length(cipher.get());
    if (scrypt->keyLength != nullptr) {
        std::uint64_t declared = 0;
        if (ASN1_INTEGER_get_uint64(&declared, scrypt->keyLength) != 1 ||
            declared != static_cast<std::uint64_t>(key_length)) {
            ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEYLENGTH);
            return nullptr;
        }
    }
    // The key, with OpenSSL's scrypt and the memory it may take.
    std::vector<unsigned char> key(static_cast<std::size_t>(key_length));
    const EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
    const EvpKdfContextPtr context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!context)
        return nullptr;
    std::uint64_t maxmem = scrypt_memory + (scrypt_memory >> 3);  // the blocks and a little bookkeeping
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, scrypt->salt->data,
                                          static_cast<std::size_t>(scrypt->salt->length)),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end(),
    };
    const bool derived = EVP_KDF_derive(context.get(), key.data(), key.size(), parameters) == 1;
    struct Wipe {
        std::vector<unsigned char>& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } const wipe_key{key};
    if (!derived)
        return nullptr;

    // The cipher with the IV its parameters give, as PKCS5_v2_PBE_keyivgen sets it up.
    const CipherContextPtr decrypt(EVP_CIPHER_CTX_new());
    if (!decrypt || EVP_CipherInit_ex(decrypt.get(), cipher.get(), nullptr, nullptr, nullptr, 0) != 1 ||
        EVP_CIPHER_asn1_to_param(decrypt.get(), pbe2->encryption->parameter) <= 0 ||
        EVP_CipherInit_ex(decrypt.get(), nullptr, nullptr, key.data(), nullptr, 0) != 1) {
        return nullptr;
    }
    std::vector<unsigned char> plain(static_cast<std::size_t>(data->length) +
                                     static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher.get())));
    struct WipePlain {
        std::vector<unsigned char>& bytes;
        ~WipePlain() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } const wipe_plain{plain};
    int length = 0;
    int last = 0;
    if (EVP_CipherUpdate(decrypt.get(), plain.data(), &length, data->data, data->length) != 1 ||
        EVP_CipherFinal_ex(decrypt.get(), plain.data() + length, &last) != 1) {
        return nullptr;
    }
    const unsigned char* cursor = plain.data();
    return Pkcs8InfoPtr(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length + last));
}

}  // namespace

Pkcs8InfoPtr decrypt_private_key(const X509_SIG* encrypted, std::string_view password, std::uint64_t scrypt_memory)
{
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* data = nullptr;
    X509_SIG_get0(encrypted, &algorithm, &data);
    if (password.size() > static_cast<std::size_t>(INT_MAX) || algorithm == nullptr || data == nullptr)
        return nullptr;
    if (OBJ_obj2nid(algorithm->algorithm) == NID_pbes2) {
        const Pbe2ParamPtr pbe2(unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
        ERR_clear_error();
        if (pbe2 && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_scrypt)
            return decrypt_scrypt(algorithm, data, password, scrypt_memory);
    }
    return Pkcs8InfoPtr(
        PKCS8_decrypt_ex(encrypted, password.data(), static_cast<int>(password.size()), nullptr, nullptr));
}

}  // namespace pfx
