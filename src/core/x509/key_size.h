// Weighing a private key before it is decoded: decoding an RSA, DSA or DH key far larger than any real one, or a
// DSA or DH key whose private value is far larger than its group, takes minutes, so sizes are read from the
// encoding and admitted first.
#pragma once

#include <string_view>

#include <openssl/x509.h>

#include "crypto/der.h"
#include "work/work_cost.h"

namespace pfx {

// The DER of an AlgorithmIdentifier's parameters where they are a SEQUENCE (DSA's and DH's group), header and
// all; empty otherwise.
[[nodiscard]] der::Bytes sequence_parameters(const X509_ALGOR* parameters);

// The size in bits of the integer that leads an algorithm's SEQUENCE parameters (DSA's and DH's prime p), read
// from the encoding; 0 where there is none.
[[nodiscard]] int parameter_prime_bits(const X509_ALGOR* parameters);

// The size in bits of a key of the algorithm `algorithm` (an AlgorithmIdentifier) that its parameters alone give,
// as OpenSSL's EVP_PKEY_get_bits gives it for the decoded key: a named curve's order for EC, the fixed size of
// Ed25519 (253), Ed448 (456), X25519 (253) and X448 (448); 0 where the parameters do not give it (an RSA key, whose
// size is its modulus; a curve given by explicit parameters or unknown to OpenSSL).
[[nodiscard]] int size_from_parameters(const X509_ALGOR* algorithm);

// Weighs decoding the PKCS#8 key `key` into `admission`, `what` naming it for messages ("the private key"):
// refuses it (WorkRefused) before any decoding when an RSA modulus or a DSA or DH prime is larger than the limits
// allow, or a DSA or DH private value is larger than its group allows (a malformed key, whose decoding computes a
// modular exponentiation as long as the value). Keys it cannot read are left to the decoder, which refuses what
// it cannot decode. Leaves nothing on OpenSSL's error queue.
void weigh_private_key(const PKCS8_PRIV_KEY_INFO* key, WorkAdmission& admission, std::string_view what);

// The same for OpenSSL's older key forms ("RSA PRIVATE KEY", "DSA PRIVATE KEY", "EC PRIVATE KEY"), given the
// key's type (EVP_PKEY_RSA, ...) and its decrypted DER. Returns false when the DER does not even begin like a
// key of that type (for an encrypted key: the password was wrong).
[[nodiscard]] bool weigh_traditional_key(int type, der::Bytes key, WorkAdmission& admission, std::string_view what);

}  // namespace pfx
