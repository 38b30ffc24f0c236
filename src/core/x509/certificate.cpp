#include "x509/certificate.h"

#include <climits>
#include <cstring>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "crypto/crypto_providers.h"

namespace pfx {

namespace {

// Steps into the next element of `remaining` when it has the expected tag, leaving `remaining` on its contents.
bool enter(const unsigned char*& cursor, long& remaining, int expected_tag, int expected_class)
{
    long length = 0;
    int tag = 0;
    int tag_class = 0;
    const int flags = ASN1_get_object(&cursor, &length, &tag, &tag_class, remaining);
    if ((flags & 0x80) != 0 || tag != expected_tag || tag_class != expected_class)
        return false;
    remaining = length;
    return true;
}

// Passes over the next element of `remaining`.
bool skip(const unsigned char*& cursor, long& remaining)
{
    const unsigned char* start = cursor;
    long length = 0;
    int tag = 0;
    int tag_class = 0;
    const int flags = ASN1_get_object(&cursor, &length, &tag, &tag_class, remaining);
    if ((flags & 0x80) != 0)
        return false;
    cursor += length;
    remaining -= static_cast<long>(cursor - start);
    return remaining >= 0;
}

template <typename T, int (*encode)(T*, unsigned char**)>
std::string der_of(T* value)
{
    unsigned char* raw = nullptr;
    const int length = encode(value, &raw);
    const OpenSslBytesPtr owned(raw);
    return length > 0 ? std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length)) : "";
}

void copy_aux(X509* from, X509* to)
{
    int length = 0;
    if (const unsigned char* alias = X509_alias_get0(from, &length))
        X509_alias_set1(to, alias, length);
    if (const unsigned char* id = X509_keyid_get0(from, &length))
        X509_keyid_set1(to, id, length);
}

// The certificate decoded again in the default context, where its public key is available; with the friendly
// name and local key ID of `certificate`. Null when it does not decode there.
X509Ptr decode_fully(X509* certificate)
{
    const std::string der = der_of<const X509, i2d_X509>(certificate);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr decoded(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (decoded)
        copy_aux(certificate, decoded.get());
    return decoded;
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

// Whether `der` is an element in DER's one form: a definite length, written in as few bytes as it takes.
bool der_element(const unsigned char*& cursor, long& remaining, int expected_tag, long& length)
{
    const unsigned char* start = cursor;
    int tag = 0;
    int tag_class = 0;
    const int flags = ASN1_get_object(&cursor, &length, &tag, &tag_class, remaining);
    if ((flags & 0x80) != 0 || (flags & 0x01) != 0 || tag != expected_tag || tag_class != V_ASN1_UNIVERSAL)
        return false;
    long header = 2;
    for (long rest = length; rest > 127; rest >>= 8)
        ++header;
    if (length > 127)
        ++header;
    if (cursor - start != header)
        return false;
    remaining -= header;
    return true;
}

// Whether `bits` is an RSAPublicKey { modulus INTEGER, publicExponent INTEGER } in DER's one form, so that two
// such keys with different encodings have different numbers.
bool der_rsa_public_key(const unsigned char* bits, int size)
{
    const unsigned char* cursor = bits;
    long remaining = size;
    long length = 0;
    if (!der_element(cursor, remaining, V_ASN1_SEQUENCE, length) || length != remaining)
        return false;
    for (int integer = 0; integer < 2; ++integer) {
        if (!der_element(cursor, remaining, V_ASN1_INTEGER, length) || length < 1 || length > remaining)
            return false;
        // No leading byte that the sign does not need.
        if (length > 1 && ((cursor[0] == 0x00 && cursor[1] < 0x80) || (cursor[0] == 0xFF && cursor[1] >= 0x80)))
            return false;
        cursor += length;
        remaining -= length;
    }
    return remaining == 0;
}

}  // namespace

PublicKeyMatcher::PublicKeyMatcher(EVP_PKEY* key) : key_(key)
{
    X509_PUBKEY* info = nullptr;
    if (key != nullptr && X509_PUBKEY_set(&info, key) == 1)
        key_info_.reset(info);
    ERR_clear_error();
}

PublicKeyMatcher::Verdict PublicKeyMatcher::compare(X509* certificate) const
{
    const ASN1_OBJECT* key_algorithm = nullptr;
    const unsigned char* key_bits = nullptr;
    int key_size = 0;
    X509_ALGOR* key_identifier = nullptr;
    const ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* bits = nullptr;
    int size = 0;
    X509_ALGOR* identifier = nullptr;
    if (!key_info_ || X509_PUBKEY_get0_param(nullptr, &key_bits, &key_size, &key_identifier, key_info_.get()) != 1 ||
        X509_PUBKEY_get0_param(nullptr, &bits, &size, &identifier, X509_get_X509_PUBKEY(certificate)) != 1) {
        return Verdict::undecided;
    }
    X509_ALGOR_get0(&key_algorithm, nullptr, nullptr, key_identifier);
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, identifier);
    const int key_nid = OBJ_obj2nid(key_algorithm);
    const int kind = key_kind(OBJ_obj2nid(algorithm));
    if (kind == 0 || key_kind(key_nid) == 0)
        return Verdict::undecided;
    if (kind != key_kind(key_nid))
        return Verdict::different;
    const bool same_identifier = X509_ALGOR_cmp(identifier, key_identifier) == 0;
    const bool same_bits = size == key_size && (size == 0 || std::memcmp(bits, key_bits, size) == 0);
    if (same_identifier && same_bits)
        return Verdict::same;
    if (same_bits)
        return Verdict::undecided;
    switch (kind) {
    case NID_rsaEncryption:
        // The key's own encoding is DER; the parameters (NULL or none) do not touch the numbers.
        return der_rsa_public_key(bits, size) ? Verdict::different : Verdict::undecided;
    case NID_X25519:
    case NID_X448:
    case NID_ED25519:
    case NID_ED448:
        // The raw key is the whole encoding.
        return same_identifier ? Verdict::different : Verdict::undecided;
    case NID_X9_62_id_ecPublicKey:
        // Uncompressed points on one curve, given the same way, are equal exactly when their bytes are.
        return same_identifier && size > 0 && key_size > 0 && bits[0] == 0x04 && key_bits[0] == 0x04
                   ? Verdict::different
                   : Verdict::undecided;
    default: return Verdict::undecided;
    }
}

bool PublicKeyMatcher::holds_key(X509Ptr& certificate) const
{
    const Verdict verdict = compare(certificate.get());
    if (verdict != Verdict::undecided)
        return verdict == Verdict::same;
    ERR_set_mark();
    X509Ptr decoded = decode_fully(certificate.get());
    const bool matches = decoded && key_ != nullptr && X509_check_private_key(decoded.get(), key_) == 1;
    ERR_pop_to_mark();
    if (matches)
        certificate = std::move(decoded);
    return matches;
}

X509Ptr decode_carried_certificate(const PKCS12_SAFEBAG* bag)
{
    // The bag is re-encoded and read down to the certificate's octets: SafeBag { certBag, [0] CertBag
    // { x509Certificate, [0] OCTET STRING } }. The structure was decoded and checked already; this only finds
    // the octets, which OpenSSL keeps out of reach.
    const std::string bag_der = der_of<const PKCS12_SAFEBAG, i2d_PKCS12_SAFEBAG>(bag);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bag_der.data());
    long remaining = static_cast<long>(bag_der.size());
    if (!enter(cursor, remaining, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL) || !skip(cursor, remaining) ||
        !enter(cursor, remaining, 0, V_ASN1_CONTEXT_SPECIFIC) ||
        !enter(cursor, remaining, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL) || !skip(cursor, remaining) ||
        !enter(cursor, remaining, 0, V_ASN1_CONTEXT_SPECIFIC) ||
        !enter(cursor, remaining, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL)) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR);
        return nullptr;
    }
    X509Ptr certificate(reinterpret_cast<X509*>(
        ASN1_item_d2i_ex(nullptr, &cursor, remaining, ASN1_ITEM_rptr(X509), carrying_context(), nullptr)));
    if (!certificate)
        ERR_raise(ERR_LIB_ASN1, ASN1_R_DECODE_ERROR);
    return certificate;
}

bool certificate_digest(X509* certificate, const EVP_MD* digest, unsigned char* out, unsigned int* length)
{
    const std::string der = der_of<const X509, i2d_X509>(certificate);
    return !der.empty() && EVP_Digest(der.data(), der.size(), out, length, digest, nullptr) == 1;
}

}  // namespace pfx
