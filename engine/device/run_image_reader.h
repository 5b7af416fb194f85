#pragma once
// The image chosen for production: what a run needs from it, read in one walk over
// its records. No widget here: the Testing page owns a reader, shows the message of
// a failed load and passes the VID/PID on to the hardware-serial switch itself.
//
// Every offset below counts BYTES from the first byte of the image stream. The page's
// run image text holds three characters a byte ("xx "), so the character offset of
// a byte is 3 * its byte offset.

#include "util/settings.h"

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelpro {

// Words base+82 .. base+86: unit descriptions read by the image write and the ISO size check.
using RunParameterBlock = std::array<uint32_t, 5>;
inline constexpr size_t kRunParameterIsoSizeSlot = 3; // base+85; starts with its first byte 0xFF

struct RunImage {
    std::vector<uint8_t> bytes;   // the whole stream that each port gets a copy of
    ChipFamilyTag family = 0;     // 0 without a valid tail
    uint32_t paramBaseKey = 0;    // layout base in force at the end of the walk
    uint16_t vid = 0;
    uint16_t pid = 0;
    QString serialText;           // the string of the serial string descriptor
    size_t serialDescriptorOffset = 0; // bLength byte of the serial string descriptor
    size_t descriptorEnd = 0;     // one past the descriptor block's last byte: the serial patch must end here
    size_t imageEndSize = 0;      // E: where the tail ends
    bool tailed = false;          // zero padding and the vendor text follow the end record
    int32_t cardOptionBit = 0;    // bit 7 of word 0x301FA (0 when absent)
    int32_t unitCount = 1;
    bool isoFlag = false;
    RunParameterBlock parameterBlock{};
    std::optional<size_t> reconnectTagOffset;    // byte 2 of word base+2 (base+81 when later)
    std::optional<size_t> firmwareVersionOffset; // byte 1 of word base+4
    std::optional<uint32_t> base2Word;
    std::optional<uint32_t> base3Word;
    std::optional<uint8_t> imageOpcode;          // low byte of word base+4, when the version rule takes it

    // The stream as the page's run image text: "xx " per byte.
    std::string Text() const;
};

enum class RunImageStatus {
    Loaded,
    ReadFailed,           // the file could not be opened or read
    BadRecords,           // unknown record type, a record or the tail cut short, no end record
    BlockCount,           // not exactly one data block and one descriptor block
    DescriptorTooSmall,   // below 284 bytes (338 for base 0x30089)
    SerialOutsideBlock,   // the serial string descriptor does not lie inside the descriptor block
    MissingPatchOffsets,  // a card-controller image without its reconnect tag or version word
    UnsupportedFirmware,  // version not among the supported firmware versions
};

struct RunImageLoadResult {
    RunImageStatus status = RunImageStatus::ReadFailed;
    QString message; // for the page to show; empty when loaded
    bool loaded() const { return status == RunImageStatus::Loaded; }
};

// The page's text for every failed load.
inline constexpr char kRunImageLoadErrorText[] = "Load the image file Error!";

// Reads a stream into a new RunImage; the status says why when it is refused.
struct RunImageParse {
    RunImageStatus status = RunImageStatus::BadRecords;
    std::optional<RunImage> image; // set only when loaded
};
RunImageParse ParseRunImage(std::span<const uint8_t> stream, const std::vector<FwVersionEntry>& fwVersions);

class RunImageReader {
public:
    // Reads the file in the form its name selects (text as digit pairs, however
    // spaced) and parses it. A failed load leaves the image held so far untouched.
    RunImageLoadResult LoadFile(const QString& path, const std::vector<FwVersionEntry>& fwVersions);
    RunImageLoadResult LoadStream(std::span<const uint8_t> stream, const std::vector<FwVersionEntry>& fwVersions);

    // The page drops the image after a failed load, so production sees none.
    void Clear() { image_.reset(); }

    const std::optional<RunImage>& image() const { return image_; }

private:
    std::optional<RunImage> image_;
};

} // namespace zelpro
