// The production run on the Linux platform inside the kernel test VM: the farm's
// devices are real USB devices there (zelpro-gadget on dummy_hcd), so the kernel's
// usb-storage, sd, sr and sg drivers, sysfs and udev carry every command. Run by
// tests/kernel/vm-tests.sh with ZELPRO_KERNEL_RUN set to the gadget's run folder;
// skipped anywhere else. What the devices hold afterwards is checked in the
// gadget's files with sfdisk, fsck.fat, mtools, diff and cmp. A device pulled in
// the middle of a run (zelpro-sim, which the gadget obeys by leaving the bus)
// must fail alone and leave no letter, mount or loop device behind.

#include "platform/linux/linux_platform.h"
#include "tests/engine/production_run_fixture.h"

#include <QDir>
#include <QFile>

#include <map>
#include <mutex>

#include <gtest/gtest.h>

using namespace zelpro;
using namespace zelpro::production_run;
using namespace zelpro::platform::linux_os;

namespace {

const QString kKernelFarm = QStringLiteral(ZELPRO_SOURCE_DIR "/tests/kernel/kernel_farm.conf");
const QString kStartSerial = QStringLiteral("00000700");

QString RunFolder()
{
    return QString::fromLocal8Bit(qgetenv("ZELPRO_KERNEL_RUN"));
}

// The USB controller (dummy_hcd.N) a device of the farm sits on: its gadget's
// UDC is dummy_udc.N (gadget.ready lists "name UDC").
QString ControllerOf(const QString& device)
{
    QFile ready(QDir(RunFolder()).filePath(QStringLiteral("gadget.ready")));
    if (!ready.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : ready.readAll().split('\n')) {
        const QStringList fields = QString::fromUtf8(line).split(u' ');
        if (fields.size() == 2 && fields[0] == device && fields[1].startsWith(u"dummy_udc."))
            return QStringLiteral("dummy_hcd.") + fields[1].mid(10);
    }
    return {};
}

// The disk (sdX) the kernel's sd driver has for a device of the farm now, found
// by the controller it sits on (whatever identity its firmware gives it). Empty
// while it has none.
QString DiskNameOf(const QString& device)
{
    const QString controller = ControllerOf(device);
    if (controller.isEmpty())
        return {};
    const QDir blocks(QStringLiteral("/sys/block"));
    for (const QString& name : blocks.entryList(QStringList{QStringLiteral("sd*")}, QDir::Dirs | QDir::System)) {
        const QString path = QFileInfo(blocks.filePath(name)).canonicalFilePath();
        if (path.contains(QLatin1Char('/') + controller + QLatin1Char('/')))
            return name;
    }
    return {};
}

// The port key of that disk.
QString DiskKeyOf(const QString& device)
{
    const QString name = DiskNameOf(device);
    const std::optional<device_ids::StorageKey> key =
        name.isEmpty() ? std::nullopt : StorageKeyOfBlockDevice(name, QString());
    return key ? device_ids::StoragePortKey(key->interfaceClass, key->number) : QString();
}

// Loop devices whose backing is the block node, while it is there or after it went.
QStringList LoopDevicesOver(const QString& node)
{
    QStringList found;
    const QDir blocks(QStringLiteral("/sys/block"));
    for (const QString& loop : blocks.entryList(QStringList{QStringLiteral("loop*")}, QDir::Dirs | QDir::System)) {
        QFile file(blocks.filePath(loop) + QStringLiteral("/loop/backing_file"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString backing = QString::fromUtf8(file.readAll()).trimmed();
        if (backing == node || backing == node + QStringLiteral(" (deleted)"))
            found.push_back(loop + QStringLiteral(" over ") + backing);
    }
    return found;
}

// The mount points of this process's mount table below a folder.
QStringList MountPointsUnder(const QString& folder)
{
    QStringList found;
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return {QStringLiteral("(no mount table)")};
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && QString::fromUtf8(fields[4]).startsWith(folder + u'/'))
            found.push_back(QString::fromUtf8(fields[4]));
    }
    return found;
}

// Runs zelpro-sim on the gadget's run folder: "plug" or "unplug" a device.
ToolRun SimTool(const char* action, const QString& device)
{
    return Tool({ZELPRO_SIM_TOOL, action, Utf8(device), "--run-folder", Utf8(RunFolder())});
}

// Waits until `done` holds, looking every 100 ms; whether it does in the end.
template <typename Condition>
bool WaitUntil(std::chrono::seconds limit, Condition done)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class LinuxProductionRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (RunFolder().isEmpty())
            GTEST_SKIP() << "runs inside the kernel test VM (scripts/kernel-test.sh)";
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("scripts")));
        QString error;
        const std::optional<SimFarmSpec> farm = LoadSimFarmFile(kKernelFarm, &error);
        ASSERT_TRUE(farm) << error.toStdString();
        farm_ = *farm;

        LinuxPlatformSetup setup;
        setup.stateFolder = StateFolder();
        setup.registryPath = dir_.filePath(QStringLiteral("registry"));
        linux_ = MakeLinuxPlatform(setup);
        CommandHostSetup commands;
        commands.backend = CommandBackend::LinuxDevices;
        commands.stateFolder = setup.stateFolder;
        commands.programFolder = QStringLiteral(ZELPRO_COMMANDS_DIR);
        commands.scriptFolder = dir_.filePath(QStringLiteral("scripts"));
        commands_ = std::make_unique<CommandHost>(commands);
        linux_->View().commandHost = commands_.get();
        manager_ = std::make_unique<PortManager>(linux_->View(), report_);
        Rescan();
    }

    void TearDown() override
    {
        reporter_.onCellText = nullptr;
        manager_.reset();
        linux_.reset();
    }

    QString StateFolder() const { return dir_.filePath(QStringLiteral("state")); }

    void Rescan()
    {
        std::set<UsbIdPair> usbFlagsPairs;
        DeviceInfoSettings info;
        info.fwVersions = kSupported;
        RefreshDevices(ScanEvent::Full, *manager_, QString(), info, usbFlagsPairs);
    }

    struct Port {
        SimDeviceSpec spec;
        DevicePort* port = nullptr;
    };

    std::vector<Port> PortsOf(Family family)
    {
        std::vector<Port> ports;
        PortLock lock;
        for (const SimDeviceSpec& device : farm_.devices) {
            if (FamilyOf(device) != family)
                continue;
            const QString key = DiskKeyOf(device.name);
            DevicePort* port = key.isEmpty() ? nullptr : manager_->FindPort(lock, key);
            EXPECT_NE(port, nullptr) << device.name.toStdString() << " at " << key.toStdString();
            if (port) {
                EXPECT_TRUE(port->identified) << device.name.toStdString();
                ports.push_back({device, port});
            }
        }
        return ports;
    }

    RunSettings Settings(const RunImage& image, const QString& sourcePath, const QString& startSerial)
    {
        RunSettings settings;
        settings.image = image;
        settings.sourcePath = sourcePath;
        settings.testSizeChoice = testSizeChoice_;
        settings.typedSerial = startSerial;
        settings.fileVersion = QStringLiteral("1.0.0.0");
        settings.saveSerial = [](const QString&) { return true; };
        settings.deviceInfo.fwVersions = kSupported;
        settings.partitionFormat.scriptFolder = dir_.filePath(QStringLiteral("scripts"));
        settings.partitionFormat.volumeLabel = kVolumeLabel;
        return settings;
    }

    void Run(const std::vector<Port>& ports, const RunImage& image, bool recovery, bool copyFiles,
             const QString& source, const QString& startSerial)
    {
        {
            PortLock lock;
            manager_->ClearRunSet(lock);
            for (const Port& port : ports)
                ASSERT_TRUE(manager_->AddToRunSet(lock, port.port->Key()));
        }
        manager_->recovery = recovery;
        manager_->updateFirmware = updateFirmware_;
        manager_->partitionFormat = true;
        manager_->rwTest = true;
        manager_->copyFiles = copyFiles;
        manager_->snAutoIncrease = true;
        manager_->snRandom = false;
        manager_->threadCount = int32_t(ports.size());
        manager_->imageOpcode = image.imageOpcode ? int32_t(*image.imageOpcode) : -1;
        const int finishedBefore = reporter_.FinishedRuns();
        StartWorkers(*manager_, Settings(image, source, startSerial));
        // Only a hang takes this long; under plain emulation on a busy machine a run takes minutes.
        const auto limit = std::chrono::steady_clock::now() + 1500s;
        while (reporter_.FinishedRuns() == finishedBefore && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(reporter_.FinishedRuns(), finishedBefore + 1) << "the run did not end";
    }

    std::string Row(const Port& port) const
    {
        std::string row = port.spec.name.toStdString();
        for (int column = kColumnStatus; column < kListColumnCount; ++column)
            row += " | " + reporter_.Text(port.port->row, column).toStdString();
        // Every text the run wrote in the row, in order: why it failed.
        const QString prefix = QStringLiteral("SetCellText %1 ").arg(port.port->row);
        row += "; texts:";
        for (const QString& call : reporter_.Log()) {
            if (call.startsWith(prefix) && !call.endsWith(u'%'))
                row += " [" + call.mid(prefix.size()).toStdString() + "]";
        }
        return row;
    }

    bool updateFirmware_ = true;
    int testSizeChoice_ = kTestSizeChoice;
    QTemporaryDir dir_{QStringLiteral("/tmp/zelpro-kernel-XXXXXX")};
    SimFarmSpec farm_;
    std::unique_ptr<LinuxPlatform> linux_;
    std::unique_ptr<CommandHost> commands_;
    RecordingReporter reporter_;
    ReportQueue report_{reporter_};
    std::unique_ptr<PortManager> manager_;
};

TEST_F(LinuxProductionRun, EveryStepOnBridgesAndCardControllersPassesAndTheDevicesHoldWhatTheStepsWrote)
{
    const std::vector<Port> bridges = PortsOf(Family::Bridge);
    const std::vector<Port> cards = PortsOf(Family::Card);
    ASSERT_EQ(bridges.size(), 4u);
    ASSERT_EQ(cards.size(), 2u);

    // The ISO file and the copied folder, as the whole-run tests on the simulated farm make them.
    const QString iso = dir_.filePath(QStringLiteral("disc.iso"));
    {
        QFile file(iso);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray data(300 * 1024 + 123, '\0');
        for (qsizetype i = 0; i < data.size(); ++i)
            data[i] = char((i * 31 + i / 4093) & 0xFF);
        file.write(data);
    }
    const QString source = dir_.filePath(QStringLiteral("source"));
    ASSERT_TRUE(QDir().mkpath(source + QStringLiteral("/release/tools")));
    for (const auto& [name, size] : {std::pair{"release/readme.txt", 1200}, {"release/tools/setup.dat", 70000}}) {
        QFile file(QDir(source).filePath(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'z'));
    }

    QString error;
    const std::optional<RunImage> bridgeImage = LoadImage(kBridgeIsoImage, &error);
    ASSERT_TRUE(bridgeImage) << error.toStdString();
    ASSERT_NO_FATAL_FAILURE(Run(bridges, *bridgeImage, false, false, iso, kStartSerial));
    for (const Port& port : bridges)
        EXPECT_EQ(reporter_.Text(port.port->row, kColumnStatus), kPassText) << Row(port);

    // An operator unplugs a device at its "Pass": the gadget's disk holds what the
    // steps wrote by then, read while the volume is still mounted.
    std::map<int, QString> cardOfRow;
    for (const Port& port : cards)
        cardOfRow[port.port->row] = port.spec.name;
    std::mutex atPassMutex;
    std::map<QString, std::string> lacksAtPass;
    reporter_.onCellText = [&](int row, int column, const QString& text) {
        const auto named = cardOfRow.find(row);
        if (column != kColumnStatus || text != kPassText || named == cardOfRow.end())
            return;
        const std::string lacks = ProducedVolumeLacks(
            QDir(QDir(RunFolder()).filePath(named->second)).filePath(QStringLiteral("disk.img")), source,
            dir_.filePath(QStringLiteral("at-pass-%1").arg(named->second)));
        std::lock_guard lock(atPassMutex);
        lacksAtPass[named->second] = lacks;
    };
    const std::optional<RunImage> cardImage = LoadImage(kCardImage, &error);
    ASSERT_TRUE(cardImage) << error.toStdString();
    ASSERT_NO_FATAL_FAILURE(Run(cards, *cardImage, true, true, source, QStringLiteral("00000800")));
    reporter_.onCellText = nullptr;
    for (const Port& port : cards)
        EXPECT_EQ(reporter_.Text(port.port->row, kColumnStatus), kPassText) << Row(port);
    EXPECT_EQ(lacksAtPass.size(), cards.size());
    for (const auto& [name, lacks] : lacksAtPass)
        EXPECT_EQ(lacks, "") << name.toStdString() << " at its Pass";

    // The devices' files, with every volume let go.
    struct Produced {
        Port port;
        Bytes image;
        QString serial;
    };
    std::vector<Produced> produced;
    for (const std::vector<Port>* ports : {&bridges, &cards})
        for (const Port& port : *ports)
            produced.push_back({port, port.port->image, port.port->serialText});
    manager_.reset();
    linux_.reset();
    ::sync();

    const QDir run(RunFolder());
    std::vector<StoredImage> stored;
    for (const Produced& device : produced) {
        SCOPED_TRACE(device.port.spec.name.toStdString());
        const Family family = FamilyOf(device.port.spec);
        const QDir folder(run.filePath(device.port.spec.name));
        std::vector<std::pair<QString, uint64_t>> places;
        if (family == Family::Bridge)
            places = {{folder.filePath(QStringLiteral("flash.bin")), 0}};
        else
            for (const char* area : {"area0.bin", "area1.bin"})
                for (uint64_t sector : {0, 128})
                    places.push_back({folder.filePath(QLatin1String(area)), sector * 512});
        const RunImage& loaded = family == Family::Bridge ? *bridgeImage : *cardImage;
        const QString copy = dir_.filePath(QStringLiteral("image-%1.bin").arg(device.port.spec.name));
        QFile out(copy);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(device.image.data()), qint64(device.image.size()));
        out.close();
        for (const auto& [file, offset] : places) {
            stored.push_back({file, offset, device.image.size(), loaded.serialDescriptorOffset, device.serial,
                              loaded.tailed});
            const ToolRun same = Tool({"cmp", "-n", std::to_string(device.image.size()), Utf8(copy), Utf8(file), "0",
                                       std::to_string(offset)});
            EXPECT_TRUE(same.Succeeded()) << same.output;
        }
        const QString disk = folder.filePath(QStringLiteral("disk.img"));
        ExpectOnePartition(disk);
        ExpectCleanFileSystem(disk, dir_.filePath(QStringLiteral("partition.img")));
        const QStringList root = RootNames(disk);
        EXPECT_EQ(root.contains(QStringLiteral("RELEASE")), family == Family::Card) << root.join(u' ').toStdString();
    }
    const ToolRun checked = CheckStoredImages(stored);
    EXPECT_TRUE(checked.Succeeded()) << checked.output;

    // The ISO as k1's CD-ROM unit shows it from its flash.
    const std::optional<CdromWindow> window = ReadCdromWindow(run.filePath(QStringLiteral("k1/cdrom.window")));
    ASSERT_TRUE(window);
    const DiskCheck same = CheckIsoInWindow(iso, *window);
    EXPECT_TRUE(same.ok) << same.detail;
}

// A device pulled in the middle of its write-and-compare test: its port alone
// fails, and says so; its letter, mount and loop device go with it; the other
// ports pass. Plugged back, a rescan lists it again.
TEST_F(LinuxProductionRun, APulledDeviceFailsAloneLeavesNothingBehindAndIsListedWhenBack)
{
    const std::vector<Port> bridges = PortsOf(Family::Bridge);
    ASSERT_EQ(bridges.size(), 4u);
    const auto pulled = std::find_if(bridges.begin(), bridges.end(), [](const Port& p) { return p.spec.name == u"k2"; });
    ASSERT_NE(pulled, bridges.end());
    const int pulledRow = pulled->port->row;
    const QString name = pulled->spec.name;

    // A test file of 1 MB, written in four blocks: at 20 % one of them is on the
    // device. The device leaves there, its worker held until the kernel has let
    // go of the disk.
    const QString pulledText = QStringLiteral("20%");
    QString node;   // the disk's block node before it left
    QChar letter;   // the letter its volume had then
    ToolRun unplug;
    bool left = false;
    reporter_.onCellText = [&](int row, int column, const QString& text) {
        if (row != pulledRow || column != kColumnRwTest || text != pulledText || !node.isEmpty())
            return;
        node = QStringLiteral("/dev/") + DiskNameOf(name);
        std::vector<LetterBinding> bindings;
        if (linux_->Letters().Bindings(bindings) == StorageError::None)
            for (const LetterBinding& binding : bindings)
                if (binding.location.diskPath == node)
                    letter = binding.letter;
        unplug = SimTool("unplug", name);
        left = WaitUntil(30s, [&] { return DiskNameOf(name).isEmpty(); });
    };
    QString error;
    const std::optional<RunImage> image = LoadImage(kBridgeIsoImage, &error);
    ASSERT_TRUE(image) << error.toStdString();
    updateFirmware_ = false;
    testSizeChoice_ = 4; // 1 MB
    ASSERT_NO_FATAL_FAILURE(Run(bridges, *image, false, false, QString(), QStringLiteral("00000900")));
    reporter_.onCellText = nullptr;

    ASSERT_FALSE(node.isEmpty()) << "the test never reached " << pulledText.toStdString() << ": " << Row(*pulled);
    EXPECT_TRUE(unplug.Succeeded()) << unplug.output;
    EXPECT_TRUE(left) << "the kernel still has the disk of " << name.toStdString();
    EXPECT_FALSE(letter.isNull()) << "the volume had no letter when the device left";
    for (const Port& port : bridges) {
        const bool isPulled = port.port == pulled->port;
        EXPECT_EQ(reporter_.Text(port.port->row, kColumnStatus), isPulled ? kFailText : kPassText) << Row(port);
    }
    // The failure is named in the step's own column.
    const QString failure = reporter_.Text(pulledRow, kColumnRwTest);
    EXPECT_TRUE(failure == u"Create File Error" || failure == u"Compare Error") << Row(*pulled);

    // Nothing of the gone disk stays: no letter, no mount, no loop device (the
    // last goes once the engine has closed its files, which it has by now).
    const QString drives = StateFolder() + QStringLiteral("/drives");
    const QString letterDirectory = drives + QLatin1Char('/') + letter;
    EXPECT_TRUE(WaitUntil(15s, [&] { return LoopDevicesOver(node).isEmpty(); })) << LoopDevicesOver(node).join(u' ').toStdString();
    EXPECT_FALSE(MountPointsUnder(drives).contains(letterDirectory)) << MountPointsUnder(drives).join(u' ').toStdString();
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(linux_->Letters().Bindings(bindings), StorageError::None);
    EXPECT_EQ(bindings.size(), 3u) << "the other ports keep theirs";
    for (const LetterBinding& binding : bindings) {
        EXPECT_NE(binding.letter, letter);
        EXPECT_NE(binding.location.diskPath, node);
    }

    // Back on the bus: the kernel finds it, and so does a rescan.
    const ToolRun plug = SimTool("plug", name);
    ASSERT_TRUE(plug.Succeeded()) << plug.output;
    ASSERT_TRUE(WaitUntil(60s, [&] { return !DiskKeyOf(name).isEmpty(); })) << "the kernel did not find it again";
    Rescan();
    const QString key = DiskKeyOf(name);
    PortLock lock;
    const DevicePort* back = manager_->FindPort(lock, key);
    ASSERT_NE(back, nullptr) << "not listed at " << key.toStdString();
    EXPECT_TRUE(back->identified);
}

} // namespace
