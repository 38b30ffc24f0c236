// upgrade --in-place: each file replaced by its proven upgrade, one after another.
#include <map>

#include "audit/in_place_file.h"
#include "audit/in_place_upgrade.h"
#include "audit_command.h"
#include "audit_support.h"
#include "command.h"
#include "console.h"
#include "crypto/crypto_providers.h"
#include "files/file_io.h"
#include "password.h"
#include "printable.h"
#include "text/text.h"

namespace pfx::cli {

namespace {

using audit::InPlaceOutcome;

// The progress of one file's work on the progress line, stopped by Ctrl-C. Called on the thread that runs the
// upgrade.
class FileProgress final : public WorkProgress {
public:
    FileProgress(ProgressLine& line, std::string label) : line_(line), label_(std::move(label)) { line_.show(label_); }

    bool advance(std::int64_t done, std::int64_t total) override
    {
        if (total > 0)
            line_.show(label_ + " " + std::to_string(std::min<std::int64_t>(done * 100 / total, 100)) + "%");
        return !StopOnInterrupt::interrupted();
    }

private:
    ProgressLine& line_;
    std::string label_;
};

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

}  // namespace

int run_upgrade_in_place(const InPlaceInvocation& invocation)
{
    std::vector<PasswordChoice> choices = invocation.passwords;
    if (choices.empty())
        choices.push_back({PasswordSource::prompt, {}});
    std::vector<std::optional<SecretBytes>> passwords;
    audit::InPlaceSettings settings;
    try {
        passwords =
            read_passwords(choices, invocation.new_password == NewPassword::same ? "Password: " : "Current password: ");
        if (invocation.new_password != NewPassword::same) {
            settings.new_password = read_new_password(
                invocation.new_password == NewPassword::prompt ? PasswordSource::prompt : PasswordSource::file_line,
                invocation.new_password_file);
            settings.new_password_given = true;
        }
    } catch (const PasswordUnavailable& failure) {
        say(printable(failure.what()));
        return exit_failed;
    }
    settings.compatible = invocation.compatible;
    settings.only_weak = invocation.only_weak;
    if (invocation.backup)
        settings.backup_suffix = std::filesystem::path(invocation.backup_suffix);
    else
        settings.backup_suffix.reset();
    load_crypto_providers();

    const StopOnInterrupt interrupt;
    ProgressLine progress;
    std::size_t upgraded = 0, strong = 0, refused = 0, repeated = 0, done = 0;
    const std::size_t total = invocation.files.size();
    // A file named twice (directly, through a link, or by a hard link) is upgraded once.
    std::map<audit::FileIdentity, std::size_t> seen;
    try {
        for (std::size_t index = 0; index < total && !StopOnInterrupt::interrupted(); ++index) {
            const std::filesystem::path& file = invocation.files[index];
            if (const std::optional<audit::FileIdentity> identity = audit::identity_of(file)) {
                const auto [earlier, first_time] = seen.emplace(*identity, index);
                if (!first_time) {
                    progress.print(printable(path_text(file)) + ": the same file as " +
                                   printable(path_text(invocation.files[earlier->second])) + "; upgraded once\n");
                    ++repeated;
                    ++done;
                    continue;
                }
            }
            FileProgress file_progress(progress, "Upgrading " + group_thousands(static_cast<std::int64_t>(index + 1)) +
                                                     " of " + group_thousands(static_cast<std::int64_t>(total)) + ":");
            InPlaceOutcome outcome;
            try {
                outcome = audit::upgrade_in_place(file, passwords, settings, &file_progress);
            } catch (const Cancelled&) {
                break;  // stopped before the file was touched
            }
            switch (outcome.kind) {
            case InPlaceOutcome::Kind::upgraded: ++upgraded; break;
            case InPlaceOutcome::Kind::already_strong: ++strong; break;
            case InPlaceOutcome::Kind::refused: ++refused; break;
            }
            ++done;
            progress.print(outcome_line(file, outcome));
        }
        progress.clear();
        if (done < total)
            StopOnInterrupt::end_echoed_line();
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
        progress.clear();
        say(failure.what());
        return exit_failed;
    }
    if (done < total)
        return exit_interrupted;
    return refused > 0 ? exit_failed : exit_done;
}

}  // namespace pfx::cli
