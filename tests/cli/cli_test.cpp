// pfx-converter-cli run as a user or a script runs it: a real process, real files, every outcome.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include "core/file_io.h"
#include "core/pem_bundle.h"
#include "core/pfx_open.h"
#include "fixtures.h"

namespace pfx {
namespace {

struct Result {
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
};

Result run_cli(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(QStringLiteral(PFX_CLI_PATH), arguments);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

// Bundles on disk, made once: legacy-protected with a chain, unprotected, keyless, and a file that is no bundle.
class Cli : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new QString(test::temporary_directory());
        const EvpPkeyPtr ca_key = test::make_key(test::KeyType::ec_p256);
        const X509Ptr root = test::make_certificate("CLI Root", ca_key.get());
        const EvpPkeyPtr key = test::make_key(test::KeyType::ec_p256);
        const X509Ptr leaf = test::make_certificate("cli.example", key.get(), root.get(), ca_key.get());
        test::BundleSpec recipe;
        recipe.key = key.get();
        recipe.certificate = leaf.get();
        recipe.additional_certificates = {root.get()};
        recipe.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        recipe.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
        test::write_bytes(path("legacy.pfx"), test::make_bundle(recipe));
        recipe.password.reset();
        test::write_bytes(path("unprotected.pfx"), test::make_bundle(recipe));
        test::BundleSpec keyless;
        keyless.additional_certificates = {root.get()};
        test::write_bytes(path("keyless.pfx"), test::make_bundle(keyless));
        test::write_bytes(path("not-a-bundle.pfx"), "-----BEGIN CERTIFICATE-----\n");
        test::write_bytes(path("password.txt"), "secret\nsecond line\n");
        // What the window writes for the legacy bundle: the same core call on the same input.
        const QByteArray der = test::read_bytes(path("legacy.pfx"));
        const SecretBytes pem = pem_bundle(open_pfx(as_bytes(der), SecretBytes("secret")));
        window_pem = new QByteArray(pem.data(), static_cast<qsizetype>(pem.size()));
    }
    static void TearDownTestSuite()
    {
        delete window_pem;
        delete dir;
    }
    static QString path(const QString& name) { return *dir + "/" + name; }

    static QString* dir;
    static QByteArray* window_pem;
};

QString* Cli::dir = nullptr;
QByteArray* Cli::window_pem = nullptr;

struct Outcome {
    const char* name;
    QStringList arguments;  // "{dir}" stands for the fixtures' folder
    QByteArray input;
    int exit_code;
    QString message;  // the whole of standard error, or its start when it ends in "…"
    QString leaves_no;  // a file that must not exist afterwards, if any
};

void PrintTo(const Outcome& outcome, std::ostream* os) { *os << outcome.name; }

class CliOutcomes : public Cli, public testing::WithParamInterface<Outcome> {};

TEST_P(CliOutcomes, ExitStatusAndMessage)
{
    const Outcome& outcome = GetParam();
    QStringList arguments = outcome.arguments;
    for (QString& argument : arguments)
        argument.replace("{dir}", *dir);
    const Result result = run_cli(arguments, outcome.input);
    EXPECT_EQ(result.exit_code, outcome.exit_code) << result.err.toStdString();
    const QString err = QString::fromUtf8(result.err);
    if (outcome.message.endsWith(QChar(0x2026))) {
        EXPECT_TRUE(err.startsWith(outcome.message.chopped(1))) << err.toStdString();
    } else {
        EXPECT_EQ(err.toStdString(), outcome.message.toStdString());
    }
    // The password reaches no message and no output.
    for (const QByteArray& text : {result.out, result.err}) {
        EXPECT_EQ(text.indexOf("secret"), -1) << text.toStdString();
        EXPECT_EQ(text.indexOf("Secret"), -1) << text.toStdString();
    }
    if (!outcome.leaves_no.isEmpty()) {
        EXPECT_FALSE(QFileInfo::exists(path(outcome.leaves_no))) << outcome.leaves_no.toStdString();
    }
}

const QByteArray secret = "secret\n";
const QString usage_hint = "Try 'pfx-converter-cli --help' for more information.\n";

INSTANTIATE_TEST_SUITE_P(
    Table, CliOutcomes,
    testing::Values(
        Outcome{"pem_to_file", {"pem", "{dir}/legacy.pfx", "{dir}/out", "--password-stdin"}, secret, 0,
                "Successfully converted to out\n", {}},
        Outcome{"upgrade_options_first", {"--password-file", "{dir}/password.txt", "upgrade", "{dir}/legacy.pfx",
                                          "{dir}/upgraded.pfx"}, {}, 0, "Successfully upgraded to upgraded.pfx\n", {}},
        Outcome{"password_file_equals", {"info", "--password-file={dir}/password.txt", "{dir}/legacy.pfx"}, {}, 0,
                "", {}},
        Outcome{"unprotected_with_no_password", {"info", "--no-password", "{dir}/unprotected.pfx"}, {}, 0, "", {}},
        Outcome{"only_the_first_line_is_the_password", {"info", "--password-stdin", "{dir}/legacy.pfx"},
                "secret\nmore\n", 0, "", {}},
        Outcome{"wrong_password", {"pem", "--password-stdin", "{dir}/legacy.pfx", "{dir}/wrong.pem"}, "Secret\n", 1,
                "Invalid Password.\n", "wrong.pem"},
        Outcome{"trailing_space_is_part_of_the_password", {"info", "--password-stdin", "{dir}/legacy.pfx"},
                "secret \n", 1, "Invalid Password.\n", {}},
        Outcome{"missing_input", {"pem", "--password-stdin", "{dir}/missing.pfx", "{dir}/x.pem"}, secret, 1,
                "Please select a valid PFX file.\n", "x.pem"},
        Outcome{"directory_input", {"info", "--password-stdin", "{dir}"}, secret, 1,
                "An unexpected error occurred: …", {}},
        Outcome{"not_a_bundle", {"info", "--password-stdin", "{dir}/not-a-bundle.pfx"}, secret, 1,
                "Failed to load PFX: …", {}},
        Outcome{"keyless_pem", {"pem", "--password-stdin", "{dir}/keyless.pfx", "{dir}/keyless.pem"}, secret, 3,
                "The bundle holds no private key; nothing was written.\n", "keyless.pem"},
        Outcome{"keyless_upgrade", {"upgrade", "--password-stdin", "{dir}/keyless.pfx", "{dir}/keyless-up.pfx"},
                secret, 3, "The bundle holds no private key; nothing was written.\n", "keyless-up.pfx"},
        Outcome{"upgrade_without_password", {"upgrade", "--no-password", "{dir}/unprotected.pfx", "{dir}/np.pfx"}, {},
                1, "Failed to save PFX v3: …", "np.pfx"},
        Outcome{"pem_into_missing_folder", {"pem", "--password-stdin", "{dir}/legacy.pfx", "{dir}/no/such.pem"},
                secret, 1, "Failed to save PEM: …", {}},
        Outcome{"missing_password_file", {"info", "--password-file", "{dir}/nope.txt", "{dir}/legacy.pfx"}, {}, 1,
                "could not read the password file …", {}},
        Outcome{"no_arguments", {}, {}, 2, "pfx-converter-cli: missing command (pem, upgrade or info)\n" + usage_hint,
                {}},
        Outcome{"unknown_command", {"export", "a", "b"}, {}, 2, "pfx-converter-cli: unknown command …", {}},
        Outcome{"unknown_option", {"info", "--verbose", "a"}, {}, 2, "pfx-converter-cli: unknown option '--verbose'…",
                {}},
        Outcome{"password_as_argument", {"info", "--password=secret", "a"}, {}, 2,
                "pfx-converter-cli: the password is never taken from the command line…", {}},
        Outcome{"two_password_sources", {"info", "--no-password", "--password-stdin", "a"}, {}, 2,
                "pfx-converter-cli: choose one of …", {}},
        Outcome{"json_with_pem", {"pem", "--json", "--no-password", "a", "b"}, {}, 2,
                "pfx-converter-cli: --json goes with the info command\n" + usage_hint, {}},
        Outcome{"upgrade_to_stdout", {"upgrade", "--no-password", "a", "-"}, {}, 2,
                "pfx-converter-cli: 'upgrade' writes a file…", {}},
        Outcome{"wrong_file_count", {"pem", "--no-password", "a"}, {}, 2, "pfx-converter-cli: 'pem' takes …", {}},
        Outcome{"no_terminal_no_password_source", {"info", "{dir}/legacy.pfx"}, {}, 2,
                "pfx-converter-cli: standard input is not a terminal…", {}}),
    [](const testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

TEST_F(Cli, PemMatchesTheWindowByteForByteAndIsOwnerOnly)
{
    ASSERT_EQ(run_cli({"pem", "--password-stdin", path("legacy.pfx"), path("same.pem")}, secret).exit_code, 0);
    EXPECT_EQ(test::read_bytes(path("same.pem")), *window_pem);
    EXPECT_EQ(test::posix_mode(path("same.pem")), 0600u);

    const Result to_stdout = run_cli({"pem", "--password-stdin", path("legacy.pfx"), "-"}, secret);
    EXPECT_EQ(to_stdout.exit_code, 0);
    EXPECT_EQ(to_stdout.out, *window_pem);
    EXPECT_TRUE(to_stdout.err.isEmpty()) << to_stdout.err.toStdString();
}

TEST_F(Cli, InfoFlagsLegacyProtectionAndNotTheUpgrade)
{
    ASSERT_EQ(run_cli({"upgrade", "--password-stdin", path("legacy.pfx"), path("modern.pfx")}, secret).exit_code, 0);

    const Result legacy = run_cli({"info", "--password-stdin", path("legacy.pfx")}, secret);
    ASSERT_EQ(legacy.exit_code, 0) << legacy.err.toStdString();
    const std::string legacy_text = legacy.out.toStdString();
    EXPECT_NE(legacy_text.find("Legacy protection:"), std::string::npos) << legacy_text;
    EXPECT_NE(legacy_text.find("RC2-40-CBC"), std::string::npos);
    EXPECT_NE(legacy_text.find("DES-EDE3-CBC"), std::string::npos);
    EXPECT_NE(legacy_text.find("'pfx-converter-cli upgrade' would replace it"), std::string::npos);
    EXPECT_NE(legacy_text.find("Subject:       CN=cli.example"), std::string::npos);

    const Result modern = run_cli({"info", "--password-stdin", path("modern.pfx")}, secret);
    ASSERT_EQ(modern.exit_code, 0) << modern.err.toStdString();
    EXPECT_NE(modern.out.indexOf("Protection: up to date."), -1) << modern.out.toStdString();

    for (const auto& [file, recommended] : {std::pair{"legacy.pfx", true}, std::pair{"modern.pfx", false}}) {
        const Result json = run_cli({"info", "--json", "--password-stdin", path(file)}, secret);
        ASSERT_EQ(json.exit_code, 0);
        const QJsonObject report = QJsonDocument::fromJson(json.out).object();
        EXPECT_EQ(report["upgrade_recommended"].toBool(), recommended) << file;
        EXPECT_EQ(report["mac"]["iterations"].toInteger(), recommended ? 1024 : 300'000) << file;
        EXPECT_EQ(report["private_key"]["algorithm"].toString().toStdString(), "EC");
        const QJsonArray certificates = report["certificates"].toArray();
        ASSERT_EQ(certificates.size(), 2);
        EXPECT_TRUE(certificates[0]["key_certificate"].toBool());
        EXPECT_EQ(certificates[1]["subject"].toString().toStdString(), "CN=CLI Root");
        EXPECT_EQ(certificates[0]["sha256_fingerprint"].toString().size(), 32 * 3 - 1);
    }
}

TEST_F(Cli, PromptsOnATerminalWithoutTakingMoreThanTheLine)
{
    // util-linux's script(1) gives the program a terminal as its standard input.
    if (QStandardPaths::findExecutable("script").isEmpty())
        GTEST_SKIP() << "script(1) is not installed";
    QProcess process;
    process.start("script", {"-q", "-e", "-c", QString("'%1' info '%2'").arg(PFX_CLI_PATH, path("legacy.pfx")),
                             "/dev/null"});
    process.write("secret\n");
    ASSERT_TRUE(process.waitForFinished(60'000));
    const QByteArray output = process.readAllStandardOutput();
    EXPECT_EQ(process.exitCode(), 0) << output.toStdString();
    EXPECT_NE(output.indexOf("Password: "), -1) << output.toStdString();
    EXPECT_NE(output.indexOf("Bundle: legacy.pfx"), -1) << output.toStdString();
}

// A program copied out with an "ossl-modules" folder beside it, as on Windows, takes the legacy provider from
// there. OPENSSL_MODULES pointing nowhere stands for a system without one.
TEST_F(Cli, TakesTheLegacyProviderFromBesideTheProgram)
{
    QProcess where;
    where.start("openssl", {"version", "-m"});
    ASSERT_TRUE(where.waitForFinished(10'000));
    const QString modules = QString::fromUtf8(where.readAllStandardOutput()).section('"', 1, 1);
    ASSERT_TRUE(QFileInfo::exists(modules + "/legacy.so")) << modules.toStdString();

    const QString bin = test::temporary_directory();
    const QString program = bin + "/pfx-converter-cli";
    ASSERT_TRUE(QFile::copy(PFX_CLI_PATH, program));
    ASSERT_TRUE(QFile::setPermissions(program, QFile::permissions(PFX_CLI_PATH)));

    auto info = [&] {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("OPENSSL_MODULES", bin + "/nowhere");
        process.setProcessEnvironment(environment);
        process.start(program, {"info", "--password-stdin", path("legacy.pfx")});
        process.write(secret);
        process.closeWriteChannel();
        process.waitForFinished(60'000);
        return std::pair{process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
    };
    const auto [without_exit, without_message] = info();
    EXPECT_EQ(without_exit, 1);
    EXPECT_TRUE(without_message.startsWith("Failed to load PFX: ")) << without_message.toStdString();

    ASSERT_TRUE(QDir().mkpath(bin + "/ossl-modules"));
    ASSERT_TRUE(QFile::copy(modules + "/legacy.so", bin + "/ossl-modules/legacy.so"));
    const auto [with_exit, with_message] = info();
    EXPECT_EQ(with_exit, 0) << with_message.toStdString();
}

TEST_F(Cli, HelpAndVersion)
{
    const Result help = run_cli({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: pfx-converter-cli COMMAND"));
    for (const char* option : {"--password-stdin", "--password-file", "--no-password", "--json", "pem", "upgrade",
                               "info"}) {
        EXPECT_NE(help.out.indexOf(option), -1) << option;
    }
    const Result version = run_cli({"info", "--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.out.startsWith("pfx-converter-cli ")) << version.out.toStdString();
}

}  // namespace
}  // namespace pfx
