// The work of the window's actions on threads of their own, so that the event loop answers however long a
// bundle takes to open or an output to be made.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include "busy_cursor.h"
#include "dialogs.h"
#include "work/work_progress.h"

class QWidget;

namespace pfx {

// Runs one piece of work at a time on a thread of its own and hands its result back to the event-loop thread.
// Meanwhile the event loop goes on (repaints, a window dragged over this one, the progress dialog), the window
// shows the busy cursor, and once the work has run for show_progress_after, a progress dialog from `dialogs`
// shows how far it has gone, read from the work's reports ten times a second. Cancel ends the wait at once: the
// work's WorkProgress::advance returns false from then on, so that it stops at its next step, and whatever it
// finishes is thrown away. Closing the window does the same as Cancel, and the program then ends (see main.cpp).
class BackgroundWork final : public QObject {
public:
    // Work that ends sooner shows no progress dialog: one that flashed up for a moment would only distract. Soon
    // enough that the dialog is drawn within a second of the click.
    static constexpr std::chrono::milliseconds show_progress_after{800};
    // How often the progress dialog's value is brought up to date.
    static constexpr std::chrono::milliseconds progress_interval{100};

    // `window` gets the busy cursor and is the progress dialog's parent; it and `dialogs` must outlive this.
    BackgroundWork(QWidget& window, Dialogs& dialogs);
    // Asks every thread still running to stop and waits for it to end. The program itself never waits here for a
    // thread: it ends without destroying this object when one still runs (see main.cpp).
    ~BackgroundWork() override;
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Runs `work(progress)` on a new thread, with `label` as its progress dialog's label, and then, on the
    // event-loop thread, `finished(result)`, unless the user pressed Cancel meanwhile: then `finished` is never
    // called and the result is destroyed on the work's thread. `work` must not throw (the load step and convert()
    // return their failures). Call only while !waiting().
    template <typename Work, typename Finished>
    void start(const QString& label, Work work, Finished finished)
    {
        launch(label, std::make_shared<JobOf<Work, Finished>>(std::move(work), std::move(finished)));
    }

    // Whether a piece of work is under way whose result is awaited.
    bool waiting() const { return current_.has_value(); }

    // Whether any thread has not ended yet, one whose work was cancelled included.
    bool threads_running() const;

private:
    // One piece of work, shared by its thread (run) and the event-loop thread (finish, after run has returned).
    struct Job {
        virtual ~Job() = default;
        virtual void run(WorkProgress& progress) = 0;
        virtual void finish() = 0;
    };

    template <typename Work, typename Finished>
    struct JobOf final : Job {
        using Result = std::invoke_result_t<Work&, WorkProgress&>;
        JobOf(Work work, Finished finished) : work(std::move(work)), finished(std::move(finished)) {}
        void run(WorkProgress& progress) override { result.emplace(work(progress)); }
        void finish() override { finished(std::move(*result)); }
        Work work;
        Finished finished;
        std::optional<Result> result;
    };

    struct Shared;
    struct Thread;
    struct Waiting {
        std::uint64_t id;
        std::shared_ptr<Shared> shared;
        std::shared_ptr<Job> job;
    };

    void launch(const QString& label, std::shared_ptr<Job> job);
    static void run_job(std::shared_ptr<Shared> shared, std::shared_ptr<Job> job, std::uint64_t id);
    // On the event-loop thread: the work `id` has ended, or the user pressed Cancel in its progress dialog. Either
    // does nothing when `id` is no longer awaited.
    void finish(std::uint64_t id);
    void cancel(std::uint64_t id);
    // Stops waiting: closes the progress dialog, restores the cursor; the thread is left to end on its own.
    void end_wait();
    void show_progress();
    void join_ended_threads();
    // The window's close cancels the work awaited.
    bool eventFilter(QObject* watched, QEvent* event) override;

    QWidget& window_;
    Dialogs& dialogs_;
    std::uint64_t last_id_ = 0;
    std::optional<Waiting> current_;
    std::vector<Thread> threads_;
    std::unique_ptr<ProgressView> view_;
    std::optional<BusyCursor> busy_;
    QTimer timer_;
};

}  // namespace pfx
