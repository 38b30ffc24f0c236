// Where a bundle is going: each place a bundle is imported (a Windows server, .NET, Java, a phone, a cloud
// service), what a bundle must satisfy to import there, and what to write for it. The rows of the rule table
// beside the findings (audit/findings.h): the README's "Where is it going?" is this table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/bundle_audit.h"
#include "crypto/secret_bytes.h"
#include "pkcs12/pfx_encode.h"

namespace pfx::audit {

// In the order the help and the README list them. The names (target_name) never change once released.
enum class Target {
    windows_legacy,     // Windows Server 2016 and older, Windows 10 before 1709
    windows,            // Windows 10 1709 and later, Windows Server 2019 and later
    dotnet,             // .NET's X509CertificateLoader with its default limits (.NET 9 and later)
    java,               // Java's PKCS12 keystore, keytool (8u301 and later, 11, 17, 21)
    java8,              // Java 8 before 8u301
    macos,              // the macOS keychain's import
    ios,                // iOS and iPadOS profiles and mail
    android,            // Android's credential installer up to Android 13
    azure_app_service,  // a private certificate uploaded to Azure App Service
    aws_acm,            // a certificate imported into AWS Certificate Manager (from PEM files)
    fips,               // a system whose OpenSSL runs its FIPS provider alone
    openssl3,           // OpenSSL 3 without its legacy provider
};

inline constexpr Target all_targets[] = {
    Target::windows_legacy,
    Target::windows,
    Target::dotnet,
    Target::java,
    Target::java8,
    Target::macos,
    Target::ios,
    Target::android,
    Target::azure_app_service,
    Target::aws_acm,
    Target::fips,
    Target::openssl3,
};

// How sure a rule is.
enum class Sureness {
    documented,  // the vendor documents it
    measured,    // tried here with the target's own reader
    reported,    // known from public issue trackers and vendors' answers, not documented
    chosen,      // unknown where the line lies: the rule asks for what imports surely
};

// The word the README and the JSON give a sureness: "documented", "measured", "reported", "chosen".
[[nodiscard]] std::string_view sureness_name(Sureness sureness);

// One row of the table: a target, what it asks of a bundle and what is written for it.
struct TargetRule {
    Target target;
    std::string_view name;   // "windows-legacy"
    std::string_view where;  // what imports there, in words: "Windows Server 2016 and older, ..."
    std::string_view asks;   // what a bundle must satisfy, in words, as assess() judges it
    // What upgrade and pack write for the target.
    Pkcs12Protection writes;
    std::string_view source;  // the vendor's documentation or a public issue tracker, by title and address
    Sureness sureness;
};

// Every row, in the order of all_targets.
[[nodiscard]] std::span<const TargetRule> target_rules();
[[nodiscard]] const TargetRule& rule_of(Target target);

// The stable name: "windows-legacy", "windows", ... "openssl3".
[[nodiscard]] std::string_view target_name(Target target);

// The target of that name; absent for a name that is not one.
[[nodiscard]] std::optional<Target> target_named(std::string_view name);

// What upgrade and pack write for `target`: compatible_protection for the readers of 3DES and SHA-1 alone,
// strongest_protection for the others.
[[nodiscard]] Pkcs12Protection protection_for(Target target);

// Whether a bundle imports at a target, and if not, why: one phrase per reason, each once, in the order the rules
// are judged.
struct TargetVerdict {
    Target target;
    bool ready = true;
    std::vector<std::string> reasons;
};

// Judges the audited bundle against the target's rules. `password` is the one that opened it (absent for none, or
// when it is not known); rules about the password are judged only where it is given. A bundle that was not opened
// is judged on what its structure shows; one that could not be read is ready nowhere.
[[nodiscard]] TargetVerdict assess(Target target, const BundleAudit& audit, const std::optional<SecretBytes>& password);

// The rules about what a bundle holds and its password, which no new protection changes: the key's kind and size,
// the counts of keys and certificates, the password's characters. For refusing a conversion
// before any work; assess() judges these too.
[[nodiscard]] TargetVerdict assess_contents(Target target, std::span<const KeyInfo> keys, std::size_t key_count,
                                            std::size_t certificate_count, const std::optional<SecretBytes>& password);

}  // namespace pfx::audit
