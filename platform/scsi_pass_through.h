#pragma once
// SCSI pass-through of the vendor command buffer: 65,604 bytes laid out as the
// 32-bit Windows pass-through request the chips' protocol was defined with
// (header 0-43, sense area 44-67, data from 68). Callers build the buffer; a
// backend carries it to the device and fills the reply in place.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace zelpro::platform {

inline constexpr size_t kPassThroughBufferSize = 65604;
inline constexpr size_t kPassThroughHeaderSize = 44;   // the request header; a status reply needs this much back
inline constexpr size_t kPassThroughDataOffset = 68;
inline constexpr size_t kPassThroughMaxData = 65536;

// Header field offsets (little-endian).
namespace pt {
inline constexpr size_t kLength = 0;            // uint16, 44
inline constexpr size_t kScsiStatus = 2;        // uint8, set by the device side
inline constexpr size_t kCdbLength = 6;         // uint8, 16
inline constexpr size_t kSenseInfoLength = 7;   // uint8, 0 or 24
inline constexpr size_t kDataIn = 8;            // uint8, 1 when the device returns data
inline constexpr size_t kDataTransferLength = 12; // uint32
inline constexpr size_t kTimeOutValue = 16;     // uint32 seconds
inline constexpr size_t kDataBufferOffset = 20; // uint32, 68
inline constexpr size_t kSenseInfoOffset = 24;  // uint32, 44
inline constexpr size_t kCdb = 28;              // 16 bytes
inline constexpr size_t kSense = 44;            // 24 bytes
} // namespace pt

using PassThroughBuffer = std::span<uint8_t, kPassThroughBufferSize>;

enum class PassThroughError {
    None,
    GeneralFailure, // the device or its driver failed the command; worth sending again
    Refused,        // the device answered that it does not take the command (CHECK CONDITION)
    Timeout,        // no answer within the request's time-out
    AccessDenied,   // the node could not be opened for lack of rights
    NoDevice,       // the device is gone or never was
    Rejected,       // the request itself is malformed (lengths, direction, offsets)
};

struct PassThroughResult {
    bool ok = false;
    uint32_t bytesReturned = 0; // 68 + data length received for a read, 68 otherwise; 0 on failure
    PassThroughError error = PassThroughError::GeneralFailure;
};

// A request read from the buffer and checked as the pass-through driver checks it
// before anything reaches the device. Both backends start from it.
struct PassThroughRequest {
    enum class Direction { None, FromDevice, ToDevice };
    Direction direction = Direction::None;
    uint8_t cdbLength = 0;       // 6..16
    uint8_t senseLength = 0;     // 0..24: how much sense the caller wants in the sense area
    uint32_t dataLength = 0;     // 0 exactly when direction is None
    uint32_t timeoutSeconds = 0;
};

// Nothing when the request is malformed: a header length other than 44, a command
// length outside 6..16, sense wanted beyond the 24-byte area, data or sense offsets
// other than 68 and 44, a direction byte other than 0 or 1, more than 65536 bytes of
// data, buffer lengths outside 44..65604, an output length that cannot hold the read
// data (or the wanted sense), or an input length that does not carry the written data.
// A read may pass only the 44-byte header in.
std::optional<PassThroughRequest> DecodePassThroughRequest(
    std::span<const uint8_t, kPassThroughBufferSize> buffer, uint32_t inputLength, uint32_t outputLength);

// One open device. Used by one thread at a time (the port's worker or the UI
// thread during a scan); different devices run in parallel.
class ScsiDevice {
public:
    virtual ~ScsiDevice() = default;
    // Sends the request in `buffer`; inputLength and outputLength are the byte counts
    // the caller passes in and expects back (68 or 68 + data length; 44 in for the
    // reads that pass only the header). On a read the data lands at offset 68.
    virtual PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength) = 0;
};

class ScsiPassThrough {
public:
    virtual ~ScsiPassThrough() = default;
    // Opens the device behind a port key ("\\.\PhysicalDrive3", "\\.\CDROM1").
    // Nothing, with `error` set, when it cannot be opened. Any thread.
    virtual std::unique_ptr<ScsiDevice> Open(const QString& devicePath, PassThroughError* error) = 0;
};

} // namespace zelpro::platform
