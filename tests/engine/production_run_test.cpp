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

#include "engine/run/run_workers.h"

#include "engine/device/port_table.h"
#include "engine/steps/read_write_test.h"
#include "platform/command_host.h"
#include "platform/sim/sim_platform.h"
#include "tests/engine/production_farm.h"
#include "tests/support/produced_disk_checks.h"
#include "tests/support/recording_reporter.h"

#include "../platform/disk_test_support.h"
#include "tests/support/qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace zelpro::platform::testing_support;
using namespace std::chrono_literals;
using zelpro::testing_support::RecordingReporter;
using namespace zelpro::testing_support;
using namespace zelpro::production_farm;

namespace {

using Bytes = std::vector<uint8_t>;

const QString kImageCrcTool = QStringLiteral(ZELPRO_SOURCE_DIR "/tests/tools/image_crc.py");
constexpr int kWorkers = 8;
constexpr int kTestSizeChoice = 1; // 128 KB
const QString kStartSerial = QStringLiteral("00000500");
const QString kVolumeLabel = QStringLiteral("PRODUCTION");
const QString kRunning = QStringLiteral("Running ...");
const QString kNotRun = QStringLiteral("--");
const QString kFinished = QStringLiteral("Finished");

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

// Between the ports and the simulated host: counts the vendor commands sent to
// each key, so that a fault counted in commands can be placed after the ones a
// scan sends, and fails every command to a key once told to, as a device that
// keeps answering with errors from the moment the run starts.
class ObservedPassThrough final : public ScsiPassThrough {
public:
    explicit ObservedPassThrough(ScsiPassThrough& inner) : inner_(inner) {}

    std::unique_ptr<ScsiDevice> Open(const QString& devicePath, PassThroughError* error) override
    {
        std::unique_ptr<ScsiDevice> device = inner_.Open(devicePath, error);
        if (!device)
            return nullptr;
        return std::make_unique<Observed>(std::move(device), *this, devicePath);
    }

    int CommandsTo(const QString& path) const
    {
        std::lock_guard lock(mutex_);
        const auto it = counts_.find(path);
        return it == counts_.end() ? 0 : it->second;
    }

    void FailEveryCommandTo(const QString& path)
    {
        std::lock_guard lock(mutex_);
        failing_.insert(path);
    }

private:
    class Observed final : public ScsiDevice {
    public:
        Observed(std::unique_ptr<ScsiDevice> inner, ObservedPassThrough& owner, QString path)
            : inner_(std::move(inner)), owner_(owner), path_(std::move(path))
        {
        }
        PassThroughResult Execute(PassThroughBuffer buffer, uint32_t inputLength, uint32_t outputLength) override
        {
            {
                std::lock_guard lock(owner_.mutex_);
                ++owner_.counts_[path_];
                if (owner_.failing_.count(path_))
                    return PassThroughResult{false, 0, PassThroughError::GeneralFailure};
            }
            return inner_->Execute(buffer, inputLength, outputLength);
        }

    private:
        std::unique_ptr<ScsiDevice> inner_;
        ObservedPassThrough& owner_;
        QString path_;
    };

    ScsiPassThrough& inner_;
    mutable std::mutex mutex_;
    std::map<QString, int> counts_;
    std::set<QString> failing_;
};

// ---- the checks with real tools --------------------------------------------------------

QString ToolOutput(const ToolRun& run)
{
    return QString::fromStdString(run.output);
}

// Python checks every stored image: the tail's CRC (image_crc.py) and the serial
// string descriptor, which must spell the port's serial.
struct StoredImage {
    QString file;
    uint64_t offset = 0;
    size_t length = 0;
    size_t serialAt = 0;
    QString serial;
};

ToolRun CheckStoredImages(const std::vector<StoredImage>& images)
{
    const std::string script =
        "import os, sys\n"
        "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
        "import image_crc\n"
        "bad = []\n"
        "for spec in sys.argv[2:]:\n"
        "    path, offset, length, at, serial = spec.split('|')\n"
        "    offset, length, at = int(offset), int(length), int(at)\n"
        "    with open(path, 'rb') as f:\n"
        "        f.seek(offset)\n"
        "        image = f.read(length)\n"
        "    problems = image_crc.tail_problems(image)\n"
        "    want = bytes([2 * len(serial) + 2, 3]) + serial.encode('utf-16-le')\n"
        "    if image[at:at + len(want)] != want:\n"
        "        problems.append('serial descriptor %s, not %r' % (image[at:at + len(want)].hex(), serial))\n"
        "    bad += ['%s@%d: %s' % (path, offset, p) for p in problems]\n"
        "print(len(sys.argv) - 2, 'images', bad)\n"
        "sys.exit(1 if bad or len(sys.argv) < 3 else 0)\n";
    std::vector<std::string> argv = {"python3", "-c", script, Utf8(kImageCrcTool)};
    for (const StoredImage& image : images) {
        argv.push_back(Utf8(QStringLiteral("%1|%2|%3|%4|%5")
                                .arg(image.file)
                                .arg(image.offset)
                                .arg(image.length)
                                .arg(image.serialAt)
                                .arg(image.serial)));
    }
    return Tool(argv);
}

// The one partition of the partition step, as sfdisk reads the MBR.
void ExpectOnePartition(const QString& diskImage)
{
    const DiskCheck layout = CheckOnePartition(diskImage);
    EXPECT_TRUE(layout.ok) << layout.detail;
}

void ExpectCleanFileSystem(const QString& diskImage, const QString& scratch)
{
    const DiskCheck fsck = CheckCleanFat(diskImage, scratch);
    EXPECT_TRUE(fsck.ok) << fsck.detail;
}

QStringList RootNames(const QString& diskImage)
{
    const std::optional<QStringList> names = RootNamesOf(diskImage);
    EXPECT_TRUE(names) << "mdir failed on " << diskImage.toStdString();
    return names.value_or(QStringList());
}

// ---- the fixture -----------------------------------------------------------------------------

// Options of one run, as the Testing page sets them on the manager.
struct RunOptions {
    bool recovery = false;
    bool updateFirmware = true;
    bool partitionFormat = true;
    bool rwTest = true;
    bool copyFiles = false;
    bool autoRemove = false;
};

// A device of the farm and its port as the scan filed it.
struct FarmPort {
    QString name;
    Family family = Family::Bridge;
    bool cdrom = false;
    DevicePort* port = nullptr;
    QString keyAtScan;
};

class ProductionRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString missing = MissingForMounts();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("scripts")));
        QString error;
        std::optional<SimFarmSpec> farm = LoadFarm(&error);
        ASSERT_TRUE(farm) << error.toStdString();
        farm_ = *farm;
        ASSERT_EQ(farm_.devices.size(), 16u);
    }

    void TearDown() override
    {
        TearDownFarm();
        EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
        EXPECT_EQ(MountsUnder(dir_.path()), QStringList());
        CleanUpUnder(dir_.path());
    }

    // Builds the farm, scans it into the list and files every device's port.
    void StartFarm()
    {
        const QString runFolder = dir_.filePath(QStringLiteral("run"));
        QString error;
        ASSERT_TRUE(ShipKv2206WithFirmware(farm_, runFolder, &error)) << error.toStdString();
        sim_ = MakeSimPlatform(farm_, runFolder, clock_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
        CommandHostSetup setup;
        setup.backend = CommandBackend::SimulatedHost;
        setup.stateFolder = sim_->Host().RunFolder();
        setup.programFolder = QStringLiteral(ZELPRO_COMMANDS_DIR);
        setup.scriptFolder = ScriptFolder();
        commands_ = std::make_unique<CommandHost>(setup);
        sim_->View().commandHost = commands_.get();
        passThrough_ = std::make_unique<ObservedPassThrough>(sim_->View().passThrough);
        const Platform& simView = sim_->View();
        view_ = std::make_unique<Platform>(Platform{simView.clock, simView.devices, *passThrough_, simView.openDisk,
                                                    simView.mounts, simView.registry, simView.commandHost});
        manager_ = std::make_unique<PortManager>(*view_, report_);
        std::set<UsbIdPair> usbFlagsPairs;
        RefreshDevices(ScanEvent::Full, *manager_, QString(), DeviceInfo(), usbFlagsPairs);

        PortLock lock;
        for (const SimDeviceSpec& device : farm_.devices) {
            FarmPort entry{device.name, FamilyOf(device), device.cdromBytes > 0, nullptr,
                           sim_->Host().DiskKey(device.name)};
            entry.port = manager_->FindPort(lock, entry.keyAtScan);
            ASSERT_NE(entry.port, nullptr) << device.name.toStdString();
            ASSERT_TRUE(entry.port->identified) << device.name.toStdString() << ": " << RowOf(entry);
            ASSERT_NE(entry.port->row, kNoRow);
            ports_.push_back(entry);
        }
    }

    // How many vendor commands a scan of the farm sends to each device: a fault
    // counted in commands must fall after them, into the run.
    std::map<QString, int> ScanCommandCounts()
    {
        const QString runFolder = dir_.filePath(QStringLiteral("calibration"));
        std::map<QString, int> counts;
        QString error;
        EXPECT_TRUE(ShipKv2206WithFirmware(farm_, runFolder, &error)) << error.toStdString();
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

    // Every loop device and mount goes with the platform, so the files are whole.
    void TearDownFarm()
    {
        manager_.reset();
        view_.reset();
        passThrough_.reset();
        sim_.reset();
        commands_.reset();
    }

    QString ScriptFolder() const { return dir_.filePath(QStringLiteral("scripts")); }

    DeviceInfoSettings DeviceInfo() const
    {
        DeviceInfoSettings settings;
        settings.fwVersions = kSupported;
        return settings;
    }

    RunSettings Settings(const RunImage& image, const QString& sourcePath, const QString& startSerial,
                         bool autoRemove)
    {
        RunSettings settings;
        settings.image = image;
        settings.sourcePath = sourcePath;
        settings.testSizeChoice = kTestSizeChoice;
        settings.typedSerial = startSerial;
        settings.fileVersion = QStringLiteral("1.0.0.0");
        settings.saveSerial = [this](const QString& serial) {
            std::lock_guard lock(savedMutex_);
            saved_.push_back(serial);
            return true;
        };
        settings.autoRemove = autoRemove;
        settings.deviceInfo = DeviceInfo();
        settings.partitionFormat.scriptFolder = ScriptFolder();
        settings.partitionFormat.volumeLabel = kVolumeLabel;
        return settings;
    }

    std::vector<FarmPort> PortsOf(Family family) const
    {
        std::vector<FarmPort> ports;
        std::copy_if(ports_.begin(), ports_.end(), std::back_inserter(ports),
                     [family](const FarmPort& entry) { return entry.family == family; });
        return ports;
    }

    // Fills the run set with `ports`, sets the options as the Testing page does,
    // starts the run and waits until the reporter hears that it ended.
    void Run(const std::vector<FarmPort>& ports, const RunImage& image, const RunOptions& options,
             const QString& sourcePath, const QString& startSerial)
    {
        {
            PortLock lock;
            manager_->ClearRunSet(lock);
            for (const FarmPort& entry : ports)
                ASSERT_TRUE(manager_->AddToRunSet(lock, entry.port->Key()));
        }
        manager_->recovery = options.recovery;
        manager_->updateFirmware = options.updateFirmware;
        manager_->partitionFormat = options.partitionFormat;
        manager_->rwTest = options.rwTest;
        manager_->copyFiles = options.copyFiles;
        manager_->snAutoIncrease = true;
        manager_->snRandom = false;
        manager_->threadCount = std::min<int32_t>(kWorkers, int32_t(ports.size()));
        manager_->imageOpcode = image.imageOpcode ? int32_t(*image.imageOpcode) : -1;

        reporter_.ClearLog(); // the log holds this run's calls only
        const int finishedBefore = reporter_.FinishedRuns();
        StartWorkers(*manager_, Settings(image, sourcePath, startSerial, options.autoRemove));
        // Generous: a run that hangs fails here instead of hanging the suite.
        const auto limit = std::chrono::steady_clock::now() + 300s;
        while (reporter_.FinishedRuns() == finishedBefore && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(reporter_.FinishedRuns(), finishedBefore + 1) << "the run did not end";
        EXPECT_FALSE(manager_->running);
    }

    QString Text(const FarmPort& entry, int column) const { return reporter_.Text(entry.port->row, column); }

    // The port's row for failure messages.
    std::string RowOf(const FarmPort& entry) const
    {
        QString row = entry.name;
        for (int column = kColumnStatus; column < kListColumnCount; ++column) {
            if (column == kColumnStatus || column >= kColumnRecovery)
                row += QStringLiteral(" | %1").arg(reporter_.Text(entry.port->row, column));
        }
        return row.toStdString();
    }

    std::vector<QString> Saved() const
    {
        std::lock_guard lock(savedMutex_);
        return saved_;
    }

    // The texts the last run wrote into one cell, in order.
    std::vector<QString> TextsIn(const FarmPort& entry, int column) const
    {
        const QString prefix = QStringLiteral("SetCellText %1 %2 ").arg(entry.port->row).arg(column);
        std::vector<QString> texts;
        for (const QString& call : reporter_.Log()) {
            if (call.startsWith(prefix))
                texts.push_back(call.mid(prefix.size()));
        }
        return texts;
    }

    std::string KeyOf(const FarmPort& entry) const
    {
        PortLock lock;
        return entry.port->Key().toStdString();
    }

    // Every port's key and index as the manager holds them.
    std::string PortKeys() const
    {
        std::string keys;
        PortLock lock;
        for (const auto& [key, port] : manager_->Ports(lock))
            keys += " " + key.toStdString() + "#" + std::to_string(port->portIndex);
        return keys;
    }

    // What the steps of a port wrote, each run of progress texts cut to its
    // last: why it failed.
    std::string HistoryOf(const FarmPort& entry) const
    {
        std::string history;
        for (int column = kColumnRecovery; column < kListColumnCount; ++column) {
            const std::vector<QString> texts = TextsIn(entry, column);
            for (size_t i = 0; i < texts.size(); ++i) {
                const bool progress = texts[i].endsWith(u'%');
                if (!progress || i + 1 == texts.size() || !texts[i + 1].endsWith(u'%'))
                    history += " [" + std::to_string(column) + "] " + texts[i].toStdString();
            }
        }
        return history;
    }

    void ExpectPassed(const FarmPort& entry) const
    {
        EXPECT_EQ(Text(entry, kColumnStatus), kPassText)
            << RowOf(entry) << "; steps:" << HistoryOf(entry) << "; drive " << entry.port->driveRoot.toStdString()
            << " at " << sim_->View().mounts.HostPath(entry.port->driveRoot).toStdString() << "; device at "
            << sim_->Host().DiskKey(entry.name).toStdString() << ", port filed as " << KeyOf(entry)
            << " with index " << entry.port->portIndex << "; ports:" << PortKeys();
        EXPECT_EQ(reporter_.Style(entry.port->row, kColumnStatus), kPassStyle) << RowOf(entry);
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

    void ExpectNoResult(const FarmPort& entry) const
    {
        const std::vector<QString> results = TextsIn(entry, kColumnStatus);
        EXPECT_EQ(std::count(results.begin(), results.end(), kPassText), 0) << RowOf(entry);
        EXPECT_EQ(std::count(results.begin(), results.end(), kFailText), 0) << RowOf(entry);
    }

    // A source folder to copy: a few small files in two levels.
    QString MakeSourceFolder()
    {
        const QString source = dir_.filePath(QStringLiteral("source"));
        const std::vector<std::pair<QString, qint64>> files = {
            {QStringLiteral("release/readme.txt"), 1200},
            {QStringLiteral("release/tools/setup.dat"), 70000},
            {QStringLiteral("release/tools/empty.cfg"), 0},
            {QStringLiteral("release/manual.pdf"), 20480},
        };
        for (const auto& [name, size] : files) {
            const QString path = QDir(source).filePath(name);
            EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            QByteArray bytes(size, '\0');
            for (qint64 i = 0; i < size; ++i)
                bytes[i] = char('a' + (i * 13 + name.size()) % 26);
            file.write(bytes);
        }
        return source;
    }

    // An ISO file of an odd size, so its last piece is padded.
    QString MakeIsoFile(qint64 bytes)
    {
        const QString path = dir_.filePath(QStringLiteral("disc.iso"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray data(bytes, '\0');
        for (qint64 i = 0; i < bytes; ++i)
            data[i] = char((i * 31 + i / 4093) & 0xFF);
        file.write(data);
        return path;
    }

    // The last serial handed out by a counter begun at `start` after `count` serials.
    static QString SerialAfter(const QString& start, int count)
    {
        return QStringLiteral("%1").arg(start.toLongLong() + count, int(start.size()), 10, QLatin1Char('0'));
    }

    QTemporaryDir dir_{TempTemplate()};
    FastClock clock_;
    SimFarmSpec farm_;
    std::unique_ptr<SimPlatform> sim_;
    std::unique_ptr<CommandHost> commands_;
    std::unique_ptr<ObservedPassThrough> passThrough_;
    std::unique_ptr<Platform> view_;
    RecordingReporter reporter_;
    ReportQueue report_{reporter_};
    std::unique_ptr<PortManager> manager_;
    std::vector<FarmPort> ports_;

    mutable std::mutex savedMutex_;
    std::vector<QString> saved_; // every value the save hook was given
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
    std::map<QString, Bytes> images;
    for (const FarmPort& entry : ports_)
        images[entry.name] = entry.port->image;
    std::map<QString, QString> serialOf;
    for (const FarmPort& entry : ports_)
        serialOf[entry.name] = entry.port->serialText;
    SimHost& host = sim_->Host();
    std::map<QString, QString> folders, disks, windows;
    for (const FarmPort& entry : ports_) {
        folders[entry.name] = host.DeviceFolder(entry.name);
        disks[entry.name] = host.DiskImagePath(entry.name);
        windows[entry.name] = host.CdromImagePath(entry.name);
    }
    const std::vector<FarmPort> all = ports_;
    TearDownFarm();

    // The image with the port's serial and a sound CRC: at the start of the
    // bridge's flash, twice in each card slot's area.
    std::vector<StoredImage> stored;
    for (const FarmPort& entry : all) {
        const Bytes& image = images[entry.name];
        ASSERT_FALSE(image.empty()) << entry.name.toStdString();
        const QDir folder(folders[entry.name]);
        std::vector<std::pair<QString, uint64_t>> places;
        if (entry.family == Family::Bridge)
            places = {{folder.filePath(QStringLiteral("flash.bin")), 0}};
        else
            for (const char* area : {"area0.bin", "area1.bin"})
                for (uint64_t sector : {0, 128})
                    places.push_back({folder.filePath(QLatin1String(area)), sector * 512});
        for (const auto& [file, offset] : places) {
            const RunImage& loaded = entry.family == Family::Bridge ? bridgeImage : cardImage;
            stored.push_back({file, offset, image.size(), loaded.serialDescriptorOffset, serialOf[entry.name]});
            const QString copy = dir_.filePath(QStringLiteral("image-%1.bin").arg(entry.name));
            QFile out(copy);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(reinterpret_cast<const char*>(image.data()), qint64(image.size()));
            out.close();
            const ToolRun same = Tool({"cmp", "-n", std::to_string(image.size()), Utf8(copy), Utf8(file), "0",
                                       std::to_string(offset)});
            EXPECT_TRUE(same.Succeeded()) << entry.name.toStdString() << ": " << same.output;
        }
    }
    const ToolRun checked = CheckStoredImages(stored);
    EXPECT_TRUE(checked.Succeeded()) << checked.output;

    // The disk: one partition, a clean FAT32 with the run's label, no test file
    // left; the card controllers carry the copied folder.
    const QString scratch = dir_.filePath(QStringLiteral("partition.img"));
    for (const FarmPort& entry : all) {
        SCOPED_TRACE(entry.name.toStdString());
        const QString disk = disks[entry.name];
        ExpectOnePartition(disk);
        ExpectCleanFileSystem(disk, scratch);
        const ToolRun label = Tool({"mlabel", "-s", "-i", MtoolsImage(disk), "::"});
        EXPECT_TRUE(ToolOutput(label).contains(kVolumeLabel)) << label.output;
        const QStringList root = RootNames(disk);
        EXPECT_FALSE(root.contains(QStringLiteral("TEST.TXT"))) << root.join(u' ').toStdString();
        if (entry.family == Family::Card) {
            EXPECT_TRUE(root.contains(QStringLiteral("RELEASE"))) << root.join(u' ').toStdString();
            const QString copied = dir_.filePath(QStringLiteral("copied-%1").arg(entry.name));
            ASSERT_TRUE(QDir().mkpath(copied));
            const ToolRun out = Tool({"mcopy", "-s", "-n", "-i", MtoolsImage(disk), "::/release", Utf8(copied)});
            ASSERT_TRUE(out.Succeeded()) << out.output;
            const ToolRun diff =
                Tool({"diff", "-r", Utf8(QDir(source).filePath(QStringLiteral("release"))),
                      Utf8(QDir(copied).filePath(QStringLiteral("release")))});
            EXPECT_TRUE(diff.Succeeded()) << diff.output;
        } else {
            EXPECT_FALSE(root.contains(QStringLiteral("RELEASE"))) << "the bridge run copies nothing";
        }
    }

    // The ISO: what each KV2208-family CD-ROM unit shows from its flash.
    int isoChecked = 0;
    for (const FarmPort& entry : all) {
        if (!entry.cdrom || entry.family != Family::Bridge)
            continue;
        SCOPED_TRACE(entry.name.toStdString());
        const std::optional<CdromWindow> window = ReadCdromWindow(windows[entry.name]);
        ASSERT_TRUE(window) << windows[entry.name].toStdString();
        const DiskCheck same = CheckIsoInWindow(iso, *window);
        EXPECT_TRUE(same.ok) << same.detail;
        ++isoChecked;
    }
    EXPECT_EQ(isoChecked, 3);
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
