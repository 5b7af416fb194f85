// Copies the same source tree onto one simulated device's FAT32 volume (mounted
// through its drive letter, loop device + FUSE) with the copy step's
// CopyFolderTree and with `cp -r`, alternating, each into a folder of its own,
// and prints the times side by side. Needs root (loop devices and mounts).
//
//   file_copy_bench [--files N] [--big N] [--big-mib N] [--runs N]
//                   (default: 200 small files, 3 files of 30 MiB, 2 runs each)

#include "engine/device/reconnect.h"
#include "tests/support/null_reporter.h"
#include "engine/run/port_manager.h"
#include "engine/run/report_queue.h"
#include "engine/steps/file_copy.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/drive_letters.h"
#include "platform/sim/sim_platform.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

using namespace zelpro;
using namespace zelpro::platform;
using Seconds = std::chrono::duration<double>;

namespace {

// The device's disk is 2 GiB, and its one partition takes everything after 63 x 512 = 32256 bytes.
constexpr uint64_t kDiskBytes = 2ull << 30;
constexpr uint64_t kPartitionOffset = 63 * 512;

std::string Utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// Writes size bytes of pseudo-random data in 1 MiB pieces, refilling the piece before each write
// and writing only what is left in the last one: 40 KiB gives one 40 KiB write, and 30 MiB gives
// 30 full pieces. Each byte is the low 8 bits of one draw, and parent folders are made first.
bool WriteRandomFile(const QString& path, qint64 size, std::mt19937& generator)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0; left -= piece.size()) {
        for (char& byte : piece)
            byte = char(generator());
        if (file.write(piece.constData(), std::min<qint64>(left, piece.size())) < 0)
            return false;
    }
    return true;
}

// Small files of 1-64 KiB spread over ten folders, and the big ones at the top.
bool MakeSourceTree(const QString& root, int smallFiles, int bigFiles, qint64 bigBytes, uint64_t& totalBytes)
{
    // A fixed seed gives the same sizes and contents on each bench run. One generator draws both,
    // so writing the files in another order changes the tree.
    std::mt19937 generator(42);
    totalBytes = 0;
    for (int i = 0; i < smallFiles; ++i) {
        // 1 + draw % 64 gives 1 to 64 KiB, e.g. remainder 0 gives 1024 bytes. File i goes to
        // folder i % 10, so file13 lands in folder3.
        const qint64 size = 1024 * (1 + qint64(generator() % 64));
        if (!WriteRandomFile(QStringLiteral("%1/folder%2/file%3.dat").arg(root).arg(i % 10).arg(i), size, generator))
            return false;
        // totalBytes is what each copy must add up to for its line to print without INCOMPLETE.
        totalBytes += uint64_t(size);
    }
    for (int i = 0; i < bigFiles; ++i) {
        if (!WriteRandomFile(QStringLiteral("%1/big%2.bin").arg(root).arg(i), bigBytes, generator))
            return false;
        totalBytes += uint64_t(bigBytes);
    }
    return true;
}

// Counts files only, recursively. files is reset first, so the caller needs no starting value.
uint64_t BytesUnder(const QString& folder, int& files)
{
    uint64_t bytes = 0;
    files = 0;
    for (QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        it.next();
        bytes += uint64_t(it.fileInfo().size());
        ++files;
    }
    return bytes;
}

// Writes an MBR with one partition over the device's disk, then has mkfs.fat make FAT32 at 63
// sectors in on its image file. The inner scope destroys the Disk before mkfs.fat writes the
// image.
bool PartitionAndFormat(sim::SimPlatform& sim, const QString& device)
{
    StorageError error = StorageError::None;
    {
        const std::unique_ptr<Disk> disk = sim.View().openDisk(sim.Host().DiskKey(device), &error);
        if (!disk)
            return false;
        DriveLayout layout;
        layout.signature = 0xBE7C0001;
        layout.partitions[0] = PartitionSlot{kPartitionOffset, kDiskBytes - kPartitionOffset, 7, true, 63};
        if (disk->CreateMbrDisk(layout.signature) != StorageError::None ||
            disk->SetDriveLayout(layout) != StorageError::None || disk->UpdateProperties() != StorageError::None)
            return false;
    }
    // The size is in 1 KiB blocks, rounded down: (2147483648 - 32256) / 1024 = 2097120.
    const ToolRun made = RunTool({"mkfs.fat", "-F", "32", "--offset", "63", Utf8(sim.Host().DiskImagePath(device)),
                                  std::to_string((kDiskBytes - kPartitionOffset) / 1024)},
                                 std::chrono::minutes(2));
    return made.Succeeded();
}

} // namespace

int main(int argc, char** argv)
{
    int smallFiles = 200, bigFiles = 3, bigMiB = 30, runs = 2;
    // Options come in pairs of flag and value. An unknown flag is skipped along with its value, a
    // trailing lone argument is ignored, and a value that is not a number reads as 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--files"))
            smallFiles = value;
        else if (!std::strcmp(argv[i], "--big"))
            bigFiles = value;
        else if (!std::strcmp(argv[i], "--big-mib"))
            bigMiB = value;
        else if (!std::strcmp(argv[i], "--runs"))
            runs = value;
    }
    // Checked before any file is written.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "file_copy_bench needs root for loop devices and mounts\n");
        return 1;
    }
    QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("zelpro-file-copy-bench-XXXXXX")));
    const QString source = dir.filePath(QStringLiteral("src"));
    uint64_t sourceBytes = 0;
    // isValid() is tested first, so no tree goes into a folder that was not made. --big-mib is
    // turned into bytes, so 30 gives 31457280.
    if (!dir.isValid() || !MakeSourceTree(source, smallFiles, bigFiles, qint64(bigMiB) << 20, sourceBytes)) {
        std::fprintf(stderr, "cannot make the source tree\n");
        return 1;
    }

    sim::SimDeviceSpec device;
    device.name = QStringLiteral("dev");
    device.hub = QStringLiteral("root");
    device.serial = QStringLiteral("BENCH1");
    device.diskBytes = kDiskBytes;
    sim::SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 4});
    farm.devices.push_back(device);
    ManualClock clock;
    QString error;
    std::unique_ptr<sim::SimPlatform> sim = sim::MakeSimPlatform(farm, dir.filePath(QStringLiteral("run")), clock, &error);
    if (!sim || !PartitionAndFormat(*sim, device.name)) {
        std::fprintf(stderr, "cannot set up the device: %s\n", qPrintable(error));
        return 1;
    }
    testing_support::NullReporter reporter;
    int exitCode = 0;
    {
        // The report queue and the port manager live in this block, so they are gone before
        // sim.reset() releases the platform they were built on.
        ReportQueue report(reporter);
        report.ResetRows(1);
        PortManager manager(sim->View(), report);
        const QString key = sim->Host().DiskKey(device.name);
        DevicePort* port = nullptr;
        {
            PortLock lock;
            port = manager.AddPort(lock, manager.NewPort(key));
        }
        // Row 0 fits the single row asked for by ResetRows(1).
        port->row = 0;
        port->diskNumber = int32_t(device_ids::ParseStoragePortKey(key)->number);
        if (!GetDriveLetterOfDisk(nullptr, manager, port->diskNumber)) {
            std::fprintf(stderr, "no drive letter\n");
            return 1;
        }
        // The folder where the volume behind the port's drive letter is mounted. cp and the size
        // checks reach the volume through it, while CopyFolderTree writes through the drive root.
        const QString mountDirectory = sim->Letters().MountDirectory(DriveLetterOfRoot(port->driveRoot));

        std::printf("source: %d files of 1-64 KiB in 10 folders + %d x %d MiB = %.1f MiB\n", smallFiles, bigFiles,
                    bigMiB, double(sourceBytes) / (1 << 20));
        std::printf("%-4s %-16s %10s %10s\n", "run", "tool", "seconds", "MiB/s");
        for (int run = 1; run <= runs; ++run) {
            // CopyFolderTree with its counters set as CopyFiles sets them.
            port->copyFileTotal = 0;
            port->copyByteTotal = 0;
            GetFolderSize(*port, manager, source, port->copyFileTotal, port->copyByteTotal);
            port->copyFilesDone = 0;
            port->copyBytesDone = 0;
            // Each run copies into folders of its own, such as ours2 and cp2 in run 2, so no run
            // writes over an earlier copy.
            const QString ours = port->driveRoot + QStringLiteral("ours%1").arg(run);
            auto start = std::chrono::steady_clock::now();
            const bool copied = CopyFolderTree(*port, manager, source, ours);
            const double oursSeconds = Seconds(std::chrono::steady_clock::now() - start).count();

            const QString theirs = mountDirectory + QStringLiteral("/cp%1").arg(run);
            start = std::chrono::steady_clock::now();
            // theirs does not exist yet, so cp -r creates it as a copy of src itself rather than
            // putting src inside it.
            const ToolRun cp = RunTool({"cp", "-r", Utf8(source), Utf8(theirs)}, std::chrono::minutes(10));
            const double cpSeconds = Seconds(std::chrono::steady_clock::now() - start).count();

            int oursFiles = 0, cpFiles = 0;
            const uint64_t oursBytes = BytesUnder(mountDirectory + QStringLiteral("/ours%1").arg(run), oursFiles);
            const uint64_t cpBytes = BytesUnder(theirs, cpFiles);
            // Both speeds divide the source's size by the time, not the size found on the volume.
            const double mib = double(sourceBytes) / (1 << 20);
            // INCOMPLETE marks a tool that reported failure, or a copy whose bytes or file count
            // differ from the source's.
            std::printf("%-4d %-16s %10.2f %10.1f%s\n", run, "CopyFolderTree", oursSeconds, mib / oursSeconds,
                        copied && oursBytes == sourceBytes && oursFiles == smallFiles + bigFiles ? "" : "  INCOMPLETE");
            std::printf("%-4d %-16s %10.2f %10.1f%s\n", run, "cp -r", cpSeconds, mib / cpSeconds,
                        cp.Succeeded() && cpBytes == sourceBytes && cpFiles == smallFiles + bigFiles ? "" : "  INCOMPLETE");
            // Only a reported failure sets the exit code; a count mismatch only marks the line.
            if (!copied || !cp.Succeeded())
                exitCode = 1;
        }
    }
    sim.reset(); // releases the letter: unmounts and detaches the loop device
    return exitCode;
}
