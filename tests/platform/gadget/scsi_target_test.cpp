// The gadget's SCSI target on the host, no kernel needed: command and status
// blocks of the Bulk-Only Transport, the standard commands against small image
// files (a disk and a CD-ROM window of a flash file), their errors, and vendor
// commands handed to the chip as pass-through requests.

#include "platform/gadget/scsi_target.h"

#include "platform/byte_order.h"
#include "platform/sim/sim_disks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

using namespace zelpro::platform;
using namespace zelpro::platform::gadget;

namespace {

// The disk's last block is 2047, which READ CAPACITY must report, and reads or writes that reach
// block 2048 are refused as out of range.
constexpr uint32_t kDiskBlocks = 2048; // 1 MiB of 512-byte blocks
constexpr uint32_t kCdromBlocks = 32;  // 64 KiB of 2048-byte blocks
// The CD-ROM unit's block 0 is flash byte 0x2000; the flash file is 0x2000 + 32 * 2048 bytes long,
// so the window ends exactly at the file's end.
constexpr uint64_t kWindowOffset = 0x2000;

// Byte i is (7i + seed + i/509) mod 256. Since 7 * 256 is a multiple of 256, 7i alone repeats
// every 256 bytes and every 512-byte block would match; the i/509 term shifts the pattern, so a
// block read from the wrong place is caught. For seed 1, byte 0 is 1 and byte 509 is 3565 mod 256
// = 237.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t((i * 7 + seed + i / 509) & 0xFF);
    return bytes;
}

// Returns an empty vector if the file cannot be opened or sought. Near the end of the file it
// returns fewer bytes, so a comparison with an expected block fails instead of reading past it.
std::vector<uint8_t> FileBytes(const QString& path, uint64_t offset, size_t size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(qint64(offset)))
        return {};
    const QByteArray bytes = file.read(qint64(size));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A CBW as usb-storage sends it.
std::vector<uint8_t> Cbw(uint32_t tag, uint32_t length, bool toHost, uint8_t lun, std::vector<uint8_t> cdb)
{
    // The block is kCommandBlockBytes long and zero-filled, so reserved bytes stay zero; the
    // parser rejects a block one byte shorter or longer.
    std::vector<uint8_t> bytes(kCommandBlockBytes, 0);
    // The signature the parser checks first; changing byte 0 makes the block invalid.
    WriteLe32(bytes, 0, 0x43425355);
    WriteLe32(bytes, 4, tag);
    WriteLe32(bytes, 8, length);
    // Only bit 7 of the flags, the direction, may be set; the test's 0x81 case shows any other bit
    // is rejected.
    bytes[12] = toHost ? 0x80 : 0x00;
    bytes[13] = lun;
    // The command length must be 1 to 16, since the table rejects 0 and 17. The CDB itself starts
    // at byte 15.
    bytes[14] = uint8_t(cdb.size());
    std::copy(cdb.begin(), cdb.end(), bytes.begin() + 15);
    return bytes;
}

// READ(10)/WRITE(10): big-endian block address in bytes 2–5 and block count in bytes 7–8. For
// example, Rw10(kRead10, 5, 8) covers blocks 5 through 12.
std::vector<uint8_t> Rw10(uint8_t opcode, uint32_t lba, uint16_t blocks)
{
    std::vector<uint8_t> cdb(10, 0);
    cdb[0] = opcode;
    WriteBe32(cdb, 2, lba);
    WriteBe16(cdb, 7, blocks);
    return cdb;
}

constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;

// What the chip was asked, as the pass-through decoder reads the request.
struct ChipCall {
    PassThroughRequest request;
    std::vector<uint8_t> cdb;
    // Filled only for ToDevice requests; it stays empty otherwise.
    std::vector<uint8_t> dataIn; // what the host sent along
};

// A chip that takes the pass-through request as a backend does: it must decode,
// and the answer is `reply` (data to the host), or a refusal.
class FakeChip final : public ScsiDevice {
public:
    // Keeps a reference to the fixture's call list, so every chip's calls land in one list that
    // outlives the chip; the reply is held by value.
    FakeChip(std::vector<ChipCall>& calls, std::vector<uint8_t> reply, bool refuse)
        : calls_(calls), reply_(std::move(reply)), refuse_(refuse)
    {
    }

    PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength) override
    {
        // An undecodable request is rejected before it is recorded, so calls_ holds only requests
        // the decoder accepted.
        const std::optional<PassThroughRequest> request = DecodePassThroughRequest(buffer, inputLength, outputLength);
        if (!request)
            return PassThroughResult{false, 0, PassThroughError::Rejected};
        ChipCall call{*request, {}, {}};
        // The CDB is taken from the buffer at pt::kCdb for the decoded length, so the test sees
        // exactly what the target packed.
        call.cdb.assign(buffer.begin() + pt::kCdb, buffer.begin() + pt::kCdb + request->cdbLength);
        if (request->direction == PassThroughRequest::Direction::ToDevice)
            call.dataIn.assign(buffer.begin() + kPassThroughDataOffset,
                               buffer.begin() + kPassThroughDataOffset + request->dataLength);
        // Recorded before the refusal check, so a refused request still counts; the test expects
        // four calls after a refusal.
        calls_.push_back(call);
        if (refuse_)
            return PassThroughResult{false, 0, PassThroughError::Refused};
        // The returned length counts the buffer from kPassThroughDataOffset plus the data copied.
        // With a 300-byte reply and a 512-byte request, n is 300, and the target reports a residue
        // of 212.
        uint32_t returned = uint32_t(kPassThroughDataOffset);
        if (request->direction == PassThroughRequest::Direction::FromDevice) {
            const size_t n = std::min<size_t>(reply_.size(), request->dataLength);
            std::copy_n(reply_.begin(), n, buffer.begin() + kPassThroughDataOffset);
            returned += uint32_t(n);
        }
        return PassThroughResult{true, returned, PassThroughError::None};
    }

private:
    std::vector<ChipCall>& calls_;
    std::vector<uint8_t> reply_;
    bool refuse_;
};

// The outcome of one command: status and residue from CommandOutcome, and data holding the stage
// buffer as the target left it.
struct Served {
    CommandStatus status = CommandStatus::Passed;
    uint32_t residue = 0;
    std::vector<uint8_t> data;
};

// A device with a disk on LUN 0 and a CD-ROM window of its flash on LUN 1.
class ScsiTargetTest : public ::testing::Test {
protected:
    // Builds a 1 MiB patterned disk (seed 1), a flash file (seed 9) covering the window, and a
    // window file that names the flash file with its offset and length. It then builds a target
    // with both units and a chip.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        disk_ = dir_.filePath(QStringLiteral("disk.img"));
        flash_ = dir_.filePath(QStringLiteral("flash.bin"));
        window_ = dir_.filePath(QStringLiteral("cdrom.window"));
        ASSERT_TRUE(Write(disk_, Pattern(size_t(kDiskBlocks) * 512, 1)));
        ASSERT_TRUE(Write(flash_, Pattern(kWindowOffset + size_t(kCdromBlocks) * 2048, 9)));
        QString error;
        ASSERT_TRUE(sim::WriteSimDiskWindow(window_, {QStringLiteral("flash.bin"), kWindowOffset,
                                                      uint64_t(kCdromBlocks) * 2048},
                                            &error))
            << error.toStdString();
        MakeTarget(disk_);
    }

    // Replaces target_ each time it is called, while calls_ carries over between targets. With
    // withChip false the opener stays empty, so the target has no chip for vendor commands.
    void MakeTarget(const QString& diskImage, bool withChip = true)
    {
        // The first field tells a CD-ROM unit from a disk. LUN 0 is the disk with 512-byte blocks,
        // and LUN 1 is the window with 2048-byte blocks.
        std::vector<LogicalUnit> units = {
            {false, diskImage, 512, QStringLiteral("KV"), QStringLiteral("USB_DISK")},
            {true, window_, 2048, QStringLiteral("KV"), QStringLiteral("USB_CDROM")},
        };
        ChipOpener opener;
        if (withChip)
            opener = [this]() -> std::unique_ptr<ScsiDevice> {
                // chipReply_ and refuse_ are read each time the opener runs, not when MakeTarget
                // runs, so changing them later affects chips opened afterwards.
                return std::make_unique<FakeChip>(calls_, chipReply_, refuse_);
            };
        target_ = std::make_unique<ScsiTarget>(std::move(units), std::move(opener));
    }

    static bool Write(const QString& path, const std::vector<uint8_t>& bytes)
    {
        QFile file(path);
        // True only if every byte was written.
        return file.open(QIODevice::WriteOnly)
               && file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
    }

    // One command through a CBW, as the gadget serves it: `sent` is the data
    // stage from the host; to the host the stage is `length` bytes.
    Served Serve(uint8_t lun, std::vector<uint8_t> cdb, uint32_t length, bool toHost,
                 std::vector<uint8_t> sent = {})
    {
        // Every command uses tag 0x1234. A CDB the parser refuses fails the test through
        // EXPECT_TRUE and yields a default Served.
        const std::optional<CommandBlock> block = ParseCommandBlock(Cbw(0x1234, length, toHost, lun, cdb));
        EXPECT_TRUE(block);
        if (!block)
            return {};
        Served served;
        // A to-host stage is pre-filled with 0xEE, so any byte the target does not zero or fill
        // stands out; the tests expect zeros past a short reply and in every failed reply.
        served.data = toHost ? std::vector<uint8_t>(length, 0xEE) : std::move(sent);
        const CommandOutcome outcome = target_->Serve(*block, served.data);
        served.status = outcome.status;
        served.residue = outcome.residue;
        return served;
    }

    // REQUEST SENSE of a unit: key, ASC, ASCQ.
    std::array<uint8_t, 3> Sense(uint8_t lun)
    {
        // Fixed-format sense (response code 0x70) with an 18-byte allocation: the key is byte 2,
        // ASC byte 12 and ASCQ byte 13.
        const Served sense = Serve(lun, {0x03, 0, 0, 0, 18, 0}, 18, true);
        EXPECT_EQ(sense.status, CommandStatus::Passed);
        EXPECT_EQ(sense.data[0], 0x70);
        return {sense.data[2], sense.data[12], sense.data[13]};
    }

    QTemporaryDir dir_;
    QString disk_;
    QString flash_;
    QString window_;
    std::vector<ChipCall> calls_;
    std::vector<uint8_t> chipReply_;
    bool refuse_ = false;
    std::unique_ptr<ScsiTarget> target_;
};

using SenseBytes = std::array<uint8_t, 3>;
// The sense of a unit with nothing to report, which REQUEST SENSE leaves behind once it has read a
// sense.
const SenseBytes kNoSense{0, 0, 0};

TEST(CommandBlockTest, CommandBlocksAreReadAndStatusBlocksMade)
{
    // A READ(10) of 8 blocks at LUN 1 with a 4096-byte to-host stage; each bad case below is a
    // copy of it with one change.
    const std::vector<uint8_t> good = Cbw(0xA1B2C3D4, 4096, true, 1, Rw10(kRead10, 5, 8));
    const std::optional<CommandBlock> block = ParseCommandBlock(good);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->tag, 0xA1B2C3D4u);
    EXPECT_EQ(block->dataLength, 4096u);
    EXPECT_TRUE(block->toHost);
    EXPECT_EQ(block->lun, 1);
    ASSERT_EQ(block->cdbLength, 10);
    EXPECT_TRUE(std::equal(block->cdb.begin(), block->cdb.begin() + 10, good.begin() + 15));
    const std::optional<CommandBlock> out = ParseCommandBlock(Cbw(7, 512, false, 0, Rw10(kWrite10, 0, 1)));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->toHost);

    struct Bad {
        const char* what;
        // The cases use byte 99, past the 31 bytes, so only the size changes.
        size_t byte;       // changed byte; past the end: the size changes instead
        uint8_t value;
        size_t size;
    };
    const Bad bad[] = {
        {"one byte short", 99, 0, 30},
        {"one byte long", 99, 0, 32},
        {"wrong signature", 0, 0x56, 31},
        {"a reserved flag bit", 12, 0x81, 31},
        {"a LUN above 15", 13, 0x10, 31},
        {"no command", 14, 0, 31},
        {"a command of 17 bytes", 14, 17, 31},
        {"reserved bits of the command length", 14, 0x2A, 31},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        std::vector<uint8_t> bytes = good;
        if (b.byte < bytes.size())
            bytes[b.byte] = b.value;
        bytes.resize(b.size, 0);
        EXPECT_FALSE(ParseCommandBlock(bytes));
    }

    // The status block holds the signature, the tag little-endian, and the residue little-endian
    // (0x200 as 00 02 00 00); the status byte is 1 for Failed and 2 for PhaseError.
    const std::array<uint8_t, kStatusBlockBytes> csw = StatusBlock(0xA1B2C3D4, 0x200, CommandStatus::Failed);
    const std::array<uint8_t, kStatusBlockBytes> expected = {'U', 'S', 'B', 'S', 0xD4, 0xC3, 0xB2,
                                                             0xA1, 0x00, 0x02, 0x00, 0x00, 0x01};
    EXPECT_EQ(csw, expected);
    EXPECT_EQ(StatusBlock(1, 0, CommandStatus::PhaseError)[12], 2);
}

TEST_F(ScsiTargetTest, UnitsDescribeThemselves)
{
    struct Unit {
        uint8_t lun;
        uint8_t type;
        const char* product;
        uint32_t lastBlock;
        uint32_t blockBytes;
        uint8_t writeProtect;
    };
    // The peripheral type is 0x00 for the disk and 0x05 for the CD-ROM. Vendor and product are
    // space-padded to 8 and 16 bytes, and only the CD-ROM reports write protection (0x80).
    for (const Unit& unit : {Unit{0, 0x00, "USB_DISK        ", kDiskBlocks - 1, 512, 0x00},
                             Unit{1, 0x05, "USB_CDROM       ", kCdromBlocks - 1, 2048, 0x80}}) {
        SCOPED_TRACE(unit.lun);
        const Served inquiry = Serve(unit.lun, {0x12, 0, 0, 0, 36, 0}, 36, true);
        ASSERT_EQ(inquiry.status, CommandStatus::Passed);
        EXPECT_EQ(inquiry.residue, 0u);
        EXPECT_EQ(inquiry.data[0], unit.type);
        EXPECT_EQ(inquiry.data[1], 0x80) << "removable";
        EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 16), "KV      ");
        EXPECT_EQ(std::string(inquiry.data.begin() + 16, inquiry.data.begin() + 32), unit.product);

        // An allocation shorter than the reply cuts it; the residue counts the rest.
        const Served cut = Serve(unit.lun, {0x12, 0, 0, 0, 5, 0}, 36, true);
        EXPECT_EQ(cut.status, CommandStatus::Passed);
        EXPECT_EQ(cut.residue, 31u);
        EXPECT_TRUE(std::all_of(cut.data.begin() + 5, cut.data.end(), [](uint8_t b) { return b == 0; }))
            << "padded with zeros";

        const Served capacity = Serve(unit.lun, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true);
        ASSERT_EQ(capacity.status, CommandStatus::Passed);
        EXPECT_EQ(ReadBe32(capacity.data, 0), unit.lastBlock);
        EXPECT_EQ(ReadBe32(capacity.data, 4), unit.blockBytes);

        EXPECT_EQ(Serve(unit.lun, {0x00, 0, 0, 0, 0, 0}, 0, false).status, CommandStatus::Passed);
        // MODE SENSE(6) for all pages: a residue of 188 out of 192 means only the 4-byte header
        // comes back, with write protection in its byte 2; MODE SENSE(10) has it in byte 3.
        const Served mode6 = Serve(unit.lun, {0x1A, 0, 0x3F, 0, 192, 0}, 192, true);
        ASSERT_EQ(mode6.status, CommandStatus::Passed);
        EXPECT_EQ(mode6.residue, 188u);
        EXPECT_EQ(mode6.data[2], unit.writeProtect);
        const Served mode10 = Serve(unit.lun, {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0}, 8, true);
        ASSERT_EQ(mode10.status, CommandStatus::Passed);
        EXPECT_EQ(mode10.data[3], unit.writeProtect);
        // PREVENT ALLOW MEDIUM REMOVAL, START STOP UNIT and SYNCHRONIZE CACHE(10) pass with no
        // data and leave no sense.
        for (const std::vector<uint8_t>& cdb : {std::vector<uint8_t>{0x1E, 0, 0, 0, 1, 0},
                                                std::vector<uint8_t>{0x1B, 0, 0, 0, 1, 0},
                                                std::vector<uint8_t>{0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}})
            EXPECT_EQ(Serve(unit.lun, cdb, 0, false).status, CommandStatus::Passed) << int(cdb[0]);
        EXPECT_EQ(Sense(unit.lun), kNoSense);
    }
    EXPECT_TRUE(calls_.empty()) << "no standard command reaches the chip";
}

TEST_F(ScsiTargetTest, ReadsAndWritesLandInTheImages)
{
    // The disk's last four blocks, written and read back, are the image file's.
    const std::vector<uint8_t> block = Pattern(4 * 512, 77);
    // Blocks 2044 to 2047 start at byte 2044 * 512 = 1046528 of the image.
    const Served written = Serve(0, Rw10(kWrite10, kDiskBlocks - 4, 4), 4 * 512, false, block);
    EXPECT_EQ(written.status, CommandStatus::Passed);
    EXPECT_EQ(written.residue, 0u);
    EXPECT_EQ(FileBytes(disk_, uint64_t(kDiskBlocks - 4) * 512, block.size()), block);
    const Served read = Serve(0, Rw10(kRead10, kDiskBlocks - 4, 4), 4 * 512, true);
    EXPECT_EQ(read.status, CommandStatus::Passed);
    EXPECT_EQ(read.residue, 0u);
    EXPECT_EQ(read.data, block);
    // The block before them is untouched.
    const std::vector<uint8_t> original = Pattern(size_t(kDiskBlocks) * 512, 1);
    // Block 2043 still holds the seed-1 pattern, so the write did not spill backwards.
    EXPECT_EQ(FileBytes(disk_, uint64_t(kDiskBlocks - 5) * 512, 512),
              std::vector<uint8_t>(original.end() - 5 * 512, original.end() - 4 * 512));

    // The CD-ROM unit is the flash from the window's offset, in 2048-byte blocks.
    const Served cdrom = Serve(1, Rw10(kRead10, 3, 2), 4096, true);
    EXPECT_EQ(cdrom.status, CommandStatus::Passed);
    EXPECT_EQ(cdrom.data, FileBytes(flash_, kWindowOffset + 3 * 2048, 4096));
    const Served last = Serve(1, Rw10(kRead10, kCdromBlocks - 1, 1), 2048, true);
    EXPECT_EQ(last.status, CommandStatus::Passed);
    EXPECT_EQ(last.data, FileBytes(flash_, kWindowOffset + uint64_t(kCdromBlocks - 1) * 2048, 2048));
}

TEST_F(ScsiTargetTest, RefusedCommandsFailWithTheirSenseAndChangeNothing)
{
    const std::vector<uint8_t> before = FileBytes(disk_, 0, size_t(kDiskBlocks) * 512);
    const std::vector<uint8_t> flashBefore = FileBytes(flash_, 0, kWindowOffset + size_t(kCdromBlocks) * 2048);
    struct Refusal {
        const char* what;
        uint8_t lun;
        std::vector<uint8_t> cdb;
        uint32_t length;
        bool toHost;
        SenseBytes sense;
    };
    const Refusal refusals[] = {
        {"a read past the last block", 0, Rw10(kRead10, kDiskBlocks - 1, 2), 1024, true, {0x05, 0x21, 0}},
        {"a read starting past the end", 0, Rw10(kRead10, kDiskBlocks, 1), 512, true, {0x05, 0x21, 0}},
        {"a read at the largest block address", 0, Rw10(kRead10, 0xFFFFFFFF, 1), 512, true, {0x05, 0x21, 0}},
        {"a write past the last block", 0, Rw10(kWrite10, kDiskBlocks - 1, 2), 1024, false, {0x05, 0x21, 0}},
        {"a CD-ROM read past its end", 1, Rw10(kRead10, kCdromBlocks, 1), 2048, true, {0x05, 0x21, 0}},
        {"a write to the CD-ROM", 1, Rw10(kWrite10, 0, 1), 2048, false, {0x07, 0x27, 0}},
        {"a data stage smaller than the blocks", 0, Rw10(kRead10, 0, 4), 1024, true, {0x05, 0x24, 0}},
        {"a ten-byte command cut to six", 0, {kRead10, 0, 0, 0, 0, 0}, 512, true, {0x05, 0x24, 0}},
        {"vital product data", 0, {0x12, 1, 0x80, 0, 36, 0}, 36, true, {0x05, 0x24, 0}},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        const Served served = Serve(refusal.lun, refusal.cdb, refusal.length, refusal.toHost,
                                    refusal.toHost ? std::vector<uint8_t>{} : Pattern(refusal.length, 5));
        EXPECT_EQ(served.status, CommandStatus::Failed);
        // The residue equals the whole stage length, so no byte moved in either direction.
        EXPECT_EQ(served.residue, refusal.length) << "nothing moved";
        if (refusal.toHost)
            EXPECT_TRUE(std::all_of(served.data.begin(), served.data.end(), [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(Sense(refusal.lun), refusal.sense);
        // A second REQUEST SENSE shows the first one cleared the sense.
        EXPECT_EQ(Sense(refusal.lun), kNoSense) << "REQUEST SENSE clears it";
    }
    EXPECT_EQ(FileBytes(disk_, 0, before.size()), before);
    EXPECT_EQ(FileBytes(flash_, 0, flashBefore.size()), flashBefore);

    // A disk without its image has no medium.
    MakeTarget(dir_.filePath(QStringLiteral("missing.img")));
    EXPECT_EQ(Serve(0, {0x00, 0, 0, 0, 0, 0}, 0, false).status, CommandStatus::Failed);
    EXPECT_EQ(Sense(0), (SenseBytes{0x02, 0x3A, 0}));
    EXPECT_EQ(Serve(0, Rw10(kRead10, 0, 1), 512, true).status, CommandStatus::Failed);
    EXPECT_EQ(Serve(0, {0x12, 0, 0, 0, 36, 0}, 36, true).status, CommandStatus::Passed) << "INQUIRY still answers";
}

TEST_F(ScsiTargetTest, AUnitThatIsNotThereIsSaidSoWithoutTouchingTheOthers)
{
    // LUN 0 holds a sense of its own when the host asks LUN 5.
    ASSERT_EQ(Serve(0, Rw10(kRead10, kDiskBlocks, 1), 512, true).status, CommandStatus::Failed);

    // LUN 5 is past the two units; INQUIRY still passes and reports peripheral 0x7F.
    const Served inquiry = Serve(5, {0x12, 0, 0, 0, 36, 0}, 36, true);
    EXPECT_EQ(inquiry.status, CommandStatus::Passed);
    EXPECT_EQ(inquiry.data[0], 0x7F) << "no unit of any type here";
    EXPECT_EQ(Serve(5, {0x00, 0, 0, 0, 0, 0}, 0, false).status, CommandStatus::Failed);
    EXPECT_EQ(Serve(5, Rw10(kRead10, 0, 1), 512, true).status, CommandStatus::Failed);
    EXPECT_EQ(Serve(5, Rw10(kWrite10, 0, 1), 512, false, Pattern(512, 3)).status, CommandStatus::Failed);
    // Every command to the missing unit fails with 0x05/0x25, logical unit not supported.
    EXPECT_EQ(Sense(5), (SenseBytes{0x05, 0x25, 0}));

    // The out-of-range read on LUN 0 kept its sense through all the LUN 5 commands, so sense is
    // held per unit.
    EXPECT_EQ(Sense(0), (SenseBytes{0x05, 0x21, 0})) << "LUN 0 keeps its own sense";
    EXPECT_EQ(Sense(1), kNoSense);
    EXPECT_TRUE(calls_.empty()) << "nothing for a missing unit reaches the chip";
}

TEST_F(ScsiTargetTest, DataStagesOfTheWrongSizeArePhaseErrors)
{
    // A stage one byte over kLargestTransfer is a phase error before any work, and the whole
    // length is left as residue.
    const std::optional<CommandBlock> huge = ParseCommandBlock(Cbw(1, kLargestTransfer + 1, true, 0, Rw10(kRead10, 0, 1)));
    ASSERT_TRUE(huge);
    std::vector<uint8_t> none;
    CommandOutcome outcome = target_->Serve(*huge, none);
    EXPECT_EQ(outcome.status, CommandStatus::PhaseError);
    EXPECT_EQ(outcome.residue, kLargestTransfer + 1);

    const std::optional<CommandBlock> block = ParseCommandBlock(Cbw(2, 512, false, 0, Rw10(kWrite10, 0, 1)));
    ASSERT_TRUE(block);
    // The CBW promises 512 bytes but only 100 arrive, so nothing is written and the status is a
    // phase error.
    std::vector<uint8_t> shortStage = Pattern(100, 4);
    const std::vector<uint8_t> before = FileBytes(disk_, 0, 512);
    outcome = target_->Serve(*block, shortStage);
    EXPECT_EQ(outcome.status, CommandStatus::PhaseError);
    EXPECT_EQ(FileBytes(disk_, 0, 512), before) << "nothing written";
}

TEST_F(ScsiTargetTest, VendorCommandsGoToTheChipAsPassThroughRequests)
{
    // To the host: the chip's answer, shorter than asked, with the residue.
    chipReply_ = Pattern(300, 42);
    // A 12-byte CDB with an opcode that is not a standard command; it goes to the chip unchanged.
    const std::vector<uint8_t> readCdb = {0xF0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
    const Served read = Serve(0, readCdb, 512, true);
    EXPECT_EQ(read.status, CommandStatus::Passed);
    // 512 − 300 = 212 bytes of the stage the chip did not fill, which are zeros.
    EXPECT_EQ(read.residue, 212u);
    EXPECT_TRUE(std::equal(chipReply_.begin(), chipReply_.end(), read.data.begin()));
    EXPECT_TRUE(std::all_of(read.data.begin() + 300, read.data.end(), [](uint8_t b) { return b == 0; }));

    // From the host: the data reaches the chip whole.
    const std::vector<uint8_t> sent = Pattern(4096, 8);
    const std::vector<uint8_t> writeCdb = {0xF1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // A 16-byte CDB on LUN 1 also reaches the chip, so vendor commands are passed on for the
    // CD-ROM unit too.
    const Served written = Serve(1, writeCdb, uint32_t(sent.size()), false, sent);
    EXPECT_EQ(written.status, CommandStatus::Passed);
    EXPECT_EQ(written.residue, 0u);

    // No data.
    EXPECT_EQ(Serve(0, {0xF2, 0, 0, 0, 0, 0}, 0, false).status, CommandStatus::Passed);

    ASSERT_EQ(calls_.size(), 3u);
    EXPECT_EQ(calls_[0].cdb, readCdb);
    EXPECT_EQ(calls_[0].request.direction, PassThroughRequest::Direction::FromDevice);
    EXPECT_EQ(calls_[0].request.dataLength, 512u);
    EXPECT_EQ(calls_[1].cdb, writeCdb);
    EXPECT_EQ(calls_[1].request.direction, PassThroughRequest::Direction::ToDevice);
    EXPECT_EQ(calls_[1].dataIn, sent);
    EXPECT_EQ(calls_[2].request.direction, PassThroughRequest::Direction::None);
    EXPECT_EQ(calls_[2].request.dataLength, 0u);

    // More data than a pass-through request carries: refused before the chip.
    EXPECT_EQ(Serve(0, {0xF3, 0, 0, 0, 0, 0}, uint32_t(kPassThroughMaxData) + 512, true).status,
              CommandStatus::Failed);
    EXPECT_EQ(Sense(0), (SenseBytes{0x05, 0x20, 0}));
    EXPECT_EQ(calls_.size(), 3u);

    // A chip that refuses, and a device that takes no vendor commands.
    refuse_ = true;
    // The chip records the call and refuses it; the host sees Failed with the same sense.
    EXPECT_EQ(Serve(0, readCdb, 512, true).status, CommandStatus::Failed);
    EXPECT_EQ(calls_.size(), 4u);
    EXPECT_EQ(Sense(0), (SenseBytes{0x05, 0x20, 0}));
    // With no chip opener, vendor commands fail with 0x05/0x20. calls_ keeps the old calls, since
    // MakeTarget does not clear it.
    MakeTarget(disk_, false);
    EXPECT_EQ(Serve(0, readCdb, 512, true).status, CommandStatus::Failed);
    EXPECT_EQ(Sense(0), (SenseBytes{0x05, 0x20, 0}));
}

} // namespace
