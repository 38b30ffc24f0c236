#include "audit/bundle_access.h"

#include <algorithm>
#include <climits>
#include <string>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "crypto/openssl_error.h"
#include "pkcs12/pfx_open.h"
#include "pkcs12/pfx_walk.h"
#include "text/text.h"
#include "x509/certificate.h"
#include "x509/key_size.h"

namespace pfx::audit {

namespace {

std::string hex_of(const std::string& bytes)
{
    return hex_text({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

BagInfo describe_bag(const Bag& bag)
{
    return {bag.kind, bag.type, bag.encryption, bag.friendly_name, hex_of(bag.local_key_id), bag.depth};
}

// The kind of key an algorithm identifier names, in the words EVP_PKEY_get0_type_name uses.
std::string key_kind(const ASN1_OBJECT* algorithm)
{
    switch (OBJ_obj2nid(algorithm)) {
    case NID_rsaEncryption: return "RSA";
    case NID_rsassaPss: return "RSA-PSS";
    case NID_dsa: return "DSA";
    case NID_dhKeyAgreement: return "DH";
    case NID_dhpublicnumber: return "X9.42 DH";
    case NID_X9_62_id_ecPublicKey: return "EC";
    case NID_ED25519: return "ED25519";
    case NID_ED448: return "ED448";
    case NID_X25519: return "X25519";
    case NID_X448: return "X448";
    default: return object_name(algorithm);
    }
}

// A key bag as its encoding describes it; the key is not decoded, so no size can make this slow.
KeyInfo describe_key(const Bag& bag, const WorkLimits& limits)
{
    KeyInfo info;
    info.friendly_name = bag.friendly_name;
    info.local_key_id = hex_of(bag.local_key_id);
    info.encrypted = bag.kind == BagKind::shrouded_key;
    if (info.encrypted)
        return info;
    const PKCS8_PRIV_KEY_INFO* key = PKCS12_SAFEBAG_get0_p8inf(bag.safebag);
    const ASN1_OBJECT* algorithm = nullptr;
    const X509_ALGOR* parameters = nullptr;
    if (key == nullptr || PKCS8_pkey_get0(&algorithm, nullptr, nullptr, &parameters, key) != 1) {
        info.failure = "its encoding could not be read";
        return info;
    }
    info.algorithm = key_kind(algorithm);
    info.bits = std::max(0, private_key_size(key, limits).bits);
    if (OBJ_obj2nid(algorithm) == NID_X9_62_id_ecPublicKey) {
        int type = 0;
        const void* curve = nullptr;
        X509_ALGOR_get0(nullptr, &type, &curve, parameters);
        if (type == V_ASN1_OBJECT && curve != nullptr)
            info.group = object_name(static_cast<const ASN1_OBJECT*>(curve));
    }
    return info;
}

// The integrity MAC checked on its own, password after password, each check admitted before it runs. The bundle is
// decoded for it on first use only, as most bundles never need it.
class MacCheck {
public:
    explicit MacCheck(std::span<const unsigned char> der) : der_(der) {}

    // Whether the bundle decodes and carries a MAC; when not, the walk says what is wrong with it.
    bool present() const
    {
        const PKCS12* p12 = decoded();
        return p12 != nullptr && PKCS12_mac_present(p12) == 1;
    }

    std::int64_t iterations() const
    {
        const PKCS12* p12 = decoded();
        if (p12 == nullptr)
            return 1;
        const ASN1_INTEGER* count = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, p12);
        // An absent count means one iteration (RFC 7292).
        return count == nullptr ? 1 : integer_value(count);
    }

    // Whether the MAC verifies under `password`: an absent or empty one as a null and as an empty password, as
    // the walk tries it.
    bool accepts(const std::optional<SecretBytes>& password) const
    {
        const CleanErrorQueue clean_queue;
        PKCS12* p12 = decoded();
        if (p12 == nullptr)
            return false;
        if (password && !password->empty())
            return PKCS12_verify_mac(p12, password->data(), -1) == 1;
        return PKCS12_verify_mac(p12, nullptr, 0) == 1 || PKCS12_verify_mac(p12, "", 0) == 1;
    }

private:
    PKCS12* decoded() const
    {
        if (!tried_) {
            tried_ = true;
            const CleanErrorQueue clean_queue;
            if (der_.size() <= static_cast<std::size_t>(LONG_MAX)) {
                const unsigned char* cursor = der_.data();
                p12_.reset(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der_.size())));
            }
        }
        return p12_.get();
    }

    std::span<const unsigned char> der_;
    mutable bool tried_ = false;
    mutable Pkcs12Ptr p12_;
};

// Refuses the MAC checks of `tried` passwords when, counted as the walk counts derivations, they go beyond the
// limits.
void admit_mac_checks(std::int64_t iterations, std::int64_t derivations, const WorkLimits& limits)
{
    if (iterations < 0 || iterations > limits.iterations_per_derivation) {
        throw WorkLimitError(
            "the integrity MAC asks for " +
            (iterations < 0 ? std::string("an invalid or enormous number of") : group_thousands(iterations)) +
            " iterations of key derivation, more than this program allows (" +
            group_thousands(limits.iterations_per_derivation) + " per derivation)");
    }
    const std::int64_t total = std::max<std::int64_t>(iterations, 1) * derivations;
    const std::int64_t allowed = std::max(limits.iterations_in_total, limits.iterations_per_part * derivations);
    if (total > allowed) {
        throw WorkLimitError("trying the passwords against the integrity MAC asks for " + group_thousands(total) +
                             " iterations of key derivation in " + group_thousands(derivations) +
                             " derivations, more than this program allows (" +
                             group_thousands(limits.iterations_in_total) + " in all, or " +
                             group_thousands(limits.iterations_per_part) + " per derivation where that is more)");
    }
}

std::string count_of(std::size_t count)
{
    return count == 1
               ? "the password"
               : (count == 2 ? "either of the 2 passwords" : "any of the " + std::to_string(count) + " passwords");
}

// Whether a bundle with this protection needs a password at all: it has no MAC and nothing is encrypted.
bool needs_no_password(const Protection& protection)
{
    if (protection.mac)
        return false;
    for (const PartInfo& part : protection.parts) {
        if (part.kind == PartKind::encrypted)
            return false;
        for (const BagInfo& bag : part.bags) {
            if (bag.kind == BagKind::shrouded_key)
                return false;
        }
    }
    return true;
}

bool is_no_password(const std::optional<SecretBytes>& password)
{
    return !password || password->empty();
}

// Runs `open` with the first of `passwords` that opens `der` (see inspect_with_passwords) and returns its result
// and that password's position; no position when no password at all opened it.
template <typename Result, typename Open>
std::pair<Result, std::optional<std::size_t>> with_first_password(std::span<const unsigned char> der,
                                                                  Passwords passwords, const WorkLimits& limits,
                                                                  WorkProgress* progress, Open&& open)
{
    if (passwords.empty())
        throw NoPasswordOpens("no password was given");
    // After those given, no password at all, unless one of them is that: bundles exported without a password are
    // common, and telling them costs one more check.
    const std::optional<SecretBytes> none;
    const bool try_none = std::none_of(passwords.begin(), passwords.end(), is_no_password);
    const std::string nor_none = try_none ? " nor an empty one" : "";
    const std::string or_none = try_none ? " or an empty one" : "";
    const MacCheck mac(der);

    if (passwords.size() > 1 && mac.present()) {
        // The MAC tells a wrong password at the cost of a derivation, and decides on its own.
        const std::int64_t iterations = mac.iterations();
        const std::int64_t derivations_each = 2;  // the most one password costs: null and empty
        const std::size_t candidates = passwords.size() + (try_none ? 1 : 0);
        for (std::size_t index = 0; index < candidates; ++index) {
            admit_mac_checks(iterations, static_cast<std::int64_t>(index + 1) * derivations_each, limits);
            if (progress != nullptr && !progress->advance(0, 0))
                throw Cancelled();
            const bool given = index < passwords.size();
            if (mac.accepts(given ? passwords[index] : none)) {
                return {open(given ? passwords[index] : none),
                        given ? std::optional<std::size_t>(index) : std::nullopt};
            }
        }
        throw NoPasswordOpens("the integrity MAC matches " +
                              (passwords.size() == 2
                                   ? std::string("neither of the 2 passwords")
                                   : "none of the " + std::to_string(passwords.size()) + " passwords") +
                              nor_none);
    }
    // One password, or a bundle without a MAC: the first with which it opens. Without a MAC a wrong password
    // shows only as contents that do not decrypt, which damage looks like too.
    std::string first_failure;
    bool mac_refused = false;
    for (std::size_t index = 0; index < passwords.size() && !mac_refused; ++index) {
        try {
            return {open(passwords[index]), index};
        } catch (const WorkLimitError&) {
            throw;
        } catch (const Pkcs12Error& failure) {
            mac_refused = failure.wrong_password();
            if (!mac_refused && PfxWalk(der, limits).mac().has_value())
                throw;  // the MAC verified: the contents are damaged
            if (first_failure.empty())
                first_failure = failure.what();
        }
    }
    if (try_none) {
        if (mac_refused) {
            admit_mac_checks(mac.iterations(), 2, limits);
            if (mac.accepts(none))
                return {open(none), std::nullopt};
        } else {
            try {
                return {open(none), std::nullopt};
            } catch (const WorkLimitError&) {
                throw;
            } catch (const Pkcs12Error&) {
                // As damaged as with the passwords given; their failure is the one reported.
            }
        }
    }
    if (mac_refused)
        throw NoPasswordOpens("the integrity MAC does not match " + count_of(passwords.size()) + or_none);
    throw NoPasswordOpens("it has no integrity MAC and does not decrypt with " + count_of(passwords.size()) + or_none +
                          ", so a wrong password cannot be told from damage: " + first_failure);
}

Protection protection_of(const PfxWalk& walk)
{
    Protection protection;
    protection.mac = walk.mac();
    for (const Part& part : walk.parts()) {
        PartInfo info{part.kind, part.encryption, {}};
        info.bags.reserve(part.bags.size());
        for (const Bag& bag : part.bags)
            info.bags.push_back(describe_bag(bag));
        protection.parts.push_back(std::move(info));
    }
    return protection;
}

Protection protection_of(const PfxReport& report)
{
    return {report.mac, report.parts};
}

}  // namespace

VisibleContents read_visible_contents(std::span<const unsigned char> der, const WorkLimits& limits)
{
    const PfxWalk walk(der, limits);
    const CleanErrorQueue clean_queue;
    VisibleContents visible;
    visible.protection.mac = walk.mac();
    visible.complete = walk.contents_readable();
    std::vector<X509Ptr> certificates;
    bool key_seen = false;
    for (const Part& part : walk.parts()) {
        PartInfo info{part.kind, part.encryption, {}};
        if (part.kind != PartKind::data || !part.opened)
            visible.complete = false;
        if (part.kind == PartKind::enveloped || part.kind == PartKind::other)
            ++visible.extra.sealed_parts;
        for (const Bag& bag : part.bags) {
            info.bags.push_back(describe_bag(bag));
            switch (bag.kind) {
            case BagKind::key:
            case BagKind::shrouded_key:
                if (key_seen)
                    ++visible.extra.further_keys;
                key_seen = true;
                visible.keys.push_back(describe_key(bag, limits));
                break;
            case BagKind::certificate:
                if (!bag.x509) {
                    ++visible.extra.other_certificates;
                    break;
                }
                if (X509Ptr certificate = decode_carried_certificate(bag.safebag)) {
                    CertificateInfo described = describe_certificate(certificate.get());
                    described.friendly_name = bag.friendly_name;
                    described.local_key_id = hex_of(bag.local_key_id);
                    described.java_trusted = bag.java_trusted;
                    visible.certificates.push_back(std::move(described));
                    certificates.push_back(std::move(certificate));
                }
                if (bag.java_trusted)
                    ++visible.extra.trusted_certificates;
                break;
            case BagKind::crl: ++visible.extra.crls; break;
            case BagKind::secret: ++visible.extra.secrets; break;
            case BagKind::other: ++visible.extra.other_bags; break;
            case BagKind::nested_too_deeply: visible.complete = false; break;
            case BagKind::nested: break;
            }
        }
        visible.protection.parts.push_back(std::move(info));
    }
    std::vector<X509*> linked;
    linked.reserve(certificates.size());
    for (const X509Ptr& certificate : certificates)
        linked.push_back(certificate.get());
    link_issuers(linked, visible.certificates);
    ERR_clear_error();
    return visible;
}

OpenedReport inspect_with_passwords(std::span<const unsigned char> der, Passwords passwords, const WorkLimits& limits,
                                    WorkProgress* progress)
{
    auto [report, password] = with_first_password<PfxReport>(
        der, passwords, limits, progress,
        [&](const std::optional<SecretBytes>& candidate) { return inspect_pfx(der, candidate, limits, progress); });
    OpenedReport opened{std::move(report), password};
    if (needs_no_password(protection_of(opened.report)))
        opened.password.reset();
    return opened;
}

OpenedContents open_with_passwords(std::span<const unsigned char> der, Passwords passwords, const WorkLimits& limits,
                                   WorkProgress* progress)
{
    auto [opened, password] = with_first_password<OpenedContents>(
        der, passwords, limits, progress, [&](const std::optional<SecretBytes>& candidate) {
            PfxWalk walk(der, limits);
            walk.unlock(candidate, KeysWanted::first, progress);
            OpenedContents result;
            // Taken before open_pfx lets go of each part's bags.
            result.protection = protection_of(walk);
            result.contents = open_pfx(walk);
            return result;
        });
    opened.password = password;
    if (needs_no_password(opened.protection))
        opened.password.reset();
    return std::move(opened);
}

}  // namespace pfx::audit
