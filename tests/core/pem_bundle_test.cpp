#include <gtest/gtest.h>

#include <set>

#include "files/file_io.h"
#include "fixtures.h"
#include "pem/pem_bundle.h"
#include "pkcs12/pfx_open.h"

namespace pfx {
namespace {

using test::KeyType;

TEST(PemBundle, KeyThenCertificateThenAdditionalCertificatesInOrder)
{
    for (KeyType type : {KeyType::rsa, KeyType::ec_p256, KeyType::ed25519}) {
        PfxContents contents;
        contents.private_key = test::make_key(type);
        contents.certificate = test::make_certificate("leaf", contents.private_key.get());
        const EvpPkeyPtr other_key = test::make_key(KeyType::ec_p256);
        const X509Ptr first = test::make_certificate("first", other_key.get());
        const X509Ptr second = test::make_certificate("second", other_key.get());
        contents.additional_certificates.push_back(CarriedCertificate::copy_of(first.get()));
        contents.additional_certificates.push_back(CarriedCertificate::copy_of(second.get()));

        const SecretBytes pem = pem_bundle(contents);

        const std::string expected = test::key_pem(contents.private_key.get()) +
                                     test::certificate_pem(contents.certificate.get()) +
                                     test::certificate_pem(first.get()) + test::certificate_pem(second.get());
        EXPECT_EQ(pem.view(), expected);
        EXPECT_TRUE(pem.view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
    }
}

// Certificate blocks are written here rather than by OpenSSL's PEM encoder: they must be its bytes exactly, for
// every length of certificate (each remainder of a 48-byte base64 line, a whole last line among them). The issuer
// signs with Ed25519, whose signatures have one length, so a certificate's length follows from its subject's alone,
// and the subject grows one byte at a time: a common name holds at most 64 characters, so past 64 bytes some of
// them are the two-byte "é". Any serial number moves the lengths by a byte at most, which the range absorbs.
TEST(PemBundle, CertificateBlocksAreOpenSslsForEveryLineRemainder)
{
    const test::KeyAndChain& chain = test::key_and_chain();
    const EvpPkeyPtr issuer_key = test::make_key(KeyType::ed25519);
    const X509Ptr issuer = test::make_certificate("Ed25519 CA", issuer_key.get());
    PfxContents contents;
    contents.private_key = up_ref(chain.key.get());
    std::string expected = test::key_pem(chain.key.get());
    std::set<int> remainders;
    for (std::size_t name_bytes = 1; remainders.size() < 48; ++name_bytes) {
        ASSERT_LE(name_bytes, 127u) << "the lengths reached only " << remainders.size() << " remainders";
        const std::size_t two_byte = name_bytes > 64 ? name_bytes - 64 : 0;
        std::string name(name_bytes - 2 * two_byte, 'n');
        for (std::size_t index = 0; index < two_byte; ++index)
            name += "\xC3\xA9";
        X509Ptr certificate = test::make_certificate(name, chain.key.get(), issuer.get(), issuer_key.get());
        remainders.insert(i2d_X509(certificate.get(), nullptr) % 48);
        expected += test::certificate_pem(certificate.get());
        contents.additional_certificates.push_back(CarriedCertificate::copy_of(certificate.get()));
    }
    EXPECT_EQ(pem_bundle(contents).view(), expected);
}

TEST(PemBundle, KeyAloneGivesTheKeyBlockAlone)
{
    PfxContents contents;
    contents.private_key = test::make_key(KeyType::ec_p256);
    EXPECT_EQ(pem_bundle(contents).view(), test::key_pem(contents.private_key.get()));
}

TEST(PemBundle, KeyFromAProtectedBundleIsWrittenUnencrypted)
{
    const EvpPkeyPtr key = test::make_key(KeyType::rsa);
    test::BundleRecipe recipe;
    recipe.key = key.get();
    const std::string der = test::make_bundle(recipe);
    const PfxContents contents = open_pfx(test::as_bytes(der), SecretBytes("secret"));

    const SecretBytes pem = pem_bundle(contents);
    EXPECT_EQ(pem.view(), test::key_pem(key.get()));
    EXPECT_EQ(pem.view().find("ENCRYPTED"), std::string_view::npos);
}

TEST(PemBundle, RefusesContentsWithoutKey)
{
    EXPECT_THROW(pem_bundle(PfxContents{}), OpenSslError);
}

}  // namespace
}  // namespace pfx
