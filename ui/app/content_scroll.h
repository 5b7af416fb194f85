#pragma once
// The scroll of a window's content that is larger than the window: the main
// window's and the expert page's. No widget here.

#include <algorithm>

namespace zelpro {

// The content scroll of one direction: range = content extent - client extent,
// a line is a tenth of it and a page a half (integer division). Returns the
// change of position for the scroll code.
enum class ScrollCode { LineUp, LineDown, PageUp, PageDown, ThumbPosition, Other };

inline int ScrollDelta(ScrollCode code, int thumbPosition, int position, int range)
{
    switch (code) {
    case ScrollCode::LineUp:
    case ScrollCode::PageUp: {
        if (position <= 0)
            return 0;
        // Content that fits (after the window grew) goes back to its origin; a
        // step from a negative range would push it further away.
        if (range <= 0)
            return -position;
        const int step = code == ScrollCode::LineUp ? range / 10 : range / 2;
        return -std::min(step, position);
    }
    case ScrollCode::LineDown:
    case ScrollCode::PageDown: {
        if (position >= range)
            return 0;
        const int step = code == ScrollCode::LineDown ? range / 10 : range / 2;
        return std::min(step, range - position);
    }
    case ScrollCode::ThumbPosition:
        return thumbPosition - position;
    case ScrollCode::Other:
        break;
    }
    return 0;
}

} // namespace zelpro
