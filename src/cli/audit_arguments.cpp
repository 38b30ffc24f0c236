// The arguments of audit and upgrade --in-place.
#include <optional>
#include <string_view>

#include "audit_command.h"
#include "files/file_io.h"

namespace pfx::cli {

namespace {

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

// What both commands read: the options they share, the paths, and the option that needs a value.
class Reader {
public:
    explicit Reader(std::span<const Argument> arguments) : arguments_(arguments) {}

    bool done() const { return index_ >= arguments_.size(); }
    const Argument& current() const { return arguments_[index_]; }
    void next() { ++index_; }
    bool options_ended() const { return options_ended_; }
    void end_options() { options_ended_ = true; }

    // Whether the current argument is `option` alone or "option=value".
    bool at(std::string_view option) const
    {
        return is(current(), option) || starts_with(current(), std::string(option) + "=");
    }

    // The value of "--option VALUE" or "--option=VALUE"; moves past it. An error when there is none.
    std::variant<Argument, UsageError> value(std::string_view option, std::string_view what)
    {
        const std::string with_value = std::string(option) + "=";
        Argument value;
        if (starts_with(current(), with_value))
            value = current().substr(with_value.size());
        else if (index_ + 1 < arguments_.size())
            value = arguments_[++index_];
        if (value.empty())
            return UsageError{"option '" + std::string(option) + "' needs " + std::string(what)};
        return value;
    }

    // The password options both commands take; returns whether the current argument was one.
    std::optional<std::variant<PasswordChoice, UsageError>> password()
    {
        if (is(current(), "--password-stdin")) {
            if (stdin_taken_)
                return UsageError{"--password-stdin can be given once: standard input holds one line"};
            stdin_taken_ = true;
            return PasswordChoice{PasswordSource::stdin_line, {}};
        }
        if (is(current(), "--no-password"))
            return PasswordChoice{PasswordSource::none, {}};
        if (at("--password-file")) {
            std::variant<Argument, UsageError> file = value("--password-file", "a file name");
            if (auto* error = std::get_if<UsageError>(&file))
                return *error;
            return PasswordChoice{PasswordSource::file_line, std::get<Argument>(file)};
        }
        if (starts_with(current(), "--password")) {
            return UsageError{"the password is never taken from the command line; use --password-file FILE, "
                              "--password-stdin or --no-password"};
        }
        return std::nullopt;
    }

private:
    std::span<const Argument> arguments_;
    std::size_t index_ = 0;
    bool options_ended_ = false;
    bool stdin_taken_ = false;
};

std::optional<int> days_of(const Argument& argument)
{
    if (argument.empty() || argument.size() > 5)
        return std::nullopt;
    int days = 0;
    for (const auto unit : argument) {
        if (unit < '0' || unit > '9')
            return std::nullopt;
        days = days * 10 + static_cast<int>(unit - '0');
    }
    return days;
}

bool is_option(const Argument& argument)
{
    return starts_with(argument, "-") && !is(argument, "-");
}

}  // namespace

std::variant<AuditInvocation, UsageError> parse_audit_arguments(std::span<const Argument> arguments)
{
    AuditInvocation invocation;
    for (Reader reader(arguments); !reader.done(); reader.next()) {
        const Argument& argument = reader.current();
        if (reader.options_ended() || !is_option(argument)) {
            invocation.paths.emplace_back(argument);
            continue;
        }
        if (auto password = reader.password()) {
            if (auto* error = std::get_if<UsageError>(&*password))
                return *error;
            invocation.passwords.push_back(std::get<PasswordChoice>(*password));
        } else if (is(argument, "--")) {
            reader.end_options();
        } else if (is(argument, "--json")) {
            invocation.json = true;
        } else if (is(argument, "--follow")) {
            invocation.follow_links = true;
        } else if (reader.at("--expiring-within")) {
            std::variant<Argument, UsageError> value = reader.value("--expiring-within", "a number of days");
            if (auto* error = std::get_if<UsageError>(&value))
                return *error;
            const std::optional<int> days = days_of(std::get<Argument>(value));
            if (!days) {
                return UsageError{"--expiring-within takes a number of days from 0 to 99999, not '" +
                                  text_of(std::get<Argument>(value)) + "'"};
            }
            invocation.expiring_within_days = *days;
        } else {
            return UsageError{"unknown option '" + text_of(argument) + "' for audit"};
        }
    }
    if (invocation.paths.empty())
        return UsageError{"'audit' takes at least one file or folder"};
    return invocation;
}

std::variant<InPlaceInvocation, UsageError> parse_in_place_arguments(std::span<const Argument> arguments,
                                                                     bool stdin_is_terminal)
{
    InPlaceInvocation invocation;
    bool in_place = false;
    bool suffix_given = false;
    std::optional<NewPassword> new_password;
    for (Reader reader(arguments); !reader.done(); reader.next()) {
        const Argument& argument = reader.current();
        if (reader.options_ended() || !is_option(argument)) {
            invocation.files.emplace_back(argument);
            continue;
        }
        if (auto password = reader.password()) {
            if (auto* error = std::get_if<UsageError>(&*password))
                return *error;
            invocation.passwords.push_back(std::get<PasswordChoice>(*password));
        } else if (is(argument, "--")) {
            reader.end_options();
        } else if (is(argument, "--in-place")) {
            in_place = true;
        } else if (is(argument, "--compatible")) {
            invocation.compatible = true;
        } else if (is(argument, "--only-weak")) {
            invocation.only_weak = true;
        } else if (is(argument, "--no-backup")) {
            invocation.backup = false;
        } else if (reader.at("--backup-suffix")) {
            std::variant<Argument, UsageError> value = reader.value("--backup-suffix", "a suffix such as .bak");
            if (auto* error = std::get_if<UsageError>(&value))
                return *error;
            invocation.backup_suffix = std::get<Argument>(value);
            suffix_given = true;
        } else if (is(argument, "--new-password")) {
            if (new_password && *new_password != NewPassword::prompt)
                return UsageError{"choose one of --new-password and --new-password-file"};
            new_password = NewPassword::prompt;
        } else if (reader.at("--new-password-file")) {
            if (new_password && *new_password != NewPassword::file_line)
                return UsageError{"choose one of --new-password and --new-password-file"};
            std::variant<Argument, UsageError> value = reader.value("--new-password-file", "a file name");
            if (auto* error = std::get_if<UsageError>(&value))
                return *error;
            new_password = NewPassword::file_line;
            invocation.new_password_file = std::get<Argument>(value);
        } else if (starts_with(argument, "--new-password")) {
            return UsageError{"the new password is never taken from the command line; use --new-password-file "
                              "FILE or --new-password, which asks for it"};
        } else {
            return UsageError{"unknown option '" + text_of(argument) + "' for upgrade --in-place"};
        }
    }
    if (!in_place)
        return UsageError{"these options go with 'upgrade --in-place'"};
    if (invocation.files.empty())
        return UsageError{"'upgrade --in-place' takes at least one file"};
    if (suffix_given && !invocation.backup)
        return UsageError{"choose one of --backup-suffix and --no-backup"};
    for (const auto unit : invocation.backup_suffix) {
        // The backup lies beside the file: a suffix that names a folder would put it elsewhere.
        if (unit == '/' || unit == static_cast<Argument::value_type>(std::filesystem::path::preferred_separator))
            return UsageError{"--backup-suffix cannot hold a path separator: the old file is kept beside the new"};
    }
    if (invocation.passwords.empty() && !stdin_is_terminal) {
        return UsageError{"standard input is not a terminal, so the password cannot be asked for; use "
                          "--password-file FILE (more than once for several), --password-stdin or --no-password"};
    }
    if (new_password == NewPassword::prompt && !stdin_is_terminal) {
        return UsageError{"standard input is not a terminal, so the new password cannot be asked for; use "
                          "--new-password-file FILE"};
    }
    invocation.new_password = new_password.value_or(NewPassword::same);
    return invocation;
}

std::string audit_help_text()
{
    return "Usage: pfx-converter-cli audit [OPTION]... PATH...\n"
           "       pfx-converter-cli upgrade --in-place [OPTION]... FILE...\n"
           "\n"
           "audit reports every PKCS#12 bundle among the files and in the folders named (recursively;\n"
           "bundles are told by their content, not their name), one line each, and writes nothing:\n"
           "  --password-file FILE   try the first line of FILE; may be given more than once, and each\n"
           "                         bundle opens with the first that opens it (named by position)\n"
           "  --password-stdin       try the first line of standard input\n"
           "  --no-password          try no password\n"
           "                         Without a password, what the structure shows is reported.\n"
           "  --expiring-within DAYS  a certificate ending within DAYS expires soon (default 30)\n"
           "  --follow               follow symbolic links out of the folders named\n"
           "  --json                 one JSON object per bundle, one per line\n"
           "Findings: legacy-cipher, weak-mac, low-iterations, needs-legacy-provider,\n"
           "beyond-dotnet-limits, expired, expires-soon, weak-key, sha1-signature, incomplete-chain,\n"
           "no-key, extra-entries, unreadable, too-costly.\n"
           "Exit status: 0 no findings, 1 findings, 2 a file could not be read, 130 stopped by Ctrl-C.\n"
           "\n"
           "upgrade --in-place replaces each bundle with its upgrade, once the new bytes have been\n"
           "opened again and hold the same key and certificates in the same order; the old file is\n"
           "kept beside it as FILE.bak (readable by its owner alone):\n"
           "  --password-file FILE, --password-stdin, --no-password   as for audit; without one of\n"
           "                         them the password is asked for\n"
           "  --new-password-file FILE   protect every new bundle with the first line of FILE\n"
           "  --new-password         ask for the new password (twice)\n"
           "  --only-weak            upgrade only bundles with legacy-cipher, weak-mac, low-iterations,\n"
           "                         needs-legacy-provider or beyond-dotnet-limits\n"
           "  --compatible           3DES and a SHA-1 MAC, for Windows Server 2016 and older\n"
           "  --backup-suffix SUFFIX  keep the old file as FILE followed by SUFFIX\n"
           "  --no-backup            keep no old file\n"
           "Exit status: 0 every file upgraded or already strong, 1 a file was refused (it is left as\n"
           "it was), 130 stopped by Ctrl-C (between files: each file is either old or new).\n";
}

}  // namespace pfx::cli
