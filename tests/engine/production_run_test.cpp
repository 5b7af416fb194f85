// Whole production runs on a simulated farm of 16 devices of every chip model
// (production_farm.conf) with 8 workers: scanned into the list, every port in the
// run set, a loaded image, every step enabled. What the devices hold afterwards is
// checked in their files with real tools: the image and its CRC in Python, the
// partition with sfdisk, the file system with fsck.fat, the files with mtools and
// diff, the ISO area with cmp. Faults of the simulated devices (and a device
// that answers every command of the run with an error) and the operator's aborts
// fail or stop exactly the ports they hit. Sleeps cost next to nothing: the farm
// runs on a clock a hundred times faster than real time.
//
// One run takes one image, and the ISO and the copy both take the run's source
// path, so the farm goes through two runs: the KV2206/KV2208 devices with an image
// that has a CD-ROM unit and the ISO file, then the KV2301 card controllers with
// a card image, the recovery and the copy of a folder.

#include "tests/engine/production_run_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

using namespace zelpro;
using namespace zelpro::production_run;

namespace {

const QString kStartSerial = QStringLiteral("00000500");

// The image, or an empty one and a failure.
RunImage Loaded(const ImageLayout& layout)
{
    QString error;
    std::optional<RunImage> image = production_farm::LoadImage(layout, &error);
    EXPECT_TRUE(image) << error.toStdString();
    return image.value_or(RunImage{});
}

SimDeviceSpec& DeviceNamed(SimFarmSpec& farm, const QString& name)
{
    for (SimDeviceSpec& device : farm.devices) {
        if (device.name == name)
            return device;
    }
    ADD_FAILURE() << "no device " << name.toStdString();
    return farm.devices.front();
}

class ProductionRunTest : public ProductionRunFixture {
protected:
    // How many vendor commands a scan of the farm sends to each device: a fault
    // counted in commands must fall after them, into the run.
    std::map<QString, int> ScanCommandCounts()
    {
        const QString runFolder = dir_.filePath(QStringLiteral("calibration"));
        std::map<QString, int> counts;
        QString error;
        EXPECT_TRUE(ShipKv2206Firmware(runFolder, &error)) << error.toStdString();
        const std::unique_ptr<SimPlatform> sim = MakeSimPlatform(farm_, runFolder, clock_, &error);
        EXPECT_TRUE(sim) << error.toStdString();
        if (!sim)
            return counts;
        ObservedPassThrough counting(sim->View().passThrough);
        const Platform& view = sim->View();
        Platform countedView{view.clock, view.devices, counting, view.openDisk, view.mounts, view.registry,
                             view.commandHost};
        RecordingReporter reporter;
        ReportQueue report(reporter);
        {
            PortManager manager(countedView, report);
            std::set<UsbIdPair> usbFlagsPairs;
            RefreshDevices(ScanEvent::Full, manager, QString(), DeviceInfo(), usbFlagsPairs);
        }
        for (const SimDeviceSpec& device : farm_.devices) {
            counts[device.name] = counting.CommandsTo(sim->Host().DiskKey(device.name))
                                  + counting.CommandsTo(sim->Host().CdromKey(device.name));
            EXPECT_GT(counts[device.name], 0) << device.name.toStdString();
        }
        return counts;
    }

    // Every step of the run ran and ended with its last text, and the port passed.
    void ExpectEveryStepFinished(const FarmPort& entry) const
    {
        SCOPED_TRACE(RowOf(entry));
        ExpectPassed(entry);
        EXPECT_EQ(Text(entry, kColumnUpdateFirmware), kFinished);
        EXPECT_EQ(Text(entry, kColumnPartition), kFinished);
        EXPECT_EQ(Text(entry, kColumnFormat), kFinished);
        EXPECT_EQ(Text(entry, kColumnRwTest), kFinished);
        if (entry.family == Family::Card) {
            EXPECT_EQ(Text(entry, kColumnRecovery), kFinished);
            EXPECT_EQ(Text(entry, kColumnIso), kNotRun) << "the card image has no CD-ROM unit";
            EXPECT_EQ(Text(entry, kColumnCopyFiles), QStringLiteral("100.00%"));
        } else {
            EXPECT_EQ(Text(entry, kColumnRecovery), kNotRun);
            EXPECT_EQ(Text(entry, kColumnCopyFiles), kNotRun);
            EXPECT_EQ(Text(entry, kColumnCopyResult), kNotRun);
        }
    }
};

// ---- every step on every device ---------------------------------------------------------

TEST_F(ProductionRunTest, EveryStepOnSixteenDevicesPassesAndTheDevicesHoldWhatTheStepsWrote)
{
    ASSERT_NO_FATAL_FAILURE(StartFarm());
    const QString iso = MakeIsoFile(300 * 1024 + 123);
    const QString source = MakeSourceFolder();
    const std::vector<FarmPort> bridges = PortsOf(Family::Bridge);
    const std::vector<FarmPort> cards = PortsOf(Family::Card);
    ASSERT_EQ(bridges.size(), 12u);
    ASSERT_EQ(cards.size(), 4u);

    // Run 1: the bridge chips with the ISO; run 2: the card controllers with the
    // recovery and the copy. The serial edit carries the counter from one to the other.
    const RunImage bridgeImage = Loaded(kBridgeIsoImage);
    ASSERT_TRUE(bridgeImage.isoFlag);
    ASSERT_NO_FATAL_FAILURE(Run(bridges, bridgeImage, RunOptions{}, iso, kStartSerial));
    EXPECT_EQ(reporter_.PassTotal(), QStringLiteral("12 / 12"));
    for (const FarmPort& entry : bridges)
        ExpectEveryStepFinished(entry);
    const std::vector<QString> savedAfterBridges = Saved();
    ASSERT_FALSE(savedAfterBridges.empty());

    const RunImage cardImage = Loaded(kCardImage);
    ASSERT_EQ(cardImage.cardOptionBit, 1);
    RunOptions cardOptions;
    cardOptions.recovery = true;
    cardOptions.copyFiles = true;
    ASSERT_NO_FATAL_FAILURE(Run(cards, cardImage, cardOptions, source, savedAfterBridges.back()));
    EXPECT_EQ(reporter_.PassTotal(), QStringLiteral("4 / 4"));
    for (const FarmPort& entry : cards)
        ExpectEveryStepFinished(entry);

    // Serials: unique and consecutive in claim order, the key order of each run
    // set; the saved counter is the last one handed out.
    int handedOut = 0;
    for (const std::vector<FarmPort>* runPorts : {&bridges, &cards}) {
        std::vector<FarmPort> byKey = *runPorts;
        std::sort(byKey.begin(), byKey.end(),
                  [](const FarmPort& a, const FarmPort& b) { return a.keyAtScan < b.keyAtScan; });
        for (const FarmPort& entry : byKey)
            EXPECT_EQ(entry.port->serialText, SerialAfter(kStartSerial, ++handedOut)) << entry.name.toStdString();
    }
    EXPECT_EQ(savedAfterBridges.back(), SerialAfter(kStartSerial, int(bridges.size())));
    ASSERT_FALSE(Saved().empty());
    EXPECT_EQ(Saved().back(), SerialAfter(kStartSerial, handedOut));
    std::set<QString> serials;
    for (const FarmPort& entry : ports_)
        serials.insert(entry.port->serialText);
    EXPECT_EQ(serials.size(), ports_.size());

    // The devices' own files, with every volume let go.
    const std::vector<ProducedDevice> produced = Produced(ports_);
    TearDownFarm();

    // The image with the port's serial and a sound CRC.
    std::vector<StoredImage> stored;
    for (const ProducedDevice& device : produced)
        ExpectImageStored(device, device.entry.family == Family::Bridge ? bridgeImage : cardImage, stored);
    const ToolRun checked = CheckStoredImages(stored);
    EXPECT_TRUE(checked.Succeeded()) << checked.output;

    // The disk; the card controllers carry the copied folder.
    for (const ProducedDevice& device : produced)
        ExpectProducedVolume(device, device.entry.family == Family::Card ? source : QString());

    // The ISO: what each KV2208-family CD-ROM unit shows from its flash.
    int isoChecked = 0;
    for (const ProducedDevice& device : produced) {
        if (!device.entry.cdrom || device.entry.family != Family::Bridge)
            continue;
        ExpectIsoInCdrom(device, iso);
        ++isoChecked;
    }
    EXPECT_EQ(isoChecked, 3);
}

// ---- what a device holds and presents once the run is done ----------------------------

// An operator unplugs a device at its "Pass": the disk itself must hold what the
// steps wrote by then, while the volume is still mounted and the program runs.
// Read from the stored disk image with mtools on the worker, the moment the row
// shows "Pass": the label, no test file, every copied file byte for byte.
TEST_F(ProductionRunTest, AtItsPassTheDiskItselfHoldsTheLabelAndEveryCopiedFile)
{
    ASSERT_NO_FATAL_FAILURE(StartFarm());
    const QString source = MakeSourceFolder();
    const std::vector<FarmPort> cards = PortsOf(Family::Card);
    std::map<int, QString> nameOfRow;
    for (const FarmPort& entry : cards)
        nameOfRow[entry.port->row] = entry.name;

    std::mutex mutex;
    std::map<QString, std::string> problemsAtPass; // what the disk lacked when its row passed
    SimHost& host = sim_->Host();
    reporter_.onCellText = [&](int row, int column, const QString& text) {
        const auto named = nameOfRow.find(row);
        if (column != kColumnStatus || text != kPassText || named == nameOfRow.end())
            return;
        const std::string problems =
            ProducedVolumeLacks(host.StoredDiskImagePath(named->second), source,
                                dir_.filePath(QStringLiteral("at-pass-%1").arg(named->second)));
        std::lock_guard lock(mutex);
        problemsAtPass[named->second] = problems;
    };
    RunOptions options;
    options.copyFiles = true;
    ASSERT_NO_FATAL_FAILURE(Run(cards, Loaded(kCardImage), options, source, kStartSerial));
    reporter_.onCellText = nullptr;

    EXPECT_EQ(reporter_.PassTotal(), QStringLiteral("4 / 4"));
    EXPECT_EQ(problemsAtPass.size(), cards.size());
    for (const auto& [name, problems] : problemsAtPass)
        EXPECT_EQ(problems, "") << name.toStdString();
}

// A run writes the image without a reset: the bridges go on running the firmware
// they started with. Once they power up again, plugged in anew or found by a new
// host on the run folder, a scan shows what their flash holds: the image's
// version and the serial the run wrote.
TEST_F(ProductionRunTest, AWrittenBridgeShowsTheVersionAndSerialOfItsFlashOncePoweredUp)
{
    ASSERT_NO_FATAL_FAILURE(StartFarm());
    std::vector<FarmPort> bridges;
    for (const FarmPort& entry : PortsOf(Family::Bridge)) {
        if (entry.model == SimChipModel::KV2208)
            bridges.push_back(entry);
    }
    ASSERT_EQ(bridges.size(), 5u);
    const RunImage image = Loaded(kPlainBridgeImage);
    RunOptions options;
    options.partitionFormat = false;
    options.rwTest = false;
    ASSERT_NO_FATAL_FAILURE(Run(bridges, image, options, QString(), kStartSerial));
    std::map<QString, QString> written; // device -> the serial in its flash
    for (const FarmPort& entry : bridges) {
        ExpectPassed(entry);
        written[entry.name] = entry.port->serialText;
    }
    const QString imageVersion = QStringLiteral("2.0.0.0");

    // What a full scan shows for each of the devices.
    const auto expectShown = [&](const char* when) {
        SCOPED_TRACE(when);
        std::set<UsbIdPair> usbFlagsPairs;
        RefreshDevices(ScanEvent::Full, *manager_, QString(), DeviceInfo(), usbFlagsPairs);
        PortLock lock;
        for (const auto& [name, serial] : written) {
            const DevicePort* port = manager_->FindPort(lock, sim_->Host().DiskKey(name));
            ASSERT_NE(port, nullptr) << name.toStdString();
            EXPECT_EQ(port->firmwareText, imageVersion) << name.toStdString();
            EXPECT_EQ(port->serialText, serial) << name.toStdString();
        }
    };
    for (const auto& [name, serial] : written) {
        ASSERT_TRUE(sim_->Host().Unplug(name));
        ASSERT_TRUE(sim_->Host().Plug(name));
    }
    expectShown("plugged in again");

    TearDownFarm();
    ports_.clear();
    ASSERT_NO_FATAL_FAILURE(StartFarm());
    expectShown("a new host on the run folder");
}

// ---- faults and aborts -------------------------------------------------------------------

TEST_F(ProductionRunTest, FaultsFailExactlyTheirPortsAndAnAbortedPortGetsNoResult)
{
    // Counts of commands are placed after what the scan sends, so each fault hits the run.
    const std::map<QString, int> scanCommands = ScanCommandCounts();
    ASSERT_FALSE(scanCommands.empty());
    // Gone in the middle of the flash write.
    DeviceNamed(farm_, QStringLiteral("r1")).faults.leaveBusAfterCommands = scanCommands.at(QStringLiteral("r1")) + 30;
    // Refuses every eject request of the auto-removal.
    DeviceNamed(farm_, QStringLiteral("r8")).faults.vetoEject = 3;
    // Reads one bit wrong from its cards: the recovery's check finds it.
    DeviceNamed(farm_, QStringLiteral("r2")).faults.flipBitAtByte = (5ull << 20) + 3;
    ASSERT_NO_FATAL_FAILURE(StartFarm());
    const QString source = MakeSourceFolder();
    const auto named = [this](const char* name) {
        return *std::find_if(ports_.begin(), ports_.end(),
                             [&](const FarmPort& entry) { return entry.name == QLatin1String(name); });
    };

    // l5 answers every command with an error from the start of the run: the
    // erase gives up after its retries.
    passThrough_->FailEveryCommandTo(named("l5").keyAtScan);
    // The operator stops l3 while its image is being written.
    const FarmPort aborted = named("l3");
    reporter_.onCellText = [aborted](int row, int column, const QString& text) {
        if (row == aborted.port->row && column == kColumnUpdateFirmware && text.endsWith(u'%'))
            aborted.port->abortRequested = true;
    };
    RunOptions bridgeOptions;
    bridgeOptions.copyFiles = true;
    bridgeOptions.autoRemove = true;
    const std::vector<FarmPort> bridges = PortsOf(Family::Bridge);
    ASSERT_NO_FATAL_FAILURE(Run(bridges, Loaded(kPlainBridgeImage), bridgeOptions, source, kStartSerial));

    struct Expected {
        const char* device;
        int column;        // where the fault shows
        const char* text;
    };
    const Expected failures[] = {
        {"l5", kColumnUpdateFirmware, "Erase Error"},
        {"r1", kColumnUpdateFirmware, "Write Error"},
    };
    for (const Expected& failure : failures) {
        const FarmPort entry = named(failure.device);
        SCOPED_TRACE(RowOf(entry));
        EXPECT_EQ(Text(entry, kColumnStatus), kFailText);
        EXPECT_EQ(reporter_.Style(entry.port->row, kColumnStatus), kFailStyle);
        EXPECT_EQ(Text(entry, failure.column), QLatin1String(failure.text));
        for (int column : {kColumnIso, kColumnPartition, kColumnFormat, kColumnRwTest, kColumnCopyFiles,
                           kColumnCopyResult})
            EXPECT_EQ(Text(entry, column), kNotRun) << "column " << column;
    }
    {
        SCOPED_TRACE(RowOf(aborted));
        ExpectNoResult(aborted);
        for (int column : {kColumnStatus, kColumnIso, kColumnPartition, kColumnFormat, kColumnRwTest,
                           kColumnCopyFiles, kColumnCopyResult})
            EXPECT_EQ(TextsIn(aborted, column), std::vector<QString>{}) << "column " << column;
    }
    const FarmPort vetoed = named("r8");
    EXPECT_EQ(Text(vetoed, kColumnStatus), kEjectErrorText) << RowOf(vetoed);
    EXPECT_EQ(Text(vetoed, kColumnCopyFiles), QStringLiteral("100.00%")) << RowOf(vetoed);
    EXPECT_TRUE(sim_->Host().IsOnBus(vetoed.name)) << "the device refused to leave";
    for (const FarmPort& entry : bridges) {
        if (entry.name == QLatin1String("l5") || entry.name == QLatin1String("r1") || entry.name == aborted.name
            || entry.name == vetoed.name)
            continue;
        SCOPED_TRACE(RowOf(entry));
        ExpectPassed(entry);
        EXPECT_EQ(Text(entry, kColumnCopyFiles), QStringLiteral("100.00%"));
        EXPECT_FALSE(sim_->Host().IsOnBus(entry.name)) << "passed, so removed";
    }
    EXPECT_EQ(reporter_.PassTotal(), QStringLiteral("9 / 12")) << "the vetoed port passed";
    // Every port took a serial and had a write that used it, the failed ones too.
    ASSERT_FALSE(Saved().empty());
    EXPECT_EQ(Saved().back(), SerialAfter(kStartSerial, int(bridges.size())));

    reporter_.onCellText = nullptr;
    RunOptions cardOptions;
    cardOptions.recovery = true;
    const std::vector<FarmPort> cards = PortsOf(Family::Card);
    ASSERT_NO_FATAL_FAILURE(Run(cards, Loaded(kCardImage), cardOptions, source, Saved().back()));
    const FarmPort flipped = named("r2");
    for (const FarmPort& entry : cards) {
        SCOPED_TRACE(RowOf(entry));
        if (entry.name != flipped.name) {
            ExpectPassed(entry);
            continue;
        }
        EXPECT_EQ(Text(entry, kColumnStatus), kFailText);
        EXPECT_EQ(Text(entry, kColumnRecovery), QStringLiteral("Recovery Error"));
        EXPECT_EQ(Text(entry, kColumnUpdateFirmware), kFinished) << "the image write runs after a failed recovery";
        for (int column : {kColumnIso, kColumnPartition, kColumnFormat, kColumnRwTest})
            EXPECT_EQ(Text(entry, column), kNotRun) << "column " << column;
    }
    EXPECT_EQ(reporter_.PassTotal(), QStringLiteral("3 / 4"));
    EXPECT_EQ(Saved().back(), SerialAfter(kStartSerial, int(bridges.size() + cards.size())));
}

TEST_F(ProductionRunTest, RunWideAbortEndsTheRunAndNoPortGetsAResult)
{
    ASSERT_NO_FATAL_FAILURE(StartFarm());
    const std::vector<FarmPort> bridges = PortsOf(Family::Bridge);
    std::atomic<int> abortRow{kNoRow};
    PortManager& manager = *manager_;
    // The operator presses Abort when the first port reaches the partition step.
    reporter_.onCellText = [&manager, &abortRow](int row, int column, const QString& text) {
        int none = kNoRow;
        if (column == kColumnPartition && text == kRunning && abortRow.compare_exchange_strong(none, row))
            manager.abortRun = true;
    };
    ASSERT_NO_FATAL_FAILURE(Run(bridges, Loaded(kBridgeIsoImage), RunOptions{}, QString(), kStartSerial));

    ASSERT_NE(abortRow.load(), kNoRow);
    EXPECT_TRUE(manager_->abortRun) << "the flag stays up until the next run";
    EXPECT_EQ(reporter_.PassTotal(), QStringLiteral("0 / 12"));
    int claimed = 0;
    for (const FarmPort& entry : bridges) {
        SCOPED_TRACE(RowOf(entry));
        ExpectNoResult(entry);
        if (!TextsIn(entry, kColumnUpdateFirmware).empty())
            ++claimed;
        else
            EXPECT_EQ(TextsIn(entry, kColumnPartition), std::vector<QString>{}) << "a port no worker took";
    }
    EXPECT_GE(claimed, 1);
    EXPECT_LE(claimed, kWorkers) << "no worker took another port after the abort";
    const std::vector<QString> log = reporter_.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), QStringLiteral("FinishRun")), 1);
    EXPECT_EQ(log.back(), QStringLiteral("FinishRun"));
}

} // namespace
