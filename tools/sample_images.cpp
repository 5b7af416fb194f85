#include "tools/sample_images.h"

#include "image/image_document.h"
#include "image/image_file.h"

#include <QDir>

#include <string>
#include <utility>

namespace zelpro::sample_images {

namespace {

constexpr uint16_t kVendorId = 0x6E4B;
constexpr uint16_t kProductId = 0x6C2F;
constexpr uint16_t kDeviceRelease = 0x0100;
const QString kManufacturer = QStringLiteral("Zelpro");

// Every firmware here takes the opcode every chip starts with: the bridges go on
// running their old firmware after the write (no reset), and the program then
// already sends the new image's opcode.
constexpr uint8_t kOpcode = 0x17;

// Word n of a layout: the parameter with key base + n.
constexpr uint32_t kWordCdrom = 2;       // bytes 2 (high) and 3 (low): CD-ROM sectors - 1 (KV2208)
constexpr uint32_t kWordUnits = 3;       // a bit of 0x500: the KV2208 firmware emulates a CD-ROM unit
constexpr uint32_t kWordVersion = 4;     // bytes 3..1 the version, byte 0 the opcode
constexpr uint32_t kWordFirmwareId = 5;  // bits 8..23: the firmware id
constexpr uint32_t kWordCardTag = 81;    // the card controller's reconnect tag (device memory 0x30818)
constexpr uint32_t kCdromUnitBits = 0x500;
constexpr uint32_t kParamKeyCardOption = 0x301FA;
constexpr uint32_t kCardAreaBit = 0x80;

// The descriptor block as the chip pages edit it: the device descriptor at 0 and
// its SuperSpeed twin at 88 (ids at 96), the string descriptors at 144, 212, 344.
constexpr size_t kDescriptorBytes = 408; // room for a 30-character serial at 344
constexpr size_t kConfigurationAt = 18;
constexpr size_t kSuperSpeedDeviceAt = 88;
constexpr size_t kLanguagesAt = 140;
constexpr size_t kManufacturerAt = 144;
constexpr size_t kProductAt = 212;
constexpr size_t kSerialAt = 344;

struct Family {
    QString fileName;
    QString chip;
    uint32_t chipFamily;         // the image's ChipFamily: 0 writes the untailed layout
    uint32_t base;               // layout base key
    uint32_t version;            // major, minor, patch, build
    uint16_t firmwareId;
    uint16_t bcdUsb;
    QString product;
    QString serial;              // hexadecimal, so it can count on in either serial mode
    size_t dataBytes;            // the firmware's code block
    uint32_t cdromSectors;       // 0: no CD-ROM unit
    bool cardArea;               // the card controller keeps its firmware in the cards' areas
};

const Family kFamilies[] = {
    {QStringLiteral("kv2206-sample.img"), QStringLiteral("KV2206"), uint32_t(kChipFamilyBase), kParamBaseKeyOld,
     0x01030000, 0x2206, 0x0200, QStringLiteral("Sample Disk KV2206"), QStringLiteral("220600000001"), 12 * 1024, 0,
     false},
    {QStringLiteral("kv2208-sample.img"), QStringLiteral("KV2208"), uint32_t(kChipFamily2208), kParamBaseKey2208,
     0x02030000, 0x2208, 0x0210, QStringLiteral("Sample Disk KV2208"), QStringLiteral("220800000001"), 20 * 1024,
     7 * 1024 * 1024 / 2048, false},
    {QStringLiteral("kv2301-sample.img"), QStringLiteral("KV2301"), uint32_t(kChipFamilyQrt1), kParamBaseKeyQrt1,
     0x01020000, 0x2301, 0x0210, QStringLiteral("Sample Card Reader KV2301"), QStringLiteral("230100000001"),
     16 * 1024, 0, true},
};

void PutLe16(DescriptorBlock& block, size_t at, uint16_t value)
{
    block[at] = uint8_t(value);
    block[at + 1] = uint8_t(value >> 8);
}

void PutBytes(DescriptorBlock& block, size_t at, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t byte : bytes)
        block[at++] = byte;
}

void PutDeviceDescriptor(DescriptorBlock& block, size_t at, uint16_t bcdUsb, uint8_t maxPacket0)
{
    PutBytes(block, at, {18, 0x01});
    PutLe16(block, at + 2, bcdUsb);
    PutBytes(block, at + 4, {0x00, 0x00, 0x00, maxPacket0}); // class in the interface
    PutLe16(block, at + 8, kVendorId);
    PutLe16(block, at + 10, kProductId);
    PutLe16(block, at + 12, kDeviceRelease);
    PutBytes(block, at + 14, {1, 2, 3, 1}); // manufacturer, product and serial strings; one configuration
}

// One configuration with one mass-storage interface (SCSI, bulk-only) and its two
// bulk endpoints of 512 bytes.
void PutConfiguration(DescriptorBlock& block, size_t at)
{
    PutBytes(block, at, {9, 0x02, 32, 0, 1, 1, 0, 0x80, 50});     // bus-powered, 100 mA
    PutBytes(block, at + 9, {9, 0x04, 0, 0, 2, 0x08, 0x06, 0x50, 0});
    PutBytes(block, at + 18, {7, 0x05, 0x81, 0x02, 0x00, 0x02, 0});
    PutBytes(block, at + 25, {7, 0x05, 0x02, 0x02, 0x00, 0x02, 0});
}

void PutString(DescriptorBlock& block, size_t at, const QString& text)
{
    block[at] = uint8_t(2 * text.size() + 2);
    block[at + 1] = 0x03;
    for (qsizetype i = 0; i < text.size(); ++i)
        PutLe16(block, at + 2 + 2 * size_t(i), text[i].unicode());
}

DescriptorBlock DescriptorsOf(const Family& family)
{
    DescriptorBlock block(kDescriptorBytes, 0);
    PutDeviceDescriptor(block, 0, family.bcdUsb, 64);
    PutConfiguration(block, kConfigurationAt);
    PutDeviceDescriptor(block, kSuperSpeedDeviceAt, 0x0300, 9);
    PutBytes(block, kLanguagesAt, {4, 0x03, 0x09, 0x04}); // US English
    PutString(block, kManufacturerAt, kManufacturer);
    PutString(block, kProductAt, family.product);
    PutString(block, kSerialAt, family.serial);
    return block;
}

// A stand-in for the firmware's code: a line saying what it is, then bytes of a
// fixed pseudo-random sequence, the same on every machine.
std::vector<uint8_t> CodeBlockOf(const Family& family)
{
    const std::string banner = "Zelpro sample firmware for " + family.chip.toStdString()
                               + ". Not a real firmware: the chip runs nothing of it.";
    std::vector<uint8_t> code(banner.begin(), banner.end());
    uint32_t state = 0x9E3779B9u ^ family.firmwareId;
    while (code.size() < family.dataBytes) {
        state ^= state << 13; // xorshift32
        state ^= state >> 17;
        state ^= state << 5;
        code.push_back(uint8_t(state >> 24));
    }
    code.resize(family.dataBytes);
    return code;
}

uint32_t ByteSum(const std::vector<uint8_t>& bytes)
{
    uint32_t sum = 0;
    for (uint8_t byte : bytes)
        sum += byte;
    return sum;
}

SampleImage Compose(const Family& family)
{
    FirmwareImage image;
    image.chipFamily = family.chipFamily;
    // Tailed images name their family; the untailed layout has no such word.
    if (family.chipFamily != 0) {
        image.parameters[ParamKeyChipFamily] = family.chipFamily;
        image.parameters[kParamKeyVersion] = family.version;
    }
    const uint32_t base = family.base;
    image.parameters[base + kWordVersion] = family.version | kOpcode;
    image.parameters[base + kWordFirmwareId] = uint32_t(family.firmwareId) << 8;
    if (family.cdromSectors != 0) {
        const uint32_t last = family.cdromSectors - 1;
        image.parameters[base + kWordCdrom] = ((last >> 8) & 0xFF) << 16 | (last & 0xFF) << 24;
        image.parameters[base + kWordUnits] = kCdromUnitBits;
    }
    if (family.cardArea) {
        image.parameters[kParamKeyCardOption] = kCardAreaBit;
        image.parameters[base + kWordCardTag] = 0;
    }
    image.descriptor = DescriptorsOf(family);
    image.dataBlock = CodeBlockOf(family);
    // Opaque records the firmware keeps for itself: two register settings before
    // the code, its byte sum after it.
    image.recordList1 = {{kRecordShort00, uint32_t(kRecordShort00) << 16 | 0xF010, 0x0003},
                         {kRecordLong01, uint32_t(kRecordLong01) << 16 | 0xF100, 0x00000040}};
    image.recordList2 = {{kRecordKeyless, 0xFFFFFFFF, ByteSum(image.dataBlock)}};

    SampleImage sample;
    sample.fileName = family.fileName;
    sample.chip = family.chip;
    sample.image = std::move(image);
    sample.supported = {int32_t(family.firmwareId), int32_t(family.version >> 24), int32_t((family.version >> 16) & 0xFF)};
    sample.cdromSectors = family.cdromSectors;
    return sample;
}

} // namespace

std::vector<SampleImage> SampleImages()
{
    std::vector<SampleImage> images;
    for (const Family& family : kFamilies)
        images.push_back(Compose(family));
    return images;
}

std::vector<FwVersionEntry> SampleFwVersions()
{
    std::vector<FwVersionEntry> entries;
    for (const SampleImage& sample : SampleImages())
        entries.push_back(sample.supported);
    return entries;
}

QString DefaultSampleImageName()
{
    for (const Family& family : kFamilies) {
        if (family.chipFamily == uint32_t(kChipFamily2208))
            return family.fileName;
    }
    return {};
}

bool WriteSampleImages(const QString& folder, QString* error)
{
    for (const SampleImage& sample : SampleImages()) {
        const std::optional<std::vector<uint8_t>> stream = BuildImageStream(sample.image, error);
        if (!stream || !WriteImageFile(QDir(folder).filePath(sample.fileName), *stream, error))
            return false;
    }
    return true;
}

} // namespace zelpro::sample_images
