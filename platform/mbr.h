#pragma once
// The master boot record: disk signature and the four primary partition entries
// in the first sector of a disk. Pure encoding and decoding, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zelpro::platform::mbr {

inline constexpr size_t kRecordBytes = 512;      // the part of sector 0 that holds the record
inline constexpr size_t kSignatureOffset = 440;  // uint32 disk signature
inline constexpr size_t kTableOffset = 446;      // four 16-byte entries
inline constexpr size_t kEntryBytes = 16;
inline constexpr size_t kBootMarkOffset = 510;   // 0x55 0xAA
inline constexpr uint8_t kActive = 0x80;

// The translated geometry every disk is given: 255 heads of 63 sectors.
inline constexpr uint32_t kSectorsPerTrack = 63;
inline constexpr uint32_t kHeads = 255;

struct Entry {
    bool active = false;     // boot indicator 0x80
    uint8_t type = 0;        // 0: unused slot
    uint32_t firstSector = 0;
    uint32_t sectorCount = 0;

    bool operator==(const Entry&) const = default;
};

struct Record {
    uint32_t diskSignature = 0;
    std::array<Entry, 4> entries{};

    bool operator==(const Record&) const = default;
};

// The 3-byte CHS address of a sector (head, sector | cylinder bits 8-9 << 6,
// cylinder bits 0-7). Sectors beyond cylinder 1023 get the conventional
// "use the LBA fields" address FE FF FF.
std::array<uint8_t, 3> ChsAddress(uint64_t sector);

// Nothing when the sector is shorter than 512 bytes or lacks the 0x55 0xAA mark.
std::optional<Record> Decode(std::span<const uint8_t> sector);

// Writes the signature, the four entries (with their CHS fields), two zero bytes
// before the table and the boot mark into a sector of at least 512 bytes; bytes
// 0-439 (boot code) and anything past 512 stay as they are.
void Encode(const Record& record, std::span<uint8_t> sector);

// Types a volume is made for: the FAT variants and 0x07 (NTFS and other
// installable file systems). Extended partitions and foreign types give none.
bool IsRecognizedType(uint8_t type);

} // namespace zelpro::platform::mbr
