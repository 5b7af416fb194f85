#include "ui/controls/gdi_look.h"

#include <QFontMetrics>

#include <cstdlib>

namespace zelpro {

QColor ColorFromColorRef(uint32_t colorRef)
{
    return QColor(int(colorRef & 0xFF), int((colorRef >> 8) & 0xFF), int((colorRef >> 16) & 0xFF));
}

QFont MakePixelFont(const QString& face, int height, int width, bool bold)
{
    QFont font(face);
    if (height != 0)
        font.setPixelSize(std::abs(height));
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    if (width > 0) {
        const int natural = QFontMetrics(font).averageCharWidth();
        if (natural > 0)
            font.setStretch(qBound(1, width * 100 / natural, 4000));
    }
    return font;
}

} // namespace zelpro
