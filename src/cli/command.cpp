#include "command.h"

#include <chrono>
#include <string>

#include "console.h"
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

PasswordSupplier password_supplier(const Invocation& invocation)
{
    return [&invocation] {
        return read_password(invocation.password_source, invocation.password_file,
                             invocation.new_password == NewPassword::same ? "Password: " : "Current password: ");
    };
}

TerminalProgress::TerminalProgress(std::string_view label)
    : label_(label), on_terminal_(stderr_is_terminal()), started_(now_in_milliseconds())
{}

TerminalProgress::~TerminalProgress()
{
    if (shown_)
        write_stderr("\r" + std::string(label_.size() + 8, ' ') + "\r");
}

bool TerminalProgress::advance(std::int64_t done, std::int64_t total)
{
    if (!on_terminal_ || total <= 0 || now_in_milliseconds() - started_ < 1000)
        return true;
    shown_ = true;
    write_stderr("\r" + label_ + " " + std::to_string(done * 100 / total) + "%");
    return true;
}

std::optional<int> load_convertible(const Invocation& invocation, LoadedInput& input)
{
    std::variant<LoadedInput, LoadFailure> loaded = [&] {
        TerminalProgress progress("Opening the bundle:");
        return load_input(invocation.input, password_supplier(invocation), &progress);
    }();
    if (const auto* failure = std::get_if<LoadFailure>(&loaded)) {
        say(failure->message);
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
