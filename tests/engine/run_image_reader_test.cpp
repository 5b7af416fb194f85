/*
 * Builds record streams byte by byte and checks what ParseRunImage and RunImageReader make of
 * them. The checks cover the chip family and parameter base chosen from keys 0x30000 and 0x30002,
 * the byte offsets the serial step overwrites, the serial text read from the descriptor block, the
 * unit and ISO flags, and the tail. StreamBuilder appends seven-byte parameter records, blocks
 * with a five-byte header, five-byte short records and the end record with an optional tail. It
 * returns each record's start offset so that tests can predict the reader's offsets. Refusal cases
 * check the status, the shared load error text, and that a failed load leaves the reader's earlier
 * image in place. File tests write the bytes through WriteImageFile or as respaced hex text, read
 * them with LoadFile, and compare the result with the Setting page's ReadImageFile and ParseImage.
 */
#include "engine/device/run_image_reader.h"

#include "image/firmware_image.h"
#include "image/image_file.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace zelpro {
namespace {

using Bytes = std::vector<uint8_t>;

// The firmware id goes into the upper bytes of every base+5 word; it matches both kSupported
// entries, so a refusal as unsupported needs another id (0x4321 below) or an empty list.
constexpr uint32_t kFwId = 0x1234;
const std::vector<FwVersionEntry> kSupported = {{0x1234, 0x02, 0}, {0x1234, 0x03, 0}};

// Composes a stream record by record and remembers where each one starts.
struct StreamBuilder {
    Bytes bytes;

    // Seven bytes: the key's top byte, then its low byte, then its middle byte, then the value
    // least significant byte first. For key 0x30075 and value 0xA1B2C3D4 that is 03 75 00 D4 C3 B2
    // A1, so value byte k sits at the returned offset + 3 + k.
    size_t Param(uint32_t key, uint32_t value)
    {
        const size_t at = bytes.size();
        bytes.push_back(uint8_t(key >> 16));
        bytes.push_back(uint8_t(key));
        bytes.push_back(uint8_t(key >> 8));
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(value >> (8 * i)));
        return at;
    }
    // The header holds the type, two zeros and the payload length minus one as a little-endian
    // 16-bit number; a 16-byte payload stores 0F 00. The payload starts at the returned offset +
    // 5, which is how the tests compute descriptor offsets.
    size_t Block(uint8_t type, const Bytes& payload)
    {
        const size_t at = bytes.size();
        const size_t n = payload.size() - 1;
        bytes.insert(bytes.end(), {type, 0x00, 0x00, uint8_t(n), uint8_t(n >> 8)});
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return at;
    }
    // Five bytes of the given type with filler 1 2 3 4 that the reader has to step over without
    // taking any of them as a parameter.
    void Short(uint8_t type) { bytes.insert(bytes.end(), {type, 1, 2, 3, 4}); }
    // Tailed: zero padding, vendor text, zeros, 0x30 and the CRC (any non-zero family gives the tail).
    void End(bool tailed) { AppendEndAndTail(tailed ? 1u : 0u, bytes); }
};

// A descriptor block of `size` bytes with VID 0x1D2C, PID 0x4B3A and the serial string
// descriptor at element `at`; bLength is 2 * chars + 2 unless `bLength` says otherwise.
Bytes DescriptorBlockOf(size_t size, size_t at, const std::string& serial,
                        std::optional<uint8_t> bLength = std::nullopt)
{
    // The 0xEE filler marks every byte not set below; bytes 8 to 11 hold VID and PID
    // little-endian. Every later write is bounded by size, so a block too short for its serial can
    // still be built for the size-rule cases.
    Bytes block(size, 0xEE);
    block[8] = 0x2C;
    block[9] = 0x1D;
    block[10] = 0x3A;
    block[11] = 0x4B;
    // For "SN0042" bLength is 2 * 6 + 2 = 14 (0x0e); 0x03 follows as the USB string descriptor
    // type, then each character as a UTF-16LE unit with a zero high byte.
    if (at < size)
        block[at] = bLength.value_or(uint8_t(2 * serial.size() + 2));
    if (at + 1 < size)
        block[at + 1] = 0x03;
    for (size_t c = 0; c < serial.size() && at + 2 + 2 * c < size; ++c) {
        block[at + 2 + 2 * c] = uint8_t(serial[c]);
        if (at + 3 + 2 * c < size)
            block[at + 3 + 2 * c] = 0x00;
    }
    return block;
}

// One row per layout gives the keys 0x30000 and 0x30002 the stream holds, the parameter base and
// serial element they should select, and the family, tailed flag and opcode the parse must report;
// in every row expectedOpcode is the low byte of version.
struct Family {
    const char* name;
    bool tailed;
    std::optional<uint32_t> familyKey; // key 0x30000
    std::optional<uint32_t> word30002;
    uint32_t base;
    size_t serialElement;
    ChipFamilyTag expectedFamily;
    uint32_t version; // base+4
    uint8_t expectedOpcode;
};

// In the tailed rows, word 0x30002 = 0x02000000 gives base 0x30075 and element 344, and 0x03000000
// gives 0x30089 and 424. The untailed row has no 0x30002 word and expects base 0x30072.
const Family kFamilies[] = {
    // Without a tail the key 0x30000 says nothing about the family.
    {"OldLayout", false, 0x22080000u, std::nullopt, 0x30072, 344, 0, 0x03AABBCC, 0xCC},
    {"Kv2208", true, std::nullopt, 0x02000000u, 0x30075, 344, kChipFamily2208, 0x0111, 0x11},
    {"Kv2208NewGeneration", true, 0u, 0x03000000u, 0x30089, 424, kChipFamily2208, 0x0122, 0x22},
    // 0x30002 after the QRT1 record leaves the base at 0x301B5.
    {"Qrt1", true, uint32_t(kChipFamilyQrt1), 0x03000000u, 0x301B5, 344, kChipFamilyQrt1, 0x0133, 0x33},
};

// Start offsets of the base+2, base+4 and descriptor records, kept so the test can predict the
// reader's patch offsets.
struct FamilyImage {
    Bytes bytes;
    size_t tagRecord = 0;
    size_t versionRecord = 0;
    size_t descriptorRecord = 0;
};

// Short records 0x04 and 0x81 put unkeyed records before and after the parameters. The tag value
// has four distinct bytes so that a wrong offset shows. The family test expects base+82 = 0x02
// alone to give one unit and no ISO. The descriptor block ends 40 bytes past the serial element.
FamilyImage ComposeFamily(const Family& f, const std::string& serial = "SN0042")
{
    FamilyImage image;
    StreamBuilder b;
    b.Short(0x04);
    if (f.familyKey)
        b.Param(0x30000, *f.familyKey);
    if (f.word30002)
        b.Param(0x30002, *f.word30002);
    image.tagRecord = b.Param(f.base + 2, 0xA1B2C3D4);
    b.Param(f.base + 3, 0x00000000);
    image.versionRecord = b.Param(f.base + 4, f.version);
    // For kFwId 0x1234 the word is 0x00123400, stored as 00 34 12 00.
    b.Param(f.base + 5, kFwId << 8);
    b.Param(f.base + 82, 0x02);
    b.Block(kRecordDataBlock, Bytes(16, 0x5A));
    image.descriptorRecord = b.Block(kRecordDescriptorBlock, DescriptorBlockOf(f.serialElement + 40, f.serialElement, serial));
    b.Short(0x81);
    b.End(f.tailed);
    image.bytes = std::move(b.bytes);
    return image;
}

class RunImageFamilyTest : public ::testing::TestWithParam<Family> {};

TEST_P(RunImageFamilyTest, GivesWhatTheRunPatchesAndWrites)
{
    const Family& f = GetParam();
    const FamilyImage composed = ComposeFamily(f);
    // ParseRunImage returns a status and, only when loaded, the image.
    const RunImageParse parse = ParseRunImage(composed.bytes, kSupported);
    ASSERT_EQ(parse.status, RunImageStatus::Loaded);
    const RunImage& image = *parse.image;

    EXPECT_EQ(image.family, f.expectedFamily);
    EXPECT_EQ(image.paramBaseKey, f.base);
    EXPECT_EQ(image.vid, 0x1D2C);
    EXPECT_EQ(image.pid, 0x4B3A);
    EXPECT_EQ(image.serialText, QStringLiteral("SN0042"));
    EXPECT_EQ(image.tailed, f.tailed);
    EXPECT_EQ(image.imageOpcode, f.expectedOpcode);
    EXPECT_EQ(image.base2Word, 0xA1B2C3D4u);
    EXPECT_EQ(image.base3Word, 0u);
    EXPECT_EQ(image.unitCount, 1);
    EXPECT_FALSE(image.isoFlag);
    // The parse keeps the stream's bytes unchanged.
    EXPECT_EQ(image.bytes, composed.bytes);

    // The offsets address the bytes the serial step overwrites.
    ASSERT_TRUE(image.reconnectTagOffset && image.firmwareVersionOffset);
    // Value bytes start 3 into a parameter record. So +5 is 0xB2, the second-highest byte of
    // 0xA1B2C3D4, and +4 is bits 8 to 15 of the version; for Kv2208 that is 0x01 of 0x0111.
    EXPECT_EQ(*image.reconnectTagOffset, composed.tagRecord + 5);
    EXPECT_EQ(image.bytes[*image.reconnectTagOffset], 0xB2);
    EXPECT_EQ(*image.firmwareVersionOffset, composed.versionRecord + 4);
    EXPECT_EQ(image.bytes[*image.firmwareVersionOffset], uint8_t(f.version >> 8));
    // The record start plus its five header bytes plus the element gives the serial descriptor;
    // descriptorEnd lies 40 bytes further, at the end of the payload.
    EXPECT_EQ(image.serialDescriptorOffset, composed.descriptorRecord + 5 + f.serialElement);
    EXPECT_EQ(image.bytes[image.serialDescriptorOffset], 2 * 6 + 2);
    EXPECT_EQ(image.descriptorEnd, composed.descriptorRecord + 5 + f.serialElement + 40);

    if (f.tailed) {
        // For a tailed stream the image end is the whole stream, and the vendor text is the eight
        // bytes that end eight bytes before the stream's end.
        EXPECT_EQ(image.imageEndSize, image.bytes.size());
        EXPECT_EQ(std::string(image.bytes.end() - 16, image.bytes.end() - 8), "TAVRIMEX");
    }
}

// Each instance is named after the row's name field.
INSTANTIATE_TEST_SUITE_P(Families, RunImageFamilyTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// Each byte becomes two lowercase hex digits and a space, so bLength 14 and type 3 at the serial
// descriptor read as "0e 03 ".
TEST(RunImageReader, TextIsThreeCharactersPerByteOfTheStream)
{
    const FamilyImage composed = ComposeFamily(kFamilies[1]);
    const RunImageParse parse = ParseRunImage(composed.bytes, kSupported);
    ASSERT_TRUE(parse.image);
    const std::string text = parse.image->Text();
    ASSERT_EQ(text.size(), 3 * composed.bytes.size());
    // Character offset of the serial descriptor is three times its byte offset.
    EXPECT_EQ(text.substr(3 * parse.image->serialDescriptorOffset, 6), "0e 03 ");
}

// Here the patched records come after the descriptor block and a short record, and the tag comes
// from base+81 because there is no base+2 record. The offsets still count every byte before them:
// 0x0A0B0C0D at +4 gives 0x0C, and 0x11223344 at +5 gives 0x22.
TEST(RunImageReader, OffsetsOfRecordsAfterTheDescriptorBlockAreTrueByteOffsets)
{
    StreamBuilder b;
    b.Param(0x30002, 0x02000000);
    b.Param(0x30075 + 5, kFwId << 8);
    b.Block(kRecordDataBlock, Bytes(3, 1));
    const size_t descriptor = b.Block(kRecordDescriptorBlock, DescriptorBlockOf(400, 344, "X"));
    b.Short(0x09);
    const size_t version = b.Param(0x30075 + 4, 0x0A0B0C0D);
    const size_t laterTag = b.Param(0x30075 + 81, 0x11223344);
    b.End(true);

    const RunImageParse parse = ParseRunImage(b.bytes, kSupported);
    ASSERT_EQ(parse.status, RunImageStatus::Loaded);
    const RunImage& image = *parse.image;
    EXPECT_EQ(image.serialDescriptorOffset, descriptor + 5 + 344);
    EXPECT_EQ(image.firmwareVersionOffset, version + 4);
    EXPECT_EQ(image.bytes[*image.firmwareVersionOffset], 0x0C);
    EXPECT_EQ(image.reconnectTagOffset, laterTag + 5);
    EXPECT_EQ(image.bytes[*image.reconnectTagOffset], 0x22);
}

// Only base+5 and the blocks are present. The optional fields stay empty rather than zero, and
// this KV2208-layout stream still loads, unlike the QRT1 streams below.
TEST(RunImageReader, AbsentRecordsLeaveTheirOffsetsUnknown)
{
    StreamBuilder b;
    b.Param(0x30002, 0x02000000);
    b.Param(0x30075 + 5, kFwId << 8);
    b.Block(kRecordDataBlock, Bytes(3, 1));
    b.Block(kRecordDescriptorBlock, DescriptorBlockOf(400, 344, "X"));
    b.End(true);

    const RunImageParse parse = ParseRunImage(b.bytes, kSupported);
    ASSERT_EQ(parse.status, RunImageStatus::Loaded);
    EXPECT_FALSE(parse.image->reconnectTagOffset);
    EXPECT_FALSE(parse.image->firmwareVersionOffset);
    EXPECT_FALSE(parse.image->imageOpcode);
    EXPECT_FALSE(parse.image->base2Word);
    EXPECT_FALSE(parse.image->base3Word);
}

// For the QRT1 family, dropping either the base+2 record or the base+4 record refuses the stream
// with MissingPatchOffsets.
TEST(RunImageReader, CardControllerImageWithoutPatchOffsetsIsRefused)
{
    for (const uint32_t missingWord : {2u, 4u}) {
        StreamBuilder b;
        b.Param(0x30000, uint32_t(kChipFamilyQrt1));
        b.Param(0x30002, 0x03000000);
        for (const uint32_t word : {2u, 4u, 5u})
            if (word != missingWord)
                b.Param(0x301B5 + word, word == 5 ? kFwId << 8 : 0x0100);
        b.Block(kRecordDataBlock, Bytes(3, 1));
        b.Block(kRecordDescriptorBlock, DescriptorBlockOf(400, 344, "X"));
        b.End(true);
        EXPECT_EQ(ParseRunImage(b.bytes, kSupported).status, RunImageStatus::MissingPatchOffsets)
            << "without word base+" << missingWord;
    }
}

struct DescriptorCase {
    const char* name;
    uint32_t word30002;
    size_t size;
    std::optional<uint8_t> bLength;
    RunImageStatus expected;
};

// The minimum block sizes are 284 bytes with 0x02000000 and 338 with 0x03000000. For "AB" at 344,
// the characters' low bytes sit at 346 and 348. So 344 + 5 bytes hold the last one and load, even
// though its zero high byte at 349 falls outside, while 344 + 4 cuts it.
const DescriptorCase kDescriptorCases[] = {
    {"Old283", 0x02000000, 283, std::nullopt, RunImageStatus::DescriptorTooSmall},
    // Passes the size rule but ends before the serial string descriptor.
    {"Old284", 0x02000000, 284, std::nullopt, RunImageStatus::SerialOutsideBlock},
    {"OldSerialFits", 0x02000000, 344 + 5, std::nullopt, RunImageStatus::Loaded},
    {"OldLastCharacterCut", 0x02000000, 344 + 4, std::nullopt, RunImageStatus::SerialOutsideBlock},
    // A bLength that announces more characters than the block holds.
    {"OldLengthBeyondBlock", 0x02000000, 400, uint8_t(0xFE), RunImageStatus::SerialOutsideBlock},
    {"NewGeneration337", 0x03000000, 337, std::nullopt, RunImageStatus::DescriptorTooSmall},
    {"NewGeneration338", 0x03000000, 338, std::nullopt, RunImageStatus::SerialOutsideBlock},
    {"NewGenerationSerialFits", 0x03000000, 424 + 5, std::nullopt, RunImageStatus::Loaded},
};

class RunImageDescriptorTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(RunImageDescriptorTest, SizeRuleAndSerialBounds)
{
    const DescriptorCase& c = GetParam();
    // The base and serial element follow the word as in kFamilies.
    const uint32_t base = c.word30002 == 0x03000000 ? 0x30089 : 0x30075;
    const size_t serialAt = c.word30002 == 0x03000000 ? 424 : 344;
    StreamBuilder b;
    b.Param(0x30002, c.word30002);
    b.Param(base + 5, kFwId << 8);
    b.Block(kRecordDataBlock, Bytes(3, 1));
    b.Block(kRecordDescriptorBlock, DescriptorBlockOf(c.size, serialAt, "AB", c.bLength));
    b.End(true);
    // LoadStream returns a status with a message and keeps a loaded image in the reader, read back
    // through image().
    RunImageReader reader;
    const RunImageLoadResult result = reader.LoadStream(b.bytes, kSupported);
    EXPECT_EQ(result.status, c.expected);
    if (c.expected == RunImageStatus::Loaded)
        EXPECT_EQ(reader.image()->serialText, QStringLiteral("AB"));
    else
        EXPECT_EQ(result.message, QStringLiteral("Load the image file Error!"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RunImageDescriptorTest, ::testing::ValuesIn(kDescriptorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunImageReader, SerialLengthFollowsBLength)
{
    // bLength 2k + 2 gives k characters; below 3 gives none.
    const struct { uint8_t bLength; const char* serial; } cases[] = {
        {2, ""}, {3, "A"}, {4, "A"}, {8, "ABC"}, {9, "ABCD"},
    };
    // The cases fit (bLength - 1) / 2 characters: 2 gives 0, 3 and 4 give 1, 8 gives 3, 9 gives 4.
    // The eight written characters leave more in the block than any of these bLength values asks
    // for.
    for (const auto& c : cases) {
        StreamBuilder b;
        b.Param(0x30002, 0x02000000);
        b.Param(0x30075 + 5, kFwId << 8);
        b.Block(kRecordDataBlock, Bytes(3, 1));
        b.Block(kRecordDescriptorBlock, DescriptorBlockOf(400, 344, "ABCDEFGH", c.bLength));
        b.End(true);
        const RunImageParse parse = ParseRunImage(b.bytes, kSupported);
        ASSERT_TRUE(parse.image) << int(c.bLength);
        EXPECT_EQ(parse.image->serialText, QString::fromLatin1(c.serial)) << int(c.bLength);
    }
}

// Each case builds its stream through a capture-less lambda, which converts to the function
// pointer.
struct RefusalCase {
    const char* name;
    Bytes (*compose)();
    RunImageStatus expected;
};

// Builds a loadable KV2208-layout stream and breaks it in one way per argument. It can add a
// second descriptor block, leave out the data block, use another firmware id, add an extra
// five-byte record of type badType, or cut 10 bytes before the end record would be added.
Bytes Valid(bool secondDescriptor, bool dataBlock, uint32_t firmwareId, uint8_t badType, bool cut)
{
    StreamBuilder b;
    b.Param(0x30002, 0x02000000);
    b.Param(0x30075 + 5, firmwareId << 8);
    if (dataBlock)
        b.Block(kRecordDataBlock, Bytes(3, 1));
    b.Block(kRecordDescriptorBlock, DescriptorBlockOf(400, 344, "X"));
    if (secondDescriptor)
        b.Block(kRecordDescriptorBlock, DescriptorBlockOf(400, 344, "Y"));
    if (badType != 0)
        b.bytes.insert(b.bytes.end(), {badType, 0, 0, 0, 0});
    if (cut) {
        b.bytes.resize(b.bytes.size() - 10); // inside the descriptor block
        return b.bytes;
    }
    b.End(true);
    return b.bytes;
}

// An empty stream, an unknown record type, a cut block or a missing end record gives BadRecords; a
// wrong number of data or descriptor blocks gives BlockCount.
const RefusalCase kRefusals[] = {
    {"Empty", [] { return Bytes{}; }, RunImageStatus::BadRecords},
    {"UnknownType", [] { return Valid(false, true, kFwId, 0x07, false); }, RunImageStatus::BadRecords},
    {"CutInsideDescriptor", [] { return Valid(false, true, kFwId, 0, true); }, RunImageStatus::BadRecords},
    {"NoEndRecord",
     [] {
         StreamBuilder b;
         b.Param(0x30002, 0x02000000);
         b.Block(kRecordDataBlock, Bytes(3, 1));
         b.Block(kRecordDescriptorBlock, DescriptorBlockOf(400, 344, "X"));
         return b.bytes;
     },
     RunImageStatus::BadRecords},
    {"TwoDescriptorBlocks", [] { return Valid(true, true, kFwId, 0, false); }, RunImageStatus::BlockCount},
    {"NoDataBlock", [] { return Valid(false, false, kFwId, 0, false); }, RunImageStatus::BlockCount},
    {"UnsupportedFirmware", [] { return Valid(false, true, 0x4321, 0, false); }, RunImageStatus::UnsupportedFirmware},
    // The stream ends right after the vendor text: no room for the CRC the serial step rewrites.
    {"TailCutAfterVendorText",
     [] {
         Bytes bytes = Valid(false, true, kFwId, 0, false);
         // Dropping the last eight bytes leaves the vendor text as the stream's last bytes.
         bytes.resize(bytes.size() - 8);
         return bytes;
     },
     RunImageStatus::BadRecords},
};

class RunImageRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal carries the same message and leaves the fresh reader without an image.
TEST_P(RunImageRefusalTest, IsRefusedWithTheLoadErrorText)
{
    const RefusalCase& c = GetParam();
    RunImageReader reader;
    const RunImageLoadResult result = reader.LoadStream(c.compose(), kSupported);
    EXPECT_EQ(result.status, c.expected);
    EXPECT_FALSE(result.loaded());
    EXPECT_EQ(result.message, QStringLiteral("Load the image file Error!"));
    EXPECT_FALSE(reader.image());
}

INSTANTIATE_TEST_SUITE_P(Refusals, RunImageRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A successful load carries an empty message.
TEST(RunImageReader, ValidImageLoadsWithoutMessage)
{
    RunImageReader reader;
    const RunImageLoadResult result = reader.LoadStream(Valid(false, true, kFwId, 0, false), kSupported);
    EXPECT_TRUE(result.loaded());
    EXPECT_TRUE(result.message.isEmpty());
}

// word82, word85 and word3 are the values of records base+82, base+85 and base+3; each record is
// left out when its value is empty.
struct UnitCase {
    const char* name;
    std::optional<uint32_t> word82, word85, word3;
    int units;
    bool iso;
};

// Value 0x01 or 0x11 in base+82 sets ISO with one unit, and 0x02 with base+85 = 0x01 gives two
// units. A base+3 word of 0x100 sets ISO and keeps one unit even with the two-unit words.
const UnitCase kUnitCases[] = {
    {"Iso", 0x01u, std::nullopt, std::nullopt, 1, true},
    {"IsoHidden", 0x11u, std::nullopt, std::nullopt, 1, true},
    {"DiskAndSecondUnit", 0x02u, 0x01u, std::nullopt, 2, false},
    {"NoUnits", std::nullopt, std::nullopt, std::nullopt, 1, false},
    // A KV2208 image whose base+3 word announces a CD-ROM unit.
    {"Kv2208CdRomWord", 0x02u, 0x01u, 0x100u, 1, true},
};

class RunImageUnitTest : public ::testing::TestWithParam<UnitCase> {};

TEST_P(RunImageUnitTest, CountsUnitsAndIso)
{
    const UnitCase& c = GetParam();
    constexpr uint32_t base = 0x30075;
    StreamBuilder b;
    b.Param(0x30002, 0x02000000);
    b.Param(base + 5, kFwId << 8);
    if (c.word3)
        b.Param(base + 3, *c.word3);
    if (c.word82)
        b.Param(base + 82, *c.word82);
    if (c.word85)
        b.Param(base + 85, *c.word85);
    b.Param(base + 86, 0xCAFE);
    b.Block(kRecordDataBlock, Bytes(3, 1));
    b.Block(kRecordDescriptorBlock, DescriptorBlockOf(400, 344, "X"));
    b.End(true);
    const RunImageParse parse = ParseRunImage(b.bytes, kSupported);
    ASSERT_TRUE(parse.image);
    EXPECT_EQ(parse.image->unitCount, c.units);
    EXPECT_EQ(parse.image->isoFlag, c.iso);
    // The expected block lists base+82, two fields this stream never sets (expected 0), base+85
    // and base+86. Absent words read 0 for base+82 and 0xFF for base+85.
    const RunParameterBlock expectedBlock = {c.word82.value_or(0), 0, 0, c.word85.value_or(0xFF), 0xCAFE};
    EXPECT_EQ(parse.image->parameterBlock, expectedBlock);
}

INSTANTIATE_TEST_SUITE_P(Units, RunImageUnitTest, ::testing::ValuesIn(kUnitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunImageReader, TailedImageOfUnknownFamilyKeyIs2208AndEndRoundsToTheTail)
{
    // S = 1000 through the end record gives E = 1024; S = 1010 gives E = 2048.
    for (const auto& [through, end] : {std::pair<size_t, size_t>{1000, 1024}, {1010, 2048}}) {
        StreamBuilder b;
        b.Param(0x30002, 0x02000000);
        b.Param(0x30075 + 5, kFwId << 8);
        b.Block(kRecordDescriptorBlock, DescriptorBlockOf(400, 344, "X"));
        // The stream so far, five header bytes, dataSize payload bytes and one end-record byte add
        // up to `through`, so the end record's byte lands at offset through - 1.
        const size_t dataSize = through - 1 - b.bytes.size() - 5;
        b.Block(kRecordDataBlock, Bytes(dataSize, 0));
        b.End(true);
        // With S = 1000, 24 bytes remain below 1024. With S = 1010, only 14 remain, fewer than the
        // 16 that the vendor text and the bytes after it take at the end, so the stream runs to
        // 2048.
        ASSERT_EQ(b.bytes.size(), end);
        const RunImageParse parse = ParseRunImage(b.bytes, kSupported);
        ASSERT_TRUE(parse.image);
        EXPECT_EQ(parse.image->imageEndSize, end);
        EXPECT_TRUE(parse.image->tailed);
        EXPECT_EQ(parse.image->family, kChipFamily2208);
    }
}

TEST(RunImageReader, FailedLoadKeepsThePreviousImage)
{
    RunImageReader reader;
    // The first load is QRT1 with serial FIRST at base 0x301B5; the checks below compare the
    // stored image with it after both failures.
    const FamilyImage first = ComposeFamily(kFamilies[3], "FIRST");
    ASSERT_TRUE(reader.LoadStream(first.bytes, kSupported).loaded());

    // Refused only at the end record, after the walk has met a new serial and new words.
    FamilyImage refused = ComposeFamily(kFamilies[1], "OTHER");
    // An empty supported list refuses every firmware id, and only once the walk reaches the end
    // record.
    const std::vector<FwVersionEntry> none;
    EXPECT_EQ(reader.LoadStream(refused.bytes, none).status, RunImageStatus::UnsupportedFirmware);
    EXPECT_EQ(reader.LoadFile(QStringLiteral("/nonexistent/run.img"), kSupported).status, RunImageStatus::ReadFailed);

    ASSERT_TRUE(reader.image());
    EXPECT_EQ(reader.image()->bytes, first.bytes);
    EXPECT_EQ(reader.image()->serialText, QStringLiteral("FIRST"));
    EXPECT_EQ(reader.image()->family, kChipFamilyQrt1);
    EXPECT_EQ(reader.image()->paramBaseKey, 0x301B5u);
    EXPECT_EQ(reader.image()->reconnectTagOffset, first.tagRecord + 5);
}

TEST(RunImageReader, ReadsBothFileForms)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const FamilyImage composed = ComposeFamily(kFamilies[2]);
    // Each name is written with WriteImageFile and read back with LoadFile; the stream must come
    // back byte for byte whatever the extension or its case.
    for (const char* name : {"run.bin", "run.img", "run.BIN"}) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QString error;
        ASSERT_TRUE(WriteImageFile(path, composed.bytes, &error)) << error.toStdString();
        RunImageReader reader;
        EXPECT_TRUE(reader.LoadFile(path, kSupported).loaded()) << name;
        ASSERT_TRUE(reader.image()) << name;
        EXPECT_EQ(reader.image()->bytes, composed.bytes) << name;
    }
}

// A text image read for production takes its digits two at a time, however the
// text is spaced or wrapped; a digit left over or another character refuses it.
// The Setting page reads the same files as blank-separated tokens.
struct SpacingCase {
    const char* name;
    std::string (*respace)(const std::string& text); // from the text form as saved
    // loads is the production reader's verdict; settingPageLoads is that of ReadImageFile followed
    // by ParseImage.
    bool loads;
    bool settingPageLoads;
};

std::string WithoutBlanks(const std::string& text)
{
    // Drops spaces, CR and LF but keeps tabs, so the tab-separated case still has separators.
    std::string out;
    for (const char c : text)
        if (c != ' ' && c != '\r' && c != '\n')
            out += c;
    return out;
}

// Run-together, upper-case, tab-separated or eight-digit lines load for production but not for the
// token reader. One extra digit is the reverse: production refuses the odd digit while the tokens
// still parse. A non-hex digit is refused by both.
const SpacingCase kSpacings[] = {
    {"AsSaved", [](const std::string& text) { return text; }, true, true},
    {"RunTogether", WithoutBlanks, true, false},
    {"UpperCaseOneLine",
     [](const std::string& text) {
         std::string out = WithoutBlanks(text);
         for (char& c : out)
             c = char(std::toupper(static_cast<unsigned char>(c)));
         return out + "\n";
     },
     true, false},
    {"EveryDigitApart",
     [](const std::string& text) {
         std::string out;
         for (const char c : WithoutBlanks(text))
             out += std::string(1, c) + "\t";
         return out;
     },
     true, false},
    {"FourBytesAGroup",
     [](const std::string& text) {
         const std::string digits = WithoutBlanks(text);
         std::string out;
         for (size_t at = 0; at < digits.size(); at += 8)
             out += digits.substr(at, 8) + "\r\n";
         return out;
     },
     true, false},
    {"DigitLeftOver", [](const std::string& text) { return text + "0"; }, false, true},
    {"NotAHexDigit",
     [](const std::string& text) {
         std::string out = text;
         // The saved text begins with short record 0x04, so index 1 is the second digit of its
         // type.
         out[1] = 'g'; // in the first record's type
         return out;
     },
     false, false},
};

class RunImageSpacingTest : public ::testing::TestWithParam<SpacingCase> {};

TEST_P(RunImageSpacingTest, TextIsReadAsDigitPairs)
{
    const SpacingCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const FamilyImage composed = ComposeFamily(kFamilies[2]);
    const QString path = dir.filePath(QStringLiteral("run.img"));
    // Respaces the text form ImageStreamToText gives and stores it raw, bypassing WriteImageFile.
    const std::string text = c.respace(ImageStreamToText(composed.bytes));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(text.data(), qint64(text.size())), qint64(text.size()));
    }
    RunImageReader reader;
    const RunImageLoadResult result = reader.LoadFile(path, kSupported);
    EXPECT_EQ(result.loaded(), c.loads);
    if (c.loads) {
        ASSERT_TRUE(reader.image());
        EXPECT_EQ(reader.image()->bytes, composed.bytes);
    } else {
        // Text that cannot be read as digit pairs is refused as BadRecords with the load error
        // text and no image.
        EXPECT_EQ(result.status, RunImageStatus::BadRecords);
        EXPECT_EQ(result.message, QStringLiteral("Load the image file Error!"));
        EXPECT_FALSE(reader.image());
    }
    // The Setting page's reader is not changed by this.
    const std::optional<Bytes> tokens = ReadImageFile(path, nullptr);
    // ReadImageFile must return tokens for every respacing; only ParseImage tells the cases apart.
    ASSERT_TRUE(tokens);
    EXPECT_EQ(ParseImage(*tokens).has_value(), c.settingPageLoads);
}

INSTANTIATE_TEST_SUITE_P(Spacings, RunImageSpacingTest, ::testing::ValuesIn(kSpacings),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace zelpro
