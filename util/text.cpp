/*
 * Implements the text helpers with explicit character tests, not locale-aware parsing, so only
 * ASCII digits and letters count. The hex and binary parsers build an unsigned 32-bit value and
 * then reinterpret it as signed, so a full-width pattern comes out negative. BytesToHexText pairs
 * with HexTextToBytes and WideToAnsi pairs with AnsiToWide, the latter two around the Latin-1 code
 * page.
 */
#include "util/text.h"

#include <algorithm>
#include <climits>

namespace zelpro {

int HexDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    return -1;
}

bool IsHexDigit(QChar c) { return HexDigitValue(c) >= 0; }

bool IsDecimalDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

int32_t HexStringToInt(const QString& text)
{
    // Eight hex digits fill exactly 32 bits, so this length check alone keeps the shifts from
    // losing digits.
    if (text.size() > 8)
        throw ConversionError{
            QStringLiteral("Cannot convert hex stirng %1 to integer. The length of the string should be less than 9.")
                .arg(text)};
    uint32_t result = 0;
    for (QChar c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0)
            throw ConversionError{QStringLiteral("Cannot convert hex stirng %1 to integer.").arg(text)};
        // Example: "1F" gives 1, then (1 << 4) | 15 = 31.
        result = (result << 4) | uint32_t(digit);
    }
    return int32_t(result);
}

int32_t BinaryStringToInt(const QString& text)
{
    if (text.size() > 32)
        throw ConversionError{
            QStringLiteral(
                "Cannot convert binary stirng %1 to integer. The length of the string should be less than 32.")
                .arg(text)};
    uint32_t result = 0;
    for (QChar c : text) {
        // Shifting before each bit puts the last character in bit 0; 32 characters fill the whole
        // word.
        result <<= 1;
        if (c == u'1')
            result |= 1u;
        else if (c != u'0')
            throw ConversionError{QStringLiteral("Cannot Convert binary stirng %1 to integer.").arg(text)};
    }
    return int32_t(result);
}

int32_t DecimalStringToInt(const QString& text)
{
    int64_t value = 0;
    for (QChar c : text) {
        if (!IsDecimalDigit(c))
            throw DecimalConversionError{};
        // Saturate at once so that any number of digits stays in range.
        value = std::min<int64_t>(value * 10 + (c.unicode() - '0'), INT32_MAX);
    }
    return int32_t(value);
}

QString IntToHexString(int32_t value)
{
    return QString::number(uint32_t(value), 16).toUpper();
}

bool IsHexString(const QString& text, int32_t maxLen)
{
    if (text.size() > maxLen)
        return false;
    for (QChar c : text)
        if (!IsHexDigit(c))
            return false;
    return true;
}

bool IsDecimalString(const QString& text)
{
    for (QChar c : text)
        if (!IsDecimalDigit(c))
            return false;
    return true;
}

bool IsDigitsAndDots(const QString& text)
{
    for (QChar c : text)
        if (!IsDecimalDigit(c) && c != u'.')
            return false;
    return true;
}

bool IsNarrowText(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() > 0xFF)
            return false;
    return true;
}

std::string WideToAnsi(const QString& text)
{
    std::string out;
    out.reserve(size_t(text.size()));
    for (QChar c : text)
        out.push_back(c.unicode() > 0xFF ? '?' : char(c.unicode()));
    return out;
}

QString AnsiToWide(const std::string& bytes)
{
    const size_t end = bytes.find('\0');
    return QString::fromLatin1(bytes.data(), qsizetype(end == std::string::npos ? bytes.size() : end));
}

std::string BytesToHexText(const uint8_t* bytes, int32_t count)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    if (count <= 0)
        return out;
    // Each byte takes exactly three characters, so the slots are written by index into a string
    // sized up front.
    out.resize(size_t(count) * 3);
    for (int32_t i = 0; i < count; ++i) {
        out[size_t(i) * 3] = digits[bytes[i] >> 4];
        out[size_t(i) * 3 + 1] = digits[bytes[i] & 0x0F];
        out[size_t(i) * 3 + 2] = ' ';
    }
    return out;
}

std::string BytesToHexText(const std::string& bytes)
{
    return BytesToHexText(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()));
}

std::string HexTextToBytes(const std::string& text)
{
    std::string out;
    out.reserve(text.size() / 3 + 1);
    // Steps three characters at a time and converts only the first two, so the blank between pairs
    // is never read and the last pair needs no blank after it.
    for (size_t offset = 0; offset < text.size(); offset += 3)
        out.push_back(char(HexStringToInt(AnsiToWide(text.substr(offset, 2))) & 0xFF));
    return out;
}

} // namespace zelpro
