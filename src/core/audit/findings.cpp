#include "audit/findings.h"

#include <algorithm>
#include <iterator>

#include "text/text.h"

namespace pfx::audit {

namespace {

// clang-format off
constexpr FindingRule rules[] = {
    {Finding::legacy_cipher, "legacy-cipher",
     "RC2, RC4, DES, 3DES, Blowfish, CAST or IDEA (a cipher of 64-bit blocks) protects the key or the certificates",
     "`upgrade --in-place`", true, false},
    {Finding::weak_mac, "weak-mac",
     "the integrity MAC is over SHA-1 or MD5, or there is none",
     "`upgrade --in-place`", true, false},
    {Finding::low_iterations, "low-iterations",
     "fewer than 10,000 iterations in a key derivation or the MAC: cheap to guess",
     "`upgrade --in-place`", true, false},
    {Finding::needs_legacy_provider, "needs-legacy-provider",
     "OpenSSL 3 opens it only with `-legacy` (RC2, RC4, single DES, Blowfish, MD4, ...): the `openssl3` target's "
     "verdict",
     "`upgrade --in-place`", true, false},
    {Finding::beyond_dotnet_limits, "beyond-dotnet-limits",
     "more than 300,000 iterations in one derivation or the MAC, or 1,000,000 in all; more than 200 keys or 200 "
     "certificates; an entry that names an attribute twice: .NET's `X509CertificateLoader` refuses it under its "
     "default limits (the `dotnet` target's verdict)",
     "for iterations, `upgrade --in-place` (300,000 each, 900,000 in all); for the others, a bundle of fewer entries",
     true, false},
    {Finding::expired, "expired",
     "a certificate's validity has ended (the detail names it and the date)",
     "renew the certificate, then `pack` the new one", false, true},
    {Finding::expires_soon, "expires-soon",
     "a certificate ends within the days asked for",
     "renew it before then", false, true},
    {Finding::weak_key, "weak-key",
     "an RSA or DSA key of fewer than 2,048 bits, the private key or a certificate's",
     "a new key and certificate: no upgrade makes a key longer", false, false},
    {Finding::sha1_signature, "sha1-signature",
     "a certificate is signed over SHA-1 (or MD5): browsers and current TLS stacks refuse such leaf certificates",
     "have it reissued", false, false},
    {Finding::incomplete_chain, "incomplete-chain",
     "a certificate's issuer is not in the bundle and it is not self-signed, or the key has no certificate",
     "add the missing authorities (`pack` puts PEM files in chain order); bundles that leave out the root by design "
     "show this too", false, false},
    {Finding::no_key, "no-key",
     "the bundle holds certificates alone",
     "nothing, for a trust store; otherwise the key is elsewhere", false, false},
    {Finding::extra_entries, "extra-entries",
     "entries beyond the first key, the certificates and the X.509 revocation lists (further keys, secret keys, "
     "Java's trust marks), which a conversion drops",
     "keep the bundle as it is: `upgrade` refuses it rather than lose them", false, false},
    {Finding::unreadable, "unreadable",
     "the file could not be read or opened: damaged, not a bundle, or no password given opens it (the reason "
     "follows)",
     "add the right `--password-file`, or look at it with `info`", false, true},
    {Finding::too_costly, "too-costly",
     "opening it would cost more than the program's limits allow; none of that work ran",
     "look at it with `info` without a password: no real producer writes such bundles", false, true},
    {Finding::unencrypted_key, "unencrypted-key",
     "a private key stored without encryption, in a part that is not encrypted either: whoever reads the file has "
     "the key",
     "`upgrade --in-place` (the key is then encrypted)", true, false},
};
// clang-format on

static_assert(std::size(rules) == std::size(all_findings));

}  // namespace

std::span<const FindingRule> finding_rules()
{
    return rules;
}

const FindingRule& rule_of(Finding finding)
{
    return rules[static_cast<std::size_t>(finding)];
}

std::string_view finding_name(Finding finding)
{
    return rule_of(finding).name;
}

std::optional<Finding> finding_named(std::string_view name)
{
    for (const FindingRule& rule : rules) {
        if (rule.name == name)
            return rule.finding;
    }
    return std::nullopt;
}

bool is_weak_protection(Finding finding)
{
    return rule_of(finding).weak_protection;
}

void add_finding(std::vector<FindingReport>& findings, Finding finding, const std::string& detail)
{
    const auto place =
        std::lower_bound(findings.begin(), findings.end(), finding, [](const FindingReport& report, Finding wanted) {
            return static_cast<int>(report.finding) < static_cast<int>(wanted);
        });
    if (place == findings.end() || place->finding != finding) {
        findings.insert(place, {finding, detail});
        return;
    }
    if (detail.empty())
        return;
    // Details are joined with "; ", each kept once.
    std::string& joined = place->detail;
    std::size_t start = 0;
    std::size_t phrases = 0;
    while (start <= joined.size() && !joined.empty()) {
        const std::size_t end = std::min(joined.find("; ", start), joined.size());
        if (joined.compare(start, end - start, detail) == 0)
            return;
        ++phrases;
        start = end + 2;
    }
    if (phrases >= details_at_most) {
        ++place->more;
        return;
    }
    joined += joined.empty() ? detail : "; " + detail;
}

std::string FindingReport::full_detail() const
{
    if (more == 0)
        return detail;
    return detail + "; and " + group_thousands(static_cast<std::int64_t>(more)) + " more";
}

}  // namespace pfx::audit
