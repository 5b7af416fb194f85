// Formats the same sparse disk image (one MBR partition after 63 hidden sectors)
// with the own FAT32 formatter, through the platform's volume handle as the
// format step does, and with `mkfs.fat -F 32` on the same partition, and prints
// the times side by side. Each run starts from a fresh sparse image and ends
// with the image's data on the disk (fdatasync), for both tools.
//
//   fat32_formatter_bench [size in GiB ...] [--runs N]     (default: 8 32, 3 runs)

#include "engine/steps/fat32_formatter.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/drive_letters.h"
#include "platform/mount_manager.h"
#include "platform/platform.h"
#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_platform.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using Seconds = std::chrono::duration<double>;

namespace {

// Sizes given on the command line are GiB, so 8 becomes 8589934592 bytes.
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint32_t kSector = 512;
constexpr uint32_t kHiddenSectors = 63;
// The partition starts after the 63 hidden sectors, at 63 x 512 = 32256 bytes, and both tools are
// given this same start.
constexpr uint64_t kPartitionOffset = uint64_t(kHiddenSectors) * kSector;

// Mounts nothing: the bench times the formatter, not a FUSE mount after it.
class NoMounter final : public VolumeMounter {
public:
    // Every call reports success and changes none of its arguments.
    StorageError Mount(const VolumeLocation&, FileSystemKind, const QString&, MountRecord&) override
    {
        return StorageError::None;
    }
    StorageError Unmount(const VolumeLocation&, const MountRecord&, const QString&, bool) override
    {
        return StorageError::None;
    }
    StorageError SetNtfsLabel(const VolumeLocation&, const QString&) override { return StorageError::None; }
};

// Builds a fresh image. The old file is removed first so nothing an earlier run wrote is left in
// it, the file is grown to diskBytes, and then an MBR with one partition is written. The && stops
// at the first failing step, so no layout is set when the MBR was not made.
bool MakeImage(const QString& path, uint64_t diskBytes)
{
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(diskBytes)))
        return false;
    file.close();
    std::unique_ptr<Disk> disk = sim::OpenSimDisk(path, nullptr);
    if (!disk)
        return false;
    DriveLayout layout;
    layout.signature = 0xBE7C0001;
    // The partition runs to the image's end, e.g. 8 GiB - 32256 = 8589902336 bytes, and its last
    // field repeats the 63 hidden sectors.
    layout.partitions[0] = {kPartitionOffset, diskBytes - kPartitionOffset, 0x07, true, kHiddenSectors};
    return disk->CreateMbrDisk(layout.signature) == StorageError::None
           && disk->SetDriveLayout(layout) == StorageError::None;
}

// Flushes the image's data with fdatasync so each timing ends with the data on the disk. Returns
// false if the open or the flush fails, and the descriptor is closed either way.
bool SyncFile(const QString& path)
{
    const int fd = ::open(path.toUtf8().constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}

// Sorts its own copy and, for an even count, returns the upper middle value: runs of 1, 2, 3 and 4
// s give 3 s. It is never empty, as runs is at least 1.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<uint64_t> sizesGiB;
    int runs = 3;
    // --runs takes the next argument and everything else is a size in GiB. A run count that is
    // zero, negative or not a number becomes 1.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            sizesGiB.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    if (sizesGiB.empty())
        sizesGiB = {8, 32};

    QTemporaryDir dir(QDir(QStringLiteral("/var/tmp")).filePath(QStringLiteral("zelpro-fat32-bench-XXXXXX")));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    ManualClock clock;
    QString error;
    std::unique_ptr<sim::SimPlatform> sim =
        sim::MakeSimPlatform(sim::SimFarmSpec{}, dir.filePath(QStringLiteral("sim")), clock, &error);
    if (!sim) {
        std::fprintf(stderr, "simulated host: %s\n", qPrintable(error));
        return 1;
    }
    const DiskOpener opener = sim::SimDiskOpener();
    DriveLetterTable letters(dir.filePath(QStringLiteral("run")), std::make_shared<NoMounter>(), opener);
    Platform& simView = sim->View();
    MountManager mounts(simView.devices, letters, opener, [](const QString&) { return QString(); });
    // The formatter's platform takes the simulated host's clock, devices and registry but this
    // file's opener and mount manager, whose letters come from the table above with its mounter
    // that mounts nothing.
    Platform platform{simView.clock, simView.devices, simView.passThrough, opener, mounts, simView.registry, nullptr};

    const QString image = dir.filePath(QStringLiteral("disk.img"));
    std::printf("%-8s %-6s %14s %14s\n", "image", "runs", "own (s)", "mkfs.fat (s)");
    for (const uint64_t gib : sizesGiB) {
        const uint64_t diskBytes = gib * kGiB;
        std::vector<double> own, mkfs;
        for (int run = 0; run < runs; ++run) {
            // Own formatter through the volume handle.
            if (!MakeImage(image, diskBytes)) {
                std::fprintf(stderr, "cannot make the image\n");
                return 1;
            }
            DriveLayout layout;
            // Reads back the layout just written, for the signature that the volume's location and
            // name are built from.
            sim::OpenSimDisk(image, nullptr)->GetDriveLayout(layout);
            const VolumeLocation location{image, layout.signature, kPartitionOffset, diskBytes - kPartitionOffset,
                                          false};
            const QString name = MakeVolumeName(layout.signature, kPartitionOffset, image);
            QString root;
            if (letters.BindFreeLetter(name, location, root) != StorageError::None) {
                std::fprintf(stderr, "cannot bind a letter\n");
                return 1;
            }
            QString message;
            auto start = std::chrono::steady_clock::now();
            // Only the format is timed, plus the fdatasync when the format succeeded; making the
            // image and binding the letter fall outside the timing.
            const bool formatted = FormatFat32Volume(platform, root.front(), message) && SyncFile(image);
            own.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
            // The letter is removed before the result is checked, so every run binds a free letter
            // anew for its fresh image.
            letters.RemoveDriveLetter(root);
            if (!formatted) {
                std::fprintf(stderr, "own formatter failed: %s\n", qPrintable(message));
                return 1;
            }

            // mkfs.fat on the same partition of a fresh image.
            MakeImage(image, diskBytes);
            // mkfs.fat takes the size in 1 KiB blocks, rounded down: 8 GiB gives (8589934592 -
            // 32256) / 1024 = 8388576. --offset puts the file system 63 sectors in, and -h records
            // the same 63 as hidden sectors.
            const std::string blocks = std::to_string((diskBytes - kPartitionOffset) / 1024);
            start = std::chrono::steady_clock::now();
            const ToolRun tool = RunTool({"mkfs.fat", "-F", "32", "--offset", std::to_string(kHiddenSectors), "-h",
                                          std::to_string(kHiddenSectors), image.toStdString(), blocks},
                                         std::chrono::minutes(5));
            const bool made = tool.Succeeded() && SyncFile(image);
            mkfs.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
            if (!made) {
                std::fprintf(stderr, "mkfs.fat failed: %s\n", tool.output.c_str());
                return 1;
            }
        }
        // The cast makes the value match %llu whatever type uint64_t is.
        std::printf("%4llu GiB %-6d %14.4f %14.4f\n", static_cast<unsigned long long>(gib), runs, Median(own),
                    Median(mkfs));
    }
    std::printf("(median of the runs; each from a fresh sparse image, ending with fdatasync)\n");
    return 0;
}
