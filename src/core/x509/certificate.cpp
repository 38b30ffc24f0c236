#include "x509/certificate.h"

#include <climits>
#include <cstring>
#include <optional>

#include <openssl/asn1t.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "crypto/crypto_providers.h"
#include "crypto/openssl_error.h"
#include "x509/named_curve.h"

namespace pfx {

namespace {

using der::Bytes;

// A certificate's fields are read here in BER's definite forms too (der::Form::ber): they are the bundle's bytes,
// which OpenSSL's decoder takes in those forms (and whose tbsCertificate it keeps as it was, even where it writes
// the rest again), so a reading here must take whatever it takes. Only the test of DER's one form below reads DER.

// A SubjectPublicKeyInfo taken apart: SEQUENCE { AlgorithmIdentifier { algorithm, parameters }, BIT STRING }.
struct PublicKeyInfo {
    Bytes identifier;  // the whole AlgorithmIdentifier
    int nid = NID_undef;
    Bytes key;  // the BIT STRING's bits, without the unused-bits octet
};

std::optional<PublicKeyInfo> read_public_key_info(Bytes spki)
{
    der::Cursor outer(spki, der::Form::ber);
    const auto fields = outer.take(der::sequence);
    if (!fields)
        return std::nullopt;
    der::Cursor cursor(*fields, der::Form::ber);
    PublicKeyInfo info;
    const auto identifier = cursor.take_whole(der::sequence);
    const auto bits = cursor.take(der::bit_string);
    if (!identifier || !bits || bits->empty() || (*bits)[0] != 0 || !cursor.empty())
        return std::nullopt;
    info.identifier = *identifier;
    info.key = bits->subspan(1);
    der::Cursor algorithm(*identifier, der::Form::ber);
    const auto algorithm_fields = algorithm.take(der::sequence);
    if (!algorithm_fields)
        return std::nullopt;
    der::Cursor oid_cursor(*algorithm_fields, der::Form::ber);
    const auto oid = oid_cursor.take_whole(der::object_identifier);
    if (!oid)
        return std::nullopt;
    const unsigned char* at = oid->data();
    const OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> object(
        d2i_ASN1_OBJECT(nullptr, &at, static_cast<long>(oid->size())));
    info.nid = object ? OBJ_obj2nid(object.get()) : NID_undef;
    return info;
}

// The SubjectPublicKeyInfo of a certificate's DER: Certificate { TBSCertificate { [0] version, serial,
// signature, issuer, validity, subject, subjectPublicKeyInfo, ... }, ... }.
std::optional<Bytes> certificate_public_key_info(Bytes certificate)
{
    der::Cursor outer(certificate, der::Form::ber);
    const auto fields = outer.take(der::sequence);
    if (!fields)
        return std::nullopt;
    der::Cursor cursor(*fields, der::Form::ber);
    const auto tbs = cursor.take(der::sequence);
    if (!tbs)
        return std::nullopt;
    der::Cursor tbs_fields(*tbs, der::Form::ber);
    if (!tbs_fields.skip_optional(der::context(0)) || !tbs_fields.take(der::integer) ||
        !tbs_fields.take(der::sequence) || !tbs_fields.take(der::sequence) || !tbs_fields.take(der::sequence) ||
        !tbs_fields.take(der::sequence)) {
        return std::nullopt;
    }
    return tbs_fields.take_whole(der::sequence);
}

// The kinds of public key that can never equal one another, by the NIDs of the algorithm identifiers that
// name them in a certificate. 0 for any other identifier, which decides nothing.
int key_kind(int nid)
{
    switch (nid) {
    case NID_rsaEncryption:
    case NID_rsa: return NID_rsaEncryption;
    case NID_rsassaPss: return NID_rsassaPss;
    case NID_dsa:
    case NID_dsa_2: return NID_dsa;
    case NID_dhKeyAgreement:
    case NID_dhpublicnumber: return NID_dhKeyAgreement;
    // SM2 keys are EC keys that OpenSSL may name either way.
    case NID_X9_62_id_ecPublicKey:
    case NID_sm2: return NID_X9_62_id_ecPublicKey;
    case NID_X25519:
    case NID_X448:
    case NID_ED25519:
    case NID_ED448: return nid;
    default: return 0;
    }
}

// Whether the next element of `cursor` (a DER cursor) has the identifier given, in DER's one form; for an INTEGER
// also with no leading octet that the sign does not need.
bool der_element(der::Cursor& cursor, unsigned char identifier)
{
    const auto contents = cursor.take(identifier);
    if (!contents)
        return false;
    if (identifier == der::integer) {
        const Bytes value = *contents;
        if (value.empty() ||
            (value.size() > 1 && ((value[0] == 0x00 && value[1] < 0x80) || (value[0] == 0xFF && value[1] >= 0x80)))) {
            return false;
        }
    }
    return true;
}

// Whether `bits` is an RSAPublicKey { modulus INTEGER, publicExponent INTEGER } in DER's one form, so that two
// such keys with different encodings have different numbers. Read as DER alone: that is the question.
bool der_rsa_public_key(Bytes bits)
{
    der::Cursor outer(bits);
    const auto fields = outer.take(der::sequence);
    if (!fields || !outer.empty())
        return false;
    der::Cursor cursor(*fields);
    return der_element(cursor, der::integer) && der_element(cursor, der::integer) && cursor.empty();
}

// Whether `bits` is one INTEGER in DER's one form (a DSA or DH public value).
bool der_integer(Bytes bits)
{
    der::Cursor cursor(bits);
    return der_element(cursor, der::integer) && cursor.empty();
}

// An EC point as its compressed form (a parity octet and X), from any of the three forms; nothing when the
// encoding is not one of them at the length `field` bytes give.
std::optional<std::vector<unsigned char>> compressed_point(Bytes point, std::size_t field)
{
    if (point.empty() || field == 0)
        return std::nullopt;
    const unsigned char form = point[0];
    std::vector<unsigned char> compressed;
    if ((form == 0x02 || form == 0x03) && point.size() == 1 + field) {
        compressed.assign(point.begin(), point.end());
    } else if ((form == 0x04 || form == 0x06 || form == 0x07) && point.size() == 1 + 2 * field) {
        const unsigned char parity = form == 0x04 ? (point.back() & 1) : (form & 1);
        compressed.push_back(static_cast<unsigned char>(0x02 | parity));
        compressed.insert(compressed.end(), point.begin() + 1, point.begin() + 1 + static_cast<std::ptrdiff_t>(field));
    } else {
        return std::nullopt;
    }
    return compressed;
}

bool equal(Bytes a, Bytes b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// What an EC key's AlgorithmIdentifier (the whole element) says of its curve: the parameters after the OID.
CurveParameters curve_of(Bytes identifier)
{
    der::Cursor outer(identifier, der::Form::ber);
    const auto fields = outer.take(der::sequence);
    if (!fields)
        return {};
    der::Cursor cursor(*fields, der::Form::ber);
    if (!cursor.skip())
        return {};
    return curve_parameters(cursor.rest());
}

// Whether the certificate's public key is an EC key on explicit parameters that equal no named curve: no private
// key this program opens lies on such a curve, so the certificate cannot hold one, and its key is never decoded.
bool on_unnamed_curve(Bytes certificate)
{
    const std::optional<Bytes> spki = certificate_public_key_info(certificate);
    const std::optional<PublicKeyInfo> info = spki ? read_public_key_info(*spki) : std::nullopt;
    if (!info || key_kind(info->nid) != NID_X9_62_id_ecPublicKey)
        return false;
    const CurveParameters curve = curve_of(info->identifier);
    return curve.explicit_curve && curve.nid == NID_undef;
}

}  // namespace

X509Ptr decode_carried_certificate(Bytes der)
{
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR);
        return nullptr;
    }
    const unsigned char* cursor = der.data();
    X509Ptr certificate(reinterpret_cast<X509*>(ASN1_item_d2i_ex(nullptr, &cursor, static_cast<long>(der.size()),
                                                                 ASN1_ITEM_rptr(X509), carrying_context(), nullptr)));
    if (!certificate)
        ERR_raise(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR);
    return certificate;
}

std::int64_t extension_count(Bytes der)
{
    // Certificate { TBSCertificate { [0] version, serial, signature, issuer, validity, subject,
    // subjectPublicKeyInfo, [1] issuerUniqueID, [2] subjectUniqueID, [3] { Extensions } }, ... }
    der::Cursor outer(der, der::Form::ber);
    const auto fields = outer.take(der::sequence);
    if (!fields)
        return 0;
    der::Cursor cursor(*fields, der::Form::ber);
    const auto tbs = cursor.take(der::sequence);
    if (!tbs)
        return 0;
    der::Cursor tbs_fields(*tbs, der::Form::ber);
    if (!tbs_fields.skip_optional(der::context(0)))
        return 0;
    for (int field = 0; field < 6; ++field) {
        if (!tbs_fields.skip())
            return 0;
    }
    for (const unsigned number : {1U, 2U}) {
        if (!tbs_fields.skip_optional(der::context_primitive(number)) ||
            !tbs_fields.skip_optional(der::context(number)))
            return 0;
    }
    const auto wrapper = tbs_fields.take(der::context(3));
    if (!wrapper)
        return 0;
    der::Cursor wrapped(*wrapper, der::Form::ber);
    const auto extensions = wrapped.take(der::sequence);
    if (!extensions)
        return 0;
    std::int64_t count = 0;
    for (der::Cursor each(*extensions, der::Form::ber); !each.empty() && each.skip();)
        ++count;
    return count;
}

std::vector<unsigned char> certificate_encoding(X509* certificate)
{
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0)
        return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_X509(certificate, &cursor) != length)
        return {};
    return der;
}

bool same_encoding(X509* certificate, Bytes der)
{
    unsigned char* raw = nullptr;
    const int length = i2d_X509(certificate, &raw);
    const OpenSslBytesPtr owned(raw);
    return length > 0 && equal({raw, static_cast<std::size_t>(length)}, der);
}

PublicKeyMatcher::PublicKeyMatcher(EVP_PKEY* key, bool by_encoding) : key_(key)
{
    if (!by_encoding)
        return;
    const ErrorMark mark;
    X509_PUBKEY* info = nullptr;
    if (key == nullptr || X509_PUBKEY_set(&info, key) != 1)
        return;
    const X509PubkeyPtr owned(info);
    unsigned char* raw = nullptr;
    const int length = i2d_X509_PUBKEY(info, &raw);
    const OpenSslBytesPtr encoded(raw);
    if (length > 0)
        key_info_.assign(raw, raw + length);
}

PublicKeyMatcher::Verdict PublicKeyMatcher::compare(Bytes certificate) const
{
    const std::optional<Bytes> spki = certificate_public_key_info(certificate);
    if (key_info_.empty() || !spki)
        return Verdict::undecided;
    const std::optional<PublicKeyInfo> theirs = read_public_key_info(*spki);
    const std::optional<PublicKeyInfo> ours = read_public_key_info(der::bytes_of(key_info_));
    if (!theirs || !ours)
        return Verdict::undecided;
    const int kind = key_kind(theirs->nid);
    if (kind == 0 || key_kind(ours->nid) == 0)
        return Verdict::undecided;
    if (kind != key_kind(ours->nid))
        return Verdict::different;
    if (kind == NID_X9_62_id_ecPublicKey) {
        // Explicit parameters: the key's own curve only where they equal it (the private key's curve is named).
        const CurveParameters curve = curve_of(theirs->identifier);
        if (curve.explicit_curve && (curve.nid == NID_undef || curve.nid != curve_of(ours->identifier).nid))
            return Verdict::different;
    }
    const bool same_identifier = equal(theirs->identifier, ours->identifier);
    if (equal(theirs->key, ours->key))
        return same_identifier ? Verdict::same : Verdict::undecided;
    switch (kind) {
    case NID_rsaEncryption:
    case NID_rsassaPss:
        // The key's own encoding is DER, and the parameters do not touch the numbers: they differ when the
        // certificate's encoding is DER too.
        return der_rsa_public_key(theirs->key) ? Verdict::different : Verdict::undecided;
    case NID_dsa:
    case NID_dhKeyAgreement:
        // The same group: the public values differ when both are written as DER writes them.
        return same_identifier && der_integer(theirs->key) && der_integer(ours->key) ? Verdict::different
                                                                                     : Verdict::undecided;
    case NID_X25519:
    case NID_X448:
    case NID_ED25519:
    case NID_ED448:
        // The raw key is the whole encoding.
        return same_identifier ? Verdict::different : Verdict::undecided;
    case NID_X9_62_id_ecPublicKey: {
        // Points on one named curve, in whichever form, are equal exactly when their compressed forms are.
        if (!same_identifier || ours->key.empty())
            return Verdict::undecided;
        const std::size_t field =
            ours->key[0] == 0x02 || ours->key[0] == 0x03 ? ours->key.size() - 1 : (ours->key.size() - 1) / 2;
        const auto mine = compressed_point(ours->key, field);
        const auto other = compressed_point(theirs->key, field);
        if (!mine || !other)
            return Verdict::undecided;
        return *mine == *other ? Verdict::undecided : Verdict::different;
    }
    default: return Verdict::undecided;
    }
}

X509Ptr PublicKeyMatcher::holds_key(const CarriedCertificate& certificate) const
{
    const Verdict verdict = compare(certificate.der());
    if (verdict == Verdict::different || (verdict == Verdict::undecided && on_unnamed_curve(certificate.der())))
        return nullptr;
    const ErrorMark mark;
    X509Ptr decoded = certificate.decode();
    if (!decoded)
        return nullptr;
    if (verdict == Verdict::undecided && (key_ == nullptr || X509_check_private_key(decoded.get(), key_) != 1))
        return nullptr;
    return decoded;
}

bool PublicKeyMatcher::holds_key(X509Ptr& certificate) const
{
    unsigned char* raw = nullptr;
    const int length = i2d_X509(certificate.get(), &raw);
    const OpenSslBytesPtr encoded(raw);
    if (length <= 0)
        return false;
    X509Ptr decoded = holds_key(CarriedCertificate(nullptr, {raw, static_cast<std::size_t>(length)}));
    if (!decoded)
        return false;
    certificate = std::move(decoded);
    return true;
}

bool certificate_digest(Bytes der, const EVP_MD* digest, unsigned char* out, unsigned int* length)
{
    return !der.empty() && EVP_Digest(der.data(), der.size(), out, length, digest, nullptr) == 1;
}

bool certificate_digest(X509* certificate, const EVP_MD* digest, unsigned char* out, unsigned int* length)
{
    unsigned char* raw = nullptr;
    const int size = i2d_X509(certificate, &raw);
    const OpenSslBytesPtr owned(raw);
    return size > 0 && certificate_digest({raw, static_cast<std::size_t>(size)}, digest, out, length);
}

std::string name_text(const X509_NAME* name)
{
    const BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return {};
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(out.get(), &buffer);
    return {buffer->data, buffer->length};
}

}  // namespace pfx
