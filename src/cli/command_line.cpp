#include "command_line.h"

#include <optional>
#include <string_view>
#include <vector>

#include "files/file_io.h"

namespace pfx::cli {

namespace {

struct CommandShape {
    std::string_view name;
    Command command;
    std::size_t files;  // how many file arguments follow the command; pack takes this many or more
};

constexpr CommandShape commands[] = {
    {"pem", Command::pem, 2},     {"upgrade", Command::upgrade, 2}, {"info", Command::info, 1},
    {"split", Command::split, 2}, {"pack", Command::pack, 2},
};

constexpr std::string_view command_list = "pem, upgrade, info, split or pack";

// Options are ASCII, so an argument is compared with one unit by unit, whatever the width of its characters.
bool starts_with(const Argument& argument, std::string_view ascii)
{
    if (argument.size() < ascii.size())
        return false;
    for (std::size_t index = 0; index < ascii.size(); ++index) {
        if (argument[index] != static_cast<Argument::value_type>(ascii[index]))
            return false;
    }
    return true;
}

bool is(const Argument& argument, std::string_view ascii)
{
    return argument.size() == ascii.size() && starts_with(argument, ascii);
}

std::string text_of(const Argument& argument)
{
    return path_text(std::filesystem::path(argument));
}

}  // namespace

ParsedCommandLine parse_command_line(std::span<const Argument> arguments, bool stdin_is_terminal)
{
    std::vector<Argument> positional;
    std::optional<PasswordSource> source;
    Argument password_file;
    std::optional<NewPassword> new_password;
    Argument new_password_file;
    Argument key_password_file;
    bool compatible = false;
    bool json = false;
    bool options_ended = false;

    auto choose_source = [&source](PasswordSource chosen) -> std::optional<UsageError> {
        if (source && *source != chosen)
            return UsageError{"choose one of --password-stdin, --password-file and --no-password"};
        source = chosen;
        return std::nullopt;
    };
    auto choose_new_password = [&new_password](NewPassword chosen) -> std::optional<UsageError> {
        if (new_password && *new_password != chosen)
            return UsageError{"choose one of --new-password and --new-password-file"};
        new_password = chosen;
        return std::nullopt;
    };
    // "--option FILE" or "--option=FILE" at `index`; moves `index` past the value.
    auto file_value = [&arguments](std::size_t& index, std::string_view option,
                                   Argument& value) -> std::optional<UsageError> {
        const Argument& argument = arguments[index];
        const std::string with_value = std::string(option) + "=";
        if (starts_with(argument, with_value))
            value = argument.substr(with_value.size());
        else if (index + 1 < arguments.size())
            value = arguments[++index];
        else
            value.clear();
        if (value.empty())
            return UsageError{"option '" + std::string(option) + "' needs a file name"};
        return std::nullopt;
    };
    auto is_option = [](const Argument& argument, std::string_view option) {
        return is(argument, option) || starts_with(argument, std::string(option) + "=");
    };

    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const Argument& argument = arguments[index];
        if (options_ended || !starts_with(argument, "-") || is(argument, "-")) {
            positional.push_back(argument);
            continue;
        }
        std::optional<UsageError> error;
        if (is(argument, "--")) {
            options_ended = true;
        } else if (is(argument, "--help") || is(argument, "-h")) {
            return ShowHelp{};
        } else if (is(argument, "--version")) {
            return ShowVersion{};
        } else if (is(argument, "--json")) {
            json = true;
        } else if (is(argument, "--compatible")) {
            compatible = true;
        } else if (is(argument, "--password-stdin")) {
            error = choose_source(PasswordSource::stdin_line);
        } else if (is(argument, "--no-password")) {
            error = choose_source(PasswordSource::none);
        } else if (is_option(argument, "--password-file")) {
            error = choose_source(PasswordSource::file_line);
            if (!error)
                error = file_value(index, "--password-file", password_file);
        } else if (is(argument, "--new-password")) {
            error = choose_new_password(NewPassword::prompt);
        } else if (is_option(argument, "--new-password-file")) {
            error = choose_new_password(NewPassword::file_line);
            if (!error)
                error = file_value(index, "--new-password-file", new_password_file);
        } else if (is_option(argument, "--key-password-file")) {
            error = file_value(index, "--key-password-file", key_password_file);
        } else if (starts_with(argument, "--password")) {
            return UsageError{"the password is never taken from the command line; use --password-stdin, "
                              "--password-file FILE or the prompt"};
        } else if (starts_with(argument, "--new-password")) {
            return UsageError{"the new password is never taken from the command line; use --new-password-file "
                              "FILE or --new-password, which asks for it"};
        } else if (starts_with(argument, "--key-password")) {
            return UsageError{"the key password is never taken from the command line; use --key-password-file "
                              "FILE or the prompt"};
        } else {
            return UsageError{"unknown option '" + text_of(argument) + "'"};
        }
        if (error)
            return *error;
    }

    if (positional.empty())
        return UsageError{"missing command (" + std::string(command_list) + ")"};
    const Argument& name = positional.front();
    const CommandShape* shape = nullptr;
    for (const CommandShape& candidate : commands) {
        if (is(name, candidate.name))
            shape = &candidate;
    }
    if (shape == nullptr)
        return UsageError{"unknown command '" + text_of(name) + "' (use " + std::string(command_list) + ")"};
    const Command command = shape->command;
    const std::string command_name(shape->name);
    const std::size_t files = positional.size() - 1;
    if (command == Command::pack ? files < shape->files : files != shape->files) {
        switch (command) {
        case Command::info: return UsageError{"'info' takes one input file"};
        case Command::split: return UsageError{"'split' takes an input file and a folder"};
        case Command::pack: return UsageError{"'pack' takes an output file and at least one input file"};
        default: return UsageError{"'" + command_name + "' takes an input and an output file"};
        }
    }
    if (json && command != Command::info)
        return UsageError{"--json goes with the info command"};
    if (compatible && command != Command::upgrade && command != Command::pack)
        return UsageError{"--compatible goes with the upgrade and pack commands"};
    if (new_password && command != Command::upgrade)
        return UsageError{"--new-password and --new-password-file go with the upgrade command"};
    if (!key_password_file.empty() && command != Command::pack)
        return UsageError{"--key-password-file goes with the pack command"};

    Invocation invocation;
    invocation.command = command;
    if (command == Command::pack) {
        invocation.output = positional[1];
        invocation.inputs.assign(positional.begin() + 2, positional.end());
    } else {
        invocation.input = positional[1];
        if (files == 2)
            invocation.output = positional[2];
    }
    invocation.output_is_stdout = files >= 2 && is(command == Command::pack ? positional[1] : positional[2], "-");
    if (invocation.output_is_stdout && command == Command::split)
        return UsageError{"'split' writes files into a folder, not to standard output"};
    if (invocation.output_is_stdout && command != Command::pem)
        return UsageError{"'" + command_name + "' writes a file; only 'pem' writes to standard output"};
    if (command == Command::pack && source == PasswordSource::none) {
        return UsageError{"the new bundle is protected with a password, so --no-password does not go with "
                          "'pack'"};
    }
    if (!source && !stdin_is_terminal) {
        return UsageError{command == Command::pack
                              ? "standard input is not a terminal, so the password cannot be asked for; use "
                                "--password-stdin or --password-file FILE"
                              : "standard input is not a terminal, so the password cannot be asked for; use "
                                "--password-stdin, --password-file FILE or --no-password"};
    }
    if (new_password == NewPassword::prompt && !stdin_is_terminal) {
        return UsageError{"standard input is not a terminal, so the new password cannot be asked for; use "
                          "--new-password-file FILE"};
    }
    invocation.password_source = source.value_or(PasswordSource::prompt);
    invocation.password_file = password_file;
    invocation.new_password = new_password.value_or(NewPassword::same);
    invocation.new_password_file = new_password_file;
    invocation.key_password_file = key_password_file;
    invocation.compatible = compatible;
    invocation.json = json;
    return invocation;
}

std::string help_text()
{
    return "Usage: pfx-converter-cli COMMAND [OPTION]... FILE...\n"
           "Convert PKCS#12 bundles (.pfx, .p12) as the PFX Converter Tool window does, split them into\n"
           "PEM files and pack PEM files into them.\n"
           "\n"
           "Commands:\n"
           "  pem INPUT OUTPUT      write the private key (unencrypted PKCS#8), its certificate and\n"
           "                        the other certificates as PEM; OUTPUT '-' is standard output\n"
           "  upgrade INPUT OUTPUT  write a new PKCS#12 file under the same password: PBES2 with\n"
           "                        AES-256-CBC and PBKDF2-HMAC-SHA256, an HMAC-SHA-256 MAC,\n"
           "                        300000 iterations each\n"
           "  info INPUT            show what the bundle holds and how it is protected\n"
           "  split INPUT DIR       write DIR/privkey.pem (the key, unencrypted, owner-only), cert.pem\n"
           "                        (its certificate), chain.pem (the other certificates; left out\n"
           "                        when there are none) and fullchain.pem (certificate and chain);\n"
           "                        DIR is created owner-only when missing. A bundle whose key has\n"
           "                        no certificate is refused: use 'pem' for it\n"
           "  pack OUTPUT INPUT...  write a new PKCS#12 file, protected as 'upgrade' protects it, of PEM\n"
           "                        files that hold one private key and certificates, in any order;\n"
           "                        the key's certificate comes first, then its chain toward the root,\n"
           "                        then any other certificates (with a warning)\n"
           "\n"
           "Password (never taken from the command line):\n"
           "      --password-stdin      read it from the first line of standard input\n"
           "      --password-file FILE  read it from the first line of FILE\n"
           "      --no-password         the bundle has no password (not with pack)\n"
           "  Without one of these, the password is asked for on the terminal. For pack it is the new\n"
           "  bundle's password, asked for twice.\n"
           "      --new-password            upgrade: protect the new file with a new password, asked\n"
           "                                for twice on the terminal\n"
           "      --new-password-file FILE  upgrade: the new password is the first line of FILE\n"
           "      --key-password-file FILE  pack: the password of an encrypted private key is the\n"
           "                                first line of FILE (otherwise it is asked for)\n"
           "\n"
           "Other options:\n"
           "      --compatible  upgrade and pack: protect the new file with TripleDES-SHA1 (3DES and a\n"
           "                    SHA-1 MAC, 300000 iterations), as Windows' export offers it, for Windows\n"
           "                    Server 2016 and older and other readers that cannot read AES-protected\n"
           "                    PKCS#12 files. Use it only for them: 3DES and SHA-1 are outdated\n"
           "      --json        with info: print one JSON object\n"
           "  -h, --help        show this help and exit\n"
           "      --version     show the version and exit\n"
           "\n"
           "Options may stand before or after the files. Files that hold the private key are readable\n"
           "by their owner alone; every file is written in full or not at all.\n"
           "\n"
           "Exit status: 0 done; 1 the input could not be loaded or the output not written;\n"
           "2 wrong usage; 3 the input holds no private key (nothing was written).\n"
           "\n"
           "Examples:\n"
           "  pfx-converter-cli pem export.pfx key-and-certs.pem\n"
           "  pfx-converter-cli upgrade --password-file pw.txt old.p12 new.pfx\n"
           "  pfx-converter-cli upgrade --password-file old.txt --new-password-file new.txt old.p12 new.pfx\n"
           "  pfx-converter-cli upgrade --compatible --password-file pw.txt new.pfx for-server-2016.pfx\n"
           "  printf '%s\\n' \"$PASS\" | pfx-converter-cli info --password-stdin --json bundle.p12\n"
           "  pfx-converter-cli split --password-file pw.txt bundle.pfx /etc/ssl/example.com\n"
           "  pfx-converter-cli pack --password-file pw.txt bundle.pfx privkey.pem fullchain.pem\n"
           "  pfx-converter-cli pack --key-password-file key-pw.txt bundle.pfx encrypted-key.pem cert.pem\n"
           "    chain.pem\n";
}

}  // namespace pfx::cli
