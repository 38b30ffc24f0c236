// Long work admitted before it starts, reported while it runs, with a way to stop it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace pfx {

// The user asked to stop; nothing was written. Front ends end the action silently, as for a cancelled dialog.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("cancelled") {}
};

// What an operation expects its work to cost, estimated before any of it starts.
struct WorkEstimate {
    // Wall time on this machine, in microseconds, for work that runs side by side counted as it will run.
    std::int64_t microseconds = 0;
    // The most memory the work holds at once, in bytes, beyond the input itself.
    std::uint64_t memory_bytes = 0;
    // What costs the most, in a phrase for messages ("3 key derivations of 1,000,000 iterations").
    std::string summary;
};

// The work was refused before it started: it costs more than the limits allow, or more than the front end
// accepted (see WorkProgress::admit). what() names the cause and the bound.
class WorkRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The work ran far past what was admitted for it (see WorkLimits::overrun_factor) and was stopped at its next
// check: the estimate was wrong for this bundle. Handled as a refusal; what() says so.
class WorkOverrun : public WorkRefused {
public:
    using WorkRefused::WorkRefused;
};

// Told what an operation's work will cost before it starts, and how far it has gone while it runs.
class WorkProgress {
public:
    virtual ~WorkProgress() = default;

    // Before any work, the whole of it as estimated (more may be admitted later, as encrypted parts reveal what
    // they hold). Return an empty string to let it run, or the reason to refuse it: the operation then throws
    // WorkRefused with that reason and does none of the work.
    [[nodiscard]] virtual std::string admit(const WorkEstimate& estimate)
    {
        static_cast<void>(estimate);
        return {};
    }

    // `done` of `total` units of work are done (microseconds as estimated; the total can grow). Called between
    // steps, never during one. Return false to stop: the operation then throws Cancelled.
    [[nodiscard]] virtual bool advance(std::int64_t done, std::int64_t total) = 0;
};

}  // namespace pfx
