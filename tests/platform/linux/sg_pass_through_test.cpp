/*
 * Tests the Linux SCSI pass-through path that turns a fixed-layout request buffer into an SG_IO
 * header, runs it, and writes the outcome back into the same buffer. Frame builds request buffers
 * the way the engine does. FakeKernel stands in for the ioctl, so SgDevice::Execute can run
 * without hardware. The tests go from header translation, through rejection of malformed requests
 * before any kernel call and the mapping of completed headers to results, to whole commands on a
 * faked device. They finish with real descriptors opened by OpenSgNode on /dev/null, port-key
 * parsing, and the ScsiNodeTable that maps keys to device nodes.
 */
#include "platform/linux/sg_pass_through.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zelpro::platform;
using namespace zelpro::platform::linux_os;
using namespace zelpro::platform::device_ids;

namespace {

// Marker written into the status byte and the whole data area; a byte still equal to it after a
// call shows that no code path wrote there.
constexpr uint8_t kUntouched = 0xA5;

// Host, driver and SCSI status values as a completed SG_IO reports them.
constexpr uint8_t kGood = 0x00;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kConditionMet = 0x04;
constexpr uint8_t kBusy = 0x08;
constexpr uint8_t kReservationConflict = 0x18;
// Host codes (kDid*) and driver codes (kDriver*, kSuggestRetry) go into separate header fields;
// kSuggestRetry is also OR-ed onto a time-out to show that the time-out is still found.
constexpr uint16_t kDidNoConnect = 0x01;
constexpr uint16_t kDidTimeOut = 0x03;
constexpr uint16_t kDidBadTarget = 0x04;
constexpr uint16_t kDidAbort = 0x05;
constexpr uint16_t kDidError = 0x07;
constexpr uint16_t kDidReset = 0x08;
constexpr uint16_t kDriverError = 0x04;
constexpr uint16_t kDriverTimeout = 0x06;
constexpr uint16_t kDriverSense = 0x08;
constexpr uint16_t kSuggestRetry = 0x10;

// A request as the engine builds it: zeroed buffer, the fixed header fields, a
// 16-byte vendor command block, and the data area filled with a marker.
struct Request {
    // Copied into the direction byte; 0 and 1 decode, while 2 is among the malformed cases.
    uint8_t dataIn = 0;
    // Bytes after the data offset; 65536 is accepted and 65537 is rejected.
    uint32_t dataLength = 0;
    // Seconds; ToSgHeader gives milliseconds, so 10 becomes 10000, 0 stays 0 and UINT32_MAX stops
    // at UINT_MAX - 1.
    uint32_t timeoutSeconds = 5;
    // Sense bytes wanted; the area holds 24, so 25 is rejected.
    uint8_t senseLength = 0;
    // These two lengths go to Decode/Execute beside the buffer, not inside it; the decoder checks
    // them against direction and data length (a read needs output = 68 + data, a write needs input
    // = 68 + data).
    uint32_t inputLength = kPassThroughDataOffset;
    uint32_t outputLength = kPassThroughDataOffset;
};

// Owns a full-size byte vector laid out as a request; buffer() and at() point into it, so a header
// built from a Frame is only valid while that Frame lives.
class Frame {
public:
    // Zero-fills everything, writes the fixed header fields little-endian, then puts the marker
    // into the status byte and the data area so that later writes can be seen.
    explicit Frame(const Request& request)
        : bytes_(kPassThroughBufferSize, 0)
        , inputLength(request.inputLength)
        , outputLength(request.outputLength)
    {
        // The decoder requires exactly 44 here; the malformed test writes 40 and expects
        // rejection.
        Put16(pt::kLength, 44);
        // Tests overwrite this byte: 6 still translates, while 0, 5 and 17 are rejected.
        bytes_[pt::kCdbLength] = 16;
        bytes_[pt::kSenseInfoLength] = request.senseLength;
        bytes_[pt::kDataIn] = request.dataIn;
        Put32(pt::kDataTransferLength, request.dataLength);
        Put32(pt::kTimeOutValue, request.timeoutSeconds);
        // Both offsets must be exactly these values; 64 or 40 makes DecodePassThroughRequest fail.
        Put32(pt::kDataBufferOffset, 68);
        Put32(pt::kSenseInfoOffset, 44);
        // Byte 1 of this block is checked on the kernel side in ReadReplyLandsAtTheDataOffset,
        // which proves that cmdp points at these bytes.
        const uint8_t cdb[16] = {0x17, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'v', 'x', 'o', 'p'};
        std::copy(std::begin(cdb), std::end(cdb), bytes_.begin() + pt::kCdb);
        bytes_[pt::kScsiStatus] = kUntouched;
        std::fill(bytes_.begin() + kPassThroughDataOffset, bytes_.end(), kUntouched);
    }

    // Views all kPassThroughBufferSize bytes whatever inputLength says; the lengths travel
    // separately.
    PassThroughBuffer buffer() { return PassThroughBuffer(bytes_.data(), kPassThroughBufferSize); }
    uint8_t* at(size_t offset) { return bytes_.data() + offset; }
    uint8_t& operator[](size_t offset) { return bytes_[offset]; }

    // Little-endian: 44 is stored as 0x2C at offset and 0x00 at offset + 1.
    void Put16(size_t offset, uint16_t value)
    {
        bytes_[offset] = value & 0xFF;
        bytes_[offset + 1] = value >> 8;
    }
    // Little-endian, low byte first: 68 becomes 0x44, 0, 0, 0.
    void Put32(size_t offset, uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes_[offset + i] = (value >> (8 * i)) & 0xFF;
    }

    // Copies out a range; offset + length must stay within the buffer.
    std::vector<uint8_t> Slice(size_t offset, size_t length) const
    {
        return {bytes_.begin() + offset, bytes_.begin() + offset + length};
    }

private:
    std::vector<uint8_t> bytes_;

public:
    // Public so that each test can hand them straight to the decoder or to Execute.
    uint32_t inputLength;
    uint32_t outputLength;
};

// Stands in for the kernel side of SG_IO; counts how often it was asked.
struct FakeKernel {
    // Plays the ioctl: 0 means success, EINTR makes Execute retry, and any other errno value is
    // mapped to an error kind.
    std::function<int(sg_io_hdr_t&)> answer;
    int calls = 0;

    // The lambda captures this, so the FakeKernel must outlive every device made from it; calls is
    // counted before answer runs, so answer sees 1 on the first call.
    SgIoCall Call()
    {
        return [this](int, sg_io_hdr_t& header) {
            ++calls;
            return answer(header);
        };
    }
};

// Turns the enum into text so that gtest failures print a name; any value outside the cases gives
// "?".
std::string ErrorName(PassThroughError error)
{
    switch (error) {
    case PassThroughError::None: return "None";
    case PassThroughError::GeneralFailure: return "GeneralFailure";
    case PassThroughError::Refused: return "Refused";
    case PassThroughError::Timeout: return "Timeout";
    case PassThroughError::AccessDenied: return "AccessDenied";
    case PassThroughError::NoDevice: return "NoDevice";
    case PassThroughError::Rejected: return "Rejected";
    }
    return "?";
}

// ---- buffer -> sg_io_hdr ----------------------------------------------------

struct TranslationCase {
    const char* name;
    Request request;
    uint8_t cdbLength;
    // Expected dxfer_direction; a data-in flag with zero length still expects SG_DXFER_NONE.
    int direction;
    unsigned timeoutMs;
};

TEST(SgTranslation, BuildsTheHeaderForEachKindOfCommand)
{
    // Request fields in order: dataIn, dataLength, timeoutSeconds, senseLength, inputLength,
    // outputLength. For example "SPI read passing only the header in" sends 44 bytes in and takes
    // 324 = 68 + 256 out, while the page program needs 324 in.
    const TranslationCase cases[] = {
        {"restart, no data", {0, 0, 5, 0, 68, 68}, 16, SG_DXFER_NONE, 5000},
        {"data-in flag without data is no transfer", {1, 0, 5, 0, 68, 68}, 16, SG_DXFER_NONE, 5000},
        {"identify, 13 bytes in", {1, 13, 5, 0, 81, 81}, 16, SG_DXFER_FROM_DEV, 5000},
        {"SPI read passing only the header in", {1, 256, 5, 0, 44, 324}, 16, SG_DXFER_FROM_DEV, 5000},
        {"SPI page program", {0, 256, 5, 0, 324, 324}, 16, SG_DXFER_TO_DEV, 5000},
        {"area write with sense", {0, 512, 5, 24, 580, 580}, 16, SG_DXFER_TO_DEV, 5000},
        {"64 KiB LBA read with sense", {1, 65536, 5, 24, 44, 65604}, 16, SG_DXFER_FROM_DEV, 5000},
        {"card capacities, 10 s", {1, 40, 10, 0, 108, 108}, 16, SG_DXFER_FROM_DEV, 10000},
        {"slot operation, 50 s", {1, 1, 50, 0, 69, 69}, 16, SG_DXFER_FROM_DEV, 50000},
        {"no data, sense, output ends with the sense area", {0, 0, 5, 24, 44, 68}, 16, SG_DXFER_NONE, 5000},
        {"status command with a header-sized output", {0, 0, 5, 0, 44, 44}, 16, SG_DXFER_NONE, 5000},
        {"six-byte command block", {0, 0, 5, 0, 68, 68}, 6, SG_DXFER_NONE, 5000},
        {"time-out of 0 keeps the kernel default", {0, 0, 0, 0, 68, 68}, 16, SG_DXFER_NONE, 0},
        {"longest time-out stops short of never", {0, 0, UINT32_MAX, 0, 68, 68}, 16, SG_DXFER_NONE, UINT_MAX - 1},
    };
    for (const TranslationCase& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame(c.request);
        // Set after construction because the Frame constructor always writes 16.
        frame[pt::kCdbLength] = c.cdbLength;
        const auto request = DecodePassThroughRequest(frame.buffer(), frame.inputLength, frame.outputLength);
        ASSERT_TRUE(request.has_value());
        // The header's pointers are compared by address with the frame, so the command, data and
        // sense stay in the caller's buffer.
        const sg_io_hdr_t header = ToSgHeader(*request, frame.buffer());

        EXPECT_EQ(header.interface_id, 'S');
        EXPECT_EQ(header.dxfer_direction, c.direction);
        EXPECT_EQ(header.cmd_len, c.cdbLength);
        EXPECT_EQ(header.cmdp, frame.at(pt::kCdb));
        EXPECT_EQ(header.dxfer_len, c.request.dataLength);
        // With no data the pointer is null even when the data-in flag is set.
        EXPECT_EQ(header.dxferp, c.request.dataLength ? frame.at(kPassThroughDataOffset) : nullptr);
        EXPECT_EQ(header.timeout, c.timeoutMs);
        // Sense goes straight into the 24-byte area; the kernel writes no more than mx_sb_len.
        EXPECT_EQ(header.mx_sb_len, c.request.senseLength);
        EXPECT_EQ(header.sbp, c.request.senseLength ? frame.at(pt::kSense) : nullptr);
        // One flat buffer and default flags: no scatter list, no special modes.
        EXPECT_EQ(header.iovec_count, 0);
        EXPECT_EQ(header.flags, 0u);
    }
}

// ---- malformed requests ------------------------------------------------------

struct MalformedCase {
    const char* name;
    Request request;
    // Breaks one field after the Frame is built; nothing leaves the frame as built, so the Request
    // values themselves are the fault.
    std::function<void(Frame&)> spoil;
};

// Each case must fail both at decoding and in Execute, and Execute must report Rejected with no
// kernel call and the status byte left as the marker.
TEST(SgTranslation, MalformedRequestsAreRejectedWithoutReachingTheDevice)
{
    const auto nothing = [](Frame&) {};
    // Worked limits: a 13-byte read needs output 68 + 13 = 81, so 80 fails; 24 sense bytes need
    // output 44 + 24 = 68, so 67 fails; 65604 (68 + 65536) is the largest length, so 65605 fails.
    const MalformedCase cases[] = {
        {"header length not 44", {0, 0, 5, 0, 68, 68}, [](Frame& f) { f.Put16(pt::kLength, 40); }},
        {"more than 64 KiB of data", {1, 65537, 5, 0, 44, 65604}, nothing},
        {"data offset not 68", {1, 13, 5, 0, 81, 81}, [](Frame& f) { f.Put32(pt::kDataBufferOffset, 64); }},
        {"sense offset not 44", {0, 0, 5, 0, 68, 68}, [](Frame& f) { f.Put32(pt::kSenseInfoOffset, 40); }},
        {"command block of 5", {0, 0, 5, 0, 68, 68}, [](Frame& f) { f[pt::kCdbLength] = 5; }},
        {"command block of 17", {0, 0, 5, 0, 68, 68}, [](Frame& f) { f[pt::kCdbLength] = 17; }},
        {"command block of 0", {0, 0, 5, 0, 68, 68}, [](Frame& f) { f[pt::kCdbLength] = 0; }},
        {"sense longer than its area", {0, 0, 5, 25, 69, 69}, nothing},
        {"direction byte 2", {2, 13, 5, 0, 81, 81}, nothing},
        {"read output one byte short", {1, 13, 5, 0, 81, 80}, nothing},
        {"read output only the header", {1, 13, 5, 0, 44, 68}, nothing},
        {"write input one byte short", {0, 256, 5, 0, 323, 324}, nothing},
        {"write passing only the header in", {0, 256, 5, 0, 44, 324}, nothing},
        {"sense wanted, output ends inside the sense area", {0, 0, 5, 24, 68, 67}, nothing},
        {"input shorter than the header", {0, 0, 5, 0, 43, 68}, nothing},
        {"output shorter than the header", {0, 0, 5, 0, 68, 43}, nothing},
        {"input beyond the buffer", {0, 0, 5, 0, 65605, 68}, nothing},
        {"output beyond the buffer", {1, 65536, 5, 0, 44, 65605}, nothing},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame(c.request);
        c.spoil(frame);
        EXPECT_FALSE(DecodePassThroughRequest(frame.buffer(), frame.inputLength, frame.outputLength).has_value());

        // This kernel would always succeed, so any failure comes from validation alone.
        FakeKernel kernel{[](sg_io_hdr_t&) { return 0; }};
        // /dev/null only supplies a valid descriptor; the fake kernel replaces the ioctl.
        SgDevice device(::open("/dev/null", O_RDWR | O_CLOEXEC), kernel.Call());
        const PassThroughResult result = device.Execute(frame.buffer(), frame.inputLength, frame.outputLength);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(ErrorName(result.error), "Rejected");
        EXPECT_EQ(result.bytesReturned, 0u);
        EXPECT_EQ(kernel.calls, 0);
        // Rejection happens before any status is copied back.
        EXPECT_EQ(frame[pt::kScsiStatus], kUntouched);
    }
}

// ---- completed sg_io_hdr -> result -------------------------------------------

struct CompletionCase {
    const char* name;
    uint8_t status;
    uint16_t host;
    uint16_t driver;
    int direction;
    unsigned dxferLength;
    int resid;
    uint32_t outputLength;
    bool ok;
    PassThroughError error;
    uint32_t bytesReturned;
};

// Worked byte counts: bytesReturned is the output length capped at 68 plus the bytes actually
// read. Reading 13 with residue 11 gives 68 + 2 = 70; a residue above 13 gives 68; a negative
// residue counts as 0, giving 81; writes and no-data commands return 68, or 44 when the output is
// only 44. Error order: any time-out wins over check condition, no-connect and bad-target give
// NoDevice, check condition with no driver bits or only driver sense gives Refused, and every
// other non-good combination gives GeneralFailure.
TEST(SgTranslation, CompletionGivesSuccessOnlyWhenStatusHostAndDriverAreAllGood)
{
    using E = PassThroughError;
    const int in = SG_DXFER_FROM_DEV, out = SG_DXFER_TO_DEV, none = SG_DXFER_NONE;
    const CompletionCase cases[] = {
        {"read, all data", kGood, 0, 0, in, 13, 0, 81, true, E::None, 81},
        {"read, 11 bytes short", kGood, 0, 0, in, 13, 11, 81, true, E::None, 70},
        {"read, no data came: still the header", kGood, 0, 0, in, 13, 13, 81, true, E::None, 68},
        {"read of 64 KiB", kGood, 0, 0, in, 65536, 0, 65604, true, E::None, 65604},
        {"read, negative residue", kGood, 0, 0, in, 13, -5, 81, true, E::None, 81},
        {"read, residue beyond the length", kGood, 0, 0, in, 13, 40, 81, true, E::None, 68},
        {"write", kGood, 0, 0, out, 256, 0, 324, true, E::None, 68},
        {"write, residue ignored", kGood, 0, 0, out, 256, 100, 324, true, E::None, 68},
        {"no data", kGood, 0, 0, none, 0, 0, 68, true, E::None, 68},
        {"no data, header-sized output", kGood, 0, 0, none, 0, 0, 44, true, E::None, 44},
        {"check condition with sense", kCheckCondition, 0, kDriverSense, in, 13, 0, 81, false, E::Refused, 0},
        {"check condition alone", kCheckCondition, 0, 0, none, 0, 0, 68, false, E::Refused, 0},
        {"check condition, driver error", kCheckCondition, 0, kDriverError, none, 0, 0, 68, false, E::GeneralFailure, 0},
        {"check condition, host reset", kCheckCondition, kDidReset, kDriverSense, none, 0, 0, 68, false, E::GeneralFailure, 0},
        {"busy", kBusy, 0, 0, none, 0, 0, 68, false, E::GeneralFailure, 0},
        {"reservation conflict", kReservationConflict, 0, 0, out, 256, 0, 324, false, E::GeneralFailure, 0},
        {"condition met is not good", kConditionMet, 0, 0, none, 0, 0, 68, false, E::GeneralFailure, 0},
        {"host time-out", kGood, kDidTimeOut, 0, in, 13, 13, 81, false, E::Timeout, 0},
        {"host time-out with check condition", kCheckCondition, kDidTimeOut, kDriverSense, none, 0, 0, 68, false, E::Timeout, 0},
        {"driver time-out", kGood, 0, kDriverTimeout, out, 256, 0, 324, false, E::Timeout, 0},
        {"driver time-out with retry hint", kGood, 0, kSuggestRetry | kDriverTimeout, none, 0, 0, 68, false, E::Timeout, 0},
        {"host lost the device", kGood, kDidNoConnect, 0, in, 13, 13, 81, false, E::NoDevice, 0},
        {"host: bad target", kGood, kDidBadTarget, 0, none, 0, 0, 68, false, E::NoDevice, 0},
        {"host error", kGood, kDidError, 0, in, 13, 0, 81, false, E::GeneralFailure, 0},
        {"host reset", kGood, kDidReset, 0, none, 0, 0, 68, false, E::GeneralFailure, 0},
        {"host abort", kGood, kDidAbort, 0, none, 0, 0, 68, false, E::GeneralFailure, 0},
        {"driver error", kGood, 0, kDriverError, in, 13, 0, 81, false, E::GeneralFailure, 0},
        {"driver retry hint alone", kGood, 0, kSuggestRetry, none, 0, 0, 68, false, E::GeneralFailure, 0},
        {"driver sense with good status", kGood, 0, kDriverSense, none, 0, 0, 68, false, E::GeneralFailure, 0},
    };
    for (const CompletionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Default Request: the buffer content is irrelevant here except for the status byte.
        Frame frame(Request{});
        sg_io_hdr_t header{};
        header.interface_id = 'S';
        header.status = c.status;
        // masked_status is the status shifted right by one, kept consistent the way SG_IO reports
        // it; check condition 0x02 becomes 0x01.
        header.masked_status = (c.status >> 1) & 0x7F;
        header.host_status = c.host;
        header.driver_status = c.driver;
        header.dxfer_direction = c.direction;
        header.dxfer_len = c.dxferLength;
        header.resid = c.resid;

        // Only the completed header and the output length decide the result; there is no decoded
        // request here.
        const PassThroughResult result = FromSgHeader(header, frame.buffer(), c.outputLength);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(ErrorName(result.error), ErrorName(c.error));
        EXPECT_EQ(result.bytesReturned, c.bytesReturned);
        // The SCSI status is written back into the buffer in every case, failures included.
        EXPECT_EQ(frame[pt::kScsiStatus], c.status);
    }
}

// ---- the whole command on a device whose kernel side is faked ----------------

class SgDeviceTest : public testing::Test {
protected:
    // Each call opens a new descriptor wired to kernel_; EXPECT_GE records a failed open but does
    // not stop the test.
    std::unique_ptr<SgDevice> MakeDevice()
    {
        const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return std::make_unique<SgDevice>(fd, kernel_.Call());
    }

    // Lives as long as the test, so the device lambdas that capture it stay valid.
    FakeKernel kernel_;
};

TEST_F(SgDeviceTest, ReadReplyLandsAtTheDataOffset)
{
    // Thirteen bytes, matching the 13-byte read that the frame asks for.
    const std::vector<uint8_t> reply = {'F', 'Q', 'R', 'T', '1', 0, 0, 0x34, 0x12, 1, 2, 3, 4};
    kernel_.answer = [&](sg_io_hdr_t& header) {
        EXPECT_EQ(header.dxfer_direction, SG_DXFER_FROM_DEV);
        // The command block arrives unchanged through cmdp.
        EXPECT_EQ(static_cast<const uint8_t*>(header.cmdp)[1], 0x34);
        std::memcpy(header.dxferp, reply.data(), reply.size());
        header.resid = 0;
        return 0;
    };
    Frame frame({1, 13, 5, 0, 81, 81});
    auto device = MakeDevice();
    const PassThroughResult result = device->Execute(frame.buffer(), frame.inputLength, frame.outputLength);

    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.bytesReturned, 81u);
    EXPECT_EQ(frame.Slice(kPassThroughDataOffset, reply.size()), reply);
    // Offset 81 is just past the 13 data bytes; the kernel wrote no further, so the marker
    // remains.
    EXPECT_EQ(frame[kPassThroughDataOffset + reply.size()], kUntouched);
    EXPECT_EQ(frame[pt::kScsiStatus], kGood);
}

TEST_F(SgDeviceTest, RefusedCommandFailsAndLeavesItsSenseInTheSenseArea)
{
    // Thirty-two bytes, more than the 24-byte area, so the cap shows.
    std::vector<uint8_t> sense(32);
    for (size_t i = 0; i < sense.size(); ++i)
        sense[i] = static_cast<uint8_t>(0x70 + i);
    kernel_.answer = [&](sg_io_hdr_t& header) {
        // As the kernel does: at most mx_sb_len bytes of the device's sense.
        const size_t written = std::min<size_t>(sense.size(), header.mx_sb_len);
        std::memcpy(header.sbp, sense.data(), written);
        header.sb_len_wr = static_cast<unsigned char>(written);
        header.status = kCheckCondition;
        header.masked_status = kCheckCondition >> 1;
        header.driver_status = kDriverSense;
        return 0;
    };
    // A 512-byte write with 24 sense bytes: both lengths are 68 + 512 = 580.
    Frame frame({0, 512, 5, 24, 580, 580});
    auto device = MakeDevice();
    const PassThroughResult result = device->Execute(frame.buffer(), frame.inputLength, frame.outputLength);

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(ErrorName(result.error), "Refused");
    EXPECT_EQ(result.bytesReturned, 0u);
    EXPECT_EQ(frame[pt::kScsiStatus], kCheckCondition);
    // Only the first 24 sense bytes land, starting at pt::kSense.
    EXPECT_EQ(frame.Slice(pt::kSense, 24), std::vector<uint8_t>(sense.begin(), sense.begin() + 24));
    EXPECT_EQ(frame[kPassThroughDataOffset], kUntouched); // the data that went out is not overwritten
}

TEST_F(SgDeviceTest, InterruptedCallIsSentAgain)
{
    // calls is already 1, then 2, on the first two calls, which return EINTR; the third returns 0,
    // so Execute must loop until exactly three calls.
    kernel_.answer = [&](sg_io_hdr_t&) { return kernel_.calls < 3 ? EINTR : 0; };
    Frame frame({0, 0, 5, 0, 68, 68});
    auto device = MakeDevice();
    const PassThroughResult result = device->Execute(frame.buffer(), frame.inputLength, frame.outputLength);

    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.bytesReturned, 68u);
    EXPECT_EQ(kernel_.calls, 3);
}

// Maps the errno of a failed ioctl: ENODEV and ENXIO give NoDevice, EPERM and EACCES give
// AccessDenied, and the rest listed give GeneralFailure.
TEST_F(SgDeviceTest, FailedIoctlMapsToAnErrorKind)
{
    const struct {
        int number;
        const char* error;
    } cases[] = {
        {ENODEV, "NoDevice"},          {ENXIO, "NoDevice"},           {EPERM, "AccessDenied"},
        {EACCES, "AccessDenied"},      {EIO, "GeneralFailure"},       {ENOTTY, "GeneralFailure"},
        {ENOMEM, "GeneralFailure"},    {EINVAL, "GeneralFailure"},    {EBUSY, "GeneralFailure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.number));
        // Captures c by reference; this is valid because the device is used within the same
        // iteration.
        kernel_.answer = [&](sg_io_hdr_t&) { return c.number; };
        Frame frame({1, 13, 5, 0, 81, 81});
        auto device = MakeDevice();
        const PassThroughResult result = device->Execute(frame.buffer(), frame.inputLength, frame.outputLength);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(ErrorName(result.error), c.error);
        EXPECT_EQ(result.bytesReturned, 0u);
        // A failed ioctl leaves the status byte as the marker: nothing is copied back.
        EXPECT_EQ(frame[pt::kScsiStatus], kUntouched);
    }
}

// ---- real nodes ---------------------------------------------------------------

std::set<int> OpenDescriptors()
{
    // Collects the numeric names under /proc/self/fd; the iterator's own descriptor appears in
    // that list.
    std::set<int> listed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        listed.insert(std::stoi(entry.path().filename().string()));
    // The listing's own descriptor is closed by now.
    std::set<int> open;
    // Keeps only numbers that fcntl still accepts, which drops the iterator's descriptor that has
    // since been closed.
    std::ranges::copy_if(listed, std::inserter(open, open.end()), [](int fd) { return ::fcntl(fd, F_GETFD) != -1; });
    return open;
}

// Opening must add exactly one descriptor, read-write, non-blocking and close-on-exec, and
// destroying the device must close it.
TEST(SgNode, OpensReadWriteNonBlockingAndCloseOnExec)
{
    const std::set<int> before = OpenDescriptors();
    // Seeded with a non-None value so that the test proves OpenSgNode writes the error.
    PassThroughError error = PassThroughError::GeneralFailure;
    auto device = OpenSgNode("/dev/null", &error);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(ErrorName(error), "None");

    std::vector<int> added;
    std::ranges::set_difference(OpenDescriptors(), before, std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);
    // The single new descriptor is taken as the device's own.
    const int fd = added.front();
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    device.reset();
    // After reset, F_GETFD fails with EBADF, so the device closed its descriptor.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(SgNode, NodeWithoutSgIoFailsTheCommand)
{
    // /dev/null has no SG_IO: the real ioctl fails and the command with it.
    PassThroughError error = PassThroughError::GeneralFailure;
    auto device = OpenSgNode("/dev/null", &error);
    ASSERT_NE(device, nullptr);
    Frame frame({1, 13, 5, 0, 81, 81});
    const PassThroughResult result = device->Execute(frame.buffer(), frame.inputLength, frame.outputLength);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(ErrorName(result.error), "GeneralFailure");
    EXPECT_EQ(result.bytesReturned, 0u);
    // The real ioctl fails before completion, so the status byte keeps its marker.
    EXPECT_EQ(frame[pt::kScsiStatus], kUntouched);
}

TEST(SgNode, MissingNodeIsNoDevice)
{
    // Seeded with None so that only a real write of NoDevice passes.
    PassThroughError error = PassThroughError::None;
    EXPECT_EQ(OpenSgNode("/dev/zelpro-no-such-node", &error), nullptr);
    EXPECT_EQ(ErrorName(error), "NoDevice");
}

TEST(SgNode, NodeWithoutRightsIsAccessDenied)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The directory must be searchable by another user so that the refusal comes from the file's
    // own mode.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString node = dir.filePath(QStringLiteral("sg9"));
    QFile file(node);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Owner-only rights on an empty regular file that stands for the node.
    ASSERT_EQ(::chmod(QFile::encodeName(node).constData(), 0600), 0);

    // Root opens anything; an unprivileged child shows the refusal.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As root, the child first switches to another group and user id and exits with 2 if that
        // fails; the child's exit status carries the result, 0 meaning refused with AccessDenied
        // and 1 anything else.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        PassThroughError error = PassThroughError::None;
        const bool denied = OpenSgNode(QFile::encodeName(node).toStdString(), &error) == nullptr
            && error == PassThroughError::AccessDenied;
        ::_exit(denied ? 0 : 1);
    }
    int status = 0;
    // The parent waits for that child and requires a normal exit with code 0.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- port keys and the node table ---------------------------------------------

TEST(PortKey, ParsesOnlyTheTwoWindowsForms)
{
    // The prefix matches without regard to case; the number spans the full uint32 range, so
    // 4294967295 parses and 4294967296 does not; an empty number, a leading zero, a sign, spaces
    // or trailing characters all fail, as do other prefixes and Linux paths.
    const struct {
        const char* text;
        std::optional<StorageKey> key;
    } cases[] = {
        {R"(\\.\PhysicalDrive3)", StorageKey{InterfaceClass::Disk, 3}},
        {R"(\\.\PhysicalDrive0)", StorageKey{InterfaceClass::Disk, 0}},
        {R"(\\.\CDROM1)", StorageKey{InterfaceClass::CdRom, 1}},
        {R"(\\.\physicaldrive12)", StorageKey{InterfaceClass::Disk, 12}},
        {R"(\\.\CdRom4294967295)", StorageKey{InterfaceClass::CdRom, 4294967295u}},
        {R"(\\.\CDROM4294967296)", std::nullopt},
        {R"(\\.\PhysicalDrive)", std::nullopt},
        {R"(\\.\PhysicalDrive03)", std::nullopt},
        {R"(\\.\PhysicalDrive-1)", std::nullopt},
        {R"(\\.\PhysicalDrive+1)", std::nullopt},
        {R"(\\.\PhysicalDrive 3)", std::nullopt},
        {R"(\\.\PhysicalDrive3 )", std::nullopt},
        {R"(\\.\PhysicalDrive3\)", std::nullopt},
        {R"(\\.\Harddisk3)", std::nullopt},
        {R"(PhysicalDrive3)", std::nullopt},
        {"/dev/sg3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseStoragePortKey(QString::fromLatin1(c.text)), c.key);
    }
    // Digits beyond Latin-1 are not digits here.
    EXPECT_EQ(ParseStoragePortKey(QString::fromLatin1(R"(\\.\CDROM)") + QChar(0x0663)), std::nullopt);
}

// Builds a throwaway sys tree and an empty dev directory; no node file under dev_ exists unless a
// test creates one.
class ScsiNodeTableTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        sys_ = std::filesystem::path(dir_.path().toStdString()) / "sys";
        dev_ = std::filesystem::path(dir_.path().toStdString()) / "dev";
        // dev_ stays empty, so nodes such as sg2 resolve but cannot be opened.
        std::filesystem::create_directories(dev_);
        // sdb has an sg node; sr0 (sg driver not bound) has none.
        std::filesystem::create_directories(sys_ / "block/sdb/device/scsi_generic/sg2");
        std::filesystem::create_directories(sys_ / "block/sr0/device");
    }

    QTemporaryDir dir_;
    std::filesystem::path sys_;
    std::filesystem::path dev_;
};

// Resolve parses the key, finds the registered node, and for sdb swaps in the scsi_generic entry
// found under sys_, giving dev_/sg2. sr0 has no such entry and sg7 is registered directly, so both
// come back as registered. The key matches in any case, while PhysicalDrive03 fails to parse.
TEST_F(ScsiNodeTableTest, ResolvesRegisteredKeysPreferringTheSgNode)
{
    ScsiNodeTable table(sys_, dev_);
    table.Register({InterfaceClass::Disk, 3}, dev_ / "sdb");
    table.Register({InterfaceClass::CdRom, 1}, dev_ / "sr0");
    table.Register({InterfaceClass::Disk, 4}, dev_ / "sg7");
    table.Register({InterfaceClass::Disk, 5}, "/elsewhere/sdc");

    const struct {
        const char* key;
        std::optional<std::filesystem::path> node;
    } cases[] = {
        {R"(\\.\PhysicalDrive3)", dev_ / "sg2"},
        {R"(\\.\PHYSICALDRIVE3)", dev_ / "sg2"},
        {R"(\\.\CDROM1)", dev_ / "sr0"},
        {R"(\\.\PhysicalDrive4)", dev_ / "sg7"},
        {R"(\\.\PhysicalDrive5)", std::filesystem::path("/elsewhere/sdc")},
        {R"(\\.\CDROM3)", std::nullopt},
        {R"(\\.\PhysicalDrive1)", std::nullopt},
        {R"(\\.\PhysicalDrive03)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(table.Resolve(QString::fromLatin1(c.key)), c.node);
    }
}

// Registering the same key again replaces the path, and Unregister makes Resolve return nothing.
TEST_F(ScsiNodeTableTest, ReRegisteringReplacesAndUnregisteringForgets)
{
    ScsiNodeTable table(sys_, dev_);
    const QString key = QString::fromLatin1(R"(\\.\PhysicalDrive3)");
    table.Register({InterfaceClass::Disk, 3}, dev_ / "sdb");
    table.Register({InterfaceClass::Disk, 3}, dev_ / "sdc");
    EXPECT_EQ(table.Resolve(key), dev_ / "sdc");
    table.Unregister({InterfaceClass::Disk, 3});
    EXPECT_EQ(table.Resolve(key), std::nullopt);
}

// Open resolves the key and then opens the node: an unregistered key, unparseable text and a
// resolved but missing sg2 all give NoDevice, and /dev/null opens.
TEST_F(ScsiNodeTableTest, PassThroughOpensOnlyRegisteredNodesThatExist)
{
    auto table = std::make_shared<ScsiNodeTable>(sys_, dev_);
    table->Register({InterfaceClass::Disk, 3}, dev_ / "sdb"); // resolves to a missing sg2
    table->Register({InterfaceClass::Disk, 4}, "/dev/null");
    LinuxScsiPassThrough passThrough(table);

    const struct {
        const char* key;
        const char* error;
    } cases[] = {
        {R"(\\.\PhysicalDrive3)", "NoDevice"},
        {R"(\\.\PhysicalDrive9)", "NoDevice"},
        {"not a key", "NoDevice"},
        {R"(\\.\PhysicalDrive4)", "None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Seeded with Rejected so that each case must overwrite it.
        PassThroughError error = PassThroughError::Rejected;
        const auto device = passThrough.Open(QString::fromLatin1(c.key), &error);
        EXPECT_EQ(ErrorName(error), c.error);
        // A device comes back exactly when the error is None.
        EXPECT_EQ(device != nullptr, std::string(c.error) == "None");
    }
}

} // namespace
