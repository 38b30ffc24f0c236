#include "pkcs12/pbmac1.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

#include "crypto/der.h"
#include "crypto/openssl_error.h"
#include "crypto/openssl_handles.h"
#include "crypto/pbkdf2.h"

namespace pfx {

namespace {

constexpr const char* what = "the integrity MAC (PBMAC1)";

X509AlgorPtr take_algorithm(der::Cursor& cursor)
{
    const auto element = cursor.take_whole(der::sequence);
    if (!element)
        return nullptr;
    const unsigned char* at = element->data();
    X509AlgorPtr algorithm(d2i_X509_ALGOR(nullptr, &at, static_cast<long>(element->size())));
    if (algorithm && at != element->data() + element->size())
        return nullptr;
    return algorithm;
}

// PBMAC1-params ::= SEQUENCE { keyDerivationFunc AlgorithmIdentifier, messageAuthScheme AlgorithmIdentifier }
void read_parameters(const X509_ALGOR* algorithm, Pbmac1& mac)
{
    const void* parameter = nullptr;
    int type = V_ASN1_UNDEF;
    X509_ALGOR_get0(nullptr, &type, &parameter, algorithm);
    if (type != V_ASN1_SEQUENCE || parameter == nullptr) {
        mac.refusal = std::string(what) + " has no parameters";
        return;
    }
    const auto* sequence = static_cast<const ASN1_STRING*>(parameter);
    const der::Bytes encoded(ASN1_STRING_get0_data(sequence), static_cast<std::size_t>(ASN1_STRING_length(sequence)));
    der::Cursor outer(encoded);
    const auto fields = outer.take(der::sequence);
    der::Cursor cursor(fields ? *fields : der::Bytes{});
    const X509AlgorPtr kdf = fields ? take_algorithm(cursor) : nullptr;
    const X509AlgorPtr scheme = kdf ? take_algorithm(cursor) : nullptr;
    if (!scheme || !cursor.empty() || !outer.empty()) {
        mac.refusal = std::string(what) + " has parameters that could not be read";
        return;
    }

    const ASN1_OBJECT* scheme_oid = nullptr;
    X509_ALGOR_get0(&scheme_oid, nullptr, nullptr, scheme.get());
    mac.hmac = object_name(scheme_oid);
    mac.hmac_digest = hmac_digest_of(scheme_oid);

    const ASN1_OBJECT* kdf_oid = nullptr;
    const void* kdf_parameter = nullptr;
    int kdf_type = V_ASN1_UNDEF;
    X509_ALGOR_get0(&kdf_oid, &kdf_type, &kdf_parameter, kdf.get());
    if (OBJ_obj2nid(kdf_oid) != NID_id_pbkdf2) {
        mac.refusal =
            std::string(what) + " derives its key with " + object_name(kdf_oid) + ", which this program cannot compute";
        return;
    }
    const Pbkdf2ParamPtr pbkdf2(kdf_type == V_ASN1_SEQUENCE ? static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(
                                                                  ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter))
                                                            : nullptr);
    if (!pbkdf2 || pbkdf2->salt == nullptr || pbkdf2->salt->type != V_ASN1_OCTET_STRING) {
        mac.refusal = std::string(what) + " has key-derivation parameters that could not be read";
        return;
    }
    const ASN1_OCTET_STRING* salt = pbkdf2->salt->value.octet_string;
    mac.salt.assign(ASN1_STRING_get0_data(salt), ASN1_STRING_get0_data(salt) + ASN1_STRING_length(salt));
    mac.iterations = integer_value(pbkdf2->iter);
    // RFC 8018: an absent PRF is HMAC-SHA-1.
    if (pbkdf2->prf != nullptr) {
        const ASN1_OBJECT* prf_oid = nullptr;
        X509_ALGOR_get0(&prf_oid, nullptr, nullptr, pbkdf2->prf);
        mac.prf = object_name(prf_oid);
        mac.prf_digest = hmac_digest_of(prf_oid);
    } else {
        mac.prf = "hmacWithSHA1";
        mac.prf_digest = "SHA1";
    }
    if (pbkdf2->keylength != nullptr) {
        const std::int64_t length = integer_value(pbkdf2->keylength);
        mac.key_length = length < 0 || length > INT_MAX ? INT_MAX : static_cast<int>(length);
    }

    if (mac.prf_digest.empty()) {
        mac.refusal =
            std::string(what) + " derives its key with PBKDF2 and " + mac.prf + ", which this program cannot compute";
    } else if (mac.hmac_digest.empty()) {
        mac.refusal = std::string(what) + " is made with " + mac.hmac + ", which this program cannot compute";
    } else if (pbkdf2->keylength == nullptr) {
        mac.refusal = std::string(what) + " gives no key length, which RFC 9579 requires";
    } else if (mac.key_length < pbmac1_shortest_key) {
        mac.refusal = std::string(what) + " asks for a key of " + std::to_string(mac.key_length) +
                      " bytes: a key shorter than " + std::to_string(pbmac1_shortest_key) +
                      " bytes lets a forged MAC pass";
    } else if (mac.key_length > pbmac1_longest_key) {
        mac.refusal =
            std::string(what) + " asks for a key of " +
            (mac.key_length == INT_MAX ? std::string("an enormous number of") : std::to_string(mac.key_length)) +
            " bytes, more than this program derives (" + std::to_string(pbmac1_longest_key) + ")";
    }
}

}  // namespace

Pbmac1 read_pbmac1(const X509_ALGOR* algorithm, std::span<const unsigned char> value)
{
    const ErrorMark mark;
    Pbmac1 mac;
    mac.value.assign(value.begin(), value.end());
    read_parameters(algorithm, mac);
    return mac;
}

EncryptionInfo pbmac1_derivation(const Pbmac1& mac)
{
    EncryptionInfo info;
    info.scheme = "PBMAC1";
    info.kdf = "PBKDF2";
    info.prf = mac.prf;
    info.iterations = mac.iterations;
    info.salt_length = static_cast<int>(mac.salt.size());
    info.key_length = mac.key_length;
    return info;
}

bool pbmac1_verifies(const Pbmac1& mac, const char* password, std::size_t password_length,
                     std::span<const unsigned char> data)
{
    const EvpMdPtr prf(EVP_MD_fetch(nullptr, mac.prf_digest.c_str(), nullptr));
    const EvpMdPtr hmac(EVP_MD_fetch(nullptr, mac.hmac_digest.c_str(), nullptr));
    if (!prf || !hmac || mac.iterations < 1 || mac.iterations > INT_MAX || mac.key_length < 1 ||
        mac.key_length > pbmac1_longest_key) {
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
        return false;
    }
    unsigned char key[pbmac1_longest_key];
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computed_length = 0;
    const std::span<unsigned char> derived(key, static_cast<std::size_t>(mac.key_length));
    const bool hashed =
        pbkdf2_hmac(password, password_length, mac.salt, static_cast<int>(mac.iterations), prf.get(), derived) &&
        HMAC(hmac.get(), key, mac.key_length, data.data(), data.size(), computed, &computed_length) != nullptr;
    OPENSSL_cleanse(key, sizeof key);
    if (!hashed) {
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
        return false;
    }
    return computed_length == mac.value.size() && CRYPTO_memcmp(computed, mac.value.data(), computed_length) == 0;
}

}  // namespace pfx
