// upgrade --in-place FILE...: each file replaced by its proven upgrade, one after another.
#include <algorithm>
#include <map>

#include "audit/backup_file.h"
#include "audit/in_place_upgrade.h"
#include "audit_support.h"
#include "command.h"
#include "console.h"
#include "files/file_io.h"
#include "password.h"
#include "printable.h"
#include "text/text.h"

namespace pfx::cli {

namespace {

using audit::InPlaceOutcome;

std::string outcome_line(const std::filesystem::path& file, const InPlaceOutcome& outcome)
{
    std::string line = printable(path_text(file)) + ": ";
    switch (outcome.kind) {
    case InPlaceOutcome::Kind::upgraded:
        line += "upgraded";
        line +=
            outcome.backup ? "; the old file is kept as " + printable(path_text(*outcome.backup)) : "; no backup kept";
        if (!outcome.detail.empty())
            line += "; note: " + printable(outcome.detail);
        break;
    case InPlaceOutcome::Kind::already_strong: line += "already strong; left as it is"; break;
    case InPlaceOutcome::Kind::refused: line += "refused: " + printable(outcome.detail) + "; left as it is"; break;
    }
    if (outcome.password)
        line += " [password " + std::to_string(*outcome.password + 1) + "]";
    return line + "\n";
}

std::string count_text(std::size_t count, const char* one, const char* many)
{
    return group_thousands(static_cast<std::int64_t>(count)) + " " + (count == 1 ? one : many);
}

// A path as the suffix must not hold: a separator would put the backup elsewhere than beside the file.
bool holds_separator(const Argument& suffix)
{
    return std::any_of(suffix.begin(), suffix.end(), [](Argument::value_type unit) {
        return unit == '/' || unit == static_cast<Argument::value_type>(std::filesystem::path::preferred_separator);
    });
}

}  // namespace

int run(const UpgradeInPlaceInvocation& invocation)
{
    if (invocation.backup_suffix && holds_separator(*invocation.backup_suffix)) {
        say_error("--backup-suffix cannot hold a path separator: the old file is kept beside the new");
        write_stderr("Try 'pfx-converter-cli --help' for more information.\n");
        return exit_usage;
    }
    std::vector<PasswordOrigin> origins = invocation.passwords;
    if (origins.empty())
        origins.push_back({PasswordSource::prompt, {}});
    std::vector<std::optional<SecretBytes>> passwords;
    audit::InPlaceSettings settings;
    try {
        passwords = read_passwords(origins, invocation.new_password ? "Current password: " : "Password: ");
        if (invocation.new_password) {
            settings.new_password = read_new_password(invocation.new_password->source, invocation.new_password->file);
            settings.new_password_given = true;
        }
    } catch (const PasswordUnavailable& failure) {
        say_error(printable(failure.what()));
        return exit_failed;
    }
    settings.compatible = invocation.compatible;
    settings.only_weak = invocation.only_weak;
    if (invocation.no_backup)
        settings.backup_suffix.reset();
    else if (invocation.backup_suffix)
        settings.backup_suffix = std::filesystem::path(*invocation.backup_suffix);

    const StopRequests stop_requests;
    std::size_t upgraded = 0, strong = 0, refused = 0, repeated = 0, done = 0;
    const std::size_t total = invocation.files.size();
    // A file named twice (directly, through a link, or by a hard link) is upgraded once.
    std::map<audit::FileIdentity, std::size_t> seen;
    try {
        for (std::size_t index = 0; index < total && !StopRequests::requested(); ++index) {
            const std::filesystem::path& file = invocation.files[index];
            if (const std::optional<audit::FileIdentity> identity = audit::identity_of(file)) {
                const auto [earlier, first_time] = seen.emplace(*identity, index);
                if (!first_time) {
                    write_stdout(printable(path_text(file)) + ": the same file as " +
                                 printable(path_text(invocation.files[earlier->second])) + "; upgraded once\n");
                    ++repeated;
                    ++done;
                    continue;
                }
            }
            const std::string which = group_thousands(static_cast<std::int64_t>(index + 1)) + " of " +
                                      group_thousands(static_cast<std::int64_t>(total));
            InPlaceOutcome outcome;
            try {
                std::optional<audit::InPlaceUpgrade> upgrade;
                {
                    ShownWork opening("opening bundle " + which, invocation.max_seconds);
                    upgrade.emplace(file, passwords, settings, &opening);
                }
                if (upgrade->decided()) {
                    outcome = *upgrade->decided();
                } else {
                    ShownWork protecting("protecting new bundle " + which, invocation.max_seconds);
                    outcome = upgrade->finish(&protecting);
                }
            } catch (const Cancelled&) {
                break;  // stopped before the file was touched
            }
            switch (outcome.kind) {
            case InPlaceOutcome::Kind::upgraded: ++upgraded; break;
            case InPlaceOutcome::Kind::already_strong: ++strong; break;
            case InPlaceOutcome::Kind::refused: ++refused; break;
            }
            ++done;
            write_stdout(outcome_line(file, outcome));
        }
        if (done < total)
            end_echoed_line();
        std::string summary = count_text(total, "file", "files") + ": " +
                              group_thousands(static_cast<std::int64_t>(upgraded)) + " upgraded, " +
                              group_thousands(static_cast<std::int64_t>(strong)) + " already strong, " +
                              group_thousands(static_cast<std::int64_t>(refused)) + " refused";
        if (repeated > 0)
            summary += ", " + count_text(repeated, "named twice", "named twice");
        if (done < total)
            summary += "; stopped by Ctrl-C with " + group_thousands(static_cast<std::int64_t>(total - done)) +
                       " not looked at (each file is either as it was or upgraded)";
        write_stdout(summary + ".\n");
    } catch (const ConsoleError& failure) {
        say_error(printable(failure.what()));
        return exit_failed;
    }
    if (done < total)
        return exit_interrupted;
    return refused > 0 ? exit_failed : exit_done;
}

}  // namespace pfx::cli
