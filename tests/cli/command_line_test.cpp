// The command line read into what the user asked for, the help made from the same declarations, the user's bound
// on long work, and text from a bundle made safe for a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audit/findings.h"
#include "command.h"
#include "command_line.h"
#include "password.h"
#include "pkcs12/pfx_encode.h"
#include "printable.h"
#include "reference.h"

namespace pfx::cli {

// Prints a password origin for failure messages. It stands outside the unnamed namespace and above
// the command printer, whose generic lambda streams `command.password` through it.
std::ostream& operator<<(std::ostream& os, const PasswordOrigin& origin)
{
    // The source is an enumerator, so it is cast and appears as its number. To read a failure,
    // match that number against the order of the enumerators in PasswordSource.
    return os << "{source " << static_cast<int>(origin.source) << ", file " << origin.file << "}";
}

// The fields of whichever command it is, for messages when a case fails.
void PrintTo(const Invocation& invocation, std::ostream* os)
{
    // The generic lambda is compiled once for each alternative of Invocation. As `command` has a
    // dependent type, a `requires` naming a member the alternative lacks is simply false, and `if
    // constexpr` drops that branch instead of failing to compile. The index comes from the outer
    // variant, since the lambda sees only the alternative held.
    std::visit(
        [os, &invocation](const auto& command) {
            *os << "command #" << invocation.index() << " {";
            // `input` and `inputs` are tested separately, because some commands take one bundle
            // and pack takes a list. A member that no branch here names, such as the `paths` of
            // audit, stays out of the message, although the comparison that failed still covers
            // it.
            if constexpr (requires { command.input; })
                *os << " input " << command.input;
            if constexpr (requires { command.inputs; }) {
                for (const std::filesystem::path& input : command.inputs)
                    *os << " input " << input;
            }
            // PrintToString is used instead of `<<` because the output can be absent: `pem in.pfx
            // -` is expected to give `std::nullopt`, which a plain stream insertion would not
            // accept.
            if constexpr (requires { command.output; })
                *os << " output " << testing::PrintToString(command.output);
            if constexpr (requires { command.folder; })
                *os << " folder " << command.folder;
            if constexpr (requires { command.password; })
                *os << " password " << command.password;
            if constexpr (requires { command.new_password; })
                *os << " new password " << testing::PrintToString(command.new_password);
            if constexpr (requires { command.new_bundle_password; })
                *os << " new bundle password " << command.new_bundle_password;
            if constexpr (requires { command.key_password_file; })
                *os << " key password file " << command.key_password_file;
            if constexpr (requires { command.compatible; })
                *os << " compatible " << command.compatible;
            // A bool streams as 0 or 1. The bound printed after this has no `requires` around it,
            // so a new alternative of Invocation must have a `max_seconds` member or this function
            // stops compiling.
            if constexpr (requires { command.json; })
                *os << " json " << command.json;
            *os << " max seconds " << testing::PrintToString(command.max_seconds) << " }";
        },
        invocation);
}

namespace {

using testing::HasSubstr;
using testing::VariantWith;

// Runs the real parser on plain strings. `terminal` stands for whether standard input is a
// terminal, and it defaults to false, so a test that expects the password to be asked for must
// pass true.
ParsedCommandLine parse(const std::vector<std::string>& words, bool terminal = false)
{
    // The parser takes arguments in the platform's own path encoding, which is wide characters on
    // Windows and bytes elsewhere. Going through `std::filesystem::path` lets the same narrow
    // literals serve on both.
    std::vector<Argument> arguments;
    for (const std::string& word : words)
        arguments.push_back(std::filesystem::path(word).native());
    return parse_command_line(arguments, terminal);
}

// Splits a help example into words at white space only. Quotes and backslashes get no treatment,
// so an example with a quoted file name containing a space would reach the parser as two words
// with the quotes still in them.
std::vector<std::string> words_of(std::string_view line)
{
    std::vector<std::string> words;
    std::istringstream stream{std::string(line)};
    // Extraction skips runs of blanks, so no empty word is ever produced, and an empty line gives
    // an empty vector.
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

// The expected origin for a password read from a file. The name is kept as the user typed it: both
// `--password-file pw.txt` and `--password-file=pw.txt` must give `pw.txt`.
PasswordOrigin from_file(const char* file)
{
    return {PasswordSource::file_line, file};
}

// Origins that read no named file leave the file part empty, and the parser must do the same for
// the comparison to hold.
const PasswordOrigin from_stdin{PasswordSource::stdin_line, {}};
const PasswordOrigin no_password{PasswordSource::none, {}};

// One command line and the whole request it must become. Designated initializers in the table set
// only what the case is about, and what is left out takes the member's default, so a case also
// checks that nothing else was changed. `pem_asks_on_a_terminal` names no password, which makes
// the default origin the expected result of having a terminal and no password option.
struct Accepted {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within its table, or GoogleTest rejects it.
    const char* name;
    // The words after the program's name. Options and files may be mixed in any order, which
    // several cases rely on: `upgrade in.p12 out.pfx --password-stdin` must read the same as with
    // the option first.
    std::vector<std::string> words;
    bool terminal;
    // Repeated options do not all combine alike. For info, `--password-file a --password-file=b`
    // leaves only b, while audit collects its passwords: a, standard input and a again give a,
    // then standard input. Targets are merged too: `java,dotnet` followed by `fips,java` gives
    // java, dotnet, fips, each kept at its first place.
    Invocation invocation;
};

// Without this overload GoogleTest would dump the bytes of the struct beside the test's name; the
// case name is enough to find the row.
void PrintTo(const Accepted& accepted, std::ostream* os)
{
    *os << accepted.name;
}

// Carries no state. It exists because TEST_P needs a fixture class, and because its name ties the
// test body to the table instantiated below.
class CommandLineAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(CommandLineAccepts, WhatTheUserAskedFor)
{
    const Accepted& accepted = GetParam();
    // Passes only if the parser returned an Invocation, not help, a version or an error, and the
    // value is equal in full, which includes which command it is. One row pins overflow:
    // `--max-seconds 99999999999999999999999` is accepted and held at the largest 64-bit value
    // divided by 1,000,000, that is 9223372036854 seconds, so that turning the bound into
    // microseconds still fits.
    EXPECT_THAT(parse(accepted.words, accepted.terminal), VariantWith<Invocation>(accepted.invocation));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineAccepts,
    testing::Values(
        // pem
        Accepted{"pem_asks_on_a_terminal", {"pem", "in.pfx", "out.pem"}, true,
                 PemInvocation{.input = "in.pfx", .output = "out.pem"}},
        Accepted{"pem_dash_is_standard_output", {"pem", "--no-password", "in.pfx", "-"}, false,
                 PemInvocation{.input = "in.pfx", .output = std::nullopt, .password = no_password}},
        Accepted{"pem_double_dash_ends_options", {"--no-password", "pem", "--", "--in.pfx", "-out.pem"}, false,
                 PemInvocation{.input = "--in.pfx", .output = "-out.pem", .password = no_password}},
        Accepted{"pem_with_a_bound_on_the_work", {"pem", "--max-seconds", "0", "--password-stdin", "in.pfx", "o"},
                 false, PemInvocation{.input = "in.pfx", .output = "o", .password = from_stdin, .max_seconds = 0}},
        // upgrade
        Accepted{"upgrade_options_after_the_files", {"upgrade", "in.p12", "out.pfx", "--password-stdin"}, false,
                 UpgradeInvocation{.input = "in.p12", .output = "out.pfx", .password = from_stdin}},
        Accepted{"upgrade_to_a_new_password_file",
                 {"upgrade", "--password-stdin", "--new-password-file", "new.txt", "in.pfx", "out.pfx"}, false,
                 UpgradeInvocation{.input = "in.pfx", .output = "out.pfx", .password = from_stdin,
                                   .new_password = from_file("new.txt")}},
        Accepted{"upgrade_compatible_to_a_new_password_at_the_prompt",
                 {"upgrade", "in.pfx", "--new-password", "out.pfx", "--compatible"}, true,
                 UpgradeInvocation{.input = "in.pfx", .output = "out.pfx",
                                   .new_password = PasswordOrigin{PasswordSource::prompt, {}}, .compatible = true}},
        Accepted{"upgrade_for_a_target", {"upgrade", "--password-stdin", "--target", "fips", "in.pfx", "out.pfx"},
                 false, UpgradeInvocation{.input = "in.pfx", .output = "out.pfx", .password = from_stdin,
                                          .target = audit::Target::fips}},
        // info
        Accepted{"info_password_file_apart_before_the_command", {"--password-file", "pw.txt", "info", "in.pfx"},
                 false, InfoInvocation{.input = "in.pfx", .password = from_file("pw.txt")}},
        Accepted{"info_password_file_joined", {"info", "--password-file=pw.txt", "--json", "in.pfx"}, false,
                 InfoInvocation{.input = "in.pfx", .password = from_file("pw.txt"), .json = true}},
        Accepted{"info_the_same_source_twice", {"info", "--no-password", "--no-password", "in.pfx"}, false,
                 InfoInvocation{.input = "in.pfx", .password = no_password}},
        Accepted{"info_the_last_password_file", {"info", "--password-file", "a", "--password-file=b", "in.pfx"},
                 false, InfoInvocation{.input = "in.pfx", .password = from_file("b")}},
        Accepted{"info_max_seconds_joined", {"info", "--no-password", "--max-seconds=30", "in.pfx"}, false,
                 InfoInvocation{.input = "in.pfx", .password = no_password, .max_seconds = 30}},
        Accepted{"info_a_bound_beyond_any_work", {"info", "--no-password", "--max-seconds", "99999999999999999999999",
                 "in.pfx"}, false, InfoInvocation{.input = "in.pfx", .password = no_password,
                 .max_seconds = std::numeric_limits<std::int64_t>::max() / 1'000'000}},
        Accepted{"info_targets_each_once_in_order", {"info", "--no-password", "--target", "java,dotnet",
                 "--target=fips,java", "in.pfx"}, false, InfoInvocation{.input = "in.pfx", .password = no_password,
                 .targets = {audit::Target::java, audit::Target::dotnet, audit::Target::fips}}},
        // split
        Accepted{"split_into_a_folder", {"split", "--password-stdin", "in.pfx", "site"}, false,
                 SplitInvocation{.input = "in.pfx", .folder = "site", .password = from_stdin}},
        // pack
        Accepted{"pack_output_first_then_inputs", {"pack", "--password-file", "pw.txt", "out.pfx", "key.pem", "full.pem"},
                 false, PackInvocation{.output = "out.pfx", .inputs = {"key.pem", "full.pem"},
                                       .new_bundle_password = from_file("pw.txt")}},
        Accepted{"pack_with_a_key_password_file_compatible",
                 {"pack", "--compatible", "--key-password-file=kp.txt", "--password-stdin", "out.pfx", "in.pem"}, false,
                 PackInvocation{.output = "out.pfx", .inputs = {"in.pem"}, .new_bundle_password = from_stdin,
                                .key_password_file = "kp.txt", .compatible = true}},
        Accepted{"pack_for_a_target", {"pack", "--target=java", "--password-stdin", "out.pfx", "in.pem"}, false,
                 PackInvocation{.output = "out.pfx", .inputs = {"in.pem"}, .new_bundle_password = from_stdin,
                                .target = audit::Target::java}},
        Accepted{"pack_asks_on_a_terminal", {"pack", "out.pfx", "-"}, true,
                 PackInvocation{.output = "out.pfx", .inputs = {"-"}}},
        // audit
        Accepted{"audit_each_password_once_in_order",
                 {"audit", "--password-file", "a", "--json", "tree", "--password-stdin", "--password-file", "a", "x.pfx"},
                 false, AuditInvocation{.paths = {"tree", "x.pfx"}, .passwords = {from_file("a"), from_stdin},
                                        .json = true}},
        Accepted{"audit_without_a_password", {"audit", "--expiring-within", "90", "--follow", "tree"}, false,
                 AuditInvocation{.paths = {"tree"}, .follow_links = true, .expiring_within_days = 90}},
        Accepted{"audit_every_target", {"audit", "--target", "windows-legacy,windows,dotnet,java,java8,macos,ios,"
                 "android,azure-app-service,aws-acm,fips,openssl3", "tree"}, false,
                 AuditInvocation{.paths = {"tree"}, .targets = {std::begin(audit::all_targets),
                                                                std::end(audit::all_targets)}}},
        // upgrade --in-place
        Accepted{"upgrade_in_place_wherever_the_switch_stands",
                 {"upgrade", "a.pfx", "--only-weak", "--password-stdin", "b.pfx", "--backup-suffix", ".old", "--in-place"},
                 false, UpgradeInPlaceInvocation{.files = {"a.pfx", "b.pfx"}, .passwords = {from_stdin}, .only_weak = true,
                                                 .backup_suffix = std::filesystem::path(".old").native()}},
        Accepted{"upgrade_in_place_only_what_is_not_ready_for_a_target",
                 {"upgrade", "--in-place", "--only-weak", "--target", "windows-legacy", "--no-password", "a.pfx"}, false,
                 UpgradeInPlaceInvocation{.files = {"a.pfx"}, .passwords = {no_password},
                                          .target = audit::Target::windows_legacy, .only_weak = true}},
        Accepted{"upgrade_in_place_one_file_to_a_new_password",
                 {"upgrade", "--in-place", "--no-backup", "--compatible", "--new-password-file", "n", "a.pfx"}, true,
                 UpgradeInPlaceInvocation{.files = {"a.pfx"}, .new_password = from_file("n"), .compatible = true,
                                          .no_backup = true}}),
    [](const testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });
// clang-format on

struct Refused {
    // Used as the end of the test's name, under the same limits as in the table of accepted lines:
    // letters, digits and underscores, with no duplicates.
    const char* name;
    // Parsed as if standard input were not a terminal. A row about some other mistake therefore
    // usually names a password source as well; without one, the complaint about the missing
    // terminal could come instead of the message under test.
    std::vector<std::string> words;
    // A fragment of the message, not all of it. It should be long enough to tell the expected
    // refusal from others: "needs a file name" alone would fit several options, so one row also
    // spells out the option.
    const char* says;
};

// Shows the case name in place of raw bytes, as for the accepted lines.
void PrintTo(const Refused& refused, std::ostream* os)
{
    *os << refused.name;
}

// Kept apart from the fixture for accepted lines because a fixture has one parameter type, and
// these rows expect a message instead of an Invocation.
class CommandLineRefuses : public testing::TestWithParam<Refused> {};

// '-' as the input bundle is standard input, which then carries no password.
#ifdef _WIN32
constexpr const char* stdin_holds_the_bundle = "is not available on Windows";
#else
// Shared by the two rows where the bundle comes from `-`: one also asks for the password on
// standard input, the other would have to prompt for it. The text stops after "so ", leaving the
// rest of the sentence unchecked, and differs on Windows, where `-` as the input is refused for
// another reason.
constexpr const char* stdin_holds_the_bundle = "'-' reads the bundle from standard input, so ";
#endif

TEST_P(CommandLineRefuses, SayingWhy)
{
    const Refused& refused = GetParam();
    // The result must be a UsageError whose message contains the fragment. For `--\x1b[2J` the
    // fragment holds a backslash, an x and 1b as plain characters, so the row fails if the parser
    // echoes the raw escape byte back to the terminal.
    EXPECT_THAT(parse(refused.words),
                VariantWith<UsageError>(testing::Field(&UsageError::message, HasSubstr(refused.says))));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineRefuses,
    testing::Values(
        // Any command
        Refused{"nothing", {}, "missing command (pem, upgrade, info, split, pack or audit)"},
        Refused{"unknown_command", {"export", "a", "b"},
                "unknown command 'export' (use pem, upgrade, info, split, pack or audit)"},
        Refused{"unknown_option", {"info", "--verbose", "a"}, "unknown option '--verbose'"},
        Refused{"unknown_option_escaped", {"info", "--\x1b[2J", "a"}, "unknown option '--\\x1b[2J'"},
        Refused{"a_switch_with_a_value", {"info", "--json=yes", "a"}, "unknown option '--json=yes'"},
        Refused{"password_in_argv", {"info", "--password=secret", "a"}, "never taken from the command line"},
        Refused{"password_option_alone", {"info", "--password", "a"}, "never taken from the command line"},
        Refused{"two_sources", {"info", "--password-stdin", "--no-password", "a"},
                "choose one of --password-stdin, --password-file, "},
        Refused{"password_file_without_name", {"info", "a", "--password-file"}, "option '--password-file' needs a file name"},
        Refused{"password_file_empty_name", {"info", "--password-file=", "a"}, "needs a file name"},
        Refused{"no_source_without_terminal", {"info", "a"},
                "standard input is not a terminal, so the password cannot be asked for; use --password-stdin, "
                "--password-file FILE, "},
        Refused{"password_env_without_a_name", {"info", "--password-env=", "a"},
                "option '--password-env' needs the name of an environment variable"},
        Refused{"password_env_with_a_value", {"info", "--password-env", "PW=secret", "a"},
                "needs the name of an environment variable, not 'PW=secret'"},
        Refused{"bundle_and_password_both_on_stdin", {"info", "--password-stdin", "-"}, stdin_holds_the_bundle},
        Refused{"bundle_on_stdin_password_asked", {"pem", "-", "out.pem"}, stdin_holds_the_bundle},
        Refused{"max_seconds_without_a_number", {"info", "--no-password", "a", "--max-seconds"},
                "option '--max-seconds' needs a whole number of seconds"},
        Refused{"max_seconds_negative", {"info", "--no-password", "--max-seconds", "-1", "a"},
                "option '--max-seconds' needs a whole number of seconds, not '-1'"},
        Refused{"max_seconds_a_fraction", {"info", "--no-password", "--max-seconds=0.5", "a"}, "not '0.5'"},
        // pem
        Refused{"pem_one_file", {"pem", "--no-password", "a"}, "'pem' takes an input and an output file"},
        Refused{"pem_json", {"pem", "--json", "--no-password", "a", "b"}, "--json goes with the info and audit commands"},
        Refused{"pem_compatible", {"pem", "--compatible", "--no-password", "a", "b"},
                "--compatible goes with the upgrade and pack commands"},
        // upgrade
        Refused{"upgrade_to_stdout", {"upgrade", "--no-password", "a", "-"},
                "'upgrade' writes a file; only 'pem' writes to standard output"},
        Refused{"upgrade_unknown_target", {"upgrade", "--no-password", "--target", "windows-2016", "a", "b"},
                "option '--target' needs targets among windows-legacy, windows, dotnet, java, java8, macos, ios, "
                "android, azure-app-service, aws-acm, fips and openssl3, not 'windows-2016'"},
        Refused{"upgrade_compatible_and_a_target", {"upgrade", "--no-password", "--compatible", "--target", "fips", "a",
                "b"}, "--compatible is --target windows-legacy: give one of them"},
        Refused{"pack_two_targets", {"pack", "--password-stdin", "--target", "java", "--target=fips", "o", "i"},
                "'pack' writes its file for one target; --target names 2"},
        Refused{"upgrade_key_password_file", {"upgrade", "--no-password", "--key-password-file", "k", "a", "b"},
                "--key-password-file goes with the pack command"},
        Refused{"upgrade_two_new_password_sources", {"upgrade", "--new-password", "--new-password-file", "n", "a", "b"},
                "choose one of --new-password and --new-password-file"},
        Refused{"upgrade_new_password_in_argv", {"upgrade", "--no-password", "--new-password=x", "a", "b"},
                "the new password is never taken from the command line; use --new-password-file"},
        Refused{"upgrade_new_password_file_without_name", {"upgrade", "--no-password", "a", "b", "--new-password-file"},
                "needs a file name"},
        Refused{"upgrade_new_password_prompt_without_terminal", {"upgrade", "--password-stdin", "--new-password", "a", "b"},
                "standard input is not a terminal, so the new password cannot be asked for; use --new-password-file FILE"},
        // info
        Refused{"info_two_files", {"info", "--no-password", "a", "b"}, "'info' takes one input file"},
        // split
        Refused{"split_one_file", {"split", "--no-password", "a"}, "'split' takes an input file and a folder"},
        Refused{"split_to_stdout", {"split", "--no-password", "a", "-"},
                "'split' writes files into a folder, not to standard output"},
        // pack
        Refused{"pack_without_an_input", {"pack", "--password-stdin", "out.pfx"},
                "'pack' takes an output file and at least one input file"},
        Refused{"pack_to_stdout", {"pack", "--password-stdin", "-", "in.pem"}, "'pack' writes a file"},
        Refused{"pack_without_a_password", {"pack", "--no-password", "o", "i"},
                "the new bundle is protected with a password, so --no-password does not go with 'pack'"},
        Refused{"pack_without_terminal", {"pack", "o", "i"},
                "the password cannot be asked for; use --password-stdin, --password-file FILE"},
        Refused{"pack_new_password", {"pack", "--password-stdin", "--new-password-file", "n", "o", "i"},
                "--new-password and --new-password-file go with the upgrade command"},
        Refused{"pack_in_place", {"pack", "--in-place", "--password-stdin", "o", "i"},
                "--in-place goes with the upgrade command"},
        // audit
        Refused{"audit_nothing_to_audit", {"audit", "--no-password"}, "'audit' takes at least one file or folder"},
        Refused{"audit_only_weak", {"audit", "--only-weak", "tree"},
                "--only-weak goes with the upgrade --in-place command"},
        // upgrade --in-place
        Refused{"in_place_without_a_file", {"upgrade", "--in-place", "--password-stdin"},
                "'upgrade --in-place' takes at least one file"},
        Refused{"in_place_two_backup_choices",
                {"upgrade", "--in-place", "--no-backup", "--backup-suffix", ".old", "--password-stdin", "a"},
                "choose one of --backup-suffix and --no-backup"},
        Refused{"in_place_empty_suffix", {"upgrade", "--in-place", "--backup-suffix=", "--password-stdin", "a"},
                "needs a suffix"},
        Refused{"audit_unknown_target", {"audit", "--target", "java,iis", "tree"},
                "option '--target' needs targets among windows-legacy, windows, dotnet, java, java8, macos, ios, "
                "android, azure-app-service, aws-acm, fips and openssl3, not 'iis'"},
        Refused{"info_empty_target", {"info", "--no-password", "--target", "java,", "in.pfx"},
                "option '--target' needs targets among"},
        Refused{"split_unknown_layout", {"split", "--layout", "iis", "--password-stdin", "a", "d"},
                "option '--layout' needs one of nginx, apache, haproxy, kubernetes or aws-acm, not 'iis'"},
        Refused{"in_place_prompt_without_terminal", {"upgrade", "--in-place", "a"},
                "the password cannot be asked for"},
        Refused{"pack_key_password_in_argv", {"pack", "--password-stdin", "--key-password", "x", "o", "i"},
                "the key password is never taken from the command line; use --key-password-file"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });
// clang-format on

// Asked for help or the version, the program gives it, whatever else the line holds after it; after a command,
// the help is that command's.
TEST(CommandLine, HelpAndVersionEndTheReading)
{
    // `--bogus-later` would be a usage error by itself. The `-h` before it must win, which shows
    // that reading stops at the first request for help.
    EXPECT_THAT(parse({"pem", "-h", "--bogus-later"}),
                VariantWith<ShowHelp>(testing::Field(&ShowHelp::command, "pem")));
    // Help asked for before any command is the program's own, shown by an empty command name. The
    // word `pem` after it is not read, so it does not select that command's help.
    EXPECT_THAT(parse({"--help", "pem", "--bogus"}), VariantWith<ShowHelp>(testing::Field(&ShowHelp::command, "")));
    // An unknown command does not stop the help from being given. As there is no help for
    // `export`, the program's help is shown instead of an error.
    EXPECT_THAT(parse({"export", "--help"}), VariantWith<ShowHelp>(testing::Field(&ShowHelp::command, "")));
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"info", "--version"})));
    // The order matters the other way too: an unknown option met before `--help` is reported, and
    // the request for help after it is not reached.
    EXPECT_TRUE(std::holds_alternative<UsageError>(parse({"--bogus", "--help"})));
}

// The options a help names: words that start with one or two dashes and a letter.
std::set<std::string> options_named_in(const std::string& help)
{
    // The first group demands the start of the text or a character that is neither a letter, a
    // digit nor a dash. This keeps the inside of hyphenated words out: `windows-legacy` does not
    // yield `-legacy`. The second group is the option itself and ends at the first character that
    // is not a lower-case letter or a dash, so `--password-file=pw.txt` yields `--password-file`.
    static const std::regex option("(^|[^A-Za-z0-9-])(--?[a-zA-Z][a-z-]*)");
    std::set<std::string> names;
    // Takes the second group only, since the whole match may begin with the blank or bracket
    // before the option. The set folds repeated mentions into one, which lets callers compare it
    // directly with the declared names.
    for (auto match = std::sregex_iterator(help.begin(), help.end(), option); match != std::sregex_iterator(); ++match)
        names.insert((*match)[2]);
    return names;
}

// The width of the help's widest line, which must fit a terminal of 80 columns.
std::size_t widest_line(const std::string& help)
{
    // Stays 0 for an empty text. Widths are counted in bytes, so a character outside ASCII would
    // count for more than the one column it usually fills.
    std::size_t widest = 0;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);)
        widest = std::max(widest, line.size());
    return widest;
}

// A command line of `command` with its arguments and `option` among them, as the declarations describe it.
std::vector<std::string> line_with(const CommandDeclaration& command, const OptionDeclaration* option)
{
    // The words come out in a fixed order: the command, the option that selects its form if it has
    // one, the option under test with its value, then the arguments. For the in-place form this
    // begins `upgrade --in-place`.
    std::vector<std::string> words{std::string(command.name)};
    if (command.form != nullptr)
        words.emplace_back(command.form->name);
    // Each kind of value gets a sample the parser accepts and that differs from the default,
    // because the caller expects the result to change. A kind with no branch here adds no word,
    // which is right for a switch. A new kind that does take a value needs its own branch, or the
    // option would swallow the first argument as its value.
    if (option != nullptr) {
        words.emplace_back(option->name);
        if (option->value == ValueKind::file)
            words.emplace_back("value.txt");
        else if (option->value == ValueKind::seconds || option->value == ValueKind::days)
            words.emplace_back("7");
        else if (option->value == ValueKind::suffix)
            words.emplace_back(".old");
        else if (option->value == ValueKind::layout)
            words.emplace_back("haproxy");
        else if (option->value == ValueKind::name)
            words.emplace_back("web-alias");
        else if (option->value == ValueKind::descriptor)
            words.emplace_back("3");
        else if (option->value == ValueKind::variable)
            words.emplace_back("PFX_PASSWORD");
        else if (option->value == ValueKind::targets)
            words.emplace_back("java");
    }
    // The declared placeholder names serve as the file names themselves. Parsing only records
    // them, so no such file needs to exist.
    for (const ArgumentDeclaration& argument : command.arguments)
        words.emplace_back(argument.name);
    return words;
}

// Each command's help names exactly the options the command takes (and --help and --version), the program's help
// names every option, and each option parses with the commands that take it, changes what they are asked, and
// is refused by the others. All of it from the declarations, so that the help and the parser cannot drift apart.
TEST(CommandDeclarations, TheHelpNamesWhatParses)
{
    // Called without a command, `help_text` gives the program's help, which has to name the
    // options of all commands together.
    const std::set<std::string> in_program_help = options_named_in(help_text());
    std::set<std::string> declared;
    for (const OptionDeclaration* option : declared_options()) {
        declared.insert(std::string(option->name));
        if (!option->short_name.empty())
            declared.insert(std::string(option->short_name));
    }
    // Equality of the two sets checks both directions: an option declared but left out of the help
    // fails, and so does one the help mentions but no declaration holds, for instance after a
    // rename.
    EXPECT_EQ(in_program_help, declared);
    EXPECT_LE(widest_line(help_text()), 79u);

    // A command's help shows each of its forms ("upgrade" and "upgrade --in-place"): what they take together.
    std::map<std::string, std::set<std::string>> taken_by_name;
    // Walks forms, not names: the two forms of upgrade are separate declarations sharing one name.
    // What each takes is gathered under that name and compared with the help after the loop.
    for (const CommandDeclaration& command : declared_commands()) {
        SCOPED_TRACE(command.title());
        EXPECT_THAT(help_text(), HasSubstr(command.title() + " " + std::string(command.arguments[0].name)));
        // The baseline: the command with its arguments and no option. It is parsed as on a
        // terminal, because without a password option the parser would otherwise refuse it.
        const ParsedCommandLine plain = parse(line_with(command, nullptr), true);
        // An ASSERT and not an EXPECT, as the `std::get` after it would throw on any other
        // alternative. A failure here ends the whole test, so later commands are not checked until
        // this one parses.
        ASSERT_TRUE(std::holds_alternative<Invocation>(plain));
        // `blank` holds the alternative of Invocation that belongs to this declaration. Comparing
        // indexes checks that the line was read as this form, without comparing the fields.
        EXPECT_EQ(std::get<Invocation>(plain).index(), command.blank.index());
        // Options are compared by address, not by name, so a use must point at the very object in
        // the declared list. The calls to `declared_options()` must also all give the same
        // underlying sequence, or their iterators could not be compared.
        for (const OptionUse& use : command.options) {
            EXPECT_NE(std::find(declared_options().begin(), declared_options().end(), use.option),
                      declared_options().end())
                << use.option->name << " is taken but not declared";
        }
        std::set<std::string>& taken = taken_by_name[std::string(command.name)];
        // These are expected in every command's help without being gathered from its declared
        // uses. The loop below skips options that are answered at once and does not record those
        // marked `every_command`, so a further option of either sort has to be added to this list.
        taken.insert({"-h", "--help", "-V", "--version", "-q", "--quiet"});
        for (const OptionDeclaration* option : declared_options()) {
            // An option that the program answers directly ends the reading, so it gives no
            // Invocation to compare with the baseline.
            if (option->answer != Answer::none)
                continue;
            SCOPED_TRACE(option->name);
            // True for an option such as `--in-place` that turns one form of this command into
            // another. It fits neither check below: given to plain upgrade it is not refused, yet
            // the result is a different command. It is therefore only recorded as an option the
            // command's help must name.
            const bool chooses_a_form = std::any_of(
                declared_commands().begin(), declared_commands().end(),
                [&](const CommandDeclaration& other) { return other.name == command.name && other.form == option; });
            if (chooses_a_form) {
                taken.insert(std::string(option->name));
                continue;
            }
            // Must parse with each command, but is not required to change the Invocation, so there
            // is no comparison with the baseline here.
            if (option->every_command) {
                EXPECT_TRUE(std::holds_alternative<Invocation>(parse(line_with(command, option), true)));
                continue;
            }
            const ParsedCommandLine parsed = parse(line_with(command, option), true);
            // `use_of` gives null when the command does not declare the option, which decides
            // whether the line just parsed should have succeeded or been refused.
            if (command.use_of(*option) != nullptr) {
                taken.insert(std::string(option->name));
                ASSERT_TRUE(std::holds_alternative<Invocation>(parsed));
                // Catches an option that is accepted and then dropped. For info, adding `--json`
                // must turn `json` from false to true, so the result can no longer equal the
                // baseline.
                EXPECT_NE(std::get<Invocation>(parsed), std::get<Invocation>(plain));
            } else {
                // The refusal has to come from the parser: pem given `--json` is an error, not a
                // line with the switch ignored.
                EXPECT_TRUE(std::holds_alternative<UsageError>(parsed));
            }
        }
        EXPECT_LE(widest_line(help_text(command.name)), 79u);
        EXPECT_THAT(help_text(command.name),
                    testing::StartsWith("Usage: pfx-converter-cli " + std::string(command.name)));
        // The help is looked up by name, but each form's own usage line must be in it. The check
        // above covers just the start of the text, which shows one form.
        EXPECT_THAT(help_text(command.name), HasSubstr("Usage: pfx-converter-cli " + command.title() + " "));
    }
    // Has to wait until the loop is done. While only the first form of upgrade had been visited,
    // the set would still lack the options that the in-place form alone takes, and the comparison
    // would fail.
    for (const auto& [name, taken] : taken_by_name)
        EXPECT_EQ(options_named_in(help_text(name)), taken) << name;
}

// Every example the help shows is a command line the parser takes, as the command it illustrates.
TEST(CommandDeclarations, TheExamplesParse)
{
    for (std::size_t index = 0; index < declared_commands().size(); ++index) {
        const CommandDeclaration& command = declared_commands()[index];
        for (const Example& example : command.examples) {
            SCOPED_TRACE(example.arguments);
            // Parsed as on a terminal, so an example may leave out the password options and rely
            // on the prompt.
            const ParsedCommandLine parsed = parse(words_of(example.arguments), true);
            // Also guards the call to `back()` below: an empty example gives no words, the parser
            // refuses that with "missing command", and the test ends before taking the last
            // element of an empty vector.
            ASSERT_TRUE(std::holds_alternative<Invocation>(parsed));
            // Tells the forms apart as well as the commands: an in-place example listed under
            // plain upgrade would parse, but with another index.
            EXPECT_EQ(std::get<Invocation>(parsed).index(), command.blank.index());
            // Looks in the program's help for the example's last word only, since the full line
            // may be broken or laid out differently there.
            EXPECT_THAT(help_text(), HasSubstr(std::string(words_of(example.arguments).back())));
        }
    }
}

// The help's numbers are the program's: the upgrade's iterations, the compatible protection's, the longest
// password.
TEST(CommandDeclarations, TheHelpTakesItsNumbersFromTheProgram)
{
    // The help is wrapped to the terminal's width, so any phrase may be split by a newline and
    // indentation. Folding each run of white space into one blank lets the searches below ignore
    // where the lines break.
    const std::string help = std::regex_replace(help_text(), std::regex("\\s+"), " ");
    // The expected text is built from the constant, so changing the iterations without the help
    // following fails here. The number is looked for as bare digits, without thousands separators.
    EXPECT_THAT(help, HasSubstr(std::to_string(strongest_protection.iterations) + " iterations each"));
    EXPECT_THAT(help, HasSubstr("SHA-1 MAC, " + std::to_string(compatible_protection.iterations) + " iterations"));
    EXPECT_THAT(help, HasSubstr("at most " + std::to_string(longest_password) + " bytes"));
}

// The README's list of findings and its table of targets are the program's tables, row for row, and the help
// names every finding and every target.
TEST(CommandDeclarations, TheReadmeAndTheHelpReadTheTablesOfRules)
{
#ifndef _WIN32
    // PFX_SOURCE_DIR is set by the build and must name the folder that holds the README. Binary
    // mode keeps the bytes as they are on disk.
    std::ifstream file(std::filesystem::path(PFX_SOURCE_DIR) / "README.md", std::ios::binary);
    // The extra parentheses around the first iterator keep this a variable definition; without
    // them the line would declare a function.
    const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that could not be opened reads as an empty string. Stopping here gives a clear
    // failure instead of two long mismatches against the tables.
    ASSERT_FALSE(readme.empty());
    // Searched for in the text as it stands, line breaks included, so the README must hold the
    // generated table exactly. After changing a rule, the table has to be copied into the README
    // again.
    EXPECT_THAT(readme, HasSubstr(readme_findings_table()));
    EXPECT_THAT(readme, HasSubstr(readme_targets_table()));
    // Its sentence on --only-weak names the findings an upgrade replaces, as the table marks them.
    std::vector<std::string> weak;
    // Keeps the order of the rules table, so the README sentence must list the names in that same
    // order, each in backquotes.
    for (const audit::FindingRule& rule : audit::finding_rules()) {
        if (rule.weak_protection)
            weak.push_back("`" + std::string(rule.name) + "`");
    }
    // The sentence built below needs at least two names to join with "or", and the README's
    // wording has to match it.
    ASSERT_GE(weak.size(), 2U);
    std::string names;
    // Puts nothing before the first name, " or " before the last and ", " before those between: a,
    // b and c become "a, b or c", and two names become "a or b". The last one is found by `index +
    // 1 == weak.size()`.
    for (std::size_t index = 0; index < weak.size(); ++index)
        names += (index == 0 ? "" : index + 1 == weak.size() ? " or " : ", ") + weak[index];
    // Unlike the tables, this is prose that may be wrapped anywhere, so white space is folded
    // before the search.
    EXPECT_THAT(std::regex_replace(readme, std::regex("\\s+"), " "),
                HasSubstr("`--only-weak` upgrades only bundles with " + names + " and leaves"));
#endif
    // The audit command's help is the one that must list the findings and targets. This part lies
    // outside the platform condition and needs no file, so it runs on Windows too.
    const std::string help = std::regex_replace(help_text("audit"), std::regex("\\s+"), " ");
    for (const audit::FindingRule& rule : audit::finding_rules())
        EXPECT_THAT(help, HasSubstr(std::string(rule.name))) << rule.name;
    for (const audit::TargetRule& rule : audit::target_rules())
        EXPECT_THAT(help, HasSubstr(std::string(rule.name))) << rule.name;
    // In a manual page a plain hyphen in a name may be typeset as another character, so it is
    // written `\-`. The search therefore expects the escaped form of `azure-app-service`.
    EXPECT_THAT(cli_man_page("1"), HasSubstr("azure\\-app\\-service"));
}

// The user's bound on work, given in whole seconds: work estimated at exactly the bound runs, a microsecond more
// is refused with the estimate, what costs the most, and the option to change.
TEST(MaxSeconds, RefusesWorkEstimatedBeyondItAndNothingElse)
{
    // The first member is in microseconds, so 10'000'000 is the ten seconds the bounds below are
    // set against.
    const WorkEstimate ten_seconds{10'000'000, 0, "3 key derivations of 1,000,000 iterations"};
    // An empty string means the work may run. With no bound given, no estimate is refused.
    EXPECT_EQ(refusal_beyond(std::nullopt, "opening the bundle", ten_seconds), "");
    EXPECT_EQ(refusal_beyond(10, "opening the bundle", ten_seconds), "");
    // Zero is a real bound and not a way to say "no limit": work estimated at nothing still passes
    // under it, while the rows below show a single microsecond being refused.
    EXPECT_EQ(refusal_beyond(0, "opening the bundle", {0, 0, ""}), "");

    // The estimate is rounded for reading, and the rows pin how: 25'400'000 microseconds become
    // "25 s", 2'460'000 become "2.5 s" with one decimal, and 300'000 become "300 ms". One
    // microsecond is shown as "1 ms", so a refusal does not claim that the work takes no time.
    const struct {
        // The decision uses this exact figure, not the rounded one: 10'000'001 is refused under a
        // bound of 10 even though the message then says "about 10 s".
        std::int64_t microseconds;
        std::int64_t max_seconds;
        // Matched as part of the message. The first row holds the full text with its advice; the
        // others check only the figures.
        std::string says;
        // clang-format off
    } refusals[] = {
        {10'000'001, 10, "opening the bundle would take about 10 s (what), more than --max-seconds 10 allows; "
                         "allow more with a larger --max-seconds, or leave it out to let the work run"},
        {25'400'000, 10, "opening the bundle would take about 25 s (what), more than --max-seconds 10 allows"},
        {2'460'000, 1, "would take about 2.5 s (what), more than --max-seconds 1 allows"},
        {300'000, 0, "would take about 300 ms (what), more than --max-seconds 0 allows"},
        {1, 0, "would take about 1 ms (what)"},
    };
    // clang-format on
    for (const auto& [microseconds, max_seconds, says] : refusals)
        EXPECT_THAT(refusal_beyond(max_seconds, "opening the bundle", {microseconds, 0, "what"}), HasSubstr(says));
}

// What a terminal would act on is written as an escape; text in any script is kept.
TEST(Printable, EscapesWhatATerminalWouldActOn)
{
    const struct {
        // A `std::string`, so that a case can contain a NUL: `"nul\0byte"` is given with its
        // length of 8, as the plain constructor would stop after three characters. Some literals
        // are split in two because a hex escape takes in every hex digit after it; `\x9B` followed
        // directly by `31m` would be read as one longer escape.
        std::string text;
        // The backslashes are doubled in the source, so the expected text holds a visible
        // backslash followed by the digits, not the character itself.
        std::string shown;
        // clang-format off
    } cases[] = {
        {"plain name", "plain name"},
        {"T\xC3\xABst \xE2\x82\xAC \xF0\x9F\x94\x91", "T\xC3\xABst \xE2\x82\xAC \xF0\x9F\x94\x91"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"line\nbreak\rreturn\ttab", "line\\x0abreak\\x0dreturn\\x09tab"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xC2\x9B" "31m", "c1 \\u009b31m"},
        {"bidi \xE2\x80\xAE" "cod.exe", "bidi \\u202ecod.exe"},
        {"bad \xFF\xC3", "bad \\xff\\xc3"},
        {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
        {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
    };
    // clang-format on
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(printable(text), shown);
    EXPECT_EQ(printable_json("{\"a\": \"\\u001b \xC2\x9B \xC3\xAB\"}\n"), "{\"a\": \"\\u001b \\u009b \xC3\xAB\"}\n");
}

}  // namespace
}  // namespace pfx::cli
