// The jobs around a bundle, run as a user runs them: split into a web server's files, pack PEM files into a
// bundle, a new password, and the compatible protection. Real processes, real files; the outputs are read back
// with the core and OpenSSL in this process (the peer programs read them in tests/interop/jobs_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <openssl/pem.h>

#include <set>

#include "child_process.h"
#include "files/file_io.h"
#include "fixtures.h"
#include "pkcs12/pfx_open.h"
#ifndef _WIN32
#include "pseudo_terminal.h"
#endif

namespace pfx {
namespace {

using testing::HasSubstr;
using testing::Not;

test::ProcessResult run_cli(const std::vector<std::filesystem::path>& arguments, const std::string& input = {})
{
    return test::run_process(PFX_CLI_PATH, arguments, input);
}

const std::string secret = "secret\n";

// An encrypted form of `key` under `password`: PKCS#8 ("ENCRYPTED PRIVATE KEY"), or OpenSSL's older form with
// its Proc-Type and DEK-Info headers.
std::string encrypted_key_pem(EVP_PKEY* key, const std::string& password, bool traditional)
{
    const BioPtr out(BIO_new(BIO_s_mem()));
    auto* pass = reinterpret_cast<const unsigned char*>(password.data());
    const int length = static_cast<int>(password.size());
    const int written =
        traditional
            ? PEM_write_bio_PrivateKey_traditional(out.get(), key, EVP_aes_128_cbc(), pass, length, nullptr, nullptr)
            : PEM_write_bio_PKCS8PrivateKey(out.get(), key, EVP_aes_256_cbc(), reinterpret_cast<const char*>(pass),
                                            length, nullptr, nullptr);
    if (written != 1)
        throw std::runtime_error("the key could not be encrypted");
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(out.get(), &buffer);
    return {buffer->data, buffer->length};
}

// key_and_chain() as bundles and as PEM files, made once.
class Jobs : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new std::filesystem::path(test::temporary_directory());
        const test::KeyAndChain& chain = test::key_and_chain();
        test::write_bytes(path("bundle.pfx"), test::make_bundle(chain.bundle()));
        test::BundleRecipe alone = chain.bundle();
        alone.additional_certificates.clear();
        test::write_bytes(path("no-chain.pfx"), test::make_bundle(alone));
        alone.certificate = nullptr;
        test::write_bytes(path("no-certificate.pfx"), test::make_bundle(alone));
        test::BundleRecipe keyless;
        keyless.additional_certificates = {chain.root.get()};
        test::write_bytes(path("keyless.pfx"), test::make_bundle(keyless));

        test::write_bytes(path("key.pem"), test::key_pem(chain.key.get()));
        test::write_bytes(path("leaf.pem"), leaf());
        test::write_bytes(path("chain.pem"), intermediate() + root());
        const EvpPkeyPtr other_key = test::make_key(test::KeyType::ec_p256);
        const X509Ptr other = test::make_certificate("Unrelated", other_key.get());
        test::write_bytes(path("unrelated.pem"), test::certificate_pem(other.get()));
        test::write_bytes(path("key-pkcs8-encrypted.pem"), encrypted_key_pem(chain.key.get(), "k3y pass", false));
        test::write_bytes(path("key-traditional-encrypted.pem"), encrypted_key_pem(chain.key.get(), "k3y pass", true));
        test::write_bytes(path("key-password.txt"), "k3y pass\n");
        // The older form has no integrity check: a wrong password can decrypt to noise. A certificate encrypted
        // under the label of an RSA key stands for that noise, deterministically.
        {
            const BioPtr out(BIO_new(BIO_s_mem()));
            const std::string pass = "k3y pass";
            if (PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void*>(i2d_X509), "RSA PRIVATE KEY", out.get(),
                                   chain.leaf.get(), EVP_aes_128_cbc(),
                                   reinterpret_cast<const unsigned char*>(pass.data()), static_cast<int>(pass.size()),
                                   nullptr, nullptr) != 1) {
                throw std::runtime_error("the noise could not be encrypted");
            }
            BUF_MEM* buffer = nullptr;
            BIO_get_mem_ptr(out.get(), &buffer);
            test::write_bytes(path("key-traditional-noise.pem"), std::string(buffer->data, buffer->length));
        }
        test::write_bytes(path("password.txt"), secret);
        test::write_bytes(path("new-password.txt"), "N3w pass\r\nsecond line\r\n");
        // A block whose label would set the terminal's title and ring its bell.
        test::write_bytes(path("escapes.pem"),
                          "-----BEGIN \x1b]0;owned\x07X-----\nAAAA\n-----END \x1b]0;owned\x07X-----\n");
    }
    static void TearDownTestSuite() { delete dir; }

    static std::filesystem::path path(const std::string& name) { return *dir / name; }
    static std::string leaf() { return test::certificate_pem(test::key_and_chain().leaf.get()); }
    static std::string intermediate() { return test::certificate_pem(test::key_and_chain().intermediate.get()); }
    static std::string root() { return test::certificate_pem(test::key_and_chain().root.get()); }

    // The bundle at `file` opened with `password`: key_and_chain()'s key, its certificate, and then `others`.
    static void expect_bundle(const std::filesystem::path& file, const std::string& password,
                              const std::vector<X509*>& others)
    {
        const std::string der = test::read_bytes(file);
        const PfxContents opened = open_pfx(test::as_bytes(der), SecretBytes(password));
        const test::KeyAndChain& chain = test::key_and_chain();
        ASSERT_TRUE(opened.private_key && opened.certificate) << file;
        EXPECT_TRUE(test::same_key(opened.private_key.get(), chain.key.get())) << file;
        EXPECT_TRUE(test::same_certificate(opened.certificate.get(), chain.leaf.get())) << file;
        ASSERT_EQ(opened.additional_certificates.size(), others.size()) << file;
        for (std::size_t index = 0; index < others.size(); ++index) {
            EXPECT_TRUE(test::same_certificate(opened.additional_certificates[index], others[index]))
                << file << ", certificate " << index;
        }
    }

    static std::filesystem::path* dir;
};

std::filesystem::path* Jobs::dir = nullptr;

// A chain of two intermediates kept from the root down, with an unrelated certificate among them: what a
// bundle exported in the wrong order, with a stray authority, holds.
struct ScrambledChain {
    EvpPkeyPtr upper_key = test::make_key(test::KeyType::ec_p256);
    X509Ptr upper = test::make_certificate("Upper CA", upper_key.get(), test::key_and_chain().root.get(),
                                           test::key_and_chain().root_key.get());
    EvpPkeyPtr lower_key = test::make_key(test::KeyType::ec_p256);
    X509Ptr lower = test::make_certificate("Lower CA", lower_key.get(), upper.get(), upper_key.get());
    X509Ptr leaf =
        test::make_certificate("scrambled.example", test::key_and_chain().key.get(), lower.get(), lower_key.get());
    EvpPkeyPtr stray_key = test::make_key(test::KeyType::ec_p256);
    X509Ptr stray = test::make_certificate("Stray CA", stray_key.get());
};

struct SplitCase {
    const char* name;
    std::vector<std::string> options;
    // Each file written and its contents, from the blocks: k key, l leaf, 2 lower, 1 upper, r root.
    std::vector<std::pair<std::string, std::string>> files;
};

class SplitLayouts : public Jobs, public testing::WithParamInterface<SplitCase> {
protected:
    static void SetUpTestSuite()
    {
        Jobs::SetUpTestSuite();
        scrambled = new ScrambledChain;
        test::BundleRecipe recipe = test::key_and_chain().bundle();
        recipe.certificate = scrambled->leaf.get();
        recipe.additional_certificates = {test::key_and_chain().root.get(), scrambled->upper.get(),
                                          scrambled->stray.get(), scrambled->lower.get()};
        test::write_bytes(path("scrambled.pfx"), test::make_bundle(recipe));
    }
    static void TearDownTestSuite()
    {
        delete scrambled;
        Jobs::TearDownTestSuite();
    }
    static std::string blocks(std::string_view letters)
    {
        std::string text;
        for (const char letter : letters) {
            switch (letter) {
            case 'k': text += test::key_pem(test::key_and_chain().key.get()); break;
            case 'l': text += test::certificate_pem(scrambled->leaf.get()); break;
            case '2': text += test::certificate_pem(scrambled->lower.get()); break;
            case '1': text += test::certificate_pem(scrambled->upper.get()); break;
            case 'r': text += root(); break;
            }
        }
        return text;
    }
    static ScrambledChain* scrambled;
};

ScrambledChain* SplitLayouts::scrambled = nullptr;

// Every layout gets the chain from the leaf's issuer upward, without the root unless asked, and without the
// stray certificate, which is named; a key file is its owner's alone, and nothing else lands in the folder.
TEST_P(SplitLayouts, WritesTheServersFilesInChainOrder)
{
    const SplitCase& split = GetParam();
    const std::filesystem::path folder = path(std::string("layout-") + split.name);
    std::vector<std::filesystem::path> arguments{"split", "--password-stdin"};
    arguments.insert(arguments.end(), split.options.begin(), split.options.end());
    arguments.insert(arguments.end(), {path("scrambled.pfx"), folder});
    const test::ProcessResult result = run_cli(arguments, secret);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("not on the chain of the key's certificate; the files leave them out:\n  "
                                      "CN=Stray CA\n"));
    std::set<std::string> expected_names;
    for (const auto& [name, contents] : split.files) {
        expected_names.insert(name);
        EXPECT_EQ(test::read_bytes(folder / name), blocks(contents)) << name;
#ifndef _WIN32
        EXPECT_EQ(test::posix_mode(folder / name) & 077, contents.find('k') != std::string::npos ? 0u : 044u) << name;
#endif
    }
    std::set<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, expected_names);
#ifndef _WIN32
    EXPECT_EQ(test::posix_mode(folder), 0700u);
#endif
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, SplitLayouts,
    testing::Values(
        SplitCase{"certbot", {}, {{"privkey.pem", "k"}, {"cert.pem", "l"}, {"chain.pem", "21"}, {"fullchain.pem", "l21"}}},
        SplitCase{"with_root", {"--with-root"},
                  {{"privkey.pem", "k"}, {"cert.pem", "l"}, {"chain.pem", "21r"}, {"fullchain.pem", "l21r"}}},
        SplitCase{"nginx", {"--layout", "nginx"}, {{"fullchain.pem", "l21"}, {"privkey.pem", "k"}}},
        SplitCase{"apache", {"--layout", "apache"},
                  {{"privkey.pem", "k"}, {"cert.pem", "l"}, {"chain.pem", "21"}, {"fullchain.pem", "l21"}}},
        SplitCase{"haproxy", {"--layout", "haproxy"}, {{"haproxy.pem", "l21k"}}},
        SplitCase{"kubernetes", {"--layout", "kubernetes"}, {{"tls.crt", "l21"}, {"tls.key", "k"}}},
        SplitCase{"aws_acm", {"--layout", "aws-acm", "--with-root"},
                  {{"certificate.pem", "l"}, {"certificate_chain.pem", "21r"}, {"private_key.pem", "k"}}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });
// clang-format on

// A bundle in order, then one without a chain into the same folder: the earlier chain.pem must not stay to pair
// another chain with this certificate. The folder is made when missing.
TEST_F(Jobs, SplitAgainWithoutAChainRemovesTheEarlierChain)
{
    const std::filesystem::path folder = path("split");
    const test::ProcessResult split = run_cli({"split", "--password-stdin", path("bundle.pfx"), folder}, secret);
    ASSERT_EQ(split.exit_code, 0) << split.err;
    EXPECT_EQ(split.err,
              "Successfully split into " + folder.string() + ": privkey.pem, cert.pem, chain.pem, fullchain.pem\n");
    EXPECT_EQ(test::read_bytes(folder / "chain.pem"), intermediate());

    const test::ProcessResult again = run_cli({"split", "--password-stdin", path("no-chain.pfx"), folder}, secret);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("Removed the chain.pem of an earlier split"));
    EXPECT_FALSE(path_exists(folder / "chain.pem"));
    EXPECT_EQ(test::read_bytes(folder / "fullchain.pem"), leaf());
}

// Inputs in any order and any split make the same bundle: the key's certificate first, then its chain toward the
// root, then (with a warning) what is on no chain.
TEST_F(Jobs, PackOrdersTheChainWhateverTheOrderOfItsInputs)
{
    test::write_bytes(path("reversed-chain.pem"), root() + intermediate());
    test::write_bytes(path("all-shuffled.pem"),
                      root() + test::key_pem(test::key_and_chain().key.get()) + intermediate() + leaf());
    test::write_bytes(path("fullchain.pem"), leaf() + intermediate() + root());
    const test::KeyAndChain& chain = test::key_and_chain();
    // Windows exports a ".cer" in DER.
    for (const auto& [name, certificate] : {std::pair{"leaf.cer", chain.leaf.get()}, {"root.cer", chain.root.get()}}) {
        unsigned char* raw = nullptr;
        const int length = i2d_X509(certificate, &raw);
        const OpenSslBytesPtr owned(raw);
        ASSERT_GT(length, 0);
        test::write_bytes(path(name),
                          std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length)));
    }
    const struct {
        const char* output;
        std::vector<const char*> inputs;
    } arrangements[] = {
        {"apart.pfx", {"key.pem", "leaf.pem", "chain.pem"}},
        {"reversed.pfx", {"reversed-chain.pem", "leaf.pem", "key.pem"}},
        {"one-file.pfx", {"all-shuffled.pem"}},
        {"given-twice.pfx", {"leaf.pem", "fullchain.pem", "key.pem", "chain.pem"}},
        {"der.pfx", {"root.cer", "key.pem", "leaf.cer", "chain.pem"}},
    };
    for (const auto& [output, inputs] : arrangements) {
        std::vector<std::filesystem::path> arguments{"pack", "--password-stdin", path(output)};
        for (const char* input : inputs)
            arguments.push_back(path(input));
        const test::ProcessResult packed = run_cli(arguments, secret);
        ASSERT_EQ(packed.exit_code, 0) << output << ": " << packed.err;
        EXPECT_EQ(packed.err, "Successfully packed into " + std::string(output) + "\n");
        expect_bundle(path(output), "secret", {chain.intermediate.get(), chain.root.get()});
#ifndef _WIN32
        EXPECT_EQ(test::posix_mode(path(output)), 0600u) << output;
#endif
    }

    const test::ProcessResult with_unrelated =
        run_cli({"pack", "--password-stdin", path("unrelated.pfx"), path("unrelated.pem"), path("key.pem"),
                 path("reversed-chain.pem"), path("leaf.pem")},
                secret);
    ASSERT_EQ(with_unrelated.exit_code, 0) << with_unrelated.err;
    EXPECT_EQ(with_unrelated.err, "Warning: these certificates are not on the chain of the key's certificate; they "
                                  "come after it:\n  CN=Unrelated\nSuccessfully packed into unrelated.pfx\n");
    const std::string der = test::read_bytes(path("unrelated.pfx"));
    const PfxContents opened = open_pfx(test::as_bytes(der), SecretBytes("secret"));
    ASSERT_EQ(opened.additional_certificates.size(), 3u);
    EXPECT_TRUE(test::same_certificate(opened.additional_certificates[0], chain.intermediate.get()));
    EXPECT_TRUE(test::same_certificate(opened.additional_certificates[1], chain.root.get()));
}

TEST_F(Jobs, PackOpensAnEncryptedKeyWithTheKeyPasswordFile)
{
    for (const char* key : {"key-pkcs8-encrypted.pem", "key-traditional-encrypted.pem"}) {
        const std::filesystem::path output = path(std::string(key) + ".pfx");
        const test::ProcessResult packed = run_cli({"pack", "--password-stdin", "--key-password-file",
                                                    path("key-password.txt"), output, path(key), path("leaf.pem")},
                                                   secret);
        ASSERT_EQ(packed.exit_code, 0) << key << ": " << packed.err;
        // The bundle's password, not the key's.
        expect_bundle(output, "secret", {});
    }
}

// After a change of password the old one opens nothing and the new one (the first line of the file, its CR LF
// taken off) opens the bundle.
TEST_F(Jobs, UpgradeUnderANewPassword)
{
    const test::ProcessResult upgraded =
        run_cli({"upgrade", "--password-file", path("password.txt"), "--new-password-file", path("new-password.txt"),
                 path("bundle.pfx"), path("new-password.pfx")});
    ASSERT_EQ(upgraded.exit_code, 0) << upgraded.err;
    const test::ProcessResult old_password = run_cli({"info", "--password-stdin", path("new-password.pfx")}, secret);
    EXPECT_EQ(old_password.exit_code, 1);
    EXPECT_EQ(old_password.err, "pfx-converter-cli: " + path_text(path("new-password.pfx")) + ": Invalid Password.\n");
    const test::KeyAndChain& chain = test::key_and_chain();
    expect_bundle(path("new-password.pfx"), "N3w pass", {chain.intermediate.get(), chain.root.get()});
}

// The compatible protection is what info calls legacy, and says so, as for any 3DES bundle.
TEST_F(Jobs, CompatibleProtectionIsReportedAsLegacy)
{
    const test::ProcessResult upgraded =
        run_cli({"upgrade", "--compatible", "--password-stdin", path("bundle.pfx"), path("compatible.pfx")}, secret);
    ASSERT_EQ(upgraded.exit_code, 0) << upgraded.err;
    const test::ProcessResult info = run_cli({"info", "--json", "--password-stdin", path("compatible.pfx")}, secret);
    ASSERT_EQ(info.exit_code, 0) << info.err;
    const nlohmann::json report = nlohmann::json::parse(info.out);
    EXPECT_EQ(report["upgrade_recommended"], true);
    EXPECT_EQ(report["mac"]["iterations"], 300'000);
    EXPECT_THAT(report["mac"].dump(), HasSubstr("SHA1"));
    EXPECT_THAT(info.out, HasSubstr("DES-EDE3-CBC"));
}

struct Refusal {
    const char* name;
    std::vector<std::string> arguments;  // "{dir}/" stands for the fixtures' folder
    int exit_code;
    std::string says;       // part of standard error
    std::string leaves_no;  // the output, which must not exist afterwards
};

void PrintTo(const Refusal& refusal, std::ostream* os)
{
    *os << refusal.name;
}

class JobRefusals : public Jobs, public testing::WithParamInterface<Refusal> {};

TEST_P(JobRefusals, ExitStatusMessageAndNothingWritten)
{
    const Refusal& refusal = GetParam();
    std::vector<std::filesystem::path> arguments;
    for (std::string argument : refusal.arguments) {
        if (const std::size_t at = argument.find("{dir}/"); at != std::string::npos)
            argument.replace(at, 6, dir->string() + "/");
        arguments.emplace_back(argument);
    }
    const test::ProcessResult result = run_cli(arguments, secret);
    EXPECT_EQ(result.exit_code, refusal.exit_code) << result.err;
    EXPECT_THAT(result.err, HasSubstr(refusal.says));
    EXPECT_THAT(result.err, Not(HasSubstr("\x1b")));
    EXPECT_FALSE(path_exists(path(refusal.leaves_no))) << refusal.leaves_no;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, JobRefusals,
    testing::Values(
        Refusal{"split_without_a_key", {"split", "--password-stdin", "{dir}/keyless.pfx", "{dir}/keyless"}, 3,
                "The bundle holds no private key; nothing was written.\n", "keyless"},
        Refusal{"split_without_the_keys_certificate",
                {"split", "--password-stdin", "{dir}/no-certificate.pfx", "{dir}/no-certificate"}, 1,
                "The bundle holds no certificate for its private key", "no-certificate"},
        Refusal{"pack_without_a_key", {"pack", "--password-stdin", "{dir}/p.pfx", "{dir}/leaf.pem", "{dir}/chain.pem"},
                3, "Failed to load PEM: the files hold no private key\n", "p.pfx"},
        Refusal{"pack_a_key_alone", {"pack", "--password-stdin", "{dir}/p.pfx", "{dir}/key.pem"}, 1,
                "Failed to load PEM: the files hold no certificate for the private key", "p.pfx"},
        Refusal{"pack_a_key_with_another_keys_certificate",
                {"pack", "--password-stdin", "{dir}/p.pfx", "{dir}/key.pem", "{dir}/unrelated.pem"}, 1,
                "Failed to load PEM: the files hold no certificate for the private key", "p.pfx"},
        Refusal{"pack_two_keys",
                {"pack", "--password-stdin", "--key-password-file", "{dir}/key-password.txt", "{dir}/p.pfx",
                 "{dir}/key.pem", "{dir}/key-pkcs8-encrypted.pem", "{dir}/leaf.pem"},
                1, "the files hold 2 private keys", "p.pfx"},
        Refusal{"pack_an_encrypted_key_with_no_terminal_to_ask",
                {"pack", "--password-stdin", "{dir}/p.pfx", "{dir}/key-pkcs8-encrypted.pem", "{dir}/leaf.pem"}, 1,
                "the private key is encrypted, and standard input is not a terminal", "p.pfx"},
        Refusal{"pack_with_the_wrong_key_password",
                {"pack", "--password-stdin", "--key-password-file", "{dir}/password.txt", "{dir}/p.pfx",
                 "{dir}/key-traditional-encrypted.pem", "{dir}/leaf.pem"},
                1, "could not decrypt the private key", "p.pfx"},
        Refusal{"pack_a_key_that_decrypts_to_noise",
                {"pack", "--password-stdin", "--key-password-file", "{dir}/key-password.txt", "{dir}/p.pfx",
                 "{dir}/key-traditional-noise.pem", "{dir}/leaf.pem"},
                1, "the key password is wrong, or the key is damaged", "p.pfx"},
        Refusal{"pack_a_missing_input", {"pack", "--password-stdin", "{dir}/p.pfx", "{dir}/key.pem", "{dir}/none.pem"},
                1, "none.pem\" does not exist", "p.pfx"},
        Refusal{"pack_a_bundle", {"pack", "--password-stdin", "{dir}/p.pfx", "{dir}/bundle.pfx"}, 1,
                "bundle.pfx\" is neither PEM (it holds no \"-----BEGIN\" line) nor a DER certificate", "p.pfx"},
        // The label is the input's text: escaped, it cannot act on the terminal.
        Refusal{"pack_a_block_whose_label_holds_escapes",
                {"pack", "--password-stdin", "{dir}/p.pfx", "{dir}/key.pem", "{dir}/escapes.pem"}, 1,
                "holds a \"\\x1b]0;owned\\x07X\" block", "p.pfx"},
        Refusal{"upgrade_with_a_missing_new_password_file",
                {"upgrade", "--password-stdin", "--new-password-file", "{dir}/none.txt", "{dir}/bundle.pfx",
                 "{dir}/p.pfx"},
                1, "could not read the password file", "p.pfx"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });
// clang-format on

#ifndef _WIN32

using test::TerminalRun;

TerminalRun run_on_terminal(const std::vector<std::string>& arguments,
                            const std::vector<std::pair<std::string, std::string>>& answers)
{
    return test::run_on_terminal(PFX_CLI_PATH, arguments, answers);
}

// A new password typed at the prompt is asked for twice; two different answers write nothing.
TEST_F(Jobs, NewPasswordsAtThePromptAreAskedTwice)
{
    const TerminalRun mismatch =
        run_on_terminal({"pack", path("typed.pfx").string(), path("key.pem").string(), path("leaf.pem").string()},
                        {{"New password: ", "first one\n"}, {"Repeat the new password: ", "first 0ne\n"}});
    EXPECT_EQ(mismatch.exit_code, 1) << mismatch.screen;
    EXPECT_THAT(mismatch.screen, HasSubstr("the two new passwords are not the same; nothing was written"));
    EXPECT_THAT(mismatch.screen, Not(HasSubstr("first")));
    EXPECT_FALSE(path_exists(path("typed.pfx")));

    const TerminalRun packed =
        run_on_terminal({"pack", path("typed.pfx").string(), path("key.pem").string(), path("leaf.pem").string()},
                        {{"New password: ", "typed pass\n"}, {"Repeat the new password: ", "typed pass\n"}});
    EXPECT_EQ(packed.exit_code, 0) << packed.screen;
    expect_bundle(path("typed.pfx"), "typed pass", {});

    const TerminalRun upgraded =
        run_on_terminal({"upgrade", "--new-password", path("typed.pfx").string(), path("retyped.pfx").string()},
                        {{"Current password: ", "typed pass\n"},
                         {"New password: ", "retyped\n"},
                         {"Repeat the new password: ", "retyped\n"}});
    EXPECT_EQ(upgraded.exit_code, 0) << upgraded.screen;
    expect_bundle(path("retyped.pfx"), "retyped", {});
}

#endif

}  // namespace
}  // namespace pfx
