// The floor to compare the window's start-up with: a bare Qt Widgets window of the same size, ending once it is
// on the screen.
#include <QApplication>
#include <QWidget>

#include "quit_when_shown.h"

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QWidget root;
    root.setFixedSize(500, 350);
    pfx::bench::QuitWhenShown quit(root);
    root.show();
    return QApplication::exec();
}
