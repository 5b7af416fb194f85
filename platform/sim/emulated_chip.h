#pragma once
// One emulated KV22xx/KV2301 chip: decodes the vendor command buffer as the chip's
// firmware (or boot loader) would and answers it. Written from the protocol
// description, apart from the code that sends the commands, so the two check
// each other. State that must be checkable by real tools lives in files of the
// device's folder: the SPI flash and the device memory as raw images.

#include "platform/clock.h"
#include "platform/scsi_pass_through.h"
#include "platform/sim/emulated_boot_image.h"
#include "platform/sim/sim_farm.h"

#include <QString>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace zelpro::platform::sim {

// What the chip needs from the host it sits in.
class ChipHost {
public:
    virtual ~ChipHost() = default;
    // The chip restarts: the host takes the device off the bus now and brings it back
    // after `delay` (under a new device number when its description says so). Called after
    // the restart command has been answered, without the chip's lock held; the chip
    // has already rebooted its own state by then.
    virtual void LeaveBusAndReturn(std::chrono::milliseconds delay) = 0;
    // LBA access to the medium behind the chip (card space / CD-ROM area for the LBA
    // commands). False on a range outside the medium or an I/O error. Called with the
    // chip's lock held: must not call back into the chip. The card controller's
    // medium is its cards one after the other in slot order (the erase of one slot
    // relies on that).
    virtual bool ReadMedium(uint64_t byteOffset, uint8_t* out, size_t length) = 0;
    virtual bool WriteMedium(uint64_t byteOffset, const uint8_t* data, size_t length) = 0;
};

inline constexpr size_t kSpiOpcodeSlots = 10;

// The chip's state as a test or the host may look at it.
struct ChipSnapshot {
    char mode = 'B';                       // 'F' firmware runs, 'B' boot loader
    std::optional<uint8_t> firmwareOpcode; // opcode of the image booted from, accepted besides 0x17
    std::optional<BootImage> runningImage; // what the firmware runs from; nothing in the boot loader
    uint32_t versionWord = 0;              // what identify reports
    uint16_t portIndex = 0;                // the word of 0x36/0x37
    std::array<std::optional<uint8_t>, kSpiOpcodeSlots> spiSlots{}; // nothing: not set since the last boot
    uint8_t flashStatus = 0;               // status register of the SPI flash (0 without one)
    bool leftBus = false;                  // gone for good (fault injection)
    QString stateError;                    // non-empty when the state files could not be set up
};

// How the chip behaves where the protocol leaves it open:
// - Requests: a malformed header (Length, CdbLength, offsets, sense length, data
//   length above 65536, lengths that do not carry the data) is Rejected, as a
//   driver would. The chip itself refuses, with GeneralFailure and nothing
//   returned, a block without "vxop", an opcode byte other than 0x17 or the
//   booted image's opcode, an unknown sub-command, a direction or data length the
//   sub-command does not take, card commands on a bridge, LBA commands and slot
//   erase in the boot loader, and arguments out of range. A refused command has no
//   effect.
// - Boot: the bridge runs the image at the start of its SPI flash, the card
//   controller the first copy (sector 0, then 128) in the area of slot 0, then
//   slot 1. An image runs when its records reach the end record with exactly one
//   data and one descriptor block, the descriptor block holds the serial string
//   descriptor, and word base+4 (tailed: also 0x30002) is there. The firmware
//   loads its descriptor block at 0x3000C (card controller 0x3050C) and every
//   parameter word at (key & 0xFFFF0000) | ((key & 0xFFFF) * 4). At power-on (a new
//   host, or plugged in again) the description's mode holds, the port index is 0 and
//   a running firmware loads its image over what memory.bin holds; after a restart
//   the chip runs the image ('F') or, without one, its boot loader ('B').
//   The image's opcode is accepted from boot to boot, whatever is written meanwhile.
// - Restarts: 0x30 starts RAM over (memory reloaded, port index 0, opcode slots
//   unset); 0x33 does the same but keeps the 20-byte parameter block at 0x3081C
//   and the port index. Flash, card areas and the flash's status register stay.
// - SPI: a slot never set falls back to the built-in opcode of its role (page
//   program 0x02, chip erase 0xC7, read 0x03 / 0x9F / 0x90 by mode, write enable
//   0x06 sent before writes). While a chip erase runs, every SPI command but a read
//   with the read-status opcode is refused (senders retry). Mode 0 sends the
//   24-bit address after the opcode, mode 1 nothing, mode 2 the address as the
//   three dummy bytes of the id opcodes.
// - Faults of the description run down per command: faultsAfterCommands first (every
//   decoded command counts), then failCommands, timeoutCommands (the
//   request's time-out passes on the clock), shortReturns (status replies only,
//   SPI writes among them since the protection clearing checks its write's status;
//   the command still takes effect), leaveBusAfterCommands, commandLatency
//   (rounded up to whole milliseconds, slept on the clock with the chip's lock held).
class EmulatedChip {
public:
    // stateFolder holds flash.bin (bridge models) and memory.bin, and area0-3.bin on
    // the card controller; they are created (flash erased to 0xFF, memory zero, areas
    // empty) when absent and kept when present (cut or extended to the description's sizes),
    // so state survives a restart and a new host on the same run folder. A device
    // kind other than VendorChip gets no files and refuses every vendor command.
    // When the files cannot be set up, every command fails with NoDevice and
    // Snapshot().stateError says why.
    EmulatedChip(const SimDeviceSpec& spec, const QString& stateFolder, ChipHost& host, Clock& clock);
    ~EmulatedChip();
    EmulatedChip(const EmulatedChip&) = delete;
    EmulatedChip& operator=(const EmulatedChip&) = delete;

    // Power comes back (the device is plugged in again): boots as at power-on.
    // The host calls it while the device is off the bus.
    void PowerOn();

    // Answers one request in place. Thread-safe per chip.
    PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength);

    QString flashPath() const;
    QString memoryPath() const;
    // Reserved area of a card slot (0-3), 256 sectors of 512 bytes written with 0x42;
    // it grows only where written, unwritten sectors read zero.
    QString areaPath(int slot) const;

    ChipSnapshot Snapshot() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace zelpro::platform::sim
