#pragma once
// The parts of a FAT boot sector (BIOS parameter block) that recognising a FAT
// volume and writing its label need. Pure.

#include <cstdint>
#include <optional>
#include <span>

namespace zelpro::platform {

struct FatLayout {
    enum class Type { Fat12, Fat16, Fat32 };
    Type type = Type::Fat32;
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;
    uint32_t fatCount = 0;
    uint32_t sectorsPerFat = 0;
    uint32_t rootEntries = 0;    // FAT12/16: entries of the fixed root directory
    uint32_t totalSectors = 0;
    uint32_t rootCluster = 0;    // FAT32: first cluster of the root directory
    uint32_t clusterCount = 0;
    uint64_t firstDataSector = 0;
    uint64_t rootDirSector = 0;  // FAT12/16: first sector of the fixed root directory
    uint32_t rootDirSectors = 0; // FAT12/16: its length in sectors
    uint32_t labelOffset = 0;    // boot-sector offset of the 11-byte label, 0 without the extended signature
};

// Nothing unless the sector is a plausible FAT boot sector: a jump instruction,
// the 0x55 0xAA mark, a sector size of 512-4096 (a power of two) that the sector
// holds, sectors per cluster a power of two up to 128, reserved sectors and FATs
// present, a FAT size and a total size, and a data area that lies inside the
// volume. FAT32 when the 16-bit FAT size and the fixed root are 0; otherwise
// FAT12 below 4085 clusters, else FAT16.
std::optional<FatLayout> ParseFatBootSector(std::span<const uint8_t> sector);

} // namespace zelpro::platform
