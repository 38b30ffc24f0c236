#include "file_drop.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace pfx {

FileDropTarget::FileDropTarget(QWidget& window, TextVar& path_var) : path_var_(path_var)
{
    window.setAcceptDrops(true);
    window.installEventFilter(this);
}

QString FileDropTarget::dropped_file(const QMimeData* data)
{
    if (data == nullptr || !data->hasUrls())
        return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile())
        return {};
    const QString path = urls.first().toLocalFile();
    return QFileInfo(path).isFile() ? path : QString();
}

bool FileDropTarget::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (dropped_file(drag->mimeData()).isEmpty())
            drag->ignore();
        else
            drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QString path = dropped_file(drop->mimeData());
        if (path.isEmpty()) {
            drop->ignore();
        } else {
            path_var_.set(path);
            drop->acceptProposedAction();
        }
        return true;
    }
    default: return QObject::eventFilter(watched, event);
    }
}

}  // namespace pfx
