#include "text_var.h"

#include <QObject>
#include <QVariant>

namespace pfx {

void TextVar::bind(QObject& widget)
{
    widget_ = &widget;
    widget_->setProperty("text", unbound_value_);
    unbound_value_.clear();
}

QString TextVar::get() const
{
    return widget_ ? widget_->property("text").toString() : unbound_value_;
}

void TextVar::set(const QString& text)
{
    if (widget_)
        widget_->setProperty("text", text);
    else
        unbound_value_ = text;
}

}  // namespace pfx
