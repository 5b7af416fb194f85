#pragma once
// Numbers stored in byte buffers in a fixed byte order, whatever the host's: the
// pass-through buffer, MBR and FAT fields are little-endian, SCSI command blocks
// and SPI flash addresses big-endian. `offset` is where the number's first byte
// is; the buffer must hold all of its bytes.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zelpro::platform {
namespace byte_order_detail {

template <typename Number, size_t Bytes>
constexpr Number ReadLittle(std::span<const uint8_t> bytes, size_t offset)
{
    Number value = 0;
    for (size_t i = Bytes; i-- > 0;)
        value = Number(value << 8 | bytes[offset + i]);
    return value;
}

template <typename Number, size_t Bytes>
constexpr Number ReadBig(std::span<const uint8_t> bytes, size_t offset)
{
    Number value = 0;
    for (size_t i = 0; i < Bytes; ++i)
        value = Number(value << 8 | bytes[offset + i]);
    return value;
}

template <typename Number, size_t Bytes>
constexpr void WriteLittle(std::span<uint8_t> bytes, size_t offset, Number value)
{
    for (size_t i = 0; i < Bytes; ++i)
        bytes[offset + i] = uint8_t(value >> (8 * i));
}

template <typename Number, size_t Bytes>
constexpr void WriteBig(std::span<uint8_t> bytes, size_t offset, Number value)
{
    for (size_t i = 0; i < Bytes; ++i)
        bytes[offset + i] = uint8_t(value >> (8 * (Bytes - 1 - i)));
}

} // namespace byte_order_detail

inline constexpr auto ReadLe16 = byte_order_detail::ReadLittle<uint16_t, 2>;
inline constexpr auto ReadLe24 = byte_order_detail::ReadLittle<uint32_t, 3>;
inline constexpr auto ReadLe32 = byte_order_detail::ReadLittle<uint32_t, 4>;
inline constexpr auto ReadLe64 = byte_order_detail::ReadLittle<uint64_t, 8>;
inline constexpr auto ReadBe16 = byte_order_detail::ReadBig<uint16_t, 2>;
inline constexpr auto ReadBe24 = byte_order_detail::ReadBig<uint32_t, 3>;
inline constexpr auto ReadBe32 = byte_order_detail::ReadBig<uint32_t, 4>;
inline constexpr auto ReadBe64 = byte_order_detail::ReadBig<uint64_t, 8>;

// The 24-bit forms write the low three bytes of the value.
inline constexpr auto WriteLe16 = byte_order_detail::WriteLittle<uint16_t, 2>;
inline constexpr auto WriteLe24 = byte_order_detail::WriteLittle<uint32_t, 3>;
inline constexpr auto WriteLe32 = byte_order_detail::WriteLittle<uint32_t, 4>;
inline constexpr auto WriteLe64 = byte_order_detail::WriteLittle<uint64_t, 8>;
inline constexpr auto WriteBe16 = byte_order_detail::WriteBig<uint16_t, 2>;
inline constexpr auto WriteBe24 = byte_order_detail::WriteBig<uint32_t, 3>;
inline constexpr auto WriteBe32 = byte_order_detail::WriteBig<uint32_t, 4>;
inline constexpr auto WriteBe64 = byte_order_detail::WriteBig<uint64_t, 8>;

} // namespace zelpro::platform
