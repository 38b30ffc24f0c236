#include "work/side_by_side.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include <openssl/err.h>

// The estimates are this machine's, in the Linux build. A build with AddressSanitizer runs the derivations' inner
// loops (their copies of digest states intercepted) four to five times slower, and the Windows build's OpenSSL,
// cross-built, runs them several times slower still (under Wine, and on Windows itself): the clock allows those
// builds ten times more.
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
#define PFX_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PFX_SANITIZED_BUILD 1
#endif
#endif
#ifdef PFX_SANITIZED_BUILD
constexpr double build_slowness = 10;
#else
constexpr double build_slowness = 1;
#endif

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define PFX_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define PFX_UNDER_VALGRIND() false
#endif

namespace pfx {

std::int64_t thread_cpu_nanoseconds()
{
    timespec now{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0)
        return 0;
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

namespace {

// Where the step running on this thread started, in its processor time; -1 on a thread running none.
thread_local std::int64_t step_start = -1;
// The checks made on this thread, of which every 256th asks further.
thread_local unsigned checks = 0;

}  // namespace

void ProgressTally::step_started()
{
    step_start = thread_cpu_nanoseconds();
}

void ProgressTally::overrun()
{
    stop_ = true;
    overrun_ = true;
    const WorkLimits& limits = admission_.limits();
    char factor[16];
    std::snprintf(factor, sizeof factor, "%g", limits.overrun_factor);
    throw WorkOverrun("the work ran far past its estimate of about " + seconds_text(admission_.admitted()) +
                      " (more than " + factor + " times that and " + seconds_text(limits.overrun_seconds * 1e6) +
                      " more of processor time) and was stopped: this bundle costs more than this program could " +
                      "tell before starting");
}

void ProgressTally::check_clock()
{
    // Under valgrind, which runs everything tens of times slower, processor time says nothing of the estimates.
    static const bool under_valgrind = PFX_UNDER_VALGRIND();
    if (under_valgrind)
        return;
    const WorkLimits& limits = admission_.limits();
    const double bound_nanoseconds =
        (admission_.admitted() * limits.overrun_factor + limits.overrun_seconds * 1e6) * 1e3 * build_slowness;
    const std::int64_t now = thread_cpu_nanoseconds();
    double used = 0;
    if (std::this_thread::get_id() == owner_)
        used = static_cast<double>(now - owner_start_) + static_cast<double>(steps_nanoseconds_.load());
    else if (step_start >= 0)
        used = static_cast<double>(now - step_start);
    if (used > bound_nanoseconds)
        overrun();
}

bool ProgressTally::try_advance(double microseconds)
{
    check_clock();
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
    if (++checks % 256 == 0) {
        if (progress_ != nullptr && std::this_thread::get_id() == owner_)
            try_advance(0);
        else
            check_clock();
    }
    return stop_;
}

void ProgressTally::check()
{
    if (stopping()) {
        if (overrun_)
            overrun();
        throw Cancelled();
    }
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
    // A step starts only while no step before it has failed and no stop was asked (of the runner or the tally).
    const auto may_start = [&] {
        return !stopped && !tally.stop_requested() && next < steps.size() && next < first_failed;
    };
    auto worker = [&] {
        std::unique_lock lock(mutex);
        while (may_start()) {
            const std::size_t index = next++;
            ++running;
            lock.unlock();
            bool succeeded = false;
            ProgressTally::step_started();
            const std::int64_t started = thread_cpu_nanoseconds();
            try {
                succeeded = steps[index].run();
            } catch (...) {
                const std::lock_guard guard(mutex);
                if (!thrown)
                    thrown = std::current_exception();
                stopped = true;
            }
            ERR_clear_error();
            tally.add_step_time(thread_cpu_nanoseconds() - started);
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
