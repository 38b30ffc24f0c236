// Protections other producers write that OpenSSL 3.0's own PKCS#12 code does not read, and algorithms no build
// here has: each opens with its password, or is refused naming what is missing, never as a wrong password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "hostile_shapes.h"
#include "pkcs12/pfx_open.h"

namespace pfx {
namespace {

constexpr std::string_view password = "secret";

// The key and its certificate, each part and the key protected as `protection` says, under a SHA-256 MAC
// (`mac_digest` otherwise; none when empty).
std::string bundle_under(const test::Protection& protection, std::string_view mac_digest = "SHA256")
{
    const test::KeyAndChain& shared = test::key_and_chain();
    const std::string parts =
        test::encrypted_part_der(test::certificate_bag_der(test::certificate_der(shared.leaf.get())), protection,
                                 password) +
        test::plain_part_der(
            test::shrouded_key_bag_der(test::private_key_info_der(shared.key.get()), protection, password));
    return test::pfx_der(parts, password, mac_digest);
}

test::Protection pbkdf2_with(int prf)
{
    test::Protection protection;
    protection.prf = prf;
    return protection;
}

struct Dialect {
    const char* name;
    std::string der;
};

void PrintTo(const Dialect& dialect, std::ostream* os)
{
    *os << dialect.name;
}

class OpensDialect : public testing::TestWithParam<Dialect> {};

TEST_P(OpensDialect, WithItsPasswordAndNotWithAnother)
{
    const std::string& der = GetParam().der;
    const PfxContents contents = open_pfx(test::as_bytes(der), SecretBytes(std::string(password)));
    EXPECT_TRUE(test::same_key(contents.private_key.get(), test::key_and_chain().key.get()));
    EXPECT_TRUE(test::same_certificate(contents.certificate.get(), test::key_and_chain().leaf.get()));
    EXPECT_THAT([&] { open_pfx(test::as_bytes(der), SecretBytes("Secret")); },
                testing::Throws<Pkcs12Error>(testing::Property(&Pkcs12Error::wrong_password, true)));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sha3Prfs, OpensDialect,
    testing::Values(Dialect{"sha3_224", bundle_under(pbkdf2_with(NID_hmac_sha3_224))},
                    Dialect{"sha3_256", bundle_under(pbkdf2_with(NID_hmac_sha3_256))},
                    Dialect{"sha3_384", bundle_under(pbkdf2_with(NID_hmac_sha3_384))},
                    Dialect{"sha3_512", bundle_under(pbkdf2_with(NID_hmac_sha3_512))}),
    [](const testing::TestParamInfo<Dialect>& info) { return std::string(info.param.name); });
// clang-format on

TEST(Dialects, ASha3PrfWithoutAMacOpensWithItsPasswordOnly)
{
    const std::string der = bundle_under(pbkdf2_with(NID_hmac_sha3_256), "");
    EXPECT_TRUE(open_pfx(test::as_bytes(der), SecretBytes(std::string(password))).private_key);
    EXPECT_THROW(open_pfx(test::as_bytes(der), SecretBytes("Secret")), Pkcs12Error);
}

}  // namespace
}  // namespace pfx
