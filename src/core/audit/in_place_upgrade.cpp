#include "audit/in_place_upgrade.h"

#include <algorithm>
#include <new>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "audit/bundle_audit.h"
#include "audit/bundle_file_read.h"
#include "audit/bundle_tree.h"
#include "audit/owner_check.h"
#include "audit/target_write.h"
#include "crypto/openssl_error.h"
#include "files/file_io.h"
#include "pipeline/conversion.h"
#include "pkcs12/pfx_open.h"
#include "x509/certificate.h"

namespace pfx::audit {

namespace {

InPlaceOutcome refused(std::string why, std::optional<std::size_t> password = std::nullopt)
{
    InPlaceOutcome outcome;
    outcome.kind = InPlaceOutcome::Kind::refused;
    outcome.detail = std::move(why);
    outcome.password = password;
    return outcome;
}

// The private key's encoding, wiped when it goes; empty when it cannot be encoded.
SecretBytes der_of(EVP_PKEY* key)
{
    const int length = i2d_PrivateKey(key, nullptr);
    if (length <= 0)
        return SecretBytes();
    SecretBytes der = SecretBytes::of_size(static_cast<std::size_t>(length));
    auto* cursor = reinterpret_cast<unsigned char*>(der.writable().data());
    if (i2d_PrivateKey(key, &cursor) != length)
        return SecretBytes();
    return der;
}

bool same_certificate(X509* a, X509* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    const std::vector<unsigned char> first = certificate_encoding(a);
    return !first.empty() && first == certificate_encoding(b);
}

bool same_bytes(der::Bytes a, der::Bytes b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Why the new bundle does not hold what the old one held; empty when it holds the same key and the same
// certificates in the same order, and nothing else.
std::string difference(const PfxContents& old_contents, const PfxContents& new_contents)
{
    const CleanErrorQueue clean_queue;
    if (!old_contents.private_key || !new_contents.private_key)
        return "the private key is missing";
    const SecretBytes old_key = der_of(old_contents.private_key.get());
    const SecretBytes new_key = der_of(new_contents.private_key.get());
    if (old_key.empty() || old_key.size() != new_key.size() ||
        CRYPTO_memcmp(old_key.data(), new_key.data(), old_key.size()) != 0)
        return "the private key is not the same";
    if (!same_certificate(old_contents.certificate.get(), new_contents.certificate.get()))
        return "the key's certificate is not the same";
    const auto& old_others = old_contents.additional_certificates;
    const auto& new_others = new_contents.additional_certificates;
    if (old_others.size() != new_others.size())
        return "it holds " + std::to_string(new_others.size()) + " further certificates instead of " +
               std::to_string(old_others.size());
    for (std::size_t index = 0; index < old_others.size(); ++index) {
        if (!same_bytes(old_others[index].der(), new_others[index].der()))
            return "further certificate " + std::to_string(index + 1) + " is not the same";
    }
    if (const std::string more = new_contents.uncarried.describe(true); !more.empty())
        return "it also holds " + more;
    return {};
}

bool only_triple_des(const Protection& protection)
{
    auto fits = [](const std::optional<EncryptionInfo>& encryption) {
        return !encryption || !is_legacy_cipher(encryption->cipher) || encryption->cipher == "DES-EDE3-CBC";
    };
    for (const PartProtection& part : protection.parts) {
        if (!fits(part.encryption))
            return false;
        for (const PartProtection::KeyEncryption& key : part.key_encryptions) {
            if (!fits(key.scheme))
                return false;
        }
    }
    return true;
}

}  // namespace

bool needs_upgrade(const Protection& protection, bool compatible)
{
    for (const FindingReport& finding : protection_findings(protection)) {
        if (!is_weak_protection(finding.finding))
            continue;
        if (compatible && finding.finding == Finding::legacy_cipher && only_triple_des(protection))
            continue;
        if (compatible && finding.finding == Finding::weak_mac && protection.mac && protection.mac->digest == "SHA1")
            continue;
        return true;
    }
    return false;
}

struct InPlaceUpgrade::Opened {
    // The file as it was found: everything after reads, keeps and replaces this one, never the path again.
    std::optional<FileInPlace> file;
    std::vector<unsigned char> bytes;
    FileOwner owner;
    PfxContents contents;
    std::optional<std::size_t> password;
};

InPlaceUpgrade::InPlaceUpgrade(const std::filesystem::path& file, Passwords passwords, const InPlaceSettings& settings,
                               WorkProgress* progress, const std::optional<ListedFile>& listed)
    : file_(file), settings_(settings), passwords_(passwords)
{
    auto opened = std::make_unique<Opened>();
    try {
        std::optional<FileInPlace::Listed> found;
        if (listed)
            found = FileInPlace::Listed{listed->identity.device, listed->identity.number, listed->through_link};
        opened->file.emplace(file, found);
        opened->owner = check_replaceable(*opened->file);
    } catch (const FileError& failure) {
        decided_ = refused(failure.reason());
        return;
    }
    FileInPlace& held = *opened->file;
    BundleFile old_file = bundle_reading::read_open_file(
        held.size(), max_input_size, {}, [&](std::span<unsigned char> buffer) { return held.read_some(buffer); });
    switch (old_file.kind) {
    case BundleFile::Kind::bundle: break;
    case BundleFile::Kind::other: decided_ = refused("it is not a PKCS#12 bundle"); return;
    case BundleFile::Kind::not_regular: decided_ = refused("it is not a regular file"); return;
    case BundleFile::Kind::failed: decided_ = refused(old_file.reason); return;
    }
    opened->bytes = std::move(old_file.bytes);

    BundleAccess::OpenedContents contents;
    try {
        BundleAccess access(std::vector<unsigned char>(opened->bytes), settings.limits);
        contents = access.open_contents(passwords, progress);
    } catch (const NoPasswordOpens& failure) {
        decided_ = refused(failure.what());
        return;
    } catch (const WorkRefused& failure) {
        decided_ = refused(std::string("opening it would cost too much: ") + failure.what());
        return;
    } catch (const Pkcs12Error& failure) {
        decided_ = refused(failure.what());
        return;
    }
    opened->password = contents.password;
    const std::optional<Target> written_for = target();
    // With a target, weak means not ready for it: the file judged by the target's rules as it stands.
    const auto ready = [&] {
        if (!written_for)
            return !needs_upgrade(contents.protection, false);
        static const std::optional<SecretBytes> no_password;
        return verdict_of_written(*written_for, opened->bytes,
                                  contents.password ? passwords[*contents.password] : no_password, settings.limits)
            .ready;
    };
    if (settings.only_weak && ready()) {
        InPlaceOutcome outcome;
        outcome.kind = InPlaceOutcome::Kind::already_strong;
        outcome.password = contents.password;
        decided_ = std::move(outcome);
        return;
    }
    if (!contents.contents.private_key) {
        decided_ =
            refused("it holds no private key, and an upgrade is of a key with its certificates", contents.password);
        return;
    }
    if (!settings.new_password_given && !contents.password) {
        decided_ = refused("it is protected by no password, and the new bundle needs one (give a new password)");
        return;
    }
    const std::optional<SecretBytes>& password =
        settings.new_password_given ? settings.new_password : passwords[*contents.password];
    if (!password || password->empty()) {
        decided_ = refused("the new bundle would be protected by an empty password, which encrypts nothing; give a "
                           "new password",
                           contents.password);
        return;
    }
    if (written_for) {
        const TargetVerdict refusal = what_target_refuses(*written_for, contents.contents, password);
        if (!refusal.ready) {
            decided_ = refused(std::string(target_name(*written_for)) + " would not take it: " + reasons_text(refusal),
                               contents.password);
            return;
        }
    }
    opened->contents = std::move(contents.contents);
    opened_ = std::move(opened);
}

std::optional<Target> InPlaceUpgrade::target() const
{
    if (settings_.target)
        return settings_.target;
    if (settings_.compatible)
        return Target::windows_legacy;
    return std::nullopt;
}

InPlaceUpgrade::~InPlaceUpgrade() = default;

InPlaceOutcome InPlaceUpgrade::finish(WorkProgress* progress)
{
    if (decided_)
        return *decided_;
    const Opened& opened = *opened_;
    const std::optional<std::size_t> password_used = opened.password;
    // The password that will protect the new bundle (checked when opening).
    const std::optional<SecretBytes>& password =
        settings_.new_password_given ? settings_.new_password : passwords_[*password_used];

    const std::optional<Target> written_for = target();
    const Conversion conversion =
        written_for ? conversion_for(*written_for, settings_.limits) : carrying_upgrade_conversion;
    if (settings_.drop_attributes)
        opened_->contents.key_attributes.windows_provider.clear();
    std::optional<SecretBytes> new_bytes;
    try {
        new_bytes.emplace(conversion.make(opened.contents, password, progress));
    } catch (const Cancelled&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& failure) {
        return refused(failure.what(), password_used);
    }

    // The proof: the new bytes, opened as any reader will open them, hold the same key and certificates.
    try {
        const PfxContents reopened = open_pfx(new_bytes->bytes(), password, settings_.limits);
        if (const std::string different = difference(opened.contents, reopened); !different.empty())
            return refused("the new bundle did not read back the same: " + different, password_used);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& failure) {
        return refused(std::string("the new bundle did not read back: ") + failure.what(), password_used);
    }

    // Nothing else may have changed the file meanwhile: what is replaced is what was proven.
    FileInPlace& held = *opened_->file;
    if (!held.holds(opened.bytes))
        return refused("it changed while it was being upgraded", password_used);

    InPlaceOutcome outcome;
    outcome.password = password_used;
    if (settings_.backup_suffix) {
        try {
            outcome.backup = held.write_beside(*settings_.backup_suffix, opened.bytes);
        } catch (const FileError& failure) {
            std::filesystem::path backup = file_;
            backup += *settings_.backup_suffix;
            return refused("could not keep the old file as \"" + path_text(backup) + "\": " + failure.reason(),
                           password_used);
        }
    }
    WriteWarnings warnings;
    try {
        warnings = held.replace(new_bytes->bytes());
    } catch (const FileError& failure) {
        if (outcome.backup)
            held.remove_beside();
        return refused(failure.what(), password_used);
    }
    outcome.kind = InPlaceOutcome::Kind::upgraded;
    for (const WriteWarning& warning : warnings)
        outcome.detail += (outcome.detail.empty() ? "" : "; ") + warning.message;
    return outcome;
}

InPlaceOutcome upgrade_in_place(const std::filesystem::path& file, Passwords passwords, const InPlaceSettings& settings,
                                WorkProgress* progress)
{
    InPlaceUpgrade upgrade(file, passwords, settings, progress);
    return upgrade.finish(progress);
}

}  // namespace pfx::audit
