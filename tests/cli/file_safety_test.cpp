// The command line with hostile paths, password files and terminals, run as a user or a script runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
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
