// The process's one pool: sized from the cores the process may use, its batches' items handed out in order with
// the first failure stopping what follows, and work that waits for work it submitted never stuck, on one thread
// or on many.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "audit/ordered_work.h"
#include "work/side_by_side.h"
#include "work/work_limits.h"
#include "work/work_pool.h"

namespace pfx {
namespace {

TEST(WorkPool, ACgroupQuotaBoundsTheCores)
{
    struct Case {
        std::string_view cpu_max;
        unsigned cores;
        unsigned usable;
    };
    for (const Case& c : {Case{"max 100000\n", 8, 8}, Case{"150000 100000\n", 8, 2}, Case{"50000 100000", 8, 1},
                          Case{"1000 100000", 8, 1}, Case{"800000 100000", 2, 2}, Case{"", 4, 4}, Case{"100000", 4, 4},
                          Case{"x 100000", 4, 4}, Case{"100000 0", 4, 4}}) {
        SCOPED_TRACE(c.cpu_max);
        EXPECT_EQ(cores_within_quota(c.cores, c.cpu_max), c.usable);
    }
}

#ifdef __linux__
// A process started under `taskset -c N` gets one worker, whatever the machine has: affinity is per thread on
// Linux and inherited, so a thread bound to one processor sees what such a process sees.
TEST(WorkPool, AnAffinityOfOneCoreGivesOneWorker)
{
    unsigned seen = 0;
    std::thread bound([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        while (!CPU_ISSET(first, &set))
            ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
        seen = WorkPool(usable_cores()).threads();
    });
    bound.join();
    EXPECT_EQ(seen, 1U);
}
#endif

// The wall estimate's threads: all the pool's for work from outside it, one for work submitted from inside an
// item (a bundle among an audit's, whose neighbours hold the other threads), whatever the timing.
TEST(WorkPool, WorkFromInsideAnItemCountsOnItsOwnThreadAlone)
{
    WorkPool pool(4);
    EXPECT_EQ(pool.available_threads(), 4U);
    std::atomic<unsigned> inside = 0;
    WorkBatch batch(pool, 1,
                    [&](std::size_t) {
                        inside = pool.available_threads();
                        return true;
                    },
                    {});
    std::unique_lock lock = batch.lock();
    batch.wait_ended(lock);
    EXPECT_EQ(inside.load(), 1U);
}

// Items handed out many at a time still stop at the first failure in order: every item before it runs, and it is
// the one reported whichever failure comes first in time.
TEST(WorkPool, TheFirstFailureInOrderStopsWhatFollows)
{
    for (const unsigned threads : {1U, 4U}) {
        SCOPED_TRACE(threads);
        WorkPool pool(threads);
        constexpr std::size_t count = 2000;
        std::vector<std::atomic<bool>> ran(count);
        {
            WorkBatch batch(pool, count,
                            [&](std::size_t index) {
                                ran[index] = true;
                                return index != 700 && index != 1500;
                            },
                            {.grain = 16});
            std::unique_lock lock = batch.lock();
            batch.wait_ended(lock);
            EXPECT_EQ(batch.first_failed(), 700U);
        }
        for (std::size_t index = 0; index <= 700; ++index)
            ASSERT_TRUE(ran[index]) << index;
        // On one thread, nothing after it: the rest of its chunk stops there, and no chunk is handed out after.
        // (On several, chunks beyond it may have started before it failed.)
        if (threads == 1) {
            for (std::size_t index = 701; index < count; ++index)
                ASSERT_FALSE(ran[index]) << index;
        }
    }
}

TEST(WorkPool, AnExceptionIsThrownAgainOnceNoItemRuns)
{
    WorkPool pool(3);
    std::atomic<int> running = 0;
    WorkBatch batch(pool, 64,
                    [&](std::size_t index) {
                        ++running;
                        struct Ended {
                            std::atomic<int>& running;
                            ~Ended() { --running; }
                        } const ended{running};
                        if (index == 5)
                            throw std::runtime_error("item 5");
                        return true;
                    },
                    {});
    std::unique_lock lock = batch.lock();
    EXPECT_THROW(batch.wait_ended(lock), std::runtime_error);
    EXPECT_EQ(running.load(), 0);
}

// An exception is a failure like another: the first in order decides, thrown or returned, as one after another.
TEST(WorkPool, TheFirstFailureInOrderDecidesWhetherItThrew)
{
    for (const bool first_throws : {true, false}) {
        SCOPED_TRACE(first_throws);
        WorkPool pool(4);
        WorkBatch batch(pool, 200,
                        [&](std::size_t index) {
                            if (index == (first_throws ? 30U : 120U))
                                throw std::runtime_error("thrown");
                            return index != (first_throws ? 120U : 30U);
                        },
                        {.grain = 4});
        std::unique_lock lock = batch.lock();
        if (first_throws)
            EXPECT_THROW(batch.wait_ended(lock), std::runtime_error);
        else
            EXPECT_NO_THROW(batch.wait_ended(lock));
        EXPECT_EQ(batch.first_failed(), 30U);
        EXPECT_EQ(batch.thrown(), first_throws);
    }
}

// An audit's items each run their bundle's steps side by side on the same pool, and wait for them. With one thread
// the item's own thread runs its steps; with several, they run wherever a thread is free; either way every item
// ends, its results in order, and the steps never start threads beyond the pool's.
TEST(WorkPool, WorkThatWaitsForWorkItSubmittedIsNeverStuck)
{
    for (const unsigned threads : {1U, 2U, 5U}) {
        SCOPED_TRACE(threads);
        WorkPool pool(threads);
        // Directly: each item of a batch submits a batch of its own and waits for it.
        std::atomic<int> inner_ran = 0;
        {
            WorkBatch outer(pool, 12,
                            [&](std::size_t) {
                                WorkBatch inner(pool, 40,
                                                [&](std::size_t) {
                                                    ++inner_ran;
                                                    return true;
                                                },
                                                {.grain = 3});
                                std::unique_lock lock = inner.lock();
                                inner.wait_ended(lock);
                                return inner.first_failed() == 40;
                            },
                            {});
            std::unique_lock lock = outer.lock();
            outer.wait_ended(lock);
            EXPECT_EQ(outer.first_failed(), 12U);
        }
        EXPECT_EQ(inner_ran.load(), 12 * 40);

        // Through the runners: ordered items, each with steps side by side asking for every thread.
        std::vector<std::size_t> delivered;
        const std::size_t count = audit::run_in_order<std::size_t>(
            pool, 24,
            [&](std::size_t index) {
                struct Quiet : WorkProgress {
                    bool advance(std::int64_t, std::int64_t) override { return true; }
                } progress;
                WorkAdmission admission(WorkLimits{}, &progress);
                admission.add(8 * 10'000);
                admission.admit();
                ProgressTally tally(&progress, admission);
                std::vector<std::atomic<bool>> steps_ran(8);
                std::vector<Step> steps;
                for (std::size_t step = 0; step < 8; ++step)
                    steps.push_back({10'000, [&steps_ran, step] { return steps_ran[step].exchange(true) == false; }});
                const std::size_t failed = run_side_by_side(pool, steps, tally, threads);
                return failed == steps.size() ? index : SIZE_MAX;
            },
            [&](std::size_t, std::size_t result) {
                delivered.push_back(result);
                return true;
            },
            [](std::size_t) { return true; }, std::chrono::milliseconds(100), 4);
        EXPECT_EQ(count, 24U);
        std::vector<std::size_t> expected(24);
        for (std::size_t index = 0; index < expected.size(); ++index)
            expected[index] = index;
        EXPECT_EQ(delivered, expected);
    }
}

}  // namespace
}  // namespace pfx
