/*
 * Builds PKCS#12 bundles from recipes, feeds their bytes to open_pfx and checks what comes back or
 * how it fails. Two parameterised suites carry the tables: one pairs a recipe with the password
 * typed for it, the other pairs raw bytes with the kind of refusal expected. The plain tests cover
 * what a table does not: several key types, picking the key's certificate out of many, a bundle
 * without a key, extreme iteration counts and the OpenSSL error queue. Recipes hold bare pointers
 * to keys and certificates, so the owners must stay alive until the bundle has been made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/err.h>

#include "files/file_io.h"
#include "fixtures.h"
#include "pkcs12/pfx_open.h"

namespace pfx {
namespace {

using test::BundleRecipe;
using test::KeyType;

// Keeps an absent password apart from a typed one: nullopt stays nullopt, while text of whatever
// length becomes a SecretBytes. The tables rely on this to test opening with no password given.
std::optional<SecretBytes> password(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    return SecretBytes(*text);
}

// Handed out by reference, so the recipes in the tables and the expectations in the test bodies
// speak of the same key and certificates.
const test::KeyAndChain& chain()
{
    return test::key_and_chain();
}

// The recipe fixes how the bundle is protected and typed_password what the opener is given. They
// are set separately, so a case can type something the bundle was never made with.
struct OpenCase {
    const char* name;
    BundleRecipe recipe;
    std::optional<std::string> typed_password;
};

// googletest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would be shown as a dump of the struct's bytes.
void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << c.name;
}

class OpensBundle : public testing::TestWithParam<OpenCase> {};

TEST_P(OpensBundle, ReturnsKeyCertificateAndChainInOrder)
{
    // The parameters are only read here. The bundle is made anew in each case, and the string that
    // holds it is a temporary that ends with the next statement.
    const OpenCase& param = GetParam();
    const PfxContents contents =
        open_pfx(test::as_bytes(test::make_bundle(param.recipe)), password(param.typed_password));

    EXPECT_TRUE(test::same_key(contents.private_key.get(), chain().key.get()));
    EXPECT_TRUE(test::same_certificate(contents.certificate.get(), chain().leaf.get()));
    // An ASSERT, because the lines below index elements 0 and 1 and must not run on a shorter
    // list.
    ASSERT_EQ(contents.additional_certificates.size(), 2u);
    EXPECT_TRUE(test::same_certificate(contents.additional_certificates[0], chain().intermediate.get()));
    EXPECT_TRUE(test::same_certificate(contents.additional_certificates[1], chain().root.get()));
}

// Takes the recipe by value, so the change is made to a copy and each table row starts from the
// unaltered bundle. It lets a row state just what differs from chain().bundle().
BundleRecipe with(BundleRecipe recipe, auto change)
{
    change(recipe);
    return recipe;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Protections, OpensBundle,
    testing::Values(
        OpenCase{"modern_aes", chain().bundle(), "secret"},
        // What old Windows and OpenSSL exports use; RC2 needs the legacy provider.
        OpenCase{"legacy_rc2_3des", with(chain().bundle(), [](BundleRecipe& s) {
                     // Certificates and key are encrypted under separate schemes, so opening this
                     // one bundle takes both RC2 and triple DES.
                     s.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
                     s.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
                 }), "secret"},
        OpenCase{"no_password_at_all", with(chain().bundle(), [](BundleRecipe& s) { s.password.reset(); }),
                 std::nullopt},
        OpenCase{"no_mac_correct_password", with(chain().bundle(), [](BundleRecipe& s) { s.with_mac = false; }),
                 "secret"},
        OpenCase{"unencrypted_no_mac_any_password", with(chain().bundle(), [](BundleRecipe& s) {
                     // With neither a MAC nor encryption nothing in the bundle depends on the
                     // password, so whatever is typed must be accepted. Leaving either cipher or
                     // the MAC in place would make the password matter again.
                     s.with_mac = false;
                     s.key_cipher = -1;
                     s.certificate_cipher = -1;
                 }), "whatever was typed"},
        OpenCase{"unencrypted_no_mac_no_password", with(chain().bundle(), [](BundleRecipe& s) {
                     // The same bundle as in the row above, now opened with no password given:
                     // that must not be taken for a missing one.
                     s.with_mac = false;
                     s.key_cipher = -1;
                     s.certificate_cipher = -1;
                 }), std::nullopt},
        // "pässwörd" in UTF-8: each accented letter is two bytes.
        OpenCase{"utf8_password", with(chain().bundle(), [](BundleRecipe& s) { s.password = "p\xC3\xA4ssw\xC3\xB6rd"; }),
                 "p\xC3\xA4ssw\xC3\xB6rd"}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(OpenPfx, EveryKeyTypeOpens)
{
    for (KeyType type : {KeyType::rsa, KeyType::ec_p256, KeyType::ed25519}) {
        const EvpPkeyPtr key = test::make_key(type);
        const X509Ptr certificate = test::make_certificate("key type", key.get());
        // The password is left at the recipe's default, which has to open with "secret" below.
        // With no additional certificates set, the list that comes back must be empty.
        BundleRecipe recipe;
        recipe.key = key.get();
        recipe.certificate = certificate.get();
        const PfxContents contents = open_pfx(test::as_bytes(test::make_bundle(recipe)), SecretBytes("secret"));
        EXPECT_TRUE(test::same_key(contents.private_key.get(), key.get()));
        EXPECT_TRUE(test::same_certificate(contents.certificate.get(), certificate.get()));
        EXPECT_TRUE(contents.additional_certificates.empty());
    }
}

// The key's certificate is found by its public key wherever it sits, behind certificates of every kind of key,
// also of the same kind, and also when it gives the key in another encoding than the key's own (a compressed EC
// point); the others keep their order.
TEST(OpenPfx, FindsTheKeysCertificateBehindOthers)
{
    const EvpPkeyPtr rsa = test::make_key(KeyType::rsa);
    const EvpPkeyPtr ec = test::make_key(KeyType::ec_p256);
    const EvpPkeyPtr ed25519 = test::make_key(KeyType::ed25519);
    // The keys of these three are temporaries that end with each statement. That is enough, since
    // only the certificates go into the bundles.
    const X509Ptr rsa_other = test::make_certificate("rsa other", test::make_key(KeyType::rsa).get());
    const X509Ptr ec_other = test::make_certificate("ec other", test::make_key(KeyType::ec_p256).get());
    const X509Ptr ed_other = test::make_certificate("ed25519 other", test::make_key(KeyType::ed25519).get());
    // Changes a duplicate, so ec itself keeps its own point format. Both stand for the same P-256
    // point, written in 65 bytes uncompressed (a tag and two 32-byte coordinates) and in 33
    // compressed (a tag and one), so comparing bytes alone would miss the match.
    EvpPkeyPtr ec_compressed(EVP_PKEY_dup(ec.get()));
    ASSERT_TRUE(ec_compressed);
    ASSERT_EQ(
        EVP_PKEY_set_utf8_string_param(ec_compressed.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed"),
        1);
    // The key is borrowed from the pointers above, while the certificate is owned by the row.
    struct Case {
        const char* name;
        EVP_PKEY* key;
        X509Ptr certificate;
    };
    // clang-format off
    Case cases[] = {
        {"rsa", rsa.get(), test::make_certificate("rsa", rsa.get())},
        {"ec", ec.get(), test::make_certificate("ec", ec.get())},
        {"ec_compressed_point", ec.get(), test::make_certificate("ec compressed", ec_compressed.get())},
        {"ed25519", ed25519.get(), test::make_certificate("ed25519", ed25519.get())},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BundleRecipe recipe;
        recipe.key = c.key;
        // recipe.certificate stays unset and the match goes in last, at index 3 of four. The
        // opener has to take it out by its key, which leaves the three others at indexes 0 to 2 in
        // the order given here.
        recipe.additional_certificates = {rsa_other.get(), ec_other.get(), ed_other.get(), c.certificate.get()};
        const PfxContents contents = open_pfx(test::as_bytes(test::make_bundle(recipe)), SecretBytes("secret"));
        EXPECT_TRUE(test::same_certificate(contents.certificate.get(), c.certificate.get()));
        ASSERT_EQ(contents.additional_certificates.size(), 3u);
        EXPECT_TRUE(test::same_certificate(contents.additional_certificates[0], rsa_other.get()));
        EXPECT_TRUE(test::same_certificate(contents.additional_certificates[1], ec_other.get()));
        EXPECT_TRUE(test::same_certificate(contents.additional_certificates[2], ed_other.get()));
    }
}

TEST(OpenPfx, BundleWithoutKeyHandsEveryCertificateBackAsAdditional)
{
    // Clearing both the key and the leaf leaves the intermediate and the root, hence the two
    // expected below. With no key there is nothing to match, so neither may be promoted to
    // `certificate`.
    BundleRecipe recipe = chain().bundle();
    recipe.key = nullptr;
    recipe.certificate = nullptr;
    const PfxContents contents = open_pfx(test::as_bytes(test::make_bundle(recipe)), SecretBytes("secret"));
    EXPECT_FALSE(contents.private_key);
    EXPECT_FALSE(contents.certificate);
    ASSERT_EQ(contents.additional_certificates.size(), 2u);
    EXPECT_TRUE(test::same_certificate(contents.additional_certificates[0], chain().intermediate.get()));
}

// Holds finished bytes rather than a recipe, because some inputs are no bundle at all: PEM text,
// an empty file, a bundle cut short.
struct RejectCase {
    const char* name;
    std::string bytes;
    std::optional<std::string> typed_password;
    // True just where a MAC is present and refuses the password. Without a MAC a wrong password
    // shows up merely as failed decryption, which cannot be told from damaged data, so that row
    // expects false.
    bool reads_as_wrong_password;
};

void PrintTo(const RejectCase& c, std::ostream* os)
{
    *os << c.name;
}

class RejectsBundle : public testing::TestWithParam<RejectCase> {};

// The reader says whether the MAC refused the password, which the load step shows as "Invalid Password.", and
// always says why in OpenSSL's words.
TEST_P(RejectsBundle, WithDescriptionAndWhetherThePasswordIsWrong)
{
    const RejectCase& param = GetParam();
    // The matcher needs something it can call, so the opening is wrapped in a lambda and its
    // result discarded. One thrown object has to meet all the conditions together: the type, the
    // flag and the message.
    EXPECT_THAT([&] { static_cast<void>(open_pfx(test::as_bytes(param.bytes), password(param.typed_password))); },
                testing::Throws<Pkcs12Error>(testing::AllOf(
                    testing::Property(&Pkcs12Error::wrong_password, param.reads_as_wrong_password),
                    testing::Property(&Pkcs12Error::what,
                                      testing::HasSubstr(param.reads_as_wrong_password ? "mac verify failure" : "")),
                    testing::Property(&Pkcs12Error::what, testing::Not(testing::StrEq(""))))));
}

// Halves the bytes but leaves the outer DER header as it was, so the header promises more than is
// there: a 3000-byte bundle keeps 1500 bytes and still announces the full length.
std::string truncated(std::string bytes)
{
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Failures, RejectsBundle,
    testing::Values(
        RejectCase{"wrong_password", test::make_bundle(chain().bundle()), "Secret", true},
        RejectCase{"absent_password", test::make_bundle(chain().bundle()), std::nullopt, true},
        RejectCase{"no_mac_wrong_password",
                   test::make_bundle(with(chain().bundle(), [](BundleRecipe& s) { s.with_mac = false; })), "Secret",
                   false},
        RejectCase{"pem_text", test::certificate_pem(chain().leaf.get()), "secret",
                   false},
        RejectCase{"empty_file", std::string(), "secret", false},
        RejectCase{"truncated", truncated(test::make_bundle(chain().bundle())), "secret", false}),
    [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });
// clang-format on

// A bundle that names an absurd iteration count is refused before any key derivation starts.
TEST(OpenPfx, RefusesAbsurdIterationCountsBeforeDerivingAnything)
{
    BundleRecipe recipe = chain().bundle();
    // The same scheme that the branch without a MAC writes back below, so there the algorithm
    // stays and its parameters change.
    recipe.certificate_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    const std::string der = test::make_bundle(recipe);

    // Once in the MAC, once in the certificates' encryption of a bundle without a MAC.
    for (const bool in_mac : {true, false}) {
        // d2i_PKCS12 moves the cursor past what it reads, so each round needs a fresh one. Parsing
        // again from der also keeps the first round's edit out of the second.
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
        Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
        ASSERT_TRUE(p12);
        if (in_mac) {
            const ASN1_INTEGER* iterations = nullptr;
            PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12.get());
            // OpenSSL leaves this null when the MAC names no count, and then there would be
            // nothing to overwrite.
            ASSERT_NE(iterations, nullptr);
            // The pointer leads into p12 itself, so casting away const and setting the value edits
            // the bundle in place. Two billion still fits a 32-bit long, whose maximum is
            // 2,147,483,647.
            ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(iterations), 2'000'000'000);
        } else {
            const Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
            PKCS7* certificates = sk_PKCS7_value(safes.get(), 0);
            // Confirms that the first safe is the encrypted one before its `encrypted` union
            // member is read; for another type that member would be the wrong one.
            ASSERT_EQ(OBJ_obj2nid(certificates->type), NID_pkcs7_encrypted);
            // A reference to the pointer inside the PKCS7, so the assignment below replaces the
            // structure's own field. The old value is freed first, and the new one is then
            // released together with safes.
            X509_ALGOR*& scheme = certificates->d.encrypted->enc_data->algorithm;
            X509_ALGOR_free(scheme);
            // A null salt makes OpenSSL draw 8 random bytes. The data no longer decrypts under the
            // new parameters, which does not matter, as the refusal has to come before decryption.
            scheme = PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2'000'000'000, nullptr, 8);
            p12.reset(PKCS12_add_safes(safes.get(), 0));  // the same contents, without a MAC
            ASSERT_TRUE(p12);
        }
        unsigned char* raw = nullptr;
        const int length = i2d_PKCS12(p12.get(), &raw);
        // i2d_PKCS12 allocated the buffer because raw was null; this owner frees it at the end of
        // each round.
        const OpenSslBytesPtr patched(raw);
        // Caught by hand so that the message can be examined. Another exception type, such as the
        // Pkcs12Error of a refused password, is not caught here and fails the test.
        try {
            static_cast<void>(open_pfx({patched.get(), static_cast<std::size_t>(length)}, SecretBytes("secret")));
            ADD_FAILURE() << "opened";
        } catch (const WorkRefused& refused) {
            EXPECT_NE(std::string(refused.what()).find("2,000,000,000 iterations"), std::string::npos)
                << refused.what();
        }
    }
}

TEST(OpenPfx, LeavesNoErrorBehindForTheNextOperation)
{
    // A refused password makes OpenSSL queue errors for the thread; entries left there could be
    // read later as the cause of an unrelated failure.
    EXPECT_THROW(open_pfx(test::as_bytes(test::make_bundle(chain().bundle())), SecretBytes("wrong")), Pkcs12Error);
    // Peeking returns 0 just when the queue is empty, and takes nothing off it.
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

}  // namespace
}  // namespace pfx
