/*
 * Implements the digit-array counter. Index kUnitsIndex holds the units digit, integer digits run
 * upward from it and fraction digits downward, and intCount_ and fracCount_ mark the used span.
 * Add either adds magnitudes when the signs match or compares and then subtracts them, and both
 * paths read g_numberBase at call time. Every operation builds its result in a separate BigNumber
 * and assigns *this only on success, which is how a failure leaves the number unchanged. Format
 * walks the same span back into text.
 */
#include "util/bignumber.h"

#include <algorithm>

namespace zelpro {

// Every Add reads this with load(); any value other than 10 or 16 makes Add fail without
// computing.
std::atomic<int32_t> g_numberBase{16};

namespace {

// Value of c as a digit of base, or -1 when it is none.
int32_t DigitValue(char c, int32_t base)
{
    int32_t value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    // Rejecting values at or above base is what limits decimal parsing to 0-9: 'a' yields 10,
    // which is not below 10, so the result is -1.
    return value < base ? value : -1;
}

} // namespace

bool BigNumber::ParseDecimal(std::string text)
{
    return Parse(text, 10, true);
}

bool BigNumber::ParseHex(std::string text)
{
    return Parse(text, 16, false);
}

bool BigNumber::Parse(std::string_view text, int32_t base, bool dropLeadingZeros)
{
    BigNumber parsed;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        parsed.sign_ = text.front() == '-' ? -1 : 1;
        text.remove_prefix(1);
    }
    // With npos as the length, substr takes the whole text, so text without a '.' is all integer
    // part and fracText stays empty.
    const size_t point = text.find('.');
    const std::string_view intText = text.substr(0, point);
    const std::string_view fracText =
        point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    // Checked before any digit is written, so both loops stay inside digits_: at most 200
    // positions above kUnitsIndex and 200 below it.
    if (intText.size() > size_t(kMaxIntDigits) || fracText.size() > size_t(kMaxFracDigits))
        return false;

    // The last integer character is the units digit; a second '.' is no digit.
    for (size_t k = 0; k < intText.size(); ++k) {
        // Reads from the right: for "12", k=0 stores 2 at kUnitsIndex and k=1 stores 1 at
        // kUnitsIndex+1.
        const int32_t digit = DigitValue(intText[intText.size() - 1 - k], base);
        if (digit < 0)
            return false;
        parsed.digits_[kUnitsIndex + k] = digit;
    }
    for (size_t k = 0; k < fracText.size(); ++k) {
        const int32_t digit = DigitValue(fracText[k], base);
        if (digit < 0)
            return false;
        // The first fraction character is worth base^-1, so it goes directly below the units
        // index.
        parsed.digits_[kUnitsIndex - 1 - k] = digit;
    }
    parsed.intCount_ = int32_t(intText.size());
    parsed.fracCount_ = int32_t(fracText.size());
    parsed.DropTrailingFractionZeros();
    if (dropLeadingZeros)
        parsed.DropLeadingIntegerZeros();
    *this = parsed;
    return true;
}

void BigNumber::DropTrailingFractionZeros()
{
    // The lowest used position is kUnitsIndex - fracCount_; for "1.50" the 0 there is dropped and
    // fracCount_ goes from 2 to 1.
    while (fracCount_ > 0 && digits_[kUnitsIndex - fracCount_] == 0)
        --fracCount_;
}

void BigNumber::DropLeadingIntegerZeros()
{
    intCount_ = SignificantIntCount();
}

int32_t BigNumber::SignificantIntCount() const
{
    int32_t count = intCount_;
    // Counts down from the top digit; a number whose integer digits are all zero gives 0.
    while (count > 0 && digits_[kUnitsIndex + count - 1] == 0)
        --count;
    return count;
}

int32_t BigNumber::CompareMagnitudes(const BigNumber& a, const BigNumber& b)
{
    const int32_t aInt = a.SignificantIntCount();
    const int32_t bInt = b.SignificantIntCount();
    // A longer significant integer part always means the larger magnitude, whatever the fractions
    // hold.
    if (bInt != aInt)
        return bInt > aInt ? 1 : -1;
    const int32_t lowest = std::min(a.LowestIndex(), b.LowestIndex());
    // Scans from the top significant digit down to the lower of the two lowest positions. digits_
    // starts zeroed and the drop helpers only drop zero digits, so positions outside a number's
    // span read as 0 and spans of different lengths still compare correctly.
    for (int32_t i = kUnitsIndex + aInt - 1; i >= lowest; --i) {
        if (a.digits_[i] != b.digits_[i])
            return b.digits_[i] > a.digits_[i] ? 1 : -1;
    }
    return 0;
}

std::optional<BigNumber> BigNumber::AddMagnitudes(const BigNumber& a, const BigNumber& b, int32_t base)
{
    BigNumber sum;
    sum.sign_ = a.sign_;
    const int32_t lowest = std::min(a.LowestIndex(), b.LowestIndex());
    int32_t top = kUnitsIndex + std::max(a.intCount_, b.intCount_); // one past the highest digit
    int32_t carry = 0;
    // Base 10 example: 9.5 + 0.7 starts at the tenths, where 5+7=12 stores 2 with carry 1, then
    // 9+0+1=10 stores 0 with carry 1; the loop below writes that 1 at top, giving 10.2.
    for (int32_t i = lowest; i < top; ++i) {
        const int32_t total = a.digits_[i] + b.digits_[i] + carry;
        sum.digits_[i] = total % base;
        carry = total / base;
    }
    // Each step adds one integer digit; reaching kDigitCount would mean more than 200 integer
    // digits, so the sum fails. A digit above the base can leave a carry larger than 1, which
    // takes several steps here.
    for (; carry != 0; ++top) {
        if (top == kDigitCount)
            return std::nullopt;
        sum.digits_[top] = carry % base;
        carry /= base;
    }
    sum.intCount_ = top - kUnitsIndex;
    sum.fracCount_ = kUnitsIndex - lowest;
    sum.DropTrailingFractionZeros();
    return sum;
}

BigNumber BigNumber::SubtractMagnitudes(const BigNumber& x, const BigNumber& y, int32_t base)
{
    BigNumber difference;
    const int32_t lowest = std::min(x.LowestIndex(), y.LowestIndex());
    // Stops at x's integer digits: because abs(x) >= abs(y), y has no significant digit above them
    // and no borrow is left at the end.
    const int32_t top = kUnitsIndex + x.intCount_;
    int32_t borrow = 0;
    for (int32_t i = lowest; i < top; ++i) {
        const int32_t digit = x.digits_[i] - y.digits_[i] - borrow;
        // A negative digit borrows one from the next position and is raised by base: in base 10, 3
        // - 7 gives -4, stored as 6 with borrow 1.
        borrow = digit < 0 ? 1 : 0;
        difference.digits_[i] = digit + borrow * base;
    }
    difference.intCount_ = x.intCount_;
    difference.fracCount_ = kUnitsIndex - lowest;
    // Subtraction can clear high digits (100 - 99 leaves 001), so leading zeros are dropped here
    // even when the parser kept them.
    difference.DropLeadingIntegerZeros();
    difference.DropTrailingFractionZeros();
    return difference;
}

bool BigNumber::Add(const BigNumber& other)
{
    const int32_t base = g_numberBase.load();
    if (base != 10 && base != 16)
        return false;

    std::optional<BigNumber> result;
    if (sign_ == other.sign_) {
        result = AddMagnitudes(*this, other, base);
    } else {
        // A counter read as hex and counted in base 10 holds digits above 9: carry
        // them into this base first, so that the comparison and the borrows see
        // the true values.
        const std::optional<BigNumber> mine = AddMagnitudes(*this, BigNumber{}, base);
        const std::optional<BigNumber> theirs = AddMagnitudes(other, BigNumber{}, base);
        if (!mine || !theirs)
            return false;
        // theirs is passed first, so cmp > 0 means abs(mine) > abs(theirs).
        const int32_t cmp = CompareMagnitudes(*theirs, *mine);
        const bool mineLarger = cmp > 0 || (cmp == 0 && sign_ > 0); // ties give +1
        result = mineLarger ? SubtractMagnitudes(*mine, *theirs, base)
                            : SubtractMagnitudes(*theirs, *mine, base);
        result->sign_ = mineLarger ? sign_ : other.sign_;
    }
    if (!result)
        return false;
    *this = *result;
    return true;
}

bool BigNumber::Increment()
{
    BigNumber one;
    one.digits_[kUnitsIndex] = 1;
    one.intCount_ = 1;
    return Add(one);
}

std::string BigNumber::Format(bool hex) const
{
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string text;
    const auto append = [&](int32_t digit) {
        if (hex)
            text += kHexDigits[digit]; // every digit in use is below 16
        else
            text += std::to_string(digit);
    };
    if (sign_ < 0)
        text += '-';
    // Prints all intCount_ digits, including any leading zeros a hex parse kept, from the most
    // significant down to the units.
    for (int32_t i = kUnitsIndex + intCount_ - 1; i >= kUnitsIndex; --i)
        append(digits_[i]);
    if (fracCount_ > 0) {
        text += '.';
        for (int32_t i = kUnitsIndex - 1; i >= LowestIndex(); --i)
            append(digits_[i]);
    }
    if (intCount_ == 0 && fracCount_ == 0)
        text += '0';
    return text;
}

std::string BigNumber::ToDecimalString() const
{
    return Format(false);
}

std::string BigNumber::ToHexString() const
{
    return Format(true);
}

} // namespace zelpro
