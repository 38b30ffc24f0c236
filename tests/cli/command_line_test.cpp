// The command line read into what the user asked for, and text from a bundle made safe for a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_line.h"
#include "printable.h"

namespace pfx::cli {
namespace {

using testing::HasSubstr;
using testing::VariantWith;

ParsedCommandLine parse(const std::vector<std::string>& words, bool terminal = false)
{
    std::vector<Argument> arguments;
    for (const std::string& word : words)
        arguments.push_back(std::filesystem::path(word).native());
    return parse_command_line(arguments, terminal);
}

// What the options of split, pack and upgrade's new password set; the other commands leave them as they are.
struct JobOptions {
    std::vector<std::string> inputs = {};
    NewPassword new_password = NewPassword::same;
    std::string new_password_file = {};
    std::string key_password_file = {};
    bool compatible = false;
};

struct Accepted {
    const char* name;
    std::vector<std::string> words;
    bool terminal;
    Command command;
    std::string input;
    std::string output;
    PasswordSource source;
    std::string password_file;
    bool json;
    bool to_stdout;
    JobOptions job = {};
};

void PrintTo(const Accepted& accepted, std::ostream* os)
{
    *os << accepted.name;
}

class CommandLineAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(CommandLineAccepts, WhatTheUserAskedFor)
{
    const Accepted& expected = GetParam();
    const ParsedCommandLine parsed = parse(expected.words, expected.terminal);
    ASSERT_TRUE(std::holds_alternative<Invocation>(parsed));
    const Invocation& invocation = std::get<Invocation>(parsed);
    EXPECT_EQ(invocation.command, expected.command);
    EXPECT_EQ(invocation.input, std::filesystem::path(expected.input));
    EXPECT_EQ(invocation.output, std::filesystem::path(expected.output));
    EXPECT_EQ(invocation.password_source, expected.source);
    EXPECT_EQ(invocation.password_file, std::filesystem::path(expected.password_file));
    EXPECT_EQ(invocation.json, expected.json);
    EXPECT_EQ(invocation.output_is_stdout, expected.to_stdout);
    EXPECT_EQ(invocation.inputs,
              std::vector<std::filesystem::path>(expected.job.inputs.begin(), expected.job.inputs.end()));
    EXPECT_EQ(invocation.new_password, expected.job.new_password);
    EXPECT_EQ(invocation.new_password_file, std::filesystem::path(expected.job.new_password_file));
    EXPECT_EQ(invocation.key_password_file, std::filesystem::path(expected.job.key_password_file));
    EXPECT_EQ(invocation.compatible, expected.job.compatible);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineAccepts,
    testing::Values(
        Accepted{"prompt_on_a_terminal", {"pem", "in.pfx", "out.pem"}, true, Command::pem, "in.pfx", "out.pem",
                 PasswordSource::prompt, "", false, false},
        Accepted{"options_after_the_files", {"upgrade", "in.p12", "out.pfx", "--password-stdin"}, false,
                 Command::upgrade, "in.p12", "out.pfx", PasswordSource::stdin_line, "", false, false},
        Accepted{"password_file_apart", {"--password-file", "pw.txt", "info", "in.pfx"}, false, Command::info,
                 "in.pfx", "", PasswordSource::file_line, "pw.txt", false, false},
        Accepted{"password_file_joined", {"info", "--password-file=pw.txt", "--json", "in.pfx"}, false,
                 Command::info, "in.pfx", "", PasswordSource::file_line, "pw.txt", true, false},
        Accepted{"dash_is_standard_output", {"pem", "--no-password", "in.pfx", "-"}, false, Command::pem, "in.pfx",
                 "-", PasswordSource::none, "", false, true},
        Accepted{"double_dash_ends_options", {"--no-password", "pem", "--", "--in.pfx", "-out.pem"}, false,
                 Command::pem, "--in.pfx", "-out.pem", PasswordSource::none, "", false, false},
        Accepted{"same_source_twice", {"info", "--no-password", "--no-password", "in.pfx"}, false, Command::info,
                 "in.pfx", "", PasswordSource::none, "", false, false},
        Accepted{"split_into_a_folder", {"split", "--password-stdin", "in.pfx", "site"}, false, Command::split,
                 "in.pfx", "site", PasswordSource::stdin_line, "", false, false},
        Accepted{"pack_output_first_then_inputs", {"pack", "--password-file", "pw.txt", "out.pfx", "key.pem", "full.pem"},
                 false, Command::pack, "", "out.pfx", PasswordSource::file_line, "pw.txt", false, false,
                 {{"key.pem", "full.pem"}}},
        Accepted{"pack_with_a_key_password_file_compatible",
                 {"pack", "--compatible", "--key-password-file=kp.txt", "--password-stdin", "out.pfx", "in.pem"}, false,
                 Command::pack, "", "out.pfx", PasswordSource::stdin_line, "", false, false,
                 {{"in.pem"}, NewPassword::same, "", "kp.txt", true}},
        Accepted{"upgrade_to_a_new_password_file",
                 {"upgrade", "--password-stdin", "--new-password-file", "new.txt", "in.pfx", "out.pfx"}, false,
                 Command::upgrade, "in.pfx", "out.pfx", PasswordSource::stdin_line, "", false, false,
                 {{}, NewPassword::file_line, "new.txt"}},
        Accepted{"upgrade_compatible_to_a_new_password_at_the_prompt",
                 {"upgrade", "in.pfx", "--new-password", "out.pfx", "--compatible"}, true, Command::upgrade, "in.pfx",
                 "out.pfx", PasswordSource::prompt, "", false, false, {{}, NewPassword::prompt, "", "", true}}),
    [](const testing::TestParamInfo<Accepted>& info) { return std::string(info.param.name); });
// clang-format on

struct Refused {
    const char* name;
    std::vector<std::string> words;
    const char* says;
};

void PrintTo(const Refused& refused, std::ostream* os)
{
    *os << refused.name;
}

class CommandLineRefuses : public testing::TestWithParam<Refused> {};

TEST_P(CommandLineRefuses, SayingWhy)
{
    const Refused& refused = GetParam();
    EXPECT_THAT(parse(refused.words),
                VariantWith<UsageError>(testing::Field(&UsageError::message, HasSubstr(refused.says))));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineRefuses,
    testing::Values(
        Refused{"nothing", {}, "missing command"},
        Refused{"unknown_command", {"export", "a", "b"}, "unknown command 'export'"},
        Refused{"unknown_option", {"info", "--verbose", "a"}, "unknown option '--verbose'"},
        Refused{"password_in_argv", {"info", "--password=secret", "a"}, "never taken from the command line"},
        Refused{"password_option_alone", {"info", "--password", "a"}, "never taken from the command line"},
        Refused{"two_sources", {"info", "--password-stdin", "--no-password", "a"}, "choose one of"},
        Refused{"password_file_without_name", {"info", "a", "--password-file"}, "needs a file name"},
        Refused{"password_file_empty_name", {"info", "--password-file=", "a"}, "needs a file name"},
        Refused{"json_with_pem", {"pem", "--json", "--no-password", "a", "b"}, "--json goes with the info command"},
        Refused{"upgrade_to_stdout", {"upgrade", "--no-password", "a", "-"}, "'upgrade' writes a file"},
        Refused{"too_few_files", {"pem", "--no-password", "a"}, "'pem' takes an input and an output file"},
        Refused{"too_many_files", {"info", "--no-password", "a", "b"}, "'info' takes one input file"},
        Refused{"no_source_without_terminal", {"info", "a"}, "standard input is not a terminal"},
        Refused{"split_one_file", {"split", "--no-password", "a"}, "'split' takes an input file and a folder"},
        Refused{"split_to_stdout", {"split", "--no-password", "a", "-"}, "'split' writes files into a folder"},
        Refused{"pack_without_an_input", {"pack", "--password-stdin", "out.pfx"}, "at least one input file"},
        Refused{"pack_to_stdout", {"pack", "--password-stdin", "-", "in.pem"}, "'pack' writes a file"},
        Refused{"pack_without_a_password", {"pack", "--no-password", "o", "i"}, "--no-password does not go with 'pack'"},
        Refused{"pack_without_terminal", {"pack", "o", "i"}, "use --password-stdin or --password-file FILE"},
        Refused{"compatible_with_pem", {"pem", "--compatible", "--no-password", "a", "b"}, "--compatible goes with"},
        Refused{"new_password_with_pack", {"pack", "--password-stdin", "--new-password-file", "n", "o", "i"},
                "go with the upgrade command"},
        Refused{"key_password_file_with_upgrade", {"upgrade", "--no-password", "--key-password-file", "k", "a", "b"},
                "--key-password-file goes with the pack command"},
        Refused{"two_new_password_sources", {"upgrade", "--new-password", "--new-password-file", "n", "a", "b"},
                "choose one of --new-password and --new-password-file"},
        Refused{"new_password_in_argv", {"upgrade", "--no-password", "--new-password=x", "a", "b"},
                "the new password is never taken from the command line; use --new-password-file"},
        Refused{"key_password_in_argv", {"pack", "--password-stdin", "--key-password", "x", "o", "i"},
                "the key password is never taken from the command line; use --key-password-file"},
        Refused{"new_password_file_without_name", {"upgrade", "--no-password", "a", "b", "--new-password-file"},
                "needs a file name"},
        Refused{"new_password_prompt_without_terminal", {"upgrade", "--password-stdin", "--new-password", "a", "b"},
                "the new password cannot be asked for"}),
    [](const testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });
// clang-format on

// Asked for help or the version, the program gives it, whatever else the line holds after it.
TEST(CommandLine, HelpAndVersionEndTheReading)
{
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"pem", "-h", "--bogus-later"})));
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"--help", "--bogus"})));
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"info", "--version"})));
}

// What a terminal would act on is written as an escape; text in any script is kept.
TEST(Printable, EscapesWhatATerminalWouldActOn)
{
    const struct {
        std::string text;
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
