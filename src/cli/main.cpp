// pfx-converter-cli: the window's conversions for shells and scripts, on the same core.
#include <cstdio>

#include <QStringList>

#include "cli/command.h"
#include "cli/password.h"
#include "core/crypto_providers.h"

int main(int argc, char* argv[])
{
    using namespace pfx::cli;
    QStringList arguments;
    for (int index = 1; index < argc; ++index)
        arguments.append(QString::fromLocal8Bit(argv[index]));

    const ParsedCommandLine parsed = parse_command_line(arguments, stdin_is_terminal());
    if (std::holds_alternative<ShowHelp>(parsed)) {
        const QByteArray help = help_text().toUtf8();
        std::fwrite(help.constData(), 1, static_cast<std::size_t>(help.size()), stdout);
        return exit_done;
    }
    if (std::holds_alternative<ShowVersion>(parsed)) {
        std::printf("pfx-converter-cli %s\n", PFX_CONVERTER_VERSION);
        return exit_done;
    }
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        say("pfx-converter-cli: " + error->message.toStdString());
        say("Try 'pfx-converter-cli --help' for more information.");
        return exit_usage;
    }

    pfx::load_crypto_providers();
    const auto& invocation = std::get<Invocation>(parsed);
    switch (invocation.command) {
    case Command::pem: return run_pem(invocation);
    case Command::upgrade: return run_upgrade(invocation);
    case Command::info: return run_info(invocation);
    }
    return exit_usage;
}
