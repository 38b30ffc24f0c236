#include "cli/command_line.h"

#include <QStringList>

namespace pfx::cli {

namespace {

struct CommandShape {
    const char* name;
    Command command;
    int files;  // how many file arguments follow the command
};

constexpr CommandShape commands[] = {
    {"pem", Command::pem, 2},
    {"upgrade", Command::upgrade, 2},
    {"info", Command::info, 1},
};

}  // namespace

ParsedCommandLine parse_command_line(const QStringList& arguments, bool stdin_is_terminal)
{
    QStringList positional;
    std::optional<PasswordSource> source;
    QString password_file;
    bool json = false;
    bool options_ended = false;

    auto choose_source = [&source](PasswordSource chosen) -> std::optional<UsageError> {
        if (source && *source != chosen)
            return UsageError{"choose one of --password-stdin, --password-file and --no-password"};
        source = chosen;
        return std::nullopt;
    };

    for (qsizetype index = 0; index < arguments.size(); ++index) {
        const QString& argument = arguments[index];
        if (options_ended || !argument.startsWith('-') || argument == "-") {
            positional.append(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
        } else if (argument == "--help" || argument == "-h") {
            return ShowHelp{};
        } else if (argument == "--version") {
            return ShowVersion{};
        } else if (argument == "--json") {
            json = true;
        } else if (argument == "--password-stdin") {
            if (auto error = choose_source(PasswordSource::stdin_line))
                return *error;
        } else if (argument == "--no-password") {
            if (auto error = choose_source(PasswordSource::none))
                return *error;
        } else if (argument == "--password-file" || argument.startsWith("--password-file=")) {
            if (auto error = choose_source(PasswordSource::file_line))
                return *error;
            if (argument.startsWith("--password-file=")) {
                password_file = argument.mid(qsizetype(sizeof "--password-file=") - 1);
            } else if (index + 1 < arguments.size()) {
                password_file = arguments[++index];
            } else {
                return UsageError{"option '--password-file' needs a file name"};
            }
            if (password_file.isEmpty())
                return UsageError{"option '--password-file' needs a file name"};
        } else if (argument.startsWith("--password")) {
            return UsageError{"the password is never taken from the command line; use --password-stdin, "
                              "--password-file FILE or the prompt"};
        } else {
            return UsageError{QString("unknown option '%1'").arg(argument)};
        }
    }

    if (positional.isEmpty())
        return UsageError{"missing command (pem, upgrade or info)"};
    const QString name = positional.takeFirst();
    const CommandShape* shape = nullptr;
    for (const CommandShape& candidate : commands) {
        if (name == QLatin1String(candidate.name))
            shape = &candidate;
    }
    if (shape == nullptr)
        return UsageError{QString("unknown command '%1' (use pem, upgrade or info)").arg(name)};
    if (positional.size() != shape->files) {
        return UsageError{shape->files == 2 ? QString("'%1' takes an input and an output file").arg(name)
                                            : QString("'%1' takes one input file").arg(name)};
    }
    if (json && shape->command != Command::info)
        return UsageError{"--json goes with the info command"};

    Invocation invocation;
    invocation.command = shape->command;
    invocation.input = positional[0];
    if (shape->files == 2)
        invocation.output = positional[1];
    if (invocation.command == Command::upgrade && invocation.output == "-")
        return UsageError{"'upgrade' writes a file; only 'pem' writes to standard output"};
    if (!source && !stdin_is_terminal) {
        return UsageError{"standard input is not a terminal, so the password cannot be asked for; use "
                          "--password-stdin, --password-file FILE or --no-password"};
    }
    invocation.password_source = source.value_or(PasswordSource::prompt);
    invocation.password_file = password_file;
    invocation.json = json;
    return invocation;
}

QString help_text()
{
    return QStringLiteral(
        "Usage: pfx-converter-cli COMMAND [OPTION]... INPUT [OUTPUT]\n"
        "Convert PKCS#12 bundles (.pfx, .p12) as the PFX Converter Tool window does.\n"
        "\n"
        "Commands:\n"
        "  pem INPUT OUTPUT      write the private key (unencrypted PKCS#8), its certificate and\n"
        "                        the other certificates as PEM; OUTPUT '-' is standard output\n"
        "  upgrade INPUT OUTPUT  write a new PKCS#12 file under the same password: PBES2 with\n"
        "                        AES-256-CBC and PBKDF2-HMAC-SHA256, an HMAC-SHA-256 MAC,\n"
        "                        300000 iterations each\n"
        "  info INPUT            show what the bundle holds and how it is protected\n"
        "\n"
        "Password (never taken from the command line):\n"
        "      --password-stdin      read it from the first line of standard input\n"
        "      --password-file FILE  read it from the first line of FILE\n"
        "      --no-password         the bundle has no password\n"
        "  Without one of these, the password is asked for on the terminal.\n"
        "\n"
        "Other options:\n"
        "      --json     with info: print one JSON object\n"
        "  -h, --help     show this help and exit\n"
        "      --version  show the version and exit\n"
        "\n"
        "Options may stand before or after the files. A PEM file is readable by its owner alone;\n"
        "every file is written in full or not at all.\n"
        "\n"
        "Exit status: 0 done; 1 the input could not be loaded or the output not written;\n"
        "2 wrong usage; 3 the bundle holds no private key (nothing was written).\n"
        "\n"
        "Examples:\n"
        "  pfx-converter-cli pem export.pfx key-and-certs.pem\n"
        "  pfx-converter-cli upgrade --password-file pw.txt old.p12 new.pfx\n"
        "  printf '%s\\n' \"$PASS\" | pfx-converter-cli info --password-stdin --json bundle.p12\n");
}

}  // namespace pfx::cli
