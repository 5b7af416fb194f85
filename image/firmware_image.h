#pragma once
// The firmware image: a stream of typed records closed by an end record (0x80).
// Tailed images (non-zero ChipFamily) are zero-padded to whole kilobytes and end
// in a 16-byte tail: "TAVRIMEX", five zero bytes, 0x30 and a CRC-16, high byte first.
//
// One record walker serves every reader of the stream (the Setting page's parser
// here, the run image reader and the device image reader), so the record layout
// lives in exactly one place.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelpro {

enum ImageRecordType : uint8_t {
    kRecordShort00 = 0x00,
    kRecordLong01 = 0x01,
    kRecordLong02 = 0x02,
    kRecordParameter = 0x03,
    kRecordShort04 = 0x04,
    kRecordShort05 = 0x05,
    kRecordShort09 = 0x09,
    kRecordShort0C = 0x0C,
    kRecordDataBlock = 0x12,
    kRecordDescriptorBlock = 0x13,
    kRecordEnd = 0x80,
    kRecordKeyless = 0x81,
};

// One opaque record kept for writing back: types 0x00, 0x01, 0x02, 0x04, 0x05,
// 0x09, 0x0C and 0x81. key = (type << 16) | address; 0xFFFFFFFF for 0x81.
struct ImageRecord {
    int32_t type = 0;
    uint32_t key = 0;
    uint32_t value = 0;
    friend bool operator==(const ImageRecord&, const ImageRecord&) = default;
};

// Key (3 << 16) | address -> 32-bit value, ascending key order.
using ParameterMap = std::map<uint32_t, uint32_t>;
// Payload of the 0x13 record: the device's USB descriptors, one byte per element.
using DescriptorBlock = std::vector<uint8_t>;

inline constexpr uint32_t ParamKeyChipFamily = 0x30000;
inline constexpr size_t kImageTailSize = 16;
inline constexpr std::string_view kImageVendorText = "TAVRIMEX";
// Largest payload one block record can carry: its length field holds size - 1.
inline constexpr size_t kMaxBlockPayload = 65536;

struct FirmwareImage {
    ParameterMap parameters;
    DescriptorBlock descriptor;
    std::vector<uint8_t> dataBlock;
    std::vector<ImageRecord> recordList1; // records before the first data block
    std::vector<ImageRecord> recordList2; // records after it
    uint32_t chipFamily = 0;              // non-zero only for a tailed image

    // Insert-on-miss access: an absent key is added with value 0 (and saved later).
    uint32_t& Param(uint32_t key) { return parameters[key]; }

    friend bool operator==(const FirmwareImage&, const FirmwareImage&) = default;
};

// One record as the walker meets it. Offsets count bytes from the start of the stream.
struct ImageRecordView {
    size_t offset = 0;      // the type byte
    uint8_t type = 0;
    uint16_t address = 0;   // short, long and parameter records
    uint32_t value = 0;     // short (low 16 bits), long, parameter and keyless records
    uint8_t header1 = 0;    // block records: the two header bytes, ignored by readers
    uint8_t header2 = 0;
    size_t payloadOffset = 0; // block records: first payload byte
    size_t payloadSize = 0;   // block records: 1 .. 65536

    // (type << 16) | address; 0xFFFFFFFF for the keyless record.
    uint32_t Key() const;
};

struct ImageWalkResult {
    bool ok = false;          // the end record was reached and every record was whole
    bool stopped = false;     // WalkImageRecordsWhile: the visitor ended the walk
    size_t endOffset = 0;     // offset of the 0x80 byte (when ok)
    size_t paddedEnd = 0;     // when ok: E, where a tail after this end record ends
    bool tailed = false;      // all-zero padding of the right length and the vendor text follow
    size_t tailOffset = 0;    // offset of the vendor text when tailed (paddedEnd - 16)
};

// Walks the records from the start of the stream, calling onRecord for each whole
// record before the end record. Fails on an unknown type, a record cut short (every
// length is checked against the bytes left), or a stream that ends before an end
// record (so also when a record's last byte ends it). Anything after the end record
// only decides whether the image is tailed; it never fails the walk.
ImageWalkResult WalkImageRecords(std::span<const uint8_t> stream,
                                 const std::function<void(const ImageRecordView&)>& onRecord);
// The same walk for readers that refuse an image part-way: it ends (not ok, stopped
// set) at the first record for which onRecord returns false.
ImageWalkResult WalkImageRecordsWhile(std::span<const uint8_t> stream,
                                      const std::function<bool(const ImageRecordView&)>& onRecord);

// Zero bytes between the end record and the tail, for S bytes through the end record.
size_t ImagePaddingLength(size_t bytesThroughEnd);

// Reads whitespace-separated hex tokens, one byte each. A token must be one or two
// hex digits; reading stops before the first token that is not, so a bad token
// before the end record fails the parse and one after it ends the image there.
std::vector<uint8_t> HexTokensToBytes(std::string_view text);

// Reads the non-blank characters two at a time, each pair one byte, so the digits
// may be spaced or wrapped in any way ("0A0b 13" is 0A 0B 13). Nothing when a
// character is not a hex digit or one is left over.
std::optional<std::vector<uint8_t>> HexPairsToBytes(std::string_view text);

// Parses a stream into a new image; nothing when the walk fails. The first
// parameter record of a key wins; records after the first data block go to list 2.
// A tailed image takes its family from key 0x30000 when present (0 included, which
// makes it an old-layout image), else 0x22080000.
std::optional<FirmwareImage> ParseImage(std::span<const uint8_t> stream);

// Writer, in the order the save runs it. Each appends to `out`.
void WriteRecordList(const std::vector<ImageRecord>& records, std::vector<uint8_t>& out);
// Refuses a map holding a key that is not a parameter record's (type 3 in its
// top part): false with `error` set, nothing appended.
bool WriteParameters(const ParameterMap& parameters, std::vector<uint8_t>& out, QString* error);
// Block writers leave out an empty block and refuse one over kMaxBlockPayload bytes:
// they return false with `error` set and append nothing.
bool WriteDataBlock(const FirmwareImage& image, std::vector<uint8_t>& out, QString* error);
bool WriteDescriptorBlock(const FirmwareImage& image, std::vector<uint8_t>& out, QString* error);
// 0x80, then for a non-zero chipFamily the padding, the tail and its CRC.
void AppendEndAndTail(uint32_t chipFamily, std::vector<uint8_t>& out);

// The whole stream; nothing (with `error` set) when a parameter key or a block
// cannot be encoded.
std::optional<std::vector<uint8_t>> BuildImageStream(const FirmwareImage& image, QString* error);

// CRC-16 over every byte but the last two, stored in those two, high byte first.
// Streams shorter than two bytes are left alone.
void StoreTailCrc(std::span<uint8_t> stream);

// Compares bytes with "TAVRIMEX" like std::string::compare: 0 only for exactly those 8 bytes.
int CompareVendorText(const std::string& bytes);

} // namespace zelpro
