// audit over bundles that the other PKCS#12 implementations wrote, and their in-place upgrade read back by them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "audit_fixtures.h"
#include "child_process.h"
#include "fixtures.h"
#include "pkcs12/pfx_open.h"

namespace pfx {
namespace {

using testing::HasSubstr;

// Has other PKCS#12 tools write bundles, then runs the command-line program over them and checks
// its answers. The suite's setup writes a key and certificates as PEM files, fills in and runs the
// commands listed by producers(), and keeps the bundles whose commands all succeeded. One test
// compares the audit's findings with those listed for each bundle; the other upgrades copies in
// place and has the tools read the results. Both share the setup's folder and list, so the
// originals must stay as they were made.
constexpr const char* password = "Correct horse 9";
constexpr const char* keytool_password = "Keytool horse 9";

// The code starts at -1 so that a run which was never filled in cannot pass for a success.
struct PeerRun {
    int exit_code = -1;
    std::string output;  // standard output, then standard error
};

// Joins both streams because the tools divide their answers between them: openssl pkcs12 -info
// prints the MAC line to standard error and the PEM blocks to standard output.
PeerRun run(const std::string& program, const std::vector<std::string>& arguments)
{
    const test::ProcessResult result = test::run_process(program, {arguments.begin(), arguments.end()});
    return {result.exit_code, result.out + result.err};
}

// Decides whether a tool's bundles and checks are skipped, so a machine without that tool does not
// fail for it.
bool installed(const char* program)
{
    return !test::find_program(program).empty();
}

// A bundle a peer writes, and what audit finds in it and what upgrade --in-place --only-weak does with it.
struct Made {
    // Also the file's stem in the tree and the key under which its findings are looked up, so it
    // must be unique. Some names are compared literally further down; renaming a row means
    // changing those places too.
    const char* name;
    // Decides whether the row is made at all, and which password opens it: "keytool" selects the
    // keytool password, anything else the common one.
    const char* program;
    // Run in the order given, with the first word of each as the program. That may differ from the
    // row's own program, as in the pk12util row, which also needs mkdir, certutil and openssl.
    std::vector<std::vector<std::string>> commands;  // "{dir}" is the work folder, "{out}" the bundle
    // The complete set, compared for equality: a finding too many fails just like a missing one.
    std::set<std::string> findings;
    const char* in_place;  // "upgraded", "already strong" or "refused"
};

// clang-format off
std::vector<Made> producers()
{
    const std::string pass = std::string("pass:") + password;
    const std::string store = keytool_password;
    // The leaf and chain parameters name PEM files in the work folder. Swapping one is how a row
    // gets an expired leaf, or a chain that lacks its intermediate.
    auto openssl = [&](const std::vector<std::string>& more, const char* leaf = "leaf.pem",
                       const char* chain = "chain.pem") {
        std::vector<std::string> command{"openssl", "pkcs12", "-export", "-inkey", "{dir}/key.pem", "-in",
                                         std::string("{dir}/") + leaf, "-certfile", std::string("{dir}/") + chain,
                                         "-passout", pass, "-out", "{out}"};
        command.insert(command.end(), more.begin(), more.end());
        // Wrapped in a list because a row holds a sequence of commands, here of length one.
        return std::vector<std::vector<std::string>>{command};
    };
    // Takes leaf and chain from a single file, unlike the openssl rows, and the password as it is,
    // without the "pass:" prefix that openssl expects.
    auto certtool = [&](std::vector<std::string> more) {
        std::vector<std::string> command{"certtool", "--load-certificate", "{dir}/leaf-and-chain.pem",
                                         "--load-privkey", "{dir}/key.pem", "--to-p12", "--outder", "--outfile",
                                         "{out}", "--p12-name", "gnutls", "--password", password};
        command.insert(command.end(), more.begin(), more.end());
        return std::vector<std::vector<std::string>>{command};
    };
    // Returns one command, not a list, so that a row can string several together. Two of them with
    // different aliases write to the same "{out}", and the second adds its key to the store the
    // first created.
    auto keytool_key = [&](const char* alias, std::vector<std::string> more) {
        std::vector<std::string> command{"keytool", "-genkeypair", "-alias", alias, "-dname",
                                         std::string("CN=") + alias, "-storetype", "PKCS12", "-keystore", "{out}",
                                         "-storepass", store, "-keypass", store};
        command.insert(command.end(), more.begin(), more.end());
        return command;
    };
    // 400 days keep these keys clear of the expires-soon finding, which the 10 days of
    // keytool-weak are there to cause.
    const std::vector<std::string> ec{"-keyalg", "EC", "-groupname", "secp256r1", "-validity", "400"};
    // The -J prefix hands the property to the Java machine that runs keytool, where it switches
    // new PKCS#12 stores to the older algorithms.
    std::vector<std::string> legacy_ec{"-J-Dkeystore.pkcs12.legacy"};
    legacy_ec.insert(legacy_ec.end(), ec.begin(), ec.end());
    return {
        {"openssl-legacy", "openssl", openssl({"-legacy"}),
         {"legacy-cipher", "weak-mac", "low-iterations", "needs-legacy-provider"}, "upgraded"},
        {"openssl-default", "openssl", openssl({}), {"low-iterations"}, "upgraded"},
        {"openssl-no-mac", "openssl", openssl({"-iter", "20000", "-nomac"}), {"weak-mac"}, "upgraded"},
        {"openssl-high-iterations", "openssl", openssl({"-iter", "350000"}), {"beyond-dotnet-limits"}, "upgraded"},
        {"openssl-expired", "openssl", openssl({"-iter", "20000"}, "expired.pem"), {"expired"}, "already strong"},
        {"openssl-without-intermediates", "openssl", openssl({"-iter", "20000"}, "leaf.pem", "root.pem"),
         {"incomplete-chain"}, "already strong"},
        {"certtool-rc2-40", "certtool", certtool({"--pkcs-cipher", "rc2-40"}),
         {"legacy-cipher", "needs-legacy-provider", "beyond-dotnet-limits"}, "upgraded"},
        {"certtool-default", "certtool", certtool({}), {"beyond-dotnet-limits"}, "upgraded"},
        {"keytool-weak", "keytool",
         {keytool_key("weak", {"-keyalg", "RSA", "-keysize", "1024", "-sigalg", "SHA1withRSA", "-validity", "10"})},
         {"expires-soon", "weak-key", "sha1-signature"}, "already strong"},
        {"keytool-two-keys", "keytool", {keytool_key("first", ec), keytool_key("second", ec)}, {"extra-entries"},
         "already strong"},
        {"keytool-legacy-two-keys", "keytool", {keytool_key("first", legacy_ec), keytool_key("second", legacy_ec)},
         {"legacy-cipher", "weak-mac", "needs-legacy-provider", "extra-entries"}, "refused"},
        {"keytool-trusted-only", "keytool",
         {{"keytool", "-importcert", "-noprompt", "-alias", "root", "-file", "{dir}/root.pem", "-storetype",
           "PKCS12", "-keystore", "{out}", "-storepass", store}},
         {"no-key", "extra-entries"}, "already strong"},
        // NSS exports what it imported from OpenSSL's bundle, under its own defaults. It carries no authority that
        // it does not take for one, and the test chain's authorities have no basic constraints: the leaf alone.
        {"pk12util", "pk12util",
         {{"mkdir", "-p", "{dir}/nss"},
          {"certutil", "-N", "-d", "sql:{dir}/nss", "--empty-password"},
          {"openssl", "pkcs12", "-export", "-name", "nss", "-inkey", "{dir}/key.pem", "-in", "{dir}/leaf.pem",
           "-certfile", "{dir}/chain.pem", "-passout", pass, "-out", "{dir}/for-nss.p12"},
          {"pk12util", "-i", "{dir}/for-nss.p12", "-d", "sql:{dir}/nss", "-W", password},
          {"pk12util", "-o", "{out}", "-n", "nss", "-d", "sql:{dir}/nss", "-W", password}},
         {"beyond-dotnet-limits", "incomplete-chain"}, "upgraded"},
    };
}
// clang-format on

// A folder of bundles from every peer installed, with our key and chain where the peer takes them in.
class AuditPeers : public testing::Test {
protected:
    // GoogleTest runs this once, before the suite's first test. The PEM files have to exist before
    // the loop, since the commands read them.
    static void SetUpTestSuite()
    {
        work = new std::filesystem::path(test::temporary_directory());
        tree = new std::filesystem::path(*work / "tree");
        made = new std::vector<Made>;
        std::filesystem::create_directories(*tree);
        const test::KeyAndChain& chain = test::key_and_chain();
        test::write_bytes(*work / "key.pem", test::key_pem(chain.key.get()));
        test::write_bytes(*work / "leaf.pem", test::certificate_pem(chain.leaf.get()));
        test::write_bytes(*work / "root.pem", test::certificate_pem(chain.root.get()));
        // The order matters: the upgrade test later expects the certificates to come back in the
        // sequence in which the bundle held them.
        test::write_bytes(*work / "chain.pem",
                          test::certificate_pem(chain.intermediate.get()) + test::certificate_pem(chain.root.get()));
        test::write_bytes(*work / "leaf-and-chain.pem", test::certificate_pem(chain.leaf.get()) +
                                                            test::certificate_pem(chain.intermediate.get()) +
                                                            test::certificate_pem(chain.root.get()));
        // Made in code with fixed dates: no tool makes a certificate that ended long ago.
        const X509Ptr expired =
            test::dated_certificate("expired.example", chain.key.get(), "20100101000000Z", "20120101000000Z",
                                    chain.intermediate.get(), chain.intermediate_key.get());
        // It certifies the same key as the ordinary leaf, so key.pem fits it too, and the
        // intermediate signed it, so chain.pem completes it. That leaves expired as the row's one
        // finding.
        test::write_bytes(*work / "expired.pem", test::certificate_pem(expired.get()));
        // The bundles are made without this newline, so opening them relies on the program not
        // counting it as part of the password.
        test::write_bytes(*work / "password.txt", std::string(password) + "\n");
        test::write_bytes(*work / "keytool-password.txt", std::string(keytool_password) + "\n");

        // The reference is not const because a finished row is moved into made at the end of the
        // body.
        for (Made& bundle : producers()) {
            if (!installed(bundle.program))
                continue;
            const std::string out = (*tree / (std::string(bundle.name) + ".p12")).string();
            bool ok = true;
            // Works on a copy, so the row that is kept still has its marks in place of paths.
            for (std::vector<std::string> command : bundle.commands) {
                for (std::string& argument : command) {
                    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{dir}", work->string()},
                                                      std::pair<std::string, std::string>{"{out}", out}}) {
                        // Replaces the first occurrence of each mark, wherever it stands in the
                        // argument: "sql:{dir}/nss" becomes "sql:", the work folder and "/nss". An
                        // argument that held the same mark twice would keep the second.
                        if (const std::size_t at = argument.find(mark); at != std::string::npos)
                            argument.replace(at, mark.size(), value);
                    }
                }
                // Copied out before the erase, which destroys the element it comes from.
                const std::string program = command.front();
                command.erase(command.begin());
                const PeerRun result = run(program, command);
                // Once false it stays false, yet the remaining commands still run, so each failure
                // is reported with its own output.
                ok = ok && result.exit_code == 0;
                EXPECT_EQ(result.exit_code, 0) << bundle.name << ": " << result.output;
            }
            // A bundle that was not made properly is left out of both tests, as the failure above
            // has already been recorded.
            if (ok)
                made->push_back(std::move(bundle));
        }
        // What else such a folder holds: a damaged bundle and a file that is none.
        const std::string whole = test::read_bytes(*tree / "openssl-default.p12");
        // Without its last 40 bytes the file is shorter than the length its outer DER header
        // declares. The source is a bundle from the loop, so this step has to come after it.
        test::write_bytes(*tree / "damaged.p12", whole.substr(0, whole.size() - 40));
        test::write_bytes(*tree / "readme.txt", "Exports of 2014.\n");
    }

    // Runs once after the last test and releases what SetUpTestSuite allocated, so nothing may use
    // the three pointers afterwards.
    static void TearDownTestSuite()
    {
        delete made;
        delete tree;
        delete work;
    }

    // Both files are passed each time because one run meets bundles under either password, and the
    // program has to find the one that fits.
    static std::vector<std::filesystem::path> with_passwords(std::vector<std::filesystem::path> arguments)
    {
        arguments.insert(arguments.end(), {"--password-file", *work / "password.txt", "--password-file",
                                           *work / "keytool-password.txt"});
        return arguments;
    }

    // Static because GoogleTest creates a new fixture object for each test, while the bundles are
    // made once for the suite.
    static std::filesystem::path* work;
    static std::filesystem::path* tree;
    static std::vector<Made>* made;
};

std::filesystem::path* AuditPeers::work = nullptr;
std::filesystem::path* AuditPeers::tree = nullptr;
std::vector<Made>* AuditPeers::made = nullptr;

TEST_F(AuditPeers, FindsWhatIsTrueOfEachPeersBundle)
{
    // Exit code 4 is what the audit gives for this tree, where bundles have findings and one
    // cannot be read.
    const test::ProcessResult result = test::run_process(PFX_CLI_PATH, with_passwords({"audit", "--json", *tree}));
    EXPECT_EQ(result.exit_code, 4) << result.err;
    std::map<std::string, std::set<std::string>> found;
    // Takes one JSON object per line. For "a\nbc\n" the pieces start at 0 and 2, and at 5 no
    // newline is left and the loop ends. Text after the last newline would be ignored.
    for (std::size_t start = 0, end = 0; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
        const nlohmann::json line = nlohmann::json::parse(result.out.substr(start, end - start));
        const std::string name = std::filesystem::path(line["file"].get<std::string>()).stem().string();
        found[name] = line["findings"].get<std::set<std::string>>();
    }
    // Indexing adds an empty set for a bundle the audit passed over. As no row expects an empty
    // set, such a bundle still fails here, even though the added entry hides it from the size
    // check below.
    for (const Made& bundle : *made)
        EXPECT_EQ(found[bundle.name], bundle.findings) << bundle.name;
    EXPECT_EQ(found["damaged"], std::set<std::string>{"unreadable"});
    // The extra one is damaged.p12; a line for readme.txt would make it two.
    EXPECT_EQ(found.size(), made->size() + 1) << "readme.txt is no bundle";
}

TEST_F(AuditPeers, InPlaceUpgradeIsReadBackByEveryPeer)
{
    // On a copy, as a careful administrator runs it first.
    const std::filesystem::path copy = *work / "copy";
    std::filesystem::create_directories(copy);
    std::vector<std::filesystem::path> arguments{"upgrade", "--in-place", "--only-weak"};
    for (const Made& bundle : *made) {
        const std::string file = std::string(bundle.name) + ".p12";
        std::filesystem::copy_file(*tree / file, copy / file);
        // The files are named one by one, where the audit test hands over the folder.
        arguments.push_back(copy / file);
    }
    const test::ProcessResult result = test::run_process(PFX_CLI_PATH, with_passwords(arguments));
    // A single refusal turns the whole run's exit code to 1 although the other bundles are
    // upgraded. It depends on the bundles actually made: without keytool there is no refused row
    // and the code must be 0.
    const bool any_refused = std::any_of(made->begin(), made->end(),
                                         [](const Made& bundle) { return std::string(bundle.in_place) == "refused"; });
    EXPECT_EQ(result.exit_code, any_refused ? 1 : 0) << result.out << result.err;

    const std::string pass = std::string("pass:") + password;
    for (const Made& bundle : *made) {
        const std::filesystem::path file = copy / (std::string(bundle.name) + ".p12");
        const std::filesystem::path backup = copy / (std::string(bundle.name) + ".p12.bak");
        EXPECT_THAT(result.out, HasSubstr(file.string() + ": " + bundle.in_place));
        // A bundle that was already strong or was refused must keep each byte and gain no backup.
        if (std::string(bundle.in_place) != "upgraded") {
            EXPECT_EQ(test::read_bytes(file), test::read_bytes(*tree / file.filename())) << bundle.name;
            EXPECT_FALSE(std::filesystem::exists(backup)) << bundle.name;
            continue;
        }
        // The backup has to be the original byte for byte, which also lets the code below take its
        // expectations from it.
        EXPECT_EQ(test::read_bytes(backup), test::read_bytes(*tree / file.filename())) << bundle.name;
        const std::string bundle_password = std::string(bundle.program) == "keytool" ? keytool_password : password;
        const std::string old_der = test::read_bytes(backup);
        const PfxContents old_contents = open_pfx(test::as_bytes(old_der), SecretBytes(bundle_password));
        // The leaf goes first and the others follow in the order they were read, which is the
        // order the check on openssl's output requires.
        std::vector<std::string> certificates{test::certificate_pem(old_contents.certificate.get())};
        for (const CarriedCertificate& certificate : old_contents.additional_certificates)
            certificates.push_back(test::certificate_pem(certificate.decode().get()));

        // OpenSSL 3 without -legacy: the key and the certificates in their order.
        const PeerRun openssl = run("openssl", {"pkcs12", "-in", file.string(), "-info", "-nodes", "-passin",
                                                std::string("pass:") + bundle_password});
        ASSERT_EQ(openssl.exit_code, 0) << bundle.name << ": " << openssl.output;
        // The same for each upgraded bundle, whatever it had before: openssl-high-iterations comes
        // down from 350,000 and openssl-no-mac gains a MAC.
        EXPECT_THAT(openssl.output, HasSubstr("MAC: sha256, Iteration 300000")) << bundle.name;
        EXPECT_THAT(openssl.output, HasSubstr(test::key_pem(old_contents.private_key.get()))) << bundle.name;
        std::size_t position = 0;
        for (const std::string& certificate : certificates) {
            const std::size_t next = openssl.output.find(certificate);
            // Has to stop the test at once, because a missing certificate would otherwise leave
            // npos as the position for the next comparison.
            ASSERT_NE(next, std::string::npos) << bundle.name;
            // Each search starts from the beginning of the output, so a certificate found ahead of
            // its predecessor shows a changed order. Equality is allowed, as a certificate carried
            // twice is found at the same place both times.
            EXPECT_GE(next, position) << bundle.name;
            position = next;
        }
        // The other readers take what our encoder writes the same whoever wrote the input: two inputs of
        // different writers and shapes (RC2 with 3DES; one part per certificate) stand for the rest.
        if (std::string(bundle.name) != "openssl-legacy" && std::string(bundle.name) != "certtool-rc2-40")
            continue;
        if (installed("keytool")) {
            const PeerRun keytool = run("keytool", {"-list", "-storetype", "PKCS12", "-keystore", file.string(),
                                                    "-storepass", bundle_password});
            EXPECT_EQ(keytool.exit_code, 0) << bundle.name << ": " << keytool.output;
            // Shows that keytool sees a key with its certificates, not merely trusted
            // certificates.
            EXPECT_THAT(keytool.output, HasSubstr("PrivateKeyEntry")) << bundle.name;
        }
        if (installed("certtool")) {
            const PeerRun certtool =
                run("certtool", {"--p12-info", "--inder", "--infile", file.string(), "--password", bundle_password});
            EXPECT_EQ(certtool.exit_code, 0) << bundle.name << ": " << certtool.output;
            // Only presence is checked here; the order was settled on openssl's output.
            for (const std::string& certificate : certificates)
                EXPECT_THAT(certtool.output, HasSubstr(certificate)) << bundle.name;
        }
        // Needs both tools, because pk12util works against a database and certutil is what creates
        // it.
        if (installed("pk12util") && installed("certutil")) {
            const std::string database = "sql:" + (*work / "nss-list").string();
            // Up to two bundles get this far, so the first creates the database and the second
            // uses it again. It is separate from the one the pk12util row exported from.
            if (!std::filesystem::exists(*work / "nss-list")) {
                std::filesystem::create_directories(*work / "nss-list");
                ASSERT_EQ(run("certutil", {"-N", "-d", database, "--empty-password"}).exit_code, 0);
            }
            const PeerRun nss = run("pk12util", {"-l", file.string(), "-d", database, "-W", bundle_password});
            EXPECT_EQ(nss.exit_code, 0) << bundle.name << ": " << nss.output;
            EXPECT_THAT(nss.output, HasSubstr("Key(shrouded):")) << bundle.name;
        }
    }
}

}  // namespace
}  // namespace pfx
