// audit and upgrade --in-place run as a user or a script runs them: a real process over a real folder tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "audit_fixtures.h"
#include "child_process.h"
#include "fixtures.h"
#include "hostile_shapes.h"
#include "pkcs12/pfx_open.h"
#ifndef _WIN32
#include "pseudo_terminal.h"
#endif

namespace pfx {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::StartsWith;

// Each call starts a process of its own, so two runs within one test share nothing but the files
// on disk.
test::ProcessResult run_cli(const std::vector<std::filesystem::path>& arguments)
{
    return test::run_process(PFX_CLI_PATH, arguments);
}

// Only text that ends in a newline counts as a line: "a\n\nb\nc" gives "a", "" and "b", and the
// unfinished "c" is dropped. Output that lacks its last newline thus comes out one line short and
// fails the exact comparisons below.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Every file under `folder` with its bytes and time of last change, to see that nothing was written.
std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>>
snapshot(const std::filesystem::path& folder)
{
    std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // Names are relative to the folder and use "/" on every system, and the map sorts them, so
        // two snapshots compare equal whatever order the iterator visits the entries in.
        const std::string name = entry.path().lexically_relative(folder).generic_string();
        // Only regular files are read: opening the mixed tree's FIFO would block, as nobody writes
        // to it. Folders, the FIFO and a link that leads nowhere get an empty value, so their
        // coming or going still shows in a comparison, though a change of their times does not.
        if (entry.is_regular_file())
            files[name] = {test::read_bytes(entry.path()), entry.last_write_time()};
        else
            files[name] = {};
    }
    return files;
}

// Bundles with two passwords, in a tree as a share of old exports holds them.
class Audit : public testing::Test {
protected:
    // Runs once for each suite built on this fixture, as AuditExit and InPlace inherit it. Each
    // suite gets a fresh Material, which TearDownTestSuite deletes before the next suite makes its
    // own.
    static void SetUpTestSuite()
    {
        const test::KeyAndChain& chain = test::key_and_chain();
        material = new Material;
        // Both roots use the same key and differ in name and dates. This one and the leaf under it
        // ended on 2002-01-01, so a bundle holding the two is reported as expired for both
        // certificates.
        material->old_root =
            test::dated_certificate("Old Root", chain.root_key.get(), "20000101000000Z", "20020101000000Z");
        // Valid until 2099, so the result "no findings" does not come to depend on the day the
        // tests run.
        material->lasting_root =
            test::dated_certificate("Lasting Root", chain.root_key.get(), "20200101000000Z", "20990101000000Z");
        material->leaf = test::dated_certificate("www.example", chain.key.get(), "20200101000000Z", "20990101000000Z",
                                                 material->lasting_root.get(), chain.root_key.get());
        material->old_leaf = test::dated_certificate("old.example", chain.key.get(), "20000101000000Z",
                                                     "20020101000000Z", material->old_root.get(), chain.root_key.get());
    }
    static void TearDownTestSuite() { delete material; }

    // Owns the certificates for the whole suite. The recipes take plain pointers into it, so a
    // bundle has to be made from its recipe before the suite is torn down.
    struct Material {
        X509Ptr old_root;
        X509Ptr lasting_root;
        X509Ptr leaf;
        X509Ptr old_leaf;
    };
    static Material* material;

    // A recipe that audit finds nothing wrong with. Null for `leaf` or `root` picks the lasting
    // certificate; a caller that wants the expired pair passes both, since the leaf has to go with
    // the root that signed it.
    static test::BundleRecipe bundle(const std::string& password, X509* leaf = nullptr, X509* root = nullptr)
    {
        test::BundleRecipe recipe;
        recipe.password = password;
        recipe.key = test::key_and_chain().key.get();
        recipe.certificate = leaf != nullptr ? leaf : material->leaf.get();
        recipe.additional_certificates = {root != nullptr ? root : material->lasting_root.get()};
        // High enough that audit does not report low-iterations, unlike the 2048 of legacy(). The
        // JSON test also expects to read this very number back from a bundle it cannot open.
        recipe.iterations = 20'000;
        return recipe;
    }

    // The strong recipe with its protection swapped for old algorithms, while the certificates
    // stay valid. It therefore gives exactly four findings: legacy-cipher from the ciphers,
    // weak-mac from SHA1, low-iterations from 2048, and needs-legacy-provider, as OpenSSL 3 keeps
    // RC2 in its legacy provider.
    static test::BundleRecipe legacy(const std::string& password)
    {
        test::BundleRecipe recipe = bundle(password);
        recipe.key_cipher = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        recipe.certificate_cipher = NID_pbe_WithSHA1And40BitRC2_CBC;
        recipe.mac_digest = "SHA1";
        recipe.iterations = 2048;
        return recipe;
    }

    void SetUp() override
    {
        folder = test::temporary_directory();
        tree = folder / "tree";
        std::filesystem::create_directories(tree / "sub");
        // The password files lie beside `tree`, not in it. Inside, a walk of the tree would meet
        // them too, and the count of files passed over would no longer be 1.
        test::write_bytes(folder / "first.txt", "first password\n");
        test::write_bytes(folder / "second.txt", "second password\n");
    }

    // The mixed tree: a strong bundle, a legacy one under the second password, an expired one, one under a
    // password not given, a damaged one, a bundle under an odd name, a text file and a FIFO.
    void make_mixed_tree()
    {
        // Made once and used three times: whole as a-strong.pfx and export.dat, and cut in half as
        // e-damaged.pfx.
        const std::string strong = test::make_bundle(bundle("first password"));
        test::write_bytes(tree / "a-strong.pfx", strong);
        test::write_bytes(tree / "b-legacy.p12", test::make_bundle(legacy("second password")));
        test::write_bytes(tree / "c-expired.pfx", test::make_bundle(bundle("first password", material->old_leaf.get(),
                                                                           material->old_root.get())));
        test::write_bytes(tree / "d-unknown-password.pfx", test::make_bundle(bundle("not given")));
        // The first half still begins as a bundle does, so audit has to count it as an unreadable
        // bundle and not pass over it as it does notes.txt.
        test::write_bytes(tree / "e-damaged.pfx", strong.substr(0, strong.size() / 2));
        test::write_bytes(tree / "notes.txt", "Bundles are kept here.\n");
        // The extension says nothing of a bundle, so this file turns up in the report only if
        // bundles are told by their content.
        test::write_bytes(tree / "sub" / "export.dat", strong);
#ifndef _WIN32
        // A program that opened the FIFO to look inside would wait for a writer that never comes,
        // so the run itself shows that it is left unopened.
        ASSERT_EQ(::mkfifo((tree / "sub" / "pipe").c_str(), 0600), 0);
#endif
    }

    // The order of the options gives the numbers in the reports: first.txt is password 1 and
    // second.txt is password 2. They are added at the end, so the command stays the first
    // argument.
    std::vector<std::filesystem::path> with_passwords(std::vector<std::filesystem::path> arguments)
    {
        arguments.insert(arguments.end(),
                         {"--password-file", folder / "first.txt", "--password-file", folder / "second.txt"});
        return arguments;
    }

    std::filesystem::path folder;
    std::filesystem::path tree;
};

Audit::Material* Audit::material = nullptr;

TEST_F(Audit, ReportsEachBundleOfAMixedTreeInOrderAndWritesNothing)
{
    make_mixed_tree();
    const auto before = snapshot(tree);
    const test::ProcessResult result = run_cli(with_passwords({"audit", tree}));
    // The tree holds bundles with findings, which alone would give 1, but also two that could not
    // be read, and those decide the exit code.
    EXPECT_EQ(result.exit_code, 4) << result.err;
    // The folder as the program names what is in it, with the system's separator.
    const std::string t = (tree / "").string();
    // A plain string here has to equal the whole line. Only the damaged bundle uses StartsWith,
    // which leaves the wording of the reason open. The totals follow from the tree: a-strong and
    // export.dat are without findings, b-legacy and c-expired have some, d-unknown-password and
    // e-damaged are unreadable, which makes 6.
    std::vector<testing::Matcher<std::string>> expected{
        t + "a-strong.pfx: no findings [password 1]",
        t + "b-legacy.p12: legacy-cipher, weak-mac, low-iterations, needs-legacy-provider [password 2]",
        t + "c-expired.pfx: expired (CN=old.example on 2002-01-01; CN=Old Root on 2002-01-01) [password 1]",
        t + "d-unknown-password.pfx: unreadable (the integrity MAC matches neither of the 2 passwords nor an empty "
            "one)",
        StartsWith(t + "e-damaged.pfx: unreadable ("),
        (tree / "sub" / "export.dat").string() + ": no findings [password 1]",
        "Audited 6 bundles: 2 without findings, 2 with findings, 2 unreadable.",
        "  legacy-cipher: 1 bundle",
        "  weak-mac: 1 bundle",
        "  low-iterations: 1 bundle",
        "  needs-legacy-provider: 1 bundle",
        "  expired: 1 bundle",
        "  unreadable: 2 bundles",
        "Passed over 1 file that is not a PKCS#12 bundle.",
    };
#ifndef _WIN32
    // The FIFO the tree holds on POSIX systems.
    expected.push_back("Passed over 1 FIFO, socket or device without opening them.");
#endif
    // Checks number and order as well as text, so an extra, missing or swapped line fails.
    EXPECT_THAT(lines_of(result.out), ElementsAreArray(expected));
    EXPECT_EQ(snapshot(tree), before);
}

TEST_F(Audit, JsonLinesForScripts)
{
    make_mixed_tree();
    const test::ProcessResult result = run_cli(with_passwords({"audit", "--json", tree}));
    EXPECT_EQ(result.exit_code, 4) << result.err;
    std::map<std::string, nlohmann::json> by_name;
    // Each line has to be a complete JSON object by itself; parse throws on anything else, such as
    // a summary line mixed into standard output.
    for (const std::string& line : lines_of(result.out)) {
        const nlohmann::json object = nlohmann::json::parse(line);
        by_name[std::filesystem::path(object["file"].get<std::string>()).filename().string()] = object;
    }
    // Checked before the look-ups below, because operator[] would quietly add a null entry for a
    // bundle that was not reported.
    ASSERT_EQ(by_name.size(), 6u);
    EXPECT_EQ(by_name["a-strong.pfx"]["status"], "ok");
    EXPECT_EQ(by_name["a-strong.pfx"]["chain_complete"], true);
    EXPECT_EQ(by_name["b-legacy.p12"]["password"], 2);
    EXPECT_EQ(by_name["b-legacy.p12"]["findings"],
              nlohmann::json({"legacy-cipher", "weak-mac", "low-iterations", "needs-legacy-provider"}));
    EXPECT_EQ(by_name["b-legacy.p12"]["details"]["weak-mac"], "SHA1 MAC");
    // The leaf comes first in the list; its root, expired as well, is not looked at here.
    const nlohmann::json& expired = by_name["c-expired.pfx"]["certificates"][0];
    EXPECT_EQ(expired["subject"], "CN=old.example");
    EXPECT_EQ(expired["not_after"], "2002-01-01T00:00:00Z");
    // Days left are negative once a certificate has expired. 8000 days after 2002-01-01 is
    // 2023-11-27, so the bound holds on every later day without the test knowing today's date.
    EXPECT_LT(expired["days_left"].get<std::int64_t>(), -8000);
    EXPECT_EQ(expired["signature_algorithm"], "ecdsa-with-SHA256");
    EXPECT_EQ(by_name["d-unknown-password.pfx"]["status"], "unreadable");
    EXPECT_EQ(by_name["d-unknown-password.pfx"]["opened"], false);
    EXPECT_EQ(by_name["d-unknown-password.pfx"]["password"], nullptr);
    // What the structure shows without the password.
    EXPECT_EQ(by_name["d-unknown-password.pfx"]["mac"]["iterations"], 20'000);
    // With --json the summary for people goes to standard error, which leaves standard output to
    // the objects alone.
    EXPECT_THAT(result.err, HasSubstr("Audited 6 bundles"));
}

TEST_F(Audit, WithoutAPasswordTheStructureIsReported)
{
    test::write_bytes(tree / "legacy.p12", test::make_bundle(legacy("second password")));
    const test::ProcessResult result = run_cli({"audit", tree / "legacy.p12"});
    // Not 4: with no password given, a bundle that stays closed does not count as unreadable. Its
    // algorithms and iteration counts are stored outside the encrypted parts, and the weak ones
    // are findings.
    EXPECT_EQ(result.exit_code, 1) << result.err;
    // The first line has no "[password n]", as none opened the bundle. The five lines after it are
    // the totals, one for the number audited and one for each of the four findings; only their
    // number is checked.
    EXPECT_THAT(
        lines_of(result.out),
        ElementsAre((tree / "legacy.p12").string() + ": legacy-cipher, weak-mac, low-iterations, needs-legacy-provider",
                    testing::_, testing::_, testing::_, testing::_, testing::_));
}

// One choice of files from the mixed tree and the exit code it has to give. `name` also becomes
// part of the test's name, so it may hold only letters, digits and underscores.
struct ExitCase {
    const char* name;
    std::vector<std::string> files;  // of the mixed tree
    int exit_code;
};

// GoogleTest finds this by the type of its argument and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.name;
}

class AuditExit : public Audit, public testing::WithParamInterface<ExitCase> {};

// Going through the cases: "sub" holds a FIFO besides its bundle, and passing over that leaves the
// code at 0. One damaged file is enough to turn the result into 4, and so is a text file that the
// user named as a bundle.
TEST_P(AuditExit, SaysWhetherAnythingWasFound)
{
    make_mixed_tree();
    std::vector<std::filesystem::path> arguments{"audit"};
    for (const std::string& file : GetParam().files)
        arguments.push_back(tree / file);
    const test::ProcessResult result = run_cli(with_passwords(arguments));
    EXPECT_EQ(result.exit_code, GetParam().exit_code) << result.out << result.err;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AuditExit,
    testing::Values(
        ExitCase{"no_findings", {"a-strong.pfx", "sub"}, 0},
        ExitCase{"findings", {"a-strong.pfx", "b-legacy.p12"}, 1},
        ExitCase{"a_file_not_read", {"a-strong.pfx", "e-damaged.pfx"}, 4},
        ExitCase{"a_named_file_that_is_no_bundle", {"notes.txt"}, 4},
        // A path that names nothing is a mistake in the command, not a bundle that could not be read.
        ExitCase{"a_path_that_names_nothing", {"missing.pfx"}, 2}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(Audit, EscapesWhatReachesTheTerminal)
{
#ifndef _WIN32
    // A POSIX file name may hold any byte but "/" and null, so this one has an escape sequence for
    // red text and a line break. The "[" ends the hex escape, as it is not a hex digit.
    const std::filesystem::path odd = tree / "evil\x1b[31m\nname.pfx";
    test::write_bytes(odd, test::make_bundle(bundle("first password")));
    const test::ProcessResult result = run_cli(with_passwords({"audit", tree}));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Each control character comes out as four visible characters, ESC as \x1b and the line break
    // as \x0a. Printed raw, the first would steer the terminal and the second would split the
    // report line in two.
    EXPECT_THAT(result.out, HasSubstr("evil\\x1b[31m\\x0aname.pfx: no findings"));
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
#else
    GTEST_SKIP() << "Windows names cannot hold control characters";
#endif
}

TEST_F(Audit, WrongUsageIsSaid)
{
    // A path to audit is required; without one the command is misused, which is exit code 2.
    EXPECT_EQ(run_cli({"audit"}).exit_code, 2);
    const test::ProcessResult password = run_cli({"audit", "--password=secret", tree});
    EXPECT_EQ(password.exit_code, 2);
    EXPECT_THAT(password.err, HasSubstr("the password is never taken from the command line"));
    // The faulty value is quoted back in the message, so it needs the same escaping as file names
    // do.
    const test::ProcessResult days = run_cli({"audit", "--expiring-within", "soon\x1b[2J", tree});
    EXPECT_EQ(days.exit_code, 2);
    EXPECT_THAT(days.err, HasSubstr("'--expiring-within' needs a whole number of days, not 'soon\\x1b[2J'"));
}

// The bundles of the mixed tree that a password opens, upgraded where they lie.
class InPlace : public Audit {
protected:
    void SetUp() override
    {
        // The base has to run first: it creates the folders that make_mixed_tree() writes into.
        Audit::SetUp();
        make_mixed_tree();
#ifndef _WIN32
        // A mode that differs from the 0600 expected of the backup, so the test below can tell the
        // mode carried over to the upgraded file from the one the backup gets.
        ASSERT_EQ(::chmod((tree / "b-legacy.p12").c_str(), 0640), 0);
#endif
    }

    std::vector<std::filesystem::path> files(const std::vector<const char*>& names)
    {
        std::vector<std::filesystem::path> paths;
        for (const char* name : names)
            paths.push_back(tree / name);
        return paths;
    }
};

TEST_F(InPlace, OnlyTheWeakAreReplacedEachProvenAndBackedUp)
{
    // Read before the run, as these bytes are what the untouched files and the backup are compared
    // with afterwards.
    const std::string strong_before = test::read_bytes(tree / "a-strong.pfx");
    const std::string legacy_before = test::read_bytes(tree / "b-legacy.p12");
    const std::string unknown_before = test::read_bytes(tree / "d-unknown-password.pfx");
    std::vector<std::filesystem::path> arguments{"upgrade", "--in-place", "--only-weak"};
    for (const auto& file : files({"a-strong.pfx", "b-legacy.p12", "d-unknown-password.pfx"}))
        arguments.push_back(file);
    const test::ProcessResult result = run_cli(with_passwords(arguments));
    // One refused file is enough for 1, even though the other two ended as they should.
    EXPECT_EQ(result.exit_code, 1) << result.err;
    // The folder as the program names what is in it, with the system's separator.
    const std::string t = (tree / "").string();
    EXPECT_THAT(
        lines_of(result.out),
        ElementsAre(t + "a-strong.pfx: already strong; left as it is [password 1]",
                    t + "b-legacy.p12: upgraded; the old file is kept as " + t + "b-legacy.p12.bak [password 2]",
                    t + "d-unknown-password.pfx: refused: the integrity MAC matches neither of the 2 "
                        "passwords nor an empty one; left as it is",
                    "3 files: 1 upgraded, 1 already strong, 1 refused."));

    EXPECT_EQ(test::read_bytes(tree / "a-strong.pfx"), strong_before);
    EXPECT_EQ(test::read_bytes(tree / "d-unknown-password.pfx"), unknown_before);
    EXPECT_FALSE(std::filesystem::exists(tree / "a-strong.pfx.bak"));
    // The backup holds the old file byte for byte, not a bundle written anew from its contents.
    EXPECT_EQ(test::read_bytes(tree / "b-legacy.p12.bak"), legacy_before);
#ifndef _WIN32
    // The upgraded file keeps the mode of the one it replaces, so whoever could read it still can.
    // The backup is for its owner alone.
    EXPECT_EQ(test::posix_mode(tree / "b-legacy.p12"), 0640u);
    EXPECT_EQ(test::posix_mode(tree / "b-legacy.p12.bak"), 0600u);
#endif
    // The upgrade kept the old password, so the same password files still open the bundle, and
    // audit now finds nothing in it.
    const test::ProcessResult again = run_cli(with_passwords({"audit", tree / "b-legacy.p12"}));
    EXPECT_EQ(again.exit_code, 0) << again.out;
}

// A folder is walked as audit walks it: bundles told by their content are upgraded, other files, backups of an
// earlier run and links that lead nowhere are named as passed over; --dry-run says the same and writes nothing.
TEST_F(InPlace, FoldersAreWalkedAndADryRunWritesNothing)
{
#ifndef _WIN32
    // The target is never created. The link is made before the snapshot, so it is part of the
    // comparison.
    std::filesystem::create_symlink(tree / "gone.pfx", tree / "dangling.pfx");
#endif
    const std::string t = (tree / "").string();
    const auto before = snapshot(tree);
    const test::ProcessResult dry =
        run_cli(with_passwords({"upgrade", "--in-place", "--only-weak", "--dry-run", tree}));
    EXPECT_EQ(dry.exit_code, 1) << dry.err;  // the bundle of an unknown password, and the damaged one, are refused
    EXPECT_EQ(snapshot(tree), before);
    const std::vector<std::string> planned = lines_of(dry.out);
    EXPECT_THAT(planned, Contains(t + "b-legacy.p12: would be upgraded"));
    EXPECT_THAT(planned, Contains(t + "notes.txt: passed over: not a PKCS#12 bundle"));
    EXPECT_THAT(planned, Contains(t + "sub" + std::string(1, std::filesystem::path::preferred_separator) +
                                  "export.dat: already strong; left as it is [password 1]"));
#ifndef _WIN32
    EXPECT_THAT(planned, Contains(t + "dangling.pfx: passed over: a symbolic link that leads nowhere"));
#endif
    EXPECT_THAT(planned.back(), HasSubstr("nothing was written (--dry-run)"));

    // The same command without --dry-run, so what was announced can be held against what is done.
    // The exit code is the same, as the same bundles are refused.
    const test::ProcessResult done = run_cli(with_passwords({"upgrade", "--in-place", "--only-weak", tree}));
    EXPECT_EQ(done.exit_code, 1) << done.err;
    EXPECT_THAT(lines_of(done.out), Contains(StartsWith(t + "b-legacy.p12: upgraded")));
    // A second run meets its own traces. The .bak file still holds the legacy bundle, so judged by
    // its content alone it would be upgraded and backed up in turn.
    const test::ProcessResult again = run_cli(with_passwords({"upgrade", "--in-place", "--only-weak", tree}));
    EXPECT_THAT(lines_of(again.out), Contains(t + "b-legacy.p12.bak: passed over: the backup of an earlier upgrade"));
    EXPECT_THAT(lines_of(again.out), Contains(t + "b-legacy.p12: already strong; left as it is [password 2]"));
}

TEST_F(InPlace, AFileNamedTwiceIsUpgradedOnceUnderTheNewPassword)
{
    // Two names for one file. An upgrade puts a new file in place of the name it was given, so the
    // other name goes on leading to the old contents, which is what the note in the output has to
    // say.
    std::filesystem::create_hard_link(tree / "b-legacy.p12", tree / "hard-link.p12");
    test::write_bytes(folder / "new.txt", "new password\n");
    std::vector<std::filesystem::path> arguments{
        "upgrade",          "--in-place",          "--no-backup",         "--new-password-file",
        folder / "new.txt", tree / "b-legacy.p12", tree / "hard-link.p12"};
    const test::ProcessResult result = run_cli(with_passwords(arguments));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("b-legacy.p12: upgraded; no backup kept; note: "));
    // The number is that of the password that opened the old file; the new password has none.
    EXPECT_THAT(result.out, HasSubstr("b-legacy.p12\" was replaced, but it had 1 other name (hard links), which still "
                                      "show the old contents [password 2]"));
    EXPECT_THAT(result.out, HasSubstr("hard-link.p12: the same file as "));
    const std::string upgraded = test::read_bytes(tree / "b-legacy.p12");
    // The new password has to open the result; open_pfx throws if it does not.
    EXPECT_NO_THROW(open_pfx(test::as_bytes(upgraded), SecretBytes("new password")));
    EXPECT_FALSE(std::filesystem::exists(tree / "b-legacy.p12.bak"));
}

TEST_F(InPlace, WrongUsageIsSaid)
{
    // These runs are judged by the message alone, so each error has to be told apart from the
    // others by its text.
    EXPECT_THAT(run_cli({"upgrade", "--in-place", "--no-backup", "--backup-suffix", ".old", tree / "a-strong.pfx",
                         "--password-file", folder / "first.txt"})
                    .err,
                HasSubstr("choose one of --backup-suffix and --no-backup"));
    // The suffix is added to the file's path, so one with a "/" in it could put the backup into
    // another folder.
    EXPECT_THAT(run_cli({"upgrade", "--in-place", "--backup-suffix", "/../elsewhere", tree / "a-strong.pfx",
                         "--password-file", folder / "first.txt"})
                    .err,
                HasSubstr("--backup-suffix cannot hold a path separator"));
    // With no password file the program would have to ask for the password, and the process
    // started here has no terminal to ask on.
    EXPECT_THAT(run_cli({"upgrade", "--in-place", tree / "a-strong.pfx"}).err,
                HasSubstr("standard input is not a terminal"));
}

#ifndef _WIN32
// Ctrl-C while files are being upgraded: the one in hand is finished or left, no later one is started, and every
// file is either as it was or its proven upgrade.
TEST_F(InPlace, CtrlCStopsBetweenFilesLeavingEachOldOrNew)
{
    // b-legacy.p12 opens with the second password, so that one is enough for all of its copies.
    std::vector<std::string> arguments{"upgrade", "--in-place", "--no-backup", "--password-file",
                                       (folder / "second.txt").string()};
    std::map<std::filesystem::path, std::string> old_bytes;
    // Eight copies, so that there are usually files left to stop before once the first is done.
    for (int index = 0; index < 8; ++index) {
        const std::filesystem::path file = tree / ("many-" + std::to_string(index) + ".p12");
        test::write_bytes(file, test::read_bytes(tree / "b-legacy.p12"));
        old_bytes[file] = test::read_bytes(file);
        arguments.push_back(file.string());
    }
    test::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.start(PFX_CLI_PATH, arguments));
    // Once the first file is done, as a user who has seen it would; the signal Ctrl-C sends.
    for (int tries = 0; tries < 3000 && terminal.screen().find(": upgraded") == std::string::npos; ++tries)
        ::usleep(10'000);
    // The wait above lasts at most 3000 times 10 ms, or 30 s. If the program has already finished,
    // kill still succeeds, as the child has not been waited for yet, and the last check below
    // accepts a run that upgraded all eight.
    ASSERT_EQ(::kill(terminal.child(), SIGINT), 0);
    const int status = terminal.wait_for_end();
    // The program has to catch the signal and exit by itself; one that SIGINT simply ended would
    // fail here. The 130 below is the usual 128 plus 2, the number of SIGINT.
    ASSERT_TRUE(WIFEXITED(status));
    const std::string& screen = terminal.screen();

    std::size_t upgraded = 0;
    // Bytes equal to the old ones mean the file was not touched. Any others have to be a complete
    // bundle that opens, so a file left half written fails.
    for (const auto& [file, bytes] : old_bytes) {
        const std::string now = test::read_bytes(file);
        if (now == bytes)
            continue;
        ++upgraded;
        EXPECT_NO_THROW(open_pfx(test::as_bytes(now), SecretBytes("second password"))) << file;
    }
    EXPECT_GE(upgraded, 1u);
    std::size_t reported = 0;
    // The closing totals are not counted by mistake: there a number stands between the colon and
    // the word, as in "3 files: 1 upgraded".
    for (std::size_t at = screen.find(": upgraded"); at != std::string::npos; at = screen.find(": upgraded", at + 1))
        ++reported;
    // What the screen says has to match the disk: no file replaced without a report, none reported
    // that was left as it was.
    EXPECT_EQ(reported, upgraded) << screen;
    if (WEXITSTATUS(status) == 130)
        EXPECT_THAT(screen, HasSubstr("stopped by Ctrl-C with")) << screen;
    else
        EXPECT_EQ(upgraded, old_bytes.size()) << screen;
}

// Ctrl-C while one long bundle is audited: the work inside the bundle stops with the key derivations in hand, and
// the audit says it was stopped. 400 parts of 1,000,000 iterations each take about 100 s of one core here (within
// the ceiling), which the wait below for the program's end (30 s at most, then it is killed) does not allow.
TEST_F(InPlace, CtrlCStopsTheWorkInsideABundle)
{
    const std::filesystem::path slow = folder / "slow.p12";
    test::write_bytes(slow, test::repeated_encrypted_parts_bundle(400, 1'000'000));
    // The password is the right one for the bundle, so the time goes into the key derivations the
    // test wants to interrupt.
    test::write_bytes(folder / "hostile.txt", std::string(test::hostile_password) + "\n");
    test::PseudoTerminal terminal;
    ASSERT_TRUE(
        terminal.start(PFX_CLI_PATH, {"audit", slow.string(), "--password-file", (folder / "hostile.txt").string()}));
    // Once the progress line shows the work under way, as a user who has seen it would.
    ASSERT_TRUE(terminal.wait_for_text("Auditing")) << terminal.screen();
    ASSERT_EQ(::kill(terminal.child(), SIGINT), 0);
    const int status = terminal.wait_for_end();
    // This is the check that fails when the work does not stop: a program killed at the end of the
    // wait was ended by a signal and did not exit by itself.
    ASSERT_TRUE(WIFEXITED(status)) << terminal.screen();
    // Taken after the end, so it holds the closing message too. That message speaks of 0 of 1
    // file, as a bundle stopped part way does not count as done.
    const std::string& screen = terminal.screen();
    // On a machine with cores enough to finish the bundle first, it is reported whole instead.
    if (WEXITSTATUS(status) == 130)
        EXPECT_THAT(screen, HasSubstr("Stopped by Ctrl-C after 0 of 1 file")) << screen;
    else
        EXPECT_THAT(screen, HasSubstr("slow.p12")) << screen;
}
#endif

}  // namespace
}  // namespace pfx
