// What audit and upgrade --in-place share: their passwords, Ctrl-C between files, and a progress line that the
// report's lines pass by.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit_command.h"
#include "crypto/secret_bytes.h"
#include "work/work_progress.h"

namespace pfx::cli {

// Reads each password in the order given; the terminal is asked with `prompt`. Throws PasswordUnavailable.
std::vector<std::optional<SecretBytes>> read_passwords(const std::vector<PasswordChoice>& choices,
                                                       std::string_view prompt = "Password: ");

// While it lives, the first Ctrl-C (SIGINT; SIGTERM and SIGHUP too) asks the work to stop rather than ending the
// program: the command ends the file in hand (or stops it between two steps) and reports. A second one ends the
// program at once, as usual. The previous handlers come back when it goes.
class StopOnInterrupt final : public WorkProgress {
public:
    StopOnInterrupt();
    ~StopOnInterrupt() override;
    StopOnInterrupt(const StopOnInterrupt&) = delete;
    StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

    // Whether Ctrl-C has been pressed. Safe from any thread.
    static bool interrupted();
    // Ends the line where the terminal echoed "^C", so that what follows starts on a line of its own.
    static void end_echoed_line();
    // Returns false once interrupted, so that long work stops between its steps.
    bool advance(std::int64_t done, std::int64_t total) override;

private:
    using Handler = void (*)(int);
    Handler previous_[3]{};
};

// One progress line on standard error when it is a terminal, shown once the work has taken a second and redrawn at
// most ten times a second; lines written to standard output meanwhile pass in front of it. For the calling thread
// alone.
class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void show(std::string_view text);
    // Writes `text` to standard output, the progress line cleared before and shown again after.
    void print(std::string_view text);
    void clear();

private:
    bool on_terminal_;
    bool shown_ = false;
    std::string text_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point drawn_;
};

}  // namespace pfx::cli
