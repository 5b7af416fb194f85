/*
 * Paints the list's column headings. Each visible section gets a gradient rising from the bottom
 * line, its heading placed by that column's alignment character, and a grey and a white line at
 * its right edge. AppendHeading and SetAlignment maintain the headings and the alignment string
 * that CodeAt reads per column, and every setter repaints the viewport.
 */
#include "ui/controls/header_ctrl_cl.h"

#include "ui/controls/gdi_look.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace zelpro {

namespace {

struct AlignmentCode {
    QChar code;
    Qt::Alignment alignment;
    int textIndent; // the heading's distance from its aligned edge
};

constexpr AlignmentCode kLeft{u'0', Qt::AlignLeft, 3};
constexpr AlignmentCode kCentre{u'1', Qt::AlignHCenter, 0};
constexpr AlignmentCode kRight{u'2', Qt::AlignRight, 3};

AlignmentCode CodeAt(const QString& alignment, int column)
{
    // A column past the alignment string, as after SetAlignment with a shorter string, is centred.
    if (column < 0 || column >= alignment.size())
        return kCentre;
    for (const AlignmentCode& code : {kLeft, kCentre, kRight})
        if (alignment[column] == code.code)
            return code;
    return kCentre;
}

} // namespace

CHeaderCtrlCl::CHeaderCtrlCl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent)
{
    setMinimumSectionSize(0);
    setSectionsClickable(false);
    setHighlightSections(false);
}

void CHeaderCtrlCl::AppendHeading(const QString& heading)
{
    headings_.append(heading);
    // A new column starts left-aligned: its '0' is appended at the end of the alignment string.
    alignment_.append(kLeft.code);
    viewport()->update();
}

void CHeaderCtrlCl::SetAlignment(const QString& alignment)
{
    alignment_ = alignment;
    viewport()->update();
    emit alignmentChanged();
}

Qt::Alignment CHeaderCtrlCl::ColumnAlignment(int column) const
{
    return CodeAt(alignment_, column).alignment;
}

void CHeaderCtrlCl::SetBaseColour(int red, int green, int blue)
{
    baseRed_ = red;
    baseGreen_ = green;
    baseBlue_ = blue;
    viewport()->update();
}

void CHeaderCtrlCl::SetGradientStep(int step)
{
    gradientStep_ = step;
    viewport()->update();
}

QColor CHeaderCtrlCl::GradientColour(int linesAboveBottom) const
{
    // Each channel falls by the step per line and stops at 0; it never wraps.
    const auto channel = [&](int base) {
        return std::clamp(base - gradientStep_ * linesAboveBottom, 0, 255);
    };
    return QColor(channel(baseRed_), channel(baseGreen_), channel(baseBlue_));
}

void CHeaderCtrlCl::FillGradient(QPainter& painter, int left, int right, int top, int bottom) const
{
    if (right <= left)
        return;
    for (int y = bottom - 1, line = 0; y >= top; --y, ++line)
        painter.fillRect(QRect(left, y, right - left, 1), GradientColour(line));
}

void CHeaderCtrlCl::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const int top = 0;
    const int bottom = viewport()->height();
    const QFont font = MakePixelFont(QString::fromLatin1(kListFontFace), fontHeight_, fontWidth_, false);
    const int textHeight = QFontMetrics(font).height();
    painter.setFont(font);

    int lastRight = -1;
    for (int column = 0; column < count(); ++column) {
        if (isSectionHidden(column))
            continue;
        int left = sectionViewportPosition(column);
        int right = left + sectionSize(column);
        lastRight = right;
        // The gradient starts one pixel inside the section's left edge, which leaves the previous
        // section's white line visible.
        FillGradient(painter, left + 1, right, top, bottom);

        const AlignmentCode code = CodeAt(alignment_, column);
        if (code.alignment == Qt::AlignLeft)
            left += code.textIndent;
        else if (code.alignment == Qt::AlignRight)
            right -= code.textIndent;
        // Centres the text vertically by moving the whole rectangle down, since the text is drawn
        // at the rectangle's top: with a 24-pixel viewport and 17-pixel text the shift is 3.
        const int shift = (bottom - top - textHeight) / 2;
        const QRect textRect(QPoint(left, top + shift), QPoint(right - 1, bottom + shift - 1));
        // Sections beyond the headings still get a gradient and separators, only no text.
        if (column < headings_.size()) {
            painter.setPen(textColour_);
            painter.drawText(textRect, int(code.alignment | Qt::AlignTop), headings_[column]);
        }
        // The separators follow the shifted text rectangle, as they always have.
        painter.setPen(separatorColour_);
        painter.drawLine(right - 1, textRect.top(), right - 1, textRect.bottom());
        painter.setPen(highlightColour_);
        painter.drawLine(right, textRect.top(), right, textRect.bottom());
    }
    // Fills the space past the last visible section; with none, lastRight is -1 and the fill
    // covers the whole width.
    FillGradient(painter, lastRight + 1, viewport()->width(), top, bottom);
    painter.setPen(separatorColour_);
    painter.drawLine(0, bottom - 1, viewport()->width() - 1, bottom - 1);
}

} // namespace zelpro
