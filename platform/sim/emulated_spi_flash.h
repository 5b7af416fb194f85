#pragma once
// The SPI NOR flash behind a bridge chip, seen from the chip's SPI controller: one
// transaction clocks bytes out (opcode, address, data) and clocks as many back at
// the same time. The flash answers the usual NOR opcodes; an opcode it does not know
// is ignored and its output line floats (0xFF).
//
// The array lives in a file of the flash's size (so `cmp` can check it) and is read
// and written in place with pread/pwrite; nothing of it is held in memory. The
// status register (write-enable latch, block protection, busy) lives in the object:
// it survives the chip's restarts but not a new object.
//
// Not thread-safe: the owning chip serialises every call.

#include "platform/clock.h"
#include "platform/sim/emulated_state_file.h"
#include "platform/sim/sim_farm.h"

#include <QString>

#include <cstdint>
#include <span>

namespace zelpro::platform::sim {

namespace spi {
inline constexpr uint8_t kWriteStatus = 0x01;
inline constexpr uint8_t kPageProgram = 0x02;
inline constexpr uint8_t kRead = 0x03;
inline constexpr uint8_t kWriteDisable = 0x04;
inline constexpr uint8_t kReadStatus = 0x05;
inline constexpr uint8_t kWriteEnable = 0x06;
inline constexpr uint8_t kReadIdOld = 0x15;      // answered only by flashes that do not know 0x9F
inline constexpr uint8_t kChipEraseAlt = 0x60;
inline constexpr uint8_t kReadShortId = 0x90;    // manufacturer and device id after three address bytes
inline constexpr uint8_t kReadJedecId = 0x9F;
inline constexpr uint8_t kReleaseReadId = 0xAB;  // electronic signature after three dummy bytes
inline constexpr uint8_t kChipErase = 0xC7;

inline constexpr uint8_t kStatusBusy = 0x01;
inline constexpr uint8_t kStatusWriteEnabled = 0x02;
inline constexpr uint8_t kStatusBlockProtect = 0x1C; // BP0-BP2: any bit set protects the whole array
inline constexpr uint8_t kStatusWritable = 0x9C;     // BP0-BP2 and SRWD
inline constexpr uint8_t kIdle = 0xFF;               // what a line nobody drives reads
} // namespace spi

class EmulatedSpiFlash {
public:
    EmulatedSpiFlash(const SimSpiFlash& spec, Clock& clock);
    EmulatedSpiFlash(const EmulatedSpiFlash&) = delete;
    EmulatedSpiFlash& operator=(const EmulatedSpiFlash&) = delete;

    // Opens the array file, creating it erased (0xFF) when absent; an existing file
    // is kept, cut or extended with 0xFF to the flash's size. False with `error` set
    // when the file cannot be opened, created or sized.
    bool Open(const QString& path, QString* error);

    // One chip-select cycle: `miso` (as long as `mosi`) gets what the flash drove
    // while each byte of `mosi` went out. False only on an I/O error of the array file.
    bool Transact(std::span<const uint8_t> mosi, std::span<uint8_t> miso);

    // A chip erase is running (until the erase time has passed on the clock).
    bool Busy() const;
    uint8_t StatusRegister() const;
    uint32_t size() const { return size_; }

    // The array as stored, for a boot loader that reads it directly. False on an I/O
    // error or a range outside the array.
    bool ReadArray(uint32_t address, std::span<uint8_t> out) const;

private:
    using Handler = bool (EmulatedSpiFlash::*)(std::span<const uint8_t> mosi, std::span<uint8_t> miso);
    struct OpcodeEntry {
        uint8_t opcode;
        Handler handler;
    };
    static const OpcodeEntry kOpcodes[];

    bool WriteEnable(std::span<const uint8_t>, std::span<uint8_t>);
    bool WriteDisable(std::span<const uint8_t>, std::span<uint8_t>);
    bool ReadStatus(std::span<const uint8_t>, std::span<uint8_t> miso);
    bool WriteStatus(std::span<const uint8_t> mosi, std::span<uint8_t>);
    bool Read(std::span<const uint8_t> mosi, std::span<uint8_t> miso);
    bool PageProgram(std::span<const uint8_t> mosi, std::span<uint8_t>);
    bool ChipErase(std::span<const uint8_t>, std::span<uint8_t>);
    bool ReadJedecId(std::span<const uint8_t>, std::span<uint8_t> miso);
    bool ReadIdOld(std::span<const uint8_t>, std::span<uint8_t> miso);
    bool ReadShortId(std::span<const uint8_t>, std::span<uint8_t> miso);
    bool ReleaseReadId(std::span<const uint8_t>, std::span<uint8_t> miso);
    void DriveJedecId(std::span<uint8_t> miso) const;

    // Takes the write-enable latch: true when a write may go ahead (latch set, nothing
    // protected when `needsUnprotected`). The latch is cleared either way.
    bool TakeWriteLatch(bool needsUnprotected);
    template <typename Step>
    bool ForEachWrappedPiece(uint32_t address, size_t length, Step step) const;
    bool ReadWrapped(uint32_t address, std::span<uint8_t> out) const;
    bool WriteWrapped(uint32_t address, std::span<const uint8_t> data);

    SimSpiFlash spec_;
    Clock& clock_;
    uint32_t size_ = 0;
    StateFile array_;
    uint8_t status_ = 0; // protection bits and the write-enable latch; busy comes from busyUntil_
    Clock::TimePoint busyUntil_{};
};

} // namespace zelpro::platform::sim
