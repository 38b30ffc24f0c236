#include "work/work_pool.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <system_error>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace pfx {

namespace {

// The pool whose thread this is (none on a thread the pool did not start), and the depth of the batch whose item
// it runs (0 between items).
thread_local const WorkPool* this_pool = nullptr;
thread_local unsigned this_depth = 0;

// The process's pool, made on first use and never destroyed (see WorkPool::process).
std::atomic<WorkPool*> shared_pool = nullptr;

bool read_number(std::string_view text, std::uint64_t& number)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

unsigned cores_within_quota(unsigned cores, std::string_view cpu_max)
{
    while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' '))
        cpu_max.remove_suffix(1);
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos)
        return cores;
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    if (!read_number(cpu_max.substr(0, space), quota) || !read_number(cpu_max.substr(space + 1), period) ||
        period == 0 || quota == 0)
        return cores;
    const std::uint64_t share = (quota + period - 1) / period;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(share, 1, std::max(1U, cores)));
}

WorkPool::WorkPool(unsigned threads) : threads_(std::max(1U, threads))
{
    workers_.reserve(threads_);
}

WorkPool::~WorkPool()
{
    // The threads are told under the lock and each is joined as workers_ goes. A flag of our own rather than the
    // threads' stop tokens: with MinGW's libstdc++ 12, a wait on a condition_variable_any with a stop token,
    // ended by the stop request, was seen to hang at the join under Wine (at no CPU, now and then).
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    workers_.clear();
}

WorkPool& WorkPool::process()
{
    WorkPool* pool = shared_pool.load(std::memory_order_acquire);
    if (pool != nullptr)
        return *pool;
#ifndef _WIN32
    // A child made by fork() has none of the parent's threads: it makes a pool of its own when it needs one (the
    // parent's, with threads it counts as its own, would leave its work waiting for ever).
    static const int registered = ::pthread_atfork(nullptr, nullptr, [] { shared_pool.store(nullptr); });
    static_cast<void>(registered);
#endif
    auto made = std::make_unique<WorkPool>(usable_cores());
    if (shared_pool.compare_exchange_strong(pool, made.get()))
        return *made.release();
    return *pool;
}

bool WorkPool::is_worker() const
{
    return this_pool == this;
}

unsigned WorkPool::available_threads() const
{
    return is_worker() ? 1U : threads_;
}

void WorkPool::worker()
{
    this_pool = this;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (run_chunk(lock, nullptr, 0))
            continue;
        ++idle_;
        queued_.wait(lock, [&] {
            return stopping_ ||
                   std::any_of(batches_.begin(), batches_.end(), [](const WorkBatch* b) { return b->may_hand_out(); });
        });
        --idle_;
    }
}

void WorkPool::open(WorkBatch& batch)
{
    const std::lock_guard lock(mutex_);
    batches_.push_back(&batch);
    // A thread of the pool that submits work takes a chunk of it itself, as it waits (WorkBatch::wait).
    call_threads(batch, is_worker());
}

void WorkPool::close(WorkBatch& batch)
{
    batches_.erase(std::find(batches_.begin(), batches_.end(), &batch));
}

void WorkPool::call_threads(const WorkBatch& batch, bool caller_takes_one)
{
    if (!batch.may_hand_out())
        return;
    const std::size_t grain = batch.shape_.grain;
    std::size_t wanted = (batch.startable_end() - batch.next_ + grain - 1) / grain;
    if (batch.shape_.parallel > 0)
        wanted = std::min<std::size_t>(wanted, batch.shape_.parallel - batch.running_);
    if (caller_takes_one)
        --wanted;
    if (wanted == 0)
        return;
    const std::size_t woken = std::min<std::size_t>(wanted, idle_);
    if (woken == idle_)
        queued_.notify_all();
    else {
        for (std::size_t index = 0; index < woken; ++index)
            queued_.notify_one();
    }
    // One thread is started at a time: it takes a chunk and starts the next (run_chunk), so that threads start
    // one after another, each running at once, instead of all of them queueing for the lock held here.
    const bool start = wanted > woken && workers_.size() < threads_;
    try {
        if (start)
            workers_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
        // The system has no thread to spare: the threads there are do the work (the waiting thread itself, when
        // there are none; see WorkBatch::wait).
    }
}

bool WorkPool::helps() const
{
    return is_worker() || workers_.empty();
}

bool WorkPool::run_chunk(std::unique_lock<std::mutex>& lock, WorkBatch* own, unsigned depth)
{
    WorkBatch* batch = own != nullptr && own->may_hand_out() ? own : nullptr;
    for (auto newest = batches_.rbegin(); batch == nullptr && newest != batches_.rend(); ++newest) {
        if ((*newest)->depth_ >= depth && (*newest)->may_hand_out())
            batch = *newest;
    }
    if (batch == nullptr)
        return false;
    const std::size_t first = batch->next_;
    const std::size_t end = std::min(first + batch->shape_.grain, batch->startable_end());
    batch->next_ = end;
    ++batch->running_;
    // The rest goes to other threads: they are called now, not once this chunk ends.
    call_threads(*batch, false);
    lock.unlock();
    const unsigned outer = this_depth;
    this_depth = batch->depth_;
    batch->run_items(first, end);
    this_depth = outer;
    lock.lock();
    --batch->running_;
    batch->changed_.notify_all();
    return true;
}

WorkBatch::WorkBatch(WorkPool& pool, std::size_t count, std::function<bool(std::size_t)> item, Shape shape)
    : pool_(pool),
      count_(count),
      item_(std::move(item)),
      shape_{std::max<std::size_t>(1, shape.grain), shape.parallel, shape.window},
      depth_(pool.is_worker() ? this_depth + 1 : 1),
      window_(shape.window),
      first_failed_(count)
{
    pool_.open(*this);
}

WorkBatch::~WorkBatch()
{
    std::unique_lock lock(pool_.mutex_);
    stopped_ = true;
    changed_.wait(lock, [&] { return running_ == 0; });
    pool_.close(*this);
}

void WorkBatch::run_items(std::size_t first, std::size_t end)
{
    for (std::size_t index = first; index < end; ++index) {
        if (stopped_ || index > first_failed_)
            return;
        bool succeeded = false;
        std::exception_ptr thrown;
        try {
            succeeded = item_(index);
        } catch (...) {
            thrown = std::current_exception();
        }
        if (!succeeded) {
            // An exception is a failure like another, kept when it is the first in order.
            const std::lock_guard lock(pool_.mutex_);
            if (index < first_failed_) {
                first_failed_ = index;
                thrown_ = thrown;
            }
            return;
        }
    }
}

std::size_t WorkBatch::startable_end() const
{
    return std::min({count_, window_, first_failed_.load()});
}

bool WorkBatch::may_hand_out() const
{
    return !stopped_ && next_ < startable_end() && (shape_.parallel == 0 || running_ < shape_.parallel);
}

bool WorkBatch::ended() const
{
    return running_ == 0 && (stopped_ || next_ >= startable_end());
}

void WorkBatch::allow_up_to(std::size_t end)
{
    window_ = std::max(window_, end);
    pool_.call_threads(*this, false);
}

void WorkBatch::stop()
{
    stopped_ = true;
    changed_.notify_all();
}

bool WorkBatch::wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds tick,
                     const std::function<bool()>& ready)
{
    const auto until = std::chrono::steady_clock::now() + tick;
    while (!ready() && !ended()) {
        if (pool_.helps() && pool_.run_chunk(lock, this, depth_)) {
            if (std::chrono::steady_clock::now() >= until)
                break;
            continue;
        }
        if (changed_.wait_until(lock, until) == std::cv_status::timeout)
            break;
    }
    return ready();
}

void WorkBatch::wait_ended(std::unique_lock<std::mutex>& lock)
{
    while (!ended()) {
        if (!(pool_.helps() && pool_.run_chunk(lock, this, depth_)))
            changed_.wait(lock);
    }
    if (thrown_)
        std::rethrow_exception(thrown_);
}

}  // namespace pfx
