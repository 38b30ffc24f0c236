// Certificates as the bundle carries them: decoded cheaply, compared and digested by their encoding.
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include "core/openssl_handles.h"

namespace pfx {

// Decodes the X.509 certificate of a certificate bag in carrying_context(): every check of the certificate's
// ASN.1 is made, as PKCS12_parse makes it, but its public key is left undecoded. Returns null on failure, with
// OpenSSL's error queue saying why, as PKCS12_SAFEBAG_get1_cert would.
X509Ptr decode_carried_certificate(const PKCS12_SAFEBAG* bag);

// The certificate decoded again in the default context, where its public key is available; with the friendly
// name and local key ID of `certificate`. Returns null when it does not decode there.
X509Ptr decode_fully(X509* certificate);

// The DER encoding of the certificate's subject public key info, or of the public part of `key`; empty on failure.
std::string public_key_info(X509* certificate);
std::string public_key_info(EVP_PKEY* key);

// The digest of the certificate's DER encoding, computed in the default context, so that it works for carried
// certificates too. Returns false on failure.
bool certificate_digest(X509* certificate, const EVP_MD* digest, unsigned char* out, unsigned int* length);

}  // namespace pfx
