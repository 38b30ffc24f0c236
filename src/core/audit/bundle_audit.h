// The audit of one bundle: what it holds, how it is protected, and what is wrong with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audit/bundle_access.h"
#include "audit/findings.h"
#include "work/work_limits.h"
#include "work/work_progress.h"

namespace pfx::audit {

// .NET's X509CertificateLoader refuses a bundle with more than this many iterations in one key derivation or in
// the MAC, or more than the second number in all of them together (see compatible_protection in
// pkcs12/pfx_encode.h for the sources).
inline constexpr std::int64_t dotnet_iterations_per_derivation = 300'000;
inline constexpr std::int64_t dotnet_iterations_in_total = 1'000'000;
// .NET's X509CertificateLoader also refuses more than this many keys, or certificates, in one bundle.
inline constexpr std::size_t dotnet_most_keys = 200;
inline constexpr std::size_t dotnet_most_certificates = 200;

// RSA and DSA keys of fewer bits than this are weak: NIST has disallowed them for signatures since 2013.
inline constexpr int weak_key_bits = 2048;

// What an audit compares certificates with.
struct AuditSettings {
    std::chrono::sys_seconds now{};
    // A certificate whose validity ends within this many days of `now` expires soon.
    int expiring_within_days = 30;
    WorkLimits limits = default_work_limits;
};

// A report lists at most this many keys and certificates of one bundle; the others are judged all the same, and
// counted. Real bundles hold a few; a hostile one may hold hundreds of thousands, and a report of each would hold
// many times the bundle's size.
inline constexpr std::size_t listed_at_most = 100;

struct BundleAudit {
    // Whether the structure could be read at all; when not, `findings` holds why (unreadable) and nothing else.
    bool structure_read = false;
    // Whether a password opened the bundle (or it needs none), so that everything below is known.
    bool opened = false;
    // The position of the password that opened it among those given; absent when none was needed or none opened it.
    std::optional<std::size_t> password;
    Protection protection;
    // The keys and certificates as far as they are known (all of them once opened; otherwise those in parts that
    // are not encrypted): the first listed_at_most of each, and how many there are.
    std::vector<KeyInfo> keys;
    std::size_t key_count = 0;
    std::vector<CertificateInfo> certificates;
    std::size_t certificate_count = 0;
    // Whether each certificate's issuer is in the bundle or the certificate is self-issued (and the key has its
    // certificate); absent where part of the bundle could not be read.
    std::optional<bool> chain_complete;
    // What the bundle holds beyond the first key and its certificates, as a phrase; empty when nothing (or not known).
    std::string extra_entries;
    std::vector<FindingReport> findings;

    [[nodiscard]] bool has(Finding finding) const;
};

// Audits the bundle `der`, which it takes over. Without passwords it reports what the structure shows; with them,
// it opens the bundle with the first that opens it (see BundleAccess::open) and reports everything. Certificates
// are described and judged one at a time. Failures become findings: unreadable (not a bundle, damaged, no
// password opens it) and too-costly (beyond the limits, or declined by `progress`: nothing of that work runs).
// Throws only Cancelled, when `progress` asks to stop, and what the system throws (out of memory).
[[nodiscard]] BundleAudit audit_bundle(std::vector<unsigned char>&& der, Passwords passwords,
                                       const AuditSettings& settings, WorkProgress* progress = nullptr);

// The audit of a bundle already opened (as info opens it): the judgement audit_bundle gives once a password opens
// it, on the same rules. `inspection` must outlive the call only.
[[nodiscard]] BundleAudit audit_inspection(const PfxInspection& inspection, const AuditSettings& settings,
                                           WorkProgress* progress = nullptr);

// The audit of a file that could not be read, or is no bundle: `reason` as its one finding, unreadable.
[[nodiscard]] BundleAudit unreadable_bundle(const std::string& reason);

// The findings about how a bundle is protected, from what the structure shows: legacy-cipher, weak-mac,
// low-iterations, needs-legacy-provider and beyond-dotnet-limits.
[[nodiscard]] std::vector<FindingReport> protection_findings(const Protection& protection);

// Whether `cipher` (as EncryptionInfo names it) is RC2, RC4, DES or 3DES, or another cipher of 64-bit blocks.
[[nodiscard]] bool is_legacy_cipher(const std::string& cipher);

// Whole days from `now` until the certificate's validity ends, rounded down (negative once it has ended); absent
// when its end cannot be read.
[[nodiscard]] std::optional<std::int64_t> days_left(const CertificateInfo& certificate, std::chrono::sys_seconds now);

}  // namespace pfx::audit
