// Real mounts: loop devices at the partition offset, fusefat and ntfs-3g, checked
// with fsck.fat, mtools and the ntfs tools. Needs root; skipped otherwise. Every
// test ends by checking that no loop device or mount of its folder is left.

#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_mounts.h"
#include "platform/volume_label.h"

#include "../disk_test_support.h"
#include "tests/support/qstring_printer.h"

#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <latch>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace zelpro::platform;
using namespace zelpro::platform::testing_support;

namespace {

// 64 MiB per image. Every loop device over a partition in this file covers kDiskBytes -
// kPartitionStart bytes from kPartitionStart, so the tools see the partition and not the disk.
constexpr uint64_t kDiskBytes = 64ull << 20;

// The mtools "@@" suffix is the byte offset at which mdir, mcopy, mtype, minfo and mlabel find the
// file system inside the image. It has to match where the partition step put the partition, or
// they read the wrong bytes.
std::string MtoolsImage(const QString& imagePath)
{
    return Utf8(imagePath + QStringLiteral("@@32256"));
}

// Fills count bytes from a generator seeded with count itself. The same size therefore gives the
// same bytes on every run, which makes a failed comparison repeatable.
QByteArray RandomBytes(qsizetype count)
{
    QByteArray bytes(count, 0);
    QRandomGenerator generator(count);
    for (char& byte : bytes)
        byte = char(generator.generate());
    return bytes;
}

// True only when the file opened, every byte was accepted and the flush succeeded. The flush
// pushes Qt's buffer to the mount before the QFile closes, so a write the FUSE daemon refuses
// shows up here and not silently at destruction.
bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

// The owner-only read, write and execute bits let the script be run as a tool through MountTools.
// An empty path is never returned from here; callers get false when either the write or the chmod
// fails.
bool WriteProgram(const QString& path, const QByteArray& script)
{
    return WriteFile(path, script)
           && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Each test gets its own temporary folder and a drive-letter table that keeps its state in
// <folder>/run and mounts through loop devices and FUSE with the default tools.
class SimMountsTest : public ::testing::Test {
protected:
    // MissingForMounts returns a reason when something the mounts need is absent (root, as the
    // header says). The whole test is then skipped before anything is created.
    void SetUp() override
    {
        const QString missing = MissingForMounts();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        ASSERT_TRUE(dir_.isValid());
    }

    // A skipped or broken setup returns at once, since nothing was mounted. Otherwise every letter
    // is released first, and only then are loop devices and mounts looked for, so anything a test
    // forgot shows up as a failed expectation.
    void TearDown() override
    {
        if (!dir_.isValid() || !MissingForMounts().isEmpty())
            return;
        EXPECT_EQ(letters_.ReleaseAll(), StorageError::None);
        EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
        EXPECT_EQ(MountsUnder(dir_.path()), QStringList());
        // Runs after the expectations, so they see exactly what the test left, while the next test
        // still starts without it.
        CleanUpUnder(dir_.path());
    }

    // Makes <folder>/<name>/disk.img sparse at kDiskBytes and lays out the partition step's table
    // with the given disk signature. Failures are only expectations, so the path comes back
    // regardless and the caller's later steps report the damage.
    QString NewPartitionedImage(const QString& name, uint32_t signature)
    {
        const QString image = dir_.filePath(name + QStringLiteral("/disk.img"));
        EXPECT_TRUE(MakeSparseImage(image, kDiskBytes));
        std::unique_ptr<Disk> disk = sim::OpenSimDisk(image, nullptr);
        EXPECT_TRUE(disk);
        if (disk) {
            EXPECT_EQ(PartitionLikeTheStep(*disk, signature), StorageError::None);
        }
        return image;
    }

    // Runs a tool on a loop device over the image's partition.
    ToolRun OnPartition(const QString& image, std::vector<std::string> argvBeforeNode,
                        std::vector<std::string> argvAfterNode = {})
    {
        // The loop device lives only for this call; the teardown expects none left under the
        // folder once the tool has run.
        sim::LoopDevice loop;
        // Attaching at kPartitionStart with the partition's length makes the node look like a bare
        // partition. mkfs.fat, fsck.fat, ntfscat and fatlabel need no offset option.
        const StorageError attached = sim::LoopDevice::Attach(sim::MountTools{}, image, kPartitionStart,
                                                              kDiskBytes - kPartitionStart, loop);
        EXPECT_EQ(attached, StorageError::None);
        // On a failed attach an empty ToolRun comes back instead of running the tool with no node
        // in its arguments.
        if (attached != StorageError::None)
            return {};
        // The node goes between the two argument lists, so {"ntfscat"} and {"data.bin"} become
        // ntfscat /dev/loopN data.bin.
        argvBeforeNode.push_back(Utf8(loop.Node()));
        argvBeforeNode.insert(argvBeforeNode.end(), argvAfterNode.begin(), argvAfterNode.end());
        return Tool(argvBeforeNode);
    }

    // Formats the partition as FAT32, or NTFS when asked, then reads back the single volume the
    // disk opener finds on the image. The volume info thus carries the file system that was just
    // made.
    VolumeInfo FormattedVolume(const QString& name, uint32_t signature, bool ntfs = false)
    {
        const QString image = NewPartitionedImage(name, signature);
        // -h 63 for mkfs.fat and -p 63 for mkntfs write the partition's start sector into the boot
        // sector as its hidden sectors; -H and -S set the heads and sectors per track that mkntfs
        // records.
        const ToolRun made = ntfs ? OnPartition(image, {"mkntfs", "-Q", "-F", "-q", "-p", "63", "-H", "255", "-S", "63"})
                                  : OnPartition(image, {"mkfs.fat", "-F", "32", "-h", "63"});
        EXPECT_TRUE(made.Succeeded()) << made.output;
        return OnlyVolumeOf(image, sim::SimDiskOpener());
    }

    // Binds the volume to whatever letter the table hands out and returns that drive root, such as
    // "C:\\". It returns an empty string with a failed expectation when binding fails.
    QString Bind(const VolumeInfo& volume)
    {
        QString root;
        EXPECT_EQ(letters_.BindFreeLetter(volume.volumeName, volume.location, root), StorageError::None);
        return root;
    }

    // Declared before letters_ because letters_ is built from dir_.filePath. Members are
    // constructed in declaration order and destroyed in reverse, so the folder outlives the table.
    QTemporaryDir dir_{TempTemplate()};
    DriveLetterTable letters_{dir_.filePath(QStringLiteral("run")), std::make_shared<sim::LoopFuseMounter>(),
                              sim::SimDiskOpener()};
};

TEST_F(SimMountsTest, Fat32WrittenThroughTheDriveRootIsCleanOnTheImage)
{
    const VolumeInfo volume = FormattedVolume(QStringLiteral("dev1"), 0x0F0F0001);
    const QString root = Bind(volume);
    // The first letter an empty table hands out is C:.
    ASSERT_EQ(root, QStringLiteral("C:\\"));
    const QString driveRoot = letters_.HostPath(root);
    // The drive root must be a real mount point, not an empty folder, before anything is written
    // through it.
    ASSERT_TRUE(sim::IsMountPoint(driveRoot));
    // One loop device: the one under this volume's FUSE mount.
    EXPECT_EQ(LoopDevicesUnder(dir_.path()).size(), 1);

    // 3 MiB of random bytes spans many clusters, so a lost or misordered cluster shows up in the
    // comparison below.
    const QByteArray big = RandomBytes(3 << 20);
    ASSERT_TRUE(WriteFile(letters_.HostPath(QStringLiteral("C:\\big.bin")), big));
    ASSERT_TRUE(QDir().mkpath(letters_.HostPath(QStringLiteral("C:\\sub"))));
    // A name with spaces and mixed case that does not fit 8.3 needs a VFAT long-name entry, which
    // mdir must list afterwards.
    ASSERT_TRUE(WriteFile(letters_.HostPath(QStringLiteral("C:\\sub\\Long file name.txt")), "inside\n"));

    // Removing the letter unmounts, detaches the loop device and removes the drive root folder;
    // the next two lines check the last two.
    ASSERT_EQ(letters_.RemoveDriveLetter(root), StorageError::None);
    EXPECT_FALSE(QFileInfo::exists(driveRoot));
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());

    // fsck.fat -n checks without repairing. A clean result after the unmount shows the daemon
    // wrote everything back and left the volume marked clean.
    const ToolRun fsck = OnPartition(volume.location.diskPath, {"fsck.fat", "-n"});
    EXPECT_TRUE(fsck.Succeeded()) << fsck.output;
    // mdir reads the image directly at the partition offset, with no loop device; -/ lists
    // subdirectories recursively, so the long name inside sub is included.
    const ToolRun listing = Tool({"mdir", "-i", MtoolsImage(volume.location.diskPath), "-/", "::/"});
    EXPECT_TRUE(QString::fromStdString(listing.output).contains(QStringLiteral("big.bin"))) << listing.output;
    EXPECT_TRUE(QString::fromStdString(listing.output).contains(QStringLiteral("Long file name.txt")))
        << listing.output;
    const QString copied = dir_.filePath(QStringLiteral("big.out"));
    ASSERT_TRUE(Tool({"mcopy", "-i", MtoolsImage(volume.location.diskPath), "::/big.bin", Utf8(copied)}).Succeeded());
    // mcopy extracts big.bin from the image itself; its bytes must equal exactly what was written
    // through the mount.
    EXPECT_TRUE(FileBytes(copied) == big);
    EXPECT_EQ(Tool({"mtype", "-i", MtoolsImage(volume.location.diskPath), "::/sub/Long file name.txt"}).output,
              "inside\n");
}

TEST_F(SimMountsTest, NtfsWrittenThroughTheDriveRootReadsBackWithTheNtfsTools)
{
    if (!ProgramExists("mkntfs") || !ProgramExists("ntfs-3g"))
        GTEST_SKIP() << "no mkntfs or ntfs-3g";
    // The third argument asks FormattedVolume for mkntfs instead of mkfs.fat.
    const VolumeInfo volume = FormattedVolume(QStringLiteral("dev1"), 0x0F0F0002, true);
    const QString root = Bind(volume);
    ASSERT_FALSE(root.isEmpty());
    ASSERT_TRUE(sim::IsMountPoint(letters_.HostPath(root)));
    const QByteArray content = RandomBytes(1 << 20);
    // Drive roots end in a backslash ("C:\\"), so the file name is appended directly.
    ASSERT_TRUE(WriteFile(letters_.HostPath(root + QStringLiteral("data.bin")), content));
    ASSERT_EQ(letters_.RemoveDriveLetter(root), StorageError::None);

    const QString copied = dir_.filePath(QStringLiteral("data.out"));
    // ntfscat writes data.bin from the NTFS on the loop device to standard output, and the output
    // is compared as raw bytes.
    const ToolRun cat = OnPartition(volume.location.diskPath, {"ntfscat"}, {"data.bin"});
    // Only the first 200 characters are printed, because on failure the output may be binary.
    ASSERT_TRUE(cat.Succeeded()) << cat.output.substr(0, 200);
    EXPECT_TRUE(QByteArray::fromStdString(cat.output) == content);
    // ntfsinfo -m must be able to read the volume's metadata after ntfs-3g wrote to it.
    const ToolRun info = OnPartition(volume.location.diskPath, {"ntfsinfo", "-m"});
    EXPECT_TRUE(info.Succeeded()) << info.output;
}

TEST_F(SimMountsTest, AFailedMountLeavesNoDriveRootNoLoopDeviceAndNoLetter)
{
    const QString image = NewPartitionedImage(QStringLiteral("dev1"), 0x0F0F0003);
    // An NTFS name over nothing: recognised as NTFS, refused by ntfs-3g.
    {
        // The scope closes the QFile, so the sector is on the image before OnlyVolumeOf reads it.
        QFile file(image);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        QByteArray sector(512, 0);
        // Bytes 3 to 10 of a boot sector hold the eight-character file-system name, here "NTFS"
        // padded with spaces; the rest of the sector stays zero apart from the boot signature.
        sector.replace(3, 8, "NTFS    ");
        sector[510] = char(0x55);
        sector[511] = char(0xAA);
        // The sector goes to the partition's first sector, where the volume's boot sector is read
        // from.
        ASSERT_TRUE(file.seek(qint64(kPartitionStart)));
        ASSERT_EQ(file.write(sector), 512);
    }
    const VolumeInfo volume = OnlyVolumeOf(image, sim::SimDiskOpener());
    QString root;
    // The failed mount must be reported as MountFailed, not bound as an unmounted volume.
    EXPECT_EQ(letters_.BindFreeLetter(volume.volumeName, volume.location, root), StorageError::MountFailed);
    // The out-parameter is left empty when binding fails.
    EXPECT_TRUE(root.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(letters_.MountDirectory(u'C')));
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
    EXPECT_EQ(MountsUnder(dir_.path()), QStringList());
    // The failure reserved nothing: C: is still the first free letter.
    EXPECT_EQ(letters_.FindFreeDriveLetter(), QStringLiteral("C:\\"));

    // A FUSE program that fails the same way for FAT.
    sim::MountTools failing;
    // The standard false program exits with a failure status without mounting anything.
    failing.fusefat = "false";
    // A second table with its own state folder, run2, and the failing tools. letters_ is left
    // untouched, and the teardown still checks the folder as a whole.
    DriveLetterTable other(dir_.filePath(QStringLiteral("run2")), std::make_shared<sim::LoopFuseMounter>(failing),
                           sim::SimDiskOpener());
    // This image is formatted through OnPartition with the default tools; only the table above
    // uses the failing fusefat.
    const VolumeInfo fat = FormattedVolume(QStringLiteral("dev2"), 0x0F0F0004);
    EXPECT_EQ(other.BindFreeLetter(fat.volumeName, fat.location, root), StorageError::MountFailed);
    EXPECT_FALSE(QFileInfo::exists(other.MountDirectory(u'C')));
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
}

TEST_F(SimMountsTest, LockWaitsForOpenFilesAndUnlockMountsAgain)
{
    const VolumeInfo volume = FormattedVolume(QStringLiteral("dev1"), 0x0F0F0005);
    const QString root = Bind(volume);
    const QString driveRoot = letters_.HostPath(root);
    // Starts as IoError so that a successful open is visible as OpenVolume having set the error,
    // and a failure prints the real one.
    StorageError error = StorageError::IoError;
    // "\\.\C:" is the Windows form of the volume bound to C:.
    std::unique_ptr<Volume> handle = letters_.OpenVolume(QStringLiteral("\\\\.\\C:"), &error);
    ASSERT_TRUE(handle) << ToString(error);

    {
        // An open file on the mount is what makes the three calls below answer Busy.
        QFile open(driveRoot + QStringLiteral("/open.txt"));
        ASSERT_TRUE(open.open(QIODevice::WriteOnly));
        EXPECT_EQ(handle->Lock(), StorageError::Busy);
        EXPECT_EQ(letters_.RemoveDriveLetter(root), StorageError::Busy);
        EXPECT_EQ(letters_.ReleaseVolumesOfDisk(volume.location.diskPath), StorageError::Busy);
        EXPECT_TRUE(sim::IsMountPoint(driveRoot));
        // The mount still works after being refused three times: the file written here must be
        // readable after the unlock.
        open.write("still here\n");
    }
    // Once the file is closed the lock succeeds. Locking takes the file system off, so the drive
    // root disappears and the loop device is detached while the volume is held.
    ASSERT_EQ(handle->Lock(), StorageError::None);
    EXPECT_FALSE(QFileInfo::exists(driveRoot));
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList()) << "no loop device while locked";
    // Write the volume serial while nothing is mounted.
    std::vector<uint8_t> boot(512);
    ASSERT_EQ(handle->Read(0, boot), StorageError::None);
    const uint8_t serial[] = {0x78, 0x56, 0x34, 0x12};
    // Bytes 67 to 70 of a FAT32 boot sector hold the volume serial, stored little-endian. Writing
    // 78 56 34 12 there makes minfo print 12345678.
    std::copy(std::begin(serial), std::end(serial), boot.begin() + 67);
    ASSERT_EQ(handle->Write(0, boot), StorageError::None);
    // Dismount then Unlock brings the mount back on the same drive root, which the next lines
    // check.
    ASSERT_EQ(handle->Dismount(), StorageError::None);
    ASSERT_EQ(handle->Unlock(), StorageError::None);

    ASSERT_TRUE(sim::IsMountPoint(driveRoot));
    // The file written before the lock is intact after the volume was locked, written raw and
    // mounted again.
    EXPECT_EQ(FileBytes(driveRoot + QStringLiteral("/open.txt")), QByteArray("still here\n"));
    // The volume handle is dropped before the letter is removed.
    handle.reset();
    ASSERT_EQ(letters_.RemoveDriveLetter(root), StorageError::None);
    const ToolRun info = Tool({"minfo", "-i", MtoolsImage(volume.location.diskPath), "::"});
    EXPECT_TRUE(QString::fromStdString(info.output).contains(QStringLiteral("serial number: 12345678")))
        << info.output;
    // The raw serial write did not leave the file system inconsistent.
    EXPECT_TRUE(OnPartition(volume.location.diskPath, {"fsck.fat", "-n"}).Succeeded());
}

TEST_F(SimMountsTest, LabelsAreReadBackByTheTools)
{
    const VolumeInfo fat = FormattedVolume(QStringLiteral("dev1"), 0x0F0F0006);
    const QString fatRoot = Bind(fat);
    ASSERT_TRUE(WriteFile(letters_.HostPath(fatRoot + QStringLiteral("a.txt")), "a\n"));
    // The label is set while a file exists on the volume. The drive root must be mounted again
    // afterwards, with the file still readable.
    ASSERT_EQ(SetVolumeLabel(letters_, fatRoot, QStringLiteral("Factory")), StorageError::None);
    EXPECT_TRUE(sim::IsMountPoint(letters_.HostPath(fatRoot))) << "mounted again after the label";
    EXPECT_EQ(FileBytes(letters_.HostPath(fatRoot + QStringLiteral("a.txt"))), QByteArray("a\n"));
    const ToolRun fatLabel = OnPartition(fat.location.diskPath, {"fatlabel"});
    // fatlabel prints the label as stored, in capitals: "Factory" was stored as FACTORY.
    EXPECT_EQ(fatLabel.output, "FACTORY\n");
    {
        // Busy while a file is open: the label waits for the caller to retry.
        QFile open(letters_.HostPath(fatRoot + QStringLiteral("a.txt")));
        ASSERT_TRUE(open.open(QIODevice::ReadOnly));
        // The call returns Busy instead of waiting. The QFile scope ends right after, so the
        // removal below finds nothing open.
        EXPECT_EQ(SetVolumeLabel(letters_, fatRoot, QStringLiteral("Other")), StorageError::Busy);
    }
    ASSERT_EQ(letters_.RemoveDriveLetter(fatRoot), StorageError::None);
    EXPECT_TRUE(OnPartition(fat.location.diskPath, {"fsck.fat", "-n"}).Succeeded());
    // mlabel -s only shows the label, read from the image at the partition offset after the letter
    // is gone.
    EXPECT_EQ(QString::fromStdString(Tool({"mlabel", "-s", "-i", MtoolsImage(fat.location.diskPath), "::"}).output)
                  .trimmed(),
              QStringLiteral("Volume label is FACTORY"));

    // A skip here still counts the FAT checks above, because GTEST_SKIP only ends the test at this
    // point.
    if (!ProgramExists("mkntfs") || !ProgramExists("ntfslabel"))
        GTEST_SKIP() << "no NTFS tools";
    const VolumeInfo ntfs = FormattedVolume(QStringLiteral("dev2"), 0x0F0F0007, true);
    const QString ntfsRoot = Bind(ntfs);
    // A label with a space and characters outside Latin-1 (Ü, Ω) checks that the label reaches
    // NTFS as the same Unicode text.
    const QString label = QStringLiteral("Daten \u00dcbergabe \u03a9");
    ASSERT_EQ(SetVolumeLabel(letters_, ntfsRoot, label), StorageError::None);
    EXPECT_TRUE(sim::IsMountPoint(letters_.HostPath(ntfsRoot)));
    // A label starting with '-' is refused with InvalidArgument.
    EXPECT_EQ(SetVolumeLabel(letters_, ntfsRoot, QStringLiteral("-dash")), StorageError::InvalidArgument);
    ASSERT_EQ(letters_.RemoveDriveLetter(ntfsRoot), StorageError::None);
    const ToolRun ntfsLabel = OnPartition(ntfs.location.diskPath, {"ntfslabel"});
    // ntfslabel prints the label in UTF-8; decoded and trimmed, it must equal the label given.
    EXPECT_EQ(QString::fromUtf8(QByteArray::fromStdString(ntfsLabel.output)).trimmed(), label);
}

TEST_F(SimMountsTest, FlushAndRemountPutsTheDataOnTheDisk)
{
    const VolumeInfo volume = FormattedVolume(QStringLiteral("dev1"), 0x0F0F0008);
    const QString root = Bind(volume);
    // 128 KiB of the digit '7', enough for several clusters.
    const QByteArray digits = QByteArray(131072, '7');
    ASSERT_TRUE(WriteFile(letters_.HostPath(root + QStringLiteral("test.txt")), digits));
    ASSERT_EQ(letters_.FlushAndRemount(root), StorageError::None);
    ASSERT_TRUE(sim::IsMountPoint(letters_.HostPath(root)));
    EXPECT_EQ(FileBytes(letters_.HostPath(root + QStringLiteral("test.txt"))), digits);
    // The disk itself holds it while the volume stays mounted.
    const QString copied = dir_.filePath(QStringLiteral("test.out"));
    // mcopy reads the image while the volume is still mounted, so the flush, and not an unmount,
    // is what put the file on the disk.
    ASSERT_TRUE(Tool({"mcopy", "-i", MtoolsImage(volume.location.diskPath), "::/test.txt", Utf8(copied)}).Succeeded());
    EXPECT_EQ(FileBytes(copied), digits);
    // D: was never bound, so there is nothing to flush.
    EXPECT_EQ(letters_.FlushAndRemount(QStringLiteral("D:\\")), StorageError::NotFound);
}

// The FUSE daemon writes a closed file's directory entry when the kernel tells it
// the file was released. On a plain FUSE mount that message goes out in the
// background and an unmount right after the close drops it: under load a test file
// written, closed and read back after a remount was gone. A block-device mount
// (fuseblk) makes the kernel wait for it.
TEST_F(SimMountsTest, FilesClosedRightBeforeARemountAreThereAfterIt)
{
    const VolumeInfo volume = FormattedVolume(QStringLiteral("dev1"), 0x0F0F0009);
    const QString root = Bind(volume);
    // /proc/mounts lists mount points with symbolic links resolved, so the host path is made
    // canonical before comparing.
    const QString mountPoint = QFileInfo(letters_.HostPath(root)).canonicalFilePath();
    QString fileSystemType;
    // Each /proc/mounts line is "device mountpoint type options …"; fields[1] is the mount point
    // and fields[2] the type. A later matching line overrides an earlier one.
    for (const QString& line : QString::fromUtf8(FileBytes(QStringLiteral("/proc/mounts"))).split(u'\n')) {
        const QStringList fields = line.split(u' ');
        if (fields.size() > 2 && fields[1] == mountPoint)
            fileSystemType = fields[2];
    }
    EXPECT_EQ(fileSystemType, QStringLiteral("fuseblk"));

    // Twenty rounds of write, close, remount and read. File i holds the decimal of i repeated 1000
    // times, for example 1000 bytes of "3" for file3.txt and 2000 bytes of "12" for file12.txt.
    for (int i = 0; i < 20; ++i) {
        const QString name = QStringLiteral("file%1.txt").arg(i);
        const QByteArray bytes = QByteArray::number(i).repeated(1000);
        ASSERT_TRUE(WriteFile(letters_.HostPath(root + name), bytes));
        ASSERT_EQ(letters_.FlushAndRemount(root), StorageError::None);
        EXPECT_EQ(FileBytes(letters_.HostPath(root + name)), bytes) << name.toStdString();
    }
}

TEST_F(SimMountsTest, VolumesBoundAtTheSameTimeGetTheirOwnLettersAndMounts)
{
    constexpr int kVolumes = 4;
    std::vector<VolumeInfo> volumes;
    for (int i = 0; i < kVolumes; ++i)
        volumes.push_back(FormattedVolume(QStringLiteral("dev%1").arg(i), 0x0F0F0100 + i));
    std::vector<QString> roots(kVolumes);
    // The latch releases all four threads only once each has arrived, so the four BindFreeLetter
    // calls contend for letters at the same moment.
    std::latch start(kVolumes);
    std::vector<std::thread> threads;
    for (int i = 0; i < kVolumes; ++i) {
        // i is captured by value. Each thread writes only roots[i], so the threads share no
        // element they write.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            EXPECT_EQ(letters_.BindFreeLetter(volumes[i].volumeName, volumes[i].location, roots[i]),
                      StorageError::None);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Four distinct roots mean no letter was handed out twice.
    std::set<QString> distinct(roots.begin(), roots.end());
    EXPECT_EQ(distinct.size(), size_t(kVolumes));
    for (int i = 0; i < kVolumes; ++i) {
        ASSERT_TRUE(WriteFile(letters_.HostPath(roots[i] + QStringLiteral("who.txt")), QByteArray::number(i)));
    }
    // One loop device per mounted volume.
    EXPECT_EQ(LoopDevicesUnder(dir_.path()).size(), kVolumes);
    // ReleaseAll unmounts everything. Reading who.txt from each image then shows that each letter
    // was mounted on its own volume: image i must hold the digit i.
    ASSERT_EQ(letters_.ReleaseAll(), StorageError::None);
    for (int i = 0; i < kVolumes; ++i) {
        EXPECT_EQ(Tool({"mtype", "-i", MtoolsImage(volumes[i].location.diskPath), "::/who.txt"}).output,
                  std::to_string(i));
    }
}

// Two losetup runs at once may pick the same free loop device, and the loser
// then waits 200 ms: attaches take turns on a lock file of the machine instead.
TEST_F(SimMountsTest, LoopDevicesAreAttachedOneAtATime)
{
    const QString image = NewPartitionedImage(QStringLiteral("dev"), 0x0F0F0200);
    // The lock file is created if missing, and O_CLOEXEC keeps it out of any tool this process
    // starts.
    const int fd = ::open(sim::kLoopAttachTurnLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // An exclusive flock held by the test plays the part of another process's attach in progress.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0); // another process's attach is going on

    // Atomic because the attach thread sets it while the main thread reads it.
    std::atomic<bool> attached{false};
    sim::LoopDevice loop;
    StorageError error = StorageError::IoError;
    std::thread attaching([&] {
        error = sim::LoopDevice::Attach(sim::MountTools{}, image, kPartitionStart, kDiskBytes - kPartitionStart, loop);
        attached = true;
    });
    // An attach that did not wait is done in a few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Read before the lock is released; after that the attach may finish at any moment.
    const bool attachedMeanwhile = attached;
    ::close(fd);
    // Closing the descriptor released the flock, so the waiting attach can go ahead and the join
    // returns.
    attaching.join();

    EXPECT_FALSE(attachedMeanwhile) << "attached while another attach held its turn";
    ASSERT_EQ(error, StorageError::None);
    EXPECT_EQ(LoopDevicesUnder(dir_.path()).size(), 1);
}

// losetup that fails on demand: an attach attaches and then fails (as one
// killed at its time limit after printing the node) while <folder>/fail-attach exists.
QString FaultyLosetup(const QString& folder)
{
    // The script is named losetup so that it stands in for the real one through MountTools.
    const QString path = folder + QStringLiteral("/losetup");
    // The real losetup runs first with the same arguments and its status is kept. Only an attach
    // of the first free device (-f) is turned into a failure, and only while the marker file
    // exists, so the device is already attached when the failure is reported.
    const QByteArray script = "#!/bin/sh\n"
                              "losetup \"$@\"\n"
                              "status=$?\n"
                              "if [ \"$1\" = -f ] && [ -e '" + QFile::encodeName(folder) + "/fail-attach' ]; then exit 1; fi\n"
                              "exit $status\n";
    // An empty path comes back when the script cannot be written or made executable.
    return WriteProgram(path, script) ? path : QString();
}

TEST_F(SimMountsTest, AnAttachThatFailsAfterAttachingLeavesNoLoopDevice)
{
    const QString image = NewPartitionedImage(QStringLiteral("dev1"), 0x0F0F0301);
    sim::MountTools tools;
    tools.losetup = Utf8(FaultyLosetup(dir_.path()));
    // The empty marker file switches the script's failure on.
    ASSERT_TRUE(WriteFile(dir_.filePath(QStringLiteral("fail-attach")), {}));
    sim::LoopDevice loop;
    // The attach must report IoError even though the script did attach a device.
    EXPECT_EQ(sim::LoopDevice::Attach(tools, image, kPartitionStart, kDiskBytes - kPartitionStart, loop),
              StorageError::IoError);
    EXPECT_TRUE(loop.Node().isEmpty());
    // No device over the image remains attached: the one the script attached had to be taken off
    // again by Attach.
    EXPECT_EQ(LoopDevicesAttachedUnder(dir_.path()), QStringList());
}

// A loop device that stays open past the wait (a daemon that does not end) stays
// on record with its letter, so a later release detaches it.
TEST_F(SimMountsTest, ALoopDeviceThatCannotBeDetachedIsDetachedByTheNextRelease)
{
    const VolumeInfo volume = FormattedVolume(QStringLiteral("dev1"), 0x0F0F0302);
    sim::MountTools tools;
    // Release gives up after 2 seconds, so the held device makes the removal fail quickly.
    tools.releaseLimit = std::chrono::seconds(2);
    // A table of its own with the short release limit; letters_ keeps the default tools.
    DriveLetterTable letters(dir_.filePath(QStringLiteral("run2")), std::make_shared<sim::LoopFuseMounter>(tools),
                             sim::SimDiskOpener());
    QString root;
    ASSERT_EQ(letters.BindFreeLetter(volume.volumeName, volume.location, root), StorageError::None);
    // Each entry is "node: …"; the part before the first colon is the loop node.
    const QStringList attached = LoopDevicesAttachedUnder(dir_.path());
    ASSERT_EQ(attached.size(), 1);

    // Holding the loop node open is what keeps the detach from completing within the release
    // limit.
    const int holder = ::open(Utf8(attached[0].section(u':', 0, 0)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    // The removal fails with IoError, yet the file system is already off and the drive root folder
    // is gone.
    EXPECT_EQ(letters.RemoveDriveLetter(root), StorageError::IoError);
    EXPECT_EQ(MountsUnder(dir_.path()), QStringList()) << "the file system is off";
    EXPECT_FALSE(QFileInfo::exists(letters.MountDirectory(u'C')));
    // The same loop device stays attached.
    EXPECT_EQ(LoopDevicesAttachedUnder(dir_.path()), attached);
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(letters.Bindings(bindings), StorageError::None);
    ASSERT_EQ(bindings.size(), 1u);
    // The binding stays on record, unmounted, with the loop node it still owns, so the later
    // ReleaseAll knows what to detach.
    EXPECT_FALSE(bindings[0].mounted);
    EXPECT_TRUE(attached[0].startsWith(bindings[0].mount.blockNode + u':')) << "on record";

    ::close(holder);
    // With the holder closed, ReleaseAll detaches the recorded device and drops the binding.
    EXPECT_EQ(letters.ReleaseAll(), StorageError::None);
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
    ASSERT_EQ(letters.Bindings(bindings), StorageError::None);
    EXPECT_TRUE(bindings.empty());
}

// losetup whose detach does what `losetup -d` does (opens the device, clears it,
// closes it), announcing itself with <folder>/detach-holds once it has the
// device open and clearing once it is the device's only user: the pause a busy
// machine may put between the open and the clear.
QString LosetupPausingInTheDetach(const QString& folder)
{
    // Single quotes so the shell passes a folder with spaces as one word.
    const QByteArray quoted = "'" + QFile::encodeName(folder) + "'";
    const QByteArray clear = "use strict;\n"
                             "my ($node, $folder) = @ARGV;\n"
                             "open(my $device, '<', $node) or die \"$node: $!\\n\";\n"
                             "open(my $holds, '>', \"$folder/detach-holds\") or die \"$!\\n\";\n"
                             "close($holds);\n"
                             "sub others {\n"
                             "    for my $fd (glob '/proc/[0-9]*/fd/*') {\n"
                             "        next if index($fd, \"/proc/$$/\") == 0;\n"
                             "        my $target = readlink $fd;\n"
                             "        return 1 if defined $target && $target eq $node;\n"
                             "    }\n"
                             "    return 0;\n"
                             "}\n"
                             "select(undef, undef, undef, 0.01) while others();\n"
                             "ioctl($device, 0x4C01, 0) or die \"clear $node: $!\\n\"; # LOOP_CLR_FD\n";
    // Only "-d <node>" is diverted to the Perl script; every other call runs the real losetup with
    // the same arguments.
    const QByteArray losetup = "#!/bin/sh\n"
                               "if [ \"$1\" = -d ]; then exec perl " + quoted + "/clear.pl \"$2\" " + quoted + "; fi\n"
                               "exec losetup \"$@\"\n";
    const QString path = folder + QStringLiteral("/losetup");
    // clear.pl needs no execute bit because it is run through perl; only the wrapper is made
    // executable.
    return WriteFile(folder + QStringLiteral("/clear.pl"), clear) && WriteProgram(path, losetup) ? path : QString();
}

// A volume's daemon writes its last sectors (FAT's clean mark) through the loop
// device and closes it after the unmount has returned. Only the device's last
// close writes back what it holds, so when another user (`losetup -a` opens
// every loop device) has it open then, the sectors wait in the device until
// that user closes. They must still reach the disk when that close comes while
// the detach has the device open.
TEST_F(SimMountsTest, WhatTheLastWriterLeftInTheDeviceReachesTheDiskAtTheDetach)
{
    const QString image = NewPartitionedImage(QStringLiteral("dev1"), 0x0F0F0303);
    const QString folder = dir_.filePath(QStringLiteral("tools"));
    ASSERT_TRUE(QDir().mkpath(folder));
    sim::MountTools tools;
    tools.losetup = Utf8(LosetupPausingInTheDetach(folder));
    ASSERT_FALSE(tools.losetup.empty());
    sim::LoopDevice loop;
    ASSERT_EQ(sim::LoopDevice::Attach(tools, image, kPartitionStart, kDiskBytes - kPartitionStart, loop),
              StorageError::None);
    // The node is taken out of the LoopDevice and detached below through DetachLoopDevice with the
    // pausing losetup.
    const QString node = loop.Release();
    const QByteArray nodePath = QFile::encodeName(node);

    // A read-only opener standing in for `losetup -a`, so that the writer's close below is not the
    // device's last close.
    const int otherUser = ::open(nodePath.constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(otherUser, 0) << std::strerror(errno);
    const QByteArray mark = RandomBytes(512);
    const int writer = ::open(nodePath.constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    // Offset 4096 on the device is kPartitionStart + 4096 in the image, where the mark is looked
    // for at the end.
    ASSERT_EQ(::pwrite(writer, mark.constData(), size_t(mark.size()), 4096), mark.size());
    ::close(writer);

    // detachEnded lets the wait below stop even if the detach returns before either sign appears,
    // so the test cannot hang.
    std::atomic<bool> detachEnded = false;
    StorageError detached = StorageError::IoError;
    std::thread detach([&] {
        detached = sim::DetachLoopDevice(tools, node, image, kPartitionStart);
        detachEnded = true;
    });
    // The other user closes once the detach has the device open, or has marked
    // it to go at its last close.
    const QString markedFlag = QStringLiteral("/sys/block/%1/loop/autoclear").arg(node.section(u'/', -1));
    const auto detachBegun = [&] {
        // Either sign means the detach has begun: the script has the device open, or the detach
        // chose autoclear instead.
        return QFileInfo::exists(folder + QStringLiteral("/detach-holds")) || FileBytes(markedFlag).startsWith('1');
    };
    while (!detachBegun() && !detachEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(otherUser);
    detach.join();

    EXPECT_EQ(detached, StorageError::None);
    EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
    QFile disk(image);
    ASSERT_TRUE(disk.open(QIODevice::ReadOnly));
    ASSERT_TRUE(disk.seek(qint64(kPartitionStart) + 4096));
    // The mark has to be in the image file itself after the detach, at the partition offset plus
    // 4096.
    EXPECT_TRUE(disk.read(mark.size()) == mark) << "the sectors written last are not on the disk";
}

// A loop device over a block node (a real disk) writes into the node's cache,
// which reaches the medium only at the node's last close. Another user of the
// node (the program's own handle on the disk) must not keep it from the medium
// once the detach has returned.
TEST_F(SimMountsTest, ADetachOverABlockNodePutsWhatWasWrittenOnTheMedium)
{
    const QString image = NewPartitionedImage(QStringLiteral("dev1"), 0x0F0F0304);
    sim::LoopDevice disk; // the real disk's node
    // A loop over the whole image, offset 0 and the full size, stands for the real disk's block
    // node.
    ASSERT_EQ(sim::LoopDevice::Attach(sim::MountTools{}, image, 0, kDiskBytes, disk), StorageError::None);
    sim::LoopDevice partition;
    // The partition device is backed by the disk's node, not the image, so its writes go through
    // that node's cache.
    ASSERT_EQ(sim::LoopDevice::Attach(sim::MountTools{}, disk.Node(), kPartitionStart, kDiskBytes - kPartitionStart,
                                      partition),
              StorageError::None);
    // Holding the disk node open means the partition device's close is not the disk node's last
    // close.
    const int diskUser = ::open(QFile::encodeName(disk.Node()).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(diskUser, 0) << std::strerror(errno);
    const QByteArray written = RandomBytes(4096);
    const int writer = ::open(QFile::encodeName(partition.Node()).constData(), O_RDWR | O_CLOEXEC);
    // The result is only checked after the detach and after diskUser is closed, so a failed write
    // does not end the test with the disk node held open.
    const bool wrote = writer >= 0 && ::pwrite(writer, written.constData(), size_t(written.size()), 8192) == written.size();
    if (writer >= 0)
        ::close(writer);

    // The detach is given the disk node as the backing and the partition offset. The bytes must
    // reach the image although diskUser still has the disk node open.
    const StorageError detached = sim::DetachLoopDevice(sim::MountTools{}, partition.Release(), disk.Node(), kPartitionStart);
    // Read from the image file before diskUser is closed; it must already hold what went through
    // the partition.
    const QByteArray onTheMedium = FileBytes(image, qint64(kPartitionStart) + 8192, written.size());
    ::close(diskUser);
    ASSERT_TRUE(wrote) << std::strerror(errno);
    EXPECT_EQ(detached, StorageError::None);
    EXPECT_TRUE(onTheMedium == written) << "what was written through the partition is not on the medium";
}

} // namespace
