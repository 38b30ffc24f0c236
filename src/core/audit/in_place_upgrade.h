// Upgrading a bundle where it lies: the file is replaced only by a new bundle proven to hold what it held.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audit/bundle_access.h"
#include "audit/bundle_tree.h"
#include "audit/targets.h"
#include "crypto/secret_bytes.h"
#include "work/work_limits.h"
#include "work/work_progress.h"

namespace pfx::audit {

struct InPlaceSettings {
    // Protect the new bundle with compatible_protection (3DES, a SHA-1 MAC) rather than strongest_protection: the
    // same as target windows-legacy, which it stands for where `target` is absent.
    bool compatible = false;
    // Write for this target (see audit/target_write.h): under its protection, and replace a file only with a
    // bundle the target's rules find ready. A file whose contents or password the target cannot take is refused
    // before any work.
    std::optional<Target> target;
    // Upgrade only bundles whose protection is weaker than what the upgrade gives (see needs_upgrade); with a
    // target, only those not ready for it.
    bool only_weak = false;
    // Leave out the key's Windows key-provider attributes, which are otherwise carried with its friendly name
    // (carrying_upgrade_conversion).
    bool drop_attributes = false;
    // The password of every new bundle; absent, each keeps the password that opened it.
    std::optional<SecretBytes> new_password;
    bool new_password_given = false;
    // The old file is kept under its name followed by this suffix ("x.pfx.bak"); absent, it is not kept.
    std::optional<std::filesystem::path> backup_suffix = std::filesystem::path(".bak");
    WorkLimits limits = default_work_limits;
};

struct InPlaceOutcome {
    enum class Kind {
        upgraded,        // the file now holds the new bundle
        already_strong,  // --only-weak, and its protection is already what the upgrade gives (with a target: it is
                         // ready for it); left as it is
        refused,         // left as it is; `detail` says why
    };
    Kind kind = Kind::refused;
    // Refused: why. Upgraded: what else to know, such as other hard links that keep the old bundle; often empty.
    // May hold text from the system or the bundle: a front end escapes it.
    std::string detail;
    // The position of the password that opened it, when one was needed.
    std::optional<std::size_t> password;
    // Where the old file was kept.
    std::optional<std::filesystem::path> backup;
};

// Whether `protection` is weaker than what the upgrade writes: a finding about protection (is_weak_protection)
// that a bundle written under the upgrade's protection would not have itself. With `compatible`, 3DES and a SHA-1
// MAC are what the upgrade writes, so they alone do not count.
[[nodiscard]] bool needs_upgrade(const Protection& protection, bool compatible);

// One file's upgrade in place, in its two long steps so that a front end can show each: opening the old bundle,
// then making the new one, proving it and putting it in place.
class InPlaceUpgrade {
public:
    // Reads `file` and opens it with the first of `passwords` that opens it (see BundleAccess::open_contents). When
    // it cannot be upgraded, or with `only_weak` need not be, the outcome is decided here (see decided()) and the
    // file is not touched. Throws only Cancelled, when `progress` asks to stop, and what the system throws (out of
    // memory).
    // With `listed`, found in a folder by list_tree: only that file is upgraded (see FileInPlace).
    InPlaceUpgrade(const std::filesystem::path& file, Passwords passwords, const InPlaceSettings& settings,
                   WorkProgress* progress = nullptr, const std::optional<ListedFile>& listed = std::nullopt);
    ~InPlaceUpgrade();
    InPlaceUpgrade(const InPlaceUpgrade&) = delete;
    InPlaceUpgrade& operator=(const InPlaceUpgrade&) = delete;

    // The target written for: settings.target, or windows-legacy for settings.compatible; absent for neither.
    [[nodiscard]] std::optional<Target> target() const;

    // The outcome when opening decided it; otherwise absent, and finish() makes it.
    const std::optional<InPlaceOutcome>& decided() const { return decided_; }

    // Makes the new bundle, opens the new bytes again with the password that protects them and checks that they
    // hold the same key and the same certificates in the same order, checks that the file still holds what was
    // read, keeps the old file as the backup (never over an earlier one), and only then replaces the file in one
    // step through the file layer (FileInPlace), keeping its mode, owner and group (on Windows its access list).
    // Any failure before the replacement leaves the file as it was, and removes a backup made for it. Throws only
    // Cancelled, when `progress` asks to stop before the file is touched, and what the system throws.
    [[nodiscard]] InPlaceOutcome finish(WorkProgress* progress = nullptr);

private:
    struct Opened;
    std::filesystem::path file_;
    const InPlaceSettings& settings_;
    Passwords passwords_;
    std::optional<InPlaceOutcome> decided_;
    std::unique_ptr<Opened> opened_;
};

// Both steps with one `progress`.
[[nodiscard]] InPlaceOutcome upgrade_in_place(const std::filesystem::path& file, Passwords passwords,
                                              const InPlaceSettings& settings, WorkProgress* progress = nullptr);

}  // namespace pfx::audit
