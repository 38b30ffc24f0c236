// Drives real modal dialogs from a timer: each dialog that opens gets the next scripted step.
#pragma once

#include <deque>
#include <functional>

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QProgressDialog>
#include <QStringList>
#include <QTimer>
#include <QWidget>

namespace pfx::test {

class ModalScript {
public:
    using Step = std::function<void(QWidget& dialog)>;

    explicit ModalScript(std::deque<Step> steps) : steps_(std::move(steps))
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(10);
    }

    bool finished() const { return steps_.empty(); }

    // The dialogs that opened when no step was left for them, by title; each was rejected, so that the test goes
    // on to fail rather than wait for ever.
    const QStringList& unexpected() const { return unexpected_; }

private:
    void poll()
    {
        QWidget* dialog = QApplication::activeModalWidget();
        // The progress dialog of long work shows or not with the machine's speed (a second under a sanitizer is
        // not a second here); it is no step of a script.
        if (dialog == nullptr || qobject_cast<QProgressDialog*>(dialog) != nullptr)
            return;
        if (dialog == acted_on_) {
            // A dialog still open a while after its step (one that was not ready for it yet) gets the step again.
            if (++polls_since_step_ >= 30) {
                polls_since_step_ = 0;
                last_step_(*dialog);
            }
            return;
        }
        if (steps_.empty()) {
            if (dialog != rejected_)
                unexpected_.append(dialog->windowTitle());
            rejected_ = dialog;
            if (auto* unscripted = qobject_cast<QDialog*>(dialog))
                unscripted->reject();
            else
                dialog->close();
            return;
        }
        last_step_ = std::move(steps_.front());
        steps_.pop_front();
        acted_on_ = dialog;
        polls_since_step_ = 0;
        last_step_(*dialog);
    }

    std::deque<Step> steps_;
    Step last_step_;
    QPointer<QWidget> acted_on_;
    QPointer<QWidget> rejected_;
    int polls_since_step_ = 0;
    QStringList unexpected_;
    QTimer timer_;
};

}  // namespace pfx::test
