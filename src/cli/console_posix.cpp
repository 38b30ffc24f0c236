// Standard streams and the terminal on POSIX systems.
#include "console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "files/file_io.h"

namespace pfx::cli {

namespace {

// Reads into `buffer` from `fd` up to and including a line feed; returns the count.
std::size_t read_line(int fd, std::span<char> buffer, const char* source)
{
    std::size_t length = 0;
    while (length < buffer.size()) {
        const ssize_t got = ::read(fd, &buffer[length], 1);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw ConsoleError(std::string("could not read ") + source + ": " + system_error_text(errno));
        }
        if (got == 0)
            break;
        if (buffer[length++] == '\n')
            break;
    }
    return length;
}

// The terminal settings to put back if a signal ends the program while echo is off. A signal handler may only
// read them, so they are set before the handlers are installed and never changed while they are.
termios saved_terminal{};

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_terminal_and_end(int signal_number)
{
    // Both calls are async-signal-safe. The handler was installed with SA_RESETHAND, so the signal raised again
    // once this returns takes its default action and ends the program as it would have.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    ::raise(signal_number);
}

// Switches the terminal's echo off for the lifetime of the guard, and puts it back when the program is ended by
// a signal meanwhile: shells such as dash do not restore a terminal that their child left without echo.
class EchoOff {
public:
    EchoOff()
    {
        if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
            return;
        struct sigaction restore {};
        restore.sa_handler = restore_terminal_and_end;
        sigemptyset(&restore.sa_mask);
        restore.sa_flags = SA_RESETHAND;
        for (std::size_t index = 0; index < std::size(ending_signals); ++index)
            ::sigaction(ending_signals[index], &restore, &previous_[index]);
        termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    ~EchoOff()
    {
        if (active_)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        for (std::size_t index = 0; index < std::size(ending_signals); ++index)
            ::sigaction(ending_signals[index], &previous_[index], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_ = false;
    struct sigaction previous_[std::size(ending_signals)]{};
};

}  // namespace

bool stdin_is_terminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

bool stderr_is_terminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

std::size_t read_stdin_line(std::span<char> buffer)
{
    return read_line(STDIN_FILENO, buffer, "standard input");
}

std::size_t read_hidden_line(std::string_view prompt, std::span<char> buffer)
{
    write_stderr(prompt);
    std::size_t length = 0;
    {
        const EchoOff echo_off;
        length = read_line(STDIN_FILENO, buffer, "the terminal");
    }
    // The user's Enter was not echoed; end the prompt's line.
    write_stderr("\n");
    return length;
}

void write_stdout(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw ConsoleError("could not write to standard output: " + system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void write_stderr(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

namespace {
std::size_t progress_line_length = 0;
}  // namespace

void show_progress_line(std::string_view text)
{
    std::string line = "\r" + std::string(text);
    if (text.size() < progress_line_length)
        line += std::string(progress_line_length - text.size(), ' ');
    write_stderr(line);
    progress_line_length = text.size();
}

void clear_progress_line()
{
    if (progress_line_length == 0)
        return;
    write_stderr("\r" + std::string(progress_line_length, ' ') + "\r");
    progress_line_length = 0;
}

}  // namespace pfx::cli
