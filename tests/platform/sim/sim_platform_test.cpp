// The platform on a simulated host, used through the Platform view the way the
// engine will use it: disks by port key, the partition step's layout, volumes
// found by their interfaces, letters bound and their drive roots written, vendor
// commands through the pass-through, and devices leaving the bus. The files are
// checked with the real tools.

#include "platform/sim/sim_platform.h"

#include "platform/command_host.h"
#include "platform/sim/sim_config.h"
#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_mounts.h"

#include "../disk_test_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>

#include <cstring>
#include <functional>
#include <future>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace zelpro::platform::testing_support;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr uint64_t kCdromBytes = 1ull << 20;
// The manual clock must be advanced by this much before a restarted device is back on the bus.
constexpr auto kRestartDelay = 1500ms;
// Ends in a newline so the mtype output compares equal as a whole string.
const QByteArray kNote = "written through the drive root\n";

// One bridge chip with a disk and a CD-ROM unit, and a second device that vetoes
// its first two ejects.
SimFarmSpec Farm(const std::function<void(SimDeviceSpec&)>& adjust = {})
{
    SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 4});
    SimDeviceSpec device;
    device.name = QStringLiteral("dev");
    device.hub = QStringLiteral("root");
    device.port = 1;
    device.serial = QStringLiteral("PLATFORM1");
    device.diskBytes = kDiskBytes;
    device.cdromBytes = kCdromBytes;
    device.restartDelay = kRestartDelay;
    // The adjustment applies only to the first device, "dev".
    if (adjust)
        adjust(device);
    farm.devices.push_back(device);
    // The second device copies the first for its disk size, hub and restart delay. Its faults are
    // reset, so whatever the adjustment put into dev's faults does not carry over.
    SimDeviceSpec vetoing = device;
    vetoing.name = QStringLiteral("veto");
    vetoing.port = 2;
    vetoing.serial = QStringLiteral("PLATFORM2");
    vetoing.cdromBytes = 0;
    vetoing.faults = {};
    vetoing.faults.vetoEject = 2;
    farm.devices.push_back(vetoing);
    return farm;
}

// ---- as the engine does it, through the view ---------------------------------

// The vendor command buffer of SendRestart: sub-command 0x30, bytes 2-3 = 00 01,
// no data, status test.
PassThroughResult SendRestart(ScsiDevice& device)
{
    // The buffer holds a 44-byte header, the sense area from 44 and the data area from 68. Execute
    // is given 68 in and 68 out, everything up to the data offset, because this command moves no
    // data.
    std::vector<uint8_t> buffer(kPassThroughBufferSize, 0);
    buffer[pt::kLength] = 44;
    buffer[pt::kCdbLength] = 16;
    buffer[pt::kTimeOutValue] = 5;
    buffer[pt::kDataBufferOffset] = 68;
    buffer[pt::kSenseInfoOffset] = 44;
    const uint8_t cdb[16] = {0x17, 0x30, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 'v', 'x', 'o', 'p'};
    std::memcpy(&buffer[pt::kCdb], cdb, sizeof cdb);
    return device.Execute(PassThroughBuffer(buffer.data(), kPassThroughBufferSize), 68, 68);
}

// A disk interface together with the "\\.\PhysicalDriveN" key built from its device number.
struct DiskOnView {
    DeviceInterface interface;
    QString key;
};

// The USB disk of the port: its interface and "\\.\PhysicalDriveN".
std::optional<DiskOnView> UsbDisk(Platform& platform, size_t index)
{
    const std::vector<DeviceInterface> disks = platform.devices.ListInterfaces(InterfaceClass::Disk).value();
    // No such disk: fewer disk interfaces than index + 1.
    if (index >= disks.size())
        return std::nullopt;
    const std::optional<uint32_t> number = platform.devices.GetDeviceNumber(disks[index].path);
    if (!number)
        return std::nullopt;
    // The key comes from the device number, so device number 2 gives "\\.\PhysicalDrive2".
    return DiskOnView{disks[index], device_ids::StoragePortKey(InterfaceClass::Disk, *number)};
}

// The volume interface on the disk with that key ("cdrom" not in its path).
QString VolumeOnDisk(Platform& platform, const QString& key)
{
    // An unparsable key leaves wanted empty, so nothing matches and an empty path is returned.
    const std::optional<device_ids::StorageKey> wanted = device_ids::ParseStoragePortKey(key);
    const std::vector<DeviceInterface> volumes = platform.devices.ListInterfaces(InterfaceClass::Volume).value();
    for (const DeviceInterface& volume : volumes) {
        const bool onCdrom = device_ids::NormalizeDevicePath(volume.path).contains(u"cdrom");
        // A volume matches when it is on a CD-ROM exactly when the key names a CD-ROM, and its
        // device number equals the key's. "\\.\CDROM0" thus picks the volume with "cdrom" in its
        // path and number 0.
        if (wanted && onCdrom == (wanted->interfaceClass == InterfaceClass::CdRom)
            && platform.devices.GetDeviceNumber(volume.path) == wanted->number)
            return volume.path;
    }
    return {};
}

// Opens the disk through the platform's opener by key and lays out the partition step's table; the
// opener's error is returned if the open fails.
StorageError PartitionByKey(Platform& platform, const QString& key, uint32_t signature)
{
    StorageError error = StorageError::None;
    const std::unique_ptr<Disk> disk = platform.openDisk(key, &error);
    return disk ? PartitionLikeTheStep(*disk, signature) : error;
}

bool WriteNote(const QString& path, const QByteArray& bytes)
{
    // Parent folders are made first, so a path like notes\hello.txt can be written; a failed
    // mkpath shows up as a failed open.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

std::string MtoolsImage(const QString& image)
{
    return Utf8(image) + "@@" + std::to_string(kPartitionStart);
}

// fsck.fat reads no offset: it checks the partition through a read-only loop device of its own.
ToolRun FsckPartition(const QString& image)
{
    // The loop device lives only for the fsck run.
    LoopDevice loop;
    if (LoopDevice::Attach(MountTools{}, image, kPartitionStart, kDiskBytes - kPartitionStart, loop)
        != StorageError::None)
        return {};
    return Tool({"fsck.fat", "-n", Utf8(loop.Node())});
}

// ---- fixtures ------------------------------------------------------------------

class SimPlatformTest : public ::testing::Test {
protected:
    // The shared fixture does not skip; only the mount tests below check MissingForMounts.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    void TearDown() override
    {
        // The platform goes first so it releases its letters, mounts and loop devices. Mounts::All
        // then also covers what the host serves, not only the volumes.
        platform_.reset();
        EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
        EXPECT_EQ(MountsUnder(dir_.path(), Mounts::All), QStringList());
        CleanUpUnder(dir_.path());
    }

    QString RunFolder() const { return dir_.filePath(QStringLiteral("run")); }

    // Builds the simulated host from the farm in the run folder with the manual clock, and returns
    // the Platform view the tests use.
    Platform& Make(const SimFarmSpec& farm = Farm())
    {
        QString error;
        platform_ = MakeSimPlatform(farm, RunFolder(), clock_, &error);
        EXPECT_TRUE(platform_) << error.toStdString();
        return platform_->View();
    }

    // The disk image path the host gives for "dev", which the tools read. StoredDiskImagePath is
    // used where the stored file itself matters.
    QString Image() const { return platform_->Host().DiskImagePath(QStringLiteral("dev")); }

    // The partition step's layout on the first disk by its key, FAT32 on the
    // partition: the volume interface path.
    QString FormattedVolume(Platform& platform)
    {
        const std::optional<DiskOnView> disk = UsbDisk(platform, 0);
        EXPECT_TRUE(disk);
        if (!disk)
            return {};
        EXPECT_EQ(PartitionByKey(platform, disk->key, 0x5EED0001), StorageError::None);
        // mkfs.fat writes into the image at sector 63, the partition's start, with the partition's
        // size in 1 KiB blocks. With the partition at 63 × 512 = 32256 bytes, (67108864 − 32256) /
        // 1024 = 65504, the half block dropped.
        const ToolRun made = Tool({"mkfs.fat", "-F", "32", "--offset", "63", Utf8(Image()),
                                   std::to_string((kDiskBytes - kPartitionStart) / 1024)});
        EXPECT_TRUE(made.Succeeded()) << made.output;
        return VolumeOnDisk(platform, disk->key);
    }

    // Chooses and binds a letter the way GetDriveLetterOfDisk will.
    QString BindLetter(Platform& platform, const QString& volumePath)
    {
        const std::optional<MountPoints> points = platform.mounts.QueryMountPoints(volumePath);
        EXPECT_TRUE(points);
        QString root;
        if (points) {
            EXPECT_EQ(platform.mounts.BindFreeLetter(points->volumeName, root), StorageError::None);
        }
        return root;
    }

    // Declared before platform_, which is destroyed first. The platform thus ends while its run
    // folder and clock still exist.
    QTemporaryDir dir_{TempTemplate()};
    ManualClock clock_;
    std::unique_ptr<SimPlatform> platform_;
};

class SimPlatformMountTest : public SimPlatformTest {
protected:
    // Skips before the base SetUp, so a machine without root or the tools does not make the
    // fixture run at all.
    void SetUp() override
    {
        const QString missing = MissingForMounts();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        SimPlatformTest::SetUp();
    }
};

// ---- without mounts --------------------------------------------------------------

TEST_F(SimPlatformTest, DisksOpenByKeyOrInterfacePathAndNothingElse)
{
    Platform& platform = Make();
    const std::optional<DiskOnView> disk = UsbDisk(platform, 0);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->key, QStringLiteral("\\\\.\\PhysicalDrive0"));
    const QString cdromPath = platform.devices.ListInterfaces(InterfaceClass::CdRom).value().at(0).path;
    struct Case {
        QString keyOrPath;
        StorageError error;
        uint64_t bytes;
    };
    // A disk opens by key or by interface path, and so does the CD-ROM. A missing drive number,
    // the CD-ROM's volume interface and a drive root are all NotFound.
    const Case cases[] = {
        {disk->key, StorageError::None, kDiskBytes},
        {disk->interface.path, StorageError::None, kDiskBytes},
        {QStringLiteral("\\\\.\\CDROM0"), StorageError::None, kCdromBytes},
        {cdromPath, StorageError::None, kCdromBytes},
        {QStringLiteral("\\\\.\\PhysicalDrive7"), StorageError::NotFound, 0},
        {VolumeOnDisk(platform, QStringLiteral("\\\\.\\CDROM0")), StorageError::NotFound, 0},
        {QStringLiteral("C:\\"), StorageError::NotFound, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyOrPath.toStdString());
        // Starts as IoError so each case shows the opener setting the error itself.
        StorageError error = StorageError::IoError;
        const std::unique_ptr<Disk> opened = platform.openDisk(c.keyOrPath, &error);
        EXPECT_EQ(error, c.error);
        // A handle comes back exactly when the error is None.
        ASSERT_EQ(opened != nullptr, c.error == StorageError::None);
        uint64_t bytes = 0;
        // IsDiskReady goes through the same opener and reports the size; the expected size is 0
        // for the NotFound cases.
        EXPECT_EQ(IsDiskReady(platform.openDisk, c.keyOrPath, bytes), c.error == StorageError::None);
        EXPECT_EQ(bytes, c.bytes);
    }

    // What the key opener writes is in the device's own image.
    ASSERT_EQ(PartitionByKey(platform, disk->key, 0x01020304), StorageError::None);
    const ToolRun dump = Tool({"sfdisk", "-d", Utf8(Image())});
    ASSERT_TRUE(dump.Succeeded()) << dump.output;
    // The dump must show the signature as label-id and a partition at sector 63, of type 7 and
    // bootable, running to the end of the disk: (67108864 − 32256) / 512 = 131009 sectors.
    EXPECT_TRUE(QString::fromStdString(dump.output).contains(QRegularExpression(
        QStringLiteral("label-id: 0x01020304[\\s\\S]*start=\\s*63, size=\\s*%1, type=7, bootable")
            .arg((kDiskBytes - kPartitionStart) / 512))))
        << dump.output;
}

TEST_F(SimPlatformTest, VolumeNamesFollowTheDiskAcrossARestartAndLettersAreReleasedWhenItLeaves)
{
    Platform& platform = Make();
    const std::optional<DiskOnView> disk = UsbDisk(platform, 0);
    ASSERT_TRUE(disk);
    ASSERT_EQ(PartitionByKey(platform, disk->key, 0x0BADF00D), StorageError::None);
    const QString volumePath = VolumeOnDisk(platform, disk->key);
    ASSERT_FALSE(volumePath.isEmpty());
    const std::optional<MountPoints> before = platform.mounts.QueryMountPoints(volumePath);
    ASSERT_TRUE(before);
    // The first group of the volume name is the disk signature given to PartitionByKey,
    // 0x0BADF00D, in lower case.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\\\\\\\\\?\\\\Volume\\{0badf00d-[0-9a-f]{4}-[0-9a-f]{4}-0000-000000007e00\\}\\\\$"))
                    .match(before->volumeName)
                    .hasMatch())
        << before->volumeName.toStdString();
    // A fresh volume has no letter.
    EXPECT_TRUE(before->driveRoot.isEmpty());

    // Not formatted: bound without a mount, which needs no root.
    ASSERT_EQ(platform.mounts.FindFreeDriveLetter(), QStringLiteral("C:\\"));
    // E: is chosen although C: is free; the volume has no file system, so binding it needs no
    // mount.
    ASSERT_EQ(platform.mounts.SetVolumeMountPoint(QStringLiteral("E:\\"), before->volumeName), StorageError::None);
    EXPECT_EQ(platform.mounts.QueryMountPoints(volumePath)->driveRoot, QStringLiteral("E:\\"));
    // A volume holds one letter at a time; a second one is refused as Busy.
    EXPECT_EQ(platform.mounts.SetVolumeMountPoint(QStringLiteral("F:\\"), before->volumeName), StorageError::Busy)
        << "the volume has a letter";

    std::unique_ptr<ScsiDevice> device = platform.passThrough.Open(disk->key, nullptr);
    ASSERT_TRUE(device);
    // The restart takes the device off the bus as soon as the command is done.
    ASSERT_TRUE(SendRestart(*device).ok);
    device.reset();
    EXPECT_EQ(platform.mounts.QueryMountPoints(volumePath), std::nullopt) << "gone with its device";
    EXPECT_EQ(platform.mounts.FindFreeDriveLetter(), QStringLiteral("C:\\"));
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(platform_->Letters().Bindings(bindings), StorageError::None);
    // Leaving the bus released the letter from the table's record, not only from the query.
    EXPECT_TRUE(bindings.empty()) << "E: was released";

    // Advancing the manual clock by the restart delay brings the device back.
    clock_.Advance(kRestartDelay);
    const std::optional<DiskOnView> back = UsbDisk(platform, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key, QStringLiteral("\\\\.\\PhysicalDrive2")) << "0 avoided, 1 held by the other device";
    // The volume interface path stays the same across the restart even though the disk's key
    // changed.
    EXPECT_EQ(VolumeOnDisk(platform, back->key), volumePath);
    const std::optional<MountPoints> after = platform.mounts.QueryMountPoints(volumePath);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->volumeName, before->volumeName) << "same disk, same offset, same name";
    EXPECT_TRUE(after->driveRoot.isEmpty());
    QString root;
    ASSERT_EQ(platform.mounts.BindFreeLetter(after->volumeName, root), StorageError::None);
    // After the restart the volume takes the first free letter, C:, not its former E:.
    EXPECT_EQ(root, QStringLiteral("C:\\"));
    EXPECT_EQ(platform.mounts.QueryMountPoints(volumePath)->driveRoot, root);
}

TEST_F(SimPlatformTest, QueriesForWhatIsNoPresentVolumeAreNotAnswered)
{
    Platform& platform = Make();
    const QString cdromVolume = VolumeOnDisk(platform, QStringLiteral("\\\\.\\CDROM0"));
    ASSERT_FALSE(cdromVolume.isEmpty());
    const std::optional<DiskOnView> disk = UsbDisk(platform, 0);
    ASSERT_TRUE(disk);
    // A disk key, a disk interface path, a made-up volume path and an empty string are not volume
    // interfaces, so none gets an answer.
    for (const QString& path : {disk->key, disk->interface.path, QStringLiteral("\\\\?\\storage#volume#nothing"), QString()})
        EXPECT_EQ(platform.mounts.QueryMountPoints(path), std::nullopt) << path.toStdString();

    // The CD-ROM's medium is a volume of its own; without a file system it binds unmounted.
    const std::optional<MountPoints> cdrom = platform.mounts.QueryMountPoints(cdromVolume);
    ASSERT_TRUE(cdrom);
    QString root;
    // The CD-ROM volume binds, and the query then reports the letter it got.
    ASSERT_EQ(platform.mounts.BindFreeLetter(cdrom->volumeName, root), StorageError::None);
    EXPECT_EQ(platform.mounts.QueryMountPoints(cdromVolume)->driveRoot, root);
    EXPECT_EQ(platform.mounts.BindFreeLetter(QStringLiteral("\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\"), root),
              StorageError::NotFound);
    // "nothing" is no volume name, so no letter is set.
    EXPECT_EQ(platform.mounts.SetVolumeMountPoint(QStringLiteral("G:\\"), QStringLiteral("nothing")), StorageError::NotFound);
    // A drive path maps to a host path under <run>/drives/<letter>.
    EXPECT_TRUE(platform.mounts.HostPath(QStringLiteral("C:\\x")).startsWith(RunFolder() + QStringLiteral("/drives/C")));
}

TEST_F(SimPlatformTest, RegistryAndCommandsWorkOnTheRunFolder)
{
    Platform& platform = Make();
    const QString key = QStringLiteral("System\\CurrentControlSet\\Control\\UsbFlags");
    // Creating a value the store did not have reports Done.
    EXPECT_EQ(platform.registry.CreateBinaryValue(key, QStringLiteral("IgnoreHWSerNum6E4B6C2F"), QByteArray(1, 1)),
              RegistryStore::Change::Done);
    // The registry is kept as a file named registry in the run folder.
    EXPECT_TRUE(QFileInfo(RunFolder() + QStringLiteral("/registry")).isFile());
    EXPECT_EQ(platform.registry.HasValue(key, QStringLiteral("IgnoreHWSerNum6E4B6C2F")), true);

    ASSERT_NE(platform.commandHost, nullptr);
    EXPECT_EQ(platform.commandHost->Setup().backend, CommandBackend::SimulatedHost);
    EXPECT_EQ(platform.commandHost->Setup().stateFolder, platform_->Host().RunFolder());
    // Compared as canonical paths because the two may differ in form, such as a trailing slash or
    // a symbolic link.
    EXPECT_EQ(QDir(platform_->Host().RunFolder()).canonicalPath(), QDir(RunFolder()).canonicalPath());
}

TEST_F(SimPlatformTest, FarmFilesAreReadAndBadOnesRefused)
{
    const QString good = dir_.filePath(QStringLiteral("farm.conf"));
    // One hub with two ports and a device on port 2 with a 2 MiB CD-ROM: the file must yield
    // exactly one CD-ROM interface.
    ASSERT_TRUE(WriteNote(good, "[hub root]\nports = 2\n\n[device one]\nhub = root\nport = 2\nserial = F1\ncdrom = 2M\n"));
    QString error;
    platform_ = MakeSimPlatform(good, RunFolder(), clock_, &error);
    ASSERT_TRUE(platform_) << error.toStdString();
    EXPECT_EQ(platform_->View().devices.ListInterfaces(InterfaceClass::CdRom).value().size(), 1u);
    platform_.reset();

    const QString bad = dir_.filePath(QStringLiteral("bad.conf"));
    // A device section that gives only a port is refused, with a message.
    ASSERT_TRUE(WriteNote(bad, "[device one]\nport = 1\n"));
    // A separate run folder, so the refused file is not tried against the one the good farm used.
    EXPECT_EQ(MakeSimPlatform(bad, dir_.filePath(QStringLiteral("run2")), clock_, &error), nullptr);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(MakeSimPlatform(dir_.filePath(QStringLiteral("missing.conf")), RunFolder(), clock_, &error), nullptr);
    // The message for a missing farm file names that file.
    EXPECT_TRUE(error.contains(u"missing.conf")) << error.toStdString();
}

TEST_F(SimPlatformTest, AFakeCapacityIsWhatTheDiskSaysWhileWritesPastItsSizeWrapAround)
{
    // 1 GiB claimed over a 64 MiB image.
    constexpr uint64_t kClaimed = 1ull << 30;
    Platform& platform = Make(Farm([](SimDeviceSpec& device) { device.faults.fakeCapacityBytes = kClaimed; }));
    const std::optional<DiskOnView> disk = UsbDisk(platform, 0);
    ASSERT_TRUE(disk);
    // The claimed size is what both the device query and the disk handle's geometry report.
    EXPECT_EQ(platform.devices.GetMediumSize(disk->key), kClaimed);
    StorageError error = StorageError::None;
    const std::unique_ptr<Disk> handle = platform.openDisk(disk->key, &error);
    ASSERT_TRUE(handle) << ToString(error);
    DiskGeometry geometry;
    ASSERT_EQ(handle->GetGeometry(geometry), StorageError::None);
    EXPECT_EQ(geometry.diskBytes, kClaimed);

    // The partition step takes the whole claimed size, as sfdisk reads the table.
    ASSERT_EQ(PartitionByKey(platform, disk->key, 0x0FA4E000), StorageError::None);
    const ToolRun dump = Tool({"sfdisk", "-d", Utf8(Image())});
    // The partition runs to the end of the claimed size: (1073741824 − 32256) / 512 = 2097089
    // sectors.
    EXPECT_TRUE(QString::fromStdString(dump.output)
                    .contains(QStringLiteral("start=          63, size=     %1").arg((kClaimed - kPartitionStart) / 512)))
        << dump.output;

    // 4 KiB written 1 MiB past the real size land 1 MiB into it, and read back there.
    const uint64_t past = kDiskBytes + (1 << 20);
    std::vector<uint8_t> written(4096);
    // A pattern that repeats only every 256 bytes, so a block landing in the wrong place shows up.
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = uint8_t(i * 13 + 7);
    ASSERT_EQ(handle->Write(past, written), StorageError::None);
    const QString stored = platform_->Host().StoredDiskImagePath(QStringLiteral("dev"));
    EXPECT_EQ(QFileInfo(stored).size(), qint64(kDiskBytes)) << "it holds only its own size";
    // cmp's two skips compare 4096 bytes of the served image at past with the stored file at 1
    // MiB.
    const ToolRun same = Tool({"cmp", "-n", "4096", Utf8(Image()), Utf8(stored), std::to_string(past), std::to_string(1 << 20)});
    EXPECT_TRUE(same.Succeeded()) << same.output;
    std::vector<uint8_t> read(4096);
    ASSERT_EQ(handle->Read(1 << 20, read), StorageError::None);
    EXPECT_EQ(read, written) << "what lies at that place now";
    // The last sector of the claimed size is the real last one.
    ASSERT_EQ(handle->Write(kClaimed - 512, std::span(written).first(512)), StorageError::None);
    EXPECT_EQ(FileBytes(stored, qint64(kDiskBytes - 512), 512), QByteArray(reinterpret_cast<const char*>(written.data()), 512));
}

// ---- with mounts (root, loop devices, FUSE) ------------------------------------

TEST_F(SimPlatformMountTest, FilesWrittenThroughTheDriveRootSurviveARestartAndTheLetterBindsAgain)
{
    Platform& platform = Make();
    const std::optional<DiskOnView> disk = UsbDisk(platform, 0);
    ASSERT_TRUE(disk);
    const QString volumePath = FormattedVolume(platform);
    ASSERT_FALSE(volumePath.isEmpty());
    const std::optional<MountPoints> first = platform.mounts.QueryMountPoints(volumePath);
    ASSERT_TRUE(first);
    // A formatted but unbound volume has no drive root.
    EXPECT_TRUE(first->driveRoot.isEmpty());

    QString root;
    ASSERT_EQ(platform.mounts.BindFreeLetter(first->volumeName, root), StorageError::None);
    ASSERT_EQ(root, QStringLiteral("C:\\"));
    EXPECT_EQ(platform.mounts.QueryMountPoints(volumePath)->driveRoot, root) << "found again by its interface";
    ASSERT_TRUE(IsMountPoint(platform.mounts.HostPath(root)));
    // One loop device under this one mounted volume.
    EXPECT_EQ(LoopDevicesUnder(dir_.path()).size(), 1);
    ASSERT_TRUE(WriteNote(platform.mounts.HostPath(root + QStringLiteral("notes\\hello.txt")), kNote));

    std::unique_ptr<ScsiDevice> device = platform.passThrough.Open(disk->key, nullptr);
    ASSERT_TRUE(device);
    ASSERT_TRUE(SendRestart(*device).ok);
    device.reset();
    // The mount was taken off and the loop device detached before the device left the bus.
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList()) << "released before the device left";
    EXPECT_EQ(MountsUnder(dir_.path()), QStringList());
    EXPECT_FALSE(QFileInfo::exists(platform.mounts.HostPath(root)));
    // The whole device left the bus, its CD-ROM unit included.
    EXPECT_TRUE(platform.devices.ListInterfaces(InterfaceClass::CdRom).value().empty()) << "off the bus";

    clock_.Advance(kRestartDelay);
    const std::optional<DiskOnView> back = UsbDisk(platform, 0);
    ASSERT_TRUE(back);
    // The disk comes back under a different key but the same interface path.
    EXPECT_NE(back->key, disk->key);
    EXPECT_EQ(back->interface.path, disk->interface.path);

    // The image is clean and holds the note although the mount ended because the device restarted.
    const ToolRun fsck = FsckPartition(Image());
    EXPECT_TRUE(fsck.Succeeded()) << fsck.output;
    EXPECT_EQ(Tool({"mtype", "-i", MtoolsImage(Image()), "::/notes/hello.txt"}).output, kNote.toStdString());

    const std::optional<MountPoints> again = platform.mounts.QueryMountPoints(VolumeOnDisk(platform, back->key));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->volumeName, first->volumeName);
    QString rebound;
    ASSERT_EQ(platform.mounts.BindFreeLetter(again->volumeName, rebound), StorageError::None);
    // The rebound letter shows the same file.
    EXPECT_EQ(FileBytes(platform.mounts.HostPath(rebound + QStringLiteral("notes\\hello.txt"))), kNote);

    // Destroying the platform must take off everything it mounted.
    platform_.reset();
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList()) << "nothing outlives the platform";
    EXPECT_EQ(MountsUnder(dir_.path()), QStringList());
}

TEST_F(SimPlatformMountTest, AFlippedBitIsReadThroughTheDiskHandleAndInAFileReadThroughTheDriveRoot)
{
    // A file written on a healthy disk; where it lies, from what the disk holds.
    QByteArray content(256 * 1024, 0);
    // A 23-letter cycle over 256 KiB. indexOf below only finds the file if its clusters lie in one
    // run in the image.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char('a' + i % 23);
    Platform& healthy = Make();
    const QString root = BindLetter(healthy, FormattedVolume(healthy));
    ASSERT_TRUE(WriteNote(healthy.mounts.HostPath(root + QStringLiteral("data.txt")), content));
    platform_.reset(); // every letter released: all of it is on the disk
    // The offset of the file's bytes in the image file, read directly, beyond the partition start.
    const qint64 at = FileBytes(dir_.filePath(QStringLiteral("run/dev/disk.img"))).indexOf(content);
    ASSERT_GT(at, qint64(kPartitionStart));
    // The flipped byte lies 100001 bytes into the file, well inside it and not on a sector
    // boundary.
    constexpr qint64 kBad = 100 * 1000 + 1;

    // The same disk with a bad bit in the middle of the file.
    Platform& platform = Make(Farm([&](SimDeviceSpec& device) { device.faults.flipBitAtByte = uint64_t(at + kBad); }));
    QByteArray expected = content;
    // content[100001] is 'a' + 100001 % 23 = 'a' + 20 = 'u' (0x75); flipping bit 0 gives 't'
    // (0x74).
    expected[kBad] = char(expected[kBad] ^ 1);
    const std::optional<DiskOnView> disk = UsbDisk(platform, 0);
    ASSERT_TRUE(disk);
    {
        const std::unique_ptr<Disk> handle = platform.openDisk(disk->key, nullptr);
        ASSERT_TRUE(handle);
        // The flipped byte's offset rounded down to its 512-byte sector, which is read whole and
        // indexed into.
        const uint64_t sector = uint64_t(at + kBad) / 512 * 512;
        std::vector<uint8_t> bytes(512);
        ASSERT_EQ(handle->Read(sector, bytes), StorageError::None);
        EXPECT_EQ(char(bytes[uint64_t(at + kBad) - sector]), expected[kBad]) << "through the disk handle";
    }
    // Binding the same volume on the faulty platform, so the read goes through the mount and the
    // loop device over the faulty disk.
    const QString again = BindLetter(platform, VolumeOnDisk(platform, disk->key));
    const QByteArray read = FileBytes(platform.mounts.HostPath(again + QStringLiteral("data.txt")));
    ASSERT_EQ(read.size(), content.size());
    EXPECT_EQ(read, expected) << "through the drive root: byte " << kBad << " read "
                              << int(read[kBad]) << " for " << int(content[kBad]);
    const QString expectedFile = dir_.filePath(QStringLiteral("expected.txt"));
    ASSERT_TRUE(WriteNote(expectedFile, expected));
    // cmp runs on the mounted file and the expected file, checking the flip through a reader other
    // than this process.
    const ToolRun cmp = Tool({"cmp", Utf8(platform.mounts.HostPath(again + QStringLiteral("data.txt"))), Utf8(expectedFile)});
    EXPECT_TRUE(cmp.Succeeded()) << cmp.output;
    // Reading the image file directly shows the stored bytes are unchanged: the flip happens only
    // in what the disk returns.
    EXPECT_EQ(FileBytes(dir_.filePath(QStringLiteral("run/dev/disk.img")), at, content.size()), content)
        << "what the disk holds is intact";
}

TEST_F(SimPlatformMountTest, EveryWayOffTheBusReleasesTheMount)
{
    // leaveBusAfter feeds the leave-bus fault: -1 for the three cases that leave through an
    // action, 0 for the case that relies on the fault.
    struct Case {
        const char* way;
        int leaveBusAfter;
        std::function<void(Platform&, SimHost&, ScsiDevice&)> leave;
    };
    const Case cases[] = {
        {"restart command", -1, [](Platform&, SimHost&, ScsiDevice& device) { EXPECT_TRUE(SendRestart(device).ok); }},
        {"eject", -1,
         [](Platform& platform, SimHost&, ScsiDevice&) {
             // An eject is requested for the USB device, the parent of the disk's node, not for
             // the disk.
             const DeviceInterface disk = UsbDisk(platform, 0)->interface;
             EXPECT_TRUE(platform.devices.RequestEject(platform.devices.Parent(disk.node), nullptr));
         }},
        {"unplug", -1, [](Platform&, SimHost& host, ScsiDevice&) { EXPECT_TRUE(host.Unplug(QStringLiteral("dev"))); }},
        {"leave-bus fault", 0,
         [](Platform&, SimHost&, ScsiDevice& device) {
             EXPECT_EQ(SendRestart(device).error, PassThroughError::NoDevice) << "gone at its next command";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        // Each case builds a fresh platform with its own setting of the fault.
        Platform& platform = Make(Farm([&](SimDeviceSpec& device) { device.faults.leaveBusAfterCommands = c.leaveBusAfter; }));
        const QString volumePath = FormattedVolume(platform);
        const QString root = BindLetter(platform, volumePath);
        ASSERT_TRUE(WriteNote(platform.mounts.HostPath(root + QStringLiteral("left.txt")), kNote));
        std::unique_ptr<ScsiDevice> device = platform.passThrough.Open(UsbDisk(platform, 0)->key, nullptr);
        ASSERT_TRUE(device);
        c.leave(platform, platform_->Host(), *device);
        device.reset();

        // Whichever way the device left, it is off the bus, the mount and loop device are gone, C:
        // is free, and the image is clean with the file on it.
        EXPECT_FALSE(platform_->Host().IsOnBus(QStringLiteral("dev")));
        EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
        EXPECT_EQ(MountsUnder(dir_.path()), QStringList());
        EXPECT_EQ(platform.mounts.FindFreeDriveLetter(), QStringLiteral("C:\\"));
        const ToolRun fsck = FsckPartition(Image());
        EXPECT_TRUE(fsck.Succeeded()) << fsck.output;
        EXPECT_EQ(Tool({"mtype", "-i", MtoolsImage(Image()), "::/left.txt"}).output, kNote.toStdString());
        // The platform is destroyed and the run folder removed, so the next case starts with
        // nothing left from this one.
        platform_.reset();
        CleanUpUnder(dir_.path());
        QDir(RunFolder()).removeRecursively();
    }
}

// A host that ends while a file is open on a volume detaches the volume, and
// ends only once the file has closed and the volume is written back: its disk
// then holds a clean file system with all that was written.
TEST_F(SimPlatformMountTest, AHostEndingWhileAFileIsOpenEndsOnceTheVolumeIsOnItsDisk)
{
    Platform& platform = Make();
    const QString root = BindLetter(platform, FormattedVolume(platform));
    // The file is opened through the drive root and kept open while the host ends.
    QFile file(platform.mounts.HostPath(root + QStringLiteral("open.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Taken now because the platform is gone once the host has ended.
    const QString image = platform_->Host().StoredDiskImagePath(QStringLiteral("dev"));

    // The host is ended on another thread because it has to wait for the file this thread holds
    // open.
    std::future<void> ended = std::async(std::launch::async, [&]() { platform_.reset(); });
    // The volume's mount leaves this process's view when it is detached; the file stays usable.
    while (!MountsUnder(dir_.path()).isEmpty() && ended.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        ;
    // A host that ends now leaves the file's data and the clean state off the disk,
    // however long it is given.
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(1)), std::future_status::timeout)
        << "the host ended while a file on its volume was open";
    // The open file still accepts writes after its mount was detached.
    EXPECT_EQ(file.write(kNote), kNote.size());
    file.close();
    // Waits for the host to end now that the file is closed, and passes on any exception the reset
    // threw.
    ended.get();

    const ToolRun fsck = FsckPartition(image);
    EXPECT_TRUE(fsck.Succeeded()) << fsck.output;
    EXPECT_EQ(Tool({"mtype", "-i", MtoolsImage(image), "::/open.txt"}).output, kNote.toStdString());
    // Neither loop devices nor any mount over the run folder remain once the host has ended.
    EXPECT_EQ(LoopDevicesAttachedUnder(dir_.path()), QStringList());
    EXPECT_EQ(MountsUnder(dir_.path(), Mounts::All), QStringList());
}

TEST_F(SimPlatformMountTest, EjectIsVetoedTwiceThenByAnOpenFileThenAccepted)
{
    // This farm gives "dev" two vetoes as well, which Farm otherwise gives only to the second
    // device.
    Platform& platform = Make(Farm([](SimDeviceSpec& device) { device.faults.vetoEject = 2; }));
    const QString root = BindLetter(platform, FormattedVolume(platform));
    const DevNode usbDevice = platform.devices.Parent(UsbDisk(platform, 0)->interface.node);
    QString reason;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Both vetoes refuse with a reason and leave the mount as it was.
        EXPECT_FALSE(platform.devices.RequestEject(usbDevice, &reason)) << attempt;
        EXPECT_FALSE(reason.isEmpty());
        EXPECT_TRUE(IsMountPoint(platform.mounts.HostPath(root))) << "a refused eject keeps the mount";
    }

    {
        QFile open(platform.mounts.HostPath(root + QStringLiteral("open.txt")));
        ASSERT_TRUE(open.open(QIODevice::WriteOnly));
        ASSERT_EQ(open.write(kNote), kNote.size());
        // Flushed so the note reaches the daemon before the eject is asked for.
        ASSERT_TRUE(open.flush());
        EXPECT_FALSE(platform.devices.RequestEject(usbDevice, &reason)) << "a file is open on the volume";
        // The third refusal comes from the open file, and its reason says the volume is in use.
        EXPECT_TRUE(reason.contains(u"in use")) << reason.toStdString();
        EXPECT_TRUE(platform_->Host().IsOnBus(QStringLiteral("dev")));
        EXPECT_EQ(platform.mounts.QueryMountPoints(VolumeOnDisk(platform, UsbDisk(platform, 0)->key))->driveRoot, root);
    }

    // With the file closed nothing refuses: the device leaves, and the note it held open is on the
    // image.
    EXPECT_TRUE(platform.devices.RequestEject(usbDevice, &reason)) << reason.toStdString();
    EXPECT_FALSE(platform_->Host().IsOnBus(QStringLiteral("dev")));
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
    EXPECT_EQ(MountsUnder(dir_.path()), QStringList());
    EXPECT_EQ(Tool({"mtype", "-i", MtoolsImage(Image()), "::/open.txt"}).output, kNote.toStdString());
}

TEST_F(SimPlatformMountTest, ANewPartitionTableReleasesTheLetterFirstUnlessFilesAreOpen)
{
    Platform& platform = Make();
    const QString root = BindLetter(platform, FormattedVolume(platform));
    const QString key = UsbDisk(platform, 0)->key;
    // The first sector is kept to show a refused partition step writes nothing.
    const QByteArray mbr = FileBytes(Image(), 0, 512);
    {
        QFile open(platform.mounts.HostPath(root + QStringLiteral("busy.txt")));
        ASSERT_TRUE(open.open(QIODevice::WriteOnly));
        // An open file on the volume makes the new table Busy; the old table and the mount stay.
        EXPECT_EQ(PartitionByKey(platform, key, 0x22222222), StorageError::Busy);
        EXPECT_EQ(FileBytes(Image(), 0, 512), mbr) << "nothing written";
        EXPECT_TRUE(IsMountPoint(platform.mounts.HostPath(root)));
    }
    // With nothing open, the letter is released and the volume unmounted before the new table is
    // written.
    ASSERT_EQ(PartitionByKey(platform, key, 0x33333333), StorageError::None);
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
    EXPECT_EQ(MountsUnder(dir_.path()), QStringList());
    EXPECT_EQ(platform.mounts.FindFreeDriveLetter(), QStringLiteral("C:\\"));
    const std::optional<MountPoints> renamed = platform.mounts.QueryMountPoints(VolumeOnDisk(platform, key));
    ASSERT_TRUE(renamed);
    // The volume name carries the disk signature, so the new signature gives a new volume name.
    EXPECT_TRUE(renamed->volumeName.contains(u"{33333333-")) << "a new signature, a new volume";
}

// ---- a host killed with its volumes mounted -------------------------------------

// The processes whose command line names something under the folder (the FUSE
// daemons of its volumes), by process id.
std::vector<pid_t> ProcessesNaming(const QString& folder)
{
    std::vector<pid_t> found;
    // Numeric /proc entries are process ids; other entries fail toInt and are skipped.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        // Arguments in /proc/<pid>/cmdline are separated by NUL bytes. A process matches only when
        // one argument equals the folder exactly, and this process is left out.
        if (isPid && pid != ::getpid()
            && FileBytes(QStringLiteral("/proc/%1/cmdline").arg(entry)).split('\0').contains(folder.toUtf8()))
            found.push_back(pid);
    }
    return found;
}

// Waits until the process has ended; false when it still runs after `limit`.
bool WaitForEnd(pid_t pid, std::chrono::seconds limit)
{
    // A pidfd becomes readable when its process ends. If opening fails with ESRCH, the process is
    // already gone, which counts as ended.
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd ended{fd, POLLIN, 0};
    // poll waits up to the limit in milliseconds; 30 s becomes 30000.
    const int ready = ::poll(&ended, 1, int(std::chrono::milliseconds(limit).count()));
    ::close(fd);
    // 1 means the pidfd became readable; a timeout (0) or an error (-1) returns false.
    return ready == 1;
}

// One attachment of a loop device: the kernel numbers each attach of any disk
// anew, so that a node detached and attached again is told apart.
struct LoopAttachment {
    // The loop node, such as /dev/loop3.
    QString node;
    // The node's diskseq at the time it was recorded.
    QString sequence;
};

// Reads /sys/block/<name>/diskseq for the node's last path component, without the trailing
// newline.
QString LoopSequence(const QString& node)
{
    return QString::fromUtf8(FileBytes(QStringLiteral("/sys/block/%1/diskseq").arg(node.section(u'/', -1)))).trimmed();
}

// The loop devices whose backing file lies under the folder, as attached now.
std::vector<LoopAttachment> LoopAttachmentsUnder(const QString& folder)
{
    std::vector<LoopAttachment> found;
    for (const QString& line : LoopDevicesAttachedUnder(folder)) {
        // The node is the part before the first colon.
        const QString node = line.section(u':', 0, 0);
        found.push_back({node, LoopSequence(node)});
    }
    return found;
}

// Those of the attachments that are still attached: the kernel names a backing
// file relative to its file system once that is mounted nowhere, and no longer
// tells its device when its FUSE daemon is gone.
QStringList StillAttached(const std::vector<LoopAttachment>& attachments)
{
    QStringList found;
    for (const LoopAttachment& attachment : attachments) {
        // A node counts only while its loop directory exists and its diskseq is the recorded one.
        // A node detached and reused by another attach is thus not taken for the killed host's.
        const QString loop = QStringLiteral("/sys/block/%1/loop").arg(attachment.node.section(u'/', -1));
        if (QFileInfo::exists(loop) && LoopSequence(attachment.node) == attachment.sequence)
            found << attachment.node;
    }
    return found;
}

// A host killed in the middle of a run leaves its volumes' FUSE mounts and their
// daemons, and their loop devices over its served disks, whose mount is dead. The
// next host on the run folder takes all of it off and starts clean.
TEST_F(SimPlatformMountTest, TheNextHostTakesOffWhatAKilledHostLeftMounted)
{
    constexpr int kDevices = 3;
    // Three devices, d1 to d3, on ports 1 to 3 of a four-port hub, each with a 64 MiB disk.
    QByteArray farmText = "[hub root]\nports = 4\n";
    for (int i = 1; i <= kDevices; ++i)
        farmText += QStringLiteral("\n[device d%1]\nhub = root\nport = %1\ndisk = 64M\n").arg(i).toUtf8();
    const QString farmFile = dir_.filePath(QStringLiteral("farm.conf"));
    ASSERT_TRUE(WriteNote(farmFile, farmText));

    QProcess killed;
    // A separate process hosts the farm on the same run folder and mounts every volume, so it can
    // be killed with them mounted.
    killed.start(QStringLiteral(ZELPRO_MOUNTED_HOST_CHILD), {RunFolder(), farmFile});
    ASSERT_TRUE(killed.waitForStarted());
    // Only a hang takes this long: the output comes when every volume is mounted.
    while (!killed.canReadLine() && killed.waitForReadyRead(300000)) {
    }
    // The child prints ready once every volume is mounted; its standard error is shown if anything
    // else came.
    ASSERT_EQ(killed.readLine(), QByteArray("ready\n")) << killed.readAllStandardError().toStdString();
    // The folder where the host serves its disks; once that host is killed it is no longer a
    // directory.
    const QString served = QDir(RunFolder()).filePath(QStringLiteral(".disks"));
    // Recorded before the kill, with their diskseq, so they can be told apart afterwards from
    // devices the new host attaches.
    const std::vector<LoopAttachment> loops = LoopAttachmentsUnder(RunFolder());
    ASSERT_EQ(loops.size(), size_t(kDevices));
    // Whatever goes wrong, nothing of the killed host stays on the machine.
    const auto releaseLeft = qScopeGuard([&] {
        for (const QString& node : StillAttached(loops))
            Tool({"losetup", "-d", Utf8(node)});
    });
    std::vector<pid_t> daemons;
    for (int i = 0; i < kDevices; ++i) {
        const QChar letter(u'C' + i);
        // Letters C:, D: and E: for the three devices; each must have exactly one process naming
        // its drive folder.
        const std::vector<pid_t> found = ProcessesNaming(QDir(RunFolder()).filePath(QStringLiteral("drives/") + letter));
        ASSERT_EQ(found.size(), 1u) << "the FUSE daemon of " << char(letter.unicode()) << ":";
        daemons.push_back(found[0]);
    }

    // QProcess::kill sends SIGKILL on Unix, so the child gets no chance to take anything off.
    killed.kill();
    ASSERT_TRUE(killed.waitForFinished());
    // What the killed host left: the volumes' mounts on loop devices over its dead served disks.
    ASSERT_EQ(MountsUnder(dir_.path(), Mounts::Volumes).size(), kDevices);
    ASSERT_FALSE(QFileInfo(served).isDir()) << "its served disks' mount is dead";

    QString error;
    const std::optional<SimFarmSpec> farm = LoadSimFarmFile(farmFile, &error);
    ASSERT_TRUE(farm) << error.toStdString();
    // Building the new host on the same run folder is what must take off everything the killed
    // host left.
    Make(*farm);
    ASSERT_TRUE(platform_);
    EXPECT_EQ(MountsUnder(dir_.path(), Mounts::Volumes), QStringList());
    // The one served-disks mount left is the new host's own.
    EXPECT_EQ(MountsUnder(dir_.path(), Mounts::ServedDisks).size(), 1) << "the new host's served disks only";
    EXPECT_EQ(StillAttached(loops), QStringList()) << "the killed host's loop devices";
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
    // Each of the killed host's FUSE daemons must end within 30 seconds once its mount is off.
    for (const pid_t daemon : daemons)
        EXPECT_TRUE(WaitForEnd(daemon, 30s)) << "the FUSE daemon " << daemon << " of a killed host's volume";
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(platform_->Letters().Bindings(bindings), StorageError::None);
    // The killed host's letter bindings were dropped from the run folder's record, so C: is free
    // again.
    EXPECT_TRUE(bindings.empty()) << "the killed host's letters are free again";
    EXPECT_EQ(platform_->View().mounts.FindFreeDriveLetter(), QStringLiteral("C:\\"));
}

} // namespace
