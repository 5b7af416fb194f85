/*
 * Checks ImageDocument end to end, working on files in a temporary folder. A load reads a ".bin"
 * file as raw bytes and any other name as hex text. It applies the chip family, which sets the
 * global g_ParamBaseKey, the firmware version and the new-generation flag, and then checks the
 * firmware against the supported list. A save writes the stored image back. Fixtures are composed
 * record by record in the writer's own order, so that a load and a save give the same bytes back;
 * the round trips are checked with the external cmp and xxd tools rather than with the code under
 * test. The fixture resets g_ParamBaseKey before each test, because every load changes it.
 */
#include "image/image_document.h"

#include "util/crc16.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zelpro {
namespace {

// ---- Fixture images, composed record by record as hex text ----------------------

std::string Hex(const std::vector<uint8_t>& bytes)
{
    // Each byte becomes two lower-case digits and a space; group holds those three characters and
    // the NUL that snprintf writes.
    std::string text;
    char group[4];
    for (uint8_t b : bytes) {
        std::snprintf(group, sizeof group, "%02x ", b);
        text += group;
    }
    return text;
}

std::vector<uint8_t> Bytes(const std::string& hexText)
{
    // The stream reads hex tokens separated by blanks and stops at the first token that is not
    // hex; a value wider than a byte keeps only its low byte.
    std::istringstream in(hexText);
    std::vector<uint8_t> bytes;
    unsigned value = 0;
    while (in >> std::hex >> value)
        bytes.push_back(uint8_t(value));
    return bytes;
}

// Writes the low count bytes, least significant first: Le(0x1234, 2) gives 34 12.
std::vector<uint8_t> Le(uint32_t value, int count)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i)
        bytes.push_back(uint8_t(value >> (8 * i)));
    return bytes;
}

std::string ParamRecord(uint32_t key, uint32_t value)
{
    // Only the key's low 16 bits are written, since the type byte 0x03 supplies the rest: key
    // 0x30005 gives 03 05 00.
    std::vector<uint8_t> bytes = {0x03};
    for (auto part : {Le(key & 0xFFFF, 2), Le(value, 4)})
        bytes.insert(bytes.end(), part.begin(), part.end());
    return Hex(bytes);
}

std::string ShortRecord(uint8_t type, uint16_t address, uint16_t value)
{
    std::vector<uint8_t> bytes = {type};
    for (auto part : {Le(address, 2), Le(value, 2)})
        bytes.insert(bytes.end(), part.begin(), part.end());
    return Hex(bytes);
}

std::string LongRecord(uint8_t type, uint16_t address, uint32_t value)
{
    std::vector<uint8_t> bytes = {type};
    for (auto part : {Le(address, 2), Le(value, 4)})
        bytes.insert(bytes.end(), part.begin(), part.end());
    return Hex(bytes);
}

std::string KeylessRecord(uint32_t value)
{
    std::vector<uint8_t> bytes = {0x81};
    auto part = Le(value, 4);
    bytes.insert(bytes.end(), part.begin(), part.end());
    return Hex(bytes);
}

std::string BlockRecord(uint8_t type, uint8_t h1, uint8_t h2, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> bytes = {type, h1, h2};
    // The length field is the payload size minus one, so a four-byte payload gives 03 00; an empty
    // payload would wrap, and none is passed.
    auto length = Le(uint32_t(payload.size() - 1), 2);
    bytes.insert(bytes.end(), length.begin(), length.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return Hex(bytes);
}

// Records through the end record, then for a tailed image zero padding to whole
// kilobytes (at least 16 bytes left), "TAVRIMEX", five zeros, 0x30 and the CRC.
std::string WithEnd(const std::string& records, bool tailed)
{
    std::vector<uint8_t> bytes = Bytes(records + "80 ");
    if (!tailed)
        return Hex(bytes);
    // Rounds up to a whole kilobyte, adding one more when fewer than 16 bytes would be left for
    // the tail. A 1000-byte stream pads to 1008, while 1010 bytes would leave only 14, so it goes
    // to 2048.
    size_t end = (bytes.size() + 1023) / 1024 * 1024;
    if (end - bytes.size() < 16)
        end += 1024;
    bytes.resize(end - 16, 0);
    for (char c : std::string("TAVRIMEX"))
        bytes.push_back(uint8_t(c));
    bytes.insert(bytes.end(), {0, 0, 0, 0, 0, 0x30});
    // The CRC covers everything before it, the padding and vendor text included, and is stored
    // high byte first.
    const uint16_t crc = CalcCrc16(bytes.data(), bytes.size());
    bytes.insert(bytes.end(), {uint8_t(crc >> 8), uint8_t(crc)});
    return Hex(bytes);
}

constexpr uint32_t kUnknownFamily = 0x12345678;

// An image in the order the writer gives it, so that a load and a save give the same
// bytes back: opaque records, parameters by key, data block, descriptor block, records
// after the data block, end (and tail for a non-zero family). The block header bytes
// are those the writer uses for the family.
std::string CanonicalImage(uint32_t chipFamily, ParameterMap params)
{
    // The family key is written for every family except 0 and 2208; a 2208 image is recognised
    // from its tail alone.
    if (chipFamily != 0 && chipFamily != uint32_t(kChipFamily2208))
        params[ParamKeyChipFamily] = chipFamily;
    const bool qrt1 = chipFamily == uint32_t(kChipFamilyQrt1);
    const bool kv2208 = chipFamily == uint32_t(kChipFamily2208);

    std::string text = ShortRecord(0x00, 0x1234, 0xBEEF) + LongRecord(0x01, 0x0010, 0x11223344);
    for (const auto& [key, value] : params)
        text += ParamRecord(key, value);
    // Header bytes as the writer chooses them: Qrt1 uses 00 20 and 43 01, the 2208 family uses 00
    // 00 and 03 00, and every other family uses 00 00.
    text += BlockRecord(0x12, 0x00, qrt1 ? 0x20 : 0x00, {0xDE, 0xAD, 0xBE, 0xEF});
    text += BlockRecord(0x13, qrt1 ? 0x43 : kv2208 ? 0x03 : 0x00, qrt1 ? 0x01 : 0x00, {0x12, 0x01, 0x00, 0x02});
    text += KeylessRecord(0xCAFEF00D) + ShortRecord(0x09, 0x0042, 0x0007);
    return WithEnd(text, chipFamily != 0);
}

// A firmware id of 0x12 in bits 8 to 23 of word 5; the other bits are not compared.
constexpr uint32_t kWord5 = 0xAB001200;
constexpr uint32_t kFwId = 0x12;

// The words a load reads at a base: version word (when given), word 5, the LED words.
ParameterMap LoaderWords(uint32_t base, std::optional<std::pair<uint32_t, uint32_t>> version)
{
    // Word 5 gives the firmware id; the words at base + 16, 17, 20 and 21 fill the LED word table.
    ParameterMap params = {{base + 5, kWord5},
                           {base + 16, 0x12010104},
                           {base + 17, 0x40},
                           {base + 20, 0x24080208},
                           {base + 21, 0x4000}};
    if (version)
        params[version->first] = version->second;
    return params;
}

std::string Kv2208Image(uint32_t version, uint32_t base)
{
    // The caller gives the base, so a test can put the words where the version leads the load to
    // look, or deliberately somewhere else.
    return CanonicalImage(uint32_t(kChipFamily2208), LoaderWords(base, {{kParamKeyVersion, version}}));
}

std::string OldImage(uint32_t version)
{
    return CanonicalImage(0, LoaderWords(kParamBaseKeyOld, {{kParamKeyOldVersion, version}}));
}

std::string Qrt1Image(uint32_t version)
{
    return CanonicalImage(uint32_t(kChipFamilyQrt1), LoaderWords(kParamBaseKeyQrt1, {{kParamKeyVersion, version}}));
}

// A tailed image of a family the tool does not know: the three-part version of the
// old layout in 0x30076, the checked version in 0x30002.
std::string UnknownFamilyImage(uint32_t checkedVersion, uint32_t oldVersion)
{
    ParameterMap params = LoaderWords(kParamBaseKeyOld, {{kParamKeyOldVersion, oldVersion}});
    params[kParamKeyVersion] = checkedVersion;
    return CanonicalImage(kUnknownFamily, params);
}

std::vector<FwVersionEntry> Supports(int32_t major)
{
    // One entry with the fixture's firmware id and the given major; the third field is 0.
    return {{int32_t(kFwId), major, 0}};
}

// ---- Test fixture ------------------------------------------------------------------

class ImageDocumentTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        // g_ParamBaseKey is global and every load changes it, so it is reset to keep the tests
        // independent of their order.
        g_ParamBaseKey = kParamBaseKeyOld;
    }

    QString Path(const char* name) const { return dir_.filePath(QString::fromUtf8(name)); }

    // Writes a fixture in the form the name selects: bytes for ".bin", the text as it is otherwise.
    QString WriteImage(const char* name, const std::string& hexText) const
    {
        const QString path = Path(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // Raw bytes for ".bin", and the hex text unchanged for any other name, so one fixture text
        // can be loaded in both forms.
        if (QString::fromUtf8(name).endsWith(QStringLiteral(".bin"))) {
            const std::vector<uint8_t> bytes = Bytes(hexText);
            file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        } else {
            file.write(hexText.data(), qint64(hexText.size()));
        }
        return path;
    }

    ImageLoadResult Load(const char* name, const std::string& hexText, const std::vector<FwVersionEntry>& fw)
    {
        return doc_.LoadImageFile(WriteImage(name, hexText), fw);
    }

    static int Run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.start(program, arguments);
        // A start failure or a crash returns -1, so a failure is never mistaken for cmp's exit
        // code 0, which means the files are equal; -1 waits with no timeout.
        if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }

    QTemporaryDir dir_;
    ImageDocument doc_;
};

// ---- Families ------------------------------------------------------------------------

struct FamilyCase {
    const char* name;
    std::string image;
    int32_t major; // the supported entry that accepts it
    uint32_t base;
    int newGeneration; // after a load that follows a newer-generation KV2208 image
    const char* fwName;
    const char* fwVersion;
    // The document's version member. A four-part version keeps the whole word, while the old
    // layout drops the low byte and keeps the sign: 0x01020304 gives 0x010203, and 0xFF020304
    // gives 0xFFFF0203.
    int32_t firmwareVersion;
    ChipPage page;
};

class ImageFamilyTest : public ImageDocumentTest, public testing::WithParamInterface<FamilyCase> {};

TEST_P(ImageFamilyTest, LoadAppliesTheFamilyTable)
{
    const FamilyCase& c = GetParam();
    // A newer-generation image first, so that the flag shows whether a load sets it.
    ASSERT_TRUE(Load("first.img", Kv2208Image(0x03000000, kParamBaseKey2208NewGeneration), Supports(3)).loaded());
    ASSERT_EQ(doc_.newGeneration(), 1);

    const ImageLoadResult result = Load("image.img", c.image, Supports(c.major));
    ASSERT_EQ(result.status, ImageLoadStatus::Loaded) << result.message.toStdString();
    EXPECT_TRUE(result.message.isEmpty());
    EXPECT_TRUE(doc_.isLoaded());
    EXPECT_EQ(g_ParamBaseKey, c.base);
    EXPECT_EQ(doc_.newGeneration(), c.newGeneration);
    EXPECT_EQ(result.fwName, QString::fromLatin1(c.fwName));
    EXPECT_EQ(result.fwVersion, QString::fromLatin1(c.fwVersion));
    EXPECT_EQ(doc_.firmwareVersion(), c.firmwareVersion);
    EXPECT_EQ(result.chipPage, c.page);
}

// The Major133 case shows the version text reading the top byte as signed (-123) while the check
// compares it as unsigned (133). The unknown tailed family shows the three-part version from
// 0x30076 in the text, while major 7 from 0x30002 passes the check.
INSTANTIATE_TEST_SUITE_P(
    Families, ImageFamilyTest,
    testing::Values(
        FamilyCase{"Kv2208Major3", Kv2208Image(0x03000000, kParamBaseKey2208NewGeneration), 3,
                   kParamBaseKey2208NewGeneration, 1, "VX-Linker", "3.0.0.0", 0x03000000, ChipPage::Page2208},
        FamilyCase{"Kv2208Major2", Kv2208Image(0x02FFFFFF, kParamBaseKey2208), 2, kParamBaseKey2208, 0,
                   "VX-Linker", "2.255.255.255", 0x02FFFFFF, ChipPage::Page2208},
        FamilyCase{"Kv2208Major133", Kv2208Image(0x85000000, kParamBaseKey2208), 133, kParamBaseKey2208, 0,
                   "VX-Linker", "-123.0.0.0", int32_t(0x85000000), ChipPage::Page2208},
        FamilyCase{"OldLayout", OldImage(0x01020304), 1, kParamBaseKeyOld, 0, "VX-Linker", "1.2.3", 0x010203,
                   ChipPage::Page2208},
        FamilyCase{"OldLayoutNegative", OldImage(0xFF020304), 255, kParamBaseKeyOld, 0, "VX-Linker", "-1.2.3",
                   int32_t(0xFFFF0203), ChipPage::Page2208},
        FamilyCase{"Qrt1KeepsTheFlag", Qrt1Image(0x01020304), 1, kParamBaseKeyQrt1, 1, "VX-Dispatcher", "1.2.3.4",
                   0x01020304, ChipPage::Page2301},
        FamilyCase{"UnknownTailedFamily", UnknownFamilyImage(0x07000000, 0x01020304), 7, kParamBaseKeyOld, 0,
                   "VX-Linker", "1.2.3", 0x010203, ChipPage::Page2208}),
    [](const testing::TestParamInfo<FamilyCase>& info) { return std::string(info.param.name); });

// ---- Supported-firmware check ----------------------------------------------------------

struct CheckCase {
    const char* name;
    std::string image;
    std::vector<FwVersionEntry> fwVersions;
    bool accepted;
};

class SupportedFirmwareTest : public ImageDocumentTest, public testing::WithParamInterface<CheckCase> {};

TEST_P(SupportedFirmwareTest, ComparesMajorAndFirmwareId)
{
    // A load is accepted only when one entry's id equals bits 8 to 23 of word 5 at the base and
    // its major equals the version's top byte.
    const CheckCase& c = GetParam();
    const ImageLoadResult result = Load("image.img", c.image, c.fwVersions);
    EXPECT_EQ(result.loaded(), c.accepted);
    EXPECT_EQ(doc_.isLoaded(), c.accepted);
}

// IdAmongOthers passes with a third field of 5, so that field is not part of the check.
INSTANTIATE_TEST_SUITE_P(
    Check, SupportedFirmwareTest,
    testing::Values(
        CheckCase{"OldLayoutMajor", OldImage(0x01020304), Supports(1), true},
        CheckCase{"OldLayoutOtherMajor", OldImage(0x01020304), Supports(2), false},
        // The id is bits 8 to 23 of word 5, not its low bits.
        CheckCase{"IdFromBits8To23", OldImage(0x01020304), {{0x1200, 1, 0}}, false},
        CheckCase{"IdAmongOthers", OldImage(0x01020304), {{0x99, 1, 0}, {int32_t(kFwId), 1, 5}}, true},
        CheckCase{"EmptyList", OldImage(0x01020304), {}, false},
        // Word 5 is read at the base the version selected.
        CheckCase{"NewerGenerationBase", Kv2208Image(0x03000000, kParamBaseKey2208NewGeneration), Supports(3), true},
        CheckCase{"NewerGenerationWrongBase", Kv2208Image(0x03000000, kParamBaseKey2208), Supports(3), false},
        CheckCase{"MajorIsUnsignedTopByte", Kv2208Image(0x85000000, kParamBaseKey2208), Supports(133), true},
        // A tailed image of an unknown family is checked on 0x30002, not on 0x30076.
        CheckCase{"UnknownFamilyChecks30002", UnknownFamilyImage(0x07000000, 0x01020304), Supports(7), true},
        CheckCase{"UnknownFamilyNot30076", UnknownFamilyImage(0x07000000, 0x01020304), Supports(1), false}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST_F(ImageDocumentTest, AbsentVersionKeyIsAddedAndSaved)
{
    const std::string image =
        CanonicalImage(uint32_t(kChipFamily2208), LoaderWords(kParamBaseKey2208, std::nullopt));
    const ImageLoadResult result = Load("image.img", image, Supports(0));
    ASSERT_TRUE(result.loaded());
    EXPECT_EQ(result.fwVersion, QStringLiteral("0.0.0.0"));
    ASSERT_EQ(doc_.image().parameters.count(kParamKeyVersion), 1u);
    EXPECT_EQ(doc_.image().parameters.at(kParamKeyVersion), 0u);

    ASSERT_TRUE(doc_.SaveImageFile(Path("saved.bin")).saved());
    ParameterMap withKey = LoaderWords(kParamBaseKey2208, {{kParamKeyVersion, 0}});
    WriteImage("expected.bin", CanonicalImage(uint32_t(kChipFamily2208), withKey));
    EXPECT_EQ(Run(QStringLiteral("cmp"), {Path("saved.bin"), Path("expected.bin")}), 0);
}

// ---- Load failures ---------------------------------------------------------------------

struct BadFileCase {
    const char* name;
    const char* fileName;
    std::optional<std::string> content; // nothing: no such file
    ImageLoadStatus status;
};

class BadImageFileTest : public ImageDocumentTest, public testing::WithParamInterface<BadFileCase> {};

// The current image stays whole; only the loaded flag drops, so a save asks for a load.
TEST_P(BadImageFileTest, KeepsThePreviousImage)
{
    const BadFileCase& c = GetParam();
    // A newer-generation image is loaded first, so the base key, version and flag it set can be
    // checked after the failed load.
    ASSERT_TRUE(Load("good.img", Kv2208Image(0x03000000, kParamBaseKey2208NewGeneration), Supports(3)).loaded());
    const FirmwareImage before = doc_.image();
    const int32_t versionBefore = doc_.firmwareVersion();

    // With no content the file is never written, which gives the missing-file case.
    const QString path = c.content ? WriteImage(c.fileName, *c.content) : Path(c.fileName);
    const ImageLoadResult result = doc_.LoadImageFile(path, Supports(3));

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, QStringLiteral("Load the image file Error!"));
    EXPECT_FALSE(result.fwName.has_value());
    EXPECT_FALSE(result.fwVersion.has_value());
    EXPECT_FALSE(doc_.isLoaded());
    EXPECT_TRUE(doc_.image() == before);
    EXPECT_EQ(g_ParamBaseKey, kParamBaseKey2208NewGeneration);
    EXPECT_EQ(doc_.firmwareVersion(), versionBefore);
    EXPECT_EQ(doc_.newGeneration(), 1);

    const ImageSaveResult save = doc_.SaveImageFile(Path("out.img"));
    EXPECT_EQ(save.status, ImageSaveStatus::NotLoaded);
    EXPECT_FALSE(QFile::exists(Path("out.img")));
}

// NotHex stops the token reader, and BlockLongerThanFile asks for a 256-byte payload (0x00FF plus
// one) that the file does not hold.
INSTANTIATE_TEST_SUITE_P(
    Files, BadImageFileTest,
    testing::Values(
        BadFileCase{"Missing", "missing.img", std::nullopt, ImageLoadStatus::ReadFailed},
        BadFileCase{"EmptyText", "empty.img", std::string(), ImageLoadStatus::ParseFailed},
        BadFileCase{"EmptyBinary", "empty.bin", std::string(), ImageLoadStatus::ParseFailed},
        // Each of these reads a parameter before it fails, which a parse in place would keep.
        BadFileCase{"UnknownType", "type06.img", ParamRecord(0x30005, 1) + "06 00 00 00 00 80 ",
                    ImageLoadStatus::ParseFailed},
        BadFileCase{"RecordCutShort", "short.img", ParamRecord(0x30005, 1) + "03 02 00 01",
                    ImageLoadStatus::ParseFailed},
        BadFileCase{"NoEndRecord", "noend.bin", ParamRecord(0x30005, 1) + ShortRecord(0x04, 1, 2),
                    ImageLoadStatus::ParseFailed},
        BadFileCase{"BlockLongerThanFile", "block.img", ParamRecord(0x30005, 1) + "12 00 00 ff 00 01 02 03 80 ",
                    ImageLoadStatus::ParseFailed},
        BadFileCase{"NotHex", "nothex.img", ParamRecord(0x30005, 1) + "zz 80 ", ImageLoadStatus::ParseFailed}),
    [](const testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

// The family is applied before the check: a refused image stays in the document with
// its base key, version and flag, but is not loaded.
TEST_F(ImageDocumentTest, RefusedFirmwareKeepsTheNewImageButNotLoaded)
{
    // The old-layout image is loaded first, so the refused load can be seen to replace its base
    // key, version and flag.
    ASSERT_TRUE(Load("old.img", OldImage(0x01020304), Supports(1)).loaded());

    const std::string refused = Kv2208Image(0x03000000, kParamBaseKey2208NewGeneration);
    // Supports(9) refuses major 3. The result still names the firmware but gives no version text.
    const ImageLoadResult result = Load("refused.img", refused, Supports(9));
    EXPECT_EQ(result.status, ImageLoadStatus::UnsupportedFirmware);
    EXPECT_EQ(result.message, QStringLiteral("Do not support this version of firmware!"));
    EXPECT_EQ(result.fwName, QStringLiteral("VX-Linker"));
    EXPECT_FALSE(result.fwVersion.has_value());
    EXPECT_FALSE(doc_.isLoaded());
    EXPECT_EQ(g_ParamBaseKey, kParamBaseKey2208NewGeneration);
    EXPECT_EQ(doc_.firmwareVersion(), 0x03000000);
    EXPECT_EQ(doc_.newGeneration(), 1);
    EXPECT_EQ(doc_.image().chipFamily, uint32_t(kChipFamily2208));

    const ImageSaveResult save = doc_.SaveImageFile(Path("out.img"));
    EXPECT_EQ(save.status, ImageSaveStatus::NotLoaded);
    EXPECT_EQ(save.message, QStringLiteral("Please load an image file first."));
    EXPECT_FALSE(QFile::exists(Path("out.img")));
}

TEST_F(ImageDocumentTest, QrtImageIsRefusedWithTheDispatcherName)
{
    // The major is 1 while the list allows only 2; the refusal reports the Qrt1 family's firmware
    // name.
    const ImageLoadResult result = Load("card.img", Qrt1Image(0x01020304), Supports(2));
    EXPECT_EQ(result.status, ImageLoadStatus::UnsupportedFirmware);
    EXPECT_EQ(result.fwName, QStringLiteral("VX-Dispatcher"));
}

TEST_F(ImageDocumentTest, SaveBeforeAnyLoadAsksForOne)
{
    const ImageSaveResult save = doc_.SaveImageFile(Path("out.bin"));
    EXPECT_EQ(save.status, ImageSaveStatus::NotLoaded);
    EXPECT_EQ(save.message, QStringLiteral("Please load an image file first."));
    EXPECT_FALSE(QFile::exists(Path("out.bin")));
}

// ---- LED words -------------------------------------------------------------------------

TEST_F(ImageDocumentTest, LedWordsComeFromWords16And20WithoutTheUsedBits)
{
    // In words 16 and 20 the load clears bits 25 to 27 (mask 0x0E000000): 0xFFFFFFFF becomes
    // 0xF1FFFFFF and 0x0E000001 becomes 0x00000001. Words 17 and 21 are copied unchanged.
    ParameterMap params = LoaderWords(kParamBaseKey2208, {{kParamKeyVersion, 0x02000000}});
    params[kParamBaseKey2208 + 16] = 0xFFFFFFFF;
    params[kParamBaseKey2208 + 17] = 0x12345678;
    params[kParamBaseKey2208 + 20] = 0x0E000001;
    params[kParamBaseKey2208 + 21] = 0x00000005;
    // The preset values are overwritten, and the last two entries of each row become 0.
    doc_.diskAccessLedWords() = {{{1, 2, 3, 4}, {5, 6, 7, 8}}};

    ASSERT_TRUE(Load("led.img", CanonicalImage(uint32_t(kChipFamily2208), params), Supports(2)).loaded());
    const DiskAccessLedWords expected = {{{0xF1FFFFFF, 0x12345678, 0, 0}, {0x00000001, 5, 0, 0}}};
    EXPECT_EQ(doc_.diskAccessLedWords(), expected);

    // A preset written into the words is picked up by a later refill.
    doc_.image().Param(kParamBaseKey2208 + 16) = 0x12010104;
    doc_.image().Param(kParamBaseKey2208 + 21) = 0x4040;
    doc_.LoadLedWords();
    const DiskAccessLedWords refilled = {{{0x10010104, 0x12345678, 0, 0}, {0x00000001, 0x4040, 0, 0}}};
    EXPECT_EQ(doc_.diskAccessLedWords(), refilled);
}

// ---- Saving ----------------------------------------------------------------------------

struct RoundTripCase {
    const char* name;
    std::string image;
    int32_t major;
    const char* loadName;
    const char* savedVersion; // FW Version after the save
    int32_t savedFirmwareVersion;
};

class ImageRoundTripTest : public ImageDocumentTest, public testing::WithParamInterface<RoundTripCase> {};

// A canonical image loads and saves to the same bytes: raw in ".bin", as hex text
// otherwise. Checked with cmp and xxd, not with our own reader.
TEST_P(ImageRoundTripTest, SavesTheSameBytesInBothForms)
{
    const RoundTripCase& c = GetParam();
    // The raw reference file is written before the load, whichever form the load reads.
    const QString original = WriteImage("original.bin", c.image);
    ASSERT_TRUE(Load(c.loadName, c.image, Supports(c.major)).loaded());

    const ImageSaveResult bin = doc_.SaveImageFile(Path("saved.bin"));
    ASSERT_TRUE(bin.saved()) << bin.message.toStdString();
    EXPECT_TRUE(bin.message.isEmpty());
    // The save computes the version text and member again from the stored image, not from the
    // load.
    EXPECT_EQ(bin.fwVersion, QString::fromLatin1(c.savedVersion));
    EXPECT_EQ(doc_.firmwareVersion(), c.savedFirmwareVersion);
    EXPECT_EQ(Run(QStringLiteral("cmp"), {original, Path("saved.bin")}), 0);

    const ImageSaveResult img = doc_.SaveImageFile(Path("saved.img"));
    ASSERT_TRUE(img.saved()) << img.message.toStdString();
    // xxd -r -p turns the saved hex text back into bytes, so the text form is checked against the
    // same raw reference.
    ASSERT_EQ(Run(QStringLiteral("xxd"), {QStringLiteral("-r"), QStringLiteral("-p"), Path("saved.img"),
                                          Path("from-text.bin")}),
              0);
    EXPECT_EQ(Run(QStringLiteral("cmp"), {original, Path("from-text.bin")}), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ImageRoundTripTest,
    testing::Values(
        RoundTripCase{"Kv2208", Kv2208Image(0x03000000, kParamBaseKey2208NewGeneration), 3, "a.img", "3.0.0.0",
                      0x03000000},
        RoundTripCase{"Kv2208FromBinary", Kv2208Image(0x02FFFFFF, kParamBaseKey2208), 2, "a.bin", "2.255.255.255",
                      0x02FFFFFF},
        RoundTripCase{"Qrt1", Qrt1Image(0x01020304), 1, "a.img", "1.2.3.4", 0x01020304},
        RoundTripCase{"OldLayout", OldImage(0x01020304), 1, "a.img", "1.2.3", 0x010203},
        // The save reads 0x30002 for every tailed image, unlike the load of an unknown family.
        RoundTripCase{"UnknownTailedFamily", UnknownFamilyImage(0x07000000, 0x01020304), 7, "a.bin", "7.0.0.0",
                      0x07000000}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST_F(ImageDocumentTest, TailedSaveFillsWholeKilobytesAndEndsInTheTail)
{
    // A 2208 image with its tail fits in one kilobyte: the vendor text starts at 1008 and the CRC
    // over bytes 0 to 1021 sits at 1022 and 1023.
    ASSERT_TRUE(Load("a.img", Kv2208Image(0x03000000, kParamBaseKey2208NewGeneration), Supports(3)).loaded());
    ASSERT_TRUE(doc_.SaveImageFile(Path("saved.bin")).saved());
    ASSERT_TRUE(doc_.SaveImageFile(Path("saved.img")).saved());

    QFile bin(Path("saved.bin"));
    ASSERT_TRUE(bin.open(QIODevice::ReadOnly));
    const QByteArray bytes = bin.readAll();
    ASSERT_EQ(bytes.size(), 1024);
    EXPECT_EQ(bytes.mid(1008, 14), QByteArray("TAVRIMEX\0\0\0\0\0\x30", 14));
    const uint16_t crc = CalcCrc16(reinterpret_cast<const uint8_t*>(bytes.constData()), 1022);
    EXPECT_EQ(uint8_t(bytes[1022]), crc >> 8);
    // The text form of 1024 bytes is 32 lines, each of 32 groups of three characters plus CRLF,
    // which makes 98 bytes a line.
    EXPECT_EQ(uint8_t(bytes[1023]), crc & 0xFF);

    // 32 lines of 32 "xx " groups, each closed by CRLF.
    EXPECT_EQ(QFileInfo(Path("saved.img")).size(), 32 * 98);
}

// An image written by the page into the document (not from a file) saves as it stands.
TEST_F(ImageDocumentTest, SaveWritesWhatThePageStored)
{
    ASSERT_TRUE(Load("a.img", OldImage(0x01020304), Supports(1)).loaded());
    // The word at base + 4 is the one OldImage fills as its version, so the save reports and
    // writes 2.3.4.
    doc_.image().Param(kParamBaseKeyOld + 4) = 0x02030405;
    const ImageSaveResult save = doc_.SaveImageFile(Path("saved.img"));
    ASSERT_TRUE(save.saved());
    EXPECT_EQ(save.fwVersion, QStringLiteral("2.3.4"));
    EXPECT_EQ(doc_.firmwareVersion(), 0x020304);

    WriteImage("expected.bin", OldImage(0x02030405));
    ASSERT_EQ(Run(QStringLiteral("xxd"), {QStringLiteral("-r"), QStringLiteral("-p"), Path("saved.img"),
                                          Path("from-text.bin")}),
              0);
    EXPECT_EQ(Run(QStringLiteral("cmp"), {Path("expected.bin"), Path("from-text.bin")}), 0);
}

// A file that cannot be created is reported, not shown as saved.
TEST_F(ImageDocumentTest, SaveThatCannotWriteReportsFailure)
{
    ASSERT_TRUE(Load("a.img", OldImage(0x01020304), Supports(1)).loaded());

    // Two failures are tried: a folder that does not exist, and a target that is itself a folder.
    // Each reports WriteFailed with the path in the message and an empty version text.
    const QString inMissingFolder = Path("no-such-folder/out.img");
    ImageSaveResult save = doc_.SaveImageFile(inMissingFolder);
    EXPECT_EQ(save.status, ImageSaveStatus::WriteFailed);
    EXPECT_FALSE(save.saved());
    EXPECT_TRUE(save.message.contains(QStringLiteral("no-such-folder/out.img"))) << save.message.toStdString();
    EXPECT_TRUE(save.fwVersion.isEmpty());
    EXPECT_FALSE(QFile::exists(inMissingFolder));

    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("folder.img")));
    save = doc_.SaveImageFile(Path("folder.img"));
    EXPECT_EQ(save.status, ImageSaveStatus::WriteFailed);
    EXPECT_TRUE(QFileInfo(Path("folder.img")).isDir());

    // The document stays loaded: the operator can pick another name.
    EXPECT_TRUE(doc_.isLoaded());
    EXPECT_TRUE(doc_.SaveImageFile(Path("out.img")).saved());
}

// A block the format cannot carry stops the save before the old file is touched.
TEST_F(ImageDocumentTest, SaveOfAnOversizedBlockLeavesTheOldFile)
{
    ASSERT_TRUE(Load("a.img", OldImage(0x01020304), Supports(1)).loaded());
    const QString target = WriteImage("target.img", "old content");
    // One byte over kMaxBlockPayload fails the encoding, so the save ends before the target is
    // opened and "old content" stays.
    doc_.image().dataBlock.assign(kMaxBlockPayload + 1, 0x55);

    const ImageSaveResult save = doc_.SaveImageFile(target);
    EXPECT_EQ(save.status, ImageSaveStatus::EncodeFailed);
    EXPECT_FALSE(save.message.isEmpty());
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("old content"));
}

// ---- Version texts ---------------------------------------------------------------------

TEST(FormatFirmwareVersion, SignedTopByteAndThreeParts)
{
    struct Case {
        uint32_t word;
        int parts;
        const char* text;
        int32_t member;
    };
    // With four parts the top byte is signed and the other three are unsigned, and the member is
    // the whole word. With three parts the low byte is dropped and the member is the word shifted
    // right by 8 as a signed value: 0x80FFFF01 gives -128.255.255 and 0xFF80FFFF.
    const Case cases[] = {
        {0x03000000, 4, "3.0.0.0", 0x03000000},
        {0x02FFFFFF, 4, "2.255.255.255", 0x02FFFFFF},
        {0x85000000, 4, "-123.0.0.0", int32_t(0x85000000)},
        {0x01020304, 3, "1.2.3", 0x010203},
        {0x80FFFF01, 3, "-128.255.255", int32_t(0xFF80FFFF)},
    };
    for (const Case& c : cases) {
        const FirmwareVersion version = FormatFirmwareVersion(c.word, c.parts);
        EXPECT_EQ(version.text, QString::fromLatin1(c.text)) << std::hex << c.word;
        EXPECT_EQ(version.member, c.member) << std::hex << c.word;
    }
}

} // namespace
} // namespace zelpro
