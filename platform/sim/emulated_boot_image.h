#pragma once
// What an emulated chip finds when it boots from a stored firmware image: whether
// the image is whole enough to run, and what the running firmware takes from it
// (its command opcode, its version, its parameter words and USB descriptors).
// Read straight from the stored bytes, apart from the program's own image readers,
// so that the two check each other.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zelpro::platform::sim {

inline constexpr uint32_t kBaseKeyDefault = 0x30072;
inline constexpr uint32_t kBaseKeyKv2208 = 0x30075;
inline constexpr uint32_t kBaseKeyKv2208Gen2 = 0x30089;
inline constexpr uint32_t kBaseKeyQrt1 = 0x301B5;
inline constexpr uint32_t kFamilyQrt1 = 0x31545251;
inline constexpr uint32_t kFamily2208 = 0x22080000;

struct BootImage {
    uint32_t baseKey = kBaseKeyDefault; // key of parameter word 0
    uint8_t opcode = 0;                 // byte 0 of the firmware's vendor commands: low byte of word base+4
    uint32_t versionWord = 0;           // 0x30002 in a tailed image, else word base+4
    bool tailed = false;
    uint32_t family = 0;                // 0 without a tail
    // Every parameter record's key and value, the first record of a key only, in stream order.
    std::vector<std::pair<uint32_t, uint32_t>> parameters;
    std::vector<uint8_t> descriptor;    // the 0x13 payload
};

// Nothing when `bytes` (the start of the stored copy; what follows the image does not
// matter) holds no runnable image: a record stream that does not reach its end
// record, not exactly one data and one descriptor block, a descriptor block too
// short to hold the serial string descriptor, or no opcode word (word base+4, and
// in a tailed image also the version word 0x30002).
std::optional<BootImage> ReadBootImage(std::span<const uint8_t> bytes);

// How a running firmware presents itself on the bus.
struct FirmwareIdentity {
    struct Usb {
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        std::u16string serial; // the serial string descriptor's code units, up to the first zero one
    };
    // Nothing when the device descriptor the link speed selects (element 0, or its
    // SuperSpeed twin at 88, 168 in the second generation's layout) or the serial
    // string descriptor is malformed or does not fit the block.
    std::optional<Usb> usb;
    // The custom INQUIRY texts (words base+38-39 and base+40-43, on when word base+36
    // has bit 16), ANSI bytes up to the first zero byte; nothing while the firmware
    // answers with its default texts or when one of the words is missing.
    std::optional<std::string> inquiryVendor;
    std::optional<std::string> inquiryProduct;
};

// `superSpeed`: the device is linked at USB 3 speed.
FirmwareIdentity ReadFirmwareIdentity(const BootImage& image, bool superSpeed);

} // namespace zelpro::platform::sim
