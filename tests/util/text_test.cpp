/*
 * Tests the text helpers: parsing hex, binary and decimal strings to int32_t with their exact
 * error texts, the field validators, the ANSI code-page round trip, and byte-to-hex-text
 * conversion both ways.
 */
#include "util/text.h"

#include <gtest/gtest.h>

using namespace zelpro;

namespace {

// Returns the thrown ConversionError message so whole texts can be compared. It returns a "no
// error" marker when nothing is thrown.
QString HexError(const QString& text)
{
    try {
        HexStringToInt(text);
    } catch (const ConversionError& e) {
        return e.message;
    }
    return QStringLiteral("no error");
}

QString BinaryError(const QString& text)
{
    try {
        BinaryStringToInt(text);
    } catch (const ConversionError& e) {
        return e.message;
    }
    return QStringLiteral("no error");
}

} // namespace

TEST(HexStringToInt, Values)
{
    // Eight hex digits are read as 32-bit two's complement, so "ffffffff" is -1. Empty text parses
    // to 0.
    struct Case { const char* text; int32_t value; } cases[] = {
        {"", 0}, {"0", 0}, {"ff", 255}, {"FF", 255}, {"aBcD", 0xABCD},
        {"ffffffff", -1}, {"7FFFFFFF", INT32_MAX}, {"00000001", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexStringToInt(QString::fromLatin1(c.text)), c.value) << c.text;
}

TEST(HexStringToInt, ErrorsCarryTheExactTexts)
{
    // Nine characters exceed the eight-digit limit.
    EXPECT_EQ(HexError("123456789"),
              "Cannot convert hex stirng 123456789 to integer. The length of the string should be less than 9.");
    // The length test comes first, even for garbage.
    EXPECT_EQ(HexError("zzzzzzzzz"),
              "Cannot convert hex stirng zzzzzzzzz to integer. The length of the string should be less than 9.");
    EXPECT_EQ(HexError("12G"), "Cannot convert hex stirng 12G to integer.");
    // A prefix, a sign or surrounding whitespace each makes the whole text invalid.
    for (const char* bad : {"0x1f", "-1", " 1", "1 ", "+1"})
        EXPECT_EQ(HexError(bad), QStringLiteral("Cannot convert hex stirng %1 to integer.").arg(bad)) << bad;
    // Full-width digits are not hex digits.
    EXPECT_NE(HexError(QString(QChar(0xFF11))), "no error");
}

TEST(BinaryStringToInt, ValuesAndErrors)
{
    EXPECT_EQ(BinaryStringToInt(""), 0);
    EXPECT_EQ(BinaryStringToInt("101"), 5);
    // Thirty-two ones fill every bit, giving -1. Thirty-three characters are rejected before the
    // digits are looked at.
    EXPECT_EQ(BinaryStringToInt(QString(32, u'1')), -1);
    EXPECT_EQ(BinaryError(QString(33, u'0')),
              QStringLiteral("Cannot convert binary stirng %1 to integer. The length of the string should be less than 32.")
                  .arg(QString(33, u'0')));
    // The binary digit error has its own text, pinned exactly.
    EXPECT_EQ(BinaryError("102"), "Cannot Convert binary stirng 102 to integer.");
}

TEST(DecimalStringToInt, ValuesClampAndRejects)
{
    EXPECT_EQ(DecimalStringToInt(""), 0);
    EXPECT_EQ(DecimalStringToInt("007"), 7);
    EXPECT_EQ(DecimalStringToInt("2147483647"), INT32_MAX);
    // Clamped with 32-bit semantics whatever the width of long.
    EXPECT_EQ(DecimalStringToInt("2147483648"), INT32_MAX);
    EXPECT_EQ(DecimalStringToInt("99999999999"), INT32_MAX);
    EXPECT_EQ(DecimalStringToInt(QString(400, u'9')), INT32_MAX);
    // Only plain digits are accepted. Signs, spaces, letters and a decimal point all throw instead
    // of clamping.
    for (const char* bad : {"-7", " 7", "7a", "+7", "1.0"})
        EXPECT_THROW(DecimalStringToInt(bad), DecimalConversionError) << bad;
}

TEST(IntToHexString, UpperCaseTwosComplement)
{
    EXPECT_EQ(IntToHexString(255), "FF");
    EXPECT_EQ(IntToHexString(0), "0");
    EXPECT_EQ(IntToHexString(-1), "FFFFFFFF");
    EXPECT_EQ(IntToHexString(0x1A2B), "1A2B");
}

TEST(TextFieldTests, Table)
{
    EXPECT_TRUE(IsHexString("", 0));
    EXPECT_TRUE(IsHexString("aF09", 4));
    // The second argument bounds the length: four digits fail against 3.
    EXPECT_FALSE(IsHexString("aF09", 3));
    EXPECT_FALSE(IsHexString("g", 4));
    EXPECT_TRUE(IsDecimalString(""));
    EXPECT_TRUE(IsDecimalString("0123"));
    EXPECT_FALSE(IsDecimalString("12a"));
    EXPECT_TRUE(IsDigitsAndDots(".."));
    EXPECT_TRUE(IsDigitsAndDots("1.2.3"));
    EXPECT_FALSE(IsDigitsAndDots("1,2"));
    // "Narrow" ends at U+00FF. U+0100 is the first character outside it.
    EXPECT_TRUE(IsNarrowText(QString::fromUtf8("\xc3\xbf"))); // U+00FF
    EXPECT_FALSE(IsNarrowText(QString(QChar(0x0100))));
}

TEST(AnsiCodePage, Latin1RoundTripAndDefaultCharacter)
{
    const QString latin = QString::fromUtf8("Caf\xc3\xa9");
    const std::string bytes = WideToAnsi(latin);
    EXPECT_EQ(bytes, std::string("Caf\xe9"));
    EXPECT_EQ(AnsiToWide(bytes), latin);
    // A character the code page cannot hold becomes '?'.
    EXPECT_EQ(WideToAnsi(QString::fromUtf8("\xe4\xb8\xad")), "?");
    // Decoding stops at the first NUL byte, so "cd" is dropped.
    EXPECT_EQ(AnsiToWide(std::string("ab\0cd", 5)), "ab");
}

TEST(HexText, BytesToHexTextFormat)
{
    const uint8_t bytes[] = {0x00, 0xAB};
    // Each byte is written as two lowercase digits plus a space, the last included. A length of
    // zero or less gives empty text.
    EXPECT_EQ(BytesToHexText(bytes, 2), "00 ab ");
    EXPECT_EQ(BytesToHexText(bytes, 0), "");
    EXPECT_EQ(BytesToHexText(bytes, -3), "");
}

TEST(HexText, HexTextToBytesAcceptsAnySeparatorAndShortTail)
{
    // Pairs may be split by any one character. A single digit is one byte only as the final group.
    struct Case { std::string text; std::string bytes; } cases[] = {
        {"", ""},
        {"AB", "\xAB"},
        {"a", "\x0A"},
        {"0a 1b", "\x0A\x1B"},
        {"0a 1b ", "\x0A\x1B"},
        {"0a-1b", "\x0A\x1B"},
        {"0a 1", "\x0A\x01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexTextToBytes(c.text), c.bytes) << c.text;
}

TEST(HexText, HexTextToBytesRejectsBadPairs)
{
    // A separator may not lead, and may not follow a one-digit group.
    for (const char* bad : {"0g 11", " a", "a "})
        EXPECT_THROW(HexTextToBytes(bad), ConversionError) << bad;
}

TEST(HexText, RoundTripOfEveryByteValue)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(char(b));
    // All 256 values survive the lowercase output being parsed back.
    EXPECT_EQ(HexTextToBytes(BytesToHexText(all)), all);
}
