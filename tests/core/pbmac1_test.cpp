// The PBMAC1 integrity MAC: RFC 9579's own files, and bundles whose MAC is rewritten here to show each rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/der.h"
#include "crypto/pbkdf2.h"
#include "fixtures.h"
#include "pkcs12/pbmac1.h"
#include "pkcs12/pfx_open.h"
#include "rfc9579_vectors.h"
#include "work/work_cost.h"

namespace pfx {
namespace {

std::string from_base64(std::string_view text)
{
    std::string out(text.size() / 4 * 3, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0)
        throw std::runtime_error("not base64");
    out.resize(static_cast<std::size_t>(length));
    // EVP_DecodeBlock counts the padding's zero bytes in.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(out.size() - padding);
    return out;
}

std::vector<unsigned char> bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

std::vector<unsigned char> element(unsigned char identifier, const std::vector<unsigned char>& contents)
{
    return der::element(identifier, der::bytes_of(contents));
}

std::vector<unsigned char> joined(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<unsigned char> oid(const char* dotted)
{
    const OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> object(OBJ_txt2obj(dotted, 1));
    unsigned char* raw = nullptr;
    const int length = i2d_ASN1_OBJECT(object.get(), &raw);
    const OpenSslBytesPtr owned(raw);
    return {raw, raw + length};
}

std::vector<unsigned char> small_integer(int value)
{
    std::vector<unsigned char> contents;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto octet = static_cast<unsigned char>(value >> shift);
        if (!contents.empty() || octet != 0 || shift == 0) {
            if (contents.empty() && (octet & 0x80) != 0)
                contents.push_back(0);
            contents.push_back(octet);
        }
    }
    return element(der::integer, contents);
}

// A PBMAC1 MAC to write into a bundle: what the parameters say, and what the MAC is computed with (which a
// forger or a damaged file makes differ).
struct MacRecipe {
    const char* prf = "1.2.840.113549.2.9";   // hmacWithSHA256
    const char* hmac = "1.2.840.113549.2.9";  // hmacWithSHA256
    const char* prf_digest = "SHA256";
    const char* hmac_digest = "SHA256";
    int iterations = 2048;
    std::optional<int> key_length = 32;
    std::optional<std::string> password = "secret";  // what the MAC is computed under; absent: the empty string
};

// `pfx` with its MAC replaced by a PBMAC1 MAC made as `recipe` says.
std::string with_pbmac1(const std::string& pfx, const MacRecipe& recipe)
{
    der::Cursor outer(test::as_bytes(pfx));
    der::Cursor fields(*outer.take(der::sequence));
    const auto version = fields.take_whole(der::integer);
    const auto content = fields.take_whole(der::sequence);
    // The AuthenticatedSafe's octets: ContentInfo { data, [0] { OCTET STRING } }.
    der::Cursor content_info(*content);
    der::Cursor info(*content_info.take(der::sequence));
    static_cast<void>(info.take(der::object_identifier));
    der::Cursor wrapped(*info.take(der::context(0)));
    const der::Bytes safe = *wrapped.take(der::octet_string);

    const std::vector<unsigned char> salt = bytes("pbmac1-salt-1234");
    const int key_length = recipe.key_length.value_or(32);
    std::vector<unsigned char> key(static_cast<std::size_t>(key_length));
    const std::string password = recipe.password.value_or("");
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), recipe.iterations,
                                EVP_get_digestbyname(recipe.prf_digest), key_length, key.data()),
              1);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    EXPECT_NE(HMAC(EVP_get_digestbyname(recipe.hmac_digest), key.data(), key_length, safe.data(), safe.size(), mac,
                   &mac_length),
              nullptr);

    const std::vector<unsigned char> null_parameter{der::null, 0x00};
    std::vector<unsigned char> pbkdf2_fields =
        joined({element(der::octet_string, salt), small_integer(recipe.iterations)});
    if (recipe.key_length)
        pbkdf2_fields = joined({pbkdf2_fields, small_integer(*recipe.key_length)});
    pbkdf2_fields = joined({pbkdf2_fields, element(der::sequence, joined({oid(recipe.prf), null_parameter}))});
    const std::vector<unsigned char> kdf =
        element(der::sequence, joined({oid("1.2.840.113549.1.5.12"), element(der::sequence, pbkdf2_fields)}));
    const std::vector<unsigned char> scheme = element(der::sequence, joined({oid(recipe.hmac), null_parameter}));
    const std::vector<unsigned char> algorithm =
        element(der::sequence, joined({oid("1.2.840.113549.1.5.14"), element(der::sequence, joined({kdf, scheme}))}));
    const std::vector<unsigned char> digest_info =
        element(der::sequence, joined({algorithm, element(der::octet_string, {mac, mac + mac_length})}));
    const std::vector<unsigned char> mac_data =
        element(der::sequence, joined({digest_info, element(der::octet_string, bytes("NOT USED")), small_integer(1)}));
    const std::vector<unsigned char> out = element(
        der::sequence, joined({{version->begin(), version->end()}, {content->begin(), content->end()}, mac_data}));
    return {out.begin(), out.end()};
}

std::optional<SecretBytes> password(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    return SecretBytes(*text);
}

struct Pbmac1Case {
    const char* name;
    std::string der;
    std::optional<std::string> password;
    enum { opens, wrong_password, refused } outcome;
    const char* refusal = "";  // a phrase of the refusal
};

void PrintTo(const Pbmac1Case& c, std::ostream* os)
{
    *os << c.name;
}

class Pbmac1 : public testing::TestWithParam<Pbmac1Case> {};

TEST_P(Pbmac1, OpensWithItsPasswordAndRefusesWhatCannotBeTrusted)
{
    const Pbmac1Case& param = GetParam();
    const auto open = [&] { return open_pfx(test::as_bytes(param.der), password(param.password)); };
    if (param.outcome == Pbmac1Case::opens) {
        const PfxContents contents = open();
        EXPECT_TRUE(contents.private_key);
        EXPECT_TRUE(contents.certificate);
        return;
    }
    EXPECT_THAT(open, testing::Throws<Pkcs12Error>(testing::AllOf(
                          testing::Property(&Pkcs12Error::wrong_password, param.outcome == Pbmac1Case::wrong_password),
                          testing::Property(&Pkcs12Error::what, testing::HasSubstr(param.refusal)))));
}

std::string made(const MacRecipe& recipe, std::optional<std::string> bundle_password = "secret")
{
    test::BundleRecipe bundle = test::key_and_chain().bundle();
    bundle.password = std::move(bundle_password);
    return with_pbmac1(test::make_bundle(bundle), recipe);
}

MacRecipe recipe(auto change)
{
    MacRecipe made;
    change(made);
    return made;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Pbmac1,
    testing::Values(
        Pbmac1Case{"rfc_a1_sha256", from_base64(test::rfc9579::a1), "1234", Pbmac1Case::opens},
        Pbmac1Case{"rfc_a2_sha512_prf", from_base64(test::rfc9579::a2), "1234", Pbmac1Case::opens},
        Pbmac1Case{"rfc_a3_sha512_64_byte_key", from_base64(test::rfc9579::a3), "1234", Pbmac1Case::opens},
        Pbmac1Case{"rfc_a1_wrong_password", from_base64(test::rfc9579::a1), "4321", Pbmac1Case::wrong_password},
        Pbmac1Case{"rfc_a4_iterations_changed", from_base64(test::rfc9579::a4), "1234",
                   Pbmac1Case::wrong_password},
        Pbmac1Case{"rfc_a5_salt_changed", from_base64(test::rfc9579::a5), "1234", Pbmac1Case::wrong_password},
        Pbmac1Case{"rfc_a6_no_key_length", from_base64(test::rfc9579::a6), "1234", Pbmac1Case::refused,
                   "gives no key length"},
        Pbmac1Case{"sha3", made(recipe([](MacRecipe& r) {
                       r.prf = r.hmac = "2.16.840.1.101.3.4.2.14";  // id-hmacWithSHA3-256
                       r.prf_digest = r.hmac_digest = "SHA3-256";
                   })), "secret", Pbmac1Case::opens},
        Pbmac1Case{"sha1_key_20_bytes", made(recipe([](MacRecipe& r) {
                       r.prf = r.hmac = "1.2.840.113549.2.7";  // hmacWithSHA1
                       r.prf_digest = r.hmac_digest = "SHA1";
                       r.key_length = 20;
                   })), "secret", Pbmac1Case::opens},
        // PBKDF2 takes an absent password as the empty string; the contents are encrypted under no password.
        Pbmac1Case{"no_password", made(recipe([](MacRecipe& r) { r.password.reset(); }), std::nullopt),
                   std::nullopt, Pbmac1Case::opens},
        Pbmac1Case{"key_19_bytes", made(recipe([](MacRecipe& r) { r.key_length = 19; })), "secret",
                   Pbmac1Case::refused, "a key of 19 bytes"},
        // A one-byte key: one forged MAC in 256 would pass under any password.
        Pbmac1Case{"key_1_byte", made(recipe([](MacRecipe& r) { r.key_length = 1; })), "secret",
                   Pbmac1Case::refused, "a key of 1 bytes"},
        Pbmac1Case{"key_65_bytes", made(recipe([](MacRecipe& r) { r.key_length = 65; })), "secret",
                   Pbmac1Case::refused, "more than this program derives (64)"},
        Pbmac1Case{"hmac_md5", made(recipe([](MacRecipe& r) {
                       r.hmac = "1.2.840.113549.2.6";  // hmacWithMD5
                       r.hmac_digest = "MD5";
                   })), "secret", Pbmac1Case::refused, "made with hmacWithMD5, which this program cannot compute"},
        Pbmac1Case{"prf_md5", made(recipe([](MacRecipe& r) {
                       r.prf = "1.2.840.113549.2.6";
                       r.prf_digest = "MD5";
                   })), "secret", Pbmac1Case::refused, "PBKDF2 and hmacWithMD5, which this program cannot"},
        Pbmac1Case{"wrong_password", made(MacRecipe{}), "Secret", Pbmac1Case::wrong_password}),
    [](const testing::TestParamInfo<Pbmac1Case>& info) { return std::string(info.param.name); });
// clang-format on

TEST(Pbmac1Cost, TheDerivationIsWeighedByItsPrfCountAndKeyLength)
{
    // 64 bytes from SHA-1 take four blocks, each a full run of the count; 20 bytes take one.
    const auto with_key = [](int key_length) {
        return made(recipe([key_length](MacRecipe& r) {
            r.prf = "1.2.840.113549.2.7";
            r.prf_digest = "SHA1";
            r.key_length = key_length;
            r.iterations = 100'000;
        }));
    };
    WorkLimits limits = default_work_limits;
    limits.derivation_seconds = 2.0 * hmac_iteration_microseconds("SHA1") * 100'000 / 1e6;
    EXPECT_THAT([&] { static_cast<void>(open_pfx(test::as_bytes(with_key(64)), SecretBytes("secret"), limits)); },
                testing::Throws<WorkRefused>(
                    testing::Property(&WorkRefused::what, testing::HasSubstr("the integrity MAC asks for"))));
    EXPECT_NO_THROW(open_pfx(test::as_bytes(with_key(20)), SecretBytes("secret"), limits));
}

// The writer's construction against the RFC's: with each file's salt, count and key length, the writer encodes
// the same MAC algorithm, byte for byte, and computes the same MAC over the same AuthenticatedSafe.
TEST(Pbmac1Writer, MakesTheRfcFilesMacsFromTheirParameters)
{
    struct Vector {
        const char* name;
        const char* base64;
        int prf;
        int hmac;
    };
    for (const Vector& vector : {Vector{"A.1", test::rfc9579::a1, NID_hmacWithSHA256, NID_hmacWithSHA256},
                                 Vector{"A.2", test::rfc9579::a2, NID_hmacWithSHA512, NID_hmacWithSHA256},
                                 Vector{"A.3", test::rfc9579::a3, NID_hmacWithSHA512, NID_hmacWithSHA512}}) {
        SCOPED_TRACE(vector.name);
        const std::string pfx = from_base64(vector.base64);
        // PFX { version, ContentInfo { data, [0] { OCTET STRING AuthenticatedSafe } }, MacData { DigestInfo {
        // algorithm, mac }, ... } }.
        der::Cursor outer(test::as_bytes(pfx));
        der::Cursor fields(*outer.take(der::sequence));
        static_cast<void>(fields.take(der::integer));
        der::Cursor content_info(*fields.take(der::sequence));
        static_cast<void>(content_info.take(der::object_identifier));
        der::Cursor wrapped(*content_info.take(der::context(0)));
        const der::Bytes safe = *wrapped.take(der::octet_string);
        der::Cursor mac_data(*fields.take(der::sequence));
        der::Cursor digest_info(*mac_data.take(der::sequence));
        const der::Bytes algorithm = *digest_info.take_whole(der::sequence);
        const der::Bytes expected = *digest_info.take(der::octet_string);

        const unsigned char* at = algorithm.data();
        const X509AlgorPtr parsed(d2i_X509_ALGOR(nullptr, &at, static_cast<long>(algorithm.size())));
        ASSERT_TRUE(parsed);
        const auto read = read_pbmac1(parsed.get(), expected);
        const Pbmac1Writing writing{.prf = vector.prf,
                                    .hmac = vector.hmac,
                                    .salt = read.salt,
                                    .iterations = static_cast<int>(read.iterations),
                                    .key_length = read.key_length};
        const std::vector<unsigned char> encoded = pbmac1_algorithm(writing);
        EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), algorithm.begin(), algorithm.end()));
        const std::vector<unsigned char> mac = pbmac1_mac(writing, pbmac1_key(writing, "1234"), safe);
        EXPECT_TRUE(std::equal(mac.begin(), mac.end(), expected.begin(), expected.end()));
        // And under another password, another MAC.
        EXPECT_NE(pbmac1_mac(writing, pbmac1_key(writing, "4321"), safe), mac);
    }
}

TEST(Pbmac1Writer, RefusesParametersARecipientWouldRefuse)
{
    const Pbmac1Writing good{.salt = std::vector<unsigned char>(16, 1), .iterations = 1000, .key_length = 32};
    EXPECT_NO_THROW((void)pbmac1_key(good, "secret"));
    for (const auto& change : std::vector<std::function<void(Pbmac1Writing&)>>{
             [](Pbmac1Writing& w) { w.key_length = pbmac1_shortest_key - 1; },
             [](Pbmac1Writing& w) { w.key_length = pbmac1_longest_key + 1; },
             [](Pbmac1Writing& w) { w.iterations = 0; }, [](Pbmac1Writing& w) { w.salt.clear(); },
             [](Pbmac1Writing& w) { w.prf = NID_hmacWithMD5; }}) {
        Pbmac1Writing bad = good;
        change(bad);
        EXPECT_THROW((void)pbmac1_key(bad, "secret"), OpenSslError);
    }
}

// The PBKDF2 step under the MAC: RFC 6070's first vector, and a derivation it cannot run thrown as OpenSslError
// rather than answered.
TEST(Pbkdf2, DerivesTheKnownKeyAndThrowsWhenItCannot)
{
    const std::vector<unsigned char> salt = bytes("salt");
    std::vector<unsigned char> key(20);
    pbkdf2_hmac("password", 8, salt, 1, EVP_sha1(), key);
    EXPECT_EQ(key, bytes(from_base64("DGDID5YfDnHzqbUkr2ASBi/gN6Y=")));
    EXPECT_THROW(pbkdf2_hmac("password", 8, salt, 0, EVP_sha1(), key), OpenSslError);
}

}  // namespace
}  // namespace pfx
