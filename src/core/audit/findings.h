// What an audit can find wrong with a bundle, each under a name that scripts may rely on.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pfx::audit {

// In the order reports list them. The names (finding_name) never change once released; new findings go at the end.
enum class Finding {
    legacy_cipher,          // RC2, RC4, DES, 3DES, Blowfish, CAST or IDEA protects the key or the certificates
    weak_mac,               // the integrity MAC uses SHA-1 or MD5, or there is none
    low_iterations,         // a key derivation or the MAC runs fewer than low_iteration_count iterations
    needs_legacy_provider,  // OpenSSL 3 opens it only with its legacy provider loaded
    beyond_dotnet_limits,   // .NET's X509CertificateLoader refuses it: iterations, entries, an attribute twice
    expired,                // a certificate's validity has ended
    expires_soon,           // a certificate's validity ends within the days asked for
    weak_key,               // an RSA or DSA key of fewer than 2,048 bits
    sha1_signature,         // a certificate is signed over SHA-1 (or an older digest)
    incomplete_chain,       // a certificate's issuer is missing, or the key has no certificate
    no_key,                 // the bundle holds no private key
    extra_entries,          // entries beyond the first key and the certificates, which a conversion drops
    unreadable,             // the file could not be read or opened; the detail says why
    too_costly,             // opening it would cost more than the limits allow; nothing of that work ran
    unencrypted_key,        // a private key stored without encryption, in a part that is not encrypted either
};

inline constexpr Finding all_findings[] = {
    Finding::legacy_cipher,        Finding::weak_mac,         Finding::low_iterations,  Finding::needs_legacy_provider,
    Finding::beyond_dotnet_limits, Finding::expired,          Finding::expires_soon,    Finding::weak_key,
    Finding::sha1_signature,       Finding::incomplete_chain, Finding::no_key,          Finding::extra_entries,
    Finding::unreadable,           Finding::too_costly,       Finding::unencrypted_key,
};

// One row of the table of findings: its name, what it means and what to do about it, in the words the help, the
// README and info give it, and how the reports treat it. What decides it is written once, in bundle_audit.cpp,
// from the thresholds declared beside it (bundle_audit.h); info and audit both judge a bundle there.
struct FindingRule {
    Finding finding;
    std::string_view name;   // "legacy-cipher"
    std::string_view means;  // what it means, in words
    std::string_view to_do;  // what to do about it
    bool weak_protection;    // about how the bundle is protected, which an upgrade replaces
    bool detail_in_table;    // audit's table shows its detail: a person acts on it at once
};

// Every row, in the order of Finding.
[[nodiscard]] std::span<const FindingRule> finding_rules();
[[nodiscard]] const FindingRule& rule_of(Finding finding);

// The stable name: "legacy-cipher", "weak-mac", ... "too-costly".
[[nodiscard]] std::string_view finding_name(Finding finding);

// The finding of that name; absent for a name that is not one.
[[nodiscard]] std::optional<Finding> finding_named(std::string_view name);

// Whether the finding is about how the bundle is protected, which an upgrade replaces: legacy-cipher, weak-mac,
// low-iterations, needs-legacy-provider, beyond-dotnet-limits and unencrypted-key.
[[nodiscard]] bool is_weak_protection(Finding finding);

// One finding and what it is about, in a short phrase ("RC2-40-CBC on the certificates"). The detail may hold text
// from the bundle or the system: a front end escapes it before it reaches a terminal.
struct FindingReport {
    Finding finding;
    std::string detail;    // phrases joined with "; ", each once
    std::size_t more = 0;  // phrases beyond the first details_at_most, counted and not kept

    // The detail with what was counted: "...; and 12 more".
    [[nodiscard]] std::string full_detail() const;
};

// A finding keeps at most this many phrases: a bundle of many certificates may give one for each.
inline constexpr std::size_t details_at_most = 8;

// Adds `detail` to the finding in `findings`, or the finding itself when it is not there yet; keeps the list in
// the order of Finding and each detail once, counting the phrases past details_at_most.
void add_finding(std::vector<FindingReport>& findings, Finding finding, const std::string& detail);

}  // namespace pfx::audit
