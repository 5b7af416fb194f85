// The emulated chip driven through whole pass-through buffers, built here from the
// protocol's frame and command tables (not from any sender's code).

#include "platform/sim/emulated_chip.h"

#include "util/process_runner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- The frame -----------------------------------------------------------------

enum class Dir { None, Out, In };

// One pass-through command: BuildBuffer lays it into the frame, and Send works out the input and
// output sizes from dir and length. The default opcode 0x17 is the only one the chip still takes
// once it has fallen back to its boot loader.
struct Request {
    uint8_t sub = 0;
    // The args must fit into bytes 30 to 39 of the buffer (ten bytes at most), because BuildBuffer
    // writes "vxop" at 40 after copying them.
    Bytes args;          // command block bytes 2 onwards
    Dir dir = Dir::None;
    // This goes into DataTransferLength. For Dir::In it is also the reply size the chip must fit
    // after offset 68.
    uint32_t length = 0; // data length
    Bytes data;          // sent for Dir::Out
    uint8_t opcode = 0x17;
};

// Holds what Execute reported, plus the reply bytes that Send copied out of the buffer.
struct Response {
    PassThroughResult result;
    Bytes data; // what came back at offset 68
};

// Writes the low `bytes` bytes of value, least significant first, starting at `at`. For example,
// PutLe(b, 12, 0x1234, 2) gives b[12] = 0x34 and b[13] = 0x12. The indexing is unchecked, so the
// caller keeps at + bytes inside the buffer.
void PutLe(std::vector<uint8_t>& buffer, size_t at, uint32_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        buffer[at + i] = uint8_t(value >> (8 * i));
}

// Big-endian bytes of a number, most significant first.
Bytes Be(uint32_t value, size_t bytes)
{
    // Worked example: Be(0x1234, 3) gives {0x00, 0x12, 0x34}. Bits above the requested width are
    // dropped, so Be(0x1234, 1) gives {0x34}.
    Bytes out(bytes);
    for (size_t i = 0; i < bytes; ++i)
        out[i] = uint8_t(value >> (8 * (bytes - 1 - i)));
    return out;
}

// Joins the parts in order. Empty parts add nothing.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Header: Length 44, CdbLength 16, DataIn, DataTransferLength, time-out 5 s, data at
// 68, sense at 44; command block at 28 ending in "vxop".
std::vector<uint8_t> BuildBuffer(const Request& r)
{
    // The buffer is always the full pass-through size and zero-filled. Only the fields below are
    // set, and the 24-byte sense area from 44 to 67 stays zero.
    std::vector<uint8_t> buffer(kPassThroughBufferSize, 0);
    PutLe(buffer, 0, 44, 2);
    buffer[6] = 16;
    // DataIn is 1 only for Dir::In. Out and None requests both send 0 here, and the chip tells
    // them apart by length and data.
    buffer[8] = r.dir == Dir::In ? 1 : 0;
    PutLe(buffer, 12, r.length, 4);
    // This time-out (5 s) is the amount InjectedFaults expects the clock to advance on an injected
    // timeout.
    PutLe(buffer, 16, 5, 4);
    PutLe(buffer, 20, 68, 4);
    PutLe(buffer, 24, 44, 4);
    // The command block starts at 28: opcode, then the sub-command at 29, then args from 30.
    buffer[28] = r.opcode;
    buffer[29] = r.sub;
    std::copy(r.args.begin(), r.args.end(), buffer.begin() + 30);
    // Written after the args, so "vxop" always occupies 40 to 43. Tampering with these bytes makes
    // the chip refuse the command with GeneralFailure.
    std::memcpy(&buffer[40], "vxop", 4);
    // Only Dir::Out requests carry data. An empty data vector leaves the zeros.
    std::copy(r.data.begin(), r.data.end(), buffer.begin() + 68);
    return buffer;
}

using Tamper = std::function<void(std::vector<uint8_t>& buffer, uint32_t& in, uint32_t& out)>;

// A plain field-by-field constructor for the command helpers below. The opcode keeps its 0x17
// default.
Request Command(uint8_t sub, Bytes args = {}, Dir dir = Dir::None, uint32_t length = 0, Bytes data = {})
{
    Request r;
    r.sub = sub;
    r.args = std::move(args);
    r.dir = dir;
    r.length = length;
    r.data = std::move(data);
    return r;
}

// Builds the frame, optionally lets `tamper` change the buffer and the sizes, and runs it through
// the chip. The chip writes its reply into the same buffer that Send then reads.
Response Send(EmulatedChip& chip, const Request& r, const Tamper& tamper = {})
{
    std::vector<uint8_t> buffer = BuildBuffer(r);
    // The input size is the header plus what the chip must read. For an Out of 4 bytes it is 68 +
    // 4 = 72. For In it is 44 (the header up to the sense area). For None it is 68.
    uint32_t in = r.dir == Dir::Out ? 68 + r.length : r.dir == Dir::In ? 44 : 68;
    // The output size is the room given for the reply. An In of 13 bytes gives 68 + 13 = 81, and a
    // None gives 68.
    uint32_t out = 68 + (r.dir == Dir::None ? 0 : r.length);
    // The tamper runs after the sizes are derived, so it can break the header or the sizes
    // independently of the request.
    if (tamper)
        tamper(buffer, in, out);
    Response response;
    response.result = chip.Execute(PassThroughBuffer(buffer.data(), kPassThroughBufferSize), in, out);
    // Reply bytes are copied only for a successful In with more than the 68-byte header returned.
    // A short return leaves data empty.
    if (response.result.ok && r.dir == Dir::In && response.result.bytesReturned > 68)
        response.data.assign(buffer.begin() + 68, buffer.begin() + response.result.bytesReturned);
    return response;
}

// The commands, as the command table lays out their blocks.
Request SpiWrite(uint32_t address, Bytes data, uint32_t announced = 0)
{
    // The last chunk of a written image can carry fewer bytes than a whole page but announce a
    // whole page. `announced` sets the length field without changing the data sent.
    const uint32_t length = uint32_t(data.size());
    // Bytes 2 and 3 hold the length less one, and bytes 4 to 6 hold the 24-bit address. For 256
    // bytes at 0x100 the args are {0x00, 0xFF, 0x00, 0x01, 0x00}.
    const Bytes args = Cat({Be((announced ? announced : length) - 1, 2), Be(address, 3)});
    return Command(0x00, args, Dir::Out, length, std::move(data));
}
Request SpiRead(uint32_t address, uint32_t length, uint8_t mode)
{
    // The same fields as the write, plus a mode byte. ReadModesAndIdFallbacks shows modes 0, 1 and
    // 2 answering differently and mode 3 being refused.
    return Command(0x01, Cat({Be(length - 1, 2), Be(address, 3), {mode}}), Dir::In, length);
}
// Sub 0x02 has no args. OpcodeSlotsDriveWritesAndErases shows it sends whatever opcode slot 0
// holds, or the chip's own erase when the slots are empty.
Request ChipErase() { return Command(0x02); }
// Puts an SPI opcode into a numbered slot. The test expects slot 10 to be refused.
Request SetSpiOpcode(uint8_t slot, uint8_t value) { return Command(0x05, {slot, value}); }
Request DeviceFlag() { return Command(0x06, {}, Dir::In, 1); }
Request MemoryWrite(uint32_t address, Bytes data)
{
    const uint32_t length = uint32_t(data.size());
    // Unlike the SPI commands, the length is sent as is (not less one) and the address takes four
    // bytes, for example 0x30100.
    return Command(0x20, Cat({Be(length, 2), Be(address, 4)}), Dir::Out, length, std::move(data));
}
Request MemoryRead(uint32_t address, uint32_t length)
{
    return Command(0x21, Cat({Be(length, 2), Be(address, 4)}), Dir::In, length);
}
Request Restart() { return Command(0x30, {0x00, 0x01}); }
Request LinkStatus() { return Command(0x31, {}, Dir::In, 2); }
Request RestartAfterParams() { return Command(0x33, {0x01}); }
Request Identify() { return Command(0x34, {}, Dir::In, 13); }
Request ReadWord() { return Command(0x36, {}, Dir::In, 2); }
// Sends the new port index as two big-endian bytes and reads back a single byte, which
// WordValueIsThePortIndex expects to be 0.
Request WriteWord(uint16_t value) { return Command(0x37, Be(value, 2), Dir::In, 1); }
Request BootStep2() { return Command(0x40, {}, Dir::In, 1); }
Request BootStep1() { return Command(0x41, {}, Dir::In, 1); }
Request AreaWrite(uint8_t slot, uint32_t sector, Bytes data)
{
    // Every area transfer is exactly one 512-byte sector. The args are the fixed bytes 0x02 0x00,
    // a 24-bit sector number and the slot.
    return Command(0x42, Cat({{0x02, 0x00}, Be(sector, 3), {slot}}), Dir::Out, 512, std::move(data));
}
Request AreaRead(uint8_t slot, uint32_t sector)
{
    return Command(0x43, Cat({{0x02, 0x00}, Be(sector, 3), {slot}}), Dir::In, 512);
}
Request SlotState(uint8_t slot) { return Command(0x44, {slot}, Dir::In, 1); }
Request SlotOperation(uint8_t slot) { return Command(0x46, {slot}, Dir::In, 1); }
// The reply is 40 bytes: four 10-byte slot records, decoded in
// CardCapacitiesDecodeToTheProtocolsExample.
Request CardCapacities() { return Command(0x47, {}, Dir::In, 40); }
Request LbaWrite(uint32_t block, Bytes data)
{
    const uint32_t length = uint32_t(data.size());
    // The count is whole 512-byte blocks, with any remainder dropped. For 34464 bytes, 34464 / 512
    // = 67, so the chip writes only 67 * 512 = 34304 of them.
    const Bytes args = Cat({{0x2A, 0x00}, Be(block, 4), {0x00}, Be(length / 512, 2)});
    return Command(0x48, args, Dir::Out, length, std::move(data));
}
Request LbaRead(uint32_t block, uint16_t blocks)
{
    // A read gives blocks * 512 bytes. The fixed first byte 0x28 differs from the write's 0x2A,
    // and LbaTransfersReachTheMedium expects each to refuse the other's.
    return Command(0x49, Cat({{0x28, 0x00}, Be(block, 4), {0x00}, Be(blocks, 2)}), Dir::In, blocks * 512u);
}
Request EraseSlot(uint8_t slot, uint32_t lastSector)
{
    // Bytes 2 to 6 are the slot and four zeros, and 7 to 10 hold the last sector to clear,
    // inclusive. EraseSlot(1, 1023) clears sectors 0 to 1023.
    return Command(0x4A, Cat({{slot, 0, 0, 0, 0}, Be(lastSector, 4)}));
}

// Takes the request by value, so the original keeps its 0x17.
Request WithOpcode(Request r, uint8_t opcode)
{
    r.opcode = opcode;
    return r;
}

// ---- Firmware images -----------------------------------------------------------

constexpr uint32_t kFamilyQrt1 = 0x31545251;

// Input to BuildImage. words become parameter records in order, and serialElement is the offset
// inside the descriptor block where the serial string descriptor is placed.
struct ImageSpec {
    std::vector<std::pair<uint32_t, uint32_t>> words; // parameter key, value
    size_t serialElement = 344;                       // 424 for the second generation's layout
    // When false, the image ends at its end record with no padding or tail.
    bool tailed = true;
};

// Gives four bytes, least significant first. Le32Bytes(0x00070000) is {0x00, 0x00, 0x07, 0x00}.
Bytes Le32Bytes(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// Parameter records, one data block, one descriptor block holding the serial string
// descriptor "SN42" at its element, the end record, and (tailed) padding and tail.
Bytes BuildImage(const ImageSpec& spec)
{
    Bytes image;
    // Each word is seven bytes: 0x03, the key's low two bytes little-endian, then the value
    // little-endian. Key 0x30077 gives {0x03, 0x77, 0x00}, and the key's top byte is not stored.
    for (const auto& [key, value] : spec.words)
        image = Cat({image, {0x03, uint8_t(key), uint8_t(key >> 8)}, Le32Bytes(value)});
    // The data block is a type byte 0x12, two zero bytes, a little-endian length less one (15),
    // then 16 payload bytes. twoDataBlocks prefixes another such block with length field 0 and one
    // byte.
    image = Cat({image, {0x12, 0x00, 0x00, 15, 0x00}, Bytes(16, 0xA5)});
    // Bytes before the serial element count up (0, 1, 2, ...), and the ten bytes from the element
    // on are replaced by the serial descriptor.
    Bytes descriptor(spec.serialElement + 10, 0);
    for (size_t i = 0; i < spec.serialElement; ++i)
        descriptor[i] = uint8_t(i);
    descriptor[8] = 0x4B; // VID 0x6E4B, PID 0x6C2F
    descriptor[9] = 0x6E;
    descriptor[10] = 0x2F;
    descriptor[11] = 0x6C;
    // A string descriptor of length 10, type 3, followed by "SN42" as UTF-16LE.
    // BootLoadsParameterWordsAndDescriptors expects these ten bytes in device memory.
    const Bytes serial{10, 3, 'S', 0, 'N', 0, '4', 0, '2', 0};
    std::copy(serial.begin(), serial.end(), descriptor.begin() + ptrdiff_t(spec.serialElement));
    // The length is stored less one. With element 344 the block holds 354 bytes, so the field is
    // 353.
    const uint16_t lengthField = uint16_t(descriptor.size() - 1);
    // The descriptor block uses the type bytes 0x13 0x03 0x00, and the image ends with the 0x80
    // end record.
    image = Cat({image, {0x13, 0x03, 0x00, uint8_t(lengthField), uint8_t(lengthField >> 8)}, descriptor, {0x80}});
    if (spec.tailed) {
        // The size is rounded up to a whole KiB, keeping at least 16 bytes free for the tail.
        // Worked example: 1010 bytes round to 1024, but only 14 bytes are left, so the end moves
        // to 2048, zeros run to 2032, and the tail fills 2032 to 2047.
        size_t end = (image.size() + 1023) / 1024 * 1024;
        if (end - image.size() < 16)
            end += 1024;
        image.resize(end - 16, 0);
        // The tail is exactly 16 bytes, so the tailed image always ends on a 1024-byte boundary.
        image = Cat({image, {'T', 'A', 'V', 'R', 'I', 'M', 'E', 'X', 0, 0, 0, 0, 0, 0x30, 0x12, 0x34}});
    }
    return image;
}

// A KV2208 image: first generation (base 0x30075) or second (0x30089, version 3.x).
Bytes Kv2208Image(uint8_t opcode, bool secondGeneration, uint32_t tagWord = 0x00070000)
{
    // The opcode goes into the low byte of word base + 4, and tagWord into base + 2. Word 0x30002
    // carries the version, whose top byte (2 or 3) IdentifyPerModelAndMode uses to tell the
    // generations apart.
    const uint32_t base = secondGeneration ? 0x30089 : 0x30075;
    return BuildImage({{{0x30002, secondGeneration ? 0x03040506u : 0x02040506u},
                        {base + 2, tagWord},
                        {base + 4, 0x01020300u | opcode},
                        {base + 5, 0x1200}},
                       secondGeneration ? 424u : 344u});
}

// A card-controller image. Word 0x30000 holds the family value Decode assigns to "QRT1", the
// opcode again sits in base + 4, and the default element 344 and tail are used.
Bytes Qrt1Image(uint8_t opcode)
{
    const uint32_t base = 0x301B5;
    return BuildImage({{{0x30000, kFamilyQrt1},
                        {0x30002, 0x01000000},
                        {base + 4, 0x01020300u | opcode},
                        {base + 81, 0x00090000},
                        {base + 82, 0x11}}});
}

// ---- Fixture -------------------------------------------------------------------

class FakeHost : public ChipHost {
public:
    // Stands in for the host side. The medium is 8 MiB of zeros by default, which is 16384 blocks
    // of 512 bytes.
    explicit FakeHost(size_t mediumBytes = 8u << 20) : medium(mediumBytes, 0) {}
    // Records each requested bus departure's delay. Tests expect exactly one entry per accepted
    // restart and none for refused ones.
    void LeaveBusAndReturn(std::chrono::milliseconds delay) override { restarts.push_back(delay); }
    bool ReadMedium(uint64_t offset, uint8_t* out, size_t length) override
    {
        // Any access running past the medium fails as a whole, and nothing is copied.
        if (offset + length > medium.size())
            return false;
        std::memcpy(out, medium.data() + offset, length);
        return true;
    }
    bool WriteMedium(uint64_t offset, const uint8_t* data, size_t length) override
    {
        if (offset + length > medium.size())
            return false;
        std::memcpy(medium.data() + offset, data, length);
        // Only successful writes are logged, as {offset, length}. LbaTransfersReachTheMedium
        // counts them to show that refused writes reach nothing.
        writes.push_back({offset, length});
        return true;
    }
    std::vector<std::chrono::milliseconds> restarts;
    std::vector<std::pair<uint64_t, size_t>> writes;
    Bytes medium;
};

// A 1 MiB flash, a restart delay of 1500 ms, and a version word whose top byte is 3 only for the
// second generation.
SimDeviceSpec BridgeSpec(SimChipModel model = SimChipModel::KV2208, char mode = 'F')
{
    SimDeviceSpec spec;
    spec.name = QStringLiteral("dev");
    spec.model = model;
    spec.mode = mode;
    spec.versionWord = model == SimChipModel::KV2208Gen2 ? 0x03000001 : 0x02010000;
    spec.flash.sizeBytes = 1u << 20;
    spec.restartDelay = 1500ms;
    return spec;
}

SimDeviceSpec CardSpec(char mode = 'F')
{
    SimDeviceSpec spec = BridgeSpec(SimChipModel::KV2301, mode);
    // Slot 0 gets an SD card and slot 1 an MMC (types 2 and 1). The values appear in this order in
    // the capacities reply: type, number, block count, block length.
    spec.cardSlots[0] = {2, 1, 1000000, 512};
    spec.cardSlots[1] = {1, 2, 2000000, 512};
    return spec;
}

// Succeeds only if the file opens for writing and every byte is written. An existing file is
// replaced.
bool WriteFile(const QString& path, const Bytes& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly)
           && file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
}

// Returns an empty vector when the file cannot be opened, so callers using .at(0) throw instead of
// reading a byte.
Bytes ReadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray content = file.readAll();
    return Bytes(content.begin(), content.end());
}

// Each test gets its own temporary directory. A ManualClock makes time pass only through Advance
// or the chip itself, and one FakeHost is shared by every chip made in a test.
class ChipTest : public ::testing::Test {
protected:
    QString Expected() const { return dir_.filePath(QStringLiteral("expected.bin")); }

    // A chip on a state folder of its own; with `flash`, its flash holds those bytes
    // at address 0 (erased after them) before it powers on.
    EmulatedChip& Make(const SimDeviceSpec& spec, const Bytes& flash = {})
    {
        // The folders are numbered dev1, dev2 and so on, so every Make starts on a fresh state
        // folder.
        folder_ = dir_.filePath(QStringLiteral("dev%1").arg(++folders_));
        if (!flash.empty()) {
            // The flash file is written only when flash bytes are given. The rest of it is 0xFF
            // (erased), matching what the tests compare against.
            Bytes content(spec.flash.sizeBytes, 0xFF);
            std::copy(flash.begin(), flash.end(), content.begin());
            EXPECT_TRUE(QDir().mkpath(folder_));
            EXPECT_TRUE(WriteFile(QDir(folder_).filePath(QStringLiteral("flash.bin")), content));
        }
        return Reopen(spec);
    }

    // A new chip on the last chip's folder: what a new host finds.
    EmulatedChip& Reopen(const SimDeviceSpec& spec)
    {
        // The old chip is destroyed before the new one opens the same folder. Any EmulatedChip&
        // from an earlier Make or Reopen is invalid after this point.
        chip_.reset();
        chip_ = std::make_unique<EmulatedChip>(spec, folder_, host_, clock_);
        return *chip_;
    }

    // ASSERT_TRUE leaves only this helper on failure. The calling test carries on unless it checks
    // for a fatal failure.
    void SetSlots(EmulatedChip& chip, const std::vector<std::pair<uint8_t, uint8_t>>& opcodes)
    {
        for (const auto& [slot, value] : opcodes)
            ASSERT_TRUE(Send(chip, SetSpiOpcode(slot, value)).result.ok) << int(slot);
    }

    // `cmp` of a state file (from `skip` on, `count` bytes) against `expected`.
    ::testing::AssertionResult SameAsFile(const QString& path, const Bytes& expected, uint64_t skip = 0)
    {
        // Expected bytes go to a file shared by every call and overwritten each time.
        if (!WriteFile(Expected(), expected))
            return ::testing::AssertionFailure() << "cannot write the expected bytes";
        QString output;
        // cmp -i skip:0 skips `skip` bytes of the state file only, and -n limits the comparison to
        // the expected size. Exit code 0 means the ranges are equal.
        const int code = RunProcessCapture({QStringLiteral("cmp"), QStringLiteral("-i"),
                                            QStringLiteral("%1:0").arg(skip), QStringLiteral("-n"),
                                            QString::number(expected.size()), path, Expected()},
                                           QString(), output);
        if (code == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "cmp " << code << ": " << output.toStdString();
    }

    // The flash programmed through the page-program command in 256-byte chunks.
    void Program(EmulatedChip& chip, const Bytes& image)
    {
        // Each 256-byte piece is sent with its real offset.
        for (size_t at = 0; at < image.size(); at += 256) {
            Bytes chunk(image.begin() + ptrdiff_t(at), image.begin() + ptrdiff_t(std::min(image.size(), at + 256)));
            // The last piece is padded with zeros to a full page, so flash after the image up to
            // the next 256-byte boundary holds 0x00, not 0xFF. ImageReadBack expects exactly that.
            chunk.resize(256, 0);
            ASSERT_TRUE(Send(chip, SpiWrite(uint32_t(at), chunk)).result.ok) << "chunk at " << at;
        }
    }

    // Expects success, naming the sub-command on failure, and returns only the reply bytes after
    // offset 68.
    Bytes Read(EmulatedChip& chip, const Request& r)
    {
        const Response response = Send(chip, r);
        EXPECT_TRUE(response.result.ok) << "sub 0x" << std::hex << int(r.sub);
        return response.data;
    }

    // Removed with all the state folders when the fixture is destroyed.
    QTemporaryDir dir_;
    QString folder_;
    int folders_ = 0;
    ManualClock clock_;
    FakeHost host_;
    std::unique_ptr<EmulatedChip> chip_;
};

// ---- Frame ---------------------------------------------------------------------

TEST_F(ChipTest, FrameAndCommandBlockChecks)
{
    // Each frame case changes one header field or size, and each command-block case one byte. A
    // frame error gives Rejected and a command-block error GeneralFailure, always with zero bytes
    // returned.
    EmulatedChip& chip = Make(BridgeSpec());
    struct Case {
        const char* what;
        Request request;
        Tamper tamper;
        PassThroughError error;
    };
    const Case cases[] = {
        {"Length 43", Identify(), [](auto& b, auto&, auto&) { b[0] = 43; }, PassThroughError::Rejected},
        {"CdbLength 12", Identify(), [](auto& b, auto&, auto&) { b[6] = 12; }, PassThroughError::Rejected},
        {"data offset 64", Identify(), [](auto& b, auto&, auto&) { b[20] = 64; }, PassThroughError::Rejected},
        {"sense offset 40", Identify(), [](auto& b, auto&, auto&) { b[24] = 40; }, PassThroughError::Rejected},
        {"data length 65537", MemoryRead(0x30000, 4),
         [](auto& b, auto&, auto& out) {
             // The output is widened to the whole buffer, so this case fails on the 65537-byte
             // length alone.
             PutLe(b, 12, 65537, 4);
             out = kPassThroughBufferSize;
         },
         PassThroughError::Rejected},
        {"input shorter than the header", Identify(), [](auto&, auto& in, auto&) { in = 40; },
         PassThroughError::Rejected},
        {"out data not all passed in", MemoryWrite(0x30000, {1, 2, 3, 4}), [](auto&, auto& in, auto&) { in = 70; },
         PassThroughError::Rejected},
        {"in data without room", Identify(), [](auto&, auto&, auto& out) { out = 68 + 12; },
         PassThroughError::Rejected},
        {"\"vxoq\"", Identify(), [](auto& b, auto&, auto&) { b[43] = 'q'; }, PassThroughError::GeneralFailure},
        {"\"VXOP\"", Identify(), [](auto& b, auto&, auto&) { std::memcpy(&b[40], "VXOP", 4); },
         PassThroughError::GeneralFailure},
        {"opcode 0x18", WithOpcode(Identify(), 0x18), {}, PassThroughError::GeneralFailure},
        {"unknown sub-command 0x35", Command(0x35, {}, Dir::In, 13), {}, PassThroughError::GeneralFailure},
        {"identify sent as out", Command(0x34, {}, Dir::Out, 13, Bytes(13)), {}, PassThroughError::GeneralFailure},
        {"identify of 12 bytes", Command(0x34, {}, Dir::In, 12), {}, PassThroughError::GeneralFailure},
        {"restart with data", Command(0x30, {0x00, 0x01}, Dir::In, 1), {}, PassThroughError::GeneralFailure},
        {"card command on a bridge", CardCapacities(), {}, PassThroughError::GeneralFailure},
    };
    // None of these refused commands may trigger a restart, and an unchanged Identify must still
    // succeed afterwards: 68 + 13 = 81 bytes.
    for (const Case& c : cases) {
        const Response response = Send(chip, c.request, c.tamper);
        EXPECT_FALSE(response.result.ok) << c.what;
        EXPECT_EQ(response.result.bytesReturned, 0u) << c.what;
        EXPECT_EQ(response.result.error, c.error) << c.what;
    }
    EXPECT_TRUE(host_.restarts.empty());
    const Response good = Send(chip, Identify());
    EXPECT_TRUE(good.result.ok);
    EXPECT_EQ(good.result.bytesReturned, 68u + 13u);
    EXPECT_EQ(good.result.error, PassThroughError::None);
}

TEST_F(ChipTest, RefusedCommandHasNoEffect)
{
    EmulatedChip& chip = Make(BridgeSpec());
    // Breaking the "vxop" signature must stop the slot setting from taking place.
    EXPECT_FALSE(Send(chip, SetSpiOpcode(1, 0x9F), [](auto& b, auto&, auto&) { b[40] = 'V'; }).result.ok);
    // 0x5A is refused because no image is loaded, so the port index stays 0.
    EXPECT_FALSE(Send(chip, WithOpcode(WriteWord(7), 0x5A)).result.ok);
    EXPECT_FALSE(chip.Snapshot().spiSlots[1].has_value());
    EXPECT_EQ(chip.Snapshot().portIndex, 0);
}

// ---- Opcode byte and boot ------------------------------------------------------

TEST_F(ChipTest, FirmwareOpcodeComesFromTheImageInFlash)
{
    // The flash holds a first-generation image whose opcode byte is 0x5A. At power-on the chip is
    // expected to run it and accept both 0x5A and 0x17.
    EmulatedChip& chip = Make(BridgeSpec(), Kv2208Image(0x5A, false));
    EXPECT_EQ(chip.Snapshot().firmwareOpcode, std::optional<uint8_t>(0x5A));
    EXPECT_TRUE(Send(chip, WithOpcode(Identify(), 0x5A)).result.ok);
    EXPECT_TRUE(Send(chip, Identify()).result.ok);
    EXPECT_FALSE(Send(chip, WithOpcode(Identify(), 0x5B)).result.ok);

    // The running firmware keeps its opcode while the flash is erased and rewritten.
    ASSERT_TRUE(Send(chip, WithOpcode(ChipErase(), 0x5A)).result.ok);
    // Writing 0x00 at address 0 damages the first word record of the freshly erased flash, leaving
    // nothing runnable for the next boot.
    EXPECT_TRUE(Send(chip, WithOpcode(SpiWrite(0, {0x00}), 0x5A)).result.ok);

    // Rebooting an erased-then-garbled flash: the boot loader, and only 0x17.
    ASSERT_TRUE(Send(chip, Restart()).result.ok);
    EXPECT_EQ(chip.Snapshot().mode, 'B');
    EXPECT_FALSE(Send(chip, WithOpcode(Identify(), 0x5A)).result.ok);
    EXPECT_EQ(Read(chip, Identify())[0], 'B');

    // A new image and a restart: its opcode and its version.
    ASSERT_TRUE(Send(chip, ChipErase()).result.ok);
    Program(chip, Kv2208Image(0x33, true));
    ASSERT_TRUE(Send(chip, Restart()).result.ok);
    EXPECT_TRUE(Send(chip, WithOpcode(Identify(), 0x33)).result.ok);
    const Bytes identity = Read(chip, Identify());
    ASSERT_EQ(identity.size(), 13u);
    EXPECT_EQ(identity[0], 'F');
    // Identify bytes 9 to 12 carry the version little-endian. 0x03040506 is the word the
    // second-generation image put at 0x30002.
    EXPECT_EQ(uint32_t(identity[9] | identity[10] << 8 | identity[11] << 16 | identity[12] << 24), 0x03040506u);
}

TEST_F(ChipTest, WhatMakesAnImageRunnable)
{
    const Bytes good = Kv2208Image(0x5A, false);
    // Forty bytes keeps the four word records (28 bytes) and stops inside the data block.
    Bytes truncated(good.begin(), good.begin() + 40);
    Bytes noDescriptor = good;
    // Untailed image without 0x30002: base 0x30072, the version is word base+4.
    const Bytes old = BuildImage({{{0x30076, 0x01020344}}, 344, false});
    const Bytes tailedWithoutVersion = BuildImage({{{0x30076, 0x01020344}}, 344, true});
    // The version's top byte 3 marks a second-generation image, but serialElement 344 leaves a
    // 354-byte descriptor, short of element 424.
    const Bytes shortDescriptor = BuildImage({{{0x30002, 0x03000000}, {0x3008D, 0x01020344}}, 344, true});
    Bytes twoDataBlocks = Cat({{0x12, 0, 0, 0, 0, 0x77}, good});
    struct Case {
        const char* what;
        Bytes image;
        std::optional<uint8_t> opcode;
        uint32_t version;
    };
    const Case cases[] = {
        {"KV2208 image", good, 0x5A, 0x02040506},
        {"old layout", old, 0x44, 0x01020344},
        {"cut short", truncated, std::nullopt, 0},
        {"tailed without 0x30002", tailedWithoutVersion, std::nullopt, 0},
        {"second generation with a descriptor short of element 424", shortDescriptor, std::nullopt, 0},
        {"two data blocks", twoDataBlocks, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SimDeviceSpec spec = BridgeSpec();
        // An unusual version word shows that a refused image leaves the spec's version in place
        // while the chip falls back to the boot loader.
        spec.versionWord = 0x02AABBCC;
        EmulatedChip& chip = Make(spec, c.image);
        ASSERT_TRUE(Send(chip, Restart()).result.ok) << c.what;
        const ChipSnapshot state = chip.Snapshot();
        EXPECT_EQ(state.firmwareOpcode, c.opcode) << c.what;
        // A runnable image gives mode 'F' and its opcode. Anything else gives mode 'B' with no
        // firmware opcode.
        EXPECT_EQ(state.mode, c.opcode ? 'F' : 'B') << c.what;
        EXPECT_EQ(state.versionWord, c.opcode ? c.version : 0x02AABBCCu) << c.what;
    }
}

// ---- Identify ------------------------------------------------------------------

// The reply decoded by the protocol's identify rule.
struct Identity {
    bool bootLoader = false;
    std::string text;
    uint32_t id = 0;
    uint32_t version = 0;
    uint32_t family = 0;
};

// Assumes at least 13 bytes, as Identify returns. The version is always bytes 9 to 12
// little-endian. The id is 32 bits from bytes 5 to 8 in boot-loader replies and 16 bits from bytes
// 7 and 8 otherwise.
Identity Decode(const Bytes& d)
{
    Identity identity;
    identity.bootLoader = d[0] == 'B';
    identity.version = d[9] | d[10] << 8 | d[11] << 16 | uint32_t(d[12]) << 24;
    // Seven zeroed chars hold at most six characters plus a terminator. The std::string copy stops
    // at the first zero byte, so zeros in the reply shorten the text.
    char text[7] = {};
    if (identity.bootLoader) {
        identity.id = d[5] | d[6] << 8 | d[7] << 16 | uint32_t(d[8]) << 24;
        // When bytes 4 and 3 are 0x22 and 0x08, the text starts with their hex digits "2208", then
        // bytes 2 and 1 as characters. If those are zero the text stays "2208".
        if (d[4] == 0x22 && d[3] == 0x08)
            std::snprintf(text, sizeof text, "%02x%02x%c%c", d[4], d[3], d[2], d[1]);
        else
            std::memcpy(text, &d[1], 4);
    } else {
        identity.id = d[7] | d[8] << 8;
        std::memcpy(text, &d[1], 6);
    }
    identity.text = text;
    // Only these texts give a family. "2206" keeps family 0, as the KV2206 cases expect.
    if (identity.text == "2208" || identity.text == "QL1")
        identity.family = 0x22080000;
    else if (identity.text == "QRT1")
        identity.family = kFamilyQrt1;
    return identity;
}

TEST_F(ChipTest, IdentifyPerModelAndMode)
{
    struct Case {
        SimChipModel model;
        char mode;
        const char* text;
        uint32_t family;
        uint32_t id;
        bool secondGeneration;
    };
    const Case cases[] = {
        {SimChipModel::KV2206, 'F', "2206", 0, 0x2206, false},
        {SimChipModel::KV2206, 'B', "2206", 0, 0x00012206, false},
        {SimChipModel::KV2208, 'F', "2208", 0x22080000, 0x2208, false},
        {SimChipModel::KV2208, 'B', "QL1", 0x22080000, 0x00012208, false},
        {SimChipModel::KV2208Gen2, 'F', "2208", 0x22080000, 0x2208, true},
        {SimChipModel::KV2208Gen2, 'B', "2208", 0x22080000, 0x00012208, true},
        {SimChipModel::KV2301, 'F', "QRT1", kFamilyQrt1, 0x2301, false},
        {SimChipModel::KV2301, 'B', "QRT1", kFamilyQrt1, 0x00012301, false},
    };
    for (const Case& c : cases) {
        SimDeviceSpec spec = BridgeSpec(c.model, c.mode);
        // In firmware mode the top 16 bits are set to 0xFFFF, so the test fails if more than the
        // 16-bit id comes back.
        spec.chipId = c.mode == 'B' ? c.id : 0xFFFF0000 | c.id; // 'F' replies carry 16 bits only
        const Bytes reply = Read(Make(spec), Identify());
        ASSERT_EQ(reply.size(), 13u);
        const Identity identity = Decode(reply);
        const std::string what = c.text + std::string(1, c.mode);
        EXPECT_EQ(identity.bootLoader, c.mode == 'B') << what;
        EXPECT_EQ(identity.text, c.text) << what;
        EXPECT_EQ(identity.family, c.family) << what;
        EXPECT_EQ(identity.id, c.id) << what;
        EXPECT_EQ(identity.version, spec.versionWord) << what;
        if (identity.family == 0x22080000) {
            // For the KV2208 family a version top byte above 2 must match the second generation:
            // 0x03000001 gives 3 and 0x02010000 gives 2.
            EXPECT_EQ((identity.version >> 24) > 2, c.secondGeneration) << what;
        }
    }
}

// ---- SPI flash -----------------------------------------------------------------

TEST_F(ChipTest, PageProgramOnlyClearsBits)
{
    const SimDeviceSpec spec = BridgeSpec();
    EmulatedChip& chip = Make(spec);
    // Page program only clears bits. 0xF0 then 0x3C gives 0x30, 0x0F then 0xFF stays 0x0F, and
    // 0xAA then 0x55 gives 0x00.
    ASSERT_TRUE(Send(chip, SpiWrite(0x100, {0xF0, 0x0F, 0xAA})).result.ok);
    ASSERT_TRUE(Send(chip, SpiWrite(0x100, {0x3C, 0xFF, 0x55})).result.ok);
    // The last piece of an ISO announces a whole chunk but carries less.
    ASSERT_TRUE(Send(chip, SpiWrite(0x200, {0x12, 0x34}, 256)).result.ok);
    // Three bytes against an announced two is refused, and nothing is written at 0x300.
    EXPECT_FALSE(Send(chip, SpiWrite(0x300, {1, 2, 3}, 2)).result.ok) << "more data than announced";

    Bytes expected(spec.flash.sizeBytes, 0xFF);
    expected[0x100] = 0x30;
    expected[0x101] = 0x0F;
    expected[0x102] = 0x00;
    expected[0x200] = 0x12;
    expected[0x201] = 0x34;
    EXPECT_TRUE(SameAsFile(chip.flashPath(), expected));
    // Reading from 0xFF spans the untouched byte 0xFF and the three programmed bytes.
    EXPECT_EQ(Read(chip, SpiRead(0xFF, 4, 0)), (Bytes{0xFF, 0x30, 0x0F, 0x00}));
}

TEST_F(ChipTest, OpcodeSlotsDriveWritesAndErases)
{
    EmulatedChip& chip = Make(BridgeSpec());
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, uint8_t>> opcodes;
        uint8_t expected; // flash byte 0 after programming 0x00 into it
    };
    const Case cases[] = {
        {"built-in opcodes", {}, 0x00},
        {"the set a KV2208 sender uses", {{0, 0x02}, {3, 0x06}, {4, 1}}, 0x00},
        {"no write enable (flag 0)", {{0, 0x02}, {3, 0x06}, {4, 0}}, 0xFF},
        {"write disable in place of write enable", {{0, 0x02}, {3, 0x04}, {4, 1}}, 0xFF},
        {"an opcode the flash does not know", {{0, 0x42}, {3, 0x06}, {4, 1}}, 0xFF},
    };
    for (const Case& c : cases) {
        // A restart empties the slots and the erase resets byte 0, so each case starts from the
        // same state.
        ASSERT_TRUE(Send(chip, Restart()).result.ok); // slots back to nothing
        ASSERT_TRUE(Send(chip, ChipErase()).result.ok);
        SetSlots(chip, c.opcodes);
        ASSERT_TRUE(Send(chip, SpiWrite(0, {0x00})).result.ok) << c.what;
        // 0xFF means the program did not take: no write enable, a write disable, or an opcode the
        // flash does not answer.
        EXPECT_EQ(ReadFile(chip.flashPath()).at(0), c.expected) << c.what;
    }
    // 0x02 sends whatever slot 0 holds: page program erases nothing, chip erase does.
    SetSlots(chip, {{0, 0x02}});
    // With slot 0 = 0x02 the erase command sends a page program with no data, so byte 0 keeps its
    // 0x00.
    ASSERT_TRUE(Send(chip, SpiWrite(0, {0x00})).result.ok);
    ASSERT_TRUE(Send(chip, ChipErase()).result.ok);
    EXPECT_EQ(ReadFile(chip.flashPath()).at(0), 0x00);
    SetSlots(chip, {{0, 0xC7}});
    ASSERT_TRUE(Send(chip, ChipErase()).result.ok);
    EXPECT_EQ(ReadFile(chip.flashPath()).at(0), 0xFF);
    EXPECT_FALSE(Send(chip, SetSpiOpcode(10, 0x01)).result.ok);
}

TEST_F(ChipTest, ProtectedFlashIgnoresWritesUntilTheStatusIsCleared)
{
    SimDeviceSpec spec = BridgeSpec();
    spec.flash.statusProtected = true;
    EmulatedChip& chip = Make(spec, Bytes(16, 0x5A));
    // The three status bits 0x1C are expected set at power-on when the flash is protected.
    EXPECT_EQ(chip.Snapshot().flashStatus & 0x1C, 0x1C);

    // Both commands report success, yet the file keeps its 16 bytes of 0x5A and nothing at 0x100.
    ASSERT_TRUE(Send(chip, ChipErase()).result.ok);
    ASSERT_TRUE(Send(chip, SpiWrite(0x100, {0x00})).result.ok);
    Bytes expected(spec.flash.sizeBytes, 0xFF);
    std::fill(expected.begin(), expected.begin() + 16, 0x5A);
    EXPECT_TRUE(SameAsFile(chip.flashPath(), expected)) << "protected: neither erased nor programmed";

    // Write status through slot 0: one data byte 0 clears the protection.
    SetSlots(chip, {{0, 0x01}, {3, 0x06}, {4, 1}});
    // Sub 0x00 with no address args sends slot 0's opcode (write status) with the single data byte
    // 0x00, after the write enable in slot 3.
    ASSERT_TRUE(Send(chip, Command(0x00, {}, Dir::Out, 1, {0x00})).result.ok);
    // The read-back the protocol sends afterwards: write-status opcode, mode 1.
    ASSERT_TRUE(Send(chip, SetSpiOpcode(1, 0x01)).result.ok);
    // Mode 1 sends slot 1's opcode without an address. Here that re-sends write status, and only
    // success is checked.
    EXPECT_TRUE(Send(chip, SpiRead(0, 1, 1)).result.ok);
    ASSERT_TRUE(Send(chip, SetSpiOpcode(1, 0x05)).result.ok);
    // With slot 1 holding 0x05, a mode 0 read of one byte returns the status register, now 0x00.
    EXPECT_EQ(Read(chip, SpiRead(0, 1, 0)), Bytes{0x00});

    ASSERT_TRUE(Send(chip, SetSpiOpcode(0, 0xC7)).result.ok);
    ASSERT_TRUE(Send(chip, ChipErase()).result.ok);
    ASSERT_TRUE(Send(chip, SetSpiOpcode(0, 0x02)).result.ok);
    ASSERT_TRUE(Send(chip, SpiWrite(0x100, {0x00})).result.ok);
    std::fill(expected.begin(), expected.begin() + 16, 0xFF);
    expected[0x100] = 0x00;
    EXPECT_TRUE(SameAsFile(chip.flashPath(), expected));
}

TEST_F(ChipTest, ChipEraseKeepsTheFlashBusyForItsTime)
{
    SimDeviceSpec spec = BridgeSpec();
    spec.flash.chipEraseTime = 2000ms;
    EmulatedChip& chip = Make(spec, Bytes(300, 0x00));
    ASSERT_TRUE(Send(chip, ChipErase()).result.ok);
    // The file shows the erased state at once, while the busy time only holds off further
    // commands.
    EXPECT_TRUE(SameAsFile(chip.flashPath(), Bytes(spec.flash.sizeBytes, 0xFF)));

    // Busy: program, data reads and erases are refused (senders retry); the status says busy.
    EXPECT_FALSE(Send(chip, SpiWrite(0, {0x00})).result.ok);
    EXPECT_FALSE(Send(chip, SpiRead(0, 4, 0)).result.ok);
    EXPECT_FALSE(Send(chip, ChipErase()).result.ok);
    ASSERT_TRUE(Send(chip, SetSpiOpcode(1, 0x05)).result.ok);
    // The status read still works while busy and shows 0x01.
    EXPECT_EQ(Read(chip, SpiRead(0, 1, 0)), Bytes{0x01});

    // One millisecond short of the 2000 ms erase time, the program is still refused. At exactly
    // 2000 ms the status is 0x00 and writes succeed.
    clock_.Advance(1999ms);
    EXPECT_FALSE(Send(chip, SpiWrite(0, {0x00})).result.ok);
    clock_.Advance(1ms);
    EXPECT_EQ(Read(chip, SpiRead(0, 1, 0)), Bytes{0x00});
    EXPECT_TRUE(Send(chip, SpiWrite(0, {0x00})).result.ok);
    EXPECT_EQ(ReadFile(chip.flashPath()).at(0), 0x00);
}

TEST_F(ChipTest, ReadModesAndIdFallbacks)
{
    struct Case {
        const char* what;
        bool answers9F;
        uint16_t shortId;
        std::optional<uint8_t> opcode; // slot 1; nothing: never set
        uint32_t length;
        uint8_t mode;
        Bytes expected;
    };
    const Case cases[] = {
        {"JEDEC id, mode 1", true, 0x16EF, 0x9F, 3, 1, {0xEF, 0x40, 0x17}},
        {"mode 1 without slot 1 reads the JEDEC id", true, 0x16EF, std::nullopt, 3, 1, {0xEF, 0x40, 0x17}},
        {"JEDEC id clocked past by an address (mode 0)", true, 0x16EF, 0x9F, 3, 0, {0xFF, 0xFF, 0xFF}},
        {"no answer to 0x9F", false, 0x16EF, 0x9F, 3, 1, {0xFF, 0xFF, 0xFF}},
        {"0x15 where 0x9F is not answered", false, 0x16EF, 0x15, 3, 1, {0xEF, 0x40, 0x17}},
        {"0x15 where 0x9F is answered", true, 0x16EF, 0x15, 3, 1, {0xFF, 0xFF, 0xFF}},
        {"short id", true, 0x16EF, 0x90, 2, 2, {0xEF, 0x16}},
        {"0xAB of a flash with a short id", true, 0x16EF, 0xAB, 2, 2, {0xEF, 0x16}},
        {"0x90 answering 0", true, 0x0000, 0x90, 2, 2, {0x00, 0x00}},
        {"then 0xAB answers", true, 0x0000, 0xAB, 2, 2, {0xEF, 0x16}},
        {"0x90 answering 0xFFFF", true, 0xFFFF, 0x90, 2, 2, {0xFF, 0xFF}},
        {"and 0xAB neither", true, 0xFFFF, 0xAB, 2, 2, {0xFF, 0xFF}},
        {"data read, slot 1 never set", true, 0x16EF, std::nullopt, 4, 0, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"data read with 0x03", true, 0x16EF, 0x03, 2, 0, {0xDE, 0xAD}},
    };
    for (const Case& c : cases) {
        SimDeviceSpec spec = BridgeSpec();
        spec.flash.answersJedec9F = c.answers9F;
        spec.flash.shortId = c.shortId;
        // Every case starts a fresh chip with DE AD BE EF at flash address 0, so data reads can be
        // told apart from id answers and 0xFF.
        EmulatedChip& chip = Make(spec, {0xDE, 0xAD, 0xBE, 0xEF});
        if (c.opcode) {
            ASSERT_TRUE(Send(chip, SetSpiOpcode(1, *c.opcode)).result.ok) << c.what;
        }
        EXPECT_EQ(Read(chip, SpiRead(0, c.length, c.mode)), c.expected) << c.what;
    }
    // *chip_ is the chip from the last case, since each Make replaced the one before.
    EXPECT_FALSE(Send(*chip_, SpiRead(0, 1, 3)).result.ok) << "mode 3";
    // Bytes 2-3 hold the length less one: a read announcing another length is refused.
    for (const uint32_t announced : {3u, 5u}) {
        // A 4-byte read whose length field says 3 or 5 is refused.
        Request read = SpiRead(0, 4, 0);
        const Bytes field = Be(announced - 1, 2);
        std::copy(field.begin(), field.end(), read.args.begin());
        EXPECT_FALSE(Send(*chip_, read).result.ok) << "4 bytes announced as " << announced;
    }
}

TEST_F(ChipTest, ImageReadBackMatchesWhatWasProgrammed)
{
    const SimDeviceSpec spec = BridgeSpec();
    EmulatedChip& chip = Make(spec);
    Bytes image = Kv2208Image(0x5A, false);
    Program(chip, image);
    Bytes expected(spec.flash.sizeBytes, 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    // Program pads the last page with zeros, so the expected flash holds 0x00 from the image's end
    // up to the next 256-byte boundary.
    const size_t padded = (image.size() + 255) / 256 * 256;
    std::fill(expected.begin() + ptrdiff_t(image.size()), expected.begin() + ptrdiff_t(padded), 0x00);
    EXPECT_TRUE(SameAsFile(chip.flashPath(), expected));

    // The image read: 0x17, slot 1 = read, 256-byte chunks of 40960 bytes.
    ASSERT_TRUE(Send(chip, SetSpiOpcode(1, 0x03)).result.ok);
    Bytes readBack;
    // 160 reads of 256 bytes cover 40960 bytes, which spans the whole image and the padding after
    // it.
    for (uint32_t at = 0; at < 40960; at += 256)
        readBack = Cat({readBack, Read(chip, SpiRead(at, 256, 0))});
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 40960, readBack.begin()));
}

TEST_F(ChipTest, DeviceFlagTellsWhetherAnSpiFlashIsAttached)
{
    // Each Make replaces the chip, so every reference is used only before the next Make.
    EXPECT_EQ(Read(Make(BridgeSpec(SimChipModel::KV2206)), DeviceFlag()), Bytes{1});
    EXPECT_EQ(Read(Make(BridgeSpec(SimChipModel::KV2208Gen2)), DeviceFlag()), Bytes{1});
    EmulatedChip& card = Make(CardSpec());
    EXPECT_EQ(Read(card, DeviceFlag()), Bytes{0});
    // The card controller has no SPI flash, so no flash file is created, and an SPI id read sees
    // only 0xFF.
    EXPECT_FALSE(QFile::exists(card.flashPath()));
    ASSERT_TRUE(Send(card, SetSpiOpcode(1, 0x9F)).result.ok);
    EXPECT_EQ(Read(card, SpiRead(0, 3, 1)), (Bytes{0xFF, 0xFF, 0xFF})) << "nothing on the SPI bus";
}

// ---- Device memory -------------------------------------------------------------

TEST_F(ChipTest, MemoryWindowReadsAndWrites)
{
    SimDeviceSpec spec = BridgeSpec();
    spec.memoryBytes = 0x1000;
    EmulatedChip& chip = Make(spec);
    // Memory addresses map to file offset address - 0x30000, so 0x30100 lands at 0x100. The file
    // keeps the full memoryBytes size.
    ASSERT_TRUE(Send(chip, MemoryWrite(0x30100, {1, 2, 3, 4, 5})).result.ok);
    EXPECT_EQ(Read(chip, MemoryRead(0x300FF, 7)), (Bytes{0, 1, 2, 3, 4, 5, 0}));
    EXPECT_TRUE(SameAsFile(chip.memoryPath(), {1, 2, 3, 4, 5}, 0x100));
    EXPECT_EQ(ReadFile(chip.memoryPath()).size(), 0x1000u);

    // 0x30FFC + 4 ends exactly at 0x31000, the end of the 0x1000-byte window. One byte further is
    // refused.
    EXPECT_TRUE(Send(chip, MemoryWrite(0x30FFC, {9, 9, 9, 9})).result.ok) << "last word";
    EXPECT_FALSE(Send(chip, MemoryWrite(0x30FFD, {9, 9, 9, 9})).result.ok) << "past the window";
    EXPECT_FALSE(Send(chip, MemoryRead(0x2FFFC, 4)).result.ok) << "below the window";
    Request mismatch = MemoryRead(0x30000, 4);
    // args[1] is the low byte of the two-byte length, so the field says 5 while the request
    // carries 4.
    mismatch.args[1] = 5; // announces 5 bytes, carries 4
    EXPECT_FALSE(Send(chip, mismatch).result.ok);
}

TEST_F(ChipTest, BootLoadsParameterWordsAndDescriptors)
{
    struct Case {
        const char* what;
        SimChipModel model;
        Bytes image;
        uint32_t tagAddress;   // word 2 of the layout (81 on the card controller)
        uint32_t tagWord;
        uint32_t serialAddress;
    };
    const Case cases[] = {
        // Index 2 on a second-generation KV2208: key 0x3008B, address 0x3022C.
        {"KV2208 second generation", SimChipModel::KV2208Gen2, Kv2208Image(0x5A, true, 0x12345678), 0x3022C,
         0x12345678, 0x301B4},
        {"KV2208", SimChipModel::KV2208, Kv2208Image(0x5A, false, 0xCAFE0001), 0x301DC, 0xCAFE0001, 0x30164},
        {"KV2301", SimChipModel::KV2301, Qrt1Image(0x5A), 0x30818, 0x00090000, 0x30664},
    };
    for (const Case& c : cases) {
        // Bridges boot from the flash written by Make. The card controller has no flash, so its
        // image goes into slot 0's area, sector by sector, before a restart.
        SimDeviceSpec spec = c.model == SimChipModel::KV2301 ? CardSpec() : BridgeSpec(c.model);
        EmulatedChip* chip = nullptr;
        if (c.model == SimChipModel::KV2301) {
            chip = &Make(spec);
            for (uint32_t sector = 0; sector * 512 < c.image.size(); ++sector) {
                Bytes piece(512, 0);
                // The last sector copies only what is left of the image, and the rest of the 512
                // bytes stays zero.
                std::copy_n(c.image.begin() + sector * 512, std::min<size_t>(512, c.image.size() - sector * 512),
                            piece.begin());
                ASSERT_TRUE(Send(*chip, AreaWrite(0, sector, piece)).result.ok);
            }
            ASSERT_TRUE(Send(*chip, Restart()).result.ok);
        } else {
            chip = &Make(spec, c.image);
        }
        EXPECT_EQ(chip->Snapshot().mode, 'F') << c.what;
        EXPECT_EQ(Read(*chip, MemoryRead(c.tagAddress, 4)), Le32Bytes(c.tagWord)) << c.what;
        EXPECT_EQ(Read(*chip, MemoryRead(c.serialAddress, 10)), (Bytes{10, 3, 'S', 0, 'N', 0, '4', 0, '2', 0}))
            << c.what;
        // The tag word must also be in the memory file, at the same offset as in the window.
        EXPECT_TRUE(SameAsFile(chip->memoryPath(), Le32Bytes(c.tagWord), c.tagAddress - 0x30000)) << c.what;
    }
}

// A chip whose flash was written while it ran the firmware it started with
// presents the new image once it powers up again, whether it is plugged in anew
// or found by a new host on the folder: its version, and the serial descriptor
// in memory where the program reads it. RAM starts over there (port index 0).
TEST_F(ChipTest, PowerUpRunsWhatTheFlashHoldsWithItsSerial)
{
    const Bytes serialDescriptor{10, 3, 'S', 0, 'N', 0, '4', 0, '2', 0};
    for (const bool newHost : {false, true}) {
        SCOPED_TRACE(newHost ? "a new host" : "plugged in again");
        const SimDeviceSpec spec = BridgeSpec();
        EmulatedChip* chip = &Make(spec);
        // Port index 7 and an image written while the firmware from the spec still runs. Memory at
        // 0x30164 is still zero until the next power-up.
        ASSERT_TRUE(Send(*chip, WriteWord(7)).result.ok);
        ASSERT_TRUE(Send(*chip, ChipErase()).result.ok);
        Program(*chip, Kv2208Image(0x5A, false));
        EXPECT_EQ(Decode(Read(*chip, Identify())).version, 0x02010000u) << "the firmware it started with";
        EXPECT_EQ(Read(*chip, MemoryRead(0x30164, 10)), Bytes(10, 0));

        // Either a new chip on the same folder or PowerOn on the same one. Both must run the new
        // image with RAM started over.
        if (newHost)
            chip = &Reopen(spec);
        else
            chip->PowerOn();
        EXPECT_EQ(chip->Snapshot().mode, 'F');
        EXPECT_EQ(Decode(Read(*chip, Identify())).version, 0x02040506u);
        EXPECT_EQ(Read(*chip, MemoryRead(0x30164, 10)), serialDescriptor);
        // The port index set before power-up is gone.
        EXPECT_EQ(Read(*chip, ReadWord()), (Bytes{0, 0}));
    }
}

// ---- Restarts ------------------------------------------------------------------

TEST_F(ChipTest, RestartLeavesTheBusAndRunsTheStoredImage)
{
    // The chip starts in boot-loader mode with no image, and the 2500 ms delay must be what the
    // host receives.
    SimDeviceSpec spec = BridgeSpec(SimChipModel::KV2208, 'B');
    spec.restartDelay = 2500ms;
    EmulatedChip& chip = Make(spec);
    const Bytes image = Kv2208Image(0x5A, false);
    Program(chip, image);
    ASSERT_TRUE(Send(chip, WriteWord(5)).result.ok);
    ASSERT_TRUE(Send(chip, MemoryWrite(0x30800, {7, 7})).result.ok);

    // Restart requires the args 0x00 0x01. Anything else is refused and does not leave the bus.
    EXPECT_FALSE(Send(chip, Command(0x30, {0x00, 0x00})).result.ok) << "restart with a wrong argument";
    EXPECT_TRUE(host_.restarts.empty());
    const Response restart = Send(chip, Restart());
    ASSERT_TRUE(restart.result.ok);
    // The reply is only checked to cover at least the 44-byte header.
    EXPECT_GE(restart.result.bytesReturned, 44u);
    EXPECT_EQ(host_.restarts, (std::vector<std::chrono::milliseconds>{2500ms}));

    // RAM starts over: no port index, the host's word gone, the image's words loaded.
    EXPECT_EQ(Read(chip, ReadWord()), (Bytes{0, 0}));
    EXPECT_EQ(Read(chip, MemoryRead(0x30800, 2)), (Bytes{0, 0}));
    // 0x00070000 is Kv2208Image's default tag word, loaded from the programmed image.
    EXPECT_EQ(Read(chip, MemoryRead(0x301DC, 4)), Le32Bytes(0x00070000));
    EXPECT_EQ(Decode(Read(chip, Identify())).text, "2208");

    // The flash survives, and so do both files for a chip built anew on the folder.
    ASSERT_TRUE(Send(chip, WriteWord(9)).result.ok);
    ASSERT_TRUE(Send(chip, MemoryWrite(0x30800, {7, 7})).result.ok);
    // Values written after the restart survive a chip built anew on the same folder, and so does
    // the flash file.
    EmulatedChip& again = Reopen(spec);
    EXPECT_EQ(Read(again, MemoryRead(0x30800, 2)), (Bytes{7, 7}));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), ReadFile(again.flashPath()).begin()));
}

TEST_F(ChipTest, RestartAfterParametersKeepsTheBlockAndThePortIndex)
{
    EmulatedChip& chip = Make(BridgeSpec(), Kv2208Image(0x5A, false));
    // This 20-byte block and the port index must survive sub 0x33, while the tag word, cleared
    // below, comes back from the image.
    const Bytes block{0x01, 0, 0, 0, 0x00, 0x80, 0x00, 0x00, 0, 0, 0, 0, 0x22, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(Send(chip, MemoryWrite(0x3081C, block)).result.ok);
    ASSERT_TRUE(Send(chip, WriteWord(0x0102)).result.ok);
    ASSERT_TRUE(Send(chip, MemoryWrite(0x301DC, {0, 0, 0, 0})).result.ok); // the tag cleared at discovery

    ASSERT_TRUE(Send(chip, RestartAfterParams()).result.ok);
    EXPECT_EQ(host_.restarts.size(), 1u);
    EXPECT_EQ(Read(chip, MemoryRead(0x3081C, 20)), block);
    EXPECT_EQ(Read(chip, ReadWord()), (Bytes{0x02, 0x01}));
    EXPECT_EQ(Read(chip, MemoryRead(0x301DC, 4)), Le32Bytes(0x00070000)) << "tag back from the image";
    EXPECT_EQ(chip.Snapshot().mode, 'F');
    // Sub 0x33 is refused with an argument byte of 0.
    EXPECT_FALSE(Send(chip, Command(0x33, {0x00})).result.ok) << "argument other than 1";
}

TEST_F(ChipTest, WordValueIsThePortIndex)
{
    EmulatedChip& chip = Make(BridgeSpec());
    EXPECT_EQ(Read(chip, ReadWord()), (Bytes{0, 0}));
    EXPECT_EQ(Read(chip, WriteWord(0x1234)), Bytes{0});
    // The port index reads back little-endian: 0x1234 gives {0x34, 0x12}.
    EXPECT_EQ(Read(chip, ReadWord()), (Bytes{0x34, 0x12}));
}

TEST_F(ChipTest, LinkStatusFollowsSpeedAndBcdUsb)
{
    struct Case {
        int speed;
        uint16_t bcdUsb;
        Bytes expected;
    };
    // Speed 0 gives 1 and speed 1 gives 2. Speed 2 gives 3, or 4 once bcdUsb reaches 0x0300.
    // bcdUsb 0x0300 at speed 1 still gives 2.
    const Case cases[] = {
        {0, 0x0110, {1, 0}}, {1, 0x0200, {2, 0}}, {2, 0x0200, {3, 0}}, {2, 0x02FF, {3, 0}}, {2, 0x0300, {4, 0}},
        {1, 0x0300, {2, 0}},
    };
    for (const Case& c : cases) {
        SimDeviceSpec spec = BridgeSpec();
        spec.speed = c.speed;
        spec.bcdUsb = c.bcdUsb;
        EXPECT_EQ(Read(Make(spec), LinkStatus()), c.expected) << c.speed << " " << c.bcdUsb;
    }
}

// ---- Card controller -----------------------------------------------------------

TEST_F(ChipTest, CardCapacitiesDecodeToTheProtocolsExample)
{
    EmulatedChip& chip = Make(CardSpec());
    const Bytes reply = Read(chip, CardCapacities());
    ASSERT_EQ(reply.size(), 40u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 20),
              Cat({{2, 1}, Be(1000000, 4), Be(512, 4), {1, 2}, Be(2000000, 4), Be(512, 4)}));

    // Decoded by the card-capacity rule.
    std::string text;
    int64_t total = 0;
    for (size_t slot = 0; slot < 4; ++slot) {
        // Each slot has a 10-byte record. Only types 1 (MMC) and 2 (SD) are counted, so the empty
        // slots 2 and 3 are skipped.
        const uint8_t* record = &reply[slot * 10];
        if (record[0] != 1 && record[0] != 2)
            continue;
        const int32_t count = int32_t(record[2] << 24 | record[3] << 16 | record[4] << 8 | record[5]);
        const int32_t length = int32_t(record[6] << 24 | record[7] << 16 | record[8] << 8 | record[9]);
        // 1000000 * 512 = 512000000 bytes, about 0.48 GiB, and 2000000 * 512 = 1024000000, about
        // 0.95 GiB. Together they make 1536000000.
        const int64_t bytes = int64_t(count) * length;
        total += bytes;
        char piece[32];
        std::snprintf(piece, sizeof piece, "%s%d %.2fG + ", record[0] == 1 ? "MMC" : "SD", record[1],
                      double(float(bytes / std::pow(2.0, 30))));
        text += piece;
    }
    // Drops the trailing " + " left by the last counted slot. This assumes at least one slot was
    // counted.
    text.resize(text.size() - 3);
    EXPECT_EQ(text, "SD1 0.48G + MMC2 0.95G");
    EXPECT_EQ(total, 1536000000);
}

TEST_F(ChipTest, SlotQueriesAndBootLoaderSteps)
{
    // In the boot loader both boot steps answer 0. Slots 0 and 1 hold cards and answer 1, slots 2
    // and 3 answer 0, and slot 4 is refused.
    EmulatedChip& boot = Make(CardSpec('B'));
    EXPECT_EQ(Read(boot, BootStep1()), Bytes{0});
    EXPECT_EQ(Read(boot, BootStep2()), Bytes{0});
    for (uint8_t slot = 0; slot < 4; ++slot) {
        const Bytes holds{uint8_t(slot < 2 ? 1 : 0)};
        EXPECT_EQ(Read(boot, SlotOperation(slot)), holds) << int(slot);
        EXPECT_EQ(Read(boot, SlotState(slot)), holds) << int(slot);
    }
    EXPECT_FALSE(Send(boot, SlotState(4)).result.ok);
    EmulatedChip& firmware = Make(CardSpec('F'));
    // In firmware mode, boot step 1 answers 1. A bridge refuses the card commands.
    EXPECT_EQ(Read(firmware, BootStep1()), Bytes{1});
    EXPECT_FALSE(Send(Make(BridgeSpec()), BootStep1()).result.ok) << "bridge";
}

TEST_F(ChipTest, AreaSectorsPerSlot)
{
    EmulatedChip& chip = Make(CardSpec());
    Bytes sector(512);
    for (size_t i = 0; i < sector.size(); ++i)
        sector[i] = uint8_t(i * 7);
    ASSERT_TRUE(Send(chip, AreaWrite(1, 3, sector)).result.ok);
    EXPECT_EQ(Read(chip, AreaRead(1, 3)), sector);
    EXPECT_EQ(Read(chip, AreaRead(0, 3)), Bytes(512, 0)) << "areas are apart";
    EXPECT_EQ(Read(chip, AreaRead(1, 255)), Bytes(512, 0)) << "never written";
    // Slot 1's area file holds sector 3 at byte offset 3 * 512 = 1536.
    EXPECT_TRUE(SameAsFile(chip.areaPath(1), sector, 3 * 512));

    EXPECT_FALSE(Send(chip, AreaWrite(2, 0, sector)).result.ok) << "slot without a card";
    // Sector 255 reads as zeros while 256 is refused, so an area here spans 256 sectors.
    EXPECT_FALSE(Send(chip, AreaRead(0, 256)).result.ok) << "past the area";
    Request wrongArg = AreaRead(0, 0);
    // Byte 2 of the command block must be 0x02. 0x03 is refused.
    wrongArg.args[0] = 0x03;
    EXPECT_FALSE(Send(chip, wrongArg).result.ok);
}

TEST_F(ChipTest, LbaTransfersReachTheMedium)
{
    EmulatedChip& chip = Make(CardSpec());
    Bytes iso(100000);
    for (size_t i = 0; i < iso.size(); ++i)
        iso[i] = uint8_t(i % 251 + 1);
    // As the ISO goes: 65536 bytes at block 0, then 34464 bytes as 67 whole blocks.
    ASSERT_TRUE(Send(chip, LbaWrite(0, Bytes(iso.begin(), iso.begin() + 65536))).result.ok);
    // Block 128 is byte offset 128 * 512 = 65536, right after the first write's 128 blocks.
    ASSERT_TRUE(Send(chip, LbaWrite(128, Bytes(iso.begin() + 65536, iso.end()))).result.ok);
    ASSERT_EQ(host_.writes.size(), 2u);
    EXPECT_EQ(host_.writes[1], (std::pair<uint64_t, size_t>{65536, 67 * 512}));
    EXPECT_TRUE(std::equal(iso.begin(), iso.begin() + 65536 + 67 * 512, host_.medium.begin()));
    // Of the second piece, 34464 - 34304 = 160 bytes are never written, so the medium keeps its
    // zero there.
    EXPECT_EQ(host_.medium[65536 + 67 * 512], 0) << "the bytes past the last whole block are dropped";

    EXPECT_EQ(Read(chip, LbaRead(1, 2)), Bytes(iso.begin() + 512, iso.begin() + 1536));
    // The 8 MiB medium has 16384 blocks. Blocks 16383 and 16384 run one block past the end.
    EXPECT_FALSE(Send(chip, LbaRead(16383, 2)).result.ok) << "past the medium";
    // Malformed blocks: the argument bytes of the table (2, 3 and 8) and a count that
    // is not the data's whole blocks.
    struct Malformed {
        const char* what;
        Request request;
        // An index into args, which start at command block byte 2, so 0 is byte 2, 1 is byte 3 and
        // 6 is byte 8. 8 is the low byte of the block count.
        size_t at; // command block byte - 2
        uint8_t value;
    };
    const Malformed malformed[] = {
        {"read with the write's 0x2A", LbaRead(0, 1), 0, 0x2A},
        {"read with byte 3 set", LbaRead(0, 1), 1, 0x01},
        {"read with byte 8 set", LbaRead(0, 1), 6, 0x01},
        {"write with the read's 0x28", LbaWrite(0, Bytes(512, 1)), 0, 0x28},
        {"write with byte 3 set", LbaWrite(0, Bytes(512, 1)), 1, 0x01},
        {"write with byte 8 set", LbaWrite(0, Bytes(512, 1)), 6, 0x01},
        {"65536 bytes counted as 127 blocks", LbaWrite(0, Bytes(65536, 1)), 8, 127},
        {"34464 bytes counted as 66 blocks", LbaWrite(0, Bytes(34464, 1)), 8, 66},
        {"34464 bytes counted as 68 blocks", LbaWrite(0, Bytes(34464, 1)), 8, 68},
    };
    // Taken by value, so each case changes its own copy of the request.
    for (Malformed c : malformed) {
        c.request.args[c.at] = c.value;
        EXPECT_FALSE(Send(chip, c.request).result.ok) << c.what;
    }
    EXPECT_EQ(host_.writes.size(), 2u) << "refused writes reach nothing";
    EXPECT_FALSE(Send(Make(CardSpec('B')), LbaRead(0, 1)).result.ok) << "boot loader";
}

TEST_F(ChipTest, EraseSlotZeroesThatCardOnly)
{
    SimDeviceSpec spec = CardSpec();
    spec.cardSlots[0] = {2, 1, 4096, 512};
    spec.cardSlots[1] = {1, 2, 2048, 1024};
    host_.medium.assign(8u << 20, 0xEE);
    EmulatedChip& chip = Make(spec);
    ASSERT_TRUE(Send(chip, EraseSlot(1, 1023)).result.ok);
    // Slot 0's card occupies the first 4096 * 512 = 2097152 bytes of the medium, and slot 1's card
    // follows directly.
    const size_t slot1 = 4096 * 512;
    EXPECT_TRUE(std::all_of(host_.medium.begin(), host_.medium.begin() + slot1, [](uint8_t b) { return b == 0xEE; }));
    // Sectors 0 to 1023 of 1024 bytes each are zeroed (1 MiB). The byte after them and everything
    // in slot 0 keep 0xEE.
    EXPECT_TRUE(std::all_of(host_.medium.begin() + slot1, host_.medium.begin() + slot1 + 1024 * 1024,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(host_.medium[slot1 + 1024 * 1024], 0xEE);

    // The card has 2048 sectors, numbered 0 to 2047, yet a last sector of 2048 is refused.
    EXPECT_FALSE(Send(chip, EraseSlot(1, 2048)).result.ok) << "past the card";
    EXPECT_FALSE(Send(chip, EraseSlot(3, 0)).result.ok) << "no card";
    EXPECT_FALSE(Send(Make(BridgeSpec()), EraseSlot(0, 0)).result.ok) << "bridge";
}

// ---- Faults --------------------------------------------------------------------

TEST_F(ChipTest, InjectedFaults)
{
    {
        SimDeviceSpec spec = BridgeSpec();
        spec.faults.failCommands = 2;
        EmulatedChip& chip = Make(spec);
        // The first two commands fail and have no effect, so the port index stays 0, and the third
        // goes through.
        EXPECT_EQ(Send(chip, WriteWord(3)).result.error, PassThroughError::GeneralFailure);
        EXPECT_EQ(Send(chip, WriteWord(3)).result.error, PassThroughError::GeneralFailure);
        EXPECT_EQ(chip.Snapshot().portIndex, 0) << "failed commands have no effect";
        EXPECT_TRUE(Send(chip, WriteWord(3)).result.ok);
    }
    {
        SimDeviceSpec spec = BridgeSpec();
        spec.faults.timeoutCommands = 1;
        EmulatedChip& chip = Make(spec);
        const auto before = clock_.Now();
        const Response response = Send(chip, Identify());
        EXPECT_EQ(response.result.error, PassThroughError::Timeout);
        EXPECT_EQ(response.result.bytesReturned, 0u);
        // The timeout advances the manual clock by the 5 s written into the header at offset 16.
        EXPECT_EQ(clock_.Now() - before, std::chrono::seconds(5)) << "the request's time-out passed";
        EXPECT_TRUE(Send(chip, Identify()).result.ok);
    }
    {
        SimDeviceSpec spec = BridgeSpec();
        spec.flash.statusProtected = true;
        spec.faults.shortReturns = 5;
        EmulatedChip& chip = Make(spec);
        // The reply is 68 + 4 = 72 bytes. This read is not cut and does not count against the five
        // short returns.
        EXPECT_EQ(Send(chip, MemoryRead(0x30000, 4)).result.bytesReturned, 72u) << "bulk transfers are not cut";
        const Response cut = Send(chip, WriteWord(8));
        EXPECT_TRUE(cut.result.ok);
        EXPECT_LT(cut.result.bytesReturned, 44u);
        // The protection clearing's write through 0x00 is judged by its status too.
        SetSlots(chip, {{0, 0x01}, {3, 0x06}, {4, 1}});
        const Response statusWrite = Send(chip, Command(0x00, {}, Dir::Out, 1, {0x00}));
        EXPECT_TRUE(statusWrite.result.ok);
        EXPECT_LT(statusWrite.result.bytesReturned, 44u);
        // The write reports fewer than 44 bytes, yet the protection bits are cleared.
        EXPECT_EQ(chip.Snapshot().flashStatus & 0x1C, 0) << "cut short, yet written";
        // WriteWord, the three slot settings and the status write use up the five short returns,
        // so this Identify comes back whole.
        EXPECT_EQ(Send(chip, Identify()).result.bytesReturned, 81u);
    }
    {
        // Faults held back: three commands go through, the fourth fails, the fifth
        // times out and the sixth comes back short; refused commands count too.
        SimDeviceSpec spec = BridgeSpec();
        spec.faults.faultsAfterCommands = 3;
        spec.faults.failCommands = 1;
        spec.faults.timeoutCommands = 1;
        spec.faults.shortReturns = 1;
        EmulatedChip& chip = Make(spec);
        EXPECT_EQ(Send(chip, Identify()).result.bytesReturned, 81u);
        // Sub 0x7F is refused as unknown, yet it counts as the second of the three commands before
        // faults start.
        EXPECT_EQ(Send(chip, Command(0x7F, {})).result.error, PassThroughError::GeneralFailure) << "unknown";
        EXPECT_EQ(Send(chip, Identify()).result.bytesReturned, 81u);
        EXPECT_EQ(Send(chip, Identify()).result.error, PassThroughError::GeneralFailure);
        EXPECT_EQ(Send(chip, Identify()).result.error, PassThroughError::Timeout);
        EXPECT_LT(Send(chip, Identify()).result.bytesReturned, 44u);
        EXPECT_EQ(Send(chip, Identify()).result.bytesReturned, 81u);
    }
    {
        SimDeviceSpec spec = BridgeSpec();
        spec.faults.leaveBusAfterCommands = 2;
        EmulatedChip& chip = Make(spec);
        EXPECT_TRUE(Send(chip, Identify()).result.ok);
        EXPECT_TRUE(Send(chip, Identify()).result.ok);
        // Once the chip has left the bus, every later command gets NoDevice.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Send(chip, Identify()).result.error, PassThroughError::NoDevice);
        EXPECT_TRUE(chip.Snapshot().leftBus);
    }
    {
        SimDeviceSpec spec = BridgeSpec();
        spec.commandLatency = 1500us;
        EmulatedChip& chip = Make(spec);
        const auto before = clock_.Now();
        Send(chip, Identify());
        Send(chip, Identify());
        // Each 1500 µs latency costs 2 ms on the clock, so two commands take 4 ms.
        EXPECT_EQ(clock_.Now() - before, 4ms) << "each command takes its latency, in whole milliseconds";
    }
}

TEST_F(ChipTest, DevicesWithoutAChip)
{
    SimDeviceSpec foreign = BridgeSpec();
    foreign.kind = SimDeviceKind::ForeignUsbDisk;
    EmulatedChip& chip = Make(foreign);
    EXPECT_EQ(Send(chip, Identify()).result.error, PassThroughError::GeneralFailure);
    EXPECT_FALSE(QFile::exists(chip.flashPath()));

    // State files that cannot be made: the device is not there.
    ASSERT_TRUE(WriteFile(dir_.filePath(QStringLiteral("blocker")), {1}));
    EmulatedChip broken(BridgeSpec(), dir_.filePath(QStringLiteral("blocker/dev")), host_, clock_);
    EXPECT_EQ(Send(broken, Identify()).result.error, PassThroughError::NoDevice);
    EXPECT_FALSE(broken.Snapshot().stateError.isEmpty());
}

TEST_F(ChipTest, ConcurrentCommandsOnOneChip)
{
    const SimDeviceSpec spec = BridgeSpec();
    EmulatedChip& chip = Make(spec);
    constexpr int kThreads = 8;
    constexpr int kPagesEach = 16;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&chip, t] {
            for (int page = 0; page < kPagesEach; ++page) {
                // Page index page * 8 + t gives every thread its own pages, 128 pages in all, each
                // written once. Thread t writes t + 1 everywhere it writes.
                const uint32_t address = uint32_t((page * kThreads + t) * 256);
                // The results are ignored here, and the flash comparison below does the checking.
                // WriteWord commands from all threads are sent between the writes.
                Send(chip, SpiWrite(address, Bytes(256, uint8_t(t + 1))));
                Send(chip, WriteWord(uint16_t(t)));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    Bytes expected(spec.flash.sizeBytes, 0xFF);
    for (int page = 0; page < kThreads * kPagesEach; ++page)
        std::fill_n(expected.begin() + page * 256, 256, uint8_t(page % kThreads + 1));
    EXPECT_TRUE(SameAsFile(chip.flashPath(), expected));
}

} // namespace
