#include "audit/bundle_audit.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "pkcs12/pfx_walk.h"
#include "text/text.h"

namespace pfx::audit {

namespace {

bool starts_with_any(const std::string& name, std::initializer_list<std::string_view> prefixes)
{
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const std::string_view prefix : prefixes) {
        if (upper.starts_with(prefix))
            return true;
    }
    return false;
}

bool is_weak_digest(const std::string& digest)
{
    return digest == "SHA1" || digest == "SHA" || digest == "MD5" || digest == "MD4" || digest == "MD2";
}

// The digest a key derivation uses: PBES2 names its PRF "hmacWithSHA256", the older schemes the digest itself.
std::string derivation_digest(const EncryptionInfo& encryption)
{
    constexpr std::string_view hmac_with = "hmacWith";
    std::string digest = encryption.prf;
    if (digest.starts_with(hmac_with))
        digest.erase(0, hmac_with.size());
    return digest;
}

// Whether OpenSSL 3 can use an algorithm with its default provider alone, as `openssl pkcs12` does without
// -legacy, or needs the legacy provider for it. Asked of OpenSSL itself, once per name.
class ProviderNeeds {
public:
    enum class Kind { cipher, digest };

    bool needs_legacy(Kind kind, const std::string& name)
    {
        if (name.empty())
            return false;
        const std::lock_guard lock(mutex_);
        const auto key = std::make_pair(kind, name);
        if (const auto known = answers_.find(key); known != answers_.end())
            return known->second;
        const bool answer = !available(kind, name, "provider=default") &&
                            (available(kind, name, nullptr) || in_legacy_family(kind, name));
        answers_.emplace(key, answer);
        return answer;
    }

private:
    static bool available(Kind kind, const std::string& name, const char* properties)
    {
        ERR_set_mark();
        bool found = false;
        if (kind == Kind::cipher) {
            EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), properties);
            found = cipher != nullptr;
            EVP_CIPHER_free(cipher);
        } else {
            EVP_MD* digest = EVP_MD_fetch(nullptr, name.c_str(), properties);
            found = digest != nullptr;
            EVP_MD_free(digest);
        }
        ERR_pop_to_mark();
        return found;
    }

    // What the legacy provider holds, for a system where it is not installed and OpenSSL cannot be asked.
    static bool in_legacy_family(Kind kind, const std::string& name)
    {
        if (kind == Kind::digest)
            return starts_with_any(name, {"MD2", "MD4", "MDC2", "WHIRLPOOL"});
        return starts_with_any(name, {"RC2", "RC4", "RC5", "BF-", "CAST", "IDEA", "SEED"}) ||
               (starts_with_any(name, {"DES-"}) && !starts_with_any(name, {"DES-EDE"}));
    }

    std::mutex mutex_;
    std::map<std::pair<Kind, std::string>, bool> answers_;
};

ProviderNeeds& provider_needs()
{
    static ProviderNeeds shared;
    return shared;
}

// OpenSSL's names for the ciphers of the PKCS#12 schemes that describe_encryption names after the scheme.
std::string fetch_name(const std::string& cipher)
{
    if (cipher == "RC4-128")
        return "RC4";
    if (cipher == "RC2-128-CBC")
        return "RC2-CBC";
    return cipher;
}

std::string iterations_text(std::int64_t iterations)
{
    return iterations < 0 ? "an invalid count" : group_thousands(iterations);
}

// The findings about one key derivation, `what` naming what it protects ("the certificates").
void judge_derivation(const EncryptionInfo& encryption, const std::string& what, std::vector<FindingReport>& findings,
                      std::int64_t& total)
{
    if (is_legacy_cipher(encryption.cipher))
        add_finding(findings, Finding::legacy_cipher, encryption.cipher + " on " + what);
    ProviderNeeds& needs = provider_needs();
    if (needs.needs_legacy(ProviderNeeds::Kind::cipher, fetch_name(encryption.cipher)))
        add_finding(findings, Finding::needs_legacy_provider, encryption.cipher);
    const std::string digest = derivation_digest(encryption);
    if (needs.needs_legacy(ProviderNeeds::Kind::digest, digest))
        add_finding(findings, Finding::needs_legacy_provider, digest);
    if (encryption.kdf == "scrypt")
        return;  // no iterations; scrypt's cost is its own
    if (encryption.iterations < low_iteration_count)
        add_finding(findings, Finding::low_iterations, iterations_text(encryption.iterations) + " for " + what);
    if (encryption.iterations < 0 || encryption.iterations > dotnet_iterations_per_derivation)
        add_finding(findings, Finding::beyond_dotnet_limits, iterations_text(encryption.iterations) + " for " + what);
    total = encryption.iterations < 0 ? INT64_MAX
                                      : std::min(INT64_MAX - encryption.iterations, total) + encryption.iterations;
}

std::string date_of(const std::string& iso8601)
{
    return iso8601.substr(0, std::min<std::size_t>(iso8601.size(), 10));
}

bool weak_kind(const std::string& algorithm)
{
    return algorithm == "RSA" || algorithm == "RSA-PSS" || algorithm == "DSA";
}

std::string bits_text(const std::string& algorithm, int bits)
{
    return algorithm + " of " + group_thousands(bits) + " bits";
}

// The findings about what the bundle holds, as far as it is known.
void judge_contents(const BundleAudit& audit, bool everything_known, const AuditSettings& settings,
                    std::vector<FindingReport>& findings)
{
    for (const KeyInfo& key : audit.keys) {
        if (weak_kind(key.algorithm) && key.bits > 0 && key.bits < weak_key_bits)
            add_finding(findings, Finding::weak_key, bits_text(key.algorithm, key.bits) + " (the private key)");
    }
    const auto soon = std::chrono::days{settings.expiring_within_days};
    for (const CertificateInfo& certificate : audit.certificates) {
        const std::string& subject = certificate.subject;
        // The key's own certificate holds the key already judged.
        if (!certificate.is_key_certificate && weak_kind(certificate.public_key_algorithm) &&
            certificate.public_key_bits > 0 && certificate.public_key_bits < weak_key_bits) {
            add_finding(findings, Finding::weak_key,
                        bits_text(certificate.public_key_algorithm, certificate.public_key_bits) + " (" + subject +
                            ")");
        }
        if (certificate.valid_until) {
            if (*certificate.valid_until < settings.now) {
                add_finding(findings, Finding::expired, subject + " on " + date_of(certificate.not_after));
            } else if (*certificate.valid_until < settings.now + soon) {
                const std::int64_t days = days_left(certificate, settings.now).value_or(0);
                add_finding(findings, Finding::expires_soon,
                            subject + " on " + date_of(certificate.not_after) + ", in " + group_thousands(days) +
                                (days == 1 ? " day" : " days"));
            }
        }
        if (is_weak_digest(certificate.signature_digest))
            add_finding(findings, Finding::sha1_signature, subject + " (" + certificate.signature_algorithm + ")");
    }
    if (!everything_known)
        return;
    if (audit.keys.empty())
        add_finding(findings, Finding::no_key, "");
    if (!audit.extra_entries.empty())
        add_finding(findings, Finding::extra_entries, audit.extra_entries);
}

// Whether every certificate's issuer is present or it is self-issued, and the key (when there is one) has its
// certificate; adds incomplete-chain where not.
bool judge_chain(const BundleAudit& audit, bool key_certificate_known, std::vector<FindingReport>& findings)
{
    bool complete = true;
    if (key_certificate_known && !audit.keys.empty() &&
        std::none_of(audit.certificates.begin(), audit.certificates.end(),
                     [](const CertificateInfo& certificate) { return certificate.is_key_certificate; })) {
        add_finding(findings, Finding::incomplete_chain, "the private key has no certificate");
        complete = false;
    }
    for (const CertificateInfo& certificate : audit.certificates) {
        if (!certificate.self_issued && !certificate.issuer_index) {
            add_finding(findings, Finding::incomplete_chain,
                        "the issuer of " + certificate.subject + " (" + certificate.issuer + ") is missing");
            complete = false;
        }
    }
    return complete;
}

}  // namespace

bool is_legacy_cipher(const std::string& cipher)
{
    return starts_with_any(cipher, {"RC2", "RC4", "DES", "BF-", "CAST", "IDEA"});
}

bool BundleAudit::has(Finding finding) const
{
    return std::any_of(findings.begin(), findings.end(),
                       [finding](const FindingReport& report) { return report.finding == finding; });
}

std::vector<FindingReport> protection_findings(const Protection& protection)
{
    std::vector<FindingReport> findings;
    std::int64_t total = 0;
    if (!protection.mac) {
        add_finding(findings, Finding::weak_mac, "no integrity MAC");
    } else {
        const MacInfo& mac = *protection.mac;
        if (is_weak_digest(mac.digest))
            add_finding(findings, Finding::weak_mac, mac.digest + " MAC");
        if (provider_needs().needs_legacy(ProviderNeeds::Kind::digest, mac.digest))
            add_finding(findings, Finding::needs_legacy_provider, mac.digest + " MAC");
        if (mac.iterations < low_iteration_count)
            add_finding(findings, Finding::low_iterations, iterations_text(mac.iterations) + " for the MAC");
        if (mac.iterations < 0 || mac.iterations > dotnet_iterations_per_derivation)
            add_finding(findings, Finding::beyond_dotnet_limits, iterations_text(mac.iterations) + " for the MAC");
        total = mac.iterations < 0 ? INT64_MAX : mac.iterations;
    }
    for (const PartInfo& part : protection.parts) {
        if (part.encryption)
            judge_derivation(*part.encryption, "the certificates", findings, total);
        for (const BagInfo& bag : part.bags) {
            if (bag.encryption)
                judge_derivation(*bag.encryption, "the private key", findings, total);
        }
    }
    if (total > dotnet_iterations_in_total)
        add_finding(findings, Finding::beyond_dotnet_limits, iterations_text(total) + " in all");
    return findings;
}

std::optional<std::int64_t> days_left(const CertificateInfo& certificate, std::chrono::sys_seconds now)
{
    if (!certificate.valid_until)
        return std::nullopt;
    return std::chrono::floor<std::chrono::days>(*certificate.valid_until - now).count();
}

namespace {

BundleAudit opened_audit(OpenedReport opened, const AuditSettings& settings)
{
    PfxReport& report = opened.report;
    BundleAudit audit;
    audit.structure_read = true;
    audit.opened = true;
    audit.password = opened.password;
    audit.protection = {std::move(report.mac), std::move(report.parts)};
    audit.keys = std::move(report.keys);
    audit.certificates = std::move(report.certificates);
    audit.extra_entries = report.uncarried.describe(true);
    audit.findings = protection_findings(audit.protection);
    judge_contents(audit, true, settings, audit.findings);
    audit.chain_complete = judge_chain(audit, true, audit.findings);
    return audit;
}

}  // namespace

BundleAudit unreadable_bundle(const std::string& reason)
{
    BundleAudit audit;
    add_finding(audit.findings, Finding::unreadable, reason);
    return audit;
}

BundleAudit audit_bundle(std::span<const unsigned char> der, Passwords passwords, const AuditSettings& settings,
                         WorkProgress* progress)
{
    std::optional<VisibleContents> visible;
    std::string structure_failure;
    auto read_structure = [&] {
        try {
            visible = read_visible_contents(der, settings.limits);
            return true;
        } catch (const Pkcs12Error& rejected) {
            structure_failure = rejected.what();
            return false;
        }
    };
    // A bundle that no password protects (no MAC, nothing encrypted) opens without one, at no cost.
    const std::optional<SecretBytes> no_password[1];
    if (passwords.empty()) {
        if (!read_structure())
            return unreadable_bundle(structure_failure);
        if (visible->complete && !visible->protection.mac &&
            std::none_of(visible->keys.begin(), visible->keys.end(), [](const KeyInfo& key) { return key.encrypted; }))
            passwords = no_password;
    }

    std::optional<FindingReport> failure;
    if (!passwords.empty()) {
        try {
            return opened_audit(inspect_with_passwords(der, passwords, settings.limits, progress), settings);
        } catch (const NoPasswordOpens& refused) {
            failure = FindingReport{Finding::unreadable, refused.what()};
        } catch (const WorkLimitError& refused) {
            failure = FindingReport{Finding::too_costly, refused.what()};
        } catch (const WorkRefused& refused) {
            failure = FindingReport{Finding::too_costly, refused.what()};
        } catch (const Pkcs12Error& rejected) {
            failure = FindingReport{Finding::unreadable, rejected.what()};
        } catch (const Cancelled&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& unexpected) {
            failure = FindingReport{Finding::unreadable, unexpected.what()};
        }
        if (!visible && !read_structure())
            return unreadable_bundle(failure->detail);
    }

    // What the structure shows without a password.
    BundleAudit audit;
    audit.structure_read = true;
    audit.protection = std::move(visible->protection);
    audit.keys = std::move(visible->keys);
    audit.certificates = std::move(visible->certificates);
    const bool complete = visible->complete;
    if (complete)
        audit.extra_entries = visible->extra.describe(true);
    audit.findings = protection_findings(audit.protection);
    judge_contents(audit, complete, settings, audit.findings);
    if (complete) {
        // Which certificate holds the key is known only once the key is decoded; the chain's links are not.
        audit.chain_complete = judge_chain(audit, false, audit.findings);
    }
    if (failure)
        add_finding(audit.findings, failure->finding, failure->detail);
    return audit;
}

}  // namespace pfx::audit
