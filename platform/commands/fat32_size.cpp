#include "platform/commands/fat32_size.h"

#include <algorithm>
#include <iterator>

namespace zelpro::platform::commands {
namespace {

constexpr uint64_t kTrackSectors = 63;

struct ClusterStep {
    uint64_t upToBytes;
    uint32_t clusterBytes;
};

const ClusterStep kDefaultClusters[] = {
    {64ull << 20, 512},    {128ull << 20, 1024},  {256ull << 20, 2048},
    {8ull << 30, 4096},    {16ull << 30, 8192},   {kFat32MaxVolumeBytes, 16384},
};

uint32_t DefaultClusterBytes(uint64_t volumeBytes)
{
    for (const ClusterStep& step : kDefaultClusters) {
        if (volumeBytes <= step.upToBytes)
            return step.clusterBytes;
    }
    return kDefaultClusters[std::size(kDefaultClusters) - 1].clusterBytes;
}

uint64_t DivideUp(uint64_t value, uint64_t divisor)
{
    return (value + divisor - 1) / divisor;
}

// Clusters left after the reserved area and the FATs, each rounded up to whole
// clusters (the formatter may align them so), with 4 bytes a FAT entry.
uint64_t ClusterCount(uint64_t sectors, uint32_t bytesPerSector, uint32_t sectorsPerCluster)
{
    const uint64_t reserved = DivideUp(kFat32ReservedSectors, sectorsPerCluster) * sectorsPerCluster;
    if (sectors <= reserved)
        return 0;
    uint64_t clusters = (sectors - reserved) / sectorsPerCluster;
    // A FAT that covers the clusters takes room from them; two rounds settle it.
    for (int round = 0; round < 2; ++round) {
        const uint64_t fatSectors = DivideUp((clusters + 2) * 4, bytesPerSector);
        const uint64_t fatArea = kFat32FatCount * DivideUp(fatSectors, sectorsPerCluster) * sectorsPerCluster;
        clusters = sectors > reserved + fatArea ? (sectors - reserved - fatArea) / sectorsPerCluster : 0;
    }
    return clusters;
}

} // namespace

Fat32Plan PlanFat32(uint64_t volumeBytes, uint32_t bytesPerSector)
{
    if (volumeBytes > kFat32MaxVolumeBytes)
        return {Fat32Plan::Fit::TooBig, 0, 0};
    // The formatter keeps whole tracks of the disk's translated geometry.
    const uint64_t sectors = volumeBytes / bytesPerSector / kTrackSectors * kTrackSectors;
    for (uint32_t perCluster = std::max<uint32_t>(1, DefaultClusterBytes(volumeBytes) / bytesPerSector);
         perCluster >= 1; perCluster /= 2) {
        const uint64_t clusters = ClusterCount(sectors, bytesPerSector, perCluster);
        if (clusters >= kFat32MinClusters)
            return {Fat32Plan::Fit::Fits, perCluster, uint32_t(clusters)};
    }
    return {Fat32Plan::Fit::TooSmall, 0, 0};
}

} // namespace zelpro::platform::commands
