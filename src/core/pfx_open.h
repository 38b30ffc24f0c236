// Opening DER-encoded PKCS#12 bytes with a password.
#pragma once

#include <optional>
#include <span>

#include "core/openssl_error.h"
#include "core/pfx_contents.h"
#include "core/secret_bytes.h"

namespace pfx {

// The PKCS#12 reader rejected the data or the password. what() is OpenSSL's description of the failure
// (for a wrong password it names "mac verify failure"); it is never empty.
class Pkcs12Error : public OpenSslError {
public:
    using OpenSslError::OpenSslError;
};

// The bundle asks for more key-derivation work than the limits allow; it is refused before any of that work.
class WorkLimitError : public Pkcs12Error {
public:
    using Pkcs12Error::Pkcs12Error;
};

// Key derivations cost time in proportion to their iteration counts, which the file names. A bundle that asks
// for more than these is refused before any derivation starts, so that no file can keep the program busy for
// long. Real bundles use 1 to 600,000 per derivation; Java refuses more than 5,000,000.
struct WorkLimits {
    long iterations_per_derivation = 10'000'000;
    long iterations_in_total = 20'000'000;
};

inline constexpr WorkLimits default_work_limits{};

// Opens `der` as a PKCS#12 bundle. An absent password reaches OpenSSL as a null password, which PKCS#12 tells
// apart from an empty one. Verifies the integrity MAC when the bundle carries one, decrypts the protected
// contents and returns the key, the certificate that matches it and the other certificates in file order.
// A bundle without a MAC opens with its correct password, and one that is not encrypted at all opens whatever
// the password. Otherwise the outcome is PKCS12_parse's: the same key, certificate and order, the same failures
// with the same descriptions. Throws Pkcs12Error on any failure.
PfxContents open_pfx(std::span<const unsigned char> der, const std::optional<SecretBytes>& password,
                     const WorkLimits& limits = default_work_limits);

}  // namespace pfx
