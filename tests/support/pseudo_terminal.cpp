/*
 * Runs a program on a pseudo-terminal and plays the user at it: the child gets the terminal end,
 * while the test reads and types at the master end. Output piles up in screen_, and seen_ marks
 * how far successful waits have matched. child_ is -1 when there is nothing to kill or reap.
 * run_on_terminal shows the order of calls: start, wait and type in turn, wait for the end, read
 * the screen.
 */
#include "pseudo_terminal.h"

#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace pfx::test {

PseudoTerminal::PseudoTerminal()
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("no pseudo-terminal");
    terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (terminal_ < 0)
        throw std::runtime_error("the pseudo-terminal's other end does not open");
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal()
{
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    if (terminal_ >= 0)
        ::close(terminal_);
    ::close(master_);
}

bool PseudoTerminal::start(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into texts, so texts must be complete before this loop: a later insertion could
    // move the strings.
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_adddup2(&actions, terminal_, fd);
    // In a process group of its own, as a shell with job control starts a job: the system ignores stop signals
    // (Ctrl-Z) sent to a group without a parent outside it in the same session, and this one has the test.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const int spawned = ::posix_spawn(&child_, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        child_ = -1;
    return spawned == 0;
}

bool PseudoTerminal::echo_is_on() const
{
    termios settings{};
    ::tcgetattr(terminal_, &settings);
    return (settings.c_lflag & ECHO) != 0;
}

bool PseudoTerminal::wait_for_prompt(const std::string& prompt)
{
    return wait_for(prompt, true);
}

bool PseudoTerminal::wait_for_text(const std::string& text)
{
    return wait_for(text, false);
}

bool PseudoTerminal::wait_for(const std::string& text, bool echo_off)
{
    for (int tries = 0; tries < 1000; ++tries) {
        screen();
        const std::size_t found = screen_.find(text, seen_);
        // A program may print its prompt before it turns echo off, so a match with echo still on
        // is tried again without moving seen_. With "Password: " found at 0, seen_ becomes 10, and
        // the next wait cannot match the same prompt. An empty text matches at seen_ itself, which
        // leaves only the echo to wait for.
        if (found != std::string::npos && (!echo_off || !echo_is_on())) {
            seen_ = found + text.size();
            return true;
        }
        ::usleep(10'000);
    }
    return false;
}

void PseudoTerminal::type(const std::string& text) const
{
    if (::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("could not type on the pseudo-terminal");
}

int PseudoTerminal::wait_for_end()
{
    int status = 0;
    for (int tries = 0; tries < 3000 && ::waitpid(child_, &status, WNOHANG) == 0; ++tries)
        ::usleep(10'000);
    // If the loop already reaped the child, this call returns -1, not 0, and status stays as the
    // loop left it. A 0 means the child still runs after 3000 tries of 10 ms.
    if (::waitpid(child_, &status, WNOHANG) == 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, &status, 0);
    }
    // A reaped process ID can be reused, so the destructor must not signal it.
    child_ = -1;
    return status;
}

const std::string& PseudoTerminal::screen()
{
    char buffer[4096];
    ssize_t got = 0;
    // The master is non-blocking: read fails when nothing is waiting, which ends the loop instead
    // of hanging.
    while ((got = ::read(master_, buffer, sizeof buffer)) > 0)
        screen_.append(buffer, static_cast<std::size_t>(got));
    return screen_;
}

TerminalRun run_on_terminal(const std::string& program, const std::vector<std::string>& arguments,
                            const std::vector<std::pair<std::string, std::string>>& answers)
{
    PseudoTerminal terminal;
    TerminalRun run;
    if (!terminal.start(program, arguments))
        return run;
    for (const auto& [prompt, answer] : answers) {
        if (!terminal.wait_for_prompt(prompt))
            break;
        terminal.type(answer);
    }
    const int status = terminal.wait_for_end();
    // A program ended by a signal, such as the SIGKILL after a timeout, has no exit code and gives
    // -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.screen = terminal.screen();
    return run;
}

}  // namespace pfx::test
