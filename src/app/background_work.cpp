#include "background_work.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stop_token>
#include <thread>

#include <QEvent>
#include <QPointer>
#include <QWidget>

#include "work/progress_clock.h"

namespace pfx {

// What the event-loop thread and one work thread share.
struct BackgroundWork::Shared {
    std::stop_source stop;
    ProgressClock clock;
    // Whether an estimate or a report has given the clock a whole to measure against.
    std::atomic<bool> measured = false;
    // The thread has done all it will do: joining it takes no time.
    std::atomic<bool> ended = false;
    std::mutex mutex;
    // Who awaits the result; null once nobody does. Guarded by `mutex`, so that the result is never posted to an
    // object being destroyed.
    BackgroundWork* receiver = nullptr;

    // Nobody waits for the result any more, and the work stops at its next step.
    void abandon()
    {
        {
            const std::lock_guard lock(mutex);
            receiver = nullptr;
        }
        stop.request_stop();
    }
};

struct BackgroundWork::Thread {
    std::shared_ptr<Shared> shared;
    std::jthread thread;
};

namespace {

// The work's progress as its thread reports it: into the clock that the event-loop thread reads, and back the
// answer whether to go on.
class Reporter final : public WorkProgress {
public:
    Reporter(ProgressClock& clock, std::atomic<bool>& measured, std::stop_token stop)
        : clock_(clock), measured_(measured), stop_(std::move(stop))
    {}

    std::string admit(const WorkEstimate& estimate) override
    {
        // The first estimate sets the pace at which the value moves through the first step, which can be one long
        // key derivation. The window runs long work too: the user sees its progress and can stop it.
        if (!reported_ && estimate.microseconds > 0) {
            estimate_ = estimate.microseconds;
            clock_.report(0, estimate.microseconds);
            measured_ = true;
        }
        return {};
    }

    bool advance(std::int64_t done, std::int64_t total) override
    {
        reported_ = true;
        if (total > 0) {
            // The reports say how far the work has gone, in whatever units the operation counts (iterations, for
            // the walk of a bundle); the estimate says how long it takes. Taken in the estimate's microseconds, as
            // the first report's total stands to the estimate, so that a report moves the value on at the pace
            // it had instead of a pace that would hold it still for seconds.
            if (scale_ == 0)
                scale_ = estimate_ > 0 ? static_cast<double>(estimate_) / static_cast<double>(total) : 1.0;
            clock_.report(std::llround(static_cast<double>(done) * scale_),
                          std::llround(static_cast<double>(total) * scale_));
            measured_ = true;
        }
        return !stop_.stop_requested();
    }

private:
    ProgressClock& clock_;
    std::atomic<bool>& measured_;
    std::stop_token stop_;
    bool reported_ = false;
    std::int64_t estimate_ = 0;  // microseconds
    double scale_ = 0;           // estimated microseconds per unit of the reports
};

}  // namespace

BackgroundWork::BackgroundWork(QWidget& window, Dialogs& dialogs) : window_(window), dialogs_(dialogs)
{
    connect(&timer_, &QTimer::timeout, this, [this] { show_progress(); });
    window_.installEventFilter(this);
}

bool BackgroundWork::eventFilter(QObject* watched, QEvent* event)
{
    // The window closes (and with it the program, however long the work would take): its work stops at its next
    // step, its progress dialog closes with it, and no result is shown.
    if (watched == &window_ && event->type() == QEvent::Close && current_)
        cancel(current_->id);
    return QObject::eventFilter(watched, event);
}

BackgroundWork::~BackgroundWork()
{
    for (Thread& thread : threads_)
        thread.shared->abandon();
    threads_.clear();
}

bool BackgroundWork::threads_running() const
{
    return std::any_of(threads_.begin(), threads_.end(), [](const Thread& thread) { return !thread.shared->ended; });
}

void BackgroundWork::launch(const QString& label, std::shared_ptr<Job> job)
{
    join_ended_threads();
    const std::uint64_t id = ++last_id_;
    auto shared = std::make_shared<Shared>();
    shared->receiver = this;
    current_ = Waiting{id, shared, job};
    // Made before the thread starts, so that a Cancel pressed at once (as scripted dialogs press it) has the work
    // stop before its first step.
    std::unique_ptr<ProgressView> view = dialogs_.progress(&window_, label, [self = QPointer(this), id] {
        if (self)
            self->cancel(id);
    });
    threads_.push_back({shared, std::jthread(run_job, shared, std::move(job), id)});
    if (!current_ || current_->id != id)
        return;
    view_ = std::move(view);
    busy_.emplace(window_);
    timer_.start(show_progress_after);
}

void BackgroundWork::run_job(std::shared_ptr<Shared> shared, std::shared_ptr<Job> job, std::uint64_t id)
{
    {
        Reporter reporter(shared->clock, shared->measured, shared->stop.get_token());
        job->run(reporter);
    }
    {
        const std::lock_guard lock(shared->mutex);
        if (BackgroundWork* receiver = shared->receiver) {
            QMetaObject::invokeMethod(
                receiver, [receiver, id] { receiver->finish(id); }, Qt::QueuedConnection);
        }
    }
    // A result nobody awaits (the user cancelled) goes here, on this thread, with the key it may hold.
    job.reset();
    shared->ended = true;
}

void BackgroundWork::finish(std::uint64_t id)
{
    if (!current_ || current_->id != id)
        return;
    const std::shared_ptr<Job> job = std::move(current_->job);
    // The progress dialog closes before whatever the result opens next.
    end_wait();
    job->finish();
}

void BackgroundWork::cancel(std::uint64_t id)
{
    if (!current_ || current_->id != id)
        return;
    current_->shared->abandon();
    end_wait();
}

void BackgroundWork::end_wait()
{
    timer_.stop();
    current_.reset();
    view_.reset();
    busy_.reset();
}

void BackgroundWork::show_progress()
{
    if (!current_ || !view_)
        return;
    if (timer_.interval() != progress_interval.count())
        timer_.setInterval(progress_interval);
    Shared& shared = *current_->shared;
    view_->show_progress(shared.measured ? std::optional(shared.clock.fraction()) : std::nullopt);
}

void BackgroundWork::join_ended_threads()
{
    std::erase_if(threads_, [](const Thread& thread) { return thread.shared->ended.load(); });
}

}  // namespace pfx
