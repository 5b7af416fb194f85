// The vendor command frame and the command set: every operation's buffers byte by
// byte against a table, the retry rules and their bounds, short returns, chunking,
// progress and aborts, the reply decoding, and the whole set against emulated chips.

#include "engine/device/device_channel.h"

#include "platform/byte_order.h"
#include "platform/sim/sim_platform.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <numeric>

using namespace zelpro;
using namespace zelpro::platform;
using namespace std::chrono_literals;

namespace {

// Every channel in these tests opens this path, and the table test checks that each open used it.
const QString kPath = QStringLiteral("\\\\.\\PhysicalDrive3");

// ---- a recording pass-through --------------------------------------------------

struct SentCommand {
    // A copy of the pass-through buffer as Execute received it, taken before the fake reply's data
    // is copied in. The 65,604 bytes are 68 header and sense bytes plus 65,536 data bytes.
    std::vector<uint8_t> buffer; // the whole 65,604 bytes as sent
    // The lengths the channel passed to Execute. Output is always the room for 68 + length bytes
    // coming back; input is what the device is handed, which for some reads is only the 44-byte
    // header.
    uint32_t input = 0;
    uint32_t output = 0;
    // Sub is CDB byte 1, the command's sub-code. Be24At reads a big-endian 24-bit field at a CDB
    // index; the SPI transfers keep their address at index 4.
    uint8_t Sub() const { return buffer[pt::kCdb + 1]; }
    uint32_t Be24At(size_t cdbIndex) const { return ReadBe24(buffer, pt::kCdb + cdbIndex); }
    // The data area starts at kPassThroughDataOffset, which the header checks expect to be 68.
    std::span<const uint8_t> Data(size_t length) const
    {
        return std::span<const uint8_t>(buffer).subspan(kPassThroughDataOffset, length);
    }
};

struct FakeReply {
    bool ok = true;
    // With no value, Execute reports the whole output length as returned; a smaller value makes a
    // short return.
    std::optional<uint32_t> bytesReturned; // default: the whole output length
    PassThroughError error = PassThroughError::None;
    std::vector<uint8_t> data;             // copied to offset 68
};

// A failed send: ok is false, no bytes are returned, and `error` is left for the channel to treat
// as worth a retry or not.
FakeReply Failure(PassThroughError error)
{
    return FakeReply{false, 0, error, {}};
}

class RecordingPassThrough : public ScsiPassThrough {
public:
    // Counts and records each open. With openFails set it reports NoDevice and returns no device,
    // so nothing can be sent.
    std::unique_ptr<ScsiDevice> Open(const QString& devicePath, PassThroughError* error) override
    {
        ++opens;
        openedPaths.push_back(devicePath);
        if (openFails) {
            *error = PassThroughError::NoDevice;
            return nullptr;
        }
        return std::make_unique<Device>(*this);
    }

    // Replies in order; then `responder` when set, else a plain success with zero data.
    std::deque<FakeReply> replies;
    // Asked only once `replies` is empty; it sees the command that was just recorded.
    std::function<FakeReply(const SentCommand&)> responder;
    bool openFails = false;
    int opens = 0;
    std::vector<QString> openedPaths;
    // Every command in send order, across all devices this pass-through opened.
    std::vector<SentCommand> sent;

private:
    class Device : public ScsiDevice {
    public:
        explicit Device(RecordingPassThrough& owner) : owner_(owner) {}
        // Records the buffer, takes the next queued reply or else asks the responder, copies the
        // reply data into the data area, and returns ok, the byte count and the error. A failed
        // reply always reports zero bytes, whatever bytesReturned holds.
        PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength) override
        {
            owner_.sent.push_back({std::vector<uint8_t>(buffer.begin(), buffer.end()), inputLength, outputLength});
            FakeReply reply;
            if (!owner_.replies.empty()) {
                reply = owner_.replies.front();
                owner_.replies.pop_front();
            } else if (owner_.responder) {
                reply = owner_.responder(owner_.sent.back());
            }
            // Reply data is copied even when the reply fails or reports a short count.
            std::copy(reply.data.begin(), reply.data.end(), buffer.begin() + kPassThroughDataOffset);
            return {reply.ok, reply.ok ? reply.bytesReturned.value_or(outputLength) : 0, reply.error};
        }

    private:
        RecordingPassThrough& owner_;
    };
};

class RecordingProgress : public ProgressSink {
public:
    // Keeps each progress text with its row and column, so tests can compare the whole sequence.
    void ShowProgress(int row, int column, const QString& text) override
    {
        shown.push_back({row, column, text});
    }
    struct Shown {
        int row;
        int column;
        QString text;
        bool operator==(const Shown&) const = default;
    };
    std::vector<Shown> shown;
};

// The fixture's channel reports progress and watches both abort flags; tests that need a plain
// channel build their own.
class ChannelTest : public ::testing::Test {
protected:
    RecordingPassThrough passThrough_;
    ManualClock clock_;
    RecordingProgress progress_;
    std::atomic<bool> runAbort_{false};
    std::atomic<bool> portAbort_{false};
    // The channel is built from the members declared above it, which are constructed first in
    // declaration order.
    DeviceChannel channel_{passThrough_, clock_, kPath, &progress_, AbortFlags{&runAbort_, &portAbort_}};

    // Bytes that differ from their neighbours, i*7+3 truncated to a byte, so a shifted or
    // misplaced chunk shows up. For example, byte 0 is 3, byte 1 is 10 and byte 37 is 6.
    std::vector<uint8_t> Pattern(size_t length)
    {
        std::vector<uint8_t> bytes(length);
        for (size_t i = 0; i < length; ++i)
            bytes[i] = uint8_t(i * 7 + 3);
        return bytes;
    }
};

// ---- (1) every operation's buffers against a table ---------------------------

enum class Dir { None, Out, In };

// One expected command. Opcode and sub-code are CDB bytes 0 and 1 and args fill from byte 2;
// length is the data transfer length, timeout is the header's timeout field and sense is the
// header's sense length byte.
struct Expected {
    uint8_t opcode;
    uint8_t sub;
    std::vector<uint8_t> args; // CDB bytes from 2 on; the rest up to 11 are 0
    Dir direction = Dir::None;
    uint32_t length = 0;
    uint32_t timeout = 5;
    uint8_t sense = 0;
    bool headerOnlyIn = false; // 44 bytes in instead of 68 + length
};

// A table row: setup adjusts the channel's family and limits, run performs one operation, and
// expected lists the first commands it must send.
struct OperationRow {
    const char* name;
    std::function<void(DeviceChannel&)> setup;
    std::function<bool(DeviceChannel&)> run;
    std::vector<Expected> expected; // the first commands, in order
    size_t total = 0;               // all commands sent, when more than those listed
};

// A sub-code 0x05 command with a slot and a value in CDB bytes 2 and 3, the form SetSpiOpcode
// sends (see its row). Several operations send these first, through the family's opcode.
Expected Set(uint8_t opcode, uint8_t slot, uint8_t value)
{
    return {opcode, 0x05, {slot, value}};
}

const std::vector<uint8_t> kData300(300, 0x5A);
const std::vector<uint8_t> kData600(600, 0xA5);
const std::vector<uint8_t> kWord{1, 2, 3, 4};

// Leaves the channel as constructed: base family, opcode 0x17, and the default chunk and transfer
// limits, which the rows show as 256-byte SPI chunks and 512-byte device memory pieces.
void Base(DeviceChannel&) {}

std::vector<OperationRow> OperationRows()
{
    // Sets family, opcode and generation. Only the opcode's low byte reaches CDB byte 0, so 0x1C5
    // sends 0xC5.
    const auto family = [](ChipFamily f, int opcode = 0x17, bool secondGeneration = false) {
        return [=](DeviceChannel& c) {
            c.family = f;
            c.opcode = opcode;
            c.secondGeneration = secondGeneration;
        };
    };
    // In SPI transfers, CDB bytes 2-3 hold the length minus one (big-endian) and bytes 4-6 the
    // 24-bit address. So 300 bytes at 256 per chunk give 0x00FF at address 0 and again at 0x100,
    // both as full 256-byte commands.
    std::vector<OperationRow> rows = {
        {"WriteSpiFlash, base family, 300 bytes in two chunks", Base,
         [](DeviceChannel& c) { return c.WriteSpiFlash(kData300, -1); },
         {{0x17, 0x00, {0x00, 0xFF, 0x00, 0x00, 0x00}, Dir::Out, 256},
          {0x17, 0x00, {0x00, 0xFF, 0x00, 0x01, 0x00}, Dir::Out, 256}}},
        {"WriteSpiFlash, bridge family with its firmware opcode: pre-steps first", family(ChipFamily::Bridge2208, 0x1C5),
         [](DeviceChannel& c) { return c.WriteSpiFlash(std::span(kData300).first(16), -1); },
         {Set(0xC5, 0, 0x02), Set(0xC5, 3, 0x06), Set(0xC5, 4, 1),
          {0xC5, 0x00, {0x00, 0xFF, 0x00, 0x00, 0x00}, Dir::Out, 256}}},
        {"ReadSpiFlashImage, one 40960-byte chunk", [](DeviceChannel& c) { c.spiChunk = 40960; },
         [](DeviceChannel& c) {
             // A 40960-byte chunk covers the whole image, so one read goes out with length field
             // 0x9FFF (40959); these SPI reads hand the device only the 44-byte header.
             std::vector<uint8_t> image;
             return c.ReadSpiFlashImage(image);
         },
         {{0x17, 0x01, {0x9F, 0xFF, 0x00, 0x00, 0x00, 0x00}, Dir::In, 40960, 5, 0, true}}},
        {"ReadSpiFlashImage keeps 0x17 after the firmware's opcode was read",
         [](DeviceChannel& c) {
             // With firmware opcode 0x42, one set of slot 1 to 0x03 goes out through 0x42, yet the
             // reads keep 0x17. 40960 bytes in 256-byte chunks make 160 reads plus that one set.
             c.family = ChipFamily::FlashCard;
             c.opcode = 0x42;
             c.spiChunk = 256;
         },
         [](DeviceChannel& c) {
             std::vector<uint8_t> image;
             return c.ReadSpiFlashImage(image);
         },
         {Set(0x42, 1, 0x03), {0x17, 0x01, {0x00, 0xFF, 0x00, 0x00, 0x00, 0x00}, Dir::In, 256, 5, 0, true},
          {0x17, 0x01, {0x00, 0xFF, 0x00, 0x01, 0x00, 0x00}, Dir::In, 256, 5, 0, true}},
         1 + 160},
        {"ReadSpiData, 3 bytes, mode 1", Base,
         [](DeviceChannel& c) {
             // Three bytes in mode 1: length field 2 and the mode in CDB byte 7.
             std::array<uint8_t, 3> id{};
             return c.ReadSpiData(1, id);
         },
         {{0x17, 0x01, {0x00, 0x02, 0x00, 0x00, 0x00, 0x01}, Dir::In, 3, 5, 0, true}}},
        {"ReadSpiData in pieces of the maximum transfer", [](DeviceChannel& c) { c.maxTransfer = 1024; },
         [](DeviceChannel& c) {
             // 1500 bytes with a 1024-byte limit: 1024 at address 0 (field 0x03FF), then 476 at
             // 0x400 (field 0x01DB).
             std::vector<uint8_t> out(1500);
             return c.ReadSpiData(0, out);
         },
         {{0x17, 0x01, {0x03, 0xFF, 0x00, 0x00, 0x00, 0x00}, Dir::In, 1024, 5, 0, true},
          {0x17, 0x01, {0x01, 0xDB, 0x00, 0x04, 0x00, 0x00}, Dir::In, 476, 5, 0, true}}},
        {"ReadSpiStatus, card family", family(ChipFamily::FlashCard),
         [](DeviceChannel& c) { return c.ReadSpiStatus(); },
         {Set(0x17, 1, 0x05), {0x17, 0x01, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, Dir::In, 1, 5, 0, true}}},
        {"ClearSpiProtection, bridge family", family(ChipFamily::Bridge2208),
         [](DeviceChannel& c) { return c.ClearSpiProtection(); },
         {Set(0x17, 0, 0x01), Set(0x17, 3, 0x06), Set(0x17, 4, 1), {0x17, 0x00, {}, Dir::Out, 1},
          Set(0x17, 1, 0x01), {0x17, 0x01, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, Dir::In, 1, 5, 0, true},
          // then ReadSpiShortId: the zero id falls back to 0xAB
          Set(0x17, 1, 0x90), {0x17, 0x01, {0x00, 0x01, 0x00, 0x00, 0x00, 0x02}, Dir::In, 2, 5, 0, true},
          Set(0x17, 1, 0xAB), {0x17, 0x01, {0x00, 0x01, 0x00, 0x00, 0x00, 0x02}, Dir::In, 2, 5, 0, true}}},
        {"ClearSpiProtection, base family: no pre-steps", Base,
         [](DeviceChannel& c) { return c.ClearSpiProtection(); },
         {{0x17, 0x00, {}, Dir::Out, 1}, {0x17, 0x01, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, Dir::In, 1, 5, 0, true},
          Set(0x17, 1, 0x90)},
         6},
        {"EraseSpiChip, card family", family(ChipFamily::FlashCard),
         [](DeviceChannel& c) { return c.EraseSpiChip(); },
         {Set(0x17, 0, 0xC7), Set(0x17, 3, 0x06), Set(0x17, 4, 1), {0x17, 0x02, {}}}},
        {"SetSpiOpcode", Base, [](DeviceChannel& c) { return c.SetSpiOpcode(3, 0x06); }, {Set(0x17, 3, 0x06)}},
        {"QueryDeviceFlag", Base, [](DeviceChannel& c) { return c.QueryDeviceFlag(); },
         {{0x17, 0x06, {}, Dir::In, 1}}},
        {"ReadSpiShortId", Base, [](DeviceChannel& c) { return c.ReadSpiShortId(); },
         {Set(0x17, 1, 0x90), {0x17, 0x01, {0x00, 0x01, 0x00, 0x00, 0x00, 0x02}, Dir::In, 2, 5, 0, true},
          Set(0x17, 1, 0xAB), {0x17, 0x01, {0x00, 0x01, 0x00, 0x00, 0x00, 0x02}, Dir::In, 2, 5, 0, true}}},
        {"WriteDeviceMemory", Base, [](DeviceChannel& c) { return c.WriteDeviceMemory(0x3022C, kWord); },
         {{0x17, 0x20, {0x00, 0x04, 0x00, 0x03, 0x02, 0x2C}, Dir::Out, 4}}},
        {"ReadDeviceMemory in pieces of 512", Base,
         [](DeviceChannel& c) {
             // 600 bytes in 512-byte pieces: 0x0200 bytes at 0x30000, then 0x58 = 88 at 0x30200.
             // Device memory length fields hold the count itself, not the count minus one, and the
             // address is 32-bit in CDB bytes 4-7.
             std::vector<uint8_t> out(600);
             return c.ReadDeviceMemory(0x30000, out);
         },
         {{0x17, 0x21, {0x02, 0x00, 0x00, 0x03, 0x00, 0x00}, Dir::In, 512},
          {0x17, 0x21, {0x00, 0x58, 0x00, 0x03, 0x02, 0x00}, Dir::In, 88}}},
        {"WriteParameterWords, second-generation bridge", family(ChipFamily::Bridge2208, 0x17, true),
         [](DeviceChannel& c) { return c.WriteParameterWords(2, kWord, true); },
         {{0x17, 0x20, {0x00, 0x04, 0x00, 0x03, 0x02, 0x2C}, Dir::Out, 4}}},
        {"ReadParameterWord, card family", family(ChipFamily::FlashCard),
         [](DeviceChannel& c) {
             // Word 0 of the card family lands at 0x306D4, four bytes below the 0x306D8 that the
             // address table gives for word 1.
             std::array<uint8_t, 4> word{};
             return c.ReadParameterWord(0, word, true);
         },
         {{0x17, 0x21, {0x00, 0x04, 0x00, 0x03, 0x06, 0xD4}, Dir::In, 4}}},
        {"SendRestart", Base, [](DeviceChannel& c) { return c.SendRestart(); }, {{0x17, 0x30, {0x00, 0x01}}}},
        {"ReadUsbLinkStatus", Base,
         [](DeviceChannel& c) {
             QString link, speed;
             return c.ReadUsbLinkStatus(link, speed);
         },
         {{0x17, 0x31, {}, Dir::In, 2}}},
        {"SendRestartAfterParams", Base, [](DeviceChannel& c) { return c.SendRestartAfterParams(); },
         {{0x17, 0x33, {0x01}}}},
        {"IdentifyChip", Base,
         [](DeviceChannel& c) {
             // The 13-byte identify reply is decoded as in the DecodeIdentify table below.
             ChipIdentity identity;
             return c.IdentifyChip(identity);
         },
         {{0x17, 0x34, {}, Dir::In, 13}}},
        {"ReadWordValue", Base,
         [](DeviceChannel& c) {
             int16_t value = 0;
             return c.ReadWordValue(value);
         },
         {{0x17, 0x36, {}, Dir::In, 2}}},
        {"WriteWordValue", Base, [](DeviceChannel& c) { return c.WriteWordValue(0x1234); },
         {{0x17, 0x37, {0x12, 0x34}, Dir::In, 1}}},
        {"BootloaderStep2", Base, [](DeviceChannel& c) { return c.BootloaderStep2(); },
         {{0x17, 0x40, {}, Dir::In, 1}}},
        {"BootloaderStep1", Base, [](DeviceChannel& c) { return c.BootloaderStep1(); },
         {{0x17, 0x41, {}, Dir::In, 1}}},
        {"WriteAreaSectors from sector 128 of slot 2", family(ChipFamily::FlashCard),
         [](DeviceChannel& c) { return c.WriteAreaSectors(kData600, 2, -1, 0, 100, 128); },
         {{0x17, 0x42, {0x02, 0x00, 0x00, 0x00, 0x80, 0x02}, Dir::Out, 512, 5, 24},
          {0x17, 0x42, {0x02, 0x00, 0x00, 0x00, 0x81, 0x02}, Dir::Out, 512, 5, 24}}},
        {"ReadAreaSectors of slot 1: 80 sectors", family(ChipFamily::FlashCard),
         [](DeviceChannel& c) {
             // Area reads go sector by sector: length 0x0200 in CDB bytes 2-3, the sector number
             // in 4-6 and the slot in 7, 80 commands in all.
             std::vector<uint8_t> area;
             return c.ReadAreaSectors(area, 1);
         },
         {{0x17, 0x43, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, Dir::In, 512, 5, 0, true},
          {0x17, 0x43, {0x02, 0x00, 0x00, 0x00, 0x01, 0x01}, Dir::In, 512, 5, 0, true}},
         80},
        {"QuerySlotState", Base, [](DeviceChannel& c) { return c.QuerySlotState(3) != 0; },
         {{0x17, 0x44, {0x03}, Dir::In, 1}}},
        {"RunSlotOperation: 50 s", Base, [](DeviceChannel& c) { return c.RunSlotOperation(1) != 0; },
         {{0x17, 0x46, {0x01}, Dir::In, 1, 50}}},
        {"ReadCardCapacities: 10 s", Base,
         [](DeviceChannel& c) {
             // The capacity query gets a 10-second timeout and a 40-byte reply of four 10-byte
             // slot records (see CardReply).
             uint64_t bytes = 0;
             return c.ReadCardCapacities(bytes, false);
         },
         {{0x17, 0x47, {}, Dir::In, 40, 10}}},
        {"LBA write", family(ChipFamily::FlashCard),
         [](DeviceChannel& c) { return c.WriteLbaBlocks(0x01020304, std::vector<uint8_t>(1024, 1)); },
         {{0x17, 0x48, {0x2A, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x02}, Dir::Out, 1024, 5, 24}}},
        {"LBA read", family(ChipFamily::FlashCard),
         [](DeviceChannel& c) {
             // 65536 bytes are 128 blocks of 512. The block count 0x80 sits in CDB bytes 9-10,
             // after the 32-bit LBA in bytes 4-7, and the sense length is 24.
             std::vector<uint8_t> out(65536);
             return c.ReadLbaBlocks(5, out);
         },
         {{0x17, 0x49, {0x28, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x80}, Dir::In, 65536, 5, 24, true}}},
        {"EraseSlot, card family", family(ChipFamily::FlashCard),
         [](DeviceChannel& c) { return c.EraseSlot(2, 0x00ABCDEF); },
         {{0x17, 0x4A, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD, 0xEF}}}},
        {"EraseSlot on a bridge sends nothing", family(ChipFamily::Bridge2208),
         [](DeviceChannel& c) { return c.EraseSlot(2, 100); }, {}},
    };
    return rows;
}

// Checks a recorded buffer field by field against one Expected: the 12 header bytes, transfer
// length, timeout, data offset 68, sense offset 44, the 16-byte CDB, a zero sense area, and the
// two Execute lengths.
void ExpectBuffer(const SentCommand& sent, const Expected& e, const std::string& where)
{
    SCOPED_TRACE(where);
    const std::vector<uint8_t>& b = sent.buffer;
    ASSERT_EQ(b.size(), kPassThroughBufferSize);
    // Header: Length 44, status/path/target/lun 0, CdbLength 16, sense, DataIn, padding 0.
    const std::vector<uint8_t> header(b.begin(), b.begin() + 12);
    const std::vector<uint8_t> wantHeader{44, 0, 0, 0, 0, 0, 16, e.sense, uint8_t(e.direction == Dir::In), 0, 0, 0};
    EXPECT_EQ(header, wantHeader);
    EXPECT_EQ(ReadLe32(b, 12), e.length);
    EXPECT_EQ(ReadLe32(b, 16), e.timeout);
    EXPECT_EQ(ReadLe32(b, 20), 68u);
    EXPECT_EQ(ReadLe32(b, 24), 44u);
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = e.opcode;
    cdb[1] = e.sub;
    std::copy(e.args.begin(), e.args.end(), cdb.begin() + 2);
    // Every command carries these four characters in CDB bytes 12-15.
    cdb[12] = 'v';
    cdb[13] = 'x';
    cdb[14] = 'o';
    cdb[15] = 'p';
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 28, b.begin() + 44), cdb);
    EXPECT_TRUE(std::all_of(b.begin() + 44, b.begin() + 68, [](uint8_t v) { return v == 0; })) << "sense area";
    EXPECT_EQ(sent.output, 68 + e.length);
    // Reads marked headerOnlyIn hand the device only the 44-byte header, while every command
    // leaves room for 68 + length bytes to come back.
    EXPECT_EQ(sent.input, e.headerOnlyIn ? 44 : 68 + e.length);
    if (e.direction != Dir::Out) { // nothing of an earlier command leaks into the data area
        EXPECT_TRUE(std::all_of(b.begin() + 68, b.end(), [](uint8_t v) { return v == 0; })) << "data area";
    }
}

// Each row gets a fresh pass-through with no replies queued, so every command succeeds with zero
// data. The zero ids this produces drive fallbacks such as ReadSpiShortId's second try. When a row
// sets total, only its listed first commands are compared.
TEST_F(ChannelTest, EveryOperationSendsTheCommandBlocksOfTheTable)
{
    for (const OperationRow& row : OperationRows()) {
        SCOPED_TRACE(row.name);
        RecordingPassThrough passThrough;
        DeviceChannel channel(passThrough, clock_, kPath);
        row.setup(channel);
        row.run(channel);
        EXPECT_EQ(passThrough.sent.size(), row.total != 0 ? row.total : row.expected.size());
        for (size_t i = 0; i < std::min(row.expected.size(), passThrough.sent.size()); ++i)
            ExpectBuffer(passThrough.sent[i], row.expected[i], "command " + std::to_string(i));
        for (const QString& path : passThrough.openedPaths)
            EXPECT_EQ(path, kPath);
    }
}

// With the open refused, every operation returns false before sending anything. This includes the
// bridge EraseSlot, which sends nothing even when the open works.
TEST_F(ChannelTest, OpenFailureSendsNothingAndFails)
{
    for (const OperationRow& row : OperationRows()) {
        SCOPED_TRACE(row.name);
        RecordingPassThrough passThrough;
        passThrough.openFails = true;
        DeviceChannel channel(passThrough, clock_, kPath);
        row.setup(channel);
        EXPECT_FALSE(row.run(channel));
        EXPECT_TRUE(passThrough.sent.empty());
    }
}

// 300 bytes at 256 per chunk: the second command carries bytes 256-299, followed by zeros up to
// its 256-byte length and on to the end of the buffer.
TEST_F(ChannelTest, OutDataIsCopiedAndTheLastSpiChunkPaddedWithZeros)
{
    const std::vector<uint8_t> data = Pattern(300);
    ASSERT_TRUE(channel_.WriteSpiFlash(data, -1));
    ASSERT_EQ(passThrough_.sent.size(), 2u);
    std::vector<uint8_t> second(256, 0);
    std::copy(data.begin() + 256, data.end(), second.begin());
    EXPECT_TRUE(std::ranges::equal(passThrough_.sent[0].Data(256), std::span(data).first(256)));
    EXPECT_TRUE(std::ranges::equal(passThrough_.sent[1].Data(256), second));
    EXPECT_TRUE(std::all_of(passThrough_.sent[1].buffer.begin() + 68 + 256, passThrough_.sent[1].buffer.end(),
                            [](uint8_t v) { return v == 0; }));
}

// 2500 bytes with a 1024-byte limit split into 1024 + 1024 + 452, at addresses advancing by 0x400,
// all over one open.
TEST_F(ChannelTest, WriteDeviceMemorySplitsByTheMaximumTransfer)
{
    channel_.maxTransfer = 1024;
    const std::vector<uint8_t> data = Pattern(2500);
    ASSERT_TRUE(channel_.WriteDeviceMemory(0x30100, data));
    ASSERT_EQ(passThrough_.sent.size(), 3u);
    EXPECT_EQ(passThrough_.opens, 1) << "one open for the whole transfer";
    const uint32_t lengths[] = {1024, 1024, 452};
    const uint32_t addresses[] = {0x30100, 0x30500, 0x30900};
    size_t offset = 0;
    for (size_t i = 0; i < 3; ++i) {
        const SentCommand& sent = passThrough_.sent[i];
        EXPECT_EQ(ReadBe16(sent.buffer, pt::kCdb + 2), lengths[i]);
        EXPECT_EQ(ReadBe32(sent.buffer, pt::kCdb + 4), addresses[i]);
        EXPECT_EQ(ReadLe32(sent.buffer, pt::kDataTransferLength), lengths[i]);
        EXPECT_TRUE(std::ranges::equal(sent.Data(lengths[i]), std::span(data).subspan(offset, lengths[i])));
        offset += lengths[i];
    }
    // An empty write succeeds without sending a command.
    EXPECT_TRUE(channel_.WriteDeviceMemory(0x30000, {}));
    EXPECT_EQ(passThrough_.sent.size(), 3u) << "length 0 sends nothing";
}

// The fake fills each piece with bits 8-15 of its address: 0x30000 gives 0x00 and 0x30400 gives
// 0x04, so the output shows which piece each byte came from.
TEST_F(ChannelTest, ReadsCopyThePiecesInOrder)
{
    channel_.maxTransfer = 1024;
    passThrough_.responder = [](const SentCommand& sent) {
        FakeReply reply;
        const uint32_t length = ReadLe32(sent.buffer, pt::kDataTransferLength);
        reply.data.assign(length, uint8_t(ReadBe32(sent.buffer, pt::kCdb + 4) >> 8));
        return reply;
    };
    std::vector<uint8_t> out(1500);
    ASSERT_TRUE(channel_.ReadDeviceMemory(0x30000, out));
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1023], 0x00);
    EXPECT_EQ(out[1024], 0x04);
    EXPECT_EQ(out[1499], 0x04);
}

// ---- (2) retries, short returns, chunk limits, progress and aborts ---------------

TEST_F(ChannelTest, IdentifyGivesUpAfter300Sends100msApart)
{
    // Every send fails with a general failure: 300 tries with 299 waits of 100 ms between them on
    // the manual clock, all over one open.
    passThrough_.responder = [](const SentCommand&) { return Failure(PassThroughError::GeneralFailure); };
    const auto start = clock_.Now();
    ChipIdentity identity;
    EXPECT_FALSE(channel_.IdentifyChip(identity));
    EXPECT_EQ(passThrough_.sent.size(), 300u);
    EXPECT_EQ(passThrough_.opens, 1);
    EXPECT_EQ(clock_.Now() - start, 299 * 100ms);
}

TEST_F(ChannelTest, IdentifyRetriesShortRepliesButNotOtherErrors)
{
    // A full firmware reply, 'F' followed by the text QRT1. It comes after a 40-byte short return
    // and a general failure, and both of those are retried.
    std::vector<uint8_t> reply(13, 0);
    reply[0] = 'F';
    std::copy_n("QRT1", 4, reply.begin() + 1);
    passThrough_.replies = {FakeReply{true, 40u, PassThroughError::None, {}}, Failure(PassThroughError::GeneralFailure),
                            FakeReply{true, {}, PassThroughError::None, reply}};
    ChipIdentity identity;
    EXPECT_TRUE(channel_.IdentifyChip(identity));
    EXPECT_EQ(passThrough_.sent.size(), 3u);
    EXPECT_EQ(channel_.family, ChipFamily::FlashCard);

    // A device that refuses the command (another maker's disk) is asked once.
    for (const PassThroughError error : {PassThroughError::AccessDenied, PassThroughError::Refused}) {
        // Each refused identify also resets the family to Base, undoing the FlashCard set above.
        passThrough_.sent.clear();
        passThrough_.replies = {Failure(error)};
        EXPECT_FALSE(channel_.IdentifyChip(identity));
        EXPECT_EQ(passThrough_.sent.size(), 1u);
        EXPECT_EQ(channel_.family, ChipFamily::Base);
    }
}

TEST_F(ChannelTest, SpiProgrammingResendsTheSameChunkAfterTransientErrors)
{
    // Each failure is followed by a success, so the first chunk goes out twice with identical
    // buffers, then the second chunk twice. Each retry waits 10 ms, 20 ms in all.
    passThrough_.replies = {Failure(PassThroughError::GeneralFailure), {}, Failure(PassThroughError::Timeout), {}};
    const auto start = clock_.Now();
    ASSERT_TRUE(channel_.WriteSpiFlash(Pattern(512), -1));
    ASSERT_EQ(passThrough_.sent.size(), 4u);
    const uint32_t addresses[] = {0, 0, 256, 256};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(passThrough_.sent[i].Be24At(4), addresses[i]) << i;
    EXPECT_EQ(passThrough_.sent[0].buffer, passThrough_.sent[1].buffer);
    EXPECT_EQ(clock_.Now() - start, 20ms);
}

TEST_F(ChannelTest, SpiProgrammingStopsAtOnceOnOtherErrors)
{
    // A success followed by an access or refusal error: two sends and no retry.
    for (const PassThroughError error : {PassThroughError::AccessDenied, PassThroughError::Refused}) {
        passThrough_.sent.clear();
        passThrough_.replies = {{}, Failure(error)};
        EXPECT_FALSE(channel_.WriteSpiFlash(Pattern(1024), -1));
        EXPECT_EQ(passThrough_.sent.size(), 2u);
    }
}

// The two SPI transfers that retry transient errors, run through the same time-limit and abort
// checks.
struct SpiRetryRow {
    const char* name;
    std::function<bool(DeviceChannel&)> run;
};

const SpiRetryRow kSpiRetryRows[] = {
    {"WriteSpiFlash", [](DeviceChannel& c) { return c.WriteSpiFlash(std::vector<uint8_t>(256, 1), -1); }},
    {"ReadSpiFlashImage",
     [](DeviceChannel& c) {
         std::vector<uint8_t> image;
         return c.ReadSpiFlashImage(image);
     }},
};

TEST_F(ChannelTest, SpiRetriesGiveUpAfterTheirTimeLimit)
{
    for (const SpiRetryRow& row : kSpiRetryRows) {
        SCOPED_TRACE(row.name);
        RecordingPassThrough passThrough;
        ManualClock clock;
        // An unbounded retry would go on; the fake ends it with a hard error far past the limit.
        passThrough.responder = [&](const SentCommand&) {
            // Timeouts until the 20000th send. The 30 s limit at 10 ms steps stops the channel at
            // 3001 sends, so the hard error is reached only if the limit does not stop it.
            return Failure(passThrough.sent.size() > 20000 ? PassThroughError::AccessDenied
                                                           : PassThroughError::Timeout);
        };
        // Each row gets its own manual clock, so the elapsed time belongs to that row alone.
        DeviceChannel channel(passThrough, clock, kPath);
        const auto start = clock.Now();
        EXPECT_FALSE(row.run(channel));
        EXPECT_EQ(passThrough.sent.size(), 3001u) << "one send, then one every 10 ms for 30 s";
        EXPECT_EQ(clock.Now() - start, kSpiRetryLimit);
    }
}

TEST_F(ChannelTest, SpiRetriesStopWhenEitherAbortFlagIsSet)
{
    for (const SpiRetryRow& row : kSpiRetryRows) {
        for (const bool portFlag : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (portFlag ? " port abort" : " run abort"));
            RecordingPassThrough passThrough;
            std::atomic<bool> runAbort{false};
            std::atomic<bool> portAbort{false};
            passThrough.responder = [&](const SentCommand&) {
                // The flag is set while the fifth send is being answered, so the channel sees it
                // before a sixth try.
                if (passThrough.sent.size() == 5)
                    (portFlag ? portAbort : runAbort) = true;
                return Failure(passThrough.sent.size() > 20000 ? PassThroughError::AccessDenied
                                                               : PassThroughError::GeneralFailure);
            };
            DeviceChannel channel(passThrough, clock_, kPath, nullptr, AbortFlags{&runAbort, &portAbort});
            EXPECT_FALSE(row.run(channel));
            EXPECT_EQ(passThrough.sent.size(), 5u);
        }
    }
}

struct ShortReturnRow {
    const char* name;
    std::function<bool(DeviceChannel&)> run;
    bool passes;
};

TEST_F(ChannelTest, ShortReturnsFailStatusCommandsAndPassBulkOnes)
{
    // Every command gets a 40-byte return, less than the 68 + length asked for, with 1 in the
    // first data byte, so a value check alone would accept QueryDeviceFlag. Status and value
    // commands fail on the short count; bulk transfers and EraseSpiChip accept it.
    const ShortReturnRow rows[] = {
        {"SetSpiOpcode", [](DeviceChannel& c) { return c.SetSpiOpcode(1, 2); }, false},
        {"SendRestart", [](DeviceChannel& c) { return c.SendRestart(); }, false},
        {"SendRestartAfterParams", [](DeviceChannel& c) { return c.SendRestartAfterParams(); }, false},
        {"QueryDeviceFlag", [](DeviceChannel& c) { return c.QueryDeviceFlag(); }, false},
        {"ReadWordValue",
         [](DeviceChannel& c) {
             int16_t v;
             return c.ReadWordValue(v);
         },
         false},
        {"WriteWordValue", [](DeviceChannel& c) { return c.WriteWordValue(1); }, false},
        {"BootloaderStep1", [](DeviceChannel& c) { return c.BootloaderStep1(); }, false},
        {"ReadUsbLinkStatus",
         [](DeviceChannel& c) {
             QString a, b;
             return c.ReadUsbLinkStatus(a, b);
         },
         false},
        {"ReadCardCapacities",
         [](DeviceChannel& c) {
             uint64_t bytes = 7;
             return c.ReadCardCapacities(bytes, false);
         },
         false},
        {"EraseSpiChip", [](DeviceChannel& c) { return c.EraseSpiChip(); }, true},
        {"WriteDeviceMemory", [](DeviceChannel& c) { return c.WriteDeviceMemory(0x30000, kWord); }, true},
        {"ReadDeviceMemory",
         [](DeviceChannel& c) {
             std::array<uint8_t, 4> w;
             return c.ReadDeviceMemory(0x30000, w);
         },
         true},
        {"ReadSpiData",
         [](DeviceChannel& c) {
             std::array<uint8_t, 3> w;
             return c.ReadSpiData(1, w);
         },
         true},
        {"WriteSpiFlash", [](DeviceChannel& c) { return c.WriteSpiFlash(kWord, -1); }, true},
    };
    for (const ShortReturnRow& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingPassThrough passThrough;
        passThrough.responder = [](const SentCommand&) {
            FakeReply reply{true, 40u, PassThroughError::None, {}};
            reply.data = {1, 0, 0, 0};
            return reply;
        };
        DeviceChannel channel(passThrough, clock_, kPath);
        EXPECT_EQ(row.run(channel), row.passes);
    }
}

TEST_F(ChannelTest, SpiChunkOutsideTheCommandRangeIsRefused)
{
    // Chunks outside 1 to 65536 are refused before any open, and the image passed in keeps its
    // contents.
    for (const int chunk : {0, -1, 65537, 1 << 30}) {
        SCOPED_TRACE(chunk);
        channel_.spiChunk = chunk;
        std::vector<uint8_t> image{9};
        EXPECT_FALSE(channel_.WriteSpiFlash(kWord, -1));
        EXPECT_FALSE(channel_.ReadSpiFlashImage(image));
        EXPECT_EQ(image, std::vector<uint8_t>{9});
        EXPECT_EQ(passThrough_.opens, 0) << "refused before the device is touched";
    }
    // 65536 is the largest chunk; its length field holds 0xFFFF, the count minus one.
    channel_.spiChunk = 65536;
    EXPECT_TRUE(channel_.WriteSpiFlash(kWord, -1));
    ASSERT_EQ(passThrough_.sent.size(), 1u);
    EXPECT_EQ(ReadBe16(passThrough_.sent[0].buffer, pt::kCdb + 2), 0xFFFF);
}

TEST_F(ChannelTest, ReadSpiFlashImageSizesItsOwnBuffer)
{
    channel_.spiChunk = 300; // 40960 rounds up to 137 chunks
    // Each chunk is filled with its own index, address / 300, so image[300] is 1 and the last
    // byte, from chunk 136, is 136.
    passThrough_.responder = [](const SentCommand& sent) {
        FakeReply reply;
        reply.data.assign(300, uint8_t(sent.Be24At(4) / 300));
        return reply;
    };
    std::vector<uint8_t> image;
    ASSERT_TRUE(channel_.ReadSpiFlashImage(image));
    EXPECT_EQ(image.size(), 137u * 300u);
    EXPECT_EQ(passThrough_.sent.size(), 137u);
    EXPECT_EQ(image[0], 0);
    EXPECT_EQ(image[299], 0);
    EXPECT_EQ(image[300], 1);
    EXPECT_EQ(image.back(), 136);
}

TEST_F(ChannelTest, WriteSpiFlashShowsProgressInTheCallersColumn)
{
    // After each of the three chunks the share written so far is shown with two decimals, at the
    // channel's row and the column passed in.
    channel_.row = 4;
    ASSERT_TRUE(channel_.WriteSpiFlash(Pattern(256 * 3), 11));
    using Shown = RecordingProgress::Shown;
    const std::vector<Shown> want{{4, 11, "33.33%"}, {4, 11, "66.67%"}, {4, 11, "100.00%"}};
    EXPECT_EQ(progress_.shown, want);
}

TEST_F(ChannelTest, AbortAfterAChunkStopsTheTransferWhichSucceedsOnlyOnTheLastChunk)
{
    struct Row {
        size_t abortAfter;
        bool result;
    };
    // Aborting after the second of four chunks fails the transfer; after the fourth nothing is
    // left to stop, so it succeeds. Either way no command follows the abort.
    for (const Row row : {Row{2, false}, Row{4, true}}) {
        SCOPED_TRACE(row.abortAfter);
        passThrough_.sent.clear();
        portAbort_ = false;
        passThrough_.responder = [&](const SentCommand&) {
            if (passThrough_.sent.size() == row.abortAfter)
                portAbort_ = true;
            return FakeReply{};
        };
        EXPECT_EQ(channel_.WriteSpiFlash(Pattern(256 * 4), -1), row.result);
        EXPECT_EQ(passThrough_.sent.size(), row.abortAfter);
        passThrough_.sent.clear();
        portAbort_ = false;
        // 2048 bytes of area data are four 512-byte sectors, so the area write stops at the same
        // points.
        EXPECT_EQ(channel_.WriteAreaSectors(Pattern(512 * 4), 0, -1, 0, 100, 0), row.result);
        EXPECT_EQ(passThrough_.sent.size(), row.abortAfter);
    }
}

TEST_F(ChannelTest, AreaWriteProgressRunsFromStartToEnd)
{
    // 1000 bytes are two sectors, and the 10 and 50 arguments bound the shown range: 10 + 40 × 1/2
    // = 30 after the first sector and 50 after the second, at row 0 and column 8.
    ASSERT_TRUE(channel_.WriteAreaSectors(Pattern(1000), 1, 8, 10, 50, 0));
    using Shown = RecordingProgress::Shown;
    const std::vector<Shown> want{{0, 8, "30.00%"}, {0, 8, "50.00%"}};
    EXPECT_EQ(progress_.shown, want);
}

// ---- (3) decoding ---------------------------------------------------------------

struct IdentifyRow {
    const char* name;
    std::array<uint8_t, 13> reply;
    bool valid;
    bool bootLoader;
    const char* text;
    uint32_t id;
    ChipFamily family;
    bool secondGeneration;
};

TEST(DecodeIdentifyTest, RepliesGiveIdentityFamilyAndGeneration)
{
    const IdentifyRow rows[] = {
        {"boot QL1, version 3.0.0.0", {'B', 'Q', 'L', '1', 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 3}, true, true, "QL1",
         0x12345678, ChipFamily::Bridge2208, true},
        {"boot QL1, version 2.255.255.255", {'B', 'Q', 'L', '1', 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 2}, true, true, "QL1",
         1, ChipFamily::Bridge2208, false},
        {"boot 0x22 0x08 with d2 = 0 reads 2208", {'B', 'A', 0, 0x08, 0x22, 0, 0, 0, 0, 0, 0, 0, 4}, true, true,
         "2208", 0, ChipFamily::Bridge2208, true},
        {"boot 0x22 0x08 with d1, d2 appended", {'B', 'A', 'B', 0x08, 0x22, 0, 0, 0, 0, 0, 0, 0, 4}, true, true,
         "2208BA", 0, ChipFamily::Base, false},
        {"firmware QRT1", {'F', 'Q', 'R', 'T', '1', 0, 0, 0x34, 0x12, 4, 3, 2, 1}, true, false, "QRT1", 0x1234,
         ChipFamily::FlashCard, false},
        {"firmware 2208, old generation", {'F', '2', '2', '0', '8', 0, 0, 0x08, 0x22, 0, 0, 1, 2}, true, false, "2208",
         0x2208, ChipFamily::Bridge2208, false},
        {"firmware 2206", {'F', '2', '2', '0', '6', 0, 0, 0x06, 0x22, 0, 0, 0, 5}, true, false, "2206", 0x2206,
         ChipFamily::Base, false},
        {"comparison is case-sensitive", {'F', 'q', 'r', 't', '1', 0, 0}, true, false, "qrt1", 0, ChipFamily::Base,
         false},
        {"byte 0 X", {'X', 'Q', 'R', 'T', '1'}, false, false, "", 0, ChipFamily::Base, false},
    };
    for (const IdentifyRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<DecodedIdentify> decoded = DecodeIdentify(row.reply);
        ASSERT_EQ(decoded.has_value(), row.valid);
        if (!decoded)
            continue;
        EXPECT_EQ(decoded->identity.bootLoader, row.bootLoader);
        EXPECT_EQ(decoded->identity.text, QString::fromLatin1(row.text));
        EXPECT_EQ(decoded->identity.id, row.id);
        EXPECT_EQ(decoded->family, row.family);
        EXPECT_EQ(decoded->secondGeneration, row.secondGeneration);
    }
    // The version word reads bytes 9-12 little-endian, so 4, 3, 2, 1 give 0x01020304.
    const std::array<uint8_t, 13> version{'F', 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(DecodeIdentify(version)->identity.versionWord, 0x01020304u);
}

TEST_F(ChannelTest, FailedIdentifyLeavesFamilyZero)
{
    // An invalid reply resets the family set here to Base and leaves the identity argument
    // unchanged.
    channel_.family = ChipFamily::FlashCard;
    std::vector<uint8_t> reply{'X', 'Q', 'R', 'T', '1'};
    passThrough_.replies = {FakeReply{true, {}, PassThroughError::None, reply}};
    ChipIdentity identity;
    identity.text = QStringLiteral("kept");
    EXPECT_FALSE(channel_.IdentifyChip(identity));
    EXPECT_EQ(channel_.family, ChipFamily::Base);
    EXPECT_EQ(identity.text, QStringLiteral("kept"));
}

TEST(DecodeUsbLinkStatusTest, Table)
{
    struct Row {
        uint8_t s0, s1;
        const char* speed;
        const char* link;
    };
    // s0 selects the speed text, 0 reading Not Connected and 5 giving nothing. s1 names a link
    // state only when s0 is 4, and only for the states listed, so 12 stays empty.
    const Row rows[] = {
        {3, 0, "USB 2.0", ""},  {4, 12, "USB 3.0", ""}, {5, 0, "", ""},           {4, 0, "USB 3.0", "U0"},
        {4, 11, "USB 3.0", "Loopback"}, {4, 9, "USB 3.0", "Hot reset"}, {0, 3, "Not Connected", ""},
        {1, 0, "USB 1.0", ""},  {2, 0, "USB 1.1", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.s0) + "," + std::to_string(row.s1));
        const UsbLinkTexts texts = DecodeUsbLinkStatus(row.s0, row.s1);
        EXPECT_EQ(texts.speed, QString::fromLatin1(row.speed));
        EXPECT_EQ(texts.link, QString::fromLatin1(row.link));
    }
}

struct CardRecord {
    uint8_t type;
    uint8_t number;
    uint32_t blocks;
    uint32_t blockLength;
};

// Builds the 40-byte capacity reply from up to four 10-byte records: type, slot number, big-endian
// block count and big-endian block length. Missing records stay zero.
std::array<uint8_t, 40> CardReply(std::initializer_list<CardRecord> records)
{
    std::array<uint8_t, 40> reply{};
    size_t offset = 0;
    for (const CardRecord& record : records) {
        reply[offset] = record.type;
        reply[offset + 1] = record.number;
        WriteBe32(reply, offset + 2, record.blocks);
        WriteBe32(reply, offset + 6, record.blockLength);
        offset += 10;
    }
    return reply;
}

TEST(DecodeCardCapacitiesTest, Table)
{
    struct Row {
        const char* name;
        std::array<uint8_t, 40> reply;
        bool displayTotal;
        const char* text;
        uint64_t bytes;
        std::array<uint32_t, 4> blocks;
    };
    // Sizes are shown in units of 2^30 bytes with two decimals: 1000000 × 512 = 512000000 bytes is
    // 0.48G, and the 1536000000-byte total is 1.43 G. Type 2 is named SD and type 1 MMC, followed
    // by the record's number. Other types, such as 0 and 3, add nothing, yet later records keep
    // their own index. Products are 64-bit.
    const Row rows[] = {
        {"two cards", CardReply({{2, 1, 1000000, 512}, {1, 2, 2000000, 512}}), false, "SD1 0.48G + MMC2 0.95G",
         1536000000, {1000000, 2000000, 0, 0}},
        {"total shown", CardReply({{2, 1, 1000000, 512}, {1, 2, 2000000, 512}}), true, "1.43 G", 1536000000,
         {1000000, 2000000, 0, 0}},
        {"no cards", CardReply({{0, 1, 5, 512}, {0, 2, 5, 512}, {0, 3, 5, 512}, {0, 4, 5, 512}}), false, "0.00 G", 0,
         {0, 0, 0, 0}},
        {"no cards, total wanted", CardReply({}), true, "0.00 G", 0, {0, 0, 0, 0}},
        {"skipped slot keeps its position", CardReply({{3, 1, 9, 512}, {0, 0, 0, 0}, {2, 7, 2048, 512}}), false,
         "SD7 0.00G", 1048576, {0, 0, 2048, 0}},
        {"2^31 blocks and more stay positive", CardReply({{2, 1, 0xFFFFFFFF, 512}}), false, "SD1 2048.00G",
         0xFFFFFFFFull * 512, {0xFFFFFFFF, 0, 0, 0}},
        {"block length of 2^31 and more", CardReply({{1, 3, 4, 0x80000000}}), false, "MMC3 8.00G", 4ull << 31,
         {4, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CardCapacities decoded = DecodeCardCapacities(row.reply, row.displayTotal);
        EXPECT_EQ(decoded.text, QString::fromLatin1(row.text));
        EXPECT_EQ(decoded.totalBytes, row.bytes);
        EXPECT_EQ(decoded.slotBlocks, row.blocks);
    }
}

TEST_F(ChannelTest, CardCapacitiesFillTheChannelOnlyOnSuccess)
{
    // The first read sets bytes, cardText and slotBlocks; the failed second read must leave all
    // three as the first one set them.
    const std::array<uint8_t, 40> reply = CardReply({{2, 1, 1000000, 512}, {1, 2, 2000000, 512}});
    passThrough_.replies = {FakeReply{true, {}, PassThroughError::None, {reply.begin(), reply.end()}},
                            Failure(PassThroughError::GeneralFailure)};
    uint64_t bytes = 5;
    ASSERT_TRUE(channel_.ReadCardCapacities(bytes, false));
    EXPECT_EQ(bytes, 1536000000u);
    EXPECT_EQ(channel_.cardText, QStringLiteral("SD1 0.48G + MMC2 0.95G"));
    EXPECT_EQ(channel_.slotBlocks, (std::array<uint32_t, 4>{1000000, 2000000, 0, 0}));
    EXPECT_FALSE(channel_.ReadCardCapacities(bytes, true));
    EXPECT_EQ(bytes, 1536000000u);
    EXPECT_EQ(channel_.cardText, QStringLiteral("SD1 0.48G + MMC2 0.95G"));
}

TEST(ParameterWordAddressTest, Table)
{
    struct Row {
        uint32_t index;
        bool byFamily;
        ChipFamily family;
        bool secondGeneration;
        uint32_t address;
    };
    // A key keeps its high half while its low 16 bits are multiplied by 4, and the two are
    // combined bitwise: 0x3008B gives 0x30000 | 0x22C = 0x3022C, and 0x3FFFF gives 0x30000 |
    // 0x3FFFC = 0x3FFFC. Without the family lookup the index is the key, so 5 gives 0x14.
    const Row rows[] = {
        {2, true, ChipFamily::Bridge2208, true, 0x3022C},  // key 0x3008B
        {0, true, ChipFamily::Bridge2208, false, 0x301D4}, // key 0x30075
        {0, true, ChipFamily::Base, false, 0x301C8},       // key 0x30072
        {0, true, ChipFamily::Base, true, 0x301C8},
        {1, true, ChipFamily::FlashCard, false, 0x306D8},  // key 0x301B6
        {5, false, ChipFamily::FlashCard, false, 0x14},
        {0x3FFFF, false, ChipFamily::Base, false, 0x3FFFC}, // the low half times 4 spills into the high half
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        EXPECT_EQ(ParameterWordAddress(row.index, row.byFamily, row.family, row.secondGeneration), row.address);
    }
}

TEST_F(ChannelTest, ParameterWordReadComesBackInDeviceOrder)
{
    // The four bytes come back in the order the device sent them, not swapped into a host integer.
    passThrough_.replies = {FakeReply{true, {}, PassThroughError::None, {0xDE, 0xAD, 0xBE, 0xEF}}};
    channel_.family = ChipFamily::Bridge2208;
    channel_.secondGeneration = true;
    std::array<uint8_t, 4> word{};
    ASSERT_TRUE(channel_.ReadParameterWord(2, word, true));
    EXPECT_EQ(word, (std::array<uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(ReadBe32(passThrough_.sent[0].buffer, pt::kCdb + 4), 0x3022Cu);
}

TEST_F(ChannelTest, ReplyValuesAreJudgedPerCommand)
{
    struct Row {
        const char* name;
        std::vector<uint8_t> reply;
        std::function<bool(DeviceChannel&)> run;
        bool result;
    };
    // QueryDeviceFlag wants 1, and word writes and boot step 1 want 0. The slot commands return
    // the byte itself. The word value is a signed little-endian 16-bit number (FE FF is -2), and
    // the short id is little-endian (EF 16 is 0x16EF).
    const Row rows[] = {
        {"device flag 1", {1}, [](DeviceChannel& c) { return c.QueryDeviceFlag(); }, true},
        {"device flag 2", {2}, [](DeviceChannel& c) { return c.QueryDeviceFlag(); }, false},
        {"word write reply 0", {0}, [](DeviceChannel& c) { return c.WriteWordValue(5); }, true},
        {"word write reply 1", {1}, [](DeviceChannel& c) { return c.WriteWordValue(5); }, false},
        {"boot step 1 reply 0", {0}, [](DeviceChannel& c) { return c.BootloaderStep1(); }, true},
        {"boot step 2 reply 3", {3}, [](DeviceChannel& c) { return c.BootloaderStep2(); }, false},
        {"slot state", {7}, [](DeviceChannel& c) { return c.QuerySlotState(0) == 7; }, true},
        {"slot operation", {9}, [](DeviceChannel& c) { return c.RunSlotOperation(0) == 9; }, true},
        {"word value little-endian", {0xFE, 0xFF},
         [](DeviceChannel& c) {
             int16_t value = 0;
             return c.ReadWordValue(value) && value == -2;
         },
         true},
        {"short id little-endian", {0xEF, 0x16},
         [](DeviceChannel& c) { return c.ReadSpiShortId() && c.shortId == 0x16EF; }, true},
        {"link texts", {4, 0},
         [](DeviceChannel& c) {
             QString link, speed;
             return c.ReadUsbLinkStatus(link, speed) && link == "U0" && speed == "USB 3.0";
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingPassThrough passThrough;
        // Opcode-set commands (sub-code 0x05) get zero data, so only the operation's own command
        // sees the row's reply.
        passThrough.responder = [&](const SentCommand& sent) {
            FakeReply reply;
            if (sent.Sub() != 0x05)
                reply.data = row.reply;
            return reply;
        };
        DeviceChannel channel(passThrough, clock_, kPath);
        EXPECT_EQ(row.run(channel), row.result);
    }
    // With every send failing, the slot commands return 0 and the link texts are cleared rather
    // than left as they were.
    RecordingPassThrough failing;
    failing.responder = [](const SentCommand&) { return Failure(PassThroughError::GeneralFailure); };
    DeviceChannel channel(failing, clock_, kPath);
    EXPECT_EQ(channel.QuerySlotState(1), 0);
    EXPECT_EQ(channel.RunSlotOperation(1), 0);
    QString link = QStringLiteral("old"), speed = QStringLiteral("old");
    EXPECT_FALSE(channel.ReadUsbLinkStatus(link, speed));
    EXPECT_TRUE(link.isEmpty());
    EXPECT_TRUE(speed.isEmpty());
}

// ---- (4) against emulated chips -----------------------------------------------

using namespace zelpro::platform::sim;

// How long a restarted simulated device stays off the bus; the restart test advances the clock to
// 1 ms short of this and then to it.
constexpr auto kRestartDelay = 1500ms;

// One hub with four ports and one device on each. Every device copies the bridge spec and changes
// what differs: model, ids and version everywhere, speed and USB version for the base chip, card
// slots for the card chip, and for quiet, a flash that does not answer 0x9F.
SimFarmSpec MixedFarm()
{
    SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 4});
    SimDeviceSpec bridge;
    bridge.name = QStringLiteral("gen2");
    bridge.hub = QStringLiteral("root");
    bridge.port = 1;
    bridge.serial = QStringLiteral("CHAN1");
    bridge.model = SimChipModel::KV2208Gen2;
    bridge.versionWord = 0x03010203;
    bridge.chipId = 0x2208;
    bridge.diskBytes = 4ull << 20;
    bridge.restartDelay = kRestartDelay;
    farm.devices.push_back(bridge);

    SimDeviceSpec base = bridge;
    base.name = QStringLiteral("base");
    base.port = 2;
    base.serial = QStringLiteral("CHAN2");
    base.model = SimChipModel::KV2206;
    base.versionWord = 0x01000000;
    base.chipId = 0x2206;
    // These make the base device report USB 2.0 with no link state in the identification test.
    base.speed = 2;
    base.bcdUsb = 0x0200;
    farm.devices.push_back(base);

    SimDeviceSpec card = bridge;
    card.name = QStringLiteral("card");
    card.port = 3;
    card.serial = QStringLiteral("CHAN3");
    card.model = SimChipModel::KV2301;
    card.versionWord = 0x01020304;
    card.chipId = 0x2301;
    // Slots 0 and 2 hold cards and slot 1 stays empty, which the capacity test sees as a zero in
    // slotBlocks and a zero slot state.
    card.cardSlots[0] = {2, 1, 1000000, 512};
    card.cardSlots[2] = {1, 2, 2000000, 512};
    farm.devices.push_back(card);

    SimDeviceSpec quiet = bridge;
    quiet.name = QStringLiteral("quiet");
    quiet.port = 4;
    quiet.serial = QStringLiteral("CHAN4");
    quiet.flash.answersJedec9F = false; // its JEDEC id comes only with 0x15
    farm.devices.push_back(quiet);
    return farm;
}

class SimulatedChannelTest : public ::testing::Test {
protected:
    // Builds the emulated farm under a temporary folder on the fixture's manual clock; a failure
    // stops the test with the error text.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        QString error;
        platform_ = MakeSimPlatform(MixedFarm(), dir_.filePath(QStringLiteral("run")), clock_, &error);
        ASSERT_TRUE(platform_) << error.toStdString();
    }

    // Looks up the device's current disk key on each call, so a channel made after a restart finds
    // the new key.
    DeviceChannel ChannelOf(const QString& name)
    {
        return DeviceChannel(platform_->View().passThrough, clock_, platform_->Host().DiskKey(name));
    }

    QTemporaryDir dir_;
    ManualClock clock_;
    std::unique_ptr<SimPlatform> platform_;
};

TEST_F(SimulatedChannelTest, IdentifiesEachFamilyAndReadsItsLinkStatus)
{
    struct Row {
        const char* name;
        const char* text;
        ChipFamily family;
        bool secondGeneration;
        uint32_t id;
        uint32_t version;
        const char* speed;
        const char* link;
    };
    // The card chip identifies with the text QRT1 while its id is 0x2301; only the 2208 device, at
    // version 3.x, counts as second generation.
    const Row rows[] = {
        {"gen2", "2208", ChipFamily::Bridge2208, true, 0x2208, 0x03010203, "USB 3.0", "U0"},
        {"base", "2206", ChipFamily::Base, false, 0x2206, 0x01000000, "USB 2.0", ""},
        {"card", "QRT1", ChipFamily::FlashCard, false, 0x2301, 0x01020304, "USB 3.0", "U0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeviceChannel channel = ChannelOf(QString::fromLatin1(row.name));
        ChipIdentity identity;
        ASSERT_TRUE(channel.IdentifyChip(identity));
        EXPECT_FALSE(identity.bootLoader);
        EXPECT_EQ(identity.text, QString::fromLatin1(row.text));
        EXPECT_EQ(identity.id, row.id);
        EXPECT_EQ(identity.versionWord, row.version);
        EXPECT_EQ(channel.family, row.family);
        EXPECT_EQ(channel.secondGeneration, row.secondGeneration);
        QString link, speed;
        ASSERT_TRUE(channel.ReadUsbLinkStatus(link, speed));
        EXPECT_EQ(speed, QString::fromLatin1(row.speed));
        EXPECT_EQ(link, QString::fromLatin1(row.link));
    }
}

TEST_F(SimulatedChannelTest, DeviceMemoryAndParameterWordsRoundTrip)
{
    DeviceChannel channel = ChannelOf(QStringLiteral("gen2"));
    ChipIdentity identity;
    ASSERT_TRUE(channel.IdentifyChip(identity));
    std::vector<uint8_t> data(2500);
    // Values 1, 2, … wrap past 255, so a misplaced piece of the split transfers shows in the
    // comparison.
    std::iota(data.begin(), data.end(), uint8_t(1));
    ASSERT_TRUE(channel.WriteDeviceMemory(0x31000, data));
    std::vector<uint8_t> back(2500);
    ASSERT_TRUE(channel.ReadDeviceMemory(0x31000, back));
    EXPECT_EQ(back, data);

    const std::vector<uint8_t> word{0x11, 0x22, 0x33, 0x44};
    // Parameter word 2 of this chip lives at 0x3022C, the address the table test gives, so a raw
    // read there returns the same four bytes.
    ASSERT_TRUE(channel.WriteParameterWords(2, word, true));
    std::array<uint8_t, 4> readWord{};
    ASSERT_TRUE(channel.ReadParameterWord(2, readWord, true));
    EXPECT_TRUE(std::ranges::equal(readWord, word));
    std::array<uint8_t, 4> raw{};
    ASSERT_TRUE(channel.ReadDeviceMemory(0x3022C, raw));
    EXPECT_EQ(raw, readWord);
}

TEST_F(SimulatedChannelTest, ProgramsSpiPagesAndReadsThemBack)
{
    DeviceChannel channel = ChannelOf(QStringLiteral("gen2"));
    ChipIdentity identity;
    ASSERT_TRUE(channel.IdentifyChip(identity));
    // Protection is cleared and the chip erased first, so the readback below can expect 0xFF
    // beyond the written pages.
    ASSERT_TRUE(channel.ClearSpiProtection());
    ASSERT_TRUE(channel.EraseSpiChip());
    ASSERT_TRUE(channel.ReadSpiStatus());
    std::vector<uint8_t> pages(1000);
    for (size_t i = 0; i < pages.size(); ++i)
        pages[i] = uint8_t(i * 13 + 5);
    // 1000 bytes go out as four 256-byte pages, the last one carrying 24 zero bytes of padding.
    ASSERT_TRUE(channel.WriteSpiFlash(pages, -1));
    std::vector<uint8_t> image;
    ASSERT_TRUE(channel.ReadSpiFlashImage(image));
    ASSERT_EQ(image.size(), 40960u);
    EXPECT_TRUE(std::equal(pages.begin(), pages.end(), image.begin()));
    EXPECT_TRUE(std::all_of(image.begin() + 1000, image.begin() + 1024, [](uint8_t v) { return v == 0; }))
        << "the padding of the last page";
    EXPECT_TRUE(std::all_of(image.begin() + 1024, image.end(), [](uint8_t v) { return v == 0xFF; }))
        << "erased beyond";

    // The id commands of the flash identification go through the same reads.
    ASSERT_TRUE(channel.SetSpiOpcode(1, 0x9F));
    // With the id command set in slot 1, a three-byte read in mode 1 returns the id bytes;
    // ReadLe24 turns them, in arrival order, into 0x1740EF.
    std::array<uint8_t, 3> jedec{};
    ASSERT_TRUE(channel.ReadSpiData(1, jedec));
    EXPECT_EQ(ReadLe24(jedec, 0), 0x1740EFu);
    ASSERT_TRUE(channel.ReadSpiShortId());
    EXPECT_EQ(channel.shortId, 0x16EFu);
}

// The default simulated flash: JEDEC EF 40 17, short id EF 16.
TEST_F(SimulatedChannelTest, IdentifiesTheSpiFlashThroughTheFlashLists)
{
    // Two comma-separated lists written for this test. The status list maps id bytes to a part
    // name, and the feature list gives that part's chunk, block size in KB and opcodes.
    const QString statusList = dir_.filePath(QStringLiteral("status.csv"));
    const QString featureList = dir_.filePath(QStringLiteral("feature.csv"));
    const auto write = [](const QString& path, const QByteArray& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write(statusList, "No,Part,ID1,ID2,ID3,Size,MID,DID\r\n"
                      "1,W25Q64,EFh,40h,17h,8M,EFh,16h\r\n");
    write(featureList, "No,Part,Size,Chunk,BlockKB,JEDEC,SID,Read,Status,WREN,Program,Erase,ChipErase,Spare,WRSR\r\n"
                       "1,W25Q64,8M,512,128,9Fh,90h,0Bh,05h,06h,02h,D8h,60h,0,01h\r\n");

    struct Row {
        const char* device;
        const char* statusPath; // relative to the test folder; empty: no list at all
        const char* part;
        int32_t chunk;
        int32_t blockSize;
        int32_t isoOffset;
        uint8_t readOpcode;
    };
    // A part found in the lists sets chunk 512, block size 128 KB = 131072, offset 0 and read
    // opcode 0x0B. With no list, or a missing one, the channel keeps 256, 4096, 0x20000 and 0x03,
    // but both ids are still read.
    const Row rows[] = {
        {"gen2", "status.csv", "W25Q64", 512, 131072, 0, 0x0B},
        {"quiet", "status.csv", "W25Q64", 512, 131072, 0, 0x0B}, // found through 0x15
        {"gen2", "", "", 256, 4096, 0x20000, 0x03},               // no lists: the defaults
        {"gen2", "missing.csv", "", 256, 4096, 0x20000, 0x03},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.device) + " " + row.statusPath);
        DeviceChannel channel = ChannelOf(QString::fromLatin1(row.device));
        ChipIdentity identity;
        ASSERT_TRUE(channel.IdentifyChip(identity));
        // An empty status path means no list at all; the feature list is passed either way.
        const QString status = *row.statusPath ? dir_.filePath(QString::fromLatin1(row.statusPath)) : QString();
        ASSERT_TRUE(channel.IdentifySpiFlash(status, featureList));
        EXPECT_EQ(channel.jedecId, 0x1740EFu);
        EXPECT_EQ(channel.shortId, 0x16EFu);
        EXPECT_EQ(channel.flashPartName, QString::fromLatin1(row.part));
        EXPECT_EQ(channel.spiChunk, row.chunk);
        EXPECT_EQ(channel.blockSize, row.blockSize);
        EXPECT_EQ(channel.isoFlashOffset, row.isoOffset);
        EXPECT_EQ(channel.spiOpcodes[size_t(SpiOpcodeSlot::ReadData)], row.readOpcode);
    }
}

TEST_F(SimulatedChannelTest, CardControllerReportsItsCapacities)
{
    DeviceChannel channel = ChannelOf(QStringLiteral("card"));
    ChipIdentity identity;
    ASSERT_TRUE(channel.IdentifyChip(identity));
    uint64_t bytes = 0;
    // Cards sit in slots 0 and 2, so slotBlocks shows the gap at index 1; the text and total match
    // the decoding test's two-card reply.
    ASSERT_TRUE(channel.ReadCardCapacities(bytes, false));
    EXPECT_EQ(channel.cardText, QStringLiteral("SD1 0.48G + MMC2 0.95G"));
    EXPECT_EQ(bytes, 1536000000u);
    EXPECT_EQ(channel.slotBlocks, (std::array<uint32_t, 4>{1000000, 0, 2000000, 0}));
    EXPECT_NE(channel.QuerySlotState(0), 0);
    EXPECT_EQ(channel.QuerySlotState(1), 0);

    DeviceChannel bridge = ChannelOf(QStringLiteral("gen2"));
    EXPECT_FALSE(bridge.ReadCardCapacities(bytes, false)) << "a bridge chip has no card slots";
}

TEST_F(SimulatedChannelTest, WordValueIsKeptByTheDevice)
{
    DeviceChannel channel = ChannelOf(QStringLiteral("base"));
    // The value is written and read back through two commands on the same channel.
    ASSERT_TRUE(channel.WriteWordValue(0x0123));
    int16_t value = 0;
    ASSERT_TRUE(channel.ReadWordValue(value));
    EXPECT_EQ(value, 0x0123);
}

TEST_F(SimulatedChannelTest, RestartTakesTheDeviceOffTheBusUntilItReturnsUnderANewKey)
{
    struct Row {
        const char* name;
        bool (DeviceChannel::*restart)();
    };
    // Each restart command is tried on the gen2 device in turn; the member pointer picks which
    // one.
    const Row rows[] = {
        {"restart", &DeviceChannel::SendRestart},
        {"restart after the parameter block", &DeviceChannel::SendRestartAfterParams},
    };
    SimHost& host = platform_->Host();
    const QString name = QStringLiteral("gen2");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString before = host.DiskKey(name);
        DeviceChannel channel = ChannelOf(name);
        // A known word is written first, to see whether it survives the restart.
        ASSERT_TRUE(channel.WriteWordValue(42));
        ASSERT_TRUE((channel.*row.restart)());
        EXPECT_FALSE(host.IsOnBus(name));
        ChipIdentity identity;
        EXPECT_FALSE(channel.IdentifyChip(identity)) << "the old key is gone";

        // Scheduled events run only when RunDue is called. 1 ms short of the delay the device is
        // still absent; at the delay it is back under a different disk key.
        clock_.Advance(kRestartDelay - 1ms);
        host.RunDue();
        EXPECT_FALSE(host.IsOnBus(name));
        clock_.Advance(1ms);
        host.RunDue();
        ASSERT_TRUE(host.IsOnBus(name));
        const QString after = host.DiskKey(name);
        EXPECT_NE(after, before);
        // A new channel is needed, because the old one holds the old key.
        DeviceChannel again = ChannelOf(name);
        ASSERT_TRUE(again.IdentifyChip(identity));
        EXPECT_EQ(again.family, ChipFamily::Bridge2208);
        int16_t value = -1;
        ASSERT_TRUE(again.ReadWordValue(value));
        // Only the restart after the parameter block is checked for the word; after a plain
        // restart its value is not asserted.
        if (row.restart == &DeviceChannel::SendRestartAfterParams) {
            EXPECT_EQ(value, 42) << "the port index word survives this restart; the device is found by it";
        }
    }
}

} // namespace
