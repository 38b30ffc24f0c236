// Drives real modal dialogs from a timer: each dialog that opens gets the next scripted step.
#pragma once

#include <deque>
#include <functional>

#include <QApplication>
#include <QPointer>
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

private:
    void poll()
    {
        QWidget* dialog = QApplication::activeModalWidget();
        // A dialog already handled may still be closing; a new one gets the next step.
        if (dialog == nullptr || dialog->property("scripted").toBool() || steps_.empty())
            return;
        dialog->setProperty("scripted", true);
        Step step = std::move(steps_.front());
        steps_.pop_front();
        step(*dialog);
    }

    std::deque<Step> steps_;
    QTimer timer_;
};

}  // namespace pfx::test
