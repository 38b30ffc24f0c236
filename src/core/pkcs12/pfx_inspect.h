// A description of what a PKCS#12 bundle holds and how it is protected, for people and scripts.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/pbe_params.h"
#include "pkcs12/pfx_contents.h"
#include "pkcs12/pfx_walk.h"
#include "x509/issuer_index.h"

namespace pfx {

struct BagInfo {
    BagKind kind = BagKind::other;
    std::string type;                          // the bag's type as OpenSSL names it, or the certificate type
    std::optional<EncryptionInfo> encryption;  // of a shrouded key
    std::optional<std::string> friendly_name;  // UTF-8, exactly as the bag holds it (control characters too)
    std::string local_key_id;                  // upper-case hex, colon-separated; empty when absent
    int depth = 0;                             // nesting inside safe contents
};

struct PartInfo {
    PartKind kind = PartKind::other;
    std::optional<EncryptionInfo> encryption;  // of an encrypted part
    std::vector<BagInfo> bags;
    std::int64_t empty_nested = 0;  // safe-contents bags that hold no entry, not listed in `bags`
};

struct KeyInfo {
    std::string algorithm;  // "RSA", "EC", "ED25519", ...; empty when the key could not be decoded
    int bits = 0;
    std::string group;  // the curve of an EC key
    std::optional<std::string> friendly_name;
    std::string local_key_id;
    bool encrypted = false;
    // Windows' key-provider attributes (see Bag::Details): the CSP name, UTF-8, and the local machine key set.
    std::optional<std::string> csp_name;
    bool local_machine_keyset = false;
    std::string failure;  // why the key could not be opened, for a key after the first
};

struct CertificateInfo {
    bool is_key_certificate = false;
    std::string subject;  // RFC 2253 order, as UTF-8 text
    std::string issuer;
    std::string not_before;  // ISO 8601, UTC
    std::string not_after;
    // The same two times for comparing with the present; absent where the certificate's time cannot be read.
    // How many days are left is the caller's to work out, from a "now" of its choosing.
    std::optional<std::chrono::sys_seconds> valid_from;
    std::optional<std::chrono::sys_seconds> valid_until;
    std::string serial;  // upper-case hex
    std::string sha256_fingerprint;
    // The signature's algorithm under OpenSSL's long name ("sha256WithRSAEncryption", "ecdsa-with-SHA256",
    // "ED25519", "RSASSA-PSS"), or its dotted OID; and the digest it signs ("SHA1", "SHA256"), empty where the
    // algorithm names none (Ed25519) or it cannot be read.
    std::string signature_algorithm;
    std::string signature_digest;
    // The public key's kind ("RSA", "RSA-PSS", "DSA", "DH", "EC", "ED25519", ...) and its size in bits as
    // EVP_PKEY_get_bits gives it (0 where it cannot be told: a curve given by explicit parameters), read from the
    // encoding without decoding the key.
    std::string public_key_algorithm;
    int public_key_bits = 0;
    // Its issuer is its own subject (and, where both are given, the key identifiers agree).
    bool self_issued = false;
    // Where among the bundle's certificates its issuer is: the first other certificate whose subject is this
    // one's issuer and whose key identifier, where both are given, is the one this certificate names. Absent when
    // the bundle does not hold it.
    std::optional<std::size_t> issuer_index;
    std::optional<std::string> friendly_name;
    std::string local_key_id;
    bool java_trusted = false;
};

// Any other entry: a secret, a CRL, a certificate that is not X.509, an unknown bag.
struct OtherEntryInfo {
    std::string kind;  // "secret", "CRL", "certificate", "unknown"
    std::string type;  // the OID name of the bag or certificate type
    std::optional<std::string> friendly_name;
    std::string local_key_id;
};

struct PfxReport {
    std::optional<MacInfo> mac;
    std::vector<PartInfo> parts;
    std::vector<KeyInfo> keys;                  // every private key, the first (the one conversions take) first
    std::vector<CertificateInfo> certificates;  // the key's certificate first, then the others in order
    std::vector<OtherEntryInfo> others;
    UncarriedEntries uncarried;
};

// Fewer iterations than this in a key derivation or a MAC count as legacy protection. OpenSSL's default of
// 2,048 falls below it; Java keytool's 10,000 does not.
inline constexpr std::int64_t low_iteration_count = 10'000;

// What the certificate encoded as `der` says of itself: every field of CertificateInfo but those its bag gives
// (friendly name, local key ID, Java's trust mark), is_key_certificate and the links between certificates (see
// IssuerIndex). Only the fields shown are decoded, each with OpenSSL's decoder for it, never the public key: a
// certificate of a bundle has been checked to decode as a whole. Fields that cannot be read are left empty.
// Leaves nothing on OpenSSL's error queue.
[[nodiscard]] CertificateInfo describe_certificate(der::Bytes der);

// A bag's local key ID as reports show it: upper-case hex, colon-separated; empty when it has none.
[[nodiscard]] std::string local_key_id_text(const Bag& bag);

// The entry `bag` is when it is neither a key, nor an X.509 certificate, nor nested contents: a secret, a CRL, a
// certificate of another type, a bag of an unknown type. Nothing for the others.
[[nodiscard]] std::optional<OtherEntryInfo> other_entry_of(const Bag& bag);

class NameTexts;

// A bundle opened to be described one entry at a time. It holds what opening holds (the bundle's bytes, its
// compact bags, its certificates as bytes) and an index of the certificates' subjects, and describes a
// certificate only when asked for it, so that describing a bundle of any size holds little more than the bundle:
// a PfxReport, which describes every entry at once, holds several times that for a bundle of many certificates.
// Not for several threads at once.
class PfxInspection {
public:
    // Opens `der` with `password` exactly as open_pfx does (the same failures), then opens the keys after the
    // first, each admitted against `limits`; one that does not open is described with the reason. Throws as
    // open_pfx.
    PfxInspection(std::vector<unsigned char>&& der, const std::optional<SecretBytes>& password,
                  const WorkLimits& limits = default_work_limits, WorkProgress* progress = nullptr);
    // The same on a walk that has been read and unlocked with KeysWanted::all, which it takes over once opened:
    // when opening throws, the walk stays with the caller as it was, to describe what it shows.
    explicit PfxInspection(PfxWalk&& walk);
    PfxInspection(PfxInspection&&) noexcept;
    PfxInspection& operator=(PfxInspection&&) noexcept;
    ~PfxInspection();

    const std::optional<MacInfo>& mac() const { return walk_.mac(); }
    // Whether the password opened it in the encoding of OpenSSL before 1.1.0 (see PfxWalk::unlock).
    bool old_password_encoding() const { return walk_.old_password_encoding(); }
    // Every part and its bags (nested bags in place, empty ones counted), as the walk read them.
    const std::vector<Part>& parts() const { return walk_.parts(); }
    // Every private key, the first (the one conversions take) first.
    const std::vector<KeyInfo>& keys() const { return keys_; }
    const UncarriedEntries& uncarried() const { return uncarried_; }

    // The certificates as open_pfx returns them: the key's first, then the others in file order.
    [[nodiscard]] std::size_t certificate_count() const;
    // The certificate at `index` of that order, described now, with its bag's names and its links to its issuer.
    [[nodiscard]] CertificateInfo certificate(std::size_t index) const;

private:
    struct Opened;
    [[nodiscard]] static Opened open_for_inspection(PfxWalk& walk);
    PfxInspection(Opened&& opened, PfxWalk&& walk);

    PfxWalk walk_;
    std::vector<KeyInfo> keys_;
    UncarriedEntries uncarried_;
    X509Ptr key_certificate_;
    std::vector<unsigned char> key_certificate_der_;
    std::vector<const Bag*> certificate_bags_;  // in the order of the certificates; the key's first
    std::unique_ptr<IssuerIndex> issuers_;      // the certificates' encodings, in the same order
    std::unique_ptr<NameTexts> name_texts_;
};

// Opens `der` with `password` exactly as open_pfx does (the same failures), then describes every part, bag, key
// and certificate at once (see PfxInspection). Throws as open_pfx.
[[nodiscard]] PfxReport inspect_pfx(std::span<const unsigned char> der, const std::optional<SecretBytes>& password,
                                    const WorkLimits& limits = default_work_limits, WorkProgress* progress = nullptr);
// The same, taking the bytes over (see PfxWalk).
[[nodiscard]] PfxReport inspect_pfx(std::vector<unsigned char>&& der, const std::optional<SecretBytes>& password,
                                    const WorkLimits& limits = default_work_limits, WorkProgress* progress = nullptr);

}  // namespace pfx
