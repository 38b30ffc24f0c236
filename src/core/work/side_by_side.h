// Running independent steps of work side by side, with their results taken in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "work/work_cost.h"
#include "work/work_pool.h"
#include "work/work_progress.h"

namespace pfx {

// One step of work that may run on any thread: returns whether it succeeded. A step keeps its own failure (with
// OpenSSL's errors, whose queue is per thread) for the caller to report in order.
struct Step {
    double cost = 0;  // microseconds of one core, as weighed
    std::function<bool()> run;
};

// The processor time the calling thread has used, in nanoseconds.
[[nodiscard]] std::int64_t thread_cpu_nanoseconds();
// The processor time the calling thread has spent on steps of other operations (a thread of the pool that waits
// for its own steps runs others' meanwhile), in nanoseconds: not its own operation's.
[[nodiscard]] std::int64_t others_steps_nanoseconds();

// How far an operation's admitted work has gone, told to its WorkProgress, and whether it is to stop. Made and
// advanced on the thread that runs the operation; stopping() may be asked from any thread.
class ProgressTally {
public:
    ProgressTally(WorkProgress* progress, const WorkAdmission& admission)
        : progress_(progress),
          admission_(admission),
          owner_(std::this_thread::get_id()),
          owner_start_(thread_cpu_nanoseconds()),
          owner_others_start_(others_steps_nanoseconds())
    {}
    // Counts `microseconds` more as done and tells the progress; throws Cancelled when it asks to stop.
    void advance(double microseconds);
    // The same, without throwing: returns false when the progress asks to stop.
    bool try_advance(double microseconds);
    // Tells the progress that everything admitted so far is done (steps weigh only their main cost).
    void finish();

    // Whether the work is to stop: asked by the loops over a bundle's elements inside a step, between two
    // elements. On the operation's own thread it asks the progress now and then (every 256th call); on another,
    // it answers what the operation's thread last heard (see request_stop).
    [[nodiscard]] bool stopping();
    // Throws Cancelled when stopping(), or WorkOverrun when the work has run far past its estimate.
    void check();
    // Tells the steps still running to stop at their next check; whether that was asked.
    void request_stop() { stop_ = true; }
    bool stop_requested() const { return stop_; }

    // The processor time a step took on another thread, counted with the operation's (see WorkLimits::
    // overrun_factor); and the start of one on this thread, which its checks measure from.
    void add_step_time(std::int64_t nanoseconds) { steps_nanoseconds_ += nanoseconds; }
    static void step_started();

private:
    // Throws WorkOverrun (after telling running steps to stop) when the processor time used so far, this thread's
    // and that of the steps ended elsewhere, or the running step's own on another thread, passes the bound.
    void check_clock();
    [[noreturn]] void overrun();

    WorkProgress* progress_;
    const WorkAdmission& admission_;
    std::thread::id owner_;
    std::int64_t owner_start_;         // this thread's processor time when the tally was made, nanoseconds
    std::int64_t owner_others_start_;  // and what it had spent on others' steps then
    double done_ = 0;
    std::atomic<bool> stop_ = false;
    std::atomic<bool> overrun_ = false;
    std::atomic<std::int64_t> steps_nanoseconds_ = 0;
};

// Runs `steps` side by side on the process's work pool (WorkPool::process()), on up to `threads` of its threads
// at once, and returns the index of the first step in order that failed, or steps.size() when none did. A step that
// fails stops every step after it that has not started; the steps before it still run, so the outcome is that of
// running them one after another, and the steps after it that had started are waited for and their results are
// the caller's to ignore. Progress is told from the calling thread as steps end; when it asks to stop, no further
// step starts, the running ones are waited for, and Cancelled is thrown. While steps run, the progress is asked
// now and then whether to stop, and the running steps are told at their next check (ProgressTally::check), which
// throws Cancelled out of them. An exception from a step (out of memory) is a failure like another: thrown again
// here, when it is the first failure in order, once the running steps have ended.
// `threads` bounds the threads (0: as many as the pool has, or one when the steps together weigh a few
// milliseconds). On one thread the steps run on the calling thread, one after another. Called on a thread of the
// pool (a bundle audited among others), the calling thread runs steps too while it waits, and the steps share the
// pool's threads with the rest of the process's work: none starts threads of its own.
[[nodiscard]] std::size_t run_side_by_side(std::vector<Step>& steps, ProgressTally& tally, unsigned threads = 0);
// The same on `pool`.
[[nodiscard]] std::size_t run_side_by_side(WorkPool& pool, std::vector<Step>& steps, ProgressTally& tally,
                                           unsigned threads = 0);

}  // namespace pfx
