/*
 * Tests PlanFat32. For a volume size and sector size it tells whether FAT32 fits, is too big or is
 * too small, and how many sectors a cluster takes. Each case pins one edge of the size limits or
 * the cluster steps.
 */
#include "platform/commands/fat32_size.h"

#include <gtest/gtest.h>

using namespace zelpro::platform::commands;

namespace {

// One volume size with its expected fit and sectors per cluster, which is zero when it does not
// fit.
struct PlanCase {
    const char* name;
    uint64_t volumeBytes;
    uint32_t bytesPerSector;
    Fat32Plan::Fit fit;
    uint32_t sectorsPerCluster;
};

// The edges of the format command's FAT32 sizes and cluster steps.
TEST(Fat32SizeTest, SizeLimitsAndClusterSteps)
{
    constexpr uint64_t MiB = 1 << 20;
    constexpr uint64_t GiB = 1ull << 30;
    // Near each step, the larger cluster would leave fewer clusters than the minimum, so the plan
    // keeps the smaller one. Just above 64 MiB therefore stays at one sector a cluster, while 100
    // MiB gets two. With 4 KiB sectors, 1 GiB takes one sector a cluster and 200 MiB is too small.
    const PlanCase cases[] = {
        {"exactly 32 GiB is taken", 32 * GiB, 512, Fat32Plan::Fit::Fits, 32},
        {"one sector more is too big", 32 * GiB + 512, 512, Fat32Plan::Fit::TooBig, 0},
        {"64 GiB is too big", 64 * GiB, 512, Fat32Plan::Fit::TooBig, 0},
        {"32 MiB gives too few clusters", 32 * MiB, 512, Fat32Plan::Fit::TooSmall, 0},
        {"64 MiB: 512-byte clusters", 64 * MiB, 512, Fat32Plan::Fit::Fits, 1},
        {"100 MiB: 1 KiB", 100 * MiB, 512, Fat32Plan::Fit::Fits, 2},
        {"just above 64 MiB: 1 KiB would give too few, so 512 bytes", 64 * MiB + 512, 512, Fat32Plan::Fit::Fits, 1},
        {"200 MiB: 2 KiB", 200 * MiB, 512, Fat32Plan::Fit::Fits, 4},
        {"just above 256 MiB: 4 KiB would give too few, so 2 KiB", 256 * MiB + 4096, 512, Fat32Plan::Fit::Fits, 4},
        {"1 GiB: 4 KiB", GiB, 512, Fat32Plan::Fit::Fits, 8},
        {"12 GiB: 8 KiB", 12 * GiB, 512, Fat32Plan::Fit::Fits, 16},
        {"4 KiB sectors: one sector a cluster", GiB, 4096, Fat32Plan::Fit::Fits, 1},
        {"4 KiB sectors, 200 MiB: too few clusters", 200 * MiB, 4096, Fat32Plan::Fit::TooSmall, 0},
        {"empty", 0, 512, Fat32Plan::Fit::TooSmall, 0},
    };
    for (const PlanCase& c : cases) {
        const Fat32Plan plan = PlanFat32(c.volumeBytes, c.bytesPerSector);
        EXPECT_EQ(plan.fit, c.fit) << c.name;
        EXPECT_EQ(plan.sectorsPerCluster, c.sectorsPerCluster) << c.name;
        // Only fitting plans have a cluster count to check, and it must reach kFat32MinClusters.
        if (plan.fit == Fat32Plan::Fit::Fits) {
            EXPECT_GE(plan.clusters, kFat32MinClusters) << c.name;
        }
    }
}

} // namespace
