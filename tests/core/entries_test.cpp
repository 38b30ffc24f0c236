// Everything a bundle holds is accounted for: what the conversions take, what they cannot carry, and what the
// description lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "pipeline/conversion.h"
#include "pkcs12/pfx_inspect.h"
#include "pkcs12/pfx_open.h"

namespace pfx {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Optional;

using test::keystore;

TEST(Entries, OpeningTakesTheFirstKeyAndCountsTheRest)
{
    const PfxContents contents = open_pfx(test::as_bytes(keystore().der), SecretBytes("secret"));
    EXPECT_TRUE(test::same_key(contents.private_key.get(), test::key_and_chain().key.get()));
    EXPECT_TRUE(test::same_certificate(contents.certificate.get(), test::key_and_chain().leaf.get()));
    EXPECT_EQ(contents.additional_certificates.size(), 2u);
    EXPECT_EQ(contents.uncarried.further_keys, 1);
    EXPECT_EQ(contents.uncarried.secrets, 1);
    EXPECT_EQ(contents.uncarried.trusted_certificates, 1);
    EXPECT_EQ(contents.uncarried.describe(false), "a second private key and 1 secret-key entry");
}

// Nothing is lost without a word: the upgrade, which would drop the second key, the secret and the trust mark,
// is refused and writes nothing; the PEM keeps the first key and every certificate.
TEST(Entries, AnUpgradeThatWouldLoseEntriesIsRefused)
{
    const PfxContents contents = open_pfx(test::as_bytes(keystore().der), SecretBytes("secret"));
    const std::filesystem::path folder = test::temporary_directory();
    const ConversionOutcome upgrade = convert(upgrade_conversion, contents, SecretBytes("secret"), folder / "new.pfx");
    EXPECT_EQ(upgrade.kind, ConversionOutcome::Kind::failed);
    EXPECT_EQ(upgrade.detail, "the bundle also holds a second private key, 1 secret-key entry and 1 "
                              "trusted-certificate entry, which the new file would not carry; nothing was written");
    EXPECT_FALSE(std::filesystem::exists(folder / "new.pfx"));

    const ConversionOutcome pem = convert(pem_conversion, contents, SecretBytes("secret"), folder / "out.pem");
    EXPECT_EQ(pem.kind, ConversionOutcome::Kind::succeeded) << pem.detail;
}

TEST(Inspect, ListsEveryEntryWithItsNamesAsTheBundleHoldsThem)
{
    const PfxReport report = inspect_pfx(test::as_bytes(keystore().der), SecretBytes("secret"));
    ASSERT_EQ(report.keys.size(), 2u);
    EXPECT_EQ(report.keys[0].algorithm, "RSA");
    EXPECT_EQ(report.keys[1].algorithm, "EC");
    EXPECT_EQ(report.keys[1].bits, 256);
    // A character outside the BMP, as a surrogate pair; a NUL kept like any other character, for keys and
    // certificates alike.
    EXPECT_THAT(report.keys[0].friendly_name, Optional(std::string("first\xF0\x9F\x94\x91")));
    EXPECT_THAT(report.keys[1].friendly_name, Optional(std::string("sec\0ond", 7)));

    ASSERT_EQ(report.certificates.size(), 3u);
    EXPECT_TRUE(report.certificates[0].is_key_certificate);
    EXPECT_THAT(report.certificates[0].friendly_name, Optional(std::string("first\xF0\x9F\x94\x91")));
    EXPECT_THAT(report.certificates[1].friendly_name, Optional(std::string("sec\0ond", 7)));
    // Subjects are text: RFC 2253 order, letters outside ASCII as UTF-8.
    EXPECT_EQ(report.certificates[1].subject, "CN=T\xC3\xABst");
    EXPECT_TRUE(report.certificates[2].java_trusted);
    EXPECT_THAT(report.certificates[2].friendly_name, Optional(HasSubstr("\x1b]0;owned\x07")));

    ASSERT_EQ(report.others.size(), 1u);
    EXPECT_EQ(report.others[0].kind, "secret");
    EXPECT_THAT(report.others[0].friendly_name, Optional(std::string("aes key")));
}

struct FindingsCase {
    const char* name;
    test::BundleSpec recipe;
    std::vector<std::string> findings;
};

void PrintTo(const FindingsCase& findings_case, std::ostream* os)
{
    *os << findings_case.name;
}

class Findings : public testing::TestWithParam<FindingsCase> {};

// One finding per kind of outdated protection, whatever the number of parts that share it.
TEST_P(Findings, OnePerKind)
{
    const FindingsCase& findings_case = GetParam();
    const PfxReport report = inspect_pfx(test::as_bytes(test::make_bundle(findings_case.recipe)),
                                         findings_case.recipe.password
                                             ? std::optional<SecretBytes>(SecretBytes(*findings_case.recipe.password))
                                             : std::nullopt);
    EXPECT_EQ(report.legacy_findings, findings_case.findings);
}

test::BundleSpec recipe(auto change)
{
    test::BundleSpec made = test::key_and_chain().bundle();
    change(made);
    return made;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Findings,
    testing::Values(
        FindingsCase{"modern", recipe([](test::BundleSpec& s) { s.iterations = 10'000; }), {}},
        FindingsCase{"windows_legacy_export", recipe([](test::BundleSpec& s) {
                         s.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
                         s.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
                         s.mac_digest = "SHA1";
                         s.iterations = 2000;
                     }),
                     {"the integrity MAC: SHA1, only 2000 iterations",
                      "the encrypted certificates: legacy cipher RC2-40-CBC, key derivation with SHA1, only 2000 "
                      "iterations",
                      "the private key: legacy cipher DES-EDE3-CBC, key derivation with SHA1, only 2000 iterations"}},
        FindingsCase{"one_iteration", recipe([](test::BundleSpec& s) { s.iterations = 1; }),
                     {"the integrity MAC: only 1 iteration", "the encrypted certificates: only 1 iteration",
                      "the private key: only 1 iteration"}},
        FindingsCase{"unprotected", recipe([](test::BundleSpec& s) {
                         s.password.reset();
                         s.with_mac = false;
                         s.key_cipher = -1;
                         s.certificate_cipher = -1;
                     }),
                     {"the bundle carries no integrity MAC", "the private key is stored without encryption"}}),
    [](const testing::TestParamInfo<FindingsCase>& info) { return std::string(info.param.name); });
// clang-format on

// certtool's shape: each certificate in an encrypted part of its own, all with the same outdated scheme, gives
// one finding that counts the parts.
TEST(Findings, PartsThatShareAProblemShareAFinding)
{
    std::vector<test::PartSpec> parts;
    parts.emplace_back().bags.push_back(test::shrouded_key_bag(test::key_and_chain().key.get(), "secret"));
    for (X509* certificate : {test::key_and_chain().leaf.get(), test::key_and_chain().intermediate.get(),
                              test::key_and_chain().root.get()}) {
        test::PartSpec& part = parts.emplace_back();
        part.cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
        part.iterations = 1000;
        part.bags.push_back(test::certificate_bag(certificate));
    }
    const PfxReport report = inspect_pfx(test::as_bytes(test::make_bundle_of(std::move(parts))), SecretBytes("secret"));
    EXPECT_THAT(report.legacy_findings,
                ElementsAre("the integrity MAC: only 1024 iterations",
                            "the encrypted certificates (3 parts): legacy cipher RC2-40-CBC, key derivation with "
                            "SHA1, only 1000 iterations",
                            "the private key: only 1024 iterations"));
}

}  // namespace
}  // namespace pfx
