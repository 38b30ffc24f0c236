#include "command.h"

#include <chrono>
#include <string>

#include "console.h"
#include "messages.h"
#include "password.h"

namespace pfx::cli {

namespace {

std::int64_t now_in_milliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void say(std::string_view text)
{
    std::string line(text);
    line += '\n';
    write_stderr(line);
}

std::optional<SecretBytes> input_password(const Invocation& invocation)
{
    return read_password(invocation.password_source, invocation.password_file,
                         invocation.new_password == NewPassword::same ? "Password: " : "Current password: ");
}

std::variant<std::optional<SecretBytes>, int> input_and_password(const Invocation& invocation)
{
    if (!path_exists(invocation.input)) {
        say(messages::load_failed({LoadFailure::Kind::invalid_path, {}}));
        return exit_failed;
    }
    try {
        return input_password(invocation);
    } catch (const PasswordUnavailable& failure) {
        say(failure.what());
        return exit_failed;
    }
}

TerminalProgress::TerminalProgress(std::string_view label)
    : label_(label), on_terminal_(stderr_is_terminal()), started_(now_in_milliseconds())
{}

TerminalProgress::~TerminalProgress()
{
    if (shown_)
        clear_progress_line();
}

bool TerminalProgress::advance(std::int64_t done, std::int64_t total)
{
    if (!on_terminal_ || total <= 0 || now_in_milliseconds() - started_ < 1000)
        return true;
    shown_ = true;
    show_progress_line(label_ + " " + std::to_string(done * 100 / total) + "%");
    return true;
}

int report(const Conversion& conversion, const ConversionOutcome& outcome, const std::filesystem::path& output)
{
    const messages::OutputWords words = messages::words_for(conversion.form);
    switch (outcome.kind) {
    case ConversionOutcome::Kind::succeeded: say(std::string(words.status_prefix) + file_name_text(output)); return exit_done;
    case ConversionOutcome::Kind::failed: say(std::string(words.failed_prefix) + outcome.detail); return exit_failed;
    case ConversionOutcome::Kind::cancelled: break;
    }
    return exit_failed;
}

std::optional<int> load_convertible(const Invocation& invocation, LoadedInput& input)
{
    std::variant<std::optional<SecretBytes>, int> password = input_and_password(invocation);
    if (const int* ended = std::get_if<int>(&password))
        return *ended;
    std::variant<LoadedInput, LoadFailure> loaded = [&] {
        TerminalProgress progress("Opening the bundle:");
        return load_input(invocation.input, std::move(std::get<0>(password)), &progress);
    }();
    if (const auto* failure = std::get_if<LoadFailure>(&loaded)) {
        say(messages::load_failed(*failure));
        return exit_failed;
    }
    input = std::move(std::get<LoadedInput>(loaded));
    if (!input.contents.private_key) {
        say("The bundle holds no private key; nothing was written.");
        return exit_no_key;
    }
    return std::nullopt;
}

}  // namespace pfx::cli
