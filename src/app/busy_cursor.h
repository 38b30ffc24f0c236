// Shows the busy cursor over the application for the lifetime of the guard.
#pragma once

#include <QCursor>
#include <QGuiApplication>

namespace pfx {

// Used around key derivation, which runs on the event-loop thread and takes a noticeable moment. Ends before
// any dialog opens, so that dialogs never show the busy cursor.
class BusyCursor {
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace pfx
