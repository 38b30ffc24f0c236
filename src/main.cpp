#include <QApplication>
#include <QWidget>

#include "app/dialogs.h"
#include "app/pfx_converter_app.h"
#include "core/crypto_providers.h"

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    pfx::load_crypto_providers();

    QWidget root;
    pfx::QtDialogs dialogs;
    pfx::PfxConverterApp converter(root, dialogs);
    root.show();
    return QApplication::exec();
}
