#include <gtest/gtest.h>

#include <openssl/x509.h>

#include "files/file_io.h"
#include "fixtures.h"
#include "pkcs12/pbmac1.h"
#include "pkcs12/pfx_encode.h"
#include "pkcs12/pfx_open.h"
#include "pkcs12/pfx_walk.h"

namespace pfx {
namespace {

using test::KeyType;

// Fast enough for tables; the real counts are checked once, below.
constexpr Pkcs12Protection quick{.iterations = 1024};

// A key and its certificate under a chain of three further certificates.
PfxContents chain_contents(KeyType type)
{
    PfxContents contents;
    const EvpPkeyPtr ca_key = test::make_key(KeyType::ec_p256);
    X509Ptr root = test::make_certificate("Root", ca_key.get());
    X509Ptr policy = test::make_certificate("Policy CA", ca_key.get(), root.get(), ca_key.get());
    X509Ptr issuing = test::make_certificate("Issuing CA", ca_key.get(), policy.get(), ca_key.get());
    contents.private_key = test::make_key(type);
    contents.certificate = test::make_certificate("leaf", contents.private_key.get(), issuing.get(), ca_key.get());
    contents.additional_certificates.push_back(CarriedCertificate::copy_of(issuing.get()));
    contents.additional_certificates.push_back(CarriedCertificate::copy_of(policy.get()));
    contents.additional_certificates.push_back(CarriedCertificate::copy_of(root.get()));
    return contents;
}

PfxContents reopen(const SecretBytes& der, const char* password)
{
    return open_pfx(der.bytes(), SecretBytes(password));
}

void expect_same(const PfxContents& actual, const PfxContents& expected)
{
    EXPECT_TRUE(test::same_key(actual.private_key.get(), expected.private_key.get()));
    if (expected.certificate)
        EXPECT_TRUE(test::same_certificate(actual.certificate.get(), expected.certificate.get()));
    else
        EXPECT_FALSE(actual.certificate);
    ASSERT_EQ(actual.additional_certificates.size(), expected.additional_certificates.size());
    for (std::size_t index = 0; index < expected.additional_certificates.size(); ++index) {
        EXPECT_TRUE(
            test::same_certificate(actual.additional_certificates[index], expected.additional_certificates[index]))
            << "certificate " << index;
    }
}

TEST(EncodePfx, ReopensWithTheSameKeyCertificateAndChainOrder)
{
    for (KeyType type : {KeyType::rsa, KeyType::ec_p256, KeyType::ed25519}) {
        const PfxContents contents = chain_contents(type);
        expect_same(reopen(encode_pfx(contents, SecretBytes("secret"), quick), "secret"), contents);
    }
}

TEST(EncodePfx, ReopensThroughAReadOfAnotherEncoder)
{
    // Open a bundle OpenSSL's PKCS12_create wrote with legacy ciphers, upgrade it, and open the upgrade:
    // the chain comes back in the order the first open returned it.
    const PfxContents original = chain_contents(KeyType::rsa);
    test::BundleRecipe recipe;
    recipe.key = original.private_key.get();
    recipe.certificate = original.certificate.get();
    std::vector<X509Ptr> decoded;
    for (const CarriedCertificate& certificate : original.additional_certificates) {
        decoded.push_back(certificate.decode());
        recipe.additional_certificates.push_back(decoded.back().get());
    }
    recipe.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    recipe.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
    const std::string legacy = test::make_bundle(recipe);
    const PfxContents opened = open_pfx(test::as_bytes(legacy), SecretBytes("secret"));

    expect_same(reopen(encode_pfx(opened, SecretBytes("secret"), quick), "secret"), original);
}

TEST(EncodePfx, KeyWithoutCertificatesAndUtf8Password)
{
    PfxContents contents;
    contents.private_key = test::make_key(KeyType::ec_p256);
    const char* password = "p\xC3\xA4ssw\xC3\xB6rd";
    expect_same(reopen(encode_pfx(contents, SecretBytes(password), quick), password), contents);
}

// Readers stop at a NUL byte, and so did the open that produced the contents: the upgrade must open again with
// the password that opened its input.
TEST(EncodePfx, TakesThePasswordUpToItsFirstNulByte)
{
    const PfxContents contents = chain_contents(KeyType::ec_p256);
    const SecretBytes der = encode_pfx(contents, SecretBytes(std::string_view("ab\0cd", 5)), quick);
    expect_same(reopen(der, "ab"), contents);
    EXPECT_THROW(encode_pfx(contents, SecretBytes(std::string_view("\0cd", 3)), quick), OpenSslError);
}

TEST(EncodePfx, RefusesWithoutPasswordOrKey)
{
    const PfxContents contents = chain_contents(KeyType::ec_p256);
    std::vector<std::optional<SecretBytes>> empty_passwords;
    empty_passwords.emplace_back();                 // the field was empty
    empty_passwords.emplace_back(SecretBytes(""));  // no byte at all
    for (const std::optional<SecretBytes>& password : empty_passwords) {
        try {
            static_cast<void>(encode_pfx(contents, password, quick));
            ADD_FAILURE() << "encoded without a password";
        } catch (const OpenSslError& refused) {
            EXPECT_NE(std::string(refused.what()).find("password"), std::string::npos) << refused.what();
        }
    }
    EXPECT_THROW(encode_pfx(PfxContents{}, SecretBytes("secret"), quick), OpenSslError);
}

// What one PBES2 AlgorithmIdentifier says.
struct Pbes2 {
    int kdf = NID_undef;
    int prf = NID_undef;
    int cipher = NID_undef;
    long iterations = 0;
    int salt_length = 0;
};

Pbes2 read_pbes2(const X509_ALGOR* algorithm)
{
    Pbes2 read;
    const ASN1_OBJECT* oid = nullptr;
    const void* parameter = nullptr;
    int parameter_type = 0;
    X509_ALGOR_get0(&oid, &parameter_type, &parameter, algorithm);
    if (OBJ_obj2nid(oid) != NID_pbes2 || parameter_type != V_ASN1_SEQUENCE)
        return read;
    const test::Asn1TypePtr sequence(ASN1_TYPE_new());
    ASN1_TYPE_set1(sequence.get(), parameter_type, parameter);
    const Pbe2ParamPtr pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), sequence.get())));
    if (!pbe2)
        return read;
    read.cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
    read.kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
    const Pbkdf2ParamPtr kdf(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    if (kdf) {
        read.iterations = ASN1_INTEGER_get(kdf->iter);
        read.salt_length = kdf->salt->type == V_ASN1_OCTET_STRING ? kdf->salt->value.octet_string->length : 0;
        // An absent PRF means PBKDF2's default, HMAC-SHA-1.
        read.prf = kdf->prf != nullptr ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
    }
    return read;
}

void expect_strongest(const Pbes2& scheme, const char* what)
{
    EXPECT_EQ(scheme.kdf, NID_id_pbkdf2) << what;
    EXPECT_EQ(scheme.prf, NID_hmacWithSHA256) << what;
    EXPECT_EQ(scheme.cipher, NID_aes_256_cbc) << what;
    EXPECT_EQ(scheme.iterations, 300'000) << what;
    EXPECT_EQ(scheme.salt_length, 16) << what;
}

std::string friendly_name(const PKCS12_SAFEBAG* bag)
{
    const OpenSslTextPtr name(PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag)));
    return name ? name.get() : "";
}

const ASN1_OCTET_STRING* local_key_id(const PKCS12_SAFEBAG* bag)
{
    const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    return id != nullptr && id->type == V_ASN1_OCTET_STRING ? id->value.octet_string : nullptr;
}

TEST(EncodePfx, ProtectsEveryPartWithTheStrongestScheme)
{
    const PfxContents contents = chain_contents(KeyType::ec_p256);
    const SecretBytes der = encode_pfx(contents, SecretBytes("secret"));
    const unsigned char* cursor = der.bytes().data();
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_TRUE(p12);

    const ASN1_OCTET_STRING* mac_value = nullptr;
    const X509_ALGOR* mac_digest = nullptr;
    const ASN1_OCTET_STRING* mac_salt = nullptr;
    const ASN1_INTEGER* mac_iterations = nullptr;
    PKCS12_get0_mac(&mac_value, &mac_digest, &mac_salt, &mac_iterations, p12.get());
    ASSERT_NE(mac_digest, nullptr);
    const ASN1_OBJECT* digest = nullptr;
    X509_ALGOR_get0(&digest, nullptr, nullptr, mac_digest);
    EXPECT_EQ(OBJ_obj2nid(digest), NID_sha256);
    EXPECT_EQ(ASN1_INTEGER_get(mac_iterations), 300'000);
    EXPECT_EQ(ASN1_STRING_length(mac_salt), 8);

    const Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
    ASSERT_TRUE(safes);
    ASSERT_EQ(sk_PKCS7_num(safes.get()), 2);

    // The certificates, encrypted, with only the key's own certificate named and tied to the key.
    PKCS7* certificates = sk_PKCS7_value(safes.get(), 0);
    ASSERT_EQ(OBJ_obj2nid(certificates->type), NID_pkcs7_encrypted);
    expect_strongest(read_pbes2(certificates->d.encrypted->enc_data->algorithm), "certificates");
    const SafeBagStackPtr certificate_bags(PKCS12_unpack_p7encdata(certificates, "secret", 6));
    ASSERT_TRUE(certificate_bags);
    ASSERT_EQ(sk_PKCS12_SAFEBAG_num(certificate_bags.get()), 4);
    const PKCS12_SAFEBAG* key_certificate_bag = sk_PKCS12_SAFEBAG_value(certificate_bags.get(), 0);
    EXPECT_EQ(friendly_name(key_certificate_bag), "friendlyname");
    for (int index = 1; index < 4; ++index) {
        const STACK_OF(X509_ATTRIBUTE)* attributes =
            PKCS12_SAFEBAG_get0_attrs(sk_PKCS12_SAFEBAG_value(certificate_bags.get(), index));
        EXPECT_EQ(attributes == nullptr ? 0 : sk_X509_ATTRIBUTE_num(attributes), 0) << "certificate " << index;
    }

    // The key, shrouded, with the same name and the same local key ID as its certificate.
    PKCS7* key = sk_PKCS7_value(safes.get(), 1);
    ASSERT_EQ(OBJ_obj2nid(key->type), NID_pkcs7_data);
    const SafeBagStackPtr key_bags(PKCS12_unpack_p7data(key));
    ASSERT_EQ(sk_PKCS12_SAFEBAG_num(key_bags.get()), 1);
    const PKCS12_SAFEBAG* key_bag = sk_PKCS12_SAFEBAG_value(key_bags.get(), 0);
    ASSERT_EQ(PKCS12_SAFEBAG_get_nid(key_bag), NID_pkcs8ShroudedKeyBag);
    const X509_ALGOR* key_scheme = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(key_bag), &key_scheme, nullptr);
    expect_strongest(read_pbes2(key_scheme), "key");
    EXPECT_EQ(friendly_name(key_bag), "friendlyname");
    ASSERT_NE(local_key_id(key_bag), nullptr);
    ASSERT_NE(local_key_id(key_certificate_bag), nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(local_key_id(key_bag), local_key_id(key_certificate_bag)), 0);

    expect_same(reopen(der, "secret"), contents);
}

// For FIPS systems: PBMAC1 over PBKDF2-HMAC-SHA-256 with a 32-byte key and a 16-byte salt, both parts under
// PBES2 with AES-256, so that no PKCS#12 key derivation is left anywhere; our reader verifies the MAC and the DER is
// OpenSSL's own. A PBMAC1 MAC over a PKCS#12 encryption scheme is refused.
TEST(EncodePfx, FipsProtectionLeavesNoPkcs12KeyDerivation)
{
    const PfxContents contents = chain_contents(KeyType::rsa);
    const SecretBytes der = encode_pfx(contents, SecretBytes("secret"), fips_protection);
    const unsigned char* cursor = der.bytes().data();
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_TRUE(p12);
    unsigned char* encoded = nullptr;
    const int encoded_size = i2d_PKCS12(p12.get(), &encoded);
    const OpenSslBytesPtr encoded_owner(encoded);
    ASSERT_EQ(static_cast<std::size_t>(encoded_size), der.size());
    EXPECT_TRUE(std::equal(der.bytes().begin(), der.bytes().end(), encoded));

    const ASN1_OCTET_STRING* mac_value = nullptr;
    const X509_ALGOR* mac_algorithm = nullptr;
    const ASN1_OCTET_STRING* mac_salt = nullptr;
    const ASN1_INTEGER* mac_iterations = nullptr;
    PKCS12_get0_mac(&mac_value, &mac_algorithm, &mac_salt, &mac_iterations, p12.get());
    ASSERT_NE(mac_algorithm, nullptr);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, mac_algorithm);
    ASSERT_EQ(OBJ_obj2nid(oid), NID_pbmac1);
    const Pbmac1 mac = read_pbmac1(
        mac_algorithm, {ASN1_STRING_get0_data(mac_value), static_cast<std::size_t>(ASN1_STRING_length(mac_value))});
    EXPECT_EQ(mac.refusal, "");
    EXPECT_EQ(mac.prf_digest, "SHA256");
    EXPECT_EQ(mac.hmac_digest, "SHA256");
    EXPECT_EQ(mac.iterations, 300'000);
    EXPECT_EQ(mac.salt.size(), 16U);
    EXPECT_EQ(mac.key_length, 32);
    EXPECT_EQ(mac.value.size(), 32U);
    // The classic fields PBMAC1 leaves unused, as RFC 9579's examples fill them.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(mac_salt)),
                          static_cast<std::size_t>(ASN1_STRING_length(mac_salt))),
              "NOT USED");
    EXPECT_EQ(mac_iterations, nullptr);

    const Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
    ASSERT_TRUE(safes);
    ASSERT_EQ(sk_PKCS7_num(safes.get()), 2);
    expect_strongest(read_pbes2(sk_PKCS7_value(safes.get(), 0)->d.encrypted->enc_data->algorithm), "certificates");
    const SafeBagStackPtr key_bags(PKCS12_unpack_p7data(sk_PKCS7_value(safes.get(), 1)));
    ASSERT_TRUE(key_bags);
    const X509_ALGOR* key_scheme = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(sk_PKCS12_SAFEBAG_value(key_bags.get(), 0)), &key_scheme, nullptr);
    expect_strongest(read_pbes2(key_scheme), "key");

    expect_same(reopen(der, "secret"), contents);
    try {
        reopen(der, "Secret");
        ADD_FAILURE() << "opened under another password";
    } catch (const Pkcs12Error& refused) {
        EXPECT_TRUE(refused.wrong_password()) << refused.what();
    }

    Pkcs12Protection over_3des = compatible_protection;
    over_3des.mac = Pkcs12Protection::Mac::pbmac1;
    over_3des.mac_digest = NID_sha256;
    over_3des.iterations = 1024;
    EXPECT_THROW(encode_pfx(contents, SecretBytes("secret"), over_3des), OpenSslError);
}

// The encoder writes its DER by hand: OpenSSL's own encoding of what it reads back must be byte for byte the same,
// for the whole file and for the certificates' SafeContents inside their encryption, and OpenSSL must agree with
// the MAC.
TEST(EncodePfx, WritesTheDerOpenSslWouldWrite)
{
    const PfxContents contents = chain_contents(KeyType::rsa);
    const SecretBytes der = encode_pfx(contents, SecretBytes("secret"), quick);
    const unsigned char* cursor = der.bytes().data();
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_TRUE(p12);
    unsigned char* encoded = nullptr;
    const int encoded_size = i2d_PKCS12(p12.get(), &encoded);
    const OpenSslBytesPtr encoded_owner(encoded);
    ASSERT_EQ(static_cast<std::size_t>(encoded_size), der.size());
    EXPECT_TRUE(std::equal(der.bytes().begin(), der.bytes().end(), encoded));
    EXPECT_EQ(PKCS12_verify_mac(p12.get(), "secret", 6), 1);

    const Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
    ASSERT_TRUE(safes);
    const PKCS7_ENC_CONTENT* sealed = sk_PKCS7_value(safes.get(), 0)->d.encrypted->enc_data;
    unsigned char* plain = nullptr;
    int plain_size = 0;
    ASSERT_NE(PKCS12_pbe_crypt_ex(sealed->algorithm, "secret", 6, sealed->enc_data->data, sealed->enc_data->length,
                                  &plain, &plain_size, 0, nullptr, nullptr),
              nullptr);
    const OpenSslBytesPtr plain_owner(plain);
    const SafeBagStackPtr bags(PKCS12_unpack_p7encdata(sk_PKCS7_value(safes.get(), 0), "secret", 6));
    ASSERT_TRUE(bags);
    unsigned char* reencoded = nullptr;
    const int reencoded_size =
        ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(bags.get()), &reencoded, ASN1_ITEM_rptr(PKCS12_SAFEBAGS));
    const OpenSslBytesPtr reencoded_owner(reencoded);
    ASSERT_EQ(reencoded_size, plain_size);
    EXPECT_TRUE(std::equal(plain, plain + plain_size, reencoded));
}

// A Windows export's key, as certutil writes it for a server: named, with the provider Windows is to put it in
// and the local machine key set; its certificate without a name of its own. The key's bag stands in a part
// that is not encrypted, so that the walk sees it without a password.
std::string windows_export()
{
    const test::KeyAndChain& chain = test::key_and_chain();
    std::vector<test::PartRecipe> parts(2);
    SafeBagPtr key = test::shrouded_key_bag(chain.key.get(), "secret", "web-alias");
    if (PKCS12_add_CSPName_asc(key.get(), "Microsoft Enhanced RSA and AES Cryptographic Provider", -1) != 1 ||
        PKCS12_add1_attr_by_NID(key.get(), NID_LocalKeySet, 0, nullptr, 0) != 1)
        throw std::runtime_error("the key's attributes could not be added");
    parts[0].bags.push_back(std::move(key));
    parts[1].bags.push_back(test::certificate_bag(chain.leaf.get()));
    parts[1].cipher = NID_aes_256_cbc;
    return test::make_bundle_of(std::move(parts));
}

// The command line's upgrade keeps the key's name and its provider attributes byte for byte, or the name it is
// given; the window's names the pair "friendlyname" and carries no attribute.
TEST(EncodePfx, CarriesTheKeysNameAndWindowsAttributesWhenAsked)
{
    const std::string input = windows_export();
    PfxWalk walk(test::as_bytes(input));
    const Bag& key_bag = walk.parts()[0].bags[0];
    EXPECT_EQ(key_bag.csp_name(), "Microsoft Enhanced RSA and AES Cryptographic Provider");
    EXPECT_TRUE(key_bag.local_machine_keyset());
    PfxContents opened = open_pfx(test::as_bytes(input), SecretBytes("secret"));
    ASSERT_EQ(opened.key_attributes.windows_provider.size(), 2u);
    EXPECT_EQ(opened.key_attributes.friendly_name, "web-alias");
    const KeyAttributes original = opened.key_attributes;

    const struct {
        const char* name;
        std::optional<std::string> given_name;  // none: the input's
        bool carried;
        std::string expected_name;
    } cases[] = {
        {"carried", std::nullopt, true, "web-alias"},
        {"renamed", "T\xC3\xABst-alias", true, "T\xC3\xABst-alias"},
        {"window", std::nullopt, false, "friendlyname"},
    };
    for (const auto& [name, given_name, carried, expected_name] : cases) {
        SCOPED_TRACE(name);
        KeyAttributes attributes = original;
        if (given_name)
            attributes.friendly_name = given_name;
        const SecretBytes der =
            encode_pfx(opened, SecretBytes("secret"), quick, nullptr, carried ? &attributes : nullptr);
        const PfxContents again = reopen(der, "secret");
        EXPECT_EQ(again.key_attributes.friendly_name, expected_name);
        int length = 0;
        const unsigned char* alias = X509_alias_get0(again.certificate.get(), &length);
        ASSERT_NE(alias, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(length)), expected_name);
        EXPECT_EQ(again.key_attributes.windows_provider,
                  carried ? original.windows_provider : std::vector<std::vector<unsigned char>>());
    }
}

}  // namespace
}  // namespace pfx
