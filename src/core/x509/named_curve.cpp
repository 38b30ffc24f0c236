/*
 * Matches an EC curve written out as numbers against OpenSSL's built-in prime-field curves, by
 * comparing octets and never building a group from the input. The built-in curves are reduced once
 * to plain big-endian numbers and a compressed base point; the input's fields are brought to the
 * same shapes, so that different encodings of one value compare equal. AlgorithmIdentifier
 * parameters go either through that comparison or, when they are an OID, through OpenSSL's object
 * table. A key already decoded is handled apart, by asking OpenSSL for its group name and
 * switching how its curve is encoded.
 */
#include "x509/named_curve.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include "crypto/openssl_error.h"
#include "crypto/openssl_handles.h"

namespace pfx {

namespace {

using der::Bytes;
using Number = std::vector<unsigned char>;  // big-endian, without leading zero octets

// Dropping leading zeros makes a DER INTEGER with its sign octet equal to the bare number: 00 FF
// becomes FF. Zero becomes an empty vector.
Number number_of(Bytes bytes)
{
    std::size_t start = 0;
    while (start < bytes.size() && bytes[start] == 0)
        ++start;
    return {bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end()};
}

// BN_bn2bin writes no leading zeros and BN_num_bytes gives 0 for zero, so this agrees with the
// overload above.
Number number_of(const BIGNUM* value)
{
    Number out(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, out.data());
    return out;
}

// A prime-field curve's numbers, and its base point in compressed form (a parity octet, then X at the field's
// length).
struct Curve {
    int nid = NID_undef;
    Number p, a, b, order, cofactor;
    std::size_t field_bytes = 0;
    std::vector<unsigned char> base;
};

std::vector<Curve> named_prime_curves()
{
    const ErrorMark mark;
    std::vector<Curve> curves;
    // With no array the call only returns how many curves there are; the second call fills the
    // array.
    const std::size_t count = EC_get_builtin_curves(nullptr, 0);
    std::vector<EC_builtin_curve> builtin(count);
    EC_get_builtin_curves(builtin.data(), count);
    const OpenSslPtr<BN_CTX, BN_CTX_free> context(BN_CTX_new());
    const BignumPtr p(BN_new()), a(BN_new()), b(BN_new());
    if (!context || !p || !a || !b)
        return curves;
    for (const EC_builtin_curve& entry : builtin) {
        const OpenSslPtr<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(entry.nid));
        // Binary-field curves are left out, since named_curve_of accepts only a prime field.
        if (!group || EC_GROUP_get_field_type(group.get()) != NID_X9_62_prime_field ||
            EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), context.get()) != 1) {
            continue;
        }
        Curve curve;
        curve.nid = entry.nid;
        curve.p = number_of(p.get());
        curve.a = number_of(a.get());
        curve.b = number_of(b.get());
        // The order and cofactor still belong to the group, so they are copied out before it is
        // freed at the end of the iteration.
        curve.order = number_of(EC_GROUP_get0_order(group.get()));
        curve.cofactor = number_of(EC_GROUP_get0_cofactor(group.get()));
        curve.field_bytes = static_cast<std::size_t>(BN_num_bytes(p.get()));
        curve.base.resize(1 + curve.field_bytes);
        // The return value is the length written, 0 on failure; a curve whose base point does not
        // fill the buffer exactly is dropped.
        if (EC_POINT_point2oct(group.get(), EC_GROUP_get0_generator(group.get()), POINT_CONVERSION_COMPRESSED,
                               curve.base.data(), curve.base.size(), context.get()) != curve.base.size()) {
            continue;
        }
        curves.push_back(std::move(curve));
    }
    return curves;
}

// The base point in compressed form from any of the forms an ECPoint takes at the field's length.
std::optional<std::vector<unsigned char>> compressed(Bytes point, std::size_t field)
{
    if (point.empty())
        return std::nullopt;
    const unsigned char form = point[0];
    if ((form == 0x02 || form == 0x03) && point.size() == 1 + field)
        return std::vector<unsigned char>(point.begin(), point.end());
    // Uncompressed (04) and hybrid (06, 07) forms hold X then Y, each at the field's length: 65
    // octets for a 32-octet field.
    if ((form == 0x04 || form == 0x06 || form == 0x07) && point.size() == 1 + 2 * field) {
        // The parity comes from Y's last octet for 04, and from the form octet itself for a
        // hybrid. A Y ending in 35 gives 03; form 06 gives 02.
        std::vector<unsigned char> out{static_cast<unsigned char>(0x02 | (form == 0x04 ? point.back() & 1 : form & 1))};
        out.insert(out.end(), point.begin() + 1, point.begin() + 1 + static_cast<std::ptrdiff_t>(field));
        return out;
    }
    return std::nullopt;
}

}  // namespace

int named_curve_of(Bytes parameters)
{
    // Read in BER's definite forms too (der::Form::ber): the parameters of a key or certificate OpenSSL decodes.
    // SpecifiedECDomain ::= SEQUENCE { version, fieldID SEQUENCE { prime-field, p }, curve SEQUENCE { a, b, seed
    // OPTIONAL }, base ECPoint, order, cofactor OPTIONAL }
    static constexpr unsigned char prime_field_oid[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x01, 0x01};
    der::Cursor outer(parameters, der::Form::ber);
    const auto fields = outer.take(der::sequence);
    if (!fields)
        return NID_undef;
    der::Cursor cursor(*fields, der::Form::ber);
    const auto version = cursor.take(der::integer);
    const auto field = cursor.take(der::sequence);
    const auto curve = cursor.take(der::sequence);
    const auto base = cursor.take(der::octet_string);
    const auto order = cursor.take(der::integer);
    const auto cofactor = cursor.take(der::integer);
    // The cofactor is optional and so not tested here, but anything after it refuses the
    // parameters.
    if (!version || !field || !curve || !base || !order || !cursor.empty())
        return NID_undef;
    der::Cursor field_fields(*field, der::Form::ber);
    const auto field_type = field_fields.take(der::object_identifier);
    const auto prime = field_fields.take(der::integer);
    if (!field_type || !prime ||
        !std::equal(field_type->begin(), field_type->end(), std::begin(prime_field_oid), std::end(prime_field_oid))) {
        return NID_undef;
    }
    der::Cursor curve_fields(*curve, der::Form::ber);
    const auto a = curve_fields.take(der::octet_string);
    const auto b = curve_fields.take(der::octet_string);
    // An optional seed after b is not read, so it has no effect on the match.
    if (!a || !b)
        return NID_undef;

    // Built on the first call that gets this far, then only read; the language makes this
    // initialisation safe across threads.
    static const std::vector<Curve> named = named_prime_curves();
    const Number p_number = number_of(*prime), a_number = number_of(*a), b_number = number_of(*b),
                 order_number = number_of(*order);
    for (const Curve& known : named) {
        if (known.p != p_number || known.a != a_number || known.b != b_number || known.order != order_number)
            continue;
        if (cofactor && number_of(*cofactor) != known.cofactor)
            continue;
        // A base point in no accepted form gives nullopt, which equals no curve's base.
        if (compressed(*base, known.field_bytes) != known.base)
            continue;
        // Should two built-in entries share all these numbers, the first in OpenSSL's list is
        // returned.
        return known.nid;
    }
    return NID_undef;
}

CurveParameters curve_parameters(Bytes parameters)
{
    CurveParameters curve;
    der::Cursor cursor(parameters, der::Form::ber);
    if (cursor.peek() == der::sequence) {
        // Set before the lookup, so a caller can tell explicit parameters that match nothing
        // (true, NID_undef) from an unknown OID (false, NID_undef).
        curve.explicit_curve = true;
        curve.nid = named_curve_of(parameters);
        return curve;
    }
    const auto oid = cursor.take_whole(der::object_identifier);
    if (!oid)
        return curve;
    const ErrorMark mark;
    // d2i_ASN1_OBJECT expects the tag and length too, and advances the pointer it is given, hence
    // a separate variable.
    const unsigned char* at = oid->data();
    const OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> object(
        d2i_ASN1_OBJECT(nullptr, &at, static_cast<long>(oid->size())));
    curve.nid = object ? OBJ_obj2nid(object.get()) : NID_undef;
    return curve;
}

void name_explicit_curve(EVP_PKEY* key)
{
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return;
    const ErrorMark mark;
    char encoding[32] = {};
    char group[80] = {};
    // Both conditions are needed: the key is encoded explicitly, and OpenSSL has a name for its
    // group. Without a name, the named encoding would have nothing to write.
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, nullptr) != 1 ||
        std::string_view(encoding) != OSSL_PKEY_EC_ENCODING_EXPLICIT ||
        EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) != 1 || group[0] == '\0') {
        return;
    }
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_GROUP);
}

}  // namespace pfx
