// The import targets: their names, what is written for each, and each rule judged just inside and just outside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audit/targets.h"

namespace pfx::audit {
namespace {

using testing::HasSubstr;

// Exercises the import rules on audits put together by hand, so no bundle is parsed here. The
// small builders fill in encryption, MAC and key details, opened() joins them into a complete
// audit, and with_key() or with_finding() changes one aspect of it. The table pairs such audits
// with a target and either no reason or a piece of the expected one, and the parameterised test
// passes them to assess(). The plain tests around it check the rule table itself and an audit that
// could not be read.
TEST(Targets, EveryRowNamedOnceAndFoundByItsName)
{
    // Equal sizes, together with each target finding a row that carries its own value, leave no
    // room for a spare row, provided all_targets lists no target twice.
    ASSERT_EQ(target_rules().size(), std::size(all_targets));
    for (const Target target : all_targets) {
        EXPECT_EQ(rule_of(target).target, target);
        // The round trip through the name also catches two targets sharing one: the lookup can
        // return just one of them, so the other would fail here.
        EXPECT_EQ(target_named(target_name(target)), target);
        EXPECT_FALSE(rule_of(target).source.empty()) << target_name(target);
        EXPECT_FALSE(rule_of(target).asks.empty()) << target_name(target);
    }
    // A name that matches no target exactly gives nullopt, not a near match.
    EXPECT_EQ(target_named("Windows"), std::nullopt);
    EXPECT_EQ(protection_for(Target::windows_legacy).encryption, compatible_protection.encryption);
    EXPECT_EQ(protection_for(Target::windows_legacy).mac_digest, NID_sha1);
    EXPECT_EQ(protection_for(Target::windows).encryption, NID_aes_256_cbc);
    // 16 bytes is also the least the fips rule accepts: the fips_short_salt case is refused at 15.
    // What is written for a target has to pass that target's own rule.
    EXPECT_EQ(protection_for(Target::fips).encryption_salt_length, 16);
}

// Shared base of pbes2() and pkcs12_pbe(). Fields not named here keep the defaults of
// EncryptionInfo.
EncryptionInfo scheme(const char* name, const char* cipher, const char* kdf, const char* prf, std::int64_t iterations,
                      int salt)
{
    EncryptionInfo encryption;
    encryption.scheme = name;
    encryption.cipher = cipher;
    encryption.kdf = kdf;
    encryption.prf = prf;
    encryption.iterations = iterations;
    encryption.salt_length = salt;
    return encryption;
}

// The defaults suit the fips target, so a case overrides just the value it puts over the edge.
// Cases about something else often pass 1 iteration, which keeps the count far from the upper
// limits.
EncryptionInfo pbes2(std::int64_t iterations, const char* cipher = "AES-256-CBC", int salt = 16)
{
    return scheme("PBES2", cipher, "PBKDF2", "hmacWithSHA256", iterations, salt);
}

// Takes only the cipher and the count; the 8-byte salt and the SHA1-based derivation are the same
// for each caller.
EncryptionInfo pkcs12_pbe(const char* cipher, std::int64_t iterations)
{
    return scheme("pbeWithSHA1And3-KeyTripleDES-CBC", cipher, "PKCS#12 KDF", "SHA1", iterations, 8);
}

// Without a name the key has no friendly name at all, which java_no_alias_still_imports relies on.
// The group matters for EC keys and stays empty for the others.
KeyInfo key(const char* algorithm, int bits, const char* group = "", std::optional<std::string> name = std::nullopt)
{
    KeyInfo info;
    info.algorithm = algorithm;
    info.bits = bits;
    info.group = group;
    info.friendly_name = std::move(name);
    return info;
}

// An opened bundle with one encrypted part of certificates and a shrouded RSA key of 2,048 bits.
BundleAudit opened(std::optional<MacInfo> mac, EncryptionInfo certificates, EncryptionInfo key_scheme)
{
    // Certificates and key get separate schemes so that a case can push one over a limit and leave
    // the other inside. With java_5000001 the certificates have 1 iteration and the key 5,000,001,
    // and the reason must name the private key.
    BundleAudit audit;
    audit.structure_read = true;
    audit.opened = true;
    audit.protection.mac = std::move(mac);
    PartProtection encrypted;
    encrypted.kind = PartKind::encrypted;
    encrypted.encryption = certificates;
    encrypted.opened = true;
    PartProtection data;
    data.kind = PartKind::data;
    data.opened = true;
    data.shrouded_keys = 1;
    data.key_encryptions.push_back({key_scheme, 1});
    audit.protection.parts = {encrypted, data};
    audit.keys.push_back(key("RSA", 2048, "", "friendlyname"));
    // Kept in step with the single entry in keys by hand; nothing computes it.
    audit.key_count = 1;
    audit.certificate_count = 1;
    audit.chain_complete = true;
    return audit;
}

// The default salt of 8 bytes is the most the macos rule takes: macos_long_mac_salt passes 20 and
// is refused as above 8.
MacInfo classic_mac(const char* digest, std::int64_t iterations, int salt = 8)
{
    MacInfo mac;
    mac.digest = digest;
    mac.iterations = iterations;
    mac.salt_length = salt;
    return mac;
}

// Differs from a classic MAC only in the two fields set below. The fips_classic_mac case has the
// same digest, count and 16-byte salt without them, and is refused for lacking PBMAC1.
MacInfo pbmac1(int salt)
{
    MacInfo mac = classic_mac("SHA256", 2048, salt);
    mac.pbkdf2_prf = "hmacWithSHA256";
    mac.key_length = 32;
    return mac;
}

// One row of the table. GoogleTest builds the test's name from the name field, so it must be
// unique and hold only letters, digits and underscores.
struct Case {
    const char* name;
    Target target;
    BundleAudit audit;
    std::optional<std::string> password;
    const char* reason;  // null: ready
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class Edges : public testing::TestWithParam<Case> {};

TEST_P(Edges, ReadyJustInsideRefusedJustOutside)
{
    const Case& c = GetParam();
    // An absent password stays nullopt and is not turned into an empty one, since those are
    // different inputs to assess().
    const std::optional<SecretBytes> password =
        c.password ? std::optional<SecretBytes>(SecretBytes(*c.password)) : std::nullopt;
    const TargetVerdict verdict = assess(c.target, c.audit, password);
    EXPECT_EQ(verdict.target, c.target);
    if (c.reason == nullptr) {
        EXPECT_TRUE(verdict.ready) << testing::PrintToString(verdict.reasons);
        EXPECT_TRUE(verdict.reasons.empty());
    } else {
        EXPECT_FALSE(verdict.ready);
        // Searches the printed form of the whole list, so the fragment may sit in whichever reason
        // holds it, and further reasons do not fail the case.
        EXPECT_THAT(testing::PrintToString(verdict.reasons), HasSubstr(c.reason));
    }
}

// 300,000 iterations lie under the 600,000 of the Windows targets and the 5,000,000 of java, so a
// case using these constants there meets its limit elsewhere.
const MacInfo sha256_mac = classic_mac("SHA256", 300'000);
const MacInfo sha1_mac = classic_mac("SHA1", 300'000);
const EncryptionInfo triple_des = pkcs12_pbe("DES-EDE3-CBC", 300'000);

// Replaces the key instead of adding one, so the key_count of 1 set by opened() still holds.
BundleAudit with_key(BundleAudit audit, KeyInfo only)
{
    audit.keys = {std::move(only)};
    return audit;
}

// The rest of the audit is left alone: for dotnet_is_the_finding, certificate_count still says 1,
// so a reason about 201 certificates can only come from the finding's detail.
BundleAudit with_finding(BundleAudit audit, Finding finding, const std::string& detail)
{
    add_finding(audit.findings, finding, detail);
    return audit;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, Edges, testing::Values(
    Case{"windows_legacy_3des", Target::windows_legacy, opened(sha1_mac, triple_des, triple_des), "secret", nullptr},
    Case{"windows_legacy_aes", Target::windows_legacy, opened(sha1_mac, pbes2(300'000), triple_des), "secret",
         "AES-256-CBC on the certificates"},
    Case{"windows_legacy_sha256_mac", Target::windows_legacy, opened(sha256_mac, triple_des, triple_des), "secret",
         "SHA256 MAC"},
    Case{"windows_legacy_600000", Target::windows_legacy,
         opened(classic_mac("SHA1", 600'000), pkcs12_pbe("RC2-40-CBC", 600'000), triple_des), "secret", nullptr},
    Case{"windows_legacy_600001", Target::windows_legacy,
         opened(sha1_mac, pkcs12_pbe("DES-EDE3-CBC", 600'001), triple_des), "secret",
         "600,001 iterations for the certificates, above 600,000"},
    Case{"windows_aes", Target::windows, opened(sha256_mac, pbes2(600'000), pbes2(600'000)), "secret", nullptr},
    Case{"windows_mac_600001", Target::windows, opened(classic_mac("SHA256", 600'001), pbes2(1), pbes2(1)), "secret",
         "600,001 iterations for the MAC"},
    Case{"windows_sha512_mac", Target::windows, opened(classic_mac("SHA512", 2048), pbes2(2048), pbes2(2048)),
         "secret", "SHA512 MAC"},
    Case{"java_5000000", Target::java, opened(classic_mac("SHA256", 5'000'000), pbes2(5'000'000), pbes2(1)),
         "secret", nullptr},
    Case{"java_5000001", Target::java, opened(sha256_mac, pbes2(1), pbes2(5'000'001)), "secret",
         "5,000,001 iterations for the private key"},
    Case{"java_non_ascii_password", Target::java, opened(sha256_mac, pbes2(1), pbes2(1)), "p\xC3\xA4sswort",
         "a password beyond ASCII"},
    Case{"java_no_alias_still_imports", Target::java,
         with_key(opened(sha256_mac, pbes2(1), pbes2(1)), key("RSA", 2048)), "secret", nullptr},
    Case{"java8_pbes2", Target::java8, opened(sha1_mac, triple_des, pbes2(1)), "secret",
         "AES-256-CBC on the private key"},
    Case{"macos_3des", Target::macos, opened(sha1_mac, triple_des, triple_des), "secret", nullptr},
    Case{"macos_long_mac_salt", Target::macos, opened(classic_mac("SHA1", 2048, 20), triple_des, triple_des),
         "secret", "20-byte MAC salt, above 8"},
    Case{"android_aes", Target::android, opened(sha1_mac, pbes2(2048), triple_des), "secret", "AES-256-CBC"},
    Case{"azure_3des", Target::azure_app_service, opened(sha1_mac, triple_des, triple_des), "secret", nullptr},
    Case{"azure_rc2", Target::azure_app_service, opened(sha1_mac, pkcs12_pbe("RC2-40-CBC", 2048), triple_des),
         "secret", "RC2-40-CBC on the certificates, where triple DES"},
    Case{"azure_short_key", Target::azure_app_service,
         with_key(opened(sha1_mac, triple_des, triple_des), key("RSA", 1024)), "secret",
         "an RSA key of 1,024 bits"},
    Case{"aws_rsa_4096", Target::aws_acm,
         with_key(opened(sha256_mac, pbes2(1), pbes2(1)), key("RSA", 4096)), "secret", nullptr},
    Case{"aws_rsa_8192", Target::aws_acm,
         with_key(opened(sha256_mac, pbes2(1), pbes2(1)), key("RSA", 8192)), "secret",
         "RSA of 8,192 bits"},
    Case{"aws_p384", Target::aws_acm,
         with_key(opened(sha256_mac, pbes2(1), pbes2(1)), key("EC", 384, "secp384r1")),
         "secret", nullptr},
    Case{"aws_ed25519", Target::aws_acm,
         with_key(opened(sha256_mac, pbes2(1), pbes2(1)), key("ED25519", 253)), "secret",
         "ED25519 of 253 bits"},
    Case{"fips_pbmac1", Target::fips,
         opened(pbmac1(16),
                pbes2(2048), pbes2(2048)),
         "secret", nullptr},
    Case{"fips_classic_mac", Target::fips, opened(classic_mac("SHA256", 2048, 16), pbes2(2048), pbes2(2048)),
         "secret", "PBMAC1 is asked for"},
    Case{"fips_short_salt", Target::fips,
         opened(pbmac1(16),
                pbes2(2048, "AES-256-CBC", 15), pbes2(2048)),
         "secret", "15-byte salt for the certificates, below 16"},
    Case{"fips_3des", Target::fips, opened(sha256_mac, pbes2(1), triple_des), "secret",
         "DES-EDE3-CBC on the private key with the PKCS#12 key derivation"},
    Case{"dotnet_inside", Target::dotnet, opened(sha256_mac, pbes2(300'000), pbes2(300'000)), "secret", nullptr},
    Case{"dotnet_is_the_finding", Target::dotnet,
         with_finding(opened(sha256_mac, pbes2(1), pbes2(1)), Finding::beyond_dotnet_limits, "201 certificates (at "
                      "most 200)"),
         "secret", "201 certificates (at most 200)"},
    Case{"openssl3_is_the_finding", Target::openssl3,
         with_finding(opened(sha1_mac, pkcs12_pbe("RC2-40-CBC", 1), triple_des), Finding::needs_legacy_provider,
                      "RC2-40-CBC"),
         "secret", "RC2-40-CBC of the legacy provider"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
// clang-format on

TEST(Targets, ABundleThatCouldNotBeReadIsReadyNowhere)
{
    // Passing no password as well shows that the refusal needs nothing beyond the failed read.
    const BundleAudit unread = unreadable_bundle("it is not a PKCS#12 bundle");
    for (const Target target : all_targets)
        EXPECT_FALSE(assess(target, unread, std::nullopt).ready) << target_name(target);
}

}  // namespace
}  // namespace pfx::audit
