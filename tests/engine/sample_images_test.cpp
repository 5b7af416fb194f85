// The sample firmware images of data/images: the committed files are exactly what
// the generator writes (cmp); each loads in every reader of the program with the
// supported-firmware entries the sample config carries and is refused without its
// own entry; the emulated chips boot it; and a whole production run with each on
// the devices of its family of the production farm passes every step, checked on
// the devices' files with cmp, sfdisk, fsck.fat and mtools.

#include "tools/sample_images.h"

#include "engine/device/device_image_reader.h"
#include "engine/device/device_port.h"
#include "engine/device/run_image_reader.h"
#include "image/image_document.h"
#include "image/image_file.h"
#include "platform/child_process.h"
#include "platform/sim/emulated_boot_image.h"
#include "platform/sim/sim_platform.h"
#include "tests/engine/production_run_fixture.h"
#include "tests/support/qstring_printer.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace zelpro {
namespace {

using namespace std::chrono_literals;
using sample_images::SampleImage;

const QString kImageFolder = QStringLiteral(ZELPRO_SOURCE_DIR "/data/images");
const QString kGenerator = QStringLiteral(ZELPRO_SAMPLE_IMAGES_TOOL);
// Every sample image carries the same vendor id, product id and opcode, whatever its family, so
// each reader's result is checked against these three fixed values.
constexpr uint16_t kVendorId = 0x6E4B;
constexpr uint16_t kProductId = 0x6C2F;
constexpr uint8_t kOpcode = 0x17;

// RunTool takes its arguments as std::string, so paths and the generator's name pass through this
// conversion.
std::string Utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// What each image holds, as data/images/README.md tells it.
struct Expected {
    // The file's name under data/images, which is also the key SampleNamed looks up against the
    // generator's fileName.
    const char* file;
    // Used as the suffix of each instantiated test name, so it must be unique and usable in a test
    // name.
    const char* chip;
    ChipFamilyTag family;
    // Compared with the run image, with the port's channel after identification and with the
    // emulated boot image, so all three readers must agree on it.
    bool tailed;
    const char* settingVersion; // FW Version on the Setting page and the port's firmware text
    const char* fwName;
    const char* product;
    const char* serial;
    uint32_t cdromSectors;      // 0: no CD-ROM unit
    // Compared with the run image's card option bit; only the KV2301 row sets it.
    int32_t cardArea;
    // Expected both from the run image reader and from the emulated chip's boot parse.
    uint32_t paramBaseKey;
};

// One row per committed image: the generator test asserts the file count equals this array's size,
// and the entry test assumes the sample firmware list holds exactly one entry per row.
const Expected kExpected[] = {
    {"kv2206-sample.img", "KV2206", kChipFamilyBase, false, "1.3.0", "VX-Linker", "Sample Disk KV2206",
     "220600000001", 0, 0, kParamBaseKeyOld},
    {"kv2208-sample.img", "KV2208", kChipFamily2208, true, "2.3.0.0", "VX-Linker", "Sample Disk KV2208",
     "220800000001", 3584, 0, kParamBaseKey2208},
    {"kv2301-sample.img", "KV2301", kChipFamilyQrt1, true, "1.2.0.0", "VX-Dispatcher", "Sample Card Reader KV2301",
     "230100000001", 0, 1, kParamBaseKeyQrt1},
};

// gtest prints the parameter with this in failure messages, so only the file name shows instead of
// a byte dump of the struct.
void PrintTo(const Expected& expected, std::ostream* out)
{
    *out << expected.file;
}

// Returns a copy of the generator's description whose file name matches, or nullopt when the
// generator knows no such file.
std::optional<SampleImage> SampleNamed(const QString& file)
{
    for (SampleImage& sample : sample_images::SampleImages()) {
        if (sample.fileName == file)
            return sample;
    }
    return std::nullopt;
}

// A string descriptor of the block, as the chip pages read it.
QString StringAt(const DescriptorBlock& block, size_t at)
{
    // Byte `at` is the descriptor's length, which counts the two header bytes. It must be at least
    // 2 and the whole descriptor must fit in the block; otherwise a marker text is returned, so
    // the EXPECT_EQ shows a readable mismatch instead of reading past the block.
    if (at >= block.size() || block[at] < 2 || at + block[at] > block.size())
        return QStringLiteral("<outside the block>");
    QString text;
    // UTF-16LE code units follow the two header bytes; the loop takes a unit only when both its
    // bytes lie inside the length, so an odd length drops its last byte. For example, "Zelpro" has
    // length 14: bytes 2 to 13 give six characters.
    for (size_t i = at + 2; i + 1 < at + block[at]; i += 2)
        text += QChar(char16_t(block[i] | block[i + 1] << 8));
    return text;
}

TEST(SampleImagesTest, TheGeneratorWritesExactlyTheCommittedFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("images"));
    // The generator writes into a fresh temporary folder, with a 60 s limit, so the committed
    // files can be compared byte for byte.
    const platform::ToolRun made = platform::RunTool({Utf8(kGenerator), "--out", Utf8(out)}, 60s);
    ASSERT_TRUE(made.Succeeded()) << made.output;

    const QStringList written = QDir(out).entryList(QDir::Files, QDir::Name);
    // Only *.img and *.bin count on the committed side, so other files in data/images are ignored;
    // both lists are sorted by name, so the comparison does not depend on directory order.
    const QStringList committed = QDir(kImageFolder).entryList({QStringLiteral("*.img"), QStringLiteral("*.bin")},
                                                               QDir::Files, QDir::Name);
    EXPECT_EQ(written, committed) << "data/images holds the images the generator writes, no others";
    ASSERT_EQ(written.size(), qsizetype(std::size(kExpected)));
    for (const QString& name : written) {
        // cmp exits with 0 only when both files are identical.
        const platform::ToolRun same =
            platform::RunTool({"cmp", Utf8(QDir(out).filePath(name)), Utf8(QDir(kImageFolder).filePath(name))}, 60s);
        EXPECT_TRUE(same.Succeeded()) << name.toStdString() << " differs from the generator's: " << same.output;
    }

    // Without arguments the generator must start and exit with code 2, not write anything.
    const platform::ToolRun usage = platform::RunTool({Utf8(kGenerator)}, 60s);
    EXPECT_TRUE(usage.started);
    EXPECT_EQ(usage.exitCode, 2) << usage.output;
}

class SampleImageTest : public ::testing::TestWithParam<Expected> {
protected:
    static void SetUpTestSuite()
    {
        // Static raw pointers hold one platform for the whole suite; TearDownTestSuite deletes the
        // platform before the folder its run directory lives in.
        dir_ = new QTemporaryDir;
        QString error;
        // The platform has an empty farm; the tests use only its View to build ports. release()
        // hands ownership to the static pointer.
        sim_ = platform::sim::MakeSimPlatform(platform::sim::SimFarmSpec{}, dir_->filePath(QStringLiteral("run")),
                                              platform::SystemClock(), &error)
                   .release();
        ASSERT_TRUE(sim_) << error.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        delete dir_;
    }

    QString Path() const { return QDir(kImageFolder).filePath(QLatin1String(GetParam().file)); }

    // A failed read records a test failure and yields an empty vector, so the following
    // comparisons fail instead of the test stopping.
    std::vector<uint8_t> Bytes() const
    {
        QString error;
        std::optional<std::vector<uint8_t>> bytes = ReadImageFile(Path(), &error);
        EXPECT_TRUE(bytes) << error.toStdString();
        return bytes.value_or(std::vector<uint8_t>{});
    }

    static QTemporaryDir* dir_;
    static platform::sim::SimPlatform* sim_;
};

QTemporaryDir* SampleImageTest::dir_ = nullptr;
platform::sim::SimPlatform* SampleImageTest::sim_ = nullptr;

TEST_P(SampleImageTest, TheRunImageReaderLoadsItWithTheSampleFirmwareList)
{
    const Expected& expected = GetParam();
    RunImageReader reader;
    // The reader gets the full sample firmware list; on failure the status is printed as its
    // number.
    const RunImageLoadResult result = reader.LoadFile(Path(), sample_images::SampleFwVersions());
    ASSERT_TRUE(result.loaded()) << int(result.status);
    const RunImage& image = *reader.image();
    EXPECT_EQ(image.family, expected.family);
    EXPECT_EQ(image.tailed, expected.tailed);
    EXPECT_EQ(image.paramBaseKey, expected.paramBaseKey);
    EXPECT_EQ(image.vid, kVendorId);
    EXPECT_EQ(image.pid, kProductId);
    EXPECT_EQ(image.serialText, QLatin1String(expected.serial));
    EXPECT_EQ(image.imageOpcode, std::optional<uint8_t>(kOpcode));
    EXPECT_EQ(image.cardOptionBit, expected.cardArea);
    EXPECT_EQ(image.unitCount, 1);
    // Only the KV2208 row has CD-ROM sectors, so only it must report the ISO flag.
    EXPECT_EQ(image.isoFlag, expected.cdromSectors != 0);
    if (expected.family == kChipFamily2208) {
        // The ISO size check's sector count: byte 2 high, byte 3 low, plus one.
        ASSERT_TRUE(image.base2Word);
        // Worked case: 3584 is 0x0E00, so byte 2 of the word holds 0x0D and byte 3 holds 0xFF, and
        // (0x0D << 8 | 0xFF) + 1 gives 3584.
        EXPECT_EQ(((*image.base2Word >> 16 & 0xFF) << 8 | *image.base2Word >> 24) + 1, expected.cdromSectors);
    }
    if (expected.family == kChipFamilyQrt1) {
        EXPECT_TRUE(image.reconnectTagOffset);
        EXPECT_TRUE(image.firmwareVersionOffset);
    }
    // The loaded image keeps the file's bytes unchanged.
    EXPECT_EQ(image.bytes, Bytes());
}

TEST_P(SampleImageTest, EachImageNeedsItsOwnSupportedFirmwareEntry)
{
    const std::optional<SampleImage> sample = SampleNamed(QLatin1String(GetParam().file));
    ASSERT_TRUE(sample);
    std::vector<FwVersionEntry> others = sample_images::SampleFwVersions();
    // std::erase removes every entry equal to this sample's; the size check proves exactly one was
    // removed.
    std::erase(others, sample->supported);
    ASSERT_EQ(others.size(), std::size(kExpected) - 1);
    RunImageReader reader;
    // Without its own entry the image is refused as unsupported, and its entry alone is enough to
    // load it.
    EXPECT_EQ(reader.LoadFile(Path(), others).status, RunImageStatus::UnsupportedFirmware);
    EXPECT_TRUE(reader.LoadFile(Path(), {sample->supported}).loaded());
}

TEST_P(SampleImageTest, AGivenOrReadBackImageIdentifiesThePort)
{
    const Expected& expected = GetParam();
    const std::vector<uint8_t> bytes = Bytes();
    // Only the fields UpdateFirmwareInfo fills are checked; the device path only names the port.
    DevicePort port(sim_->View(), QStringLiteral("\\\\.\\PhysicalDrive3"));
    // The write's own copy, and the start of the flash as a scan reads it back.
    std::vector<uint8_t> flash(kDeviceImageReadBytes, 0xFF);
    std::copy(bytes.begin(), bytes.end(), flash.begin());
    // The exact image and the padded read-back must give the same identity, so trailing 0xFF bytes
    // must not change the result.
    for (const std::vector<uint8_t>& data : {bytes, flash}) {
        ASSERT_TRUE(UpdateFirmwareInfo(port, data, sample_images::SampleFwVersions()));
        EXPECT_EQ(port.firmwareText, QLatin1String(expected.settingVersion));
        EXPECT_EQ(port.vidText, QStringLiteral("6E4B"));
        EXPECT_EQ(port.pidText, QStringLiteral("6C2F"));
        EXPECT_EQ(port.serialText, QLatin1String(expected.serial));
        EXPECT_EQ(port.channel.opcode, kOpcode);
        EXPECT_EQ(port.channel.imageTailed, expected.tailed);
    }
}

TEST_P(SampleImageTest, TheSettingPageLoadsItAndShowsItsIdentity)
{
    const Expected& expected = GetParam();
    ImageDocument document;
    const ImageLoadResult result = document.LoadImageFile(Path(), sample_images::SampleFwVersions());
    ASSERT_TRUE(result.loaded()) << result.message.toStdString();
    EXPECT_EQ(result.fwName, QLatin1String(expected.fwName));
    EXPECT_EQ(result.fwVersion, QLatin1String(expected.settingVersion));
    // Only the KV2301 family gets its own page; both the base and the KV2208 families open on the
    // KV2208 page.
    EXPECT_EQ(result.chipPage, expected.family == kChipFamilyQrt1 ? ChipPage::Page2301 : ChipPage::Page2208);
    const DescriptorBlock& block = document.image().descriptor;
    // The manufacturer, product and serial strings sit at fixed offsets 144, 212 and 344 of the
    // descriptor block.
    EXPECT_EQ(StringAt(block, 144), QStringLiteral("Zelpro"));
    EXPECT_EQ(StringAt(block, 212), QLatin1String(expected.product));
    EXPECT_EQ(StringAt(block, 344), QLatin1String(expected.serial));
    // The SuperSpeed device descriptor carries the same ids.
    EXPECT_EQ(block[96] | block[97] << 8, kVendorId);
    EXPECT_EQ(block[98] | block[99] << 8, kProductId);
}

TEST_P(SampleImageTest, TheEmulatedChipBootsIt)
{
    const Expected& expected = GetParam();
    const std::vector<uint8_t> bytes = Bytes();
    // The emulated chip's own parse of the image; nullopt means it would not boot.
    const std::optional<platform::sim::BootImage> boot = platform::sim::ReadBootImage(bytes);
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->opcode, kOpcode);
    EXPECT_EQ(boot->baseKey, expected.paramBaseKey);
    EXPECT_EQ(boot->tailed, expected.tailed);
    EXPECT_EQ(boot->family, uint32_t(expected.family));
    // The bridges boot from below the flash's CD-ROM area (128 KiB); the card
    // controller keeps two copies 64 KiB apart.
    EXPECT_LE(bytes.size(), expected.family == kChipFamilyQrt1 ? 64u * 1024 : 128u * 1024);
}

// Instances are named by chip, for example Families/SampleImageTest.TheEmulatedChipBootsIt/KV2206.
INSTANTIATE_TEST_SUITE_P(Families, SampleImageTest, ::testing::ValuesIn(kExpected),
                         [](const ::testing::TestParamInfo<Expected>& info) { return std::string(info.param.chip); });

// ---- production runs ---------------------------------------------------------------------

using platform::sim::SimChipModel;

// One run: an image, the farm's devices of its family, and what the run's source
// path is for (the ISO of the CD-ROM unit, else a folder to copy).
struct SampleRun {
    const char* file;
    // The farm ports of these models get the image; the model sets of the runs do not overlap, so
    // no port is produced twice.
    std::vector<SimChipModel> models;
    // True: the source is the ISO and Copy Files is not run; false: a folder is copied and the ISO
    // step is not run.
    bool iso;
};

const SampleRun kRuns[] = {
    {"kv2206-sample.img", {SimChipModel::KV2206}, false},
    {"kv2208-sample.img", {SimChipModel::KV2208, SimChipModel::KV2208Gen2}, true},
    {"kv2301-sample.img", {SimChipModel::KV2301}, false},
};

// A KV2206 tells who it is only from the firmware in its flash: the farm's come
// with the KV2206 sample already written.
class SampleImageRunTest : public production_run::ProductionRunFixture {
protected:
    // Both members are set before the fixture's own SetUp, so anything that SetUp builds from them
    // sees the sample values.
    void SetUp() override
    {
        fwVersions_ = sample_images::SampleFwVersions();
        QString error;
        const std::optional<std::vector<uint8_t>> kv2206 =
            ReadImageFile(QDir(kImageFolder).filePath(QStringLiteral("kv2206-sample.img")), &error);
        ASSERT_TRUE(kv2206) << error.toStdString();
        kv2206Firmware_ = *kv2206;
        ProductionRunFixture::SetUp();
    }

    // Keeps the farm's port order.
    std::vector<production_run::FarmPort> PortsOfModels(const std::vector<SimChipModel>& models) const
    {
        std::vector<production_run::FarmPort> ports;
        for (const production_run::FarmPort& entry : ports_) {
            if (std::find(models.begin(), models.end(), entry.model) != models.end())
                ports.push_back(entry);
        }
        return ports;
    }
};

TEST_F(SampleImageRunTest, EachImagePassesEveryStepOnTheDevicesOfItsFamily)
{
    using production_run::kFinished;
    using production_run::kNotRun;
    ASSERT_NO_FATAL_FAILURE(StartFarm());
    // An ISO of 307323 bytes, which is a multiple of neither 512 nor 2048.
    const QString iso = MakeIsoFile(300 * 1024 + 123);
    const QString source = MakeSourceFolder();
    // What the ISO and Copy Files columns show once their copy has finished.
    const QString copied = QStringLiteral("100.00%");

    // Each run's ports and image are kept, so the files on the devices are checked only after the
    // farm is torn down.
    struct Done {
        SampleRun run;
        RunImage image;
        std::vector<production_run::ProducedDevice> devices;
    };
    std::vector<Done> done;
    for (const SampleRun& run : kRuns) {
        SCOPED_TRACE(run.file);
        RunImageReader reader;
        ASSERT_TRUE(reader.LoadFile(QDir(kImageFolder).filePath(QLatin1String(run.file)), fwVersions_).loaded());
        // A copy, since the reader goes out of scope at the end of the iteration.
        const RunImage image = *reader.image();
        const std::vector<production_run::FarmPort> ports = PortsOfModels(run.models);
        ASSERT_FALSE(ports.empty());
        production_run::RunOptions options;
        options.copyFiles = !run.iso;
        // The serial edit starts from the image's own serial, as after a load.
        ASSERT_NO_FATAL_FAILURE(Run(ports, image, options, run.iso ? iso : source, image.serialText));
        // For example, three ports must show "3 / 3".
        EXPECT_EQ(reporter_.PassTotal(), QStringLiteral("%1 / %1").arg(ports.size()));
        std::set<QString> serials;
        for (const production_run::FarmPort& entry : ports) {
            SCOPED_TRACE(RowOf(entry));
            ExpectPassed(entry);
            EXPECT_EQ(Text(entry, kColumnUpdateFirmware), kFinished);
            EXPECT_EQ(Text(entry, kColumnIso), run.iso ? copied : kNotRun);
            EXPECT_EQ(Text(entry, kColumnPartition), kFinished);
            EXPECT_EQ(Text(entry, kColumnFormat), kFinished);
            EXPECT_EQ(Text(entry, kColumnRwTest), kFinished);
            EXPECT_EQ(Text(entry, kColumnCopyFiles), run.iso ? kNotRun : copied);
            // The written image identifies the port with the sample's ids.
            EXPECT_TRUE(entry.port->identified);
            EXPECT_EQ(entry.port->vidText, QStringLiteral("6E4B"));
            EXPECT_EQ(entry.port->pidText, QStringLiteral("6C2F"));
            serials.insert(entry.port->serialText);
        }
        // The serials the edit hands out for N ports are the first N after the image's own.
        // Comparing sets checks that every port got a different one of them, in any order.
        std::set<QString> handedOut;
        for (size_t k = 1; k <= ports.size(); ++k)
            handedOut.insert(SerialAfter(image.serialText, int(k)));
        EXPECT_EQ(serials, handedOut);
        done.push_back({run, image, Produced(ports)});
    }
    // The farm is stopped before the devices' files are read with the outside tools.
    TearDownFarm();

    // Collects every device's stored image, so CheckStoredImages runs once over all runs.
    std::vector<production_run::StoredImage> stored;
    int isoChecked = 0;
    for (const Done& run : done) {
        for (const production_run::ProducedDevice& device : run.devices) {
            ExpectImageStored(device, run.image, stored);
            // An empty source for ISO runs, where no folder was copied.
            ExpectProducedVolume(device, run.run.iso ? QString() : source);
            // Only devices that have a CD-ROM unit get the ISO check, and they are counted for the
            // check below.
            if (run.run.iso && device.entry.cdrom) {
                ExpectIsoInCdrom(device, iso);
                ++isoChecked;
            }
        }
    }
    const platform::ToolRun checked = production_run::CheckStoredImages(stored);
    EXPECT_TRUE(checked.Succeeded()) << checked.output;
    EXPECT_EQ(isoChecked, 3) << "the farm's KV2208-family devices with a CD-ROM unit";
}

} // namespace
} // namespace zelpro
