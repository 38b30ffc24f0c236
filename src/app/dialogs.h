// The modal dialogs and message boxes the window uses, behind an interface so that tests can script them.
#pragma once

#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "work/work_progress.h"

class QWidget;

namespace pfx {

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

    // Progress of long work, for as long as the returned object lives: a modal progress dialog with Cancel,
    // shown once the work has taken about a second. Its advance() returns false once Cancel was pressed.
    virtual std::unique_ptr<WorkProgress> progress(QWidget* parent, const QString& label) = 0;
};

// The real thing: QFileDialog and QMessageBox.
class QtDialogs final : public Dialogs {
public:
    std::optional<QString> open_file_name(QWidget* parent, const QStringList& name_filters) override;
    std::optional<QString> save_file_name(QWidget* parent, const QString& name_filter,
                                          const QString& default_suffix) override;
    void show_error(QWidget* parent, const QString& text) override;
    void show_information(QWidget* parent, const QString& text) override;
    std::unique_ptr<WorkProgress> progress(QWidget* parent, const QString& label) override;
};

}  // namespace pfx
