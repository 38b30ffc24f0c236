// What --target says of a bundle, held against the target's own reader where one runs here: keytool for java,
// .NET's X509CertificateLoader for dotnet, openssl without its legacy provider for openssl3. Each case sits just
// inside or just outside a rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "fixtures.h"

namespace pfx {
namespace {

// One row of the table. `ready` is the expected answer of both the audit and the real reader, so a
// row fails if either departs from it.
struct ReaderCase {
    const char* name;
    const char* target;
    test::BundleRecipe recipe;
    bool ready;  // what audit --target says, and whether the reader takes the bundle
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReaderCase; without it a failure would print the row's raw bytes.
void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.name;
}

test::BundleRecipe chain_bundle(auto change)
{
    test::BundleRecipe made = test::key_and_chain().bundle();
    change(made);
    return made;
}

// Whether the target's reader takes `bundle` under the password in `password_file` (whose text is `password`);
// absent when the reader is not here.
std::optional<bool> reader_takes(const std::string& target, const std::filesystem::path& bundle,
                                 const std::filesystem::path& password_file, const std::string& password)
{
    if (target == "java") {
        if (test::find_program("keytool").empty())
            return std::nullopt;
        const test::ProcessResult listed = test::run_process(
            "keytool", {"-list", "-storetype", "PKCS12", "-keystore", bundle, "-storepass", password});
        return listed.exit_code == 0;
    }
    if (target == "openssl3") {
        // Without -legacy the pkcs12 command does not load the legacy provider, so a bundle that
        // needs it ends with a non-zero code.
        const test::ProcessResult read = test::run_process(
            "openssl", {"pkcs12", "-in", bundle, "-noout", "-passin", "file:" + password_file.string()});
        return read.exit_code == 0;
    }
#ifdef PFX_DOTNET_READER
    if (target == "dotnet") {
        const test::ProcessResult read =
            test::run_process(PFX_DOTNET, {PFX_DOTNET_READER, password_file, bundle}, {},
                              {{"DOTNET_CLI_TELEMETRY_OPTOUT", "1"}, {"DOTNET_NOLOGO", "1"}});
        // The helper has to end with 0 for a refused bundle too: whether it loaded is read from
        // its output, so another code is a failure of the helper, not a refusal.
        EXPECT_EQ(read.exit_code, 0) << read.err;
        return read.out.find(": loaded ") != std::string::npos;
    }
#endif
    // Reached for dotnet when PFX_DOTNET_READER is not defined, and for a target with no branch
    // above; the caller then skips.
    return std::nullopt;
}

class TargetReaders : public testing::TestWithParam<ReaderCase> {};

TEST_P(TargetReaders, AgreeWithTheVerdict)
{
    const ReaderCase& c = GetParam();
    const std::filesystem::path folder = test::temporary_directory();
    const std::filesystem::path bundle = folder / "bundle.p12";
    const std::filesystem::path password_file = folder / "pw.txt";
    test::write_bytes(bundle, test::make_bundle(c.recipe));
    // No newline is added, so the file holds exactly the password's bytes. A row must have a
    // password, as it is dereferenced here and below.
    test::write_bytes(password_file, *c.recipe.password);

    const test::ProcessResult audit = test::run_process(
        PFX_CLI_PATH, {"audit", "--json", "--password-file", password_file, "--target", c.target, bundle});
    const nlohmann::json line = nlohmann::json::parse(audit.out);
    // A stop rather than an expectation, because the verdict read next has meaning only for a
    // bundle that was opened.
    ASSERT_TRUE(line["opened"].get<bool>()) << audit.out;
    const nlohmann::json& verdict = line["targets"][c.target];
    EXPECT_EQ(verdict["ready"].get<bool>(), c.ready) << verdict.dump();
    EXPECT_EQ(verdict["reasons"].empty(), c.ready) << verdict.dump();

    const std::optional<bool> taken = reader_takes(c.target, bundle, password_file, *c.recipe.password);
    // Skipping comes after the verdict has been checked, so a wrong verdict still fails where the
    // reader is missing.
    if (!taken)
        GTEST_SKIP() << "the reader of " << c.target << " is not here";
    EXPECT_EQ(*taken, c.ready);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, TargetReaders, testing::Values(
    ReaderCase{"java_ascii_password", "java", chain_bundle([](test::BundleRecipe&) {}), true},
    ReaderCase{"java_password_beyond_ascii", "java",
               chain_bundle([](test::BundleRecipe& s) { s.password = "p\xC3\xA4sswort"; }), false},
    ReaderCase{"dotnet_300000", "dotnet", chain_bundle([](test::BundleRecipe& s) { s.iterations = 300'000; }), true},
    ReaderCase{"dotnet_300001", "dotnet", chain_bundle([](test::BundleRecipe& s) { s.iterations = 300'001; }), false},
    ReaderCase{"openssl3_triple_des", "openssl3", chain_bundle([](test::BundleRecipe& s) {
                   // Key, certificates and MAC all move to older algorithms, which OpenSSL's
                   // default provider still has.
                   s.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
                   s.certificate_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
                   s.mac_digest = "SHA1";
               }), true},
    ReaderCase{"openssl3_rc2", "openssl3", chain_bundle([](test::BundleRecipe& s) {
                   // Only the certificates use 40-bit RC2, which lives in the legacy provider; one
                   // such part is enough for a refusal.
                   s.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
               }), false}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace pfx
