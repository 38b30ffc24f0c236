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

}  // namespace
}  // namespace pfx
