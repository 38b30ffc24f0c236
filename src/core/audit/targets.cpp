/*
 * Judges whether a bundle would be taken at a given destination, and says why not. A table holds
 * one row per target, with its name, its description and the protection to write for it; the
 * conditions themselves are switches over the target. assess() works from a finished audit and
 * collects reasons about the MAC, the key derivations, some findings and the contents, in that
 * order. assess_contents() covers the part that needs no protection, so it can also be asked
 * before a bundle exists. Every reason goes through Reasons, which is what turns a verdict to not
 * ready.
 */
#include "audit/targets.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "text/text.h"

namespace pfx::audit {

namespace {

// clang-format off
constexpr std::array<TargetRule, 12> rules{{
    {Target::windows_legacy, "windows-legacy",
     "Windows Server 2016 and older, Windows 10 before 1709",
     "key and certificates under pbeWithSHA1And3-KeyTripleDES-CBC or pbeWithSHA1And40BitRC2-CBC (no PBES2), a "
     "classic SHA-1 MAC, at most 600,000 iterations in each derivation, no Ed25519 or Ed448 key",
     compatible_protection,
     "Microsoft, \"PKCS12_PBES2_EXPORT_PARAMS structure (wincrypt.h)\", "
     "https://learn.microsoft.com/en-us/windows/win32/api/wincrypt/ns-wincrypt-pkcs12_pbes2_export_params (AES-256 "
     "and SHA-256 from Windows 10 1709 and Server 2019 on); acmesh-official/acme.sh#6805, ansible-collections/ansible.windows#582 (Server 2016 says "
     "\"password incorrect\" to AES); hwdsl2/setup-ipsec-vpn#414 (Windows logs \"Maximum permissible value: 600000\")",
     Sureness::reported},
    {Target::windows, "windows",
     "Windows 10 1709 and later, Windows Server 2019 and later",
     "key and certificates under 3DES or RC2-40 or PBES2 with PBKDF2 (HMAC-SHA-1 or HMAC-SHA-256) and AES-CBC, a "
     "classic SHA-1 or SHA-256 MAC, at most 600,000 iterations in each derivation, no Ed25519 or Ed448 key",
     strongest_protection,
     "Microsoft, \"PKCS12_PBES2_EXPORT_PARAMS structure (wincrypt.h)\"; hwdsl2/setup-ipsec-vpn#414 (the iteration "
     "cap Windows logs); PBMAC1 is in no Microsoft document, so it is not taken to import",
     Sureness::reported},
    {Target::dotnet, "dotnet",
     ".NET's X509CertificateLoader with its default limits (.NET 9 and later)",
     "at most 300,000 iterations in one derivation or the MAC and 1,000,000 in all, at most 200 keys and 200 "
     "certificates, no entry naming an attribute twice, no Ed25519 or Ed448 key",
     strongest_protection,
     "dotnet/runtime, \"Security Design for X509CertificateLoader\", "
     "https://github.com/dotnet/runtime/blob/main/src/libraries/System.Security.Cryptography/docs/"
     "X509CertificateLoader.SecurityDesign.md; "
     "measured here with .NET 10's loader (tests/dotnet): 300,000 iterations load, 300,001 are refused "
     "(\"MacIterationLimit\"), and every Ed25519 key is refused",
     Sureness::measured},
    {Target::java, "java",
     "Java's PKCS12 keystore and keytool (8u301 and later, 11, 17, 21)",
     "at most 5,000,000 iterations in each derivation and the MAC, no PBMAC1 MAC, no scrypt, a password of ASCII "
     "characters; the key's friendly name is the alias a configuration names (a key without one is given an alias "
     "of Java's own)",
     strongest_protection,
     "OpenJDK, sun.security.pkcs12.PKCS12KeyStore (the friendly name is the alias); openjdk/jdk#24429 (PBMAC1 not "
     "yet read); keytool of JDK 17.0.15 measured here: 5,000,000 iterations load, 5,000,001 are refused (\"cert PBE "
     "iteration count too large\"), a non-ASCII password is \"keystore password was incorrect\" and none is "
     "written (\"Password is not ASCII\"); openjdk/jdk#24068 (JDK-8348732, 2025) lifts that in newer JDKs, so "
     "the rule keeps ASCII for the 8, 11, 17 and 21 in use",
     Sureness::measured},
    {Target::java8, "java8",
     "Java 8 before 8u301",
     "what java asks, and key and certificates under 3DES or RC2-40 (no PBES2), a classic SHA-1 MAC",
     compatible_protection,
     "Oracle, JDK 8u301 release notes (JDK-8153005: PKCS#12 with PBES2 and HmacPBESHA256 from 8u301 on); "
     "kaikramer/keystore-explorer#308 and #173 (8u282 and older: \"data isn't an object ID\" on PBES2)",
     Sureness::reported},
    {Target::macos, "macos",
     "the macOS keychain's import (Keychain Access, security import)",
     "key and certificates under 3DES or RC2-40 (no PBES2), a classic SHA-1 MAC with a salt of at most 8 bytes",
     compatible_protection,
     "chris2511/xca#474 and googleapis/enterprise-certificate-proxy#210 (\"invalid password\" to AES bundles, fixed "
     "by -legacy); pyca/cryptography#11450 (macOS 14 exports RC2-40 and 3DES itself); newer macOS reads AES, but "
     "not on every version in use",
     Sureness::chosen},
    {Target::ios, "ios",
     "iOS and iPadOS (profiles, mail, SecPKCS12Import)",
     "as macos: 3DES or RC2-40 (no PBES2), a classic SHA-1 MAC with a salt of at most 8 bytes",
     compatible_protection,
     "openssl/openssl#19871 and #19495 (SecPKCS12Import: \"passphrase not correct\" for AES-256 bundles)",
     Sureness::reported},
    {Target::android, "android",
     "Android's credential installer, Android 13 and older",
     "key and certificates under 3DES or RC2-40 (no PBES2), a classic SHA-1 MAC",
     compatible_protection,
     "no vendor document; strongswan/strongswan-docs#5 (Android 12: \"incorrect password\" to OpenSSL 3's AES "
     "bundles), thevindu-w/clip_share_server#48 (Android 13 and older), home-assistant/android#3924 (API level 33 "
     "fails the modern MAC); Android 16 is reported to read them (NeySlim/ultimate-ca-manager#331)",
     Sureness::reported},
    {Target::azure_app_service, "azure-app-service",
     "a private certificate uploaded to Azure App Service",
     "key and certificates under triple DES, a classic SHA-1 MAC, an RSA key of at least 2,048 bits, the chain to "
     "its root in the bundle, no certificate expired",
     compatible_protection,
     "Microsoft, \"Add and manage TLS/SSL certificates in Azure App Service\", "
     "https://learn.microsoft.com/en-us/azure/app-service/configure-ssl-certificate (private certificate requirements: "
     "a password-protected PFX encrypted using triple DES, a key of at least 2048 bits, every intermediate)",
     Sureness::documented},
    {Target::aws_acm, "aws-acm",
     "AWS Certificate Manager's import (from PEM: split --layout aws-acm)",
     "an RSA key of 1,024 to 4,096 bits or an EC key on P-256, P-384 or P-521 (whose unencrypted PEM is within "
     "the 5 KB asked for), no certificate expired",
     strongest_protection,
     "AWS, \"Prerequisites for importing ACM certificates\", "
     "https://docs.aws.amazon.com/acm/latest/userguide/import-certificate-prerequisites.html, and the "
     "ImportCertificate API "
     "(PEM, an unencrypted key of at most 5,120 bytes, valid at import)",
     Sureness::documented},
    {Target::fips, "fips",
     "a system whose OpenSSL runs its FIPS provider alone",
     "key and certificates under PBES2 with PBKDF2 (HMAC-SHA-2) and AES, a PBMAC1 MAC, salts of at least 16 bytes, "
     "no PKCS#12 key derivation anywhere",
     fips_protection,
     "OpenSSL, \"OSSL_PROVIDER-FIPS(7)\" (its key derivations leave out PKCS12KDF); RFC 9579 (PBMAC1); NIST SP "
     "800-132 (salts of at least 128 bits)",
     Sureness::documented},
    {Target::openssl3, "openssl3",
     "OpenSSL 3 without its legacy provider",
     "no cipher or digest of the legacy provider (RC2, RC4, DES, Blowfish, CAST, IDEA, SEED, MD2, MD4, ...)",
     strongest_protection,
     "OpenSSL, \"openssl-pkcs12(1)\" (-legacy) and \"OSSL_PROVIDER-legacy(7)\"; asked of the OpenSSL that runs",
     Sureness::documented},
}};
// clang-format on

bool upper_equal(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal is given no end for the second text. The
    // casts are needed since toupper is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Goes by the key derivation, not the scheme's name, so it holds for every cipher used with the
// PKCS#12 derivation.
bool is_pkcs12_pbe(const EncryptionInfo& encryption)
{
    return encryption.kdf == "PKCS#12 KDF";
}

bool is_pbes2(const EncryptionInfo& encryption)
{
    return upper_equal(encryption.scheme, "PBES2");
}

// The PKCS#12 schemes every reader of the old kind takes: 3DES and RC2-40, the two Windows' export has written.
bool is_old_standard(const EncryptionInfo& encryption)
{
    // Both halves are needed: DES-EDE3-CBC under PBES2 uses a cipher these readers know, but in a
    // scheme they do not read.
    return is_pkcs12_pbe(encryption) && (encryption.cipher == "DES-EDE3-CBC" || encryption.cipher == "RC2-40-CBC");
}

// "AES-256-CBC" passes, "AES-256-GCM" does not.
bool is_aes_cbc(const EncryptionInfo& encryption)
{
    return encryption.cipher.starts_with("AES-") && encryption.cipher.ends_with("-CBC");
}

// Any AES mode, unlike is_aes_cbc(); the fips rule asks only for the cipher.
bool is_aes(const EncryptionInfo& encryption)
{
    return encryption.cipher.starts_with("AES-");
}

bool is_sha2_prf(const std::string& prf)
{
    // Exact names, in this spelling. hmacWithSHA1 is left out on purpose of the rule, and an empty
    // name, as with a scheme that has no such function, matches none.
    for (const char* name : {"hmacWithSHA224", "hmacWithSHA256", "hmacWithSHA384", "hmacWithSHA512",
                             "hmacWithSHA512-224", "hmacWithSHA512-256"}) {
        if (prf == name)
            return true;
    }
    return false;
}

bool is_pbmac1(const MacInfo& mac)
{
    // Only a PBMAC1 MAC names a PBKDF2 function; a classic MAC leaves the field empty.
    return !mac.pbkdf2_prf.empty();
}

std::string iterations_text(std::int64_t iterations)
{
    // A negative count stands for one that is not valid, and is put into words instead of being
    // printed as a number.
    if (iterations < 0)
        return "an invalid count of iterations";
    return group_thousands(iterations) + (iterations == 1 ? " iteration" : " iterations");
}

// The reasons a target gives, each once, in order.
class Reasons {
public:
    // Keeps a reference and fills the verdict directly, so the verdict must be declared before
    // this object and outlive it.
    explicit Reasons(TargetVerdict& verdict) : verdict_(verdict) {}

    void add(const std::string& reason)
    {
        // Two parts with the same fault produce the same sentence, which is then listed once. The
        // search is linear, which suits the short lists kept here.
        if (std::find(verdict_.reasons.begin(), verdict_.reasons.end(), reason) == verdict_.reasons.end())
            verdict_.reasons.push_back(reason);
        // Set even when the reason was already listed, so any call leaves the verdict not ready.
        verdict_.ready = false;
    }

private:
    TargetVerdict& verdict_;
};

// One key derivation, `what` naming what it protects, as each target takes it.
void judge_derivation(Target target, const EncryptionInfo& encryption, const std::string& what, Reasons& reasons)
{
    // Begins the messages below, for example "RC2-40-CBC on the certificates".
    const std::string scheme = encryption.cipher + " on " + what;
    const auto over = [&](std::int64_t most) {
        // The limit itself passes: with 600,000, a count of 600,000 is taken and 600,001 is not. A
        // negative count is always refused. scrypt is left out because its cost is not an
        // iteration count.
        if (encryption.kdf != "scrypt" && (encryption.iterations < 0 || encryption.iterations > most))
            reasons.add(iterations_text(encryption.iterations) + " for " + what + ", above " + group_thousands(most));
    };
    switch (target) {
    case Target::windows_legacy:
    case Target::java8:
    case Target::macos:
    case Target::ios:
    case Target::android:
        // These five share the demand on the scheme; only the two below add a cap on iterations,
        // so macos, ios and android are not judged by the count.
        if (!is_old_standard(encryption))
            reasons.add(scheme + ", where only 3DES or RC2-40 under the PKCS#12 scheme is read");
        if (target == Target::windows_legacy)
            over(600'000);
        if (target == Target::java8)
            over(5'000'000);
        return;
    case Target::windows:
        // Either the old schemes, or PBES2 with all of its conditions met together. AES-256-CBC
        // with PBKDF2 and hmacWithSHA256 passes; the same with hmacWithSHA512 is refused.
        if (!is_old_standard(encryption) &&
            !(is_pbes2(encryption) && encryption.kdf == "PBKDF2" && is_aes_cbc(encryption) &&
              (encryption.prf == "hmacWithSHA256" || encryption.prf == "hmacWithSHA1")))
            reasons.add(scheme + ", where 3DES, RC2-40 or PBES2 with AES-CBC and HMAC-SHA-1 or HMAC-SHA-256 is read");
        over(600'000);
        return;
    case Target::java:
        // The cipher is not judged for java, only how the key is derived and how often it
        // iterates.
        if (encryption.kdf == "scrypt")
            reasons.add(scheme + " with scrypt, where Java derives keys with PBKDF2 or the PKCS#12 scheme");
        over(5'000'000);
        return;
    case Target::azure_app_service:
        // Narrower than is_old_standard(): RC2-40 is refused here, and so is triple DES under
        // PBES2.
        if (!(is_pkcs12_pbe(encryption) && encryption.cipher == "DES-EDE3-CBC"))
            reasons.add(scheme + ", where triple DES is asked for");
        return;
    case Target::fips:
        // One sentence covers all the conditions, with the PKCS#12 derivation named when that is
        // the cause.
        if (!is_pbes2(encryption) || encryption.kdf != "PBKDF2" || !is_aes(encryption) || !is_sha2_prf(encryption.prf))
            reasons.add(scheme + (is_pkcs12_pbe(encryption) ? " with the PKCS#12 key derivation" : "") +
                        ", where PBES2 with PBKDF2, HMAC-SHA-2 and AES is asked for");
        // Checked apart from the scheme, so one derivation can give two reasons. A salt of 16
        // bytes passes, one of 15 does not.
        if (encryption.salt_length < 16)
            reasons.add(std::to_string(encryption.salt_length) + "-byte salt for " + what + ", below 16");
        return;
    case Target::dotnet:
    case Target::aws_acm:
    case Target::openssl3: return;  // judged by the findings, or not by the protection at all
    }
}

void judge_mac(Target target, const std::optional<MacInfo>& mac, Reasons& reasons)
{
    // A missing MAC is a reason for these two targets only; for the others it passes without a
    // word. Returning here is also what allows the dereferences below.
    if (!mac) {
        if (target == Target::fips || target == Target::azure_app_service)
            reasons.add("no integrity MAC");
        return;
    }
    // Reads as "SHA256 PBMAC1 MAC" or "SHA256 MAC", so the messages tell the two kinds apart even
    // where the digest is the same.
    const std::string digest = mac->digest + (is_pbmac1(*mac) ? " PBMAC1 MAC" : " MAC");
    const auto over = [&](std::int64_t most) {
        // As for the derivations, the limit itself passes and a negative count does not.
        if (mac->iterations < 0 || mac->iterations > most)
            reasons.add(iterations_text(mac->iterations) + " for the MAC, above " + group_thousands(most));
    };
    switch (target) {
    case Target::windows_legacy:
    case Target::java8:
    case Target::macos:
    case Target::ios:
    case Target::android:
    case Target::azure_app_service:
        // PBMAC1 is refused whatever its digest, so a PBMAC1 MAC over SHA1 does not pass for a
        // classic SHA-1 one.
        if (is_pbmac1(*mac) || mac->digest != "SHA1")
            reasons.add(digest + ", where only a SHA-1 MAC is read");
        // A reason of its own beside the digest: an 8-byte salt passes, while a 16-byte salt is
        // refused even with a SHA-1 MAC.
        if ((target == Target::macos || target == Target::ios) && mac->salt_length > 8)
            reasons.add(std::to_string(mac->salt_length) + "-byte MAC salt, above 8");
        if (target == Target::windows_legacy)
            over(600'000);
        if (target == Target::java8)
            over(5'000'000);
        return;
    case Target::windows:
        // Takes the two classic digests; SHA384 or SHA512 is refused, as is any PBMAC1.
        if (is_pbmac1(*mac) || (mac->digest != "SHA1" && mac->digest != "SHA256"))
            reasons.add(digest + ", where a SHA-1 or SHA-256 MAC is read");
        over(600'000);
        return;
    case Target::java:
        // Every classic digest passes here, unlike for java8, which is judged with the old readers
        // above.
        if (is_pbmac1(*mac))
            reasons.add(digest + ", which is not read");
        over(5'000'000);
        return;
    case Target::fips:
        // The reverse of the other targets: the classic MAC is what is refused, since its key
        // comes from the PKCS#12 derivation.
        if (!is_pbmac1(*mac))
            reasons.add(digest + " with the PKCS#12 key derivation, where PBMAC1 is asked for");
        if (mac->salt_length < 16)
            reasons.add(std::to_string(mac->salt_length) + "-byte MAC salt, below 16");
        return;
    case Target::dotnet:
    case Target::aws_acm:
    case Target::openssl3: return;
    }
}

// The cast matters where char is signed, because bytes from 0x80 on would be negative and pass the
// comparison. An empty password counts as ASCII; a UTF-8 "é", the bytes 0xC3 0xA9, does not.
bool is_ascii(const SecretBytes& password)
{
    return std::all_of(password.data(), password.data() + password.size(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The reasons of findings that are a target's verdict: beyond-dotnet-limits for dotnet, needs-legacy-provider for
// openssl3.
void add_finding_reasons(const BundleAudit& audit, Finding finding, Reasons& reasons)
{
    // Splits the finding's detail back into single reasons, so that Reasons can drop repeats one
    // by one.
    for (const FindingReport& report : audit.findings) {
        if (report.finding != finding)
            continue;
        std::size_t start = 0;
        const std::string& detail = report.detail;
        while (start < detail.size()) {
            // Without a further separator, find returns npos and min brings it back to the end of
            // the text. For "a; b" the pieces are 0 to 1 and 3 to 4.
            const std::size_t end = std::min(detail.find("; ", start), detail.size());
            reasons.add(detail.substr(start, end - start) +
                        (finding == Finding::needs_legacy_provider ? " of the legacy provider" : ""));
            // Skips the two characters of the separator. After the last piece this lies beyond the
            // end, which ends the loop.
            start = end + 2;
        }
        // The detail lists only some of the entries when `more` is above 0; this says how many
        // were left out.
        if (report.more > 0)
            reasons.add("and " + group_thousands(static_cast<std::int64_t>(report.more)) + " more");
        // A finding without detail still has to make the bundle not ready, so its name serves as
        // the reason.
        if (detail.empty())
            reasons.add(std::string(finding_name(finding)));
    }
}

}  // namespace

std::string_view sureness_name(Sureness sureness)
{
    switch (sureness) {
    case Sureness::documented: return "documented";
    case Sureness::measured: return "measured";
    case Sureness::reported: return "reported";
    case Sureness::chosen: return "chosen";
    }
    // Reached only by a value that is none of the enumerators.
    return "chosen";
}

std::span<const TargetRule> target_rules()
{
    // The table is constant and lives as long as the program, so callers may keep the span and the
    // texts in it.
    return rules;
}

const TargetRule& rule_of(Target target)
{
    // Uses the enumerator's value as the index, so the rows must stand in the order Target
    // declares them. A new target needs its row at the matching position and a larger array size;
    // a misplaced row would give one target another's name and protection.
    return rules[static_cast<std::size_t>(target)];
}

std::string_view target_name(Target target)
{
    return rule_of(target).name;
}

// Compares exactly, so "Java" does not find "java"; an unknown name gives an absent result, not an
// error. It returns the row's own `target` field and does not depend on the row's position.
std::optional<Target> target_named(std::string_view name)
{
    for (const TargetRule& rule : rules) {
        if (rule.name == name)
            return rule.target;
    }
    return std::nullopt;
}

Pkcs12Protection protection_for(Target target)
{
    // What conversion_for() writes with. It must satisfy judge_derivation() and judge_mac() for
    // the same target, or every bundle made for it would be refused after the work.
    return rule_of(target).writes;
}

// Called with the contents alone before a bundle is made, and by assess() on a finished audit. A
// rule added here therefore takes effect at both points for targets other than dotnet, for which
// assess() relies on a finding.
TargetVerdict assess_contents(Target target, std::span<const KeyInfo> keys, std::size_t key_count,
                              std::size_t certificate_count, const std::optional<SecretBytes>& password)
{
    // Starts out ready, and only a reason changes that, so a target without a matching case
    // accepts the contents.
    TargetVerdict verdict{target, true, {}};
    Reasons reasons(verdict);
    switch (target) {
    case Target::java:
    case Target::java8:
        // An absent password passes; only one that is present and has a byte of 0x80 or more is
        // refused.
        if (password && !is_ascii(*password))
            reasons.add("a password beyond ASCII, which Java takes as wrong");
        break;
    case Target::windows_legacy:
    case Target::windows:
    case Target::dotnet:
        // .NET 10's loader refuses every bundle whose key is Ed25519 or Ed448 ("a certificate referenced a private
        // key which was already referenced, or could not be loaded"), and Windows' own import has no such keys.
        if (!keys.empty() && (keys.front().algorithm == "ED25519" || keys.front().algorithm == "ED448"))
            reasons.add("an " + keys.front().algorithm + " key, which Windows and .NET do not load");
        // The Windows targets share only the check of the key's kind; the counts below are
        // dotnet's alone.
        if (target != Target::dotnet)
            break;
        // The limit itself passes, and the two counts are judged apart, so a bundle over both gets
        // two reasons.
        if (key_count > dotnet_most_keys)
            reasons.add(count_of(static_cast<std::int64_t>(key_count), "private key", "private keys") + " (at most " +
                        std::to_string(dotnet_most_keys) + ")");
        if (certificate_count > dotnet_most_certificates)
            reasons.add(count_of(static_cast<std::int64_t>(certificate_count), "certificate", "certificates") +
                        " (at most " + std::to_string(dotnet_most_certificates) + ")");
        break;
    case Target::azure_app_service:
        // An empty algorithm means the key's kind is not known, and nothing is held against it.
        // That differs from the text "unknown", which is not "RSA" and is refused.
        if (!keys.empty() && !keys.front().algorithm.empty()) {
            const KeyInfo& key = keys.front();
            if (key.algorithm != "RSA")
                reasons.add("an " + key.algorithm + " key, where an RSA key of at least 2,048 bits is asked for");
            else if (key.bits > 0 && key.bits < 2048)
                reasons.add("an RSA key of " + group_thousands(key.bits) + " bits, below 2,048");
        }
        break;
    case Target::aws_acm:
        if (!keys.empty() && !keys.front().algorithm.empty()) {
            const KeyInfo& key = keys.front();
            // Both ends are included, so 1,024 and 4,096 bits pass. Unlike the rule above, a size
            // of 0 does not pass.
            const bool rsa = key.algorithm == "RSA" && key.bits >= 1024 && key.bits <= 4096;
            // The groups carry OpenSSL's names, where prime256v1 is P-256.
            const bool ec = key.algorithm == "EC" &&
                            (key.group == "prime256v1" || key.group == "secp384r1" || key.group == "secp521r1");
            if (!rsa && !ec) {
                std::string kind = key.algorithm.empty() ? std::string("a key of an unknown kind") : key.algorithm;
                // A curve is named by its group and other keys by their size, as in "EC on
                // secp256k1" or "RSA of 8,192 bits".
                if (key.algorithm == "EC")
                    kind += " on " + (key.group.empty() ? std::string("an unnamed curve") : key.group);
                else if (key.bits > 0)
                    kind += " of " + group_thousands(key.bits) + " bits";
                reasons.add(kind + ", where RSA of 1,024 to 4,096 bits or EC on P-256, P-384 or P-521 is asked for");
            }
        }
        break;
    // Here macos, ios, android, fips and openssl3 ask nothing of the contents; their rules are
    // about protection.
    default: break;
    }
    return verdict;
}

TargetVerdict assess(Target target, const BundleAudit& audit, const std::optional<SecretBytes>& password)
{
    TargetVerdict verdict{target, true, {}};
    Reasons reasons(verdict);
    // Without a structure there is nothing further to judge, and the remaining checks would add
    // reasons drawn from empty fields.
    if (!audit.structure_read) {
        reasons.add("the bundle could not be read");
        return verdict;
    }
    // Does not return: the MAC and the derivations can still be judged for a bundle that was not
    // opened, and their reasons tell the user more. When both findings are present, the limits are
    // named.
    if (audit.has(Finding::unreadable) || audit.has(Finding::too_costly))
        reasons.add(audit.has(Finding::too_costly) ? "the bundle was not opened: beyond the limits"
                                                   : "the bundle could not be opened");
    judge_mac(target, audit.protection.mac, reasons);
    // A part without encryption gives no reason of its own, but the keys inside it carry their own
    // encryption and are judged all the same.
    for (const PartProtection& part : audit.protection.parts) {
        if (part.encryption)
            judge_derivation(target, *part.encryption, "the certificates", reasons);
        for (const PartProtection::KeyEncryption& key : part.key_encryptions)
            judge_derivation(target, key.scheme, "the private key", reasons);
    }
    // For these two targets judge_derivation() and judge_mac() return without a reason, so their
    // verdict on the protection comes from the audit's findings.
    if (target == Target::dotnet)
        add_finding_reasons(audit, Finding::beyond_dotnet_limits, reasons);
    if (target == Target::openssl3)
        add_finding_reasons(audit, Finding::needs_legacy_provider, reasons);
    if (target == Target::azure_app_service && audit.chain_complete == false)
        reasons.add("the chain to the root is not all in the bundle");
    // Asks for `opened` because a count of 0 in a bundle that stayed closed does not show that the
    // key is missing.
    if (target == Target::aws_acm && audit.opened && audit.key_count == 0)
        reasons.add("no private key");
    if ((target == Target::aws_acm || target == Target::azure_app_service) && audit.has(Finding::expired))
        reasons.add("an expired certificate");
    // The counts dotnet asks about are in beyond-dotnet-limits already.
    if (target != Target::dotnet) {
        // Judged into a verdict of its own, then added one by one, so repeats are dropped and any
        // reason also makes this verdict not ready.
        const TargetVerdict contents =
            assess_contents(target, audit.keys, audit.key_count, audit.certificate_count, password);
        for (const std::string& reason : contents.reasons)
            reasons.add(reason);
    }
    return verdict;
}

}  // namespace pfx::audit
