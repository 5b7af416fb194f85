// The platform of real hardware on a fake sysfs: disks found by the keys the
// tree hands out, and (as root) a partition of a real block device - a loop
// device standing in for the USB disk - mounted for its drive letter and
// released before the eject.

#include "platform/linux/linux_platform.h"

#include "platform/command_host.h"
#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_mounts.h"

#include "../disk_test_support.h"
#include "fake_sysfs.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <optional>
#include <thread>

using namespace zelpro::platform;
using namespace zelpro::platform::linux_os;
using namespace zelpro::platform::device_ids;
using namespace zelpro::platform::testing_support;
using namespace zelpro::test;

namespace {

using namespace std::chrono_literals;

// 64 MiB, so sdb's size attribute is 131072 sectors; the images, loop devices and expected
// geometry all use this size.
constexpr uint64_t kDiskBytes = 64ull << 20;
// Device path of the USB controller in the fake sysfs; the root hub, device 1-1 and SCSI unit
// 4:0:0:0 nest below it as the kernel nests them.
const QString kXhci = QStringLiteral("devices/pci0000:00/0000:00:14.0");
const QString kRootHub = kXhci + QStringLiteral("/usb1");
const QString kDevice = kRootHub + QStringLiteral("/1-1");
const QString kUnit = kDevice + QStringLiteral("/1-1:1.0/host4/target4:0:0/4:0:0:0");
// Written to the mounted volume and later read back from the image with mtype, so its newline is
// part of the expected text.
const QByteArray kNote = "on a block device\n";

// True only when the file opened and every byte was written; a short write counts as failure.
bool WriteFileBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // The old value is saved before the change so the destructor can restore it. A null value
    // unsets the variable, while an empty string sets it empty.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset before is unset again; the optional tells this apart from one that
    // held an empty string.
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

class LinuxPlatformTest : public ::testing::Test {
protected:
    // Builds the tree the platform walks: a PCI controller, a four-port root hub and the USB disk.
    // The mountinfo holds only the root file system, so nothing of the USB disk starts out
    // mounted.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        sys_.Pci(kXhci, {{QStringLiteral("vendor"), "0x8086"}, {QStringLiteral("device"), "0xa36d"}});
        sys_.Usb(kRootHub, Hub(UsbAttributes("1", "1", "1d6b", "0002", "480", " 2.00"), "4"));
        PlugDevice(kDevice, kUnit, "LNX0001");
        QFile mountInfo(sys_.Path(QStringLiteral("mountinfo")));
        ASSERT_TRUE(mountInfo.open(QIODevice::WriteOnly));
        mountInfo.write("22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n");
        // The fake /dev the platform resolves node names in; tests place sdb here as a plain file,
        // a link or a block node.
        ASSERT_TRUE(QDir().mkpath(DevRoot()));
    }

    // A USB device whose disk is sdb, with one partition.
    void PlugDevice(const QString& device, const QString& unit, const char* serial, const QByteArray& diskSeq = {})
    {
        Attributes attributes = UsbAttributes("1", "2", "6e4b", "6c2f", "480", " 2.10");
        attributes[QStringLiteral("serial")] = serial;
        // Stored as a lone newline by Folder, which RemoveAttribute compares against to tell that
        // no eject wrote it.
        attributes[QStringLiteral("remove")] = "";
        sys_.Usb(device, attributes);
        const QByteArray sectors = QByteArray::number(qulonglong(kDiskBytes / 512));
        sys_.Block(unit, QStringLiteral("sdb"), Scsi("KV", "USB DISK", "0"), "8:16", sectors);
        // sdb1 starts at sector 63 and its size covers the rest of the disk.
        sys_.Partition(unit + QStringLiteral("/block/sdb"), QStringLiteral("sdb1"), "8:17", "63",
                       QByteArray::number(qulonglong((kDiskBytes - kPartitionStart) / 512)));
        // diskseq is written only when given, so tests that pass none see a disk without a
        // sequence number.
        if (!diskSeq.isEmpty())
            sys_.Folder(unit + QStringLiteral("/block/sdb"), {{QStringLiteral("diskseq"), diskSeq}});
    }

    QString DevRoot() const { return dir_.filePath(QStringLiteral("dev")); }
    QString StateFolder() const { return dir_.filePath(QStringLiteral("state")); }
    // Always reads device 1-1's remove file, wherever later tests plug another disk.
    QByteArray RemoveAttribute() const { return FileBytes(sys_.Path(kDevice + QStringLiteral("/remove"))); }

    // The platform's udev monitor is a stand-in: events come through `udev_`.
    std::unique_ptr<LinuxPlatform> Make()
    {
        LinuxPlatformSetup setup;
        setup.sysRoot = sys_.Root();
        setup.devRoot = DevRoot();
        setup.mountInfoPath = sys_.Path(QStringLiteral("mountinfo"));
        setup.stateFolder = StateFolder();
        setup.registryPath = dir_.filePath(QStringLiteral("registry"));
        // No real monitor is started: the handler is kept in udev_ and a null monitor is returned
        // with an error, so the tests deliver events themselves. Make must therefore run before
        // UdevEventOfSdb.
        setup.startMonitor = [this](UdevMonitor::Handler handler, QString* error) {
            udev_ = std::move(handler);
            *error = QStringLiteral("the test stands in for udev");
            return std::unique_ptr<UdevMonitor>();
        };
        return MakeLinuxPlatform(setup);
    }

    // A udev event of the disk sdb, from a thread of its own as the monitor's.
    void UdevEventOfSdb(const char* action, const QString& unit = kUnit, uint64_t diskSeq = 0)
    {
        ASSERT_TRUE(udev_) << "the platform listens from the start";
        // Uses the canonical sysfs path, which stays a valid string after Unplug has removed the
        // folder, as in a removal event.
        const UdevEvent event{QLatin1String(action), sys_.SysPath(unit + QStringLiteral("/block/sdb")),
                              QStringLiteral("block"), QStringLiteral("disk"), diskSeq};
        // The reference capture holds because the thread is joined before the event goes out of
        // scope. The handler thus runs off the test thread, as the monitor's would.
        std::thread([&] { udev_(event); }).join();
    }

    // Holds /dev, the state folder, the registry and the disk images; it is declared before sys_
    // and so constructed first.
    QTemporaryDir dir_{TempTemplate()};
    FakeSysfs sys_;
    UdevMonitor::Handler udev_;
};

TEST_F(LinuxPlatformTest, DisksOpenByTheKeysTheTreeHandedOut)
{
    // A plain file at /dev/sdb makes any opener that reaches it fail with InvalidArgument rather
    // than NotFound, which separates found from not-found cases below.
    ASSERT_TRUE(WriteFileBytes(DevRoot() + QStringLiteral("/sdb"), "not a block device"));
    std::unique_ptr<LinuxPlatform> owner = Make();
    Platform& platform = owner->View();
    const QString key = QStringLiteral("\\\\.\\PhysicalDrive1");
    StorageError error = StorageError::None;
    // Before any listing the key is unknown: keys exist only once the device tree has handed them
    // out.
    EXPECT_EQ(platform.openDisk(key, &error), nullptr);
    EXPECT_EQ(error, StorageError::NotFound) << "not handed out yet";

    const std::vector<DeviceInterface> disks = platform.devices.ListInterfaces(InterfaceClass::Disk).value();
    ASSERT_EQ(disks.size(), 1u);
    // The test expects sdb to get device number 1, the number in the key PhysicalDrive1 used
    // above.
    EXPECT_EQ(platform.devices.GetDeviceNumber(disks[0].path), 1u) << "sdb";
    const std::vector<DeviceInterface> volumes = platform.devices.ListInterfaces(InterfaceClass::Volume).value();
    ASSERT_EQ(volumes.size(), 1u);

    struct Case {
        QString keyOrPath;
        QString node; // empty: none
    };
    // The drive key and the disk's interface path both reach sdb. Another drive number, a CD-ROM
    // key, the volume's path and an unknown interface path reach none.
    const Case cases[] = {
        {key, DevRoot() + QStringLiteral("/sdb")},
        {disks[0].path, DevRoot() + QStringLiteral("/sdb")},
        {QStringLiteral("\\\\.\\PhysicalDrive2"), {}},
        {QStringLiteral("\\\\.\\CDROM1"), {}},
        {volumes[0].path, {}},
        {QStringLiteral("\\\\?\\usbstor#disk&ven_none#x#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"), {}},
    };
    // BlockNodeOf is called directly with a node table of its own, filled by hand with the one
    // disk the platform has listed.
    ScsiNodeTable nodes(sys_.Root().toStdString(), DevRoot().toStdString());
    nodes.Register(StorageKey{InterfaceClass::Disk, 1}, (DevRoot() + QStringLiteral("/sdb")).toStdString());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyOrPath.toStdString());
        EXPECT_EQ(BlockNodeOf(c.keyOrPath, platform.devices, nodes, sys_.Root(), DevRoot()), c.node);
        // The platform's opener reaches the same node, which is a plain file here.
        platform.openDisk(c.keyOrPath, &error);
        // openDisk is checked only through its error: InvalidArgument where the node was found but
        // is a file, NotFound everywhere else.
        EXPECT_EQ(error, c.node.isEmpty() ? StorageError::NotFound : StorageError::InvalidArgument);
    }

    ASSERT_NE(platform.commandHost, nullptr);
    EXPECT_EQ(platform.commandHost->Setup().backend, CommandBackend::LinuxDevices);
    EXPECT_EQ(platform.commandHost->Setup().stateFolder, StateFolder());
    // Drive-letter paths map into the state folder, so E:\a becomes <state>/drives/E/a.
    EXPECT_EQ(platform.mounts.HostPath(QStringLiteral("E:\\a")), StateFolder() + QStringLiteral("/drives/E/a"));
}

TEST(LinuxPlatformState, StateFolderFollowsTheRuntimeFolder)
{
    struct Case {
        const char* runtime; // nullptr: unset
        const char* folder;
    };
    // Only an absolute XDG_RUNTIME_DIR is used, with zelpro appended; a relative, empty or unset
    // one falls back to /run/zelpro.
    const Case cases[] = {
        {"/run/user/1000", "/run/user/1000/zelpro"},
        {"relative/dir", "/run/zelpro"},
        {"", "/run/zelpro"},
        {nullptr, "/run/zelpro"},
    };
    for (const Case& c : cases) {
        // Restored at the end of each iteration, so the cases do not leak into each other or into
        // later tests.
        const ScopedEnv env("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(DefaultStateFolder(), QLatin1String(c.folder)) << (c.runtime ? c.runtime : "unset");
    }
}

class LinuxPlatformMountTest : public LinuxPlatformTest {
protected:
    void SetUp() override
    {
        // Skips before the fake tree is built when the host lacks what mounting needs.
        const QString missing = MissingForMounts();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        LinuxPlatformTest::SetUp();
    }

    void TearDown() override
    {
        // TearDown still runs after a skip in SetUp, so the check is repeated here to avoid
        // looking for mounts that were never made.
        if (!MissingForMounts().isEmpty())
            return;
        // Every test must leave nothing mounted under its folder. CleanUpUnder then removes
        // leftovers so one failure does not spill into the next test.
        EXPECT_EQ(MountsUnder(dir_.path()), QStringList());
        CleanUpUnder(dir_.path());
    }

    // The USB disk: an image with the partition step's layout and FAT32, as a
    // block device (a loop device) that the fake /dev's sdb links to.
    void PlugUsbDisk(bool asNode = false)
    {
        image_ = dir_.filePath(QStringLiteral("usb.img"));
        usbDisk_.emplace();
        // The number becomes the disk signature; the mount test finds it, in lowercase hex, at the
        // start of the volume name.
        ASSERT_NO_FATAL_FAILURE(MakeBlockDisk(image_, 0x4C4E5831, *usbDisk_, asNode));
    }

    // A disk image as a block device that /dev/sdb stands for from now on: a
    // link to it, or (`asNode`) a node of its own, which goes when the next disk
    // takes the name, as the kernel's nodes do.
    void MakeBlockDisk(const QString& image, uint32_t signature, sim::LoopDevice& device, bool asNode = false)
    {
        ASSERT_TRUE(MakeSparseImage(image, kDiskBytes));
        {
            // The sim disk is closed at the end of this block, so the partition table is written
            // before mkfs.fat opens the image.
            std::unique_ptr<Disk> disk = sim::OpenSimDisk(image, nullptr);
            ASSERT_TRUE(disk);
            ASSERT_EQ(PartitionLikeTheStep(*disk, signature), StorageError::None);
        }
        // FAT32 at an offset of 63 sectors, the partition's start, with the size given in
        // 1024-byte blocks as mkfs.fat takes it.
        const ToolRun made = Tool({"mkfs.fat", "-F", "32", "--offset", "63", Utf8(image),
                                   std::to_string((kDiskBytes - kPartitionStart) / 1024)});
        ASSERT_TRUE(made.Succeeded()) << made.output;
        // The loop device spans the whole image, like the USB disk it stands for.
        ASSERT_EQ(sim::LoopDevice::Attach(sim::MountTools{}, image, 0, kDiskBytes, device), StorageError::None);
        const QString node = DevRoot() + QStringLiteral("/sdb");
        // Any earlier sdb is removed first, so link and mknod do not fail on an existing name.
        QFile::remove(node);
        if (!asNode) {
            ASSERT_TRUE(QFile::link(device.Node(), node));
            return;
        }
        struct stat loop {};
        ASSERT_EQ(::stat(QFile::encodeName(device.Node()).constData(), &loop), 0);
        // A block node with the loop device's device number; mknod needs root, and its error text
        // is printed on failure.
        ASSERT_EQ(::mknod(QFile::encodeName(node).constData(), S_IFBLK | 0600, loop.st_rdev), 0) << std::strerror(errno);
    }

    QString image_;
    std::optional<sim::LoopDevice> usbDisk_;
};

// Loop devices whose backing is the node (a loop device over a loop device).
QStringList LoopDevicesOver(const QString& node)
{
    QStringList found;
    // losetup -a shows each device's backing file in parentheses, so a line naming the node is a
    // loop device over it.
    for (const QString& line : QString::fromStdString(Tool({"losetup", "-a"}).output).split(u'\n')) {
        if (line.contains(QStringLiteral("(%1)").arg(node)))
            found.push_back(line);
    }
    return found;
}

TEST_F(LinuxPlatformMountTest, APartitionOfABlockDeviceMountsAndIsReleasedBeforeTheEject)
{
    ASSERT_NO_FATAL_FAILURE(PlugUsbDisk());
    const QString blockNode = usbDisk_->Node();

    std::unique_ptr<LinuxPlatform> owner = Make();
    Platform& platform = owner->View();
    const std::vector<DeviceInterface> disks = platform.devices.ListInterfaces(InterfaceClass::Disk).value();
    ASSERT_EQ(disks.size(), 1u);
    {
        StorageError error = StorageError::None;
        // The node behind the key is now a real block device, so the disk opens and reports the
        // image's 64 MiB.
        std::unique_ptr<Disk> disk = platform.openDisk(QStringLiteral("\\\\.\\PhysicalDrive1"), &error);
        ASSERT_TRUE(disk) << ToString(error);
        DiskGeometry geometry;
        ASSERT_EQ(disk->GetGeometry(geometry), StorageError::None);
        EXPECT_EQ(geometry.diskBytes, kDiskBytes);
    }

    const std::vector<DeviceInterface> volumes = platform.devices.ListInterfaces(InterfaceClass::Volume).value();
    ASSERT_EQ(volumes.size(), 1u);
    const std::optional<MountPoints> points = platform.mounts.QueryMountPoints(volumes[0].path);
    ASSERT_TRUE(points);
    // The signature given in PlugUsbDisk shows in the volume name.
    EXPECT_TRUE(points->volumeName.contains(u"{4c4e5831-")) << points->volumeName.toStdString();
    QString root;
    ASSERT_EQ(platform.mounts.BindFreeLetter(points->volumeName, root), StorageError::None);
    // With no letter bound yet, the first free letter is C.
    EXPECT_EQ(root, QStringLiteral("C:\\"));
    // The partition is mounted through a loop device over the disk's block node, not over the
    // image file.
    EXPECT_EQ(LoopDevicesOver(blockNode).size(), 1) << "the partition's loop device lies over the block node";
    const QString notePath = platform.mounts.HostPath(root + QStringLiteral("note.txt"));

    // The disk's parent is the USB device whose remove attribute an eject writes.
    const DevNode usbDevice = platform.devices.Parent(disks[0].node);
    QString reason;
    {
        QFile open(notePath);
        ASSERT_TRUE(open.open(QIODevice::WriteOnly));
        ASSERT_EQ(open.write(kNote), kNote.size());
        ASSERT_TRUE(open.flush());
        // While a file is open on the volume, the eject is refused with a reason mentioning use,
        // and the remove attribute keeps its initial newline.
        EXPECT_FALSE(platform.devices.RequestEject(usbDevice, &reason));
        EXPECT_TRUE(reason.contains(u"in use")) << reason.toStdString();
        EXPECT_EQ(RemoveAttribute(), QByteArray("\n")) << "not removed";
    }
    // With the file closed at the end of the scope, the eject succeeds: the remove file holds 1,
    // nothing is mounted, the partition's loop device is gone, and C is free again.
    EXPECT_TRUE(platform.devices.RequestEject(usbDevice, &reason)) << reason.toStdString();
    EXPECT_EQ(RemoveAttribute(), QByteArray("1"));
    EXPECT_EQ(MountsUnder(dir_.path()), QStringList());
    EXPECT_EQ(LoopDevicesOver(blockNode), QStringList());
    EXPECT_EQ(platform.mounts.FindFreeDriveLetter(), QStringLiteral("C:\\"));
    owner.reset();

    // The disk's loop device is detached before the image is read, so the checks see only what
    // reached the file.
    usbDisk_.reset();
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
    sim::LoopDevice partition;
    // A loop device over just the partition's range lets fsck.fat -n check the file system without
    // changing it.
    ASSERT_EQ(sim::LoopDevice::Attach(sim::MountTools{}, image_, kPartitionStart, kDiskBytes - kPartitionStart, partition),
              StorageError::None);
    const ToolRun fsck = Tool({"fsck.fat", "-n", Utf8(partition.Node())});
    EXPECT_TRUE(fsck.Succeeded()) << fsck.output;
    // mtype reads the note straight from the image at the partition's byte offset, so the write
    // reached the disk before release.
    EXPECT_EQ(Tool({"mtype", "-i", Utf8(image_) + "@@" + std::to_string(kPartitionStart), "::/note.txt"}).output,
              kNote.toStdString());
}

// A disk that leaves without an eject (pulled, restarted) takes its letter with
// it as soon as udev reports it gone, even while a file is open on the volume:
// the mount is detached at once and its loop device goes with the last file.
TEST_F(LinuxPlatformMountTest, ADiskThatLeavesLosesItsLetterEvenInUse)
{
    ASSERT_NO_FATAL_FAILURE(PlugUsbDisk());
    const QString blockNode = usbDisk_->Node();

    std::unique_ptr<LinuxPlatform> owner = Make();
    Platform& platform = owner->View();
    ASSERT_EQ(platform.devices.ListInterfaces(InterfaceClass::Disk).value().size(), 1u);
    const std::vector<DeviceInterface> volumes = platform.devices.ListInterfaces(InterfaceClass::Volume).value();
    ASSERT_EQ(volumes.size(), 1u);
    const std::optional<MountPoints> points = platform.mounts.QueryMountPoints(volumes[0].path);
    ASSERT_TRUE(points);
    QString root;
    ASSERT_EQ(platform.mounts.BindFreeLetter(points->volumeName, root), StorageError::None);
    const QString directory = platform.mounts.HostPath(root);
    ASSERT_EQ(LoopDevicesOver(blockNode).size(), 1);

    std::vector<LetterBinding> bindings;
    {
        QFile open(platform.mounts.HostPath(root + QStringLiteral("note.txt")));
        ASSERT_TRUE(open.open(QIODevice::WriteOnly));
        ASSERT_EQ(open.write(kNote), kNote.size());
        ASSERT_TRUE(open.flush());

        // The device folder leaves the sysfs before the removal event arrives, as with a pulled
        // disk.
        sys_.Unplug(kDevice);
        UdevEventOfSdb("remove");
        ASSERT_EQ(owner->Letters().Bindings(bindings), StorageError::None);
        EXPECT_TRUE(bindings.empty()) << "no letter is left bound to the gone disk";
        // The mount is gone from the table while the file is still open, and the drive directory
        // no longer exists.
        EXPECT_EQ(MountsUnder(dir_.path()), QStringList()) << "the mount is detached while the file is open";
        EXPECT_FALSE(QFileInfo::exists(directory)) << "nothing can be written where the drive was";
        EXPECT_EQ(platform.mounts.FindFreeDriveLetter(), QStringLiteral("C:\\"));
    }
    // The last file closed: the file system goes, and with it the loop device.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The loop device goes only after the last file closes; the wait is bounded at ten seconds.
    while (!LoopDevicesOver(blockNode).isEmpty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(LoopDevicesOver(blockNode), QStringList());

    // A second removal of the same disk finds nothing to do.
    UdevEventOfSdb("remove");
    // The platform goes first, then the disk's loop device; after that no loop device may remain
    // under the folder.
    owner.reset();
    usbDisk_.reset();
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
}

// A disk leaves and the next one gets its node name sdb (and a letter) before
// the first one's removal comes, at another USB port or at the same one (the
// same sysfs path). That removal takes the letter of the disk that left, and
// only that one: the present disk keeps its letter, its mount with a file open
// on it, and its port key.
TEST_F(LinuxPlatformMountTest, ALateRemovalLeavesTheLetterOfTheDiskThatHasTheNodeNow)
{
    const QString otherDevice = kRootHub + QStringLiteral("/1-2");
    const QString otherUnit = otherDevice + QStringLiteral("/1-2:1.0/host5/target5:0:0/5:0:0:0");
    struct Case {
        const char* where;
        QString device; // where the next disk is plugged
        QString unit;
    };
    const Case cases[] = {
        {"at another port", otherDevice, otherUnit},
        {"at the same port", kDevice, kUnit},
    };
    // SetUp's device has no diskseq, so it is removed, and each case starts by plugging the first
    // disk with sequence number 7.
    sys_.Unplug(kDevice);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        PlugDevice(kDevice, kUnit, "LNX0001", "7");
        // As a node of its own, so the next disk's node replaces it at /dev/sdb.
        ASSERT_NO_FATAL_FAILURE(PlugUsbDisk(true));
        std::unique_ptr<LinuxPlatform> owner = Make();
        Platform& platform = owner->View();
        auto bindOnlyVolume = [&](QString& root) {
            const std::vector<DeviceInterface> volumes = platform.devices.ListInterfaces(InterfaceClass::Volume).value();
            ASSERT_EQ(volumes.size(), 1u);
            const std::optional<MountPoints> points = platform.mounts.QueryMountPoints(volumes[0].path);
            ASSERT_TRUE(points);
            ASSERT_EQ(platform.mounts.BindFreeLetter(points->volumeName, root), StorageError::None);
        };
        QString leftRoot;
        ASSERT_NO_FATAL_FAILURE(bindOnlyVolume(leftRoot));
        EXPECT_EQ(leftRoot, QStringLiteral("C:\\"));

        // Unplugged; its removal is late. The next disk arrives as sdb.
        sys_.Unplug(kDevice);
        // The next disk gets sequence number 8. At the same port its unit path equals the one that
        // left, so the path alone cannot tell the two disks apart.
        PlugDevice(c.device, c.unit, "LNX0002", "8");
        const QString nextImage = dir_.filePath(QStringLiteral("next.img"));
        sim::LoopDevice next;
        ASSERT_NO_FATAL_FAILURE(MakeBlockDisk(nextImage, 0x4C4E5832, next, true));
        // The new disk is announced with its sequence number while the first disk's removal has
        // not come yet.
        UdevEventOfSdb("add", c.unit, 8);
        QString root;
        ASSERT_NO_FATAL_FAILURE(bindOnlyVolume(root));
        // C is still bound to the disk that left, so the next free letter is D.
        EXPECT_EQ(root, QStringLiteral("D:\\")) << "C is still bound to the disk that left";

        {
            QFile open(platform.mounts.HostPath(root + QStringLiteral("note.txt")));
            ASSERT_TRUE(open.open(QIODevice::WriteOnly));
            // The late removal names the old unit and sequence 7 while a file is open on D.
            UdevEventOfSdb("remove", kUnit, 7);

            std::vector<LetterBinding> bindings;
            ASSERT_EQ(owner->Letters().Bindings(bindings), StorageError::None);
            // Only C may go: D stays bound and mounted, its mount point lies under drives/D, and
            // the open file still takes writes.
            ASSERT_EQ(bindings.size(), 1u) << "only the letter of the disk that left went";
            EXPECT_EQ(bindings[0].letter, QChar(u'D'));
            EXPECT_TRUE(bindings[0].mounted);
            const QStringList mounts = MountsUnder(dir_.path());
            ASSERT_EQ(mounts.size(), 1);
            EXPECT_TRUE(mounts[0].contains(QStringLiteral("/drives/D "))) << mounts[0].toStdString();
            ASSERT_EQ(open.write(kNote), kNote.size()) << "the file open on the present disk stays usable";
            ASSERT_TRUE(open.flush());
        }
        StorageError error = StorageError::None;
        // PhysicalDrive1 still opens the present disk, so its key survived the removal.
        EXPECT_TRUE(platform.openDisk(QStringLiteral("\\\\.\\PhysicalDrive1"), &error)) << ToString(error);

        owner.reset();
        // After the platform is gone, the note is read from the next image, proving the write
        // landed on that disk.
        EXPECT_EQ(Tool({"mtype", "-i", Utf8(nextImage) + "@@" + std::to_string(kPartitionStart), "::/note.txt"}).output,
                  kNote.toStdString());
        // Assigning a fresh LoopDevice releases the next disk's device, and usbDisk_ then releases
        // the first; no loop device may remain.
        next = sim::LoopDevice();
        usbDisk_.reset();
        EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
        // The next disk leaves the sysfs so the following case can plug its own at the same paths.
        sys_.Unplug(c.device);
    }
}

} // namespace
