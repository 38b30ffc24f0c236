// The floor to compare the window's start-up with: a bare Qt Widgets window of the same size, ending once it is
// on the screen. With --label it also shows one line of text, which is what makes Qt load its font database.
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include "quit_when_shown.h"

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QWidget root;
    root.setFixedSize(500, 350);
    if (argc > 1 && QString::fromLocal8Bit(argv[1]) == "--label")
        new QLabel(QStringLiteral("PFX Certificate Converter"), &root);
    pfx::bench::QuitWhenShown quit(root);
    root.show();
    return QApplication::exec();
}
