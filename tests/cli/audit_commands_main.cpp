// pfx-converter-cli's `audit` and `upgrade --in-place` as one program of their own, for the tests, until the
// command-line parser declares the two commands and pfx-converter-cli runs them itself.
#include <vector>

#include "audit_command.h"
#include "command.h"
#include "console.h"

namespace {

int run(const std::vector<pfx::cli::Argument>& arguments)
{
    using namespace pfx::cli;
    if (!arguments.empty() && arguments.front() == Argument(std::filesystem::path("audit").native()))
        return audit_main(std::span(arguments).subspan(1));
    if (!arguments.empty() && arguments.front() == Argument(std::filesystem::path("upgrade").native()))
        return upgrade_in_place_main(std::span(arguments).subspan(1));
    write_stdout(audit_help_text());
    return exit_usage;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t* argv[])
#else
int main(int argc, char* argv[])
#endif
{
    try {
        return run({argv + 1, argv + argc});
    } catch (const pfx::cli::ConsoleError& failure) {
        pfx::cli::say(failure.what());
        return pfx::cli::exit_failed;
    }
}
