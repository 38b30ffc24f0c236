// Opening DER-encoded PKCS#12 bytes with a password.
#pragma once

#include <optional>
#include <span>

#include "crypto/secret_bytes.h"
#include "pkcs12/pfx_contents.h"
#include "pkcs12/pfx_walk.h"
#include "work/work_limits.h"
#include "work/work_progress.h"

namespace pfx {

// Opens `der` as a PKCS#12 bundle with `password` (see PfxWalk::unlock for how an absent or empty one is taken).
// Verifies the integrity MAC when the bundle carries one, decrypts the protected contents and returns the first
// key, the certificate that matches it and the other certificates in file order, and counts what else the bundle
// holds. A bundle without a MAC opens with its correct password, and one that is not encrypted at all opens
// whatever the password. Otherwise the outcome is PKCS12_parse's: the same key, certificate and order, the same
// failures with the same descriptions. Every cost is admitted against `limits` first. Throws Pkcs12Error on any
// failure, WorkRefused for work beyond the limits or declined by `progress`, and Cancelled when `progress` asks
// to stop.
[[nodiscard]] PfxContents open_pfx(std::span<const unsigned char> der, const std::optional<SecretBytes>& password,
                                   const WorkLimits& limits = default_work_limits, WorkProgress* progress = nullptr);

// The bags the certificates of an opened bundle came from, in the order of PfxContents.
struct CertificateBags {
    const Bag* key_certificate = nullptr;
    std::vector<const Bag*> additional;
};

// The same, on a walk that has been read and unlocked (KeysWanted::first is enough). Where `bags` is given, it
// receives the bag of each certificate.
[[nodiscard]] PfxContents open_pfx(PfxWalk& walk, CertificateBags* bags = nullptr);

}  // namespace pfx
