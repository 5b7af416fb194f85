/*
 * Builds and sends vendor pass-through frames. VendorCdb assembles the 16-byte command block,
 * BuildVendorBuffer lays it into the zeroed buffer together with the header and the sense and data
 * offsets, and LengthsOf picks the input and output sizes given to the device. VendorSession::Send
 * checks the lengths and the closing flag, then calls SendOnce, which rebuilds the session's one
 * buffer on every attempt and judges the reply with PassesReplyTest. Send repeats SendOnce under
 * the command's retry rule and, for a read, copies the data out of the buffer after success.
 */
#include "engine/device/vendor_command.h"

#include "platform/byte_order.h"

#include <algorithm>
#include <cstring>

namespace zelpro {

using namespace platform;

namespace {

constexpr uint16_t kHeaderLength = 44;
constexpr uint8_t kCdbLength = 16;
constexpr size_t kMarkerOffset = 12;
constexpr char kMarker[4] = {'v', 'x', 'o', 'p'};

bool IsRetriedSpiError(PassThroughError error)
{
    return error == PassThroughError::GeneralFailure || error == PassThroughError::Timeout;
}

} // namespace

// bytes_ starts zeroed, so any argument byte that Byte, Be16, Be24 or Be32 does not set goes out
// as 0.
VendorCdb::VendorCdb(uint8_t opcode, uint8_t subCommand)
{
    bytes_[0] = opcode;
    bytes_[1] = subCommand;
    std::memcpy(&bytes_[kMarkerOffset], kMarker, sizeof kMarker);
}

VendorCdb& VendorCdb::Byte(size_t index, uint8_t value)
{
    // at() throws std::out_of_range for an index past 15 instead of writing outside the block.
    bytes_.at(index) = value;
    return *this;
}

VendorCdb& VendorCdb::Be16(size_t index, uint16_t value)
{
    WriteBe16(bytes_, index, value);
    return *this;
}

VendorCdb& VendorCdb::Be24(size_t index, uint32_t value)
{
    WriteBe24(bytes_, index, value);
    return *this;
}

VendorCdb& VendorCdb::Be32(size_t index, uint32_t value)
{
    WriteBe32(bytes_, index, value);
    return *this;
}

BufferLengths LengthsOf(const VendorCommand& command)
{
    // The buffer length covers everything up to the data offset plus the data, so a 512-byte
    // transfer gives kPassThroughDataOffset + 512.
    const uint32_t full = uint32_t(kPassThroughDataOffset) + command.dataLength;
    // A header-only read hands in just the header but still takes the full length back, so the
    // returned data has room.
    if (command.direction == DataDirection::In && command.headerOnlyInput)
        return {uint32_t(kPassThroughHeaderSize), full};
    return {full, full};
}

void BuildVendorBuffer(PassThroughBuffer buffer, const VendorCommand& command, std::span<const uint8_t> dataOut)
{
    // Zeroing first means any field not set below, including an in-command's data area, goes out
    // as 0.
    std::fill(buffer.begin(), buffer.end(), uint8_t(0));
    WriteLe16(buffer, pt::kLength, kHeaderLength);
    buffer[pt::kCdbLength] = kCdbLength;
    buffer[pt::kSenseInfoLength] = command.senseLength;
    buffer[pt::kDataIn] = command.direction == DataDirection::In ? 1 : 0;
    WriteLe32(buffer, pt::kDataTransferLength, command.dataLength);
    WriteLe32(buffer, pt::kTimeOutValue, command.timeoutSeconds);
    WriteLe32(buffer, pt::kDataBufferOffset, uint32_t(kPassThroughDataOffset));
    WriteLe32(buffer, pt::kSenseInfoOffset, uint32_t(pt::kSense));
    std::copy(command.cdb.Bytes().begin(), command.cdb.Bytes().end(), buffer.begin() + pt::kCdb);
    // Exactly dataLength bytes are copied, so dataOut must be at least that long; Send checks this
    // before building.
    if (command.direction == DataDirection::Out)
        std::copy_n(dataOut.begin(), command.dataLength, buffer.begin() + kPassThroughDataOffset);
}

bool PassesReplyTest(const PassThroughResult& result, ReplyTest test)
{
    if (!result.ok)
        return false;
    // CallOnly accepts any successful call, while Status also needs at least a header's worth of
    // bytes returned.
    return test == ReplyTest::CallOnly || result.bytesReturned >= kPassThroughHeaderSize;
}

bool AbortFlags::Raised() const
{
    // A null flag never counts as raised. The closing flag is checked here too, so a loop that
    // polls only Raised still stops when the program closes.
    return (run != nullptr && run->load()) || (port != nullptr && port->load()) || Closing();
}

bool AbortFlags::Closing() const
{
    return closing != nullptr && closing->load();
}

QString ProgressText(double percent)
{
    return QString::asprintf("%.2f%%", percent);
}

std::unique_ptr<VendorSession> VendorSession::Open(ScsiPassThrough& passThrough, const QString& devicePath,
                                                   Clock& clock, AbortFlags aborts)
{
    PassThroughError error = PassThroughError::None;
    std::unique_ptr<ScsiDevice> device = passThrough.Open(devicePath, &error);
    if (!device)
        return nullptr;
    // new is used here because the constructor is private, which std::make_unique cannot reach.
    return std::unique_ptr<VendorSession>(new VendorSession(std::move(device), clock, aborts));
}

// The buffer is allocated once on the heap and reused by every SendOnce. A read's data stays in it
// until Send copies it out.
VendorSession::VendorSession(std::unique_ptr<ScsiDevice> device, Clock& clock, AbortFlags aborts)
    : device_(std::move(device)),
      clock_(clock),
      aborts_(aborts),
      buffer_(std::make_unique<std::array<uint8_t, kPassThroughBufferSize>>())
{
}

bool VendorSession::SendOnce(const VendorCommand& command, std::span<const uint8_t> dataOut,
                             PassThroughResult& result)
{
    BuildVendorBuffer(*buffer_, command, dataOut);
    const BufferLengths lengths = LengthsOf(command);
    result = device_->Execute(*buffer_, lengths.input, lengths.output);
    return PassesReplyTest(result, command.test);
}

bool VendorSession::Send(const VendorCommand& command, std::span<const uint8_t> dataOut, std::span<uint8_t> dataIn)
{
    // The command is refused before anything is sent if the data exceeds kPassThroughMaxData, if
    // the caller's span is shorter than dataLength, or if the program is closing.
    if (command.dataLength > kPassThroughMaxData
        || (command.direction == DataDirection::Out && dataOut.size() < command.dataLength)
        || (command.direction == DataDirection::In && dataIn.size() < command.dataLength)
        || aborts_.Closing())
        return false;

    PassThroughResult result;
    bool passed = SendOnce(command, dataOut, result);
    switch (command.retry) {
    case RetryRule::None:
        break;
    case RetryRule::Identify:
        // A short reply is as good as no reply: the chip is still coming up.
        for (int sends = 1; !passed && sends < kIdentifySends; ++sends) {
            // A call that succeeded but failed the reply test, or failed with a general failure,
            // is resent. Any other call error, or closing, stops the retries. With 300 sends 100
            // ms apart, this waits about 30 s at most.
            if ((!result.ok && result.error != PassThroughError::GeneralFailure) || aborts_.Closing())
                break;
            clock_.SleepFor(kIdentifyPause);
            passed = SendOnce(command, dataOut, result);
        }
        break;
    case RetryRule::SpiTransfer: {
        const Clock::TimePoint firstFailure = clock_.Now();
        // The command is resent only while the call itself fails with a general failure or a
        // time-out; a call that succeeds but fails the reply test is not retried. The 30 s limit
        // counts from the first failure, not from each retry.
        while (!passed && !result.ok && IsRetriedSpiError(result.error)) {
            if (aborts_.Raised() || clock_.Now() - firstFailure >= kSpiRetryLimit)
                break;
            clock_.SleepFor(kSpiRetryPause);
            passed = SendOnce(command, dataOut, result);
        }
        break;
    }
    }
    // The data is copied out only after success, so a failed read leaves dataIn as it was.
    if (passed && command.direction == DataDirection::In)
        std::copy_n(buffer_->begin() + kPassThroughDataOffset, command.dataLength, dataIn.begin());
    return passed;
}

} // namespace zelpro
