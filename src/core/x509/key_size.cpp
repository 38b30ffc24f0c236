#include "x509/key_size.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <openssl/ec.h>
#include <openssl/objects.h>

#include "crypto/openssl_error.h"
#include "crypto/openssl_handles.h"
#include "text/text.h"
#include "x509/named_curve.h"

namespace pfx {

namespace {

// The bits of each INTEGER in `sequence`, as many as it holds up to `count`; -1 for one that is not an INTEGER.
// Read in any of BER's length forms, the indefinite one among them: OpenSSL's decoder takes them all, so the
// limits must hold for each.
std::vector<int> integer_bits(der::Bytes sequence, std::size_t count)
{
    std::vector<int> bits;
    const std::optional<der::Header> outer = der::read_header(sequence);
    if (!outer || outer->identifier() != der::sequence)
        return bits;
    der::Bytes rest = sequence.subspan(outer->size);
    if (outer->length)
        rest = rest.first(*outer->length);
    while (bits.size() < count) {
        const std::optional<der::Header> header = der::read_header(rest);
        if (!header || header->identifier() != der::integer || !header->length)
            break;
        bits.push_back(der::integer_bits(rest.subspan(header->size, *header->length)));
        rest = rest.subspan(header->size + *header->length);
    }
    return bits;
}

int integer_bits_of(der::Bytes integer_element)
{
    const std::optional<der::Header> header = der::read_header(integer_element);
    if (!header || header->identifier() != der::integer || !header->length)
        return -1;
    return der::integer_bits(integer_element.subspan(header->size, *header->length));
}

[[noreturn]] void too_large(std::string_view what, const char* kind, int bits, int limit)
{
    throw WorkRefused(std::string(what) + " is " + kind + " key of " + group_thousands(bits) +
                      " bits, more than this program opens (" + group_thousands(limit) +
                      " bits): decoding it would take minutes");
}

// A DSA or DH key: the prime, the bound of its private value (q, or p for PKCS#3 DH) and the private value's
// bits, weighed and checked.
void weigh_group_key(std::string_view what, const char* kind, int prime_bits, int bound_bits, const char* bound_name,
                     int exponent_bits, WorkAdmission& admission)
{
    if (prime_bits > admission.limits().dsa_dh_bits)
        too_large(what, kind, prime_bits, admission.limits().dsa_dh_bits);
    if (bound_bits >= 0 && exponent_bits > bound_bits) {
        throw WorkRefused(std::string(what) + " is " + kind + " key whose private value has " +
                          group_thousands(exponent_bits) + " bits, more than its group allows (" + bound_name +
                          " has " + group_thousands(bound_bits) + " bits): the key is malformed");
    }
    if (prime_bits > 0 && exponent_bits > 0)
        admission.add(dsa_dh_key_microseconds(prime_bits, exponent_bits));
    else
        admission.add(other_key_microseconds);
}

// The sizes of q that DSA's standard (FIPS 186) sets, with any p: 160 bits for the older 1,024-bit keys (and the
// 2,048-bit ones old tools wrote), 224 and 256 for the newer. The private value lies below q, so its size bounds
// the work of decoding the key; a q of any other size is no standard shape.
void check_dsa_q(std::string_view what, int q_bits)
{
    if (q_bits < 0 || q_bits == 160 || q_bits == 224 || q_bits == 256)
        return;
    throw WorkRefused(std::string(what) + " is a DSA key whose q has " + group_thousands(q_bits) +
                      " bits; this program opens only DSA keys whose q has 160, 224 or 256 bits");
}

// RSAPrivateKey ::= SEQUENCE { version, modulus n, publicExponent, privateExponent, prime1, prime2, exponent1,
// exponent2, coefficient, otherPrimeInfos SEQUENCE OF { prime, exponent, coefficient } OPTIONAL }: every part is
// smaller than the modulus, and the primes multiply to it, so their sizes add up to its size (less at most one bit
// per prime beyond the first). A key otherwise is malformed, and its parts may be megabytes each. `modulus_bits`
// as read; a key that does not read this far is left to the decoder. Keys and their parameters are read in BER's
// definite forms too (der::Form::ber) throughout this file: the decoder takes them, so the limits hold for them.
void check_rsa_parts(der::Bytes key, int modulus_bits, std::string_view what)
{
    der::Cursor outer(key, der::Form::ber);
    const std::optional<der::Bytes> fields = outer.take(der::sequence);
    if (!fields || modulus_bits <= 0)
        return;
    der::Cursor cursor(*fields, der::Form::ber);
    std::vector<int> bits;
    for (int index = 0; index < 9; ++index) {
        const std::optional<der::Bytes> value = cursor.take(der::integer);
        if (!value)
            return;
        bits.push_back(der::integer_bits(*value));
    }
    std::vector<int> primes{bits[4], bits[5]};
    std::vector<int> parts(bits.begin() + 2, bits.end());
    if (const std::optional<der::Bytes> others = cursor.take(der::sequence)) {
        for (der::Cursor each(*others, der::Form::ber); !each.empty();) {
            const std::optional<der::Bytes> info = each.take(der::sequence);
            if (!info)
                return;
            der::Cursor info_fields(*info, der::Form::ber);
            for (int index = 0; index < 3; ++index) {
                const std::optional<der::Bytes> value = info_fields.take(der::integer);
                if (!value)
                    return;
                parts.push_back(der::integer_bits(*value));
                if (index == 0)
                    primes.push_back(parts.back());
            }
        }
    }
    const bool parts_fit = std::all_of(parts.begin(), parts.end(), [&](int part) { return part <= modulus_bits; });
    long long sum = 0;
    for (const int prime : primes)
        sum += std::max(prime, 0);
    const auto extra = static_cast<long long>(primes.size()) - 1;
    if (!parts_fit || sum < modulus_bits || sum - extra > modulus_bits) {
        throw WorkRefused(std::string(what) + " is an RSA key of " + group_thousands(modulus_bits) + " bits " +
                          (parts_fit ? "whose primes do not make its modulus" : "with a part larger than its modulus") +
                          ": the key is malformed");
    }
}

[[noreturn]] void larger_than_prime(std::string_view what, const char* kind, const char* part)
{
    throw WorkRefused(std::string(what) + " is " + kind + " key with " + part + " larger than its prime: the key is " +
                      "malformed");
}

[[noreturn]] void unnamed_curve(std::string_view what)
{
    throw WorkRefused(std::string(what) + " is an EC key on a curve given by explicit parameters that match no " +
                      "named curve; this program opens only EC keys on named curves");
}

// An ECPrivateKey { version, privateKey, [0] parameters OPTIONAL, [1] publicKey OPTIONAL }: parameters of its
// own, which the decoder takes over the algorithm's, must name a curve too.
void check_own_curve(der::Bytes key, std::string_view what)
{
    der::Cursor outer(key, der::Form::ber);
    const std::optional<der::Bytes> fields = outer.take(der::sequence);
    if (!fields)
        return;
    der::Cursor cursor(*fields, der::Form::ber);
    if (!cursor.take(der::integer) || !cursor.take(der::octet_string))
        return;
    const std::optional<der::Bytes> parameters = cursor.take(der::context(0));
    if (!parameters)
        return;
    const CurveParameters curve = curve_parameters(*parameters);
    if (curve.explicit_curve && curve.nid == NID_undef)
        unnamed_curve(what);
}

}  // namespace

der::Bytes sequence_parameters(const X509_ALGOR* parameters)
{
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, parameters);
    if (type != V_ASN1_SEQUENCE || value == nullptr)
        return {};
    const auto* sequence = static_cast<const ASN1_STRING*>(value);
    return {ASN1_STRING_get0_data(sequence), static_cast<std::size_t>(ASN1_STRING_length(sequence))};
}

namespace {

// The bits of a named curve's order, the curve's group built once per curve: building it was most of the cost of
// sizing the keys of a bundle of many EC certificates (for P-521, about a third of `info`'s time).
int curve_order_bits(int curve)
{
    static std::mutex lock;
    static std::map<int, int> known;  // at most one entry for each curve OpenSSL builds
    {
        const std::lock_guard hold(lock);
        if (const auto found = known.find(curve); found != known.end())
            return found->second;
    }
    const CleanErrorQueue clean_queue;
    const EcGroupPtr group(EC_GROUP_new_by_curve_name(curve));
    if (!group)
        return 0;  // not a curve OpenSSL builds, or no memory for it now: asked again next time
    const int bits = EC_GROUP_order_bits(group.get());
    const std::lock_guard hold(lock);
    known.emplace(curve, bits);
    return bits;
}

}  // namespace

int size_from_parameters(const X509_ALGOR* algorithm)
{
    if (algorithm == nullptr)
        return 0;
    const ASN1_OBJECT* oid = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&oid, &type, &value, algorithm);
    switch (OBJ_obj2nid(oid)) {
    case NID_ED25519:
    case NID_X25519: return 253;
    case NID_ED448: return 456;
    case NID_X448: return 448;
    case NID_X9_62_id_ecPublicKey: {
        if (type != V_ASN1_OBJECT || value == nullptr)
            return 0;
        const int curve = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(value));
        if (curve == NID_undef)
            return 0;
        return curve_order_bits(curve);
    }
    default: return 0;
    }
}

int parameter_prime_bits(const X509_ALGOR* parameters)
{
    return std::max(0, der::sequence_integer_bits(sequence_parameters(parameters), 0, der::Form::ber));
}

void weigh_private_key(const PKCS8_PRIV_KEY_INFO* key, WorkAdmission& admission, std::string_view what)
{
    const ErrorMark mark;
    const ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* octets = nullptr;
    int octets_length = 0;
    const X509_ALGOR* parameters = nullptr;
    if (PKCS8_pkey_get0(&algorithm, &octets, &octets_length, &parameters, key) != 1 || octets_length < 0) {
        admission.add(other_key_microseconds);
        return;
    }
    const der::Bytes private_key(octets, static_cast<std::size_t>(octets_length));
    const der::Bytes parameter_bytes = sequence_parameters(parameters);
    switch (OBJ_obj2nid(algorithm)) {
    case NID_rsaEncryption:
    case NID_rsassaPss: {
        // RSAPrivateKey ::= SEQUENCE { version, modulus, ... }
        const std::vector<int> bits = integer_bits(private_key, 2);
        if (bits.size() == 2 && bits[1] > admission.limits().rsa_bits)
            too_large(what, "an RSA", bits[1], admission.limits().rsa_bits);
        if (bits.size() == 2)
            check_rsa_parts(private_key, bits[1], what);
        admission.add(other_key_microseconds);
        return;
    }
    case NID_dsa: {
        // Dss-Parms ::= SEQUENCE { p, q, g }; the private key is an INTEGER below q.
        const std::vector<int> group = integer_bits(parameter_bytes, 3);
        if (group.size() > 2 && group[2] > group[0])
            larger_than_prime(what, "a DSA", "its generator");
        if (group.size() > 0 && group[0] > admission.limits().dsa_dh_bits)
            too_large(what, "a DSA", group[0], admission.limits().dsa_dh_bits);
        check_dsa_q(what, group.size() > 1 ? group[1] : -1);
        weigh_group_key(what, "a DSA", group.size() > 0 ? group[0] : -1, group.size() > 1 ? group[1] : -1, "q",
                        integer_bits_of(private_key), admission);
        return;
    }
    case NID_dhKeyAgreement: {
        // DHParameter ::= SEQUENCE { prime p, base g, ... }; the private value is below p.
        const std::vector<int> group = integer_bits(parameter_bytes, 2);
        const int prime = group.empty() ? -1 : group[0];
        if (group.size() > 1 && group[1] > prime)
            larger_than_prime(what, "a DH", "its generator");
        weigh_group_key(what, "a DH", prime, prime, "p", integer_bits_of(private_key), admission);
        return;
    }
    case NID_dhpublicnumber: {
        // X9.42 DomainParameters ::= SEQUENCE { p, g, q, ... }; the private value is below q.
        const std::vector<int> group = integer_bits(parameter_bytes, 3);
        weigh_group_key(what, "a DH", group.size() > 0 ? group[0] : -1, group.size() > 2 ? group[2] : -1, "q",
                        integer_bits_of(private_key), admission);
        return;
    }
    case NID_X9_62_id_ecPublicKey: {
        if (!parameter_bytes.empty() && named_curve_of(parameter_bytes) == NID_undef)
            unnamed_curve(what);
        check_own_curve(private_key, what);
        admission.add(other_key_microseconds);
        return;
    }
    default: admission.add(other_key_microseconds); return;
    }
}

bool weigh_traditional_key(int type, der::Bytes key, WorkAdmission& admission, std::string_view what)
{
    if (type == EVP_PKEY_RSA) {
        // RSAPrivateKey ::= SEQUENCE { version, modulus, ... }
        const std::vector<int> bits = integer_bits(key, 2);
        if (bits.size() < 2 || bits[1] < 0)
            return false;
        if (bits[1] > admission.limits().rsa_bits)
            too_large(what, "an RSA", bits[1], admission.limits().rsa_bits);
        check_rsa_parts(key, bits[1], what);
        admission.add(other_key_microseconds);
        return true;
    }
    if (type == EVP_PKEY_DSA) {
        // DSAPrivateKey ::= SEQUENCE { version, p, q, g, pub_key, priv_key }
        const std::vector<int> bits = integer_bits(key, 6);
        if (bits.size() < 2 || bits[1] < 0)
            return false;
        if (bits[1] > admission.limits().dsa_dh_bits)
            too_large(what, "a DSA", bits[1], admission.limits().dsa_dh_bits);
        check_dsa_q(what, bits.size() > 2 ? bits[2] : -1);
        if ((bits.size() > 3 && bits[3] > bits[1]) || (bits.size() > 4 && bits[4] > bits[1]))
            larger_than_prime(what, "a DSA", "a public part");
        weigh_group_key(what, "a DSA", bits[1], bits.size() > 2 ? bits[2] : -1, "q", bits.size() > 5 ? bits[5] : -1,
                        admission);
        return true;
    }
    if (type == EVP_PKEY_EC)
        check_own_curve(key, what);
    admission.add(other_key_microseconds);
    return true;
}

}  // namespace pfx
