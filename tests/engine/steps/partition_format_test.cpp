// The partition and format steps on simulated farms with a manual clock: the
// script and format command lines go through the command host to the project's
// stand-in programs (or to small fake programs that print a given text and exit
// with a given code), and what lands in the disk image is checked with sfdisk,
// fsck.fat, mtools and ntfslabel. The waits for the volume end on an abort and
// after their limit; a key that came back as another device is never rewritten.

#include "engine/steps/partition_format.h"

#include "engine/device/discovery.h"
#include "engine/device/reconnect.h"
#include "engine/steps/file_copy.h"
#include "engine/steps/write_compare.h"
#include "platform/command_host.h"
#include "platform/forwarding_device_tree.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/observed_clock.h"
#include "tests/support/sim_farm_support.h"
#include "tests/support/recording_reporter.h"

#include "../../platform/disk_test_support.h"
#include "tests/support/qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace zelpro::platform::testing_support;
using namespace std::chrono_literals;

using zelpro::testing_support::ObservedClock;
using zelpro::testing_support::RootHubChip;
using zelpro::testing_support::RootHubFarm;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
constexpr auto kPoll = 500ms;

const QString kFinished = QStringLiteral("Finished");

SimDeviceSpec Device(const QString& name, int port, uint64_t diskBytes)
{
    return RootHubChip(name, port, SimChipModel::KV2208, diskBytes);
}


// The host's tree with faults on demand: no volumes ever show up, or the
// medium stops answering.
class FaultTree final : public ForwardingDeviceTree {
public:
    explicit FaultTree(DeviceTree& tree) : ForwardingDeviceTree(tree) {}
    bool hideVolumes = false;
    bool noMedium = false;
    // From the given number of lookups of `watchedPath` on, its device answers
    // with another number: it left, and the port's key went to a stranger.
    QString watchedPath;
    int honestLookups = -1;

    std::optional<uint32_t> GetDeviceNumber(const QString& path) override
    {
        std::optional<uint32_t> number = ForwardingDeviceTree::GetDeviceNumber(path);
        const bool watched =
            device_ids::NormalizeDevicePath(path) == device_ids::NormalizeDevicePath(watchedPath);
        if (number && watched && honestLookups >= 0 && honestLookups-- == 0) {
            honestLookups = 0;
            return *number + 7;
        }
        return number;
    }

    // Called once, at the next listing of the volumes.
    std::function<void()> beforeVolumeList;

    std::optional<std::vector<DeviceInterface>> ListInterfaces(InterfaceClass interfaceClass) override
    {
        if (interfaceClass == InterfaceClass::Volume && beforeVolumeList)
            std::exchange(beforeVolumeList, nullptr)();
        if (hideVolumes && interfaceClass == InterfaceClass::Volume)
            return std::vector<DeviceInterface>{};
        return ForwardingDeviceTree::ListInterfaces(interfaceClass);
    }
    std::optional<uint64_t> GetMediumSize(const QString& path) override
    {
        if (noMedium)
            return uint64_t(0);
        return ForwardingDeviceTree::GetMediumSize(path);
    }
};

// What `sfdisk -d` says about a disk image.
struct PartitionDump {
    QString labelId;
    int partitions = 0;
    uint64_t start = 0;
    uint64_t size = 0;
    QString type;
    bool bootable = false;
};

PartitionDump DumpPartitions(const QString& image)
{
    const ToolRun run = Tool({"sfdisk", "-d", Utf8(image)});
    PartitionDump dump;
    static const QRegularExpression entry(
        QStringLiteral(R"(:\s*start=\s*(\d+),\s*size=\s*(\d+),\s*type=(\w+)(,\s*bootable)?)"));
    for (const QString& line : QString::fromUtf8(run.output).split(u'\n')) {
        if (line.startsWith(QStringLiteral("label-id:")))
            dump.labelId = line.section(u':', 1).trimmed();
        const QRegularExpressionMatch match = entry.match(line);
        if (!match.hasMatch())
            continue;
        ++dump.partitions;
        dump.start = match.captured(1).toULongLong();
        dump.size = match.captured(2).toULongLong();
        dump.type = match.captured(3);
        dump.bootable = match.hasCaptured(4);
    }
    return dump;
}

// A read-only loop device over the partition for the file system tools; detached
// when it goes.
class PartitionLoop {
public:
    explicit PartitionLoop(const QString& image)
    {
        const ToolRun run =
            Tool({"losetup", "-r", "-f", "--show", "-o", std::to_string(kPartitionStart), Utf8(image)});
        if (run.Succeeded())
            node_ = QString::fromUtf8(run.output).trimmed().toStdString();
    }
    ~PartitionLoop()
    {
        if (!node_.empty())
            Tool({"losetup", "-d", node_});
    }
    PartitionLoop(const PartitionLoop&) = delete;
    PartitionLoop& operator=(const PartitionLoop&) = delete;

    // The tool's output; `ok` says whether it exited with 0.
    std::string Run(std::vector<std::string> argv, bool& ok) const
    {
        argv.push_back(node_);
        const ToolRun run = Tool(argv);
        ok = !node_.empty() && run.Succeeded();
        return run.output;
    }

private:
    std::string node_;
};

// The label mtools reads from the FAT volume at the partition's offset.
QString FatLabel(const QString& image)
{
    const ToolRun run = Tool({"mlabel", "-s", "-i", Utf8(image) + "@@" + std::to_string(kPartitionStart), "::"});
    return QString::fromUtf8(run.output).trimmed().remove(QStringLiteral("Volume label is "));
}

// The draws the step documents: 15 bits each from the top of the worker's
// generator, two for the script's unique id, then two for the MBR signature.
uint32_t NextIdentifier(WorkerRandom& random)
{
    const uint32_t high = uint32_t(random() >> 49);
    const uint32_t low = uint32_t(random() >> 49);
    return (high << 16) | low;
}

// ---- fixture -----------------------------------------------------------------------

class PartitionFormatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString missing = MissingForMounts();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        ASSERT_TRUE(dir_.isValid());
        settings_.scriptFolder = dir_.filePath(QStringLiteral("program"));
        settings_.volumeLabel = QStringLiteral("PRODUCT");
        ASSERT_TRUE(QDir().mkpath(settings_.scriptFolder));
        clock_.onSleep = [this](std::chrono::milliseconds duration) {
            if (duration != kPoll)
                return;
            const int pauses = ++pauses_;
            if (onPause)
                onPause(pauses);
        };
    }

    void TearDown() override
    {
        Release();
        EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
        EXPECT_EQ(MountsUnder(dir_.path(), Mounts::All), QStringList());
        CleanUpUnder(dir_.path());
    }

    // The farm, a manager on it (through the fault tree and our command host)
    // and its disks (and CD-ROMs) found as discovery finds them.
    void Make(const SimFarmSpec& farm)
    {
        QString error;
        sim_ = MakeSimPlatform(farm, dir_.filePath(QStringLiteral("run")), clock_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
        const Platform& inner = sim_->View();
        tree_ = std::make_unique<FaultTree>(inner.devices);
        view_ = std::make_unique<Platform>(Platform{inner.clock, *tree_, inner.passThrough, inner.openDisk,
                                                    inner.mounts, inner.registry, nullptr});
        UsePrograms(QStringLiteral(ZELPRO_COMMANDS_DIR));
        manager_ = std::make_unique<PortManager>(*view_, report_);
        report_.ResetRows(8);
        PortLock lock;
        ASSERT_TRUE(EnumerateStorageDevices(*manager_, lock, QString(), InterfaceClass::Disk));
        ASSERT_TRUE(EnumerateStorageDevices(*manager_, lock, QString(), InterfaceClass::CdRom));
    }

    // The command host runs the programs of `folder`, with the settings' script folder.
    void UsePrograms(const QString& folder)
    {
        CommandHostSetup setup;
        setup.backend = CommandBackend::SimulatedHost;
        setup.stateFolder = sim_->Host().RunFolder();
        setup.programFolder = folder;
        setup.scriptFolder = settings_.scriptFolder;
        host_ = std::make_unique<CommandHost>(setup);
        view_->commandHost = host_.get();
    }

    // A folder of programs: the real stand-ins, except the ones replaced by FakeProgram.
    QString FakeFolder()
    {
        const QString folder = dir_.filePath(QStringLiteral("fake"));
        if (!QDir(folder).exists()) {
            EXPECT_TRUE(QDir().mkpath(folder));
            for (const QString& program : {kDiskpartProgram, kFormatProgram})
                EXPECT_TRUE(QFile::link(QStringLiteral(ZELPRO_COMMANDS_DIR "/") + program, folder + u'/' + program));
        }
        UsePrograms(folder);
        return folder;
    }

    // A shell script in place of a stand-in; every run appends its arguments to
    // <program>.log first.
    void FakeProgram(const QString& program, const QString& body)
    {
        const QString path = FakeFolder() + u'/' + program;
        QFile::remove(path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1.log'\n%2\n").arg(path, body).toUtf8());
        file.close();
        ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    QStringList ProgramLog(const QString& program)
    {
        return QString::fromUtf8(FileBytes(dir_.filePath(QStringLiteral("fake/%1.log").arg(program))))
            .split(u'\n', Qt::SkipEmptyParts);
    }

    // The port of the device's disk (or CD-ROM), held by this test's worker in row 0.
    DevicePort& PortOf(const QString& key)
    {
        PortLock lock;
        DevicePort* port = manager_->FindPort(lock, key);
        EXPECT_NE(port, nullptr) << key.toStdString();
        port->row = 0;
        port->claimed = true;
        return *port;
    }
    DevicePort& DiskPort(const QString& name) { return PortOf(sim_->Host().DiskKey(name)); }

    QString Cell(int column) const { return report_.CellText(0, column); }

    bool RunPartition(DevicePort& port) { return Partition(port, *manager_, random_, settings_); }
    bool RunFormat(DevicePort& port, const QString& fileSystem, bool fromTest = false)
    {
        return FormatDevice(port, *manager_, fileSystem, fromTest, settings_);
    }

    // Lets go of every letter and mount, so the images can be checked as they are.
    void Release()
    {
        manager_.reset();
        view_.reset();
        tree_.reset();
        host_.reset();
        sim_.reset();
    }

    QTemporaryDir dir_{TempTemplate()};
    ObservedClock clock_;
    std::atomic<int> pauses_{0}; // workers of one test may sleep at the same time
    std::function<void(int pauses)> onPause;
    std::unique_ptr<SimPlatform> sim_;
    std::unique_ptr<FaultTree> tree_;
    std::unique_ptr<CommandHost> host_;
    std::unique_ptr<Platform> view_;
    zelpro::testing_support::RecordingReporter reporter_;
    ReportQueue report_{reporter_};
    std::unique_ptr<PortManager> manager_;
    WorkerRandom random_{20261212};
    PartitionFormatSettings settings_;
};

// ---- texts and script ----------------------------------------------------------------

TEST(PartitionFormatTextTest, CommandLinesAreTheSystemsForms)
{
    EXPECT_EQ(DiskpartCommandLine(QStringLiteral("/opt/z/diskpart3.txt")),
              QStringLiteral("cmd /c diskpart /s \"/opt/z/diskpart3.txt\""));
    EXPECT_EQ(FormatCommandLine(QStringLiteral("E:\\"), QStringLiteral("fat32")),
              QStringLiteral("format.com E:/y/q/fs:fat32 "));
    EXPECT_EQ(FormatCommandLine(QStringLiteral("E:\\"), QStringLiteral("  fat32")),
              QStringLiteral("format.com E:/y/q/fs:fat32 "));
    EXPECT_EQ(FormatCommandLine(QStringLiteral("G:\\"), QStringLiteral("ntfs")),
              QStringLiteral("format.com G:/y/q/fs:ntfs "));
}

TEST(PartitionFormatTextTest, ScriptSelectsTheDiskThenTheLinesInOrder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ManualClock clock;
    SimFarmSpec farm = RootHubFarm({Device(QStringLiteral("a"), 1, 4 * kMiB)});
    const std::unique_ptr<SimPlatform> sim = MakeSimPlatform(farm, dir.filePath(QStringLiteral("run")), clock, nullptr);
    ASSERT_TRUE(sim);
    DevicePort port(sim->View(), QStringLiteral("\\\\.\\PhysicalDrive12"));
    port.diskNumber = 12;

    const QString path = WriteDiskpartScript(port, dir.path(), {QStringLiteral("online disk noerr"),
                                                                QStringLiteral("uniqueid disk id=7fff1234 noerr")});
    EXPECT_EQ(path, dir.filePath(QStringLiteral("diskpart12.txt")));
    EXPECT_EQ(FileBytes(path), QByteArray("select disk=12\nonline disk noerr\nuniqueid disk id=7fff1234 noerr\n"));

    EXPECT_EQ(WriteDiskpartScript(port, dir.filePath(QStringLiteral("missing/folder")), {}), QString());
}

// ---- Partition -------------------------------------------------------------------------

TEST_F(PartitionFormatTest, PartitionsAndFormatsFat32WithTheRunsLabel)
{
    Make(RootHubFarm({Device(QStringLiteral("a"), 1, 128 * kMiB)}));
    DevicePort& port = DiskPort(QStringLiteral("a"));
    const QString image = sim_->Host().StoredDiskImagePath(QStringLiteral("a"));
    WorkerRandom replay = random_;
    const uint32_t scriptId = NextIdentifier(replay);

    ASSERT_TRUE(RunPartition(port)) << Cell(kColumnPartition).toStdString();
    EXPECT_EQ(Cell(kColumnPartition), kFinished);
    EXPECT_EQ(Cell(kColumnStatus), QStringLiteral("Ready"));
    EXPECT_TRUE(port.driveRoot.contains(QRegularExpression(QStringLiteral("^[C-Z]:\\\\$"))))
        << port.driveRoot.toStdString();
    EXPECT_FALSE(port.volumeName.isEmpty());
    EXPECT_EQ(port.bytesPerSector, 512);
    EXPECT_EQ(QDir(settings_.scriptFolder).entryList(QDir::Files), QStringList()); // script removed

    ASSERT_TRUE(RunFormat(port, QStringLiteral("fat32"))) << Cell(kColumnFormat).toStdString();
    EXPECT_EQ(Cell(kColumnFormat), kFinished);
    Release();

    const PartitionDump dump = DumpPartitions(image);
    EXPECT_EQ(dump.partitions, 1);
    EXPECT_EQ(dump.start, 63u);
    EXPECT_EQ(dump.size, (128 * kMiB - kPartitionStart) / 512);
    EXPECT_EQ(dump.type, QStringLiteral("c")); // FAT32 with LBA, as the format command leaves it
    EXPECT_TRUE(dump.bootable);
    // The script runs again after the new table: its unique id is the one that stays.
    EXPECT_EQ(dump.labelId, QStringLiteral("0x%1").arg(scriptId, 8, 16, QLatin1Char('0')));
    {
        const PartitionLoop loop(image);
        bool clean = false;
        const std::string report = loop.Run({"fsck.fat", "-n"}, clean);
        EXPECT_TRUE(clean) << report;
    }
    EXPECT_EQ(FatLabel(image), QStringLiteral("PRODUCT"));
}

// Workers partition and format at the same time, each its own disk with its own
// script and its own letter.
TEST_F(PartitionFormatTest, PortsArePartitionedAndFormattedSideBySide)
{
    const QStringList names = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    std::vector<SimDeviceSpec> devices;
    for (int i = 0; i < names.size(); ++i)
        devices.push_back(Device(names[i], 1 + i, 64 * kMiB));
    Make(RootHubFarm(devices));
    std::vector<DevicePort*> ports;
    for (int i = 0; i < names.size(); ++i) {
        ports.push_back(&DiskPort(names[i]));
        ports.back()->row = i;
    }

    std::vector<std::thread> workers;
    std::vector<int> passed(ports.size(), 0);
    for (size_t i = 0; i < ports.size(); ++i) {
        workers.emplace_back([&, i]() {
            WorkerRandom random(i + 1);
            passed[i] = Partition(*ports[i], *manager_, random, settings_)
                        && FormatDevice(*ports[i], *manager_, QStringLiteral("fat32"), false, settings_);
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    QStringList roots;
    for (size_t i = 0; i < ports.size(); ++i) {
        EXPECT_TRUE(passed[i]) << report_.CellText(int(i), kColumnPartition).toStdString() << " / "
                               << report_.CellText(int(i), kColumnFormat).toStdString();
        roots.push_back(ports[i]->driveRoot);
    }
    roots.removeDuplicates();
    EXPECT_EQ(roots.size(), names.size());
    QStringList images;
    for (const QString& name : names)
        images.push_back(sim_->Host().StoredDiskImagePath(name));
    Release();
    for (const QString& image : images) {
        SCOPED_TRACE(image.toStdString());
        EXPECT_EQ(DumpPartitions(image).partitions, 1);
        const PartitionLoop loop(image);
        bool clean = false;
        const std::string report = loop.Run({"fsck.fat", "-n"}, clean);
        EXPECT_TRUE(clean) << report;
    }
}

// The script clears the disk's read-only attribute, so a read-only disk shows
// whether it ran: never below version 6, and from a folder of any path length.
TEST_F(PartitionFormatTest, ScriptRunsOnlyAboveVersion5AndFromAnyFolder)
{
    struct Case {
        int osMajorVersion;
        int folderDepth; // nested 40-character folders under the program folder
        QString text;
    };
    const Case cases[] = {
        {10, 0, kFinished},
        {10, 8, kFinished}, // a path of more than 300 characters
        {5, 0, QStringLiteral("Create Disk Error")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osMajorVersion * 100 + c.folderDepth);
        settings_.osMajorVersion = c.osMajorVersion;
        settings_.scriptFolder = dir_.filePath(QStringLiteral("program"));
        for (int depth = 0; depth < c.folderDepth; ++depth)
            settings_.scriptFolder += QStringLiteral("/%1").arg(depth, 40, 10, QLatin1Char('f'));
        ASSERT_TRUE(QDir().mkpath(settings_.scriptFolder));
        Make(RootHubFarm({Device(QStringLiteral("a"), 1, 16 * kMiB)}));
        const QString image = sim_->Host().StoredDiskImagePath(QStringLiteral("a"));
        {
            StorageError error = StorageError::None;
            const std::unique_ptr<Disk> disk = view_->openDisk(sim_->Host().DiskKey(QStringLiteral("a")), &error);
            ASSERT_TRUE(disk) << ToString(error);
            ASSERT_EQ(disk->SetReadOnly(true), StorageError::None);
        }

        EXPECT_EQ(RunPartition(DiskPort(QStringLiteral("a"))), c.text == kFinished);
        EXPECT_EQ(Cell(kColumnPartition), c.text);
        EXPECT_EQ(QDir(settings_.scriptFolder).entryList(QDir::Files), QStringList());
        Release();
        EXPECT_EQ(DumpPartitions(image).partitions, c.text == kFinished ? 1 : 0);
        QFile::remove(image);
        QDir(dir_.filePath(QStringLiteral("run"))).removeRecursively();
    }
}

TEST_F(PartitionFormatTest, ScriptSelectsThePortsDiskAndSetsTheDrawnId)
{
    Make(RootHubFarm({Device(QStringLiteral("a"), 1, 16 * kMiB), Device(QStringLiteral("b"), 2, 16 * kMiB)}));
    FakeProgram(kDiskpartProgram, QStringLiteral("for last; do :; done\ncat \"$last\" >> '%1'")
                                      .arg(dir_.filePath(QStringLiteral("scripts.log"))));
    DevicePort& port = DiskPort(QStringLiteral("b"));
    WorkerRandom replay = random_;
    const uint32_t scriptId = NextIdentifier(replay);
    const uint32_t signature = NextIdentifier(replay);

    ASSERT_TRUE(RunPartition(port)) << Cell(kColumnPartition).toStdString();
    const QByteArray script = QStringLiteral("select disk=%1\nautomount enable\nattributes disk clear readonly\n"
                                             "online disk noerr\nuniqueid disk id=%2 noerr\n")
                                  .arg(port.diskNumber)
                                  .arg(scriptId, 0, 16)
                                  .toLatin1();
    EXPECT_EQ(FileBytes(dir_.filePath(QStringLiteral("scripts.log"))), script + script);
    const QStringList runs = ProgramLog(kDiskpartProgram);
    ASSERT_EQ(runs.size(), 2);
    EXPECT_TRUE(runs[0].endsWith(QStringLiteral("/s ") + settings_.scriptFolder
                                 + QStringLiteral("/diskpart%1.txt").arg(port.diskNumber)))
        << runs[0].toStdString();
    const QString image = sim_->Host().StoredDiskImagePath(QStringLiteral("b"));
    Release();
    // The fake changes nothing, so the signature of the new table stays.
    EXPECT_EQ(DumpPartitions(image).labelId, QStringLiteral("0x%1").arg(signature, 8, 16, QLatin1Char('0')));
}

TEST_F(PartitionFormatTest, CdromPortIsNeverPartitioned)
{
    SimDeviceSpec device = Device(QStringLiteral("a"), 1, 16 * kMiB);
    device.cdromBytes = kMiB;
    Make(RootHubFarm({device}));
    const QString cdrom = sim_->Host().CdromImagePath(QStringLiteral("a"));
    const QString disk = sim_->Host().StoredDiskImagePath(QStringLiteral("a"));
    const QByteArray cdromBefore = FileBytes(cdrom);
    const QByteArray diskBefore = FileBytes(disk, 0, qint64(kMiB));

    EXPECT_FALSE(RunPartition(PortOf(sim_->Host().CdromKey(QStringLiteral("a")))));
    EXPECT_EQ(Cell(kColumnPartition), QStringLiteral("CDROM cannot be partitioned."));
    EXPECT_EQ(FileBytes(cdrom), cdromBefore);
    EXPECT_EQ(FileBytes(disk, 0, qint64(kMiB)), diskBefore);
    EXPECT_EQ(QDir(settings_.scriptFolder).entryList(QDir::Files), QStringList());
}

// Disks the new table cannot be made on; the script never stays behind.
TEST_F(PartitionFormatTest, DiskThatCannotTakeTheTableFailsWithItsText)
{
    struct Case {
        uint64_t diskBytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "No Disk"},                  // no medium
        {16 * 1024, "Set Partition Error"}, // ends before the partition's first sector
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Make(RootHubFarm({Device(QStringLiteral("a"), 1, c.diskBytes)}));

        EXPECT_FALSE(RunPartition(DiskPort(QStringLiteral("a"))));
        EXPECT_EQ(Cell(kColumnPartition), QString::fromLatin1(c.text));
        EXPECT_EQ(QDir(settings_.scriptFolder).entryList(QDir::Files), QStringList());
        Release();
        QDir(dir_.filePath(QStringLiteral("run"))).removeRecursively();
    }
}

// The port's device left and another one came back under its number: the key
// now opens a stranger's disk, which must stay as it was.
TEST_F(PartitionFormatTest, KeyThatNowNamesAnotherDeviceIsNotRewritten)
{
    Make(RootHubFarm({Device(QStringLiteral("a"), 1, 16 * kMiB), Device(QStringLiteral("b"), 2, 16 * kMiB)}));
    DevicePort& port = DiskPort(QStringLiteral("a"));
    const QString key = port.Key();
    ASSERT_TRUE(sim_->Host().Unplug(QStringLiteral("a")));
    ASSERT_TRUE(sim_->Host().Unplug(QStringLiteral("b")));
    ASSERT_TRUE(sim_->Host().Plug(QStringLiteral("b")));
    ASSERT_EQ(sim_->Host().DiskKey(QStringLiteral("b")), key);
    const QString stranger = sim_->Host().StoredDiskImagePath(QStringLiteral("b"));
    const QByteArray before = FileBytes(stranger, 0, qint64(kMiB));

    EXPECT_FALSE(RunPartition(port));
    EXPECT_EQ(Cell(kColumnPartition), QStringLiteral("Open Disk Error"));
    Release();
    EXPECT_EQ(FileBytes(stranger, 0, qint64(kMiB)), before);
    EXPECT_EQ(DumpPartitions(stranger).partitions, 0);
}

// The device leaves once its new table is written and another one, with a
// partition and a file system, arrives under its number before the new volume
// is looked for: that volume is not the port's, and gets neither the port's
// letter nor its format.
TEST_F(PartitionFormatTest, VolumeOfTheDeviceThatTookTheNumberIsNotThePorts)
{
    Make(RootHubFarm({Device(QStringLiteral("a"), 1, 64 * kMiB), Device(QStringLiteral("b"), 2, 64 * kMiB)}));
    SimHost& host = sim_->Host();
    DevicePort& newcomer = DiskPort(QStringLiteral("b"));
    ASSERT_TRUE(RunPartition(newcomer)) << Cell(kColumnPartition).toStdString();
    ASSERT_TRUE(RunFormat(newcomer, QStringLiteral("fat32"))) << Cell(kColumnFormat).toStdString();
    newcomer.row = 1;
    // Off the bus its letter is let go and its disk is whole: what it holds now must stay.
    ASSERT_TRUE(host.Unplug(QStringLiteral("b")));
    const QString disk = host.StoredDiskImagePath(QStringLiteral("b"));
    const QString before = dir_.filePath(QStringLiteral("before.img"));
    ASSERT_TRUE(QFile::copy(disk, before));
    ASSERT_TRUE(host.Plug(QStringLiteral("b")));

    DevicePort& port = DiskPort(QStringLiteral("a"));
    const QString key = port.Key();
    tree_->beforeVolumeList = [&host]() {
        EXPECT_TRUE(host.Unplug(QStringLiteral("a")));
        EXPECT_TRUE(host.Unplug(QStringLiteral("b")));
        EXPECT_TRUE(host.Plug(QStringLiteral("b")));
    };

    // As the run worker does: the format follows a partition that finished.
    const bool partitioned = RunPartition(port);
    if (partitioned)
        RunFormat(port, QStringLiteral("fat32"));
    EXPECT_FALSE(partitioned);
    EXPECT_EQ(Cell(kColumnPartition), QStringLiteral("Scan Volume Error"));
    EXPECT_TRUE(port.driveRoot.isEmpty()) << port.driveRoot.toStdString();
    EXPECT_EQ(host.DiskKey(QStringLiteral("b")), key) << "the newcomer took the number";
    ASSERT_TRUE(host.Unplug(QStringLiteral("b"))); // lets go of any letter it was given
    const ToolRun same = Tool({"cmp", Utf8(before), Utf8(disk)});
    EXPECT_TRUE(same.Succeeded()) << same.output;
}

// A device leaves between its partition and the next step, which lets its
// letter go; another port's device, with a file system of its own, is given
// that letter next. The first port's format, test or copy must not reach that
// volume through the letter it still holds.
TEST_F(PartitionFormatTest, AStepOfAPortWhoseDeviceLeftNeverReachesTheVolumeThatGotItsLetter)
{
    enum class Step { Format, ReadWriteTest, Copy };
    struct Case {
        const char* name;
        Step step;
        int column;
    };
    const Case cases[] = {
        {"format", Step::Format, kColumnFormat},
        {"test", Step::ReadWriteTest, kColumnRwTest},
        {"copy", Step::Copy, kColumnCopyFiles},
    };
    const QString source = dir_.filePath(QStringLiteral("source"));
    ASSERT_TRUE(QDir().mkpath(source));
    {
        QFile file(QDir(source).filePath(QStringLiteral("readme.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(3000, 'r'));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(RootHubFarm({Device(QStringLiteral("a"), 1, 64 * kMiB), Device(QStringLiteral("b"), 2, 64 * kMiB)}));
        DevicePort& other = DiskPort(QStringLiteral("b"));
        ASSERT_TRUE(RunPartition(other)) << Cell(kColumnPartition).toStdString();
        ASSERT_TRUE(RunFormat(other, QStringLiteral("fat32"))) << Cell(kColumnFormat).toStdString();
        const QString disk = sim_->Host().StoredDiskImagePath(QStringLiteral("b"));
        // Without the host its letter is let go and its disk is whole: what it holds now must stay.
        Release();
        const QString before = dir_.filePath(QStringLiteral("before.img"));
        QFile::remove(before);
        ASSERT_TRUE(QFile::copy(disk, before));
        Make(RootHubFarm({Device(QStringLiteral("a"), 1, 64 * kMiB), Device(QStringLiteral("b"), 2, 64 * kMiB)}));

        DevicePort& port = DiskPort(QStringLiteral("a"));
        ASSERT_TRUE(RunPartition(port)) << Cell(kColumnPartition).toStdString();
        const QString letter = port.driveRoot;
        ASSERT_TRUE(sim_->Host().Unplug(QStringLiteral("a")));
        DevicePort& next = PortOf(sim_->Host().DiskKey(QStringLiteral("b")));
        next.row = 1;
        ASSERT_TRUE(GetDriveLetterOfDisk(&next, *manager_, next.diskNumber));
        ASSERT_EQ(next.driveRoot, letter) << "the letter went to the next volume";

        bool done = false;
        switch (c.step) {
        case Step::Format:
            done = RunFormat(port, QStringLiteral("fat32"));
            break;
        case Step::ReadWriteTest: {
            WorkerRandom random(3);
            done = TestDeviceReadWrite(port, *manager_, false, 0, random, WriteCompareSettings{});
            break;
        }
        case Step::Copy:
            done = CopyFiles(port, *manager_, source);
            break;
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(Cell(c.column), QStringLiteral("No Drive Letter"));
        EXPECT_TRUE(port.driveRoot.isEmpty()) << port.driveRoot.toStdString();
        ASSERT_TRUE(sim_->Host().Unplug(QStringLiteral("b"))); // lets go of its letter
        const ToolRun same = Tool({"cmp", Utf8(before), Utf8(disk)});
        EXPECT_TRUE(same.Succeeded()) << same.output;
        Release();
        QDir(dir_.filePath(QStringLiteral("run"))).removeRecursively();
    }
}

// The device leaves while it is being partitioned: each rewrite (the script's
// runs, which pick the disk by number, and the new MBR) checks the key first.
TEST_F(PartitionFormatTest, DeviceThatLeavesMidwayIsNotRewrittenAfter)
{
    struct Case {
        int honestLookups;
        int scriptRuns;
        bool tableWritten;
    };
    const Case cases[] = {
        {0, 0, false}, // gone when opened
        {1, 0, false}, // before the script's first run
        {2, 1, false}, // before the new MBR
        {3, 1, true},  // before the script's second run
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.honestLookups);
        Make(RootHubFarm({Device(QStringLiteral("a"), 1, 16 * kMiB)}));
        FakeProgram(kDiskpartProgram, QStringLiteral("exit 0"));
        DevicePort& port = DiskPort(QStringLiteral("a"));
        tree_->watchedPath = port.interfacePath;
        tree_->honestLookups = c.honestLookups;
        const QString image = sim_->Host().StoredDiskImagePath(QStringLiteral("a"));

        EXPECT_FALSE(RunPartition(port));
        EXPECT_EQ(Cell(kColumnPartition), QStringLiteral("Open Disk Error"));
        EXPECT_EQ(ProgramLog(kDiskpartProgram).size(), c.scriptRuns);
        EXPECT_EQ(QDir(settings_.scriptFolder).entryList(QDir::Files), QStringList());
        Release();
        EXPECT_EQ(DumpPartitions(image).partitions, c.tableWritten ? 1 : 0);
        QDir(dir_.filePath(QStringLiteral("run"))).removeRecursively();
        QDir(dir_.filePath(QStringLiteral("fake"))).removeRecursively();
    }
}

// The waits for the letter and for the disk: each ends at once on either abort,
// and after its limit when nothing ever comes.
TEST_F(PartitionFormatTest, VolumeWaitsEndOnAbortAndAfterTheirLimit)
{
    enum class Abort { None, Run, Port };
    struct Case {
        bool hideVolumes;
        Abort abort;
        const char* text;
    };
    const Case cases[] = {
        {true, Abort::None, "Scan Volume Error"}, {true, Abort::Run, "Scan Volume Error"},
        {true, Abort::Port, "Scan Volume Error"}, {false, Abort::None, "Disk Not Ready"},
        {false, Abort::Run, "Disk Not Ready"},    {false, Abort::Port, "Disk Not Ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " abort " + std::to_string(int(c.abort)));
        Make(RootHubFarm({Device(QStringLiteral("a"), 1, 16 * kMiB)}));
        DevicePort& port = DiskPort(QStringLiteral("a"));
        tree_->hideVolumes = c.hideVolumes;
        tree_->noMedium = !c.hideVolumes; // after discovery: the disk stops answering
        pauses_ = 0;
        onPause = [&](int pauses) {
            if (c.abort == Abort::Run)
                manager_->abortRun = true;
            if (c.abort == Abort::Port)
                port.abortRequested = true;
            if (pauses > 100000) { // a wait without an end: stop it here
                ADD_FAILURE() << "the wait does not end";
                port.abortRequested = true;
            }
        };

        EXPECT_FALSE(RunPartition(port));
        EXPECT_EQ(Cell(kColumnPartition), QString::fromLatin1(c.text));
        if (c.abort == Abort::None) {
            EXPECT_LE(pauses_.load() * kPoll, kVolumeWaitLimit);
            EXPECT_GE(pauses_.load() * kPoll, kVolumeWaitLimit - 1s);
        } else {
            EXPECT_EQ(pauses_.load(), 1);
        }
        onPause = nullptr;
        Release();
        QDir(dir_.filePath(QStringLiteral("run"))).removeRecursively();
    }
}

// Every letter C-Z is bound to a volume of another disk: the new volume can
// never get one, which ends the wait at once.
TEST_F(PartitionFormatTest, NoLogicalDriveLetterEndsPartition)
{
    std::vector<SimDeviceSpec> devices = {Device(QStringLiteral("target"), 1, 16 * kMiB)};
    for (int i = 0; i < 6; ++i)
        devices.push_back(Device(QStringLiteral("busy%1").arg(i), 2 + i, 8 * kMiB));
    Make(RootHubFarm(devices));
    for (int i = 0; i < 6; ++i) {
        StorageError error = StorageError::None;
        const QString key = sim_->Host().DiskKey(QStringLiteral("busy%1").arg(i));
        const std::unique_ptr<Disk> disk = view_->openDisk(key, &error);
        ASSERT_TRUE(disk) << ToString(error);
        DriveLayout layout;
        layout.signature = 0xB0500000u + uint32_t(i);
        for (uint32_t slot = 0; slot < 4; ++slot) {
            PartitionSlot& entry = layout.partitions[slot];
            entry.startingOffset = (slot + 1) * kMiB;
            entry.length = kMiB;
            entry.type = 7;
            entry.hiddenSectors = uint32_t(entry.startingOffset / 512);
        }
        ASSERT_EQ(disk->CreateMbrDisk(layout.signature), StorageError::None);
        ASSERT_EQ(disk->SetDriveLayout(layout), StorageError::None);
    }
    int bound = 0;
    const std::vector<DeviceInterface> volumes = view_->devices.ListInterfaces(InterfaceClass::Volume).value();
    for (const DeviceInterface& volume : volumes) {
        const std::optional<MountPoints> points = view_->mounts.QueryMountPoints(volume.path);
        ASSERT_TRUE(points);
        QString root;
        if (view_->mounts.BindFreeLetter(points->volumeName, root) == StorageError::None)
            ++bound;
    }
    ASSERT_EQ(bound, 24);
    pauses_ = 0;
    onPause = [&](int pauses) {
        if (pauses > 100000) {
            ADD_FAILURE() << "the wait does not end";
            manager_->abortRun = true;
        }
    };

    EXPECT_FALSE(RunPartition(DiskPort(QStringLiteral("target"))));
    EXPECT_EQ(Cell(kColumnPartition), QStringLiteral("No Logical Drive Letter"));
    EXPECT_EQ(pauses_.load(), 0);
    onPause = nullptr;
}

// ---- FormatDevice ----------------------------------------------------------------------

// The format command's exit codes and texts decide another run, 500 ms apart,
// five runs at most; the whole output without line breaks is the failure text.
TEST_F(PartitionFormatTest, FormatCommandRetriesByExitCodeAndText)
{
    struct Case {
        const char* name;
        int exitCode; // -1: no command host
        const char* output;
        int runs;
        const char* text;
        bool fromTest = false;
        bool abort = false;
        bool noMedium = false;
    };
    const Case cases[] = {
        {"too big", 4, "Format failed.\\r\\nThe volume is too big for FAT32.\\r\\n", 1,
         "Format failed.The volume is too big for FAT32."},
        {"invalid parameter", 4, "Invalid parameter - x\\n", 1, "Invalid parameter - x"},
        {"other 4", 4, "Format failed: mkfs.fat failed\\n", 5, "Format failed: mkfs.fat failed"},
        {"ntfs refused", 1, "This system does not support NTFS.\\n", 1, "This system does not support NTFS."},
        {"busy", 1, "Cannot lock the drive\\n", 5, "Cannot lock the drive", true},
        {"other code", 2, "The drive does not exist.\\n", 1, "The drive does not exist."},
        {"abort", 4, "again\\n", 1, "again", false, true},
        {"not ready", 4, "again\\n", 1, "again", false, false, true},
        {"no host", -1, "", 0, "Failed"},
        {"done", 0, "Format complete.\\n", 1, "Set Volume Error"}, // nothing was formatted
    };
    Make(RootHubFarm({Device(QStringLiteral("a"), 1, 64 * kMiB)}));
    DevicePort& port = DiskPort(QStringLiteral("a"));
    ASSERT_TRUE(RunPartition(port)) << Cell(kColumnPartition).toStdString();
    const QString root = port.driveRoot;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir_.filePath(QStringLiteral("fake/zelpro-format.log")));
        FakeProgram(kFormatProgram,
                    QStringLiteral("printf '%1'\nexit %2").arg(QLatin1String(c.output)).arg(c.exitCode));
        if (c.exitCode < 0)
            view_->commandHost = nullptr;
        manager_->abortRun = c.abort;
        tree_->noMedium = c.noMedium;
        pauses_ = 0;

        EXPECT_FALSE(RunFormat(port, QStringLiteral("fat32"), c.fromTest));
        EXPECT_EQ(Cell(c.fromTest ? kColumnRwTest : kColumnFormat), QString::fromUtf8(c.text));
        const QStringList runs = ProgramLog(kFormatProgram);
        EXPECT_EQ(runs.size(), c.runs);
        for (const QString& run : runs)
            EXPECT_TRUE(run.endsWith(root.left(2) + QStringLiteral(" /y /q /fs:fat32"))) << run.toStdString();
        EXPECT_EQ(pauses_.load(), c.exitCode < 0 ? 1 : c.runs); // between the runs and once after
        manager_->abortRun = false;
        tree_->noMedium = false;
        view_->commandHost = host_.get();
    }
}

// FAT32 above 32 GiB (or always, when the settings ask) is made by the own
// formatter; exactly 32 GiB still goes to the format command.
TEST_F(PartitionFormatTest, OwnFormatterTakesFat32AboveThirtyTwoGiB)
{
    struct Case {
        uint64_t diskBytes;
        bool always;
        bool formatCommandRuns;
    };
    const Case cases[] = {
        {32 * kGiB, false, true},
        {33 * kGiB, false, false},
        {256 * kMiB, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diskBytes);
        settings_.alwaysUseFat32Format = c.always;
        Make(RootHubFarm({Device(QStringLiteral("a"), 1, c.diskBytes)}));
        // Stands for the command; the own formatter must not need it.
        FakeProgram(kFormatProgram, QStringLiteral("echo Format complete.\nexit 0"));
        QFile::remove(dir_.filePath(QStringLiteral("fake/zelpro-format.log")));
        DevicePort& port = DiskPort(QStringLiteral("a"));
        ASSERT_TRUE(RunPartition(port)) << Cell(kColumnPartition).toStdString();
        const QString image = sim_->Host().StoredDiskImagePath(QStringLiteral("a"));

        const bool formatted = RunFormat(port, QStringLiteral("fat32"));
        EXPECT_EQ(ProgramLog(kFormatProgram).size(), c.formatCommandRuns ? 1 : 0);
        if (c.formatCommandRuns) {
            EXPECT_FALSE(formatted); // the fake made no file system to label
        } else {
            EXPECT_TRUE(formatted) << Cell(kColumnFormat).toStdString();
            EXPECT_EQ(Cell(kColumnFormat), kFinished);
        }
        Release();
        if (!c.formatCommandRuns) {
            const PartitionLoop loop(image);
            bool clean = false;
            const std::string report = loop.Run({"fsck.fat", "-n"}, clean);
            EXPECT_TRUE(clean) << report;
            EXPECT_EQ(FatLabel(image), QStringLiteral("PRODUCT"));
        }
        QFile::remove(image);
        QDir(dir_.filePath(QStringLiteral("run"))).removeRecursively();
        QDir(dir_.filePath(QStringLiteral("fake"))).removeRecursively();
    }
}

// The system stores FAT labels in upper case; a label with lower-case letters
// is written again as given. NTFS keeps the case itself.
TEST_F(PartitionFormatTest, LabelKeepsItsCase)
{
    struct Case {
        const char* fileSystem;
        const char* label;
    };
    const Case cases[] = {{"fat32", "Data1"}, {"fat32", "DATA2"}, {"ntfs", "Data3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        settings_.volumeLabel = QString::fromLatin1(c.label);
        Make(RootHubFarm({Device(QStringLiteral("a"), 1, 128 * kMiB)}));
        DevicePort& port = DiskPort(QStringLiteral("a"));
        ASSERT_TRUE(RunPartition(port)) << Cell(kColumnPartition).toStdString();
        ASSERT_TRUE(RunFormat(port, QString::fromLatin1(c.fileSystem))) << Cell(kColumnFormat).toStdString();
        const QString image = sim_->Host().StoredDiskImagePath(QStringLiteral("a"));
        Release();

        if (QLatin1String(c.fileSystem) == QLatin1String("fat32")) {
            EXPECT_EQ(FatLabel(image), settings_.volumeLabel);
        } else {
            const PartitionLoop loop(image);
            bool ok = false;
            const std::string label = loop.Run({"ntfslabel"}, ok);
            EXPECT_TRUE(ok) << label;
            EXPECT_EQ(QString::fromUtf8(label).trimmed(), settings_.volumeLabel);
        }
        QFile::remove(image);
        QDir(dir_.filePath(QStringLiteral("run"))).removeRecursively();
    }
}

TEST_F(PartitionFormatTest, FormatWithoutAVolumeHasNoDriveLetter)
{
    Make(RootHubFarm({Device(QStringLiteral("a"), 1, 64 * kMiB)}));
    DevicePort& port = DiskPort(QStringLiteral("a"));
    tree_->hideVolumes = true;

    EXPECT_FALSE(RunFormat(port, QStringLiteral("fat32")));
    EXPECT_EQ(Cell(kColumnFormat), QStringLiteral("No Drive Letter"));
    EXPECT_TRUE(port.driveRoot.isEmpty());
}

// A port whose number is stale (its device came back under another one, which
// now files a different worker's port) must find its own volume or none: the
// letter of the other port's volume must never be written into the other port.
TEST_F(PartitionFormatTest, FormatLooksUpOnlyItsOwnPortsVolume)
{
    Make(RootHubFarm({Device(QStringLiteral("a"), 1, 64 * kMiB), Device(QStringLiteral("b"), 2, 64 * kMiB)}));
    DevicePort& other = DiskPort(QStringLiteral("a"));
    ASSERT_TRUE(RunPartition(other)) << Cell(kColumnPartition).toStdString();
    other.driveRoot.clear(); // its worker has not looked yet
    other.volumeName.clear();
    DevicePort& stale = DiskPort(QStringLiteral("b"));
    stale.diskNumber = other.diskNumber;

    EXPECT_FALSE(RunFormat(stale, QStringLiteral("fat32")));
    EXPECT_EQ(Cell(kColumnFormat), QStringLiteral("No Drive Letter"));
    EXPECT_TRUE(stale.driveRoot.isEmpty());
    EXPECT_TRUE(other.driveRoot.isEmpty()) << "another worker's port got " << other.driveRoot.toStdString();
}

} // namespace
