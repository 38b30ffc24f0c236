// audit PATH...: every bundle in a tree reported, side by side on the cores the process may use, in a stable order.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>

#include "audit/bundle_tree.h"
#include "audit/ordered_work.h"
#include "audit_report.h"
#include "audit_support.h"
#include "command.h"
#include "console.h"
#include "crypto/crypto_providers.h"
#include "password.h"
#include "printable.h"
#include "text/text.h"
#include "work/work_pool.h"

namespace pfx::cli {

namespace {

using audit::BundleAudit;
using audit::BundleFile;
using audit::Finding;

// What one file came to, made on a worker thread and printed on the main one.
struct Looked {
    enum class Kind { bundle, other, special, stopped };
    Kind kind = Kind::bundle;
    std::string text;  // the table line or the JSON line
    std::vector<Finding> findings;
    std::vector<audit::Target> not_ready = {};  // of the targets asked for
};

// `passwords` are those given, of which the audit names the one that opened the bundle.
Looked looked_at(const std::filesystem::path& path, const BundleAudit& audit, const AuditInvocation& invocation,
                 std::chrono::sys_seconds now, std::span<const std::optional<SecretBytes>> passwords = {})
{
    std::vector<audit::TargetVerdict> verdicts;
    const std::optional<SecretBytes> none;
    const std::optional<SecretBytes>& password =
        audit.password && *audit.password < passwords.size() ? passwords[*audit.password] : none;
    for (const audit::Target target : invocation.targets)
        verdicts.push_back(audit::assess(target, audit, password));
    Looked looked;
    looked.text = invocation.json ? json_line(path, audit, now, verdicts) : table_line(path, audit, verdicts);
    for (const audit::FindingReport& finding : audit.findings)
        looked.findings.push_back(finding.finding);
    for (const audit::TargetVerdict& verdict : verdicts) {
        if (!verdict.ready)
            looked.not_ready.push_back(verdict.target);
    }
    return looked;
}

// The algorithms most bundles use, fetched before the threads start (see fetch_ahead).
void fetch_common_algorithms()
{
    fetch_ahead("SHA256", "PBKDF2", "AES-256-CBC");
    fetch_ahead("SHA256", "PKCS12KDF", "AES-128-CBC");
    fetch_ahead("SHA1", "PKCS12KDF", "DES-EDE3-CBC");
    fetch_ahead("SHA1", "PBKDF2", "RC2-40-CBC");
}

std::string count_text(std::size_t count, const char* one, const char* many)
{
    return group_thousands(static_cast<std::int64_t>(count)) + " " + (count == 1 ? one : many);
}

// What the summary counts.
struct Tally {
    std::size_t bundles = 0;
    std::size_t clean = 0;
    std::size_t with_findings = 0;
    std::size_t unreadable = 0;
    std::size_t other_files = 0;
    std::size_t special_files = 0;
    std::map<Finding, std::size_t> findings;
    std::map<audit::Target, std::size_t> not_ready;
    std::vector<audit::Target> targets;  // asked for, in order

    void add(const Looked& looked)
    {
        switch (looked.kind) {
        case Looked::Kind::other: ++other_files; return;
        case Looked::Kind::special: ++special_files; return;
        case Looked::Kind::stopped: return;
        case Looked::Kind::bundle: break;
        }
        ++bundles;
        for (const Finding finding : looked.findings)
            ++findings[finding];
        for (const audit::Target target : looked.not_ready)
            ++not_ready[target];
        const bool unread =
            std::find(looked.findings.begin(), looked.findings.end(), Finding::unreadable) != looked.findings.end();
        if (unread)
            ++unreadable;
        else if (looked.findings.empty() && looked.not_ready.empty())
            ++clean;
        else
            ++with_findings;
    }

    std::string text(const audit::TreeListing& listing) const
    {
        std::string out = "Audited " + count_text(bundles, "bundle", "bundles") + ": " +
                          group_thousands(static_cast<std::int64_t>(clean)) + " without findings, " +
                          group_thousands(static_cast<std::int64_t>(with_findings)) + " with findings, " +
                          group_thousands(static_cast<std::int64_t>(unreadable)) + " unreadable.\n";
        for (const Finding finding : audit::all_findings) {
            if (const auto found = findings.find(finding); found != findings.end())
                out += "  " + std::string(audit::finding_name(finding)) + ": " +
                       count_text(found->second, "bundle", "bundles") + "\n";
        }
        for (const audit::Target target : targets) {
            const auto found = not_ready.find(target);
            const std::size_t count = found == not_ready.end() ? 0 : found->second;
            out += "  " + std::string(audit::target_name(target)) + ": " +
                   group_thousands(static_cast<std::int64_t>(bundles - count)) + " ready, " +
                   group_thousands(static_cast<std::int64_t>(count)) + " not ready\n";
        }
        if (other_files > 0)
            out +=
                "Passed over " + count_text(other_files, "file that is", "files that are") + " not a PKCS#12 bundle.\n";
        const std::size_t special = special_files + listing.special_files;
        if (special > 0)
            out += "Passed over " + count_text(special, "FIFO, socket or device", "FIFOs, sockets or devices") +
                   " without opening them.\n";
        if (listing.links_not_followed > 0) {
            out += "Did not follow " + count_text(listing.links_not_followed, "symbolic link", "symbolic links") +
                   " out of the folders named (--follow follows them).\n";
        }
        if (listing.loops > 0)
            out += "Did not enter " + count_text(listing.loops, "folder", "folders") + " again through a link.\n";
        for (const std::filesystem::path& link : listing.dangling_links)
            out += "Passed over a symbolic link that leads nowhere: " + printable(path_text(link)) + "\n";
        return out;
    }
};

// The bytes of the bundles being audited at once, held under a bound: a bundle's audit holds two to three times
// its size, and a tree may hold several bundles near the size limit. A bundle larger than the bound still gets
// through, alone.
class ByteBudget {
public:
    explicit ByteBudget(std::uint64_t bytes) : bound_(bytes) {}

    // What a bundle holds of the budget, given back when it goes.
    class Share {
    public:
        Share() = default;
        Share(ByteBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        Share(Share&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0))
        {}
        Share& operator=(Share&& other) noexcept
        {
            std::swap(budget_, other.budget_);
            std::swap(bytes_, other.bytes_);
            return *this;
        }
        ~Share()
        {
            if (budget_ != nullptr)
                budget_->give_back(bytes_);
        }

    private:
        ByteBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // Waits until `bytes` fit beside what the others hold, or nothing else is held.
    Share take(std::uint64_t bytes)
    {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= bound_; });
        held_ += bytes;
        return Share(this, bytes);
    }

private:
    void give_back(std::uint64_t bytes)
    {
        {
            const std::lock_guard lock(mutex_);
            held_ -= bytes;
        }
        freed_.notify_all();
    }

    std::uint64_t bound_;
    std::uint64_t held_ = 0;
    std::mutex mutex_;
    std::condition_variable freed_;
};

}  // namespace

int run(const AuditInvocation& invocation)
{
    if (!every_path_names_something(invocation.paths))
        return exit_usage;
    std::vector<std::optional<SecretBytes>> passwords;
    try {
        passwords = read_passwords(invocation.passwords);
    } catch (const PasswordUnavailable& failure) {
        say_error(printable(failure.what()));
        return exit_unreadable;
    }
    fetch_common_algorithms();

    const audit::TreeListing listing = audit::list_tree(invocation.paths, {invocation.follow_links});
    audit::AuditSettings settings;
    settings.now = present();
    settings.expiring_within_days =
        static_cast<int>(std::min<std::int64_t>(invocation.expiring_within_days, 1'000'000));
    ByteBudget budget(max_input_size);

    const StopRequests stop_requests;
    ProgressLine progress;
    Tally tally;
    tally.targets = invocation.targets;
    const std::size_t total = listing.entries.size();
    const auto progress_text = [total](std::size_t done) {
        return "Auditing: " + group_thousands(static_cast<std::int64_t>(done)) + " of " +
               group_thousands(static_cast<std::int64_t>(total)) + " files";
    };

    const auto work = [&](std::size_t index) -> Looked {
        const audit::TreeEntry& entry = listing.entries[index];
        if (!entry.problem.empty())
            return looked_at(entry.path, audit::unreadable_bundle(entry.problem), invocation, settings.now);
        ByteBudget::Share share;
        BundleFile file = audit::read_bundle_file(
            entry.path, max_input_size, [&](std::uint64_t size) { share = budget.take(size); }, entry.listed);
        switch (file.kind) {
        case BundleFile::Kind::other:
            if (!entry.named)
                return {Looked::Kind::other, {}, {}};
            return looked_at(entry.path, audit::unreadable_bundle("it is not a PKCS#12 bundle"), invocation,
                             settings.now);
        case BundleFile::Kind::not_regular:
            if (!entry.named)
                return {Looked::Kind::special, {}, {}};
            return looked_at(entry.path, audit::unreadable_bundle("it is not a regular file"), invocation,
                             settings.now);
        case BundleFile::Kind::failed:
            return looked_at(entry.path, audit::unreadable_bundle(file.reason), invocation, settings.now);
        case BundleFile::Kind::bundle: break;
        }
        try {
            BoundedWork bounded("opening the bundle", invocation.max_seconds);
            const BundleAudit audit = audit::audit_bundle(std::move(file.bytes), passwords, settings, &bounded);
            return looked_at(entry.path, audit, invocation, settings.now, passwords);
        } catch (const Cancelled&) {
            return {Looked::Kind::stopped, {}, {}};
        }
    };
    const auto deliver = [&](std::size_t index, Looked looked) {
        if (looked.kind == Looked::Kind::stopped)
            return false;
        tally.add(looked);
        progress.show(progress_text(index + 1));
        if (!looked.text.empty())
            progress.print(looked.text);
        return !StopRequests::requested();
    };
    const auto waiting = [&](std::size_t delivered) {
        progress.show(progress_text(delivered));
        return !StopRequests::requested();
    };
    std::size_t delivered = 0;
    try {
        // A few items ahead of the printing per thread keep every core busy; no more, so that one slow bundle does
        // not leave the reports of many large ones waiting in memory.
        // The bundles' own steps run on the same pool, each bundle's thread among them.
        WorkPool& pool = WorkPool::process();
        delivered = audit::run_in_order<Looked>(pool, total, work, deliver, waiting, std::chrono::milliseconds(100),
                                                4 * std::size_t{pool.threads()});
    } catch (const ConsoleError& failure) {
        progress.clear();
        say_error(printable(failure.what()));
        return exit_unreadable;
    }
    progress.clear();

    if (StopRequests::requested()) {
        end_echoed_line();
        say("Stopped by Ctrl-C after " + group_thousands(static_cast<std::int64_t>(delivered)) + " of " +
            count_text(total, "file", "files") + "; nothing was written.");
        return exit_interrupted;
    }
    const std::string summary = tally.text(listing);
    if (invocation.json) {
        if (!quiet())
            write_stderr(summary);
    } else
        write_stdout(summary);
    if (tally.unreadable > 0)
        return exit_unreadable;
    return tally.with_findings > 0 ? exit_findings : exit_done;
}

}  // namespace pfx::cli
