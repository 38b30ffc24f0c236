#include "crypto/pbe_params.h"

#include "crypto/openssl_error.h"
#include "crypto/openssl_handles.h"

namespace pfx {

namespace {

// What each PKCS#12 (RFC 7292, appendix C) and PKCS#5 v1 scheme uses.
struct PbeV1Scheme {
    int nid;
    const char* cipher;
    const char* kdf;
    const char* digest;
};

constexpr PbeV1Scheme pbe_v1_schemes[] = {
    {NID_pbe_WithSHA1And128BitRC4, "RC4-128", "PKCS#12 KDF", "SHA1"},
    {NID_pbe_WithSHA1And40BitRC4, "RC4-40", "PKCS#12 KDF", "SHA1"},
    {NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "DES-EDE3-CBC", "PKCS#12 KDF", "SHA1"},
    {NID_pbe_WithSHA1And2_Key_TripleDES_CBC, "DES-EDE-CBC", "PKCS#12 KDF", "SHA1"},
    {NID_pbe_WithSHA1And128BitRC2_CBC, "RC2-128-CBC", "PKCS#12 KDF", "SHA1"},
    {NID_pbe_WithSHA1And40BitRC2_CBC, "RC2-40-CBC", "PKCS#12 KDF", "SHA1"},
    {NID_pbeWithMD2AndDES_CBC, "DES-CBC", "PBKDF1", "MD2"},
    {NID_pbeWithMD5AndDES_CBC, "DES-CBC", "PBKDF1", "MD5"},
    {NID_pbeWithSHA1AndDES_CBC, "DES-CBC", "PBKDF1", "SHA1"},
    {NID_pbeWithMD2AndRC2_CBC, "RC2-64-CBC", "PBKDF1", "MD2"},
    {NID_pbeWithMD5AndRC2_CBC, "RC2-64-CBC", "PBKDF1", "MD5"},
    {NID_pbeWithSHA1AndRC2_CBC, "RC2-64-CBC", "PBKDF1", "SHA1"},
};

template <typename T>
T* unpack(const ASN1_ITEM* item, const ASN1_TYPE* parameter)
{
    if (parameter == nullptr || parameter->type != V_ASN1_SEQUENCE)
        return nullptr;
    return static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter));
}

EncryptionInfo describe(const X509_ALGOR* algorithm)
{
    EncryptionInfo info;
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    const int nid = OBJ_obj2nid(oid);
    info.scheme = nid != NID_undef ? OBJ_nid2ln(nid) : object_name(oid);
    if (nid == NID_pbes2) {
        const Pbe2ParamPtr pbe2(unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
        if (!pbe2)
            return info;
        info.cipher = object_name(pbe2->encryption->algorithm);
        const int kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
        info.kdf = kdf == NID_id_pbkdf2 ? "PBKDF2" : object_name(pbe2->keyfunc->algorithm);
        if (kdf == NID_id_pbkdf2) {
            const Pbkdf2ParamPtr pbkdf2(unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
            if (pbkdf2) {
                info.iterations = integer_value(pbkdf2->iter);
                if (pbkdf2->salt->type == V_ASN1_OCTET_STRING)
                    info.salt_length = pbkdf2->salt->value.octet_string->length;
                // RFC 8018: an absent PRF is HMAC-SHA-1.
                info.prf = pbkdf2->prf != nullptr ? object_name(pbkdf2->prf->algorithm) : "hmacWithSHA1";
            }
        } else if (kdf == NID_id_scrypt) {
            info.kdf = "scrypt";
            const ScryptParamsPtr scrypt(
                unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter));
            if (scrypt) {
                // Out-of-range values read as the largest, so that admission refuses them.
                auto read = [](const ASN1_INTEGER* value) {
                    std::uint64_t number = 0;
                    return ASN1_INTEGER_get_uint64(&number, value) == 1 ? number : UINT64_MAX;
                };
                info.scrypt_n = read(scrypt->costParameter);
                info.scrypt_r = read(scrypt->blockSize);
                info.scrypt_p = read(scrypt->parallelizationParameter);
                info.salt_length = scrypt->salt != nullptr ? scrypt->salt->length : 0;
            }
        }
        return info;
    }
    // The older schemes name cipher and key derivation in one identifier.
    for (const PbeV1Scheme& known : pbe_v1_schemes) {
        if (known.nid == nid) {
            info.cipher = known.cipher;
            info.kdf = known.kdf;
            info.prf = known.digest;
        }
    }
    const PbeParamPtr pbe(unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter));
    if (pbe) {
        info.iterations = integer_value(pbe->iter);
        info.salt_length = pbe->salt->length;
    }
    return info;
}

}  // namespace

std::int64_t integer_value(const ASN1_INTEGER* integer)
{
    std::int64_t value = 0;
    if (integer == nullptr || ASN1_INTEGER_get_int64(&value, integer) != 1 || value < 0)
        return -1;
    return value;
}

std::string object_name(const ASN1_OBJECT* oid)
{
    const int nid = OBJ_obj2nid(oid);
    if (nid != NID_undef)
        return OBJ_nid2sn(nid);
    char text[128];
    OBJ_obj2txt(text, sizeof text, oid, 1);
    return text;
}

EncryptionInfo describe_encryption(const X509_ALGOR* algorithm)
{
    // Parameters that do not decode are reported by whoever uses the scheme; reading them here leaves no trace
    // in the error queue.
    const ErrorMark mark;
    return describe(algorithm);
}

}  // namespace pfx
