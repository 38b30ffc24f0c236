#include "crypto/pbes2_sha3.h"

#include <climits>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "crypto/openssl_error.h"
#include "crypto/pbe_params.h"
#include "crypto/pbkdf2.h"
#include "crypto/secret_bytes.h"

namespace pfx {

namespace {

Pbe2ParamPtr pbes2_parameters(const X509_ALGOR* algorithm)
{
    const ASN1_OBJECT* oid = nullptr;
    int type = V_ASN1_UNDEF;
    const void* parameter = nullptr;
    X509_ALGOR_get0(&oid, &type, &parameter, algorithm);
    if (OBJ_obj2nid(oid) != NID_pbes2 || type != V_ASN1_SEQUENCE)
        return nullptr;
    return Pbe2ParamPtr(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
}

Pbkdf2ParamPtr pbkdf2_parameters(const PBE2PARAM& pbes2)
{
    if (OBJ_obj2nid(pbes2.keyfunc->algorithm) != NID_id_pbkdf2 || pbes2.keyfunc->parameter == nullptr ||
        pbes2.keyfunc->parameter->type != V_ASN1_SEQUENCE)
        return nullptr;
    return Pbkdf2ParamPtr(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2.keyfunc->parameter)));
}

}  // namespace

bool is_sha3_pbes2(const X509_ALGOR* algorithm)
{
    const ErrorMark mark;
    const Pbe2ParamPtr pbes2 = pbes2_parameters(algorithm);
    const Pbkdf2ParamPtr pbkdf2 = pbes2 ? pbkdf2_parameters(*pbes2) : nullptr;
    return pbkdf2 && pbkdf2->prf != nullptr && is_sha3_hmac(pbkdf2->prf->algorithm);
}

ClearedBytesPtr sha3_pbes2_decrypt(const X509_ALGOR* algorithm, const char* password, const unsigned char* in,
                                   int in_length, int* length)
{
    const Pbe2ParamPtr pbes2 = pbes2_parameters(algorithm);
    const Pbkdf2ParamPtr pbkdf2 = pbes2 ? pbkdf2_parameters(*pbes2) : nullptr;
    if (!pbkdf2 || pbkdf2->prf == nullptr || pbkdf2->salt == nullptr || pbkdf2->salt->type != V_ASN1_OCTET_STRING ||
        in_length < 0) {
        ERR_raise(ERR_LIB_EVP, EVP_R_DECODE_ERROR);
        return nullptr;
    }
    char cipher_name[80];
    if (OBJ_obj2txt(cipher_name, sizeof cipher_name, pbes2->encryption->algorithm, 0) <= 0) {
        ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
        return nullptr;
    }
    const EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, cipher_name, nullptr));
    const EvpMdPtr digest(EVP_MD_fetch(nullptr, hmac_digest_of(pbkdf2->prf->algorithm).c_str(), nullptr));
    const std::int64_t iterations = integer_value(pbkdf2->iter);
    if (!cipher || !digest || iterations < 1 || iterations > INT_MAX)
        return nullptr;
    const int key_length = EVP_CIPHER_get_key_length(cipher.get());
    if (key_length <= 0 || key_length > EVP_MAX_KEY_LENGTH ||
        (pbkdf2->keylength != nullptr && integer_value(pbkdf2->keylength) != key_length)) {
        ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
        return nullptr;
    }
    // As OpenSSL's PBES2: the cipher and its IV from the parameters first, then the derived key.
    const EvpCipherContextPtr context(EVP_CIPHER_CTX_new());
    if (!context || EVP_CipherInit_ex(context.get(), cipher.get(), nullptr, nullptr, nullptr, 0) != 1 ||
        EVP_CIPHER_asn1_to_param(context.get(), pbes2->encryption->parameter) <= 0) {
        ERR_raise(ERR_LIB_EVP, EVP_R_CIPHER_PARAMETER_ERROR);
        return nullptr;
    }
    SecretBytes key = SecretBytes::of_size(EVP_MAX_KEY_LENGTH);
    const ASN1_OCTET_STRING* salt = pbkdf2->salt->value.octet_string;
    pbkdf2_hmac(password, password != nullptr ? std::strlen(password) : 0,
                {ASN1_STRING_get0_data(salt), static_cast<std::size_t>(ASN1_STRING_length(salt))},
                static_cast<int>(iterations), digest.get(),
                key.writable_bytes().first(static_cast<std::size_t>(key_length)));
    if (EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.bytes().data(), nullptr, 0) != 1)
        return nullptr;
    // From OPENSSL_malloc, as PKCS12_pbe_crypt_ex hands its plaintext over; wiped whole when freed.
    const std::size_t capacity =
        static_cast<std::size_t>(in_length) + static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher.get()));
    ClearedBytesPtr plain(static_cast<unsigned char*>(OPENSSL_malloc(capacity == 0 ? 1 : capacity)),
                          ClearedBytesDeleter{capacity});
    int written = 0;
    int last = 0;
    if (!plain || EVP_DecryptUpdate(context.get(), plain.get(), &written, in, in_length) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plain.get() + written, &last) != 1) {
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_PKCS12_CIPHERFINAL_ERROR);
        return nullptr;
    }
    *length = written + last;
    return plain;
}

Pkcs8InfoPtr sha3_pbes2_decrypt_key(const X509_SIG* encrypted, const char* password)
{
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* octets = nullptr;
    X509_SIG_get0(encrypted, &algorithm, &octets);
    int length = 0;
    const ClearedBytesPtr plain =
        sha3_pbes2_decrypt(algorithm, password, ASN1_STRING_get0_data(octets), ASN1_STRING_length(octets), &length);
    if (!plain)
        return nullptr;
    const unsigned char* cursor = plain.get();
    return Pkcs8InfoPtr(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length));
}

}  // namespace pfx
