/*
 * Reads, checks and writes the password-based MAC that protects a PKCS#12 bundle. On the reading
 * side read_pbmac1 fills a Pbmac1 and puts any reason not to compute the MAC in its refusal; only
 * a Pbmac1 whose refusal is empty goes on to pbmac1_verifies. On the writing side one
 * Pbmac1Writing drives everything: pbmac1_key derives the key, pbmac1_mac uses that key over the
 * data, and pbmac1_algorithm encodes the same parameters so that a reader can derive the key
 * again. Bad input from a bundle becomes a refusal or false, while bad parameters for writing
 * throw.
 */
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

// The subject of the refusals and exception texts built here, so each continuation has to read on
// from it.
constexpr const char* what = "the integrity MAC (PBMAC1)";

// PBKDF2 of the MAC: OBJECT IDENTIFIER 1.2.840.113549.1.5.12; PBMAC1: 1.2.840.113549.1.5.14.
constexpr unsigned char pbkdf2_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};
// Contents octets only, since der::element puts the identifier and length in front. Arcs are in
// base 128 with the high bit set on all but the last byte: 840 is 6 * 128 + 72, hence 0x86 0x48.
constexpr unsigned char pbmac1_oid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0E};

// Takes the next element off the cursor and has OpenSSL decode it; null when it is not a SEQUENCE
// or does not decode. The cursor moves on, so successive calls read successive fields.
X509AlgorPtr take_algorithm(der::Cursor& cursor)
{
    const auto element = cursor.take_whole(der::sequence);
    if (!element)
        return nullptr;
    const unsigned char* at = element->data();
    X509AlgorPtr algorithm(d2i_X509_ALGOR(nullptr, &at, static_cast<long>(element->size())));
    // d2i moves `at` past what it decoded; stopping short of the element's end means the element
    // holds something that is not part of the AlgorithmIdentifier.
    if (algorithm && at != element->data() + element->size())
        return nullptr;
    return algorithm;
}

// PBMAC1-params ::= SEQUENCE { keyDerivationFunc AlgorithmIdentifier, messageAuthScheme AlgorithmIdentifier },
// read in BER's definite forms too (der::Form::ber), as OpenSSL 3.4 and later decode them.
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
    // For a SEQUENCE parameter OpenSSL keeps the whole encoding, header included, which is why the
    // outer cursor has to take the SEQUENCE off before its fields can be read.
    const der::Bytes encoded(ASN1_STRING_get0_data(sequence), static_cast<std::size_t>(ASN1_STRING_length(sequence)));
    der::Cursor outer(encoded, der::Form::ber);
    const auto fields = outer.take(der::sequence);
    der::Cursor cursor(fields ? *fields : der::Bytes{}, der::Form::ber);
    const X509AlgorPtr kdf = fields ? take_algorithm(cursor) : nullptr;
    const X509AlgorPtr scheme = kdf ? take_algorithm(cursor) : nullptr;
    // Both cursors must be used up: `cursor` so that no third field follows the two algorithms,
    // `outer` so that nothing follows the SEQUENCE itself.
    if (!scheme || !cursor.empty() || !outer.empty()) {
        mac.refusal = std::string(what) + " has parameters that could not be read";
        return;
    }

    const ASN1_OBJECT* scheme_oid = nullptr;
    X509_ALGOR_get0(&scheme_oid, nullptr, nullptr, scheme.get());
    // Recorded before the key derivation is looked at, so that a MAC refused for its derivation
    // still names its HMAC.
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
    // The salt is a CHOICE that may also be an AlgorithmIdentifier; the octet_string member read
    // below is valid only for the OCTET STRING type.
    if (!pbkdf2 || pbkdf2->salt == nullptr || pbkdf2->salt->type != V_ASN1_OCTET_STRING) {
        mac.refusal = std::string(what) + " has key-derivation parameters that could not be read";
        return;
    }
    const ASN1_OCTET_STRING* salt = pbkdf2->salt->value.octet_string;
    mac.salt.assign(ASN1_STRING_get0_data(salt), ASN1_STRING_get0_data(salt) + ASN1_STRING_length(salt));
    // A count out of range is not refused here; pbmac1_verifies returns false for one outside 1 to
    // INT_MAX.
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
        // A negative length or one beyond int becomes INT_MAX, which the last refusal below words
        // as "an enormous number of" bytes. For example, 2^31 is stored as INT_MAX and refused as
        // too long.
        mac.key_length = length < 0 || length > INT_MAX ? INT_MAX : static_cast<int>(length);
    }

    // The first reason that applies is the one reported, and by now the other fields are filled in
    // even for a refused MAC. The absent key length is tested before the short one because it
    // leaves key_length at 0, which would otherwise be reported as a request for 0 bytes. A length
    // of 16 is refused, 20 to 64 are taken, 65 is refused.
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

// A non-negative INTEGER, whole.
std::vector<unsigned char> integer_element(int value)
{
    std::vector<unsigned char> contents;
    auto rest = static_cast<unsigned>(value);
    // Puts the low byte in front each time, giving big-endian order: 2048 (0x0800) becomes 08 00.
    // The body runs once even for zero, because an INTEGER needs at least one contents byte.
    do {
        contents.insert(contents.begin(), static_cast<unsigned char>(rest & 0xFF));
        rest >>= 8;
    } while (rest > 0);
    // A set top bit would make the INTEGER negative: 200 (0xC8) is therefore written as 00 C8,
    // while 32 stays 20.
    if ((contents.front() & 0x80) != 0)
        contents.insert(contents.begin(), 0);
    return der::element(der::integer, der::bytes_of(contents));
}

// AlgorithmIdentifier { an HMAC, NULL }.
std::vector<unsigned char> hmac_algorithm(int nid)
{
    const ASN1_OBJECT* object = OBJ_nid2obj(nid);
    // An unknown NID gives a null object, and NID_undef gives an object without any contents; both
    // would leave no identifier to write.
    if (object == nullptr || OBJ_length(object) == 0)
        throw OpenSslError(std::string(what) + " names an HMAC this program does not know");
    std::vector<unsigned char> fields =
        der::element(der::object_identifier, {OBJ_get0_data(object), OBJ_length(object)});
    // A NULL is two bytes, its identifier and a length of zero.
    fields.push_back(der::null);
    fields.push_back(0x00);
    return der::element(der::sequence, der::bytes_of(fields));
}

// The digest of an HMAC the writer is given, fetched; throws when there is none.
EvpMdPtr fetched_digest(int hmac_nid)
{
    const std::string name = hmac_digest_of(OBJ_nid2obj(hmac_nid));
    // An HMAC that hmac_digest_of does not take has an empty name; it skips the fetch and ends in
    // the same exception as a failed fetch.
    EvpMdPtr digest(name.empty() ? nullptr : EVP_MD_fetch(nullptr, name.c_str(), nullptr));
    if (!digest)
        throw_openssl_error(std::string(what) + " could not be set up");
    return digest;
}

}  // namespace

Pbmac1 read_pbmac1(const X509_ALGOR* algorithm, std::span<const unsigned char> value)
{
    // Decoding malformed parameters leaves entries on OpenSSL's error queue, although the outcome
    // is reported through the refusal, so the mark is in place before any decoding starts.
    const ErrorMark mark;
    Pbmac1 mac;
    mac.value.assign(value.begin(), value.end());
    read_parameters(algorithm, mac);
    return mac;
}

// Covers the PBKDF2 step alone, not the HMAC over the data. It serves a MAC read from a bundle
// and, through pbmac1_as_read, one about to be written.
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
    // Checked before the count is narrowed to int and the length sizes the key buffer. The lower
    // limit here is only 1; the minimum of pbmac1_shortest_key is kept by the refusal from
    // read_parameters.
    if (!prf || !hmac || mac.iterations < 1 || mac.iterations > INT_MAX || mac.key_length < 1 ||
        mac.key_length > pbmac1_longest_key) {
        // The queue entry lets a caller tell a MAC that could not be computed from one that does
        // not match, as both return false.
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
        return false;
    }
    SecretBytes key = SecretBytes::of_size(static_cast<std::size_t>(mac.key_length));
    const std::span<char> writable = key.writable();
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computed_length = 0;
    pbkdf2_hmac(password, password_length, mac.salt, static_cast<int>(mac.iterations), prf.get(),
                {reinterpret_cast<unsigned char*>(writable.data()), writable.size()});
    if (HMAC(hmac.get(), key.data(), mac.key_length, data.data(), data.size(), computed, &computed_length) == nullptr) {
        ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
        return false;
    }
    // The lengths are compared first, so that the comparison cannot read past the stored value; a
    // SHA-256 HMAC of 32 bytes never matches a value cut to 16. CRYPTO_memcmp takes the same time
    // wherever the bytes differ.
    return computed_length == mac.value.size() && CRYPTO_memcmp(computed, mac.value.data(), computed_length) == 0;
}

SecretBytes pbmac1_key(const Pbmac1Writing& mac, std::string_view password)
{
    // A default Pbmac1Writing fails here, with its count of 0 and empty salt: the caller has to
    // set both. The check comes before the costly derivation.
    if (mac.iterations < 1 || mac.key_length < pbmac1_shortest_key || mac.key_length > pbmac1_longest_key ||
        mac.salt.empty())
        throw OpenSslError(std::string(what) + " was given parameters out of range");
    const EvpMdPtr prf = fetched_digest(mac.prf);
    SecretBytes key = SecretBytes::of_size(static_cast<std::size_t>(mac.key_length));
    const std::span<char> writable = key.writable();
    pbkdf2_hmac(password.data(), password.size(), mac.salt, mac.iterations, prf.get(),
                {reinterpret_cast<unsigned char*>(writable.data()), writable.size()});
    return key;
}

// Kept apart from pbmac1_key so that the encoder can derive the key alongside its other
// derivations and compute the MAC once the bytes it covers are complete.
std::vector<unsigned char> pbmac1_mac(const Pbmac1Writing& mac, const SecretBytes& key,
                                      std::span<const unsigned char> data)
{
    const EvpMdPtr digest = fetched_digest(mac.hmac);
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computed_length = 0;
    // HMAC takes the key length as an int, so the size is checked before the cast.
    if (key.size() > INT_MAX || HMAC(digest.get(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
                                     computed, &computed_length) == nullptr)
        throw_openssl_error(std::string(what) + " could not be computed");
    return {computed, computed + computed_length};
}

// Builds from the inside out, because each DER header states the length of contents that must
// already exist.
std::vector<unsigned char> pbmac1_algorithm(const Pbmac1Writing& mac)
{
    // PBKDF2-params ::= SEQUENCE { salt OCTET STRING, iterationCount INTEGER, keyLength INTEGER, prf
    // AlgorithmIdentifier } (the PRF written even where it is the default, as RFC 9579's examples do).
    std::vector<unsigned char> pbkdf2_fields = der::element(der::octet_string, der::bytes_of(mac.salt));
    const std::vector<unsigned char> iterations = integer_element(mac.iterations);
    const std::vector<unsigned char> key_length = integer_element(mac.key_length);
    const std::vector<unsigned char> prf = hmac_algorithm(mac.prf);
    // The fields have no names in the encoding, so a reader knows them by this order. A count of
    // 2048 is appended as 02 02 08 00 and a key length of 32 as 02 01 20.
    pbkdf2_fields.insert(pbkdf2_fields.end(), iterations.begin(), iterations.end());
    pbkdf2_fields.insert(pbkdf2_fields.end(), key_length.begin(), key_length.end());
    pbkdf2_fields.insert(pbkdf2_fields.end(), prf.begin(), prf.end());
    std::vector<unsigned char> kdf_fields = der::element(der::object_identifier, pbkdf2_oid);
    der::append(kdf_fields, der::sequence, der::bytes_of(pbkdf2_fields));
    // PBMAC1-params ::= SEQUENCE { keyDerivationFunc, messageAuthScheme }.
    std::vector<unsigned char> parameters = der::element(der::sequence, der::bytes_of(kdf_fields));
    const std::vector<unsigned char> scheme = hmac_algorithm(mac.hmac);
    parameters.insert(parameters.end(), scheme.begin(), scheme.end());
    std::vector<unsigned char> fields = der::element(der::object_identifier, pbmac1_oid);
    der::append(fields, der::sequence, der::bytes_of(parameters));
    return der::element(der::sequence, der::bytes_of(fields));
}

// Fills the fields straight from the writing parameters instead of encoding and parsing them. The
// value and the refusal stay empty, since no MAC exists yet and read_parameters has not judged
// these parameters.
Pbmac1 pbmac1_as_read(const Pbmac1Writing& mac)
{
    Pbmac1 read;
    read.prf = object_name(OBJ_nid2obj(mac.prf));
    read.prf_digest = hmac_digest_of(OBJ_nid2obj(mac.prf));
    read.hmac = object_name(OBJ_nid2obj(mac.hmac));
    read.hmac_digest = hmac_digest_of(OBJ_nid2obj(mac.hmac));
    read.salt = mac.salt;
    read.iterations = mac.iterations;
    read.key_length = mac.key_length;
    return read;
}

}  // namespace pfx
