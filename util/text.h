#pragma once
// Strict conversions between text and 32-bit integers, text-field tests, the
// Latin-1 "ANSI" code page and the hex-text form of byte strings ("xx " per byte).
// Stateless; safe from any thread.

#include <QString>

#include <cstdint>
#include <string>

namespace zelpro {

// Thrown by HexStringToInt, BinaryStringToInt and HexTextToBytes; `message` is
// the operator-facing text, formatted with the offending input.
struct ConversionError {
    QString message;
};

// Thrown by DecimalStringToInt when a character is not a decimal digit.
struct DecimalConversionError {};

// Hexadecimal text of at most 8 digits; empty gives 0; "FFFFFFFF" gives -1.
int32_t HexStringToInt(const QString& text);
// Binary text of at most 32 digits; empty gives 0.
int32_t BinaryStringToInt(const QString& text);
// Decimal digits only (no sign, no blanks); values above INT32_MAX clamp to it.
int32_t DecimalStringToInt(const QString& text);
// "%X" of the 32-bit pattern: 255 -> "FF", -1 -> "FFFFFFFF".
QString IntToHexString(int32_t value);

// 0 ... 15 for a hex digit of either case, -1 for any other character.
int HexDigitValue(QChar c);
bool IsHexDigit(QChar c);
bool IsDecimalDigit(QChar c);
// False when longer than maxLen; otherwise every character is a hex digit.
bool IsHexString(const QString& text, int32_t maxLen);
bool IsDecimalString(const QString& text);
bool IsDigitsAndDots(const QString& text);
// Every UTF-16 unit fits the one-byte code page.
bool IsNarrowText(const QString& text);

// The one-byte code page is Latin-1: units above 0xFF become '?'.
std::string WideToAnsi(const QString& text);
// Reads up to the first NUL byte.
QString AnsiToWide(const std::string& bytes);

// "%02x " per byte: exactly 3 * count characters, a blank after the last byte.
std::string BytesToHexText(const uint8_t* bytes, int32_t count);
std::string BytesToHexText(const std::string& bytes);
// Inverse of BytesToHexText: a pair of digits every three characters, the third
// character skipped unseen. Throws ConversionError on a bad digit.
std::string HexTextToBytes(const std::string& text);

} // namespace zelpro
