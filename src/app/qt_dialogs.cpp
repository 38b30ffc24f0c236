#include <QElapsedTimer>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProgressDialog>

#include "dialogs.h"

namespace pfx {

namespace {

std::optional<QString> run(QFileDialog& dialog)
{
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen.first();
}

// QProgressDialog, made only once the work has taken a second: most work ends sooner, and a dialog that flashed
// up for a moment would only distract.
class ProgressDialog final : public WorkProgress {
public:
    ProgressDialog(QWidget* parent, const QString& label) : parent_(parent), label_(label) { started_.start(); }

    bool advance(std::int64_t done, std::int64_t total) override
    {
        if (!dialog_ && started_.elapsed() >= 1000) {
            dialog_ = std::make_unique<QProgressDialog>(label_, QStringLiteral("Cancel"), 0, 1000, parent_);
            dialog_->setWindowModality(Qt::WindowModal);
            dialog_->setMinimumDuration(0);
            dialog_->setAutoReset(false);
            dialog_->setAutoClose(false);
            // The busy cursor would hide that Cancel can be pressed.
            if (QGuiApplication::overrideCursor() != nullptr)
                QGuiApplication::changeOverrideCursor(QCursor(Qt::ArrowCursor));
        }
        if (dialog_ && total > 0) {
            // setValue processes events, so the dialog is drawn and Cancel is heard.
            dialog_->setValue(static_cast<int>(std::min<std::int64_t>(done * 1000 / total, 999)));
            return !dialog_->wasCanceled();
        }
        return true;
    }

private:
    QWidget* parent_;
    QString label_;
    QElapsedTimer started_;
    std::unique_ptr<QProgressDialog> dialog_;
};

}  // namespace

std::unique_ptr<WorkProgress> QtDialogs::progress(QWidget* parent, const QString& label)
{
    return std::make_unique<ProgressDialog>(parent, label);
}

std::optional<QString> QtDialogs::open_file_name(QWidget* parent, const QStringList& name_filters)
{
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(name_filters);
    return run(dialog);
}

std::optional<QString> QtDialogs::save_file_name(QWidget* parent, const QString& name_filter,
                                                 const QString& default_suffix)
{
    // A dialog object rather than QFileDialog::getSaveFileName, which cannot add a default suffix.
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(name_filter);
    dialog.setDefaultSuffix(default_suffix);
    return run(dialog);
}

void QtDialogs::show_error(QWidget* parent, const QString& text)
{
    QMessageBox::critical(parent, QStringLiteral("Error"), text);
}

void QtDialogs::show_information(QWidget* parent, const QString& text)
{
    QMessageBox::information(parent, QStringLiteral("Success"), text);
}

}  // namespace pfx
