// Putting a key certificate's chain in order, whatever order a bundle keeps its certificates in.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "crypto/der.h"
#include "x509/carried_certificate.h"

namespace pfx {

// The chain of a certificate among others: positions in the others' list.
struct ChainOrder {
    // From the certificate's issuer upward, each the issuer of the one before it (by names and, where the
    // certificates give them, key identifiers; see IssuerIndex), up to a self-issued certificate or one whose
    // issuer is not among the others.
    std::vector<std::size_t> chain;
    // Whether the last of `chain` is self-issued: the root.
    bool ends_in_root = false;
    // The others on no step of that chain, in list order.
    std::vector<std::size_t> unrelated;
};

// The chain of the certificate encoded as `leaf` among `others`. A certificate is never taken twice, so a loop
// of certificates issuing each other ends. No signature is checked.
[[nodiscard]] ChainOrder order_chain(der::Bytes leaf, std::span<const CarriedCertificate> others);

}  // namespace pfx
