/*
 * Holds what the commands say to the user and the steps they begin and end with. Messages go
 * through say() or say_error(), which differ in that quiet_mode silences the first alone. Opening
 * a bundle runs in a fixed order: the path is checked, the password read, the file loaded under a
 * TerminalProgress, and the private key looked for. A step that fails has said why before it hands
 * back an exit status, so the caller only returns it. TerminalProgress shares its stop flag with
 * its drawing thread under one mutex.
 */
#include "command.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "audit/target_write.h"
#include "console.h"
#include "messages.h"
#include "password.h"
#include "printable.h"

namespace pfx::cli {

namespace {

// `value` divided by `unit`, rounded to the nearest whole number; both at least 0.
std::int64_t rounded(std::int64_t value, std::int64_t unit)
{
    // The remainder is compared instead of adding half a unit to `value`, which could overflow
    // near the top of the range. A half rounds up: 2,500 by 1,000 gives 2 with remainder 500, and
    // 500 >= 1,000 - 500 makes it 3.
    return value / unit + (value % unit >= unit - unit / 2 ? 1 : 0);
}

// An estimate of wall time for a message: "about 300 ms", "about 2.5 s", "about 25 s".
std::string about(std::int64_t microseconds)
{
    microseconds = std::max<std::int64_t>(microseconds, 0);
    // The unit is chosen by the rounded number, so that neither "1000 ms" nor "10.0 s" can appear:
    // 999,600 microseconds round to 1,000 ms and are shown as "about 1.0 s", and 9,960,000 round
    // to 100 tenths and are shown as "about 10 s".
    const std::int64_t milliseconds = rounded(microseconds, 1'000);
    if (milliseconds < 1'000)
        return "about " + std::to_string(std::max<std::int64_t>(milliseconds, 1)) + " ms";
    const std::int64_t tenths = rounded(microseconds, 100'000);
    if (tenths < 100)
        return "about " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
    return "about " + std::to_string(rounded(microseconds, 1'000'000)) + " s";
}

constexpr auto first_drawing_after = std::chrono::seconds(1);
constexpr auto drawing_interval = std::chrono::milliseconds(200);

// Set once, from the command line, before any command runs.
bool quiet_mode = false;

}  // namespace

void say(std::string_view text)
{
    if (quiet_mode)
        return;
    std::string line(text);
    line += '\n';
    write_stderr(line);
}

void say_error(const std::filesystem::path& file, std::string_view text)
{
    say_error(printable(path_text(file)) + ": " + std::string(text));
}

void say_error(std::string_view text)
{
    write_stderr("pfx-converter-cli: " + std::string(text) + "\n");
}

void say_load_failed(const std::filesystem::path& path, const LoadFailure& failure)
{
    const std::string message = messages::load_failed(path, failure);
    if (!message.empty())
        say_error(path, message);
}

void set_quiet(bool quiet)
{
    quiet_mode = quiet;
}

bool quiet()
{
    return quiet_mode;
}

std::string refusal_beyond(std::optional<std::int64_t> max_seconds, std::string_view task, const WorkEstimate& estimate)
{
    // The bound was read as at most what microseconds can count, so the product cannot overflow.
    if (!max_seconds || estimate.microseconds <= *max_seconds * 1'000'000)
        return {};
    return std::string(task) + " would take " + about(estimate.microseconds) +
           (estimate.summary.empty() ? std::string() : " (" + estimate.summary + ")") + ", more than --max-seconds " +
           std::to_string(*max_seconds) +
           " allows; allow more with a larger --max-seconds, or leave it out to let "
           "the work run";
}

TerminalProgress::TerminalProgress(std::string_view task, std::optional<std::int64_t> max_seconds)
    : task_(task), max_seconds_(max_seconds)
{
    // Without a terminal, or with --quiet, no thread is started, and the destructor tells by
    // joinable() that there is nothing to end or clear.
    if (stderr_is_terminal() && !quiet())
        drawer_ = std::jthread([this] { draw(); });
}

TerminalProgress::~TerminalProgress()
{
    if (!drawer_.joinable())
        return;
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, so that the change cannot fall between the thread's test of the
        // flag and its going to sleep, where the notification would be missed.
        stopping_ = true;
    }
    wake_.notify_all();
    drawer_.join();
    if (shown_)
        clear_progress_line();
}

std::string TerminalProgress::admit(const WorkEstimate& estimate)
{
    std::string refusal = refusal_beyond(max_seconds_, task_, estimate);
    // Only the first admitted estimate reaches the clock; a later one would report zero done again
    // in the middle of the work.
    if (refusal.empty() && !estimated_) {
        // Until the work first reports, the line moves at the pace the estimate predicts.
        clock_.report(0, estimate.microseconds);
        estimated_ = true;
    }
    return refusal;
}

bool TerminalProgress::advance(std::int64_t done, std::int64_t total)
{
    clock_.report(done, total);
    return true;
}

void TerminalProgress::draw()
{
    std::string label = task_;
    if (!label.empty())
        label.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(label.front())));
    std::unique_lock lock(mutex_);
    // Quick work ends before the first drawing, and nothing is ever shown for it.
    ProgressClock::Clock::time_point next = started_ + first_drawing_after;
    // wait_until() returns the predicate's value: false when the time came, which draws once more,
    // and true when the destructor asked for the end. The mutex is released while waiting and held
    // while drawing.
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
        // The seconds go on even where the estimate fell short and the share nears its end only slowly.
        const auto percent = static_cast<int>(clock_.fraction() * 100);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ProgressClock::Clock::now() - started_);
        show_progress_line(label + ": " + std::to_string(percent) + "% (" + std::to_string(seconds.count()) + " s)");
        shown_ = true;
        next = ProgressClock::Clock::now() + drawing_interval;
    }
}

std::variant<std::optional<SecretBytes>, int> bundle_password(const BundleToOpen& bundle)
{
    if (!path_exists(bundle.path)) {
        say_error(bundle.path, messages::load_failed(bundle.path, {LoadFailure::Kind::invalid_path, {}}));
        return exit_failed;
    }
    try {
        return read_password(bundle.password.source, bundle.password.file, bundle.prompt);
    } catch (const PasswordUnavailable& failure) {
        say_error(printable(failure.what()));
        return exit_failed;
    }
}

int report(const Conversion& conversion, const ConversionOutcome& outcome, const std::filesystem::path& output)
{
    const messages::OutputWords words = messages::words_for(conversion.form);
    switch (outcome.kind) {
    case ConversionOutcome::Kind::succeeded:
        say(std::string(words.status_prefix) + printable(file_name_text(output)));
        say_warnings(outcome.warnings);
        return exit_done;
    // The reason quotes the output's path (a FileError) or text from the bundle.
    case ConversionOutcome::Kind::failed:
        say_error(output, std::string(words.failed_prefix) + printable(outcome.detail));
        return exit_failed;
    case ConversionOutcome::Kind::cancelled: break;
    }
    // A cancelled conversion gets here without a message and still counts as failed.
    return exit_failed;
}

std::optional<audit::Target> written_for(bool compatible, const std::optional<audit::Target>& target)
{
    return compatible ? std::optional(audit::Target::windows_legacy) : target;
}

Conversion conversion_written_for(const std::optional<audit::Target>& target)
{
    return target ? audit::conversion_for(*target) : carrying_upgrade_conversion;
}

bool target_refuses(const std::optional<audit::Target>& target, const PfxContents& contents,
                    const std::optional<SecretBytes>& password, const std::filesystem::path& output)
{
    if (!target)
        return false;
    const audit::TargetVerdict verdict = audit::what_target_refuses(*target, contents, password);
    if (verdict.ready)
        return false;
    say_error(output, std::string(messages::words_for(OutputForm::pkcs12).failed_prefix) +
                          std::string(audit::target_name(*target)) + " would not take this bundle: " +
                          printable(audit::reasons_text(verdict)) + "; nothing was written");
    return true;
}

void say_warnings(const WriteWarnings& warnings)
{
    for (const WriteWarning& warning : warnings)
        say("Warning: " + printable(warning.message) + ".");
}

bool output_is_an_input(std::span<const std::filesystem::path> inputs, const std::filesystem::path& output,
                        std::string_view failed_prefix, std::string_view advice)
{
    const auto input = std::find_if(inputs.begin(), inputs.end(),
                                    [&output](const std::filesystem::path& path) { return same_file(path, output); });
    if (input == inputs.end())
        return false;
    std::string text = std::string(failed_prefix) + "it is the input";
    // The other name is quoted only when the two spellings differ; for equal ones it would repeat
    // the path that say_error() puts in front.
    if (output.native() != input->native())
        text += " " + quoted_path(*input) + " under another name (a link, a hard link or another spelling)";
    text += ", which writing it would replace; nothing was written.";
    if (!advice.empty())
        text += " " + std::string(advice);
    say_error(output, text);
    return true;
}

std::optional<int> load_convertible(const BundleToOpen& bundle, LoadedInput& input)
{
    std::variant<std::optional<SecretBytes>, int> password = bundle_password(bundle);
    if (const int* ended = std::get_if<int>(&password))
        return *ended;
    // The lambda bounds the life of `progress`: its destructor clears the progress line before a
    // failure is reported below, so the message does not land on that line. The password is moved
    // out of the variant, which is not read again.
    std::variant<LoadedInput, LoadFailure> loaded = [&] {
        TerminalProgress progress("opening the bundle", bundle.max_seconds);
        return load_input(bundle.path, std::move(std::get<0>(password)), &progress);
    }();
    if (const auto* failure = std::get_if<LoadFailure>(&loaded)) {
        say_load_failed(bundle.path, *failure);
        return exit_failed;
    }
    // Filled before the key is looked for, so `input` also holds the bundle when exit_no_key is
    // returned.
    input = std::move(std::get<LoadedInput>(loaded));
    if (!input.contents.private_key) {
        say_error(bundle.path, "The bundle holds no private key; nothing was written.");
        return exit_no_key;
    }
    return std::nullopt;
}

}  // namespace pfx::cli
