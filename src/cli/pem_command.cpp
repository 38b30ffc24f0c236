#include <cerrno>
#include <cstring>

#include <QFileInfo>

#include "cli/command.h"
#include "core/file_io.h"
#include "core/messages.h"
#include "core/pem_bundle.h"

namespace pfx::cli {

int run_pem(const Invocation& invocation)
{
    const std::variant<LoadedInput, int> loaded = load_convertible_input(invocation);
    if (const int* exit_status = std::get_if<int>(&loaded))
        return *exit_status;
    const LoadedInput& input = std::get<LoadedInput>(loaded);

    try {
        const SecretBytes pem = pem_bundle(input.contents);
        if (invocation.output == "-") {
            if (!write_to_stdout(pem.view()))
                throw FileError(std::string("could not write to standard output: ") + std::strerror(errno));
            return exit_done;
        }
        write_file_atomically(invocation.output, std::span(pem.data(), pem.size()), FileAccess::owner_only);
    } catch (const std::exception& failure) {
        say(messages::with_reason(messages::pem_failed_prefix, failure.what()));
        return exit_failed;
    }
    say(messages::with_reason(messages::pem_status_prefix, QFileInfo(invocation.output).fileName().toStdString()));
    return exit_done;
}

}  // namespace pfx::cli
