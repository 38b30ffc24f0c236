// Bundles that ask for more work than any real producer writes are refused before the work; what real producers
// write still opens, and long work can be watched and stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "fixtures.h"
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

std::string one_part(SafeBagPtr bag, bool with_mac = false)
{
    std::vector<test::PartSpec> parts(1);
    parts[0].bags.push_back(std::move(bag));
    return test::make_bundle_of(std::move(parts), "secret", with_mac);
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

// Each of these would run for minutes or hours; the refusal comes at once and says why.
TEST_P(RefusedBeforeAnyWork, NamingTheCauseAndTheLimit)
{
    const Refusal& refusal = GetParam();
    EXPECT_THAT([&] { open_pfx(test::as_bytes(refusal.bundle), SecretBytes("secret")); },
                ThrowsMessage<WorkLimitError>(
                    testing::AllOf(HasSubstr(refusal.names_the_cause), HasSubstr("more than this program"))));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedBeforeAnyWork,
    testing::Values(
        // Without a MAC, whatever the password: scrypt at N=2^16, r=2, p=65000 runs for hours.
        Refusal{"scrypt_without_mac", one_part(scrypt_key_bag(1 << 16, 2, 65000)), "scrypt with N=65536, r=2, p=65000"},
        Refusal{"scrypt_memory", one_part(scrypt_key_bag(1 << 20, 8, 1)), "128*N*r at most"},
        // Decoding a DSA key costs the cube of its size: 65,536 bits take minutes.
        Refusal{"dsa_65536_bits",
                one_part(handmade_key_bag(NID_dsa, sequence(integer_of_bits(65536) + integer_of_bits(256) +
                                                             integer_of_bits(65536)),
                                          integer_of_bits(256))),
                "a DSA key of 65536 bits"},
        Refusal{"dh_20000_bits",
                one_part(handmade_key_bag(NID_dhKeyAgreement,
                                          sequence(integer_of_bits(20000) + integer_of_bits(8)), integer_of_bits(256))),
                "a DH key of 20000 bits"},
        Refusal{"rsa_20000_bits",
                one_part(handmade_key_bag(NID_rsaEncryption, {},
                                          sequence(der(0x02, std::string(1, '\0')) + integer_of_bits(20000) +
                                                   integer_of_bits(17)))),
                "an RSA key of 20000 bits"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });
// clang-format on

// What `openssl pkcs8 -scrypt` writes (N=16384, r=8, p=1) is within the bounds.
TEST(Admission, OpensWhatRealProducersWrite)
{
    const EvpPkeyPtr key = test::make_key(test::KeyType::ec_p256);
    const Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key.get()));
    X509_ALGOR* scheme = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 16, nullptr, 16384, 8, 1);
    X509SigPtr encrypted(PKCS8_set0_pbe("secret", 6, info.get(), scheme));
    SafeBagPtr bag(PKCS12_SAFEBAG_create0_pkcs8(encrypted.get()));
    encrypted.release();
    const PfxContents contents = open_pfx(test::as_bytes(one_part(std::move(bag), true)), SecretBytes("secret"));
    EXPECT_TRUE(test::same_key(contents.private_key.get(), key.get()));
}

// certtool encrypts each certificate in a part of its own, so the total a bundle may ask for grows with its
// parts; a few parts cannot ask for more than the fixed total. Scaled down here: 1,100 iterations per
// derivation, 2,000 in all, or 1,000 per derivation where that is more; the MAC takes 1,024.
TEST(Admission, TheTotalGrowsWithThePartsOnly)
{
    const WorkLimits limits{
        .iterations_per_derivation = 1100, .iterations_in_total = 2000, .iterations_per_part = 1000};
    const test::KeyAndChain& chain = test::key_and_chain();
    auto bundle = [&](int parts, int iterations) {
        std::vector<test::PartSpec> parts_made;
        for (int index = 0; index < parts; ++index) {
            test::PartSpec part;
            part.bags.push_back(test::certificate_bag(chain.root.get()));
            part.cipher = NID_aes_256_cbc;
            part.iterations = iterations;
            parts_made.push_back(std::move(part));
        }
        return test::make_bundle_of(std::move(parts_made));
    };
    // 40 parts of 600 and the MAC: 25,024, within 41 derivations of 1,000.
    EXPECT_EQ(open_pfx(test::as_bytes(bundle(40, 600)), SecretBytes("secret"), limits).additional_certificates.size(),
              40u);
    // 2 parts of 1,100 and the MAC: 3,224, over the 3,000 that three derivations may have.
    EXPECT_THAT([&] { open_pfx(test::as_bytes(bundle(2, 1100)), SecretBytes("secret"), limits); },
                ThrowsMessage<WorkLimitError>(HasSubstr("3,224 iterations of key derivation in 3 derivations")));
    // One derivation over its own bound.
    EXPECT_THAT([&] { open_pfx(test::as_bytes(bundle(1, 1101)), SecretBytes("secret"), limits); },
                ThrowsMessage<WorkLimitError>(HasSubstr("1,101 iterations")));
}

// Progress is reported as derivations end, up to the admitted total; asking to stop ends the work.
TEST(Admission, ProgressCanBeWatchedAndStopped)
{
    struct Recorder final : WorkProgress {
        std::vector<std::pair<std::int64_t, std::int64_t>> seen;
        bool stop = false;
        bool advance(std::int64_t done, std::int64_t total) override
        {
            seen.emplace_back(done, total);
            return !stop;
        }
    };
    const std::string der = test::make_bundle(test::key_and_chain().bundle());
    Recorder watched;
    open_pfx(test::as_bytes(der), SecretBytes("secret"), default_work_limits, &watched);
    // The MAC, the certificates' part and the key, 1,024 iterations each, run side by side: each report is of
    // whole derivations, none goes back, and the last is the admitted total.
    ASSERT_FALSE(watched.seen.empty());
    for (std::size_t index = 0; index < watched.seen.size(); ++index) {
        EXPECT_EQ(watched.seen[index].first % 1024, 0);
        EXPECT_EQ(watched.seen[index].second, 3072);
        if (index > 0) {
            EXPECT_GT(watched.seen[index].first, watched.seen[index - 1].first);
        }
    }
    EXPECT_EQ(watched.seen.back().first, 3072);

    Recorder stopping;
    stopping.stop = true;
    EXPECT_THROW(open_pfx(test::as_bytes(der), SecretBytes("secret"), default_work_limits, &stopping), Cancelled);
    EXPECT_EQ(stopping.seen.size(), 1u);
}

}  // namespace
}  // namespace pfx
