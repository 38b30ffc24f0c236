#include <algorithm>
#include <utility>
#include <vector>

#include <QEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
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

// QProgressDialog, made when it is first to show. Its value is set on its bar rather than through setValue(),
// which processes events when the dialog is modal: the timer that feeds it would then run inside itself.
//
// The dialog is not modal: the system drops the close of a window under a modal dialog, and closing the window
// must end the program whatever shows. Instead, while it shows, the window's form is disabled and the window takes
// no drops, so that the window takes no input but its close. The dialog's own close (from the system, its title
// bar's button) closes the window, and so ends the program; Cancel and Escape end the work alone.
class ProgressDialog final : public ProgressView {
public:
    ProgressDialog(QWidget* parent, const QString& label, std::function<void()> cancel)
        : parent_(parent), label_(label), cancel_(std::move(cancel))
    {}

    ~ProgressDialog() override
    {
        // Closed at once; deleted once control is back in the event loop, since this can run inside the dialog's
        // own canceled() signal.
        QObject::disconnect(canceled_);
        if (dialog_) {
            dialog_->hide();
            dialog_->deleteLater();
        }
        for (const QPointer<QWidget>& widget : disabled_) {
            if (widget)
                widget->setEnabled(true);
        }
        if (parent_ && took_drops_)
            parent_->setAcceptDrops(true);
    }

    void show_progress(std::optional<double> fraction) override
    {
        if (!dialog_) {
            dialog_ = new QProgressDialog(label_, QStringLiteral("Cancel"), 0, steps, parent_);
            dialog_->setWindowTitle(QStringLiteral("PFX Converter Tool"));
            dialog_->setWindowModality(Qt::NonModal);
            dialog_->setAutoReset(false);
            dialog_->setAutoClose(false);
            bar_ = dialog_->findChild<QProgressBar*>();
            // Cancel and Escape emit canceled(); the dialog's close from the system is the window's.
            canceled_ = QObject::connect(dialog_, &QProgressDialog::canceled, dialog_, [this] {
                if (std::function<void()> cancel = std::exchange(cancel_, nullptr))
                    cancel();
            });
            dialog_->installEventFilter(new ClosesTheWindow(parent_, dialog_));
            take_input_away();
            dialog_->show();
        }
        if (bar_ == nullptr)
            return;
        if (!fraction) {
            bar_->setRange(0, 0);
            return;
        }
        bar_->setRange(0, steps);
        bar_->setValue(static_cast<int>(std::clamp(*fraction, 0.0, 1.0) * steps));
    }

private:
    // Fine enough that the value changes between two readings of a slow stretch, which the bar may not draw.
    static constexpr int steps = 10'000;

    // Turns the dialog's close from the system into the window's close; owned by the dialog.
    class ClosesTheWindow final : public QObject {
    public:
        ClosesTheWindow(QWidget* window, QObject* dialog) : QObject(dialog), window_(window) {}

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() != QEvent::Close || !event->spontaneous())
                return QObject::eventFilter(watched, event);
            event->ignore();
            if (window_)
                window_->window()->close();
            return true;
        }

    private:
        QPointer<QWidget> window_;
    };

    // What a modal dialog would keep from the window: the form (every child of it that is no window of its own)
    // and drops.
    void take_input_away()
    {
        if (!parent_)
            return;
        for (QWidget* widget : parent_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!widget->isWindow() && widget->isEnabled()) {
                widget->setEnabled(false);
                disabled_.emplace_back(widget);
            }
        }
        took_drops_ = parent_->acceptDrops();
        parent_->setAcceptDrops(false);
    }

    QPointer<QWidget> parent_;
    QString label_;
    std::function<void()> cancel_;
    QPointer<QProgressDialog> dialog_;
    QPointer<QProgressBar> bar_;
    QMetaObject::Connection canceled_;
    std::vector<QPointer<QWidget>> disabled_;
    bool took_drops_ = false;
};

}  // namespace

std::unique_ptr<ProgressView> QtDialogs::progress(QWidget* parent, const QString& label, std::function<void()> cancel)
{
    return std::make_unique<ProgressDialog>(parent, label, std::move(cancel));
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
