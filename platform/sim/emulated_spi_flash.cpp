/*
 * Emulates the SPI NOR flash by dispatching each transaction on its first byte through the
 * kOpcodes table to a handler that fills miso and updates the status byte or the array file.
 * Transact first floats every output byte to 0xFF, so a handler writes only the positions the
 * flash drives, and a flash busy with a chip erase answers nothing but the status read. Page
 * program and chip erase need the write-enable latch, which TakeWriteLatch clears each time it is
 * called, and no protection bits. Reads and programs wrap at the end of the array through
 * ForEachWrappedPiece, which splits a range into contiguous pieces for the state file.
 */
#include "platform/sim/emulated_spi_flash.h"

#include "platform/byte_order.h"

#include <algorithm>
#include <array>
#include <vector>

namespace zelpro::platform::sim {
namespace {

constexpr size_t kAddressBytes = 3;
// Data or reply bytes start at index 4 of the transaction.
constexpr size_t kDataStart = 1 + kAddressBytes; // opcode and a 24-bit address come first
constexpr size_t kIdBytes = 3;

// The address clocked in right after the opcode.
uint32_t Address24(std::span<const uint8_t> mosi)
{
    // Big-endian bytes 1 to 3: 03 01 02 03 gives 0x010203. Callers check first that mosi is longer
    // than kDataStart.
    return ReadBe24(mosi, 1);
}

// Bytes a flash drives from position `first` on, repeating a short pattern (ids do).
void DrivePattern(std::span<uint8_t> miso, size_t first, std::span<const uint8_t> pattern)
{
    // With pattern {0xAB, 0xCD}, first 4 and eight bytes, positions 4 to 7 get AB CD AB CD;
    // earlier positions keep the 0xFF set by Transact.
    for (size_t i = first; i < miso.size(); ++i)
        miso[i] = pattern[(i - first) % pattern.size()];
}

} // namespace

// Searched in order, first match wins; 0xC7 and 0x60 share the erase handler, and any opcode not
// listed leaves the whole answer 0xFF.
const EmulatedSpiFlash::OpcodeEntry EmulatedSpiFlash::kOpcodes[] = {
    {spi::kWriteEnable, &EmulatedSpiFlash::WriteEnable},
    {spi::kWriteDisable, &EmulatedSpiFlash::WriteDisable},
    {spi::kReadStatus, &EmulatedSpiFlash::ReadStatus},
    {spi::kWriteStatus, &EmulatedSpiFlash::WriteStatus},
    {spi::kRead, &EmulatedSpiFlash::Read},
    {spi::kPageProgram, &EmulatedSpiFlash::PageProgram},
    {spi::kChipErase, &EmulatedSpiFlash::ChipErase},
    {spi::kChipEraseAlt, &EmulatedSpiFlash::ChipErase},
    {spi::kReadJedecId, &EmulatedSpiFlash::ReadJedecId},
    {spi::kReadIdOld, &EmulatedSpiFlash::ReadIdOld},
    {spi::kReadShortId, &EmulatedSpiFlash::ReadShortId},
    {spi::kReleaseReadId, &EmulatedSpiFlash::ReleaseReadId},
};

EmulatedSpiFlash::EmulatedSpiFlash(const SimSpiFlash& spec, Clock& clock)
    : spec_(spec), clock_(clock), size_(spec.sizeBytes),
      status_(spec.statusProtected ? spi::kStatusBlockProtect : uint8_t(0))
{
}

bool EmulatedSpiFlash::Open(const QString& path, QString* error)
{
    if (!array_.Open(path, error))
        return false;
    const uint64_t existing = array_.Size();
    // A larger file is cut to size_; otherwise it is extended from its current end with 0xFF,
    // which makes a new, empty file fully erased.
    const bool sized = existing > size_ ? array_.Resize(size_) : array_.Fill(existing, size_, spi::kIdle);
    if (!sized) {
        *error = QStringLiteral("cannot size %1 to %2 bytes").arg(path).arg(size_);
        return false;
    }
    return true;
}

bool EmulatedSpiFlash::Busy() const
{
    // Only ChipErase moves busyUntil_, so the flash is busy only while an erase runs on the clock.
    return clock_.Now() < busyUntil_;
}

uint8_t EmulatedSpiFlash::StatusRegister() const
{
    // Busy is computed, not stored, so WriteStatus's 0x9C mask can never set it.
    return uint8_t(status_ | (Busy() ? spi::kStatusBusy : 0));
}

bool EmulatedSpiFlash::Transact(std::span<const uint8_t> mosi, std::span<uint8_t> miso)
{
    std::fill(miso.begin(), miso.end(), spi::kIdle);
    if (mosi.empty())
        return true;
    // A busy flash answers only the status read.
    if (Busy() && mosi[0] != spi::kReadStatus)
        return true;
    for (const OpcodeEntry& entry : kOpcodes) {
        if (entry.opcode == mosi[0])
            return (this->*entry.handler)(mosi, miso);
    }
    return true;
}

bool EmulatedSpiFlash::ReadArray(uint32_t address, std::span<uint8_t> out) const
{
    // The 64-bit sum keeps address + length from overflowing; unlike Read this does not wrap, so
    // size 0x100000, address 0xFFFFF and 2 bytes fails.
    if (uint64_t(address) + out.size() > size_)
        return false;
    return array_.Read(address, out);
}

bool EmulatedSpiFlash::TakeWriteLatch(bool needsUnprotected)
{
    const bool enabled = (status_ & spi::kStatusWriteEnabled) != 0;
    // With status 0x06 (latch and BP0), page program gets false and status 0x04; WriteStatus, not
    // needing an unprotected array, would succeed, which is how protection gets cleared.
    status_ &= uint8_t(~spi::kStatusWriteEnabled);
    return enabled && !(needsUnprotected && (status_ & spi::kStatusBlockProtect));
}

bool EmulatedSpiFlash::WriteEnable(std::span<const uint8_t>, std::span<uint8_t>)
{
    status_ |= spi::kStatusWriteEnabled;
    return true;
}

bool EmulatedSpiFlash::WriteDisable(std::span<const uint8_t>, std::span<uint8_t>)
{
    status_ &= uint8_t(~spi::kStatusWriteEnabled);
    return true;
}

bool EmulatedSpiFlash::ReadStatus(std::span<const uint8_t>, std::span<uint8_t> miso)
{
    const std::array<uint8_t, 1> status{StatusRegister()};
    DrivePattern(miso, 1, status);
    return true;
}

bool EmulatedSpiFlash::WriteStatus(std::span<const uint8_t> mosi, std::span<uint8_t>)
{
    // A command without a data byte keeps the latch. Only bits 0x9C change: status 0x1E and data
    // 0x00 give 0x1C after the latch, then 0x00.
    if (mosi.size() < 2 || !TakeWriteLatch(false))
        return true;
    status_ = uint8_t((status_ & ~spi::kStatusWritable) | (mosi[1] & spi::kStatusWritable));
    return true;
}

bool EmulatedSpiFlash::Read(std::span<const uint8_t> mosi, std::span<uint8_t> miso)
{
    if (mosi.size() <= kDataStart || size_ == 0)
        return true;
    // The address wraps at the array size: size 0x10000 and address 0x012345 read from 0x2345.
    return ReadWrapped(Address24(mosi) % size_, miso.subspan(kDataStart));
}

bool EmulatedSpiFlash::PageProgram(std::span<const uint8_t> mosi, std::span<uint8_t>)
{
    if (mosi.size() <= kDataStart || !TakeWriteLatch(true) || size_ == 0)
        return true;
    const std::span<const uint8_t> data = mosi.subspan(kDataStart);
    const uint32_t address = Address24(mosi) % size_;
    // NOR programming can only clear bits; the address wraps at the end of the array.
    std::vector<uint8_t> cells(std::min<size_t>(data.size(), size_));
    if (!ReadWrapped(address, cells))
        return false;
    for (size_t i = 0; i < cells.size(); ++i)
        cells[i] &= data[i];
    return WriteWrapped(address, cells);
}

bool EmulatedSpiFlash::ChipErase(std::span<const uint8_t>, std::span<uint8_t>)
{
    if (!TakeWriteLatch(true))
        return true;
    // The array is erased in the file at once; busyUntil_ only holds off later commands for the
    // erase time.
    busyUntil_ = clock_.Now() + spec_.chipEraseTime;
    return array_.Fill(0, size_, spi::kIdle);
}

bool EmulatedSpiFlash::ReadJedecId(std::span<const uint8_t>, std::span<uint8_t> miso)
{
    // 0x9F answers only when answersJedec9F is set and 0x15 only when it is not, so exactly one of
    // them gives the id.
    if (spec_.answersJedec9F)
        DriveJedecId(miso);
    return true;
}

bool EmulatedSpiFlash::ReadIdOld(std::span<const uint8_t>, std::span<uint8_t> miso)
{
    if (!spec_.answersJedec9F)
        DriveJedecId(miso);
    return true;
}

void EmulatedSpiFlash::DriveJedecId(std::span<uint8_t> miso) const
{
    std::array<uint8_t, kIdBytes> id{};
    // Little-endian, so jedecId 0x1640EF drives EF 40 16 in miso[1] to miso[3], as far as miso
    // reaches.
    WriteLe24(id, 0, spec_.jedecId);
    for (size_t i = 0; i < kIdBytes && 1 + i < miso.size(); ++i)
        miso[1 + i] = id[i];
}

bool EmulatedSpiFlash::ReadShortId(std::span<const uint8_t>, std::span<uint8_t> miso)
{
    std::array<uint8_t, 2> id{};
    WriteLe16(id, 0, spec_.shortId);
    DrivePattern(miso, kDataStart, id);
    return true;
}

bool EmulatedSpiFlash::ReleaseReadId(std::span<const uint8_t>, std::span<uint8_t> miso)
{
    // A flash with a short id answers 0xAB with it too; one whose 0x90 gives 0 has
    // only this signature: manufacturer, then the capacity code less one (the device
    // id such parts would give to 0x90). A short id of 0xFFFF is a part that answers
    // neither.
    std::array<uint8_t, 2> id{};
    WriteLe16(id, 0, spec_.shortId);
    if (spec_.shortId == 0xFFFF)
        return true;
    if (spec_.shortId == 0)
        id = {uint8_t(spec_.jedecId), uint8_t((spec_.jedecId >> 16) - 1)};
    DrivePattern(miso, kDataStart, id);
    return true;
}

// Runs `step(at, done, piece)` over the pieces of [address, address + length) as the
// flash's address counter sees them: past the last byte it wraps to 0.
template <typename Step>
bool EmulatedSpiFlash::ForEachWrappedPiece(uint32_t address, size_t length, Step step) const
{
    size_t done = 0;
    while (done < length) {
        // Needs size_ above 0, which callers check. Size 0x1000, address 0xFFE and length 5 give
        // pieces (0xFFE, 2) and (0, 3); a length above size_ wraps more than once.
        const uint32_t at = uint32_t((uint64_t(address) + done) % size_);
        const size_t piece = std::min<size_t>(length - done, size_ - at);
        if (!step(at, done, piece))
            return false;
        done += piece;
    }
    return true;
}

bool EmulatedSpiFlash::ReadWrapped(uint32_t address, std::span<uint8_t> out) const
{
    return ForEachWrappedPiece(address, out.size(), [&](uint32_t at, size_t done, size_t piece) {
        // done is where this piece starts in out, so pieces fill out in order.
        return array_.Read(at, out.subspan(done, piece));
    });
}

bool EmulatedSpiFlash::WriteWrapped(uint32_t address, std::span<const uint8_t> data)
{
    return ForEachWrappedPiece(address, data.size(), [&](uint32_t at, size_t done, size_t piece) {
        return array_.Write(at, data.subspan(done, piece));
    });
}

} // namespace zelpro::platform::sim
