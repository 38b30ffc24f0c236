// Finding each certificate's issuer among a bundle's certificates, without holding them decoded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/der.h"

namespace pfx {

// How a certificate relates to the others of its set.
struct IssuerLink {
    // Its issuer is its own subject and, where both are given, its authority key identifier is its subject key
    // identifier.
    bool self_issued = false;
    // The first other certificate of the set, in the set's order, whose subject is this one's issuer and whose
    // subject key identifier, where both are given, is the one this certificate names for its issuer. Absent when
    // the set does not hold it.
    std::optional<std::size_t> issuer;
};

// The subjects and subject key identifiers of a set of certificates, read from their encodings: a certificate
// decoded costs several times its bytes, and a bundle may carry hundreds of thousands. Names are compared as
// X509_NAME_cmp compares them. Equal encodings are equal names; names encoded apart can be equal only where
// their letters and digits, case aside, are the same attribute by attribute (X509_NAME_cmp compares a form that
// converts every string to UTF-8, folds ASCII case and spaces), and only such names are decoded and compared.
// No signature is checked. Holds about 50 bytes per certificate.
class IssuerIndex {
public:
    // Indexes `certificates`, the DER encodings of the set in its order, which must outlive the index. A
    // certificate whose encoding cannot be read is nobody's issuer.
    explicit IssuerIndex(std::vector<der::Bytes> certificates);

    std::size_t size() const { return certificates_.size(); }
    // The encoding of the certificate at `index`.
    der::Bytes encoding(std::size_t index) const { return certificates_[index]; }

    // The links of the certificate at `index`. Not for several threads at once: it remembers the issuer names it
    // has looked up. Leaves nothing on OpenSSL's error queue.
    [[nodiscard]] IssuerLink link(std::size_t index) const;

private:
    static constexpr std::uint32_t none = UINT32_MAX;

    // A distinct encoding of a subject: its hash, a certificate that has it, and its class of equal names.
    struct Encoding {
        std::uint64_t hash;
        std::uint32_t certificate;
        std::uint32_t name_class;
    };
    // A class of equal names: the hash of what any name equal to it must share (see projection_of), and a
    // certificate whose subject is in it.
    struct NameClass {
        std::uint64_t projection;
        std::uint32_t certificate;
        std::uint32_t name_class;
    };
    // One per certificate, ordered by subject class, then subject key identifier's hash, then position.
    struct Entry {
        std::uint32_t name_class;
        std::uint32_t index;
        std::uint64_t key_identifier;  // 0 when it has none
    };
    // An issuer name that no subject's encoding matched: the certificate it was the issuer of, and the class
    // found (none: no subject equals it).
    struct Remembered {
        std::uint64_t hash = 0;
        std::uint32_t certificate = none;
        std::uint32_t name_class = none;
    };

    // The class of `name`, the issuer (or subject) of the certificate at `owner`: looked up by its encoding, then
    // among the names that could equal it; none when no subject of the set equals it.
    [[nodiscard]] std::uint32_t class_of(der::Bytes name, std::uint32_t owner) const;

    std::vector<der::Bytes> certificates_;
    std::vector<Encoding> encodings_;  // by hash
    std::vector<NameClass> classes_;   // by projection; those whose projection could not be read are apart
    std::vector<NameClass> unprojected_;
    std::size_t class_count_ = 0;
    std::vector<Entry> entries_;
    std::vector<std::array<std::uint32_t, 2>> class_first_;  // the first two positions of each class's certificates
    mutable std::vector<Remembered> remembered_;             // a few issuer names, by their hash
};

}  // namespace pfx
