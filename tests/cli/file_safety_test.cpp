// The command line with hostile paths, password files and terminals, run as a user or a script runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "child_process.h"
#include "files/file_io.h"
#include "fixtures.h"
#ifndef _WIN32
#include "pseudo_terminal.h"
#endif

namespace pfx {
namespace {

using testing::HasSubstr;

// A bundle under password "secret" in a fresh folder, made once.
class FileSafety : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = new std::filesystem::path(test::temporary_directory());
        test::write_bytes(*folder / "bundle.pfx", test::make_bundle(test::key_and_chain().bundle()));
    }
    static void TearDownTestSuite() { delete folder; }

    static test::ProcessResult run_cli(const std::vector<std::filesystem::path>& arguments,
                                       const std::string& input = {})
    {
        return test::run_process(PFX_CLI_PATH, arguments, input);
    }

    static std::filesystem::path* folder;
};

std::filesystem::path* FileSafety::folder = nullptr;

// A fresh folder that holds a copy of the bundle as in.pfx.
std::filesystem::path folder_with_a_copy(const std::filesystem::path& bundle)
{
    const std::filesystem::path copy = test::temporary_directory();
    std::filesystem::copy_file(bundle, copy / "in.pfx");
    return copy;
}

// The arguments with "{dir}/" standing for `dir` in each.
std::vector<std::filesystem::path> in_folder(const std::vector<std::string>& arguments,
                                             const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> paths;
    for (const std::string& argument : arguments) {
        if (argument.starts_with("{dir}/"))
            paths.push_back(dir / std::filesystem::path(argument.substr(6)));
        else
            paths.emplace_back(argument);
    }
    return paths;
}

std::size_t entries_in(const std::filesystem::path& dir)
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

struct OverTheInput {
    const char* name;
    std::vector<std::string> arguments;  // "{dir}/in.pfx" is the bundle
    enum class Link { none, hard, symbolic } link;
    const char* link_name;  // a second name of in.pfx in the same folder, when `link` says so
    const char* message;    // what standard error says, in part
};

void PrintTo(const OverTheInput& over, std::ostream* os)
{
    *os << over.name;
}

class OutputOverTheInput : public FileSafety, public testing::WithParamInterface<OverTheInput> {};

// An output that is the input, by its name, another spelling or a link of either kind, is refused before the
// password is asked for: pem and split would replace the bundle with its key in the clear (or split would remove
// it as an old chain.pem), pack a PEM input with the bundle; upgrade points to the in-place upgrade. The bundle is
// left as it was and nothing else is written.
TEST_P(OutputOverTheInput, IsRefusedAndTheBundleKept)
{
    const OverTheInput& over = GetParam();
    const std::filesystem::path dir = folder_with_a_copy(*folder / "bundle.pfx");
    if (over.link == OverTheInput::Link::hard)
        std::filesystem::create_hard_link(dir / "in.pfx", dir / over.link_name);
    if (over.link == OverTheInput::Link::symbolic)
        std::filesystem::create_symlink("in.pfx", dir / over.link_name);
    const std::size_t entries = entries_in(dir);
    // No password on standard input: the refusal comes before it would be read.
    const test::ProcessResult result = run_cli(in_folder(over.arguments, dir));
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr(over.message));
    EXPECT_THAT(result.err, HasSubstr("nothing was written"));
    EXPECT_EQ(test::read_bytes(dir / "in.pfx"), test::read_bytes(*folder / "bundle.pfx"));
    EXPECT_EQ(entries_in(dir), entries);
}

using Link = OverTheInput::Link;
// clang-format off
const OverTheInput over_the_input[] = {
    {"pem_onto_itself", {"pem", "--password-stdin", "{dir}/in.pfx", "{dir}/in.pfx"}, Link::none, "",
     "in.pfx: Failed to save PEM: it is the input, which writing it would replace"},
    {"pem_onto_another_spelling", {"pem", "--password-stdin", "{dir}/in.pfx", "{dir}/./in.pfx"}, Link::none, "",
     "in.pfx\" under another name"},
    {"pem_onto_a_hard_link", {"pem", "--password-stdin", "{dir}/in.pfx", "{dir}/out.pem"}, Link::hard, "out.pem",
     "out.pem: Failed to save PEM: it is the input"},
    {"upgrade_onto_itself", {"upgrade", "--password-stdin", "{dir}/in.pfx", "{dir}/in.pfx"}, Link::none, "",
     "To replace a bundle with its upgrade, use 'upgrade --in-place FILE'."},
    {"split_where_cert_pem_is_the_bundle", {"split", "--password-stdin", "{dir}/in.pfx", "{dir}/"}, Link::hard,
     "cert.pem", "cert.pem: Failed to split: it is the input"},
    {"pack_onto_one_of_its_inputs", {"pack", "--password-stdin", "{dir}/out.pfx", "{dir}/in.pfx"}, Link::hard,
     "out.pfx", "out.pfx: Failed to save PFX v3: it is the input"},
#ifndef _WIN32
    {"pem_onto_a_symbolic_link", {"pem", "--password-stdin", "{dir}/in.pfx", "{dir}/out.pem"}, Link::symbolic,
     "out.pem", "out.pem: Failed to save PEM: it is the input"},
    {"split_where_chain_pem_links_to_the_bundle", {"split", "--password-stdin", "{dir}/in.pfx", "{dir}/"},
     Link::symbolic, "chain.pem", "chain.pem: Failed to split: it is the input"},
#endif
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, OutputOverTheInput, testing::ValuesIn(over_the_input),
                         [](const testing::TestParamInfo<OverTheInput>& info) { return std::string(info.param.name); });

// split writes its four files as one change: one that cannot be written (fullchain.pem is a folder) leaves every
// file of the earlier split as it was, and no temporary file; a web server reloaded meanwhile finds the old set.
TEST_F(FileSafety, SplitThatFailsLeavesTheEarlierSetWhole)
{
    const std::filesystem::path dir = folder_with_a_copy(*folder / "bundle.pfx");
    const std::filesystem::path site = dir / "site";
    std::filesystem::create_directory(site);
    for (const char* name : {"privkey.pem", "cert.pem", "chain.pem"})
        test::write_bytes(site / name, std::string("old ") + name);
    std::filesystem::create_directory(site / "fullchain.pem");
    const test::ProcessResult result = run_cli({"split", "--password-stdin", dir / "in.pfx", site}, "secret\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.err, HasSubstr("fullchain.pem"));
    EXPECT_THAT(result.err, HasSubstr("no file of the set was changed"));
    for (const char* name : {"privkey.pem", "cert.pem", "chain.pem"})
        EXPECT_EQ(test::read_bytes(site / name), std::string("old ") + name);
    EXPECT_EQ(entries_in(site), 4u);
}

// What the write noticed reaches the user after the success: a replaced file whose other hard links still hold
// the old key.
TEST_F(FileSafety, OtherHardLinksOfAReplacedFileAreNamed)
{
    const std::filesystem::path dir = folder_with_a_copy(*folder / "bundle.pfx");
    test::write_bytes(dir / "out.pem", "old key");
    std::filesystem::create_hard_link(dir / "out.pem", dir / "copy.pem");
    const test::ProcessResult result =
        run_cli({"pem", "--password-stdin", dir / "in.pfx", dir / "out.pem"}, "secret\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "Successfully converted to out.pem\nWarning: \"" + path_text(dir / "out.pem") +
                              "\" was replaced, but it had 1 other name (hard links), which still show the old "
                              "contents.\n");
    EXPECT_EQ(test::read_bytes(dir / "copy.pem"), "old key");

    std::filesystem::create_directory(dir / "site");
    test::write_bytes(dir / "site" / "privkey.pem", "old key");
    std::filesystem::create_hard_link(dir / "site" / "privkey.pem", dir / "privkey-copy.pem");
    const test::ProcessResult split = run_cli({"split", "--password-stdin", dir / "in.pfx", dir / "site"}, "secret\n");
    EXPECT_EQ(split.exit_code, 0) << split.err;
    EXPECT_THAT(split.err, HasSubstr("Warning: \"" + path_text(dir / "site" / "privkey.pem") + "\" was replaced"));
}

std::string utf16le(std::string_view ascii)
{
    std::string wide;
    for (const char character : ascii)
        wide += std::string{character, '\0'};
    return wide;
}

// A new password saved as UTF-16 (Notepad's "Unicode") would protect the bundle with the bytes before its first
// NUL; it is refused, named for what it is, and nothing is written.
TEST_F(FileSafety, NewPasswordFileInUtf16IsRefusedAndNothingWritten)
{
    const std::filesystem::path password_file = *folder / "new-password.txt";
    test::write_bytes(password_file, "\xFF\xFE" + utf16le("Correct-Horse-Battery-Staple\r\n"));
    const std::filesystem::path output = *folder / "upgraded.pfx";
    const test::ProcessResult result =
        run_cli({"upgrade", "--password-stdin", "--new-password-file", password_file, *folder / "bundle.pfx", output},
                "secret\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.err, HasSubstr("new-password.txt\" is UTF-16 (it starts with a UTF-16 byte-order mark)"));
    EXPECT_FALSE(path_exists(output));
}

#ifndef _WIN32

// /dev/stdout with standard output closed names no open descriptor: "Bad file descriptor", as a shell says, and
// nothing is created or renamed anywhere (before, a temporary file was renamed over the /dev/stdout link).
TEST_F(FileSafety, DevStdoutWithStandardOutputClosed)
{
    const auto entries = [] {
        return std::distance(std::filesystem::directory_iterator(*folder), std::filesystem::directory_iterator());
    };
    const auto before = entries();
    for (const std::string output : {"/dev/stdout", "-"}) {
        const test::ProcessResult result =
            test::run_process("/bin/sh",
                              {"-c", "exec \"$0\" \"$@\" >&-", PFX_CLI_PATH, "pem", "--password-stdin",
                               (*folder / "bundle.pfx").native(), output},
                              "secret\n");
        EXPECT_EQ(result.exit_code, 1) << output;
        EXPECT_THAT(result.err, HasSubstr("Bad file descriptor")) << output;
    }
    EXPECT_TRUE(std::filesystem::is_symlink("/dev/stdout"));
    EXPECT_EQ(entries(), before);
}

// File names reach every message escaped, as info escapes bundle text: a name with a line feed and a colour
// sequence neither breaks the line nor colours the terminal, in a success, a failure (the file layer's message
// quotes the path) and a refusal.
TEST_F(FileSafety, FileNamesInMessagesCannotActOnTheTerminal)
{
    const std::filesystem::path dir = folder_with_a_copy(*folder / "bundle.pfx");
    const std::string hostile = "out\n\x1b[31m.pem";
    const std::string shown = "out\\x0a\\x1b[31m.pem";
    std::filesystem::create_hard_link(dir / "in.pfx", dir / "in\x1b[31m.pem");
    struct Case {
        std::vector<std::filesystem::path> arguments;
        int exit_code;
        std::string message;
    };
    // clang-format off
    const Case cases[] = {
        {{"pem", "--password-stdin", dir / "in.pfx", dir / hostile}, 0, "Successfully converted to " + shown + "\n"},
        {{"pem", "--password-stdin", dir / "in.pfx", dir / hostile / "key.pem"}, 1,
         "pfx-converter-cli: " + dir.native() + "/" + shown + "/key.pem: Failed to save PEM: could not write \"" + dir.native() + "/" + shown + "/key.pem\": Not a directory\n"},
        {{"upgrade", "--password-stdin", dir / "in.pfx", dir / hostile / "new.pfx"}, 1,
         "pfx-converter-cli: " + dir.native() + "/" + shown + "/new.pfx: Failed to save PFX v3: could not write \"" + dir.native() + "/" + shown + "/new.pfx\": Not a directory\n"},
        {{"split", "--password-stdin", dir / "in.pfx", dir / "site\x1b[31m"}, 0,
         "Successfully split into " + dir.native() + "/site\\x1b[31m: privkey.pem, cert.pem, chain.pem, fullchain.pem\n"},
        {{"pem", "--password-stdin", dir / "in.pfx", dir / "in\x1b[31m.pem"}, 1,
         "pfx-converter-cli: " + dir.native() + "/in\\x1b[31m.pem: Failed to save PEM: it is the input \"" + dir.native() +
         "/in.pfx\" under another name (a link, a hard link or another spelling), which writing it would replace; "
         "nothing was written.\n"},
    };
    // clang-format on
    for (const Case& one : cases) {
        const test::ProcessResult result = run_cli(one.arguments, "secret\n");
        EXPECT_EQ(result.exit_code, one.exit_code) << result.err;
        EXPECT_EQ(result.err, one.message);
    }
}

// An ending signal while the progress line is shown clears it, and nothing is drawn after it: the shell's prompt
// comes on an empty line. The bundle is a FIFO that is held open but never written, so the work waits for as long
// as the test needs.
TEST_F(FileSafety, AnEndingSignalClearsTheProgressLine)
{
    const std::filesystem::path dir = test::temporary_directory();
    ASSERT_EQ(::mkfifo((dir / "waits.pfx").c_str(), 0600), 0);
    const int writer = ::open((dir / "waits.pfx").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    test::write_bytes(dir / "password.txt", "secret\n");
    test::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.start(
        PFX_CLI_PATH, {"info", "--password-file", (dir / "password.txt").native(), (dir / "waits.pfx").native()}));
    ASSERT_TRUE(terminal.wait_for_text("Opening the bundle: ")) << terminal.screen();
    ASSERT_EQ(::kill(terminal.child(), SIGTERM), 0);
    const int status = terminal.wait_for_end();
    ::close(writer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // The last drawing, then as many blanks as it had characters, between carriage returns, and nothing after.
    const std::string& screen = terminal.screen();
    const std::string last = screen.substr(screen.rfind("Opening the bundle: "));
    const std::size_t drawn = last.find('\r');
    ASSERT_NE(drawn, std::string::npos) << last;
    EXPECT_EQ(last.substr(drawn), "\r" + std::string(drawn, ' ') + "\r") << last;
}

// Ctrl-Z at the password prompt, then fg: while the program is stopped the terminal echoes again (the shell and
// whatever runs meanwhile need it); once continued, echo is off again and the prompt is shown anew.
TEST_F(FileSafety, StoppedAtThePromptTheTerminalEchoesOnlyWhileStopped)
{
    test::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.start(PFX_CLI_PATH, {"info", (*folder / "bundle.pfx").native()}));
    ASSERT_TRUE(terminal.wait_for_prompt("Password: "));
    ASSERT_EQ(::kill(terminal.child(), SIGTSTP), 0);
    int status = 0;
    for (int tries = 0; tries < 3000 && ::waitpid(terminal.child(), &status, WUNTRACED | WNOHANG) == 0; ++tries)
        ::usleep(10'000);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the program did not stop";
    EXPECT_TRUE(terminal.echo_is_on());

    ASSERT_EQ(::kill(terminal.child(), SIGCONT), 0);
    ASSERT_TRUE(terminal.wait_for_prompt("Password: ")) << "no prompt without echo after the program went on";
    terminal.type("secret\n");
    status = terminal.wait_for_end();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(terminal.echo_is_on());
    EXPECT_THAT(terminal.screen(), testing::Not(HasSubstr("secret")));
}

#endif

}  // namespace
}  // namespace pfx
