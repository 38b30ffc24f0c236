#include <QFileDialog>
#include <QMessageBox>

#include "app/dialogs.h"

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

}  // namespace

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
