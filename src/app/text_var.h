// A text value shared by the code and the widget that shows it.
#pragma once

#include <QPointer>
#include <QString>

class QObject;

namespace pfx {

// Bound to a widget with a "text" property (an entry, a label), it reads what the widget holds, so typing into
// an entry changes the value, and setting it changes what the widget shows at once. Before it is bound it
// keeps its value itself and hands it to the widget on binding.
class TextVar {
public:
    TextVar() = default;
    TextVar(const TextVar&) = delete;
    TextVar& operator=(const TextVar&) = delete;

    void bind(QObject& widget);
    QString get() const;
    void set(const QString& text);

private:
    QPointer<QObject> widget_;
    QString unbound_value_;
};

}  // namespace pfx
