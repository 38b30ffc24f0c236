// Bundles that ask for more work than any real producer writes are refused before the work; what real producers
// write still opens, and long work can be watched and stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fixtures.h"
#include "pem/pem_reader.h"
#include "pkcs12/pfx_open.h"

namespace pfx {
namespace {

using testing::HasSubstr;
using testing::ThrowsMessage;

// Minimal DER, for keys whose parameters no generator would make.
std::string der(unsigned char tag, const std::string& content)
{
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 0x80) {
        out += static_cast<char>(content.size());
    } else {
        std::string length;
        for (std::size_t size = content.size(); size > 0; size >>= 8)
            length.insert(length.begin(), static_cast<char>(size & 0xFF));
        out += static_cast<char>(0x80 | length.size());
        out += length;
    }
    return out + content;
}
std::string integer_of_bits(int bits)
{
    std::string value(1, '\0');  // a leading zero keeps it positive
    value += static_cast<char>(0x80);
    value += std::string(static_cast<std::size_t>(bits / 8 - 1), '\x5A');
    return der(0x02, value);
}
std::string sequence(const std::string& content)
{
    return der(0x30, content);
}

// A key bag whose PKCS#8 structure is built by hand: `algorithm`, its parameters (DER, or none) and key octets.
SafeBagPtr handmade_key_bag(int algorithm, const std::string& parameters, const std::string& key)
{
    Pkcs8InfoPtr info(PKCS8_PRIV_KEY_INFO_new());
    auto* key_octets = static_cast<unsigned char*>(OPENSSL_malloc(key.size()));
    std::copy(key.begin(), key.end(), key_octets);
    ASN1_STRING* parameter_string = nullptr;
    if (!parameters.empty()) {
        parameter_string = ASN1_STRING_new();
        ASN1_STRING_set(parameter_string, parameters.data(), static_cast<int>(parameters.size()));
    }
    EXPECT_EQ(PKCS8_pkey_set0(info.get(), OBJ_nid2obj(algorithm), 0,
                              parameter_string != nullptr ? V_ASN1_SEQUENCE : V_ASN1_UNDEF, parameter_string,
                              key_octets, static_cast<int>(key.size())),
              1);
    SafeBagPtr bag(PKCS12_SAFEBAG_create0_p8inf(info.get()));
    info.release();
    return bag;
}

// A key encrypted with scrypt, its parameters then changed to `n`, `r` and `p` without deriving anything.
SafeBagPtr scrypt_key_bag(std::uint64_t n, std::uint64_t r, std::uint64_t p)
{
    const EvpPkeyPtr key = test::make_key(test::KeyType::ec_p256);
    const Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key.get()));
    X509_ALGOR* scheme = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 16, nullptr, 1024, 8, 1);
    X509SigPtr encrypted(PKCS8_set0_pbe("secret", 6, info.get(), scheme));
    X509_ALGOR* algorithm = nullptr;
    X509_SIG_getm(encrypted.get(), &algorithm, nullptr);
    const Pbe2ParamPtr pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
    const ScryptParamsPtr scrypt(static_cast<SCRYPT_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter)));
    ASN1_INTEGER_set_uint64(scrypt->costParameter, n);
    ASN1_INTEGER_set_uint64(scrypt->blockSize, r);
    ASN1_INTEGER_set_uint64(scrypt->parallelizationParameter, p);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), scrypt.get(), &pbe2->keyfunc->parameter);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2.get(), &algorithm->parameter);
    SafeBagPtr bag(PKCS12_SAFEBAG_create0_pkcs8(encrypted.get()));
    encrypted.release();
    return bag;
}

// A key encrypted under PBES2 with PBKDF2 and `prf`, its iteration count then changed to `iterations` without
// deriving anything.
SafeBagPtr pbkdf2_key_bag(std::int64_t iterations, int prf)
{
    const EvpPkeyPtr key = test::make_key(test::KeyType::ec_p256);
    const Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key.get()));
    X509_ALGOR* scheme = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 1, nullptr, 16, nullptr, prf);
    X509SigPtr encrypted(PKCS8_set0_pbe("secret", 6, info.get(), scheme));
    X509_ALGOR* algorithm = nullptr;
    X509_SIG_getm(encrypted.get(), &algorithm, nullptr);
    const Pbe2ParamPtr pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
    const Pbkdf2ParamPtr pbkdf2(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    ASN1_INTEGER_set_int64(pbkdf2->iter, iterations);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbkdf2.get(), &pbe2->keyfunc->parameter);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2.get(), &algorithm->parameter);
    SafeBagPtr bag(PKCS12_SAFEBAG_create0_pkcs8(encrypted.get()));
    encrypted.release();
    return bag;
}

std::string one_part(SafeBagPtr bag, bool with_mac = false)
{
    std::vector<test::PartSpec> parts(1);
    parts[0].bags.push_back(std::move(bag));
    return test::make_bundle_of(std::move(parts), "secret", with_mac);
}

// A bundle whose MAC names `digest` and `iterations`, its value never computed: it is refused before.
std::string mac_claiming(const EVP_MD* digest, int iterations)
{
    const test::KeyAndChain& chain = test::key_and_chain();
    test::BundleSpec recipe = chain.bundle();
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
    EXPECT_THAT([&] { open_pfx(test::as_bytes(refusal.bundle), SecretBytes("secret")); },
                ThrowsMessage<WorkRefused>(testing::AllOf(
                    HasSubstr(refusal.names_the_cause),
                    testing::AnyOf(HasSubstr("more than this program"), HasSubstr("more than its group allows")))));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedBeforeAnyWork,
    testing::Values(
        // Without a MAC, whatever the password: scrypt at N=2^16, r=2, p=65000 runs for hours.
        Refusal{"scrypt_without_mac", one_part(scrypt_key_bag(1 << 16, 2, 65000)), "scrypt with N=65536, r=2, p=65000"},
        // 128 MiB of scrypt memory, which OpenSSL's own decryption refuses too, for a file of a few hundred bytes.
        Refusal{"scrypt_memory", one_part(scrypt_key_bag(1 << 17, 8, 1)), "needs 128 MiB of memory"},
        // The same count of iterations costs what its digest costs: ten million of Whirlpool or of
        // HMAC-SHA-512 take two to six times as long as of SHA-256, which stays within the bound.
        Refusal{"whirlpool_mac", mac_claiming(EVP_get_digestbyname("whirlpool"), 10'000'000),
                "10,000,000 iterations of key derivation with whirlpool"},
        Refusal{"pbkdf2_sha512_key", one_part(pbkdf2_key_bag(10'000'000, NID_hmacWithSHA512)),
                "10,000,000 iterations of PBKDF2 with hmacWithSHA512"},
        // Decoding a DSA or DH key computes its public value, which costs the square of the prime's size: a
        // 65,536-bit prime takes minutes.
        Refusal{"dsa_65536_bits",
                one_part(handmade_key_bag(NID_dsa, sequence(integer_of_bits(65536) + integer_of_bits(256) +
                                                             integer_of_bits(65536)),
                                          integer_of_bits(256))),
                "a DSA key of 65,536 bits"},
        Refusal{"dh_20000_bits",
                one_part(handmade_key_bag(NID_dhKeyAgreement,
                                          sequence(integer_of_bits(20000) + integer_of_bits(8)), integer_of_bits(256))),
                "a DH key of 20,000 bits"},
        Refusal{"rsa_20000_bits",
                one_part(handmade_key_bag(NID_rsaEncryption, {},
                                          sequence(der(0x02, std::string(1, '\0')) + integer_of_bits(20000) +
                                                   integer_of_bits(17)))),
                "an RSA key of 20,000 bits"},
        // ... and the cost grows with the private value: one far larger than its group (a DSA key's must be
        // below q, a DH key's below p) is malformed, and would take minutes.
        Refusal{"dsa_private_value_beyond_q",
                one_part(handmade_key_bag(NID_dsa, sequence(integer_of_bits(2048) + integer_of_bits(256) +
                                                             integer_of_bits(2048)),
                                          integer_of_bits(65536))),
                "a DSA key whose private value has 65,536 bits"},
        Refusal{"dh_private_value_beyond_p",
                one_part(handmade_key_bag(NID_dhKeyAgreement, sequence(integer_of_bits(2048) + integer_of_bits(8)),
                                          integer_of_bits(65536))),
                "a DH key whose private value has 65,536 bits"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });
// clang-format on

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
    const PemBundle bundle = read_pem_bundle(inputs, [] { return std::optional<SecretBytes>(SecretBytes("secret")); });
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
        std::vector<test::PartSpec> parts_made;
        for (int index = 0; index < parts; ++index) {
            test::PartSpec part;
            part.bags.push_back(test::certificate_bag(chain.root.get()));
            part.cipher = NID_aes_256_cbc;
            parts_made.push_back(std::move(part));
        }
        return test::make_bundle_of(std::move(parts_made));
    };
    EXPECT_EQ(open_pfx(test::as_bytes(bundle(10)), SecretBytes("secret"), limits).additional_certificates.size(), 10u);
    EXPECT_THAT([&] { open_pfx(test::as_bytes(bundle(20)), SecretBytes("secret"), limits); },
                ThrowsMessage<WorkRefused>(testing::AllOf(HasSubstr("21 key derivations"),
                                                          HasSubstr("more than this program allows (0.0 s)"))));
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
    open_pfx(test::as_bytes(der), SecretBytes("secret"), default_work_limits, &watched);
    ASSERT_EQ(watched.estimates.size(), 1u);
    EXPECT_GT(watched.estimates[0].microseconds, 0);
    EXPECT_THAT(watched.estimates[0].summary, HasSubstr("3 key derivations of 1,024 iterations each"));
    ASSERT_FALSE(watched.seen.empty());
    for (std::size_t index = 1; index < watched.seen.size(); ++index)
        EXPECT_GE(watched.seen[index].first, watched.seen[index - 1].first);
    EXPECT_EQ(watched.seen.back().first, watched.seen.back().second);

    Recorder declining;
    declining.decline = "more than --max-seconds 0 allows";
    EXPECT_THAT([&] { open_pfx(test::as_bytes(der), SecretBytes("secret"), default_work_limits, &declining); },
                ThrowsMessage<WorkRefused>(HasSubstr("more than --max-seconds 0 allows")));
    EXPECT_TRUE(declining.seen.empty());

    Recorder stopping;
    stopping.stop = true;
    EXPECT_THROW(open_pfx(test::as_bytes(der), SecretBytes("secret"), default_work_limits, &stopping), Cancelled);
    EXPECT_EQ(stopping.seen.size(), 1u);
}

}  // namespace
}  // namespace pfx
