// Steps run side by side must end as if they had run one after another: the first failure in order is the one
// reported, nothing after a failure starts once it is known, a stop asked by the progress is honoured, and an
// exception from a step reaches the caller only after every running step has ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "work/side_by_side.h"
#include "work/work_limits.h"

namespace pfx {
namespace {

class RecordingProgress : public WorkProgress {
public:
    explicit RecordingProgress(bool go_on = true) : go_on_(go_on) {}
    bool advance(std::int64_t done, std::int64_t total) override
    {
        last_done = done;
        last_total = total;
        ++calls;
        return go_on_;
    }
    std::int64_t last_done = -1;
    std::int64_t last_total = -1;
    int calls = 0;

private:
    bool go_on_;
};

// A signal from one thread to others: opened once, waited for by any. (A mutex and a condition variable rather than
// std::latch, whose wait in the MinGW build's library can miss a wake-up.)
class Gate {
public:
    void open()
    {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Each step records that it ran and how many steps run at once.
struct Record {
    std::vector<std::atomic<bool>> ran;
    std::atomic<int> running{0};
    explicit Record(std::size_t steps) : ran(steps) {}
    std::size_t count() const
    {
        std::size_t count = 0;
        for (const auto& step : ran)
            count += step.load() ? 1 : 0;
        return count;
    }
};

std::vector<Step> steps_of(Record& record, std::size_t count, std::function<bool(std::size_t)> body)
{
    std::vector<Step> steps;
    for (std::size_t index = 0; index < count; ++index) {
        steps.push_back({10.0, [&record, index, body] {
                             ++record.running;
                             record.ran[index] = true;
                             struct Ended {
                                 std::atomic<int>& running;
                                 ~Ended() { --running; }
                             } const ended{record.running};
                             return body(index);
                         }});
    }
    return steps;
}

// Runs the steps on a pool of `threads` threads of their own, as the process's pool runs them (the process's may
// have fewer: a test run under taskset), and ends the pool's threads after.
std::size_t run_on(unsigned threads, std::vector<Step>& steps, ProgressTally& tally)
{
    WorkPool pool(threads);
    return run_side_by_side(pool, steps, tally, threads);
}

struct Admitted {
    WorkAdmission admission;
    Admitted(WorkProgress* progress, double microseconds) : admission(WorkLimits{}, progress)
    {
        admission.add(microseconds);
        admission.admit();
    }
};

TEST(SideBySide, OnOneThreadStepsRunInOrderAndStopAtTheFirstFailure)
{
    Record record(6);
    std::vector<std::size_t> order;
    std::vector<Step> steps = steps_of(record, 6, [&](std::size_t index) {
        order.push_back(index);
        return index != 3;
    });
    RecordingProgress progress;
    Admitted admitted(&progress, 60);
    ProgressTally tally(&progress, admitted.admission);

    EXPECT_EQ(run_on(1, steps, tally), 3U);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(SideBySide, EveryStepRunsAndTheProgressReachesTheWholeWhenNoneFails)
{
    for (const unsigned threads : {1U, 2U, 4U}) {
        SCOPED_TRACE(threads);
        Record record(50);
        std::vector<Step> steps = steps_of(record, 50, [](std::size_t) { return true; });
        RecordingProgress progress;
        Admitted admitted(&progress, 500);
        ProgressTally tally(&progress, admitted.admission);

        EXPECT_EQ(run_on(threads, steps, tally), 50U);
        EXPECT_EQ(record.count(), 50U);
        EXPECT_EQ(progress.last_done, progress.last_total);
    }
}

// The last step ends while the progress is being told of the one before: its end is told too, so that the
// progress reaches the whole. Step 1 ends only once the progress hears of step 0, and the progress returns only
// once step 1 has returned, so that the runner records step 1's end while or just after it tells the progress.
TEST(SideBySide, AStepThatEndsWhileTheProgressIsToldIsToldToo)
{
    Gate step_1_may_end;
    Gate step_1_returned;
    struct HoldingProgress : RecordingProgress {
        Gate* release = nullptr;
        Gate* wait_for = nullptr;
        bool advance(std::int64_t done, std::int64_t total) override
        {
            if (calls == 0) {
                release->open();
                wait_for->wait();
            }
            return RecordingProgress::advance(done, total);
        }
    } progress;
    progress.release = &step_1_may_end;
    progress.wait_for = &step_1_returned;
    Record record(2);
    std::vector<Step> steps = steps_of(record, 2, [&](std::size_t index) {
        if (index == 1) {
            step_1_may_end.wait();
            step_1_returned.open();
        }
        return true;
    });
    Admitted admitted(&progress, 20);
    ProgressTally tally(&progress, admitted.admission);

    EXPECT_EQ(run_on(2, steps, tally), 2U);
    EXPECT_EQ(progress.calls, 2);
    EXPECT_EQ(progress.last_done, progress.last_total);
}

// Step 1 fails while step 0 is still running; step 0 ends, as the case says, only once the runner has taken step 1's
// failure (it tells the progress of a step's end after recording it). The failure reported is the first in order,
// and no step after step 1 starts.
TEST(SideBySide, ReportsTheFirstFailureInOrderNotTheFirstInTime)
{
    for (const bool first_fails : {true, false}) {
        SCOPED_TRACE(first_fails);
        struct SignallingProgress : RecordingProgress {
            Gate told;
            bool advance(std::int64_t done, std::int64_t total) override
            {
                if (calls == 0)
                    told.open();
                return RecordingProgress::advance(done, total);
            }
        } progress;
        Record record(8);
        std::vector<Step> steps = steps_of(record, 8, [&](std::size_t index) {
            if (index == 0) {
                progress.told.wait();
                return !first_fails;
            }
            return index != 1;
        });
        Admitted admitted(&progress, 80);
        ProgressTally tally(&progress, admitted.admission);

        EXPECT_EQ(run_on(2, steps, tally), first_fails ? 0U : 1U);
        EXPECT_EQ(record.count(), 2U);
    }
}

TEST(SideBySide, AStopAskedByTheProgressStartsNothingMoreAndWaitsForWhatRuns)
{
    {
        Record record(5);
        std::vector<Step> steps = steps_of(record, 5, [](std::size_t) { return true; });
        RecordingProgress progress(false);
        Admitted admitted(&progress, 50);
        ProgressTally tally(&progress, admitted.admission);
        EXPECT_THROW(static_cast<void>(run_on(1, steps, tally)), Cancelled);
        EXPECT_EQ(record.count(), 1U);
    }
    {
        // On two threads which steps had started when the stop was read depends on timing; that every started step
        // has ended when the call returns does not.
        Record record(200);
        std::vector<Step> steps = steps_of(record, 200, [](std::size_t) { return true; });
        RecordingProgress progress(false);
        Admitted admitted(&progress, 2000);
        ProgressTally tally(&progress, admitted.admission);
        EXPECT_THROW(static_cast<void>(run_on(2, steps, tally)), Cancelled);
        EXPECT_EQ(record.running.load(), 0);
        EXPECT_EQ(progress.calls, 1);
    }
}

// A step that loops over many elements (a part's bags, its certificates) asks between two whether to stop: once
// the progress says stop, it ends at its next check, on the calling thread and on others, without ending first.
TEST(SideBySide, ALongStepStopsAtItsNextCheckOnceTheProgressSaysStop)
{
    for (const unsigned threads : {1U, 2U}) {
        SCOPED_TRACE(threads);
        Record record(2);
        RecordingProgress progress(false);
        Admitted admitted(&progress, 20);
        ProgressTally tally(&progress, admitted.admission);
        std::atomic<int> finished = 0;
        std::vector<Step> steps = steps_of(record, 2, [&](std::size_t) {
            for (std::uint64_t element = 0; element < UINT64_MAX; ++element)
                tally.check();
            ++finished;
            return true;
        });
        EXPECT_THROW(static_cast<void>(run_on(threads, steps, tally)), Cancelled);
        EXPECT_EQ(finished.load(), 0);
        EXPECT_EQ(record.running.load(), 0);
    }
}

// Work that runs far past its estimate stops at its next check, saying so: here a bound of 20 ms of processor time
// beyond four times an estimate of 10 us, for steps that would loop for ever, on the calling thread and on others.
TEST(SideBySide, WorkFarPastItsEstimateStopsAtItsNextCheck)
{
    for (const unsigned threads : {1U, 2U}) {
        SCOPED_TRACE(threads);
        Record record(2);
        RecordingProgress progress;
        WorkAdmission admission(WorkLimits{.overrun_seconds = 0.02}, &progress);
        admission.add(10);
        admission.admit();
        ProgressTally tally(&progress, admission);
        std::vector<Step> steps = steps_of(record, 2, [&](std::size_t) {
            for (std::uint64_t element = 0; element < UINT64_MAX; ++element)
                tally.check();
            return true;
        });
        EXPECT_THAT([&] { static_cast<void>(run_on(threads, steps, tally)); },
                    testing::ThrowsMessage<WorkOverrun>(testing::HasSubstr("ran far past its estimate")));
        EXPECT_EQ(record.running.load(), 0);
    }
}

TEST(SideBySide, AnExceptionFromAStepReachesTheCallerAfterTheOthersEnd)
{
    Record record(4);
    Gate thrown;
    std::atomic<bool> zero_ended_after_throw = false;
    std::vector<Step> steps = steps_of(record, 4, [&](std::size_t index) -> bool {
        if (index == 1) {
            thrown.open();
            throw std::bad_alloc();
        }
        if (index == 0) {
            thrown.wait();
            zero_ended_after_throw = true;
        }
        return true;
    });
    RecordingProgress progress;
    Admitted admitted(&progress, 40);
    ProgressTally tally(&progress, admitted.admission);

    EXPECT_THROW(static_cast<void>(run_on(2, steps, tally)), std::bad_alloc);
    EXPECT_TRUE(zero_ended_after_throw);
    EXPECT_EQ(record.running.load(), 0);
}

}  // namespace
}  // namespace pfx
