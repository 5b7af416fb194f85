// The flash lists shipped in data/flash_lists, read the way a port reads them: an
// emulated flash per sample part answers the id reads, and the channel must come
// out with that part's name and facts, through the fall-back id reads where the
// part needs them.

#include "engine/device/device_channel.h"
#include "engine/device/flash_list.h"

#include "platform/sim/sim_platform.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;

namespace {

const QString kListFolder = QStringLiteral(ZELPRO_SOURCE_DIR "/data/flash_lists");
const QString kStatusList = kListFolder + QStringLiteral("/flash_status.csv");
const QString kFeatureList = kListFolder + QStringLiteral("/flash_feature.csv");

constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * KiB;

// Opcode sets of the sample feature list, slot order (JEDEC id, short id, read,
// status, write enable, program, block erase, chip erase, unused, write status).
constexpr SpiOpcodeSet kBlockD8{0x9F, 0x90, 0x03, 0x05, 0x06, 0x02, 0xD8, 0xC7, 0x00, 0x01};
constexpr SpiOpcodeSet kBlock52{0x9F, 0x90, 0x03, 0x05, 0x06, 0x02, 0x52, 0xC7, 0x00, 0x01};
constexpr SpiOpcodeSet kSector20{0x9F, 0x90, 0x03, 0x05, 0x06, 0x02, 0x20, 0xC7, 0x00, 0x01};
constexpr SpiOpcodeSet kBlockD8Erase60{0x9F, 0x90, 0x03, 0x05, 0x06, 0x02, 0xD8, 0x60, 0x00, 0x01};
constexpr SpiOpcodeSet kSector20Erase60{0x9F, 0x90, 0x03, 0x05, 0x06, 0x02, 0x20, 0x60, 0x00, 0x01};
constexpr SpiOpcodeSet kAt25f{0x15, 0x90, 0x03, 0x05, 0x06, 0x02, 0x52, 0x62, 0x00, 0x01};
constexpr SpiOpcodeSet kPm25lv{0x9F, 0xAB, 0x03, 0x05, 0x06, 0x02, 0xD7, 0xC7, 0x00, 0x01};

struct DeviceRow {
    const char* device;
    SimSpiFlash flash;
    // What identification must give.
    uint32_t jedecId;
    uint32_t shortId;
    const char* part; // empty: not in the lists
    int32_t chunk;
    int32_t blockSize;
    int32_t isoFlashOffset;
    SpiOpcodeSet opcodes;
};

SimSpiFlash Flash(uint32_t jedecId, uint16_t shortId, uint32_t sizeBytes, bool answersJedec9F = true)
{
    SimSpiFlash flash;
    flash.jedecId = jedecId;
    flash.shortId = shortId;
    flash.answersJedec9F = answersJedec9F;
    flash.sizeBytes = sizeBytes;
    return flash;
}

// The part with large blocks comes first: its ISO offset of 0 must not reach the ports identified after it.
const DeviceRow kDevices[] = {
    {"s25fl256s", Flash(0x190201, 0x1801, 32 * MiB), 0x190201, 0x1801, "S25FL256S", 512, 256 * KiB, 0,
     kBlockD8Erase60},
    {"w25q16", Flash(0x1540EF, 0x14EF, 2 * MiB), 0x1540EF, 0x14EF, "W25Q16JV", 256, 64 * KiB, 0x20000, kBlockD8},
    {"w25q32", Flash(0x1640EF, 0x15EF, 4 * MiB), 0x1640EF, 0x15EF, "W25Q32JV", 256, 64 * KiB, 0x20000, kBlockD8},
    {"w25q64", Flash(0x1740EF, 0x16EF, 8 * MiB), 0x1740EF, 0x16EF, "W25Q64JV", 256, 32 * KiB, 0x20000, kBlock52},
    {"w25q128", Flash(0x1840EF, 0x17EF, 16 * MiB), 0x1840EF, 0x17EF, "W25Q128JV", 256, 4 * KiB, 0x20000, kSector20},
    {"mx25l6406e", Flash(0x1720C2, 0x16C2, 8 * MiB), 0x1720C2, 0x16C2, "MX25L6406E", 256, 64 * KiB, 0x20000,
     kBlockD8Erase60},
    {"gd25q32c", Flash(0x1640C8, 0x15C8, 4 * MiB), 0x1640C8, 0x15C8, "GD25Q32C", 256, 4 * KiB, 0x20000,
     kSector20Erase60},
    // 0x9F floats: the id comes with 0x15. It answers neither short-id read, which
    // the status list writes as two empty fields.
    {"at25f1024a", Flash(0xFF601F, 0xFFFF, 128 * KiB, false), 0xFF601F, 0xFFFF, "AT25F1024A", 256, 32 * KiB,
     0x20000, kAt25f},
    // No JEDEC id under either opcode: known by its short id alone. Its feature
    // line leaves the JEDEC-id and program opcodes 0, which keeps the defaults.
    {"pm25lv010", Flash(0xFFFFFF, 0x7C9D, 128 * KiB), 0xFFFFFF, 0x7C9D, "Pm25LV010", 256, 4 * KiB, 0x20000,
     kPm25lv},
    // 0x90 gives 0000: its short id comes only with 0xAB.
    {"gd25q32c-ab", Flash(0x1640C8, 0x0000, 4 * MiB), 0x1640C8, 0x15C8, "GD25Q32C", 256, 4 * KiB, 0x20000,
     kSector20Erase60},
    // IS25LP064: in neither list, so everything stays at the defaults.
    {"is25lp064", Flash(0x17609D, 0x169D, 8 * MiB), 0x17609D, 0x169D, "", kDefaultSpiChunk, kDefaultSpiBlockSize,
     kDefaultIsoFlashOffset, kDefaultSpiOpcodes},
};

SimFarmSpec SampleFarm()
{
    SimFarmSpec farm;
    SimHubSpec hub;
    hub.name = QStringLiteral("root");
    hub.ports = int(std::size(kDevices));
    farm.hubs.push_back(hub);
    int port = 0;
    for (const DeviceRow& row : kDevices) {
        SimDeviceSpec device;
        device.name = QString::fromLatin1(row.device);
        device.hub = hub.name;
        device.port = ++port;
        device.serial = QStringLiteral("FLASH%1").arg(port);
        device.model = SimChipModel::KV2208;
        device.flash = row.flash;
        device.diskBytes = 1 * MiB;
        farm.devices.push_back(device);
    }
    return farm;
}

class SampleFlashListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(kStatusList)) << kStatusList.toStdString();
        ASSERT_TRUE(QFile::exists(kFeatureList)) << kFeatureList.toStdString();
        ASSERT_TRUE(dir_.isValid());
        QString error;
        platform_ = MakeSimPlatform(SampleFarm(), dir_.filePath(QStringLiteral("run")), clock_, &error);
        ASSERT_TRUE(platform_) << error.toStdString();
    }

    // A channel to the named device, with its chip identified as discovery leaves it.
    DeviceChannel IdentifiedChannel(const char* device)
    {
        DeviceChannel channel(platform_->View().passThrough, clock_,
                              platform_->Host().DiskKey(QString::fromLatin1(device)));
        ChipIdentity identity;
        EXPECT_TRUE(channel.IdentifyChip(identity)) << device;
        return channel;
    }

    QTemporaryDir dir_;
    ManualClock clock_;
    std::unique_ptr<SimPlatform> platform_;
};

void ExpectFacts(const DeviceChannel& channel, const char* part, int32_t chunk, int32_t blockSize,
                 int32_t isoFlashOffset, const SpiOpcodeSet& opcodes)
{
    EXPECT_EQ(channel.flashPartName.toStdString(), part);
    EXPECT_EQ(channel.spiChunk, chunk);
    EXPECT_EQ(channel.blockSize, blockSize);
    EXPECT_EQ(channel.isoFlashOffset, isoFlashOffset);
    EXPECT_EQ(channel.spiOpcodes, opcodes);
}

TEST_F(SampleFlashListTest, EachSampleFlashIsIdentifiedWithItsListedFacts)
{
    for (const DeviceRow& row : kDevices) {
        SCOPED_TRACE(row.device);
        DeviceChannel channel = IdentifiedChannel(row.device);
        ASSERT_TRUE(channel.IdentifySpiFlash(kStatusList, kFeatureList));
        EXPECT_EQ(channel.jedecId, row.jedecId);
        EXPECT_EQ(channel.shortId, row.shortId);
        ExpectFacts(channel, row.part, row.chunk, row.blockSize, row.isoFlashOffset, row.opcodes);
    }
}

// Identifying again (after a USB restart) must not keep anything of the earlier
// result when the lists no longer give it.
TEST_F(SampleFlashListTest, IdentifyingAgainReplacesTheEarlierFacts)
{
    const QString missing = dir_.filePath(QStringLiteral("missing.csv"));
    const struct {
        const char* what;
        QString statusList;
        QString featureList;
        const char* part;
    } cases[] = {
        {"no status list", missing, kFeatureList, ""},
        {"lists not configured", QString(), QString(), ""},
        {"no feature list", kStatusList, missing, "S25FL256S"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceChannel channel = IdentifiedChannel("s25fl256s");
        ASSERT_TRUE(channel.IdentifySpiFlash(kStatusList, kFeatureList));
        ASSERT_EQ(channel.blockSize, int32_t(256 * KiB));
        ASSERT_TRUE(channel.IdentifySpiFlash(c.statusList, c.featureList));
        EXPECT_EQ(channel.jedecId, 0x190201u);
        EXPECT_EQ(channel.shortId, 0x1801u);
        ExpectFacts(channel, c.part, kDefaultSpiChunk, kDefaultSpiBlockSize, kDefaultIsoFlashOffset,
                    kDefaultSpiOpcodes);
    }
}

// A device that stops answering the id reads: the channel must not keep the
// earlier part's name, chunk and block size beside the default opcodes.
TEST_F(SampleFlashListTest, AFailedIdReadLeavesOnlyDefaults)
{
    DeviceChannel channel = IdentifiedChannel("s25fl256s");
    ASSERT_TRUE(channel.IdentifySpiFlash(kStatusList, kFeatureList));
    ASSERT_EQ(channel.blockSize, int32_t(256 * KiB));
    ASSERT_TRUE(platform_->Host().Unplug(QStringLiteral("s25fl256s")));
    EXPECT_FALSE(channel.IdentifySpiFlash(kStatusList, kFeatureList));
    EXPECT_EQ(channel.jedecId, 0u);
    ExpectFacts(channel, "", kDefaultSpiChunk, kDefaultSpiBlockSize, kDefaultIsoFlashOffset, kDefaultSpiOpcodes);
}

// ---- the sample files as data -------------------------------------------------

std::vector<QString> ListLines(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text)) << path.toStdString();
    std::vector<QString> lines;
    while (!file.atEnd())
        lines.push_back(QString::fromLatin1(file.readLine()).trimmed());
    return lines;
}

// What an editor of the lists can get wrong without any message: a part whose ids
// an earlier line already claims is never found, and a part without a feature line
// (or with a misspelt one) silently runs on the defaults.
TEST(SampleFlashListFiles, EveryListedPartIsReachableAndHasItsFeatureLine)
{
    std::set<QString> featureNames;
    for (const QString& line : ListLines(kFeatureList))
        featureNames.insert(GetCommaField(2, line).trimmed());

    const std::vector<QString> statusLines = ListLines(kStatusList);
    ASSERT_GT(statusLines.size(), 1u);
    // Line 1 is the column header.
    for (size_t i = 1; i < statusLines.size(); ++i) {
        const QString& line = statusLines[i];
        SCOPED_TRACE(line.toStdString());
        const QString name = GetCommaField(2, line).trimmed();
        ASSERT_FALSE(name.isEmpty());
        uint32_t jedecId = 0;
        for (int field = 3; field <= 5; ++field)
            jedecId |= uint32_t(ParseNumberText(GetCommaField(field, line)) & 0xFF) << (8 * (field - 3));
        uint32_t shortId = uint32_t(ParseNumberText(GetCommaField(7, line)) & 0xFF)
                           | uint32_t(ParseNumberText(GetCommaField(8, line)) & 0xFF) << 8;
        if (shortId == 0)
            shortId = 0xFFFF;
        QFile statusList(kStatusList);
        ASSERT_TRUE(statusList.open(QIODevice::ReadOnly));
        EXPECT_EQ(FindFlashPartName(statusList, jedecId, shortId).toStdString(), name.toStdString())
            << "the line's own ids find another part";
        EXPECT_TRUE(featureNames.contains(name)) << "no feature line";
    }
}

} // namespace
