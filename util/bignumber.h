#pragma once
// The serial-number counter: a signed fixed-point number kept as digits, so that
// serial numbers of any practical length count in decimal or hexadecimal.
// A plain value type of one fixed block (no heap). Every operation that can fail
// reports it and then leaves the number as it was.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelpro {

// Base of every addition and subtraction: 10 or 16 (initially 16). The Testing
// page sets it before the workers start; they only read it.
extern std::atomic<int32_t> g_numberBase;

class BigNumber {
public:
    static constexpr int32_t kMaxIntDigits = 200;
    static constexpr int32_t kMaxFracDigits = 200;

    // Zero with sign +1.
    BigNumber() = default;

    // Replace the number by the text: an optional leading '+' or '-', then digits
    // of the parser's base with at most one '.', at most 200 digits on either side
    // of it. Empty gives 0, "-" gives -0. Any other text returns false and leaves
    // the number unchanged. Trailing zero fraction digits are dropped by both.
    // Leading zero integer digits are dropped by ParseDecimal only: hexadecimal
    // serials keep their width ("00ff" stays four digits).
    bool ParseDecimal(std::string text);
    bool ParseHex(std::string text);

    // 1 when abs(b) > abs(a), -1 when abs(a) > abs(b), 0 when equal. Leading zero
    // integer digits do not count.
    static int32_t CompareMagnitudes(const BigNumber& a, const BigNumber& b);

    // this += other in g_numberBase. False when the result needs more than 200
    // integer digits, when an operand with digits above the base (hex read, counted
    // in base 10) needs more once carried into it, or when the base is not 10 or 16;
    // the number is then unchanged.
    // Equal magnitudes of opposite signs give zero with sign +1.
    bool Add(const BigNumber& other);
    // this += 1; false, unchanged, on overflow as for Add.
    bool Increment();

    // "-" for sign -1, integer digits, then "." and fraction digits when there are
    // any; "0" when there is no digit at all. Zero is "0", one half ".5".
    // ToDecimalString writes each digit as a decimal number (a hexadecimal digit
    // above 9 takes two characters); ToHexString as one upper-case hex digit.
    std::string ToDecimalString() const;
    std::string ToHexString() const;

    int32_t sign() const { return sign_; }
    int32_t intCount() const { return intCount_; }
    int32_t fracCount() const { return fracCount_; }

    friend bool operator==(const BigNumber&, const BigNumber&) = default;

private:
    // digits_[kUnitsIndex + k] weighs base^k, digits_[kUnitsIndex - 1 - k] base^-(k+1).
    static constexpr int32_t kUnitsIndex = kMaxFracDigits;
    static constexpr int32_t kDigitCount = kMaxFracDigits + kMaxIntDigits;

    bool Parse(std::string_view text, int32_t base, bool dropLeadingZeros);
    std::string Format(bool hex) const;
    int32_t LowestIndex() const { return kUnitsIndex - fracCount_; }
    int32_t SignificantIntCount() const;
    void DropTrailingFractionZeros();
    void DropLeadingIntegerZeros();

    // abs(a) + abs(b) with the sign of a; every digit of the result is below base.
    static std::optional<BigNumber> AddMagnitudes(const BigNumber& a, const BigNumber& b, int32_t base);
    // abs(x) - abs(y) with sign +1. Needs digits below base and abs(x) >= abs(y).
    static BigNumber SubtractMagnitudes(const BigNumber& x, const BigNumber& y, int32_t base);

    int32_t sign_ = 1;
    int32_t intCount_ = 0;
    int32_t fracCount_ = 0;
    std::array<int32_t, kDigitCount> digits_{};
};

} // namespace zelpro
