// .NET's X509CertificateLoader, the reader most Windows servers use, reads every kind of bundle the command line
// writes; and the limits it enforces are the ones audit names beyond-dotnet-limits. The reader is
// tests/dotnet, built with the build where the .NET SDK is installed; one run of it reads every bundle of a case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "dotnet_reader.h"
#include "fixtures.h"

namespace pfx {
namespace {

using testing::StartsWith;

#ifdef PFX_DOTNET_READER
constexpr bool dotnet_built = true;
#else
constexpr bool dotnet_built = false;
#endif

test::ProcessResult cli(const std::vector<std::filesystem::path>& arguments)
{
    return test::run_process(PFX_CLI_PATH, arguments);
}

class DotNet : public testing::Test {
protected:
    void SetUp() override
    {
        if (!dotnet_built)
            GTEST_SKIP() << "dotnet was not found when the build was configured: .NET's loader was not run "
                            "(skipped; install the .NET SDK and configure again)";
        test::write_bytes(path("password.txt"), "secret\n");
    }
    std::filesystem::path path(const std::string& name) const { return directory_ / name; }

    std::filesystem::path directory_ = test::temporary_directory();
};

// The upgrade, the compatible upgrade, a pack and an in-place upgrade: each loads under the loader's default
// limits with the key, on its certificate, and the chain.
TEST_F(DotNet, LoadsEveryOutputKind)
{
    const test::KeyAndChain& chain = test::key_and_chain();
    test::write_bytes(path("input.pfx"), test::make_bundle(chain.bundle()));
    test::write_bytes(path("in-place.pfx"), test::make_bundle(chain.bundle()));
    test::write_bytes(path("key.pem"), test::key_pem(chain.key.get()));
    test::write_bytes(path("certificates.pem"), test::certificate_pem(chain.root.get()) +
                                                    test::certificate_pem(chain.leaf.get()) +
                                                    test::certificate_pem(chain.intermediate.get()));
    const std::filesystem::path password = path("password.txt");
    const std::vector<std::vector<std::filesystem::path>> runs = {
        {"upgrade", "--password-file", password, path("input.pfx"), path("upgrade.pfx")},
        {"upgrade", "--compatible", "--password-file", password, path("input.pfx"), path("compatible.pfx")},
        {"pack", "--password-file", password, path("pack.pfx"), path("certificates.pem"), path("key.pem")},
        {"upgrade", "--in-place", "--no-backup", "--password-file", password, path("in-place.pfx")},
    };
    for (const std::vector<std::filesystem::path>& run : runs) {
        const test::ProcessResult made = cli(run);
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    const std::vector<std::string> outputs{"upgrade.pfx", "compatible.pfx", "pack.pfx", "in-place.pfx"};
    std::vector<std::filesystem::path> bundles;
    for (const std::string& output : outputs)
        bundles.push_back(path(output));
    const std::map<std::string, std::string> said = test::dotnet_reads(bundles, password, true);
    for (const std::string& output : outputs) {
        ASSERT_TRUE(said.contains(output)) << output;
        // The loader's collection lists the bundle's certificates last first.
        EXPECT_EQ(said.at(output), "loaded key=RSA/2048 on=CN=leaf.example certificates=3 subjects=CN=Root CA|"
                                   "CN=Intermediate CA|CN=leaf.example")
            << output;
    }
}

// A bundle at each of the loader's limits and one beyond it. Under its default limits the loader refuses exactly
// those that audit names beyond-dotnet-limits; with the limits off (as the older loaders read) it loads them.
TEST_F(DotNet, RefusesWhatAuditNamesBeyondItsLimits)
{
    const test::KeyAndChain& chain = test::key_and_chain();
    const auto with_iterations = [&chain](int iterations) {
        test::BundleRecipe recipe = chain.bundle();
        recipe.iterations = iterations;
        return test::make_bundle(recipe);
    };
    // The key, and its certificate followed by `others` copies of the root, in parts that are not encrypted, so
    // that only the counts are at stake.
    const auto with_counts = [&chain](int keys, int others) {
        std::vector<test::PartRecipe> parts(2);
        for (int index = 0; index < keys; ++index)
            parts[0].bags.push_back(test::key_bag(chain.key.get()));
        parts[1].bags.push_back(test::certificate_bag(chain.leaf.get()));
        for (int index = 0; index < others; ++index)
            parts[1].bags.push_back(test::certificate_bag(chain.root.get()));
        return test::make_bundle_of(std::move(parts));
    };
    // Four derivations of 300,000 iterations each, each within the limit, 1,200,000 in all.
    const auto four_parts = [&chain] {
        std::vector<test::PartRecipe> parts(4);
        parts[0].bags.push_back(test::key_bag(chain.key.get()));
        parts[1].bags.push_back(test::certificate_bag(chain.leaf.get()));
        parts[2].bags.push_back(test::certificate_bag(chain.intermediate.get()));
        parts[3].bags.push_back(test::certificate_bag(chain.root.get()));
        for (test::PartRecipe& part : parts) {
            part.cipher = NID_aes_256_cbc;
            part.iterations = 300'000;
        }
        return test::make_bundle_of(std::move(parts));
    };
    const auto named_twice = [&chain] {
        std::vector<test::PartRecipe> parts(2);
        parts[0].bags.push_back(test::key_bag(chain.key.get()));
        // OpenSSL adds no attribute twice; its list takes a copy of the first all the same.
        SafeBagPtr certificate = test::certificate_bag(chain.leaf.get(), "twice");
        auto* attributes = const_cast<STACK_OF(X509_ATTRIBUTE)*>(PKCS12_SAFEBAG_get0_attrs(certificate.get()));
        X509AttributePtr copy(X509_ATTRIBUTE_dup(sk_X509_ATTRIBUTE_value(attributes, 0)));
        if (!copy || sk_X509_ATTRIBUTE_push(attributes, copy.get()) <= 0)
            throw std::runtime_error("the name could not be given twice");
        copy.release();  // now the bag's
        parts[1].bags.push_back(std::move(certificate));
        return test::make_bundle_of(std::move(parts));
    };
    const struct {
        const char* file;
        std::string der;
        bool beyond;
    } cases[] = {
        {"iterations-300000.pfx", with_iterations(300'000), false},
        {"iterations-300001.pfx", with_iterations(300'001), true},
        {"iterations-1200000-in-all.pfx", four_parts(), true},
        {"keys-200.pfx", with_counts(200, 0), false},
        {"keys-201.pfx", with_counts(201, 0), true},
        {"certificates-200.pfx", with_counts(1, 199), false},
        {"certificates-201.pfx", with_counts(1, 200), true},
        {"attribute-twice.pfx", named_twice(), true},
    };
    std::vector<std::filesystem::path> bundles;
    for (const auto& [file, der, beyond] : cases) {
        test::write_bytes(path(file), der);
        bundles.push_back(path(file));
    }

    std::vector<std::filesystem::path> audit{"audit", "--json", "--password-file", path("password.txt")};
    audit.insert(audit.end(), bundles.begin(), bundles.end());
    const test::ProcessResult audited = cli(audit);
    std::map<std::string, bool> named_beyond;
    std::size_t start = 0;
    while (start < audited.out.size()) {
        const std::size_t end = std::min(audited.out.find('\n', start), audited.out.size());
        const nlohmann::json line = nlohmann::json::parse(audited.out.substr(start, end - start));
        const std::vector<std::string> findings = line.at("findings");
        named_beyond[std::filesystem::path(line.at("file").get<std::string>()).filename().string()] =
            std::find(findings.begin(), findings.end(), "beyond-dotnet-limits") != findings.end();
        start = end + 1;
    }

    const std::map<std::string, std::string> by_default = test::dotnet_reads(bundles, path("password.txt"), true);
    const std::map<std::string, std::string> unlimited = test::dotnet_reads(bundles, path("password.txt"), false);
    for (const auto& [file, der, beyond] : cases) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(by_default.contains(file) && unlimited.contains(file) && named_beyond.contains(file));
        EXPECT_EQ(named_beyond.at(file), beyond) << audited.out;
        if (beyond)
            EXPECT_THAT(by_default.at(file), StartsWith("refused ")) << by_default.at(file);
        else
            EXPECT_THAT(by_default.at(file), StartsWith("loaded key=RSA/2048 on=CN=leaf.example"));
        EXPECT_THAT(unlimited.at(file), StartsWith("loaded key=RSA/2048 on=CN=leaf.example"));
    }
}

}  // namespace
}  // namespace pfx
