#include <cstdlib>

#include <QApplication>
#include <QWidget>

#include "dialogs.h"
#include "files/file_io.h"
#include "pfx_converter_app.h"

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    // OpenSSL's providers are loaded by the core on the first conversion, which keeps them out of start-up.
    QWidget root;
    pfx::QtDialogs dialogs;
    pfx::PfxConverterApp converter(root, dialogs);
    root.show();
    const int status = QApplication::exec();
    if (converter.work_running()) {
        // The window was closed while a thread still works, perhaps in the middle of a key derivation that takes
        // seconds. Nothing it makes is wanted: remove the temporary file of any write it has begun and end now,
        // without waiting for it, and without destroying what it is using (the exit handlers are not run).
        pfx::discard_unfinished_outputs();
        std::_Exit(status);
    }
    return status;
}
