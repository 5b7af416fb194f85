// The device image reader: what a port takes from an image it was given or from
// the start of its flash read back, which images identify it, and that flash
// contents that are cut short or garbage leave it unidentified without reading
// past the bytes. Images are built with the project's own image writer.

#include "engine/device/device_image_reader.h"

#include "engine/device/run_image_reader.h"
#include "image/firmware_image.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/qstring_printer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelpro {
namespace {

using Bytes = std::vector<uint8_t>;

// ImageOf writes kFwId shifted left by eight into the base+5 word, so the default images carry
// firmware id 0x1234. kSupported is the list every UpdateFirmwareInfo call here checks against,
// and an image written with id 0x4321 matches none of its entries.
constexpr uint32_t kFwId = 0x1234;
const std::vector<FwVersionEntry> kSupported = {{0x1234, 0x01, 0}, {0x1234, 0x02, 0}, {0x1234, 0x03, 0}};

// What a port held before the reader ran; the reader must set or keep each as the case says.
constexpr int32_t kEarlierOpcode = 0x5A;
// Together with kEarlierOpcode, these are the values UsedPort leaves on a port. A row whose
// idTexts is false expects the VID, PID and serial texts still to read "earlier" after the read.
const QString kEarlierText = QStringLiteral("earlier");

// A descriptor block of `size` bytes: VID 0x1D2C, PID 0x4B3A and the serial string
// descriptor at element `at` (bLength 2 * chars + 2 unless `bLength` says otherwise).
DescriptorBlock DescriptorOf(size_t size, size_t at, const std::string& serial,
                             std::optional<uint8_t> bLength = std::nullopt)
{
    // Every byte not set below keeps the 0xEE fill. Bytes 8 to 11 hold the VID and PID low byte
    // first, as a USB device descriptor does: 0x2C then 0x1D reads as 0x1D2C, which the reader
    // shows as "1D2C".
    DescriptorBlock block(size, 0xEE);
    block[8] = 0x2C;
    block[9] = 0x1D;
    block[10] = 0x3A;
    block[11] = 0x4B;
    // When `at` lies past the block end, no bLength is written, so the block holds no serial
    // descriptor at all. The default bLength for "SN0042" is 2 * 6 + 2 = 14.
    if (at < size)
        block[at] = bLength.value_or(uint8_t(2 * serial.size() + 2));
    // Each character goes in the low byte of a two-byte unit that starts two bytes after bLength.
    // The byte after bLength and each high byte keep the fill. The bound stops the copy at the
    // block end, which is how a block that ends inside the serial is built.
    for (size_t c = 0; c < serial.size() && at + 2 + 2 * c < size; ++c)
        block[at + 2 + 2 * c] = uint8_t(serial[c]);
    return block;
}

struct Layout {
    uint32_t chipFamily;              // 0: no tail
    std::optional<uint32_t> familyKey; // key 0x30000
    std::optional<uint32_t> word30002;
    uint32_t base;
    size_t serialElement;
};

// The old layout has no tail and no word at 0x30002, so its images hold only three parameter
// words, base+4 to base+6 from 0x30076. Its base 0x30072 is also what a failed read leaves on the
// port.
constexpr Layout kOld{0, std::nullopt, std::nullopt, 0x30072, 344};
constexpr Layout kKv2208{uint32_t(kChipFamily2208), std::nullopt, 0x02010005u, 0x30075, 344};
constexpr Layout kNewGeneration{uint32_t(kChipFamily2208), std::nullopt, 0x03000102u, 0x30089, 424};
// Only this layout also writes the family under key 0x30000. That is why its images hold five
// parameter words, where kKv2208 and kNewGeneration hold four.
constexpr Layout kQrt1{uint32_t(kChipFamilyQrt1), uint32_t(kChipFamilyQrt1), 0x03040506u, 0x301B5, 344};

// Builds an image whose parameters are the optional family and 0x30002 words plus three more:
// base+4 (base4), base+5 (firmwareId << 8, 0x00123400 by default) and base+6, a fixed marker word
// the reader must keep. The descriptor is sized serialElement + 40 so the 14-byte "SN0042"
// descriptor fits whole.
FirmwareImage ImageOf(const Layout& layout, uint32_t base4, uint32_t firmwareId = kFwId)
{
    FirmwareImage image;
    image.chipFamily = layout.chipFamily;
    if (layout.familyKey)
        image.parameters[ParamKeyChipFamily] = *layout.familyKey;
    if (layout.word30002)
        image.parameters[0x30002] = *layout.word30002;
    image.parameters[layout.base + 4] = base4;
    image.parameters[layout.base + 5] = firmwareId << 8;
    image.parameters[layout.base + 6] = 0x0BADF00D;
    image.dataBlock = Bytes(32, 0x5A);
    image.descriptor = DescriptorOf(layout.serialElement + 40, layout.serialElement, "SN0042");
    image.recordList1 = {{kRecordShort04, 0x40001, 7}};
    image.recordList2 = {{kRecordKeyless, 0xFFFFFFFF, 9}};
    return image;
}

// A stream the writer refuses fails the running test but still yields an empty vector. The row
// then goes on and checks the reader against no bytes.
Bytes StreamOf(const FirmwareImage& image)
{
    QString error;
    const auto stream = BuildImageStream(image, &error);
    EXPECT_TRUE(stream) << error.toStdString();
    return stream.value_or(Bytes{});
}

// The start of a device's flash as the information read passes it: the image, then erased or blank flash.
Bytes FlashReadBack(const Bytes& image, uint8_t fill)
{
    // Precondition: the image is no longer than kDeviceImageReadBytes, since std::copy writes from
    // the start of a buffer of exactly that size. The bytes after the image keep the fill: 0xFF
    // for erased flash, 0x00 for blank.
    Bytes flash(kDeviceImageReadBytes, fill);
    std::copy(image.begin(), image.end(), flash.begin());
    return flash;
}

class DeviceImageReaderTest : public ::testing::Test {
protected:
    // One sim platform serves every test of the suite. It is given *clock_ and a folder inside
    // dir_, so TearDownTestSuite deletes it before the clock and the folder.
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        ASSERT_TRUE(dir_->isValid());
        clock_ = new platform::ManualClock;
        QString error;
        sim_ = platform::sim::MakeSimPlatform(platform::sim::SimFarmSpec{}, dir_->filePath(QStringLiteral("run")),
                                              *clock_, &error)
                   .release();
        ASSERT_TRUE(sim_) << error.toStdString();
    }
    static void TearDownTestSuite()
    {
        delete sim_;
        delete clock_;
        delete dir_;
    }

    // A port that held another device's facts before.
    std::unique_ptr<DevicePort> UsedPort()
    {
        // Every field the reader may set or keep gets a value no image here gives. Parameter key
        // 0x3FFFF is never written, and base key 0x301B5 differs from the 0x30072 a failed read
        // must leave. Each expectation can therefore tell a changed field from an untouched one.
        auto port = std::make_unique<DevicePort>(sim_->View(), QStringLiteral("\\\\.\\PhysicalDrive3"));
        port->parameters = {{0x3FFFF, 1}};
        port->parameterBaseKey = 0x301B5;
        port->identified = true;
        port->firmwareText = kEarlierText;
        port->vidText = port->pidText = port->serialText = kEarlierText;
        port->channel.opcode = kEarlierOpcode;
        port->channel.imageTailed = true;
        return port;
    }

    static QTemporaryDir* dir_;
    static platform::ManualClock* clock_;
    static platform::sim::SimPlatform* sim_;
};

QTemporaryDir* DeviceImageReaderTest::dir_ = nullptr;
platform::ManualClock* DeviceImageReaderTest::clock_ = nullptr;
platform::sim::SimPlatform* DeviceImageReaderTest::sim_ = nullptr;

// One row of the parameterised test. A field given as nothing expects the UsedPort value to
// survive. Firmware text "--" and base key 0x30072 are what every failing row expects.
struct ReadCase {
    const char* name;
    // A function rather than bytes, so each image is built while its own test runs and StreamOf's
    // EXPECT_TRUE reports inside that test.
    Bytes (*bytes)();
    bool identified;
    const char* firmwareText;
    uint32_t parameterBaseKey;
    std::optional<int32_t> opcode;    // nothing: the earlier opcode stays
    std::optional<bool> imageTailed;  // nothing: the earlier flag stays
    bool idTexts;                     // VID/PID/serial texts from the image, else the earlier ones
    std::optional<size_t> parameters; // how many parameter words the port holds afterwards
};

Bytes WithoutEndRecord()
{
    Bytes bytes = StreamOf(ImageOf(kKv2208, 0x0111));
    const ImageWalkResult walk = WalkImageRecords(bytes, [](const ImageRecordView&) {});
    // Cuts the stream at the walk's endOffset. The end record and tail are dropped while the
    // parameter records stay, so the reader fails after taking four parameter words.
    bytes.resize(walk.endOffset);
    return bytes;
}

Bytes TwoDescriptorBlocks()
{
    // Writes the same records a StreamOf image would hold, but writes the descriptor block twice
    // before the end record and tail. The row expects no identification and the four parameter
    // words read before the failure.
    const FirmwareImage image = ImageOf(kKv2208, 0x0111);
    Bytes out;
    QString error;
    EXPECT_TRUE(WriteParameters(image.parameters, out, &error));
    WriteDataBlock(image, out, &error);
    WriteDescriptorBlock(image, out, &error);
    WriteDescriptorBlock(image, out, &error);
    AppendEndAndTail(image.chipFamily, out);
    return out;
}

Bytes WithDescriptor(DescriptorBlock descriptor)
{
    FirmwareImage image = ImageOf(kKv2208, 0x0111);
    image.descriptor = std::move(descriptor);
    return StreamOf(image);
}

// Cut inside the descriptor block: its length field announces more than the bytes hold.
Bytes DescriptorCutByTheStream()
{
    Bytes bytes = StreamOf(ImageOf(kKv2208, 0x0111));
    std::optional<size_t> blockEnd;
    // Finds where the descriptor record's payload ends. The dereference below needs the stream to
    // hold such a record, and ImageOf always gives one.
    WalkImageRecords(bytes, [&](const ImageRecordView& r) {
        if (r.type == kRecordDescriptorBlock)
            blockEnd = r.payloadOffset + r.payloadSize;
    });
    // Dropping the last payload byte leaves the record's length field one byte longer than the
    // stream. The reader must stop at the stream end rather than read past it.
    bytes.resize(*blockEnd - 1);
    return bytes;
}

// Empty and ErasedFlash keep no parameters, while every descriptor row keeps four because the
// parameter records come first. Block sizes 283 and 284 sit just either side of the size rule. A
// block of 344 + 4 bytes holds bLength and one character of the six-byte "AB" descriptor. bLength
// 0xFF claims 255 bytes from element 344, past the 400-byte block.
const ReadCase kCases[] = {
    {"Empty", [] { return Bytes{}; }, false, "--", 0x30072, std::nullopt, std::nullopt, false, 0},
    {"ErasedFlash", [] { return Bytes(kDeviceImageReadBytes, 0xFF); }, false, "--", 0x30072, std::nullopt,
     std::nullopt, false, 0},
    // Parameters read before the failure are kept.
    {"NoEndRecord", WithoutEndRecord, false, "--", 0x30072, std::nullopt, std::nullopt, false, 4},
    {"TwoDescriptorBlocks", TwoDescriptorBlocks, false, "--", 0x30072, std::nullopt, std::nullopt, false, 4},
    {"OldLayout", [] { return StreamOf(ImageOf(kOld, 0x01020300)); }, true, "1.2.3", 0x30072, 0x00, false, true, 3},
    {"OldLayoutUnsupported", [] { return StreamOf(ImageOf(kOld, 0x04020311)); }, false, "4.2.3", 0x30072, 0x11,
     false, false, 3},
    {"TailedSupported", [] { return StreamOf(ImageOf(kKv2208, 0x0111)); }, true, "2.1.0.5", 0x30075, 0x11, true,
     true, 4},
    {"TailedVersionNotListed", [] { return StreamOf(ImageOf(kKv2208, 0x0111, 0x4321)); }, false, "2.1.0.5",
     0x30075, 0x11, true, false, 4},
    {"NewGeneration", [] { return StreamOf(ImageOf(kNewGeneration, 0x0122)); }, true, "3.0.1.2", 0x30089, 0x22,
     true, true, 4},
    {"CardController", [] { return StreamOf(ImageOf(kQrt1, 0x0133)); }, true, "3.4.5.6", 0x301B5, 0x33, true, true,
     5},
    // A tailed image without its base+4 word: the tail is recognised, no version is read.
    {"TailedWithoutVersionWord",
     [] {
         // Removing 0x30079, the base+4 word, leaves three words. The tail still sets imageTailed
         // and base key 0x30075, but without base+4 there is no opcode or version, so the earlier
         // opcode stays.
         FirmwareImage image = ImageOf(kKv2208, 0x0111);
         image.parameters.erase(0x30075 + 4);
         return StreamOf(image);
     },
     false, "--", 0x30075, std::nullopt, true, false, 3},
    {"FlashReadBackErased", [] { return FlashReadBack(StreamOf(ImageOf(kKv2208, 0x0111)), 0xFF); }, true,
     "2.1.0.5", 0x30075, 0x11, true, true, 4},
    {"FlashReadBackBlank", [] { return FlashReadBack(StreamOf(ImageOf(kNewGeneration, 0x0122)), 0x00); }, true,
     "3.0.1.2", 0x30089, 0x22, true, true, 4},
    // An old-layout image on flash: no zero padding and vendor text after it.
    {"FlashReadBackOldLayout", [] { return FlashReadBack(StreamOf(ImageOf(kOld, 0x01020300)), 0xFF); }, true,
     "1.2.3", 0x30072, 0x00, false, true, 3},
    {"DescriptorBelowSizeRule", [] { return WithDescriptor(DescriptorOf(283, 344, "AB")); }, false, "--", 0x30072,
     std::nullopt, std::nullopt, false, 4},
    // Passes the size rule but ends before the serial string descriptor.
    {"DescriptorEndsBeforeSerial", [] { return WithDescriptor(DescriptorOf(284, 344, "AB")); }, false, "--",
     0x30072, std::nullopt, std::nullopt, false, 4},
    {"DescriptorEndsInsideSerial", [] { return WithDescriptor(DescriptorOf(344 + 4, 344, "AB")); }, false, "--",
     0x30072, std::nullopt, std::nullopt, false, 4},
    {"SerialLengthBeyondBlock", [] { return WithDescriptor(DescriptorOf(400, 344, "AB", 0xFF)); }, false, "--",
     0x30072, std::nullopt, std::nullopt, false, 4},
    {"DescriptorCutByTheStream", DescriptorCutByTheStream, false, "--", 0x30072, std::nullopt, std::nullopt, false,
     4},
    // The new generation's serial sits at element 424: a block sized for the old one fails.
    {"NewGenerationBlockSizedForOld",
     [] {
         // The 400-byte descriptor holds a serial at element 344 but ends before element 424,
         // where this layout reads it. The failure leaves base key 0x30072, not the layout's
         // 0x30089.
         FirmwareImage image = ImageOf(kNewGeneration, 0x0122);
         image.descriptor = DescriptorOf(400, 344, "AB");
         return StreamOf(image);
     },
     false, "--", 0x30072, std::nullopt, std::nullopt, false, 4},
};

class DeviceImageReadTest : public DeviceImageReaderTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(DeviceImageReadTest, SetsThePortFields)
{
    const ReadCase& c = GetParam();
    const auto port = UsedPort();
    const Bytes bytes = c.bytes();

    // The return value and port->identified must agree for every row.
    EXPECT_EQ(UpdateFirmwareInfo(*port, bytes, kSupported), c.identified);
    EXPECT_EQ(port->identified, c.identified);
    EXPECT_EQ(port->firmwareText, QString::fromLatin1(c.firmwareText));
    EXPECT_EQ(port->parameterBaseKey, c.parameterBaseKey);
    EXPECT_EQ(port->channel.opcode, c.opcode.value_or(kEarlierOpcode));
    // UsedPort sets imageTailed to true, so a row with nothing here expects true to survive the
    // read.
    EXPECT_EQ(port->channel.imageTailed, c.imageTailed.value_or(true));
    if (c.idTexts) {
        EXPECT_EQ(port->vidText, QStringLiteral("1D2C"));
        EXPECT_EQ(port->pidText, QStringLiteral("4B3A"));
        EXPECT_EQ(port->serialText, QStringLiteral("SN0042"));
    } else {
        EXPECT_EQ(port->vidText, kEarlierText);
        EXPECT_EQ(port->pidText, kEarlierText);
        EXPECT_EQ(port->serialText, kEarlierText);
    }
    // Even a failing read empties the earlier parameters, so the count below comes from this read
    // alone.
    EXPECT_FALSE(port->parameters.contains(0x3FFFF)) << "the earlier parameters were not emptied";
    EXPECT_EQ(port->parameters.size(), c.parameters);
}

INSTANTIATE_TEST_SUITE_P(Images, DeviceImageReadTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceImageReaderTest, KeepsEveryParameterWordAsTheImageParserDoes)
{
    // The port must hold the same parameter map ParseImage gives. That includes base+6 at 0x301BB,
    // whose 0x0BADF00D feeds none of the port fields checked elsewhere.
    const Bytes bytes = StreamOf(ImageOf(kQrt1, 0x0133));
    const auto port = UsedPort();
    ASSERT_TRUE(UpdateFirmwareInfo(*port, bytes, kSupported));
    const auto parsed = ParseImage(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(port->parameters, parsed->parameters);
    EXPECT_EQ(port->parameters.at(0x301B5 + 6), 0x0BADF00Du);
}

TEST(FirmwareVersionText, TopBytesAsUnsignedDecimals)
{
    // Each part is one byte, taken from the most significant down; 0x01020304 with three parts
    // drops the last byte to give "1.2.3". Bytes of 0x80 and above print as 128 to 255, never as
    // negative numbers.
    struct Case { uint32_t word; int parts; const char* text; } cases[] = {
        {0x01020304, 4, "1.2.3.4"},
        {0x01020304, 3, "1.2.3"},
        {0xFF000080, 4, "255.0.0.128"},
        {0x85FF0000, 3, "133.255.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FirmwareVersionText(c.word, c.parts), QString::fromLatin1(c.text)) << c.word << "/" << c.parts;
}

TEST_F(DeviceImageReaderTest, FirstRecordOfAKeyWins)
{
    // Two parameter records both give base+6 (0x3007B), the second with 0x22222222. The reader
    // must keep 0x0BADF00D from the first.
    const FirmwareImage image = ImageOf(kKv2208, 0x0111);
    Bytes bytes;
    QString error;
    ASSERT_TRUE(WriteParameters(image.parameters, bytes, &error));
    ASSERT_TRUE(WriteParameters({{0x30075 + 6, 0x22222222}}, bytes, &error));
    ASSERT_TRUE(WriteDataBlock(image, bytes, &error) && WriteDescriptorBlock(image, bytes, &error));
    AppendEndAndTail(image.chipFamily, bytes);

    const auto port = UsedPort();
    ASSERT_TRUE(UpdateFirmwareInfo(*port, bytes, kSupported));
    EXPECT_EQ(port->parameters.at(0x30075 + 6), 0x0BADF00Du);
}

TEST_F(DeviceImageReaderTest, AgreesWithTheRunImageReaderOnTheSameImage)
{
    // For each layout, both readers get the same stream with base4 0x01020344, and the fields they
    // set must agree. A missing opcode from the run reader compares as -1.
    for (const Layout& layout : {kOld, kKv2208, kNewGeneration}) {
        const Bytes bytes = StreamOf(ImageOf(layout, 0x01020344));
        const RunImageParse run = ParseRunImage(bytes, kSupported);
        ASSERT_TRUE(run.image) << std::hex << layout.base;
        const auto port = UsedPort();
        ASSERT_TRUE(UpdateFirmwareInfo(*port, bytes, kSupported)) << std::hex << layout.base;
        EXPECT_EQ(port->serialText, run.image->serialText);
        EXPECT_EQ(port->vidText, QString::number(run.image->vid, 16).toUpper());
        EXPECT_EQ(port->pidText, QString::number(run.image->pid, 16).toUpper());
        EXPECT_EQ(port->channel.opcode, run.image->imageOpcode.value_or(-1));
        EXPECT_EQ(port->channel.imageTailed, run.image->tailed);
    }
}

TEST_F(DeviceImageReaderTest, AFailedReadAfterAGoodOneLeavesThePortUnidentified)
{
    const auto port = UsedPort();
    const Bytes good = StreamOf(ImageOf(kKv2208, 0x0111));
    ASSERT_TRUE(UpdateFirmwareInfo(*port, good, kSupported));

    // Cutting the good stream to 100 bytes must reset the port rather than leave what the good
    // read set. Base key 0x30075 goes back to 0x30072 and the text goes back to "--".
    Bytes cut = good;
    cut.resize(100);
    EXPECT_FALSE(UpdateFirmwareInfo(*port, cut, kSupported));
    EXPECT_FALSE(port->identified);
    EXPECT_EQ(port->firmwareText, QStringLiteral("--"));
    EXPECT_EQ(port->parameterBaseKey, 0x30072u);
}

TEST_F(DeviceImageReaderTest, VersionBytesPrintUnsigned)
{
    const auto port = UsedPort();
    // Old layout with base4 0xFF80C0E1: the top three bytes give "255.128.192" and the low byte
    // gives opcode 0xE1. Both are set although the read does not identify the port.
    EXPECT_FALSE(UpdateFirmwareInfo(*port, StreamOf(ImageOf(kOld, 0xFF80C0E1)), kSupported));
    EXPECT_EQ(port->firmwareText, QStringLiteral("255.128.192"));
    EXPECT_EQ(port->channel.opcode, 0xE1);
}

} // namespace
} // namespace zelpro
