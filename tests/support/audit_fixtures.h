// Certificates with chosen dates and signatures, for the tests of the audit.
#pragma once

#include <string>

#include <openssl/evp.h>

#include "crypto/openssl_handles.h"

namespace pfx::test {

// A certificate for `key` named CN=`common_name`, valid from `not_before` to `not_after` (as
// ASN1_TIME_set_string_X509 takes them: "20250101000000Z"), with subject and authority key identifiers, signed
// over `digest` by `issuer_key` under `issuer` (self-signed when both are null).
X509Ptr dated_certificate(const std::string& common_name, EVP_PKEY* key, const char* not_before, const char* not_after,
                          X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr, const EVP_MD* digest = EVP_sha256());

}  // namespace pfx::test
