#include "audit/bundle_access.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <string>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "crypto/der.h"
#include "crypto/old_password_encoding.h"
#include "crypto/openssl_error.h"
#include "pkcs12/pfx_open.h"
#include "pkcs12/pfx_walk.h"
#include "x509/certificate.h"
#include "x509/issuer_index.h"
#include "x509/key_size.h"

namespace pfx::audit {

namespace {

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
KeyInfo describe_key(const Bag& bag)
{
    const CleanErrorQueue clean_queue;
    KeyInfo info;
    info.friendly_name = bag.friendly_name();
    info.local_key_id = local_key_id_text(bag);
    info.encrypted = bag.kind == BagKind::shrouded_key;
    if (info.encrypted)
        return info;
    const unsigned char* cursor = bag.encoding.data();
    const SafeBagPtr safebag(d2i_PKCS12_SAFEBAG(nullptr, &cursor, static_cast<long>(bag.encoding.size())));
    const PKCS8_PRIV_KEY_INFO* key = safebag ? PKCS12_SAFEBAG_get0_p8inf(safebag.get()) : nullptr;
    const ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* octets = nullptr;
    int octets_length = 0;
    const X509_ALGOR* parameters = nullptr;
    if (key == nullptr || PKCS8_pkey_get0(&algorithm, &octets, &octets_length, &parameters, key) != 1) {
        info.failure = "its encoding could not be read";
        return info;
    }
    info.algorithm = key_kind(algorithm);
    switch (OBJ_obj2nid(algorithm)) {
    case NID_rsaEncryption:
    case NID_rsassaPss:
        // RSAPrivateKey ::= SEQUENCE { version, modulus, ... }
        info.bits = std::max(0, der::sequence_integer_bits(
                                    {octets, static_cast<std::size_t>(std::max(octets_length, 0))}, 1, der::Form::ber));
        break;
    case NID_dsa:
    case NID_dhKeyAgreement:
    case NID_dhpublicnumber: info.bits = parameter_prime_bits(parameters); break;
    case NID_X9_62_id_ecPublicKey: {
        int type = 0;
        const void* curve = nullptr;
        X509_ALGOR_get0(nullptr, &type, &curve, parameters);
        if (type == V_ASN1_OBJECT && curve != nullptr)
            info.group = object_name(static_cast<const ASN1_OBJECT*>(curve));
        info.bits = size_from_parameters(parameters);
        break;
    }
    default: info.bits = size_from_parameters(parameters); break;
    }
    return info;
}

bool same_scheme(const EncryptionInfo& a, const EncryptionInfo& b)
{
    return a.scheme == b.scheme && a.cipher == b.cipher && a.kdf == b.kdf && a.prf == b.prf &&
           a.iterations == b.iterations && a.salt_length == b.salt_length && a.scrypt_n == b.scrypt_n &&
           a.scrypt_r == b.scrypt_r && a.scrypt_p == b.scrypt_p;
}

}  // namespace

Protection protection_of(const std::optional<MacInfo>& mac, const std::vector<Part>& parts)
{
    Protection protection;
    protection.mac = mac;
    protection.parts.reserve(parts.size());
    for (const Part& part : parts) {
        PartProtection& info = protection.parts.emplace_back();
        info.kind = part.kind;
        info.encryption = part.encryption;
        info.opened = part.opened;
        info.entries = part.bags.size();
        for (const Bag& bag : part.bags) {
            if (bag.duplicate_attributes)
                ++info.duplicate_attributes;
            if (bag.kind == BagKind::certificate)
                ++info.certificates;
            if (bag.kind == BagKind::key)
                ++info.plain_keys;
            if (bag.kind != BagKind::shrouded_key)
                continue;
            ++info.shrouded_keys;
            const EncryptionInfo scheme = bag.encryption() != nullptr ? *bag.encryption() : EncryptionInfo{};
            const auto known = std::find_if(
                info.key_encryptions.begin(), info.key_encryptions.end(),
                [&scheme](const PartProtection::KeyEncryption& known) { return same_scheme(known.scheme, scheme); });
            if (known != info.key_encryptions.end())
                ++known->keys;
            else
                info.key_encryptions.push_back({scheme, 1});
        }
    }
    return protection;
}

namespace {

// What the walk shows before any password: the parts that are not encrypted.
class VisibleView final : public BundleView {
public:
    explicit VisibleView(const PfxWalk& walk) : protection_(protection_of(walk.mac(), walk.parts()))
    {
        complete_ = walk.contents_readable();
        std::vector<der::Bytes> encodings;
        bool key_seen = false;
        for (std::size_t index = 0; index < walk.parts().size(); ++index) {
            const Part& part = walk.parts()[index];
            if (part.kind != PartKind::data || !part.opened)
                complete_ = false;
            if (part.kind == PartKind::enveloped || part.kind == PartKind::other)
                ++extra_.sealed_parts;
            for (const Bag& bag : part.bags) {
                switch (bag.kind) {
                case BagKind::key:
                case BagKind::shrouded_key:
                    if (key_seen)
                        ++extra_.further_keys;
                    key_seen = true;
                    keys_.push_back(describe_key(bag));
                    break;
                case BagKind::certificate:
                    if (!bag.x509) {
                        ++extra_.other_certificates;
                        break;
                    }
                    encodings.push_back(walk.certificate(index, bag).der());
                    bags_.push_back(&bag);
                    if (bag.java_trusted)
                        ++extra_.trusted_certificates;
                    break;
                case BagKind::crl:
                    // An upgrade carries X.509 revocation lists.
                    if (!bag.x509)
                        ++extra_.crls;
                    break;
                case BagKind::secret: ++extra_.secrets; break;
                case BagKind::other: ++extra_.other_bags; break;
                case BagKind::nested_too_deeply: complete_ = false; break;
                case BagKind::nested: break;
                }
            }
        }
        issuers_ = std::make_unique<IssuerIndex>(std::move(encodings));
    }

    const Protection& protection() const override { return protection_; }
    const std::vector<KeyInfo>& keys() const override { return keys_; }
    std::size_t certificate_count() const override { return bags_.size(); }
    std::optional<CertificateInfo> certificate(std::size_t index) const override
    {
        const CleanErrorQueue clean_queue;
        // Not checked yet, as the bundle has not been opened: one that does not decode will stop the opening.
        if (!decode_carried_certificate(issuers_->encoding(index)))
            return std::nullopt;
        CertificateInfo info = describe_certificate(issuers_->encoding(index));
        const Bag& bag = *bags_[index];
        info.friendly_name = bag.friendly_name();
        info.local_key_id = local_key_id_text(bag);
        info.java_trusted = bag.java_trusted;
        const IssuerLink link = issuers_->link(index);
        info.self_issued = link.self_issued;
        info.issuer_index = link.issuer;
        return info;
    }
    const UncarriedEntries& extra() const override { return extra_; }
    bool complete() const override { return complete_; }
    bool key_certificate_known() const override { return false; }

private:
    Protection protection_;
    std::vector<KeyInfo> keys_;
    std::vector<const Bag*> bags_;
    std::unique_ptr<IssuerIndex> issuers_;
    UncarriedEntries extra_;
    bool complete_ = false;
};

// Everything an opened bundle holds.
class OpenedView final : public BundleView {
public:
    explicit OpenedView(PfxInspection&& inspection)
        : inspection_(std::move(inspection)), protection_(protection_of(inspection_.mac(), inspection_.parts()))
    {
        protection_.old_password_encoding = inspection_.old_password_encoding();
    }

    const Protection& protection() const override { return protection_; }
    const std::vector<KeyInfo>& keys() const override { return inspection_.keys(); }
    std::size_t certificate_count() const override { return inspection_.certificate_count(); }
    std::optional<CertificateInfo> certificate(std::size_t index) const override
    {
        return inspection_.certificate(index);
    }
    const UncarriedEntries& extra() const override { return inspection_.uncarried(); }
    bool complete() const override { return true; }
    bool key_certificate_known() const override { return true; }

private:
    PfxInspection inspection_;
    Protection protection_;
};

// Whether the PFX in `der` carries MacData after its AuthenticatedSafe: PFX ::= SEQUENCE { version, authSafe,
// macData OPTIONAL }, read in BER's definite forms too, as d2i_PKCS12 reads it. A structure this cannot frame (an
// indefinite length) counts as one without.
bool frames_a_mac(der::Bytes der)
{
    der::Cursor outer(der, der::Form::ber);
    const auto fields = outer.take(der::sequence);
    if (!fields)
        return false;
    der::Cursor cursor(*fields, der::Form::ber);
    return cursor.take(der::integer) && cursor.take(der::sequence) && cursor.peek() == der::sequence;
}

std::string count_of_passwords(std::size_t count)
{
    return count == 1
               ? "the password"
               : (count == 2 ? "either of the 2 passwords" : "any of the " + std::to_string(count) + " passwords");
}

// Whether a bundle with this protection needs a password at all: it has no MAC and nothing is encrypted.
bool needs_no_password_after_opening(const Protection& protection)
{
    if (protection.mac)
        return false;
    return std::all_of(protection.parts.begin(), protection.parts.end(), [](const PartProtection& part) {
        return part.kind != PartKind::encrypted && part.shrouded_keys == 0;
    });
}

bool is_no_password(const std::optional<SecretBytes>& password)
{
    return !password || password->empty();
}

}  // namespace

struct BundleAccess::State {
    WorkLimits limits;
    // The bytes, kept only for a bundle without a MAC, which is opened with one password after another on walks
    // of its own (a walk that failed to decrypt keeps that failure).
    std::vector<unsigned char> kept;
    std::optional<PfxWalk> walk;
    mutable std::unique_ptr<VisibleView> visible;
};

BundleAccess::BundleAccess(std::vector<unsigned char>&& der, const WorkLimits& limits)
    : state_(std::make_unique<State>())
{
    state_->limits = limits;
    if (frames_a_mac(der::bytes_of(der))) {
        state_->walk.emplace(std::move(der), limits);
    } else {
        state_->kept = std::move(der);
        state_->walk.emplace(der::bytes_of(state_->kept), limits);
    }
}

BundleAccess::~BundleAccess() = default;

const BundleView& BundleAccess::visible() const
{
    if (!state_->visible)
        state_->visible = std::make_unique<VisibleView>(*state_->walk);
    return *state_->visible;
}

bool BundleAccess::needs_no_password() const
{
    const PfxWalk& walk = *state_->walk;
    if (walk.mac() || !walk.contents_readable())
        return false;
    for (const Part& part : walk.parts()) {
        if (part.kind != PartKind::data || !part.opened)
            return false;
        for (const Bag& bag : part.bags) {
            if (bag.kind == BagKind::shrouded_key || bag.kind == BagKind::nested_too_deeply)
                return false;
        }
    }
    return true;
}

namespace {

// How many of the first tries against the MAC `mac` (`derivations(index)` MAC derivations each) the limits and
// `progress` allow as one job, weighed together: `candidates` when all of them; fewer, with `refusal` saying why
// not all, when the job of them all is declined. Throws WorkRefused when not even the first is allowed.
std::size_t tries_allowed(const MacInfo& mac, std::size_t candidates,
                          const std::function<int(std::size_t)>& derivations, std::uint64_t authenticated_bytes,
                          const WorkLimits& limits, WorkProgress* progress, std::string& refusal)
{
    for (std::size_t tries = candidates; tries > 0; --tries) {
        try {
            WorkAdmission admission(limits, progress);
            for (std::size_t index = 0; index < tries; ++index) {
                for (int derivation = derivations(index); derivation > 0; --derivation)
                    admission.mac(mac.digest, mac.iterations, "the integrity MAC");
                admission.add(bytes_microseconds(authenticated_bytes));
            }
            admission.admit();
            return tries;
        } catch (const WorkRefused& refused) {
            if (tries == candidates)
                refusal = refused.what();
            if (tries == 1)
                throw;
        }
    }
    return 0;
}

// Runs `open(walk, password)` with the first of `passwords` that opens the bundle (see BundleAccess::open) and
// returns its result with that password's position.
template <typename Open>
auto first_opening(std::optional<PfxWalk>& walk, const std::vector<unsigned char>& kept, const WorkLimits& limits,
                   Passwords passwords, WorkProgress* progress, Open&& open)
    -> std::pair<decltype(open(*walk, passwords[0])), std::optional<std::size_t>>
{
    if (passwords.empty())
        throw NoPasswordOpens("no password was given");
    // After those given, no password at all, unless one of them is that: bundles exported without a password are
    // common, and telling them costs one more check.
    static const std::optional<SecretBytes> none;
    const bool try_none = std::none_of(passwords.begin(), passwords.end(), is_no_password);
    const std::size_t candidates = passwords.size() + (try_none ? 1 : 0);
    const auto candidate = [&](std::size_t index) -> const std::optional<SecretBytes>& {
        return index < passwords.size() ? passwords[index] : none;
    };
    const auto position = [&](std::size_t index) {
        return index < passwords.size() ? std::optional<std::size_t>(index) : std::nullopt;
    };
    const std::string nor_none = try_none ? " nor an empty one" : "";

    if (walk->mac()) {
        // The tries are one job, weighed together before the first: when the bound on the work ends before the
        // list does, as many are tried as it allows, and the refusal says how many that was.
        std::string refusal;
        // No password is tried two ways (empty, and absent), and a password beyond ASCII in its old encoding too
        // (see old_password_encoding): each way is a derivation of the MAC, and counts as a try.
        const auto derivations = [&](std::size_t index) {
            const std::optional<SecretBytes>& password = candidate(index);
            return is_no_password(password) || has_non_ascii(*password) ? 2 : 1;
        };
        const std::size_t allowed =
            tries_allowed(*walk->mac(), candidates, derivations, kept.size(), limits, progress, refusal);
        const auto out_of_tries = [&] {
            if (allowed < candidates) {
                throw WorkRefused("tried " + std::to_string(std::min(allowed, passwords.size())) + " of " +
                                  std::to_string(passwords.size()) +
                                  (passwords.size() == 1 ? " password" : " passwords") +
                                  " within the bound on the work: " + refusal);
            }
        };
        // The first password is tried by opening: most bundles are audited with their one password, and the
        // opening checks the MAC first. A MAC that refuses it leaves the walk as read, and the MAC alone then
        // decides among the others, a derivation each, before the bundle is opened with the one it accepts.
        try {
            return {open(*walk, candidate(0)), position(0)};
        } catch (const Pkcs12Error& failure) {
            if (!failure.wrong_password())
                throw;
        }
        for (std::size_t index = 1; index < allowed; ++index) {
            if (progress != nullptr && !progress->advance(0, 0))
                throw Cancelled();
            if (walk->mac_accepts(candidate(index), progress))
                return {open(*walk, candidate(index)), position(index)};
        }
        out_of_tries();
        throw NoPasswordOpens("the integrity MAC matches " +
                              (passwords.size() == 1 ? std::string("neither the password")
                               : passwords.size() == 2
                                   ? std::string("neither of the 2 passwords")
                                   : "none of the " + std::to_string(passwords.size()) + " passwords") +
                              nor_none);
    }
    // Without a MAC a wrong password shows only as contents that do not decrypt, which damage looks like too:
    // each password is tried on a walk of its own.
    std::string first_failure;
    for (std::size_t index = 0; index < candidates; ++index) {
        try {
            PfxWalk attempt(der::bytes_of(kept), limits);
            return {open(attempt, candidate(index)), position(index)};
        } catch (const Pkcs12Error& failure) {
            if (first_failure.empty())
                first_failure = failure.what();
        }
    }
    throw NoPasswordOpens("it has no integrity MAC and does not decrypt with " + count_of_passwords(passwords.size()) +
                          (try_none ? " or an empty one" : "") +
                          ", so a wrong password cannot be told from damage: " + first_failure);
}

}  // namespace

BundleAccess::Opened BundleAccess::open(Passwords passwords, WorkProgress* progress)
{
    State& state = *state_;
    // The view of what is visible points into the walk, which opening takes over.
    state.visible.reset();
    auto [view, password] = first_opening(state.walk, state.kept, state.limits, passwords, progress,
                                          [progress](PfxWalk& walk, const std::optional<SecretBytes>& candidate) {
                                              // Unlocked where it stands, so that a MAC that refuses the password
                                              // leaves it for the next.
                                              walk.unlock(candidate, KeysWanted::all, progress);
                                              return std::unique_ptr<BundleView>(
                                                  std::make_unique<OpenedView>(PfxInspection(std::move(walk))));
                                          });
    if (needs_no_password_after_opening(view->protection()))
        password.reset();
    return {std::move(view), password};
}

BundleAccess::OpenedContents BundleAccess::open_contents(Passwords passwords, WorkProgress* progress)
{
    State& state = *state_;
    state.visible.reset();
    auto [opened, password] = first_opening(state.walk, state.kept, state.limits, passwords, progress,
                                            [progress](PfxWalk& walk, const std::optional<SecretBytes>& candidate) {
                                                walk.unlock(candidate, KeysWanted::first, progress);
                                                OpenedContents result;
                                                // Taken before open_pfx lets go of each part's bags.
                                                result.protection = protection_of(walk.mac(), walk.parts());
                                                result.protection.old_password_encoding = walk.old_password_encoding();
                                                result.contents = open_pfx(walk);
                                                return result;
                                            });
    opened.password = needs_no_password_after_opening(opened.protection) ? std::nullopt : password;
    return std::move(opened);
}

}  // namespace pfx::audit
