#include <QFileInfo>
#include <QWidget>

#include "busy_cursor.h"
#include "messages.h"
#include "native_path.h"
#include "pfx_converter_app.h"

namespace pfx {

void PfxConverterApp::run_conversion(const Conversion& conversion)
{
    const PfxContents contents = load_pfx();
    // A failed load has shown its own error; a bundle without a key ends the action without a word.
    if (!contents.private_key)
        return;
    const messages::OutputWords words = messages::words_for(conversion.form);
    const std::optional<QString> path = dialogs.save_file_name(&root, words.name_filter, words.default_suffix);
    if (!path)
        return;
    // The dialogs are modal, so the field still holds the password that opened the input.
    const std::optional<SecretBytes> password = get_password_bytes();
    // Draw the form again where the save dialog was before the work starts, rather than after.
    root.repaint();

    const ConversionOutcome outcome = [&] {
        const BusyCursor busy;
        const std::unique_ptr<WorkProgress> progress = dialogs.progress(&root, QStringLiteral("Writing the file..."));
        return convert(conversion, contents, password, native_path(*path), progress.get());
    }();
    switch (outcome.kind) {
    case ConversionOutcome::Kind::succeeded:
        status_var.set(words.status_prefix + QFileInfo(*path).fileName());
        dialogs.show_information(&root, words.succeeded);
        break;
    case ConversionOutcome::Kind::failed: show_error(words.failed_prefix + QString::fromStdString(outcome.detail)); break;
    case ConversionOutcome::Kind::cancelled: break;
    }
}

}  // namespace pfx
