/*
 * Exercises the Linux block-disk layer against real kernel objects. It parses mount-table text,
 * matches mounts to a disk node, and then opens a device node as a Disk. Plain files and missing
 * paths are refused with different errors. A partition-scanning loop device over a sparse image
 * serves as a real block device for geometry, partitioning, read-only switching and writes.
 * ScannedLoop owns that loop device for one scope, and the image is inspected with sfdisk and raw
 * reads only after the device is detached, so the checks see what reached the backing file.
 */
#include "platform/linux/block_disks.h"

#include "../disk_test_support.h"

#include <QRegularExpression>

#include <chrono>
#include <thread>

using namespace zelpro::platform;
using namespace zelpro::platform::linux_os;
using namespace zelpro::platform::testing_support;

namespace {

// Each line gives device, mount point, type and options, and the two trailing number fields are
// dropped. Octal escapes become the bytes they encode (\040 space, \011 tab, \134 backslash).
// Lines with fewer than four fields, and empty lines, are skipped, so six lines yield four
// entries.
TEST(MountTable, LinesAreSplitAndEscapesDecoded)
{
    const QByteArray text = "proc /proc proc rw,nosuid 0 0\n"
                            "/dev/sdb1 /media/op/USB\\040DISK vfat rw,uid=1000 0 0\n"
                            "/dev/loop3 /run/zp/drives/E fuse.fusefat rw,nosuid 0 0\n"
                            "tab\\011name /a\\134b ntfs3 ro 0 0\n"
                            "short line\n"
                            "\n";
    const std::vector<MountEntry> expected = {
        {"proc", "/proc", "proc", "rw,nosuid"},
        {"/dev/sdb1", "/media/op/USB DISK", "vfat", "rw,uid=1000"},
        {"/dev/loop3", "/run/zp/drives/E", "fuse.fusefat", "rw,nosuid"},
        {"tab\tname", "/a\\b", "ntfs3", "ro"},
    };
    EXPECT_EQ(ParseMountTable(text), expected);
}

TEST(MountTable, MountsOfADiskAreItsOwnNodeAndPartitions)
{
    struct Case {
        const char* node;
        const char* disk;
        bool ofDisk;
    };
    // A node belongs to the disk when it equals the disk or adds a partition number. After a name
    // ending in a letter that is digits right away; after a name ending in a digit it is "p" plus
    // at least one digit. So sdba1, mmcblk01, mmcblk0p and loop31 are rejected.
    const Case cases[] = {
        {"/dev/sdb", "/dev/sdb", true},        {"/dev/sdb1", "/dev/sdb", true},
        {"/dev/sdb15", "/dev/sdb", true},      {"/dev/sdba1", "/dev/sdb", false},
        {"/dev/sd", "/dev/sdb", false},        {"/dev/mmcblk0p1", "/dev/mmcblk0", true},
        {"/dev/mmcblk01", "/dev/mmcblk0", false}, {"/dev/mmcblk0p", "/dev/mmcblk0", false},
        {"/dev/loop3p1", "/dev/loop3", true},  {"/dev/loop31", "/dev/loop3", false},
        {"proc", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsNodeOfDisk(QString::fromLatin1(c.node), QString::fromLatin1(c.disk)), c.ofDisk) << c.node;

    const std::vector<MountEntry> mounts = ParseMountTable("/dev/sdb1 /media/a vfat rw 0 0\n"
                                                          "/dev/sdc1 /media/b vfat rw 0 0\n"
                                                          "/dev/sdb2 /media/c ntfs rw 0 0\n");
    // The result keeps the table's order and drops sdc1, which is why the indexes below are fixed.
    const std::vector<MountEntry> found = MountsOfDisk(mounts, QStringLiteral("/dev/sdb"));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].mountPoint, QStringLiteral("/media/a"));
    EXPECT_EQ(found[1].mountPoint, QStringLiteral("/media/c"));
}

TEST(BlockDisk, ARegularFileIsNotABlockDevice)
{
    QTemporaryDir dir(TempTemplate());
    const QString image = dir.filePath(QStringLiteral("disk.img"));
    ASSERT_TRUE(MakeSparseImage(image, 1 << 20));
    StorageError error = StorageError::None;
    // An existing regular file is reported as InvalidArgument, a missing path as NotFound, so
    // callers can tell the two apart.
    EXPECT_FALSE(OpenBlockDisk(image, &error));
    EXPECT_EQ(error, StorageError::InvalidArgument);
    EXPECT_FALSE(OpenBlockDisk(dir.filePath(QStringLiteral("none")), &error));
    EXPECT_EQ(error, StorageError::NotFound);
}

// A loop device with partition scanning over an image: a real block device.
class ScannedLoop {
public:
    explicit ScannedLoop(const QString& image)
    {
        // -P asks the kernel to scan partitions and --show prints the allocated node. On failure
        // node_ stays empty, and the test asserts on that.
        const ToolRun run = Tool({"losetup", "-f", "--show", "-P", Utf8(image)});
        if (run.Succeeded())
            node_ = QString::fromStdString(run.output).trimmed();
    }
    ~ScannedLoop()
    {
        if (node_.isEmpty())
            return;
        Tool({"losetup", "-d", Utf8(node_)});
        // While udev still probes the partitions the kernel only marks the device
        // for detaching; wait for it to let go of the image.
        const QString backingFile =
            QStringLiteral("/sys/block/%1/loop/backing_file").arg(QFileInfo(node_).fileName());
        // Polls at most 100 times at 50 ms, about five seconds, then gives up without reporting.
        for (int wait = 0; wait < 100 && QFileInfo::exists(backingFile); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const QString& Node() const { return node_; }

private:
    QString node_;
};

TEST(BlockDisk, PartitionsALoopDeviceAndTheKernelTakesItUp)
{
    // Skips where loop devices and the needed tools cannot be used on this host.
    const QString missing = MissingForMounts();
    if (!missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    QTemporaryDir dir(TempTemplate());
    const QString image = dir.filePath(QStringLiteral("disk.img"));
    // 32 MiB is 65536 sectors of 512 bytes, so a partition starting at sector 63 takes 65536 - 63
    // = 65473 sectors, the size matched in the dump below.
    constexpr uint64_t kDiskBytes = 32ull << 20;
    ASSERT_TRUE(MakeSparseImage(image, kDiskBytes));
    {
        ScannedLoop loop(image);
        ASSERT_FALSE(loop.Node().isEmpty());
        StorageError error = StorageError::IoError;
        std::unique_ptr<Disk> disk = OpenBlockDisk(loop.Node(), &error);
        ASSERT_TRUE(disk) << ToString(error);

        DiskGeometry geometry;
        ASSERT_EQ(disk->GetGeometry(geometry), StorageError::None);
        EXPECT_EQ(geometry.diskBytes, kDiskBytes);
        EXPECT_EQ(geometry.bytesPerSector, 512u);

        // UpdateProperties is BLKRRPART, which a partition-scanning loop device accepts.
        ASSERT_EQ(PartitionLikeTheStep(*disk, 0x600DD15C), StorageError::None);
        // Read back from the loop node itself, the label id passed to PartitionLikeTheStep shows
        // the new table reached the device.
        const ToolRun onNode = Tool({"sfdisk", "-d", Utf8(loop.Node())});
        EXPECT_TRUE(QString::fromStdString(onNode.output).contains(QStringLiteral("label-id: 0x600dd15c")))
            << onNode.output;

        // Starts true so that a call which leaves it untouched fails the check.
        bool readOnly = true;
        ASSERT_EQ(disk->GetReadOnly(readOnly), StorageError::None);
        EXPECT_FALSE(readOnly);
        ASSERT_EQ(disk->SetReadOnly(true), StorageError::None);
        const std::vector<uint8_t> sector(512, 0x42);
        // The same write fails while read-only and succeeds after switching back, so the switch
        // takes effect on the open disk without reopening it.
        EXPECT_EQ(disk->Write(512, sector), StorageError::ReadOnly);
        ASSERT_EQ(disk->SetReadOnly(false), StorageError::None);
        EXPECT_EQ(disk->Write(512, sector), StorageError::None);
        EXPECT_EQ(disk->Flush(), StorageError::None);
    }
    // Runs after the scope has closed, so the loop device is detached and the image file alone
    // holds the table.
    const ToolRun dump = Tool({"sfdisk", "-d", Utf8(image)});
    EXPECT_TRUE(QString::fromStdString(dump.output).contains(QStringLiteral("label-id: 0x600dd15c"))) << dump.output;
    static const QRegularExpression entry(QStringLiteral("start=\\s*63, size=\\s*65473, type=7, bootable"));
    EXPECT_TRUE(QString::fromStdString(dump.output).contains(entry)) << dump.output;
    // The 0x42 sector written at byte 512 through the block device is on the image.
    EXPECT_EQ(FileBytes(image, 512, 512), QByteArray(512, 0x42));
    // No loop device may remain over the folder; the destructor's wait is what lets this hold
    // right after the scope.
    EXPECT_EQ(LoopDevicesUnder(dir.path()), QStringList());
    CleanUpUnder(dir.path());
}

} // namespace
