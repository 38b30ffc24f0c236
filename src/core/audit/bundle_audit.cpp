/*
 * Turns a PKCS#12 bundle into a BundleAudit: findings, together with the keys and certificates
 * they concern. audit_bundle reads the structure, tries the passwords and judges the opened view,
 * or else what is visible along with the reason the opening failed; audit_inspection joins at the
 * same judgement with a bundle opened elsewhere. Either way protection_findings judges the MAC and
 * the key derivations first, add_loader_limits the totals, and judge_contents then feeds a
 * ContentsJudge the keys before the certificates and closes it with finish. The state shared
 * between audits is a mutex-guarded cache of which algorithms need OpenSSL's legacy provider.
 */
#include "audit/bundle_audit.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "audit/targets.h"
#include "pkcs12/pfx_walk.h"
#include "text/text.h"

namespace pfx::audit {

namespace {

// Prefixes must be given in upper case, since only `name` is folded: "des-ede3-cbc" becomes
// "DES-EDE3-CBC" and matches "DES".
bool starts_with_any(const std::string& name, std::initializer_list<std::string_view> prefixes)
{
    std::string upper = name;
    // std::toupper is undefined for negative values other than EOF, which a plain char may hold,
    // hence the unsigned char parameter.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const std::string_view prefix : prefixes) {
        if (upper.starts_with(prefix))
            return true;
    }
    return false;
}

// Compares the whole name, case included, unlike starts_with_any. It judges the MAC's digest and
// the digest of a certificate's signature; the PRF of a key derivation is checked for its provider
// only.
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
    // A name without the prefix comes back unchanged, and so does an empty one, for which
    // needs_legacy then answers false.
    return digest;
}

// Whether OpenSSL 3 can use an algorithm with its default provider alone, as `openssl pkcs12` does without
// -legacy, or needs the legacy provider for it. Asked of OpenSSL itself, once per name.
class ProviderNeeds {
public:
    enum class Kind { cipher, digest };

    // True when the default provider lacks the algorithm and either another loaded provider has it
    // or its name belongs to a known legacy family. A name that neither OpenSSL nor the family
    // list knows gives false, so an unknown algorithm is not reported as a legacy one.
    bool needs_legacy(Kind kind, const std::string& name)
    {
        if (name.empty())
            return false;
        // Held during the fetches too, so that two threads asking for the same name do not both
        // query OpenSSL.
        const std::lock_guard lock(mutex_);
        const auto key = std::make_pair(kind, name);
        if (const auto known = answers_.find(key); known != answers_.end())
            return known->second;
        // The order matters for cost: an algorithm the default provider has, such as AES-256-CBC,
        // is settled by one fetch, and the name list is consulted only when both fetches fail.
        const bool answer = !available(kind, name, "provider=default") &&
                            (available(kind, name, nullptr) || in_legacy_family(kind, name));
        // Answers last as long as the process, so a provider loaded after the first question about
        // a name does not change its answer.
        answers_.emplace(key, answer);
        return answer;
    }

private:
    // Whether OpenSSL can fetch the algorithm under the property query `properties`; null sets no
    // query of its own, so any loaded provider may supply it.
    static bool available(Kind kind, const std::string& name, const char* properties)
    {
        // A failed fetch is an expected answer here, but it leaves entries in the thread's error
        // queue. The mark lets them be dropped below while errors queued earlier by the caller
        // stay.
        ERR_set_mark();
        bool found = false;
        if (kind == Kind::cipher) {
            EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), properties);
            found = cipher != nullptr;
            // Each fetch returns a reference that must be released; freeing null does nothing, so
            // the failed case needs no branch.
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
        // Single DES is in the legacy provider but triple DES is in the default one, so "DES-CBC"
        // counts here and "DES-EDE3-CBC" does not.
        return starts_with_any(name, {"RC2", "RC4", "RC5", "BF-", "CAST", "IDEA", "SEED"}) ||
               (starts_with_any(name, {"DES-"}) && !starts_with_any(name, {"DES-EDE"}));
    }

    // Guards answers_, as audits on several threads share the one instance.
    std::mutex mutex_;
    std::map<std::pair<Kind, std::string>, bool> answers_;
};

// The static is built on first use, which C++ makes thread-safe, and every audit in the process
// then shares its cache.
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

// A negative count marks one that cannot be taken as a number of iterations, so it is put in words
// rather than printed.
std::string iterations_text(std::int64_t iterations)
{
    return iterations < 0 ? "an invalid count" : group_thousands(iterations);
}

// The findings about one key derivation, `what` naming what it protects ("the certificates").
void judge_derivation(const EncryptionInfo& encryption, const std::string& what, std::vector<FindingReport>& findings,
                      std::int64_t& total, std::size_t times)
{
    // The cipher is judged before the scrypt exit below, so a legacy cipher is reported whichever
    // derivation feeds it.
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
    // The limit itself is allowed: 300,000 passes and 300,001 is reported. A negative count is
    // reported as well.
    if (encryption.iterations < 0 || encryption.iterations > dotnet_iterations_per_derivation)
        add_finding(findings, Finding::beyond_dotnet_limits, iterations_text(encryption.iterations) + " for " + what);
    // Adds the iterations once per derivation, stopping at INT64_MAX instead of overflowing, which
    // would be undefined for a signed type. With a total of 2,048, 2,000 iterations and two keys
    // it goes to 4,048 and then 6,048. With a total 1,000 short of INT64_MAX, min() lowers it to
    // INT64_MAX - 2,000 first, so the sum is exactly INT64_MAX. An invalid count sets the maximum
    // at once, which ends the loop.
    for (std::size_t count = 0; count < times && total < INT64_MAX; ++count) {
        total = encryption.iterations < 0 ? INT64_MAX
                                          : std::min(INT64_MAX - encryption.iterations, total) + encryption.iterations;
    }
}

// Keeps the date of an ISO 8601 time: "2030-05-01T12:00:00Z" gives "2030-05-01". A shorter string,
// or an empty one, is returned whole.
std::string date_of(const std::string& iso8601)
{
    return iso8601.substr(0, std::min<std::size_t>(iso8601.size(), 10));
}

// The algorithms whose sizes can be compared with weak_key_bits. Elliptic curve keys are left out
// because their sizes are on another scale: a 256-bit one would otherwise be called weak.
bool weak_kind(const std::string& algorithm)
{
    return algorithm == "RSA" || algorithm == "RSA-PSS" || algorithm == "DSA";
}

std::string bits_text(const std::string& algorithm, int bits)
{
    return algorithm + " of " + group_thousands(bits) + " bits";
}

// Judges what a bundle holds, key by key and certificate by certificate, keeping the first listed_at_most of each
// for the report.
class ContentsJudge {
public:
    // Both arguments are kept by reference and must outlive the judge. Call key() and
    // certificate() for everything seen, then finish() once, as it relies on what they recorded.
    ContentsJudge(const AuditSettings& settings, BundleAudit& audit) : settings_(settings), audit_(audit) {}

    void key(const KeyInfo& key)
    {
        // A size of 0 is not judged, so a key whose size is not known is not called weak.
        if (weak_kind(key.algorithm) && key.bits > 0 && key.bits < weak_key_bits)
            add_finding(audit_.findings, Finding::weak_key, bits_text(key.algorithm, key.bits) + " (the private key)");
        // The limit applies to the list only: the 101st key has been judged above and is counted
        // below, but is not stored.
        if (audit_.keys.size() < listed_at_most)
            audit_.keys.push_back(key);
        ++audit_.key_count;
    }

    void certificate(CertificateInfo&& certificate)
    {
        std::vector<FindingReport>& findings = audit_.findings;
        // Refers into `certificate`, so it may be used only until the certificate is moved into
        // the list at the end.
        const std::string& subject = certificate.subject;
        // The key's own certificate holds the key already judged.
        if (!certificate.is_key_certificate && weak_kind(certificate.public_key_algorithm) &&
            certificate.public_key_bits > 0 && certificate.public_key_bits < weak_key_bits) {
            add_finding(findings, Finding::weak_key,
                        bits_text(certificate.public_key_algorithm, certificate.public_key_bits) + " (" + subject +
                            ")");
        }
        if (certificate.valid_until) {
            const auto soon = std::chrono::days{settings_.expiring_within_days};
            // The comparison is strict: a certificate that ends exactly at `now` is not expired
            // yet but expires soon, with 0 days left. One without a readable end gets neither
            // finding.
            if (*certificate.valid_until < settings_.now) {
                add_finding(findings, Finding::expired, subject + " on " + date_of(certificate.not_after));
            } else if (*certificate.valid_until < settings_.now + soon) {
                // Rounded down, so a certificate that ends in 36 hours is reported as "in 1 day"
                // and one that ends in 12 hours as "in 0 days".
                const std::int64_t days = days_left(certificate, settings_.now).value_or(0);
                add_finding(findings, Finding::expires_soon,
                            subject + " on " + date_of(certificate.not_after) + ", in " + group_thousands(days) +
                                (days == 1 ? " day" : " days"));
            }
        }
        // The same finding is raised for MD5, MD4 and MD2 signatures; the algorithm in the detail
        // tells them apart.
        if (is_weak_digest(certificate.signature_digest))
            add_finding(findings, Finding::sha1_signature, subject + " (" + certificate.signature_algorithm + ")");
        // A self-issued certificate ends a chain, so it needs no issuer among the others.
        if (!certificate.self_issued && !certificate.issuer_index) {
            chain_complete_ = false;
            add_finding(findings, Finding::incomplete_chain,
                        "the issuer of " + subject + " (" + certificate.issuer + ") is missing");
        }
        // Must be read before the move below. finish() uses it to tell whether the key has its
        // certificate, even when that certificate is beyond those listed.
        key_certificate_seen_ = key_certificate_seen_ || certificate.is_key_certificate;
        if (audit_.certificates.size() < listed_at_most)
            audit_.certificates.push_back(std::move(certificate));
        ++audit_.certificate_count;
    }

    // A certificate that does not decode, at `index` among those seen.
    void unreadable_certificate(std::size_t index)
    {
        // `index` counts from 0 and the message from 1, so index 0 is reported as certificate 1.
        add_finding(audit_.findings, Finding::unreadable,
                    "certificate " + group_thousands(static_cast<std::int64_t>(index) + 1) +
                        " of the parts that are not encrypted does not decode");
        ++audit_.certificate_count;
    }

    // Once every key and certificate has been judged: the findings about the whole. `everything_known`: the
    // bundle was opened, or nothing in it is hidden; `key_certificate_known`: which certificate is the key's.
    void finish(bool everything_known, bool key_certificate_known, const std::string& extra_entries)
    {
        // With part of the bundle hidden, a missing key may simply be in that part. Returning here
        // leaves chain_complete absent, which is different from false, and extra_entries empty.
        if (!everything_known)
            return;
        if (audit_.key_count == 0)
            add_finding(audit_.findings, Finding::no_key, "");
        audit_.extra_entries = extra_entries;
        if (!extra_entries.empty())
            add_finding(audit_.findings, Finding::extra_entries, extra_entries);
        // Until the key is decoded no certificate can be marked as its own, so the absence of a
        // mark proves nothing unless key_certificate_known is set. A bundle without keys is not
        // faulted here either.
        if (key_certificate_known && audit_.key_count > 0 && !key_certificate_seen_) {
            add_finding(audit_.findings, Finding::incomplete_chain, "the private key has no certificate");
            chain_complete_ = false;
        }
        audit_.chain_complete = chain_complete_;
    }

private:
    const AuditSettings& settings_;
    BundleAudit& audit_;
    bool chain_complete_ = true;
    bool key_certificate_seen_ = false;
};

}  // namespace

// "DES" without a hyphen takes in triple DES too, unlike the provider check: "DES-EDE3-CBC" is
// legacy here although the default provider has it.
bool is_legacy_cipher(const std::string& cipher)
{
    return starts_with_any(cipher, {"RC2", "RC4", "DES", "BF-", "CAST", "IDEA"});
}

bool BundleAudit::has(Finding finding) const
{
    return std::any_of(findings.begin(), findings.end(),
                       [finding](const FindingReport& report) { return report.finding == finding; });
}

// What else .NET's X509CertificateLoader refuses, which no new protection changes: too many keys or certificates
// (as the dotnet target counts them), or an entry that names an attribute twice.
static void add_loader_limits(const Protection& protection, std::vector<FindingReport>& findings)
{
    // Summed over the parts because the limits are on the whole bundle: two parts of 150
    // certificates are judged as 300.
    std::size_t keys = 0, certificates = 0, duplicates = 0;
    for (const PartProtection& part : protection.parts) {
        keys += part.plain_keys + part.shrouded_keys;
        certificates += part.certificates;
        duplicates += part.duplicate_attributes;
    }
    for (const std::string& reason : assess_contents(Target::dotnet, {}, keys, certificates, std::nullopt).reasons)
        add_finding(findings, Finding::beyond_dotnet_limits, reason);
    if (duplicates > 0) {
        add_finding(findings, Finding::beyond_dotnet_limits,
                    count_of(static_cast<std::int64_t>(duplicates), "entry", "entries") + " naming an attribute twice");
    }
}

std::vector<FindingReport> protection_findings(const Protection& protection)
{
    std::vector<FindingReport> findings;
    // The iterations of the MAC and of all derivations seen, compared with the overall limit at
    // the end. Limits on single derivations do not imply it: a MAC, one part and two keys at
    // 300,000 each pass one by one, yet make 1,200,000 together.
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
        // An invalid count becomes the maximum, so the overall limit is exceeded as well.
        total = mac.iterations < 0 ? INT64_MAX : mac.iterations;
    }
    for (const PartProtection& part : protection.parts) {
        // An encrypted part is derived for once, however many entries it holds.
        if (part.encryption)
            judge_derivation(*part.encryption, "the certificates", findings, total, 1);
        // Each scheme is judged once, but its iterations count once per key, since every shrouded
        // key has its own derivation.
        for (const PartProtection::KeyEncryption& key : part.key_encryptions)
            judge_derivation(key.scheme, "the private key", findings, total, key.keys);
        // A key bag in an encrypted part is protected by the part; in a plain one, anyone who reads the file has it.
        if (part.kind == PartKind::data && part.plain_keys > 0) {
            add_finding(findings, Finding::unencrypted_key,
                        count_of(static_cast<std::int64_t>(part.plain_keys), "private key", "private keys") +
                            " stored without encryption");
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
    // floor, not a cast, which would round toward zero: a certificate that ended an hour ago gives
    // -1 rather than 0, so an ended one is always negative.
    return std::chrono::floor<std::chrono::days>(*certificate.valid_until - now).count();
}

namespace {

// Judges every key and certificate of `view`, asking `progress` between certificates whether to go on.
void judge_contents(const BundleView& view, const AuditSettings& settings, WorkProgress* progress, BundleAudit& audit)
{
    // The judge writes straight into `audit`, adding to the findings already there about the
    // protection.
    ContentsJudge judge(settings, audit);
    for (const KeyInfo& key : view.keys())
        judge.key(key);
    const std::size_t count = view.certificate_count();
    for (std::size_t index = 0; index < count; ++index) {
        // A bundle of many certificates takes seconds to describe: Ctrl-C is heard within a few milliseconds.
        if (index % 256 == 255 && progress != nullptr && !progress->advance(0, 0))
            throw Cancelled();
        // Each certificate is described, judged and either moved into the list or dropped before
        // the next is asked for, so memory does not grow with their number.
        if (std::optional<CertificateInfo> certificate = view.certificate(index))
            judge.certificate(std::move(*certificate));
        else
            judge.unreadable_certificate(index);
    }
    // The extra entries are described only for a complete view; finish() would ignore them
    // otherwise.
    judge.finish(view.complete(), view.key_certificate_known(), view.complete() ? view.extra().describe(true) : "");
}

// What an opened bundle holds and how it is protected, judged.
BundleAudit judge_opened(const BundleView& view, std::optional<std::size_t> password, const AuditSettings& settings,
                         WorkProgress* progress)
{
    BundleAudit audit;
    audit.structure_read = true;
    audit.opened = true;
    audit.password = password;
    // Copied, so the audit stays usable after the view and the bundle are gone.
    audit.protection = view.protection();
    audit.findings = protection_findings(audit.protection);
    add_loader_limits(audit.protection, audit.findings);
    judge_contents(view, settings, progress, audit);
    return audit;
}

// A bundle opened elsewhere, seen as the audit sees one it opened.
class InspectionView final : public BundleView {
public:
    // Keeps a reference to `inspection`, which must outlive the view. The protection is built once
    // here because protection() returns a reference and needs an object to refer to.
    explicit InspectionView(const PfxInspection& inspection)
        : inspection_(inspection), protection_(protection_of(inspection.mac(), inspection.parts()))
    {
        // protection_of sees only the MAC and the parts, so the encoding of the password has to be
        // carried over separately.
        protection_.old_password_encoding = inspection.old_password_encoding();
    }

    const Protection& protection() const override { return protection_; }
    const std::vector<KeyInfo>& keys() const override { return inspection_.keys(); }
    std::size_t certificate_count() const override { return inspection_.certificate_count(); }
    std::optional<CertificateInfo> certificate(std::size_t index) const override
    {
        return inspection_.certificate(index);
    }
    const UncarriedEntries& extra() const override { return inspection_.uncarried(); }
    // An inspection is of a bundle already opened, so nothing is hidden and finish() draws its
    // conclusions about the whole.
    bool complete() const override { return true; }
    bool key_certificate_known() const override { return true; }

private:
    const PfxInspection& inspection_;
    Protection protection_;
};

}  // namespace

BundleAudit audit_inspection(const PfxInspection& inspection, const AuditSettings& settings, WorkProgress* progress)
{
    // The temporary view lives until judge_opened returns, and the audit keeps nothing that refers
    // to it. No password position is given, as the opening took place elsewhere.
    return judge_opened(InspectionView(inspection), std::nullopt, settings, progress);
}

// structure_read stays false, which tells this result from a bundle that was read but not opened.
BundleAudit unreadable_bundle(const std::string& reason)
{
    BundleAudit audit;
    add_finding(audit.findings, Finding::unreadable, reason);
    return audit;
}

BundleAudit audit_bundle(std::vector<unsigned char>&& der, Passwords passwords, const AuditSettings& settings,
                         WorkProgress* progress)
{
    // Optional so that the constructor can run inside the try block while the object remains
    // usable after it.
    std::optional<BundleAccess> access;
    try {
        access.emplace(std::move(der), settings.limits);
    } catch (const Pkcs12Error& rejected) {
        return unreadable_bundle(rejected.what());
    } catch (const WorkRefused& refused) {
        BundleAudit audit;
        add_finding(audit.findings, Finding::too_costly, refused.what());
        return audit;
    }
    // A bundle that no password protects (no MAC, nothing encrypted) opens without one, at no cost.
    const std::optional<SecretBytes> no_password[1];
    // `passwords` is a span and owns nothing, so the array it is pointed at is declared at
    // function level to last through open(). Its one element is absent, which stands for no
    // password.
    if (passwords.empty() && access->needs_no_password())
        passwords = no_password;

    // Why the opening failed, if it did. It is held back so that the findings from the visible
    // structure can still be gathered, and is added after them.
    std::optional<FindingReport> failure;
    if (!passwords.empty()) {
        try {
            BundleAccess::Opened opened = access->open(passwords, progress);
            return judge_opened(*opened.view, opened.password, settings, progress);
        } catch (const NoPasswordOpens& refused) {
            failure = FindingReport{Finding::unreadable, refused.what()};
        } catch (const WorkRefused& refused) {
            failure = FindingReport{Finding::too_costly, refused.what()};
        } catch (const Pkcs12Error& rejected) {
            failure = FindingReport{Finding::unreadable, rejected.what()};
        } catch (const Cancelled&) {
            throw;
        } catch (const std::bad_alloc&) {
            // std::bad_alloc is a std::exception, so without this clause the last one would report
            // a lack of memory as an unreadable bundle. Cancelled is passed on above for a like
            // reason: stopping is not a finding about the bundle.
            throw;
        } catch (const std::exception& unexpected) {
            failure = FindingReport{Finding::unreadable, unexpected.what()};
        }
    }

    // What the structure shows without a password.
    const BundleView& visible = access->visible();
    // `opened` and `password` keep their defaults, so the report shows that it covers only what is
    // visible.
    BundleAudit audit;
    audit.structure_read = true;
    audit.protection = visible.protection();
    audit.findings = protection_findings(audit.protection);
    add_loader_limits(audit.protection, audit.findings);
    judge_contents(visible, settings, progress, audit);
    if (failure)
        add_finding(audit.findings, failure->finding, failure->detail);
    return audit;
}

}  // namespace pfx::audit
