// A whole production run of a simulated farm, every step on, with 1 worker and
// with 8 workers side by side in one program run. The farm runs on the real
// clock, so the steps' own pauses and the devices' restart delays count as they
// would in a factory, and every vendor command takes the given latency (default
// 1000 us, about a USB round trip of a vendor command; the simulation rounds it
// up to whole milliseconds).
// As in the tests, the farm goes through two runs of one image each: the
// KV2206/KV2208 devices with the ISO, then the KV2301 card controllers with the
// recovery and the copy of a folder.
//
// Each device's result (Pass, or Fail with the texts of its steps) and own time
// (from its first step's text to its result) are printed by its name in the farm
// file, for both worker counts.
//
// The two runs also give the ideal 8-worker time of each run, a lower bound of
// what 8 workers can take: each device's own time is the shorter of its two (a
// device that fails, say by a fault, need not take as long each time), and the
// ideal is the longest of the whole work over the workers, the longest device,
// and the devices one worker at least takes one after the other (with n devices,
// some worker takes ceil(n / 8) of them: the shortest that many), plus the run's
// own start and end (the shorter of the two runs'); and never less than the time
// the run holds one of the two process-wide locks (the port lock and the
// reconnect lock, sampled every millisecond; the shorter of the two runs'). The
// efficiency is the ideal over the measured time.
//
// Every device with a disk gets a drive letter from C: to Z:, so a farm of more
// than 24 such devices is refused before anything starts.
//
// Usage (as root): production_run_bench [--farm FILE] [latency_us]
//   (default: tests/engine/production_farm.conf, 16 devices; sim/farm24.conf has 24)

#include "engine/run/run_workers.h"

#include "engine/device/port_table.h"
#include "platform/command_host.h"
#include "platform/sim/sim_platform.h"
#include "tests/engine/production_farm.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::production_farm;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMostWorkers = 8;
constexpr int kDriveLetters = 24; // C: to Z:

double Seconds(Clock::time_point since, Clock::time_point until = Clock::now())
{
    return std::chrono::duration<double>(until - since).count();
}

// The columns of the steps, in the list's order, with their headings.
const std::pair<int, const char*> kStepColumns[] = {
    {kColumnRecovery, "Recovery"}, {kColumnIso, "ISO"},           {kColumnUpdateFirmware, "Update FW"},
    {kColumnPartition, "Partition"}, {kColumnFormat, "Format"},   {kColumnRwTest, "R/W Test"},
    {kColumnCopyFiles, "Copy Files"}, {kColumnCopyResult, "Copy Result"},
};

bool IsStepColumn(int column)
{
    return std::any_of(std::begin(kStepColumns), std::end(kStepColumns),
                       [column](const auto& step) { return step.first == column; });
}

// What a row showed in one run, and when its port began and ended.
struct RowRecord {
    std::map<int, QString> texts; // by column, the last text
    std::optional<Clock::time_point> began; // its first step text
    std::optional<Clock::time_point> ended; // its first result
};

// Keeps what each row shows, when each port began and ended, and tells when a run has ended.
class BenchReporter final : public EngineReporter {
public:
    void ResetRows(int) override {}
    void SetCellText(int row, int column, const QString& text) override
    {
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(mutex_);
        RowRecord& record = rows_[row];
        record.texts[column] = text;
        if (IsStepColumn(column) && !text.isEmpty() && !record.began)
            record.began = now;
        if (column == kColumnStatus && (text == kPassText || text == kFailText) && !record.ended)
            record.ended = now;
    }
    void SetCellStyle(int, int, const CellStyle&) override {}
    void ShowScanProgress(bool) override {}
    void SetScanProgress(int) override {}
    void SetThreadCountChoices(int) override {}
    void SetPassTotalText(const QString&) override {}
    void FinishRun(std::function<void()> clearRunning) override
    {
        clearRunning();
        std::lock_guard lock(mutex_);
        ++finished_;
        runEnded_.notify_all();
    }

    int FinishedRuns()
    {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    void WaitForRuns(int count)
    {
        std::unique_lock lock(mutex_);
        runEnded_.wait(lock, [&] { return finished_ >= count; });
    }
    // What the rows showed since the last call; cleared.
    std::map<int, RowRecord> TakeRows()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(rows_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable runEnded_;
    int finished_ = 0;
    std::map<int, RowRecord> rows_;
};

// How long each of the two process-wide locks was held while it ran, from one
// try a millisecond from a thread of its own.
class LockSampler {
public:
    LockSampler() : thread_([this] { Sample(); }) {}
    ~LockSampler() { Stop(); }

    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    double PortLockSeconds() const { return Held(portHeld_); }
    double ReconnectLockSeconds() const { return Held(reconnectHeld_); }

private:
    void Sample()
    {
        while (!stop_) {
            portHeld_ += TryHeld(PortLockMutex()) ? 1 : 0;
            reconnectHeld_ += TryHeld(ReconnectLockMutex()) ? 1 : 0;
            ++samples_;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        seconds_ = Seconds(began_);
    }
    static bool TryHeld(std::mutex& mutex)
    {
        if (!mutex.try_lock())
            return true;
        mutex.unlock();
        return false;
    }
    double Held(long held) const { return samples_ ? seconds_ * double(held) / double(samples_) : 0; }

    const Clock::time_point began_ = Clock::now();
    std::atomic<bool> stop_{false};
    long samples_ = 0;
    long portHeld_ = 0;
    long reconnectHeld_ = 0;
    double seconds_ = 0;
    std::thread thread_;
};

// One device of a run: its name in the farm file, its result and its own time.
struct DeviceOutcome {
    QString name;
    QString result;      // "Pass", "Fail", or empty: no result
    QStringList texts;   // "heading: text" of each step column that shows one
    double seconds = 0;  // from its first step text to its result; 0 without either
};

struct RunOutcome {
    double seconds = 0;
    int ports = 0;
    int passed = 0;
    std::vector<DeviceOutcome> devices; // in the order of the farm file
    double overheadSeconds = 0;         // the run's start before its first step text and its end after the last result
    double lockSeconds = 0;             // the longer of the two locks' held times
};

struct FarmOutcome {
    double scanSeconds = 0;
    RunOutcome bridges;
    RunOutcome cards;
};

bool WriteFile(const QString& path, qint64 bytes)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    QByteArray data(bytes, '\0');
    for (qint64 i = 0; i < bytes; ++i)
        data[i] = char((i * 31 + i / 4093) & 0xFF);
    return file.open(QIODevice::WriteOnly) && file.write(data) == bytes;
}

bool IsChip(const sim::SimDeviceSpec& device)
{
    return device.kind == sim::SimDeviceKind::VendorChip;
}

// One farm, freshly made, through both runs with `workers` workers.
class FarmRun {
public:
    FarmRun(const sim::SimFarmSpec& farm, const QString& folder) : farm_(farm), folder_(folder) {}

    std::optional<FarmOutcome> Run(int workers)
    {
        QString error;
        const QString runFolder = QDir(folder_).filePath(QStringLiteral("run"));
        const QString scripts = QDir(folder_).filePath(QStringLiteral("scripts"));
        const QString iso = QDir(folder_).filePath(QStringLiteral("disc.iso"));
        const QString source = QDir(folder_).filePath(QStringLiteral("source"));
        const std::optional<RunImage> isoImage = LoadImage(kBridgeIsoImage, &error);
        const std::optional<RunImage> cardImage = LoadImage(kCardImage, &error);
        if (!isoImage || !cardImage || !QDir().mkpath(scripts) || !WriteFile(iso, 300 * 1024 + 123)
            || !WriteFile(QDir(source).filePath(QStringLiteral("release/readme.txt")), 1200)
            || !WriteFile(QDir(source).filePath(QStringLiteral("release/tools/setup.dat")), 70000)
            || !ShipKv2206WithFirmware(farm_, runFolder, &error)) {
            std::fprintf(stderr, "cannot prepare the farm: %s\n", qPrintable(error));
            return std::nullopt;
        }
        std::unique_ptr<sim::SimPlatform> sim = sim::MakeSimPlatform(farm_, runFolder, SystemClock(), &error);
        if (!sim) {
            std::fprintf(stderr, "no simulated platform: %s\n", qPrintable(error));
            return std::nullopt;
        }
        CommandHostSetup setup;
        setup.backend = CommandBackend::SimulatedHost;
        setup.stateFolder = sim->Host().RunFolder();
        setup.programFolder = QStringLiteral(ZELPRO_COMMANDS_DIR);
        setup.scriptFolder = scripts;
        CommandHost commands(setup);
        sim->View().commandHost = &commands;

        BenchReporter reporter;
        ReportQueue report(reporter);
        FarmOutcome outcome;
        {
            PortManager manager(sim->View(), report);
            auto began = Clock::now();
            std::set<UsbIdPair> usbFlagsPairs;
            DeviceInfoSettings info;
            info.fwVersions = kSupported;
            RefreshDevices(ScanEvent::Full, manager, QString(), info, usbFlagsPairs);
            outcome.scanSeconds = Seconds(began);

            RunSettings settings;
            settings.typedSerial = QStringLiteral("00000500");
            settings.fileVersion = QStringLiteral("1.0.0.0");
            settings.saveSerial = [](const QString&) { return true; };
            settings.deviceInfo = info;
            settings.partitionFormat.scriptFolder = scripts;
            settings.partitionFormat.volumeLabel = QStringLiteral("PRODUCTION");

            settings.image = *isoImage;
            settings.sourcePath = iso;
            outcome.bridges = RunFamily(manager, reporter, *sim, Family::Bridge, workers, false, settings);
            settings.image = *cardImage;
            settings.sourcePath = source;
            outcome.cards = RunFamily(manager, reporter, *sim, Family::Card, workers, true, settings);
        }
        return outcome;
    }

private:
    RunOutcome RunFamily(PortManager& manager, BenchReporter& reporter, sim::SimPlatform& sim, Family family,
                         int workers, bool cardRun, const RunSettings& settings)
    {
        std::vector<DevicePort*> ports;
        std::vector<QString> names;
        {
            PortLock lock;
            manager.ClearRunSet(lock);
            for (const sim::SimDeviceSpec& device : farm_.devices) {
                const QString key = sim.Host().DiskKey(device.name);
                if (IsChip(device) && FamilyOf(device) == family && manager.AddToRunSet(lock, key)) {
                    ports.push_back(manager.FindPort(lock, key));
                    names.push_back(device.name);
                }
            }
        }
        manager.recovery = cardRun;
        manager.updateFirmware = true;
        manager.partitionFormat = true;
        manager.rwTest = true;
        manager.copyFiles = cardRun;
        manager.snAutoIncrease = true;
        manager.threadCount = std::min(workers, int(ports.size()));
        manager.imageOpcode = settings.image->imageOpcode ? int32_t(*settings.image->imageOpcode) : -1;

        RunOutcome outcome;
        outcome.ports = int(ports.size());
        if (ports.empty())
            return outcome;
        reporter.TakeRows();
        // A family without devices starts no run, so runs are counted from here.
        const int runsBefore = reporter.FinishedRuns();
        LockSampler locks;
        const auto began = Clock::now();
        StartWorkers(manager, settings);
        reporter.WaitForRuns(runsBefore + 1);
        const auto ended = Clock::now();
        locks.Stop();
        outcome.seconds = Seconds(began, ended);
        outcome.lockSeconds = std::max(locks.PortLockSeconds(), locks.ReconnectLockSeconds());
        std::map<int, RowRecord> rows = reporter.TakeRows();
        std::optional<Clock::time_point> firstBegan;
        std::optional<Clock::time_point> lastEnded;
        for (size_t i = 0; i < ports.size(); ++i) {
            const RowRecord& row = rows[ports[i]->row];
            DeviceOutcome device;
            device.name = names[i];
            const auto status = row.texts.find(kColumnStatus);
            if (row.ended && status != row.texts.end())
                device.result = status->second;
            for (const auto& [column, heading] : kStepColumns) {
                const auto text = row.texts.find(column);
                if (text != row.texts.end() && !text->second.isEmpty())
                    device.texts.push_back(QStringLiteral("%1: %2").arg(QLatin1String(heading), text->second));
            }
            if (row.began && row.ended && *row.ended > *row.began)
                device.seconds = Seconds(*row.began, *row.ended);
            if (row.began)
                firstBegan = std::min(firstBegan.value_or(*row.began), *row.began);
            if (row.ended)
                lastEnded = std::max(lastEnded.value_or(*row.ended), *row.ended);
            if (device.result == kPassText)
                ++outcome.passed;
            outcome.devices.push_back(std::move(device));
        }
        outcome.overheadSeconds = firstBegan && lastEnded ? Seconds(began, *firstBegan) + Seconds(*lastEnded, ended)
                                                          : outcome.seconds;
        return outcome;
    }

    const sim::SimFarmSpec& farm_;
    const QString folder_;
};

// A lower bound of what 8 workers need for a run, from its 1-worker and its
// 8-worker outcome (see the top of the file).
struct Ideal {
    int workers = 0;
    double workPerWorker = 0;
    double longest = 0;
    double locks = 0;
    double busiest = 0; // the shortest ceil(n / workers) devices one after the other
    double overhead = 0;
    double Seconds() const { return std::max(std::max({workPerWorker, longest, busiest}) + overhead, locks); }
};

Ideal IdealOf(const RunOutcome& oneWorker, const RunOutcome& most)
{
    Ideal ideal;
    std::vector<double> devices;
    for (size_t i = 0; i < oneWorker.devices.size() && i < most.devices.size(); ++i)
        devices.push_back(std::min(oneWorker.devices[i].seconds, most.devices[i].seconds));
    if (devices.empty())
        return ideal;
    ideal.workers = std::min(kMostWorkers, int(devices.size()));
    ideal.workPerWorker = std::accumulate(devices.begin(), devices.end(), 0.0) / ideal.workers;
    ideal.longest = *std::max_element(devices.begin(), devices.end());
    ideal.locks = std::min(oneWorker.lockSeconds, most.lockSeconds);
    std::sort(devices.begin(), devices.end());
    const size_t fewest = (devices.size() + size_t(ideal.workers) - 1) / size_t(ideal.workers);
    ideal.busiest = std::accumulate(devices.begin(), devices.begin() + ptrdiff_t(fewest), 0.0);
    ideal.overhead = std::min(oneWorker.overheadSeconds, most.overheadSeconds);
    return ideal;
}

// Each device of a run by its name: its result and own time with each worker count.
void PrintDevices(const char* run, const RunOutcome& oneWorker, const RunOutcome& most)
{
    std::printf("%s run, each device (own time: from its first step text to its result):\n", run);
    std::printf("  %-12s %-6s %8s   %-6s %8s   %s\n", "device", "1 wkr", "s", "8 wkrs", "s", "texts of a failed run");
    auto resultOf = [](const DeviceOutcome& device) { return device.result.isEmpty() ? QStringLiteral("-") : device.result; };
    for (size_t i = 0; i < oneWorker.devices.size() && i < most.devices.size(); ++i) {
        const DeviceOutcome& one = oneWorker.devices[i];
        const DeviceOutcome& eight = most.devices[i];
        QStringList failures;
        if (one.result != kPassText)
            failures.push_back(QStringLiteral("1: ") + one.texts.join(QStringLiteral("; ")));
        if (eight.result != kPassText)
            failures.push_back(QStringLiteral("8: ") + eight.texts.join(QStringLiteral("; ")));
        std::printf("  %-12s %-6s %8.2f   %-6s %8.2f   %s\n", qPrintable(one.name), qPrintable(resultOf(one)), one.seconds,
                    qPrintable(resultOf(eight)), eight.seconds, qPrintable(failures.join(QStringLiteral(" | "))));
    }
}

int VolumesOf(const sim::SimFarmSpec& farm)
{
    return int(std::count_if(farm.devices.begin(), farm.devices.end(),
                             [](const sim::SimDeviceSpec& device) { return IsChip(device) && device.diskBytes > 0; }));
}

} // namespace

int main(int argc, char** argv)
{
    QString farmFile = kFarmFile;
    long latencyUs = 1000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--farm") == 0 && i + 1 < argc)
            farmFile = QString::fromLocal8Bit(argv[++i]);
        else
            latencyUs = std::atol(argv[i]);
    }
    QString error;
    std::optional<sim::SimFarmSpec> farm = sim::LoadSimFarmFile(farmFile, &error);
    if (!farm) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const int volumes = VolumesOf(*farm);
    if (volumes > kDriveLetters) {
        std::fprintf(stderr,
                     "%s: %d devices with a disk, but only %d drive letters (C: to Z:) for their volumes; "
                     "the volumes beyond them would get none\n",
                     qPrintable(farmFile), volumes, kDriveLetters);
        return 1;
    }
    for (sim::SimDeviceSpec& device : farm->devices)
        device.commandLatency = std::chrono::microseconds(latencyUs);

    std::printf("production run of %s (%zu devices), every step, real clock, %ld us per vendor command\n",
                qPrintable(QFileInfo(farmFile).fileName()), farm->devices.size(), latencyUs);
    std::map<int, FarmOutcome> outcomes;
    bool allPassed = true;
    for (int workers : {1, kMostWorkers}) {
        QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("zelpro-production-bench-XXXXXX")));
        const std::optional<FarmOutcome> outcome = FarmRun(*farm, dir.path()).Run(workers);
        if (!outcome)
            return 1;
        outcomes[workers] = *outcome;
    }
    const FarmOutcome& one = outcomes[1];
    const FarmOutcome& most = outcomes[kMostWorkers];
    const QString bridgeHeading = QStringLiteral("bridge run s (%1)").arg(one.bridges.ports);
    const QString cardHeading = QStringLiteral("card run s (%1)").arg(one.cards.ports);
    std::printf("%-8s %10s %18s %16s %10s %8s\n", "workers", "scan s", qPrintable(bridgeHeading),
                qPrintable(cardHeading), "total s", "passed");
    for (const auto& [workers, outcome] : outcomes) {
        const int passed = outcome.bridges.passed + outcome.cards.passed;
        const int ports = outcome.bridges.ports + outcome.cards.ports;
        allPassed = allPassed && passed == ports;
        std::printf("%-8d %10.2f %18.2f %16.2f %10.2f %5d/%d\n", workers, outcome.scanSeconds, outcome.bridges.seconds,
                    outcome.cards.seconds, outcome.bridges.seconds + outcome.cards.seconds, passed, ports);
    }

    PrintDevices("bridge", one.bridges, most.bridges);
    PrintDevices("card", one.cards, most.cards);

    std::printf("ideal %d-worker time, a lower bound from both runs (seconds):\n", kMostWorkers);
    std::printf("%-7s %7s %12s %8s %7s %7s %9s %7s %9s %10s\n", "run", "workers", "work/worker", "longest", "locks",
                "busiest", "start+end", "ideal", "measured", "efficiency");
    const std::pair<const char*, std::pair<const RunOutcome*, const RunOutcome*>> runs[] = {
        {"bridge", {&one.bridges, &most.bridges}},
        {"card", {&one.cards, &most.cards}},
    };
    double idealTotal = 0;
    double measuredTotal = 0;
    for (const auto& [name, pair] : runs) {
        const Ideal ideal = IdealOf(*pair.first, *pair.second);
        const double measured = pair.second->seconds;
        idealTotal += ideal.Seconds();
        measuredTotal += measured;
        std::printf("%-7s %7d %12.2f %8.2f %7.2f %7.2f %9.2f %7.2f %9.2f %8.1f %%\n", name, ideal.workers,
                    ideal.workPerWorker, ideal.longest, ideal.locks, ideal.busiest, ideal.overhead, ideal.Seconds(),
                    measured, measured > 0 ? 100 * ideal.Seconds() / measured : 0);
    }
    std::printf("%-7s %7s %12s %8s %7s %7s %9s %7.2f %9.2f %8.1f %%\n", "total", "", "", "", "", "", "", idealTotal,
                measuredTotal, measuredTotal > 0 ? 100 * idealTotal / measuredTotal : 0);
    const double oneTotal = one.bridges.seconds + one.cards.seconds;
    std::printf("speed-up with %d workers: %.2fx\n", kMostWorkers, oneTotal / measuredTotal);
    std::printf("ideal speed-up: %.2fx\n", oneTotal / idealTotal);
    return allPassed ? 0 : 2;
}
