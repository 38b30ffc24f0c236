// upgrade --in-place PATH...: each bundle among the files and in the folders named replaced by its proven
// upgrade, one after another.
#include <algorithm>
#include <array>
#include <map>

#include "audit/bundle_tree.h"
#include "audit/in_place_upgrade.h"
#include "audit/owner_check.h"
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

// The text of one file's line, from how its upgrade ended. The target changes only the wording for
// a file left alone: "already ready for" it, or "already strong" where none is set.
// outcome.password counts from 0 and is printed from 1, so index 0 reads "[password 1]"; without a
// value the mark is left out.
std::string outcome_line(const std::filesystem::path& file, const InPlaceOutcome& outcome,
                         const std::optional<audit::Target>& target)
{
    std::string line = printable_path(file) + ": ";
    switch (outcome.kind) {
    case InPlaceOutcome::Kind::upgraded:
        line += "upgraded";
        line += outcome.backup ? "; the old file is kept as " + printable_path(*outcome.backup) : "; no backup kept";
        if (!outcome.detail.empty())
            line += "; note: " + printable(outcome.detail);
        break;
    case InPlaceOutcome::Kind::already_strong:
        line += target ? "already ready for " + std::string(audit::target_name(*target)) + "; left as it is"
                       : "already strong; left as it is";
        break;
    case InPlaceOutcome::Kind::refused: line += "refused: " + printable(outcome.detail) + "; left as it is"; break;
    }
    if (outcome.password)
        line += " [password " + std::to_string(*outcome.password + 1) + "]";
    return line + "\n";
}

// The singular is taken for exactly 1, so 0 reads as the plural: "0 files", "1 file", "2 files".
std::string count_text(std::size_t count, const char* one, const char* many)
{
    return group_thousands(static_cast<std::int64_t>(count)) + " " + (count == 1 ? one : many);
}

// Whether the file a folder's listing found begins as a PKCS#12 bundle, looked at as the audit looks: only the
// file listed, never waiting on a FIFO put there since. One that cannot be read is left to the upgrade to report.
bool looks_like_a_bundle(const audit::TreeEntry& entry)
{
    // Only a clear "something else" answers false. Each other kind, a failed read among them,
    // counts as a bundle here, so the upgrade meets the file and its failure gets a line of its
    // own.
    return audit::read_bundle_file(entry.path, audit::pkcs12_start_length, {}, entry.listed).kind !=
           audit::BundleFile::Kind::other;
}

// A path as the suffix must not hold: a separator would put the backup elsewhere than beside the file.
bool holds_separator(const Argument& suffix)
{
    // '/' is tested on every platform, and beside it the preferred separator, which on Windows is
    // the backslash. There both "old/x" and "old\x" are turned down.
    return std::any_of(suffix.begin(), suffix.end(), [](Argument::value_type unit) {
        return unit == '/' || unit == static_cast<Argument::value_type>(std::filesystem::path::preferred_separator);
    });
}

}  // namespace

// Checks the command line, lists the files, reads the passwords once, then takes the entries one
// at a time and ends with a summary and an exit status. The wrong usage tested here returns before
// a password is asked for or a file is changed.
int run(const UpgradeInPlaceInvocation& invocation)
{
    if (invocation.backup_suffix && holds_separator(*invocation.backup_suffix)) {
        say_error("--backup-suffix cannot hold a path separator: the old file is kept beside the new");
        write_stderr("Try 'pfx-converter-cli --help' for more information.\n");
        return exit_usage;
    }
    if (!every_path_names_something(invocation.files))
        return exit_usage;
    // Folders are walked as audit walks them; links out of them are not followed.
    const audit::TreeListing listing = audit::list_tree(invocation.files, {});
    std::vector<PasswordOrigin> origins = invocation.passwords;
    if (origins.empty())
        origins.push_back({PasswordSource::prompt, {}});
    // Declared outside the try block because every file's upgrade is given this same list. Its
    // order is what the number in "[password N]" refers to.
    std::vector<std::optional<SecretBytes>> passwords;
    audit::InPlaceSettings settings;
    try {
        // The prompt says "Current password" only when a new one is wanted too, so the two
        // questions can be told apart. The current passwords are read first; failing to get either
        // ends the run before any file is opened.
        passwords = read_passwords(origins, invocation.new_password ? "Current password: " : "Password: ");
        if (invocation.new_password) {
            settings.new_password = read_new_password(invocation.new_password->source, invocation.new_password->file);
            settings.new_password_given = true;
        }
    } catch (const PasswordUnavailable& failure) {
        say_error(printable(failure.what()));
        return exit_failed;
    }
    // Set once for all files; it also picks between "already ready" and "already strong" in the
    // lines and in the summary.
    settings.target = written_for(invocation.compatible, invocation.target);
    settings.only_weak = invocation.only_weak;
    settings.drop_attributes = invocation.drop_attributes;
    // Three cases: --no-backup clears the suffix, even beside a given one; a given suffix replaces
    // the default; otherwise the default from InPlaceSettings stands.
    if (invocation.no_backup)
        settings.backup_suffix.reset();
    else if (invocation.backup_suffix)
        settings.backup_suffix = std::filesystem::path(*invocation.backup_suffix);

    // Lives until the function returns, so it covers the whole loop and the summary. It is made
    // only after the passwords have been read.
    const StopRequests stop_requests;
    // Each entry dealt with adds one to done and one to exactly one of the other counters. A new
    // way to leave an entry must do both, since done < total is what marks the run as stopped by
    // Ctrl-C.
    std::size_t upgraded = 0, strong = 0, refused = 0, repeated = 0, unreadable = 0, passed_over = 0, done = 0;
    const std::size_t total = listing.entries.size();
    // A file named twice (directly, through a link, or by a hard link) is upgraded once.
    std::map<audit::FileIdentity, std::size_t> seen;
    try {
        // The stop request is looked at before each entry, so a stop between two files leaves the
        // rest unopened.
        for (std::size_t index = 0; index < total && !StopRequests::requested(); ++index) {
            const audit::TreeEntry& entry = listing.entries[index];
            const std::filesystem::path& file = entry.path;
            if (!entry.problem.empty()) {
                write_stdout(printable(path_text(file)) + ": could not be read: " + printable(entry.problem) + "\n");
                ++unreadable;
                ++done;
                continue;
            }
            // The backups of an earlier run are bundles too, and kept as they are.
            if (!entry.named && settings.backup_suffix && file.native().ends_with(settings.backup_suffix->native())) {
                // Only files found in a folder come here. With the suffix ".bak", "a.pfx.bak" met
                // while walking a folder is passed over, while the same file named by the user
                // goes on to be upgraded.
                write_stdout(printable(path_text(file)) + ": passed over: the backup of an earlier upgrade\n");
                ++passed_over;
                ++done;
                continue;
            }
            // Files found in a folder are upgraded when they are bundles; a file named is the user's to judge.
            if (!entry.named && !looks_like_a_bundle(entry)) {
                write_stdout(printable(path_text(file)) + ": passed over: not a PKCS#12 bundle\n");
                ++passed_over;
                ++done;
                continue;
            }
            // A file whose identity cannot be had is not compared with the others and simply goes
            // on.
            if (const std::optional<audit::FileIdentity> identity = audit::identity_of(file)) {
                // emplace leaves an entry already there unchanged, so for a repeat earlier->second
                // is still the index of the first path, which the message names.
                const auto [earlier, first_time] = seen.emplace(*identity, index);
                if (!first_time) {
                    write_stdout(printable_path(file) + ": the same file as " +
                                 printable_path(listing.entries[earlier->second].path) + "; upgraded once\n");
                    ++repeated;
                    ++done;
                    continue;
                }
            }
            // Counted from 1 over all entries, those passed over included: index 2 of 10 entries
            // reads "3 of 10".
            const std::string which = group_thousands(static_cast<std::int64_t>(index + 1)) + " of " +
                                      group_thousands(static_cast<std::int64_t>(total));
            InPlaceOutcome outcome;
            try {
                // An optional, so that the upgrade can be built inside the inner block and outlive
                // it. The block ends the display for opening before a result line is written or
                // the display for protecting begins.
                std::optional<audit::InPlaceUpgrade> upgrade;
                {
                    ShownWork opening("opening bundle " + which, invocation.max_seconds);
                    upgrade.emplace(file, passwords, settings, &opening, entry.listed);
                }
                // A decision at this point means there is nothing to write: the outcome is taken
                // as it is and finish is not called.
                if (upgrade->decided()) {
                    outcome = *upgrade->decided();
                } else if (invocation.dry_run) {
                    // A dry run stops short of finish. The file is counted under upgraded, and the
                    // summary words that count as "would be upgraded".
                    write_stdout(printable(path_text(file)) + ": would be upgraded\n");
                    ++upgraded;
                    ++done;
                    continue;
                } else {
                    ShownWork protecting("protecting new bundle " + which, invocation.max_seconds);
                    outcome = upgrade->finish(&protecting);
                }
            } catch (const Cancelled&) {
                // Leaves the loop without adding to done, so this file is among those "not looked
                // at" and the run ends with exit_interrupted.
                break;  // stopped before the file was touched
            }
            switch (outcome.kind) {
            case InPlaceOutcome::Kind::upgraded: ++upgraded; break;
            case InPlaceOutcome::Kind::already_strong: ++strong; break;
            case InPlaceOutcome::Kind::refused: ++refused; break;
            }
            ++done;
            write_stdout(outcome_line(file, outcome, settings.target));
        }
        if (done < total)
            end_echoed_line();
        // These links are not entries: they are outside total and done and do not change the exit
        // status.
        for (const std::filesystem::path& link : listing.dangling_links)
            write_stdout(printable(path_text(link)) + ": passed over: a symbolic link that leads nowhere\n");
        // These counts are always given, even at 0; the ones added below appear only when they are
        // not. Three files, two of them upgraded and one left alone, start "3 files: 2 upgraded, 1
        // already strong, 0 refused".
        std::string summary = count_text(total, "file", "files") + ": " +
                              group_thousands(static_cast<std::int64_t>(upgraded)) +
                              (invocation.dry_run ? " would be upgraded, " : " upgraded, ") +
                              group_thousands(static_cast<std::int64_t>(strong)) +
                              (settings.target ? " already ready, " : " already strong, ") +
                              group_thousands(static_cast<std::int64_t>(refused)) + " refused";
        if (unreadable > 0)
            summary += ", " + group_thousands(static_cast<std::int64_t>(unreadable)) + " could not be read";
        if (passed_over > 0)
            summary += ", " + group_thousands(static_cast<std::int64_t>(passed_over)) + " passed over";
        if (repeated > 0)
            summary += ", " + count_text(repeated, "named twice", "named twice");
        if (!listing.dangling_links.empty())
            summary += "; " + count_text(listing.dangling_links.size(), "link leads", "links lead") + " nowhere";
        if (listing.special_files > 0)
            summary += "; " + count_text(listing.special_files, "FIFO, socket or device", "FIFOs, sockets or devices") +
                       " passed over";
        if (listing.links_not_followed > 0)
            summary +=
                "; " + count_text(listing.links_not_followed, "link", "links") + " out of the folders not followed";
        if (invocation.dry_run)
            summary += "; nothing was written (--dry-run)";
        // With 10 entries and 4 done this says 6, which includes a file whose work was cancelled
        // midway.
        if (done < total)
            summary += "; stopped by Ctrl-C with " + group_thousands(static_cast<std::int64_t>(total - done)) +
                       " not looked at (each file is either as it was or upgraded)";
        write_stdout(summary + ".\n");
    } catch (const ConsoleError& failure) {
        // Output that fails ends the run wherever it had got to. Files upgraded before then stay
        // upgraded, though no summary tells of them.
        say_error(printable(failure.what()));
        return exit_failed;
    }
    // The order ranks the statuses: a stop hides unreadable files, and unreadable files hide
    // refused ones. Files passed over or repeated leave the status at exit_done.
    if (done < total)
        return exit_interrupted;
    if (unreadable > 0)
        return exit_unreadable;
    return refused > 0 ? exit_failed : exit_done;
}

}  // namespace pfx::cli
