/*
 * Computes the checksum one byte at a time, using a 256-entry table that MakeTable builds at
 * compile time.
 */
#include "util/crc16.h"

#include <array>

namespace zelpro {

namespace {

constexpr std::array<uint16_t, 256> MakeTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint16_t crc = uint16_t(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x8005) : uint16_t(crc << 1);
        table[byte] = crc;
    }
    return table;
}

constexpr auto kTable = MakeTable();

} // namespace

uint16_t CalcCrc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i)
        crc = uint16_t((crc << 8) ^ kTable[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

} // namespace zelpro
