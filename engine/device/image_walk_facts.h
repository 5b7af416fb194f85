#pragma once
// What both engine readers of an image (the run image reader and the device image
// reader) take from the same record walk: the layout base, the version words, the
// descriptor block's USB ids and serial string, the block counts the end record
// needs and the version rule. Each reader adds what only it keeps through the
// parameter hook. The stream is untrusted: every element read is bounds-checked.

#include "image/firmware_image.h"
#include "image/image_document.h"
#include "util/settings.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace zelpro {

enum class ImageFactsStatus {
    Complete,           // the end record follows exactly one data block and one descriptor block
    BadRecords,         // unknown record type, a record cut short, no end record
    BlockCount,         // not exactly one data block and one descriptor block
    DescriptorTooSmall, // below 284 bytes (338 for base 0x30089)
    SerialOutsideBlock, // the serial string descriptor does not lie inside the descriptor block
};

// Word n of the layout is the parameter record with key base + n.
enum ImageBaseWord : uint32_t {
    kImageWordVersion = 4,    // low byte: the vendor command opcode
    kImageWordFirmwareId = 5, // >> 8: the firmware id of the supported-version check
};

// A parameter word and the offset of its record's type byte.
struct ImageWord {
    uint32_t value = 0;
    size_t recordOffset = 0;
};

struct ImageFacts {
    ImageFactsStatus status = ImageFactsStatus::BadRecords;
    ImageWalkResult walk;                     // end record, padding and tail
    uint32_t paramBaseKey = kParamBaseKeyOld; // layout base in force where the walk ended
    uint32_t familyKey = 0;                   // value of key 0x30000, 0 when absent
    // The latest record of each word; base+N counts only after the records that fix the base.
    std::optional<ImageWord> word30002;
    std::optional<ImageWord> versionWord;    // base+4
    std::optional<ImageWord> firmwareIdWord; // base+5
    // From the descriptor block.
    uint16_t vid = 0; // elements 9 << 8 | 8
    uint16_t pid = 0; // elements 11 << 8 | 10
    QString serialText;
    size_t serialDescriptorOffset = 0; // bLength byte of the serial string descriptor (first block)
    size_t descriptorEnd = 0;          // one past the first descriptor block's last byte
};

// Called for every parameter record, with the base in force after the record's own change.
using ImageParameterHook = std::function<void(const ImageRecordView& record, uint32_t paramBaseKey)>;

// Walks the stream once. The facts hold what was read up to where the walk ended,
// also when it failed.
ImageFacts WalkImageFacts(std::span<const uint8_t> stream, const ImageParameterHook& onParameter);

// The version rule of the end record: without a tail the version word is base+4;
// with one it is 0x30002, and the opcode is taken only when base+4 is there too.
struct ImageVersion {
    std::optional<uint32_t> word;  // the version word used
    std::optional<uint8_t> opcode; // low byte of base+4, when the rule takes it
};
ImageVersion ChooseImageVersion(const ImageFacts& facts);

// The supported-version check on the version word used and base+5 >> 8; an absent
// word reads as 0xFFFFFFFF.
bool IsSupportedImageVersion(const ImageFacts& facts, const std::vector<FwVersionEntry>& fwVersions);

} // namespace zelpro
