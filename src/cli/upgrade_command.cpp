#include "command.h"
#include "password.h"

namespace pfx::cli {

int run(const UpgradeInvocation& invocation)
{
    // With a new password to come, the input's is the "current" one.
    LoadedInput input;
    if (const std::optional<int> ended =
            load_convertible({invocation.input, invocation.password, invocation.max_seconds,
                              invocation.new_password ? "Current password: " : "Password: "},
                             input))
        return *ended;
    // The new password, when there is one, is asked for once the current one has opened the input.
    std::optional<SecretBytes> new_password;
    if (invocation.new_password) {
        try {
            new_password = read_new_password(invocation.new_password->source, invocation.new_password->file);
        } catch (const PasswordUnavailable& failure) {
            say(failure.what());
            return exit_failed;
        }
    }
    const std::optional<SecretBytes>& password = invocation.new_password ? new_password : input.password;
    const Conversion& conversion = invocation.compatible ? compatible_upgrade_conversion : upgrade_conversion;
    const ConversionOutcome outcome = [&] {
        TerminalProgress progress("protecting the new bundle", invocation.max_seconds);
        return convert(conversion, input.contents, password, invocation.output, &progress);
    }();
    return report(conversion, outcome, invocation.output);
}

}  // namespace pfx::cli
