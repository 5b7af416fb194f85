#pragma once
// The fixture of the whole production runs on the production farm
// (production_farm.conf): the simulated host with its command host, the scan
// that files every device's port, runs started as the Testing page starts them,
// the texts the reporter keeps, and the checks with real tools of what the
// devices hold afterwards. Volumes are mounted: without root and FUSE the tests
// skip. Sleeps run on the fast clock.

#include "engine/run/run_workers.h"

#include "engine/device/port_table.h"
#include "engine/steps/write_compare.h"
#include "platform/command_host.h"
#include "platform/sim/sim_platform.h"
#include "tests/engine/production_farm.h"
#include "tests/support/sim_command_host.h"
#include "tests/support/produced_disk_checks.h"
#include "tests/support/recording_reporter.h"

#include "tests/platform/disk_test_support.h"
#include "tests/support/qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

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

namespace zelpro::production_run {

using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace zelpro::platform::testing_support;
using namespace std::chrono_literals;
using zelpro::testing_support::RecordingReporter;
using namespace zelpro::testing_support;
using namespace zelpro::production_farm;

using Bytes = std::vector<uint8_t>;

inline const QString kImageCrcTool = QStringLiteral(ZELPRO_SOURCE_DIR "/tests/tools/image_crc.py");
inline constexpr int kWorkers = 8;
inline constexpr int kTestSizeChoice = 1; // 128 KB
inline const QString kVolumeLabel = QStringLiteral("PRODUCTION");
inline const QString kRunning = QStringLiteral("Running ...");
inline const QString kNotRun = QStringLiteral("--");
inline const QString kFinished = QStringLiteral("Finished");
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

inline QString ToolOutput(const ToolRun& run)
{
    return QString::fromStdString(run.output);
}

// Python checks every stored image: the tail's CRC (image_crc.py) of a tailed
// one and the serial string descriptor, which must spell the port's serial.
struct StoredImage {
    QString file;
    uint64_t offset = 0;
    size_t length = 0;
    size_t serialAt = 0;
    QString serial;
    bool tailed = true;
};

inline ToolRun CheckStoredImages(const std::vector<StoredImage>& images)
{
    const std::string script =
        "import os, sys\n"
        "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
        "import image_crc\n"
        "bad = []\n"
        "for spec in sys.argv[2:]:\n"
        "    path, offset, length, at, serial, tailed = spec.split('|')\n"
        "    offset, length, at = int(offset), int(length), int(at)\n"
        "    with open(path, 'rb') as f:\n"
        "        f.seek(offset)\n"
        "        image = f.read(length)\n"
        "    problems = image_crc.tail_problems(image) if tailed == '1' else []\n"
        "    want = bytes([2 * len(serial) + 2, 3]) + serial.encode('utf-16-le')\n"
        "    if image[at:at + len(want)] != want:\n"
        "        problems.append('serial descriptor %s, not %r' % (image[at:at + len(want)].hex(), serial))\n"
        "    bad += ['%s@%d: %s' % (path, offset, p) for p in problems]\n"
        "print(len(sys.argv) - 2, 'images', bad)\n"
        "sys.exit(1 if bad or len(sys.argv) < 3 else 0)\n";
    std::vector<std::string> argv = {"python3", "-c", script, Utf8(kImageCrcTool)};
    for (const StoredImage& image : images) {
        argv.push_back(Utf8(QStringLiteral("%1|%2|%3|%4|%5|%6")
                                .arg(image.file)
                                .arg(image.offset)
                                .arg(image.length)
                                .arg(image.serialAt)
                                .arg(image.serial)
                                .arg(image.tailed ? 1 : 0)));
    }
    return Tool(argv);
}

// The one partition of the partition step, as sfdisk reads the MBR, FAT32 formatted.
inline void ExpectOnePartition(const QString& diskImage)
{
    const DiskCheck layout = CheckOnePartition(diskImage, 0x0C);
    EXPECT_TRUE(layout.ok) << layout.detail;
}

inline void ExpectCleanFileSystem(const QString& diskImage, const QString& scratch)
{
    const DiskCheck fsck = CheckCleanFat(diskImage, scratch);
    EXPECT_TRUE(fsck.ok) << fsck.detail;
}

inline QStringList RootNames(const QString& diskImage)
{
    const std::optional<QStringList> names = RootNamesOf(diskImage);
    EXPECT_TRUE(names) << "mdir failed on " << diskImage.toStdString();
    return names.value_or(QStringList());
}

// What the produced volume on `disk` lacks, read from the disk with mtools (the
// volume may still be mounted): the run's label, no test file left behind, and
// the release folder of `copiedFrom` byte for byte (copied out into the fresh
// folder `scratch`, compared with diff). Empty when it holds all of it.
inline std::string ProducedVolumeLacks(const QString& disk, const QString& copiedFrom, const QString& scratch)
{
    std::string lacks;
    const ToolRun label = Tool({"mlabel", "-s", "-i", MtoolsImage(disk), "::"});
    if (!ToolOutput(label).contains(kVolumeLabel))
        lacks += "label: " + label.output;
    const std::optional<QStringList> root = RootNamesOf(disk);
    if (!root || root->contains(QStringLiteral("TEST.TXT")))
        lacks += " root: " + (root ? root->join(u' ').toStdString() : std::string("mdir failed"));
    if (!QDir().mkpath(scratch))
        return lacks + " cannot make " + Utf8(scratch);
    const ToolRun out = Tool({"mcopy", "-s", "-n", "-i", MtoolsImage(disk), "::/release", Utf8(scratch)});
    const ToolRun same = Tool({"diff", "-r", Utf8(QDir(copiedFrom).filePath(QStringLiteral("release"))),
                               Utf8(QDir(scratch).filePath(QStringLiteral("release")))});
    if (!out.Succeeded() || !same.Succeeded())
        lacks += " mcopy: " + out.output + " diff: " + same.output;
    return lacks;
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
    SimChipModel model = SimChipModel::KV2208;
};

// What a port's device was given and where its files are, kept for the checks
// once the farm is gone (every volume let go, so the files are whole).
struct ProducedDevice {
    FarmPort entry;
    Bytes image;         // the port's copy of the image as written
    QString serial;
    QString folder;      // the device's state files
    QString disk;
    QString cdromWindow;
};
class ProductionRunFixture : public ::testing::Test {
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
        EXPECT_EQ(MountsUnder(dir_.path(), Mounts::All), QStringList());
        CleanUpUnder(dir_.path());
    }

    // Builds the farm, scans it into the list and files every device's port.
    void StartFarm()
    {
        const QString runFolder = dir_.filePath(QStringLiteral("run"));
        QString error;
        ASSERT_TRUE(ShipKv2206Firmware(runFolder, &error)) << error.toStdString();
        sim_ = MakeSimPlatform(farm_, runFolder, clock_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
        commands_ = AttachSimCommandHost(*sim_, ScriptFolder());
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
                           sim_->Host().DiskKey(device.name), device.model};
            entry.port = manager_->FindPort(lock, entry.keyAtScan);
            ASSERT_NE(entry.port, nullptr) << device.name.toStdString();
            ASSERT_TRUE(entry.port->identified) << device.name.toStdString() << ": " << RowOf(entry);
            ASSERT_NE(entry.port->row, kNoRow);
            ports_.push_back(entry);
        }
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

    // The farm's KV2206 devices come with kv2206Firmware_ in their flash.
    bool ShipKv2206Firmware(const QString& runFolder, QString* error) const
    {
        return kv2206Firmware_.empty() ? ShipKv2206WithFirmware(farm_, runFolder, error)
                                       : ShipKv2206WithFirmware(farm_, runFolder, kv2206Firmware_, error);
    }

    DeviceInfoSettings DeviceInfo() const
    {
        DeviceInfoSettings settings;
        settings.fwVersions = fwVersions_;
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

    void ExpectNoResult(const FarmPort& entry) const
    {
        const std::vector<QString> results = TextsIn(entry, kColumnStatus);
        EXPECT_EQ(std::count(results.begin(), results.end(), kPassText), 0) << RowOf(entry);
        EXPECT_EQ(std::count(results.begin(), results.end(), kFailText), 0) << RowOf(entry);
    }

    std::vector<ProducedDevice> Produced(const std::vector<FarmPort>& ports) const
    {
        std::vector<ProducedDevice> produced;
        SimHost& host = sim_->Host();
        for (const FarmPort& entry : ports)
            produced.push_back({entry, entry.port->image, entry.port->serialText, host.DeviceFolder(entry.name),
                                host.StoredDiskImagePath(entry.name), host.CdromImagePath(entry.name)});
        return produced;
    }

    // The image byte for byte at the start of the bridge's flash, twice in each
    // card slot's area; each place goes into `stored` for CheckStoredImages.
    void ExpectImageStored(const ProducedDevice& device, const RunImage& loaded, std::vector<StoredImage>& stored)
    {
        SCOPED_TRACE(device.entry.name.toStdString());
        const Bytes& image = device.image;
        ASSERT_FALSE(image.empty());
        const QDir folder(device.folder);
        std::vector<std::pair<QString, uint64_t>> places;
        if (device.entry.family == Family::Bridge)
            places = {{folder.filePath(QStringLiteral("flash.bin")), 0}};
        else
            for (const char* area : {"area0.bin", "area1.bin"})
                for (uint64_t sector : {0, 128})
                    places.push_back({folder.filePath(QLatin1String(area)), sector * 512});
        for (const auto& [file, offset] : places) {
            stored.push_back(
                {file, offset, image.size(), loaded.serialDescriptorOffset, device.serial, loaded.tailed});
            const QString copy = dir_.filePath(QStringLiteral("image-%1.bin").arg(device.entry.name));
            QFile out(copy);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(reinterpret_cast<const char*>(image.data()), qint64(image.size()));
            out.close();
            const ToolRun same = Tool({"cmp", "-n", std::to_string(image.size()), Utf8(copy), Utf8(file), "0",
                                       std::to_string(offset)});
            EXPECT_TRUE(same.Succeeded()) << same.output;
        }
    }

    // One partition, a clean FAT32 with the run's label and no test file left;
    // the release folder of `copiedFrom` copied when that is given, else none.
    void ExpectProducedVolume(const ProducedDevice& device, const QString& copiedFrom)
    {
        SCOPED_TRACE(device.entry.name.toStdString());
        const QString scratch = dir_.filePath(QStringLiteral("partition.img"));
        ExpectOnePartition(device.disk);
        ExpectCleanFileSystem(device.disk, scratch);
        const ToolRun label = Tool({"mlabel", "-s", "-i", MtoolsImage(device.disk), "::"});
        EXPECT_TRUE(ToolOutput(label).contains(kVolumeLabel)) << label.output;
        const QStringList root = RootNames(device.disk);
        EXPECT_FALSE(root.contains(QStringLiteral("TEST.TXT"))) << root.join(u' ').toStdString();
        if (copiedFrom.isEmpty()) {
            EXPECT_FALSE(root.contains(QStringLiteral("RELEASE"))) << "nothing was copied";
            return;
        }
        EXPECT_TRUE(root.contains(QStringLiteral("RELEASE"))) << root.join(u' ').toStdString();
        const QString copied = dir_.filePath(QStringLiteral("copied-%1").arg(device.entry.name));
        ASSERT_TRUE(QDir().mkpath(copied));
        const ToolRun out = Tool({"mcopy", "-s", "-n", "-i", MtoolsImage(device.disk), "::/release", Utf8(copied)});
        ASSERT_TRUE(out.Succeeded()) << out.output;
        const ToolRun diff = Tool({"diff", "-r", Utf8(QDir(copiedFrom).filePath(QStringLiteral("release"))),
                                   Utf8(QDir(copied).filePath(QStringLiteral("release")))});
        EXPECT_TRUE(diff.Succeeded()) << diff.output;
    }

    // The ISO as the device's CD-ROM unit shows it from its flash.
    static void ExpectIsoInCdrom(const ProducedDevice& device, const QString& iso)
    {
        SCOPED_TRACE(device.entry.name.toStdString());
        const std::optional<CdromWindow> window = ReadCdromWindow(device.cdromWindow);
        ASSERT_TRUE(window) << device.cdromWindow.toStdString();
        const DiskCheck same = CheckIsoInWindow(iso, *window);
        EXPECT_TRUE(same.ok) << same.detail;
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

    // Set before StartFarm: the supported firmware of the scan and the runs, and
    // the firmware the KV2206 devices come with (empty: the farm's bridge image).
    std::vector<FwVersionEntry> fwVersions_ = kSupported;
    Bytes kv2206Firmware_;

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
} // namespace zelpro::production_run
