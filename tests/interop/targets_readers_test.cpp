// Bundles written for each import target (upgrade --target, pack --target) and read back by that target's reader
// where one runs here: openssl without its legacy provider for every target but fips, .NET's loader for the
// Windows and .NET targets, keytool for the Java ones, python's cryptography (over an OpenSSL that verifies PBMAC1)
// for fips. A target that cannot take a bundle refuses it before anything is written.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "audit/targets.h"
#include "child_process.h"
#include "dotnet_reader.h"
#include "fixtures.h"

namespace pfx {
namespace {

using audit::Target;

test::ProcessResult cli(const std::vector<std::filesystem::path>& arguments)
{
    return test::run_process(PFX_CLI_PATH, arguments);
}

bool installed(const char* program)
{
    return !test::find_program(program).empty();
}

// A key with its certificate (self-signed, or under key_and_chain()'s chain for RSA) as a bundle and as PEM.
struct Input {
    std::string name;
    std::string bundle;
    std::string key_pem;
    std::vector<std::string> certificates_pem;  // the key's, then the further certificates in order
};

Input input_of(const char* name, test::KeyType type)
{
    if (type == test::KeyType::rsa) {
        const test::KeyAndChain& chain = test::key_and_chain();
        return {name,
                test::make_bundle(chain.bundle()),
                test::key_pem(chain.key.get()),
                {test::certificate_pem(chain.leaf.get()), test::certificate_pem(chain.intermediate.get()),
                 test::certificate_pem(chain.root.get())}};
    }
    const EvpPkeyPtr key = test::make_key(type);
    const X509Ptr certificate = test::make_certificate(std::string(name) + ".example", key.get());
    test::BundleRecipe recipe;
    recipe.key = key.get();
    recipe.certificate = certificate.get();
    return {name, test::make_bundle(recipe), test::key_pem(key.get()), {test::certificate_pem(certificate.get())}};
}

// The readers of each target that run here.
enum class Reader { openssl, dotnet, keytool, python };

std::set<Reader> readers_of(Target target)
{
    switch (target) {
    case Target::windows_legacy:
    case Target::windows:
    case Target::dotnet: return {Reader::openssl, Reader::dotnet};
    case Target::java:
    case Target::java8: return {Reader::openssl, Reader::keytool};
    // OpenSSL before 3.4 verifies no PBMAC1 MAC; python's cryptography brings a later one.
    case Target::fips: return {Reader::python};
    default: return {Reader::openssl};
    }
}

// What openssl prints of a bundle, without the legacy provider: the key and the certificates as PEM.
test::ProcessResult openssl_read(const std::filesystem::path& bundle, const std::filesystem::path& password)
{
    return test::run_process("openssl", {"pkcs12", "-in", bundle, "-nodes", "-passin", "file:" + password.string()});
}

// python's cryptography: the key's match with its certificate and the number of certificates, or why not.
constexpr const char* python_reader = R"(
import sys
from cryptography.hazmat.backends.openssl import backend
from cryptography.hazmat.primitives.serialization import pkcs12
if backend.openssl_version_number() < 0x30400000:
    print("old-openssl " + backend.openssl_version_text())
    sys.exit(0)
password = open(sys.argv[1], "rb").read().splitlines()[0]
for name in sys.argv[2:]:
    key, certificate, chain = pkcs12.load_key_and_certificates(open(name, "rb").read(), password)
    print("loaded certificates=%d key-matches=%s" % (1 + len(chain), key.public_key() == certificate.public_key()))
)";

// A bundle a target refuses, and a phrase of the reason. Where the target's rules do not say so yet (`pending`),
// the bundle is written, and the target's reader here must refuse it: the test then shows the rule missing.
struct Refusal {
    Target target;
    const char* input;
    const char* reason;
    bool pending = false;
};

constexpr Refusal refusals[] = {
    {Target::aws_acm, "ed25519", "ED25519"},
    {Target::azure_app_service, "ec", "an EC key"},
    {Target::azure_app_service, "ed25519", "an ED25519 key"},
    // .NET has no Ed25519 keys (its loader says "a certificate referenced a private key which was already
    // referenced, or could not be loaded"), nor does Windows' import of a certificate's key.
    {Target::windows_legacy, "ed25519", "ED25519"},
    {Target::windows, "ed25519", "ED25519"},
    {Target::dotnet, "ed25519", "ED25519"},
};

const Refusal* refusal_of(Target target, const std::string& input)
{
    for (const Refusal& refusal : refusals) {
        if (refusal.target == target && input == refusal.input)
            return &refusal;
    }
    return nullptr;
}

class WrittenForTarget : public testing::Test {
protected:
    std::filesystem::path path(const std::string& name) const { return directory_ / name; }
    std::filesystem::path directory_ = test::temporary_directory();
};

// Every target × an RSA key under a chain, an EC key and an Ed25519 key: upgrade --target writes what the
// target's readers here read back, the same key and certificates; or refuses, writing nothing.
TEST_F(WrittenForTarget, EachTargetsReadersReadWhatIsWrittenForIt)
{
    const std::vector<Input> inputs{input_of("rsa", test::KeyType::rsa), input_of("ec", test::KeyType::ec_p256),
                                    input_of("ed25519", test::KeyType::ed25519)};
    const std::filesystem::path password = path("password.txt");
    test::write_bytes(password, "secret\n");
    std::vector<std::filesystem::path> for_dotnet, for_python;
    std::map<std::string, const Input*> written;  // output file name -> its input
    std::set<std::string> refused_by_reader;      // written, though its target's reader refuses it (pending)
    std::set<std::string> skipped;
    for (const Input& input : inputs) {
        const std::filesystem::path source = path(input.name + ".pfx");
        test::write_bytes(source, input.bundle);
        for (const Target target : audit::all_targets) {
            const std::string name = std::string(audit::target_name(target)) + "-" + input.name + ".pfx";
            SCOPED_TRACE(name);
            const test::ProcessResult made = cli({"upgrade", "--target", std::string(audit::target_name(target)),
                                                  "--password-file", password, source, path(name)});
            const Refusal* refusal = refusal_of(target, input.name);
            if (refusal != nullptr && (made.exit_code != 0 || !refusal->pending)) {
                EXPECT_NE(made.exit_code, 0);
                EXPECT_NE(made.err.find(refusal->reason), std::string::npos) << made.err;
                EXPECT_FALSE(std::filesystem::exists(path(name)));
                continue;
            }
            ASSERT_EQ(made.exit_code, 0) << made.err;
            if (refusal != nullptr)
                refused_by_reader.insert(name);
            written[name] = &input;
            const std::set<Reader> readers = readers_of(target);
            if (readers.contains(Reader::openssl)) {
                const test::ProcessResult read = openssl_read(path(name), password);
                ASSERT_EQ(read.exit_code, 0) << read.err;
                EXPECT_NE(read.out.find(input.key_pem), std::string::npos);
                // The certificates in order, the key's first, each behind its bag's attributes.
                std::size_t at = 0;
                for (const std::string& certificate : input.certificates_pem) {
                    at = read.out.find(certificate, at);
                    ASSERT_NE(at, std::string::npos) << read.out;
                }
            }
            if (readers.contains(Reader::keytool)) {
                if (!installed("keytool")) {
                    skipped.insert("keytool");
                } else {
                    const test::ProcessResult list = test::run_process(
                        "keytool", {"-list", "-storetype", "PKCS12", "-keystore", path(name), "-storepass", "secret"});
                    EXPECT_EQ(list.exit_code, 0) << list.out << list.err;
                    EXPECT_NE(list.out.find("friendlyname, "), std::string::npos) << list.out;
                    EXPECT_NE(list.out.find("PrivateKeyEntry"), std::string::npos) << list.out;
                }
            }
            if (readers.contains(Reader::dotnet))
                for_dotnet.push_back(path(name));
            if (readers.contains(Reader::python))
                for_python.push_back(path(name));
        }
    }

#ifdef PFX_DOTNET_READER
    const std::map<std::string, std::string> said = test::dotnet_reads(for_dotnet, password);
    for (const std::filesystem::path& bundle : for_dotnet) {
        const std::string name = bundle.filename().string();
        const Input& input = *written.at(name);
        ASSERT_TRUE(said.contains(name)) << name;
        // The loader's collection lists the bundle's certificates last first; an Ed25519 key it loads without
        // knowing its kind ("other").
        if (refused_by_reader.contains(name)) {
            EXPECT_TRUE(said.at(name).starts_with("refused ")) << name << ": " << said.at(name);
            continue;
        }
        const std::string count = std::to_string(input.certificates_pem.size());
        EXPECT_TRUE(said.at(name).starts_with("loaded key=")) << name << ": " << said.at(name);
        EXPECT_NE(said.at(name).find("certificates=" + count), std::string::npos) << name << ": " << said.at(name);
    }
#else
    skipped.insert(".NET's loader (dotnet was not found when the build was configured)");
#endif

    if (!installed("python3") || test::run_process("python3", {"-c", "import cryptography"}).exit_code != 0) {
        skipped.insert("python3's cryptography (not installed)");
    } else {
        std::vector<std::filesystem::path> arguments{"-c", python_reader, password};
        arguments.insert(arguments.end(), for_python.begin(), for_python.end());
        const test::ProcessResult read = test::run_process("python3", arguments);
        ASSERT_EQ(read.exit_code, 0) << read.err;
        if (read.out.starts_with("old-openssl")) {
            skipped.insert("python3's cryptography, over " + read.out + " (it reads no PBMAC1)");
        } else {
            std::string expected;
            for (const std::filesystem::path& bundle : for_python)
                expected += "loaded certificates=" +
                            std::to_string(written.at(bundle.filename().string())->certificates_pem.size()) +
                            " key-matches=True\n";
            EXPECT_EQ(read.out, expected) << read.err;
        }
    }
    if (!skipped.empty()) {
        std::string which;
        for (const std::string& reader : skipped)
            which += (which.empty() ? "" : "; ") + reader;
        GTEST_SKIP() << "these readers were not run: " << which;
    }
}

// pack --target: PEM files packed for fips verify under python's cryptography; for java under a password beyond
// ASCII, refused with the reason before any work, and nothing is written.
TEST_F(WrittenForTarget, PackWritesForItsTargetOrRefusesBeforeAnyWork)
{
    const test::KeyAndChain& chain = test::key_and_chain();
    test::write_bytes(path("key.pem"), test::key_pem(chain.key.get()));
    test::write_bytes(path("certificates.pem"), test::certificate_pem(chain.leaf.get()) +
                                                    test::certificate_pem(chain.intermediate.get()) +
                                                    test::certificate_pem(chain.root.get()));
    test::write_bytes(path("password.txt"), "secret\n");
    test::write_bytes(path("beyond-ascii.txt"), "gr\xC3\xBC\xC3\x9F dich\n");
    const test::ProcessResult java = cli({"pack", "--target", "java", "--password-file", path("beyond-ascii.txt"),
                                          path("java.pfx"), path("key.pem"), path("certificates.pem")});
    EXPECT_EQ(java.exit_code, 1);
    EXPECT_NE(java.err.find("java would not take this bundle: a password beyond ASCII"), std::string::npos) << java.err;
    EXPECT_EQ(java.out.find("protecting"), std::string::npos) << java.out;
    EXPECT_FALSE(std::filesystem::exists(path("java.pfx")));

    const test::ProcessResult fips = cli({"pack", "--target", "fips", "--password-file", path("password.txt"),
                                          path("fips.pfx"), path("key.pem"), path("certificates.pem")});
    ASSERT_EQ(fips.exit_code, 0) << fips.err;
    if (!installed("python3") || test::run_process("python3", {"-c", "import cryptography"}).exit_code != 0)
        GTEST_SKIP() << "python3's cryptography is not installed: no PBMAC1 reader was run";
    const test::ProcessResult read =
        test::run_process("python3", {"-c", python_reader, path("password.txt"), path("fips.pfx")});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    if (read.out.starts_with("old-openssl"))
        GTEST_SKIP() << "python3's cryptography runs over " << read.out << ", which reads no PBMAC1";
    EXPECT_EQ(read.out, "loaded certificates=3 key-matches=True\n");
}

}  // namespace
}  // namespace pfx
