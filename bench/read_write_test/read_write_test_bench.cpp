// The write-and-compare test of the largest size on a simulated FAT32 volume
// mounted at a drive letter, against `dd conv=fsync` of the same digits plus
// `cmp` on the same volume, with the cache dropped before each read-back.
// Usage (as root): read_write_test_bench [size choice 0-6, default 6]

#include "engine/steps/read_write_test.h"
#include "tests/support/null_reporter.h"

#include "engine/device/reconnect.h"
#include "platform/child_process.h"
#include "platform/sim/sim_platform.h"

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace zelpro;
using namespace zelpro::platform;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kDiskBytes = 320ull << 20;
// The partition starts 0x7E00 = 32256 bytes in, which is sector 63 of 512 bytes; the layout and
// mkfs.fat both derive their numbers from this.
constexpr uint64_t kPartitionStart = 0x7E00;

// Real elapsed seconds since `since`, on the steady clock so wall-clock changes do not skew the
// timings.
double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs a tool with a 600 s limit; on failure its captured output goes to stderr so a failed round
// says why.
bool Run(const std::vector<std::string>& argv)
{
    const ToolRun run = RunTool(argv, 600s);
    if (!run.Succeeded())
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), run.output.c_str());
    return run.Succeeded();
}

// Opens the volume as "\\.\" plus the first two characters of the drive root, for example "E:"
// from "E:\", then locks and unlocks it; the cache counts as dropped only if the open and both
// calls succeed, and Unlock is skipped when Lock fails.
bool DropCache(MountManager& mounts, const QString& driveRoot)
{
    StorageError error = StorageError::None;
    const std::unique_ptr<Volume> volume = mounts.OpenVolume(QStringLiteral("\\\\.\\") + driveRoot.left(2), &error);
    return volume && volume->Lock() == StorageError::None && volume->Unlock() == StorageError::None;
}

} // namespace

int main(int argc, char** argv)
{
    // atoi turns a non-numeric argument into 0, so that selects the smallest choice rather than
    // the default 6.
    const int choice = argc > 1 ? std::atoi(argv[1]) : 6;
    const uint32_t size = TestSizeOfChoice(choice);
    QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("zelpro-rw-bench-XXXXXX")));
    sim::SimDeviceSpec device;
    device.name = QStringLiteral("dev");
    device.hub = QStringLiteral("root");
    device.diskBytes = kDiskBytes;
    sim::SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 4});
    farm.devices.push_back(device);
    ManualClock clock; // the step's fixed pauses are not what is measured
    QString error;
    std::unique_ptr<sim::SimPlatform> sim = sim::MakeSimPlatform(farm, dir.filePath(QStringLiteral("run")), clock, &error);
    if (!sim) {
        std::fprintf(stderr, "no simulated platform: %s\n", qPrintable(error));
        return 1;
    }
    const QString key = sim->Host().DiskKey(device.name);
    {
        StorageError openError = StorageError::None;
        const std::unique_ptr<Disk> disk = sim->View().openDisk(key, &openError);
        DiskGeometry geometry;
        DriveLayout layout;
        layout.signature = 0x8E7C0001u;
        // One partition from sector 63 to the end of the disk; its sector offset, 32256 / 512 =
        // 63, matches the mkfs offset below.
        layout.partitions[0] = {kPartitionStart, kDiskBytes - kPartitionStart, 7, true, uint32_t(kPartitionStart / 512)};
        // Short-circuiting keeps the order: no geometry means no MBR, no MBR means no layout, and
        // so on.
        if (!disk || disk->GetGeometry(geometry) != StorageError::None || disk->CreateMbrDisk(layout.signature) != StorageError::None ||
            disk->SetDriveLayout(layout) != StorageError::None || disk->UpdateProperties() != StorageError::None) {
            std::fprintf(stderr, "partitioning failed\n");
            return 1;
        }
    }
    const std::string image = sim->Host().DiskImagePath(device.name).toStdString();
    // Size in KiB: (335544320 - 32256) / 1024 = 327648.5, truncated to 327648, so the file system
    // never runs past the partition.
    if (!Run({"mkfs.fat", "-F", "32", "--offset", std::to_string(kPartitionStart / 512), image,
              std::to_string((kDiskBytes - kPartitionStart) / 1024)}))
        return 1;

    testing_support::NullReporter reporter;
    ReportQueue report(reporter);
    report.ResetRows(1);
    {
        PortManager manager(sim->View(), report);
        DevicePort* port = nullptr;
        {
            PortLock lock;
            port = manager.AddPort(lock, manager.NewPort(key));
        }
        port->row = 0;
        // The disk number is the integer after the key's last 'e'; a key ending in "e3" gives 3,
        // and toInt yields 0 when no number follows.
        port->diskNumber = int32_t(key.mid(key.lastIndexOf(u'e') + 1).toInt());
        if (!GetDriveLetterOfDisk(port, manager, port->diskNumber)) {
            std::fprintf(stderr, "no drive letter\n");
            return 1;
        }
        WorkerRandom random(1);
        // A copy of the generator taken before the test draws from it, so the same digit sequence
        // can be replayed for the reference file.
        const WorkerRandom start = random;

        auto began = std::chrono::steady_clock::now();
        const bool passed = TestDeviceReadWrite(*port, manager, false, choice, random, {});
        const double ours = Seconds(began);

        // The same digits for the reference tools, from a plain file outside the volume.
        const QString digitsPath = dir.filePath(QStringLiteral("digits.txt"));
        {
            QFile digits(digitsPath);
            WorkerRandom replay = start;
            // Digits are produced 1 MiB at a time; the last piece shrinks to what remains, for
            // example 2.5 MiB gives pieces of 1, 1 and 0.5 MiB.
            std::string piece(1 << 20, '0');
            if (!digits.open(QIODevice::WriteOnly))
                return 1;
            for (uint32_t done = 0; done < size; done += uint32_t(piece.size())) {
                // resize only ever shrinks here, and `done` then advances by the shrunk length,
                // which ends the loop exactly at `size`.
                piece.resize(std::min<size_t>(piece.size(), size - done));
                for (char& c : piece)
                    c = char('0' + replay() % 10);
                digits.write(piece.data(), qint64(piece.size()));
            }
        }
        const std::string target = sim->View().mounts.HostPath(port->driveRoot + QStringLiteral("ref.txt")).toStdString();
        began = std::chrono::steady_clock::now();
        const bool written = Run({"dd", "if=" + digitsPath.toStdString(), "of=" + target, "bs=1M", "conv=fsync", "status=none"});
        const double ddSeconds = Seconds(began);
        began = std::chrono::steady_clock::now();
        // The drop sits between dd and cmp so cmp reads the file back from the volume rather than
        // from cached pages.
        const bool dropped = DropCache(sim->View().mounts, port->driveRoot);
        const double dropSeconds = Seconds(began);
        began = std::chrono::steady_clock::now();
        const bool same = Run({"cmp", digitsPath.toStdString(), target});
        const double cmpSeconds = Seconds(began);
        QFile::remove(QString::fromStdString(target));

        // Rates use 2 * mib because each side both writes the data and reads it back.
        const double mib = double(size) / (1 << 20);
        std::printf("write-and-compare of %.0f MiB on a FUSE-mounted FAT32 sim volume\n", mib);
        std::printf("  TestDeviceReadWrite            %7.2f s  %6.1f MiB/s  %s\n", ours, 2 * mib / ours,
                    passed ? "passed" : "FAILED");
        std::printf("  dd conv=fsync                  %7.2f s\n", ddSeconds);
        std::printf("  remount (drop the cache)       %7.2f s\n", dropSeconds);
        std::printf("  cmp                            %7.2f s\n", cmpSeconds);
        std::printf("  dd + remount + cmp             %7.2f s  %6.1f MiB/s  %s\n", ddSeconds + dropSeconds + cmpSeconds,
                    2 * mib / (ddSeconds + dropSeconds + cmpSeconds), written && dropped && same ? "same" : "FAILED");
    }
    // Returns 0 even when a side failed; the printed lines carry the verdict.
    return 0;
}
