#include <QFileInfo>
#include <QWidget>

#include "messages.h"
#include "native_path.h"
#include "pfx_converter_app.h"

namespace pfx {

void PfxConverterApp::run_conversion(const Conversion& conversion)
{
    if (busy())
        return;
    load_pfx([this, &conversion](LoadedInput input) {
        // A bundle without a key ends the action without a word.
        if (!input.contents.private_key)
            return;
        const messages::OutputWords words = messages::words_for(conversion.form);
        const std::optional<QString> path = dialogs.save_file_name(&root, words.name_filter, words.default_suffix);
        if (!path)
            return;
        // The password that opened the input, not a second reading of the field.
        work.start(
            QStringLiteral("Writing the file..."),
            [&conversion, contents = std::move(input.contents), password = std::move(input.password),
             output = native_path(*path)](WorkProgress& progress) {
                return convert(conversion, contents, password, output, &progress);
            },
            [this, words, name = QFileInfo(*path).fileName()](const ConversionOutcome& outcome) {
                switch (outcome.kind) {
                case ConversionOutcome::Kind::succeeded: {
                    status_var.set(words.status_prefix + name);
                    // What the write noticed (other hard links keep the old contents) follows the fixed text.
                    QString text = words.succeeded;
                    if (!outcome.warnings.empty())
                        text += QStringLiteral("\n");
                    for (const WriteWarning& warning : outcome.warnings)
                        text += QStringLiteral("\n") + QString::fromStdString(warning.message);
                    dialogs.show_information(&root, text);
                    break;
                }
                case ConversionOutcome::Kind::failed:
                    show_error(words.failed_prefix + QString::fromStdString(outcome.detail));
                    break;
                case ConversionOutcome::Kind::cancelled: break;
                }
            });
    });
}

}  // namespace pfx
