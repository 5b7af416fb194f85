// The write-and-compare test of the largest size on a simulated FAT32 volume
// mounted at a drive letter, against `dd conv=fsync` of the same digits plus
// `cmp` on the same volume, with the cache dropped before each read-back.
// Rounds alternate ours and the reference, each on a freshly formatted volume
// (the first file written on a new FAT32 volume goes slower than later ones, and
// the test follows the format step in a run); the medians are compared. Each
// side's parts are printed: ours are cut at its two settle pauses (which cost
// nothing here) and at its first read-back progress text, so they are the write
// with the file's close, the cache drop (up to the first block read back), the
// read and compare, and the file's removal; the reference's are dd, the remount
// and cmp. The reference's file is removed after it, as ours is; that removal is
// timed and printed but not counted in the reference. The disk is served through
// the host's fault layer, as every simulated disk is.
// Usage (as root): write_compare_bench [size choice 0-6, default 6] [--rounds N, default 3]

#include "engine/steps/write_compare.h"

#include "engine/run/engine_reporter.h"

#include "engine/device/reconnect.h"
#include "platform/child_process.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/null_reporter.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kDiskBytes = 320ull << 20;
constexpr uint64_t kPartitionStart = 0x7E00;

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool Run(const std::vector<std::string>& argv)
{
    const ToolRun run = RunTool(argv, 600s);
    if (!run.Succeeded())
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), run.output.c_str());
    return run.Succeeded();
}

std::vector<std::string> MakeFat32(const std::string& image)
{
    return {"mkfs.fat", "-F", "32", "--offset", std::to_string(kPartitionStart / 512), image,
            std::to_string((kDiskBytes - kPartitionStart) / 1024)};
}

std::unique_ptr<Volume> OpenDriveVolume(MountManager& mounts, const QString& driveRoot)
{
    StorageError error = StorageError::None;
    return mounts.OpenVolume(QStringLiteral("\\\\.\\") + driveRoot.left(2), &error);
}

// Takes the volume's lock (which unmounts it) and releases it (which mounts it again).
bool DropCache(MountManager& mounts, const QString& driveRoot)
{
    const std::unique_ptr<Volume> volume = OpenDriveVolume(mounts, driveRoot);
    return volume && volume->Lock() == StorageError::None && volume->Unlock() == StorageError::None;
}

// A new empty FAT32 file system on the volume, made while it is unmounted.
bool Reformat(MountManager& mounts, const QString& driveRoot, const std::string& image)
{
    const std::unique_ptr<Volume> volume = OpenDriveVolume(mounts, driveRoot);
    return volume && volume->Lock() == StorageError::None && Run(MakeFat32(image))
           && volume->Unlock() == StorageError::None;
}

// The digits a test drawing from `random` writes, in a plain file outside the volume.
bool WriteDigitsFile(const QString& path, WorkerRandom random, uint32_t size)
{
    QFile digits(path);
    TestDigits replay(random);
    std::vector<uint8_t> piece(1 << 20);
    if (!digits.open(QIODevice::WriteOnly))
        return false;
    for (uint32_t done = 0; done < size; done += uint32_t(piece.size())) {
        piece.resize(std::min<size_t>(piece.size(), size - done));
        replay.Fill(piece);
        if (digits.write(reinterpret_cast<const char*>(piece.data()), qint64(piece.size())) != qint64(piece.size()))
            return false;
    }
    return true;
}

struct Reference {
    double dd = 0;
    double remount = 0;
    double cmp = 0;
    double rm = 0; // not counted: dd + remount + cmp is the yardstick
    double Total() const { return dd + remount + cmp; }
};

using Moment = std::chrono::steady_clock::time_point;

// A clock whose sleeps cost nothing and are noted on the real clock: the test
// pauses after the write and after the compare.
class MarkingClock final : public ManualClock {
public:
    void SleepFor(std::chrono::milliseconds duration) override
    {
        {
            std::lock_guard lock(mutex_);
            marks_.push_back(std::chrono::steady_clock::now());
        }
        ManualClock::SleepFor(duration);
    }
    std::vector<Moment> Take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(marks_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Moment> marks_;
};

// Notes when the test's column last shows "50%": the read phase's first progress
// point, once the first block is read back and compared (the write phase may end
// on a "50%" of its own when the size is not a multiple of 50).
class MarkingReporter final : public testing_support::NullReporter {
public:
    void SetCellText(int, int column, const QString& text) override
    {
        std::lock_guard lock(mutex_);
        if (column == kColumnRwTest && text == QStringLiteral("50%"))
            readBack_ = std::chrono::steady_clock::now();
    }
    std::optional<Moment> Take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(readBack_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<Moment> readBack_;
};

struct Ours {
    double write = 0;   // creating, writing and closing the file
    double drop = 0;    // the cache drop and the first block read back
    double compare = 0; // reading back the rest and comparing
    double remove = 0;  // removing the file
    double total = 0;
};

double Between(Moment from, Moment to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

int main(int argc, char** argv)
{
    int choice = 6;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            choice = std::atoi(argv[i]);
    }
    const uint32_t size = TestSizeOfChoice(choice);
    QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("zelpro-rw-bench-XXXXXX")));
    sim::SimDeviceSpec device;
    device.name = QStringLiteral("dev");
    device.hub = QStringLiteral("root");
    device.diskBytes = kDiskBytes;
    sim::SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 4});
    farm.devices.push_back(device);
    MarkingClock clock; // the step's fixed pauses are not what is measured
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
        layout.partitions[0] = {kPartitionStart, kDiskBytes - kPartitionStart, 7, true, uint32_t(kPartitionStart / 512)};
        if (!disk || disk->GetGeometry(geometry) != StorageError::None || disk->CreateMbrDisk(layout.signature) != StorageError::None ||
            disk->SetDriveLayout(layout) != StorageError::None || disk->UpdateProperties() != StorageError::None) {
            std::fprintf(stderr, "partitioning failed\n");
            return 1;
        }
    }
    const std::string image = sim->Host().DiskImagePath(device.name).toStdString();
    if (!Run(MakeFat32(image)))
        return 1;

    MarkingReporter reporter;
    ReportQueue report(reporter);
    report.ResetRows(1);
    PortManager manager(sim->View(), report);
    DevicePort* port = nullptr;
    {
        PortLock lock;
        port = manager.AddPort(lock, manager.NewPort(key));
    }
    port->row = 0;
    port->diskNumber = int32_t(key.mid(key.lastIndexOf(u'e') + 1).toInt());
    if (!GetDriveLetterOfDisk(port, manager, port->diskNumber)) {
        std::fprintf(stderr, "no drive letter\n");
        return 1;
    }
    MountManager& mounts = sim->View().mounts;
    const QString digitsPath = dir.filePath(QStringLiteral("digits.txt"));
    const std::string target = mounts.HostPath(port->driveRoot + QStringLiteral("ref.txt")).toStdString();

    const double mib = double(size) / (1 << 20);
    std::printf("write-and-compare of %.0f MiB on a FUSE-mounted FAT32 sim volume, a fresh volume each time\n", mib);
    std::printf("%-6s %22s %8s %8s %8s %8s | %8s %10s %8s %22s %8s\n", "round", "TestDeviceReadWrite s", "write", "drop",
                "compare", "remove", "dd s", "remount s", "cmp s", "dd + remount + cmp s", "(rm s)");
    std::vector<double> ours;
    std::vector<Ours> oursParts;
    std::vector<Reference> references;
    bool allPassed = true;
    for (int round = 1; round <= rounds; ++round) {
        WorkerRandom random{uint64_t(round)};
        const WorkerRandom start = random;
        if (!Reformat(mounts, port->driveRoot, image))
            return 1;
        clock.Take();
        reporter.Take();
        auto began = std::chrono::steady_clock::now();
        const bool passed = TestDeviceReadWrite(*port, manager, false, choice, random, {});
        const Moment ended = std::chrono::steady_clock::now();
        ours.push_back(Seconds(began));
        const std::vector<Moment> pauses = clock.Take();
        const std::optional<Moment> readBack = reporter.Take();
        Ours parts;
        parts.total = ours.back();
        if (pauses.size() == 2 && readBack) {
            parts.write = Between(began, pauses[0]);
            parts.drop = Between(pauses[0], *readBack);
            parts.compare = Between(*readBack, pauses[1]);
            parts.remove = Between(pauses[1], ended);
        }
        oursParts.push_back(parts);

        if (!WriteDigitsFile(digitsPath, start, size) || !Reformat(mounts, port->driveRoot, image))
            return 1;
        Reference reference;
        began = std::chrono::steady_clock::now();
        const bool written = Run({"dd", "if=" + digitsPath.toStdString(), "of=" + target, "bs=1M", "conv=fsync", "status=none"});
        reference.dd = Seconds(began);
        began = std::chrono::steady_clock::now();
        const bool dropped = DropCache(mounts, port->driveRoot);
        reference.remount = Seconds(began);
        began = std::chrono::steady_clock::now();
        const bool same = Run({"cmp", digitsPath.toStdString(), target});
        reference.cmp = Seconds(began);
        began = std::chrono::steady_clock::now();
        const bool removed = QFile::remove(QString::fromStdString(target));
        reference.rm = Seconds(began);
        references.push_back(reference);

        allPassed = allPassed && passed && written && dropped && same && removed;
        std::printf("%-6d %15.2f %-6s %8.2f %8.2f %8.2f %8.2f | %8.2f %10.2f %8.2f %15.2f %-6s %8.2f\n", round,
                    ours.back(), passed ? "passed" : "FAILED", parts.write, parts.drop, parts.compare, parts.remove,
                    reference.dd, reference.remount, reference.cmp, reference.Total(),
                    written && dropped && same && removed ? "same" : "FAILED", reference.rm);
    }
    std::vector<double> referenceTotals;
    for (const Reference& reference : references)
        referenceTotals.push_back(reference.Total());
    const double oursMedian = Median(ours);
    const double referenceMedian = Median(referenceTotals);
    auto medianOf = [](const auto& items, auto part) {
        std::vector<double> values;
        for (const auto& item : items)
            values.push_back(part(item));
        return Median(values);
    };
    std::printf("median parts: write %.2f  drop %.2f  compare %.2f  remove %.2f | dd %.2f  remount %.2f  cmp %.2f"
                "  (rm %.2f) s\n",
                medianOf(oursParts, [](const Ours& o) { return o.write; }),
                medianOf(oursParts, [](const Ours& o) { return o.drop; }),
                medianOf(oursParts, [](const Ours& o) { return o.compare; }),
                medianOf(oursParts, [](const Ours& o) { return o.remove; }),
                medianOf(references, [](const Reference& r) { return r.dd; }),
                medianOf(references, [](const Reference& r) { return r.remount; }),
                medianOf(references, [](const Reference& r) { return r.cmp; }),
                medianOf(references, [](const Reference& r) { return r.rm; }));
    std::printf("median TestDeviceReadWrite   %7.2f s  %6.1f MiB/s\n", oursMedian, 2 * mib / oursMedian);
    std::printf("median dd + remount + cmp    %7.2f s  %6.1f MiB/s\n", referenceMedian, 2 * mib / referenceMedian);
    std::printf("ours / reference: %.2fx\n", oursMedian / referenceMedian);
    // Round by round, each side's time against the other's in the same round.
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(ours[i] / referenceTotals[i]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("ours / reference by round: min %.2fx  median %.2fx  max %.2fx\n", ratios.front(), Median(ratios),
                ratios.back());
    return allPassed ? 0 : 2;
}
