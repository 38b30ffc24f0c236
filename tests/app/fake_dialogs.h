// Scripted stand-ins for the window's dialogs: answers come from queues, and everything shown is recorded.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "dialogs.h"

namespace pfx::test {

class FakeDialogs final : public Dialogs {
public:
    struct Box {
        QString title;
        QString text;
    };
    struct SaveRequest {
        QString name_filter;
        QString default_suffix;
    };

    std::deque<std::optional<QString>> open_answers;  // nothing = the user cancels
    std::deque<std::optional<QString>> save_answers;
    QList<QStringList> open_requests;
    QList<SaveRequest> save_requests;
    QList<Box> boxes;

    std::optional<QString> open_file_name(QWidget*, const QStringList& name_filters) override
    {
        open_requests.append(name_filters);
        return next(open_answers);
    }
    // Runs while the save dialog is open: a change to the form then shows what the action reads again after it.
    std::function<void()> while_saving;

    std::optional<QString> save_file_name(QWidget*, const QString& name_filter, const QString& default_suffix) override
    {
        save_requests.append({name_filter, default_suffix});
        if (while_saving)
            while_saving();
        return next(save_answers);
    }
    void show_error(QWidget*, const QString& text) override { boxes.append({QStringLiteral("Error"), text}); }
    void show_information(QWidget*, const QString& text) override { boxes.append({QStringLiteral("Success"), text}); }

    // The user presses Cancel in the progress dialog of this piece of work (1 the first, 2 the second, ...;
    // 0 never), as soon as it is made: before the work's thread starts, so that the work stops at its first step
    // whatever the machine's speed.
    int cancel_work_number = 0;
    QStringList progress_labels;
    std::unique_ptr<ProgressView> progress(QWidget*, const QString& label, std::function<void()> cancel) override
    {
        progress_labels.append(label);
        if (progress_labels.size() == cancel_work_number)
            cancel();
        struct Unseen final : ProgressView {
            void show_progress(std::optional<double>) override {}
        };
        return std::make_unique<Unseen>();
    }

private:
// GCC 12 wrongly sees the moved-from optional's QString as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    static std::optional<QString> next(std::deque<std::optional<QString>>& answers)
    {
        if (answers.empty())
            return std::nullopt;
        std::optional<QString> answer = std::move(answers.front());
        answers.pop_front();
        return answer;
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
};

}  // namespace pfx::test
