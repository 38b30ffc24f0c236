// What the commands of the command-line program share.
#pragma once

#include <string_view>

#include "command_line.h"
#include "pipeline/conversion.h"

namespace pfx::cli {

enum ExitStatus : int {
    exit_done = 0,
    exit_failed = 1,  // the input could not be loaded or the output not written
    exit_usage = 2,
    exit_no_key = 3,  // the input holds no private key; nothing was written
};

// Prints `text` and a line feed to standard error, where every message goes so that standard output carries
// only what was asked for.
void say(std::string_view text);

// The password from where the invocation says it is, asked for only when the load step needs it. At the prompt it
// is the "Current password" when the output gets a new one.
PasswordSupplier password_supplier(const Invocation& invocation);

// Shows how far long work has gone, on standard error when it is a terminal (nothing otherwise), once the work
// has taken more than a second; the line is cleared again when the work ends.
class TerminalProgress final : public WorkProgress {
public:
    explicit TerminalProgress(std::string_view label);
    ~TerminalProgress() override;
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;
    bool advance(std::int64_t done, std::int64_t total) override;

private:
    std::string label_;
    bool on_terminal_;
    bool shown_ = false;
    std::int64_t started_;
};

// The load step of the conversions: the window's, and a bundle without a private key ends the command as well,
// saying so. On success `input` holds what was loaded; otherwise returns the exit status to end with.
std::optional<int> load_convertible(const Invocation& invocation, LoadedInput& input);

int run_pem(const Invocation& invocation);
int run_upgrade(const Invocation& invocation);
int run_info(const Invocation& invocation);
int run_split(const Invocation& invocation);
int run_pack(const Invocation& invocation);

}  // namespace pfx::cli
