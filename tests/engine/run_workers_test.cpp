// The run's mechanics on a small simulated farm: which worker takes which port
// and when, what each row shows for steps that do not run, per-port and
// run-wide aborts, threads that cannot start, a step that throws, the eject run,
// and a failed port's key wanted by another port's device. The steps themselves
// have their own tests; here the image write mostly fails at once ("No Opcode
// parameter") so that the claim and the serial hand-out show without long
// transfers.

#include "engine/run/run_workers.h"

#include "engine/device/port_table.h"
#include "engine/steps/partition_format.h"
#include "engine/steps/write_compare.h"
#include "platform/clock.h"
#include "platform/sim/sim_platform.h"
#include "tests/engine/production_farm.h"
#include "tests/support/produced_disk_checks.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/sim_farm_support.h"

#include "../platform/disk_test_support.h"
#include "tests/support/qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace std::chrono_literals;
using zelpro::testing_support::FastClock;
using zelpro::testing_support::RecordingReporter;
using zelpro::testing_support::RootHubChip;
using zelpro::testing_support::RootHubFarm;

namespace {

constexpr int kChipCount = 5;
const QString kNotRun = QStringLiteral("--");
const QString kNoOpcode = QStringLiteral("No Opcode parameter");

// A KV2208 image as the Testing page loads it.
RunImage Kv2208Image()
{
    QString error;
    std::optional<RunImage> image = production_farm::LoadImage(production_farm::kPlainBridgeImage, &error);
    EXPECT_TRUE(image) << error.toStdString();
    return image.value_or(RunImage{});
}

// Five chips and one disk of another maker, which is never identified.
SimFarmSpec Farm(int vetoEjectOnSecond = 0)
{
    std::vector<SimDeviceSpec> devices;
    for (int i = 0; i < kChipCount; ++i)
        devices.push_back(RootHubChip(QStringLiteral("chip%1").arg(i), i + 1, SimChipModel::KV2208, 8 << 20));
    devices[1].faults.vetoEject = vetoEjectOnSecond;
    SimDeviceSpec foreign;
    foreign.name = QStringLiteral("foreign");
    foreign.kind = SimDeviceKind::ForeignUsbDisk;
    foreign.hub = QStringLiteral("root");
    foreign.port = 8;
    foreign.serial = QStringLiteral("OTHER1");
    foreign.diskBytes = 8 << 20;
    devices.push_back(foreign);
    return RootHubFarm(std::move(devices));
}

// Between the ports and the simulated host: once told to, holds every vendor
// command to one key until a condition holds (or a minute of real time has
// passed), so that one worker's device restarts only after another's has left.
class HoldingPassThrough final : public ScsiPassThrough {
public:
    explicit HoldingPassThrough(ScsiPassThrough& inner) : inner_(inner) {}

    std::unique_ptr<ScsiDevice> Open(const QString& devicePath, PassThroughError* error) override
    {
        std::unique_ptr<ScsiDevice> device = inner_.Open(devicePath, error);
        if (!device)
            return nullptr;
        return std::make_unique<Held>(std::move(device), *this, devicePath);
    }

    void Hold(const QString& path, std::function<bool()> until)
    {
        std::lock_guard lock(mutex_);
        heldPath_ = path;
        until_ = std::move(until);
    }

private:
    class Held final : public ScsiDevice {
    public:
        Held(std::unique_ptr<ScsiDevice> inner, HoldingPassThrough& owner, QString path)
            : inner_(std::move(inner)), owner_(owner), path_(std::move(path))
        {
        }
        PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength) override
        {
            owner_.WaitIfHeld(path_);
            return inner_->Execute(buffer, inputLength, outputLength);
        }

    private:
        std::unique_ptr<ScsiDevice> inner_;
        HoldingPassThrough& owner_;
        QString path_;
    };

    void WaitIfHeld(const QString& path)
    {
        std::function<bool()> until;
        {
            std::lock_guard lock(mutex_);
            if (path != heldPath_)
                return;
            until = until_;
        }
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!until() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
    }

    ScsiPassThrough& inner_;
    std::mutex mutex_;
    QString heldPath_;
    std::function<bool()> until_;
};

// Counts the threads it is asked for and refuses the ones listed (0 = first).
struct RefusingStarter {
    std::set<int> refused;
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);

    std::optional<std::thread> operator()(std::function<void()> body) const
    {
        if (refused.count((*asked)++))
            return std::nullopt;
        return StartEngineThread(std::move(body));
    }
};

class RunWorkersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        image_ = Kv2208Image();
    }

    void TearDown() override
    {
        if (manager_) {
            manager_->abortRun = true;
            manager_->JoinThreads();
        }
        manager_.reset();
        platform_.reset();
        passThrough_.reset();
        sim_.reset();
    }

    void Make(const SimFarmSpec& farm = Farm())
    {
        QString error;
        sim_ = MakeSimPlatform(farm, dir_.filePath(QStringLiteral("run")), *runClock_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
        const Platform& view = sim_->View();
        passThrough_ = std::make_unique<HoldingPassThrough>(view.passThrough);
        platform_ = std::make_unique<Platform>(Platform{view.clock, view.devices, *passThrough_, view.openDisk,
                                                        view.mounts, view.registry, view.commandHost});
        manager_ = std::make_unique<PortManager>(*platform_, report_);
        std::set<UsbIdPair> pairs;
        RefreshDevices(ScanEvent::Full, *manager_, {}, DeviceInfoSettings{}, pairs);
        PortLock lock;
        for (const auto& entry : manager_->Ports(lock))
            manager_->AddToRunSet(lock, entry.first);
        reporter_.ClearLog(); // what the scan wrote is not the run's
    }

    // The ports of the run set in key order, as (key, port).
    std::vector<DevicePort*> RunPorts()
    {
        PortLock lock;
        std::vector<DevicePort*> ports;
        for (const auto& entry : manager_->Runs(lock))
            ports.push_back(entry.second);
        return ports;
    }
    std::vector<DevicePort*> IdentifiedPorts()
    {
        std::vector<DevicePort*> ports;
        for (DevicePort* port : RunPorts())
            if (port->identified)
                ports.push_back(port);
        return ports;
    }

    RunSettings Settings()
    {
        RunSettings settings;
        settings.image = image_;
        settings.typedSerial = QStringLiteral("0041");
        settings.saveSerial = [this](const QString& serial) {
            saved_.push_back(serial);
            return true;
        };
        return settings;
    }

    void Start(RunSettings settings, int threads)
    {
        manager_->threadCount = threads;
        StartWorkers(*manager_, std::move(settings));
    }

    // Waits for the waiter's FinishRun.
    void WaitForRunEnd(int runs = 1)
    {
        for (int i = 0; i < 6000 && reporter_.FinishedRuns() < runs; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(reporter_.FinishedRuns(), runs) << "the run did not end";
        EXPECT_FALSE(manager_->running);
        manager_->JoinThreads();
    }

    QString Text(const DevicePort* port, int column) const { return reporter_.Text(port->row, column); }

    std::vector<QString> Serials()
    {
        std::vector<QString> serials;
        for (DevicePort* port : IdentifiedPorts())
            serials.push_back(port->serialText);
        return serials;
    }

    // How often a text was written into a port's cell.
    int Writes(const DevicePort* port, int column, const QString& text) const
    {
        const QString call = QStringLiteral("SetCellText %1 %2 %3").arg(port->row).arg(column).arg(text);
        int count = 0;
        for (const QString& entry : reporter_.Log())
            count += entry == call;
        return count;
    }

    // Every text the run wrote into a port's row.
    int RowWrites(const DevicePort* port) const
    {
        const QString prefix = QStringLiteral("SetCellText %1 ").arg(port->row);
        int count = 0;
        for (const QString& entry : reporter_.Log())
            count += entry.startsWith(prefix);
        return count;
    }

    QTemporaryDir dir_{zelpro::platform::testing_support::TempTemplate()};
    ManualClock clock_;
    Clock* runClock_ = &clock_; // what the farm and the run wait on; set before Make
    std::unique_ptr<SimPlatform> sim_;
    std::unique_ptr<HoldingPassThrough> passThrough_;
    std::unique_ptr<Platform> platform_;
    RecordingReporter reporter_;
    ReportQueue report_{reporter_};
    std::unique_ptr<PortManager> manager_;
    RunImage image_;
    std::vector<QString> saved_;
};

TEST_F(RunWorkersTest, EveryIdentifiedPortIsClaimedOnceInKeyOrderAndItsSerialSavedAfterAFailedWrite)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    manager_->updateFirmware = true;
    manager_->snAutoIncrease = true;
    manager_->imageOpcode = -1;
    Start(Settings(), 3);
    ASSERT_NO_FATAL_FAILURE(WaitForRunEnd());

    const std::vector<DevicePort*> identified = IdentifiedPorts();
    ASSERT_EQ(identified.size(), size_t(kChipCount));
    // Serials go out at the claim, under the lock: consecutive in key order.
    for (size_t i = 0; i < identified.size(); ++i) {
        SCOPED_TRACE(identified[i]->Key().toStdString());
        EXPECT_EQ(identified[i]->serialText, QStringLiteral("%1").arg(42 + int(i), 4, 10, QLatin1Char('0')));
        EXPECT_EQ(Writes(identified[i], kColumnUpdateFirmware, kNoOpcode), 1);
        EXPECT_EQ(Text(identified[i], kColumnStatus), kFailText);
        EXPECT_EQ(reporter_.Style(identified[i]->row, kColumnStatus), kFailStyle);
        for (int column : {kColumnIso, kColumnPartition, kColumnFormat, kColumnRwTest, kColumnCopyFiles,
                           kColumnCopyResult, kColumnRecovery})
            EXPECT_EQ(Text(identified[i], column), kNotRun) << column;
        EXPECT_FALSE(identified[i]->claimed) << "the waiter gives the claims back";
    }
    // A failed write may still have reached the device: its serial is never handed out again.
    ASSERT_FALSE(saved_.empty());
    EXPECT_EQ(saved_.back(), QStringLiteral("0046"));
    EXPECT_EQ(reporter_.PassTotal(), QStringLiteral("0 / 6"));

    int unidentified = 0;
    for (DevicePort* port : RunPorts()) {
        if (port->identified)
            continue;
        ++unidentified;
        EXPECT_EQ(RowWrites(port), 0) << "an unidentified port keeps its row";
    }
    EXPECT_EQ(unidentified, 1);
}

TEST_F(RunWorkersTest, AStartSerialThatIsNotANumberFailsEveryPortWithoutWritingIt)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    manager_->updateFirmware = true;
    manager_->recovery = true;
    manager_->snAutoIncrease = true;
    manager_->imageOpcode = 0x12; // the write would run if the port had an image
    RunSettings settings = Settings();
    settings.typedSerial = QStringLiteral("12AB");
    Start(std::move(settings), 2);
    ASSERT_NO_FATAL_FAILURE(WaitForRunEnd());

    for (DevicePort* port : IdentifiedPorts()) {
        EXPECT_EQ(Text(port, kColumnUpdateFirmware), QStringLiteral("Serial Number Error"));
        EXPECT_EQ(Text(port, kColumnRecovery), kNotRun) << "no recovery wipes a card it cannot rewrite";
        EXPECT_EQ(Text(port, kColumnStatus), kFailText);
        EXPECT_TRUE(port->image.empty());
    }
    EXPECT_TRUE(saved_.empty());
}

TEST_F(RunWorkersTest, APortAbortedBeforeItsClaimTakesASerialButRunsNoStep)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    manager_->updateFirmware = true;
    manager_->snAutoIncrease = true;
    manager_->imageOpcode = -1;
    const std::vector<DevicePort*> identified = IdentifiedPorts();
    DevicePort* aborted = identified[2];
    // The page sets the flag after StartWorkers cleared it: on the first text of the run.
    reporter_.onCellText = [aborted](int, int, const QString&) { aborted->abortRequested = true; };
    Start(Settings(), 1);
    ASSERT_NO_FATAL_FAILURE(WaitForRunEnd());

    EXPECT_EQ(aborted->serialText, QStringLiteral("0044")) << "the counter advanced for it";
    EXPECT_EQ(RowWrites(aborted), 0) << "its row keeps its texts";
    EXPECT_EQ(Text(identified[3], kColumnStatus), kFailText) << "the worker went on with the next port";
    EXPECT_EQ(identified[3]->serialText, QStringLiteral("0045"));
}

TEST_F(RunWorkersTest, ARunWideAbortEndsEveryWorkerAfterItsCurrentStep)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    manager_->updateFirmware = true;
    manager_->imageOpcode = -1;
    std::atomic<int> resultsAfterAbort{0};
    PortManager* manager = manager_.get();
    reporter_.onCellText = [&, manager](int, int column, const QString& text) {
        if (manager->abortRun && column == kColumnStatus && (text == kPassText || text == kFailText))
            ++resultsAfterAbort;
        if (text == kNoOpcode)
            manager->abortRun = true;
    };
    Start(Settings(), 2);
    ASSERT_NO_FATAL_FAILURE(WaitForRunEnd());

    EXPECT_EQ(resultsAfterAbort, 0);
    int failed = 0;
    for (DevicePort* port : IdentifiedPorts())
        failed += Text(port, kColumnStatus) == kFailText;
    EXPECT_EQ(failed, 0) << "the ports in progress get no result";
    EXPECT_TRUE(manager_->abortRun) << "the flag stays until the next run";
}

struct StarterCase {
    const char* name;
    std::set<int> refused; // of 3 workers (0-2) and the waiter (3)
    int expectedResults;
};

class RunWorkersStarterTest : public RunWorkersTest, public ::testing::WithParamInterface<StarterCase> {};

TEST_P(RunWorkersStarterTest, ThreadsThatDoNotStartAreLeftOut)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    manager_->updateFirmware = true;
    manager_->imageOpcode = -1;
    RunSettings settings = Settings();
    RefusingStarter starter{GetParam().refused};
    settings.startThread = starter;
    Start(std::move(settings), 3);
    ASSERT_NO_FATAL_FAILURE(WaitForRunEnd());

    EXPECT_EQ(*starter.asked, 4);
    int results = 0;
    for (DevicePort* port : IdentifiedPorts())
        results += Writes(port, kColumnStatus, kFailText);
    EXPECT_EQ(results, GetParam().expectedResults);
}

INSTANTIATE_TEST_SUITE_P(Starts, RunWorkersStarterTest,
                         ::testing::Values(StarterCase{"OneWorkerMissing", {1}, kChipCount},
                                           StarterCase{"NoWorker", {0, 1, 2}, 0},
                                           // Without a waiter the run is stopped and ended at once.
                                           StarterCase{"NoWaiterNoWorker", {0, 1, 2, 3}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunWorkersTest, AnExceptionWhilePartitioningFailsThePortWithFailInThePartitionColumn)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    platform_->openDisk = [](const QString&, StorageError*) -> std::unique_ptr<Disk> {
        throw std::runtime_error("disk driver fault");
    };
    manager_->partitionFormat = true;
    manager_->rwTest = true;
    Start(Settings(), 2);
    ASSERT_NO_FATAL_FAILURE(WaitForRunEnd());

    for (DevicePort* port : IdentifiedPorts()) {
        SCOPED_TRACE(port->Key().toStdString());
        EXPECT_EQ(Text(port, kColumnPartition), kFailText);
        EXPECT_EQ(Text(port, kColumnFormat), kNotRun);
        EXPECT_EQ(Text(port, kColumnRwTest), kNotRun);
        EXPECT_EQ(Text(port, kColumnUpdateFirmware), kNotRun);
        EXPECT_EQ(Text(port, kColumnStatus), kFailText);
    }
}

// With the real clock the refused eject takes its three real pauses while the
// other workers run out of ports and rebuild the list from every port: the
// refused port's text and row must not be touched outside the port lock (run
// it under ThreadSanitizer).
class RunWorkersEjectTest : public RunWorkersTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RunWorkersEjectTest, EjectRunRemovesEveryPortButOneWhoseDeviceRefusedToLeave)
{
    if (GetParam())
        runClock_ = &SystemClock();
    ASSERT_NO_FATAL_FAILURE(Make(Farm(/*vetoEjectOnSecond=*/3)));
    const QString vetoed = IdentifiedPorts()[1]->Key();
    manager_->threadCount = 3;
    StartEjectWorkers(*manager_, 0);
    ASSERT_NO_FATAL_FAILURE(WaitForRunEnd());

    PortLock lock;
    ASSERT_EQ(manager_->Ports(lock).size(), size_t(1));
    DevicePort* kept = manager_->FindPort(lock, vetoed);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->statusText, kEjectErrorText);
    EXPECT_FALSE(kept->claimed);
    EXPECT_EQ(manager_->Runs(lock).size(), size_t(1));
    EXPECT_EQ(report_.CellText(kept->row, kColumnStatus), kEjectErrorText) << "the rebuilt list shows it";
    EXPECT_EQ(reporter_.Text(kept->row, kColumnStatus), kEjectErrorText);
}

INSTANTIATE_TEST_SUITE_P(Clocks, RunWorkersEjectTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "RealClock" : "TestClock"); });

// The seed of the workers' own generators is the clock at the run's start; random
// serials must not follow it.
TEST_F(RunWorkersTest, RandomSerialsOfTwoRunsStartedOnTheSameClockValueDiffer)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    manager_->updateFirmware = true;
    manager_->snRandom = true;
    manager_->imageOpcode = -1;
    const Clock::TimePoint start = clock_.Now();
    Start(Settings(), 1);
    ASSERT_NO_FATAL_FAILURE(WaitForRunEnd());
    const std::vector<QString> first = Serials();

    ASSERT_EQ(clock_.Now(), start) << "the second run must start on the same clock value";
    Start(Settings(), 1);
    ASSERT_NO_FATAL_FAILURE(WaitForRunEnd(2));
    const std::vector<QString> second = Serials();

    std::set<QString> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    ASSERT_EQ(first.size(), size_t(kChipCount));
    EXPECT_EQ(all.size(), first.size() + second.size());
    for (const QString& serial : all)
        EXPECT_EQ(serial.size(), 30) << serial.toStdString();
}

// "Running ..." is never written for the test: it shows its own texts.
TEST_F(RunWorkersTest, WithOnlyTheReadWriteTestEveryOtherStepShowsNotRun)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    manager_->rwTest = true;
    Start(Settings(), 2);
    ASSERT_NO_FATAL_FAILURE(WaitForRunEnd());

    for (DevicePort* port : IdentifiedPorts()) {
        SCOPED_TRACE(port->Key().toStdString());
        for (int column : {kColumnRecovery, kColumnIso, kColumnUpdateFirmware, kColumnPartition, kColumnFormat,
                           kColumnCopyFiles, kColumnCopyResult})
            EXPECT_EQ(Text(port, column), kNotRun) << column;
        // The farm's disks hold no volume.
        EXPECT_EQ(Text(port, kColumnRwTest), QStringLiteral("No Drive Letter"));
        EXPECT_EQ(Writes(port, kColumnRwTest, QStringLiteral("Running ...")), 0);
        EXPECT_EQ(Text(port, kColumnStatus), kFailText);
    }
}

// The run controls come back WaitForFinish seconds after the last worker ended,
// on the real clock.
TEST_F(RunWorkersTest, TheRunControlsComeBackWaitForFinishSecondsAfterTheLastWorker)
{
    using Steady = std::chrono::steady_clock;
    constexpr int kWaitSeconds = 2;
    runClock_ = &SystemClock();
    ASSERT_NO_FATAL_FAILURE(Make());
    manager_->updateFirmware = true;
    manager_->imageOpcode = -1;
    std::mutex timeMutex;
    Steady::time_point lastResult;
    reporter_.onCellText = [&](int, int column, const QString& text) {
        if (column == kColumnStatus && text == kFailText) {
            std::lock_guard lock(timeMutex);
            lastResult = Steady::now();
        }
    };
    RunSettings settings = Settings();
    settings.waitForFinishSeconds = kWaitSeconds;
    Start(std::move(settings), 2);

    Steady::time_point finished;
    for (int i = 0; i < 6000 && reporter_.FinishedRuns() == 0; ++i) {
        std::this_thread::sleep_for(5ms);
        finished = Steady::now();
    }
    ASSERT_EQ(reporter_.FinishedRuns(), 1) << "the run did not end";
    manager_->JoinThreads();
    EXPECT_FALSE(manager_->running);
    std::lock_guard lock(timeMutex);
    EXPECT_GE(finished - lastResult, std::chrono::seconds(kWaitSeconds));
    EXPECT_LT(finished - lastResult, std::chrono::seconds(2 * kWaitSeconds));
}

// One port's device leaves the bus for good as it is restarted; then another
// port's device comes back from its restart under the number the first one had.
// The first port keeps its claim to the end of the run, but once its pass is
// over it must not hold that key, or the second port would wait out the whole
// reconnect limit and fail with a device that is fine. Its pass ends either
// with "Fail" (the restart command found no device) or, while the second port
// is already waiting for the key, with the operator's abort of that port alone
// (a restart by tag waits for its device whatever the command answered). With
// two workers the second device is held back until the first has left. On the
// fast clock, and on the real clock for ThreadSanitizer.
enum class FirstPortEnds { Fails, AbortedWhileOtherWaits };

struct StaleKeyCase {
    const char* name;
    int workers;
    bool realClock;
    FirstPortEnds ends;
};

class RunWorkersStaleKeyTest : public RunWorkersTest, public ::testing::WithParamInterface<StaleKeyCase> {
protected:
    FastClock fastClock_;
};

TEST_P(RunWorkersStaleKeyTest, APortWhosePassEndedGivesItsKeyToAnotherPortsDevice)
{
    const QString kReconnecting = QStringLiteral("Reconnecting USB ...");
    const QString kFinished = QStringLiteral("Finished");
    const bool aborted = GetParam().ends == FirstPortEnds::AbortedWhileOtherWaits;
    runClock_ = GetParam().realClock ? &SystemClock() : static_cast<Clock*>(&fastClock_);
    ASSERT_NO_FATAL_FAILURE(Make(RootHubFarm({RootHubChip(QStringLiteral("a"), 1, SimChipModel::KV2208, 8 << 20),
                                              RootHubChip(QStringLiteral("b"), 2, SimChipModel::KV2208, 8 << 20)})));
    const std::vector<DevicePort*> ports = IdentifiedPorts();
    ASSERT_EQ(ports.size(), 2u);
    DevicePort* a = ports[0]; // first in key order: a single worker takes it first
    DevicePort* b = ports[1];
    const QString keyOfA = a->Key();
    const QString keyOfB = b->Key();
    SimHost& host = sim_->Host();
    ASSERT_EQ(host.DiskKey(QStringLiteral("a")), keyOfA);
    ASSERT_EQ(host.DiskKey(QStringLiteral("b")), keyOfB);

    passThrough_->Hold(keyOfB, [&host] { return !host.IsOnBus(QStringLiteral("a")); });
    std::mutex timesMutex;
    std::optional<Clock::TimePoint> bReconnecting;
    std::optional<Clock::TimePoint> bFinished;
    Clock& clock = *runClock_;
    const int rowA = a->row;
    const int rowB = b->row;
    reporter_.onCellText = [&](int row, int column, const QString& text) {
        if (column != kColumnUpdateFirmware)
            return;
        if (row == rowA && text == kReconnecting) {
            EXPECT_TRUE(host.Unplug(QStringLiteral("a"))); // gone for good, before its restart command
        }
        if (row == rowB && (text == kReconnecting || text == kFinished)) {
            std::lock_guard lock(timesMutex);
            (text == kReconnecting ? bReconnecting : bFinished) = clock.Now();
        }
    };
    // The operator aborts a once b waits, parked, for the key a's port holds.
    std::atomic<bool> runEnded{false};
    std::atomic<bool> abortedWhileParked{false};
    std::jthread operatorThread;
    if (aborted) {
        operatorThread = std::jthread([&] {
            while (!runEnded) {
                {
                    PortLock lock;
                    if (manager_->FindPort(lock, keyOfA) == a && b->Key() != keyOfB && b->Key() != keyOfA) {
                        abortedWhileParked = true;
                        a->abortRequested = true;
                        return;
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    manager_->updateFirmware = true;
    manager_->snAutoIncrease = true;
    ASSERT_TRUE(image_.imageOpcode);
    manager_->imageOpcode = *image_.imageOpcode;
    RunSettings settings = Settings();
    settings.deviceInfo.reconnecting = true; // the bridges restart after the write
    settings.forceChipReset = aborted;
    settings.autoRemove = true;
    const int32_t limitSeconds = settings.timeToWaitForReconnectUsb;
    Start(std::move(settings), GetParam().workers);
    WaitForRunEnd();
    runEnded = true;
    if (operatorThread.joinable())
        operatorThread.join();
    reporter_.onCellText = nullptr;
    ASSERT_FALSE(HasFatalFailure());

    // a ends with its own texts, once: it was never taken again.
    EXPECT_EQ(Text(a, kColumnUpdateFirmware), QStringLiteral("Reconnecting USB Fail"));
    EXPECT_EQ(Writes(a, kColumnUpdateFirmware, QStringLiteral("Running ...")), 1);
    EXPECT_FALSE(host.IsOnBus(QStringLiteral("a")));
    if (aborted) {
        EXPECT_TRUE(abortedWhileParked);
        EXPECT_EQ(Writes(a, kColumnStatus, kFailText) + Writes(a, kColumnStatus, kPassText), 0) << "no result";
    } else {
        EXPECT_EQ(Text(a, kColumnStatus), kFailText);
        EXPECT_EQ(reporter_.Style(a->row, kColumnStatus), kFailStyle);
        EXPECT_EQ(Writes(a, kColumnStatus, kFailText), 1);
    }

    // b came back under a's old number, took that key and passed; it was then
    // removed through it.
    EXPECT_EQ(Text(b, kColumnUpdateFirmware), kFinished);
    EXPECT_EQ(Text(b, kColumnStatus), kPassText);
    EXPECT_EQ(Writes(b, kColumnStatus, kPassText), 1);
    EXPECT_EQ(b->Key(), keyOfA);
    EXPECT_FALSE(host.IsOnBus(QStringLiteral("b"))) << "passed, so removed";
    EXPECT_EQ(reporter_.PassTotal(), QStringLiteral("1 / 2"));
    {
        PortLock lock;
        EXPECT_EQ(manager_->FindPort(lock, keyOfA), b);
        // The keys swapped: a is filed under the one b had when it found its
        // device (its old key, or where it waited when it had to).
        EXPECT_NE(a->Key(), keyOfA);
        EXPECT_EQ(manager_->FindPort(lock, a->Key()), a);
        EXPECT_EQ(manager_->Runs(lock).size(), 2u);
        EXPECT_FALSE(a->claimed);
        EXPECT_FALSE(a->passEnded) << "the next run starts afresh";
    }
    std::lock_guard lock(timesMutex);
    ASSERT_TRUE(bReconnecting && bFinished);
    EXPECT_LT(*bFinished - *bReconnecting, std::chrono::seconds(limitSeconds))
        << "b waited out the reconnect limit";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunWorkersStaleKeyTest,
    ::testing::Values(StaleKeyCase{"FailsOneWorkerFastClock", 1, false, FirstPortEnds::Fails},
                      StaleKeyCase{"FailsTwoWorkersFastClock", 2, false, FirstPortEnds::Fails},
                      StaleKeyCase{"FailsTwoWorkersRealClock", 2, true, FirstPortEnds::Fails},
                      StaleKeyCase{"AbortedFastClock", 2, false, FirstPortEnds::AbortedWhileOtherWaits},
                      StaleKeyCase{"AbortedRealClock", 2, true, FirstPortEnds::AbortedWhileOtherWaits}),
    [](const auto& info) { return std::string(info.param.name); });

// A port's device leaves the bus while the run cannot follow (after the worker's
// previous port, before this port's claim), and another device, which carries a
// partition with a file system, arrives under its number, so under the port's
// key. The port's test or copy, which look its volume up, must fail on its own
// row and leave the newcomer's disk as it was. On the test clock, and on the
// real clock for ThreadSanitizer.
enum class DiskStep { ReadWriteTest, CopyFiles };

struct NewcomerCase {
    const char* name;
    DiskStep step;
    bool realClock;
};

class RunWorkersNewcomerTest : public RunWorkersTest, public ::testing::WithParamInterface<NewcomerCase> {};

TEST_P(RunWorkersNewcomerTest, APortWhoseDeviceLeftNeverWritesTheDeviceThatTookItsNumber)
{
    using namespace zelpro::platform::testing_support;
    const QString missing = MissingForMounts();
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    if (GetParam().realClock)
        runClock_ = &SystemClock();
    const QString kFirst = QStringLiteral("first");
    const QString kGone = QStringLiteral("gone");
    const QString kNewcomer = QStringLiteral("newcomer");
    ASSERT_NO_FATAL_FAILURE(Make(RootHubFarm({RootHubChip(kFirst, 1, SimChipModel::KV2208, 64 << 20),
                                              RootHubChip(kGone, 2, SimChipModel::KV2208, 64 << 20),
                                              RootHubChip(kNewcomer, 3, SimChipModel::KV2208, 64 << 20)})));
    SimHost& host = sim_->Host();
    DevicePort* firstPort = nullptr;
    DevicePort* gonePort = nullptr;
    DevicePort* newcomerPort = nullptr;
    {
        PortLock lock;
        firstPort = manager_->FindPort(lock, host.DiskKey(kFirst));
        gonePort = manager_->FindPort(lock, host.DiskKey(kGone));
        newcomerPort = manager_->FindPort(lock, host.DiskKey(kNewcomer));
    }
    ASSERT_TRUE(firstPort && gonePort && newcomerPort);
    ASSERT_LT(firstPort->Key(), gonePort->Key()) << "one worker takes first before gone";

    // The newcomer gets its partition and file system from the steps themselves.
    const QString scripts = dir_.filePath(QStringLiteral("scripts"));
    ASSERT_TRUE(QDir().mkpath(scripts));
    PartitionFormatSettings prepare;
    prepare.scriptFolder = scripts;
    prepare.alwaysUseFat32Format = true; // the own formatter: no format command needed
    prepare.volumeLabel = QStringLiteral("NEWCOMER");
    WorkerRandom random(7);
    ASSERT_TRUE(Partition(*newcomerPort, *manager_, random, prepare));
    ASSERT_TRUE(FormatDevice(*newcomerPort, *manager_, QStringLiteral("fat32"), false, prepare))
        << Text(newcomerPort, kColumnFormat).toStdString();
    // Off the bus its letter is let go and its disk is whole: what it holds now must stay.
    ASSERT_TRUE(host.Unplug(kNewcomer));
    const QString newcomerDisk = host.StoredDiskImagePath(kNewcomer);
    const QString before = dir_.filePath(QStringLiteral("newcomer-before.img"));
    ASSERT_TRUE(QFile::copy(newcomerDisk, before));
    ASSERT_TRUE(host.Plug(kNewcomer));

    const QString source = dir_.filePath(QStringLiteral("source"));
    ASSERT_TRUE(QDir().mkpath(source));
    {
        QFile file(QDir(source).filePath(QStringLiteral("readme.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(3000, 'r'));
    }
    {
        PortLock lock;
        manager_->ClearRunSet(lock);
        ASSERT_TRUE(manager_->AddToRunSet(lock, firstPort->Key()));
        ASSERT_TRUE(manager_->AddToRunSet(lock, gonePort->Key()));
    }
    const QString goneKey = gonePort->Key();
    const int firstRow = firstPort->row;
    std::atomic<bool> swapped{false};
    reporter_.onCellText = [&](int row, int column, const QString& text) {
        if (row != firstRow || column != kColumnStatus || (text != kPassText && text != kFailText) || swapped)
            return;
        EXPECT_TRUE(host.Unplug(kGone));
        EXPECT_TRUE(host.Unplug(kNewcomer));
        EXPECT_TRUE(host.Plug(kNewcomer));
        swapped = true;
    };
    const DiskStep step = GetParam().step;
    manager_->rwTest = step == DiskStep::ReadWriteTest;
    manager_->copyFiles = step == DiskStep::CopyFiles;
    RunSettings settings = Settings();
    settings.sourcePath = source;
    Start(std::move(settings), 1);
    WaitForRunEnd();
    reporter_.onCellText = nullptr;
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(swapped);
    EXPECT_EQ(host.DiskKey(kNewcomer), goneKey) << "the newcomer took the number";

    switch (step) {
    case DiskStep::ReadWriteTest:
        EXPECT_EQ(Text(gonePort, kColumnRwTest), QStringLiteral("No Drive Letter"));
        break;
    case DiskStep::CopyFiles:
        EXPECT_EQ(Text(gonePort, kColumnCopyFiles), QStringLiteral("No Drive Letter"));
        EXPECT_EQ(Text(gonePort, kColumnCopyResult), kFailText) << "the copy ran and failed";
        break;
    }
    EXPECT_EQ(Text(gonePort, kColumnStatus), kFailText);
    EXPECT_TRUE(gonePort->driveRoot.isEmpty()) << gonePort->driveRoot.toStdString();

    ASSERT_TRUE(host.Unplug(kNewcomer)); // lets go of any letter the run gave it
    const ToolRun same = Tool({"cmp", Utf8(before), Utf8(newcomerDisk)});
    EXPECT_TRUE(same.Succeeded()) << "the newcomer's disk was written: " << same.output;
    const ToolRun layout = Tool({"sfdisk", "-d", Utf8(newcomerDisk)});
    EXPECT_TRUE(layout.Succeeded()) << layout.output;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RunWorkersNewcomerTest,
    ::testing::Values(NewcomerCase{"WriteCompareTestClock", DiskStep::ReadWriteTest, false},
                      NewcomerCase{"CopyTestClock", DiskStep::CopyFiles, false},
                      NewcomerCase{"WriteCompareRealClock", DiskStep::ReadWriteTest, true},
                      NewcomerCase{"CopyRealClock", DiskStep::CopyFiles, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
