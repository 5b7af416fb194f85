// The image write on simulated farms with a manual clock: images composed with the
// project's writers and loaded by the run image reader are written into emulated
// bridge and card-controller chips, whose SPI flash, card areas and parameter
// memory are then compared with cmp; devices that restart come back under new
// numbers and are found again. Faults of the emulated devices give each failure
// text of the step; a pass-through that fails one kind of command stands in where
// the device's own fault counters cannot aim at a single command.

#include "engine/steps/image_write.h"

#include "engine/device/port_table.h"
#include "engine/device/reconnect.h"
#include "engine/run/engine_reporter.h"
#include "image/firmware_image.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/observed_clock.h"
#include "tests/support/sim_farm_support.h"
#include "tests/support/recording_reporter.h"

#include "../../platform/disk_test_support.h"
#include "tests/support/qstring_printer.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace zelpro::platform::testing_support;
using namespace std::chrono_literals;

using zelpro::testing_support::ObservedClock;
using zelpro::testing_support::RootHubChip;
using zelpro::testing_support::RootHubFarm;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kRow = 3;
constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr uint32_t kFwId = 0x1234;
const std::vector<FwVersionEntry> kSupported = {{int32_t(kFwId), 0x02, 0}, {int32_t(kFwId), 0x03, 0}};
constexpr uint16_t kTag = 0xA1B2;
constexpr uint32_t kParameterBlockOffset = kParameterBlockAddress - 0x30000; // in memory.bin
constexpr uint32_t kSecondCopyOffset = 128 * 512;                          // in a slot's area file

const QString kFinished = QStringLiteral("Finished");
const QString kReconnecting = QStringLiteral("Reconnecting USB ...");
const QString kReconnectFail = QStringLiteral("Reconnecting USB Fail");

// ---- images ---------------------------------------------------------------------------

struct Layout {
    const char* name;
    uint32_t tailFamily;               // 0: no tail
    std::optional<uint32_t> familyKey; // key 0x30000
    std::optional<uint32_t> word30002;
    uint32_t base;
    uint32_t tagWord;                  // base + this carries the reconnect tag in its high half
    uint32_t versionWord;              // base+4; its low byte is the opcode
};

const Layout kOldLayout{"old layout", 0, std::nullopt, std::nullopt, 0x30072, 2, 0x03AABB17};
const Layout kBridgeLayout{"KV2208", uint32_t(kChipFamily2208), std::nullopt, 0x02000000u, 0x30075, 2, 0x00000111};
const Layout kCardLayout{"KV2301", uint32_t(kChipFamilyQrt1), uint32_t(kChipFamilyQrt1), 0x03000000u, 0x301B5, 81,
                         0x00000133};

// The five words base+82 .. base+86 as the device receives them.
using BlockWords = std::array<uint32_t, 5>;

struct ImageShape {
    bool cardArea = false;                // bit 7 of 0x301FA
    std::optional<BlockWords> blockWords; // nothing: the image sets none
    std::string serial = "SN0042";
    size_t dataBytes = 300;
};
ImageShape CardArea()
{
    ImageShape shape;
    shape.cardArea = true;
    return shape;
}
ImageShape WithBlock(const BlockWords& words)
{
    ImageShape shape;
    shape.blockWords = words;
    return shape;
}
ImageShape LargeCardImage()
{
    ImageShape shape = CardArea();
    shape.dataBytes = 65536;
    return shape;
}
ImageShape WithSerial(const std::string& serial)
{
    ImageShape shape;
    shape.serial = serial;
    return shape;
}

uint32_t ByteSwap(uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

// A block whose first unit is a CD-ROM (byte 0 = 0x11), with a minimum disk size
// and flags byte 12 that asks for the size check; bit 4 is set in bytes 0 and 12.
BlockWords BlockWithMinimum(uint32_t minimumSectors, uint8_t flags = 0xB0)
{
    return {0x00000011, ByteSwap(minimumSectors), 0x04030201, flags, 0x88776655};
}

Bytes DescriptorBlockWith(size_t size, const std::string& serial)
{
    Bytes block(size, 0xEE);
    block[8] = 0x2C;
    block[9] = 0x1D;
    block[10] = 0x3A;
    block[11] = 0x4B;
    constexpr size_t kAt = 344;
    block[kAt] = uint8_t(2 * serial.size() + 2);
    block[kAt + 1] = 0x03;
    for (size_t c = 0; c < serial.size(); ++c)
        block[kAt + 2 + 2 * c] = uint8_t(serial[c]);
    return block;
}

RunImage LoadImage(const Layout& layout, const ImageShape& shape = {})
{
    FirmwareImage image;
    if (layout.familyKey)
        image.parameters[ParamKeyChipFamily] = *layout.familyKey;
    if (layout.word30002)
        image.parameters[0x30002] = *layout.word30002;
    image.parameters[layout.base + layout.tagWord] = uint32_t(kTag) << 16 | 0xC3D4;
    image.parameters[layout.base + 4] = layout.versionWord;
    image.parameters[layout.base + 5] = kFwId << 8;
    if (shape.cardArea)
        image.parameters[0x301FA] = 0x80;
    if (shape.blockWords) {
        for (uint32_t i = 0; i < shape.blockWords->size(); ++i)
            image.parameters[layout.base + 82 + i] = (*shape.blockWords)[i];
    }
    image.dataBlock = Bytes(shape.dataBytes, 0x5A);
    image.descriptor = DescriptorBlockWith(408, shape.serial);
    image.chipFamily = layout.tailFamily;
    QString error;
    const auto stream = BuildImageStream(image, &error);
    EXPECT_TRUE(stream) << error.toStdString();
    RunImageParse parse = ParseRunImage(stream.value_or(Bytes{}), kSupported);
    EXPECT_EQ(parse.status, RunImageStatus::Loaded) << layout.name;
    return parse.image.value_or(RunImage{});
}

// ---- the farm ---------------------------------------------------------------------------

SimDeviceSpec Device(const QString& name, SimChipModel model, int port = 1)
{
    return RootHubChip(name, port, model, kDiskBytes);
}


// The host's pass-through with one kind of command failing, for faults the
// emulated chip cannot aim at a single command.
class FailingPassThrough final : public ScsiPassThrough {
public:
    explicit FailingPassThrough(ScsiPassThrough& inner) : inner_(inner) {}

    // Sub-command byte and command block; true: the command fails with a general failure.
    std::function<bool(uint8_t sub, std::span<const uint8_t> cdb)> fails;

    std::unique_ptr<ScsiDevice> Open(const QString& path, PassThroughError* error) override
    {
        std::unique_ptr<ScsiDevice> device = inner_.Open(path, error);
        return device ? std::make_unique<Device>(*this, std::move(device)) : nullptr;
    }

private:
    class Device final : public ScsiDevice {
    public:
        Device(FailingPassThrough& owner, std::unique_ptr<ScsiDevice> inner) : owner_(owner), inner_(std::move(inner))
        {
        }
        PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength) override
        {
            const std::span<const uint8_t> cdb(buffer.data() + pt::kCdb, 16);
            if (owner_.fails && owner_.fails(cdb[1], cdb))
                return {false, 0, PassThroughError::GeneralFailure};
            return inner_->Execute(buffer, inputLength, outputLength);
        }

    private:
        FailingPassThrough& owner_;
        std::unique_ptr<ScsiDevice> inner_;
    };

    ScsiPassThrough& inner_;
};

constexpr uint8_t kSubAreaRead = 0x43;
constexpr uint8_t kSubRestartAfterParams = 0x33;

DeviceInfoSettings ReconnectingWithSupportedVersions()
{
    DeviceInfoSettings settings;
    settings.reconnecting = true;
    settings.fwVersions = kSupported;
    return settings;
}

// ---- fixture ----------------------------------------------------------------------------

class ImageWriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        report_.ResetRows(kMinimumListRows);
        report_.Deliver();
    }

    void TearDown() override
    {
        manager_.reset();
        failingView_.reset();
        failing_.reset();
        sim_.reset();
        EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
        EXPECT_EQ(MountsUnder(dir_.path(), Mounts::All), QStringList());
        CleanUpUnder(dir_.path());
    }

    // The farm on a fresh run folder and a manager on it; with `failing` the
    // manager sees the devices through a FailingPassThrough.
    void Make(const SimFarmSpec& farm, bool failing = false)
    {
        manager_.reset();
        failingView_.reset();
        failing_.reset();
        sim_.reset();
        QString error;
        sim_ = MakeSimPlatform(farm, dir_.filePath(QStringLiteral("run%1").arg(++runs_)), clock_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
        Platform& view = sim_->View();
        if (failing) {
            failing_ = std::make_unique<FailingPassThrough>(view.passThrough);
            failingView_ = std::make_unique<Platform>(Platform{view.clock, view.devices, *failing_, view.openDisk,
                                                               view.mounts, view.registry, view.commandHost});
        }
        manager_ = std::make_unique<PortManager>(failing ? *failingView_ : view, report_);
        manager_->imageOpcode = 0x17;
    }

    SimHost& Host() { return sim_->Host(); }
    PortManager& Manager() { return *manager_; }

    // A port of the device, filed and claimed by this test's worker, in row kRow.
    DevicePort& File(const QString& name)
    {
        PortLock lock;
        DevicePort* port = manager_->AddPort(lock, manager_->NewPort(Host().DiskKey(name)));
        EXPECT_NE(port, nullptr);
        port->claimed = true;
        port->row = port->channel.row = kRow;
        port->diskBytes = kDiskBytes;
        return *port;
    }

    // The port as a device scan leaves it: identified, its chip, flash, cards and port index read.
    DevicePort& Scanned(const QString& name)
    {
        DevicePort& port = File(name);
        EXPECT_TRUE(ReadDeviceInfo(*manager_, port, deviceInfo_, nullptr));
        EXPECT_TRUE(port.identified);
        port.reconnectTag = kTag; // what the serial step gives the port with its image
        return port;
    }

    // An earlier firmware (another serial) in the device's flash, as it came to production.
    void StoreEarlierFirmware(const QString& name)
    {
        DeviceChannel channel(sim_->View().passThrough, sim_->View().clock, Host().DiskKey(name));
        ASSERT_TRUE(channel.EraseSpiChip());
        ASSERT_TRUE(channel.WriteSpiFlash(LoadImage(kOldLayout, WithSerial("OLD01")).bytes, -1));
    }

    // The same facts set without a command, so that fault counters of the
    // emulated chip start with the step's first command.
    DevicePort& AsScanned(const QString& name, ChipFamily family, const QString& mode, bool flash)
    {
        DevicePort& port = File(name);
        port.identified = true;
        port.channel.family = family;
        port.channel.modeText = mode;
        port.channel.flashPresent = flash;
        return port;
    }

    ImageWriteSettings Settings(const RunImage& image) const
    {
        ImageWriteSettings settings;
        settings.image = &image;
        settings.deviceInfo = deviceInfo_;
        settings.updatePortRow = [this](DevicePort& port) {
            ++const_cast<ImageWriteTest*>(this)->rowUpdates_;
            UpdatePortRow(manager_->Report(), port);
        };
        return settings;
    }

    bool Write(DevicePort& port, const RunImage& image, const ImageWriteSettings* settings = nullptr,
               int column = kColumnUpdateFirmware)
    {
        port.image = image.bytes;
        const ImageWriteSettings own = Settings(image);
        return WriteImage(port, *manager_, column, settings ? *settings : own);
    }

    // Every text the row's cell in `column` showed, in order.
    std::vector<QString> TextsIn(int column) const
    {
        const QString prefix = QStringLiteral("SetCellText %1 %2 ").arg(kRow).arg(column);
        std::vector<QString> texts;
        for (const QString& call : reporter_.Log()) {
            if (call.startsWith(prefix))
                texts.push_back(call.mid(prefix.size()));
        }
        return texts;
    }
    QString LastText(int column = kColumnUpdateFirmware) const
    {
        const std::vector<QString> texts = TextsIn(column);
        return texts.empty() ? QStringLiteral("<none>") : texts.back();
    }

    QString ChipFile(const QString& name, const char* file) const
    {
        return QDir(sim_->Host().DeviceFolder(name)).filePath(QString::fromLatin1(file));
    }
    QString SaveBytes(const char* name, std::span<const uint8_t> bytes) const
    {
        const QString path = dir_.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        return path;
    }
    // cmp of `bytes` against the device file from `offset`.
    bool FileHolds(const QString& deviceFile, uint64_t offset, std::span<const uint8_t> bytes) const
    {
        const QString expected = SaveBytes("expected.bin", bytes);
        const ToolRun run = Tool({"cmp", "-n", std::to_string(bytes.size()), "-i", "0:" + std::to_string(offset),
                                  Utf8(expected), Utf8(deviceFile)});
        EXPECT_TRUE(run.started);
        return run.exitCode == 0;
    }

    QTemporaryDir dir_{TempTemplate()};
    ObservedClock clock_;
    std::unique_ptr<SimPlatform> sim_;
    std::unique_ptr<FailingPassThrough> failing_;
    std::unique_ptr<Platform> failingView_;
    zelpro::testing_support::RecordingReporter reporter_;
    ReportQueue report_{reporter_};
    std::unique_ptr<PortManager> manager_;
    DeviceInfoSettings deviceInfo_ = ReconnectingWithSupportedVersions();
    std::atomic<int> rowUpdates_{0};
    int runs_ = 0;
};

// What the device receives for BlockWithMinimum(0x10000): bit 4 of bytes 0 and 12 cleared.
const Bytes kSentBlock{0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x02,
                       0x03, 0x04, 0xA0, 0x00, 0x00, 0x00, 0x55, 0x66, 0x77, 0x88};

// ---- the parameter block ------------------------------------------------------------------

TEST(ParameterBlockBytesTest, WordsGoInMemoryOrderLeastSignificantByteFirst)
{
    const RunParameterBlock block{0x11223344, 0x01000000, 0xA5A6A7A8, 0x000000FF, 0xDEADBEEF};
    const ParameterBlockBytes expected{0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x01, 0xA8, 0xA7,
                                       0xA6, 0xA5, 0xFF, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE};
    EXPECT_EQ(ParameterBlockBytesOf(block), expected);
}

// ---- bridge chips -------------------------------------------------------------------------

TEST_F(ImageWriteTest, BridgeWithReconnectGetsImageAndOwnClearedBlockAndIsFoundAgain)
{
    // Two devices written one after the other with the same loaded image: each
    // gets the cleared block, and the loaded image keeps the block it was loaded with.
    Make(RootHubFarm({Device(QStringLiteral("a"), SimChipModel::KV2208, 1),
               Device(QStringLiteral("b"), SimChipModel::KV2208, 2)}));
    const RunImage image = LoadImage(kBridgeLayout, WithBlock(BlockWithMinimum(0x10000)));
    ASSERT_TRUE(image.isoFlag);
    const RunParameterBlock loadedBlock = image.parameterBlock;
    ASSERT_EQ(loadedBlock[0], 0x11u);
    ASSERT_EQ(loadedBlock[3], 0xB0u);

    for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")}) {
        SCOPED_TRACE(name.toStdString());
        DevicePort& port = Scanned(name);
        const QString oldKey = port.Key();
        reporter_.ClearLog();
        rowUpdates_ = 0;

        ASSERT_TRUE(Write(port, image));

        EXPECT_TRUE(FileHolds(ChipFile(name, "flash.bin"), 0, image.bytes)) << "the image is in the SPI flash";
        EXPECT_TRUE(FileHolds(ChipFile(name, "memory.bin"), kParameterBlockOffset, kSentBlock))
            << "the device kept the cleared block over its restart";
        EXPECT_EQ(image.parameterBlock, loadedBlock) << "the loaded image's block is only read";

        // Found again under its new number, running the new firmware.
        EXPECT_NE(port.Key(), oldKey);
        EXPECT_EQ(port.Key(), Host().DiskKey(name));
        {
            PortLock lock;
            EXPECT_EQ(Manager().FindPort(lock, port.Key()), &port);
        }
        EXPECT_TRUE(port.identified);
        EXPECT_EQ(port.firmwareText, QStringLiteral("2.0.0.0"));
        EXPECT_EQ(port.channel.opcode, 0x11) << "read from the written image";
        EXPECT_EQ(port.parameters.count(kBridgeLayout.base + 5), 1u);
        EXPECT_EQ(rowUpdates_, 1);

        const std::vector<QString> texts = TextsIn(kColumnUpdateFirmware);
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts[texts.size() - 3], QStringLiteral("100.00%"));
        EXPECT_EQ(texts[texts.size() - 2], kReconnecting);
        EXPECT_EQ(texts.back(), kFinished);
    }
}

TEST_F(ImageWriteTest, FamiliesDecideWhetherAnImageFitsTheDevice)
{
    struct Case {
        const char* what;
        SimChipModel model;
        const Layout* layout;
        bool fits;
    };
    const Case cases[] = {
        {"KV2208 device, family-0 image", SimChipModel::KV2208, &kOldLayout, false},
        {"KV2208 device, KV2208 image", SimChipModel::KV2208, &kBridgeLayout, true},
        {"family-0 device, KV2208 image", SimChipModel::KV2206, &kBridgeLayout, true},
        {"family-0 device, family-0 image", SimChipModel::KV2206, &kOldLayout, true},
        {"family-0 device, card image", SimChipModel::KV2206, &kCardLayout, false},
        {"KV2208 device, card image", SimChipModel::KV2208, &kCardLayout, false},
        {"card device, KV2208 image", SimChipModel::KV2301, &kBridgeLayout, false},
    };
    deviceInfo_.reconnecting = false; // no reset: only the write is looked at here
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(RootHubFarm({Device(QStringLiteral("dev"), c.model)}));
        const RunImage image = LoadImage(*c.layout);
        // A device of the base family is known by the firmware it has in flash.
        if (c.model == SimChipModel::KV2206) {
            ASSERT_NO_FATAL_FAILURE(StoreEarlierFirmware(QStringLiteral("dev")));
        }
        DevicePort& port = Scanned(QStringLiteral("dev"));
        const QString key = port.Key();
        ImageWriteSettings settings = Settings(image);
        settings.eraseTimeSeconds = 7;
        reporter_.ClearLog();
        clock_.Forget();

        EXPECT_EQ(Write(port, image, &settings), c.fits);
        EXPECT_EQ(clock_.SleepsOf(7s), c.fits ? 1 : 0) << "the pause after the chip erase";
        EXPECT_EQ(LastText(), c.fits ? kFinished : QStringLiteral("Not Match"));
        if (c.model != SimChipModel::KV2301) {
            EXPECT_EQ(FileHolds(ChipFile(QStringLiteral("dev"), "flash.bin"), 0, image.bytes), c.fits);
        }
        EXPECT_EQ(port.Key(), key) << "no reset without IsReconnecting";
        if (c.fits) {
            EXPECT_TRUE(port.identified) << "read from the written image";
            EXPECT_EQ(port.serialText, QStringLiteral("SN0042"));
        }
    }
}

TEST_F(ImageWriteTest, ProtectedFlashOfThePartThatNeedsItIsUnlockedElseTheReadBackFails)
{
    struct Case {
        uint32_t jedecId;
        uint16_t shortId;
        const char* text;
    };
    const Case cases[] = {
        {0x1022C2, 0xFFFF, "Finished"},  // the part the step unlocks
        {0x1740EF, 0x16EF, "CRC Error"}, // writes are ignored and the read-back shows it
    };
    deviceInfo_.reconnecting = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SimDeviceSpec device = Device(QStringLiteral("dev"), SimChipModel::KV2208);
        device.flash.jedecId = c.jedecId;
        device.flash.shortId = c.shortId;
        device.flash.statusProtected = true;
        Make(RootHubFarm({device}));
        const RunImage image = LoadImage(kBridgeLayout);
        DevicePort& port = AsScanned(QStringLiteral("dev"), ChipFamily::Bridge2208, QStringLiteral("Flash"), true);
        port.channel.jedecId = c.jedecId;
        port.channel.shortId = c.shortId;
        reporter_.ClearLog();

        EXPECT_EQ(Write(port, image), std::string(c.text) == "Finished");
        EXPECT_EQ(LastText(), QString::fromLatin1(c.text));
        EXPECT_EQ(FileHolds(ChipFile(QStringLiteral("dev"), "flash.bin"), 0, image.bytes),
                  std::string(c.text) == "Finished");
    }
}

TEST_F(ImageWriteTest, BootLoaderAndForcedResetRestartWithoutParameterWriteAndFindByTag)
{
    struct Case {
        const char* what;
        char mode;
        bool force;
    };
    const Case cases[] = {{"boot loader", 'B', false}, {"forced chip reset", 'F', true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimDeviceSpec device = Device(QStringLiteral("dev"), SimChipModel::KV2208);
        device.mode = c.mode;
        Make(RootHubFarm({device}));
        const RunImage image = LoadImage(kBridgeLayout, WithBlock(BlockWithMinimum(0x10000)));
        DevicePort& port = Scanned(QStringLiteral("dev"));
        ASSERT_EQ(port.channel.modeText == QStringLiteral("BootLoader"), c.mode == 'B');
        const QString oldKey = port.Key();
        ImageWriteSettings settings = Settings(image);
        settings.forceChipReset = c.force;
        reporter_.ClearLog();

        ASSERT_TRUE(Write(port, image, &settings));
        EXPECT_EQ(LastText(), kFinished);
        EXPECT_TRUE(FileHolds(ChipFile(QStringLiteral("dev"), "flash.bin"), 0, image.bytes));
        EXPECT_TRUE(FileHolds(ChipFile(QStringLiteral("dev"), "memory.bin"), kParameterBlockOffset, Bytes(20, 0)))
            << "no parameter block was written";
        EXPECT_NE(port.Key(), oldKey);
        EXPECT_EQ(port.Key(), Host().DiskKey(QStringLiteral("dev")));
        EXPECT_TRUE(port.identified);
        EXPECT_EQ(port.channel.modeText, QStringLiteral("Flash")) << "runs the written firmware";
        EXPECT_TRUE(port.parameters.empty()) << "the written image's words are not read into the port";
    }
}

// ---- card controllers ---------------------------------------------------------------------

TEST_F(ImageWriteTest, CardWithTwoCardsGetsTwoCopiesInEachAreaWithProgressInQuarters)
{
    struct Case {
        char mode;
        const char* modeText;
        int bootLoaderPauses; // the pause between the two boot-loader steps
    };
    for (const Case& c : {Case{'F', "Card", 0}, Case{'B', "BootLoader", 1}}) {
        SCOPED_TRACE(c.modeText);
        SimDeviceSpec device = Device(QStringLiteral("card"), SimChipModel::KV2301);
        device.mode = c.mode;
        device.cardSlots[1] = SimCardSlot{1, 1, 0x10000, 512};
        Make(RootHubFarm({device}));
        const RunImage image = LoadImage(kCardLayout, CardArea());
        ASSERT_EQ(image.cardOptionBit, 1);
        DevicePort& port = Scanned(QStringLiteral("card"));
        ASSERT_EQ(port.channel.modeText, QString::fromLatin1(c.modeText));
        const QString oldKey = port.Key();
        reporter_.ClearLog();
        clock_.Forget();

        ASSERT_TRUE(Write(port, image));
        EXPECT_EQ(clock_.SleepsOf(2000ms), c.bootLoaderPauses);

        for (const char* area : {"area0.bin", "area1.bin"}) {
            SCOPED_TRACE(area);
            EXPECT_TRUE(FileHolds(ChipFile(QStringLiteral("card"), area), 0, image.bytes));
            EXPECT_TRUE(FileHolds(ChipFile(QStringLiteral("card"), area), kSecondCopyOffset, image.bytes));
        }
        // Each of the four copies ends at its quarter.
        const std::vector<QString> texts = TextsIn(kColumnUpdateFirmware);
        std::vector<QString> quarters;
        for (const QString& text : texts) {
            if (text == QStringLiteral("25.00%") || text == QStringLiteral("50.00%")
                || text == QStringLiteral("75.00%") || text == QStringLiteral("100.00%"))
                quarters.push_back(text);
        }
        EXPECT_EQ(quarters, (std::vector<QString>{QStringLiteral("25.00%"), QStringLiteral("50.00%"),
                                                  QStringLiteral("75.00%"), QStringLiteral("100.00%")}));
        EXPECT_EQ(texts.back(), kFinished);
        // The card area flag makes it restart; it runs the image from slot 0 and is found again.
        EXPECT_NE(port.Key(), oldKey);
        EXPECT_EQ(port.Key(), Host().DiskKey(QStringLiteral("card")));
        EXPECT_TRUE(port.identified);
        EXPECT_EQ(port.firmwareText, QStringLiteral("3.0.0.0"));
        EXPECT_EQ(port.channel.modeText, QStringLiteral("Card"));
    }
}

TEST_F(ImageWriteTest, OneVerifiedCardIsEnough)
{
    struct Case {
        const char* what;
        std::set<uint8_t> unreadableSlots;
        const char* text;
    };
    const Case cases[] = {
        {"slot 0 does not read back", {0}, "Finished"},
        {"neither reads back", {0, 1}, "CRC Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimDeviceSpec device = Device(QStringLiteral("card"), SimChipModel::KV2301);
        device.cardSlots[1] = SimCardSlot{1, 1, 0x10000, 512};
        Make(RootHubFarm({device}), true);
        const RunImage image = LoadImage(kCardLayout, CardArea());
        DevicePort& port = Scanned(QStringLiteral("card"));
        failing_->fails = [&](uint8_t sub, std::span<const uint8_t> cdb) {
            return sub == kSubAreaRead && c.unreadableSlots.count(cdb[7]) > 0;
        };
        reporter_.ClearLog();

        EXPECT_EQ(Write(port, image), std::string(c.text) == "Finished");
        EXPECT_EQ(LastText(), QString::fromLatin1(c.text));
        EXPECT_TRUE(FileHolds(ChipFile(QStringLiteral("card"), "area1.bin"), 0, image.bytes));
    }
}

// ---- failures -----------------------------------------------------------------------------

TEST_F(ImageWriteTest, EachFailureShowsItsTextAndFails)
{
    const Bytes imageBytes = LoadImage(kBridgeLayout).bytes;
    const size_t imageSectors = (imageBytes.size() + 511) / 512;
    struct Case {
        const char* what;
        SimChipModel model;
        ChipFamily family;
        const char* mode;
        const Layout* layout;
        ImageShape shape;
        std::function<void(SimDeviceSpec&)> fault;
        std::function<void(DevicePort&, PortManager&)> portState;
        const char* text;
        bool flashKeepsImage; // the image is in flash, or on a card: in slot 0's area
    };
    const auto none = [](SimDeviceSpec&) {};
    const auto asIs = [](DevicePort&, PortManager&) {};
    const Case cases[] = {
        {"not identified", SimChipModel::KV2208, ChipFamily::Bridge2208, "Flash", &kBridgeLayout, {}, none,
         [](DevicePort& p, PortManager&) { p.identified = false; }, "--", false},
        {"no image", SimChipModel::KV2208, ChipFamily::Bridge2208, "Flash", &kBridgeLayout, {}, none,
         [](DevicePort& p, PortManager&) { p.image.clear(); }, "No Image File", false},
        {"no opcode", SimChipModel::KV2208, ChipFamily::Bridge2208, "Flash", &kBridgeLayout, {}, none,
         [](DevicePort&, PortManager& m) { m.imageOpcode = -1; }, "No Opcode parameter", false},
        {"disk below the minimum", SimChipModel::KV2208, ChipFamily::Bridge2208, "Flash", &kBridgeLayout,
         WithBlock(BlockWithMinimum(0x01000000)), none,
         [](DevicePort& p, PortManager&) { p.diskBytes = 15ull << 29; }, "disk size < 8.00 GB", false},
        {"chip erase refused", SimChipModel::KV2208, ChipFamily::Bridge2208, "Flash", &kBridgeLayout, {},
         [](SimDeviceSpec& d) { d.faults.failCommands = 1; }, asIs, "Erase Error", false},
        // Three opcode settings and the erase go through; then the device is gone.
        {"device leaves during the flash write", SimChipModel::KV2208, ChipFamily::Bridge2208, "Flash",
         &kBridgeLayout, {}, [](SimDeviceSpec& d) { d.faults.leaveBusAfterCommands = 4; }, asIs, "Write Error",
         false},
        {"card controller without cards", SimChipModel::KV2301, ChipFamily::FlashCard, "Flash", &kCardLayout,
         CardArea(), [](SimDeviceSpec& d) { d.cardSlots[0] = {}; }, asIs, "No Card", false},
        {"card controller without flash on the bridge path", SimChipModel::KV2301, ChipFamily::FlashCard, "Flash",
         &kCardLayout, {}, none, asIs, "No Flash", false},
        // The two slot queries go through; then the device is gone.
        {"device leaves before the area writes", SimChipModel::KV2301, ChipFamily::FlashCard, "Flash", &kCardLayout,
         CardArea(), [](SimDeviceSpec& d) { d.faults.leaveBusAfterCommands = 2; }, asIs, "Write Error",
         false},
        // The slot queries and both copies go through; then the device is gone.
        {"device leaves before the area read-back", SimChipModel::KV2301, ChipFamily::FlashCard, "Flash",
         &kCardLayout, CardArea(),
         [imageSectors](SimDeviceSpec& d) { d.faults.leaveBusAfterCommands = int(2 + 2 * imageSectors); }, asIs,
         "CRC Error", true},
        {"parameter block outside the device's memory", SimChipModel::KV2208, ChipFamily::Bridge2208, "Flash",
         &kBridgeLayout, WithBlock(BlockWithMinimum(0x10000)),
         [](SimDeviceSpec& d) { d.memoryBytes = 0x800; }, asIs, "Set Params Error", true},
        // The second copy would overwrite the end of the first.
        {"image longer than the space between the two copies", SimChipModel::KV2301, ChipFamily::FlashCard,
         "Card", &kCardLayout, LargeCardImage(), none, asIs, "Write Error", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimDeviceSpec device = Device(QStringLiteral("dev"), c.model);
        c.fault(device);
        Make(RootHubFarm({device}));
        const RunImage image = LoadImage(*c.layout, c.shape);
        DevicePort& port = AsScanned(QStringLiteral("dev"), c.family, QString::fromLatin1(c.mode),
                                     c.model != SimChipModel::KV2301);
        port.portIndex = 0x0105;
        port.image = image.bytes;
        c.portState(port, Manager());
        reporter_.ClearLog();
        rowUpdates_ = 0;

        const ImageWriteSettings settings = Settings(image);
        EXPECT_FALSE(WriteImage(port, Manager(), kColumnUpdateFirmware, settings));
        EXPECT_EQ(LastText(), QString::fromLatin1(c.text));
        EXPECT_EQ(rowUpdates_, 0);
        const bool card = c.model == SimChipModel::KV2301;
        EXPECT_EQ(FileHolds(ChipFile(QStringLiteral("dev"), card ? "area0.bin" : "flash.bin"), 0, image.bytes),
                  c.flashKeepsImage);
    }
}

TEST_F(ImageWriteTest, FlagsByteOfFFNeverChecksTheDiskSize)
{
    deviceInfo_.reconnecting = false;
    Make(RootHubFarm({Device(QStringLiteral("dev"), SimChipModel::KV2208)}));
    // Every bit set, 0x20 among them, and a minimum far above the disk.
    const RunImage image = LoadImage(kBridgeLayout, WithBlock(BlockWithMinimum(0x7FFFFFFF, 0xFF)));
    DevicePort& port = Scanned(QStringLiteral("dev"));
    EXPECT_TRUE(Write(port, image));
    EXPECT_EQ(LastText(), kFinished);
}

// ---- the wait for the device ---------------------------------------------------------------

TEST_F(ImageWriteTest, ReconnectFailures)
{
    struct Case {
        const char* what;
        int32_t waitSeconds;
        bool failRestart;
        bool abortAtFirstRound;
        int rounds; // one-second rounds slept before giving up
    };
    const Case cases[] = {
        {"no time to wait", 0, false, false, 0},
        {"restart command fails", 60, true, false, 0},
        {"port aborted during the wait", 60, false, true, 1},
        {"run aborted during the wait", 60, false, true, 1},
        {"device never back", 3, false, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimDeviceSpec device = Device(QStringLiteral("dev"), SimChipModel::KV2208);
        if (c.rounds == 3)
            device.restartDelay = 10min;
        Make(RootHubFarm({device}), true);
        const RunImage image = LoadImage(kBridgeLayout);
        DevicePort& port = Scanned(QStringLiteral("dev"));
        failing_->fails = [&](uint8_t sub, std::span<const uint8_t>) {
            return c.failRestart && sub == kSubRestartAfterParams;
        };
        ImageWriteSettings settings = Settings(image);
        settings.timeToWaitForReconnectUsb = c.waitSeconds;
        const bool runWide = std::string(c.what).starts_with("run");
        clock_.onSleep = [&](std::chrono::milliseconds duration) {
            if (c.abortAtFirstRound && duration == 1000ms)
                (runWide ? Manager().abortRun : port.abortRequested) = true;
        };
        clock_.Forget();
        reporter_.ClearLog();

        EXPECT_FALSE(Write(port, image, &settings));
        clock_.onSleep = nullptr;
        EXPECT_EQ(LastText(), kReconnectFail);
        EXPECT_EQ(clock_.SleepsOf(1000ms), c.rounds);
        EXPECT_EQ(clock_.SleepsOf(500ms), 1) << "the pause after the restart command";
        EXPECT_TRUE(FileHolds(ChipFile(QStringLiteral("dev"), "flash.bin"), 0, image.bytes));
    }
}

TEST_F(ImageWriteTest, ReconnectLockIsHeldOnlyAroundTheRestartAndItsPause)
{
    Make(RootHubFarm({Device(QStringLiteral("dev"), SimChipModel::KV2208)}));
    const RunImage image = LoadImage(kBridgeLayout);
    DevicePort& port = Scanned(QStringLiteral("dev"));
    std::vector<std::pair<std::chrono::milliseconds, bool>> heldDuring;
    clock_.onSleep = [&](std::chrono::milliseconds duration) {
        std::unique_lock probe(ReconnectLockMutex(), std::try_to_lock);
        heldDuring.emplace_back(duration, !probe.owns_lock());
    };
    ASSERT_TRUE(Write(port, image));
    clock_.onSleep = nullptr;
    // One sleep under the lock: the pause after the restart command.
    int underLock = 0;
    int rounds = 0;
    for (const auto& [duration, held] : heldDuring) {
        if (held) {
            ++underLock;
            EXPECT_EQ(duration, 500ms);
        }
        rounds += duration == 1000ms;
    }
    EXPECT_EQ(underLock, 1);
    EXPECT_GE(rounds, 2) << "the device is off the bus for 1.5 s";
}

TEST_F(ImageWriteTest, TwoWorkersAtOnceEachFindTheirOwnDeviceAgain)
{
    Make(RootHubFarm({Device(QStringLiteral("a"), SimChipModel::KV2208, 1),
               Device(QStringLiteral("b"), SimChipModel::KV2208, 2)}));
    const RunImage image = LoadImage(kBridgeLayout, WithBlock(BlockWithMinimum(0x10000)));
    const RunParameterBlock loadedBlock = image.parameterBlock;
    DevicePort& a = Scanned(QStringLiteral("a"));
    DevicePort& b = Scanned(QStringLiteral("b"));
    a.row = a.channel.row = kRow + 1;
    a.image = b.image = image.bytes;
    const ImageWriteSettings settings = Settings(image);
    bool wroteA = false;
    bool wroteB = false;
    // A device may come back under the number the other worker's port is still
    // filed under; that port moves off it at its own next round. Each round, and
    // each look of a port parked meanwhile (every 20 ms), gives up a little real
    // time so the other worker gets that round on a busy machine before this one's
    // wait, which costs no real time, runs out.
    clock_.onSleep = [](std::chrono::milliseconds duration) {
        if (duration == 1000ms || duration == 20ms)
            std::this_thread::sleep_for(5ms);
    };
    {
        std::jthread workerA([&] { wroteA = WriteImage(a, Manager(), kColumnUpdateFirmware, settings); });
        std::jthread workerB([&] { wroteB = WriteImage(b, Manager(), kColumnUpdateFirmware, settings); });
    }
    clock_.onSleep = nullptr;
    EXPECT_TRUE(wroteA);
    EXPECT_TRUE(wroteB);
    EXPECT_EQ(reporter_.Text(kRow + 1, kColumnUpdateFirmware), kFinished);
    EXPECT_EQ(reporter_.Text(kRow, kColumnUpdateFirmware), kFinished);
    EXPECT_EQ(a.Key(), Host().DiskKey(QStringLiteral("a")));
    EXPECT_EQ(b.Key(), Host().DiskKey(QStringLiteral("b")));
    EXPECT_NE(a.Key(), b.Key());
    for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")}) {
        EXPECT_TRUE(FileHolds(ChipFile(name, "flash.bin"), 0, image.bytes));
        EXPECT_TRUE(FileHolds(ChipFile(name, "memory.bin"), kParameterBlockOffset, kSentBlock));
    }
    EXPECT_EQ(image.parameterBlock, loadedBlock);
    EXPECT_EQ(rowUpdates_, 2);
}

// A device may come back under the number another worker's claimed port is still
// filed under: this port steps off its own key and looks again as soon as that
// key is free (the other worker filed its port under its device's new number),
// not a whole round later. The rounds before are whole seconds as ever.
TEST_F(ImageWriteTest, AParkedPortLooksAgainAsSoonAsTheKeyIsFree)
{
    Make(RootHubFarm({Device(QStringLiteral("a"), SimChipModel::KV2208, 1),
                      Device(QStringLiteral("b"), SimChipModel::KV2208, 2)}));
    const RunImage image = LoadImage(kBridgeLayout);
    DevicePort& a = Scanned(QStringLiteral("a"));
    DevicePort& b = Scanned(QStringLiteral("b")); // claimed: another worker's
    b.row = b.channel.row = kRow + 1;
    const QString keyOfA = a.Key();
    const QString keyOfB = b.Key();
    // b's device restarts first, so it comes back under a's number and a's under b's.
    ASSERT_TRUE(DeviceChannel(sim_->View().passThrough, clock_, keyOfB).SendRestartAfterParams());
    int looks = 0;
    clock_.onSleep = [&](std::chrono::milliseconds duration) {
        if (duration == 20ms && ++looks == 3) {
            PortLock lock;
            EXPECT_TRUE(Manager().SwapPortKeys(lock, keyOfB, Host().DiskKey(QStringLiteral("b"))));
        }
    };
    clock_.Forget();

    EXPECT_TRUE(Write(a, image));
    clock_.onSleep = nullptr;
    EXPECT_EQ(LastText(), kFinished);
    EXPECT_EQ(Host().DiskKey(QStringLiteral("b")), keyOfA);
    EXPECT_EQ(a.Key(), keyOfB);
    EXPECT_EQ(a.Key(), Host().DiskKey(QStringLiteral("a")));
    // The erase pause, the pause after the restart, one round (the device is back
    // after 1.5 s under b's number), three looks while parked instead of a second
    // round, the letter wait (the disk holds no volume) and the pause after "Finished".
    std::vector<std::chrono::milliseconds> expected = {0ms, 500ms, 1000ms, 20ms, 20ms, 20ms};
    expected.insert(expected.end(), 10, 500ms);
    expected.push_back(1000ms);
    EXPECT_EQ(clock_.Sleeps(), expected);
}

// ---- the card recovery --------------------------------------------------------------------

TEST_F(ImageWriteTest, RecoveryRewritesTheFirmwareWithTheImageWrite)
{
    SimDeviceSpec device = Device(QStringLiteral("card"), SimChipModel::KV2301);
    device.diskBytes = 1 << 20;
    device.cardSlots[0] = SimCardSlot{2, 1, 2048, 512};
    Make(RootHubFarm({device}));
    {
        QFile disk(Host().DiskImagePath(QStringLiteral("card")));
        ASSERT_TRUE(disk.open(QIODevice::ReadWrite));
        disk.write(QByteArray(1 << 20, char(0xA7)));
    }
    const RunImage image = LoadImage(kCardLayout, CardArea());
    DevicePort& port = Scanned(QStringLiteral("card"));
    ASSERT_EQ(port.diskBytes, 1u << 20);
    port.image = image.bytes;
    const QString oldKey = port.Key();
    const ImageWriteSettings settings = Settings(image);
    reporter_.ClearLog();

    const bool recovered = port.channel.RecoverAndUpdateFirmware(
        port, kSupported, [&](int column) { return WriteImage(port, Manager(), column, settings); },
        settings.updatePortRow);

    EXPECT_TRUE(recovered);
    EXPECT_EQ(LastText(kColumnRecovery), kFinished);
    EXPECT_TRUE(TextsIn(kColumnUpdateFirmware).empty()) << "the image write's texts go to the recovery column";
    const std::vector<QString> texts = TextsIn(kColumnRecovery);
    EXPECT_NE(std::find(texts.begin(), texts.end(), kReconnecting), texts.end());
    EXPECT_TRUE(FileHolds(ChipFile(QStringLiteral("card"), "area0.bin"), 0, image.bytes));
    EXPECT_TRUE(FileHolds(Host().DiskImagePath(QStringLiteral("card")), 0, Bytes(1 << 20, 0)))
        << "the card was wiped";
    EXPECT_NE(port.Key(), oldKey);
    EXPECT_TRUE(port.identified);
    EXPECT_EQ(port.serialText, QStringLiteral("SN0042"));
}

} // namespace
