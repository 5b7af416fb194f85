/*
 * Checks a pass-through buffer and the byte counts passed with it, and yields the decoded request
 * or nothing. DecodePassThroughRequest bounds both lengths first, then reads the header fields and
 * checks their fixed values and ranges. Last, it picks the direction from the data length and the
 * direction byte, and checks that the input or output length covers the data that direction moves.
 */
#include "platform/scsi_pass_through.h"

#include "platform/byte_order.h"

namespace zelpro::platform {
namespace {

constexpr uint16_t kHeaderLength = kPassThroughHeaderSize;
constexpr uint8_t kMinCdbLength = 6; // the shortest SCSI command block
constexpr uint8_t kMaxCdbLength = 16;
// The sense area runs from offset 44 up to the data at 68, so it is 24 bytes.
constexpr uint8_t kSenseAreaSize = kPassThroughDataOffset - pt::kSense;

bool BufferLengthFits(uint32_t length)
{
    return length >= kPassThroughHeaderSize && length <= kPassThroughBufferSize;
}

} // namespace

std::optional<PassThroughRequest> DecodePassThroughRequest(
    std::span<const uint8_t, kPassThroughBufferSize> buffer, uint32_t inputLength, uint32_t outputLength)
{
    if (!BufferLengthFits(inputLength) || !BufferLengthFits(outputLength))
        return std::nullopt;

    PassThroughRequest request;
    request.cdbLength = buffer[pt::kCdbLength];
    request.senseLength = buffer[pt::kSenseInfoLength];
    request.dataLength = ReadLe32(buffer, pt::kDataTransferLength);
    request.timeoutSeconds = ReadLe32(buffer, pt::kTimeOutValue);
    const uint8_t dataIn = buffer[pt::kDataIn];

    const bool headerWellFormed = ReadLe16(buffer, pt::kLength) == kHeaderLength
        && request.cdbLength >= kMinCdbLength && request.cdbLength <= kMaxCdbLength
        && request.senseLength <= kSenseAreaSize
        && ReadLe32(buffer, pt::kDataBufferOffset) == kPassThroughDataOffset
        && ReadLe32(buffer, pt::kSenseInfoOffset) == pt::kSense
        && dataIn <= 1
        && request.dataLength <= kPassThroughMaxData;
    if (!headerWellFormed)
        return std::nullopt;

    // Sense is returned in the output, so wanting 24 bytes of sense needs an output length of at
    // least 44 + 24 = 68.
    if (request.senseLength > 0 && outputLength < pt::kSense + request.senseLength)
        return std::nullopt;

    // Computed in 64 bits. The largest case is 68 + 65536 = 65604, the full buffer.
    const uint64_t dataEnd = uint64_t{kPassThroughDataOffset} + request.dataLength;
    // A zero data length means no transfer, whatever the direction byte says. A read checks only
    // the output length and a write only the input length, so a read may pass just the 44-byte
    // header in.
    if (request.dataLength == 0) {
        request.direction = PassThroughRequest::Direction::None;
    } else if (dataIn == 1) {
        request.direction = PassThroughRequest::Direction::FromDevice;
        if (outputLength < dataEnd)
            return std::nullopt;
    } else {
        request.direction = PassThroughRequest::Direction::ToDevice;
        if (inputLength < dataEnd)
            return std::nullopt;
    }
    return request;
}

} // namespace zelpro::platform
