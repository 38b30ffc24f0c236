// info and audit judge a bundle on one table of rules: over every kind of test bundle they give the same findings,
// the same details and the same verdicts for each import target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "audit/targets.h"
#include "audit_fixtures.h"
#include "child_process.h"
#include "fixtures.h"

namespace pfx {
namespace {

// One row of the table that the tests below loop over: the name labels the failure trace and
// becomes the file name, and the bytes are what gets written to disk. The password is optional
// rather than an empty string so that "no password" stays a separate case, which the tests turn
// into another command-line option.
struct Shape {
    const char* name;
    std::string der;
    std::optional<std::string> password;  // none: --no-password
};

// Works on a copy of the shared chain's recipe, so a change made for one shape cannot leak into
// the next; a field the change leaves alone keeps the recipe's value.
test::BundleRecipe chain_bundle(auto change)
{
    test::BundleRecipe made = test::key_and_chain().bundle();
    change(made);
    return made;
}

// Every kind of bundle the test recipes make that info opens: each protection the audit judges, entries a
// conversion drops, certificates expired or signed over SHA-1, a bundle of certificates alone.
std::vector<Shape> shapes()
{
    const test::KeyAndChain& chain = test::key_and_chain();
    std::vector<Shape> made;
    // Encodes the recipe at once and takes the password from it, so the bytes and the password a
    // shape is opened with cannot drift apart. A recipe whose password was reset yields a shape
    // without one.
    const auto add = [&made](const char* name, const test::BundleRecipe& recipe) {
        made.push_back({name, test::make_bundle(recipe), recipe.password});
    };
    add("modern", chain_bundle([](test::BundleRecipe& s) { s.iterations = 10'000; }));
    add("openssl_defaults", chain.bundle());
    add("windows_legacy_export", chain_bundle([](test::BundleRecipe& s) {
            s.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
            s.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
            s.mac_digest = "SHA1";
            s.iterations = 2000;
        }));
    add("triple_des_only", chain_bundle([](test::BundleRecipe& s) {
            s.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
            s.certificate_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
            s.mac_digest = "SHA1";
            s.iterations = 10'000;
        }));
    // Blowfish under PBES2: legacy-cipher to the audit, which info once left unnamed.
    add("blowfish", chain_bundle([](test::BundleRecipe& s) {
            s.key_cipher = NID_bf_cbc;
            s.iterations = 10'000;
        }));
    add("one_iteration", chain_bundle([](test::BundleRecipe& s) { s.iterations = 1; }));
    // More iterations than .NET's loader takes: the protection info once called up to date.
    add("beyond_dotnet", chain_bundle([](test::BundleRecipe& s) { s.iterations = 300'001; }));
    // Resetting the password here also empties the shape's password, which makes the test pass
    // --no-password.
    add("unprotected", chain_bundle([](test::BundleRecipe& s) {
            s.password.reset();
            s.with_mac = false;
            s.key_cipher = -1;
            s.certificate_cipher = -1;
        }));
    // Only the key loses its encryption; the password stays in the recipe, so this shape is still
    // opened with the password file.
    add("key_in_the_clear", chain_bundle([](test::BundleRecipe& s) {
            s.key_cipher = -1;
            s.iterations = 10'000;
        }));
    {
        // certtool's shape: each certificate in an encrypted part of its own.
        std::vector<test::PartRecipe> parts;
        // The key bag is encrypted by itself under the password, so its part is given no cipher
        // here.
        parts.emplace_back().bags.push_back(test::shrouded_key_bag(chain.key.get(), "secret"));
        // Each round appends a part and fills it through the reference before the next append,
        // which may move the vector's elements and leave an older reference dangling. With the
        // key's part, the three certificates make four parts.
        for (X509* certificate : {chain.leaf.get(), chain.intermediate.get(), chain.root.get()}) {
            test::PartRecipe& part = parts.emplace_back();
            part.cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
            part.iterations = 1000;
            part.bags.push_back(test::certificate_bag(certificate));
        }
        // Built from parts rather than from a recipe, so it bypasses the helper and the password
        // has to be repeated by hand; it must match the one the key bag was encrypted under.
        made.push_back({"certtool_parts", test::make_bundle_of(std::move(parts)), "secret"});
    }
    {
        std::vector<test::PartRecipe> parts;
        parts.emplace_back().bags.push_back(test::certificate_bag(chain.root.get()));
        made.push_back({"certificates_alone", test::make_bundle_of(std::move(parts)), "secret"});
    }
    made.push_back({"keystore", test::keystore().der, "secret"});
    {
        // Expired, signed over SHA-1, its issuer missing.
        static const X509Ptr old_root =
            test::dated_certificate("Old Root", chain.root_key.get(), "20000101000000Z", "20020101000000Z");
        // Static because more than one test calls this function: the certificates are made on the
        // first call and reused. The leaf is signed with the old root's key over SHA-1, and both
        // validity periods ended in 2002, so the shape is expired whenever the test runs.
        static const X509Ptr old_leaf =
            test::dated_certificate("old.example", chain.key.get(), "20000101000000Z", "20020101000000Z",
                                    old_root.get(), chain.root_key.get(), EVP_sha1());
        test::BundleRecipe recipe = chain.bundle();
        recipe.certificate = old_leaf.get();
        // Emptied so that the old root is not in the bundle, which leaves the leaf's issuer
        // missing; the recipe's own additional certificates belong to another chain.
        recipe.additional_certificates = {};
        recipe.iterations = 10'000;
        add("expired_sha1_unchained", recipe);
    }
    return made;
}

// Joins the names with commas into one --target value, such as "windows,dotnet"; the separator is
// empty before the first name. Built from the table of targets, so a target added there is tested
// without a change here.
std::string all_target_names()
{
    std::string names;
    for (const audit::Target target : audit::all_targets)
        names += (names.empty() ? "" : ",") + std::string(audit::target_name(target));
    return names;
}

// Runs both commands on the same file with the same options and compares their JSON field by
// field, then derives info's own protection fields from audit's findings.
TEST(InfoAndAudit, AgreeOnEveryTestBundle)
{
    const std::filesystem::path folder = test::temporary_directory();
    // One password file serves the whole table, so every shape that has a password must use this
    // one.
    test::write_bytes(folder / "pw.txt", "secret");
    const std::filesystem::path targets = all_target_names();
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const std::filesystem::path bundle = folder / (std::string(shape.name) + ".p12");
        test::write_bytes(bundle, shape.der);
        std::vector<std::filesystem::path> password = {"--no-password"};
        if (shape.password)
            password = {"--password-file", folder / "pw.txt"};
        // --json has to stay the second argument: the text run further down erases it by position.
        std::vector<std::filesystem::path> info_arguments{"info", "--json", "--target", targets};
        std::vector<std::filesystem::path> audit_arguments{"audit", "--json", "--target", targets};
        for (const std::filesystem::path& argument : password) {
            info_arguments.push_back(argument);
            audit_arguments.push_back(argument);
        }
        info_arguments.push_back(bundle);
        audit_arguments.push_back(bundle);
        const test::ProcessResult info = test::run_process(PFX_CLI_PATH, info_arguments);
        const test::ProcessResult audit = test::run_process(PFX_CLI_PATH, audit_arguments);
        // Only info's exit code is checked. audit exits with 1 when a bundle has findings, as many
        // of these do, so its success is read from the "opened" field instead.
        ASSERT_EQ(info.exit_code, 0) << info.err;
        const nlohmann::json described = nlohmann::json::parse(info.out);
        const nlohmann::json audited = nlohmann::json::parse(audit.out);
        ASSERT_TRUE(audited["opened"].get<bool>()) << audit.out;
        EXPECT_EQ(described["findings"], audited["findings"]);
        EXPECT_EQ(described["details"], audited["details"]);
        EXPECT_EQ(described["targets"], audited["targets"]);
        // Two empty lists would also compare equal; the count proves that each target was really
        // judged.
        EXPECT_EQ(described["targets"].size(), std::size(audit::all_targets));

        // info's words for the protection are the audit's findings about it.
        std::vector<std::string> weak;
        for (const nlohmann::json& name : audited["findings"]) {
            // An unknown name ends the test here, before the optional is dereferenced.
            const std::optional<audit::Finding> finding = audit::finding_named(name.get<std::string>());
            ASSERT_TRUE(finding.has_value()) << name;
            if (audit::is_weak_protection(*finding)) {
                // The JSON is const, so this lookup cannot add a missing key: each weak finding
                // needs an entry in "details", if only an empty string.
                const std::string detail = audited["details"][name.get<std::string>()].get<std::string>();
                // Gives "legacy-cipher: BF-CBC on the private key" for a finding with a detail,
                // and the bare name for one without.
                weak.push_back(name.get<std::string>() + (detail.empty() ? "" : ": " + detail));
            }
        }
        // Arrays compare in order, so info must list the weak findings in the order audit does;
        // with none, it must give an empty array, not null.
        EXPECT_EQ(described["legacy_findings"], nlohmann::json(weak));
        EXPECT_EQ(described["upgrade_recommended"].get<bool>(), !weak.empty());
        info_arguments.erase(info_arguments.begin() + 1);  // the table's text
        const test::ProcessResult text = test::run_process(PFX_CLI_PATH, info_arguments);
        // Checked both ways: the sentence must appear when nothing is weak and must be absent
        // otherwise.
        EXPECT_EQ(text.out.find("Protection: up to date.") != std::string::npos, weak.empty()) << text.out;
    }
}

// The bundles whose judgement the two once disagreed on.
TEST(InfoAndAudit, NameWhatEachOnceLeftOut)
{
    std::map<std::string, std::string> said;
    const std::filesystem::path folder = test::temporary_directory();
    test::write_bytes(folder / "pw.txt", "secret");
    for (const Shape& shape : shapes()) {
        // The names are C strings, so one side is made a string_view to compare text rather than
        // pointers.
        if (std::string_view(shape.name) != "blowfish" && std::string_view(shape.name) != "beyond_dotnet")
            continue;
        test::write_bytes(folder / "bundle.p12", shape.der);
        const test::ProcessResult info =
            test::run_process(PFX_CLI_PATH, {"info", "--password-file", folder / "pw.txt", folder / "bundle.p12"});
        ASSERT_EQ(info.exit_code, 0) << info.err;
        said[shape.name] = info.out;
        EXPECT_THAT(info.out, testing::Not(testing::HasSubstr("Protection: up to date.")));
    }
    // If a shape were renamed in the table, the loop would skip it and this lookup would give an
    // empty string, which fails the match.
    EXPECT_THAT(said["blowfish"], testing::HasSubstr("  - legacy-cipher: BF-CBC on the private key"));
    EXPECT_THAT(said["beyond_dotnet"], testing::HasSubstr("  - beyond-dotnet-limits: 300,001 for the MAC"));
}

// A target's verdict in audit's table: with its reasons, counted in the summary, and a bundle not ready for a
// target named counts as one with findings.
TEST(InfoAndAudit, TheTableGivesEachTargetsVerdict)
{
    const std::filesystem::path folder = test::temporary_directory();
    test::write_bytes(folder / "pw.txt", "secret");
    test::BundleRecipe recipe = test::key_and_chain().bundle();
    recipe.iterations = 10'000;
    test::write_bytes(folder / "modern.p12", test::make_bundle(recipe));
    // audit is given the folder, which also holds the password file; the summary checked at the
    // end still counts one bundle.
    const std::vector<std::filesystem::path> common{"audit", "--password-file", folder / "pw.txt", folder};

    std::vector<std::filesystem::path> ready = common;
    // Several targets in one comma-separated value; the second run repeats the option instead, so
    // both spellings are covered.
    ready.insert(ready.end(), {"--target", "windows,dotnet"});
    const test::ProcessResult all_ready = test::run_process(PFX_CLI_PATH, ready);
    EXPECT_EQ(all_ready.exit_code, 0) << all_ready.out << all_ready.err;
    EXPECT_THAT(all_ready.out, testing::HasSubstr("modern.p12: no findings; ready for windows, dotnet [password 1]\n"));
    EXPECT_THAT(all_ready.out, testing::HasSubstr("  windows: 1 ready, 0 not ready\n"));

    std::vector<std::filesystem::path> legacy = common;
    legacy.insert(legacy.end(), {"--target", "windows-legacy", "--target", "windows"});
    const test::ProcessResult not_ready = test::run_process(PFX_CLI_PATH, legacy);
    // The same file that passed above now exits with 1, solely because one of the targets named
    // cannot take it.
    EXPECT_EQ(not_ready.exit_code, 1);
    EXPECT_THAT(not_ready.out,
                testing::HasSubstr("modern.p12: not ready for windows-legacy (SHA256 MAC, where only a SHA-1 MAC is "
                                   "read; AES-256-CBC on the certificates, where only 3DES or RC2-40"));
    EXPECT_THAT(not_ready.out, testing::HasSubstr("; ready for windows [password 1]\n"));
    // Being ready for windows does not offset windows-legacy: one failed target moves the bundle
    // to the count with findings.
    EXPECT_THAT(not_ready.out, testing::HasSubstr("Audited 1 bundle: 0 without findings, 1 with findings"));
    EXPECT_THAT(not_ready.out, testing::HasSubstr("  windows-legacy: 0 ready, 1 not ready\n"));
}

}  // namespace
}  // namespace pfx
