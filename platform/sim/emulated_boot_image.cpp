/*
 * Parses a stored firmware image as a stream of typed records, stopping at the end record, to
 * decide whether an emulated chip can boot it and what the firmware takes from it. ReadBootImage
 * walks the stream once. It skips fixed-size records by the size table and block records by their
 * 16-bit length, keeping the descriptor block's payload. It collects parameter records as keyed
 * words whose family and version values pick the layout's base key. After the walk it requires one
 * block of each kind, a serial descriptor the block can hold and the opcode word, and it checks
 * for a zero-padded tail that ends in the vendor text. ReadFirmwareIdentity works on a parsed
 * BootImage alone, reading the USB descriptors from the kept block and the inquiry texts from the
 * parameter words.
 */
#include "platform/sim/emulated_boot_image.h"

#include "platform/byte_order.h"

#include <algorithm>
#include <map>
#include <string_view>

namespace zelpro::platform::sim {
namespace {

constexpr uint8_t kRecordParameter = 0x03;
constexpr uint8_t kRecordDataBlock = 0x12;
constexpr uint8_t kRecordDescriptorBlock = 0x13;
constexpr uint8_t kRecordEnd = 0x80;

constexpr uint32_t kKeyFamily = 0x30000;
constexpr uint32_t kKeyVersion = 0x30002;
constexpr uint32_t kOpcodeWord = 4; // word base+4
constexpr size_t kBlockHeaderBytes = 4; // two header bytes, then the 16-bit length - 1
constexpr std::string_view kVendorText = "TAVRIMEX";
constexpr size_t kTailBytes = 16;
constexpr size_t kTailAlignment = 1024;

// Bytes that follow the type byte of each fixed-size record; 0 for the others.
size_t FixedRecordBytes(uint8_t type)
{
    struct Entry {
        uint8_t type;
        size_t bytes;
    };
    static constexpr Entry kFixed[] = {
        {0x00, 4}, {0x04, 4}, {0x05, 4}, {0x09, 4}, {0x0C, 4}, {0x81, 4}, // short words, keyless word
        {0x01, 6}, {0x02, 6}, {kRecordParameter, 6},                        // long words, parameter
    };
    for (const Entry& entry : kFixed) {
        if (entry.type == type)
            return entry.bytes;
    }
    // A zero makes ReadBootImage reject the stream, because an unknown type gives no way to find
    // where the next record starts.
    return 0;
}

constexpr size_t kSerialDescriptorElement = 344;
constexpr size_t kSuperSpeedDeviceDescriptorElement = 88;
constexpr size_t kDeviceDescriptorBytes = 18;
constexpr uint8_t kDeviceDescriptorType = 1;
constexpr uint8_t kStringDescriptorType = 3;

// The second generation's layout moves the descriptors from the SuperSpeed twin on
// by 80 elements.
size_t DescriptorShift(uint32_t baseKey)
{
    // With the second generation's key the serial element moves from 344 to 424, and the
    // SuperSpeed device descriptor moves from 88 to 168.
    return baseKey == kBaseKeyKv2208Gen2 ? 80 : 0;
}

// The serial string descriptor sits at this element of the descriptor block.
size_t SerialDescriptorElement(uint32_t baseKey)
{
    return kSerialDescriptorElement + DescriptorShift(baseKey);
}

size_t MinimumDescriptorSize(uint32_t baseKey)
{
    return baseKey == kBaseKeyKv2208Gen2 ? 338 : 284;
}

// The block must reach the serial descriptor and every character its length announces.
bool DescriptorHoldsSerial(const std::vector<uint8_t>& block, uint32_t baseKey)
{
    if (block.size() < MinimumDescriptorSize(baseKey))
        return false;
    const size_t at = SerialDescriptorElement(baseKey);
    if (block.size() <= at)
        return false;
    const size_t length = block[at];
    // The first byte of the serial descriptor sets how many characters must fit. For example, a
    // length byte of 10 gives ((10-3)>>1)+1 = 4 characters, so the block must reach index at+8. A
    // length below 3 needs only the byte at `at`, which was checked above.
    const size_t characters = length >= 3 ? ((length - 3) >> 1) + 1 : 0;
    return block.size() > at + 2 * characters;
}

// Zero padding to whole kilobytes (at least one tail's room), then the vendor text.
bool HasTail(std::span<const uint8_t> bytes, size_t throughEnd)
{
    // Rounds the end of the records up to a whole kilobyte and adds another one when fewer than 16
    // bytes are left. For example, 1000 gives a tail at 1008, 1020 gives 2032, and 0 gives 1008.
    // Only the tail's first eight bytes are compared.
    size_t end = (throughEnd + kTailAlignment - 1) / kTailAlignment * kTailAlignment;
    if (end - throughEnd < kTailBytes)
        end += kTailAlignment;
    const size_t tailStart = end - kTailBytes;
    if (bytes.size() < tailStart + kVendorText.size())
        return false;
    const auto padding = bytes.subspan(throughEnd, tailStart - throughEnd);
    if (std::any_of(padding.begin(), padding.end(), [](uint8_t b) { return b != 0; }))
        return false;
    return std::equal(kVendorText.begin(), kVendorText.end(), bytes.begin() + tailStart);
}

constexpr uint32_t kInquiryWord = 36;
constexpr uint32_t kCustomInquiryBit = 1u << 16;
constexpr uint32_t kInquiryVendorWord = 38;
constexpr uint32_t kInquiryVendorWords = 2;
constexpr uint32_t kInquiryProductWord = 40;
constexpr uint32_t kInquiryProductWords = 4;

std::optional<FirmwareIdentity::Usb> ReadUsbIdentity(const std::vector<uint8_t>& block, uint32_t baseKey,
                                                     bool superSpeed)
{
    const size_t device = superSpeed ? kSuperSpeedDeviceDescriptorElement + DescriptorShift(baseKey) : 0;
    if (block.size() < device + kDeviceDescriptorBytes || block[device] != kDeviceDescriptorBytes
        || block[device + 1] != kDeviceDescriptorType)
        return std::nullopt;
    // A host reads bLength bytes and takes the whole code units in them.
    const size_t serial = SerialDescriptorElement(baseKey);
    // The descriptor needs its two header bytes, the string type, and bLength bytes inside the
    // block.
    if (block.size() < serial + 2 || block[serial] < 2 || block[serial + 1] != kStringDescriptorType
        || block.size() - serial < block[serial])
        return std::nullopt;
    FirmwareIdentity::Usb usb;
    usb.vendorId = ReadLe16(block, device + 8);
    usb.productId = ReadLe16(block, device + 10);
    // Only whole two-byte units inside bLength are read. For example, bLength 7 yields the units
    // at +2 and +4 and drops the odd last byte.
    for (size_t at = serial + 2; at + 2 <= serial + block[serial]; at += 2) {
        const char16_t unit = char16_t(ReadLe16(block, at));
        if (unit == 0)
            break;
        usb.serial.push_back(unit);
    }
    return usb;
}

// Words packed little-endian, up to the first zero byte; nothing when a word is missing.
std::optional<std::string> ReadText(const std::map<uint32_t, uint32_t>& words, uint32_t firstKey, uint32_t count)
{
    std::string text;
    for (uint32_t key = firstKey; key < firstKey + count; ++key) {
        const auto word = words.find(key);
        if (word == words.end())
            return std::nullopt;
        for (int byte = 0; byte < 4; ++byte)
            text.push_back(char(uint8_t(word->second >> (8 * byte))));
    }
    // With no zero byte, find returns npos and substr keeps all 4 * count bytes.
    return text.substr(0, text.find('\0'));
}

} // namespace

FirmwareIdentity ReadFirmwareIdentity(const BootImage& image, bool superSpeed)
{
    FirmwareIdentity identity;
    identity.usb = ReadUsbIdentity(image.descriptor, image.baseKey, superSpeed);
    // The keys are already unique, because ReadBootImage records only the first value of each key.
    const std::map<uint32_t, uint32_t> words(image.parameters.begin(), image.parameters.end());
    const auto inquiry = words.find(image.baseKey + kInquiryWord);
    // While bit 16 is clear, the firmware answers with its default texts and both fields stay
    // empty.
    if (inquiry == words.end() || (inquiry->second & kCustomInquiryBit) == 0)
        return identity;
    identity.inquiryVendor = ReadText(words, image.baseKey + kInquiryVendorWord, kInquiryVendorWords);
    identity.inquiryProduct = ReadText(words, image.baseKey + kInquiryProductWord, kInquiryProductWords);
    // Both texts are reported, or neither is.
    if (!identity.inquiryVendor || !identity.inquiryProduct) {
        identity.inquiryVendor.reset();
        identity.inquiryProduct.reset();
    }
    return identity;
}

std::optional<BootImage> ReadBootImage(std::span<const uint8_t> bytes)
{
    BootImage image;
    std::map<uint32_t, uint32_t> words;
    int dataBlocks = 0;
    int descriptorBlocks = 0;
    size_t at = 0;
    for (;;) {
        // A stream that runs out before its end record is not runnable.
        if (at >= bytes.size())
            return std::nullopt;
        const uint8_t type = bytes[at++];
        if (type == kRecordEnd)
            break;
        if (type == kRecordDataBlock || type == kRecordDescriptorBlock) {
            if (bytes.size() - at < kBlockHeaderBytes)
                return std::nullopt;
            // The length field holds the payload size minus one, so 0 means one byte. The first
            // two header bytes are not read.
            const size_t payload = size_t(ReadLe16(bytes, at + 2)) + 1;
            at += kBlockHeaderBytes;
            if (bytes.size() - at < payload)
                return std::nullopt;
            if (type == kRecordDataBlock) {
                ++dataBlocks;
            } else {
                ++descriptorBlocks;
                // A second descriptor block would overwrite this payload, but the count check
                // below rejects such an image.
                image.descriptor.assign(bytes.begin() + at, bytes.begin() + at + payload);
            }
            at += payload;
            continue;
        }
        const size_t fieldBytes = FixedRecordBytes(type);
        if (fieldBytes == 0 || bytes.size() - at < fieldBytes)
            return std::nullopt;
        if (type == kRecordParameter) {
            // The key is the record type in the high half and the 16-bit index in the low half.
            // For example, index 2 gives 0x30002, the version key. A version whose top byte, read
            // as signed, exceeds 0x02 selects the second generation. A family match sets the base
            // key whatever came before it, while a version word sets it only while the key is
            // still the default.
            const uint32_t key = (uint32_t(kRecordParameter) << 16) | ReadLe16(bytes, at);
            const uint32_t value = ReadLe32(bytes, at + 2);
            // The family and the version word fix the layout as they are met.
            if (key == kKeyFamily && value == kFamilyQrt1)
                image.baseKey = kBaseKeyQrt1;
            else if (key == kKeyVersion && image.baseKey == kBaseKeyDefault)
                image.baseKey = int32_t(value & 0xFF000000) > 0x02000000 ? kBaseKeyKv2208Gen2 : kBaseKeyKv2208;
            // A repeated key keeps its first value, although the base-key step above has already
            // seen the repeat.
            if (words.emplace(key, value).second)
                image.parameters.emplace_back(key, value);
        }
        at += fieldBytes;
    }

    // The serial check uses the base key that was fixed by the time the end record was reached.
    if (dataBlocks != 1 || descriptorBlocks != 1 || !DescriptorHoldsSerial(image.descriptor, image.baseKey))
        return std::nullopt;
    // `at` is just past the end record, where the padding must begin.
    image.tailed = HasTail(bytes, at);
    const auto opcodeWord = words.find(image.baseKey + kOpcodeWord);
    const auto versionWord = words.find(kKeyVersion);
    // An untailed image needs only the opcode word; its version comes from that same word.
    if (opcodeWord == words.end() || (image.tailed && versionWord == words.end()))
        return std::nullopt;
    image.opcode = uint8_t(opcodeWord->second);
    image.versionWord = image.tailed ? versionWord->second : opcodeWord->second;
    if (image.tailed) {
        const auto family = words.find(kKeyFamily);
        // A missing or zero family word falls back to kFamily2208, while an untailed image keeps
        // family 0.
        image.family = family != words.end() && family->second != 0 ? family->second : kFamily2208;
    }
    return image;
}

} // namespace zelpro::platform::sim
