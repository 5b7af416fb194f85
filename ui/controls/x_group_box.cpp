#include "ui/controls/x_group_box.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionGroupBox>

namespace zelpro {

namespace {
constexpr int kCaptionIndent = 3;
} // namespace

CXGroupBox::CXGroupBox(QWidget* parent) : QWidget(parent)
{
    // The style's own group box caption colour, or the highlight colour when the
    // style gives none; the pages set their own.
    QStyleOptionGroupBox option;
    option.initFrom(this);
    const QRgb styled = QRgb(style()->styleHint(QStyle::SH_GroupBox_TextLabelColor, &option, this));
    captionColour_ = qAlpha(styled) != 0 ? QColor::fromRgba(styled) : palette().color(QPalette::Highlight);
}

void CXGroupBox::setText(const QString& text)
{
    text_ = text;
    update();
}

void CXGroupBox::SetCaptionColour(const QColor& colour)
{
    captionColour_ = colour;
    update();
}

void CXGroupBox::SetBorderColour(const QColor& colour)
{
    borderColour_ = colour;
    update();
}

void CXGroupBox::SetUseTheme(bool useTheme)
{
    useTheme_ = useTheme;
    update();
}

void CXGroupBox::SetFontBold()
{
    QFont bold = font();
    bold.setWeight(QFont::Bold);
    setFont(bold);
}

void CXGroupBox::SetGreyWhenDisabled(bool grey)
{
    greyWhenDisabled_ = grey;
    update();
}

void CXGroupBox::SetHeaderStyle(bool header)
{
    headerStyle_ = header;
    update();
}

void CXGroupBox::Set3DHeaderLine(bool threeD)
{
    headerLine3D_ = threeD;
    update();
}

void CXGroupBox::SetCaptionAlignment(Qt::Alignment alignment)
{
    alignRight_ = alignment.testFlag(Qt::AlignRight);
    update();
}

int CXGroupBox::CaptionHeight() const
{
    return text_.isEmpty() ? 0 : fontMetrics().height();
}

int CXGroupBox::BorderOffset() const
{
    return (CaptionHeight() + 1) / 2;
}

QRect CXGroupBox::CaptionRect() const
{
    // The caption row spans the caption height + 1 lines from the top.
    const int indent = !headerStyle_ || headerLine3D_ ? kCaptionIndent : 0;
    const int textWidth = fontMetrics().horizontalAdvance(text_);
    const int left = alignRight_ ? width() - indent - textWidth : indent;
    return QRect(left, 0, textWidth, CaptionHeight() + 1);
}

void CXGroupBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A header shows the window colour; a frame lets the page show through.
    if (headerStyle_)
        painter.fillRect(rect(), palette().color(QPalette::Window));
    DrawBorder(painter, QRect(QPoint(0, BorderOffset()), QPoint(width() - 1, height() - 1)));
    DrawCaption(painter);
}

QColor CXGroupBox::PenColour(const QColor& colour) const
{
    const QColor shadow = palette().color(QPalette::Active, QPalette::Dark);
    return isEnabled() && colour.isValid() ? colour : shadow;
}

void CXGroupBox::DrawBorder(QPainter& painter, const QRect& border) const
{
    if (headerStyle_) {
        DrawHeaderLine(painter, border, borderColour_);
        return;
    }
    if (!borderColour_.isValid() && useTheme_) {
        // The style places its frame around a caption row of its own making.
        QStyleOptionGroupBox frame;
        frame.initFrom(this);
        frame.rect = rect();
        frame.text = text_;
        frame.textAlignment = alignRight_ ? Qt::AlignRight : Qt::AlignLeft;
        frame.subControls = QStyle::SC_GroupBoxFrame;
        frame.lineWidth = 1;
        painter.save();
        if (!text_.isEmpty())
            painter.setClipRegion(QRegion(rect()) - QRegion(CaptionRect().adjusted(-1, 0, 1, 0)));
        style()->drawComplexControl(QStyle::CC_GroupBox, &frame, &painter, this);
        painter.restore();
        return;
    }
    DrawFrame(painter, border, borderColour_);
}

void CXGroupBox::DrawFrame(QPainter& painter, const QRect& border, const QColor& colour) const
{
    // Three sides from the foot of the caption row; the top stays open. The
    // right side starts one line lower, as the sides have always been drawn.
    painter.setPen(PenColour(colour));
    const int top = border.top() + BorderOffset();
    const int left = border.left();
    const int right = border.right();
    const int bottom = border.bottom();
    painter.drawLine(left, top, left, bottom);
    painter.drawLine(left, bottom, right, bottom);
    if (bottom > top)
        painter.drawLine(right, bottom, right, top + 1);
}

void CXGroupBox::DrawHeaderLine(QPainter& painter, const QRect& border, const QColor& colour) const
{
    // Through the middle of the caption row, broken where the caption stands so
    // that it never strikes the text through.
    painter.save();
    if (!text_.isEmpty())
        painter.setClipRegion(QRegion(rect()) - QRegion(CaptionRect().adjusted(-2, 0, 2, 0)));
    painter.setPen(PenColour(colour));
    painter.drawLine(border.left(), border.top(), border.right(), border.top());
    if (headerLine3D_) {
        painter.setPen(palette().color(QPalette::Active, QPalette::Light));
        painter.drawLine(border.left(), border.top() + 1, border.right(), border.top() + 1);
    }
    painter.restore();
}

void CXGroupBox::DrawCaption(QPainter& painter) const
{
    if (text_.isEmpty())
        return;
    const bool grey = !isEnabled() && greyWhenDisabled_;
    painter.setPen(grey ? palette().color(QPalette::Disabled, QPalette::WindowText) : captionColour_);
    painter.setFont(font());
    painter.drawText(CaptionRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text_);
}

} // namespace zelpro
