#include "work/side_by_side.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <openssl/err.h>

namespace pfx {

bool ProgressTally::try_advance(double microseconds)
{
    done_ += microseconds;
    const bool go_on =
        progress_ == nullptr || progress_->advance(admission_.wall(done_), admission_.wall(admission_.admitted()));
    if (!go_on)
        stop_ = true;
    return go_on;
}

bool ProgressTally::stopping()
{
    if (stop_)
        return true;
    if (progress_ != nullptr && std::this_thread::get_id() == owner_ && ++checks_ % 256 == 0)
        try_advance(0);
    return stop_;
}

void ProgressTally::check()
{
    if (stopping())
        throw Cancelled();
}

void ProgressTally::finish()
{
    done_ = std::max(done_, admission_.admitted());
    if (progress_ != nullptr)
        progress_->advance(admission_.wall(done_), admission_.wall(admission_.admitted()));
}

void ProgressTally::advance(double microseconds)
{
    if (!try_advance(microseconds))
        throw Cancelled();
}

std::size_t run_side_by_side(std::vector<Step>& steps, ProgressTally& tally, unsigned threads_allowed)
{
    if (threads_allowed == 0) {
        // Starting a thread, and the memory its stack touches, costs more than a few milliseconds of work gain by
        // running beside another: a bundle of one certificate under 2,048 iterations is done sooner on one thread.
        constexpr double worth_threads_microseconds = 5000;
        double total = 0;
        for (const Step& step : steps)
            total += step.cost;
        threads_allowed = total < worth_threads_microseconds ? 1U : std::max(1U, std::thread::hardware_concurrency());
    }
    const std::size_t threads = std::min<std::size_t>(steps.size(), threads_allowed);
    if (threads <= 1) {
        for (std::size_t index = 0; index < steps.size(); ++index) {
            const bool succeeded = steps[index].run();
            tally.advance(steps[index].cost);
            if (!succeeded)
                return index;
        }
        return steps.size();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;     // the next step to start
    std::size_t running = 0;  // steps started and not yet ended
    std::size_t first_failed = steps.size();
    bool stopped = false;   // the progress asked to stop
    double ended_cost = 0;  // cost of the steps ended and not yet reported
    std::exception_ptr thrown;
    // A step starts only while no step before it has failed and no stop was asked.
    const auto may_start = [&] { return !stopped && next < steps.size() && next < first_failed; };
    auto worker = [&] {
        std::unique_lock lock(mutex);
        while (may_start()) {
            const std::size_t index = next++;
            ++running;
            lock.unlock();
            bool succeeded = false;
            try {
                succeeded = steps[index].run();
            } catch (...) {
                const std::lock_guard guard(mutex);
                if (!thrown)
                    thrown = std::current_exception();
                stopped = true;
            }
            ERR_clear_error();
            lock.lock();
            --running;
            ended_cost += steps[index].cost;
            if (!succeeded)
                first_failed = std::min(first_failed, index);
            changed.notify_all();
        }
    };

    std::vector<std::thread> workers;
    workers.reserve(threads);
    // Joins every thread when this scope ends, also when reporting progress throws.
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll()
        {
            for (std::thread& thread : threads) {
                if (thread.joinable())
                    thread.join();
            }
        }
    } const join{workers};
    for (std::size_t index = 0; index < threads; ++index)
        workers.emplace_back(worker);

    std::unique_lock lock(mutex);
    // How often the progress is asked whether to stop while no step ends: a step may run for a whole key
    // derivation, and its loops stop at their next check once told.
    constexpr auto ask_every = std::chrono::milliseconds(20);
    for (;;) {
        const bool changed_in_time = changed.wait_for(
            lock, ask_every, [&] { return (ended_cost > 0 && !stopped) || (running == 0 && !may_start()); });
        if (!changed_in_time) {
            if (stopped)
                continue;
            lock.unlock();
            const bool go_on = tally.try_advance(0);
            lock.lock();
            if (!go_on)
                stopped = true;
            continue;
        }
        if (ended_cost > 0 && !stopped) {
            const double cost = ended_cost;
            ended_cost = 0;
            lock.unlock();
            const bool go_on = tally.try_advance(cost);
            lock.lock();
            if (!go_on)
                stopped = true;
            // Steps may have ended while the progress was being told, the last one among them: they are told
            // before the end is taken.
            continue;
        }
        if (running == 0 && !may_start())
            break;
    }
    lock.unlock();
    for (std::thread& thread : workers)
        thread.join();
    if (thrown)
        std::rethrow_exception(thrown);
    if (stopped)
        throw Cancelled();
    return first_failed;
}

}  // namespace pfx
