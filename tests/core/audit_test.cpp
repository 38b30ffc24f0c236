// The audit of bundles and folder trees, and the in-place upgrade, on bundles and files made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "audit/bundle_audit.h"
#include "audit/bundle_file_read.h"
#include "audit/bundle_tree.h"
#include "audit/in_place_upgrade.h"
#include "audit/ordered_work.h"
#include "audit/targets.h"
#include "audit_fixtures.h"
#include "crypto/crypto_providers.h"
#include "fixtures.h"
#include "hostile_shapes.h"
#include "pkcs12/pfx_encode.h"
#include "pkcs12/pfx_open.h"
#include "work/work_cost.h"

namespace pfx::audit {
namespace {

using namespace std::chrono;
using test::BundleRecipe;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

// The present of every audit here, so that no result depends on the day the tests run.
const sys_seconds now = sys_days{year{2026} / June / 1};

X509Ptr certificate(const std::string& common_name, EVP_PKEY* key, const char* not_before, const char* not_after,
                    X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr, const EVP_MD* digest = EVP_sha256())
{
    return test::dated_certificate(common_name, key, not_before, not_after, issuer, issuer_key, digest);
}

// Keys and certificates made once: a root and an intermediate authority (EC), and key_and_chain()'s RSA key
// certified in several ways.
struct Material {
    EvpPkeyPtr root_key = test::make_key(test::KeyType::ec_p256);
    X509Ptr root = certificate("Audit Root", root_key.get(), "20200101000000Z", "20400101000000Z");
    EvpPkeyPtr intermediate_key = test::make_key(test::KeyType::ec_p256);
    X509Ptr intermediate = certificate("Audit Intermediate", intermediate_key.get(), "20200101000000Z",
                                       "20350101000000Z", root.get(), root_key.get());
    EVP_PKEY* key = test::key_and_chain().key.get();
    X509Ptr leaf = issued("leaf.example", key, "20250101000000Z", "20270101000000Z");
    X509Ptr expired = issued("expired.example", key, "20230101000000Z", "20250101000000Z");
    // Ten days and one hour after `now`: ten whole days left.
    X509Ptr expiring = issued("expiring.example", key, "20250101000000Z", "20260611010000Z");
    X509Ptr sha1_signed = issued("sha1.example", key, "20250101000000Z", "20270101000000Z", EVP_sha1());
    EvpPkeyPtr small_key = EvpPkeyPtr(EVP_RSA_gen(1024));
    X509Ptr small_leaf = issued("small.example", small_key.get(), "20250101000000Z", "20270101000000Z");

    X509Ptr issued(const std::string& name, EVP_PKEY* subject_key, const char* from, const char* until,
                   const EVP_MD* digest = EVP_sha256())
    {
        return certificate(name, subject_key, from, until, intermediate.get(), intermediate_key.get(), digest);
    }

    // The key with `leaf_certificate`, the intermediate and the root, modern protection at 20,000 iterations.
    BundleRecipe bundle(X509* leaf_certificate = nullptr, EVP_PKEY* leaf_key = nullptr) const
    {
        BundleRecipe recipe;
        recipe.key = leaf_key != nullptr ? leaf_key : key;
        recipe.certificate = leaf_certificate != nullptr ? leaf_certificate : leaf.get();
        recipe.additional_certificates = {intermediate.get(), root.get()};
        recipe.iterations = 20'000;
        return recipe;
    }
};

const Material& material()
{
    static const Material shared;
    return shared;
}

BundleRecipe with(BundleRecipe recipe, const std::function<void(BundleRecipe&)>& change)
{
    change(recipe);
    return recipe;
}

std::vector<std::optional<SecretBytes>> passwords_of(const std::vector<std::optional<std::string>>& texts)
{
    std::vector<std::optional<SecretBytes>> passwords;
    for (const std::optional<std::string>& text : texts)
        passwords.push_back(text ? std::optional<SecretBytes>(SecretBytes(*text)) : std::nullopt);
    return passwords;
}

std::vector<std::string> names_of(const BundleAudit& audit)
{
    std::vector<std::string> names;
    for (const FindingReport& finding : audit.findings)
        names.emplace_back(finding_name(finding.finding));
    return names;
}

std::string detail_of(const BundleAudit& audit, Finding finding)
{
    for (const FindingReport& report : audit.findings) {
        if (report.finding == finding)
            return report.detail;
    }
    return "(no such finding)";
}

BundleAudit audit_of(const std::string& der, const std::vector<std::optional<std::string>>& passwords,
                     int expiring_within_days = 30, const WorkLimits& limits = default_work_limits)
{
    const std::vector<std::optional<SecretBytes>> candidates = passwords_of(passwords);
    AuditSettings settings;
    settings.now = now;
    settings.expiring_within_days = expiring_within_days;
    settings.limits = limits;
    const std::span<const unsigned char> bytes = test::as_bytes(der);
    return audit_bundle(std::vector<unsigned char>(bytes.begin(), bytes.end()), candidates, settings);
}

struct FindingCase {
    const char* name;
    std::function<std::string()> bundle;
    std::vector<std::optional<std::string>> passwords;
    std::vector<std::string> expected;
    int expiring_within_days = 30;
    double derivation_seconds = default_work_limits.derivation_seconds;
};

void PrintTo(const FindingCase& c, std::ostream* os)
{
    *os << c.name;
}

class BundleFindings : public testing::TestWithParam<FindingCase> {};

TEST_P(BundleFindings, AreExactlyThoseTrueOfTheBundle)
{
    const FindingCase& param = GetParam();
    WorkLimits limits;
    limits.derivation_seconds = param.derivation_seconds;
    const BundleAudit audit = audit_of(param.bundle(), param.passwords, param.expiring_within_days, limits);
    EXPECT_THAT(names_of(audit), ElementsAreArray(param.expected));
}

std::function<std::string()> made(const std::function<BundleRecipe()>& recipe)
{
    return [recipe] { return test::make_bundle(recipe()); };
}

BundleRecipe openssl_legacy_defaults()
{
    // What `openssl pkcs12 -export -legacy` and OpenSSL 1.1 write.
    return with(material().bundle(), [](BundleRecipe& s) {
        s.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        s.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
        s.mac_digest = "SHA1";
        s.iterations = 2048;
    });
}

std::string key_and_secret()
{
    std::vector<test::PartRecipe> parts(2);
    parts[0].bags.push_back(test::shrouded_key_bag(material().key, "secret"));
    parts[0].bags.push_back(test::secret_bag("aes key"));
    parts[1].cipher = NID_aes_256_cbc;
    parts[1].iterations = 20'000;
    for (X509* certificate : {material().leaf.get(), material().intermediate.get(), material().root.get()})
        parts[1].bags.push_back(test::certificate_bag(certificate));
    return test::make_bundle_of(std::move(parts));
}

// A bundle whose MAC accepts the password and whose key then does not decode.
std::string key_that_does_not_decode()
{
    // A PrivateKeyInfo for RSA whose key is no RSAPrivateKey.
    const std::string key = test::der_sequence(
        test::der_integer(0) + test::der_sequence(test::der_object(NID_rsaEncryption) + std::string("\x05\x00", 2)) +
        test::der_octet_string(test::der_sequence(test::der_integer(0))));
    const std::string bags =
        test::key_bag_der(key) + test::certificate_bag_der(test::certificate_der(material().leaf.get()));
    return test::pfx_der(test::plain_part_der(bags), "secret", "SHA256", 20'000);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Bundles, BundleFindings,
    testing::Values(
        FindingCase{"up_to_date", made([] { return material().bundle(); }), {"secret"}, {}},
        FindingCase{"openssl_legacy_defaults", made(openssl_legacy_defaults), {"secret"},
                    {"legacy-cipher", "weak-mac", "low-iterations", "needs-legacy-provider"}},
        FindingCase{"legacy_seen_without_a_password", made(openssl_legacy_defaults), {},
                    {"legacy-cipher", "weak-mac", "low-iterations", "needs-legacy-provider"}},
        FindingCase{"no_mac", made([] { return with(material().bundle(), [](BundleRecipe& s) { s.with_mac = false; }); }),
                    {"secret"}, {"weak-mac"}},
        FindingCase{"beyond_dotnet", made([] {
                        return with(material().bundle(), [](BundleRecipe& s) { s.iterations = 350'000; });
                    }), {"secret"}, {"beyond-dotnet-limits"}},
        FindingCase{"key_in_the_clear",
                    made([] { return with(material().bundle(), [](BundleRecipe& s) { s.key_cipher = -1; }); }),
                    {"secret"}, {"unencrypted-key"}},
        FindingCase{"key_in_the_clear_seen_without_a_password",
                    made([] { return with(material().bundle(), [](BundleRecipe& s) { s.key_cipher = -1; }); }), {},
                    {"unencrypted-key"}},
        FindingCase{"expired", made([] { return material().bundle(material().expired.get()); }), {"secret"},
                    {"expired"}},
        FindingCase{"expires_within_30_days", made([] { return material().bundle(material().expiring.get()); }),
                    {"secret"}, {"expires-soon"}},
        FindingCase{"not_within_5_days", made([] { return material().bundle(material().expiring.get()); }),
                    {"secret"}, {}, 5},
        FindingCase{"rsa_1024", made([] {
                        return material().bundle(material().small_leaf.get(), material().small_key.get());
                    }), {"secret"}, {"weak-key"}},
        FindingCase{"sha1_signature", made([] { return material().bundle(material().sha1_signed.get()); }),
                    {"secret"}, {"sha1-signature"}},
        FindingCase{"intermediate_missing", made([] {
                        return with(material().bundle(), [](BundleRecipe& s) {
                            s.additional_certificates = {material().root.get()};
                        });
                    }), {"secret"}, {"incomplete-chain"}},
        FindingCase{"certificates_only", made([] {
                        return with(material().bundle(), [](BundleRecipe& s) {
                            s.key = nullptr;
                            s.certificate = nullptr;
                        });
                    }), {"secret"}, {"no-key"}},
        FindingCase{"secret_beside_the_key", key_and_secret, {"secret"}, {"low-iterations", "extra-entries"}},
        FindingCase{"wrong_password", made([] { return material().bundle(); }), {"wrong"}, {"unreadable"}},
        // The MAC accepts the password, then the key does not decode: what the structure shows, and why.
        FindingCase{"key_that_does_not_decode", key_that_does_not_decode, {"secret"},
                    {"incomplete-chain", "unreadable", "unencrypted-key"}},
        FindingCase{"beyond_the_ceiling", made([] { return material().bundle(); }), {"secret"}, {"too-costly"},
                    30, 0.000'001},
        FindingCase{"not_a_bundle", [] { return std::string("-----BEGIN CERTIFICATE-----\n"); }, {"secret"},
                    {"unreadable"}}),
    [](const testing::TestParamInfo<FindingCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(BundleFindings, SayWhatTheyAreAbout)
{
    const BundleAudit legacy = audit_of(test::make_bundle(openssl_legacy_defaults()), {"secret"});
    EXPECT_EQ(detail_of(legacy, Finding::legacy_cipher),
              "RC2-40-CBC on the certificates; DES-EDE3-CBC on the private key");
    EXPECT_EQ(detail_of(legacy, Finding::weak_mac), "SHA1 MAC");
    EXPECT_EQ(detail_of(legacy, Finding::low_iterations),
              "2,048 for the MAC; 2,048 for the certificates; 2,048 for the private key");
    EXPECT_EQ(detail_of(legacy, Finding::needs_legacy_provider), "RC2-40-CBC");

    const BundleAudit undecodable = audit_of(key_that_does_not_decode(), {"secret"});
    EXPECT_THAT(detail_of(undecodable, Finding::unreadable), HasSubstr("private key decode error"));

    const BundleAudit expiring = audit_of(test::make_bundle(material().bundle(material().expiring.get())), {"secret"});
    EXPECT_EQ(detail_of(expiring, Finding::expires_soon), "CN=expiring.example on 2026-06-11, in 10 days");

    const BundleAudit beyond = audit_of(
        test::make_bundle(with(material().bundle(), [](BundleRecipe& s) { s.iterations = 350'000; })), {"secret"});
    EXPECT_EQ(detail_of(beyond, Finding::beyond_dotnet_limits),
              "350,000 for the MAC; 350,000 for the certificates; 350,000 for the private key; 1,050,000 in all");
}

struct PasswordCase {
    const char* name;
    std::function<std::string()> bundle;
    std::vector<std::optional<std::string>> passwords;
    bool opened;
    std::optional<std::size_t> opened_with;  // absent: no password opened it
};

void PrintTo(const PasswordCase& c, std::ostream* os)
{
    *os << c.name;
}

class PasswordList : public testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordList, TheFirstThatOpensTheBundleIsNamedByPosition)
{
    const PasswordCase& param = GetParam();
    const BundleAudit audit = audit_of(param.bundle(), param.passwords);
    EXPECT_EQ(audit.password, param.opened_with);
    EXPECT_EQ(audit.opened, param.opened);
    EXPECT_EQ(audit.has(Finding::unreadable), !param.opened) << testing::PrintToString(names_of(audit));
    // What the structure shows is reported either way.
    EXPECT_TRUE(audit.structure_read);
}

std::string modern()
{
    return test::make_bundle(material().bundle());
}

std::string without_mac()
{
    return test::make_bundle(with(material().bundle(), [](BundleRecipe& s) { s.with_mac = false; }));
}

std::string empty_password()
{
    return test::make_bundle(with(material().bundle(), [](BundleRecipe& s) { s.password = ""; }));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lists, PasswordList,
    testing::Values(
        PasswordCase{"mac_second", modern, {"wrong", "secret"}, true, 1},
        PasswordCase{"mac_first_of_two_right_ones", modern, {"secret", "secret"}, true, 0},
        PasswordCase{"mac_after_no_password", modern, {std::nullopt, "secret"}, true, 1},
        PasswordCase{"mac_none", modern, {"wrong", "also wrong"}, false, std::nullopt},
        PasswordCase{"empty_password_given_as_none", empty_password, {"secret", std::nullopt}, true, 1},
        // Exports without a password open when none of the passwords given does, with no position.
        PasswordCase{"empty_password_tried_last", empty_password, {"secret", "wrong"}, true, std::nullopt},
        PasswordCase{"empty_password_after_the_one_given", empty_password, {"secret"}, true, std::nullopt},
        PasswordCase{"no_mac_decrypts_with_the_second", without_mac, {"wrong", "secret"}, true, 1},
        PasswordCase{"no_mac_none", without_mac, {"wrong", "also wrong"}, false, std::nullopt}),
    [](const testing::TestParamInfo<PasswordCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(PasswordList, WithoutAMacAWrongPasswordIsToldApartFromDamageInSoManyWords)
{
    const BundleAudit audit = audit_of(without_mac(), {"wrong", "also wrong"});
    EXPECT_THAT(detail_of(audit, Finding::unreadable),
                HasSubstr("no integrity MAC and does not decrypt with either of the 2 passwords or an empty one, so "
                          "a wrong password cannot be told from damage"));
}

// The tries of a list of passwords against a MAC are one job, weighed together: where the bound on the work
// (here three and a half tries, as the cost table weighs one) ends before the list does, as many are tried as it
// allows, and the refusal says how many of how many.
TEST(PasswordList, TheTriesAreWeighedAsOneJob)
{
    struct Bounded final : WorkProgress {
        std::string admit(const WorkEstimate& estimate) override
        {
            return static_cast<double>(estimate.microseconds) > 3.5 * mac_derivation_microseconds("SHA256", 100'000)
                       ? "more than the bound"
                       : "";
        }
        bool advance(std::int64_t, std::int64_t) override { return true; }
    } bounded;
    const std::string der = test::mac_bundle("SHA256", 100'000);
    std::vector<std::optional<SecretBytes>> passwords;
    for (int index = 0; index < 8; ++index)
        passwords.emplace_back(SecretBytes("wrong " + std::to_string(index)));
    BundleAccess access(std::vector<unsigned char>(der.begin(), der.end()), default_work_limits);
    EXPECT_THAT([&] { static_cast<void>(access.open(passwords, &bounded)); },
                ThrowsMessage<WorkRefused>(AllOf(HasSubstr("tried 3 of 8 passwords within the bound on the work"),
                                                 HasSubstr("more than the bound"))));
    passwords[2] = SecretBytes(test::hostile_password);
    BundleAccess again(std::vector<unsigned char>(der.begin(), der.end()), default_work_limits);
    EXPECT_EQ(again.open(passwords, &bounded).password, 2u);

    // A password beyond ASCII is tried in its old encoding too: two derivations of the MAC, weighed as such.
    for (int index = 0; index < 8; ++index)
        passwords[static_cast<std::size_t>(index)] = SecretBytes("wrong \xC3\xA9 " + std::to_string(index));
    BundleAccess wide(std::vector<unsigned char>(der.begin(), der.end()), default_work_limits);
    EXPECT_THAT([&] { static_cast<void>(wide.open(passwords, &bounded)); },
                ThrowsMessage<WorkRefused>(HasSubstr("tried 1 of 8 passwords within the bound on the work")));
}

TEST(PasswordList, ABundleThatNoPasswordProtectsOpensWithoutOne)
{
    std::vector<test::PartRecipe> parts(1);
    parts[0].bags.push_back(test::key_bag(material().key));
    for (X509* certificate : {material().leaf.get(), material().intermediate.get(), material().root.get()})
        parts[0].bags.push_back(test::certificate_bag(certificate));
    const BundleAudit audit = audit_of(test::make_bundle_of(std::move(parts), std::nullopt, false), {});
    EXPECT_TRUE(audit.opened);
    EXPECT_FALSE(audit.password);
    EXPECT_THAT(names_of(audit), ElementsAre("weak-mac", "unencrypted-key"));
    ASSERT_EQ(audit.keys.size(), 1u);
    EXPECT_EQ(audit.keys[0].bits, 2048);
    EXPECT_EQ(audit.chain_complete, true);
}

TEST(CertificateDescription, GivesValiditySignatureKeyAndIssuer)
{
    const std::string der = test::make_bundle(material().bundle(material().sha1_signed.get()));
    const PfxReport report = inspect_pfx(test::as_bytes(der), SecretBytes("secret"));
    ASSERT_EQ(report.certificates.size(), 3u);
    const CertificateInfo& leaf = report.certificates[0];
    EXPECT_EQ(leaf.signature_algorithm, "ecdsa-with-SHA1");
    EXPECT_EQ(leaf.signature_digest, "SHA1");
    EXPECT_EQ(leaf.public_key_algorithm, "RSA");
    EXPECT_EQ(leaf.public_key_bits, 2048);
    EXPECT_EQ(leaf.valid_from, sys_seconds{sys_days{year{2025} / January / 1}});
    EXPECT_EQ(leaf.valid_until, sys_seconds{sys_days{year{2027} / January / 1}});
    EXPECT_EQ(days_left(leaf, now), 214);
    EXPECT_EQ(days_left(leaf, sys_days{year{2027} / January / 1} + seconds{1}), -1);
    EXPECT_EQ(leaf.issuer_index, 1u);
    EXPECT_FALSE(leaf.self_issued);
    EXPECT_EQ(report.certificates[1].signature_algorithm, "ecdsa-with-SHA256");
    EXPECT_EQ(report.certificates[1].public_key_algorithm, "EC");
    EXPECT_EQ(report.certificates[1].issuer_index, 2u);
    EXPECT_TRUE(report.certificates[2].self_issued);
    EXPECT_FALSE(report.certificates[2].issuer_index);
}

TEST(CertificateDescription, AnIssuerOfTheRightNameButAnotherKeyIsNotTheIssuer)
{
    // Another authority of the same name: the leaf's authority key identifier names the real one's key.
    const EvpPkeyPtr other_key = test::make_key(test::KeyType::ec_p256);
    const X509Ptr impostor = certificate("Audit Intermediate", other_key.get(), "20200101000000Z", "20350101000000Z",
                                         material().root.get(), material().root_key.get());
    const std::string der = test::make_bundle(with(material().bundle(), [&](BundleRecipe& s) {
        s.additional_certificates = {impostor.get(), material().root.get()};
    }));
    const BundleAudit audit = audit_of(der, {"secret"});
    EXPECT_THAT(names_of(audit), ElementsAre("incomplete-chain"));
    EXPECT_EQ(detail_of(audit, Finding::incomplete_chain),
              "the issuer of CN=leaf.example (CN=Audit Intermediate) is missing");
    EXPECT_EQ(audit.chain_complete, false);
}

TEST(Audit, StopsWhenTheProgressAsksTo)
{
    struct Stop : WorkProgress {
        bool advance(std::int64_t, std::int64_t) override { return false; }
    } stop;
    const std::vector<std::optional<SecretBytes>> passwords = passwords_of({"secret"});
    AuditSettings settings;
    settings.now = now;
    const std::string der = modern();
    EXPECT_THROW(audit_bundle(std::vector<unsigned char>(der.begin(), der.end()), passwords, settings, &stop),
                 Cancelled);
}

struct StartCase {
    const char* name;
    std::vector<unsigned char> bytes;
    bool bundle;
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class FileStart : public testing::TestWithParam<StartCase> {};

TEST_P(FileStart, TellsAPkcs12StructureByItsFirstBytes)
{
    EXPECT_EQ(begins_like_pkcs12(GetParam().bytes), GetParam().bundle);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Starts, FileStart,
    testing::Values(
        StartCase{"der_data", {0x30, 0x82, 0x0A, 0x10, 0x02, 0x01, 0x03, 0x30, 0x82, 0x09, 0xD6, 0x06, 0x09, 0x2A, 0x86,
                               0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}, true},
        StartCase{"ber_indefinite_signed_data", {0x30, 0x80, 0x02, 0x01, 0x03, 0x30, 0x80, 0x06, 0x09, 0x2A, 0x86,
                                                 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}, true},
        StartCase{"version_one", {0x30, 0x82, 0x0A, 0x10, 0x02, 0x01, 0x01, 0x30, 0x82, 0x09, 0xD6, 0x06, 0x09, 0x2A,
                                  0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}, false},
        StartCase{"enveloped_content", {0x30, 0x82, 0x0A, 0x10, 0x02, 0x01, 0x03, 0x30, 0x82, 0x09, 0xD6, 0x06, 0x09,
                                        0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03}, false},
        StartCase{"certificate", {0x30, 0x82, 0x03, 0x10, 0x30, 0x82, 0x01, 0xF8, 0xA0, 0x03, 0x02, 0x01, 0x02}, false},
        StartCase{"cut_short", {0x30, 0x82, 0x0A, 0x10, 0x02, 0x01, 0x03, 0x30}, false},
        StartCase{"empty", {}, false}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(OrderedWork, DeliversInOrderWhateverFinishesFirst)
{
    // Item 0 finishes last: it waits until every other item has finished.
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    std::vector<std::size_t> delivered;
    WorkPool pool(3);
    const std::size_t count = run_in_order<std::size_t>(
        pool, 6,
        [&](std::size_t index) {
            std::unique_lock lock(mutex);
            if (index == 0)
                changed.wait(lock, [&] { return finished == 5; });
            ++finished;
            changed.notify_all();
            return index * 10;
        },
        [&](std::size_t index, std::size_t result) {
            EXPECT_EQ(result, index * 10);
            delivered.push_back(index);
            return true;
        },
        [](std::size_t) { return true; }, milliseconds(100), 8);
    EXPECT_EQ(count, 6u);
    EXPECT_THAT(delivered, ElementsAre(0, 1, 2, 3, 4, 5));
}

TEST(OrderedWork, StopsWhenDeliveryDeclinesAndPassesOnAFailure)
{
    std::atomic<std::size_t> started = 0;
    WorkPool one(1);
    const std::size_t delivered = run_in_order<int>(
        one, 100,
        [&](std::size_t) {
            ++started;
            return 1;
        },
        [](std::size_t index, int) { return index < 2; }, [](std::size_t) { return true; }, milliseconds(100), 1);
    EXPECT_EQ(delivered, 3u);
    // One item ahead of delivery at most: nothing runs far past the stop.
    EXPECT_LE(started.load(), 4u);

    WorkPool two(2);
    EXPECT_THROW(static_cast<void>(run_in_order<int>(
                     two, 10,
                     [](std::size_t index) {
                         if (index == 3)
                             throw std::runtime_error("item 3");
                         return 1;
                     },
                     [](std::size_t, int) { return true; }, [](std::size_t) { return true; })),
                 std::runtime_error);
}

#ifndef _WIN32
std::vector<std::string> relative_paths(const TreeListing& listing, const std::filesystem::path& root)
{
    std::vector<std::string> paths;
    for (const TreeEntry& entry : listing.entries) {
        paths.push_back(entry.path.lexically_relative(root).generic_string() +
                        (entry.problem.empty() ? "" : " (" + entry.problem + ")"));
    }
    return paths;
}

// A tree with what real folders hold: bundles, other files, a FIFO, links inside and out of it, a loop of links.
class FolderTree : public testing::Test {
protected:
    void SetUp() override
    {
        root = test::temporary_directory();
        outside = test::temporary_directory();
        tree = root / "tree";
        std::filesystem::create_directories(tree / "b" / "deeper");
        test::write_bytes(tree / "a.pfx", "a");
        test::write_bytes(tree / "b" / "z.p12", "z");
        test::write_bytes(tree / "b" / "deeper" / "c.bin", "c");
        ASSERT_EQ(::mkfifo((tree / "b" / "fifo").c_str(), 0600), 0);
        std::filesystem::create_symlink(tree / "a.pfx", tree / "b" / "link-inside");
        test::write_bytes(outside / "far.pfx", "far");
        std::filesystem::create_directory_symlink(outside, tree / "b" / "link-out");
        std::filesystem::create_directory_symlink(tree / "b", tree / "b" / "deeper" / "loop");
        std::filesystem::create_directory_symlink(outside, outside / "self");
        std::filesystem::create_symlink(root / "nowhere", tree / "dangling");
    }

    std::filesystem::path root, outside, tree;
};

TEST_F(FolderTree, ListsFilesInNameOrderAndStaysInsideWithoutFollow)
{
    const std::vector<std::filesystem::path> paths{tree};
    const TreeListing listing = list_tree(paths, {});
    EXPECT_THAT(relative_paths(listing, root), ElementsAre("tree/a.pfx", "tree/b/deeper/c.bin", "tree/b/z.p12"));
    EXPECT_EQ(listing.links_not_followed, 1u);
    EXPECT_EQ(listing.special_files, 1u);
}

TEST_F(FolderTree, FollowsLinksOutOfTheTreeOnceWhenAsked)
{
    const std::vector<std::filesystem::path> paths{tree};
    const TreeListing listing = list_tree(paths, {.follow_links = true});
    EXPECT_THAT(relative_paths(listing, root),
                ElementsAre("tree/a.pfx", "tree/b/deeper/c.bin", "tree/b/link-out/far.pfx", "tree/b/z.p12"));
    EXPECT_EQ(listing.loops, 1u);
}

TEST_F(FolderTree, NamedPathsAreReportedWhateverTheyAre)
{
    const std::vector<std::filesystem::path> paths{tree / "b" / "fifo", tree / "missing", tree / "dangling",
                                                   tree / "b" / "link-inside"};
    const TreeListing listing = list_tree(paths, {});
    EXPECT_THAT(relative_paths(listing, root),
                ElementsAre("tree/b/fifo (it is not a regular file or a folder)",
                            "tree/missing (nothing exists under this path)",
                            "tree/dangling (it is a symbolic link that leads nowhere)", "tree/b/link-inside"));
    EXPECT_TRUE(listing.entries.back().named);
}

// Between the listing and the reading, what is under a listed name changes: a link to a file out of the tree, a
// FIFO, another file, a folder swapped for a link. Only the files listed are read; a link the walk followed
// itself is read through.
TEST_F(FolderTree, OnlyWhatWasListedIsRead)
{
    const std::string der = modern();
    test::write_bytes(outside / "far.pfx", der);
    test::write_bytes(tree / "a.pfx", der);
    test::write_bytes(tree / "b" / "z.p12", der);
    std::filesystem::create_directory(tree / "kept");
    test::write_bytes(tree / "kept" / "k.pfx", der);
    test::write_bytes(tree / "b" / "deeper" / "c.bin", der);
    const std::filesystem::path elsewhere = test::temporary_directory();
    test::write_bytes(elsewhere / "k.pfx", der);
    const std::vector<std::filesystem::path> paths{tree};
    const TreeListing listing = list_tree(paths, {.follow_links = true});
    std::map<std::string, const TreeEntry*> entries;
    for (const TreeEntry& entry : listing.entries)
        entries[entry.path.lexically_relative(root).generic_string()] = &entry;
    ASSERT_EQ(entries.size(), 5u);

    std::filesystem::rename(tree / "a.pfx", root / "a-aside.pfx");
    std::filesystem::create_symlink(outside / "far.pfx", tree / "a.pfx");
    std::filesystem::rename(tree / "b" / "z.p12", root / "z-aside.p12");
    ASSERT_EQ(::mkfifo((tree / "b" / "z.p12").c_str(), 0600), 0);
    std::filesystem::rename(tree / "kept", root / "kept-aside");
    std::filesystem::create_directory_symlink(elsewhere, tree / "kept");
    std::filesystem::rename(tree / "b" / "deeper" / "c.bin", root / "c-aside.bin");
    test::write_bytes(tree / "b" / "deeper" / "c.bin", der);

    for (const char* changed : {"tree/a.pfx", "tree/b/z.p12", "tree/kept/k.pfx", "tree/b/deeper/c.bin"}) {
        const TreeEntry& entry = *entries.at(changed);
        const BundleFile file = read_bundle_file(entry.path, max_input_size, {}, entry.listed);
        EXPECT_EQ(file.kind, BundleFile::Kind::failed) << changed;
        EXPECT_EQ(file.reason, replaced_since_listed) << changed;
    }
    const TreeEntry& followed = *entries.at("tree/b/link-out/far.pfx");
    EXPECT_EQ(read_bundle_file(followed.path, max_input_size, {}, followed.listed).kind, BundleFile::Kind::bundle);
}

TEST_F(FolderTree, AFolderThatCannotBeListedIsReported)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root lists every folder";
    std::filesystem::permissions(tree / "b", std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec);
    const std::vector<std::filesystem::path> paths{tree};
    const TreeListing listing = list_tree(paths, {});
    std::filesystem::permissions(tree / "b", std::filesystem::perms::owner_all);
    EXPECT_THAT(relative_paths(listing, root),
                ElementsAre("tree/a.pfx", "tree/b (could not list the folder: Permission denied)"));
}

TEST(BundleFiles, AreReadOnlyWhenRegularAndBeginningAsPkcs12)
{
    const std::filesystem::path folder = test::temporary_directory();
    const std::string der = modern();
    test::write_bytes(folder / "bundle", der);
    test::write_bytes(folder / "text", "not a bundle, though long enough to be looked at");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);

    const BundleFile bundle = read_bundle_file(folder / "bundle");
    EXPECT_EQ(bundle.kind, BundleFile::Kind::bundle);
    EXPECT_EQ(std::string(bundle.bytes.begin(), bundle.bytes.end()), der);
    EXPECT_EQ(read_bundle_file(folder / "text").kind, BundleFile::Kind::other);
    // No writer ever opens the FIFO: a blocking open would never return.
    EXPECT_EQ(read_bundle_file(folder / "fifo").kind, BundleFile::Kind::not_regular);
    const BundleFile too_large = read_bundle_file(folder / "bundle", der.size() - 1);
    EXPECT_EQ(too_large.kind, BundleFile::Kind::failed);
    EXPECT_THAT(too_large.reason, HasSubstr("far more than any PKCS#12 bundle"));
}
#endif

// The size a file had when it was looked at sizes the buffer, and bounds nothing: a file that has grown by the time
// it is read (from nothing, or past its first bytes) is read whole, up to the limit and no further.
TEST(BundleFiles, AFileThatGrewSinceItWasMeasuredIsReadAsItIsNow)
{
    const std::string der = modern();
    struct Case {
        std::uint64_t measured;
        std::size_t limit;
    };
    for (const Case& size :
         {Case{0, max_input_size}, Case{1, max_input_size}, Case{pkcs12_start_length - 1, max_input_size},
          Case{der.size() / 2, max_input_size}, Case{0, der.size() - 1}}) {
        std::size_t at = 0;
        const BundleFile file =
            bundle_reading::read_open_file(size.measured, size.limit, {}, [&](std::span<unsigned char> buffer) {
                const std::size_t count = std::min(buffer.size(), der.size() - at);
                std::copy_n(der.data() + at, count, buffer.data());
                at += count;
                return count;
            });
        if (size.limit < der.size()) {
            EXPECT_EQ(file.kind, BundleFile::Kind::failed) << size.measured;
            EXPECT_THAT(file.reason, HasSubstr("far more than any PKCS#12 bundle"));
        } else {
            EXPECT_EQ(file.kind, BundleFile::Kind::bundle) << size.measured;
            EXPECT_EQ(std::string(file.bytes.begin(), file.bytes.end()), der) << size.measured;
        }
    }
}

// Bundles upgraded where they lie.
class InPlace : public testing::Test {
protected:
    void SetUp() override { folder = test::temporary_directory(); }

    std::filesystem::path put(const std::string& name, const std::string& der)
    {
        const std::filesystem::path path = folder / name;
        test::write_bytes(path, der);
        return path;
    }

    InPlaceOutcome upgrade(const std::filesystem::path& file, const std::vector<std::optional<std::string>>& passwords,
                           const InPlaceSettings& settings = {})
    {
        const std::vector<std::optional<SecretBytes>> candidates = passwords_of(passwords);
        return upgrade_in_place(file, candidates, settings);
    }

    std::filesystem::path folder;
};

TEST_F(InPlace, ReplacesALegacyBundleKeepingItsModeAndTheOldFileOwnerOnly)
{
    const std::string old_der = test::make_bundle(openssl_legacy_defaults());
    const std::filesystem::path file = put("legacy.pfx", old_der);
#ifndef _WIN32
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
#endif
    const InPlaceOutcome outcome = upgrade(file, {"wrong", "secret"});
    ASSERT_EQ(outcome.kind, InPlaceOutcome::Kind::upgraded) << outcome.detail;
    EXPECT_EQ(outcome.password, 1u);
    ASSERT_TRUE(outcome.backup);
    EXPECT_EQ(*outcome.backup, folder / "legacy.pfx.bak");
    EXPECT_EQ(test::read_bytes(*outcome.backup), old_der);
#ifndef _WIN32
    EXPECT_EQ(test::posix_mode(file), 0640u);
    EXPECT_EQ(test::posix_mode(*outcome.backup), 0600u);
#endif
    const std::string new_der = test::read_bytes(file);
    const BundleAudit audit = audit_of(new_der, {"secret"});
    EXPECT_THAT(names_of(audit), ElementsAre());
    const PfxContents reopened = open_pfx(test::as_bytes(new_der), SecretBytes("secret"));
    EXPECT_TRUE(test::same_key(reopened.private_key.get(), material().key));
    EXPECT_TRUE(test::same_certificate(reopened.certificate.get(), material().leaf.get()));
    ASSERT_EQ(reopened.additional_certificates.size(), 2u);
    EXPECT_TRUE(test::same_certificate(reopened.additional_certificates[1].decode().get(), material().root.get()));
}

#ifndef _WIN32
TEST_F(InPlace, TheSuperuserGivesAnotherUsersFileAndItsBackupBackToThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only the superuser replaces another user's file";
    const std::filesystem::path file = put("theirs.pfx", test::make_bundle(openssl_legacy_defaults()));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const InPlaceOutcome outcome = upgrade(file, {"secret"});
    ASSERT_EQ(outcome.kind, InPlaceOutcome::Kind::upgraded) << outcome.detail;
    EXPECT_EQ(outcome.detail, "");
    for (const auto& [path, mode] : {std::pair{file, 0640u}, std::pair{*outcome.backup, 0600u}}) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534u) << path;
        EXPECT_EQ(status.st_gid, 65534u) << path;
        EXPECT_EQ(status.st_mode & 07777, mode) << path;
    }
}
#endif

TEST_F(InPlace, ANewPasswordAndTheCompatibleProtection)
{
    const std::filesystem::path file = put("old.pfx", test::make_bundle(openssl_legacy_defaults()));
    InPlaceSettings settings;
    settings.compatible = true;
    settings.new_password = SecretBytes("new secret");
    settings.new_password_given = true;
    settings.backup_suffix.reset();
    const InPlaceOutcome outcome = upgrade(file, {"secret"}, settings);
    ASSERT_EQ(outcome.kind, InPlaceOutcome::Kind::upgraded) << outcome.detail;
    EXPECT_FALSE(outcome.backup);
    EXPECT_FALSE(std::filesystem::exists(folder / "old.pfx.bak"));
    const BundleAudit audit = audit_of(test::read_bytes(file), {"secret", "new secret"});
    EXPECT_EQ(audit.password, 1u);
    // What --compatible writes: 3DES and a SHA-1 MAC, at 300,000 iterations.
    EXPECT_THAT(names_of(audit), ElementsAre("legacy-cipher", "weak-mac"));
    // ...which --only-weak --compatible then leaves as it is.
    settings.only_weak = true;
    settings.new_password_given = false;
    EXPECT_EQ(upgrade(file, {"new secret"}, settings).kind, InPlaceOutcome::Kind::already_strong);
}

// With a target, weak means "not ready for it", and a file is made weaker only for a target named: a modern
// bundle is rewritten for windows-legacy (3DES), then left as it is; rewritten again for fips, it is ready there.
// A bundle a target cannot take is refused before any work.
TEST_F(InPlace, WithATargetWeakMeansNotReadyForIt)
{
    const std::filesystem::path file = put("bundle.pfx", modern());
    InPlaceSettings settings;
    settings.only_weak = true;
    settings.backup_suffix.reset();
    settings.target = Target::windows_legacy;
    ASSERT_EQ(upgrade(file, {"secret"}, settings).kind, InPlaceOutcome::Kind::upgraded);
    EXPECT_THAT(names_of(audit_of(test::read_bytes(file), {"secret"})), ElementsAre("legacy-cipher", "weak-mac"));
    EXPECT_EQ(upgrade(file, {"secret"}, settings).kind, InPlaceOutcome::Kind::already_strong);
    settings.target = Target::fips;
    ASSERT_EQ(upgrade(file, {"secret"}, settings).kind, InPlaceOutcome::Kind::upgraded);
    const BundleAudit fips = audit_of(test::read_bytes(file), {"secret"});
    EXPECT_TRUE(assess(Target::fips, fips, SecretBytes("secret")).ready);
    ASSERT_TRUE(fips.protection.mac);
    EXPECT_EQ(fips.protection.mac->pbkdf2_prf, "hmacWithSHA256");
    EXPECT_EQ(fips.protection.mac->key_length, 32);

    const EvpPkeyPtr ed25519 = test::make_key(test::KeyType::ed25519);
    const X509Ptr certificate = test::make_certificate("ed25519.example", ed25519.get());
    const std::string old_der = test::make_bundle(with(material().bundle(), [&](BundleRecipe& s) {
        s.key = ed25519.get();
        s.certificate = certificate.get();
        s.additional_certificates.clear();
    }));
    const std::filesystem::path refused_file = put("ed25519.pfx", old_der);
    settings.only_weak = false;
    settings.target = Target::aws_acm;
    const InPlaceOutcome refused = upgrade(refused_file, {"secret"}, settings);
    EXPECT_EQ(refused.kind, InPlaceOutcome::Kind::refused);
    EXPECT_THAT(refused.detail, HasSubstr("aws-acm would not take it: ED25519"));
    settings.target = Target::java;
    settings.new_password = SecretBytes("p\xC3\xA4sswort");
    settings.new_password_given = true;
    EXPECT_THAT(upgrade(refused_file, {"secret"}, settings).detail, HasSubstr("a password beyond ASCII"));
    EXPECT_EQ(test::read_bytes(refused_file), old_der);
}

struct RefusalCase {
    const char* name;
    std::function<std::string()> bundle;
    std::vector<std::optional<std::string>> passwords;
    bool only_weak;
    const char* reason;  // a part of the reason given
    InPlaceOutcome::Kind kind = InPlaceOutcome::Kind::refused;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class InPlaceRefusals : public InPlace, public testing::WithParamInterface<RefusalCase> {};

TEST_P(InPlaceRefusals, LeaveTheFileAsItWasAndNoBackup)
{
    const RefusalCase& param = GetParam();
    const std::string old_der = param.bundle();
    const std::filesystem::path file = put("bundle.pfx", old_der);
    InPlaceSettings settings;
    settings.only_weak = param.only_weak;
    const InPlaceOutcome outcome = upgrade(file, param.passwords, settings);
    EXPECT_EQ(outcome.kind, param.kind);
    EXPECT_THAT(outcome.detail, HasSubstr(param.reason));
    EXPECT_EQ(test::read_bytes(file), old_der);
    EXPECT_FALSE(std::filesystem::exists(folder / "bundle.pfx.bak"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, InPlaceRefusals,
    testing::Values(
        RefusalCase{"strong_with_only_weak", modern, {"secret"}, true, "", InPlaceOutcome::Kind::already_strong},
        RefusalCase{"wrong_password", modern, {"wrong"}, false,
                    "the integrity MAC matches neither the password nor an empty one"},
        RefusalCase{"two_keys", [] { return test::keystore().der; }, {"secret"}, false,
                    "the bundle also holds a second private key"},
        RefusalCase{"no_key", [] {
                        return test::make_bundle(with(material().bundle(), [](BundleRecipe& s) {
                            s.key = nullptr;
                            s.certificate = nullptr;
                        }));
                    }, {"secret"}, false, "it holds no private key"},
        RefusalCase{"not_a_bundle", [] { return std::string("a text file, not a bundle at all"); }, {"secret"},
                    false, "it is not a PKCS#12 bundle"},
        RefusalCase{"empty_password", empty_password, {std::nullopt}, false, "empty password"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(InPlace, AnEarlierBackupIsNeverOverwritten)
{
    const std::string old_der = test::make_bundle(openssl_legacy_defaults());
    const std::filesystem::path file = put("legacy.pfx", old_der);
    test::write_bytes(folder / "legacy.pfx.bak", "the first backup");
    const InPlaceOutcome outcome = upgrade(file, {"secret"});
    EXPECT_EQ(outcome.kind, InPlaceOutcome::Kind::refused);
    EXPECT_THAT(outcome.detail, HasSubstr("a file of that name is already there"));
    EXPECT_EQ(test::read_bytes(file), old_der);
    EXPECT_EQ(test::read_bytes(folder / "legacy.pfx.bak"), "the first backup");
}

TEST_F(InPlace, CancelledBeforeTheFileIsTouched)
{
    const std::string old_der = test::make_bundle(openssl_legacy_defaults());
    const std::filesystem::path file = put("legacy.pfx", old_der);
    struct Stop : WorkProgress {
        bool advance(std::int64_t, std::int64_t) override { return false; }
    } stop;
    const std::vector<std::optional<SecretBytes>> passwords = passwords_of({"secret"});
    EXPECT_THROW(upgrade_in_place(file, passwords, {}, &stop), Cancelled);
    EXPECT_EQ(test::read_bytes(file), old_der);
    EXPECT_FALSE(std::filesystem::exists(folder / "legacy.pfx.bak"));
}

#ifndef _WIN32
// Runs `change` as another user where the tests run as the superuser (nobody, 65534, who owns the folder), and as
// this user otherwise: the one who may write in the folder, racing the upgrade.
void as_the_folders_owner(const std::function<void()>& change)
{
    if (::geteuid() != 0) {
        change();
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        try {
            change();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's change failed";
}

// Between the reading and the replacement, whoever may write in the folder puts something else under the bundle's
// name: a link to a file only the superuser may touch, or another file. What the upgrade verified is what it would
// replace; anything else is left where it was put, and so is the file it leads to.
TEST_F(InPlace, WhatIsPutUnderTheNameMeanwhileIsNeverReplaced)
{
    const bool superuser = ::geteuid() == 0;
    if (!superuser)
        std::cout << "[ note ] not run as the superuser: this user races the upgrade in its own folder\n";
    const std::filesystem::path guarded = test::temporary_directory();
    const std::filesystem::path secret = guarded / "root-only";
    test::write_bytes(secret, "root's own file");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(guarded.c_str(), 0700), 0);
    const std::string old_der = test::make_bundle(openssl_legacy_defaults());
    for (const bool by_link : {true, false}) {
        SCOPED_TRACE(by_link ? "a link to another file" : "another file");
        const std::filesystem::path theirs = test::temporary_directory();
        const std::filesystem::path file = theirs / "bundle.pfx";
        test::write_bytes(file, old_der);
        test::write_bytes(theirs / "other", "another file of theirs");
        if (superuser) {
            for (const std::filesystem::path& path : {theirs, file, theirs / "other"})
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
        const std::vector<std::optional<SecretBytes>> passwords = passwords_of({"secret"});
        InPlaceSettings settings;
        InPlaceUpgrade upgrade(file, passwords, settings);
        ASSERT_FALSE(upgrade.decided());
        as_the_folders_owner([&] {
            std::filesystem::rename(file, theirs / "kept-aside.pfx");
            if (by_link)
                std::filesystem::create_symlink(secret, file);
            else
                std::filesystem::rename(theirs / "other", file);
        });
        const InPlaceOutcome outcome = upgrade.finish();
        EXPECT_EQ(outcome.kind, InPlaceOutcome::Kind::refused);
        EXPECT_THAT(outcome.detail, HasSubstr("it was replaced by another file meanwhile"));
        EXPECT_EQ(test::read_bytes(secret), "root's own file");
        EXPECT_EQ(test::posix_mode(secret), 0600u);
        if (by_link)
            EXPECT_TRUE(std::filesystem::is_symlink(file));
        else
            EXPECT_EQ(test::read_bytes(file), "another file of theirs");
        EXPECT_EQ(test::read_bytes(theirs / "kept-aside.pfx"), old_der);
        EXPECT_FALSE(std::filesystem::exists(theirs / "bundle.pfx.bak"));
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(theirs))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        const std::vector<std::string> expected =
            by_link ? std::vector<std::string>{"bundle.pfx", "kept-aside.pfx", "other"}
                    : std::vector<std::string>{"bundle.pfx", "kept-aside.pfx"};
        EXPECT_EQ(left, expected);
    }
}

// A file found in a folder is upgraded only as it was found: a link put under its name after the listing is not
// followed to the bundle it leads to, which stays as it was.
TEST_F(InPlace, AFileFoundInAFolderIsUpgradedOnlyAsItWasListed)
{
    const std::string old_der = test::make_bundle(openssl_legacy_defaults());
    put("found.pfx", old_der);
    const std::filesystem::path elsewhere = test::temporary_directory();
    test::write_bytes(elsewhere / "other.pfx", old_der);
    const std::vector<std::filesystem::path> paths{folder};
    const TreeListing listing = list_tree(paths, {});
    ASSERT_EQ(listing.entries.size(), 1u);
    std::filesystem::rename(folder / "found.pfx", folder / "aside.pfx");
    std::filesystem::create_symlink(elsewhere / "other.pfx", folder / "found.pfx");
    const std::vector<std::optional<SecretBytes>> passwords = passwords_of({"secret"});
    InPlaceUpgrade upgrade(listing.entries[0].path, passwords, {}, nullptr, listing.entries[0].listed);
    ASSERT_TRUE(upgrade.decided());
    EXPECT_EQ(upgrade.decided()->kind, InPlaceOutcome::Kind::refused);
    EXPECT_THAT(upgrade.decided()->detail, HasSubstr("it was replaced by another file meanwhile"));
    EXPECT_EQ(test::read_bytes(elsewhere / "other.pfx"), old_der);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "other.pfx.bak"));
}

// A link named by the user is followed once, at the start: the file it leads to is upgraded, and its backup is
// made beside that file.
TEST_F(InPlace, ANamedLinkIsFollowedOnceAndTheBackupIsMadeWhereItLeads)
{
    const std::string old_der = test::make_bundle(openssl_legacy_defaults());
    const std::filesystem::path real = put("real.pfx", old_der);
    const std::filesystem::path elsewhere = test::temporary_directory();
    std::filesystem::create_symlink(real, elsewhere / "link.pfx");
    const InPlaceOutcome outcome = upgrade(elsewhere / "link.pfx", {"secret"});
    ASSERT_EQ(outcome.kind, InPlaceOutcome::Kind::upgraded) << outcome.detail;
    EXPECT_TRUE(std::filesystem::is_symlink(elsewhere / "link.pfx"));
    ASSERT_TRUE(outcome.backup);
    EXPECT_EQ(*outcome.backup, folder / "real.pfx.bak");
    EXPECT_EQ(test::read_bytes(folder / "real.pfx.bak"), old_der);
    EXPECT_NE(test::read_bytes(real), old_der);
}
#endif

TEST(FileIdentities, SeeThroughLinks)
{
    const std::filesystem::path folder = test::temporary_directory();
    test::write_bytes(folder / "a", "a");
    test::write_bytes(folder / "b", "a");
    std::filesystem::create_hard_link(folder / "a", folder / "hard");
    EXPECT_EQ(identity_of(folder / "a"), identity_of(folder / "hard"));
    EXPECT_EQ(identity_of(folder / "a"), identity_of(folder / "." / "a"));
    EXPECT_NE(identity_of(folder / "a"), identity_of(folder / "b"));
    EXPECT_FALSE(identity_of(folder / "missing"));
}

}  // namespace
}  // namespace pfx::audit
