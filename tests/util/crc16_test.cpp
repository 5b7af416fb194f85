/*
 * Checks the table-driven CalcCrc16 against fixed check values and against a bit-at-a-time
 * reference over many input lengths.
 */
#include "util/crc16.h"

#include <gtest/gtest.h>

#include <string>

using zelpro::CalcCrc16;

namespace {

uint16_t Crc(const std::string& s)
{
    return CalcCrc16(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Straight from the definition, bit by bit, to check the table-driven form.
uint16_t BitwiseCrc(const std::string& s)
{
    // The register starts at 0xFFFF, bits go in most significant first, and there is no final XOR,
    // so empty input gives 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (unsigned char b : s) {
        for (int i = 0; i < 8; ++i) {
            const bool differ = ((crc >> 15) & 1) != ((b >> 7) & 1);
            crc = differ ? uint16_t((crc << 1) ^ 0x8005) : uint16_t(crc << 1);
            b = uint8_t(b << 1);
        }
    }
    return crc;
}

} // namespace

TEST(CalcCrc16, PublishedCheckValues)
{
    EXPECT_EQ(Crc(""), 0xFFFF);
    EXPECT_EQ(Crc("123456789"), 0xAEE7);
    EXPECT_EQ(Crc("abc"), 0x44D8);
}

TEST(CalcCrc16, MatchesBitwiseDefinition)
{
    std::string data;
    for (int i = 0; i < 3000; ++i) {
        // The formula multiplies by an odd number, so the bytes cycle through all 256 values.
        // Checking every 97th prefix tests 31 lengths up to 2911.
        data.push_back(char((i * 131 + 7) & 0xFF));
        if (i % 97 == 0) {
            EXPECT_EQ(Crc(data), BitwiseCrc(data)) << i;
        }
    }
}
