// Work on many independent items side by side, with the results taken in the items' order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "work/work_pool.h"

namespace pfx::audit {

// Runs `work(index)` for every index below `count` on the threads of `pool`, and hands each result to
// `deliver(index, result)` on the calling thread, in index order, as soon as it and every result before it are
// ready: the output is the same whatever the threads' timing. While it waits for the next result, the calling
// thread calls `waiting(delivered)` every `tick`, for a progress line.
// The pool runs at most `ahead` items beyond the last delivered one, so that a slow item does not pile up results.
// `deliver` or `waiting` returning false stops the run: no item starts after that, the items already running end,
// and their results are dropped. An exception from `work` stops the items after it; the results before it are
// still delivered (as running the items one after another would), and it is thrown again here once no item runs
// any longer. Returns how many results were delivered.
// An item that runs work side by side itself (run_side_by_side) runs it on the same pool, its own thread among
// those that do it.
template <typename Result, typename Work, typename Deliver, typename Waiting>
[[nodiscard]] std::size_t
run_in_order(WorkPool& pool, std::size_t count, Work&& work, Deliver&& deliver, Waiting&& waiting,
             std::chrono::milliseconds tick = std::chrono::milliseconds(100), std::size_t ahead = 256)
{
    std::vector<std::optional<Result>> results(count);
    // Set once an item's result is in place, read by the calling thread before it takes the result.
    const std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[count] {});
    const auto item = [&](std::size_t index) {
        results[index].emplace(work(index));
        ready[index].store(true, std::memory_order_release);
        return true;
    };
    WorkBatch batch(pool, count, item, {1, 0, ahead});
    std::unique_lock lock = batch.lock();
    std::size_t delivered = 0;
    bool stop = false;
    const auto next_ready = [&] { return ready[delivered].load(std::memory_order_acquire); };
    while (delivered < count && !stop) {
        if (next_ready()) {
            Result result = std::move(*results[delivered]);
            results[delivered].reset();
            const std::size_t index = delivered++;
            batch.allow_up_to(delivered + ahead);
            lock.unlock();
            const bool go_on = deliver(index, std::move(result));
            lock.lock();
            if (!go_on)
                stop = true;
            continue;
        }
        // Ended with the next result missing: that item threw.
        if (batch.ended())
            break;
        if (!batch.wait(lock, tick, [&] { return next_ready() || batch.ended(); })) {
            const std::size_t so_far = delivered;
            lock.unlock();
            const bool go_on = waiting(so_far);
            lock.lock();
            if (!go_on)
                stop = true;
        }
    }
    batch.stop();
    batch.wait_ended(lock);
    return delivered;
}

}  // namespace pfx::audit
