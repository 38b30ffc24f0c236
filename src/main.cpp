#include <cstdlib>

#include <QApplication>
#include <QSettings>
#include <QWidget>

#include "dialogs.h"
#include "files/file_io.h"
#include "pfx_converter_app.h"

int main(int argc, char* argv[])
{
    // The program takes no arguments, and Qt's own (-qwindowtitle, -reverse, -platform, ...) would change the
    // window: Qt gets the program's name alone. Choices of platform come through the environment
    // (QT_QPA_PLATFORM), as tests need them.
    static int qt_argc = 1;
    static char* qt_argv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    // Nothing is kept between runs: Qt's file dialog would keep its history and last folder in a QtProject
    // settings file of the user's. Its settings go to a path under a file, where no folder can be made, so that
    // none is written. On Windows the system's own dialog is used, which keeps its recent files in the system,
    // outside the program.
#ifndef _WIN32
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null/pfx-converter"));
        QSettings::setPath(format, QSettings::SystemScope, QStringLiteral("/dev/null/pfx-converter"));
    }
#endif
    QApplication application(qt_argc, qt_argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    // OpenSSL's providers are loaded by the core on the first conversion, which keeps them out of start-up.
    QWidget root;
    pfx::QtDialogs dialogs;
    pfx::PfxConverterApp converter(root, dialogs);
    root.show();
    const int status = QApplication::exec();
    if (converter.work_running()) {
        // The window was closed (its progress dialog showing or not) while a thread still works, perhaps in the
        // middle of a key derivation that takes seconds. Nothing it makes is wanted: remove the temporary file of any
        // write it has begun and end now, without waiting for it, and without destroying what it is using (the exit
        // handlers are not run).
        pfx::discard_unfinished_outputs();
        std::_Exit(status);
    }
    return status;
}
