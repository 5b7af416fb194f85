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
    return 0;
}

// The serial string descriptor sits at this element of the descriptor block.
size_t SerialDescriptorElement(uint32_t baseKey)
{
    return baseKey == kBaseKeyKv2208Gen2 ? 424 : 344;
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
    const size_t characters = length >= 3 ? ((length - 3) >> 1) + 1 : 0;
    return block.size() > at + 2 * characters;
}

// Zero padding to whole kilobytes (at least one tail's room), then the vendor text.
bool HasTail(std::span<const uint8_t> bytes, size_t throughEnd)
{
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

} // namespace

std::optional<BootImage> ReadBootImage(std::span<const uint8_t> bytes)
{
    BootImage image;
    std::map<uint32_t, uint32_t> words;
    int dataBlocks = 0;
    int descriptorBlocks = 0;
    size_t at = 0;
    for (;;) {
        if (at >= bytes.size())
            return std::nullopt;
        const uint8_t type = bytes[at++];
        if (type == kRecordEnd)
            break;
        if (type == kRecordDataBlock || type == kRecordDescriptorBlock) {
            if (bytes.size() - at < kBlockHeaderBytes)
                return std::nullopt;
            const size_t payload = size_t(ReadLe16(bytes, at + 2)) + 1;
            at += kBlockHeaderBytes;
            if (bytes.size() - at < payload)
                return std::nullopt;
            if (type == kRecordDataBlock) {
                ++dataBlocks;
            } else {
                ++descriptorBlocks;
                image.descriptor.assign(bytes.begin() + at, bytes.begin() + at + payload);
            }
            at += payload;
            continue;
        }
        const size_t fieldBytes = FixedRecordBytes(type);
        if (fieldBytes == 0 || bytes.size() - at < fieldBytes)
            return std::nullopt;
        if (type == kRecordParameter) {
            const uint32_t key = (uint32_t(kRecordParameter) << 16) | ReadLe16(bytes, at);
            const uint32_t value = ReadLe32(bytes, at + 2);
            // The family and the version word fix the layout as they are met.
            if (key == kKeyFamily && value == kFamilyQrt1)
                image.baseKey = kBaseKeyQrt1;
            else if (key == kKeyVersion && image.baseKey == kBaseKeyDefault)
                image.baseKey = int32_t(value & 0xFF000000) > 0x02000000 ? kBaseKeyKv2208Gen2 : kBaseKeyKv2208;
            if (words.emplace(key, value).second)
                image.parameters.emplace_back(key, value);
        }
        at += fieldBytes;
    }

    if (dataBlocks != 1 || descriptorBlocks != 1 || !DescriptorHoldsSerial(image.descriptor, image.baseKey))
        return std::nullopt;
    image.tailed = HasTail(bytes, at);
    const auto opcodeWord = words.find(image.baseKey + kOpcodeWord);
    const auto versionWord = words.find(kKeyVersion);
    if (opcodeWord == words.end() || (image.tailed && versionWord == words.end()))
        return std::nullopt;
    image.opcode = uint8_t(opcodeWord->second);
    image.versionWord = image.tailed ? versionWord->second : opcodeWord->second;
    if (image.tailed) {
        const auto family = words.find(kKeyFamily);
        image.family = family != words.end() && family->second != 0 ? family->second : kFamily2208;
    }
    return image;
}

} // namespace zelpro::platform::sim
