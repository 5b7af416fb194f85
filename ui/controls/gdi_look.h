#pragma once
// Colours and fonts as the owner-drawn controls' callers give them: COLORREF
// values (0x00BBGGRR) and font heights in pixels with a width of 0 for the
// face's natural width.

#include <QColor>
#include <QFont>
#include <QString>

#include <cstdint>

namespace zelpro {

// The face the list and its header draw with, a Windows font. Where it is not
// installed, MakePixelFont takes the first of these CJK sans faces that is
// (the setup installs the first), never fontconfig's default serif face.
inline constexpr char kListFontFace[] = "SimSun";
inline constexpr const char* kListFontSubstitutes[] = {"WenQuanYi Zen Hei", "Noto Sans CJK SC"};

QColor ColorFromColorRef(uint32_t colorRef);

// A font `height` pixels high (either sign: positive as a cell height, negative
// as a character height, both taken as Qt's pixel size; 0 keeps the face's
// default size) and `width` pixels average character width (0: natural).
QFont MakePixelFont(const QString& face, int height, int width, bool bold);

} // namespace zelpro
