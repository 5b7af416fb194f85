#pragma once
// Small pixel measures for the owner-drawn control tests.

#include <QColor>
#include <QImage>
#include <QRect>

#include <cstdlib>

namespace zelpro::test {

inline int ColourDistance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// Pixels of `area` that differ from `background`.
inline int InkCount(const QImage& image, const QRect& area, QColor background)
{
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixelColor(x, y) != background)
                ++count;
    return count;
}

// The smallest rectangle holding every pixel of `area` that differs from
// `background` (null when there is none).
inline QRect InkBounds(const QImage& image, const QRect& area, QColor background)
{
    QRect bounds;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixelColor(x, y) != background)
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

// The pixel of `area` farthest from `background`: the fully inked part of text.
inline QColor MostInked(const QImage& image, const QRect& area, QColor background)
{
    QColor most = background;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (ColourDistance(image.pixelColor(x, y), background) > ColourDistance(most, background))
                most = image.pixelColor(x, y);
    return most;
}

} // namespace zelpro::test
