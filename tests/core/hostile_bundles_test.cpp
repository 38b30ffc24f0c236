// Bundles that ask for more work than any real producer writes are refused before the work; what real producers
// write still opens, and long work can be watched and stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fixtures.h"
#include "hostile_shapes.h"
#include "pem/pem_reader.h"
#include "pkcs12/pfx_open.h"

namespace pfx {
namespace {

using testing::HasSubstr;
using testing::ThrowsMessage;

// A key shrouded under scrypt or PBKDF2 at a cost no reader should pay; nothing is derived to make it.
std::string scrypt_key(std::uint64_t n, std::uint64_t r, std::uint64_t p)
{
    return test::shrouded_key_bundle(
        {.scheme = test::Protection::Scheme::scrypt, .scrypt_n = n, .scrypt_r = r, .scrypt_p = p, .decryptable = false},
        false);
}
std::string pbkdf2_key(std::int64_t iterations, int prf)
{
    return test::shrouded_key_bundle({.prf = prf, .iterations = iterations, .decryptable = false}, false);
}

std::string one_part(SafeBagPtr bag, bool with_mac = false)
{
    std::vector<test::PartRecipe> parts(1);
    parts[0].bags.push_back(std::move(bag));
    return test::make_bundle_of(std::move(parts), "secret", with_mac);
}

// A bundle whose MAC names `digest` and `iterations`, its value never computed: it is refused before.
std::string mac_claiming(const EVP_MD* digest, int iterations)
{
    const test::KeyAndChain& chain = test::key_and_chain();
    test::BundleRecipe recipe = chain.bundle();
    recipe.with_mac = false;
    const std::string der = test::make_bundle(recipe);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    PKCS12_setup_mac(p12.get(), iterations, nullptr, 8, digest);
    unsigned char* raw = nullptr;
    const int length = i2d_PKCS12(p12.get(), &raw);
    const OpenSslBytesPtr owned(raw);
    return std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length));
}

struct Refusal {
    const char* name;
    std::string bundle;
    const char* names_the_cause;
};

void PrintTo(const Refusal& refusal, std::ostream* os)
{
    *os << refusal.name;
}

class RefusedBeforeAnyWork : public testing::TestWithParam<Refusal> {};

// Each of these would run for seconds to hours; the refusal comes at once and says why, naming the bound.
TEST_P(RefusedBeforeAnyWork, NamingTheCauseAndTheBound)
{
    const Refusal& refusal = GetParam();
    EXPECT_THAT([&] { static_cast<void>(open_pfx(test::as_bytes(refusal.bundle), SecretBytes("secret"))); },
                ThrowsMessage<WorkRefused>(testing::AllOf(
                    HasSubstr(refusal.names_the_cause),
                    testing::AnyOf(HasSubstr("more than this program"), HasSubstr("more than its group allows"),
                                   HasSubstr("this program opens only"), HasSubstr("more than this program reads"),
                                   HasSubstr("the key is malformed")))));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedBeforeAnyWork,
    testing::Values(
        // Without a MAC, whatever the password: scrypt at N=2^16, r=2, p=65000 runs for hours.
        Refusal{"scrypt_without_mac", scrypt_key(1 << 16, 2, 65000), "scrypt with N=65536, r=2, p=65000"},
        // 128 MiB of scrypt memory, which OpenSSL's own decryption refuses too, for a file of a few hundred bytes.
        Refusal{"scrypt_memory", scrypt_key(1 << 17, 8, 1), "needs 128 MiB of memory"},
        // The same count of iterations costs what its digest costs: ten million of Whirlpool or of
        // HMAC-SHA-512 take two to six times as long as of SHA-256, which stays within the bound.
        Refusal{"whirlpool_mac", mac_claiming(EVP_get_digestbyname("whirlpool"), 10'000'000),
                "10,000,000 iterations of key derivation with whirlpool"},
        Refusal{"pbkdf2_sha512_key", pbkdf2_key(10'000'000, NID_hmacWithSHA512),
                "10,000,000 iterations of PBKDF2 with hmacWithSHA512"},
        // Decoding a DSA or DH key computes its public value, which costs the square of the prime's size: a
        // 65,536-bit prime takes minutes.
        Refusal{"dsa_65536_bits", test::dsa_key_bundle(65536, 256, 256), "a DSA key of 65,536 bits"},
        Refusal{"dh_20000_bits", test::dh_key_bundle(20000, 256), "a DH key of 20,000 bits"},
        Refusal{"rsa_20000_bits", test::rsa_key_bundle(20000, 20000), "an RSA key of 20,000 bits"},
        // ... and the cost grows with the private value: one far larger than its group (a DSA key's must be
        // below q, a DH key's below p) is malformed, and would take minutes.
        Refusal{"dsa_private_value_beyond_q", test::dsa_key_bundle(2048, 256, 65536),
                "a DSA key whose private value has 65,536 bits"},
        Refusal{"dh_private_value_beyond_p", test::dh_key_bundle(2048, 65536),
                "a DH key whose private value has 65,536 bits"},
        // DSA's standard shapes have a q of 160, 224 or 256 bits; a private value below a q of 9,998 bits takes
        // half a second of exponentiation per key.
        Refusal{"dsa_q_of_9998_bits", test::dsa_key_bundle(10000, 9998, 9998), "a DSA key whose q has 9,998 bits"},
        // Elements counted before they are decoded, each of which costs about a hundred bytes decoded: parts of
        // an AuthenticatedSafe in BER as in DER, attributes of a bag, extensions of a certificate; and the parts
        // of an RSA key, none larger than its modulus.
        Refusal{"ber_parts", test::ber_parts_bundle(10'001), "the bundle has 10,001 parts"},
        Refusal{"bag_attributes", test::many_attributes_bundle(501), "a bag in the bundle has more than 1,000"},
        Refusal{"certificate_extensions", test::many_extensions_bundle(1'001),
                "a certificate in the bundle has 1,001 extensions"},
        Refusal{"rsa_part_beyond_modulus", test::rsa_key_bundle(1024, 4099),
                "an RSA key of 1,024 bits with a part larger than its modulus: the key is malformed"},
        // A curve written out that is no named curve: its points may cost a fifth of a second each.
        Refusal{"ec_unnamed_curve", test::explicit_curve_key_bundle(false),
                "an EC key on a curve given by explicit parameters that match no named curve"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });
// clang-format on

// Standard shapes in other spellings open as themselves: a DSA key of 2,048 bits with a q of 160 (as old tools
// wrote them), a P-256 key written with its curve's parameters (taken as P-256 and written by its name from then
// on); certificates whose keys lie on a curve that is no named one are carried as their bytes.
TEST(Admission, StandardShapesOpen)
{
    EXPECT_NE(open_pfx(test::as_bytes(test::dsa_key_bundle(2048, 160, 160)), std::nullopt).private_key, nullptr);

    EVP_PKEY* explicit_key = nullptr;
    const std::string named = test::explicit_curve_key_bundle(true, &explicit_key);
    const PfxContents opened = open_pfx(test::as_bytes(named), std::nullopt);
    ASSERT_NE(opened.private_key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(opened.private_key.get(), explicit_key), 1);
    char encoding[32] = {};
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(opened.private_key.get(), "encoding", encoding, sizeof encoding, nullptr),
              1);
    EXPECT_STREQ(encoding, "named_curve");

    // At the bounds on elements, bundles open.
    EXPECT_NO_THROW(open_pfx(test::as_bytes(test::ber_parts_bundle(10'000)), std::nullopt));
    EXPECT_EQ(open_pfx(test::as_bytes(test::many_attributes_bundle(500)), std::nullopt).additional_certificates.size(),
              1u);
    EXPECT_EQ(
        open_pfx(test::as_bytes(test::many_extensions_bundle(1'000)), std::nullopt).additional_certificates.size(), 1u);

    for (const bool named_curve : {true, false}) {
        SCOPED_TRACE(named_curve ? "P-256 written out" : "a curve that is not named");
        const PfxContents contents = open_pfx(test::as_bytes(test::explicit_curve_certificates_bundle(5, named_curve)),
                                              SecretBytes(test::hostile_password));
        EXPECT_NE(contents.certificate, nullptr);
        EXPECT_EQ(contents.additional_certificates.size(), 5u);
    }
}

// What `openssl pkcs8 -scrypt` writes (N=16384, r=8, p=1) opens, in a bundle and in the PEM files `pack` reads.
TEST(Admission, OpensWhatRealProducersWrite)
{
    const EvpPkeyPtr key = test::make_key(test::KeyType::ec_p256);
    const Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key.get()));
    X509_ALGOR* scheme = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 16, nullptr, 16384, 8, 1);
    X509SigPtr encrypted(PKCS8_set0_pbe("secret", 6, info.get(), scheme));
    ASSERT_TRUE(encrypted);
    unsigned char* raw = nullptr;
    const int length = i2d_X509_SIG(encrypted.get(), &raw);
    const OpenSslBytesPtr der(raw);
    SafeBagPtr bag(PKCS12_SAFEBAG_create0_pkcs8(encrypted.get()));
    encrypted.release();
    const PfxContents contents = open_pfx(test::as_bytes(one_part(std::move(bag), true)), SecretBytes("secret"));
    EXPECT_TRUE(test::same_key(contents.private_key.get(), key.get()));

    const BioPtr pem(BIO_new(BIO_s_mem()));
    PEM_write_bio(pem.get(), "ENCRYPTED PRIVATE KEY", "", raw, length);
    BUF_MEM* text = nullptr;
    BIO_get_mem_ptr(pem.get(), &text);
    const X509Ptr certificate = test::make_certificate("scrypt", key.get());
    const std::string certificate_pem = test::certificate_pem(certificate.get());
    const std::string key_pem(text->data, text->length);
    const PemText inputs[] = {{"key.pem", test::as_bytes(key_pem)}, {"cert.pem", test::as_bytes(certificate_pem)}};
    const AssembledContents bundle =
        read_pem_bundle(inputs, [] { return std::optional<SecretBytes>(SecretBytes("secret")); });
    EXPECT_TRUE(test::same_key(bundle.contents.private_key.get(), key.get()));
}

// The whole is weighed against the ceiling, each step at its cost: certtool's one part per certificate grows the
// total with the parts. Scaled down here to a ceiling of 5 ms, where a part of 1,024 iterations of PBKDF2-HMAC-
// SHA256 weighs about 0.27 ms: 10 parts fit, 20 do not, and the refusal names the estimate and the bound.
TEST(Admission, TheWholeIsWeighedAgainstTheCeiling)
{
    const WorkLimits limits{.ceiling_seconds = 0.005};
    const test::KeyAndChain& chain = test::key_and_chain();
    auto bundle = [&](int parts) {
        std::vector<test::PartRecipe> parts_made;
        for (int index = 0; index < parts; ++index) {
            test::PartRecipe part;
            part.bags.push_back(test::certificate_bag(chain.root.get()));
            part.cipher = NID_aes_256_cbc;
            parts_made.push_back(std::move(part));
        }
        return test::make_bundle_of(std::move(parts_made));
    };
    EXPECT_EQ(open_pfx(test::as_bytes(bundle(10)), SecretBytes("secret"), limits).additional_certificates.size(), 10u);
    EXPECT_THAT([&] { static_cast<void>(open_pfx(test::as_bytes(bundle(20)), SecretBytes("secret"), limits)); },
                ThrowsMessage<WorkRefused>(testing::AllOf(HasSubstr("21 key derivations"),
                                                          HasSubstr("more than this program allows (0.0 s)"))));
    // A key's decoding counts in the whole too: a DH key of 4,096 bits with a private value as long weighs about
    // 35 ms, within every bound on its own.
    EXPECT_THAT(
        [&] { static_cast<void>(open_pfx(test::as_bytes(test::dh_key_bundle(4096, 4096)), std::nullopt, limits)); },
        ThrowsMessage<WorkRefused>(HasSubstr("more than this program allows (0.0 s)")));
}

// The front end hears the estimate before any work and may decline it; then it hears progress as steps end, in
// estimated time, never going back, up to the admitted whole; asking to stop ends the work.
TEST(Admission, TheEstimateComesFirstThenProgressThatCanBeStopped)
{
    struct Recorder final : WorkProgress {
        std::vector<WorkEstimate> estimates;
        std::vector<std::pair<std::int64_t, std::int64_t>> seen;
        std::string decline;
        bool stop = false;
        std::string admit(const WorkEstimate& estimate) override
        {
            estimates.push_back(estimate);
            return decline;
        }
        bool advance(std::int64_t done, std::int64_t total) override
        {
            seen.emplace_back(done, total);
            return !stop;
        }
    };
    const std::string der = test::make_bundle(test::key_and_chain().bundle());
    Recorder watched;
    static_cast<void>(open_pfx(test::as_bytes(der), SecretBytes("secret"), default_work_limits, &watched));
    ASSERT_EQ(watched.estimates.size(), 1u);
    EXPECT_GT(watched.estimates[0].microseconds, 0);
    EXPECT_THAT(watched.estimates[0].summary, HasSubstr("3 key derivations of 1,024 iterations each"));
    ASSERT_FALSE(watched.seen.empty());
    for (std::size_t index = 1; index < watched.seen.size(); ++index)
        EXPECT_GE(watched.seen[index].first, watched.seen[index - 1].first);
    EXPECT_EQ(watched.seen.back().first, watched.seen.back().second);

    Recorder declining;
    declining.decline = "more than --max-seconds 0 allows";
    EXPECT_THAT(
        [&] {
            static_cast<void>(open_pfx(test::as_bytes(der), SecretBytes("secret"), default_work_limits, &declining));
        },
        ThrowsMessage<WorkRefused>(HasSubstr("more than --max-seconds 0 allows")));
    EXPECT_TRUE(declining.seen.empty());

    Recorder stopping;
    stopping.stop = true;
    EXPECT_THROW(open_pfx(test::as_bytes(der), SecretBytes("secret"), default_work_limits, &stopping), Cancelled);
    EXPECT_EQ(stopping.seen.size(), 1u);
}

}  // namespace
}  // namespace pfx
