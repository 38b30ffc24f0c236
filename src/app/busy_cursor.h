// Shows over the window, for the lifetime of the guard, that it is working on something.
#pragma once

#include <QCursor>
#include <QPointer>
#include <QWidget>

namespace pfx {

// While an action's work runs on another thread, the window still answers but takes no second action: the busy
// cursor (an arrow with a spinner, not the wait cursor of a window that does not answer) says so before the
// progress dialog shows, and says why a click on a button does nothing meanwhile. Set on the window alone, so
// that the progress dialog, its Cancel button and every other dialog keep the usual arrow. Restores the window's
// own cursor when destroyed, if the window still exists.
class BusyCursor {
public:
    explicit BusyCursor(QWidget& window) : window_(&window) { window.setCursor(QCursor(Qt::BusyCursor)); }
    ~BusyCursor()
    {
        if (window_)
            window_->unsetCursor();
    }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    QPointer<QWidget> window_;
};

}  // namespace pfx
