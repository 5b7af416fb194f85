/*
 * Parses a FAT boot sector into a FatLayout: sector and cluster sizes, where the root directory
 * and data area start, the cluster count, the FAT type and the label offset. Fields are read
 * little-endian and checked for ranges that can describe a volume. They are then used to derive
 * the region positions, the type and the type-specific root and label fields. Any failed check
 * gives nullopt, never a partial layout.
 */
#include "platform/fat_boot_sector.h"

#include "platform/byte_order.h"

#include <bit>

namespace zelpro::platform {
namespace {

// Cluster counts below this make a FAT12 volume.
constexpr uint32_t kFat12Limit = 4085;
constexpr uint32_t kDirEntryBytes = 32;

// Extended boot signature and label offsets of the two BPB forms.
constexpr size_t kFat16SignatureOffset = 38;
constexpr size_t kFat16LabelOffset = 43;
constexpr size_t kFat32SignatureOffset = 66;
constexpr size_t kFat32LabelOffset = 71;
constexpr uint8_t kExtendedSignatures[] = {0x28, 0x29};

bool HasExtendedSignature(std::span<const uint8_t> sector, size_t offset)
{
    for (const uint8_t signature : kExtendedSignatures) {
        if (sector[offset] == signature)
            return true;
    }
    return false;
}

} // namespace

std::optional<FatLayout> ParseFatBootSector(std::span<const uint8_t> sector)
{
    // Needs a full 512-byte sector whose first byte is one of the two accepted jump bytes and
    // which ends in the 55 AA signature.
    if (sector.size() < 512 || (sector[0] != 0xEB && sector[0] != 0xE9) || sector[510] != 0x55 || sector[511] != 0xAA)
        return std::nullopt;
    FatLayout layout;
    layout.bytesPerSector = ReadLe16(sector, 11);
    layout.sectorsPerCluster = sector[13];
    layout.reservedSectors = ReadLe16(sector, 14);
    layout.fatCount = sector[16];
    layout.rootEntries = ReadLe16(sector, 17);
    const uint32_t totalSectors16 = ReadLe16(sector, 19);
    const uint32_t fatSize16 = ReadLe16(sector, 22);
    // A zero 16-bit count means the 32-bit field holds the value; the same holds for the FAT size
    // below.
    layout.totalSectors = totalSectors16 != 0 ? totalSectors16 : ReadLe32(sector, 32);
    layout.sectorsPerFat = fatSize16 != 0 ? fatSize16 : ReadLe32(sector, 36);

    const uint32_t bytes = layout.bytesPerSector;
    if (bytes < 512 || bytes > 4096 || !std::has_single_bit(bytes) || bytes > sector.size()
        || layout.sectorsPerCluster == 0 || !std::has_single_bit(layout.sectorsPerCluster)
        || layout.sectorsPerCluster > 128 || layout.reservedSectors == 0 || layout.fatCount == 0
        || layout.sectorsPerFat == 0 || layout.totalSectors == 0)
        return std::nullopt;

    // For example, a 1.44 MB floppy has 224 entries × 32 = 7168 bytes, which gives 14 sectors; the
    // root starts at 1 + 2 × 9 = 19 and the data at 33; (2880 − 33) / 1 = 2847 clusters, so it is
    // FAT12.
    layout.rootDirSectors = (layout.rootEntries * kDirEntryBytes + bytes - 1) / bytes;
    layout.rootDirSector = uint64_t(layout.reservedSectors) + uint64_t(layout.fatCount) * layout.sectorsPerFat;
    layout.firstDataSector = layout.rootDirSector + layout.rootDirSectors;
    if (layout.firstDataSector >= layout.totalSectors)
        return std::nullopt;
    layout.clusterCount = uint32_t((layout.totalSectors - layout.firstDataSector) / layout.sectorsPerCluster);

    // A 32-bit FAT size and no fixed root make FAT32, as the drivers read it
    // (small FAT32 volumes made by mkfs.fat have fewer than 65525 clusters).
    if (fatSize16 == 0 && layout.rootEntries == 0)
        layout.type = FatLayout::Type::Fat32;
    else if (layout.clusterCount < kFat12Limit)
        layout.type = FatLayout::Type::Fat12;
    else
        layout.type = FatLayout::Type::Fat16;

    if (layout.type == FatLayout::Type::Fat32) {
        layout.rootCluster = ReadLe32(sector, 44);
        // Data clusters are numbered from 2, so a valid root cluster lies in 2 to clusterCount +
        // 1.
        if (layout.rootCluster < 2 || layout.rootCluster >= layout.clusterCount + 2)
            return std::nullopt;
        if (HasExtendedSignature(sector, kFat32SignatureOffset))
            layout.labelOffset = kFat32LabelOffset;
    } else {
        if (layout.rootEntries == 0)
            return std::nullopt;
        if (HasExtendedSignature(sector, kFat16SignatureOffset))
            layout.labelOffset = kFat16LabelOffset;
    }
    return layout;
}

} // namespace zelpro::platform
