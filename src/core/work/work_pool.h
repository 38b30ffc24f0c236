// One bounded set of threads for all the work a process runs side by side: the steps of one bundle (its key
// derivations, its certificate checks, an upgrade's encryptions) and the bundles of an audit alike.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace pfx {

// The cores this process may run on: its CPU affinity (a process started under `taskset -c 0` may use one core,
// whatever the machine has) and, on Linux, any cgroup v2 quota on its group or a group above it (`cpu.max`).
// At least one. Asked of the system on every call.
[[nodiscard]] unsigned usable_cores();

// The cores a cgroup's `cpu.max` ("QUOTA PERIOD", or "max PERIOD" for none) leaves of `cores`: the quota's
// share of one core's time, rounded up, at least one. Text that does not read as such leaves `cores` as they are.
[[nodiscard]] unsigned cores_within_quota(unsigned cores, std::string_view cpu_max);

class WorkBatch;

// Threads that run the items of batches (WorkBatch), started as work first needs them, up to a bound, and kept
// for the next batch. An idle thread takes from the newest batch first: a bundle's own steps, submitted from inside
// an audit's item, end before the next bundle starts. A thread of the pool that waits for a batch it submitted
// runs that batch's items itself, or those of batches at least as deep, meanwhile (WorkBatch::wait): no thread of
// the pool waits while work it could do is queued, and a batch submitted from inside another's item never waits
// for a thread that is itself waiting.
class WorkPool {
public:
    explicit WorkPool(unsigned threads);
    // Tells the threads to stop and joins them; no batch may be open.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // The pool the whole process shares, of usable_cores() threads (as counted when it is first asked for). It
    // lives until the process ends, its threads never joined: ending the process never waits for work in flight.
    [[nodiscard]] static WorkPool& process();

    // The most threads it runs.
    unsigned threads() const { return threads_; }
    // Whether the calling thread is one of this pool's.
    [[nodiscard]] bool is_worker() const;
    // The threads new work submitted from the calling thread may count on: from outside the pool, all of them;
    // from one of its threads (an item of other work, as a bundle among an audit's), that thread alone, the others
    // being taken by the work around it (any that are free join in, unpromised). The same from run to run, so
    // that what an estimate admits does not depend on timing.
    [[nodiscard]] unsigned available_threads() const;

private:
    friend class WorkBatch;

    void worker();
    void open(WorkBatch& batch);
    void close(WorkBatch& batch);
    // Wakes or starts threads for the chunks `batch` has to hand out, but one when the calling thread takes one
    // itself (with the lock held).
    void call_threads(const WorkBatch& batch, bool caller_takes_one);
    // Whether the calling thread, waiting for a batch, runs items meanwhile: one of the pool's does, and any does
    // when the pool could start no thread (with the lock held).
    bool helps() const;
    // Takes one chunk of `own`, or else of the newest batch at least `depth` deep, and runs it (with `lock`
    // released meanwhile); whether there was one.
    bool run_chunk(std::unique_lock<std::mutex>& lock, WorkBatch* own, unsigned depth);

    const unsigned threads_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;   // an idle thread waits here for a chunk, or for stopping_
    bool stopping_ = false;            // the pool is ending: its threads return
    std::vector<WorkBatch*> batches_;  // open batches, oldest first
    unsigned idle_ = 0;
    std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

// Items 0 to count - 1 of one piece of work, run on a pool's threads from the moment the batch is made until it
// ends. They are handed out in index order, `grain` at a time (so that handing out small items costs less than
// running them); the items of one chunk run one after another on one thread. An item returns whether it
// succeeded, or throws: the first failure in order stops every item after it that has not started, and those
// before it still run, so the outcome is that of running them one after another. wait_ended() throws that
// failure's exception, when it threw, once no item runs any longer. The thread that made the batch waits for it
// with wait(); when it is one of the pool's, it runs items meanwhile.
class WorkBatch {
public:
    struct Shape {
        std::size_t grain = 1;          // items handed out at once
        unsigned parallel = 0;          // items' chunks running at once, at most (0: as many as the pool has)
        std::size_t window = SIZE_MAX;  // items that may start: those below `window` (see allow_up_to)
    };
    WorkBatch(WorkPool& pool, std::size_t count, std::function<bool(std::size_t)> item, Shape shape);
    // Stops the batch and waits until no item of it runs.
    ~WorkBatch();
    WorkBatch(const WorkBatch&) = delete;
    WorkBatch& operator=(const WorkBatch&) = delete;

    // The pool's lock, under which wait() runs and the items' shared results may be kept.
    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(pool_.mutex_); }

    // Waits (with `lock` held) until `ready()` or the batch has ended, at most `tick`; returns ready(). Woken
    // whenever a chunk ends. On a thread of the pool, runs queued chunks meanwhile: this batch's first.
    [[nodiscard]] bool wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds tick,
                            const std::function<bool()>& ready);
    // Waits (with `lock` held) until no item runs and none may start; throws again the exception of the first
    // failure in order, when it threw.
    void wait_ended(std::unique_lock<std::mutex>& lock);

    // With `lock` held: lets the items below `end` start; no further item starts; whether it has ended (no item
    // runs and none may start); the first item in order that failed or threw (count when none did); whether it
    // threw.
    void allow_up_to(std::size_t end);
    void stop();
    [[nodiscard]] bool ended() const;
    std::size_t first_failed() const { return first_failed_.load(); }
    bool thrown() const { return static_cast<bool>(thrown_); }

private:
    friend class WorkPool;

    // The end of the items that may still start, and whether a chunk of them may be handed out now.
    std::size_t startable_end() const;
    bool may_hand_out() const;
    void run_items(std::size_t first, std::size_t end);

    WorkPool& pool_;
    const std::size_t count_;
    const std::function<bool(std::size_t)> item_;
    const Shape shape_;
    const unsigned depth_;  // 1 from outside the pool, one more than the submitting item's batch from inside
    std::size_t next_ = 0;  // the next item to hand out
    std::size_t window_;
    // Read by a running chunk between its items without the lock; written with it.
    std::atomic<std::size_t> first_failed_;
    std::atomic<bool> stopped_ = false;
    unsigned running_ = 0;             // chunks handed out and not yet ended
    std::exception_ptr thrown_;        // the first failure's, when it threw
    std::condition_variable changed_;  // a chunk ended, or the batch stopped
};

}  // namespace pfx
