#pragma once
// CRC-16/CMS: polynomial 0x8005, initial 0xFFFF, MSB first, no final XOR.
// Closes every tailed firmware image.

#include <cstddef>
#include <cstdint>

namespace zelpro {

uint16_t CalcCrc16(const uint8_t* data, size_t length);

} // namespace zelpro
