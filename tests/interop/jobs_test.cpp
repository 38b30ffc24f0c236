// The command line's jobs against the other PKCS#12 implementations: split writes what openssl writes for the same
// parts; pack's bundles are read by openssl, keytool, certtool and pk12util with the key, certificate and chain in
// order; the compatible protection is read by openssl without its legacy provider; a new password replaces the
// old one.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "child_process.h"
#include "fixtures.h"
#include "reference_open.h"

namespace pfx {
namespace {

// The spaces and the apostrophe matter: a program that split or unquoted the password would fail
// to open the bundles. It is handed over either as one argument or as the line of password.txt.
constexpr const char* password = "Pack 'n split 7";

// What a peer program did. The tests search one text, so it does not matter which of the two
// streams a tool writes a line to.
struct PeerRun {
    int exit_code = -1;
    std::string output;  // standard output, then standard error
};

// Runs a peer program and keeps both its streams. All of standard output comes before standard
// error, so positions in the joined text tell the order of lines within one stream, not between
// the two.
PeerRun run(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::pair<std::string, std::string>>& environment = {})
{
    const test::ProcessResult result =
        test::run_process(program, {arguments.begin(), arguments.end()}, {}, environment);
    return {result.exit_code, result.out + result.err};
}

bool installed(const char* program)
{
    return !test::find_program(program).empty();
}

// The PEM blocks of `text`, in order, without what surrounds them (openssl's "Bag Attributes", certtool's notes).
std::vector<std::string> pem_blocks(const std::string& text, std::string_view label = {})
{
    // A small state machine over lines: a BEGIN line opens a block, lines are gathered while it is
    // open, and an END line closes it.
    std::vector<std::string> blocks;
    std::string block;
    bool inside = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // `end` is one past the newline, or the end of the text when the last line has none, so
        // `start` moves forward on each pass and the loop ends.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + start, end - start);
        // "\r\n" has to be tried first: such a line also ends in '\n', and the second branch would
        // leave the '\r' in the block. With both endings reduced to "\n", blocks compare equal
        // whichever one the tool wrote.
        if (line.ends_with("\r\n"))
            line = line.substr(0, line.size() - 2);
        else if (line.ends_with('\n'))
            line.remove_suffix(1);
        if (line.starts_with("-----BEGIN "))
            inside = true;
        if (inside)
            block += std::string(line) + "\n";
        if (inside && line.starts_with("-----END ")) {
            // The label is looked for in the END line, so "PRIVATE KEY" would also take a block
            // labelled "RSA PRIVATE KEY". An empty label takes any block.
            if (label.empty() || line.find(label) != std::string_view::npos)
                blocks.push_back(block);
            // Cleared for a block the label rejects too; otherwise its lines would be put in front
            // of the next block.
            block.clear();
            inside = false;
        }
        start = end;
    }
    // A block that never reached its END line is still in `block` here and is not returned.
    return blocks;
}

// Needs no separator for what pem_blocks() returns, since those blocks end in a newline.
std::string joined(const std::vector<std::string>& blocks)
{
    std::string text;
    for (const std::string& block : blocks)
        text += block;
    return text;
}

// Parses an unencrypted PEM key, and gives an empty pointer when there is none to parse. With
// neither a callback nor a passphrase passed, OpenSSL would prompt for the passphrase of an
// encrypted one.
EvpPkeyPtr read_key(const std::string& pem)
{
    // The BIO reads from `pem` without copying it; that is enough here, as the key is parsed
    // before the function returns.
    const BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
}

// key_and_chain()'s bundle (RSA key; its certificate under an EC intermediate and root), split by the program,
// and packed again from the split files: as they are, and shuffled.
class PeerJobs : public testing::Test {
protected:
    // Writes the suite's input, the bundle and its password file, before the first test. The
    // command line itself first runs in SetUp(). The password file ends in a newline that is not
    // part of the bundle's password.
    static void SetUpTestSuite()
    {
        // path() dereferences this pointer, so it has to be set before the files below are
        // written.
        directory = new std::filesystem::path(test::temporary_directory());
        test::BundleRecipe recipe = test::key_and_chain().bundle();
        recipe.password = password;
        test::write_bytes(path("bundle.pfx"), test::make_bundle(recipe));
        test::write_bytes(path("password.txt"), std::string(password) + "\n");
    }
    // Frees the path object; the folder on disk is not touched here.
    static void TearDownTestSuite() { delete directory; }

    void SetUp() override
    {
        // Once, for every test of the suite: split, then pack the split files in two orders.
        if (!packed_ok) {
            // With --with-root the root goes into the split files as well. The tests count on it:
            // they expect three certificates in a bundle packed from fullchain.pem, and chain.pem
            // is compared with all the CA certificates openssl prints.
            ASSERT_EQ(cli({"split", "--with-root", "--password-file", path("password.txt"), path("bundle.pfx"),
                           path("split")}),
                      0);
            const std::string split = path("split") + "/";
            // Root before intermediate, the reverse of chain order. As the shuffled pack also
            // names the leaf's file last, the certificates arrive as root, intermediate, leaf, and
            // pack has to put them in order itself.
            test::write_bytes(path("chain-reversed.pem"), joined({test::certificate_pem(chain().root.get()),
                                                                  test::certificate_pem(chain().intermediate.get())}));
            ASSERT_EQ(cli({"pack", "--password-file", path("password.txt"), path("packed.pfx"), split + "privkey.pem",
                           split + "fullchain.pem"}),
                      0);
            ASSERT_EQ(cli({"pack", "--password-file", path("password.txt"), path("shuffled.pfx"),
                           path("chain-reversed.pem"), split + "privkey.pem", split + "cert.pem"}),
                      0);
            // Set after all three commands have succeeded. When one fails, the assertion ends
            // SetUp(), that test's body does not run, and the next test's SetUp() tries again.
            packed_ok = true;
        }
    }

    // Uses EXPECT because gtest's ASSERT macros need a function that returns void. The exit code
    // is returned so that callers can assert on it and stop there.
    static int cli(const std::vector<std::string>& arguments)
    {
        const test::ProcessResult result = test::run_process(PFX_CLI_PATH, {arguments.begin(), arguments.end()});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return result.exit_code;
    }

    static std::string path(const std::string& name) { return (*directory / name).string(); }
    static const test::KeyAndChain& chain() { return test::key_and_chain(); }
    // The chain order the tests expect: leaf, intermediate, root. The pointers are borrowed from
    // key_and_chain() and must not be freed by the caller.
    static std::vector<X509*> certificates_in_order()
    {
        return {chain().leaf.get(), chain().intermediate.get(), chain().root.get()};
    }
    // The same order as PEM text, to be compared with pem_blocks() as a whole vector, so that a
    // missing, extra or misplaced certificate fails the test.
    static std::vector<std::string> certificate_blocks_in_order()
    {
        std::vector<std::string> blocks;
        for (X509* certificate : certificates_in_order())
            blocks.push_back(test::certificate_pem(certificate));
        return blocks;
    }

    static std::filesystem::path* directory;
    static bool packed_ok;
};

std::filesystem::path* PeerJobs::directory = nullptr;
bool PeerJobs::packed_ok = false;

// The form openssl's -passin takes for a password given on the command line; what follows the
// first colon is the password, spaces included.
const std::string pass = std::string("pass:") + password;
// The same key and certificates packed from differently ordered input. The tests loop over both
// with one set of expectations, so the order of the input files must not show in the result.
const char* const packed_bundles[] = {"packed.pfx", "shuffled.pfx"};

// Takes openssl's own output for the same bundle as the expected text, stripped of its bag
// attributes by pem_blocks(), and compares the split files with it byte for byte. A different line
// ending or a stray line in a split file would fail.
TEST_F(PeerJobs, SplitWritesWhatOpenSslWritesForTheSameParts)
{
    struct Part {
        const char* file;
        std::vector<std::string> options;
    };
    // The order of the entries matters: the leaf comes before the CA certificates, because
    // `full_chain` is built up in this order and compared with fullchain.pem at the end.
    const Part parts[] = {
        {"privkey.pem", {"-nocerts", "-nodes"}},
        {"cert.pem", {"-clcerts", "-nokeys"}},
        {"chain.pem", {"-cacerts", "-nokeys"}},
    };
    std::string full_chain;
    for (const auto& [file, options] : parts) {
        std::vector<std::string> arguments{"pkcs12", "-in", path("bundle.pfx"), "-passin", pass};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const PeerRun openssl = run("openssl", arguments);
        ASSERT_EQ(openssl.exit_code, 0) << openssl.output;
        const std::string expected = joined(pem_blocks(openssl.output));
        EXPECT_EQ(test::read_bytes(path("split") + "/" + file), expected) << file;
        // The key is left out, so the sum is cert.pem followed by chain.pem.
        if (std::string_view(file) != "privkey.pem")
            full_chain += expected;
    }
    EXPECT_EQ(test::read_bytes(path("split/fullchain.pem")), full_chain);
}

TEST_F(PeerJobs, OpenSslReadsThePackedBundles)
{
    for (const char* bundle : packed_bundles) {
        const PeerRun read = run("openssl", {"pkcs12", "-in", path(bundle), "-nodes", "-passin", pass});
        ASSERT_EQ(read.exit_code, 0) << bundle << ": " << read.output;
        // Comparing with a vector of one also checks that the bundle holds exactly one private
        // key, in the very PEM text key_pem() writes.
        EXPECT_EQ(pem_blocks(read.output, "PRIVATE KEY"), std::vector<std::string>{test::key_pem(chain().key.get())})
            << bundle;
        EXPECT_EQ(pem_blocks(read.output, "CERTIFICATE"), certificate_blocks_in_order()) << bundle;
    }
}

TEST_F(PeerJobs, JavaKeytoolReadsThePackedBundles)
{
    if (!installed("keytool"))
        GTEST_SKIP() << "keytool is not installed (scripts/setup installs it)";
    for (const char* bundle : packed_bundles) {
        const PeerRun list =
            run("keytool", {"-list", "-v", "-storetype", "PKCS12", "-keystore", path(bundle), "-storepass", password});
        ASSERT_EQ(list.exit_code, 0) << bundle << ": " << list.output;
        EXPECT_NE(list.output.find("Entry type: PrivateKeyEntry"), std::string::npos) << list.output;
        // Three: the leaf, the intermediate and the root, linked by Java to the key's entry.
        EXPECT_NE(list.output.find("Certificate chain length: 3"), std::string::npos) << list.output;
        std::size_t position = 0;
        for (X509* certificate : certificates_in_order()) {
            // Each search starts where the previous fingerprint was found. A certificate listed
            // too early is therefore not found, and the order is checked along with the presence.
            const std::size_t next = list.output.find(test::sha256_fingerprint(certificate), position);
            ASSERT_NE(next, std::string::npos) << bundle << ": the chain is out of order\n" << list.output;
            position = next;
        }
        // The key as Java decrypted it: its own keystore of the entry, read back here.
        const std::string copy = path(std::string("java-") + bundle);
        const PeerRun copied = run("keytool", {"-importkeystore", "-noprompt", "-srckeystore", path(bundle),
                                               "-srcstoretype", "PKCS12", "-srcstorepass", password, "-destkeystore",
                                               copy, "-deststoretype", "PKCS12", "-deststorepass", password});
        ASSERT_EQ(copied.exit_code, 0) << copied.output;
        const std::string der = test::read_bytes(copy);
        // Opening Java's copy, not the packed bundle, is the point: the key in it has been through
        // Java's decryption and encryption.
        const test::ReferenceResult java = test::reference_open(test::as_bytes(der), SecretBytes(password));
        ASSERT_TRUE(java.contents) << java.description;
        EXPECT_TRUE(test::same_key(java.contents->private_key.get(), chain().key.get())) << bundle;
    }
}

TEST_F(PeerJobs, GnuTlsCerttoolReadsThePackedBundles)
{
    if (!installed("certtool"))
        GTEST_SKIP() << "certtool is not installed (scripts/setup installs it)";
    for (const char* bundle : packed_bundles) {
        const PeerRun info =
            run("certtool", {"--p12-info", "--inder", "--infile", path(bundle), "--password", password});
        ASSERT_EQ(info.exit_code, 0) << bundle << ": " << info.output;
        EXPECT_EQ(pem_blocks(info.output, " CERTIFICATE"), certificate_blocks_in_order()) << bundle;
        // A second run for the key. It is compared as a key and not as text, so the PEM form
        // certtool chooses for it does not matter.
        const PeerRun key =
            run("certtool", {"--key-info", "--inder", "--infile", path(bundle), "--password", password});
        ASSERT_EQ(key.exit_code, 0) << bundle << ": " << key.output;
        const std::vector<std::string> keys = pem_blocks(key.output, "PRIVATE KEY");
        // Has to stop the test on failure, since front() on an empty vector is undefined.
        ASSERT_EQ(keys.size(), 1u) << key.output;
        const EvpPkeyPtr decrypted = read_key(keys.front());
        ASSERT_TRUE(decrypted);
        EXPECT_TRUE(test::same_key(decrypted.get(), chain().key.get())) << bundle;
    }
}

TEST_F(PeerJobs, NssPk12utilReadsThePackedBundles)
{
    if (!installed("pk12util") || !installed("certutil"))
        GTEST_SKIP() << "pk12util is not installed (scripts/setup installs it)";
    for (const char* bundle : packed_bundles) {
        // A database of its own for each bundle, so that the key and certificates imported from
        // the first cannot stand in for those of the second.
        const std::string folder = path(std::string("nss-") + bundle);
        // The "sql:" prefix selects NSS's SQLite database format.
        const std::string database = "sql:" + folder;
        std::filesystem::create_directories(folder);
        // certutil creates the database in the folder made just before. With an empty database
        // password the pk12util runs below have none to ask for; their -W is the password of the
        // PKCS#12 file.
        ASSERT_EQ(run("certutil", {"-N", "-d", database, "--empty-password"}).exit_code, 0);
        const PeerRun list = run("pk12util", {"-l", path(bundle), "-d", database, "-W", password});
        ASSERT_EQ(list.exit_code, 0) << bundle << ": " << list.output;
        EXPECT_NE(list.output.find("Key(shrouded):"), std::string::npos) << list.output;
        std::size_t position = 0;
        for (const char* subject : {"\"CN=leaf.example\"", "\"CN=Intermediate CA\"", "\"CN=Root CA\""}) {
            // Searched from the previous hit on, as with keytool's fingerprints: the leaf, then
            // the intermediate, then the root.
            const std::size_t next = list.output.find(std::string("Subject: ") + subject, position);
            ASSERT_NE(next, std::string::npos) << bundle << ": " << subject << " out of order\n" << list.output;
            position = next;
        }
        // Imported into NSS and exported again: NSS took the key and matched it with the certificate.
        ASSERT_EQ(run("pk12util", {"-i", path(bundle), "-d", database, "-W", password}).exit_code, 0);
        const std::string exported = folder + "/exported.p12";
        // The export looks the certificate up by its nickname. "friendlyname" is also the alias
        // the PeerNames test expects in a bundle packed without --name, so a change to that
        // default has to be made in both places.
        const PeerRun out = run("pk12util", {"-o", exported, "-n", "friendlyname", "-d", database, "-W", password});
        ASSERT_EQ(out.exit_code, 0) << out.output;
        const std::string der = test::read_bytes(exported);
        const test::ReferenceResult nss = test::reference_open(test::as_bytes(der), SecretBytes(password));
        ASSERT_TRUE(nss.contents) << nss.description;
        // Key and certificate are both checked: the export must hold the leaf itself, not just
        // some certificate beside the right key.
        EXPECT_TRUE(test::same_key(nss.contents->private_key.get(), chain().key.get())) << bundle;
        EXPECT_TRUE(test::same_certificate(nss.contents->certificate.get(), chain().leaf.get())) << bundle;
    }
}

// Read without -legacy and with no module folder to take the legacy provider from: 3DES and the PKCS#12 key
// derivation are in OpenSSL's default provider, which is what old readers' protection needs here.
TEST_F(PeerJobs, OpenSslReadsTheCompatibleProtectionWithoutItsLegacyProvider)
{
    ASSERT_EQ(cli({"upgrade", "--compatible", "--password-file", path("password.txt"), path("bundle.pfx"),
                   path("compatible.pfx")}),
              0);
    // OPENSSL_MODULES names a folder that this suite never creates, so a provider that has to be
    // loaded as a module cannot be found there. The lines -info prints go to standard error, which
    // PeerRun keeps too.
    const PeerRun info = run("openssl", {"pkcs12", "-info", "-nodes", "-in", path("compatible.pfx"), "-passin", pass},
                             {{"OPENSSL_MODULES", path("no-modules")}});
    ASSERT_EQ(info.exit_code, 0) << info.output;
    // The password is used in three places, the MAC, the encrypted certificates and the key bag,
    // and each has to state its own algorithm and iteration count. One left at other settings
    // fails its own check.
    EXPECT_NE(info.output.find("MAC: sha1, Iteration 300000"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 300000"),
              std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 300000"),
              std::string::npos)
        << info.output;
    EXPECT_EQ(pem_blocks(info.output, "PRIVATE KEY"), std::vector<std::string>{test::key_pem(chain().key.get())});
    EXPECT_EQ(pem_blocks(info.output, "CERTIFICATE"), certificate_blocks_in_order());
}

TEST_F(PeerJobs, OpenSslRefusesTheOldPasswordAfterAChange)
{
    // Needed as a file because the command line reads the new password from one, like the old.
    test::write_bytes(path("new-password.txt"), "An0ther one\n");
    ASSERT_EQ(cli({"upgrade", "--password-file", path("password.txt"), "--new-password-file", path("new-password.txt"),
                   path("bundle.pfx"), path("renewed.pfx")}),
              0);
    // With -noout openssl opens the bundle and checks its MAC but prints no key or certificate.
    const PeerRun old_password = run("openssl", {"pkcs12", "-noout", "-in", path("renewed.pfx"), "-passin", pass});
    EXPECT_NE(old_password.exit_code, 0) << old_password.output;
    // A non-zero exit alone could also mean a missing or malformed file; this message ties the
    // refusal to the password.
    EXPECT_NE(old_password.output.find("Mac verify error"), std::string::npos) << old_password.output;
    // The other half of the proof: a bundle that refused both passwords would pass the checks
    // above.
    const PeerRun new_password =
        run("openssl", {"pkcs12", "-noout", "-in", path("renewed.pfx"), "-passin", "pass:An0ther one"});
    EXPECT_EQ(new_password.exit_code, 0) << new_password.output;
}

}  // namespace
}  // namespace pfx

namespace pfx {
namespace {

// A Windows server's export: the key named "web-alias", with the provider Windows is to put it in and the local
// machine key set; its certificate named the same.
std::string named_windows_export()
{
    const test::KeyAndChain& chain = test::key_and_chain();
    std::vector<test::PartRecipe> parts(2);
    // The key bag is encrypted by itself under the password, so its part needs no cipher; the
    // certificate's part is given one below.
    SafeBagPtr key = test::shrouded_key_bag(chain.key.get(), password, "web-alias");
    // Both calls return 1 on success. The length -1 has OpenSSL measure the string. The local key
    // set attribute is added with no data, so its presence is what counts, and openssl shows it
    // below as "<No Values>".
    if (PKCS12_add_CSPName_asc(key.get(), "Microsoft Software Key Storage Provider", -1) != 1 ||
        PKCS12_add1_attr_by_NID(key.get(), NID_LocalKeySet, 0, nullptr, 0) != 1)
        throw std::runtime_error("the key's attributes could not be added");
    // The attributes have to be on the bag by now, as ownership moves into the part here.
    parts[0].bags.push_back(std::move(key));
    parts[1].bags.push_back(test::certificate_bag(chain.leaf.get(), "web-alias"));
    parts[1].cipher = NID_aes_256_cbc;
    return test::make_bundle_of(std::move(parts), password);
}

// The names Java lists (Tomcat's and Jetty's configurations name the alias) and the attributes openssl shows,
// through the command line's upgrade and pack.
TEST(PeerNames, JavaListsTheAliasAndOpenSslTheWindowsAttributes)
{
    const std::filesystem::path directory = test::temporary_directory();
    const std::string dir = directory.string() + "/";
    test::write_bytes(dir + "export.pfx", named_windows_export());
    test::write_bytes(dir + "password.txt", std::string(password) + "\n");
    const test::KeyAndChain& chain = test::key_and_chain();
    // PEM files carry no alias, so the name of a bundle packed from these two comes from --name or
    // from the program's default.
    test::write_bytes(dir + "key.pem", test::key_pem(chain.key.get()));
    test::write_bytes(dir + "cert.pem", test::certificate_pem(chain.leaf.get()));
    // Checks first that the input really has both attributes as the program reads it; otherwise
    // their absence from an output below would prove nothing.
    const test::ProcessResult info =
        test::run_process(PFX_CLI_PATH, {"info", "--password-file", dir + "password.txt", dir + "export.pfx"});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("; Windows key provider: CSP \"Microsoft Software Key Storage Provider\", local "
                            "machine key set\n"),
              std::string::npos)
        << info.out;
    // For each output: the command without its password option, the alias Java must list, and
    // whether the Windows attributes must still be there. The upgrades start from export.pfx and
    // can keep them; the packs start from PEM files, which have none.
    const struct {
        const char* output;
        std::vector<std::string> arguments;
        const char* alias;
        bool attributes;
    } cases[] = {
        {"kept.pfx", {"upgrade", dir + "export.pfx"}, "web-alias", true},
        {"renamed.pfx", {"upgrade", "--name", "tomcat", dir + "export.pfx"}, "tomcat", true},
        {"compatible.pfx", {"upgrade", "--compatible", "--drop-attributes", dir + "export.pfx"}, "web-alias", false},
        {"packed.pfx", {"pack", dir + "packed.pfx", dir + "key.pem", dir + "cert.pem"}, "friendlyname", false},
        {"packed-named.pfx",
         {"pack", "--name", "jetty", dir + "packed-named.pfx", dir + "key.pem", dir + "cert.pem"},
         "jetty",
         false},
    };
    for (const auto& [output, arguments, alias, attributes] : cases) {
        SCOPED_TRACE(output);
        std::vector<std::filesystem::path> line{arguments.begin(), arguments.end()};
        // Options go right after the command word: {"upgrade", "export.pfx"} becomes upgrade
        // --password-file password.txt export.pfx.
        line.insert(line.begin() + 1, {"--password-file", dir + "password.txt"});
        // upgrade takes its output last, while the pack cases already name theirs ahead of the
        // input files.
        if (arguments[0] == "upgrade")
            line.push_back(dir + output);
        const test::ProcessResult made = test::run_process(PFX_CLI_PATH, line);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        // Comparing two booleans checks both directions: the warning must appear for
        // compatible.pfx, which drops the attributes, and must not appear for the others.
        EXPECT_EQ(made.err.find("leaves out the key's Windows key-provider attributes") != std::string::npos,
                  std::string_view(output) == "compatible.pfx")
            << made.err;

        const PeerRun shown = run("openssl", {"pkcs12", "-in", dir + output, "-info", "-nodes", "-passin", pass});
        ASSERT_EQ(shown.exit_code, 0) << shown.output;
        // Again both ways: the provider's name has to be shown where the attributes are kept and
        // be absent where they are not.
        EXPECT_EQ(shown.output.find("Microsoft Software Key Storage Provider") != std::string::npos, attributes)
            << shown.output;
        EXPECT_EQ(shown.output.find("Microsoft Local Key set: <No Values>") != std::string::npos, attributes)
            << shown.output;
        // Goes on to the next case instead of skipping the test, so that openssl's checks run on
        // all the outputs even without Java.
        if (!installed("keytool"))
            continue;
        const PeerRun list =
            run("keytool", {"-list", "-storetype", "PKCS12", "-keystore", dir + output, "-storepass", password});
        ASSERT_EQ(list.exit_code, 0) << list.output;
        // The newline before the alias and the comma after it pin the match to a whole alias at
        // the start of a line, so "tomcat" inside a longer name or a path does not count.
        EXPECT_NE(list.output.find(std::string("\n") + alias + ", "), std::string::npos) << list.output;
        EXPECT_NE(list.output.find("PrivateKeyEntry"), std::string::npos) << list.output;
    }
    // Comes last so that the checks made without Java have already run. A failure among them still
    // counts: gtest reports a test with a failure as failed, not as skipped.
    if (!installed("keytool"))
        GTEST_SKIP() << "keytool is not installed (scripts/setup installs it): the aliases were not read by Java";
}

}  // namespace
}  // namespace pfx
