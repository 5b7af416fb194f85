#pragma once
// Whether the format command makes a FAT32 file system on a volume of a given
// size, and with which cluster size: the system's format command takes FAT32
// only up to 32 GiB, picks the cluster size by the volume's size, and needs at
// least 65,525 clusters for FAT32. Pure.

#include <cstdint>

namespace zelpro::platform::commands {

inline constexpr uint64_t kFat32MaxVolumeBytes = 32ull << 30;
inline constexpr uint32_t kFat32MinClusters = 65525;
inline constexpr uint32_t kFat32ReservedSectors = 32;
inline constexpr uint32_t kFat32FatCount = 2;

struct Fat32Plan {
    enum class Fit { Fits, TooSmall, TooBig };
    Fit fit = Fit::Fits;
    uint32_t sectorsPerCluster = 0; // when it fits
    uint32_t clusters = 0;          // when it fits: a lower bound of what the formatter makes
};

// The cluster size is the system's default for the size (512 bytes up to 64 MiB,
// 1 KiB to 128 MiB, 2 KiB to 256 MiB, 4 KiB to 8 GiB, 8 KiB to 16 GiB, 16 KiB to
// 32 GiB), never below one sector, halved while it would give too few clusters.
// TooSmall when even one sector a cluster gives fewer than 65,525; TooBig above
// 32 GiB. The cluster count allows for the formatter keeping only whole tracks
// of 63 sectors and aligning the data area to whole clusters. bytesPerSector: 512 to 4096, a power of two.
Fat32Plan PlanFat32(uint64_t volumeBytes, uint32_t bytesPerSector);

} // namespace zelpro::platform::commands
