// A description of what a PKCS#12 bundle holds and how it is protected, for people and scripts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/pbe_params.h"
#include "pkcs12/pfx_contents.h"
#include "pkcs12/pfx_walk.h"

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
    // The public key's kind ("RSA", "RSA-PSS", "DSA", "DH", "EC", "ED25519", ...) and, for RSA, DSA and DH, its
    // size in bits (0 otherwise), read from the encoding without decoding the key.
    std::string public_key_algorithm;
    int public_key_bits = 0;
    // Its issuer is its own subject (and, where both are given, the key identifiers agree).
    bool self_issued = false;
    // Where in the report's certificates its issuer is: the first other certificate whose subject is this one's
    // issuer and whose key identifier, where both are given, is the one this certificate names. Absent when the
    // bundle does not hold it.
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
    // One English phrase per kind of outdated protection; empty when nothing is outdated.
    std::vector<std::string> legacy_findings;
};

// Fewer iterations than this in a key derivation or a MAC count as legacy protection. OpenSSL's default of
// 2,048 falls below it; Java keytool's 10,000 does not.
inline constexpr std::int64_t low_iteration_count = 10'000;

// What a certificate says of itself: every field of CertificateInfo but those its bag gives (friendly name, local
// key ID, Java's trust mark), is_key_certificate and the links between certificates (see link_issuers). Works on
// carried certificates, whose public key is not decoded. Leaves nothing on OpenSSL's error queue.
CertificateInfo describe_certificate(X509* certificate);

// Sets self_issued and issuer_index of each of `infos` from `certificates`, the same certificates in the same
// order. Names are compared as X509_NAME_cmp compares them; no signature is checked. Takes time in proportion to
// n log n for n certificates.
void link_issuers(std::span<X509* const> certificates, std::span<CertificateInfo> infos);

// Opens `der` with `password` exactly as open_pfx does (the same failures), then describes every part, bag, key
// and certificate. Keys after the first are opened too, each admitted against `limits`; one that does not open
// is listed with the reason. Throws as open_pfx.
PfxReport inspect_pfx(std::span<const unsigned char> der, const std::optional<SecretBytes>& password,
                      const WorkLimits& limits = default_work_limits, WorkProgress* progress = nullptr);
// The same, taking the bytes over (see PfxWalk).
PfxReport inspect_pfx(std::vector<unsigned char>&& der, const std::optional<SecretBytes>& password,
                      const WorkLimits& limits = default_work_limits, WorkProgress* progress = nullptr);

}  // namespace pfx
