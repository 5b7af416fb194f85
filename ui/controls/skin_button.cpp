/*
 * Implements CxSkinButton, a QAbstractButton drawn from state pixmaps and optionally shaped by a
 * mask, with a check state of its own kept apart from QAbstractButton's checkable support. SetSkin
 * turns the mask into a QRegion that serves as the widget mask, the hit area and the paint clip.
 * Mouse and key handlers track hover and apply ClickCheck before passing the event to the base
 * class; a checked radio button clears the others found through GroupMembers. paintEvent picks the
 * pixmap by priority, then draws the caption over it.
 */
#include "ui/controls/skin_button.h"

#include <QButtonGroup>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace zelpro {

// Each maximal run of non-white pixels in a row becomes a one-pixel-high rectangle: a row white,
// white, dark, dark, dark, white gives QRect(2, y, 3, 1). Converting to RGB32 lets each pixel
// compare against opaque white as a QRgb. An all-white mask gives an empty region.
QRegion CreateRegionFromBitmap(const QImage& mask)
{
    const QImage image = mask.convertToFormat(QImage::Format_RGB32);
    const QRgb white = qRgb(255, 255, 255);
    QRegion region;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        int x = 0;
        while (x < image.width()) {
            if (line[x] == white) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < image.width() && line[x] != white)
                ++x;
            region += QRect(start, y, x - start, 1);
        }
    }
    return region;
}

CxSkinButton::CxSkinButton(Kind kind, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), textColour_(palette().color(QPalette::Active, QPalette::ButtonText))
{
    setMouseTracking(true);
}

void CxSkinButton::SetSkin(const QPixmap& normal, const QPixmap& down, const QPixmap& over, const QPixmap& disabled,
                           const QPixmap& focus, const QPixmap& mask)
{
    normal_ = normal;
    down_ = down;
    over_ = over;
    disabled_ = disabled;
    focus_ = focus;
    mask_ = mask;
    if (mask_.isNull()) {
        shape_ = QRegion();
        clearMask();
    } else {
        shape_ = CreateRegionFromBitmap(mask_.toImage());
        // The widget takes the mask's size so the region lines up with it pixel for pixel.
        resize(mask_.size());
        setMask(shape_);
    }
    updateGeometry();
    update();
}

void CxSkinButton::SetTextColour(const QColor& colour)
{
    textColour_ = colour;
    update();
}

QSize CxSkinButton::sizeHint() const
{
    return mask_.isNull() ? size() : mask_.size();
}

bool CxSkinButton::hitButton(const QPoint& pos) const
{
    return mask_.isNull() ? rect().contains(pos) : shape_.contains(pos);
}

QList<CxSkinButton*> CxSkinButton::GroupMembers() const
{
    QList<CxSkinButton*> members;
    if (QButtonGroup* buttons = group()) {
        for (QAbstractButton* button : buttons->buttons())
            if (auto* skinned = qobject_cast<CxSkinButton*>(button))
                members.append(skinned);
    } else if (parentWidget()) {
        members = parentWidget()->findChildren<CxSkinButton*>(Qt::FindDirectChildrenOnly);
        // Siblings that belong to a QButtonGroup are left to that group.
        members.removeIf([](CxSkinButton* member) { return member->group() != nullptr; });
    }
    // Removes this button and anything that is not a radio button, so only the other radio buttons
    // get cleared.
    members.removeIf([this](CxSkinButton* member) { return member == this || member->kind_ != RadioButton; });
    return members;
}

void CxSkinButton::SetCheck(int state)
{
    // Any nonzero state is stored as 1, and a push button is always 0.
    checked_ = (kind_ != PushButton && state != 0) ? 1 : 0;
    // Only checking clears the group; unchecking a radio button leaves the others as they are.
    if (kind_ == RadioButton && checked_) {
        for (CxSkinButton* member : GroupMembers())
            member->UncheckFromGroup();
    }
    update();
}

void CxSkinButton::UncheckFromGroup()
{
    // Clears the flag directly instead of calling SetCheck, so unchecking never cascades through
    // the group again.
    if (checked_) {
        checked_ = 0;
        update();
    }
}

// What a click or the space bar does to the check state.
void CxSkinButton::ClickCheck()
{
    if (kind_ == CheckBox)
        SetCheck(!checked_);
    else if (kind_ == RadioButton)
        SetCheck(1);
}

void CxSkinButton::enterEvent(QEnterEvent* event)
{
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void CxSkinButton::leaveEvent(QEvent* event)
{
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void CxSkinButton::mousePressEvent(QMouseEvent* event)
{
    // Hover is dropped on a left press and comes back only on a move with the left button up, so
    // the over bitmap stays away until the mouse moves after release.
    if (event->button() == Qt::LeftButton && hover_) {
        hover_ = false;
        update();
    }
    QAbstractButton::mousePressEvent(event);
}

void CxSkinButton::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton) && !hover_) {
        hover_ = true;
        update();
    }
    QAbstractButton::mouseMoveEvent(event);
}

void CxSkinButton::mouseReleaseEvent(QMouseEvent* event)
{
    // Only a release inside the shaped area counts. The check state changes before the base class
    // handles the release, so code reacting to the click sees the new state.
    if (event->button() == Qt::LeftButton && hitButton(event->position().toPoint()))
        ClickCheck();
    QAbstractButton::mouseReleaseEvent(event);
}

void CxSkinButton::keyPressEvent(QKeyEvent* event)
{
    // Auto-repeated key presses are ignored, so holding space toggles a check box once.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat())
        ClickCheck();
    QAbstractButton::keyPressEvent(event);
}

const QPixmap& CxSkinButton::StateBitmap() const
{
    // Priority: disabled, then down or checked, then hover, then focus, then normal. Over and
    // focus apply only when their pixmaps exist.
    if (!isEnabled())
        return disabled_;
    if (isDown() || checked_)
        return down_;
    if (hover_ && !over_.isNull())
        return over_;
    if (hasFocus() && !focus_.isNull())
        return focus_;
    return normal_;
}

void CxSkinButton::DrawBitmap(QPainter& painter, const QPixmap& bitmap) const
{
    if (bitmap.isNull()) {
        painter.fillRect(rect(), palette().color(QPalette::Active, QPalette::Button));
        return;
    }
    // Where the mask is white the background stays.
    painter.save();
    // Clips to the shape so the mask's white area keeps the background.
    if (!mask_.isNull())
        painter.setClipRegion(shape_);
    painter.drawPixmap(0, 0, bitmap);
    painter.restore();
}

void CxSkinButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    DrawBitmap(painter, StateBitmap());

    // Text is centred in the button rectangle inset by 2 pixels at the left and right.
    const QRect textRect = rect().adjusted(2, 0, -2, 0);
    const int flags = Qt::AlignCenter | Qt::TextSingleLine;
    const auto drawText = [&](const QColor& colour, QPoint offset) {
        painter.setPen(colour);
        painter.drawText(textRect.translated(offset), flags, text());
    };
    if (!isEnabled()) {
        // Engraved: a light copy, then the grey text one pixel up and left of it.
        const QPoint light = checked_ ? QPoint(1, 1) : QPoint(0, 0);
        drawText(palette().color(QPalette::Active, QPalette::Light), light);
        drawText(palette().color(QPalette::Disabled, QPalette::WindowText), light - QPoint(1, 1));
    } else if (isDown() || checked_) {
        // A pressed or checked button shifts its text one pixel right and down.
        drawText(textColour_, QPoint(1, 1));
    } else {
        drawText(textColour_, QPoint(0, 0));
    }
}

} // namespace zelpro
