#include "audit/findings.h"

#include <algorithm>

#include "text/text.h"

namespace pfx::audit {

std::string_view finding_name(Finding finding)
{
    switch (finding) {
    case Finding::legacy_cipher: return "legacy-cipher";
    case Finding::weak_mac: return "weak-mac";
    case Finding::low_iterations: return "low-iterations";
    case Finding::needs_legacy_provider: return "needs-legacy-provider";
    case Finding::beyond_dotnet_limits: return "beyond-dotnet-limits";
    case Finding::expired: return "expired";
    case Finding::expires_soon: return "expires-soon";
    case Finding::weak_key: return "weak-key";
    case Finding::sha1_signature: return "sha1-signature";
    case Finding::incomplete_chain: return "incomplete-chain";
    case Finding::no_key: return "no-key";
    case Finding::extra_entries: return "extra-entries";
    case Finding::unreadable: return "unreadable";
    case Finding::too_costly: return "too-costly";
    case Finding::unencrypted_key: return "unencrypted-key";
    }
    return "unreadable";
}

std::optional<Finding> finding_named(std::string_view name)
{
    for (const Finding finding : all_findings) {
        if (finding_name(finding) == name)
            return finding;
    }
    return std::nullopt;
}

bool is_weak_protection(Finding finding)
{
    return finding == Finding::legacy_cipher || finding == Finding::weak_mac || finding == Finding::low_iterations ||
           finding == Finding::needs_legacy_provider || finding == Finding::beyond_dotnet_limits ||
           finding == Finding::unencrypted_key;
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
