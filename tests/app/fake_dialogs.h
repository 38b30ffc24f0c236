// Scripted stand-ins for the window's dialogs: answers come from queues, and everything shown is recorded.
#pragma once

#include <deque>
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
    std::optional<QString> save_file_name(QWidget*, const QString& name_filter, const QString& default_suffix) override
    {
        save_requests.append({name_filter, default_suffix});
        return next(save_answers);
    }
    void show_error(QWidget*, const QString& text) override { boxes.append({QStringLiteral("Error"), text}); }
    void show_information(QWidget*, const QString& text) override { boxes.append({QStringLiteral("Success"), text}); }

    // The user presses Cancel in the progress dialog of this piece of work (1 the first, 2 the second, ...;
    // 0 never), at its first report of progress.
    int cancel_work_number = 0;
    QStringList progress_labels;
    std::unique_ptr<WorkProgress> progress(QWidget*, const QString& label) override
    {
        progress_labels.append(label);
        struct Scripted final : WorkProgress {
            explicit Scripted(bool cancel) : cancel(cancel) {}
            bool advance(std::int64_t, std::int64_t) override { return !cancel; }
            bool cancel;
        };
        return std::make_unique<Scripted>(progress_labels.size() == cancel_work_number);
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
