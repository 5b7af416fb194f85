#pragma once
// The frame every vendor command shares: the 16-byte command block, the 65,604-byte
// pass-through buffer around it, the success test and the retry rules. A
// VendorSession is one open device; a chunked transfer sends all of its chunks on
// one session, a single command opens one of its own.

#include "platform/clock.h"
#include "platform/scsi_pass_through.h"

#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

namespace zelpro {

inline constexpr uint8_t kDefaultVendorOpcode = 0x17;
inline constexpr uint32_t kDefaultTimeoutSeconds = 5;
inline constexpr uint8_t kSenseLength = 24;

// Identify is resent on a general failure, 100 ms apart, at most 300 sends (about 30 s).
inline constexpr int kIdentifySends = 300;
inline constexpr std::chrono::milliseconds kIdentifyPause{100};
// SPI page programs and image reads are resent after a general failure or a
// time-out, 10 ms apart. A device that keeps failing must not hang the worker:
// after 30 s of failures on the same chunk, or as soon as an abort flag is set,
// the transfer fails.
inline constexpr std::chrono::milliseconds kSpiRetryPause{10};
inline constexpr std::chrono::seconds kSpiRetryLimit{30};

// The command block: byte 0 opcode, byte 1 sub-command, 2-11 arguments (big-endian
// numbers), 12-15 "vxop".
class VendorCdb {
public:
    VendorCdb(uint8_t opcode, uint8_t subCommand);
    VendorCdb& Byte(size_t index, uint8_t value);
    VendorCdb& Be16(size_t index, uint16_t value);
    VendorCdb& Be24(size_t index, uint32_t value);
    VendorCdb& Be32(size_t index, uint32_t value);
    const std::array<uint8_t, 16>& Bytes() const { return bytes_; }

private:
    std::array<uint8_t, 16> bytes_{};
};

enum class DataDirection { None, Out, In };

// Status: the call must also bring back at least the 44-byte header. CallOnly:
// the bulk transfers, judged by the call's result alone.
enum class ReplyTest { CallOnly, Status };

enum class RetryRule { None, Identify, SpiTransfer };

struct VendorCommand {
    VendorCdb cdb;
    DataDirection direction = DataDirection::None;
    uint32_t dataLength = 0; // at most 65536
    ReplyTest test = ReplyTest::CallOnly;
    uint32_t timeoutSeconds = kDefaultTimeoutSeconds;
    uint8_t senseLength = 0;
    bool headerOnlyInput = false; // the SPI reads, the area read and the recovery read-back pass 44 bytes in
    RetryRule retry = RetryRule::None;
};

struct BufferLengths {
    uint32_t input = 0;
    uint32_t output = 0;
};

BufferLengths LengthsOf(const VendorCommand& command);

// Zeros the buffer, then fills the header, the command block and, for an
// out-command, the data (dataOut must hold dataLength bytes).
void BuildVendorBuffer(platform::PassThroughBuffer buffer, const VendorCommand& command,
                       std::span<const uint8_t> dataOut);

bool PassesReplyTest(const platform::PassThroughResult& result, ReplyTest test);

// The abort flags a chunked transfer polls: the run's and the port's, and the
// program's end, which also keeps every further command from being sent. Any
// may be null (nobody can abort that way). Read from the sending thread.
struct AbortFlags {
    const std::atomic<bool>* run = nullptr;
    const std::atomic<bool>* port = nullptr;
    const std::atomic<bool>* closing = nullptr;
    bool Raised() const;
    bool Closing() const;
};

// Where a chunked transfer reports its progress: the port's list row and the
// column the caller named. Called on the channel's thread; the list side queues it
// to the UI thread.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void ShowProgress(int row, int column, const QString& text) = 0;
};

// "%.2f%%" of the value.
QString ProgressText(double percent);

// One open device; its buffer is reused for every command sent on it.
class VendorSession {
public:
    // Nothing when the device cannot be opened.
    static std::unique_ptr<VendorSession> Open(platform::ScsiPassThrough& passThrough, const QString& devicePath,
                                               platform::Clock& clock, AbortFlags aborts);

    // Sends one command with the command's retry rule. For a read, dataIn receives
    // dataLength bytes, and only when the command succeeded. Once the program is
    // closing nothing more is sent: the command fails.
    bool Send(const VendorCommand& command, std::span<const uint8_t> dataOut = {}, std::span<uint8_t> dataIn = {});

private:
    VendorSession(std::unique_ptr<platform::ScsiDevice> device, platform::Clock& clock, AbortFlags aborts);
    bool SendOnce(const VendorCommand& command, std::span<const uint8_t> dataOut, platform::PassThroughResult& result);

    std::unique_ptr<platform::ScsiDevice> device_;
    platform::Clock& clock_;
    AbortFlags aborts_;
    std::unique_ptr<std::array<uint8_t, platform::kPassThroughBufferSize>> buffer_;
};

} // namespace zelpro
