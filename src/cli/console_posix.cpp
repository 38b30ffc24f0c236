// Standard streams and the terminal on POSIX systems.
#include "console.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "files/ending_signals.h"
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

// What a signal handler needs to leave the terminal as it was. The handlers only read it: the terminal's settings
// are saved before echo_is_off is set, and the prompt before the handlers that show it again are installed.
termios saved_terminal{};
std::atomic<bool> echo_is_off{false};
std::string_view shown_prompt;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The progress line is drawn by one thread and cleared by another, or by an ending signal's handler on any thread:
// each takes the line in turn (idle -> busy -> idle), so that a clear never tears a drawing and no drawing comes
// after a clear it did not see. The handler takes it for good (ending, then ended) once the drawing under way is
// done, and no line is drawn after that. A thread holds the ending signals while the line is busy, so that a
// handler never waits for its own thread.
enum ProgressLineState : int { line_idle, line_busy, line_ending, line_ended };
std::atomic<int> progress_line_state{line_idle};
// The length of the progress line on standard error, 0 when none is shown; read and written by whoever holds the
// line.
std::size_t progress_line_length = 0;

// The signals that end a program by default and that a user or the system sends to stop it.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
// The signals that stop it for a while (Ctrl-Z, reading or writing the terminal from the background).
constexpr int stopping_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Writes all of `text` to standard error; async-signal-safe.
void write_to_stderr(const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Clears the progress line, when one is shown; async-signal-safe. The caller holds the line.
void clear_shown_progress_line()
{
    std::size_t length = std::exchange(progress_line_length, 0);
    if (length == 0)
        return;
    static constexpr char blanks[] = "                                                                ";
    write_to_stderr("\r", 1);
    for (; length > 0; length -= std::min(length, sizeof blanks - 1))
        write_to_stderr(blanks, std::min(length, sizeof blanks - 1));
    write_to_stderr("\r", 1);
}

// A pause of a millisecond while another thread finishes with the progress line; async-signal-safe.
void pause_briefly()
{
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
}

// Takes the progress line for good and clears it, once a drawing under way on another thread is done; another
// handler that came first is waited for until it has cleared the line. Async-signal-safe.
void clear_progress_line_for_good()
{
    for (;;) {
        int state = line_idle;
        if (progress_line_state.compare_exchange_strong(state, line_ending)) {
            clear_shown_progress_line();
            progress_line_state.store(line_ended);
            return;
        }
        if (state == line_ended)
            return;
        pause_briefly();
    }
}

// Holds the progress line for drawing or clearing, with the ending signals held on this thread meanwhile; holds
// nothing once an ending signal has taken the line.
class ProgressLineHeld {
public:
    ProgressLineHeld()
    {
        for (;;) {
            int state = line_idle;
            if (progress_line_state.compare_exchange_strong(state, line_busy)) {
                held_ = true;
                return;
            }
            if (state == line_ending || state == line_ended)
                return;
            pause_briefly();
        }
    }
    ~ProgressLineHeld()
    {
        if (held_)
            progress_line_state.store(line_idle);
    }
    ProgressLineHeld(const ProgressLineHeld&) = delete;
    ProgressLineHeld& operator=(const ProgressLineHeld&) = delete;

    explicit operator bool() const { return held_; }

private:
    const EndingSignalsHeld signals_held_;  // first, and so released last
    bool held_ = false;
};

extern "C" void end_on_signal(int signal_number)
{
    // Only async-signal-safe calls. The handler was installed with SA_RESETHAND, so the signal raised again once
    // this returns takes its default action and ends the program as it would have.
    discard_unfinished_outputs();
    clear_progress_line_for_good();
    if (echo_is_off.load())
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    ::raise(signal_number);
}

// Installs `handler` for `signal_number`, keeping the one before in `previous` when asked. A signal the program was
// started with ignored (nohup, a shell's background job) stays ignored.
void set_handler(int signal_number, void (*handler)(int), int flags, struct sigaction* previous)
{
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        if (previous != nullptr)
            *previous = current;
        return;
    }
    struct sigaction action {};
    action.sa_handler = handler;
    // None of the others interrupts a handler: each runs to its end, and an ending signal that came meanwhile
    // then ends the program.
    sigemptyset(&action.sa_mask);
    for (const int other : ending_signals)
        sigaddset(&action.sa_mask, other);
    for (const int other : stopping_signals)
        sigaddset(&action.sa_mask, other);
    action.sa_flags = flags;
    ::sigaction(signal_number, &action, previous);
}

// Set when a stop is asked for while a StopRequests lives.
std::atomic<bool> stop_requested{false};
// The signals a StopRequests takes, and the handling they had before.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction before_stop_requests[std::size(stop_signals)]{};

extern "C" void note_stop_request(int signal_number)
{
    // Only async-signal-safe calls: the next one ends the program, as it would have ended it before.
    stop_requested.store(true);
    set_handler(signal_number, end_on_signal, SA_RESETHAND, nullptr);
}

extern "C" void stop_at_prompt(int signal_number)
{
    const int saved_errno = errno;
    // Stopped with echo on, so that the shell and whatever runs meanwhile find the terminal as it was; what was
    // typed of the password so far is dropped rather than left for the next program to read.
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    struct sigaction ours {};
    set_handler(signal_number, SIG_DFL, 0, &ours);
    sigset_t this_one;
    sigemptyset(&this_one);
    sigaddset(&this_one, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &this_one, nullptr);
    ::raise(signal_number);  // the program stops here until it is continued (fg)
    ::sigaction(signal_number, &ours, nullptr);
    // Continued: echo off again, and the prompt again on a line of its own, since the shell wrote over it.
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    write_to_stderr("\n", 1);
    write_to_stderr(shown_prompt.data(), shown_prompt.size());
    errno = saved_errno;
}

// Switches the terminal's echo off for the lifetime of the guard. Meanwhile an ending signal puts it back before
// the program ends (shells such as dash do not restore a terminal that their child left without echo), and
// Ctrl-Z puts it back while the program is stopped and takes it away again, showing the prompt anew, once the
// program is continued.
class EchoOff {
public:
    explicit EchoOff(std::string_view prompt)
    {
        if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
            return;
        shown_prompt = prompt;
        for (std::size_t index = 0; index < std::size(ending_signals); ++index)
            set_handler(ending_signals[index], end_on_signal, SA_RESETHAND, &previous_ending_[index]);
        for (std::size_t index = 0; index < std::size(stopping_signals); ++index)
            set_handler(stopping_signals[index], stop_at_prompt, SA_RESTART, &previous_stopping_[index]);
        termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        echo_is_off = true;
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        if (!active_)
            echo_is_off = false;
        installed_ = true;
    }
    ~EchoOff()
    {
        if (!installed_)
            return;
        if (active_)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        echo_is_off = false;
        for (std::size_t index = 0; index < std::size(stopping_signals); ++index)
            ::sigaction(stopping_signals[index], &previous_stopping_[index], nullptr);
        for (std::size_t index = 0; index < std::size(ending_signals); ++index)
            ::sigaction(ending_signals[index], &previous_ending_[index], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool installed_ = false;
    bool active_ = false;
    struct sigaction previous_ending_[std::size(ending_signals)]{};
    struct sigaction previous_stopping_[std::size(stopping_signals)]{};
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

std::size_t read_descriptor_line(int descriptor, std::span<char> buffer)
{
    const std::string source = "file descriptor " + std::to_string(descriptor);
    return read_line(descriptor, buffer, source.c_str());
}

std::size_t read_hidden_line(std::string_view prompt, std::span<char> buffer)
{
    write_stderr(prompt);
    std::size_t length = 0;
    {
        const EchoOff echo_off(prompt);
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

void show_progress_line(std::string_view text)
{
    const ProgressLineHeld held;
    if (!held)
        return;
    // One write of the whole line, so that nothing else on standard error lands inside it.
    std::string line = "\r" + std::string(text);
    if (text.size() < progress_line_length)
        line += std::string(progress_line_length - text.size(), ' ');
    write_stderr(line);
    progress_line_length = text.size();
}

void clear_progress_line()
{
    const ProgressLineHeld held;
    if (held)
        clear_shown_progress_line();
}

StopRequests::StopRequests()
{
    stop_requested.store(false);
    for (std::size_t index = 0; index < std::size(stop_signals); ++index)
        set_handler(stop_signals[index], note_stop_request, 0, &before_stop_requests[index]);
}

StopRequests::~StopRequests()
{
    for (std::size_t index = 0; index < std::size(stop_signals); ++index)
        ::sigaction(stop_signals[index], &before_stop_requests[index], nullptr);
}

bool StopRequests::requested()
{
    return stop_requested.load();
}

void handle_ending_signals()
{
    for (const int signal_number : ending_signals)
        set_handler(signal_number, end_on_signal, SA_RESETHAND, nullptr);
}

}  // namespace pfx::cli
