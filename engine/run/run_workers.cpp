#include "engine/run/run_workers.h"

#include "engine/device/port_table.h"
#include "engine/steps/file_copy.h"
#include "engine/steps/image_write.h"
#include "engine/steps/iso_write.h"
#include "engine/steps/write_compare.h"

#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <vector>

namespace zelpro {
namespace {

const QString kRunningText = QStringLiteral("Running ...");
const QString kNotRunText = QStringLiteral("--");
const QString kBootLoaderMode = QStringLiteral("BootLoader");

// The waiter's pause before the run controls come back ends early on an abort,
// so closing the window never waits for it.
constexpr std::chrono::milliseconds kFinishPauseSlice{100};

// Everything one run's threads share. Workers and the waiter hold it; the
// counter is guarded by the port lock.
struct RunState {
    RunState(PortManager& manager, RunSettings settings) : manager(manager), settings(std::move(settings)) {}

    PortManager& manager;
    const RunSettings settings;
    SerialCounter counter;
};

// How a port's steps ended.
enum class PortOutcome {
    Passed,
    Failed,
    PortAborted, // the operator stopped this port: no result
    RunAborted,  // the whole run was stopped: the worker ends
};

QString PassTotalText(PortManager& manager, const PortLock& lock)
{
    return QStringLiteral("%1 / %2").arg(manager.passCount).arg(manager.Runs(lock).size());
}

void ShowPassTotal(PortManager& manager)
{
    QString text;
    {
        PortLock lock;
        text = PassTotalText(manager, lock);
    }
    manager.Report().SetPassTotalText(text);
    manager.Report().Deliver();
}

// One port's pass through the steps, on the worker that claimed it.
class PortRun {
public:
    PortRun(RunState& run, DevicePort& port, WorkerRandom& random)
        : run_(run), manager_(run.manager), settings_(run.settings), port_(port), random_(random)
    {
        imageWrite_.image = settings_.image ? &*settings_.image : nullptr;
        imageWrite_.eraseTimeSeconds = settings_.eraseTimeSeconds;
        imageWrite_.forceChipReset = settings_.forceChipReset;
        imageWrite_.timeToWaitForReconnectUsb = settings_.timeToWaitForReconnectUsb;
        imageWrite_.deviceInfo = settings_.deviceInfo;
        imageWrite_.updatePortRow = [this](DevicePort& written) {
            UpdatePortRow(manager_.Report(), written);
            manager_.Report().Deliver();
        };
    }

    PortOutcome Run(SerialBuildStatus serial)
    {
        if (NeedsSerial() && serial != SerialBuildStatus::Built)
            return RefuseWithoutImage(serial);

        const bool recover = manager_.recovery && port_.channel.modeText != kBootLoaderMode;
        if (auto outcome = RunStep(recover, {kColumnRecovery}, true, [this] { return Recover(); }))
            return *outcome;
        if (auto outcome = RunStep(manager_.updateFirmware, {kColumnUpdateFirmware}, true,
                                   [this] { return WriteImageStep(); }))
            return *outcome;

        const bool isoImage = settings_.image && settings_.image->isoFlag;
        if (auto outcome = RunStep(!failed_ && manager_.updateFirmware && isoImage, {kColumnIso}, true, [this] {
                return WriteIsoStep(port_, settings_.sourcePath, settings_.image->family);
            }))
            return *outcome;
        if (auto outcome = RunStep(!failed_ && manager_.partitionFormat, {kColumnPartition, kColumnFormat}, true,
                                   [this] { return PartitionAndFormat(); }))
            return *outcome;
        if (auto outcome = RunStep(!failed_ && manager_.rwTest, {kColumnRwTest}, false, [this] { return Test(); }))
            return *outcome;
        if (auto outcome = RunStep(!failed_ && manager_.copyFiles, {kColumnCopyFiles, kColumnCopyResult}, false,
                                   [this] { return Copy(); }))
            return *outcome;
        return failed_ ? PortOutcome::Failed : PortOutcome::Passed;
    }

private:
    bool NeedsSerial() const { return manager_.updateFirmware || manager_.recovery; }

    // A port that got no image of its own must not be written, nor wiped by the
    // recovery: the serial's error stands in the write column and the port fails.
    PortOutcome RefuseWithoutImage(SerialBuildStatus serial)
    {
        const int errorColumn = manager_.updateFirmware ? kColumnUpdateFirmware : kColumnRecovery;
        for (int column = kColumnRecovery; column <= kColumnCopyResult; ++column)
            SetText(column, column == errorColumn ? SerialBuildErrorText(serial) : kNotRunText);
        return PortOutcome::Failed;
    }

    // Runs one step of the table, or marks its columns "--" when it does not run.
    // A step that throws fails with "Fail" in its first column. Nothing when the
    // run goes on with the next step.
    template <typename Step>
    std::optional<PortOutcome> RunStep(bool runs, std::initializer_list<int> columns, bool showRunning, Step step)
    {
        if (!runs) {
            for (int column : columns)
                SetText(column, kNotRunText);
            return std::nullopt;
        }
        if (showRunning)
            SetText(*columns.begin(), kRunningText);
        if (!Guarded(*columns.begin(), step))
            failed_ = true;
        return PollAborts();
    }

    template <typename Step>
    bool Guarded(int column, Step& step)
    {
        try {
            return step();
        } catch (const std::exception&) {
        } catch (...) {
        }
        SetText(column, kFailText);
        return false;
    }

    std::optional<PortOutcome> PollAborts() const
    {
        if (manager_.abortRun)
            return PortOutcome::RunAborted;
        if (port_.abortRequested)
            return PortOutcome::PortAborted;
        return std::nullopt;
    }

    bool Recover()
    {
        const bool recovered = port_.channel.RecoverAndUpdateFirmware(
            port_, settings_.deviceInfo.fwVersions,
            [this](int column) { return WriteImage(port_, manager_, column, imageWrite_); },
            imageWrite_.updatePortRow);
        SaveSerialAfterWrite();
        return recovered;
    }

    bool WriteImageStep()
    {
        const bool written = WriteImage(port_, manager_, kColumnUpdateFirmware, imageWrite_);
        SaveSerialAfterWrite();
        return written;
    }

    // A write that carried a counter serial may have reached the device even when
    // it failed: the counter is saved so a restart never hands it out again.
    void SaveSerialAfterWrite()
    {
        if (!manager_.snAutoIncrease)
            return;
        PortLock lock;
        run_.counter.SaveAfterWrite(lock);
    }

    bool PartitionAndFormat()
    {
        // An exception while partitioning fails the port like a failed partition,
        // and the format does not run.
        const auto partition = [this] { return Partition(port_, manager_, random_, settings_.partitionFormat); };
        if (!Guarded(kColumnPartition, partition)) {
            SetText(kColumnFormat, kNotRunText);
            return false;
        }
        if (PollAborts())
            return true; // the caller's poll ends the port
        SetText(kColumnFormat, kRunningText);
        const auto format = [this] {
            return FormatDevice(port_, manager_, settings_.fileSystem, false, settings_.partitionFormat);
        };
        return Guarded(kColumnFormat, format);
    }

    bool Test()
    {
        WriteCompareSettings test;
        test.fileSystemChoice = settings_.fileSystem == QStringLiteral("fat32") ? 0 : 1;
        test.formatAfterRW = settings_.formatAfterRW;
        test.reformatVolume = [this](DevicePort& port, const QString& fileSystem) {
            return FormatDevice(port, manager_, fileSystem, true, settings_.partitionFormat);
        };
        return TestDeviceReadWrite(port_, manager_, manager_.partitionFormat, settings_.testSizeChoice, random_, test);
    }

    bool Copy()
    {
        if (CopyFiles(port_, manager_, settings_.sourcePath))
            return true;
        // The copy ran: "--" would read as a step that did not; the reason is in column 15.
        SetText(kColumnCopyResult, kFailText);
        return false;
    }

    void SetText(int column, const QString& text)
    {
        manager_.Report().SetCellText(port_.row, column, text);
        manager_.Report().Deliver();
    }

    RunState& run_;
    PortManager& manager_;
    const RunSettings& settings_;
    DevicePort& port_;
    WorkerRandom& random_;
    ImageWriteSettings imageWrite_;
    bool failed_ = false;
};

// The first port after `cursor` (the key the worker last claimed; empty before
// its first claim) that is identified and not claimed yet. The cursor is a key,
// not an iterator: a port's key may change while its device reconnects.
DevicePort* ClaimNext(PortManager& manager, const PortLock& lock, std::optional<QString>& cursor)
{
    const PortManager::RunSet& runs = manager.Runs(lock);
    for (auto it = cursor ? runs.upper_bound(*cursor) : runs.begin(); it != runs.end(); ++it) {
        DevicePort* port = it->second;
        if (port->claimed || !port->identified)
            continue;
        port->claimed = true;
        cursor = it->first;
        return port;
    }
    cursor.reset();
    return nullptr;
}

// The port's result in its status column; a passed port leaves when AutoRemove
// asks for it.
void FinishPort(PortManager& manager, DevicePort& port, bool passed, bool autoRemove)
{
    if (passed) {
        PortLock lock;
        ++manager.passCount;
    }
    ReportQueue& report = manager.Report();
    report.SetCellStyle(port.row, kColumnStatus, passed ? kPassStyle : kFailStyle);
    report.SetCellText(port.row, kColumnStatus, passed ? kPassText : kFailText);
    report.Deliver();
    if (passed && autoRemove)
        EjectDevice(port, manager);
    ShowPassTotal(manager);
}

// This worker is done with the port for the run. It keeps its claim, so no
// worker takes it again, but a device that comes back under its key may now
// take that key. Under the lock: a worker that swaps keys with it sees every
// change this worker made to it.
void EndPass(DevicePort& port)
{
    PortLock lock;
    port.passEnded = true;
}

void RunWorker(RunState& run)
{
    PortManager& manager = run.manager;
    WorkerRandom random;
    {
        PortLock lock;
        manager.seed += 1;
        random.seed(manager.seed);
    }
    SerialRunInputs serialInputs;
    serialInputs.image = run.settings.image ? &*run.settings.image : nullptr;
    serialInputs.typedSerial = run.settings.typedSerial;
    serialInputs.fileVersion = run.settings.fileVersion;
    serialInputs.isReconnecting = run.settings.deviceInfo.reconnecting;

    std::optional<QString> cursor;
    bool started = false;
    for (;;) {
        DevicePort* port = nullptr;
        SerialBuildStatus serial = SerialBuildStatus::Built;
        {
            PortLock lock;
            // Once the walk has reached the end it stays there. After a failed
            // counter save no port starts: its serial could not be remembered.
            if ((!started || cursor) && !run.counter.SaveFailed(lock))
                port = ClaimNext(manager, lock, cursor);
            started = true;
            if (port && (manager.updateFirmware || manager.recovery))
                serial = BuildSerialNumber(*port, manager.snAutoIncrease, manager.snRandom, serialInputs, run.counter,
                                           manager.sequenceCounter, lock);
        }
        if (manager.abortRun || !port)
            return;

        const PortOutcome outcome =
            port->abortRequested ? PortOutcome::PortAborted : PortRun(run, *port, random).Run(serial);
        if (outcome == PortOutcome::RunAborted)
            return;
        if (outcome != PortOutcome::PortAborted)
            FinishPort(manager, *port, outcome == PortOutcome::Passed, run.settings.autoRemove);
        EndPass(*port);
    }
}

// Waits for the run's threads, gives the claims back and ends the run.
void WaitForRunEnd(PortManager& manager, std::vector<std::thread>& workers, int32_t waitForFinishSeconds)
{
    for (std::thread& worker : workers)
        worker.join();
    manager.workersEnded = true;
    {
        PortLock lock;
        for (const auto& entry : manager.Runs(lock)) {
            entry.second->claimed = false;
            entry.second->passEnded = false;
        }
    }
    platform::Clock& clock = manager.Platform().clock;
    const auto pauseEnd = clock.Now() + std::chrono::seconds(std::max(waitForFinishSeconds, 0));
    while (!manager.abortRun && clock.Now() < pauseEnd)
        clock.SleepFor(std::min(kFinishPauseSlice, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       pauseEnd - clock.Now())));
    manager.Report().FinishRun([&manager] { manager.running = false; });
    manager.Report().Deliver();
}

// Starts `count` threads running `body` and the waiter that ends the run once
// they have ended. Threads that do not start are left out.
void StartThreads(PortManager& manager, int32_t count, const std::function<void()>& body,
                  int32_t waitForFinishSeconds, const ThreadStarter& startThread,
                  const std::shared_ptr<void>& keepAlive)
{
    auto workers = std::make_shared<std::vector<std::thread>>();
    manager.workersEnded = false;
    for (int32_t i = 0; i < count; ++i) {
        if (std::optional<std::thread> worker = startThread(body))
            workers->push_back(std::move(*worker));
    }
    std::optional<std::thread> waiter = startThread([&manager, workers, waitForFinishSeconds, keepAlive] {
        WaitForRunEnd(manager, *workers, waitForFinishSeconds);
    });
    if (waiter) {
        manager.OwnThread(std::move(*waiter));
        return;
    }
    // Without a waiter the run ends here: stop the workers and wait for them.
    manager.abortRun = true;
    WaitForRunEnd(manager, *workers, 0);
}

void EjectWorker(PortManager& manager)
{
    for (;;) {
        DevicePort* port = nullptr;
        {
            PortLock lock;
            for (const auto& entry : manager.Runs(lock)) {
                if (!entry.second->claimed) {
                    port = entry.second;
                    port->claimed = true;
                    break;
                }
            }
            if (!port) {
                ResetPortRows(manager, lock);
                AssignPortRows(manager, lock);
                FillPortRows(manager, lock);
            }
        }
        if (!port) {
            manager.Report().Deliver();
            return;
        }
        // A device that refused to leave keeps its port, showing why (EjectDevice
        // sets the text); it stays claimed until the run ends.
        if (EjectDevice(*port, manager)) {
            PortLock lock;
            manager.DeletePort(lock, port->Key());
        }
        manager.Report().Deliver();
    }
}

} // namespace

std::optional<std::thread> StartEngineThread(std::function<void()> body)
{
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

void StartWorkers(PortManager& manager, RunSettings settings)
{
    manager.JoinThreads(); // the last run's waiter has ended or is about to
    manager.running = true;
    manager.abortRun = false;

    auto run = std::make_shared<RunState>(manager, std::move(settings));
    {
        PortLock lock;
        manager.passCount = 0;
        manager.seed = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    manager.Platform().clock.Now().time_since_epoch())
                                    .count());
        if (manager.snAutoIncrease)
            run->counter.Begin(lock, run->settings.typedSerial, run->settings.serialBase, run->settings.saveSerial);
        for (const auto& entry : manager.Ports(lock))
            entry.second->abortRequested = false;
    }
    ShowPassTotal(manager);

    RunState& state = *run;
    StartThreads(
        manager, manager.threadCount, [&state] { RunWorker(state); }, state.settings.waitForFinishSeconds,
        state.settings.startThread, run);
}

void StartEjectWorkers(PortManager& manager, int32_t waitForFinishSeconds, const ThreadStarter& startThread)
{
    manager.JoinThreads();
    manager.running = true;
    StartThreads(
        manager, manager.threadCount, [&manager] { EjectWorker(manager); }, waitForFinishSeconds, startThread,
        nullptr);
}

} // namespace zelpro
