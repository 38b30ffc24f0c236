// The modal dialogs and message boxes the window uses, behind an interface so that tests can script them.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

class QWidget;

namespace pfx {

// The progress dialog of work that runs on another thread, fed from the event-loop thread. Closed when destroyed.
class ProgressView {
public:
    virtual ~ProgressView() = default;

    // Shows the dialog, if it is not showing yet, with `fraction` (0 to 1) of the work done; nothing means that
    // nothing is known yet of how far the work has gone, shown as a busy bar.
    virtual void show_progress(std::optional<double> fraction) = 0;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // A modal open-file dialog offering `name_filters` ("Name (*.ext)"), the first in force. Returns the path
    // chosen, or nothing when the user cancelled.
    virtual std::optional<QString> open_file_name(QWidget* parent, const QStringList& name_filters) = 0;

    // A modal save-file dialog offering `name_filter` and adding `default_suffix` (without the dot) to a name
    // chosen without one; it asks before replacing an existing file. Returns the path, or nothing on cancel.
    virtual std::optional<QString> save_file_name(QWidget* parent, const QString& name_filter,
                                                  const QString& default_suffix) = 0;

    // A modal error box titled "Error" showing `text`; returns when the user has closed it.
    virtual void show_error(QWidget* parent, const QString& text) = 0;

    // A modal information box titled "Success" showing `text`; returns when the user has closed it.
    virtual void show_information(QWidget* parent, const QString& text) = 0;

    // The progress dialog of one piece of work, labelled `label`, over `parent`, with Cancel. Nothing shows until
    // the returned view's show_progress() is called; while it shows, `parent` takes no input but its close (which a
    // modal dialog would keep from it too). `cancel` runs on the event-loop thread when the user presses Cancel or
    // Escape, at most once; it may destroy the view. Closing the dialog itself closes `parent`'s window.
    virtual std::unique_ptr<ProgressView> progress(QWidget* parent, const QString& label,
                                                   std::function<void()> cancel) = 0;
};

// The real thing: QFileDialog and QMessageBox.
class QtDialogs final : public Dialogs {
public:
    std::optional<QString> open_file_name(QWidget* parent, const QStringList& name_filters) override;
    std::optional<QString> save_file_name(QWidget* parent, const QString& name_filter,
                                          const QString& default_suffix) override;
    void show_error(QWidget* parent, const QString& text) override;
    void show_information(QWidget* parent, const QString& text) override;
    std::unique_ptr<ProgressView> progress(QWidget* parent, const QString& label,
                                           std::function<void()> cancel) override;
};

}  // namespace pfx
