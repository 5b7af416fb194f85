/*
 * Converts between the first 512 bytes of a disk and a Record: Decode reads the signature and each
 * entry's status, type, first sector and count as little-endian fields, and Encode writes them
 * back, deriving every used entry's CHS bytes from its LBA fields through ChsAddress.
 */
#include "platform/mbr.h"

#include "platform/byte_order.h"

#include <algorithm>

namespace zelpro::platform::mbr {
namespace {

constexpr uint64_t kMaxChsCylinder = 1023;
constexpr std::array<uint8_t, 3> kBeyondChs = {0xFE, 0xFF, 0xFF};

// Entry field offsets.
constexpr size_t kStatus = 0;
constexpr size_t kFirstChs = 1;
constexpr size_t kType = 4;
constexpr size_t kLastChs = 5;
constexpr size_t kFirstSector = 8;
constexpr size_t kSectorCount = 12;

constexpr std::array<uint8_t, 7> kRecognizedTypes = {
    0x01, // FAT12
    0x04, // FAT16 below 32 MB
    0x06, // FAT16
    0x07, // NTFS, installable file system
    0x0B, // FAT32
    0x0C, // FAT32 with LBA
    0x0E, // FAT16 with LBA
};

} // namespace

std::array<uint8_t, 3> ChsAddress(uint64_t sector)
{
    // One cylinder spans kHeads * kSectorsPerTrack = 16065 sectors, so sector 16065 lies at
    // cylinder 1, head 0, sector 1.
    const uint64_t cylinder = sector / (kHeads * kSectorsPerTrack);
    if (cylinder > kMaxChsCylinder)
        return kBeyondChs;
    const uint64_t head = (sector / kSectorsPerTrack) % kHeads;
    const uint64_t sectorInTrack = sector % kSectorsPerTrack + 1;
    // Cylinder bits 8-9 go into the top two bits of the middle byte, and the uint8_t cast keeps
    // bits 0-7 for the last byte: cylinder 768 at sector 1 of head 0 gives {0, 0xC1, 0x00}.
    return {uint8_t(head), uint8_t(sectorInTrack | (cylinder >> 8) << 6), uint8_t(cylinder)};
}

std::optional<Record> Decode(std::span<const uint8_t> sector)
{
    // The size check comes first so that reading bytes 510 and 511 stays in range.
    if (sector.size() < kRecordBytes || sector[kBootMarkOffset] != 0x55 || sector[kBootMarkOffset + 1] != 0xAA)
        return std::nullopt;
    Record record;
    record.diskSignature = ReadLe32(sector, kSignatureOffset);
    for (size_t i = 0; i < record.entries.size(); ++i) {
        const std::span<const uint8_t> raw = sector.subspan(kTableOffset + i * kEntryBytes, kEntryBytes);
        Entry& entry = record.entries[i];
        // Any status byte other than 0x80 reads as inactive.
        entry.active = raw[kStatus] == kActive;
        entry.type = raw[kType];
        entry.firstSector = ReadLe32(raw, kFirstSector);
        entry.sectorCount = ReadLe32(raw, kSectorCount);
    }
    return record;
}

void Encode(const Record& record, std::span<uint8_t> sector)
{
    if (sector.size() < kRecordBytes)
        return;
    WriteLe32(sector, kSignatureOffset, record.diskSignature);
    // Bytes 444 and 445, between the signature and the table, are always written as zero.
    sector[kSignatureOffset + 4] = 0;
    sector[kSignatureOffset + 5] = 0;
    for (size_t i = 0; i < record.entries.size(); ++i) {
        const Entry& entry = record.entries[i];
        const std::span<uint8_t> raw = sector.subspan(kTableOffset + i * kEntryBytes, kEntryBytes);
        std::fill(raw.begin(), raw.end(), uint8_t(0));
        // A slot equal to a default Entry stays all zero, with no CHS bytes.
        if (entry.type == 0 && entry.sectorCount == 0 && entry.firstSector == 0 && !entry.active)
            continue;
        raw[kStatus] = entry.active ? kActive : 0;
        const auto first = ChsAddress(entry.firstSector);
        // Computed in 64 bits so that first + count cannot wrap; a count of 0 is taken as 1,
        // giving last = first, and first 2048 with count 1000 ends at 3047.
        const uint64_t lastSector = uint64_t(entry.firstSector) + std::max<uint32_t>(entry.sectorCount, 1) - 1;
        const auto last = ChsAddress(lastSector);
        std::copy(first.begin(), first.end(), raw.begin() + kFirstChs);
        raw[kType] = entry.type;
        std::copy(last.begin(), last.end(), raw.begin() + kLastChs);
        WriteLe32(raw, kFirstSector, entry.firstSector);
        WriteLe32(raw, kSectorCount, entry.sectorCount);
    }
    sector[kBootMarkOffset] = 0x55;
    sector[kBootMarkOffset + 1] = 0xAA;
}

bool IsRecognizedType(uint8_t type)
{
    return std::find(kRecognizedTypes.begin(), kRecognizedTypes.end(), type) != kRecognizedTypes.end();
}

} // namespace zelpro::platform::mbr
