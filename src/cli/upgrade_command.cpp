#include "command.h"
#include "messages.h"
#include "password.h"
#include "printable.h"

namespace pfx::cli {

int run(const UpgradeInvocation& invocation)
{
    // Replacing the bundle with its upgrade is a step the user asks for by name, not a side effect of a path.
    if (output_is_an_input({&invocation.input, 1}, invocation.output,
                           messages::words_for(OutputForm::pkcs12).failed_prefix,
                           "To replace a bundle with its upgrade, use 'upgrade --in-place FILE'."))
        return exit_failed;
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
            say_error(printable(failure.what()));
            return exit_failed;
        }
    }
    const std::optional<SecretBytes>& password = invocation.new_password ? new_password : input.password;
    // The key keeps its name (Java's alias, which server configurations name) and where Windows is to put it.
    KeyAttributes& attributes = input.contents.key_attributes;
    if (invocation.name)
        attributes.friendly_name = path_text(std::filesystem::path(*invocation.name));
    if (invocation.drop_attributes && !attributes.windows_provider.empty()) {
        attributes.windows_provider.clear();
        say("Note: the new file leaves out the key's Windows key-provider attributes (its CSP name or local machine "
            "key set), as --drop-attributes asks: Windows will import the key into its default provider.");
    }
    const std::optional<audit::Target> target = written_for(invocation.compatible, invocation.target);
    if (target_refuses(target, input.contents, password, invocation.output))
        return exit_failed;
    const Conversion conversion = conversion_written_for(target);
    const ConversionOutcome outcome = [&] {
        TerminalProgress progress("protecting the new bundle", invocation.max_seconds);
        return convert(conversion, input.contents, password, invocation.output, &progress);
    }();
    return report(conversion, outcome, invocation.output);
}

}  // namespace pfx::cli
