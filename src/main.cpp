#include <QApplication>
#include <QWidget>

#include "dialogs.h"
#include "pfx_converter_app.h"

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    // OpenSSL's providers are loaded by the core on the first conversion, which keeps them out of start-up.
    QWidget root;
    pfx::QtDialogs dialogs;
    pfx::PfxConverterApp converter(root, dialogs);
    root.show();
    return QApplication::exec();
}
