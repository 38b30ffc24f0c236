// The program's window as main.cpp starts it, ending once it is on the screen.
#include <QApplication>
#include <QWidget>

#include "dialogs.h"
#include "pfx_converter_app.h"
#include "quit_when_shown.h"

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QWidget root;
    pfx::QtDialogs dialogs;
    pfx::PfxConverterApp converter(root, dialogs);
    pfx::bench::QuitWhenShown quit(root);
    root.show();
    return QApplication::exec();
}
