// Running independent steps of work side by side, with their results taken in order.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "work/work_cost.h"
#include "work/work_progress.h"

namespace pfx {

// One step of work that may run on any thread: returns whether it succeeded. A step keeps its own failure (with
// OpenSSL's errors, whose queue is per thread) for the caller to report in order.
struct Step {
    double cost = 0;  // microseconds of one core, as weighed
    std::function<bool()> run;
};

// How far an operation's admitted work has gone, told to its WorkProgress.
class ProgressTally {
public:
    ProgressTally(WorkProgress* progress, const WorkAdmission& admission) : progress_(progress), admission_(admission)
    {}
    // Counts `microseconds` more as done and tells the progress; throws Cancelled when it asks to stop.
    void advance(double microseconds);
    // The same, without throwing: returns false when the progress asks to stop.
    bool try_advance(double microseconds);
    // Tells the progress that everything admitted so far is done (steps weigh only their main cost).
    void finish();

private:
    WorkProgress* progress_;
    const WorkAdmission& admission_;
    double done_ = 0;
};

// Runs `steps` side by side on up to as many threads as the machine has cores (never more than there are steps;
// on one thread, the steps run on the calling thread) and returns the index of the first step in order that failed, or
// steps.size() when none did. A step that fails stops every step after it that has not started; the steps before
// it still run, so the outcome is that of running them one after another, and the steps after it that had
// started are waited for and their results are the caller's to ignore. Progress is told from the calling thread
// as steps end; when it asks to stop, no further step starts, the running ones are waited for, and Cancelled is
// thrown. An exception from a step (out of memory) is thrown again here once the running steps have ended.
// `threads` bounds the threads (0: as many as the machine has cores, or one when the steps together weigh a few
// milliseconds).
std::size_t run_side_by_side(std::vector<Step>& steps, ProgressTally& tally, unsigned threads = 0);

}  // namespace pfx
