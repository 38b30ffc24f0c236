// pfx-converter-cli run as a user or a script runs it: a real process, real files, every outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif

#include "child_process.h"
#include "files/file_io.h"
#include "fixtures.h"
#include "pem/pem_bundle.h"
#include "pkcs12/pfx_open.h"
#ifndef _WIN32
#include "pseudo_terminal.h"
#endif

namespace pfx {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

test::ProcessResult run_cli(const std::vector<std::filesystem::path>& arguments, const std::string& input = {},
                            const std::vector<std::pair<std::string, std::string>>& environment = {})
{
    return test::run_process(PFX_CLI_PATH, arguments, input, environment);
}

// Bundles on disk, made once: legacy-protected with a chain, unprotected, keyless, one at the upgrade's iteration
// count, and a file that is no bundle.
class Cli : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new std::filesystem::path(test::temporary_directory());
        const test::KeyAndChain& chain = test::key_and_chain();
        test::BundleRecipe recipe = chain.bundle();
        recipe.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        recipe.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
        test::write_bytes(path("legacy.pfx"), test::make_bundle(recipe));
        recipe.password.reset();
        test::write_bytes(path("unprotected.pfx"), test::make_bundle(recipe));
        test::BundleRecipe keyless;
        keyless.additional_certificates = {chain.root.get()};
        test::write_bytes(path("keyless.pfx"), test::make_bundle(keyless));
        test::write_bytes(path("not-a-bundle.pfx"), "-----BEGIN CERTIFICATE-----\n");
        test::write_bytes(path("password.txt"), "secret\nsecond line\n");
        test::write_bytes(path("password-crlf.txt"), "secret\r\nsecond line\r\n");
        test::write_bytes(path("password-no-line-end.txt"), "secret");
        test::write_bytes(path("keystore.p12"), test::keystore().der);
        {
            // An extra certificate named in a UTF8String, with bytes that would act on a terminal.
            std::vector<test::PartRecipe> parts(1);
            parts[0].bags.push_back(test::key_bag(chain.key.get()));
            parts[0].bags.push_back(test::certificate_bag(chain.leaf.get()));
            parts[0].bags.push_back(test::certificate_bag_utf8_name(chain.root.get(), "R\xC3\xB6\x1b[2Jot"));
            test::write_bytes(path("utf8-name.pfx"), test::make_bundle_of(std::move(parts)));
        }
        test::BundleRecipe costly = chain.bundle();
        costly.iterations = 300'000;
        test::write_bytes(path("costly.pfx"), test::make_bundle(costly));
        // What the window writes for the legacy bundle: the same core call on the same input.
        const std::string der = test::read_bytes(path("legacy.pfx"));
        window_pem = new std::string(pem_bundle(open_pfx(test::as_bytes(der), SecretBytes("secret"))).view());
    }
    static void TearDownTestSuite()
    {
        delete window_pem;
        delete dir;
    }
    // Names here are UTF-8; on Windows a std::string would be taken in the ANSI code page instead.
    static std::filesystem::path path(const std::string& name)
    {
#ifdef _WIN32
        return *dir / std::filesystem::path(std::u8string(name.begin(), name.end()));
#else
        return *dir / std::filesystem::path(name);
#endif
    }

    static std::filesystem::path* dir;
    static std::string* window_pem;
};

std::filesystem::path* Cli::dir = nullptr;
std::string* Cli::window_pem = nullptr;

struct Outcome {
    const char* name;
    std::vector<std::string> arguments;  // "{dir}/" stands for the fixtures' folder
    std::string input;
    int exit_code;
    std::string message;    // the whole of standard error, or its start when it ends in "..."
    std::string leaves_no;  // a file that must not exist afterwards, if any
};

void PrintTo(const Outcome& outcome, std::ostream* os)
{
    *os << outcome.name;
}

class CliOutcomes : public Cli, public testing::WithParamInterface<Outcome> {};

TEST_P(CliOutcomes, ExitStatusAndMessage)
{
    const Outcome& outcome = GetParam();
    std::vector<std::filesystem::path> arguments;
    for (std::string argument : outcome.arguments) {
        if (const std::size_t at = argument.find("{dir}/"); at != std::string::npos)
            argument.replace(at, 6, dir->string() + "/");
        arguments.emplace_back(argument);
    }
    const test::ProcessResult result = run_cli(arguments, outcome.input);
    EXPECT_EQ(result.exit_code, outcome.exit_code) << result.err;
    std::string message = outcome.message;
    if (const std::size_t at = message.find("{dir}/"); at != std::string::npos)
        message.replace(at, 6, dir->string() + "/");
    if (message.ends_with("...")) {
        EXPECT_THAT(result.err, StartsWith(message.substr(0, message.size() - 3)));
    } else {
        EXPECT_EQ(result.err, message);
    }
    // The password reaches no message and no output.
    for (const std::string& text : {result.out, result.err}) {
        EXPECT_THAT(text, testing::Not(HasSubstr("secret")));
        EXPECT_THAT(text, testing::Not(HasSubstr("Secret")));
    }
    if (!outcome.leaves_no.empty()) {
        EXPECT_FALSE(path_exists(path(outcome.leaves_no))) << outcome.leaves_no;
    }
}

const std::string secret = "secret\n";
const std::string usage_hint = "Try 'pfx-converter-cli --help' for more information.\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, CliOutcomes,
    testing::Values(
        Outcome{"pem_to_file", {"pem", "{dir}/legacy.pfx", "{dir}/out", "--password-stdin"}, secret, 0,
                "Successfully converted to out\n", {}},
        Outcome{"upgrade_options_first", {"--password-file", "{dir}/password.txt", "upgrade", "{dir}/legacy.pfx",
                                          "{dir}/upgraded.pfx"}, {}, 0, "Successfully upgraded to upgraded.pfx\n", {}},
        Outcome{"password_file_equals", {"info", "--password-file={dir}/password.txt", "{dir}/legacy.pfx"}, {}, 0,
                "", {}},
        Outcome{"password_file_with_crlf", {"info", "--password-file", "{dir}/password-crlf.txt", "{dir}/legacy.pfx"},
                {}, 0, "", {}},
        Outcome{"password_file_without_line_end",
                {"info", "--password-file", "{dir}/password-no-line-end.txt", "{dir}/legacy.pfx"}, {}, 0, "", {}},
        Outcome{"password_stdin_with_crlf", {"info", "--password-stdin", "{dir}/legacy.pfx"}, "secret\r\n", 0, "", {}},
        Outcome{"unprotected_with_no_password", {"info", "--no-password", "{dir}/unprotected.pfx"}, {}, 0, "", {}},
        Outcome{"only_the_first_line_is_the_password", {"info", "--password-stdin", "{dir}/legacy.pfx"},
                "secret\nmore\n", 0, "", {}},
        Outcome{"wrong_password", {"pem", "--password-stdin", "{dir}/legacy.pfx", "{dir}/wrong.pem"}, "Secret\n", 1,
                "pfx-converter-cli: {dir}/legacy.pfx: Invalid Password.\n", "wrong.pem"},
        Outcome{"trailing_space_is_part_of_the_password", {"info", "--password-stdin", "{dir}/legacy.pfx"},
                "secret \n", 1, "pfx-converter-cli: {dir}/legacy.pfx: Invalid Password.\n", {}},
        Outcome{"password_longer_than_the_limit", {"pem", "--password-stdin", "{dir}/legacy.pfx", "{dir}/long.pem"},
                std::string(100'000, 'x'), 1, "pfx-converter-cli: the password is longer than 4095 bytes; reading stopped there\n",
                "long.pem"},
        Outcome{"missing_input", {"pem", "--password-stdin", "{dir}/missing.pfx", "{dir}/x.pem"}, secret, 1,
                "pfx-converter-cli: {dir}/missing.pfx: No such file or directory\n", "x.pem"},
        Outcome{"directory_input", {"info", "--password-stdin", "{dir}/"}, secret, 1,
                "pfx-converter-cli: {dir}/: Is a directory\n", {}},
        Outcome{"not_a_bundle", {"info", "--password-stdin", "{dir}/not-a-bundle.pfx"}, secret, 1,
                "pfx-converter-cli: {dir}/not-a-bundle.pfx: not a PKCS#12 file\n", {}},
        Outcome{"keyless_pem", {"pem", "--password-stdin", "{dir}/keyless.pfx", "{dir}/keyless.pem"}, secret, 3,
                "pfx-converter-cli: {dir}/keyless.pfx: The bundle holds no private key; nothing was written.\n", "keyless.pem"},
        Outcome{"keyless_upgrade", {"upgrade", "--password-stdin", "{dir}/keyless.pfx", "{dir}/keyless-up.pfx"},
                secret, 3, "pfx-converter-cli: {dir}/keyless.pfx: The bundle holds no private key; nothing was written.\n",
                "keyless-up.pfx"},
        Outcome{"upgrade_without_password", {"upgrade", "--no-password", "{dir}/unprotected.pfx", "{dir}/np.pfx"}, {},
                1, "pfx-converter-cli: {dir}/np.pfx: Failed to save PFX v3: ...", "np.pfx"},
        Outcome{"pem_into_missing_folder", {"pem", "--password-stdin", "{dir}/legacy.pfx", "{dir}/no/such.pem"},
                secret, 1, "pfx-converter-cli: {dir}/no/such.pem: Failed to save PEM: ...", {}},
        Outcome{"pem_onto_a_folder", {"pem", "--password-stdin", "{dir}/legacy.pfx", "{dir}/"}, secret, 1,
                "pfx-converter-cli: {dir}/: Failed to save PEM: ...", {}},
        Outcome{"missing_password_file", {"info", "--password-file", "{dir}/nope.txt", "{dir}/legacy.pfx"}, {}, 1,
                "pfx-converter-cli: could not read the password file ...", {}},
        Outcome{"quiet_says_no_success", {"-q", "pem", "{dir}/legacy.pfx", "{dir}/quiet.pem", "--password-stdin"}, secret,
                0, "", {}},
        Outcome{"quiet_still_says_the_error", {"pem", "--quiet", "--password-stdin", "{dir}/legacy.pfx", "{dir}/q.pem"},
                "Secret\n", 1, "pfx-converter-cli: {dir}/legacy.pfx: Invalid Password.\n", "q.pem"},
        Outcome{"password_env_not_set", {"info", "--password-env", "PFX_TEST_UNSET", "{dir}/legacy.pfx"}, {}, 1,
                "pfx-converter-cli: the environment variable PFX_TEST_UNSET is not set\n", {}},
        Outcome{"path_to_nothing_in_audit", {"audit", "{dir}/missing.pfx"}, {}, 2,
                "pfx-converter-cli: {dir}/missing.pfx: No such file or directory\n" + usage_hint, {}},
        Outcome{"short_version", {"-V"}, {}, 0, "", {}},
        Outcome{"no_arguments", {}, {}, 2, "pfx-converter-cli: missing command (pem, upgrade, info, split, pack or audit)\n" + usage_hint,
                {}},
        Outcome{"unknown_command", {"export", "a", "b"}, {}, 2, "pfx-converter-cli: unknown command ...", {}},
        Outcome{"unknown_option", {"info", "--verbose", "a"}, {}, 2, "pfx-converter-cli: unknown option '--verbose'...",
                {}},
        Outcome{"password_as_argument", {"info", "--password=secret", "a"}, {}, 2,
                "pfx-converter-cli: the password is never taken from the command line...", {}},
        Outcome{"two_password_sources", {"info", "--no-password", "--password-stdin", "a"}, {}, 2,
                "pfx-converter-cli: choose one of ...", {}},
        Outcome{"json_with_pem", {"pem", "--json", "--no-password", "a", "b"}, {}, 2,
                "pfx-converter-cli: --json goes with the info and audit commands\n" + usage_hint, {}},
        Outcome{"upgrade_to_stdout", {"upgrade", "--no-password", "a", "-"}, {}, 2,
                "pfx-converter-cli: 'upgrade' writes a file...", {}},
        Outcome{"wrong_file_count", {"pem", "--no-password", "a"}, {}, 2, "pfx-converter-cli: 'pem' takes ...", {}},
        Outcome{"no_terminal_no_password_source", {"info", "{dir}/legacy.pfx"}, {}, 2,
                "pfx-converter-cli: standard input is not a terminal...", {}}),
    [](const testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });
// clang-format on

// Both outputs hold the private key: the PEM is the window's byte for byte (line feeds only, on every system),
// and on POSIX both files are the owner's alone.
TEST_F(Cli, OutputsMatchTheWindowAndAreOwnerOnly)
{
    ASSERT_EQ(run_cli({"pem", "--password-stdin", path("legacy.pfx"), path("same.pem")}, secret).exit_code, 0);
    EXPECT_EQ(test::read_bytes(path("same.pem")), *window_pem);
    EXPECT_EQ(window_pem->find('\r'), std::string::npos);
    ASSERT_EQ(run_cli({"upgrade", "--password-stdin", path("legacy.pfx"), path("same.pfx")}, secret).exit_code, 0);
#ifndef _WIN32
    EXPECT_EQ(test::posix_mode(path("same.pem")), 0600u);
    EXPECT_EQ(test::posix_mode(path("same.pfx")), 0600u);
#endif

    const test::ProcessResult to_stdout = run_cli({"pem", "--password-stdin", path("legacy.pfx"), "-"}, secret);
    EXPECT_EQ(to_stdout.exit_code, 0);
    EXPECT_EQ(to_stdout.out, *window_pem);
    EXPECT_TRUE(to_stdout.err.empty()) << to_stdout.err;
}

// File names outside ASCII, in and out; an existing output is replaced, and a failed conversion leaves it as it
// was.
TEST_F(Cli, NamesOutsideAsciiAndExistingOutputs)
{
    const std::filesystem::path input = path(reinterpret_cast<const char*>(u8"clé-€.pfx"));
    const std::filesystem::path output = path(reinterpret_cast<const char*>(u8"clé-€.pem"));
    std::filesystem::copy_file(path("legacy.pfx"), input);
    test::write_bytes(output, "old contents");
    const test::ProcessResult converted = run_cli({"pem", "--password-stdin", input, output}, secret);
    EXPECT_EQ(converted.exit_code, 0) << converted.err;
    EXPECT_EQ(converted.err, reinterpret_cast<const char*>(u8"Successfully converted to clé-€.pem\n"));
    EXPECT_EQ(test::read_bytes(output), *window_pem);

    test::write_bytes(path("kept.pfx"), "old contents");
    const test::ProcessResult refused =
        run_cli({"upgrade", "--no-password", path("unprotected.pfx"), path("kept.pfx")});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(test::read_bytes(path("kept.pfx")), "old contents");
}

TEST_F(Cli, InfoFlagsLegacyProtectionAndNotTheUpgrade)
{
    ASSERT_EQ(run_cli({"upgrade", "--password-stdin", path("legacy.pfx"), path("modern.pfx")}, secret).exit_code, 0);

    const test::ProcessResult legacy = run_cli({"info", "--password-stdin", path("legacy.pfx")}, secret);
    ASSERT_EQ(legacy.exit_code, 0) << legacy.err;
    EXPECT_THAT(legacy.out, HasSubstr("Legacy protection:"));
    EXPECT_THAT(legacy.out, HasSubstr("RC2-40-CBC"));
    EXPECT_THAT(legacy.out, HasSubstr("DES-EDE3-CBC"));
    EXPECT_THAT(legacy.out, HasSubstr("'pfx-converter-cli upgrade' would replace it"));
    EXPECT_THAT(legacy.out, HasSubstr("Subject:       CN=leaf.example"));

    const test::ProcessResult modern = run_cli({"info", "--password-stdin", path("modern.pfx")}, secret);
    ASSERT_EQ(modern.exit_code, 0) << modern.err;
    EXPECT_THAT(modern.out, HasSubstr("Protection: up to date."));

    for (const auto& [file, recommended] : {std::pair{"legacy.pfx", true}, std::pair{"modern.pfx", false}}) {
        const test::ProcessResult json = run_cli({"info", "--json", "--password-stdin", path(file)}, secret);
        ASSERT_EQ(json.exit_code, 0);
        const nlohmann::json report = nlohmann::json::parse(json.out);
        EXPECT_EQ(report["file"], path_text(path(file)));
        EXPECT_EQ(report["upgrade_recommended"], recommended) << file;
        EXPECT_EQ(report["mac"]["iterations"], recommended ? 1024 : 300'000) << file;
        EXPECT_EQ(report["private_key"]["algorithm"], "RSA");
        const nlohmann::json& certificates = report["certificates"];
        ASSERT_EQ(certificates.size(), 3u);
        EXPECT_TRUE(certificates[0]["key_certificate"].get<bool>());
        EXPECT_EQ(certificates[2]["subject"], "CN=Root CA");
        EXPECT_EQ(certificates[0]["sha256_fingerprint"].get<std::string>().size(), 32u * 3 - 1);
    }
}

// A bundle OpenSSL before 1.1.0 made under a password beyond ASCII, and one that holds a revocation list: what
// info and audit say of the first, what pem says of the second, and that each upgrade opens the standard way.
TEST_F(Cli, OldPasswordEncodingAndRevocationListsAreSaidAndCarried)
{
    const test::KeyAndChain& chain = test::key_and_chain();
    const std::string typed = "p\xC3\xA4ssw\xC3\xB6rd";
    test::BundleRecipe old = chain.bundle();
    old.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    old.certificate_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    old.password = "p\xC3\x83\xC2\xA4ssw\xC3\x83\xC2\xB6rd";  // each byte of `typed` as a character
    test::write_bytes(path("old-encoding.pfx"), test::make_bundle(old));
    test::write_bytes(path("typed.txt"), typed);

    const test::ProcessResult info = run_cli({"info", "--password-file", path("typed.txt"), path("old-encoding.pfx")});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("Password: in the encoding of OpenSSL before 1.1.0"));
    const test::ProcessResult audit =
        run_cli({"audit", "--json", "--password-file", path("typed.txt"), path("old-encoding.pfx")});
    EXPECT_TRUE(nlohmann::json::parse(audit.out)["old_password_encoding"].get<bool>()) << audit.out;
    ASSERT_EQ(
        run_cli({"upgrade", "--password-file", path("typed.txt"), path("old-encoding.pfx"), path("old-upgraded.pfx")})
            .exit_code,
        0);
    PfxWalk upgraded(test::as_bytes(test::read_bytes(path("old-upgraded.pfx"))));
    upgraded.unlock(SecretBytes(typed), KeysWanted::first);
    EXPECT_FALSE(upgraded.old_password_encoding());

    OpenSslPtr<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
    const OpenSslPtr<ASN1_TIME, ASN1_TIME_free> issued(ASN1_TIME_set(nullptr, 1'767'225'600));  // 2026-01-01
    ASSERT_TRUE(crl && issued && X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(chain.root.get())) == 1 &&
                X509_CRL_set1_lastUpdate(crl.get(), issued.get()) == 1 &&
                X509_CRL_sign(crl.get(), chain.root_key.get(), EVP_sha256()) > 0);
    std::vector<test::PartRecipe> parts(1);
    parts[0].bags.push_back(test::certificate_bag(chain.leaf.get()));
    parts[0].bags.push_back(test::key_bag(chain.key.get()));
    parts[0].bags.emplace_back(PKCS12_SAFEBAG_create_crl(crl.get()));
    test::write_bytes(path("with-crl.pfx"), test::make_bundle_of(std::move(parts)));
    const test::ProcessResult pem =
        run_cli({"pem", "--password-stdin", path("with-crl.pfx"), path("with-crl.pem")}, secret);
    EXPECT_EQ(pem.exit_code, 0) << pem.err;
    EXPECT_THAT(pem.err, HasSubstr("leaves out 1 certificate revocation list"));
    const test::ProcessResult upgrade =
        run_cli({"upgrade", "--password-stdin", path("with-crl.pfx"), path("with-crl-upgraded.pfx")}, secret);
    EXPECT_EQ(upgrade.exit_code, 0) << upgrade.err;
    EXPECT_EQ(
        open_pfx(test::as_bytes(test::read_bytes(path("with-crl-upgraded.pfx"))), SecretBytes("secret")).crls.size(),
        1u);
}

// info and audit describe a bundle in one schema: the same version, file, certificate and key objects, with null
// for what is not known (the key of a bundle audit did not open) and every key's size, the EC authorities' too.
TEST_F(Cli, InfoAndAuditWriteOneJsonSchema)
{
#ifdef _WIN32
    const std::filesystem::path bundle = path("legacy.pfx");
#else
    // A name that is not UTF-8: written readable, with its exact bytes beside it.
    const std::filesystem::path bundle = path("caf\xe9-schema.pfx");
    std::filesystem::copy_file(path("legacy.pfx"), bundle);
#endif
    const test::ProcessResult info = run_cli({"info", "--json", "--password-stdin", bundle}, secret);
    ASSERT_EQ(info.exit_code, 0) << info.err;
    const test::ProcessResult opened = run_cli({"audit", "--json", "--password-stdin", bundle}, secret);
    const test::ProcessResult closed = run_cli({"audit", "--json", bundle});
    const nlohmann::json described = nlohmann::json::parse(info.out);
    const nlohmann::json audited = nlohmann::json::parse(opened.out);
    const nlohmann::json unopened = nlohmann::json::parse(closed.out);
    for (const nlohmann::json* object : {&described, &audited, &unopened}) {
        EXPECT_EQ((*object)["schema_version"], 1);
#ifndef _WIN32
        EXPECT_EQ((*object)["file"], dir->string() + "/caf\xef\xbf\xbd-schema.pfx");
        std::string hex;
        for (const unsigned char byte : bundle.native())
            hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 0xF];
        EXPECT_EQ((*object)["path_bytes"], hex);
#else
        EXPECT_FALSE(object->contains("path_bytes"));
#endif
    }
    ASSERT_EQ(described["certificates"].size(), 3u);
    // The same objects, but for the days left, which each run counts from its own present: a second may pass
    // between the runs just as the day turns.
    const auto without_days_left = [](nlohmann::json certificates) {
        for (nlohmann::json& certificate : certificates)
            certificate.erase("days_left");
        return certificates;
    };
    EXPECT_EQ(without_days_left(described["certificates"]), without_days_left(audited["certificates"]));
    EXPECT_EQ(described["certificates"][0]["public_key_algorithm"], "RSA");
    EXPECT_GE(described["certificates"][0]["public_key_bits"].get<int>(), 2048);
    EXPECT_EQ(described["certificates"][2]["public_key_algorithm"], "EC");
    EXPECT_EQ(described["certificates"][2]["public_key_bits"], 256);
    EXPECT_EQ(described["mac"], audited["mac"]);

    const nlohmann::json& key = described["private_key"];
    EXPECT_EQ(key["algorithm"], "RSA");
    EXPECT_EQ(key["bits"], described["certificates"][0]["public_key_bits"]);
    EXPECT_EQ(key["group"], nullptr);
    const nlohmann::json& unknown = unopened["private_keys"][0];
    EXPECT_EQ(unknown["algorithm"], nullptr);
    EXPECT_EQ(unknown["bits"], nullptr);
    std::vector<std::string> names, unknown_names;
    for (const auto& [name, value] : key.items())
        names.push_back(name);
    for (const auto& [name, value] : unknown.items())
        unknown_names.push_back(name);
    EXPECT_EQ(names, unknown_names);
}

// A keystore with a second key, a secret key and a trusted certificate: nothing of it is lost without a word,
// and no name in it can act on the terminal that shows the description.
TEST_F(Cli, KeystoresLoseNothingSilentlyAndTheirNamesCannotActOnTheTerminal)
{
    const test::ProcessResult upgrade =
        run_cli({"upgrade", "--password-stdin", path("keystore.p12"), path("keystore-new.pfx")}, secret);
    EXPECT_EQ(upgrade.exit_code, 1);
    EXPECT_THAT(upgrade.err,
                HasSubstr("keystore-new.pfx: Failed to save PFX v3: the bundle also holds a second private key, 1 "
                          "secret-key entry and 1 trusted-certificate entry"));
    EXPECT_FALSE(path_exists(path("keystore-new.pfx")));

    const test::ProcessResult pem =
        run_cli({"pem", "--password-stdin", path("keystore.p12"), path("keystore.pem")}, secret);
    EXPECT_EQ(pem.exit_code, 0);
    EXPECT_EQ(pem.err, "Warning: the PEM file leaves out a second private key and 1 secret-key entry that the bundle "
                       "also holds.\nSuccessfully converted to keystore.pem\n");

    for (const char* format : {"--json", "--no-password"}) {
        std::vector<std::filesystem::path> arguments{"info", "--password-stdin", path("keystore.p12")};
        if (std::string_view(format) == "--json")
            arguments.emplace_back("--json");
        const test::ProcessResult info = run_cli(arguments, secret);
        ASSERT_EQ(info.exit_code, 0) << info.err;
        for (const char byte : info.out) {
            const auto value = static_cast<unsigned char>(byte);
            EXPECT_TRUE(value == '\n' || (value >= 0x20 && value != 0x7F)) << "control byte " << int(value);
        }
        EXPECT_THAT(info.out, testing::Not(HasSubstr("\xC2\x9B")));  // the one-byte form of ESC [
    }
    const test::ProcessResult text = run_cli({"info", "--password-stdin", path("keystore.p12")}, secret);
    EXPECT_THAT(text.out, HasSubstr("Friendly name: \"\\x1b]0;owned\\x07\\x1b[2J\\u009b31mtrusted\""));
    EXPECT_THAT(text.out, HasSubstr("Friendly name: \"first\xF0\x9F\x94\x91\""));
    EXPECT_THAT(text.out, HasSubstr("Friendly name: \"sec\\x00ond\""));
    EXPECT_THAT(text.out, HasSubstr("Subject:       CN=T\xC3\xABst"));
    EXPECT_THAT(text.out, HasSubstr("Further private keys: 1"));
    EXPECT_THAT(text.out, HasSubstr("secret (keyBag); friendly name \"aes key\""));
}

// A friendly name written as a UTF8String opens, as the openssl command opens it, and is shown escaped.
TEST_F(Cli, AFriendlyNameInUtf8OpensAndIsShownEscaped)
{
    const test::ProcessResult info = run_cli({"info", "--password-stdin", path("utf8-name.pfx")}, secret);
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("Friendly name: \"R\xC3\xB6\\x1b[2Jot\""));
    const test::ProcessResult pem =
        run_cli({"pem", "--password-stdin", path("utf8-name.pfx"), path("utf8-name.pem")}, secret);
    EXPECT_EQ(pem.exit_code, 0) << pem.err;
    EXPECT_EQ(test::read_bytes(path("utf8-name.pem")).find('\x1b'), std::string::npos);
}

// The help goes to standard output; what it holds is checked against the declarations in command_line_test.cpp.
TEST_F(Cli, HelpAndVersion)
{
    const test::ProcessResult help = run_cli({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, StartsWith("Usage: pfx-converter-cli COMMAND [OPTION]... FILE...\n"));
    EXPECT_TRUE(help.err.empty()) << help.err;
    const test::ProcessResult pem_help = run_cli({"pem", "--password-stdin", "--help"});
    EXPECT_EQ(pem_help.exit_code, 0);
    EXPECT_THAT(pem_help.out, StartsWith("Usage: pfx-converter-cli pem [OPTION]... INPUT OUTPUT\n"));
    EXPECT_THAT(pem_help.out, testing::Not(HasSubstr("--json")));
    const test::ProcessResult version = run_cli({"info", "--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_THAT(version.out, StartsWith("pfx-converter-cli "));
}

// --max-seconds refuses, before any of it, work estimated to take longer, naming the estimate and the option;
// nothing is written. A bound above the estimate lets the same work run. The bundle's 300,000 iterations cost more
// than nothing and far less than an hour on any machine, so neither outcome depends on its speed.
TEST_F(Cli, MaxSecondsRefusesLongerWorkBeforeItStarts)
{
    for (const std::string command : {"pem", "upgrade", "info", "split"}) {
        SCOPED_TRACE(command);
        const std::filesystem::path output = path("bounded-" + command);
        for (const char* max_seconds : {"0", "3600"}) {
            std::vector<std::filesystem::path> arguments{command, "--max-seconds", max_seconds, "--password-stdin",
                                                         path("costly.pfx")};
            if (command != "info")
                arguments.push_back(output);
            const test::ProcessResult result = run_cli(arguments, secret);
            if (std::string_view(max_seconds) == "0") {
                EXPECT_EQ(result.exit_code, 1);
                EXPECT_THAT(result.err,
                            HasSubstr("costly.pfx: Failed to load PFX: opening the bundle would take about "));
                EXPECT_THAT(result.err, HasSubstr("more than --max-seconds 0 allows; allow more with a larger "
                                                  "--max-seconds, or leave it out to let the work run\n"));
                EXPECT_TRUE(result.out.empty());
                EXPECT_FALSE(path_exists(output));
            } else {
                EXPECT_EQ(result.exit_code, 0) << result.err;
            }
        }
    }
}

#ifdef _WIN32

// As shipped on Windows: the program and its DLLs in a folder of their own, here one whose name is outside ASCII,
// with OpenSSL's legacy module in ossl-modules beside them. Without that folder there is nowhere else to take it
// from: the module folder compiled into OpenSSL does not exist, and OPENSSL_MODULES points nowhere.
TEST_F(Cli, TakesTheLegacyProviderFromBesideTheProgram)
{
    const std::filesystem::path built = std::filesystem::path(PFX_CLI_PATH).parent_path();
    const std::filesystem::path bin = test::temporary_directory() / std::filesystem::path(u8"programmes-é");
    std::filesystem::create_directory(bin);
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(built)) {
        if (entry.path().extension() == ".dll" || entry.path().filename() == "pfx-converter-cli.exe")
            std::filesystem::copy_file(entry.path(), bin / entry.path().filename());
    }
    const std::filesystem::path program = bin / "pfx-converter-cli.exe";
    const std::vector<std::pair<std::string, std::string>> no_other_modules{
        {"OPENSSL_MODULES", (bin / "nowhere").string()}};

    const test::ProcessResult without =
        test::run_process(program, {"info", "--password-stdin", path("legacy.pfx")}, secret, no_other_modules);
    EXPECT_EQ(without.exit_code, 1);
    EXPECT_THAT(without.err, HasSubstr("legacy.pfx: Failed to load PFX: "));

    std::filesystem::copy(built / "ossl-modules", bin / "ossl-modules");
    const test::ProcessResult with =
        test::run_process(program, {"info", "--password-stdin", path("legacy.pfx")}, secret, no_other_modules);
    EXPECT_EQ(with.exit_code, 0) << with.err;
}

#else

// On POSIX, arguments are bytes: names that are not UTF-8 reach the file system exactly as given, and an output
// that is a pipe or a device is written through, not replaced.
TEST_F(Cli, NamesThatAreNotUtf8AndOutputsThatAreNotFiles)
{
    const std::filesystem::path input = path("caf\xe9.pfx");
    const std::filesystem::path output = path("out\xff.pem");
    std::filesystem::copy_file(path("legacy.pfx"), input);
    const test::ProcessResult converted = run_cli({"pem", "--password-stdin", input, output}, secret);
    EXPECT_EQ(converted.exit_code, 0) << converted.err;
    EXPECT_EQ(test::read_bytes(output), *window_pem);
    EXPECT_FALSE(path_exists(path("out\xef\xbf\xbd.pem")));

    const test::ProcessResult to_pipe = run_cli({"pem", "--password-stdin", path("legacy.pfx"), "/dev/stdout"}, secret);
    EXPECT_EQ(to_pipe.exit_code, 0) << to_pipe.err;
    EXPECT_EQ(to_pipe.out, *window_pem);
    EXPECT_TRUE(std::filesystem::is_symlink("/dev/stdout"));

    const test::ProcessResult endless = run_cli({"info", "--password-file", "/dev/zero", path("legacy.pfx")});
    EXPECT_EQ(endless.exit_code, 1);
    EXPECT_EQ(endless.err, "pfx-converter-cli: the password is longer than 4095 bytes; reading stopped there\n");
}

#ifndef _WIN32
// The password from an open descriptor or the environment, and the bundle from standard input, as scripts hand
// them over.
TEST_F(Cli, PasswordFromADescriptorOrTheEnvironmentAndTheBundleFromStandardInput)
{
    const test::ProcessResult descriptor =
        test::run_process("/bin/sh", {"-c", "exec \"$0\" pem --password-fd 3 \"$1\" - 3<\"$2\"", PFX_CLI_PATH,
                                      path("legacy.pfx"), path("password.txt")});
    EXPECT_EQ(descriptor.exit_code, 0) << descriptor.err;
    EXPECT_EQ(descriptor.out, *window_pem);

    const std::string bundle = test::read_bytes(path("legacy.pfx"));
    const test::ProcessResult environment =
        run_cli({"pem", "--password-env", "PFX_TEST_PASSWORD", "-", "-"}, bundle, {{"PFX_TEST_PASSWORD", "secret"}});
    EXPECT_EQ(environment.exit_code, 0) << environment.err;
    EXPECT_EQ(environment.out, *window_pem);

    const test::ProcessResult with_line_end = run_cli(
        {"info", "--password-env", "PFX_TEST_PASSWORD", path("legacy.pfx")}, {}, {{"PFX_TEST_PASSWORD", "secret\n"}});
    EXPECT_EQ(with_line_end.exit_code, 1);
    EXPECT_EQ(with_line_end.err, "pfx-converter-cli: the environment variable PFX_TEST_PASSWORD holds a line end, "
                                 "which would become part of the password\n");

    const test::ProcessResult closed = run_cli({"info", "--password-fd", "9", path("legacy.pfx")});
    EXPECT_EQ(closed.exit_code, 1);
    EXPECT_EQ(closed.err, "pfx-converter-cli: could not read file descriptor 9: Bad file descriptor\n");
}
#endif

// The program on a terminal of its own (a pseudo-terminal the test holds the other end of), as a user at a shell
// runs it.
class Terminal : public Cli {
protected:
    void start(const std::vector<std::string>& arguments) { ASSERT_TRUE(terminal_.start(PFX_CLI_PATH, arguments)); }
    bool echo_is_on() const { return terminal_.echo_is_on(); }
    // Waits until the program has switched echo off to ask for the password.
    void wait_for_the_prompt() { ASSERT_TRUE(terminal_.wait_for_prompt()) << "the program did not ask for a password"; }
    pid_t child_pid() const { return terminal_.child(); }
    void type(const std::string& text) const { terminal_.type(text); }
    int wait_for_the_end() { return terminal_.wait_for_end(); }
    std::string screen() { return terminal_.screen(); }

private:
    test::PseudoTerminal terminal_;
};

TEST_F(Terminal, AsksWithoutEchoAndTakesTheLine)
{
    start({"info", path("legacy.pfx").string()});
    wait_for_the_prompt();
    type("secret\n");
    const int status = wait_for_the_end();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(echo_is_on());
    const std::string shown = screen();
    EXPECT_THAT(shown, HasSubstr("Password: "));
    EXPECT_THAT(shown, HasSubstr("Bundle: legacy.pfx"));
    EXPECT_THAT(shown, testing::Not(HasSubstr("secret")));
}

// Ended by a signal while it waits at the prompt, the program leaves the terminal as it found it: shells such as
// dash do not restore it, and the user would go on typing blind.
TEST_F(Terminal, EchoComesBackWhenEndedAtThePrompt)
{
    for (const int signal_number : {SIGINT, SIGTERM}) {
        start({"info", path("legacy.pfx").string()});
        wait_for_the_prompt();
        ::kill(child_pid(), signal_number);
        const int status = wait_for_the_end();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "signal " << signal_number;
        EXPECT_TRUE(echo_is_on()) << "signal " << signal_number;
    }
}

// A program copied out with an "ossl-modules" folder beside it, as on Windows, takes the legacy provider from
// there. OPENSSL_MODULES pointing nowhere stands for a system without one.
TEST_F(Cli, TakesTheLegacyProviderFromBesideTheProgram)
{
    const test::ProcessResult where = test::run_process("openssl", {"version", "-m"});
    const std::string modules =
        where.out.substr(where.out.find('"') + 1, where.out.rfind('"') - where.out.find('"') - 1);
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(modules) / "legacy.so")) << modules;

    const std::filesystem::path bin = test::temporary_directory();
    const std::filesystem::path program = bin / "pfx-converter-cli";
    std::filesystem::copy_file(PFX_CLI_PATH, program);
    std::filesystem::permissions(program, std::filesystem::status(PFX_CLI_PATH).permissions());

    const std::vector<std::pair<std::string, std::string>> no_system_modules{
        {"OPENSSL_MODULES", (bin / "nowhere").string()}};
    const test::ProcessResult without =
        test::run_process(program, {"info", "--password-stdin", path("legacy.pfx")}, secret, no_system_modules);
    EXPECT_EQ(without.exit_code, 1);
    EXPECT_THAT(without.err, HasSubstr("legacy.pfx: Failed to load PFX: "));

    std::filesystem::create_directory(bin / "ossl-modules");
    std::filesystem::copy_file(std::filesystem::path(modules) / "legacy.so", bin / "ossl-modules" / "legacy.so");
    const test::ProcessResult with =
        test::run_process(program, {"info", "--password-stdin", path("legacy.pfx")}, secret, no_system_modules);
    EXPECT_EQ(with.exit_code, 0) << with.err;
}

#endif

}  // namespace
}  // namespace pfx
