/*
 * Paints CTransparentCheckBox with no background fill: the style's check-box or radio indicator at
 * the left, centred vertically, and the text indented after it, while checking and exclusivity
 * come from QAbstractButton's checkable and auto-exclusive support.
 */
#include "ui/controls/transparent_check_box.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>

namespace zelpro {

namespace {
constexpr int kBoxWidth = 15;
constexpr int kTextIndent = 20;
} // namespace

CTransparentCheckBox::CTransparentCheckBox(bool radio, QWidget* parent) : QAbstractButton(parent), radio_(radio)
{
    setCheckable(true);
    setAutoExclusive(radio);
}

QSize CTransparentCheckBox::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    // Example: 50 pixels of text gives 20 + 50 + 2 = 72 pixels of width; the height is never below
    // the 15-pixel box.
    return QSize(kTextIndent + metrics.horizontalAdvance(text()) + 2, std::max(kBoxWidth, metrics.height()));
}

void CTransparentCheckBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect client = rect();

    QStyleOptionButton box;
    box.initFrom(this); // carries State_Enabled only while enabled: the style greys the box
    // The box shrinks to fit a shorter widget: at height 11 it is 11 by 11 at the top.
    const int side = std::min(kBoxWidth, client.height());
    box.rect = QRect(0, (client.height() - side) / 2, side, side);
    box.state |= isChecked() ? QStyle::State_On : QStyle::State_Off;
    style()->drawPrimitive(radio_ ? QStyle::PE_IndicatorRadioButton : QStyle::PE_IndicatorCheckBox, &box, &painter,
                           this);

    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(client.adjusted(kTextIndent, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     text());
}

} // namespace zelpro
