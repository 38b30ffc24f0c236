// A program run on a terminal of its own: a pseudo-terminal whose other end the test holds, as a user at a shell
// runs it. POSIX only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace pfx::test {

class PseudoTerminal {
public:
    // Opens the pseudo-terminal; throws std::runtime_error when there is none.
    PseudoTerminal();
    // Kills the program if it still runs.
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Starts `program` with the terminal as its standard input, output and error. Returns false when it could not.
    bool start(const std::string& program, const std::vector<std::string>& arguments);

    bool echo_is_on() const;
    // Waits, ten seconds at most, until the program shows `prompt` (after what it showed before) with echo off,
    // as it does to ask for a password. Returns false when it did not.
    bool wait_for_prompt(const std::string& prompt = {});
    // Waits, ten seconds at most, until the program shows `text` (after what it showed before), echo on or off.
    // Returns false when it did not.
    bool wait_for_text(const std::string& text);
    void type(const std::string& text) const;
    // Waits for the program to end, thirty seconds at most (then it is killed); returns its wait status.
    int wait_for_end();
    pid_t child() const { return child_; }

    // Everything the terminal has shown so far: what the program wrote and what the terminal echoed.
    const std::string& screen();

private:
    bool wait_for(const std::string& text, bool echo_off);

    int master_ = -1;
    int terminal_ = -1;
    pid_t child_ = -1;
    std::string screen_;
    std::size_t seen_ = 0;  // where the next prompt is looked for
};

// Runs `program` on a pseudo-terminal, typing each answer once its prompt shows. Returns the exit code (-1 when
// it did not exit) and the screen.
struct TerminalRun {
    int exit_code = -1;
    std::string screen;
};
TerminalRun run_on_terminal(const std::string& program, const std::vector<std::string>& arguments,
                            const std::vector<std::pair<std::string, std::string>>& answers);

}  // namespace pfx::test
