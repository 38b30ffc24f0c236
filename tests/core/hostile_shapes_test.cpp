// The hostile shapes are what they say they are: the sizes, counts, depths and costs they declare, read back with
// OpenSSL's own PKCS#12 functions. What a reader makes of them is the business of the tests of the reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <openssl/err.h>

#include "crypto/crypto_providers.h"
#include "crypto/pbe_params.h"
#include "hostile_shapes.h"

namespace pfx {
namespace {

using test::hostile_password;
using test::Protection;
using test::wrong_password;

// What OpenSSL finds in a bundle under a password, in file order, nested bags after the bag that holds them.
struct Walked {
    // One bag as collect() met it. `part` is the index of the authenticated-safe part it came
    // from, the same index that part_opened and part_encryption use, and `depth` is 0 for a bag
    // directly in a part and one more for each safe-contents bag around it. The certificate and
    // the key are held independently of the parsed PKCS12, so a Bag outlives the structure it was
    // read from.
    struct Bag {
        int part;
        int depth;
        int kind;  // the bag's NID
        X509Ptr certificate;
        std::string key;             // an unencrypted key bag's PrivateKeyInfo, DER
        EncryptionInfo shrouded_by;  // a shrouded key bag's scheme
    };
    bool has_mac = false;
    // This vector and part_encryption grow together in walk(), one entry per part, so an index
    // means the same part in both. A part that did not open still has its entry here, as false,
    // and contributes no bags.
    std::vector<bool> part_opened;
    std::vector<EncryptionInfo> part_encryption;  // empty scheme for a plain part
    std::vector<Bag> bags;

    // Counts bags at every depth, not just those directly in a part. Bags in a part that did not
    // open are not seen.
    int count(int kind) const
    {
        return static_cast<int>(
            std::count_if(bags.begin(), bags.end(), [kind](const Bag& bag) { return bag.kind == kind; }));
    }
    // The pointers refer into `bags`, so the Walked must be a live variable and `bags` must stay
    // unchanged while they are in use; calling this on a temporary would leave them dangling. The
    // order is file order, which the tests of first and last certificates rely on.
    std::vector<const Bag*> certificates() const
    {
        std::vector<const Bag*> found;
        for (const Bag& bag : bags) {
            if (bag.certificate)
                found.push_back(&bag);
        }
        return found;
    }
};

std::string der_of(const PKCS8_PRIV_KEY_INFO* info)
{
    // The null start value makes i2d allocate the buffer itself; given a non-null pointer it would
    // write there instead.
    unsigned char* raw = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &raw);
    // Takes ownership before the length is looked at, so the buffer is released on either return
    // path.
    const OpenSslBytesPtr bytes(raw);
    return length > 0 ? std::string(reinterpret_cast<const char*>(bytes.get()), static_cast<std::size_t>(length)) : "";
}

// Walks depth first and stores a bag before its contents, which gives the file order that Walked
// promises. The caller supplies the part index, which stays the same through the recursion, and
// the depth, which grows by one per level.
void collect(const STACK_OF(PKCS12_SAFEBAG) * bags, int part, int depth, Walked& walked)
{
    // sk_num gives -1 for a null stack and 0 for an empty one, so neither enters the loop.
    for (int index = 0; index < sk_PKCS12_SAFEBAG_num(bags); ++index) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, index);
        Walked::Bag seen{part, depth, PKCS12_SAFEBAG_get_nid(bag), nullptr, {}, {}};
        // get1 hands over a reference of our own, which the smart pointer takes. For a certificate
        // bag of a type other than X.509 the result is null: such a bag still counts under
        // NID_certBag but is left out by certificates().
        if (seen.kind == NID_certBag)
            seen.certificate.reset(PKCS12_SAFEBAG_get1_cert(bag));
        // get0 lends a pointer into the PKCS12, which walk() frees on return; keeping the DER
        // instead lets the test decode the key again later.
        if (seen.kind == NID_keyBag)
            seen.key = der_of(PKCS12_SAFEBAG_get0_p8inf(bag));
        if (seen.kind == NID_pkcs8ShroudedKeyBag) {
            const X509_ALGOR* scheme = nullptr;
            // Reads the algorithm identifier alone. The key is not decrypted, so its scheme is
            // reported under a wrong password too, and a huge declared cost is not paid here.
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &scheme, nullptr);
            seen.shrouded_by = describe_encryption(scheme);
        }
        walked.bags.push_back(std::move(seen));
        // `seen` has been moved from, so the kind is read from the stored bag. No reference to
        // that bag may be kept across the recursion, since the nested push_backs can reallocate
        // the vector.
        if (walked.bags.back().kind == NID_safeContentsBag)
            collect(PKCS12_SAFEBAG_get0_safes(bag), part, depth + 1, walked);
    }
}

// Providers are loaded first because decrypting a part needs its algorithms. The MAC is noted but
// not verified, so a wrong password shows up as parts that do not open rather than as a failure of
// the whole walk.
Walked walk(const std::string& der, std::string_view password)
{
    load_crypto_providers();
    Walked walked;
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    // EXPECT and a plain return, because gtest's ASSERT macros work only in functions that return
    // void. The test is marked as failed and gets an empty Walked.
    EXPECT_NE(p12, nullptr);
    if (!p12)
        return walked;
    walked.has_mac = PKCS12_mac_present(p12.get()) == 1;
    const Pkcs7StackPtr parts(PKCS12_unpack_authsafes(p12.get()));
    for (int index = 0; index < sk_PKCS7_num(parts.get()); ++index) {
        PKCS7* part = sk_PKCS7_value(parts.get(), index);
        SafeBagStackPtr bags;
        if (PKCS7_type_is_encrypted(part)) {
            // The scheme is taken from the part's outer structure before decryption is tried, so a
            // part that will not open still reports its declared cost.
            walked.part_encryption.push_back(describe_encryption(part->d.encrypted->enc_data->algorithm));
            // The result is null when decryption fails or when the plaintext does not parse as
            // safe contents; both count as not opened.
            bags.reset(PKCS12_unpack_p7encdata(part, password.data(), static_cast<int>(password.size())));
        } else {
            walked.part_encryption.emplace_back();
            bags.reset(PKCS12_unpack_p7data(part));
        }
        walked.part_opened.push_back(bags != nullptr);
        if (bags)
            collect(bags.get(), index, 0, walked);
    }
    // Parts that are expected not to open leave entries in OpenSSL's per-thread error queue, which
    // later code could mistake for its own.
    ERR_clear_error();
    return walked;
}

// The bit lengths of the INTEGERs of the DER SEQUENCE at `der`, and whether each is odd.
std::vector<std::pair<int, bool>> integers_of(const unsigned char* der, long length)
{
    long content_length = 0;
    int tag = 0;
    int kind = 0;
    // Moves `der` past the header and stores the length of the contents, so `end` can be computed
    // only after this call.
    ASN1_get_object(&der, &content_length, &tag, &kind, length);
    const unsigned char* end = der + content_length;
    std::vector<std::pair<int, bool>> integers;
    while (der < end) {
        // On success d2i moves `der` to the next element. On failure it does not, so the break
        // below is what ends the loop; the list then comes out short and the comparison in the
        // test fails.
        const OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free> integer(
            d2i_ASN1_INTEGER(nullptr, &der, static_cast<long>(end - der)));
        const BignumPtr value(integer ? ASN1_INTEGER_to_BN(integer.get(), nullptr) : nullptr);
        if (!value)
            break;
        // Zero has no bits and is even, so a version field of 0 reads as {0, false}. A generator
        // of 2 is binary 10 and reads as {2, false}.
        integers.emplace_back(BN_num_bits(value.get()), BN_is_odd(value.get()) == 1);
    }
    return integers;
}

// One generated key bundle and what must be read back from it. `algorithm` is the NID expected in
// the PrivateKeyInfo.
struct KeyShape {
    const char* name;
    std::string bundle;
    int algorithm;
    // In encoding order. Left empty when the algorithm's parameters are not a SEQUENCE, as with
    // RSA.
    std::vector<std::pair<int, bool>> parameters;  // bits and oddness of the parameters' INTEGERs
    std::vector<std::pair<int, bool>> key;         // of the private key's INTEGERs
};

// gtest finds this by argument-dependent lookup. Without it, a failure would print the raw bytes
// of the struct instead of the case's name.
void PrintTo(const KeyShape& shape, std::ostream* os)
{
    *os << shape.name;
}

class KeyShapes : public testing::TestWithParam<KeyShape> {};

// The key's numbers have the sizes asked for (the exponent far beyond q or p, the moduli odd), and OpenSSL's
// decoder takes the key: the cost is the decoder's to pay.
TEST_P(KeyShapes, HoldNumbersOfTheSizesAskedThatOpenSslDecodes)
{
    const KeyShape& shape = GetParam();
    const Walked walked = walk(shape.bundle, "");
    EXPECT_FALSE(walked.has_mac);
    // Fatal, because the next line takes the first bag.
    ASSERT_EQ(walked.bags.size(), 1u);
    const std::string& key_der = walked.bags[0].key;
    const auto* cursor = reinterpret_cast<const unsigned char*>(key_der.data());
    const Pkcs8InfoPtr owned_info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(key_der.size())));
    ASSERT_NE(owned_info, nullptr);
    const PKCS8_PRIV_KEY_INFO* info = owned_info.get();
    const ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* key = nullptr;
    int key_length = 0;
    const X509_ALGOR* identifier = nullptr;
    // The pointers obtained here are borrowed from `owned_info`, which must stay alive until the
    // end of the test.
    PKCS8_pkey_get0(&algorithm, &key, &key_length, &identifier, info);
    EXPECT_EQ(OBJ_obj2nid(algorithm), shape.algorithm);
    const void* parameter = nullptr;
    int parameter_type = 0;
    X509_ALGOR_get0(nullptr, &parameter_type, &parameter, identifier);
    if (parameter_type == V_ASN1_SEQUENCE) {
        const auto* sequence = static_cast<const ASN1_STRING*>(parameter);
        // For a SEQUENCE, OpenSSL keeps the whole encoding in the ASN1_STRING, tag and length
        // included, which is the form integers_of expects.
        EXPECT_EQ(integers_of(ASN1_STRING_get0_data(sequence), ASN1_STRING_length(sequence)), shape.parameters);
    } else {
        EXPECT_TRUE(shape.parameters.empty());
    }
    // DSA and DH store the private exponent as a bare INTEGER. integers_of skips one header, so
    // without a wrapper it would skip the INTEGER's own and parse the number's bytes as elements.
    if (shape.key.size() == 1) {
        // A lone INTEGER: wrapped so that integers_of reads it.
        const std::string wrapped =
            test::der_sequence({reinterpret_cast<const char*>(key), static_cast<std::size_t>(key_length)});
        EXPECT_EQ(
            integers_of(reinterpret_cast<const unsigned char*>(wrapped.data()), static_cast<long>(wrapped.size())),
            shape.key);
    } else {
        // An RSA key is already a SEQUENCE: version, modulus, public exponent, private exponent,
        // then the two primes and three CRT values. In the RSA case that reads as 0, 1024, 17 and
        // 4099 bits, then five numbers of 512.
        EXPECT_EQ(integers_of(key, key_length), shape.key);
    }
    const EvpPkeyPtr decoded(EVP_PKCS82PKEY(info));
    EXPECT_NE(decoded, nullptr);
    ERR_clear_error();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Small, KeyShapes,
    testing::Values(
        KeyShape{"dsa_exponent_beyond_q", test::dsa_key_bundle(1025, 160, 4096), NID_dsa,
                 {{1025, true}, {160, true}, {1024, true}}, {{4096, true}}},
        KeyShape{"dh_exponent_beyond_p", test::dh_key_bundle(1023, 3000), NID_dhKeyAgreement,
                 {{1023, true}, {2, false}}, {{3000, true}}},
        KeyShape{"rsa_exponent_beyond_modulus", test::rsa_key_bundle(1024, 4099), NID_rsaEncryption, {},
                 {{0, false}, {1024, true}, {17, true}, {4099, true},
                  {512, true}, {512, true}, {512, true}, {512, true}, {512, true}}}),
    [](const testing::TestParamInfo<KeyShape>& info) { return std::string(info.param.name); });
// clang-format on

// Each part declares the iterations asked for under a salt of its own; the first `decrypting_parts` open under the
// password and the rest under none; the wrong password opens nothing.
TEST(EncryptedParts, DeclareTheirCostAndFailWhereAsked)
{
    // Five parts of 7 iterations, of which the first alone is to open under the password.
    const std::string bundle = test::encrypted_parts_bundle(5, 7, 1);
    const Walked right = walk(bundle, hostile_password);
    EXPECT_FALSE(right.has_mac);
    EXPECT_EQ(right.part_opened, (std::vector<bool>{true, false, false, false, false}));
    ASSERT_EQ(right.part_encryption.size(), 5u);
    for (const EncryptionInfo& part : right.part_encryption) {
        EXPECT_EQ(part.kdf, "PBKDF2");
        EXPECT_EQ(part.prf, "hmacWithSHA256");
        EXPECT_EQ(part.iterations, 7);
    }
    // Bags come only from opened parts, so these counts show that the key and its certificate are
    // in the first part.
    EXPECT_EQ(right.count(NID_keyBag), 1);
    EXPECT_EQ(right.count(NID_certBag), 1);
    EXPECT_EQ(walk(bundle, wrong_password).part_opened, std::vector<bool>(5, false));

    // The same five parts, now all decrypting, which brings the bags of the other four into view.
    const Walked all = walk(test::encrypted_parts_bundle(5, 7, 5), hostile_password);
    EXPECT_EQ(all.part_opened, std::vector<bool>(5, true));
    EXPECT_EQ(all.count(NID_safeContentsBag), 4);
}

// The parameter is a digest name as EVP_MD_fetch takes it.
class MacDigests : public testing::TestWithParam<const char*> {};

// The MAC is of the digest and count asked, and verifies under the password only.
TEST_P(MacDigests, MacOfTheDigestAndCountAsked)
{
    load_crypto_providers();
    // A fetch looks in the loaded providers, so load_crypto_providers must come first. A digest
    // that is absent gives null, and the case is skipped rather than failed.
    const OpenSslPtr<EVP_MD, EVP_MD_free> digest(EVP_MD_fetch(nullptr, GetParam(), nullptr));
    ERR_clear_error();
    if (!digest)
        GTEST_SKIP() << "OpenSSL here has no " << GetParam();
    const std::string der = test::mac_bundle(GetParam(), 300);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_NE(p12, nullptr);
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    // Both results are borrowed from `p12`. The two null arguments leave out the MAC value and the
    // salt.
    PKCS12_get0_mac(nullptr, &algorithm, nullptr, &iterations, p12.get());
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    EXPECT_EQ(OBJ_obj2nid(oid), EVP_MD_get_type(digest.get()));
    EXPECT_EQ(ASN1_INTEGER_get(iterations), 300);
    EXPECT_EQ(PKCS12_verify_mac(p12.get(), hostile_password.data(), static_cast<int>(hostile_password.size())), 1);
    EXPECT_EQ(PKCS12_verify_mac(p12.get(), wrong_password.data(), static_cast<int>(wrong_password.size())), 0);
    ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(Digests, MacDigests,
                         testing::Values("SHA256", "SHA512", "SHA1", "MD5", "whirlpool", "SHA3-512"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             // gtest allows only letters, digits and underscores in a parameter
                             // name, so "SHA3-512" becomes "SHA3_512".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// `protection` is what the generator is asked for; the three fields after it are what
// describe_encryption must report for it. scrypt has neither a PRF nor an iteration count, hence
// "" and 0 in its case.
struct KeyProtection {
    const char* name;
    Protection protection;
    const char* kdf;
    const char* prf;
    std::int64_t iterations;
};

void PrintTo(const KeyProtection& shape, std::ostream* os)
{
    *os << shape.name;
}

// The parameterised tests run under the suite name Small/ShroudedKeys, so the plain
// TEST(ShroudedKeys, ...) below forms a separate suite and does not mix fixture classes, which
// gtest would reject.
class ShroudedKeys : public testing::TestWithParam<KeyProtection> {};

// By value: callers pass the walk of a bundle made on the spot.
EncryptionInfo shrouded_by(const Walked& walked)
{
    // The first shrouded key in file order is taken, at whatever depth it stands.
    for (const Walked::Bag& bag : walked.bags) {
        if (bag.kind == NID_pkcs8ShroudedKeyBag)
            return bag.shrouded_by;
    }
    // A non-fatal failure, since the function returns a value; the caller goes on with a default
    // EncryptionInfo.
    ADD_FAILURE() << "no shrouded key";
    return {};
}

// The shrouded key declares the scheme and cost asked for, and OpenSSL's PKCS12_parse opens it to a key that
// matches the certificate.
TEST_P(ShroudedKeys, DeclareTheSchemeAskedAndOpen)
{
    const KeyProtection& shape = GetParam();
    const std::string der = test::shrouded_key_bundle(shape.protection);
    const EncryptionInfo declared = shrouded_by(walk(der, hostile_password));
    EXPECT_EQ(declared.kdf, shape.kdf);
    EXPECT_EQ(declared.prf, shape.prf);
    EXPECT_EQ(declared.iterations, shape.iterations);
    // A scheme other than scrypt must report N as 0, whatever scrypt_n the Protection holds.
    EXPECT_EQ(declared.scrypt_n, shape.protection.scheme == Protection::Scheme::scrypt ? shape.protection.scrypt_n : 0);

    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    EVP_PKEY* raw_key = nullptr;
    X509* raw_certificate = nullptr;
    // PKCS12_parse takes the password as a C string without a length, so hostile_password.data()
    // has to end in a NUL. The calls that pass a size do not depend on that.
    const bool opened = PKCS12_parse(p12.get(), hostile_password.data(), &raw_key, &raw_certificate, nullptr) == 1;
    // The raw results get their owners before the fatal assertion, so a failing test does not leak
    // them.
    const EvpPkeyPtr key(raw_key);
    const X509Ptr certificate(raw_certificate);
    ASSERT_TRUE(opened);
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Small, ShroudedKeys,
    testing::Values(
        KeyProtection{"pbkdf2_sha512", {.prf = NID_hmacWithSHA512, .iterations = 50}, "PBKDF2", "hmacWithSHA512", 50},
        KeyProtection{"pbkdf2_sha1", {.prf = NID_hmacWithSHA1, .iterations = 51}, "PBKDF2", "hmacWithSHA1", 51},
        KeyProtection{"pkcs12_3des", {.scheme = Protection::Scheme::pkcs12,
                                      .cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC, .iterations = 52},
                      "PKCS#12 KDF", "SHA1", 52},
        KeyProtection{"scrypt", {.scheme = Protection::Scheme::scrypt, .scrypt_n = 1024, .scrypt_r = 4, .scrypt_p = 3},
                      "scrypt", "", 0}),
    [](const testing::TestParamInfo<KeyProtection>& info) { return std::string(info.param.name); });
// clang-format on

// A key whose encryption is declared only opens under no password, and costs nothing to make however much it
// declares.
TEST(ShroudedKeys, DeclaredOnlyOpensUnderNoPassword)
{
    const std::string cheap = test::shrouded_key_bundle({.iterations = 3, .decryptable = false}, false);
    const auto* cursor = reinterpret_cast<const unsigned char*>(cheap.data());
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(cheap.size())));
    ASSERT_NE(p12, nullptr);
    EVP_PKEY* raw_key = nullptr;
    X509* raw_certificate = nullptr;
    EXPECT_EQ(PKCS12_parse(p12.get(), hostile_password.data(), &raw_key, &raw_certificate, nullptr), 0);
    const EvpPkeyPtr key(raw_key);
    const X509Ptr certificate(raw_certificate);
    ERR_clear_error();

    // scrypt at N=65536, r=2, p=65000 would take the generator hours.
    const Protection beyond{.scheme = Protection::Scheme::scrypt,
                            .scrypt_n = 1 << 16,
                            .scrypt_r = 2,
                            .scrypt_p = 65000,
                            .decryptable = false};
    // The walk reads the declared parameters without deriving the key. With N=65536 and r=2 a
    // single scrypt lane fills 128 * 65536 * 2 bytes, or 16 MiB, and p asks for 65000 such lanes.
    const EncryptionInfo declared = shrouded_by(walk(test::shrouded_key_bundle(beyond, false), hostile_password));
    EXPECT_EQ(declared.scrypt_n, 1u << 16);
    EXPECT_EQ(declared.scrypt_r, 2u);
    EXPECT_EQ(declared.scrypt_p, 65000u);
}

// The key's certificate comes first or last as asked, after `count` others, each with a serial number of its own.
void expect_certificates(const Walked& walked, int count, bool key_certificate_last)
{
    const std::vector<const Walked::Bag*> certificates = walked.certificates();
    // Fatal only for this helper: the calling test carries on after it returns.
    ASSERT_EQ(certificates.size(), static_cast<std::size_t>(count) + 1);
    // A set drops duplicates, so it ends up as large as the list only if no two serials are equal.
    std::set<long> serials;
    for (const Walked::Bag* bag : certificates)
        serials.insert(ASN1_INTEGER_get(X509_get0_serialNumber(bag->certificate.get())));
    EXPECT_EQ(serials.size(), certificates.size());
    const X509* own = (key_certificate_last ? certificates.back() : certificates.front())->certificate.get();
    const X509_NAME* subject = X509_get_subject_name(own);
    char name[128];
    // Writes at most the given size, including the final NUL, so a long subject is cut short
    // rather than overrunning the buffer.
    X509_NAME_oneline(subject, name, sizeof name);
    EXPECT_THAT(name, testing::HasSubstr(" key"));
}

TEST(Certificates, CompressedP521PointsWithTheKeysCertificateLast)
{
    // Kept in a variable because the pointers from certificates() refer into it.
    const Walked walked = walk(test::compressed_point_certificates_bundle(20), hostile_password);
    expect_certificates(walked, 20, true);
    for (const Walked::Bag* bag : walked.certificates()) {
        // A compressed P-521 point: a tag of 2 or 3 and the 66 bytes of x.
        const ASN1_BIT_STRING* point = X509_get0_pubkey_bitstr(bag->certificate.get());
        // 521 bits need 66 bytes, as 65 hold only 520, and the tag makes 67. An uncompressed point
        // would have 1 + 2 * 66 = 133.
        ASSERT_EQ(ASN1_STRING_length(point), 67);
        EXPECT_THAT(static_cast<int>(ASN1_STRING_get0_data(point)[0]), testing::AnyOf(2, 3));
    }
}

TEST(Certificates, RsaCertificatesWithTheKeysCertificateFirstOrLast)
{
    for (const bool last : {false, true}) {
        // Four certificates in either case: the key's own is at index 0 when `last` is false and
        // at index 3 when it is true.
        const Walked walked = walk(test::rsa_certificates_bundle(3, last), hostile_password);
        expect_certificates(walked, 3, last);
        for (const Walked::Bag* bag : walked.certificates())
            EXPECT_EQ(X509_get_signature_nid(bag->certificate.get()), NID_sha256WithRSAEncryption);
    }
}

TEST(Certificates, CopiesOfOneCertificate)
{
    const Walked walked = walk(test::repeated_certificate_bundle(30, true), hostile_password);
    const std::vector<const Walked::Bag*> certificates = walked.certificates();
    ASSERT_EQ(certificates.size(), 31u);
    // Indexes 0 to 29 are the copies, with 0 as the one the others are compared to. The
    // certificate at index 30 is the odd one out.
    for (int index = 1; index < 30; ++index)
        EXPECT_EQ(X509_cmp(certificates[index]->certificate.get(), certificates[0]->certificate.get()), 0);
    EXPECT_NE(X509_cmp(certificates[30]->certificate.get(), certificates[0]->certificate.get()), 0);
}

// Empty safe-contents bags, alone or in chains nested to the depth asked, around the key's certificate.
TEST(SafeContents, EmptyAndNestedToTheDepthAsked)
{
    const Walked empty = walk(test::empty_safe_contents_bundle(1000), hostile_password);
    EXPECT_EQ(empty.count(NID_safeContentsBag), 1000);
    EXPECT_EQ(empty.count(NID_certBag), 1);
    EXPECT_EQ(empty.count(NID_pkcs8ShroudedKeyBag), 1);
    // An empty safe-contents bag adds nothing when collect() descends into it, so the 1000 bags
    // stand side by side instead of inside one another.
    EXPECT_TRUE(
        std::all_of(empty.bags.begin(), empty.bags.end(), [](const Walked::Bag& bag) { return bag.depth == 0; }));

    const Walked nested = walk(test::nested_safe_contents_bundle(10, 16), hostile_password);
    // Ten chains of 16 levels make 160 bags.
    EXPECT_EQ(nested.count(NID_safeContentsBag), 160);
    std::vector<int> depths;
    for (const Walked::Bag& bag : nested.bags) {
        if (bag.kind == NID_safeContentsBag)
            depths.push_back(bag.depth);
    }
    // collect() stores a bag before its contents, so a chain fills 16 consecutive places with
    // depths 0 to 15 before the next one starts. Level 3 of chain 2, for example, is at index 2 *
    // 16 + 3 = 35.
    for (int chain = 0; chain < 10; ++chain) {
        for (int level = 0; level < 16; ++level)
            EXPECT_EQ(depths[static_cast<std::size_t>(chain * 16 + level)], level);
    }
}

}  // namespace
}  // namespace pfx
