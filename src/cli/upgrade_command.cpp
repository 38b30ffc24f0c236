#include <QFileInfo>

#include "cli/command.h"
#include "core/file_io.h"
#include "core/messages.h"
#include "core/pfx_encode.h"

namespace pfx::cli {

int run_upgrade(const Invocation& invocation)
{
    const std::variant<LoadedInput, int> loaded = load_convertible_input(invocation);
    if (const int* exit_status = std::get_if<int>(&loaded))
        return *exit_status;
    const LoadedInput& input = std::get<LoadedInput>(loaded);

    try {
        // Complete in memory before the output is touched, as in the window.
        const std::vector<unsigned char> der = encode_pfx(input.contents, input.password);
        write_file_atomically(invocation.output, std::span(reinterpret_cast<const char*>(der.data()), der.size()),
                              FileAccess::usual);
    } catch (const std::exception& failure) {
        say(messages::with_reason(messages::v3_failed_prefix, failure.what()));
        return exit_failed;
    }
    say(messages::with_reason(messages::v3_status_prefix, QFileInfo(invocation.output).fileName().toStdString()));
    return exit_done;
}

}  // namespace pfx::cli
