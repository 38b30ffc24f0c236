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

// The input's password from where the invocation says it is. At the prompt it is the "Current password" when the
// output gets a new one. Throws PasswordUnavailable.
std::optional<SecretBytes> input_password(const Invocation& invocation);

// The load step's start, as the window's: whether something exists under the input's path (the password is not
// asked for otherwise), then the password. Returns the password, or says why not and gives the exit status.
std::variant<std::optional<SecretBytes>, int> input_and_password(const Invocation& invocation);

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

// Says how a conversion to `output` ended, in the window's words, and returns the exit status for it.
int report(const Conversion& conversion, const ConversionOutcome& outcome, const std::filesystem::path& output);

int run_pem(const Invocation& invocation);
int run_upgrade(const Invocation& invocation);
int run_info(const Invocation& invocation);
int run_split(const Invocation& invocation);
int run_pack(const Invocation& invocation);

}  // namespace pfx::cli
