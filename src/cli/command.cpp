#include "cli/command.h"

#include <cerrno>
#include <cstdio>

#include <QFileInfo>

#include "cli/password.h"
#include "core/file_io.h"
#include "core/messages.h"
#include "core/pfx_open.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pfx::cli {

void say(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

bool write_to_stdout(std::string_view bytes)
{
    std::fflush(stdout);
    while (!bytes.empty()) {
#ifdef _WIN32
        const int written = _write(1, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 30)));
#else
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
#endif
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<LoadedInput> load_input(const Invocation& invocation)
{
    if (invocation.input.isEmpty() || !QFileInfo::exists(invocation.input)) {
        say(messages::invalid_path);
        return std::nullopt;
    }
    LoadedInput input;
    try {
        input.password = read_password(invocation.password_source, invocation.password_file);
    } catch (const PasswordError& failure) {
        say(failure.what());
        return std::nullopt;
    }
    try {
        input.der = read_file(invocation.input);
        input.contents = open_pfx(as_bytes(input.der), input.password);
    } catch (const std::exception& failure) {
        say(messages::load_failure(failure));
        return std::nullopt;
    }
    return input;
}

std::variant<LoadedInput, int> load_convertible_input(const Invocation& invocation)
{
    std::optional<LoadedInput> input = load_input(invocation);
    if (!input)
        return exit_failed;
    if (!input->contents.private_key) {
        say("The bundle holds no private key; nothing was written.");
        return exit_no_key;
    }
    return std::move(*input);
}

}  // namespace pfx::cli
