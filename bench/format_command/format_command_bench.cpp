// The format command the format step starts (zelpro-format, quick FAT32) on N
// simulated volumes, each mounted at its drive letter: first each alone, one
// after the other, then all N started at once, as the format steps of N workers
// start in a run. Prints each way's median and slowest child, whole processes.
// Usage (as root): format_command_bench [volumes, default 8] [--rounds N, default 3]

#include "engine/device/reconnect.h"
#include "engine/run/port_manager.h"
#include "platform/child_process.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/null_reporter.h"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using namespace std::chrono_literals;

namespace {

// Each simulated volume is 64 MiB. The partition starts at 0x7E00 = 32256 bytes, which is 63
// sectors of 512.
constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr uint64_t kPartitionStart = 0x7E00;

std::string Utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// One child's whole-process time, and whether it exited successfully.
struct Child {
    double seconds = 0;
    bool formatted = false;
};

// Runs the format command on the volume named by the first two characters of driveRoot, with a
// two-minute limit. The time spans the whole child process, its start included. A failure is
// printed with the child's output, but the time is still returned and counts in the summary.
Child Format(const std::string& runFolder, const QString& driveRoot)
{
    const std::vector<std::string> argv = {ZELPRO_COMMANDS_DIR "/zelpro-format", "--run-folder", runFolder,
                                           Utf8(driveRoot.left(2)), "/y", "/q", "/fs:fat32"};
    const auto began = std::chrono::steady_clock::now();
    const ToolRun run = RunTool(argv, 120s);
    Child child{std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), run.Succeeded()};
    if (!child.formatted)
        std::fprintf(stderr, "format of %s failed: %s\n", qPrintable(driveRoot), run.output.c_str());
    return child;
}

// Writes an MBR with one partition from sector 63 to the end, then makes FAT32 on it with
// mkfs.fat. The disk lives in the inner scope, so it is released before mkfs.fat writes the image.
// The size is in 1 KiB blocks, rounded down: (67108864 - 32256) / 1024 = 65504.
bool PartitionAndMakeFat32(sim::SimPlatform& sim, const QString& device)
{
    StorageError error = StorageError::None;
    {
        const std::unique_ptr<Disk> disk = sim.View().openDisk(sim.Host().DiskKey(device), &error);
        DriveLayout layout;
        layout.signature = 0xF0A70001u;
        layout.partitions[0] = {kPartitionStart, kDiskBytes - kPartitionStart, 7, true, uint32_t(kPartitionStart / 512)};
        if (!disk || disk->CreateMbrDisk(layout.signature) != StorageError::None
            || disk->SetDriveLayout(layout) != StorageError::None || disk->UpdateProperties() != StorageError::None)
            return false;
    }
    return RunTool({"mkfs.fat", "-F", "32", "--offset", std::to_string(kPartitionStart / 512),
                    Utf8(sim.Host().DiskImagePath(device)), std::to_string((kDiskBytes - kPartitionStart) / 1024)},
                   60s)
        .Succeeded();
}

struct Summary {
    double median = 0;
    double slowest = 0;
};

// Sorts its own copy. The median is the upper middle value for an even count, so 8 volumes give
// the 5th fastest, and slowest is the last. It is never given an empty vector, as there is at
// least one volume.
Summary Summarise(std::vector<double> seconds)
{
    std::sort(seconds.begin(), seconds.end());
    return {seconds[seconds.size() / 2], seconds.back()};
}

} // namespace

int main(int argc, char** argv)
{
    int volumes = 8;
    int rounds = 3;
    // Any argument but --rounds N is the volume count, held to 1 to 24: 30 gives 24, and text that
    // is not a number gives 1.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            volumes = std::clamp(std::atoi(argv[i]), 1, 24);
    }
    QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("zelpro-format-bench-XXXXXX")));
    sim::SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, volumes});
    // The devices are named dev1 to devN and placed on ports 1 to N of the one hub.
    for (int i = 0; i < volumes; ++i) {
        sim::SimDeviceSpec device;
        device.name = QStringLiteral("dev%1").arg(i + 1);
        device.hub = QStringLiteral("root");
        device.port = i + 1;
        device.diskBytes = kDiskBytes;
        farm.devices.push_back(device);
    }
    ManualClock clock;
    QString error;
    const QString runFolder = dir.filePath(QStringLiteral("run"));
    std::unique_ptr<sim::SimPlatform> sim = sim::MakeSimPlatform(farm, runFolder, clock, &error);
    if (!sim) {
        std::fprintf(stderr, "no simulated platform: %s\n", qPrintable(error));
        return 1;
    }
    testing_support::NullReporter reporter;
    ReportQueue report(reporter);
    PortManager manager(sim->View(), report);
    std::vector<QString> roots;
    for (const sim::SimDeviceSpec& device : farm.devices) {
        const QString key = sim->Host().DiskKey(device.name);
        DevicePort* port = nullptr;
        {
            PortLock lock;
            port = manager.AddPort(lock, manager.NewPort(key));
        }
        // The disk number is the text after the key's last 'e' read as a number, e.g. a key ending
        // in e3 gives 3. Text that is not a number gives 0.
        port->diskNumber = int32_t(key.mid(key.lastIndexOf(u'e') + 1).toInt());
        if (!PartitionAndMakeFat32(*sim, device.name) || !GetDriveLetterOfDisk(port, manager, port->diskNumber)) {
            std::fprintf(stderr, "%s: no FAT32 volume with a letter\n", qPrintable(device.name));
            return 1;
        }
        roots.push_back(port->driveRoot);
    }

    std::printf("format command (quick FAT32) on %d simulated 64 MiB volumes, whole child processes\n", volumes);
    std::printf("%-6s %16s %16s %16s %16s\n", "round", "alone median s", "alone slowest s", "at once median s",
                "at once slowest s");
    const std::string folder = Utf8(runFolder);
    bool allFormatted = true;
    // Each round formats every volume again, first one at a time and then all at once, so each
    // format after the first runs on a volume that earlier formats already wrote.
    for (int round = 1; round <= rounds; ++round) {
        std::vector<double> alone;
        for (const QString& root : roots) {
            const Child child = Format(folder, root);
            allFormatted = allFormatted && child.formatted;
            alone.push_back(child.seconds);
        }
        // The vector is sized up front so each thread writes only its own slot and no lock is
        // needed. i is captured by value because the loop moves on while the threads run.
        std::vector<Child> together(roots.size());
        {
            std::vector<std::thread> threads;
            for (size_t i = 0; i < roots.size(); ++i)
                threads.emplace_back([&, i] { together[i] = Format(folder, roots[i]); });
            for (std::thread& thread : threads)
                thread.join();
        }
        std::vector<double> atOnce;
        for (const Child& child : together) {
            allFormatted = allFormatted && child.formatted;
            atOnce.push_back(child.seconds);
        }
        const Summary a = Summarise(alone);
        const Summary b = Summarise(atOnce);
        std::printf("%-6d %16.3f %16.3f %16.3f %16.3f\n", round, a.median, a.slowest, b.median, b.slowest);
    }
    // Exit code 2 tells a failed format apart from the setup failures, which return 1. The table
    // is printed either way.
    return allFormatted ? 0 : 2;
}
