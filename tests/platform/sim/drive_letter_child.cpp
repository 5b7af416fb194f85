// Binds the first free drive letter to the one volume of a disk image, as a
// partition or format helper process would, and prints the drive root.
// Usage: drive_letter_child RUN_FOLDER IMAGE

#include "platform/drive_letters.h"
#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_mounts.h"

#include <cstdio>
#include <vector>

using namespace zelpro::platform;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: drive_letter_child RUN_FOLDER IMAGE\n");
        return 2;
    }
    const QString runFolder = QString::fromLocal8Bit(argv[1]);
    const QString image = QString::fromLocal8Bit(argv[2]);
    DriveLetterTable letters(runFolder, std::make_shared<sim::LoopFuseMounter>(), sim::SimDiskOpener());
    DiskDescriptor disk;
    disk.diskPath = image;
    disk.diskId = image;
    const std::vector<VolumeInfo> volumes = ListVolumes(std::vector<DiskDescriptor>{disk}, sim::SimDiskOpener(), {});
    if (volumes.size() != 1) {
        std::fprintf(stderr, "expected one volume, found %zu\n", volumes.size());
        return 1;
    }
    QString root;
    const StorageError error = letters.BindFreeLetter(volumes[0].volumeName, volumes[0].location, root);
    if (error != StorageError::None) {
        std::fprintf(stderr, "bind failed: %s\n", ToString(error));
        return 1;
    }
    std::printf("%s\n", root.toUtf8().constData());
    return 0;
}
