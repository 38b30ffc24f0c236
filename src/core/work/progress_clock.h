// A progress value that moves with time between an operation's reports, for progress bars.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace pfx {

// An operation reports how far it has gone only between its steps (WorkProgress::advance), and one step (a key
// derivation) can take seconds. This turns those reports into a value that moves all the time: after each report
// it goes on, from the report or from the value last shown where that is further, at the pace the estimate
// predicts for the rest of the work, slows down as it nears the end of the predicted time rather than stopping,
// never goes backwards, and reaches the end only when the work does. Reports and readings may come from different
// threads.
class ProgressClock {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressClock(Clock::time_point start = Clock::now()) : reported_at_(start) {}

    // The operation has done `done` of `total` units, microseconds of wall time as estimated.
    void report(std::int64_t done, std::int64_t total, Clock::time_point now = Clock::now())
    {
        const std::lock_guard lock(mutex_);
        // A report that says nothing new (the work asked whether to stop in the middle of a step) leaves the value
        // going on as it was.
        if (std::max<std::int64_t>(done, 0) == done_ && std::max(total, done_) == total_ && total_ > 0)
            return;
        done_ = std::max<std::int64_t>(done, 0);
        total_ = std::max(total, done_);
        reported_at_ = now;
        // A report behind the value shown (the work went slower than estimated) would hold the value still until
        // the prediction caught up; the rest of the way is spread over the rest of the time instead.
        from_ = total_ > 0 ? std::max(static_cast<double>(done_) / static_cast<double>(total_), shown_) : shown_;
    }

    // The work as ended: the value is whole from now on.
    void finish()
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
    }

    // The fraction done at `now`, from 0 to 1.
    [[nodiscard]] double fraction(Clock::time_point now = Clock::now())
    {
        const std::lock_guard lock(mutex_);
        if (finished_)
            return shown_ = 1.0;
        if (total_ <= 0)
            return shown_;
        const double remaining = static_cast<double>(total_ - done_);
        const double elapsed =
            static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now - reported_at_).count());
        // Linear at the estimated pace up to 90% of the rest, then ever slower toward (never reaching) the end. The
        // gap left falls as one over the time past 80% of the estimate, not exponentially: work that takes several
        // times its estimate (on a loaded machine) still moves the value every second, where an exponential tail
        // would hold it still from about one and a half times on.
        const double x = remaining > 0 ? std::max(elapsed, 0.0) / remaining : 0.0;
        const double share = x < 0.9 ? x : 1.0 - 0.01 / (x - 0.8);
        const double value = std::min(from_ + (1.0 - from_) * share * 0.999, 0.999);
        shown_ = std::max(shown_, value);
        return shown_;
    }

private:
    std::mutex mutex_;
    std::int64_t done_ = 0;
    std::int64_t total_ = 0;
    Clock::time_point reported_at_;
    double from_ = 0.0;  // where the value goes on from after the last report
    double shown_ = 0.0;
    bool finished_ = false;
};

}  // namespace pfx
