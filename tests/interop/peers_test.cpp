// Our upgraded bundles read by the other major PKCS#12 implementations, and theirs opened and upgraded by us.
#include <gtest/gtest.h>

#include "child_process.h"
#include "fixtures.h"
#include "pem/pem_bundle.h"
#include "pkcs12/pfx_encode.h"
#include "pkcs12/pfx_open.h"

namespace pfx {
namespace {

constexpr const char* password = "Correct horse 9";

struct PeerRun {
    int exit_code = -1;
    std::string output;  // standard output, then standard error
};

PeerRun run(const std::string& program, const std::vector<std::string>& arguments)
{
    const test::ProcessResult result = test::run_process(program, {arguments.begin(), arguments.end()});
    return {result.exit_code, result.out + result.err};
}

bool installed(const char* program)
{
    return !test::find_program(program).empty();
}

// A key and its certificate under a chain of three, as PEM files, and our upgrade of them.
class Peers : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory = new std::filesystem::path(test::temporary_directory());
        auto* chain = new PfxContents;
        const EvpPkeyPtr ca_key = test::make_key(test::KeyType::ec_p256);
        X509Ptr root = test::make_certificate("Interop Root", ca_key.get());
        X509Ptr policy = test::make_certificate("Interop Policy CA", ca_key.get(), root.get(), ca_key.get());
        X509Ptr issuing = test::make_certificate("Interop Issuing CA", ca_key.get(), policy.get(), ca_key.get());
        chain->private_key = test::make_key(test::KeyType::rsa);
        chain->certificate =
            test::make_certificate("interop.example", chain->private_key.get(), issuing.get(), ca_key.get());
        others = new std::vector<X509Ptr>;
        others->push_back(std::move(issuing));
        others->push_back(std::move(policy));
        others->push_back(std::move(root));
        for (const X509Ptr& certificate : *others)
            chain->additional_certificates.push_back(CarriedCertificate::copy_of(certificate.get()));
        contents = chain;

        test::write_bytes(path("key.pem"), test::key_pem(chain->private_key.get()));
        test::write_bytes(path("leaf.pem"), test::certificate_pem(chain->certificate.get()));
        std::string chain_pem;
        for (const X509Ptr& certificate : *others)
            chain_pem += test::certificate_pem(certificate.get());
        test::write_bytes(path("chain.pem"), chain_pem);
        test::write_bytes(path("leaf-and-chain.pem"), test::certificate_pem(chain->certificate.get()) + chain_pem);

        const SecretBytes upgraded = encode_pfx(*chain, SecretBytes(password));
        test::write_bytes(path("upgraded.pfx"), upgraded.view());
    }

    static void TearDownTestSuite()
    {
        delete contents;
        delete others;
        delete directory;
    }

    static std::string path(const char* name) { return (*directory / name).string(); }

    static std::filesystem::path* directory;
    static const PfxContents* contents;
    static std::vector<X509Ptr>* others;  // the chain of `contents` as objects
};

std::filesystem::path* Peers::directory = nullptr;
const PfxContents* Peers::contents = nullptr;
std::vector<X509Ptr>* Peers::others = nullptr;

TEST_F(Peers, OpenSslReadsTheUpgradeWithTheStrongestProtection)
{
    const PeerRun info = run("openssl", {"pkcs12", "-in", path("upgraded.pfx"), "-info", "-nodes", "-passin",
                                         std::string("pass:") + password});
    ASSERT_EQ(info.exit_code, 0) << info.output;
    const std::string scheme = "PBES2, PBKDF2, AES-256-CBC, Iteration 300000, PRF hmacWithSHA256";
    EXPECT_NE(info.output.find("PKCS7 Encrypted data: " + scheme), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Shrouded Keybag: " + scheme), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("MAC: sha256, Iteration 300000"), std::string::npos) << info.output;

    // The key, and the certificates in file order (the key's own first, then the chain), each block exactly
    // as we would write it.
    EXPECT_NE(info.output.find(test::key_pem(contents->private_key.get())), std::string::npos);
    std::size_t position = 0;
    for (X509* certificate :
         {contents->certificate.get(), (*others)[0].get(), (*others)[1].get(), (*others)[2].get()}) {
        const std::size_t next = info.output.find(test::certificate_pem(certificate));
        ASSERT_NE(next, std::string::npos);
        EXPECT_GE(next, position);
        position = next;
    }
}

TEST_F(Peers, JavaKeytoolReadsTheUpgrade)
{
    if (!installed("keytool"))
        GTEST_SKIP() << "keytool is not installed (scripts/setup installs it)";
    const PeerRun list = run(
        "keytool", {"-list", "-v", "-storetype", "PKCS12", "-keystore", path("upgraded.pfx"), "-storepass", password});
    ASSERT_EQ(list.exit_code, 0) << list.output;
    EXPECT_NE(list.output.find("Alias name: friendlyname"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("Entry type: PrivateKeyEntry"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("Certificate chain length: 4"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find(test::sha256_fingerprint(contents->certificate.get())), std::string::npos)
        << list.output;
}

// A reader of PBMAC1 (RFC 9579) of its own: python's cryptography, over the OpenSSL it bundles (3.4 and later
// verify PBMAC1; the system's 3.0 does not, nor do keytool, certtool, pk12util or .NET 10 here). It reads the
// FIPS upgrade with the key on its certificate and the chain in order, and refuses it under another password.
// Prints: the key's match, then each certificate's fingerprint, one a line; "refused" under another password.
constexpr const char* python_pbmac1_reader = R"(
import sys
from cryptography.hazmat.backends.openssl import backend
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.serialization import pkcs12
if backend.openssl_version_number() < 0x30400000:
    print("old-openssl " + backend.openssl_version_text())
    sys.exit(0)
data = open(sys.argv[1], "rb").read()
key, certificate, chain = pkcs12.load_key_and_certificates(data, sys.argv[2].encode())
print("key-matches" if key.public_key() == certificate.public_key() else "key-differs")
for each in [certificate] + chain:
    print(":".join("%02X" % b for b in each.fingerprint(hashes.SHA256())))
try:
    pkcs12.load_key_and_certificates(data, b"not the password")
    print("opened under another password")
except ValueError:
    print("refused")
)";

TEST_F(Peers, PythonCryptographyVerifiesTheFipsUpgradesPbmac1)
{
    if (!installed("python3"))
        GTEST_SKIP() << "python3 is not installed: no PBMAC1 reader of its own was run";
    if (run("python3", {"-c", "import cryptography"}).exit_code != 0)
        GTEST_SKIP() << "python3 has no cryptography module: no PBMAC1 reader of its own was run";
    test::write_bytes(path("fips.pfx"), encode_pfx(*contents, SecretBytes(password), fips_protection).view());
    const PeerRun read = run("python3", {"-c", python_pbmac1_reader, path("fips.pfx"), password});
    ASSERT_EQ(read.exit_code, 0) << read.output;
    if (read.output.starts_with("old-openssl"))
        GTEST_SKIP() << "python3's cryptography runs over " << read.output << ", which reads no PBMAC1";
    std::string expected = "key-matches\n" + test::sha256_fingerprint(contents->certificate.get()) + "\n";
    for (const X509Ptr& certificate : *others)
        expected += test::sha256_fingerprint(certificate.get()) + "\n";
    EXPECT_NE(read.output.find(expected + "refused\n"), std::string::npos) << read.output;
}

TEST_F(Peers, GnuTlsCerttoolReadsTheUpgrade)
{
    if (!installed("certtool"))
        GTEST_SKIP() << "certtool is not installed (scripts/setup installs it)";
    const PeerRun info =
        run("certtool", {"--p12-info", "--inder", "--infile", path("upgraded.pfx"), "--password", password});
    ASSERT_EQ(info.exit_code, 0) << info.output;
    EXPECT_NE(info.output.find("Friendly name: friendlyname"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("PBES2-AES256-CBC"), std::string::npos) << info.output;
    for (X509* certificate :
         {contents->certificate.get(), (*others)[0].get(), (*others)[1].get(), (*others)[2].get()}) {
        EXPECT_NE(info.output.find(test::certificate_pem(certificate)), std::string::npos);
    }
}

TEST_F(Peers, NssPk12utilReadsTheUpgrade)
{
    if (!installed("pk12util") || !installed("certutil"))
        GTEST_SKIP() << "pk12util is not installed (scripts/setup installs it)";
    const std::string database = "sql:" + path("nss-list");
    std::filesystem::create_directories(path("nss-list"));
    ASSERT_EQ(run("certutil", {"-N", "-d", database, "--empty-password"}).exit_code, 0);
    const PeerRun list = run("pk12util", {"-l", path("upgraded.pfx"), "-d", database, "-W", password});
    ASSERT_EQ(list.exit_code, 0) << list.output;
    EXPECT_NE(list.output.find("Key(shrouded):"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("Friendly Name: friendlyname"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("Subject: \"CN=Interop Root\""), std::string::npos) << list.output;
}

// A bundle another implementation wrote: the commands that make it, and whether it holds our chain.
struct PeerBundle {
    const char* name;
    const char* program;
    std::vector<std::vector<std::string>> commands;  // run in order; "{dir}" is the test folder
    bool holds_our_chain;
};

void PrintTo(const PeerBundle& bundle, std::ostream* os)
{
    *os << bundle.name;
}

class PeerBundles : public Peers, public testing::WithParamInterface<PeerBundle> {};

TEST_P(PeerBundles, OpenAndUpgradeKeepingKeyCertificateAndChainOrder)
{
    const PeerBundle& bundle = GetParam();
    if (!installed(bundle.program))
        GTEST_SKIP() << bundle.program << " is not installed (scripts/setup installs it)";
    for (std::vector<std::string> command : bundle.commands) {
        for (std::string& argument : command) {
            if (const std::size_t at = argument.find("{dir}"); at != std::string::npos)
                argument.replace(at, 5, directory->string());
        }
        const std::string program = command.front();
        command.erase(command.begin());
        const PeerRun made = run(program, command);
        ASSERT_EQ(made.exit_code, 0) << program << ": " << made.output;
    }
    const std::string der = test::read_bytes(*directory / (std::string(bundle.name) + ".p12"));
    const PfxContents opened = open_pfx(test::as_bytes(der), SecretBytes(password));
    ASSERT_TRUE(opened.private_key);
    ASSERT_TRUE(opened.certificate);
    if (bundle.holds_our_chain) {
        EXPECT_TRUE(test::same_key(opened.private_key.get(), contents->private_key.get()));
        EXPECT_TRUE(test::same_certificate(opened.certificate.get(), contents->certificate.get()));
        ASSERT_EQ(opened.additional_certificates.size(), 3u);
        for (std::size_t index = 0; index < 3; ++index) {
            EXPECT_TRUE(
                test::same_certificate(opened.additional_certificates[index], contents->additional_certificates[index]))
                << "certificate " << index;
        }
    }

    const SecretBytes upgraded = encode_pfx(opened, SecretBytes(password));
    const PfxContents reopened = open_pfx(upgraded.bytes(), SecretBytes(password));
    EXPECT_EQ(pem_bundle(reopened).view(), pem_bundle(opened).view());
}

const std::string pass = std::string("pass:") + password;

// GnuTLS's writer, with one of its ciphers, over our key and chain.
PeerBundle certtool_bundle(const char* name, const char* cipher)
{
    return {name,
            "certtool",
            {{"certtool", "--load-certificate", "{dir}/leaf-and-chain.pem", "--load-privkey", "{dir}/key.pem",
              "--to-p12", "--outder", "--outfile", "{dir}/" + std::string(name) + ".p12", "--p12-name", "gnutls",
              "--password", password, "--pkcs-cipher", cipher}},
            true};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Writers, PeerBundles,
    testing::Values(
        PeerBundle{"openssl-default", "openssl",
                   {{"openssl", "pkcs12", "-export", "-inkey", "{dir}/key.pem", "-in", "{dir}/leaf.pem", "-certfile",
                     "{dir}/chain.pem", "-passout", pass, "-out", "{dir}/openssl-default.p12"}},
                   true},
        PeerBundle{"openssl-legacy", "openssl",
                   {{"openssl", "pkcs12", "-export", "-legacy", "-inkey", "{dir}/key.pem", "-in", "{dir}/leaf.pem",
                     "-certfile", "{dir}/chain.pem", "-passout", pass, "-out", "{dir}/openssl-legacy.p12"}},
                   true},
        certtool_bundle("certtool-3des", "3des-pkcs12"),
        certtool_bundle("certtool-rc2-40", "rc2-40"),
        certtool_bundle("certtool-aes-256", "aes-256"),
        PeerBundle{"keytool", "keytool",
                   {{"keytool", "-genkeypair", "-alias", "java", "-keyalg", "EC", "-groupname", "secp256r1",
                     "-dname", "CN=keytool", "-validity", "30", "-storetype", "PKCS12", "-keystore",
                     "{dir}/keytool.p12", "-storepass", password, "-keypass", password}},
                   false},
        // NSS exports what it imported from OpenSSL's bundle, as its own PKCS#12 writer encodes it.
        PeerBundle{"pk12util", "pk12util",
                   {{"mkdir", "-p", "{dir}/nss-export"},
                    {"certutil", "-N", "-d", "sql:{dir}/nss-export", "--empty-password"},
                    {"openssl", "pkcs12", "-export", "-name", "nss", "-inkey", "{dir}/key.pem", "-in",
                     "{dir}/leaf.pem", "-certfile", "{dir}/chain.pem", "-passout", pass, "-out",
                     "{dir}/for-nss.p12"},
                    {"pk12util", "-i", "{dir}/for-nss.p12", "-d", "sql:{dir}/nss-export", "-W", password},
                    {"pk12util", "-o", "{dir}/pk12util.p12", "-n", "nss", "-d", "sql:{dir}/nss-export", "-W",
                     password}},
                   false}),
    [](const testing::TestParamInfo<PeerBundle>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (c == '-')
                c = '_';
        return name;
    });
// clang-format on

// certtool's default export puts every certificate in an encrypted part of its own, each derived with 600,000
// iterations: with 40 certificates, 41 derivations and the MAC's. Such a bundle opens, and both conversions keep
// everything in it.
TEST_F(Peers, CerttoolsDefaultExportOfFortyCertificatesOpensAndConverts)
{
    if (!installed("certtool"))
        GTEST_SKIP() << "certtool is not installed (scripts/setup installs it)";
    std::string certificates = test::read_bytes(path("leaf-and-chain.pem"));
    for (int index = 0; index < 36; ++index) {
        const EvpPkeyPtr key = test::make_key(test::KeyType::ec_p256);
        const X509Ptr extra = test::make_certificate("Extra " + std::to_string(index), key.get());
        certificates += test::certificate_pem(extra.get());
    }
    test::write_bytes(path("forty.pem"), certificates);
    const PeerRun made =
        run("certtool", {"--load-certificate", path("forty.pem"), "--load-privkey", path("key.pem"), "--to-p12",
                         "--outder", "--outfile", path("forty.p12"), "--p12-name", "gnutls", "--password", password});
    ASSERT_EQ(made.exit_code, 0) << made.output;

    const std::string der = test::read_bytes(path("forty.p12"));
    const PfxContents opened = open_pfx(test::as_bytes(der), SecretBytes(password));
    ASSERT_TRUE(opened.private_key);
    EXPECT_TRUE(test::same_key(opened.private_key.get(), contents->private_key.get()));
    ASSERT_TRUE(opened.certificate);
    EXPECT_TRUE(test::same_certificate(opened.certificate.get(), contents->certificate.get()));
    EXPECT_EQ(opened.additional_certificates.size(), 39u);

    const SecretBytes pem = pem_bundle(opened);
    EXPECT_EQ(std::string(pem.view()).find(test::key_pem(contents->private_key.get())), 0u);
    std::size_t blocks = 0;
    for (std::size_t at = pem.view().find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = pem.view().find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++blocks;
    }
    EXPECT_EQ(blocks, 40u);
    const SecretBytes upgraded = encode_pfx(opened, SecretBytes(password));
    EXPECT_EQ(pem_bundle(open_pfx(upgraded.bytes(), SecretBytes(password))).view(), pem.view());
}

// keytool's keystore with two private-key entries: an upgrade would carry one of them, so it writes nothing, and
// an output file already there keeps its bytes.
TEST_F(Peers, KeytoolKeystoreWithTwoKeysIsNotUpgraded)
{
    if (!installed("keytool"))
        GTEST_SKIP() << "keytool is not installed (scripts/setup installs it)";
    for (const char* alias : {"first", "second"}) {
        const PeerRun made =
            run("keytool", {"-genkeypair", "-alias", alias, "-keyalg", "EC", "-groupname", "secp256r1", "-dname",
                            std::string("CN=") + alias, "-validity", "30", "-storetype", "PKCS12", "-keystore",
                            path("two-keys.p12"), "-storepass", password, "-keypass", password});
        ASSERT_EQ(made.exit_code, 0) << made.output;
    }
    test::write_bytes(path("two-keys-password.txt"), std::string(password) + "\n");
    test::write_bytes(path("two-keys-upgraded.pfx"), "an earlier file");

    const test::ProcessResult upgrade =
        test::run_process(PFX_CLI_PATH, {"upgrade", "--password-file", path("two-keys-password.txt"),
                                         path("two-keys.p12"), path("two-keys-upgraded.pfx")});
    EXPECT_EQ(upgrade.exit_code, 1);
    EXPECT_NE(upgrade.err.find(": Failed to save PFX v3: the bundle also holds a second private key"),
              std::string::npos)
        << upgrade.err;
    EXPECT_NE(upgrade.err.find("nothing was written"), std::string::npos) << upgrade.err;
    EXPECT_EQ(test::read_bytes(path("two-keys-upgraded.pfx")), "an earlier file");
}

}  // namespace
}  // namespace pfx
