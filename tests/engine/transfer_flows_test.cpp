// The ISO write and the card recovery of the device channel: their command blocks
// byte by byte against a table, the data they carry, their texts and progress in
// the port's row, aborts between transfers, every failure text, and the recovery
// against an emulated card controller whose files are checked afterwards.

#include "engine/device/device_channel.h"

#include "engine/device/device_port.h"
#include "engine/run/engine_reporter.h"
#include "image/firmware_image.h"
#include "platform/byte_order.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <functional>

using namespace zelpro;
using namespace zelpro::platform;

namespace {

// Key of the port every bench builds. The recording pass-through ignores the path it is opened
// with, so any key serves.
const QString kKey = QStringLiteral("\\\\.\\PhysicalDrive5");
// Row each port and channel are given. TextsIn fails any progress text that lands in another row.
constexpr int kRow = 6;

// ---- a recording pass-through ------------------------------------------------------

struct SentCommand {
    // Kept only up to the data offset plus the data length, capped at kPassThroughMaxData. Data()
    // can therefore read back the whole payload only while the length stays within that cap.
    std::vector<uint8_t> buffer; // header, sense area and data as sent
    uint32_t input = 0;
    uint32_t output = 0;
    // The byte after the opcode in the command block. The tables tell commands apart by it: 0x48
    // card writes, 0x49 card reads, 0x44 slot queries, 0x4A slot erases, 0x05 bridge settings,
    // 0x00 flash pages.
    uint8_t Sub() const { return buffer[pt::kCdb + 1]; }
    // Little-endian transfer length from the header, the field ExpectBuffer checks at byte 12.
    uint32_t Length() const { return ReadLe32(buffer, pt::kDataTransferLength); }
    std::vector<uint8_t> Data() const
    {
        // The payload begins at the data offset, which ExpectBuffer expects the header to give as
        // 68.
        return std::vector<uint8_t>(buffer.begin() + kPassThroughDataOffset,
                                    buffer.begin() + kPassThroughDataOffset + Length());
    }
};

// One answer per command. With ok false, Execute reports GeneralFailure. The data is copied into
// the buffer either way.
struct FakeReply {
    bool ok = true;
    std::vector<uint8_t> data; // copied to offset 68
};

class RecordingPassThrough : public ScsiPassThrough {
public:
    // Counts every call and runs onOpen before checking openFails, so the hook fires even for a
    // failed open. A failed open sets NoDevice and returns null, which the tables below see as "No
    // Disk".
    std::unique_ptr<ScsiDevice> Open(const QString&, PassThroughError* error) override
    {
        ++opens;
        if (onOpen)
            onOpen();
        if (openFails) {
            *error = PassThroughError::NoDevice;
            return nullptr;
        }
        return std::make_unique<Device>(*this);
    }

    // `responder` answers every command; a plain success with zero data without it.
    std::function<FakeReply(const SentCommand&)> responder;
    // Hook run on each Open. One failure row uses it to shrink the ISO at the moment the device
    // opens.
    std::function<void()> onOpen;
    bool openFails = false;
    // Number of opens so far. The failure table uses it to check whether a flow reached the device
    // at all.
    int opens = 0;
    // Every command in order. Each is recorded before the responder runs, so a responder reading
    // sent.size() sees the current command counted: the size is 1 during the first.
    std::vector<SentCommand> sent;

    // Commands with the given sub-code, in the order they were sent.
    std::vector<SentCommand> WithSub(uint8_t sub) const
    {
        std::vector<SentCommand> found;
        std::copy_if(sent.begin(), sent.end(), std::back_inserter(found),
                     [sub](const SentCommand& c) { return c.Sub() == sub; });
        return found;
    }

private:
    // Device handed out by Open. It keeps a reference to its owner, so it must not outlive the
    // pass-through; FlowBench ensures this by declaring passThrough before port.
    class Device : public ScsiDevice {
    public:
        explicit Device(RecordingPassThrough& owner) : owner_(owner) {}
        PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength) override
        {
            // The header and the data only: a long transfer would otherwise keep 64 KiB a command.
            const size_t kept = kPassThroughDataOffset + std::min<size_t>(ReadLe32(buffer, pt::kDataTransferLength),
                                                                          kPassThroughMaxData);
            // Recording comes first so the responder can see this command as sent.back() and count
            // it.
            owner_.sent.push_back({std::vector<uint8_t>(buffer.begin(), buffer.begin() + ptrdiff_t(kept)), inputLength,
                                   outputLength});
            // Without a responder every command succeeds with no data copied, so a read returns
            // whatever the buffer already held.
            const FakeReply reply = owner_.responder ? owner_.responder(owner_.sent.back()) : FakeReply{};
            // Reply bytes overwrite the start of the data area even when the reply fails.
            std::copy(reply.data.begin(), reply.data.end(), buffer.begin() + kPassThroughDataOffset);
            if (!reply.ok)
                return {false, 0, PassThroughError::GeneralFailure};
            // A success reports the full output length as transferred.
            return {true, outputLength, PassThroughError::None};
        }

    private:
        RecordingPassThrough& owner_;
    };
};

// Collects every ShowProgress call in order. Tests read the texts back through TextsIn, or count
// shown directly.
class RecordingProgress : public ProgressSink {
public:
    struct Shown {
        int row;
        int column;
        QString text;
        bool operator==(const Shown&) const = default;
    };
    void ShowProgress(int row, int column, const QString& text) override { shown.push_back({row, column, text}); }
    // Returns all texts in order while checking that each went to kRow and to the given column. A
    // text sent to another column therefore fails the test instead of being skipped.
    std::vector<QString> TextsIn(int column) const
    {
        std::vector<QString> texts;
        for (const Shown& s : shown) {
            EXPECT_EQ(s.row, kRow) << s.text.toStdString();
            EXPECT_EQ(s.column, column) << s.text.toStdString();
            texts.push_back(s.text);
        }
        return texts;
    }
    std::vector<Shown> shown;
};

// Latin-1 QStrings built from literals, for comparison with TextsIn.
std::vector<QString> Texts(std::initializer_list<const char*> texts)
{
    std::vector<QString> out;
    for (const char* t : texts)
        out.push_back(QString::fromLatin1(t));
    return out;
}

// The platform a DevicePort is built on: an empty simulated farm, whose
// pass-through and clock each bench replaces with its own.
Platform& EmptyPlatform()
{
    // Function-local statics: the simulated farm is built once, from an empty spec and with no
    // error sink. It is then shared by every bench for the rest of the run.
    static QTemporaryDir dir;
    static ManualClock clock;
    static const std::unique_ptr<sim::SimPlatform> platform =
        sim::MakeSimPlatform(sim::SimFarmSpec{}, dir.filePath(QStringLiteral("run")), clock, nullptr);
    return platform->View();
}

// Deterministic test bytes. i*7+3 alone repeats every 256 bytes, and the i/251 term rises by 1 or
// 2 across any 256 bytes, so no byte equals the one 256 places before it. Examples: byte 0 is 3,
// byte 1 is 10, byte 251 is 1761 mod 256 = 225.
std::vector<uint8_t> Pattern(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(i * 7 + 3 + i / 251);
    return bytes;
}

// A port on a recording pass-through, as the worker holds it, with a firmware
// write stand-in that records its calls.
struct FlowBench {
    // The port receives the bench's progress sink and run-wide abort flag. Both the port's row and
    // its channel's row are set to kRow.
    FlowBench()
    {
        port = std::make_unique<DevicePort>(view, kKey, &progress, &runAbort);
        port->row = kRow;
        port->channel.row = kRow;
        EXPECT_TRUE(dir.isValid());
    }

    DeviceChannel& Channel() { return port->channel; }

    // Writes the bytes into the bench folder and returns the path. The QFile closes at the end of
    // the call, so the bytes are on disk before a flow opens the path.
    QString WriteFile(const char* name, const std::vector<uint8_t>& bytes)
    {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        return path;
    }
    // Always the same name, so a second call in one bench replaces the first file.
    QString Iso(size_t bytes) { return WriteFile("f.iso", Pattern(bytes)); }

    std::function<bool(int)> WriteImage()
    {
        return [this](int column) {
            imageWriteColumns.push_back(column);
            return firmwareWrites;
        };
    }

    bool Recover()
    {
        // Passes an empty supported-version list. The row callback only counts its calls.
        return Channel().RecoverAndUpdateFirmware(*port, {}, WriteImage(), [this](DevicePort&) { ++rowUpdates; });
    }

    QTemporaryDir dir;
    RecordingPassThrough passThrough;
    ManualClock clock;
    RecordingProgress progress;
    // Run-wide abort flag given to the port. The abort test sets it instead of the port's own
    // abortRequested.
    std::atomic<bool> runAbort{false};
    // A platform whose clock and pass-through are the bench's own, with devices, mounts and
    // registry taken from the shared empty platform. It is declared after clock and passThrough so
    // those exist when it is built.
    Platform view{clock, EmptyPlatform().devices, passThrough, {}, EmptyPlatform().mounts, EmptyPlatform().registry};
    // Declared last so it is destroyed first, before the pass-through its devices refer to.
    std::unique_ptr<DevicePort> port;
    bool firmwareWrites = true;
    std::vector<int> imageWriteColumns;
    // Calls of the row-update callback.
    int rowUpdates = 0;
};

// ---- (1) command blocks against a table -------------------------------------------

enum class Dir { None, Out, In };

// One expected command block. Opcode and sub land in CDB bytes 0 and 1, and args start at byte 2.
// Direction In sets header byte 8 to 1.
struct Expected {
    uint8_t opcode;
    uint8_t sub;
    std::vector<uint8_t> args; // CDB bytes from 2 on; the rest up to 11 are 0
    Dir direction = Dir::None;
    uint32_t length = 0;
    // Expected at header byte 7; it is 24 in every row that carries data.
    uint8_t sense = 0;
    // For these reads the input length is only the 44-byte header, not header plus 24 sense bytes
    // plus data.
    bool headerOnlyIn = false;
};

// Bridge setting: sub 0x05, slot in CDB byte 2, value in byte 3, no data.
Expected Set(uint8_t opcode, uint8_t slot, uint8_t value)
{
    return {opcode, 0x05, {slot, value}};
}

// Checks the whole header and command block, not only the parts a row names. It expects the fixed
// fields 44, 16, 5, 68 and 44 at their offsets, zeros elsewhere, and "vxop" in CDB bytes 12 to 15.
// For example, a 65536-byte write must give output 68 + 65536 = 65604, and the same input unless
// headerOnlyIn.
void ExpectBuffer(const SentCommand& sent, const Expected& e)
{
    const std::vector<uint8_t>& b = sent.buffer;
    const std::vector<uint8_t> header(b.begin(), b.begin() + 12);
    const std::vector<uint8_t> wantHeader{44, 0, 0, 0, 0, 0, 16, e.sense, uint8_t(e.direction == Dir::In), 0, 0, 0};
    EXPECT_EQ(header, wantHeader);
    EXPECT_EQ(ReadLe32(b, 12), e.length);
    EXPECT_EQ(ReadLe32(b, 16), 5u);
    EXPECT_EQ(ReadLe32(b, 20), 68u);
    EXPECT_EQ(ReadLe32(b, 24), 44u);
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = e.opcode;
    cdb[1] = e.sub;
    std::copy(e.args.begin(), e.args.end(), cdb.begin() + 2);
    // copy_n takes the four characters without the terminating zero.
    std::copy_n("vxop", 4, cdb.begin() + 12);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 28, b.begin() + 44), cdb);
    EXPECT_EQ(sent.output, 68 + e.length);
    EXPECT_EQ(sent.input, e.headerOnlyIn ? 44 : 68 + e.length);
}

struct FlowRow {
    const char* name;
    std::function<void(DeviceChannel&, DevicePort&)> setup;
    size_t isoBytes; // 0: the recovery runs instead
    std::vector<Expected> expected; // every command, in order
};

// Setup for rows that need only the card family.
void CardFamily(DeviceChannel& c, DevicePort&)
{
    c.family = ChipFamily::FlashCard;
}

std::vector<FlowRow> FlowRows()
{
    // One-byte reads, one for each of slots 0 to 3.
    const Expected slotQuery0{0x17, 0x44, {0}, Dir::In, 1};
    const Expected slotQuery1{0x17, 0x44, {1}, Dir::In, 1};
    const Expected slotQuery2{0x17, 0x44, {2}, Dir::In, 1};
    const Expected slotQuery3{0x17, 0x44, {3}, Dir::In, 1};
    // Card rows carry a WRITE(10) command (0x2A) in the args: a big-endian block address in CDB
    // bytes 4..7 and a block count in bytes 9..10. For 100000 bytes this gives 65536 (128 blocks)
    // and then 34464 rounded up to 68 blocks = 34816 at block 0x80.
    return {
        {"ISO of 100000 bytes, card family: 128 blocks, then 68 (the tail padded)", CardFamily, 100000,
         {{0x17, 0x48, {0x2A, 0, 0, 0, 0, 0, 0, 0x00, 0x80}, Dir::Out, 65536, 24},
          {0x17, 0x48, {0x2A, 0, 0, 0, 0, 0x80, 0, 0x00, 0x44}, Dir::Out, 34816, 24}}},
        {"ISO of 300 bytes, bridge with its firmware opcode: pre-steps, then pages from the port's offset",
         [](DeviceChannel& c, DevicePort&) {
             // The opcode 0x1C5 is sent as 0xC5 in CDB byte 0, as the row's blocks show.
             c.family = ChipFamily::Bridge2208;
             c.opcode = 0x1C5;
             // Pages start here. CDB bytes 4..6 carry 0x010000 and then 0x010100 for the two
             // 256-byte pages of 300 bytes, the second padded.
             c.isoFlashOffset = 0x10000;
             // This value becomes the first pre-step's value. The next row, on the base family,
             // starts at 0x20000 instead, with 0x020000 and then 0x020200 for the two 512-byte
             // chunks of 1000 bytes.
             c.spiOpcodes[size_t(SpiOpcodeSlot::PageProgram)] = 0x32;
         },
         300,
         {Set(0xC5, 0, 0x32), Set(0xC5, 3, 0x06), Set(0xC5, 4, 1),
          {0xC5, 0x00, {0x00, 0xFF, 0x01, 0x00, 0x00}, Dir::Out, 256, 24},
          {0xC5, 0x00, {0x00, 0xFF, 0x01, 0x01, 0x00}, Dir::Out, 256, 24}}},
        {"ISO on the base family: no pre-steps, 512-byte chunks from 0x20000",
         [](DeviceChannel& c, DevicePort&) { c.spiChunk = 512; }, 1000,
         {{0x17, 0x00, {0x01, 0xFF, 0x02, 0x00, 0x00}, Dir::Out, 512, 24},
          {0x17, 0x00, {0x01, 0xFF, 0x02, 0x02, 0x00}, Dir::Out, 512, 24}}},
        {"recovery of 128 KiB + 512: three writes, three reads, the slot queries",
         [](DeviceChannel& c, DevicePort& p) {
             c.family = ChipFamily::FlashCard;
             // 131072 + 512 bytes are 257 blocks: pieces of 128, 128 and 1 block at 0, 0x80 and
             // 0x100. Each is written, then read back with READ(10) 0x28 under sub 0x49, before
             // the four slot queries.
             p.diskBytes = 131072 + 512;
         },
         0,
         {{0x17, 0x48, {0x2A, 0, 0, 0, 0, 0, 0, 0, 0x80}, Dir::Out, 65536, 24},
          {0x17, 0x48, {0x2A, 0, 0, 0, 0, 0x80, 0, 0, 0x80}, Dir::Out, 65536, 24},
          {0x17, 0x48, {0x2A, 0, 0, 0, 0x01, 0x00, 0, 0, 0x01}, Dir::Out, 512, 24},
          {0x17, 0x49, {0x28, 0, 0, 0, 0, 0, 0, 0, 0x80}, Dir::In, 65536, 24, true},
          {0x17, 0x49, {0x28, 0, 0, 0, 0, 0x80, 0, 0, 0x80}, Dir::In, 65536, 24, true},
          {0x17, 0x49, {0x28, 0, 0, 0, 0x01, 0x00, 0, 0, 0x01}, Dir::In, 512, 24, true}, slotQuery0, slotQuery1,
          slotQuery2, slotQuery3}},
    };
}

// Each row gets a fresh bench. The image family passed is the channel's own, so the ISO write is
// not skipped as belonging to another family. Rows with isoBytes 0 run the recovery instead.
TEST(TransferFlowTest, FlowsSendTheCommandBlocksOfTheTable)
{
    for (const FlowRow& row : FlowRows()) {
        SCOPED_TRACE(row.name);
        FlowBench b;
        row.setup(b.Channel(), *b.port);
        if (row.isoBytes != 0)
            EXPECT_TRUE(b.Channel().WriteIsoImage(b.Iso(row.isoBytes), int32_t(b.Channel().family)));
        else
            EXPECT_TRUE(b.Recover());
        // Asserted so the loop below never indexes past the recorded commands.
        ASSERT_EQ(b.passThrough.sent.size(), row.expected.size());
        for (size_t i = 0; i < row.expected.size(); ++i) {
            SCOPED_TRACE("command " + std::to_string(i));
            ExpectBuffer(b.passThrough.sent[i], row.expected[i]);
        }
    }
}

// ---- (2) ISO write: data, texts, failures -------------------------------------------

TEST(TransferFlowTest, IsoPiecesCarryTheFileWithTheLastPaddedWithZeros)
{
    struct Row {
        const char* name;
        ChipFamily family;
        uint8_t sub;
        size_t unit; // what the data is padded to
    };
    const Row rows[] = {
        {"card family: whole blocks", ChipFamily::FlashCard, 0x48, 512},
        {"bridge: whole pages", ChipFamily::Bridge2208, 0x00, 256},
    };
    // For 100000 bytes, the card carries 65536 + 34816 = 100352, which is 352 bytes of padding.
    // The bridge carries 391 pages of 256 = 100096, which is 96 bytes of padding.
    const std::vector<uint8_t> file = Pattern(100000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FlowBench b;
        b.Channel().family = row.family;
        ASSERT_TRUE(b.Channel().WriteIsoImage(b.WriteFile("data.iso", file), int32_t(row.family)));
        std::vector<uint8_t> carried;
        // Only data commands are joined; bridge settings carry sub 0x05 and are left out.
        for (const SentCommand& sent : b.passThrough.WithSub(row.sub)) {
            const std::vector<uint8_t> data = sent.Data();
            carried.insert(carried.end(), data.begin(), data.end());
        }
        ASSERT_GE(carried.size(), file.size());
        EXPECT_TRUE(std::equal(file.begin(), file.end(), carried.begin()));
        EXPECT_TRUE(std::all_of(carried.begin() + ptrdiff_t(file.size()), carried.end(),
                                [](uint8_t v) { return v == 0; }));
        EXPECT_EQ(carried.size() % row.unit, 0u);
        // The last piece is rounded up to one unit, never by a whole extra unit.
        EXPECT_LT(carried.size() - file.size(), row.unit);
    }
}

TEST(TransferFlowTest, IsoProgressGoesToTheIsoColumnOfThePortsRow)
{
    FlowBench b;
    b.Channel().family = ChipFamily::FlashCard;
    // 196508 bytes make three 64 KiB pieces, the last padded by 100 bytes, so each piece adds a
    // third: 33.33%, 66.67%, 100.00%.
    ASSERT_TRUE(b.Channel().WriteIsoImage(b.Iso(3 * 65536 - 100), kChipFamilyQrt1));
    EXPECT_EQ(b.progress.TextsIn(kColumnIso), Texts({"33.33%", "66.67%", "100.00%"}));
}

struct IsoFailureRow {
    const char* name;
    std::function<QString(FlowBench&)> arrange; // gives the ISO path
    int32_t imageFamily;
    bool result;
    const char* lastText;
    size_t dataCommands; // 0x00 / 0x48 commands sent
    // Whether Open was called at least once.
    bool opensDevice;
};

TEST(TransferFlowTest, EachIsoOutcomeHasItsTextAndResult)
{
    // A missing file, an empty path or an image of another family end with "--" and true without
    // opening the device. A folder fails with "No Iso File", also before the open.
    const IsoFailureRow rows[] = {
        {"no file of that path", [](FlowBench&) { return QStringLiteral("/nonexistent/x.iso"); }, 0, true, "--", 0,
         false},
        {"an empty path", [](FlowBench&) { return QString(); }, 0, true, "--", 0, false},
        {"the run image is of another family", [](FlowBench& b) { return b.Iso(1000); }, kChipFamilyQrt1, true, "--",
         0, false},
        {"a folder does not open as a file", [](FlowBench& b) { return b.dir.path(); }, 0, false, "No Iso File", 0,
         false},
        {"the device does not open",
         [](FlowBench& b) {
             b.passThrough.openFails = true;
             return b.Iso(1000);
         },
         0, false, "No Disk", 0, true},
        {"a write command fails",
         [](FlowBench& b) {
             // Succeeds only while sent.size() < 2, that is, for the first command. The second
             // fails and is still counted, giving 2 data commands.
             b.passThrough.responder = [&b](const SentCommand&) {
                 return FakeReply{b.passThrough.sent.size() < 2, {}};
             };
             return b.Iso(1000);
         },
         0, false, "Write ISO Error", 2, true},
        {"the file cannot be read from the start (cut to nothing once opened)",
         [](FlowBench& b) {
             const QString path = b.Iso(1000);
             // Shrinks the file when the device opens, after the path has passed the checks that
             // run before the open, so no data command is sent.
             b.passThrough.onOpen = [path] { QFile::resize(path, 0); };
             return path;
         },
         0, false, "Write ISO Error", 0, true},
        {"the file is cut short during the write",
         [](FlowBench& b) {
             const QString path = b.Iso(1000);
             b.passThrough.responder = [path](const SentCommand&) {
                 // Cuts the file to 300 bytes during the first command, so the next read of it
                 // comes up short after one data command.
                 QFile::resize(path, 300);
                 return FakeReply{};
             };
             return path;
         },
         0, false, "Write ISO Error", 1, true},
        {"a flash of 1 MiB cannot hold 0x20000 + 917505 bytes",
         [](FlowBench& b) {
             // 0x100000 - 0x20000 + 1 = 917505 bytes from 0x20000 end one byte past 1 MiB, so
             // nothing is written. The next row's 917504 bytes fill it exactly as 224 chunks of
             // 4096.
             b.Channel().jedecId = 0x1440EF;
             b.Channel().spiChunk = 4096;
             return b.Iso(0x100000 - 0x20000 + 1);
         },
         0, false, "Write ISO Error", 0, true},
        {"a flash of 1 MiB holds 0x20000 + 917504 bytes",
         [](FlowBench& b) {
             b.Channel().jedecId = 0x1440EF;
             b.Channel().spiChunk = 4096;
             return b.Iso(0x100000 - 0x20000);
         },
         0, true, "100.00%", 224, true},
        {"an ISO start past the end of a 64 KiB flash",
         [](FlowBench& b) {
             // This flash ends before the ISO start of 0x20000, so even 10 bytes fail.
             b.Channel().jedecId = 0x1040EF;
             return b.Iso(10);
         },
         0, false, "Write ISO Error", 0, true},
        {"a flash of unknown size: the 24-bit address space is the limit",
         [](FlowBench& b) {
             b.Channel().jedecId = 0xFF40EF;
             // 0xFFFF00 + 257 = 0x1000001, one byte past the 24-bit space of 0x1000000 bytes.
             b.Channel().isoFlashOffset = 0xFFFF00;
             return b.Iso(257);
         },
         0, false, "Write ISO Error", 0, true},
        {"a bridge whose pre-step fails writes nothing",
         [](FlowBench& b) {
             b.Channel().family = ChipFamily::Bridge2208;
             // Every bridge setting (sub 0x05) fails, so the write stops before any page.
             b.passThrough.responder = [](const SentCommand& s) { return FakeReply{s.Sub() != 0x05, {}}; };
             return b.Iso(1000);
         },
         kChipFamily2208, false, "Write ISO Error", 0, true},
        {"an empty ISO is complete at once", [](FlowBench& b) { return b.Iso(0); }, 0, true, "100.00%", 0, true},
    };
    for (const IsoFailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        FlowBench b;
        const QString path = row.arrange(b);
        EXPECT_EQ(b.Channel().WriteIsoImage(path, row.imageFamily), row.result);
        const std::vector<QString> texts = b.progress.TextsIn(kColumnIso);
        // Asserted so back() below is valid.
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), QString::fromLatin1(row.lastText));
        // Base-family and bridge pages go under sub 0x00, card blocks under 0x48.
        EXPECT_EQ(b.passThrough.WithSub(0x00).size() + b.passThrough.WithSub(0x48).size(), row.dataCommands);
        EXPECT_EQ(b.passThrough.opens > 0, row.opensDevice);
    }
}

TEST(TransferFlowTest, AnAbortBetweenIsoPiecesFailsTheWrite)
{
    struct Row {
        const char* name;
        bool runWide;
        size_t abortAfter;
    };
    // 768 bytes go out in three commands, as the "after the last" row shows, so an abort raised
    // during the last piece still fails the write.
    const Row rows[] = {{"port, after the first", false, 1}, {"port, after the last", false, 3},
                        {"run, after the second", true, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FlowBench b;
        // The flag is raised during the command that makes sent.size() equal abortAfter. The flow
        // must see it before the next transfer.
        b.passThrough.responder = [&](const SentCommand&) {
            if (b.passThrough.sent.size() == row.abortAfter)
                (row.runWide ? b.runAbort : b.port->abortRequested) = true;
            return FakeReply{};
        };
        EXPECT_FALSE(b.Channel().WriteIsoImage(b.Iso(3 * 256), 0));
        EXPECT_EQ(b.passThrough.sent.size(), row.abortAfter) << "nothing is sent after the abort";
        // One text for each completed command, and none for the abort itself.
        EXPECT_EQ(b.progress.shown.size(), row.abortAfter);
    }
}

// ---- (3) recovery -------------------------------------------------------------------

// A card of 1 MiB: 16 pieces.
struct RecoveryBench : FlowBench {
    // 1 MiB is 2048 blocks of 512, which is 16 pieces of 128 blocks.
    RecoveryBench()
    {
        Channel().family = ChipFamily::FlashCard;
        port->diskBytes = 1 << 20;
    }
};

TEST(RecoveryTest, ProgressRunsToHalfWhileWritingAndToTheEndWhileReading)
{
    RecoveryBench b;
    ASSERT_TRUE(b.Recover());
    const std::vector<QString> texts = b.progress.TextsIn(kColumnRecovery);
    // The 16 writes and 16 reads each add one text, followed by the firmware text and the finish
    // text. Each transfer counts 1/32: text 1 is 2/32 = 6.25%, and text 16 is 17/32 = 53.125%,
    // shown as 53.13%.
    ASSERT_EQ(texts.size(), 32u + 2);
    EXPECT_EQ(texts[1], QStringLiteral("6.25%"));
    EXPECT_EQ(texts[15], QStringLiteral("50.00%"));
    EXPECT_EQ(texts[16], QStringLiteral("53.13%"));
    EXPECT_EQ(texts[31], QStringLiteral("100.00%"));
    EXPECT_EQ(texts[32], QStringLiteral("Updating FW..."));
    EXPECT_EQ(texts[33], QStringLiteral("Finished"));
    EXPECT_EQ(b.passThrough.WithSub(0x48).size(), 16u);
    EXPECT_EQ(b.passThrough.WithSub(0x49).size(), 16u);
    // The wipe writes zeros only.
    for (const SentCommand& write : b.passThrough.WithSub(0x48)) {
        const std::vector<uint8_t> data = write.Data();
        EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t v) { return v == 0; }));
    }
    EXPECT_EQ(b.imageWriteColumns, std::vector<int>{kColumnRecovery});
}

// Replies of a card whose piece at `lba` reads `first` at byte 100 (nothing: the
// read fails) until 0xFF is written there, and `afterOnes` afterwards.
FakeReply VerifyReply(const SentCommand& sent, uint32_t lba, std::optional<uint8_t> first, uint8_t afterOnes,
                      bool& onesWritten)
{
    // Big-endian block address from CDB byte 4, where the card rows put it.
    const bool atLba = ReadBe32(sent.buffer, pt::kCdb + 4) == lba;
    // A write to that piece whose data starts with 0xFF counts as the ones write.
    if (sent.Sub() == 0x48 && atLba && sent.Data()[0] == 0xFF)
        onesWritten = true;
    // Any other command succeeds with no data.
    if (sent.Sub() != 0x49 || !atLba)
        return {};
    if (onesWritten)
        return {true, std::vector<uint8_t>(sent.Length(), afterOnes)};
    if (!first)
        return {false, {}};
    std::vector<uint8_t> data(sent.Length(), 0);
    data[100] = *first;
    return {true, data};
}

TEST(RecoveryTest, VerifyGivesAPieceThatIsNotZeroOneMoreChanceWithOnes)
{
    struct Row {
        const char* name;
        std::optional<uint8_t> firstRead; // byte 100 of the piece at block 256
        uint8_t afterOnes;
        bool result;
        size_t ffWrites;
        size_t reads;
        const char* lastText;
    };
    // Block 256 is the third piece. With 0x04 at byte 100 it is not zero, so ones are written and
    // the piece is read again. Reading 0xFF lets the other 13 reads follow, 16 + 1 = 17. Reading
    // 0xFE fails after 3 + 1 reads. A failed first read stops at 3 with no ones write.
    const Row rows[] = {
        {"ones read back: the pass goes on", 0x04, 0xFF, true, 1, 17, "Finished"},
        {"ones do not read back", 0x04, 0xFE, false, 1, 4, "Recovery Error"},
        {"a failed read", std::nullopt, 0xFF, false, 0, 3, "Recovery Error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecoveryBench b;
        bool onesWritten = false;
        b.passThrough.responder = [&](const SentCommand& sent) {
            return VerifyReply(sent, 256, row.firstRead, row.afterOnes, onesWritten);
        };
        EXPECT_EQ(b.Recover(), row.result);
        const auto writes = b.passThrough.WithSub(0x48);
        EXPECT_EQ(size_t(std::count_if(writes.begin(), writes.end(),
                                       [](const SentCommand& c) { return c.Data()[0] == 0xFF; })),
                  row.ffWrites);
        EXPECT_EQ(b.passThrough.WithSub(0x49).size(), row.reads) << "a failed verify ends the pass";
        EXPECT_EQ(b.progress.TextsIn(kColumnRecovery).back(), QString::fromLatin1(row.lastText));
        // Slot queries follow only a pass that succeeded.
        EXPECT_EQ(b.passThrough.WithSub(0x44).empty(), !row.result) << "no slot erase after a failed pass";
        EXPECT_EQ(b.imageWriteColumns.size(), 1u) << "the firmware is rewritten either way";
    }
}

TEST(RecoveryTest, FailuresAndTheirTexts)
{
    struct Row {
        const char* name;
        std::function<void(RecoveryBench&)> arrange;
        bool result;
        std::vector<const char*> texts; // the texts other than progress, in order
        bool firmwareWritten;
    };
    // (1 << 41) + 512 bytes are 2^32 + 1 blocks, one more than 32-bit block addresses reach.
    const Row rows[] = {
        {"the device does not open", [](RecoveryBench& b) { b.passThrough.openFails = true; }, false, {"No Disk"},
         false},
        {"a zero write fails: the firmware is still rewritten, the failure stays",
         [](RecoveryBench& b) {
             // Fails only the third command, the third of 16 zero writes. The error text shows,
             // the firmware is still written, and the error text returns afterwards.
             b.passThrough.responder = [&b](const SentCommand&) {
                 return FakeReply{b.passThrough.sent.size() != 3, {}};
             };
         },
         false, {"Recovery Error", "Updating FW...", "Recovery Error"}, true},
        {"the firmware write fails", [](RecoveryBench& b) { b.firmwareWrites = false; }, false,
         {"Updating FW...", "Update FW Error"}, true},
        {"a slot erase fails: no firmware write",
         [](RecoveryBench& b) {
             // Only slot 0 has a known count. The responder answers every slot query with one byte
             // of 1, gives other commands no data, and fails each erase (sub 0x4A).
             b.Channel().slotBlocks = {2048, 0, 0, 0};
             b.passThrough.responder = [](const SentCommand& s) {
                 return FakeReply{s.Sub() != 0x4A, std::vector<uint8_t>(s.Sub() == 0x44 ? 1 : 0, 1)};
             };
         },
         false, {"Erase Error"}, false},
        {"a card too large for 32-bit block addresses",
         [](RecoveryBench& b) { b.port->diskBytes = (uint64_t(1) << 41) + 512; }, false,
         {"Recovery Error", "Updating FW...", "Recovery Error"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecoveryBench b;
        row.arrange(b);
        EXPECT_EQ(b.Recover(), row.result);
        std::vector<QString> texts;
        // Progress texts end in '%'; the rest are compared in order.
        for (const QString& text : b.progress.TextsIn(kColumnRecovery)) {
            if (!text.endsWith(u'%'))
                texts.push_back(text);
        }
        std::vector<QString> want;
        for (const char* text : row.texts)
            want.push_back(QString::fromLatin1(text));
        EXPECT_EQ(texts, want);
        EXPECT_EQ(!b.imageWriteColumns.empty(), row.firmwareWritten);
    }
}

TEST(RecoveryTest, ErasesOnlySlotsThatHoldACardWithAKnownCount)
{
    RecoveryBench b;
    // Slot 3's count of 0x10 goes unused, since its query reports no card.
    b.Channel().slotBlocks = {1000, 0, 2000, 0x10};
    // Slots 0, 1 and 2 hold a card; slot 1's count is unknown, slot 3 is empty.
    b.passThrough.responder = [](const SentCommand& s) {
        // CDB byte 2 carries the queried slot.
        const bool holds = s.Sub() == 0x44 && s.buffer[pt::kCdb + 2] != 3;
        return FakeReply{true, std::vector<uint8_t>(1, holds ? 1 : 0)};
    };
    ASSERT_TRUE(b.Recover());
    const auto erases = b.passThrough.WithSub(0x4A);
    ASSERT_EQ(erases.size(), 2u);
    // An erase names the slot in CDB byte 2 and the count minus one, big-endian, in bytes 7..10:
    // 1000 gives 0x3E7 and 2000 gives 0x7CF. No data travels.
    ExpectBuffer(erases[0], {0x17, 0x4A, {0, 0, 0, 0, 0, 0x00, 0x00, 0x03, 0xE7}});
    ExpectBuffer(erases[1], {0x17, 0x4A, {2, 0, 0, 0, 0, 0x00, 0x00, 0x07, 0xCF}});
}

TEST(RecoveryTest, AnAbortEndsAtOnceWithoutTheFirmwareWrite)
{
    struct Row {
        size_t abortAfter;
        const char* lastText;
    };
    // Each transfer is 1/32 of the progress. Stopping after 4 gives 12.50%. After 16 the stop
    // comes right after the last write, at 50.00%. After 20 it comes four reads in, at 62.50%.
    for (const Row row : {Row{4, "12.50%"}, Row{16, "50.00%"}, Row{20, "62.50%"}}) {
        SCOPED_TRACE(row.abortAfter);
        RecoveryBench b;
        // Raised during the abortAfter-th command. That transfer's progress is still shown, and no
        // later command or firmware write follows.
        b.passThrough.responder = [&b, row](const SentCommand&) {
            if (b.passThrough.sent.size() == row.abortAfter)
                b.port->abortRequested = true;
            return FakeReply{};
        };
        EXPECT_FALSE(b.Recover());
        EXPECT_EQ(b.passThrough.sent.size(), row.abortAfter);
        EXPECT_TRUE(b.imageWriteColumns.empty());
        EXPECT_EQ(b.progress.TextsIn(kColumnRecovery).back(), QString::fromLatin1(row.lastText));
    }
}

// ---- (4) the recovery on an emulated card controller ------------------------------

// A card-controller image the device accepts and UpdateFirmwareInfo identifies.
std::vector<uint8_t> CardImage()
{
    constexpr uint32_t kBase = 0x301B5;
    FirmwareImage image;
    image.chipFamily = uint32_t(kChipFamilyQrt1);
    image.parameters[ParamKeyChipFamily] = uint32_t(kChipFamilyQrt1);
    image.parameters[0x30002] = 0x03040506;
    image.parameters[kBase + 4] = 0x0117; // opcode 0x17
    // 0x1234 shifted left by eight; the simulated test's supported entry carries the same 0x1234.
    image.parameters[kBase + 5] = 0x1234 << 8;
    image.dataBlock = std::vector<uint8_t>(32, 0x5A);
    image.recordList1 = {{kRecordShort04, 0x40001, 7}};
    image.recordList2 = {{kRecordKeyless, 0xFFFFFFFF, 9}};
    DescriptorBlock descriptor(384, 0xEE);
    descriptor[8] = 0x2C;
    descriptor[9] = 0x1D;
    descriptor[10] = 0x3A;
    descriptor[11] = 0x4B;
    const std::string serial = "SN0042";
    // The serial: a length byte of 2 * 6 + 2 = 14 at offset 344, then one character at every
    // second byte from 346. The test expects it back as serialText "SN0042".
    descriptor[344] = uint8_t(2 * serial.size() + 2);
    for (size_t c = 0; c < serial.size(); ++c)
        descriptor[344 + 2 + 2 * c] = uint8_t(serial[c]);
    image.descriptor = descriptor;
    QString error;
    const auto stream = BuildImageStream(image, &error);
    // A failed build yields an empty vector after the expectation reports the error. The caller
    // asserts that the image is not empty.
    EXPECT_TRUE(stream) << error.toStdString();
    return stream.value_or(std::vector<uint8_t>{});
}

int RunTool(const QString& program, const QStringList& arguments)
{
    // Blocking run that returns the exit code. QProcess::execute gives -2 if the program cannot
    // start and -1 if it crashes, so only 0 counts as a match from cmp.
    return QProcess::execute(program, arguments);
}

TEST(RecoveryOnSimulatedCardTest, WipesTheCardErasesTheSlotAndRewritesTheFirmware)
{
    using namespace zelpro::platform::sim;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 4});
    SimDeviceSpec card;
    card.name = QStringLiteral("card");
    card.hub = QStringLiteral("root");
    card.serial = QStringLiteral("REC1");
    card.model = SimChipModel::KV2301;
    card.chipId = 0x2301;
    card.diskBytes = 1 << 20;
    card.cardSlots[0] = {2, 1, 2048, 512};
    farm.devices.push_back(card);
    ManualClock clock;
    QString error;
    const auto sim = MakeSimPlatform(farm, dir.filePath(QStringLiteral("run")), clock, &error);
    ASSERT_TRUE(sim) << error.toStdString();
    SimHost& host = sim->Host();
    const QString diskImage = host.DiskImagePath(card.name);
    {
        QFile disk(diskImage);
        ASSERT_TRUE(disk.open(QIODevice::ReadWrite));
        // 1 MiB of 0xA7, so that a card reading zero afterwards shows the recovery wrote every
        // byte.
        const std::vector<uint8_t> junk(1 << 20, 0xA7);
        disk.write(reinterpret_cast<const char*>(junk.data()), qint64(junk.size()));
    }

    RecordingProgress progress;
    // Port on the simulated view; no run-wide abort flag is passed.
    DevicePort port(sim->View(), host.DiskKey(card.name), &progress);
    port.row = port.channel.row = kRow;
    ChipIdentity identity;
    // Identification and the capacity read come first, because the recovery sizes its pieces from
    // port.diskBytes.
    ASSERT_TRUE(port.channel.IdentifyChip(identity));
    ASSERT_TRUE(port.channel.ReadCardCapacities(port.diskBytes, false));
    ASSERT_EQ(port.diskBytes, 1u << 20);
    port.image = CardImage();
    ASSERT_FALSE(port.image.empty());

    // Stands in for the image write: the image into the first copy of slot 0's area.
    int rowUpdates = 0;
    const std::vector<FwVersionEntry> supported{{0x1234, 3, 0}};
    const bool recovered = port.channel.RecoverAndUpdateFirmware(
        port, supported,
        [&port](int column) { return port.channel.WriteAreaSectors(port.image, 0, column, 0, 100, 0); },
        [&rowUpdates](DevicePort&) { ++rowUpdates; });
    EXPECT_TRUE(recovered);
    EXPECT_EQ(progress.TextsIn(kColumnRecovery).back(), QStringLiteral("Finished"));
    // cmp -n compares the first 1 MiB of the disk image with /dev/zero; exit code 0 means they are
    // equal.
    EXPECT_EQ(RunTool(QStringLiteral("cmp"), {QStringLiteral("-n"), QString::number(1 << 20), diskImage,
                                          QStringLiteral("/dev/zero")}),
              0)
        << "every byte of the card reads zero";
    const QString area = QDir(host.DeviceFolder(card.name)).filePath(QStringLiteral("area0.bin"));
    // cmp compares files, so the image is written out first. It is then compared with the start of
    // area0.bin over its own length.
    const QString imageFile = dir.filePath(QStringLiteral("image.bin"));
    {
        QFile file(imageFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(port.image.data()), qint64(port.image.size()));
    }
    EXPECT_EQ(RunTool(QStringLiteral("cmp"),
                      {QStringLiteral("-n"), QString::number(port.image.size()), imageFile, area}),
              0);
    // After the recovery the port counts as identified, carries the serial from the image's
    // descriptor, and the row callback has run once.
    EXPECT_TRUE(port.identified);
    EXPECT_EQ(port.serialText, QStringLiteral("SN0042"));
    EXPECT_EQ(rowUpdates, 1);
}

} // namespace
