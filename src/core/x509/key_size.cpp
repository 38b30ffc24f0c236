#include "x509/key_size.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/objects.h>

namespace pfx {

namespace {

// The number of bits of the INTEGER at `cursor`, or -1 when there is none.
int integer_bits(const unsigned char*& cursor, long& remaining)
{
    const unsigned char* start = cursor;
    long length = 0;
    int tag = 0;
    int tag_class = 0;
    const int flags = ASN1_get_object(&cursor, &length, &tag, &tag_class, remaining);
    if ((flags & 0x80) != 0 || tag != V_ASN1_INTEGER || tag_class != V_ASN1_UNIVERSAL)
        return -1;
    const unsigned char* value = cursor;
    cursor += length;
    remaining -= static_cast<long>(cursor - start);
    while (length > 0 && *value == 0) {
        ++value;
        --length;
    }
    if (length == 0)
        return 0;
    if (length > INT_MAX / 8)
        return INT_MAX;
    int bits = static_cast<int>(length) * 8;
    for (unsigned char top = *value; (top & 0x80) == 0; top = static_cast<unsigned char>(top << 1))
        --bits;
    return bits;
}

}  // namespace

int sequence_integer_bits(const unsigned char* der, long length, int skip)
{
    long inner = 0;
    int tag = 0;
    int tag_class = 0;
    const int flags = ASN1_get_object(&der, &inner, &tag, &tag_class, length);
    if ((flags & 0x80) != 0 || tag != V_ASN1_SEQUENCE)
        return -1;
    int bits = -1;
    for (int index = 0; index <= skip; ++index) {
        bits = integer_bits(der, inner);
        if (bits < 0)
            return -1;
    }
    return bits;
}

KeySize private_key_size(const PKCS8_PRIV_KEY_INFO* key, const WorkLimits& limits)
{
    struct Mark {
        Mark() { ERR_set_mark(); }
        ~Mark() { ERR_pop_to_mark(); }
    } const mark;
    KeySize size;
    const ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* octets = nullptr;
    int octets_length = 0;
    const X509_ALGOR* parameters = nullptr;
    if (PKCS8_pkey_get0(&algorithm, &octets, &octets_length, &parameters, key) != 1)
        return size;
    const int nid = OBJ_obj2nid(algorithm);
    if (nid == NID_rsaEncryption || nid == NID_rsassaPss) {
        // RSAPrivateKey ::= SEQUENCE { version, modulus, ... }
        size.bits = sequence_integer_bits(octets, octets_length, 1);
        size.limit = limits.rsa_bits;
        size.kind = "an RSA";
    } else if (nid == NID_dsa || nid == NID_dhKeyAgreement || nid == NID_dhpublicnumber) {
        // Dss-Parms, DHParameter and DomainParameters all begin with the prime p.
        int parameter_type = 0;
        const void* value = nullptr;
        X509_ALGOR_get0(nullptr, &parameter_type, &value, parameters);
        if (parameter_type == V_ASN1_SEQUENCE && value != nullptr) {
            const auto* sequence = static_cast<const ASN1_STRING*>(value);
            size.bits = sequence_integer_bits(ASN1_STRING_get0_data(sequence), ASN1_STRING_length(sequence), 0);
        }
        size.limit = limits.dsa_dh_bits;
        size.kind = nid == NID_dsa ? "a DSA" : "a DH";
    }
    return size;
}

}  // namespace pfx
