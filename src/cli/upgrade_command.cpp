#include "command.h"
#include "password.h"

namespace pfx::cli {

int run_upgrade(const Invocation& invocation)
{
    LoadedInput input;
    if (const std::optional<int> ended = load_convertible(invocation, input))
        return *ended;
    // The new password, when there is one, is asked for once the current one has opened the input.
    std::optional<SecretBytes> new_password;
    if (invocation.new_password != NewPassword::same) {
        try {
            new_password = read_new_password(invocation.new_password == NewPassword::prompt ? PasswordSource::prompt
                                                                                            : PasswordSource::file_line,
                                             invocation.new_password_file);
        } catch (const PasswordUnavailable& failure) {
            say(failure.what());
            return exit_failed;
        }
    }
    const std::optional<SecretBytes>& password =
        invocation.new_password == NewPassword::same ? input.password : new_password;
    const Conversion& conversion = invocation.compatible ? compatible_upgrade_conversion : upgrade_conversion;
    TerminalProgress progress("Protecting the new bundle:");
    const ConversionOutcome outcome = convert(conversion, input.contents, password, invocation.output, &progress);
    return report(conversion, outcome, invocation.output);
}

}  // namespace pfx::cli
