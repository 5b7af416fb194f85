// A whole production run of the 16-device farm (tests/engine/production_farm.conf),
// every step on, with 1 worker and with 8 workers side by side in one program
// run. The farm runs on the real clock, so the steps' own pauses and the
// devices' restart delays count as they would in a factory, and every vendor
// command takes the given latency (default 1000 us, about a USB round trip of a
// vendor command; the simulation rounds it up to whole milliseconds).
// As in the tests, the farm goes through two runs of one image each: the
// KV2206/KV2208 devices with the ISO, then the KV2301 card controllers with the
// recovery and the copy of a folder.
// Usage (as root): production_run_bench [latency_us]

#include "engine/run/run_workers.h"

#include "engine/device/port_table.h"
#include "platform/command_host.h"
#include "platform/sim/sim_platform.h"
#include "tests/engine/production_farm.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::production_farm;

namespace {

constexpr int kMostWorkers = 8;

// Keeps each row's status text and tells when a run has ended.
class BenchReporter final : public EngineReporter {
public:
    void ResetRows(int) override {}
    void SetCellText(int row, int column, const QString& text) override
    {
        if (column != kColumnStatus)
            return;
        std::lock_guard lock(mutex_);
        status_[row] = text;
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
        ended_.notify_all();
    }

    void WaitForRuns(int count)
    {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return finished_ >= count; });
    }
    QString Status(int row)
    {
        std::lock_guard lock(mutex_);
        return status_[row];
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    int finished_ = 0;
    std::map<int, QString> status_;
};

struct RunOutcome {
    double seconds = 0;
    int ports = 0;
    int passed = 0;
};

struct FarmOutcome {
    double scanSeconds = 0;
    RunOutcome bridges;
    RunOutcome cards;
};

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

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
            auto began = std::chrono::steady_clock::now();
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
            outcome.bridges = RunFamily(manager, reporter, *sim, Family::Bridge, workers, false, settings, 1);
            settings.image = *cardImage;
            settings.sourcePath = source;
            outcome.cards = RunFamily(manager, reporter, *sim, Family::Card, workers, true, settings, 2);
        }
        return outcome;
    }

private:
    RunOutcome RunFamily(PortManager& manager, BenchReporter& reporter, sim::SimPlatform& sim, Family family,
                         int workers, bool cardRun, const RunSettings& settings, int runNumber)
    {
        std::vector<DevicePort*> ports;
        {
            PortLock lock;
            manager.ClearRunSet(lock);
            for (const sim::SimDeviceSpec& device : farm_.devices) {
                const QString key = sim.Host().DiskKey(device.name);
                if (FamilyOf(device) == family && manager.AddToRunSet(lock, key))
                    ports.push_back(manager.FindPort(lock, key));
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

        const auto began = std::chrono::steady_clock::now();
        StartWorkers(manager, settings);
        reporter.WaitForRuns(runNumber);
        RunOutcome outcome;
        outcome.seconds = Seconds(began);
        outcome.ports = int(ports.size());
        for (DevicePort* port : ports) {
            if (reporter.Status(port->row) == kPassText)
                ++outcome.passed;
        }
        return outcome;
    }

    const sim::SimFarmSpec& farm_;
    const QString folder_;
};

} // namespace

int main(int argc, char** argv)
{
    const long latencyUs = argc > 1 ? std::atol(argv[1]) : 1000;
    QString error;
    std::optional<sim::SimFarmSpec> farm = LoadFarm(&error);
    if (!farm) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    for (sim::SimDeviceSpec& device : farm->devices)
        device.commandLatency = std::chrono::microseconds(latencyUs);

    std::printf("production run of %zu devices (64 MiB disks), every step, real clock, %ld us per vendor command\n",
                farm->devices.size(), latencyUs);
    std::printf("%-8s %10s %18s %16s %10s %8s\n", "workers", "scan s", "bridge run s (12)", "card run s (4)",
                "total s", "passed");
    std::map<int, double> totals;
    bool allPassed = true;
    for (int workers : {1, kMostWorkers}) {
        QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("zelpro-production-bench-XXXXXX")));
        const std::optional<FarmOutcome> outcome = FarmRun(*farm, dir.path()).Run(workers);
        if (!outcome)
            return 1;
        const double total = outcome->bridges.seconds + outcome->cards.seconds;
        totals[workers] = total;
        const int passed = outcome->bridges.passed + outcome->cards.passed;
        const int ports = outcome->bridges.ports + outcome->cards.ports;
        allPassed = allPassed && passed == ports;
        std::printf("%-8d %10.2f %18.2f %16.2f %10.2f %5d/%d\n", workers, outcome->scanSeconds,
                    outcome->bridges.seconds, outcome->cards.seconds, total, passed, ports);
    }
    std::printf("speed-up with %d workers: %.2fx\n", kMostWorkers, totals[1] / totals[kMostWorkers]);
    return allPassed ? 0 : 2;
}
