/*
 * Exercises BigNumber's parsers, formatters, magnitude comparison, Increment and Add, mostly as
 * tables of cases run in a loop, with SCOPED_TRACE naming the failing entry. Parsed and Shown let
 * each case choose the decimal or hex form of parsing and printing. Increment and Add count in the
 * process-wide g_numberBase, so their tests derive from BigNumberTest and set the base before each
 * case. Refused input and overflow are checked by comparing the number with a copy taken before
 * the call, because a failing call must leave it as it was.
 */
#include "util/bignumber.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zelpro::BigNumber;
using zelpro::g_numberBase;

namespace {

enum class Radix { Decimal, Hex };

// A parse failure is reported as a non-fatal expectation, so the caller still gets a number back
// and the test goes on.
BigNumber Parsed(const std::string& text, Radix radix = Radix::Decimal)
{
    BigNumber n;
    const bool ok = radix == Radix::Hex ? n.ParseHex(text) : n.ParseDecimal(text);
    EXPECT_TRUE(ok) << "cannot parse '" << text << "'";
    return n;
}

std::string Shown(const BigNumber& n, Radix radix)
{
    return radix == Radix::Hex ? n.ToHexString() : n.ToDecimalString();
}

// The base is process-wide: every test sets the one it counts in and puts the
// initial 16 back.
class BigNumberTest : public ::testing::Test {
protected:
    void TearDown() override { g_numberBase = 16; }
};

} // namespace

TEST(BigNumberBase, StartsAtSixteen)
{
    EXPECT_EQ(g_numberBase.load(), 16);
}

TEST(BigNumberParse, AcceptedTexts)
{
    struct Case {
        const char* text;
        Radix radix;
        int32_t sign;
        int32_t intCount;
        int32_t fracCount;
        const char* shown;
    };
    // Decimal parsing drops leading integer zeros and trailing fraction zeros: "000120.500" keeps
    // 3 and 1 digits and prints "120.5". A zero integer part prints as nothing before the point
    // (".5"). Hex keeps leading zeros ("00ff" stores 4 digits and prints "00FF") but still drops
    // trailing fraction zeros ("00.80" prints "00.8"). Empty text, a lone sign or a lone point all
    // parse as zero, and a lone "-" keeps its negative sign and prints "-0".
    const std::vector<Case> cases = {
        {"", Radix::Decimal, 1, 0, 0, "0"},
        {"-", Radix::Decimal, -1, 0, 0, "-0"},
        {"+7", Radix::Decimal, 1, 1, 0, "7"},
        {"000120.500", Radix::Decimal, 1, 3, 1, "120.5"},
        {"0.5", Radix::Decimal, 1, 0, 1, ".5"},
        {"-0.50", Radix::Decimal, -1, 0, 1, "-.5"},
        {"12.", Radix::Decimal, 1, 2, 0, "12"},
        {"000", Radix::Decimal, 1, 0, 0, "0"},
        {"00ff", Radix::Hex, 1, 4, 0, "00FF"},
        {"-1a", Radix::Hex, -1, 2, 0, "-1A"},
        {"", Radix::Hex, 1, 0, 0, "0"},
        {"0000", Radix::Hex, 1, 4, 0, "0000"},
        {"00.80", Radix::Hex, 1, 2, 1, "00.8"},
        {"+fF.c", Radix::Hex, 1, 2, 1, "FF.C"},
        {".", Radix::Hex, 1, 0, 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const BigNumber n = Parsed(c.text, c.radix);
        EXPECT_EQ(n.sign(), c.sign);
        EXPECT_EQ(n.intCount(), c.intCount);
        EXPECT_EQ(n.fracCount(), c.fracCount);
        EXPECT_EQ(Shown(n, c.radix), c.shown);
    }
}

// Each parser reads only its own digits; any other text is refused and the
// number keeps its value.
TEST(BigNumberParse, RefusedTextsLeaveNumberUnchanged)
{
    struct Case {
        std::string text;
        Radix radix;
    };
    // Refused texts include whitespace, a sign after the digits or a doubled sign, a second point,
    // a "0x" prefix, a comma, a single non-ASCII byte, letters outside the parser's digits, and an
    // embedded NUL, which is built with an explicit length of 3 so the string keeps it.
    const std::vector<Case> cases = {
        {"1A", Radix::Decimal},   {"12a", Radix::Decimal},  {"1.2.3", Radix::Decimal},
        {"1 2", Radix::Decimal},  {" 5", Radix::Decimal},   {"5-", Radix::Decimal},
        {"+-5", Radix::Decimal},  {"--5", Radix::Decimal},  {"0x10", Radix::Decimal},
        {"1,5", Radix::Decimal},  {"\xB5", Radix::Decimal}, {std::string("1\0" "2", 3), Radix::Decimal},
        {"1G", Radix::Hex},       {"1.2.3", Radix::Hex},    {"0x1F", Radix::Hex},
        {"ff-", Radix::Hex},      {"+-1", Radix::Hex},      {"\xC1", Radix::Hex},
    };
    // A negative value with digits on both sides makes any partial overwrite of the sign or either
    // digit count visible.
    const BigNumber before = Parsed("-123.45");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        BigNumber n = before;
        const bool ok = c.radix == Radix::Hex ? n.ParseHex(c.text) : n.ParseDecimal(c.text);
        EXPECT_FALSE(ok);
        EXPECT_EQ(n, before);
        EXPECT_EQ(n.ToDecimalString(), "-123.45");
    }
}

TEST(BigNumberParse, DigitLimitsOnEachSideOfThePoint)
{
    const std::string digits200(200, '7');
    struct Case {
        std::string text;
        bool accepted;
    };
    // Each side of the point holds at most 200 digits in both radixes, and one more is refused.
    // This holds even when the extra digits are zeros that decimal parsing would drop, so the
    // limit counts the text typed, not the digits kept.
    const std::vector<Case> cases = {
        {digits200, true},
        {"-" + digits200 + "." + digits200, true},
        {digits200 + "7", false},
        {"1." + digits200 + "7", false},
        {"." + std::string(201, '0'), false},
        {std::string(201, '0'), false},
    };
    for (Radix radix : {Radix::Decimal, Radix::Hex}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.text.size() << " characters, hex " << (radix == Radix::Hex));
            // Starting from a known value lets a refused case that still changed the number be
            // caught.
            BigNumber n = Parsed("5");
            const BigNumber before = n;
            const bool ok = radix == Radix::Hex ? n.ParseHex(c.text) : n.ParseDecimal(c.text);
            EXPECT_EQ(ok, c.accepted);
            if (c.accepted) {
                EXPECT_EQ(n.intCount(), 200);
                // The texts use only the digit 7, with no leading or trailing zeros, so both
                // radixes print them back exactly as typed.
                EXPECT_EQ(Shown(n, radix), c.text);
            } else {
                EXPECT_EQ(n, before);
            }
        }
    }
}

// The earlier value must not shine through a hex text with a point.
TEST(BigNumberParse, HexFractionReplacesPreviousValue)
{
    // Six hex digits come first, so any leftovers would show up as extra integer digits or in the
    // printed text. Hex keeps the leading 0 of "0.8", unlike decimal, which would print ".8".
    BigNumber n = Parsed("FFFFFF", Radix::Hex);
    ASSERT_TRUE(n.ParseHex("0.8"));
    EXPECT_EQ(n.intCount(), 1);
    EXPECT_EQ(n.fracCount(), 1);
    EXPECT_EQ(n.ToHexString(), "0.8");
}

TEST(BigNumberFormat, DigitsAboveNineInDecimalTakeTwoCharacters)
{
    // Hex "1F.A" holds the digit values 1, 15 and 10. The decimal form prints each value in base
    // 10, so the result is "1", "15", ".", "10". In the other direction, decimal "-09.5" has
    // already lost its leading zero, so hex prints "-9.5".
    EXPECT_EQ(Parsed("1F.A", Radix::Hex).ToDecimalString(), "115.10");
    EXPECT_EQ(Parsed("-09.5").ToHexString(), "-9.5");
}

TEST(BigNumberCompare, Magnitudes)
{
    struct Case {
        const char* a;
        const char* b;
        Radix radix;
        int32_t expected;
    };
    // Sign and trailing fraction zeros are ignored. The result is 1 when the second argument is
    // larger, -1 when the first is, and 0 when they are equal: "99" against "100" gives 1. "00FF"
    // still equals "FF" although hex stores four digits, so the comparison goes by value.
    const std::vector<Case> cases = {
        {"12.5", "12.50", Radix::Decimal, 0},
        {"99", "100", Radix::Decimal, 1},
        {"100", "99", Radix::Decimal, -1},
        {"-3", "3", Radix::Decimal, 0},
        {"1.25", "1.3", Radix::Decimal, 1},
        {"1.3", "1.25", Radix::Decimal, -1},
        {"", "-", Radix::Decimal, 0},
        {"0.001", "", Radix::Decimal, -1},
        {"00FF", "FF", Radix::Hex, 0},
        {"00FF", "100", Radix::Hex, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(BigNumber::CompareMagnitudes(Parsed(c.a, c.radix), Parsed(c.b, c.radix)), c.expected);
    }
}

TEST_F(BigNumberTest, Increment)
{
    struct Case {
        int32_t base;
        const char* start;
        const char* expected;
    };
    // A carry out of the top digit adds a digit (hex "FFFF" becomes "10000"), while a leading zero
    // absorbs it and stays ("00FF" becomes "0100"). A negative number moves toward zero and its
    // leading zeros go: "-00FF" becomes "-FE". Reaching zero gives "0", never "-0", and "-0.5"
    // crosses zero to ".5". Fraction digits are untouched.
    const std::vector<Case> cases = {
        {16, "00FF", "0100"},  {16, "FFFF", "10000"}, {16, "FF", "100"},
        {16, "0", "1"},        {16, "-00FF", "-FE"},  {16, "-0001", "0"},
        {16, "9", "A"},        {16, "F.8", "10.8"},
        {10, "999", "1000"},   {10, "-1", "0"},       {10, "-", "1"},
        {10, "1.5", "2.5"},    {10, "-0.5", ".5"},    {10, "-2.25", "-1.25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "base " << c.base << ": " << c.start);
        g_numberBase = c.base;
        const Radix radix = c.base == 16 ? Radix::Hex : Radix::Decimal;
        BigNumber n = Parsed(c.start, radix);
        ASSERT_TRUE(n.Increment());
        EXPECT_EQ(Shown(n, radix), c.expected);
    }
}

TEST_F(BigNumberTest, IncrementGrowsIntegerDigitsAndZeroIsPositive)
{
    g_numberBase = 10;
    BigNumber n = Parsed("999");
    ASSERT_TRUE(n.Increment());
    EXPECT_EQ(n.intCount(), 4);

    // The zero reached from "-1" is stored positive with no digits on either side, the same as
    // parsed empty text.
    n = Parsed("-1");
    ASSERT_TRUE(n.Increment());
    EXPECT_EQ(n.sign(), 1);
    EXPECT_EQ(n.intCount(), 0);
    EXPECT_EQ(n.fracCount(), 0);
}

TEST_F(BigNumberTest, Add)
{
    struct Case {
        const char* a;
        const char* b;
        const char* sum;
        int32_t intCount;
    };
    g_numberBase = 10;
    // Leading zeros of a shrinking result are dropped: "1000" plus "-1" stores 3 digits, and "5"
    // plus "-5" stores none. The sign follows the larger magnitude whichever operand holds it.
    // Fractions are aligned first, so "-12.5" plus "-7.55" is "-20.05", and a fraction carry
    // reaches the integer part ("0.25" plus "0.75" is "1").
    const std::vector<Case> cases = {
        {"5", "-5", "0", 0},
        {"-5", "5", "0", 0},
        {"-5", "3", "-2", 1},
        {"3", "-5", "-2", 1},
        {"1000", "-1", "999", 3},
        {"-1", "1000", "999", 3},
        {"0.25", "0.75", "1", 1},
        {"1.5", "-0.5", "1", 1},
        {"-12.5", "-7.55", "-20.05", 2},
        {"0.1", "-0.25", "-.15", 0},
        {"-", "-", "-0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " + " << c.b);
        BigNumber n = Parsed(c.a);
        ASSERT_TRUE(n.Add(Parsed(c.b)));
        EXPECT_EQ(n.ToDecimalString(), c.sum);
        EXPECT_EQ(n.intCount(), c.intCount);
    }
}

// A counter read as hex but counted in base 10 (the hex box unticked after the
// text was typed) carries its digits above 9 into base 10.
TEST_F(BigNumberTest, HexDigitsCountedInDecimalCarry)
{
    g_numberBase = 10;
    BigNumber n = Parsed("1F", Radix::Hex); // 1 * 10 + 15
    ASSERT_TRUE(n.Increment());
    // Parsed as hex, "1F" holds 1 and 15, which in base 10 is 25, so one more is 26.
    EXPECT_EQ(n.ToDecimalString(), "26");

    BigNumber negative = Parsed("-1F", Radix::Hex);
    // "-1F" is -25 here, so adding 30 gives 5, and adding 20 gives -5 with the sign taken from the
    // larger magnitude.
    ASSERT_TRUE(negative.Add(Parsed("30")));
    EXPECT_EQ(negative.ToDecimalString(), "5");

    BigNumber larger = Parsed("-1F", Radix::Hex);
    ASSERT_TRUE(larger.Add(Parsed("20")));
    EXPECT_EQ(larger.ToDecimalString(), "-5");
}

TEST_F(BigNumberTest, OverflowPastTwoHundredIntegerDigitsLeavesNumberUnchanged)
{
    struct Case {
        int32_t base;
        Radix radix;
        std::string a;
        std::string b;
    };
    // Every case needs a 201st integer digit: 200 nines plus 1 in both bases; 5 followed by 199
    // zeros, doubled, which is 1 followed by 200 zeros; the same on the negative side; and a
    // fraction carry from ".5" plus "0.5".
    const std::vector<Case> cases = {
        {10, Radix::Decimal, std::string(200, '9'), "1"},
        {16, Radix::Hex, std::string(200, 'F'), "1"},
        {10, Radix::Decimal, "5" + std::string(199, '0'), "5" + std::string(199, '0')},
        {10, Radix::Decimal, "-" + std::string(200, '9'), "-1"},
        {10, Radix::Decimal, std::string(200, '9') + ".5", "0.5"},
        // A top digit above 9, read as hex, carries past the top in base 10.
        {10, Radix::Hex, "-F" + std::string(199, '0'), "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "base " << c.base << ", " << c.a.size() << " characters");
        g_numberBase = c.base;
        BigNumber n = Parsed(c.a, c.radix);
        const BigNumber before = n;
        EXPECT_FALSE(n.Add(Parsed(c.b)));
        EXPECT_EQ(n, before);
    }
}

TEST_F(BigNumberTest, IncrementStopsAtTheTopDigit)
{
    g_numberBase = 10;
    // One step turns 199 nines and an 8 into 200 nines, which still fits; the next step would need
    // a 201st digit.
    BigNumber n = Parsed(std::string(199, '9') + "8");
    ASSERT_TRUE(n.Increment());
    EXPECT_EQ(n.ToDecimalString(), std::string(200, '9'));
    const BigNumber full = n;
    EXPECT_FALSE(n.Increment());
    EXPECT_EQ(n, full);
}

TEST_F(BigNumberTest, UnsupportedBaseIsRefused)
{
    // Increment refuses a base of 0 and leaves the number untouched; TearDown puts 16 back.
    g_numberBase = 0;
    BigNumber n = Parsed("5");
    const BigNumber before = n;
    EXPECT_FALSE(n.Increment());
    EXPECT_EQ(n, before);
}
