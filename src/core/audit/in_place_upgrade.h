// Upgrading a bundle where it lies: the file is replaced only by a new bundle proven to hold what it held.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "audit/bundle_access.h"
#include "crypto/secret_bytes.h"
#include "work/work_limits.h"
#include "work/work_progress.h"

namespace pfx::audit {

struct InPlaceSettings {
    // Protect the new bundle with compatible_protection (3DES, a SHA-1 MAC) rather than strongest_protection.
    bool compatible = false;
    // Upgrade only bundles whose protection is weaker than what the upgrade gives (see needs_upgrade).
    bool only_weak = false;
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
        already_strong,  // --only-weak, and its protection is already what the upgrade gives; left as it is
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
bool needs_upgrade(const Protection& protection, bool compatible);

// Upgrades the bundle at `file` in place: reads it, opens it with the first of `passwords` that opens it, makes the
// new bundle, opens the new bytes again with the password that protects them and checks that they hold the same
// key and the same certificates in the same order, keeps the old file as the backup, and only then replaces the
// file in one step, keeping its mode. Any failure before the replacement leaves the file as it was (and removes
// a backup made for it). Throws only Cancelled, when `progress` asks to stop before the file is touched, and what
// the system throws (out of memory).
InPlaceOutcome upgrade_in_place(const std::filesystem::path& file, Passwords passwords, const InPlaceSettings& settings,
                                WorkProgress* progress = nullptr);

}  // namespace pfx::audit
