#include "audit_support.h"

#include <atomic>
#include <csignal>

#include "console.h"
#include "password.h"

namespace pfx::cli {

namespace {

// Set by the signal handler, read by every thread: a lock-free atomic serves both.
std::atomic<bool> interrupt_seen = false;
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int stopping_signals[] = {
    SIGINT,
    SIGTERM,
#ifdef SIGHUP
    SIGHUP,
#endif
};

extern "C" void note_interrupt(int signal_number)
{
    interrupt_seen.store(true);
    // The next one ends the program as it would have. signal() is async-signal-safe.
    std::signal(signal_number, SIG_DFL);
}

}  // namespace

std::vector<std::optional<SecretBytes>> read_passwords(const std::vector<PasswordChoice>& choices,
                                                       std::string_view prompt)
{
    std::vector<std::optional<SecretBytes>> passwords;
    passwords.reserve(choices.size());
    for (const PasswordChoice& choice : choices)
        passwords.push_back(read_password(choice.source, choice.file, prompt));
    return passwords;
}

StopOnInterrupt::StopOnInterrupt()
{
    interrupt_seen.store(false);
    for (std::size_t index = 0; index < std::size(stopping_signals); ++index)
        previous_[index] = std::signal(stopping_signals[index], note_interrupt);
}

StopOnInterrupt::~StopOnInterrupt()
{
    for (std::size_t index = 0; index < std::size(stopping_signals); ++index) {
        if (previous_[index] != SIG_ERR)
            std::signal(stopping_signals[index], previous_[index]);
    }
}

bool StopOnInterrupt::interrupted()
{
    return interrupt_seen.load();
}

void StopOnInterrupt::end_echoed_line()
{
    if (stderr_is_terminal())
        write_stderr("\n");
}

bool StopOnInterrupt::advance(std::int64_t, std::int64_t)
{
    return !interrupted();
}

ProgressLine::ProgressLine() : on_terminal_(stderr_is_terminal()), started_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine()
{
    clear();
}

void ProgressLine::show(std::string_view text)
{
    text_ = text;
    const auto now = std::chrono::steady_clock::now();
    if (!on_terminal_ || (!shown_ && now - started_ < std::chrono::seconds(1)))
        return;
    // Ten times a second is as often as anyone reads it; print() shows the latest text anyway.
    if (shown_ && now - drawn_ < std::chrono::milliseconds(100))
        return;
    shown_ = true;
    drawn_ = now;
    show_progress_line(text_);
}

void ProgressLine::print(std::string_view text)
{
    if (!shown_) {
        write_stdout(text);
        return;
    }
    clear_progress_line();
    write_stdout(text);
    show_progress_line(text_);
}

void ProgressLine::clear()
{
    if (shown_)
        clear_progress_line();
    shown_ = false;
}

}  // namespace pfx::cli
