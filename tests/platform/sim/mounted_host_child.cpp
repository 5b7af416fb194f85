// A simulated host in the middle of a run, for a test to kill: every device's
// disk partitioned like the step, FAT32 on it and a drive letter bound, so that
// each volume is mounted through a loop device over the host's served disk.
// Prints "ready" once all are mounted, then waits to be killed; it is killed
// with the test that started it, too.
// Usage: mounted_host_child RUN_FOLDER FARM_FILE

#include "platform/clock.h"
#include "platform/sim/sim_config.h"
#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_platform.h"

#include "../disk_test_support.h"

#include <csignal>
#include <cstdio>

#include <sys/prctl.h>
#include <unistd.h>

using namespace zelpro::platform;
using namespace zelpro::platform::testing_support;

namespace {

int Fail(const QString& what)
{
    std::fprintf(stderr, "mounted_host_child: %s\n", qUtf8Printable(what));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: mounted_host_child RUN_FOLDER FARM_FILE\n");
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    QString error;
    const std::optional<sim::SimFarmSpec> farm = sim::LoadSimFarmFile(QString::fromLocal8Bit(argv[2]), &error);
    if (!farm)
        return Fail(error);
    const std::unique_ptr<sim::SimPlatform> sim =
        sim::MakeSimPlatform(*farm, QString::fromLocal8Bit(argv[1]), SystemClock(), &error);
    if (!sim)
        return Fail(error);

    uint32_t signature = 0x4B1DD000u;
    for (const sim::SimDeviceSpec& device : farm->devices) {
        const QString& name = device.name;
        const QString image = sim->Host().DiskImagePath(name);
        StorageError failure = StorageError::None;
        DiskGeometry geometry;
        {
            const std::unique_ptr<Disk> disk = sim->View().openDisk(sim->Host().DiskKey(name), &failure);
            if (!disk || disk->GetGeometry(geometry) != StorageError::None
                || PartitionLikeTheStep(*disk, ++signature) != StorageError::None)
                return Fail(QStringLiteral("cannot partition %1").arg(name));
        }
        const ToolRun made = Tool({"mkfs.fat", "-F", "32", "-s", "1", "--offset", std::to_string(kPartitionStart / 512),
                                   Utf8(image), std::to_string((geometry.diskBytes - kPartitionStart) / 1024)});
        if (!made.Succeeded())
            return Fail(QString::fromStdString(made.output));
        const VolumeInfo volume = OnlyVolumeOf(image, sim::SimDiskOpener());
        QString root;
        if (const StorageError bound = sim->Letters().BindFreeLetter(volume.volumeName, volume.location, root);
            bound != StorageError::None)
            return Fail(QStringLiteral("cannot bind a letter on %1: %2").arg(name, QLatin1String(ToString(bound))));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
