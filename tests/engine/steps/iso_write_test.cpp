// The ISO step on a simulated farm: the ISO lands in the device's CD-ROM area (a
// bridge's SPI flash from its port's ISO offset, the card controller's CD-ROM
// image), checked with cmp and through the CD-ROM unit; an ISO the flash cannot
// hold is refused before anything is written; read errors, missing files and
// missing devices give their texts in the ISO column of the port's row.

#include "engine/steps/iso_write.h"

#include "engine/run/report_queue.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/qstring_printer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;

namespace {

// Rows 1 to 11 are used by the tests below, so sixteen rows leave every port's row inside the
// queue.
constexpr int kRowCount = 16;
// The 128 KiB mark in SPI flash where the bridge writes its ISO; the tests compare the flash file
// from this offset.
constexpr uint32_t kFlashOffset = 0x20000;
// With the offset, this leaves 0x100000 - 0x20000 = 917504 bytes for the small device's ISO.
constexpr uint32_t kSmallFlashBytes = 1 << 20;

// Four devices on ports 1 to 4 of one hub, each with its own serial, so each test can pick the
// area kind and size it needs.
SimFarmSpec Farm()
{
    SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 4});
    SimDeviceSpec bridge;
    bridge.name = QStringLiteral("bridge");
    bridge.hub = QStringLiteral("root");
    bridge.port = 1;
    bridge.serial = QStringLiteral("ISO1");
    bridge.model = SimChipModel::KV2208;
    bridge.diskBytes = 4 << 20;
    bridge.cdromBytes = 1 << 20;
    bridge.cdromFlashOffset = kFlashOffset;
    farm.devices.push_back(bridge);

    // 1 MiB of flash (JEDEC density code 0x14): room for 0xE0000 bytes after the offset.
    SimDeviceSpec small = bridge;
    small.name = QStringLiteral("small");
    small.port = 2;
    small.serial = QStringLiteral("ISO2");
    small.flash.jedecId = 0x1440EF;
    small.flash.sizeBytes = kSmallFlashBytes;
    // The CD-ROM area is exactly the flash left after the offset, so an ISO one byte over this
    // size must be refused.
    small.cdromBytes = kSmallFlashBytes - kFlashOffset;
    farm.devices.push_back(small);

    // Its flash list entry has 128 KiB blocks: its ISO goes to flash address 0.
    SimDeviceSpec bigBlocks = bridge;
    bigBlocks.name = QStringLiteral("bigblocks");
    bigBlocks.port = 3;
    bigBlocks.serial = QStringLiteral("ISO3");
    // Only the offset differs from the bridge; the flash lists given at identification decide
    // whether the port keeps it.
    bigBlocks.cdromFlashOffset = 0;
    farm.devices.push_back(bigBlocks);

    SimDeviceSpec card = bridge;
    card.name = QStringLiteral("card");
    card.port = 4;
    card.serial = QStringLiteral("ISO4");
    card.model = SimChipModel::KV2301;
    card.chipId = 0x2301;
    farm.devices.push_back(card);
    return farm;
}

// Fills the buffer from a linear congruential sequence, keeping the top byte of each state. Equal
// seeds give equal bytes, and different seeds give different ISOs.
std::vector<uint8_t> Pattern(size_t length, uint32_t seed)
{
    std::vector<uint8_t> bytes(length);
    uint32_t x = seed;
    for (uint8_t& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return bytes;
}

// Returns the tool's exit status, so 0 means cmp found the ranges equal.
int RunTool(const QString& program, const QStringList& arguments)
{
    return QProcess::execute(program, arguments);
}

// cmp of `length` bytes: `file` from its start against `other` from `otherOffset`.
int Compare(const QString& file, const QString& other, uint64_t otherOffset, uint64_t length)
{
    // cmp skips 0 bytes of `file` and `otherOffset` bytes of `other`, then compares `length`
    // bytes.
    return RunTool(QStringLiteral("cmp"), {QStringLiteral("-n"), QString::number(length), file, other,
                                           QStringLiteral("0"), QString::number(otherOffset)});
}

// Returns an empty array when the file cannot be opened, so callers assert that the first digest
// is non-empty before they compare.
QByteArray Digest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// Passes every command to the farm; once armed, it cuts the file at `path` down
// to `keepBytes` after the given number of ISO data commands.
class TruncatingPassThrough : public ScsiPassThrough {
public:
    TruncatingPassThrough(ScsiPassThrough& inner, QString path, qint64 keepBytes)
        : inner_(inner), path_(std::move(path)), keep_(keepBytes)
    {
    }
    // Until armed, left_ stays at -1, and a decrement moves it away from zero, so commands sent
    // during identification never cut the file.
    void Arm(int dataCommands) { left_ = dataCommands; }
    std::unique_ptr<ScsiDevice> Open(const QString& devicePath, PassThroughError* error) override
    {
        std::unique_ptr<ScsiDevice> device = inner_.Open(devicePath, error);
        return device ? std::make_unique<Device>(*this, std::move(device)) : nullptr;
    }

private:
    class Device : public ScsiDevice {
    public:
        Device(TruncatingPassThrough& owner, std::unique_ptr<ScsiDevice> inner)
            : owner_(owner), inner_(std::move(inner))
        {
        }
        PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength) override
        {
            // The inner command runs first, so the command that hits zero has already done its own
            // read before the file is resized.
            const PassThroughResult result = inner_->Execute(buffer, inputLength, outputLength);
            // The byte after the CDB's opcode is the sub-code; 0x00 and 0x48 are the ones this
            // wrapper counts as ISO data commands.
            const uint8_t sub = buffer[pt::kCdb + 1];
            // Counting stops mattering once left_ passes zero: later commands drive it negative
            // and the file is resized only once.
            if ((sub == 0x00 || sub == 0x48) && --owner_.left_ == 0)
                QFile::resize(owner_.path_, owner_.keep_);
            return result;
        }

    private:
        TruncatingPassThrough& owner_;
        std::unique_ptr<ScsiDevice> inner_;
    };

    ScsiPassThrough& inner_;
    QString path_;
    qint64 keep_;
    int left_ = -1;
};

class IsoStepTest : public ::testing::Test {
protected:
    // ResetRows and Deliver give the reporter its rows before any step reports into them.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        QString error;
        sim_ = MakeSimPlatform(Farm(), dir_.filePath(QStringLiteral("run")), clock_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
        queue_.ResetRows(kRowCount);
        queue_.Deliver();
    }

    // The port of a device, identified as device information leaves it: chip,
    // then SPI flash from the lists (none: the defaults).
    std::unique_ptr<DevicePort> PortOf(const QString& name, int row, Platform* platform = nullptr,
                                       const QString& statusList = {}, const QString& featureList = {})
    {
        // The platform argument lets a test route the port's commands through a wrapper such as
        // TruncatingPassThrough instead of the simulator's own view.
        auto port = std::make_unique<DevicePort>(platform ? *platform : sim_->View(), Host().DiskKey(name), &queue_);
        // The port and its channel carry the same row, so the step's texts land in that row of the
        // reporter.
        port->row = port->channel.row = row;
        ChipIdentity identity;
        EXPECT_TRUE(port->channel.IdentifyChip(identity));
        // SPI flash is identified only for families other than FlashCard, because the card
        // controller keeps its CD-ROM image rather than a flash region.
        if (port->channel.family != ChipFamily::FlashCard) {
            EXPECT_TRUE(port->channel.IdentifySpiFlash(statusList, featureList));
        }
        return port;
    }

    QString WriteIso(const char* name, const std::vector<uint8_t>& bytes)
    {
        // Writing to the same name again replaces the earlier ISO. The file closes when `file`
        // leaves scope, so the bytes are on disk before the step reads them.
        const QString path = dir_.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        return path;
    }

    QString FlashOf(const QString& name)
    {
        return QDir(Host().DeviceFolder(name)).filePath(QStringLiteral("flash.bin"));
    }
    SimHost& Host() { return sim_->Host(); }
    QString IsoText(int row) const { return reporter_.Text(row, kColumnIso); }

    // What the device's CD-ROM unit shows from its start.
    std::vector<uint8_t> ReadCdrom(const QString& name, size_t length)
    {
        StorageError error = StorageError::None;
        std::unique_ptr<Disk> disk = sim_->View().openDisk(Host().CdromKey(name), &error);
        EXPECT_TRUE(disk) << ToString(error);
        if (!disk)
            return {};
        DiskGeometry geometry;
        EXPECT_EQ(disk->GetGeometry(geometry), StorageError::None);
        const size_t sector = geometry.bytesPerSector;
        // Reads whole sectors and then trims. With 2048-byte sectors, 300000 bytes becomes 147
        // sectors, or 301056 bytes, before the resize back to 300000.
        std::vector<uint8_t> bytes((length + sector - 1) / sector * sector);
        EXPECT_EQ(disk->Read(0, bytes), StorageError::None);
        bytes.resize(length);
        return bytes;
    }

    QTemporaryDir dir_;
    ManualClock clock_;
    std::unique_ptr<SimPlatform> sim_;
    testing_support::RecordingReporter reporter_;
    ReportQueue queue_{reporter_};
};

TEST_F(IsoStepTest, TheIsoLandsInTheCdromAreaAndTheCdromUnitShowsIt)
{
    struct Row {
        const char* device;
        ChipFamilyTag family;
        size_t isoBytes;
        bool areaInFlash; // else the card controller's CD-ROM image
        uint64_t areaOffset;
    };
    const Row rows[] = {
        {"bridge", kChipFamily2208, 300000, true, kFlashOffset},
        {"card", kChipFamilyQrt1, 100000, false, 0},
    };
    // Each row gets its own row number, and that number also seeds its pattern.
    int row = 2;
    for (const Row& r : rows) {
        const QString name = QString::fromLatin1(r.device);
        SCOPED_TRACE(r.device);
        const QString area = r.areaInFlash ? FlashOf(name) : Host().CdromImagePath(name);
        // 1 MiB of 0xEE is larger than the 100000-byte ISO, so zero padding can only come from the
        // step.
        if (!r.areaInFlash) { // what lies there before must not survive where the ISO's last block goes
            QFile file(area);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            file.write(QByteArray(1 << 20, char(0xEE)));
        }
        const std::vector<uint8_t> iso = Pattern(r.isoBytes, uint32_t(row));
        const QString isoPath = WriteIso("image.iso", iso);
        const std::unique_ptr<DevicePort> port = PortOf(name, row);

        ASSERT_TRUE(WriteIsoStep(*port, isoPath, r.family));
        EXPECT_EQ(IsoText(row), QStringLiteral("100.00%"));
        EXPECT_EQ(reporter_.Text(row, kColumnUpdateFirmware), QString()) << "no other column is touched";
        EXPECT_EQ(Compare(isoPath, area, r.areaOffset, r.isoBytes), 0) << "the area equals the ISO";
        EXPECT_EQ(ReadCdrom(name, r.isoBytes), iso) << "the CD-ROM unit shows the ISO";
        if (!r.areaInFlash) {
            // For 100000 bytes, 100000 % 512 = 160, so 352 bytes after the ISO's end must read as
            // zeros.
            const uint64_t tail = 512 - r.isoBytes % 512;
            EXPECT_EQ(RunTool(QStringLiteral("cmp"), {QStringLiteral("-n"), QString::number(tail), area,
                                                      QStringLiteral("/dev/zero"), QString::number(r.isoBytes),
                                                      QStringLiteral("0")}),
                      0)
                << "the last block is padded with zeros";
        }
        ++row;
    }
}

TEST_F(IsoStepTest, EachPortWritesAtItsOwnFlashOffset)
{
    const QString statusList = dir_.filePath(QStringLiteral("status.csv"));
    const QString featureList = dir_.filePath(QStringLiteral("feature.csv"));
    // Both lists are written as CRLF-terminated CSV lines and handed to IdentifySpiFlash for the
    // big-block device only.
    for (const auto& [path, text] : {std::pair{statusList, QByteArray("1,W25Q64,EFh,40h,17h,8M,EFh,16h\r\n")},
                                     std::pair{featureList, QByteArray("1,W25Q64,8M,256,128,9Fh,90h,03h,05h,06h,"
                                                                       "02h,D8h,C7h,0,01h\r\n")}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // The big-block part is identified first; the other port must keep its own offset.
    const std::unique_ptr<DevicePort> bigBlocks =
        PortOf(QStringLiteral("bigblocks"), 1, nullptr, statusList, featureList);
    // The lists bring the big-block device's ISO offset down to 0.
    ASSERT_EQ(bigBlocks->channel.isoFlashOffset, 0);
    // The bridge is identified after that without lists, so a fresh port still gets the default
    // offset.
    const std::unique_ptr<DevicePort> bridge = PortOf(QStringLiteral("bridge"), 2);
    ASSERT_EQ(bridge->channel.isoFlashOffset, int32_t(kFlashOffset));

    const std::vector<uint8_t> iso = Pattern(70000, 7);
    const QString isoPath = WriteIso("own.iso", iso);
    // Both ports write the same 70000-byte ISO, so each can differ from the other only in where
    // the ISO lands.
    ASSERT_TRUE(WriteIsoStep(*bigBlocks, isoPath, kChipFamily2208));
    ASSERT_TRUE(WriteIsoStep(*bridge, isoPath, kChipFamily2208));
    EXPECT_EQ(Compare(isoPath, FlashOf(QStringLiteral("bigblocks")), 0, iso.size()), 0);
    EXPECT_EQ(Compare(isoPath, FlashOf(QStringLiteral("bridge")), kFlashOffset, iso.size()), 0);
    EXPECT_EQ(ReadCdrom(QStringLiteral("bigblocks"), iso.size()), iso);
    EXPECT_EQ(ReadCdrom(QStringLiteral("bridge"), iso.size()), iso);
}

TEST_F(IsoStepTest, AnIsoTheFlashCannotHoldIsRefusedBeforeAnyWrite)
{
    const QString name = QStringLiteral("small");
    const std::unique_ptr<DevicePort> port = PortOf(name, 3);
    ASSERT_EQ(port->channel.jedecId, 0x1440EFu);
    // The flash digest is taken before the step, so any partial write shows up as a changed
    // digest.
    const QByteArray before = Digest(FlashOf(name));
    ASSERT_FALSE(before.isEmpty());

    // One byte more than the 917504 bytes the area holds.
    const QString tooBig = WriteIso("big.iso", Pattern(kSmallFlashBytes - kFlashOffset + 1, 3));
    EXPECT_FALSE(WriteIsoStep(*port, tooBig, kChipFamily2208));
    // The refusal text replaces the column even though nothing was written.
    EXPECT_EQ(IsoText(3), QStringLiteral("Write ISO Error"));
    EXPECT_EQ(Digest(FlashOf(name)), before) << "nothing was written";

    // What fits to the last byte goes in.
    const QString fits = WriteIso("fits.iso", Pattern(kSmallFlashBytes - kFlashOffset, 4));
    EXPECT_TRUE(WriteIsoStep(*port, fits, kChipFamily2208));
    EXPECT_EQ(IsoText(3), QStringLiteral("100.00%"));
    EXPECT_EQ(Compare(fits, FlashOf(name), kFlashOffset, kSmallFlashBytes - kFlashOffset), 0);
}

TEST_F(IsoStepTest, AFileCutShortDuringTheWriteIsAWriteError)
{
    struct Row {
        const char* device;
        ChipFamilyTag family;
        int truncateAfter; // data commands
        qint64 keepBytes;
    };
    // On the card, keeping 70000 bytes leaves 70000 - 65536 = 4464 bytes for the second 64 KiB
    // read, a short read.
    const Row rows[] = {
        {"bridge", kChipFamily2208, 3, 700},  // 256-byte pages
        {"card", kChipFamilyQrt1, 1, 70000},  // 64 KiB pieces
        {"card", kChipFamilyQrt1, 1, 65536},  // the second read finds nothing at all
    };
    // Rows 5 to 7, apart from the earlier tests' rows.
    int row = 5;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.device) + " keeps " + std::to_string(r.keepBytes));
        const QString isoPath = WriteIso("cut.iso", Pattern(200000, 9));
        // Wraps the simulator's pass-through. The file is rewritten for each row, so every cut
        // starts from the full 200000 bytes.
        TruncatingPassThrough cutting(sim_->View().passThrough, isoPath, r.keepBytes);
        Platform view = sim_->View();
        // Copies every member of the simulator's view except the pass-through, which becomes the
        // cutting wrapper.
        Platform cuttingView{view.clock, view.devices, cutting, view.openDisk, view.mounts, view.registry,
                             view.commandHost};
        const std::unique_ptr<DevicePort> port = PortOf(QString::fromLatin1(r.device), row, &cuttingView);
        // Armed after PortOf, so only commands sent by the step itself count toward the cut.
        cutting.Arm(r.truncateAfter);
        EXPECT_FALSE(WriteIsoStep(*port, isoPath, r.family));
        EXPECT_EQ(IsoText(row), QStringLiteral("Write ISO Error"));
        ++row;
    }
}

TEST_F(IsoStepTest, MissingFileOrDeviceAndOtherFamilies)
{
    const QString isoPath = WriteIso("plain.iso", Pattern(4096, 1));
    struct Row {
        const char* name;
        const char* device;
        QString path;
        ChipFamilyTag family;
        bool unplug;
        bool result;
        const char* text;
    };
    const Row rows[] = {
        {"no file of that path: the step does not apply", "bridge", dir_.filePath(QStringLiteral("none.iso")),
         kChipFamily2208, false, true, "--"},
        {"an image of another family", "card", isoPath, kChipFamily2208, false, true, "--"},
        {"a folder is no ISO file", "bridge", dir_.path(), kChipFamily2208, false, false, "No Iso File"},
        {"the device has left", "bridge", isoPath, kChipFamily2208, true, false, "No Disk"},
    };
    // Rows 8 to 11. The bridge's flash digest is checked in every row, the card row included, to
    // show that none of these cases touches it.
    int row = 8;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString name = QString::fromLatin1(r.device);
        const std::unique_ptr<DevicePort> port = PortOf(name, row);
        const QByteArray before = Digest(FlashOf(QStringLiteral("bridge")));
        // The device is unplugged after PortOf, so the port was identified while present and only
        // the step meets the missing device.
        if (r.unplug) {
            ASSERT_TRUE(Host().Unplug(name));
        }
        EXPECT_EQ(WriteIsoStep(*port, r.path, r.family), r.result);
        EXPECT_EQ(IsoText(row), QString::fromLatin1(r.text));
        EXPECT_EQ(Digest(FlashOf(QStringLiteral("bridge"))), before);
        if (r.unplug) {
            // The device is plugged back in so that later rows, and their digests of its flash,
            // find it again.
            ASSERT_TRUE(Host().Plug(name));
        }
        ++row;
    }
}

} // namespace
