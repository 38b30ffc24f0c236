#include "status_label.h"

namespace pfx {

StatusLabel::StatusLabel(QWidget* parent, int available_width) : QLabel(parent), available_width_(available_width) {}

void StatusLabel::set_full_text(const QString& text)
{
    full_text_ = text;
    const QString shown = fontMetrics().elidedText(text, Qt::ElideMiddle, available_width_);
    setToolTip(shown == text ? QString() : text);
    setText(shown);
}

}  // namespace pfx
