#include "work/side_by_side.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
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
// The processor time this thread spent on steps of operations it does not run (see others_steps_nanoseconds).
thread_local std::int64_t others_steps = 0;
// The checks made on this thread, of which every 256th asks further.
thread_local unsigned checks = 0;

}  // namespace

std::int64_t others_steps_nanoseconds()
{
    return others_steps;
}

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
        used = static_cast<double>(now - owner_start_ - (others_steps - owner_others_start_)) +
               static_cast<double>(steps_nanoseconds_.load());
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
    return run_side_by_side(WorkPool::process(), steps, tally, threads_allowed);
}

std::size_t run_side_by_side(WorkPool& pool, std::vector<Step>& steps, ProgressTally& tally, unsigned threads_allowed)
{
    double total = 0;
    for (const Step& step : steps)
        total += step.cost;
    if (threads_allowed == 0) {
        // Waking another thread, and the caches it starts with, costs more than a few milliseconds of work gain by
        // running beside another: a bundle of one certificate under 2,048 iterations is done sooner on one thread.
        constexpr double worth_threads_microseconds = 5000;
        threads_allowed = total < worth_threads_microseconds ? 1U : pool.threads();
    }
    const std::size_t threads = std::min<std::size_t>({steps.size(), threads_allowed, pool.threads()});
    if (threads <= 1) {
        for (std::size_t index = 0; index < steps.size(); ++index) {
            const bool succeeded = steps[index].run();
            tally.advance(steps[index].cost);
            if (!succeeded)
                return index;
        }
        return steps.size();
    }

    // Small steps are handed out several at a time, so that each hand-out brings about a quarter of a millisecond
    // of work; never so many that fewer chunks than four per thread remain to share out.
    constexpr double chunk_microseconds = 250;
    const double mean = total / static_cast<double>(steps.size());
    const std::size_t most = std::max<std::size_t>(1, steps.size() / (4 * threads));
    const std::size_t grain =
        mean <= 0 ? most : std::clamp<std::size_t>(static_cast<std::size_t>(chunk_microseconds / mean), 1, most);

    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<double> ended_cost = 0;  // cost of the steps ended and not yet reported
    const auto run_step = [&](std::size_t index) {
        // A stop asked of the tally (the work ran past its bound) starts no further step.
        if (tally.stop_requested())
            tally.check();
        const bool elsewhere = std::this_thread::get_id() != caller;
        if (elsewhere)
            ProgressTally::step_started();
        const std::int64_t started = thread_cpu_nanoseconds();
        // Counted however the step ends: its processor time, with the operation's when it ran on another thread,
        // and its cost, for the progress.
        struct Ended {
            ProgressTally& tally;
            bool elsewhere;
            std::int64_t started;
            std::atomic<double>& ended_cost;
            double cost;
            ~Ended()
            {
                if (elsewhere) {
                    // OpenSSL's errors are per thread: a step keeps those it reports, the rest go with it.
                    ERR_clear_error();
                    const std::int64_t used = thread_cpu_nanoseconds() - started;
                    tally.add_step_time(used);
                    others_steps += used;
                }
                ended_cost.fetch_add(cost);
            }
        } const ended{tally, elsewhere, started, ended_cost, steps[index].cost};
        return steps[index].run();
    };
    WorkBatch batch(pool, steps.size(), run_step, {grain, static_cast<unsigned>(threads)});

    std::unique_lock lock = batch.lock();
    bool stopped = false;  // the progress asked to stop
    const auto tell = [&](double cost) {
        lock.unlock();
        const bool go_on = tally.try_advance(cost);
        lock.lock();
        if (!go_on) {
            stopped = true;
            batch.stop();
        }
    };
    // How often the progress is asked whether to stop while no step ends: a step may run for a whole key
    // derivation, and its loops stop at their next check once told.
    constexpr auto ask_every = std::chrono::milliseconds(20);
    for (;;) {
        const bool changed =
            batch.wait(lock, ask_every, [&] { return (!stopped && ended_cost.load() > 0) || batch.ended(); });
        if (!stopped && ended_cost.load() > 0) {
            // Steps may end while the progress is being told, the last one among them: they are told before the
            // end is taken.
            tell(ended_cost.exchange(0));
            continue;
        }
        if (batch.ended())
            break;
        if (!changed && !stopped)
            tell(0);
    }
    batch.wait_ended(lock);
    if (stopped)
        throw Cancelled();
    return batch.first_failed();
}

}  // namespace pfx
