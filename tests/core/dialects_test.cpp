// Protections other producers write that OpenSSL 3.0's own PKCS#12 code does not read, and algorithms no build
// here has: each opens with its password, or is refused naming what is missing, never as a wrong password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/old_password_encoding.h"
#include "fixtures.h"
#include "hostile_shapes.h"
#include "pem/pem_bundle.h"
#include "pkcs12/pfx_encode.h"
#include "pkcs12/pfx_open.h"

namespace pfx {
namespace {

// Shared by the generated bundles below. The tests' wrong password, "Secret", differs from it only
// in the case of one letter.
constexpr std::string_view password = "secret";

// The key and its certificate, each part and the key protected as `protection` says, under a SHA-256 MAC
// (`mac_digest` otherwise; none when empty).
std::string bundle_under(const test::Protection& protection, std::string_view mac_digest = "SHA256")
{
    // The key and certificates come from one shared set, so a test can compare what it opened with
    // the same objects.
    const test::KeyAndChain& shared = test::key_and_chain();
    // The certificate goes into a part that is encrypted as a whole, while the key's part is plain
    // and the key is encrypted inside its own bag. Opening the bundle therefore uses the
    // protection on two separate paths.
    const std::string parts =
        test::encrypted_part_der(test::certificate_bag_der(test::certificate_der(shared.leaf.get())), protection,
                                 password) +
        test::plain_part_der(
            test::shrouded_key_bag_der(test::private_key_info_der(shared.key.get()), protection, password));
    return test::pfx_der(parts, password, mac_digest);
}

// Changes just the pseudorandom function of the key derivation, given as an OpenSSL NID; the other
// fields keep the defaults of Protection.
test::Protection pbkdf2_with(int prf)
{
    test::Protection protection;
    protection.prf = prf;
    return protection;
}

// A complete bundle with the name its test gets. The bytes are built when the suite is
// instantiated, before the test body runs.
struct Dialect {
    const char* name;
    std::string der;
};

void PrintTo(const Dialect& dialect, std::ostream* os)
{
    *os << dialect.name;
}

class OpensDialect : public testing::TestWithParam<Dialect> {};

// Opens the bundle twice: the right password must give back the very key and leaf certificate put
// in, and the wrong one must be reported as a wrong password, not as some other failure.
TEST_P(OpensDialect, WithItsPasswordAndNotWithAnother)
{
    const std::string& der = GetParam().der;
    const PfxContents contents = open_pfx(test::as_bytes(der), SecretBytes(std::string(password)));
    EXPECT_TRUE(test::same_key(contents.private_key.get(), test::key_and_chain().key.get()));
    EXPECT_TRUE(test::same_certificate(contents.certificate.get(), test::key_and_chain().leaf.get()));
    EXPECT_THAT([&] { static_cast<void>(open_pfx(test::as_bytes(der), SecretBytes("Secret"))); },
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
    // The empty digest name leaves out the MAC, so the password is put to the test by the
    // decryption alone.
    const std::string der = bundle_under(pbkdf2_with(NID_hmac_sha3_256), "");
    EXPECT_TRUE(open_pfx(test::as_bytes(der), SecretBytes(std::string(password))).private_key);
    // Here the error's type is enough. Unlike the cases with a MAC, the test does not ask for
    // wrong_password to be set.
    EXPECT_THROW(open_pfx(test::as_bytes(der), SecretBytes("Secret")), Pkcs12Error);
}

// A bundle that needs an algorithm the build lacks, and a piece of the message that has to name
// it. A null cipher means that the case runs on every build.
struct Missing {
    const char* name;
    std::string der;
    const char* message;
    const char* cipher = nullptr;  // what the case needs this build to lack (Debian's lacks IDEA, ours for Windows not)
};

void PrintTo(const Missing& missing, std::ostream* os)
{
    *os << missing.name;
}

class NamesWhatIsMissing : public testing::TestWithParam<Missing> {};

// Opens with the correct password, so a report of a wrong one would mislead the user. Both the
// flag and the message text are checked on the same exception.
TEST_P(NamesWhatIsMissing, InsteadOfBlamingThePassword)
{
    // Asks the default library context for the cipher by name. If the fetch succeeds the bundle's
    // algorithm is not missing here and the expected refusal would not come, so the case is
    // skipped. The temporary pointer releases the fetched cipher at once.
    if (GetParam().cipher != nullptr && EvpCipherPtr(EVP_CIPHER_fetch(nullptr, GetParam().cipher, nullptr)))
        GTEST_SKIP() << "this build has " << GetParam().cipher;
    EXPECT_THAT(
        [&] { static_cast<void>(open_pfx(test::as_bytes(GetParam().der), SecretBytes(std::string(password)))); },
        testing::Throws<Pkcs12Error>(
            testing::AllOf(testing::Property(&Pkcs12Error::wrong_password, false),
                           testing::Property(&Pkcs12Error::what, testing::HasSubstr(GetParam().message)))));
}

// Describes a protection that is named in the bundle but is not meant to be decrypted. What the
// cipher NID stands for follows the scheme: the pkcs12 cases pass a combined password-based
// algorithm such as NID_pbeWithMD2AndDES_CBC, the pbkdf2 case a bare cipher, NID_idea_cbc.
test::Protection lacking(test::Protection::Scheme scheme, int cipher)
{
    test::Protection protection;
    protection.scheme = scheme;
    protection.cipher = cipher;
    protection.decryptable = false;
    return protection;
}

// The MAC's digest OID rewritten to MD2's (1.2.840.113549.2.2), which no OpenSSL 3 build has, from MD5's of the
// same length.
std::string with_md2_mac()
{
    // MD5 is used for the MAC alone; the key derivation has SHA-256, so the identifier searched
    // for below belongs to the MAC.
    std::string der = bundle_under(pbkdf2_with(NID_hmacWithSHA256), "MD5");
    // The complete encoding of the identifier: tag 06, length 08, then eight octets, the last of
    // which, 05, tells MD5 from its neighbours in the same arc.
    const std::string md5 = "\x06\x08\x2A\x86\x48\x86\xF7\x0D\x02\x05";
    // The search runs from the end because the MAC's data is the last field of a PKCS#12 file,
    // after the contents.
    const std::size_t at = der.rfind(md5);
    // Changing the last octet from 05 to 02 keeps the size, so the lengths of the enclosing
    // elements still hold and the file stays well formed.
    der[at + md5.size() - 1] = '\x02';
    return der;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Algorithms, NamesWhatIsMissing,
    testing::Values(
        Missing{"md2_pbes1_key", [] {
                    // The function is called on the spot to build the bytes. The bundle holds just
                    // a key, so the message has to speak of the private key and not of
                    // certificates.
                    const test::KeyAndChain& shared = test::key_and_chain();
                    return test::pfx_der(test::plain_part_der(test::shrouded_key_bag_der(
                                             test::private_key_info_der(shared.key.get()),
                                             lacking(test::Protection::Scheme::pkcs12, NID_pbeWithMD2AndDES_CBC),
                                             password)),
                                         password);
                }(), "the private key is protected with pbeWithMD2AndDES-CBC, which this program cannot decrypt"},
        Missing{"md2_pbes1_certificates",
                test::pfx_der(test::encrypted_part_der(
                                  test::certificate_bag_der(test::certificate_der(test::key_and_chain().leaf.get())),
                                  lacking(test::Protection::Scheme::pkcs12, NID_pbeWithMD2AndRC2_CBC), password),
                              password),
                "the certificates are protected with pbeWithMD2AndRC2-CBC, which this program cannot decrypt"},
        Missing{"idea_cbc_key", [] {
                    // Same shape as the first case but under PBES2, where the message must name
                    // the scheme as well as the cipher. The last field lets the case be skipped on
                    // builds that have IDEA.
                    const test::KeyAndChain& shared = test::key_and_chain();
                    return test::pfx_der(test::plain_part_der(test::shrouded_key_bag_der(
                                             test::private_key_info_der(shared.key.get()),
                                             lacking(test::Protection::Scheme::pbkdf2, NID_idea_cbc), password)),
                                         password);
                }(), "the private key is protected with PBES2 with IDEA-CBC, which this program cannot decrypt", "IDEA-CBC"},
        Missing{"md2_mac", with_md2_mac(), "the integrity MAC is made with MD2, which this program cannot compute"}),
    [](const testing::TestParamInfo<Missing>& info) { return std::string(info.param.name); });
// clang-format on

// Bundles made by OpenSSL before 1.1.0 under a password beyond ASCII: each byte of its UTF-8 as one character,
// which today's OpenSSL writes when handed that byte-for-character string as UTF-8. They used 3DES and RC2.
struct OldEncoding {
    // old_producer chooses the form of the password the bundle is made under, and with_mac whether
    // a MAC is there to confirm it. The four rows cover each combination.
    const char* name;
    bool old_producer;
    bool with_mac;
};

void PrintTo(const OldEncoding& old, std::ostream* os)
{
    *os << old.name;
}

class OldPasswordEncoding : public testing::TestWithParam<OldEncoding> {};

// The user types the same password in every case; finding out which encoding the bundle was made
// under is left to the walk.
TEST_P(OldPasswordEncoding, OpensUnderTheTypedPasswordAndSaysWhichEncodingItUsed)
{
    // In UTF-8 this takes 10 octets, four of them beyond ASCII: C3 A4 and C3 B6.
    const std::string typed = "p\xC3\xA4ssw\xC3\xB6rd";  // "pässwörd"
    test::BundleRecipe old_bundle = test::key_and_chain().bundle();
    old_bundle.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    old_bundle.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
    old_bundle.with_mac = GetParam().with_mac;
    // In the old form each of those four octets becomes a character of its own and takes two
    // octets in UTF-8, so C3 A4 turns into C3 83 C2 A4 and the password grows from 10 octets to
    // 14. A current producer uses the typed text as it is.
    old_bundle.password =
        GetParam().old_producer ? std::string(old_password_encoding(SecretBytes(typed)).view()) : typed;
    const std::string der = test::make_bundle(old_bundle);

    // The walk is made by hand, instead of through the open_pfx that takes bytes and a password,
    // because it is asked afterwards which encoding it used. It has to be unlocked before open_pfx
    // reads the contents from it.
    PfxWalk walk(test::as_bytes(der));
    walk.unlock(SecretBytes(typed), KeysWanted::first);
    const PfxContents contents = open_pfx(walk);
    EXPECT_TRUE(test::same_key(contents.private_key.get(), test::key_and_chain().key.get()));
    EXPECT_EQ(contents.additional_certificates.size(), 2u);
    // A bundle in today's encoding must give false here, so the old encoding may not be reported
    // merely because it was tried.
    EXPECT_EQ(walk.old_password_encoding(), GetParam().old_producer);
    if (GetParam().with_mac) {
        // The MAC check takes the password as typed, also for a bundle whose MAC was made under
        // the old form; callers need not convert it first.
        EXPECT_TRUE(walk.mac_accepts(SecretBytes(typed)));
        EXPECT_THAT([&] { static_cast<void>(open_pfx(test::as_bytes(der), SecretBytes("p\xC3\xA4sswort"))); },
                    testing::Throws<Pkcs12Error>(testing::Property(&Pkcs12Error::wrong_password, true)));
    } else {
        // Without a MAC the test settles for the error's type and does not look at wrong_password.
        EXPECT_THROW(open_pfx(test::as_bytes(der), SecretBytes("p\xC3\xA4sswort")), Pkcs12Error);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Producers, OldPasswordEncoding,
    testing::Values(OldEncoding{"old_openssl_with_mac", true, true},
                    OldEncoding{"old_openssl_without_mac", true, false},
                    OldEncoding{"current_openssl_with_mac", false, true},
                    OldEncoding{"current_openssl_without_mac", false, false}),
    [](const testing::TestParamInfo<OldEncoding>& info) { return std::string(info.param.name); });
// clang-format on

// A revocation list signed by the chain's root, at a fixed date.
OpenSslPtr<X509_CRL, X509_CRL_free> revocation_list()
{
    // Signed with the root's own key under the root's name, so the issuer and the signature belong
    // together. The list has no revoked entries.
    const test::KeyAndChain& shared = test::key_and_chain();
    OpenSslPtr<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
    const OpenSslPtr<ASN1_TIME, ASN1_TIME_free> issued(ASN1_TIME_set(nullptr, 1'767'225'600));  // 2026-01-01
    // The null checks stand first, so the setters are not reached with a failed allocation.
    // Signing comes last because the signature covers the fields set before it. The setters return
    // 1 on success, but X509_CRL_sign returns the signature's size, hence the different
    // comparison.
    if (!crl || !issued || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
        X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(shared.root.get())) != 1 ||
        X509_CRL_set1_lastUpdate(crl.get(), issued.get()) != 1 ||
        X509_CRL_sign(crl.get(), shared.root_key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("the revocation list could not be made");
    return crl;
}

// Follows one list from the original bundle through opening, encoding and reopening, and compares
// it octet for octet at both ends.
TEST(Dialects, AnUpgradeCarriesTheRevocationListsAndPemLeavesThemOut)
{
    const test::KeyAndChain& shared = test::key_and_chain();
    const auto crl = revocation_list();
    // The first part is encrypted and holds the leaf and the list; the second holds the key in a
    // bag with its own encryption.
    std::vector<test::PartRecipe> parts(2);
    parts[0].cipher = NID_aes_256_cbc;
    parts[0].bags.push_back(test::certificate_bag(shared.leaf.get()));
    // The list is encoded into the bag, so crl remains owned by this test and can be compared
    // again further down.
    parts[0].bags.emplace_back(PKCS12_SAFEBAG_create_crl(crl.get()));
    parts[1].bags.push_back(test::shrouded_key_bag(shared.key.get(), "secret"));
    const std::string der = test::make_bundle_of(std::move(parts));

    unsigned char* raw = nullptr;
    // Because raw is null, OpenSSL allocates the buffer itself and stores its address there. The
    // owner declared next frees it with OpenSSL's allocator, and the vector below keeps a copy.
    const int length = i2d_X509_CRL(crl.get(), &raw);
    const OpenSslBytesPtr owned(raw);
    const std::vector<unsigned char> expected(raw, raw + length);

    const PfxContents contents = open_pfx(test::as_bytes(der), SecretBytes("secret"));
    ASSERT_EQ(contents.crls, std::vector<std::vector<unsigned char>>{expected});
    // An empty description means that the list is not counted among the things left behind.
    EXPECT_EQ(contents.uncarried.describe(true), "");
    const SecretBytes upgraded = encode_pfx(contents, SecretBytes("secret"));
    const PfxContents reopened = open_pfx(upgraded.bytes(), SecretBytes("secret"));
    EXPECT_EQ(reopened.crls, std::vector<std::vector<unsigned char>>{expected});
    EXPECT_TRUE(test::same_key(reopened.private_key.get(), shared.key.get()));
    EXPECT_TRUE(test::same_certificate(reopened.certificate.get(), shared.leaf.get()));
    EXPECT_EQ(pem_bundle(contents).view().find("CRL"), std::string_view::npos);

    // OpenSSL's own reader finds it in the new file's encrypted part.
    const unsigned char* cursor = upgraded.bytes().data();
    // d2i_PKCS12 moves the pointer it is given past what it read, so it gets a separate variable
    // and not the buffer's own address.
    const Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(upgraded.size())));
    ASSERT_TRUE(p12);
    const Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
    ASSERT_TRUE(safes);
    int found = 0;
    for (int index = 0; index < sk_PKCS7_num(safes.get()); ++index) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), index);
        // Each kind of part has its own unpacking call, and only the encrypted kind needs the
        // password. The length -1 tells OpenSSL to measure the string up to its terminating zero.
        const SafeBagStackPtr bags(OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted
                                       ? PKCS12_unpack_p7encdata(safe, "secret", -1)
                                       : PKCS12_unpack_p7data(safe));
        // Testing bags in the condition skips a part that could not be unpacked; the list would
        // then be missing from the count.
        for (int at = 0; bags && at < sk_PKCS12_SAFEBAG_num(bags.get()); ++at) {
            // Gives null for a bag that holds something other than a revocation list, such as a
            // certificate or key bag, which is why read is tested before the comparison.
            const OpenSslPtr<X509_CRL, X509_CRL_free> read(
                PKCS12_SAFEBAG_get1_crl(sk_PKCS12_SAFEBAG_value(bags.get(), at)));
            if (read && X509_CRL_cmp(read.get(), crl.get()) == 0)
                ++found;
        }
    }
    // Exactly one: the upgrade may neither lose the list nor write it twice.
    EXPECT_EQ(found, 1);
}

// A bundle without a MAC whose AuthenticatedSafe, a SEQUENCE of `parts` empty data parts, stands in a
// constructed OCTET STRING of two pieces (BER, as NSS and some Java versions write) or in one primitive string.
// How a bundle's AuthenticatedSafe is laid out: as DER; its octets in two pieces; in pieces of three bytes (every
// header split between pieces), each pair of them in a constructed piece of its own; or the SEQUENCE OF ContentInfo
// and each ContentInfo in the indefinite form, in pieces of five bytes.
enum class SafeLayout { der, halves, nested_small_pieces, indefinite };

// Builds the inner sequence first, then wraps its octets as the layout asks, and last puts the
// outer structure around them. The parts are the same in each layout; only the framing differs.
std::string bundle_of_parts(int parts, SafeLayout layout)
{
    std::string contents;
    // Each part is a data part whose list of bags is an empty SEQUENCE, so the parts add to the
    // count and to nothing else.
    const std::string part = test::plain_part_der(test::der_sequence(""));
    // For the indefinite form the part's two header octets are cut off and replaced by 30 80, and
    // two zero octets close it. Cutting exactly two works because a part this small has a length
    // of one octet.
    for (int index = 0; index < parts; ++index)
        contents += layout == SafeLayout::indefinite
                        ? std::string("\x30\x80", 2) + part.substr(2) + std::string(2, '\0')
                        : part;
    const std::string safe = layout == SafeLayout::indefinite
                                 ? std::string("\x30\x80", 2) + contents + std::string(2, '\0')
                                 : test::der_sequence(contents);
    std::string octets;
    if (layout == SafeLayout::der) {
        octets = test::der_octet_string(safe);
    } else if (layout == SafeLayout::halves) {
        // 24 is the tag of a constructed OCTET STRING and 80 its indefinite length; the two zero
        // octets at the end close it. With an odd size the second half is the longer by one octet.
        const std::size_t half = safe.size() / 2;
        octets = std::string("\x24\x80", 2) + test::der_octet_string(safe.substr(0, half)) +
                 test::der_octet_string(safe.substr(half)) + std::string(2, '\0');
    } else {
        // Pieces this small cannot be relied on to hold whole elements, so a reader has to join
        // them before it reads the headers inside.
        const std::size_t piece = layout == SafeLayout::indefinite ? 5 : 3;
        std::string pieces;
        // Each round takes two pieces. With pieces of three and seven octets in total, the first
        // round takes 3 and 3 and the second takes the last octet alone.
        for (std::size_t at = 0; at < safe.size(); at += 2 * piece) {
            std::string pair = test::der_octet_string(safe.substr(at, piece));
            // The last pair may have no second piece. Without this test substr could be given a
            // position past the end, which throws std::out_of_range.
            if (at + piece < safe.size())
                pair += test::der_octet_string(safe.substr(at + piece, piece));
            // For nested_small_pieces each pair gets a constructed string around it, which adds a
            // second level; in the indefinite layout the pieces stay side by side on one level.
            pieces += layout == SafeLayout::indefinite ? pair : test::der_element(0x24, pair);
        }
        octets = std::string("\x24\x80", 2) + pieces + std::string(2, '\0');
    }
    // Version 3, then the data content type with the octets under [0]. Nothing follows them, which
    // makes it a bundle without a MAC.
    return test::der_sequence(test::der_integer(3) +
                              test::der_sequence(test::der_object(NID_pkcs7_data) + test::der_context(0, octets)));
}

// The parts are counted on every path, whether or not the octets stand in one string.
TEST(Dialects, BerBundlesAreReadWithinTheLimitsOfDerOnes)
{
    // A copy of the default limits with just the number of parts lowered, so that 4 is the last
    // count accepted and 5 the first refused.
    WorkLimits limits = default_work_limits;
    limits.parts = 4;
    for (const SafeLayout layout :
         {SafeLayout::der, SafeLayout::halves, SafeLayout::nested_small_pieces, SafeLayout::indefinite}) {
        // The layout's number is printed with a failure, 0 for der up to 3 for indefinite, since
        // the loop has no test name for each layout.
        const int shown = static_cast<int>(layout);
        EXPECT_NO_THROW(PfxWalk(test::as_bytes(bundle_of_parts(4, layout)), limits)) << shown;
        EXPECT_EQ(PfxWalk(test::as_bytes(bundle_of_parts(4, layout)), limits).parts().size(), 4U) << shown;
        // Constructing the walk is enough to cause the refusal: the parts are counted before any
        // password is given.
        EXPECT_THAT(
            [&] { PfxWalk(test::as_bytes(bundle_of_parts(5, layout)), limits); },
            testing::Throws<WorkRefused>(testing::Property(
                &WorkRefused::what, testing::HasSubstr("the bundle has 5 parts, more than this program reads"))))
            << shown;
    }
}

// A bundle of one unencrypted key whose own structure is in BER's indefinite-length form, which OpenSSL's decoder
// takes as it takes DER.
std::string indefinite_key_bundle(int algorithm, const std::string& parameters, const std::string& key_fields)
{
    // The key's fields go into a SEQUENCE opened by 30 80 and closed by two zero octets, so its
    // header states no size; a limit on the key has to be applied to the integers inside.
    const std::string key = std::string("\x30\x80", 2) + key_fields + std::string(2, '\0');
    const std::string info =
        test::der_sequence(test::der_integer(0) + test::der_sequence(test::der_object(algorithm) + parameters) +
                           test::der_octet_string(key));
    // With a plain bag and an empty digest name, nothing in the bundle is encrypted or
    // authenticated, and it can be opened without a password.
    return test::pfx_der(test::plain_part_der(test::key_bag_der(info)), test::hostile_password, "");
}

TEST(Dialects, KeysInBerKeepTheLimitsOfDer)
{
    // The size goes into the modulus and the private exponent, while the primes and the three
    // values derived from them get half of it, 10,000 bits, as in a real RSA key.
    const int bits = 20'000;
    // The order is that of an RSA private key: version, modulus, public exponent, private
    // exponent, the two primes, the two reduced exponents and the coefficient. The modulus is what
    // the message reports as 20,000 bits.
    const std::string rsa = test::der_integer(0) + test::der_integer_of_bits(bits, 1) + test::der_integer(65537) +
                            test::der_integer_of_bits(bits, 4) + test::der_integer_of_bits(bits / 2, 5) +
                            test::der_integer_of_bits(bits / 2, 6) + test::der_integer_of_bits(bits / 2, 7) +
                            test::der_integer_of_bits(bits / 2, 8) + test::der_integer_of_bits(bits / 2, 9);
    EXPECT_THAT(
        [&] {
            // The element with tag 05 and no contents is the NULL that stands as the parameters of
            // an RSA algorithm identifier.
            static_cast<void>(
                open_pfx(test::as_bytes(indefinite_key_bundle(NID_rsaEncryption, test::der_element(0x05, ""), rsa)),
                         std::nullopt));
        },
        testing::Throws<WorkRefused>(
            testing::Property(&WorkRefused::what, testing::HasSubstr("an RSA key of 20,000 bits"))));
    // A DSA group whose parameters are in the indefinite form too.
    const std::string group = std::string("\x30\x80", 2) + test::der_integer_of_bits(65'536, 1) +
                              test::der_integer_of_bits(256, 2) + test::der_integer_of_bits(65'535, 3) +
                              std::string(2, '\0');
    // A DSA key keeps its group, the numbers p, q and g, in the algorithm's parameters, and its
    // own octets hold a single integer. The size to be limited is therefore found outside the
    // key's octets, unlike with RSA.
    const std::string dsa =
        test::pfx_der(test::plain_part_der(test::key_bag_der(test::der_sequence(
                          test::der_integer(0) + test::der_sequence(test::der_object(NID_dsa) + group) +
                          test::der_octet_string(test::der_integer_of_bits(256, 4))))),
                      test::hostile_password, "");
    // The 65,536 bits in the message are those of p, the first number of the group, and not the
    // 256 bits of the private value.
    EXPECT_THAT([&] { static_cast<void>(open_pfx(test::as_bytes(dsa), std::nullopt)); },
                testing::Throws<WorkRefused>(
                    testing::Property(&WorkRefused::what, testing::HasSubstr("a DSA key of 65,536 bits"))));
}

}  // namespace
}  // namespace pfx
