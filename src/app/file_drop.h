// Taking a bundle dropped from the file manager onto the window.
#pragma once

#include <QObject>

#include "text_var.h"

class QMimeData;
class QWidget;

namespace pfx {

// Watches `window` for drops: one local file sets `path_var` to its path; a drag of anything else (several files,
// a folder, a web address, text) is refused and changes nothing. `path_var` must outlive this object.
class FileDropTarget final : public QObject {
public:
    FileDropTarget(QWidget& window, TextVar& path_var);

    // The path of the one local file `data` carries, or an empty string.
    static QString dropped_file(const QMimeData* data);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TextVar& path_var_;
};

}  // namespace pfx
