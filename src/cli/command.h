// What the commands of the command-line program share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "command_line.h"
#include "pipeline/conversion.h"
#include "work/progress_clock.h"

namespace pfx::cli {

enum ExitStatus : int {
    exit_done = 0,
    exit_failed = 1,  // the input could not be loaded, the output not written, or the work was refused
    exit_usage = 2,
    exit_no_key = 3,      // the input holds no private key; nothing was written
    exit_unreadable = 4,  // audit, upgrade --in-place: a bundle could not be read
};

// Prints `text` and a line feed to standard error, where every message goes so that standard output carries
// only what was asked for. With --quiet nothing is printed: say_error() is for what went wrong.
void say(std::string_view text);

// Says what went wrong as command-line tools do, on standard error: "pfx-converter-cli: FILE: text", the file
// escaped, or "pfx-converter-cli: text" when no file is concerned. A text of several lines (the load step's note)
// keeps its further lines as they are, after the first. Printed whatever --quiet says.
void say_error(const std::filesystem::path& file, std::string_view text);
void say_error(std::string_view text);

// Says why the bundle at `path` did not load (messages::load_failed), unless the user stopped it.
void say_load_failed(const std::filesystem::path& path, const LoadFailure& failure);

// --quiet: from now on say() prints nothing, and no progress is drawn.
void set_quiet(bool quiet);
bool quiet();

// The reason to refuse work of `estimate` when the user allows at most `max_seconds` (none: no bound of the
// user's), or empty to let it run. `task` names the work in the reason: "opening the bundle".
std::string refusal_beyond(std::optional<std::int64_t> max_seconds, std::string_view task,
                           const WorkEstimate& estimate);

// The user's side of long work: admits it against --max-seconds, and shows how far it has gone on standard error
// when that is a terminal (nothing is drawn otherwise): "Opening the bundle: 42% (3 s)". The line appears once the
// work has taken a second and is redrawn about every 200 ms by a thread of its own from a ProgressClock, so that it
// moves while one long step runs; it is cleared when the object goes, which is when the work has ended.
class TerminalProgress final : public WorkProgress {
public:
    // `task` names the work: "opening the bundle".
    TerminalProgress(std::string_view task, std::optional<std::int64_t> max_seconds);
    ~TerminalProgress() override;
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    std::string admit(const WorkEstimate& estimate) override;
    bool advance(std::int64_t done, std::int64_t total) override;

private:
    // The drawing thread's loop, until stopping_.
    void draw();

    std::string task_;
    std::optional<std::int64_t> max_seconds_;
    ProgressClock clock_;
    ProgressClock::Clock::time_point started_ = ProgressClock::Clock::now();
    bool estimated_ = false;  // the clock has had the admitted estimate; admit() runs before the work
    bool shown_ = false;      // written by the drawing thread, read once it has ended
    std::mutex mutex_;
    std::condition_variable wake_;
    // Set under mutex_ to end the drawing: a flag of our own rather than the thread's stop token, whose wait on a
    // condition_variable_any was seen to hang now and then under Wine with MinGW's libstdc++ 12.
    bool stopping_ = false;
    std::jthread drawer_;  // last, so that it starts after everything it reads and ends before any of it goes
};

// The bundle a command opens: its path, where its password comes from, the prompt that asks for it, and the most
// seconds of work the user allows.
struct BundleToOpen {
    std::filesystem::path path;
    PasswordOrigin password;
    std::optional<std::int64_t> max_seconds;
    std::string_view prompt = "Password: ";
};

// The load step's start, as the window's: whether something exists under the bundle's path (the password is not
// asked for otherwise), then the password. Returns the password, or says why not and gives the exit status.
std::variant<std::optional<SecretBytes>, int> bundle_password(const BundleToOpen& bundle);

// The load step of the conversions: the window's, and a bundle without a private key ends the command as well,
// saying so. On success `input` holds what was loaded; otherwise returns the exit status to end with.
std::optional<int> load_convertible(const BundleToOpen& bundle, LoadedInput& input);

// Says how a conversion to `output` ended, in the window's words, then what the write noticed (warnings), and
// returns the exit status for it. File names and reasons are escaped.
int report(const Conversion& conversion, const ConversionOutcome& outcome, const std::filesystem::path& output);

// Where upgrade and pack write for: --target's, windows-legacy for --compatible, or none (the strongest protection).
std::optional<audit::Target> written_for(bool compatible, const std::optional<audit::Target>& target);

// What upgrade and pack write: the carrying upgrade for `target` (see audit/target_write.h), or without one under
// the strongest protection.
Conversion conversion_written_for(const std::optional<audit::Target>& target);

// Whether `target` cannot take a bundle of `contents` under `password` however it is written (its key, its
// counts, its password): then says why, for `output`, and returns true. Asked before any work on the new file.
bool target_refuses(const std::optional<audit::Target>& target, const PfxContents& contents,
                    const std::optional<SecretBytes>& password, const std::filesystem::path& output);

// Says each warning of a write, escaped, on a line of its own: "Warning: ...".
void say_warnings(const WriteWarnings& warnings);

// Whether `output` is the same file as one of `inputs` (by name, through a link or a hard link), which writing it
// would replace: then says so after `failed_prefix`, with `advice` when there is any, and returns true. Checked
// before a password is asked for, so that nothing is typed in vain.
bool output_is_an_input(std::span<const std::filesystem::path> inputs, const std::filesystem::path& output,
                        std::string_view failed_prefix, std::string_view advice = {});

// The commands, one file each; main() runs the one the command line names. Each returns the exit status.
int run(const PemInvocation& invocation);
int run(const UpgradeInvocation& invocation);
int run(const InfoInvocation& invocation);
int run(const SplitInvocation& invocation);
int run(const PackInvocation& invocation);
int run(const AuditInvocation& invocation);
int run(const UpgradeInPlaceInvocation& invocation);

}  // namespace pfx::cli
