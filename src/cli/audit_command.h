// The commands over many bundles: `audit PATH...` and `upgrade --in-place FILE...`.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "command_line.h"

namespace pfx::cli {

// One place a password comes from, in the order the user gave them: the first line of a file, of standard input,
// the terminal, or no password at all.
struct PasswordChoice {
    PasswordSource source = PasswordSource::file_line;
    std::filesystem::path file;
};

struct AuditInvocation {
    std::vector<std::filesystem::path> paths;
    std::vector<PasswordChoice> passwords;  // none: the structure alone
    bool json = false;
    bool follow_links = false;
    int expiring_within_days = 30;
};

struct InPlaceInvocation {
    std::vector<std::filesystem::path> files;
    std::vector<PasswordChoice> passwords;  // none: asked for on the terminal
    NewPassword new_password = NewPassword::same;
    std::filesystem::path new_password_file;
    bool compatible = false;
    bool only_weak = false;
    bool backup = true;
    Argument backup_suffix = Argument(std::filesystem::path(".bak").native());
};

// Reads the arguments after `audit`, or after `upgrade` where they hold --in-place. Options may stand before or
// after the paths; "--" ends the options. These stand in for the command-line parser's declarations until the
// two commands are declared there.
std::variant<AuditInvocation, UsageError> parse_audit_arguments(std::span<const Argument> arguments);
std::variant<InPlaceInvocation, UsageError> parse_in_place_arguments(std::span<const Argument> arguments,
                                                                     bool stdin_is_terminal);

// The help text of the two commands.
std::string audit_help_text();

// Exit statuses of audit: 0 no findings, 1 findings, 2 a file could not be read (or wrong usage). Of
// upgrade --in-place: 0 every file upgraded or already strong, 1 a file was refused. Both: 130 when Ctrl-C
// stopped them.
inline constexpr int exit_findings = 1;
inline constexpr int exit_unreadable = 2;
inline constexpr int exit_interrupted = 130;

int run_audit(const AuditInvocation& invocation);
int run_upgrade_in_place(const InPlaceInvocation& invocation);

// Each command whole, from the arguments after its name: read, then run; wrong usage is said and ends with
// exit_usage. What the program's main calls until the parser declares the two commands.
int audit_main(std::span<const Argument> arguments);
int upgrade_in_place_main(std::span<const Argument> arguments);

}  // namespace pfx::cli
