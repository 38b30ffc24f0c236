// Work on many independent items side by side, with the results taken in the items' order.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pfx::audit {

// Runs `work(index)` for every index below `count` on `threads` threads (at least one, at most one per item), and
// hands each result to `deliver(index, result)` on the calling thread, in index order, as soon as it and every
// result before it are ready: the output is the same whatever the threads' timing. While it waits for the next
// result, the calling thread calls `waiting(delivered)` every `tick`, for a progress line.
// Workers run at most `ahead` items beyond the last delivered one, so that a slow item does not pile up results.
// `deliver` or `waiting` returning false stops the run: no item starts after that, the items already running end,
// and their results are dropped. An exception from `work` stops the run the same way and is thrown again here
// once every thread has ended. Returns how many results were delivered.
template <typename Result, typename Work, typename Deliver, typename Waiting>
std::size_t run_in_order(std::size_t count, unsigned threads, Work&& work, Deliver&& deliver, Waiting&& waiting,
                         std::chrono::milliseconds tick = std::chrono::milliseconds(100), std::size_t ahead = 256)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<Result>> results(count);
    std::size_t next = 0;       // the next item to start
    std::size_t delivered = 0;  // items handed over so far
    bool stop = false;
    std::exception_ptr failure;

    auto worker = [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || next >= count || next < delivered + ahead; });
            if (stop || next >= count)
                return;
            const std::size_t index = next++;
            lock.unlock();
            std::optional<Result> result;
            try {
                result.emplace(work(index));
            } catch (...) {
                lock.lock();
                if (!failure)
                    failure = std::current_exception();
                stop = true;
                changed.notify_all();
                continue;
            }
            lock.lock();
            results[index] = std::move(result);
            changed.notify_all();
        }
    };

    const unsigned used = static_cast<unsigned>(std::clamp<std::size_t>(count, 1, std::max(1U, threads)));
    std::vector<std::thread> workers;
    workers.reserve(used);
    struct JoinAll {
        std::vector<std::thread>& threads;
        std::mutex& mutex;
        bool& stop;
        std::condition_variable& changed;
        ~JoinAll()
        {
            {
                const std::lock_guard lock(mutex);
                stop = true;
            }
            changed.notify_all();
            for (std::thread& thread : threads) {
                if (thread.joinable())
                    thread.join();
            }
        }
    } const join{workers, mutex, stop, changed};
    for (unsigned index = 0; index < used && count > 0; ++index)
        workers.emplace_back(worker);

    std::unique_lock lock(mutex);
    while (delivered < count && !stop) {
        if (results[delivered]) {
            Result ready = std::move(*results[delivered]);
            results[delivered].reset();
            const std::size_t index = delivered++;
            changed.notify_all();
            lock.unlock();
            const bool go_on = deliver(index, std::move(ready));
            lock.lock();
            if (!go_on)
                stop = true;
            continue;
        }
        changed.wait_for(lock, tick, [&] { return stop || results[delivered].has_value(); });
        if (!results[delivered] && !stop) {
            const std::size_t so_far = delivered;
            lock.unlock();
            const bool go_on = waiting(so_far);
            lock.lock();
            if (!go_on)
                stop = true;
        }
    }
    stop = true;
    changed.notify_all();
    lock.unlock();
    for (std::thread& thread : workers)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
    return delivered;
}

}  // namespace pfx::audit
