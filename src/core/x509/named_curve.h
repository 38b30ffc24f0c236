// EC keys whose curve is written out as explicit parameters (SpecifiedECDomain) rather than named by an OID.
//
// Real producers name their curve. A curve given by its parameters costs what its field makes it cost: decoding
// a point on a prime chosen for slow square roots takes a fifth of a second, where one on a named curve takes
// microseconds. Parameters that equal a named curve are that curve (OpenSSL and BoringSSL take them so); any
// others are not taken at all: a private key on them is refused, and a certificate whose key is on them cannot be
// the private key's and is carried as its bytes, never decoded.
#pragma once

#include <openssl/evp.h>

#include "crypto/der.h"

namespace pfx {

// The NID of the named prime-field curve whose prime, coefficients, base point, order and (where given) cofactor
// `parameters` (the DER of a SpecifiedECDomain SEQUENCE, header and all) give; NID_undef for any other curve, or
// bytes that are not such parameters. Read from the encoding: nothing is decoded by OpenSSL.
[[nodiscard]] int named_curve_of(der::Bytes parameters);

// What an EC key's AlgorithmIdentifier parameters say of its curve, from their DER (ECParameters: a named
// curve's OID, explicit parameters, or NULL for the implicit curve).
struct CurveParameters {
    bool explicit_curve = false;  // a SpecifiedECDomain
    int nid = 0;                  // the named curve, or the one explicit parameters equal; NID_undef otherwise
};
[[nodiscard]] CurveParameters curve_parameters(der::Bytes parameters);

// An EC key decoded from explicit parameters that equal a named curve is written from then on as a key on that
// curve, by its name; any other key is left as it is.
void name_explicit_curve(EVP_PKEY* key);

}  // namespace pfx
