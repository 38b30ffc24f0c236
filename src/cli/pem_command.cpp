#include "command.h"
#include "console.h"
#include "messages.h"
#include "printable.h"

namespace pfx::cli {

int run(const PemInvocation& invocation)
{
    // The bundle replaced by its key in the clear: never what was meant.
    if (invocation.output && output_is_an_input({&invocation.input, 1}, *invocation.output,
                                                messages::words_for(OutputForm::pem).failed_prefix))
        return exit_failed;
    LoadedInput input;
    if (const std::optional<int> ended =
            load_convertible({invocation.input, invocation.password, invocation.max_seconds}, input))
        return *ended;
    // The PEM holds the first key and every X.509 certificate; anything else is named, not dropped silently.
    // An upgrade carries the revocation lists; PEM output does not.
    UncarriedEntries not_written = input.contents.uncarried;
    not_written.crls += static_cast<int>(input.contents.crls.size());
    const std::string left_out = not_written.describe(false);
    if (!left_out.empty())
        say("Warning: the PEM file leaves out " + left_out + " that the bundle also holds.");

    if (!invocation.output) {
        try {
            write_stdout(pem_conversion.make(input.contents, input.password, nullptr).view());
        } catch (const std::exception& failure) {
            say_error(std::string(messages::words_for(OutputForm::pem).failed_prefix) + printable(failure.what()));
            return exit_failed;
        }
        return exit_done;
    }
    return report(pem_conversion, convert(pem_conversion, input.contents, input.password, *invocation.output),
                  *invocation.output);
}

}  // namespace pfx::cli
