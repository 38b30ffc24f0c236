#include "command.h"
#include "console.h"
#include "messages.h"
#include "password.h"
#include "printable.h"
#include "x509/certificate.h"

namespace pfx::cli {

int run(const PackInvocation& invocation)
{
    // A PEM input (perhaps the key in the clear, kept nowhere else) replaced by the bundle: never what was meant.
    if (output_is_an_input(invocation.inputs, invocation.output, messages::words_for(OutputForm::pkcs12).failed_prefix))
        return exit_failed;
    const KeyPasswordSupplier key_password = [&invocation] {
        if (invocation.key_password_file.empty()) {
            if (!stdin_is_terminal()) {
                throw PasswordUnavailable("the private key is encrypted, and standard input is not a terminal to ask "
                                          "for its password; use --key-password-file FILE");
            }
            return read_password(PasswordSource::prompt, {}, "Key password: ");
        }
        return read_password(PasswordSource::file_line, invocation.key_password_file);
    };
    std::variant<AssembledContents, LoadFailure> loaded;
    try {
        loaded = load_pem_inputs(invocation.inputs, key_password);
    } catch (const PasswordUnavailable& failure) {
        say_error(messages::pem_load_failed({LoadFailure::Kind::unexpected, failure.what()}));
        return exit_failed;
    }
    if (const auto* failure = std::get_if<LoadFailure>(&loaded)) {
        say_error(messages::pem_load_failed(*failure));
        return failure->kind == LoadFailure::Kind::no_key ? exit_no_key : exit_failed;
    }
    AssembledContents& bundle = std::get<AssembledContents>(loaded);
    if (invocation.name)
        bundle.contents.key_attributes.friendly_name = path_text(std::filesystem::path(*invocation.name));

    // Certificates off the chain still go into the bundle, after it, as the user gave them; but a certificate
    // that was meant to be on the chain and is not (a wrong file, an expired intermediate) should not pass unseen.
    const std::vector<CarriedCertificate>& others = bundle.contents.additional_certificates;
    if (others.size() > bundle.chain_length) {
        std::string subjects;
        for (std::size_t index = bundle.chain_length; index < others.size(); ++index)
            subjects +=
                "\n  " +
                printable(name_text(X509_get_subject_name(decode_carried_certificate(others[index].der()).get())));
        say("Warning: these certificates are not on the chain of the key's certificate; they come after it:" +
            subjects);
    }

    std::optional<SecretBytes> password;
    try {
        password = read_new_password(invocation.new_bundle_password.source, invocation.new_bundle_password.file);
    } catch (const PasswordUnavailable& failure) {
        say_error(printable(failure.what()));
        return exit_failed;
    }
    const std::optional<audit::Target> target = written_for(invocation.compatible, invocation.target);
    if (target_refuses(target, bundle.contents, password, invocation.output))
        return exit_failed;
    const ConversionOutcome outcome = [&] {
        TerminalProgress progress("protecting the new bundle", invocation.max_seconds);
        return convert(conversion_written_for(target), bundle.contents, password, invocation.output, &progress);
    }();
    if (outcome.kind != ConversionOutcome::Kind::succeeded) {
        say_error(invocation.output,
                  std::string(messages::words_for(OutputForm::pkcs12).failed_prefix) + printable(outcome.detail));
        return exit_failed;
    }
    // The conversion's own words would say "upgraded" of a bundle that did not exist before.
    say("Successfully packed into " + printable(file_name_text(invocation.output)));
    say_warnings(outcome.warnings);
    return exit_done;
}

}  // namespace pfx::cli
