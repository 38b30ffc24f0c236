// pfx-converter-cli: the window's conversions for shells and scripts, on the same core.
#include <vector>

#include "command.h"
#include "console.h"
#include "crypto/crypto_providers.h"
#include "printable.h"

namespace {

int run(const std::vector<pfx::cli::Argument>& arguments)
{
    using namespace pfx::cli;
    ProgramOptions program;
    const ParsedCommandLine parsed = parse_command_line(arguments, stdin_is_terminal(), &program);
    set_quiet(program.quiet);
    if (const auto* help = std::get_if<ShowHelp>(&parsed)) {
        write_stdout(help_text(help->command));
        return exit_done;
    }
    if (std::holds_alternative<ShowVersion>(parsed)) {
        write_stdout("pfx-converter-cli " PFX_CONVERTER_VERSION "\n");
        return exit_done;
    }
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        say_error(error->message);
        write_stderr("Try 'pfx-converter-cli --help' for more information.\n");
        return exit_usage;
    }

    pfx::load_crypto_providers();
    return std::visit([](const auto& invocation) { return pfx::cli::run(invocation); }, std::get<Invocation>(parsed));
}

}  // namespace

// The arguments as the system holds them: UTF-16 on Windows (wmain), bytes elsewhere, untouched either way.
#ifdef _WIN32
int wmain(int argc, wchar_t* argv[])
#else
int main(int argc, char* argv[])
#endif
{
    pfx::cli::handle_ending_signals();
    try {
        return run({argv + 1, argv + argc});
    } catch (const pfx::cli::ConsoleError& failure) {
        pfx::cli::say_error(pfx::cli::printable(failure.what()));
        return pfx::cli::exit_failed;
    }
}
