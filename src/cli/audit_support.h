// What audit and upgrade --in-place share: their passwords, their exit statuses, a progress line that the report's
// lines pass by, and work that stops at Ctrl-C and at the user's --max-seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "crypto/secret_bytes.h"
#include "work/work_progress.h"

namespace pfx::cli {

// Exit statuses of audit: 0 no findings, 1 findings, 4 (exit_unreadable) a file could not be read. Of upgrade
// --in-place: 0 every file upgraded or already strong, 1 a file was refused, 4 a bundle could not be read. Both:
// 2 a usage error, as every command; 130 when Ctrl-C stopped them, as a shell counts a program ended by SIGINT.
inline constexpr int exit_findings = 1;
inline constexpr int exit_interrupted = 130;

// Reads each password in the order given; the terminal is asked with `prompt`. Throws PasswordUnavailable.
std::vector<std::optional<SecretBytes>> read_passwords(const std::vector<PasswordOrigin>& origins,
                                                       std::string_view prompt = "Password: ");

// Whether each of `paths` names something on disk (a dangling link does: it is reported as one). Says of the
// first that does not, as a usage error, that it does not exist.
bool every_path_names_something(std::span<const std::filesystem::path> paths);

// Ends the line where the terminal echoed "^C", so that what follows starts on a line of its own.
void end_echoed_line();

// One bundle's work as the user bounds it: refused before it starts beyond --max-seconds (the reason names
// `task`), and stopped between its steps once Ctrl-C asked for it (see StopRequests). Draws nothing.
class BoundedWork final : public WorkProgress {
public:
    BoundedWork(std::string task, std::optional<std::int64_t> max_seconds)
        : task_(std::move(task)), max_seconds_(max_seconds)
    {}
    std::string admit(const WorkEstimate& estimate) override;
    bool advance(std::int64_t done, std::int64_t total) override;

private:
    std::string task_;
    std::optional<std::int64_t> max_seconds_;
};

// The same with the progress line of the other commands (TerminalProgress) while it lives.
class ShownWork final : public WorkProgress {
public:
    ShownWork(std::string_view task, std::optional<std::int64_t> max_seconds) : terminal_(task, max_seconds) {}
    std::string admit(const WorkEstimate& estimate) override { return terminal_.admit(estimate); }
    bool advance(std::int64_t done, std::int64_t total) override;

private:
    TerminalProgress terminal_;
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
