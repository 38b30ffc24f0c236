/*
 * Prepares a run over many bundles and keeps it answerable to the user while it goes on. Paths are
 * checked and passwords collected up front; each bundle's work then asks admit() before it starts
 * and advance() between its steps. Both work classes turn a pending stop request into a false from
 * advance(). ProgressLine remembers its last text, so that print() can take the line away and put
 * it back.
 */
#include "audit_support.h"

#include <system_error>

#include "console.h"
#include "password.h"

namespace pfx::cli {

bool every_path_names_something(std::span<const std::filesystem::path> paths)
{
    for (const std::filesystem::path& path : paths) {
        std::error_code error;
        // symlink_status() looks at the link itself, so a link whose target is gone still counts
        // as existing.
        if (std::filesystem::exists(std::filesystem::symlink_status(path, error)))
            continue;
        // Only a path that certainly names nothing; one that cannot be looked at is the listing's to report.
        if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
            continue;
        say_error(path, "No such file or directory");
        write_stderr("Try 'pfx-converter-cli --help' for more information.\n");
        return false;
    }
    return true;
}

std::vector<std::optional<SecretBytes>> read_passwords(const std::vector<PasswordOrigin>& origins,
                                                       std::string_view prompt)
{
    std::vector<std::optional<SecretBytes>> passwords;
    passwords.reserve(origins.size());
    for (const PasswordOrigin& origin : origins)
        passwords.push_back(read_password(origin.source, origin.file, prompt));
    return passwords;
}

void end_echoed_line()
{
    if (stderr_is_terminal())
        write_stderr("\n");
}

std::string BoundedWork::admit(const WorkEstimate& estimate)
{
    return refusal_beyond(max_seconds_, task_, estimate);
}

bool BoundedWork::advance(std::int64_t, std::int64_t)
{
    return !StopRequests::requested();
}

bool ShownWork::advance(std::int64_t done, std::int64_t total)
{
    // The clock is told first, so the step just done is counted even when a stop has been
    // requested.
    return terminal_.advance(done, total) && !StopRequests::requested();
}

ProgressLine::ProgressLine()
    : on_terminal_(stderr_is_terminal() && !quiet()), started_(std::chrono::steady_clock::now())
{}

ProgressLine::~ProgressLine()
{
    clear();
}

void ProgressLine::show(std::string_view text)
{
    text_ = text;
    const auto now = std::chrono::steady_clock::now();
    if (!on_terminal_ || (!shown_ && now - started_ < std::chrono::seconds(1)))
        return;
    // Ten times a second is as often as anyone reads it; print() shows the latest text anyway.
    if (shown_ && now - drawn_ < std::chrono::milliseconds(100))
        return;
    shown_ = true;
    drawn_ = now;
    show_progress_line(text_);
}

void ProgressLine::print(std::string_view text)
{
    if (!shown_) {
        write_stdout(text);
        return;
    }
    clear_progress_line();
    write_stdout(text);
    show_progress_line(text_);
}

void ProgressLine::clear()
{
    if (shown_)
        clear_progress_line();
    // started_ is kept, so after the first second the next show() draws at once.
    shown_ = false;
}

}  // namespace pfx::cli
