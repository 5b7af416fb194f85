/*
 * Turns COLORREF values and pixel font sizes into Qt colours and fonts, installing the list face's
 * substitutes once before any font is made.
 */
#include "ui/controls/gdi_look.h"

#include <QFontMetrics>
#include <QStringList>

#include <cstdlib>
#include <mutex>

namespace zelpro {

namespace {

void SubstituteListFace()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QStringList faces;
        for (const char* face : kListFontSubstitutes)
            faces << QString::fromLatin1(face);
        QFont::insertSubstitutions(QString::fromLatin1(kListFontFace), faces);
    });
}

} // namespace

QColor ColorFromColorRef(uint32_t colorRef)
{
    // The low byte is red: 0x00FF8000 gives red 0, green 128 and blue 255, and the top byte is
    // dropped.
    return QColor(int(colorRef & 0xFF), int((colorRef >> 8) & 0xFF), int((colorRef >> 16) & 0xFF));
}

QFont MakePixelFont(const QString& face, int height, int width, bool bold)
{
    SubstituteListFace();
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
