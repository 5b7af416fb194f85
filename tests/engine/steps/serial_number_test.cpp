// Serial numbers and each port's image copy: images are composed with the image
// writers, read by the run image reader, patched per port, and the result is read
// back by the other image reader, by xxd and by a CRC check written in Python.

#include "engine/steps/serial_number.h"

#include "engine/run/port_manager.h"
#include "image/firmware_image.h"
#include "platform/clock.h"
#include "platform/sim/sim_platform.h"
#include "util/process_runner.h"
#include "tests/support/qstring_printer.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace zelpro;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFwId = 0x1234;
const std::vector<FwVersionEntry> kSupported = {{int32_t(kFwId), 0x02, 0}, {int32_t(kFwId), 0x03, 0}};
// Build writes the reconnect tag as two little-endian bytes, so tag 1 turns this word into
// (0xA1B2C3D4 & 0xFFFF) | 0x00010000 = 0x0001C3D4; the low half 0xC3D4 stays as it was.
constexpr uint32_t kTagWord = 0xA1B2C3D4; // base+2: the tag goes into its high 16 bits
// Fills the 32-byte data block of every composed image, so a test can compare the block after
// patching with Bytes(32, kDataBlockFill) to show the build left it alone.
constexpr uint32_t kDataBlockFill = 0x5A;

// ---- images composed with the project's writers ---------------------------------

struct Layout {
    // Shown in failure messages, such as the load check in LoadRunImage.
    const char* name;
    // Copied into FirmwareImage::chipFamily by Compose.
    uint32_t tailFamily;                 // 0: no tail
    // When set, Compose stores this value under ParamKeyChipFamily; when empty, the key is left
    // out of the image.
    std::optional<uint32_t> familyKey;   // key 0x30000
    // When set, Compose stores this value under key 0x30002; when empty, the key is left out of
    // the image.
    std::optional<uint32_t> word30002;
    // Key of the layout's first parameter record; the tag word sits at base+2, the version word at
    // base+4 and the firmware id at base+5.
    uint32_t base;
    // Index in the descriptor block where the serial string descriptor starts; the default block
    // size is this index plus 64.
    size_t serialElement;
    uint32_t versionWord;                // base+4
};

// The four layouts differ in base, serial element, the optional family and 0x30002 words, and
// whether the image has a tail; only Kv2208NewGeneration puts the serial at element 424.
const Layout kOldLayout{"OldLayout", 0, std::nullopt, std::nullopt, 0x30072, 344, 0x03AABBCC};
const Layout kKv2208{"Kv2208", uint32_t(kChipFamily2208), std::nullopt, 0x02000000u, 0x30075, 344, 0x00000111};
const Layout kKv2208NewGeneration{"Kv2208NewGeneration", uint32_t(kChipFamily2208), 0u, 0x03000000u, 0x30089, 424, 0x122};
const Layout kQrt1{"Qrt1", uint32_t(kChipFamilyQrt1), uint32_t(kChipFamilyQrt1), 0x03000000u, 0x301B5, 344, 0x00000133};

struct ImageShape {
    // A nonzero size overrides the layout default; SerialFitTest uses it to leave an exact number
    // of bytes after the serial element.
    size_t descriptorSize = 0;      // 0: serial element + 64
    bool withTagWord = true;        // base+2
    bool withVersionWord = true;    // base+4
    // The serial the image carries before any patch; SerialFitTest empties it so the unpatched
    // descriptor fits even a 2-byte room.
    std::string imageSerial = "SN0042";
};

// A descriptor block with VID/PID and the image's own serial string descriptor at `at`.
Bytes DescriptorBlockWith(size_t size, size_t at, const std::string& serial)
{
    // Every byte not set below stays 0xEE, so any write the build makes outside the serial
    // descriptor shows up in a byte-for-byte compare.
    Bytes block(size, 0xEE);
    block[8] = 0x2C;
    block[9] = 0x1D;
    block[10] = 0x3A;
    block[11] = 0x4B;
    // USB string descriptor length: 2 header bytes plus 2 per character, so "SN0042" gives 14; the
    // caller must leave at + 14 bytes inside `size`.
    block[at] = uint8_t(2 * serial.size() + 2);
    // 0x03 is the USB string descriptor type that DescriptorSerial checks for.
    block[at + 1] = 0x03;
    // Each character becomes one UTF-16LE code unit whose high byte is zero, which only holds for
    // the ASCII serials used here.
    for (size_t c = 0; c < serial.size(); ++c) {
        block[at + 2 + 2 * c] = uint8_t(serial[c]);
        block[at + 3 + 2 * c] = 0x00;
    }
    return block;
}

FirmwareImage Compose(const Layout& layout, const ImageShape& shape)
{
    // Builds the image as a parameter map plus blocks; BuildImageStream turns it into the bytes
    // that ParseRunImage reads.
    FirmwareImage image;
    if (layout.familyKey)
        image.parameters[ParamKeyChipFamily] = *layout.familyKey;
    if (layout.word30002)
        image.parameters[0x30002] = *layout.word30002;
    if (shape.withTagWord)
        image.parameters[layout.base + 2] = kTagWord;
    if (shape.withVersionWord)
        image.parameters[layout.base + 4] = layout.versionWord;
    // The firmware id is stored shifted up by 8 bits: 0x1234 << 8 = 0x123400.
    image.parameters[layout.base + 5] = kFwId << 8;
    image.dataBlock = Bytes(32, kDataBlockFill);
    // For example, Kv2208 with no descriptorSize override gives 344 + 64 = 408 bytes, leaving 64
    // bytes after the serial element.
    const size_t size = shape.descriptorSize ? shape.descriptorSize : layout.serialElement + 64;
    image.descriptor = DescriptorBlockWith(size, layout.serialElement, shape.imageSerial);
    image.chipFamily = layout.tailFamily;
    return image;
}

// Composes, serializes and parses one image. On any failure it records a test failure and returns
// an empty RunImage instead of aborting, because EXPECT does not stop a helper.
RunImage LoadRunImage(const Layout& layout, const ImageShape& shape = {})
{
    QString error;
    const auto stream = BuildImageStream(Compose(layout, shape), &error);
    EXPECT_TRUE(stream) << error.toStdString();
    // An empty stream, left after a failed build, is still parsed, and the status check below then
    // reports the failure against the layout's name.
    RunImageParse parse = ParseRunImage(stream.value_or(Bytes{}), kSupported);
    EXPECT_EQ(parse.status, RunImageStatus::Loaded) << layout.name;
    return parse.image.value_or(RunImage{});
}

// ---- readers of the result --------------------------------------------------------

// The string of the serial string descriptor at `at` in a parsed image's block.
QString DescriptorSerial(const DescriptorBlock& block, size_t at)
{
    // A placeholder string is returned instead of reading out of range, so a missing descriptor
    // shows up as a readable mismatch in the EXPECT_EQ.
    if (at + 1 >= block.size() || block[at + 1] != 0x03 || block[at] < 2)
        return QStringLiteral("<no string descriptor>");
    QString text;
    // The unit count is (length − 2) / 2, and each unit joins a low and a high byte; a length of 6
    // with bytes 41 00 42 00 reads as "AB".
    for (size_t unit = 0; unit < size_t(block[at] - 2) / 2; ++unit)
        text += QChar(char16_t(block[at + 2 + 2 * unit] | block[at + 3 + 2 * unit] << 8));
    return text;
}

struct ToolResult {
    // Left at -1 if no exit code is filled in.
    int exitCode = -1;
    QString output;
};

ToolResult RunTool(const QString& program, const QStringList& arguments)
{
    ToolResult result;
    // The exit code comes from RunProcessCapture, which writes the tool's captured output into
    // result.output.
    result.exitCode = RunProcessCapture(QStringList{program} + arguments, QString(), result.output);
    return result;
}

bool WriteBytes(const QString& path, const Bytes& bytes)
{
    // Succeeds only if the file opens and every byte is written; a short write counts as failure.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
}

// The tail's CRC checked in Python, apart from our CRC code.
ToolResult CheckTailInPython(const QString& path)
{
    // The script's exit code is the verdict: 0 means the tail and its CRC match the image.
    return RunTool(QStringLiteral("python3"),
                   {QStringLiteral(ZELPRO_SOURCE_DIR "/tests/tools/image_crc.py"), path});
}

// The same for every file matching `pattern` in `folder`, in one Python process.
ToolResult CheckTailsInPython(const QString& folder, const QString& pattern)
{
    // Imports image_crc from the script's own folder, runs tail_problems on each matching file in
    // sorted order, and exits with 1 on any problem or when the pattern matched no file, so an
    // empty folder cannot pass.
    const QString script = QStringLiteral(
        "import glob, os, sys\n"
        "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
        "import image_crc\n"
        "files = sorted(glob.glob(os.path.join(sys.argv[2], sys.argv[3])))\n"
        "bad = [(f, p) for f in files for p in image_crc.tail_problems(open(f, 'rb').read())]\n"
        "print(len(files), 'files', bad)\n"
        "sys.exit(1 if bad or not files else 0)\n");
    // With -c the script sees its arguments from sys.argv[1] on: the helper's path, the folder and
    // the glob pattern.
    return RunTool(QStringLiteral("python3"), {QStringLiteral("-c"), script,
                                               QStringLiteral(ZELPRO_SOURCE_DIR "/tests/tools/image_crc.py"),
                                               folder, pattern});
}

// `count` bytes from `offset` as xxd prints them: plain lower-case hex.
QString XxdBytes(const QString& path, size_t offset, size_t count)
{
    // -s and -l pick the byte range and -p prints plain hex with no offsets, so the output
    // compares directly with a hex string.
    const ToolResult xxd = RunTool(QStringLiteral("xxd"), {QStringLiteral("-s"), QString::number(offset),
                                                          QStringLiteral("-l"), QString::number(count),
                                                          QStringLiteral("-p"), path});
    // Trimming drops xxd's trailing newline; on failure the returned text can never equal a hex
    // string, so the compare fails and shows xxd's output.
    return xxd.exitCode == 0 ? xxd.output.trimmed() : QStringLiteral("xxd failed: ") + xxd.output;
}

// Value bytes 0..3 of a parameter record start 3 bytes after its type byte.
uint8_t ValueByte(uint32_t value, int index)
{
    // Picks value byte `index` in little-endian order: ValueByte(0x00000133, 0) = 0x33.
    return uint8_t(value >> (8 * index));
}

// ---- fixture -----------------------------------------------------------------------

class SerialNumberTest : public ::testing::Test {
protected:
    // An ASSERT failure in SetUp aborts the test before its body runs; the simulated platform
    // keeps its files under "run" in the temporary directory and uses the manual clock.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        QString error;
        sim_ = platform::sim::MakeSimPlatform(platform::sim::SimFarmSpec{}, dir_.filePath(QStringLiteral("run")),
                                              clock_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
    }

    // SerialCarryTest deliberately leaves g_numberBase in the opposite base, so it is put back to
    // 16 after every test.
    void TearDown() override { g_numberBase = 16; }

    // The port is marked identified and given a family, so Build gets past the identification
    // check unless a case clears the flag.
    std::unique_ptr<DevicePort> NewPort(ChipFamily family, int number = 1)
    {
        // The port is named with a Windows physical drive path, numbered so that ports in one test
        // get distinct names.
        auto port = std::make_unique<DevicePort>(sim_->View(), QStringLiteral("\\\\.\\PhysicalDrive%1").arg(number));
        port->identified = true;
        port->channel.family = family;
        return port;
    }

    // Begins the counter, recording every save.
    void BeginCounter(const QString& start, SerialBase base)
    {
        PortLock lock;
        ASSERT_TRUE(counter_.Begin(lock, start, base, [this](const QString& serial) {
            saved_.push_back(serial);
            return true;
        }));
    }

    // With neither flag set the build uses run_.typedSerial; autoIncrease takes the next counter
    // serial and fromGuid takes a new GUID.
    SerialBuildStatus Build(DevicePort& port, bool autoIncrease = false, bool fromGuid = false)
    {
        PortLock lock;
        return BuildSerialNumber(port, autoIncrease, fromGuid, run_, counter_, sequence_, lock);
    }

    QString FilePath(const QString& name) const { return dir_.filePath(name); }

    QTemporaryDir dir_;
    platform::ManualClock clock_;
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    // Holds the run's loaded image, typed serial, file version, reconnect flag and GUID source
    // that BuildSerialNumber reads.
    SerialRunInputs run_;
    SerialCounter counter_;
    // The last reconnect tag handed out; BuildSerialNumber advances it through the reference.
    uint16_t sequence_ = 0;
    // Every serial the counter's save callback received, in order.
    std::vector<QString> saved_;
};

// ---- the patched image, per layout and device family ---------------------------

struct PatchCase {
    const char* name;
    const Layout* layout;
    ChipFamily device;
    bool isReconnecting;
    // Whether the file version should be written into the version word.
    bool expectVersion;
    // Whether a reconnect tag should be handed out and written into the tag word.
    bool expectTag;
};

// Only the card-controller layout gets the version, a KV2208 image gets a tag only when
// reconnecting, and the old layout has neither word patched and no tail to check.
const PatchCase kPatchCases[] = {
    {"CardControllerGetsVersionAndTag", &kQrt1, ChipFamily::FlashCard, false, true, true},
    {"Kv2208ReconnectingGetsTag", &kKv2208, ChipFamily::Bridge2208, true, false, true},
    {"Kv2208NotReconnectingKeepsTagWord", &kKv2208, ChipFamily::Bridge2208, false, false, false},
    {"Kv2208NewGenerationAtElement424", &kKv2208NewGeneration, ChipFamily::Bridge2208, true, false, true},
    {"OldLayoutWithoutTail", &kOldLayout, ChipFamily::Base, true, false, false},
};

class SerialPatchTest : public SerialNumberTest, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(SerialPatchTest, PatchesSerialVersionTagAndCrcOnly)
{
    const PatchCase& c = GetParam();
    const Layout& layout = *c.layout;
    const RunImage loaded = LoadRunImage(layout);
    // A copy taken before the build, used to prove the shared loaded image is not changed.
    const Bytes original = loaded.bytes;
    run_.image = &loaded;
    run_.typedSerial = QStringLiteral("AB");
    run_.fileVersion = QStringLiteral("3.1.7.0");
    run_.isReconnecting = c.isReconnecting;
    auto port = NewPort(c.device);

    ASSERT_EQ(Build(*port), SerialBuildStatus::Built);
    EXPECT_EQ(port->serialText, QStringLiteral("AB"));
    EXPECT_EQ(loaded.bytes, original) << "the loaded image is only read";
    ASSERT_EQ(port->image.size(), original.size());

    // The other reader sees the new serial, the new words and an untouched data block.
    const std::optional<FirmwareImage> parsed = ParseImage(port->image);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(DescriptorSerial(parsed->descriptor, layout.serialElement), QStringLiteral("AB"));
    EXPECT_EQ(parsed->dataBlock, Bytes(32, kDataBlockFill));
    const uint32_t tagWord = parsed->parameters.at(layout.base + 2);
    const uint32_t versionWord = parsed->parameters.at(layout.base + 4);
    // sequence_ starts at 0 in every test, so the first tag handed out is 1.
    const uint16_t expectedTag = c.expectTag ? 1 : 0;
    EXPECT_EQ(port->reconnectTag, expectedTag);
    EXPECT_EQ(sequence_, expectedTag);
    // For a tagged case: 0xA1B2C3D4 becomes 0x0001C3D4.
    EXPECT_EQ(tagWord, c.expectTag ? (kTagWord & 0xFFFF) | 0x00010000u : kTagWord);
    EXPECT_EQ(versionWord, c.expectVersion ? (layout.versionWord & 0xFF) | 0x03010700u : layout.versionWord);

    // Byte for byte: only the 6 descriptor bytes, the patched words and the CRC changed.
    Bytes expected = original;
    // Length 6, type 3, then "AB" as UTF-16LE: 41 00 42 00.
    const Bytes descriptor = {0x06, 0x03, 0x41, 0x00, 0x42, 0x00};
    std::copy(descriptor.begin(), descriptor.end(), expected.begin() + std::ptrdiff_t(loaded.serialDescriptorOffset));
    if (c.expectVersion) {
        // firmwareVersionOffset points at value byte 1, so v, v+1 and v+2 get the third, second
        // and first version parts.
        const size_t v = *loaded.firmwareVersionOffset;
        expected[v] = 7;
        expected[v + 1] = 1;
        expected[v + 2] = 3;
    }
    if (c.expectTag) {
        // Tag 1 written little-endian.
        expected[*loaded.reconnectTagOffset] = 0x01;
        expected[*loaded.reconnectTagOffset + 1] = 0x00;
    }
    const QString path = FilePath(QStringLiteral("%1.bin").arg(QLatin1String(c.name)));
    ASSERT_TRUE(WriteBytes(path, port->image));
    // xxd reads the file independently of the parser, as a cross-check of the serial bytes.
    EXPECT_EQ(XxdBytes(path, loaded.serialDescriptorOffset, 6), QStringLiteral("060341004200"));
    // Only tailed images carry a CRC. Its value is checked by the Python script, so the test
    // copies the two CRC bytes from the built image and then requires that they differ from the
    // original's.
    if (loaded.tailed) {
        const ToolResult crc = CheckTailInPython(path);
        EXPECT_EQ(crc.exitCode, 0) << crc.output.toStdString();
        // The CRC is the last two bytes before imageEndSize.
        const size_t crcAt = loaded.imageEndSize - 2;
        expected[crcAt] = port->image[crcAt];
        expected[crcAt + 1] = port->image[crcAt + 1];
        EXPECT_NE(Bytes(port->image.end() - 2, port->image.end()), Bytes(original.end() - 2, original.end()))
            << "a changed image needs a new CRC";
    }
    EXPECT_EQ(port->image, expected);
}

// Each instance is named after its case, so a failure names the layout and device.
INSTANTIATE_TEST_SUITE_P(Layouts, SerialPatchTest, ::testing::ValuesIn(kPatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the file version in card-controller images ----------------------------------

struct VersionCase {
    const char* fileVersion;
    // Byte V comes from the third version part, V+1 from the second and V+2 from the first; the
    // fourth part is never written.
    uint8_t v2, v1, v0; // bytes V+2, V+1, V
};

// "300.2" gives 300 & 0xFF = 44 and no third part, so 0; in "2.x5.9beta" the part "x5" has no
// leading number and counts as 0.
const VersionCase kVersionCases[] = {
    {"3.1.7.0", 3, 1, 7},
    {"10.20.30.40", 10, 20, 30},
    {"300.2", 44, 2, 0}, // cut to 8 bits; no third part
    {"1", 1, 0, 0},
    {"", 0, 0, 0},
    {"2.x5.9beta", 2, 0, 9}, // the number at the start of each part
};

TEST_F(SerialNumberTest, CardControllerImageCarriesTheProgramVersion)
{
    const RunImage loaded = LoadRunImage(kQrt1);
    run_.image = &loaded;
    // The same loaded image serves every case because the build never changes it; each case gets a
    // fresh port.
    for (const VersionCase& c : kVersionCases) {
        SCOPED_TRACE(c.fileVersion);
        run_.fileVersion = QString::fromLatin1(c.fileVersion);
        auto port = NewPort(ChipFamily::FlashCard);
        ASSERT_EQ(Build(*port), SerialBuildStatus::Built);
        const size_t v = *loaded.firmwareVersionOffset;
        EXPECT_EQ(Bytes(port->image.begin() + std::ptrdiff_t(v), port->image.begin() + std::ptrdiff_t(v + 3)),
                  (Bytes{c.v0, c.v1, c.v2}));
        // v−1 holds value byte 0 of the version word, which is not part of the version.
        EXPECT_EQ(port->image[v - 1], ValueByte(kQrt1.versionWord, 0)) << "the opcode byte stays";
    }
}

// ---- offsets the image does not have -----------------------------------------------

TEST_F(SerialNumberTest, UnknownOffsetSkipsItsPatch)
{
    // A KV2208 image without the tag and version words: a card-controller device
    // would get both patches, but there is nowhere to put them.
    ImageShape shape;
    // Without these two words the parsed image has no tag offset and no version offset, which the
    // two ASSERTs confirm.
    shape.withTagWord = false;
    shape.withVersionWord = false;
    const RunImage loaded = LoadRunImage(kKv2208, shape);
    ASSERT_FALSE(loaded.reconnectTagOffset);
    ASSERT_FALSE(loaded.firmwareVersionOffset);
    run_.image = &loaded;
    run_.typedSerial = QStringLiteral("AB");
    run_.fileVersion = QStringLiteral("9.9.9.9");
    auto port = NewPort(ChipFamily::FlashCard);
    // A stale tag; the build must reset it to 0 when the image has nowhere to store a tag.
    port->reconnectTag = 77;

    ASSERT_EQ(Build(*port), SerialBuildStatus::Built);
    Bytes expected = loaded.bytes;
    const Bytes descriptor = {0x06, 0x03, 0x41, 0x00, 0x42, 0x00};
    std::copy(descriptor.begin(), descriptor.end(), expected.begin() + std::ptrdiff_t(loaded.serialDescriptorOffset));
    // The CRC bytes are taken from the result because their value is checked by Python below.
    const size_t crcAt = loaded.imageEndSize - 2;
    expected[crcAt] = port->image[crcAt];
    expected[crcAt + 1] = port->image[crcAt + 1];
    // The build writes nothing at offset 0 or anywhere else when an offset is missing.
    EXPECT_EQ(port->image, expected) << "nothing written at offset 0 or anywhere else";
    EXPECT_EQ(sequence_, 0) << "no tag handed out";
    EXPECT_EQ(port->reconnectTag, 0) << "the image carries no tag to find the device by";
    const QString path = FilePath(QStringLiteral("untagged.bin"));
    ASSERT_TRUE(WriteBytes(path, port->image));
    const ToolResult crc = CheckTailInPython(path);
    EXPECT_EQ(crc.exitCode, 0) << crc.output.toStdString();
}

// ---- reconnect tags ------------------------------------------------------------------

TEST_F(SerialNumberTest, ReconnectTagsCountOnAcrossRunsAndNeverGiveZero)
{
    const RunImage loaded = LoadRunImage(kQrt1);
    run_.image = &loaded;
    struct TagCase {
        uint16_t sequenceBefore;
        std::vector<uint16_t> tags;
    };
    // Setting sequence_ directly stands for an earlier run; from 0xFFFE the next tags are 0xFFFF
    // and then 1, because the wrap skips 0.
    const TagCase cases[] = {
        {0, {1, 2}},             // the first ports since start-up
        {41, {42, 43}},          // a later run goes on where the last one ended
        {0xFFFE, {0xFFFF, 1, 2}} // 0 never matches a device
    };
    for (const TagCase& c : cases) {
        sequence_ = c.sequenceBefore;
        for (uint16_t tag : c.tags) {
            auto port = NewPort(ChipFamily::FlashCard);
            ASSERT_EQ(Build(*port), SerialBuildStatus::Built);
            EXPECT_EQ(port->reconnectTag, tag);
            // The tag is stored little-endian at the tag offset.
            EXPECT_EQ(port->image[*loaded.reconnectTagOffset], uint8_t(tag & 0xFF));
            EXPECT_EQ(port->image[*loaded.reconnectTagOffset + 1], uint8_t(tag >> 8));
        }
    }
}

// ---- the counter -----------------------------------------------------------------

struct CarryCase {
    const char* name;
    SerialBase base;
    const char* start;
    // The serials TakeNext must return in turn; the start value itself is never handed out.
    std::vector<const char*> serials;
};

// Hex "0FFF" gives "1000" at the same width and "FFFF" grows to "10000"; decimal "0009" keeps its
// 4-digit padding as "0010"; lower-case "00fe" comes back upper case as "00FF"; an empty start
// counts from 0, so the first serial is "1".
const CarryCase kCarryCases[] = {
    {"HexCarryKeepsWidth", SerialBase::Hex, "0FFF", {"1000", "1001"}},
    {"HexByteCarry", SerialBase::Hex, "00FF", {"0100"}},
    {"HexLowerCaseStart", SerialBase::Hex, "00fe", {"00FF", "0100"}},
    {"HexGrowsPastWidth", SerialBase::Hex, "FFFF", {"10000", "10001"}},
    {"DecimalGrowsPastWidth", SerialBase::Decimal, "999", {"1000", "1001"}},
    {"DecimalPaddedToStartWidth", SerialBase::Decimal, "0009", {"0010", "0011"}},
    {"DecimalLeadingZeroCarry", SerialBase::Decimal, "099", {"100"}},
    {"DecimalWideCarry", SerialBase::Decimal, "000999999", {"001000000"}},
    {"EmptyStartCountsFromZero", SerialBase::Decimal, "", {"1", "2"}},
};

class SerialCarryTest : public SerialNumberTest, public ::testing::WithParamInterface<CarryCase> {};

TEST_P(SerialCarryTest, CountsInTheRunsBase)
{
    const CarryCase& c = GetParam();
    // Left in the other base by whatever ran before: the run's own base must win.
    g_numberBase = c.base == SerialBase::Hex ? 10 : 16;
    BeginCounter(QString::fromLatin1(c.start), c.base);
    for (const char* expected : c.serials) {
        PortLock lock;
        // Each serial is taken under its own lock, as a worker would take it.
        EXPECT_EQ(counter_.TakeNext(lock), QString::fromLatin1(expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Carries, SerialCarryTest, ::testing::ValuesIn(kCarryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialNumberTest, CounterSerialIsPatchedIntoTheImage)
{
    const RunImage loaded = LoadRunImage(kKv2208);
    run_.image = &loaded;
    // Hex "00FF" starts the counter, so the first serial handed out is "0100".
    BeginCounter(QStringLiteral("00FF"), SerialBase::Hex);
    auto port = NewPort(ChipFamily::Bridge2208);
    // With autoIncrease the build takes the serial from the counter instead of the typed serial.
    ASSERT_EQ(Build(*port, true), SerialBuildStatus::Built);
    EXPECT_EQ(port->serialText, QStringLiteral("0100"));
    const auto parsed = ParseImage(port->image);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(DescriptorSerial(parsed->descriptor, kKv2208.serialElement), QStringLiteral("0100"));
}

TEST_F(SerialNumberTest, EveryRunParsesTheStartSerialAgainInItsBase)
{
    struct RunCase {
        SerialBase base;
        const char* start;
        const char* first;
    };
    // The same text means another number in each base; nothing carries over from the last run.
    const RunCase runs[] = {
        {SerialBase::Hex, "0019", "001A"},
        {SerialBase::Decimal, "0019", "0020"},
        {SerialBase::Hex, "0019", "001A"},
        {SerialBase::Decimal, "0099", "0100"},
    };
    for (const RunCase& r : runs) {
        SCOPED_TRACE(r.start);
        BeginCounter(QString::fromLatin1(r.start), r.base);
        PortLock lock;
        EXPECT_EQ(counter_.TakeNext(lock), QString::fromLatin1(r.first));
        // The second serial keeps the start's 4-character width too.
        EXPECT_EQ(counter_.TakeNext(lock).value_or(QString()).size(), 4);
    }
}

TEST_F(SerialNumberTest, StartSerialThatIsNoNumberOfTheBaseGivesNoSerial)
{
    struct BadStart {
        SerialBase base;
        QString text;
    };
    // Each text is rejected by Begin, either because its characters are not plain digits of the
    // base or because, at 201 digits, it is longer than the counter holds.
    const BadStart cases[] = {
        {SerialBase::Decimal, QStringLiteral("00FF")},
        {SerialBase::Decimal, QStringLiteral("-5")},
        {SerialBase::Decimal, QStringLiteral("1.5")},
        {SerialBase::Decimal, QStringLiteral("12 ")},
        {SerialBase::Hex, QStringLiteral("12G")},
        {SerialBase::Hex, QStringLiteral("+1")},
        {SerialBase::Hex, QString(201, u'1')}, // more digits than the counter holds
    };
    const RunImage loaded = LoadRunImage(kKv2208);
    run_.image = &loaded;
    for (const BadStart& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        {
            PortLock lock;
            // After a failed Begin, TakeNext yields no serial.
            EXPECT_FALSE(counter_.Begin(lock, c.text, c.base, [](const QString&) { return true; }));
            EXPECT_FALSE(counter_.TakeNext(lock));
        }
        auto port = NewPort(ChipFamily::Bridge2208);
        // A stale image; the build must clear it instead of leaving it on the port.
        port->image = Bytes(8, 0x11);
        EXPECT_EQ(Build(*port, true), SerialBuildStatus::NoSerial);
        EXPECT_TRUE(port->image.empty());
    }
}

struct UsedUpCase {
    const char* name;
    SerialBase base;
    QString start;
    std::vector<QString> serials; // handed out before the counter is used up
};

// The cases show that a 30-character serial is handed out and a 31-character one is not: thirty 9s
// or Fs are used up at once, "…97" yields "…98" and thirty 9s before running out, and a 31-digit
// start can yield nothing.
const UsedUpCase kUsedUpCases[] = {
    {"ThirtyNines", SerialBase::Decimal, QString(30, u'9'), {}},
    {"ThirtyHexFs", SerialBase::Hex, QString(30, u'F'), {}},
    {"LastTwoOfThirtyDigits", SerialBase::Decimal, QString(28, u'9') + QStringLiteral("97"),
     {QString(29, u'9') + QStringLiteral("8"), QString(30, u'9')}},
    {"StartLongerThanTheEdit", SerialBase::Decimal, QString(31, u'0'), {}},
};

class SerialUsedUpTest : public SerialNumberTest, public ::testing::WithParamInterface<UsedUpCase> {};

// A serial longer than the serial edit allows is never handed out: the port gets
// no image and says why, the counter stays where it was and nothing new is saved.
TEST_P(SerialUsedUpTest, NoSerialLongerThanTheEditIsHandedOut)
{
    const UsedUpCase& c = GetParam();
    const RunImage loaded = LoadRunImage(kKv2208);
    run_.image = &loaded;
    BeginCounter(c.start, c.base);
    for (const QString& expected : c.serials) {
        auto port = NewPort(ChipFamily::Bridge2208);
        ASSERT_EQ(Build(*port, true), SerialBuildStatus::Built);
        EXPECT_EQ(port->serialText, expected);
        PortLock lock;
        // Each written serial is saved, so saved_ holds its last value before the counter runs
        // out.
        EXPECT_TRUE(counter_.SaveAfterWrite(lock));
    }
    const std::vector<QString> savedBefore = saved_;
    // Two attempts show that the counter stays used up and does not skip ahead.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto port = NewPort(ChipFamily::Bridge2208);
        port->image = Bytes(8, 0x11);
        EXPECT_EQ(Build(*port, true), SerialBuildStatus::SerialsUsedUp);
        EXPECT_TRUE(port->image.empty());
        EXPECT_TRUE(port->serialText.isEmpty());
        PortLock lock;
        EXPECT_TRUE(counter_.UsedUp(lock));
        // The save after a refused build still reports success, but it stores nothing new, as the
        // compare with savedBefore shows.
        EXPECT_TRUE(counter_.SaveAfterWrite(lock));
    }
    EXPECT_EQ(saved_, savedBefore);
    EXPECT_EQ(SerialBuildErrorText(SerialBuildStatus::SerialsUsedUp), QStringLiteral("Serial Numbers Used Up"));
    // The next run begins afresh.
    BeginCounter(QStringLiteral("1"), c.base);
    PortLock lock;
    EXPECT_FALSE(counter_.UsedUp(lock));
}

INSTANTIATE_TEST_SUITE_P(Limits, SerialUsedUpTest, ::testing::ValuesIn(kUsedUpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- many workers --------------------------------------------------------------

TEST_F(SerialNumberTest, WorkersGetUniqueConsecutiveSerialsInClaimOrder)
{
    // 48 ports shared by 8 workers, so each worker claims several ports in turn.
    constexpr int kPorts = 48;
    constexpr int kWorkers = 8;
    const RunImage loaded = LoadRunImage(kQrt1);
    const Bytes original = loaded.bytes;
    // A copy used to prove that no worker changed the shared parameter block.
    const RunParameterBlock originalBlock = loaded.parameterBlock;
    run_.image = &loaded;
    run_.fileVersion = QStringLiteral("1.2.3.4");
    // Decimal "000100" with width 6, so claim k gets 101 + k: "000101" to "000148".
    BeginCounter(QStringLiteral("000100"), SerialBase::Decimal);
    std::vector<std::unique_ptr<DevicePort>> ports;
    for (int i = 0; i < kPorts; ++i)
        ports.push_back(NewPort(ChipFamily::FlashCard, i));

    // Ports are claimed in index order under the lock, like a run set walked in key
    // order; after its "write" each worker saves the counter and notes what had been
    // stored by then.
    std::vector<std::pair<QString, QString>> writtenAndSaved; // serial written, value stored after it
    // next, writtenAndSaved and saved_ are only touched while a PortLock is held; the test relies
    // on that lock to keep the workers apart.
    int next = 0;
    auto worker = [&] {
        for (;;) {
            DevicePort* port = nullptr;
            {
                PortLock lock;
                if (next == kPorts)
                    return;
                // Claims are made in index order, so claim k is ports[k].
                port = ports[size_t(next++)].get();
                EXPECT_EQ(BuildSerialNumber(*port, true, false, run_, counter_, sequence_, lock),
                          SerialBuildStatus::Built);
            }
            // The image write runs without the lock.
            const QString written = port->serialText;
            PortLock lock;
            EXPECT_TRUE(counter_.SaveAfterWrite(lock));
            // Records the serial together with the newest stored value, for the check below that a
            // restart cannot repeat a serial.
            writtenAndSaved.emplace_back(written, saved_.empty() ? QString() : saved_.back());
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w)
        threads.emplace_back(worker);
    for (std::thread& t : threads)
        t.join();

    ASSERT_EQ(next, kPorts);
    std::set<QString> unique;
    for (size_t k = 0; k < ports.size(); ++k) {
        const DevicePort& port = *ports[k];
        // k = 0 gives "000101" and k = 47 gives "000148".
        const QString expected = QStringLiteral("%1").arg(101 + int(k), 6, 10, QLatin1Char('0'));
        EXPECT_EQ(port.serialText, expected) << "claim " << k;
        // Tags follow claim order, 1 to 48.
        EXPECT_EQ(port.reconnectTag, uint16_t(k + 1)) << "claim " << k;
        unique.insert(port.serialText);
        const auto parsed = ParseImage(port.image);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(DescriptorSerial(parsed->descriptor, kQrt1.serialElement), expected);
        // The names port00.bin to port47.bin match the glob passed to the single Python check
        // below.
        ASSERT_TRUE(WriteBytes(FilePath(QStringLiteral("port%1.bin").arg(k, 2, 10, QLatin1Char('0'))), port.image));
    }
    EXPECT_EQ(unique.size(), size_t(kPorts));
    EXPECT_EQ(loaded.bytes, original);
    EXPECT_EQ(loaded.parameterBlock, originalBlock);

    // No serial written is ever above what was stored after its write: a restart from
    // the stored value cannot hand it out again.
    for (const auto& [written, stored] : writtenAndSaved)
        EXPECT_GE(stored.toInt(), written.toInt()) << written.toStdString();
    ASSERT_FALSE(saved_.empty());
    // The last stored value is the last serial handed out.
    EXPECT_EQ(saved_.back(), QStringLiteral("000148"));

    // One Python process checks all 48 tails.
    const ToolResult crcs = CheckTailsInPython(dir_.path(), QStringLiteral("port*.bin"));
    EXPECT_EQ(crcs.exitCode, 0) << crcs.output.toStdString();
}

// ---- saving the counter ------------------------------------------------------------

TEST_F(SerialNumberTest, CounterIsSavedAfterEveryWriteThatUsedASerial)
{
    // A recovery-only run: the recovery's write uses the serial like the image write.
    const RunImage loaded = LoadRunImage(kQrt1);
    run_.image = &loaded;
    // Decimal "0009", so a gets "0010" and b gets "0011".
    BeginCounter(QStringLiteral("0009"), SerialBase::Decimal);
    auto a = NewPort(ChipFamily::FlashCard, 1);
    auto b = NewPort(ChipFamily::FlashCard, 2);
    auto c = NewPort(ChipFamily::FlashCard, 3);

    ASSERT_EQ(Build(*a, true), SerialBuildStatus::Built);
    ASSERT_EQ(Build(*b, true), SerialBuildStatus::Built);
    EXPECT_TRUE(saved_.empty()) << "nothing is stored before a write";
    {
        PortLock lock;
        EXPECT_TRUE(counter_.SaveAfterWrite(lock)); // a written
    }
    // The stored value is the newest serial handed out, not the one just written.
    EXPECT_EQ(saved_, (std::vector<QString>{QStringLiteral("0011")})) << "the last serial handed out, in its width";
    {
        PortLock lock;
        // There is nothing newer to store, so the callback is not called again.
        EXPECT_TRUE(counter_.SaveAfterWrite(lock)); // b written: already stored
    }
    EXPECT_EQ(saved_.size(), 1u);
    ASSERT_EQ(Build(*c, true), SerialBuildStatus::Built);
    {
        PortLock lock;
        EXPECT_TRUE(counter_.SaveAfterWrite(lock));
    }
    EXPECT_EQ(saved_.back(), QStringLiteral("0012"));

    // The next run starts from the stored text and hands out none of these again.
    BeginCounter(saved_.back(), SerialBase::Decimal);
    auto d = NewPort(ChipFamily::FlashCard, 4);
    ASSERT_EQ(Build(*d, true), SerialBuildStatus::Built);
    EXPECT_EQ(d->serialText, QStringLiteral("0013"));
}

TEST_F(SerialNumberTest, FailedSaveIsRetriedAtTheNextWrite)
{
    const RunImage loaded = LoadRunImage(kKv2208);
    run_.image = &loaded;
    int attempts = 0;
    std::vector<QString> stored;
    {
        PortLock lock;
        // The first save fails and later saves succeed, as when a write to the settings file fails
        // once.
        ASSERT_TRUE(counter_.Begin(lock, QStringLiteral("41"), SerialBase::Hex, [&](const QString& serial) {
            if (++attempts == 1)
                return false; // the settings file could not be written
            stored.push_back(serial);
            return true;
        }));
    }
    auto port = NewPort(ChipFamily::Bridge2208);
    // Hex "41" makes the counter hand out "42".
    ASSERT_EQ(Build(*port, true), SerialBuildStatus::Built);
    PortLock lock;
    // No save has been tried yet.
    EXPECT_FALSE(counter_.SaveFailed(lock));
    EXPECT_FALSE(counter_.SaveAfterWrite(lock));
    // The failure is remembered, and SaveFailed reports it until the next Begin.
    EXPECT_TRUE(counter_.SaveFailed(lock));
    EXPECT_TRUE(counter_.SaveAfterWrite(lock));
    // The retry stores the same "42"; the failed attempt is not recorded.
    EXPECT_EQ(stored, (std::vector<QString>{QStringLiteral("42")}));
    // The run that saw a failure claims no further port, even after a retry worked.
    EXPECT_TRUE(counter_.SaveFailed(lock));
    // Begin starts a new run and clears the failure.
    ASSERT_TRUE(counter_.Begin(lock, QStringLiteral("42"), SerialBase::Hex, [](const QString&) { return true; }));
    EXPECT_FALSE(counter_.SaveFailed(lock));
}

TEST_F(SerialNumberTest, TypedAndRandomSerialsLeaveTheCounterAlone)
{
    const RunImage loaded = LoadRunImage(kKv2208);
    run_.image = &loaded;
    run_.typedSerial = QStringLiteral("TYPED1");
    BeginCounter(QStringLiteral("0009"), SerialBase::Decimal);
    auto typed = NewPort(ChipFamily::Bridge2208, 1);
    auto random = NewPort(ChipFamily::Bridge2208, 2);
    ASSERT_EQ(Build(*typed), SerialBuildStatus::Built);
    // A GUID serial, which, like the typed one, does not come from the counter.
    ASSERT_EQ(Build(*random, false, true), SerialBuildStatus::Built);
    EXPECT_EQ(typed->serialText, QStringLiteral("TYPED1"));
    PortLock lock;
    EXPECT_TRUE(counter_.SaveAfterWrite(lock));
    // Neither build touched the counter, so there is nothing to save.
    EXPECT_TRUE(saved_.empty());
    // The counter still hands out its first serial.
    EXPECT_EQ(counter_.TakeNext(lock), QStringLiteral("0010"));
}

// ---- random serials ------------------------------------------------------------------

TEST_F(SerialNumberTest, RandomSerialsAreVersion4GuidsFromTheSystemsEntropy)
{
    const RunImage loaded = LoadRunImage(kKv2208);
    run_.image = &loaded;
    // Data3 starts with the version digit 4, Data4 with a variant digit 8-B.
    const QRegularExpression guidForm(QStringLiteral("^[0-9A-F]{12}4[0-9A-F]{3}[89AB][0-9A-F]{13}$"));

    constexpr int kSerials = 64;
    std::set<QString> serials;
    for (int i = 0; i < kSerials; ++i) {
        auto port = NewPort(ChipFamily::Bridge2208);
        ASSERT_EQ(Build(*port, false, true), SerialBuildStatus::Built);
        // 15 GUID bytes printed as 2 hex digits each.
        EXPECT_EQ(port->serialText.size(), 30);
        EXPECT_TRUE(guidForm.match(port->serialText).hasMatch()) << port->serialText.toStdString();
        const auto parsed = ParseImage(port->image);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(DescriptorSerial(parsed->descriptor, kKv2208.serialElement), port->serialText);
        // Length byte 2 + 2 × 30 = 62.
        EXPECT_EQ(parsed->descriptor[kKv2208.serialElement], 62);
        serials.insert(port->serialText);
    }
    EXPECT_EQ(serials.size(), size_t(kSerials));

    // The 16th byte of the GUID is not printed.
    platform::Guid fixed{};
    // Bytes 0xA0 to 0xAF; only the first 15 appear in the serial, and 0xAF does not.
    for (size_t i = 0; i < fixed.size(); ++i)
        fixed[i] = uint8_t(0xA0 + i);
    run_.newGuid = [fixed] { return std::optional<platform::Guid>(fixed); };
    auto port = NewPort(ChipFamily::Bridge2208);
    ASSERT_EQ(Build(*port, false, true), SerialBuildStatus::Built);
    EXPECT_EQ(port->serialText, QStringLiteral("A0A1A2A3A4A5A6A7A8A9AAABACADAE"));
}

// Going on with the port's previous serial would write one serial into two devices.
TEST_F(SerialNumberTest, NoGuidGivesNoSerialAndNoImage)
{
    const RunImage loaded = LoadRunImage(kKv2208);
    run_.image = &loaded;
    auto port = NewPort(ChipFamily::Bridge2208);
    ASSERT_EQ(Build(*port, false, true), SerialBuildStatus::Built);
    const QString earlier = port->serialText;

    // A GUID source that fails, which must make the build refuse.
    run_.newGuid = [] { return std::optional<platform::Guid>(); };
    EXPECT_EQ(Build(*port, false, true), SerialBuildStatus::NoSerial);
    EXPECT_TRUE(port->image.empty());
    // The port keeps its earlier serial text, but its image is cleared, so that serial cannot be
    // written again.
    EXPECT_EQ(port->serialText, earlier);
    EXPECT_EQ(SerialBuildErrorText(SerialBuildStatus::NoSerial), QStringLiteral("Serial Number Error"));
}

// ---- serials that fit and that do not ------------------------------------------------

struct FitCase {
    const char* name;
    // Block bytes from the serial element to the block's end.
    size_t roomAfterSerial; // descriptor block bytes from the serial element to the block's end
    int serialUnits;
    bool fits;
};

// 20 bytes hold the 2 header bytes and 9 units (2 + 18); 10 units need 22. One unit beyond
// kMaxSerialUnits is refused even with 400 bytes of room. An empty serial needs only the 2 header
// bytes.
const FitCase kFitCases[] = {
    {"FillsTheBlockExactly", 20, 9, true},
    {"OneByteBeyondTheBlock", 20, 10, false},
    {"LongestSerial", 400, kMaxSerialUnits, true},
    {"LengthByteWouldWrap", 400, kMaxSerialUnits + 1, false},
    {"EmptySerial", 2, 0, true},
};

class SerialFitTest : public SerialNumberTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(SerialFitTest, SerialMustFitTheDescriptorBlock)
{
    const FitCase& c = GetParam();
    ImageShape shape;
    // The block is sized so that exactly roomAfterSerial bytes follow the serial element.
    shape.descriptorSize = kKv2208.serialElement + c.roomAfterSerial;
    // An empty image serial lets even the 2-byte room hold the unpatched descriptor.
    shape.imageSerial = "";
    const RunImage loaded = LoadRunImage(kKv2208, shape);
    ASSERT_EQ(loaded.descriptorEnd - loaded.serialDescriptorOffset, c.roomAfterSerial);
    run_.image = &loaded;
    run_.typedSerial = QString(c.serialUnits, u'7');
    auto port = NewPort(ChipFamily::Bridge2208);
    // Stale values that a refused build must leave alone (the text) or clear (the image).
    port->serialText = QStringLiteral("OLD");
    port->image = Bytes(8, 0x11);

    const SerialBuildStatus status = Build(*port);
    if (!c.fits) {
        EXPECT_EQ(status, SerialBuildStatus::SerialOutsideBlock);
        EXPECT_TRUE(port->image.empty());
        EXPECT_EQ(port->serialText, QStringLiteral("OLD"));
        return;
    }
    ASSERT_EQ(status, SerialBuildStatus::Built);
    const auto parsed = ParseImage(port->image);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(DescriptorSerial(parsed->descriptor, kKv2208.serialElement), run_.typedSerial);
    // The patch writes inside the block and never resizes it.
    EXPECT_EQ(parsed->descriptor.size(), shape.descriptorSize);
    EXPECT_EQ(parsed->dataBlock, Bytes(32, kDataBlockFill));
}

INSTANTIATE_TEST_SUITE_P(Fits, SerialFitTest, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialNumberTest, SerialIsWrittenAsUtf16CodeUnits)
{
    const RunImage loaded = LoadRunImage(kKv2208);
    run_.image = &loaded;
    // U+0041, U+00E9 and U+20AC are one code unit each, so the descriptor is 2 + 2 × 3 = 8 bytes:
    // 08 03 41 00 e9 00 ac 20.
    run_.typedSerial = QStringLiteral("A\u00E9\u20AC");
    auto port = NewPort(ChipFamily::Bridge2208);
    ASSERT_EQ(Build(*port), SerialBuildStatus::Built);
    const QString path = FilePath(QStringLiteral("utf16.bin"));
    ASSERT_TRUE(WriteBytes(path, port->image));
    EXPECT_EQ(XxdBytes(path, loaded.serialDescriptorOffset, 8), QStringLiteral("08034100e900ac20"));
}

// ---- ports that get no image -------------------------------------------------------

// What each stop case changes in an otherwise good build.
struct StopSetup {
    // References to the fixture's own objects, so that prepare changes exactly what Build will
    // read.
    RunImage& loaded;
    SerialRunInputs& run;
    DevicePort& port;
    // Cleared by a case that needs the counter left without a Begin.
    bool beginCounter = true;
};

struct StopCase {
    const char* name;
    SerialBuildStatus status;
    bool autoIncrease;
    // A plain function pointer, so each case's lambda must not capture.
    void (*prepare)(StopSetup&);
};

// Each case changes one input of an otherwise good build. TailCutShort drops the last byte;
// TypedSerialTooLong needs 2 + 2 × 40 = 82 bytes where the block leaves 64 after the serial
// element.
const StopCase kStopCases[] = {
    {"NotIdentified", SerialBuildStatus::NotIdentified, true, [](StopSetup& s) { s.port.identified = false; }},
    {"NoImageLoaded", SerialBuildStatus::NoImage, true, [](StopSetup& s) { s.run.image = nullptr; }},
    {"EmptyImage", SerialBuildStatus::NoImage, true, [](StopSetup& s) { s.loaded.bytes.clear(); }},
    // The CRC's low byte is missing.
    {"TailCutShort", SerialBuildStatus::TailOutsideImage, true, [](StopSetup& s) { s.loaded.bytes.pop_back(); }},
    {"CounterNotBegun", SerialBuildStatus::NoSerial, true, [](StopSetup& s) { s.beginCounter = false; }},
    // 82 bytes; the block has 64 after the serial element.
    {"TypedSerialTooLong", SerialBuildStatus::SerialOutsideBlock, false,
     [](StopSetup& s) { s.run.typedSerial = QString(40, u'9'); }},
};

class SerialStopTest : public SerialNumberTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SerialStopTest, StopClearsThePortsImageAndKeepsEverythingElse)
{
    const StopCase& c = GetParam();
    // Not const, so that prepare can clear or shorten the loaded bytes.
    RunImage loaded = LoadRunImage(kQrt1);
    run_.image = &loaded;
    run_.typedSerial = QStringLiteral("X");
    auto port = NewPort(ChipFamily::FlashCard);
    StopSetup setup{loaded, run_, *port};
    c.prepare(setup);
    // The counter is begun after prepare, so CounterNotBegun can skip it.
    if (setup.beginCounter)
        BeginCounter(QStringLiteral("0009"), SerialBase::Decimal);
    // Taken after prepare, so the check covers only the build's effect on the loaded image.
    const Bytes loadedBefore = loaded.bytes;
    // What an earlier run left on the port.
    port->image = Bytes(64, 0x11);
    port->serialText = QStringLiteral("OLD");
    port->reconnectTag = 77;
    sequence_ = 5;

    // autoIncrease is per case: TypedSerialTooLong must use the typed serial, and the others use
    // the counter.
    EXPECT_EQ(Build(*port, c.autoIncrease), c.status);
    EXPECT_TRUE(port->image.empty()) << "a stale image would carry an old serial";
    EXPECT_EQ(port->serialText, QStringLiteral("OLD"));
    EXPECT_EQ(port->reconnectTag, 77);
    EXPECT_EQ(sequence_, 5);
    EXPECT_EQ(loaded.bytes, loadedBefore);
    // Every stop status has error text to show on the port.
    EXPECT_FALSE(SerialBuildErrorText(c.status).isEmpty());
    if (setup.beginCounter) {
        PortLock lock;
        // "0010" is still the first serial, so the stop took none.
        EXPECT_EQ(counter_.TakeNext(lock), QStringLiteral("0010")) << "the stop took no serial";
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, SerialStopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
