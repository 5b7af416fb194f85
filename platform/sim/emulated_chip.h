#pragma once
// One emulated KV22xx/KV2301 chip: decodes the vendor command buffer as the chip's
// firmware (or boot loader) would and answers it. Written from the protocol
// description, apart from the code that sends the commands, so the two check
// each other. State that must be checkable by real tools lives in files of the
// device's folder: the SPI flash and the device memory as raw images.

#include "platform/clock.h"
#include "platform/scsi_pass_through.h"
#include "platform/sim/sim_spec.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>

namespace zelpro::platform::sim {

// What the chip needs from the host it sits in.
class ChipHost {
public:
    virtual ~ChipHost() = default;
    // The chip restarts: the host takes the device off the bus now and brings it back
    // after `delay` (under a new device number when the spec says so).
    virtual void LeaveBusAndReturn(std::chrono::milliseconds delay) = 0;
    // LBA access to the medium behind the chip (card space / CD-ROM area for the LBA
    // commands). False on a range outside the medium or an I/O error.
    virtual bool ReadMedium(uint64_t byteOffset, uint8_t* out, size_t length) = 0;
    virtual bool WriteMedium(uint64_t byteOffset, const uint8_t* data, size_t length) = 0;
};

class EmulatedChip {
public:
    // stateFolder holds flash.bin and memory.bin; they are created (flash erased to
    // 0xFF, memory zero) when absent and kept when present, so state survives a
    // restart and a new host on the same run folder.
    EmulatedChip(const SimDeviceSpec& spec, const QString& stateFolder, ChipHost& host, Clock& clock);
    ~EmulatedChip();
    EmulatedChip(const EmulatedChip&) = delete;
    EmulatedChip& operator=(const EmulatedChip&) = delete;

    // Answers one request in place. Thread-safe per chip.
    PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength);

    QString flashPath() const;
    QString memoryPath() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace zelpro::platform::sim
