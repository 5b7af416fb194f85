// Volumes, their names and raw handles, file system recognition and labels on
// simulated disks. The letter table runs with a mounter that mounts nothing, so
// these tests need no root; sim_mounts_test.cpp does the same with real mounts.

#include "platform/fat_boot_sector.h"
#include "platform/sim/sim_disks.h"
#include "platform/volume_label.h"

#include "../disk_test_support.h"

#include <QRegularExpression>

#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zelpro::platform;
using namespace zelpro::platform::testing_support;

namespace {

// Every simulated disk is 64 MiB, which is 131072 sectors of 512 bytes.
constexpr uint64_t kDiskBytes = 64ull << 20;
// The mtools image suffix "@@offset" makes mtools read the image from byte 32256, which is 63
// sectors of 512 bytes. MtoolsImage appends it so that mtools sees the partition, not the whole
// disk.
const QString kVolumeOffsetArg = QStringLiteral("@@32256");

// mkfs.fat straight into the image at the step's partition, as the format step
// would leave it; `fatBits` 12, 16 or 32.
ToolRun MakeFatInPartition(const QString& imagePath, uint64_t diskBytes, int fatBits)
{
    // mkfs.fat takes its size in 1 KiB blocks, so integer division drops any partial block at the
    // end. "--offset 63" starts the file system at sector 63, and "-h 63" records 63 hidden
    // sectors in the boot sector. ListVolumes and GetPartitionInfo are later expected to report
    // the same value.
    const uint64_t blocks = (diskBytes - kPartitionStart) / 1024;
    return Tool({"mkfs.fat", "-F", std::to_string(fatBits), "--offset", "63", "-h", "63", Utf8(imagePath),
                 std::to_string(blocks)});
}

std::string MtoolsImage(const QString& imagePath)
{
    return Utf8(imagePath + kVolumeOffsetArg);
}

// A copy of the partition's bytes as a file of its own, for fsck.fat (which
// takes no offset) without a loop device.
QString ExtractPartition(const QString& imagePath, const QString& outPath)
{
    // If the output cannot be opened, the empty string is returned. The fsck.fat call that follows
    // then gets no usable path and fails.
    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly))
        return {};
    // Everything from kPartitionStart to the end of the image is copied, so the partition's file
    // system starts at byte 0 of the new file.
    out.write(FileBytes(imagePath, qint64(kPartitionStart)));
    return outPath;
}

class VolumeTest : public ::testing::Test {
protected:
    // Each test starts with one disk at "dev1/disk.img" that already holds the partition layout
    // the step writes. Its disk signature is 0x51A7E001, and the volume name tests derive their
    // expected names from it.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        imagePath_ = dir_.filePath(QStringLiteral("dev1/disk.img"));
        ASSERT_TRUE(MakeSparseImage(imagePath_, kDiskBytes));
        StorageError error = StorageError::None;
        std::unique_ptr<Disk> disk = sim::OpenSimDisk(imagePath_, &error);
        ASSERT_TRUE(disk);
        ASSERT_EQ(PartitionLikeTheStep(*disk, 0x51A7E001), StorageError::None);
    }

    // Goes through the listing path on this single image. OnlyVolumeOf is expected to find exactly
    // one volume there.
    VolumeInfo Volume() { return OnlyVolumeOf(imagePath_, sim::SimDiskOpener()); }

    // Binds the disk's volume to the first free letter; returns the root.
    QString BindVolume()
    {
        const VolumeInfo volume = Volume();
        QString root;
        EXPECT_EQ(letters_.BindFreeLetter(volume.volumeName, volume.location, root), StorageError::None);
        return root;
    }

    std::unique_ptr<zelpro::platform::Volume> OpenRoot(const QString& root)
    {
        // Starts as IoError rather than None, so a call that never sets the error still fails the
        // expectation.
        StorageError error = StorageError::IoError;
        // Builds the device path "\\.\C:" from the root "C:\". The volume-opening test shows that
        // this exact form is the only one OpenVolume accepts.
        auto volume = letters_.OpenVolume(QStringLiteral("\\\\.\\") + root.left(2), &error);
        EXPECT_EQ(error, StorageError::None);
        return volume;
    }

    // Declaration order matters: letters_ is built from dir_'s path and from mounter_, so both
    // must be declared before it.
    QTemporaryDir dir_{TempTemplate()};
    QString imagePath_;
    std::shared_ptr<FakeMounter> mounter_ = std::make_shared<FakeMounter>();
    DriveLetterTable letters_{dir_.filePath(QStringLiteral("run")), mounter_, sim::SimDiskOpener()};
};

TEST(VolumeName, IsAGuidPathFromSignatureDiskAndOffset)
{
    // Per the regular expression, the signature fills the first GUID group and the byte offset
    // fills the last twelve hex digits. For example, 0x7E00 becomes 000000007e00. The two middle
    // groups come from the device string.
    const QString name = MakeVolumeName(0x51A7E001, 0x7E00, QStringLiteral("dev1"));
    static const QRegularExpression form(
        QStringLiteral("^\\\\\\\\\\?\\\\Volume\\{51a7e001-[0-9a-f]{4}-[0-9a-f]{4}-0000-000000007e00\\}\\\\$"));
    EXPECT_TRUE(form.match(name).hasMatch()) << name.toStdString();
    // The name is deterministic, and changing any one of signature, offset or device gives a
    // different name.
    EXPECT_EQ(name, MakeVolumeName(0x51A7E001, 0x7E00, QStringLiteral("dev1")));
    EXPECT_NE(name, MakeVolumeName(0x51A7E002, 0x7E00, QStringLiteral("dev1")));
    EXPECT_NE(name, MakeVolumeName(0x51A7E001, 0x8000, QStringLiteral("dev1")));
    EXPECT_NE(name, MakeVolumeName(0x51A7E001, 0x7E00, QStringLiteral("dev2")));
}

TEST_F(VolumeTest, ListingGivesOneVolumePerRecognisedPartition)
{
    // Disk 2: FAT32 in slot 3 and an extended partition in slot 1.
    const QString second = dir_.filePath(QStringLiteral("dev2/disk.img"));
    ASSERT_TRUE(MakeSparseImage(second, kDiskBytes));
    {
        std::unique_ptr<Disk> disk = sim::OpenSimDisk(second, nullptr);
        ASSERT_TRUE(disk);
        DriveLayout layout;
        layout.signature = 0x22;
        // Slot 0 holds an extended partition (type 0x05) and slot 2 holds a FAT32 LBA partition
        // (type 0x0C). Only the FAT32 one is expected to yield a volume, numbered 3 after its
        // slot. In each entry, 2048 and 32768 are the start in 512-byte sectors: 1 MiB and 16 MiB.
        layout.partitions[0] = {1 << 20, 8 << 20, 0x05, false, 2048};
        layout.partitions[2] = {16 << 20, 16 << 20, 0x0C, false, 32768};
        ASSERT_EQ(disk->SetDriveLayout(layout), StorageError::None);
    }
    // The third disk has no partition table, the fourth descriptor names a file that does not
    // exist, and the fifth is flagged as a CD-ROM. Of the five descriptors, only the first, second
    // and fifth produce volumes.
    const QString blank = dir_.filePath(QStringLiteral("dev3/disk.img"));
    ASSERT_TRUE(MakeSparseImage(blank, kDiskBytes));
    const QString cdrom = dir_.filePath(QStringLiteral("dev4/cdrom.img"));
    ASSERT_TRUE(MakeSparseImage(cdrom, 1 << 20));

    const std::vector<DiskDescriptor> disks = {
        DescriptorOf(imagePath_, 4), DescriptorOf(second, 7), DescriptorOf(blank, 8),
        DescriptorOf(dir_.filePath(QStringLiteral("gone.img")), 9), DescriptorOf(cdrom, 2, true)};
    // The binding is keyed by the volume name built from the second disk's signature and FAT32
    // offset. The listing is expected to match it and report the drive root "G:\".
    const std::vector<LetterBinding> bindings = {
        {u'G', MakeVolumeName(0x22, 16 << 20, second), {}, true, {}, {}}};
    const std::vector<VolumeInfo> volumes = ListVolumes(disks, sim::SimDiskOpener(), bindings);
    ASSERT_EQ(volumes.size(), 3u);

    EXPECT_EQ(volumes[0].deviceNumber, 4u);
    EXPECT_EQ(volumes[0].partitionNumber, 1);
    EXPECT_EQ(volumes[0].partitionType, 7);
    EXPECT_EQ(volumes[0].hiddenSectors, 63u);
    // The first disk's volume starts at 0x7E00 and spans the rest of the 64 MiB image.
    EXPECT_EQ(volumes[0].location, (VolumeLocation{imagePath_, 0x51A7E001, 0x7E00, kDiskBytes - 0x7E00, false}));
    EXPECT_EQ(volumes[0].volumeName, MakeVolumeName(0x51A7E001, 0x7E00, imagePath_));
    EXPECT_TRUE(volumes[0].driveRoot.isEmpty());
    EXPECT_FALSE(volumes[0].onCdrom);

    EXPECT_EQ(volumes[1].deviceNumber, 7u);
    EXPECT_EQ(volumes[1].partitionNumber, 3);
    EXPECT_EQ(volumes[1].partitionType, 0x0C);
    EXPECT_EQ(volumes[1].driveRoot, QStringLiteral("G:\\"));
    EXPECT_EQ(volumes[1].bus, StorageBus::Usb);

    EXPECT_TRUE(volumes[2].onCdrom);
    EXPECT_EQ(volumes[2].deviceNumber, 2u);
    EXPECT_EQ(volumes[2].partitionNumber, 0);
    // A CD-ROM image is treated as one volume covering the whole device. It has offset 0,
    // signature 0 and partition number 0.
    EXPECT_EQ(volumes[2].location, (VolumeLocation{cdrom, 0, 0, 1 << 20, true}));
}

TEST_F(VolumeTest, FileSystemsAreRecognisedFromWhatTheToolsWrite)
{
    struct Case {
        int fatBits;
        FatLayout::Type type;
        uint64_t diskBytes;
    };
    // FAT12 needs a small disk, so mkfs.fat picks FAT12 for the 4 MiB image. The FAT16 and FAT32
    // cases use the full 64 MiB.
    const Case cases[] = {
        {12, FatLayout::Type::Fat12, 4ull << 20},
        {16, FatLayout::Type::Fat16, 64ull << 20},
        {32, FatLayout::Type::Fat32, 64ull << 20},
    };
    for (const Case& c : cases) {
        const QString image = dir_.filePath(QStringLiteral("fat%1.img").arg(c.fatBits));
        ASSERT_TRUE(MakeSparseImage(image, c.diskBytes));
        const ToolRun made = MakeFatInPartition(image, c.diskBytes, c.fatBits);
        ASSERT_TRUE(made.Succeeded()) << made.output;
        // Only the first sector of the partition is read. That is the boot sector that
        // DetectFileSystem and ParseFatBootSector examine.
        const QByteArray sector = FileBytes(image, qint64(kPartitionStart), 512);
        // Views the QByteArray as unsigned bytes without copying, because the parsers take a span
        // of uint8_t.
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(sector.constData()), size_t(sector.size()));
        EXPECT_EQ(DetectFileSystem(bytes), FileSystemKind::Fat) << c.fatBits;
        const std::optional<FatLayout> layout = ParseFatBootSector(bytes);
        ASSERT_TRUE(layout) << c.fatBits;
        EXPECT_EQ(layout->type, c.type) << c.fatBits;
        // minfo reads the same parameters.
        const ToolRun info = Tool({"minfo", "-i", MtoolsImage(image), "::"});
        ASSERT_TRUE(info.Succeeded()) << info.output;
        const QString text = QString::fromStdString(info.output);
        // Checks the parsed reserved-sector and cluster-size fields against minfo's text output,
        // and checks that minfo also reports the 63 hidden sectors written by "-h 63".
        EXPECT_TRUE(text.contains(QStringLiteral("reserved (boot) sectors: %1\n").arg(layout->reservedSectors))) << info.output;
        EXPECT_TRUE(text.contains(QStringLiteral("cluster size: %1 sectors").arg(layout->sectorsPerCluster))) << info.output;
        EXPECT_TRUE(text.contains(QStringLiteral("hidden sectors: 63\n"))) << info.output;
    }

    const QString ntfs = dir_.filePath(QStringLiteral("ntfs.img"));
    ASSERT_TRUE(MakeSparseImage(ntfs, 16ull << 20));
    // mkntfs writes to the whole image at offset 0, with no partition table. "-F" lets it format a
    // regular file, "-Q" does a quick format and "-q" keeps it quiet.
    const ToolRun made = Tool({"mkntfs", "-Q", "-F", "-q", Utf8(ntfs)});
    ASSERT_TRUE(made.Succeeded()) << made.output;
    const QByteArray ntfsSector = FileBytes(ntfs, 0, 512);
    EXPECT_EQ(DetectFileSystem(std::span(reinterpret_cast<const uint8_t*>(ntfsSector.constData()), 512)),
              FileSystemKind::Ntfs);

    // A FAT32 name without sane parameters (zero sector size) is nothing to mount.
    std::vector<uint8_t> broken(512, 0);
    // This builds a sector that looks like FAT32 but is not. It has the 0xEB jump opcode, "FAT32
    // " in the FAT32 file-system-type field at byte 82, and the 0x55AA signature at bytes 510 and
    // 511. The bytes-per-sector field is left at zero, so DetectFileSystem must report Raw.
    broken[0] = 0xEB;
    std::copy_n("FAT32   ", 8, broken.begin() + 82);
    broken[510] = 0x55;
    broken[511] = 0xAA;
    EXPECT_EQ(DetectFileSystem(broken), FileSystemKind::Raw);
    // An all-zero sector is also reported as Raw.
    EXPECT_EQ(DetectFileSystem(std::vector<uint8_t>(512, 0)), FileSystemKind::Raw);
}

TEST_F(VolumeTest, HandleReadsAndWritesInsideThePartitionUnderItsLock)
{
    ASSERT_TRUE(MakeFatInPartition(imagePath_, kDiskBytes, 32).Succeeded());
    const QString root = BindVolume();
    ASSERT_EQ(root, QStringLiteral("C:\\"));
    // Binding a formatted volume mounts it right away. FakeMounter records the kind it was asked
    // to mount and leaves a "mounted" marker in the letter's mount directory.
    EXPECT_EQ(mounter_->lastKind, FileSystemKind::Fat);
    const QString mountDir = letters_.MountDirectory(u'C');
    EXPECT_TRUE(QFileInfo::exists(mountDir + QStringLiteral("/mounted")));

    std::unique_ptr<zelpro::platform::Volume> volume = OpenRoot(root);
    ASSERT_TRUE(volume);
    VolumePartitionInfo info;
    ASSERT_EQ(volume->GetPartitionInfo(info), StorageError::None);
    EXPECT_EQ(info.startingOffset, kPartitionStart);
    EXPECT_EQ(info.length, kDiskBytes - kPartitionStart);
    EXPECT_EQ(info.hiddenSectors, 63u);
    EXPECT_EQ(info.type, 7);
    EXPECT_EQ(info.partitionNumber, 1);
    DiskGeometry geometry;
    ASSERT_EQ(volume->GetGeometry(geometry), StorageError::None);
    EXPECT_EQ(geometry.diskBytes, kDiskBytes);

    std::vector<uint8_t> sector(512, 0);
    ASSERT_EQ(volume->Read(0, sector), StorageError::None);
    // Volume offset 0 maps to image offset 0x7E00, where the partition starts.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(sector.data()), 512), FileBytes(imagePath_, 0x7E00, 512));
    // A read starting at the partition length is past the end. A read at offset 100 is not aligned
    // to a sector. Both are refused.
    EXPECT_EQ(volume->Read(info.length, sector), StorageError::InvalidArgument);
    EXPECT_EQ(volume->Read(100, sector), StorageError::InvalidArgument);

    const std::vector<uint8_t> pattern(512, 0xA5);
    // Before Lock, writing, dismounting and unlocking are all refused with NotLocked.
    EXPECT_EQ(volume->Write(2 * 512, pattern), StorageError::NotLocked);
    EXPECT_EQ(volume->Dismount(), StorageError::NotLocked);
    EXPECT_EQ(volume->Unlock(), StorageError::NotLocked);

    ASSERT_EQ(volume->Lock(), StorageError::None);
    // Taking the lock unmounts the file system, so the mount directory disappears.
    EXPECT_FALSE(QFileInfo::exists(mountDir)) << "no drive root while locked";
    EXPECT_EQ(volume->Dismount(), StorageError::None);
    std::unique_ptr<zelpro::platform::Volume> other = OpenRoot(root);
    ASSERT_TRUE(other);
    // While the first handle holds the lock, a second handle cannot lock and the letter cannot be
    // removed. FlushAndRemount finds nothing mounted.
    EXPECT_EQ(other->Lock(), StorageError::Busy);
    EXPECT_EQ(letters_.RemoveDriveLetter(root), StorageError::Busy);
    EXPECT_EQ(letters_.FlushAndRemount(root), StorageError::NotFound); // nothing mounted while locked

    ASSERT_EQ(volume->Write(2 * 512, pattern), StorageError::None); // sector 2 is unused by FAT32
    // Volume offset 1024, which is sector 2, lands at image offset 0x7E00 + 1024.
    EXPECT_EQ(FileBytes(imagePath_, 0x7E00 + 1024, 512), QByteArray(512, char(0xA5)));
    // The last full sector of the partition can be written. A write starting at the length cannot.
    EXPECT_EQ(volume->Write(info.length - 512, std::span(pattern)), StorageError::None);
    EXPECT_EQ(volume->Write(info.length, pattern), StorageError::InvalidArgument);

    ASSERT_EQ(volume->Unlock(), StorageError::None);
    // Unlock mounts the file system again, after which a second handle can take the lock.
    EXPECT_TRUE(QFileInfo::exists(mountDir + QStringLiteral("/mounted"))) << "mounted again";
    EXPECT_EQ(other->Lock(), StorageError::None);
    // Destroying a locked handle has the same effect as Unlock.
    other.reset(); // closing the handle unlocks and mounts again
    EXPECT_TRUE(QFileInfo::exists(mountDir + QStringLiteral("/mounted")));
}

// A child forked now holds a copy of every descriptor of this process, a volume
// handle's lock among them, until Release: as a child that another thread is
// starting does until it reaches exec.
class ForkedHolder {
public:
    // The pipe is only a release signal. The child blocks reading it until the parent closes the
    // write end. O_CLOEXEC only matters on exec, and the child never calls exec, so the child
    // still inherits every open descriptor.
    ForkedHolder()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[1]);
            char byte;
            // read returns 0 at end-of-file once the parent closes release_. It is retried only
            // when interrupted by a signal.
            while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ends[0]);
        // If fork failed, pid_ is -1 and Started() reports false. The write end is still kept, so
        // Release closes it.
        release_ = ends[1];
    }
    ~ForkedHolder() { Release(); }
    ForkedHolder(const ForkedHolder&) = delete;
    ForkedHolder& operator=(const ForkedHolder&) = delete;

    bool Started() const { return pid_ > 0; }

    // Lets the child end and waits for it.
    void Release()
    {
        // Release can be called more than once. The destructor calls it again after an explicit
        // call, and it then does nothing, because both fields are reset to -1.
        if (release_ >= 0)
            ::close(release_);
        release_ = -1;
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

TEST_F(VolumeTest, UnlockMountsAgainWhileAChildStillHoldsACopyOfTheLock)
{
    ASSERT_TRUE(MakeFatInPartition(imagePath_, kDiskBytes, 32).Succeeded());
    const QString root = BindVolume();
    const QString marker = letters_.MountDirectory(u'C') + QStringLiteral("/mounted");
    std::unique_ptr<zelpro::platform::Volume> volume = OpenRoot(root);
    ASSERT_TRUE(volume);
    ASSERT_EQ(volume->Lock(), StorageError::None);
    ASSERT_FALSE(QFileInfo::exists(marker));

    // The fork happens while the handle holds its lock, so the child's inherited descriptor shares
    // the lock. The descriptor copies share one open file description, and a flock lock belongs to
    // that description.
    ForkedHolder holder;
    ASSERT_TRUE(holder.Started());
    // Unlock must mount again and mark the binding mounted, even though the child's copy keeps the
    // lock alive after the handle lets go.
    EXPECT_EQ(volume->Unlock(), StorageError::None);
    EXPECT_TRUE(QFileInfo::exists(marker)) << "mounted again although the lock outlives the handle's close";
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(letters_.Bindings(bindings), StorageError::None);
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_TRUE(bindings[0].mounted);

    std::unique_ptr<zelpro::platform::Volume> other = OpenRoot(root);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Lock(), StorageError::Busy) << "the child's copy still holds the lock";
    holder.Release();
    // Only after the child exits is the lock truly free, so a new handle can take it.
    EXPECT_EQ(other->Lock(), StorageError::None);
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_EQ(other->Unlock(), StorageError::None);
    EXPECT_TRUE(QFileInfo::exists(marker));
}

// Without the letter's change lock or a readable table nobody can tell whether
// the volume is mounted: the lock is refused and the file system stays.
TEST_F(VolumeTest, ALockThatCannotReachTheLetterTableIsRefused)
{
    ASSERT_TRUE(MakeFatInPartition(imagePath_, kDiskBytes, 32).Succeeded());
    const QString root = BindVolume();
    const QString drives = dir_.filePath(QStringLiteral("run/drives"));
    const QString marker = letters_.MountDirectory(u'C') + QStringLiteral("/mounted");
    // A directory where a lock file or the table should be cannot be opened as one.
    const auto blockWith = [&](const QString& name) {
        const QString path = drives + u'/' + name;
        // The lambdas return std::function objects that contain ASSERT macros.
        // ASSERT_NO_FATAL_FAILURE then turns a failed assertion into an end to the test.
        return std::function<void()>([=] {
            ASSERT_TRUE(!QFileInfo::exists(path) || QFile::rename(path, path + QStringLiteral(".aside")));
            ASSERT_TRUE(QDir().mkdir(path));
        });
    };
    const auto unblock = [&](const QString& name) {
        const QString path = drives + u'/' + name;
        return std::function<void()>([=] {
            ASSERT_TRUE(QDir().rmdir(path));
            ASSERT_TRUE(!QFileInfo::exists(path + QStringLiteral(".aside"))
                        || QFile::rename(path + QStringLiteral(".aside"), path));
        });
    };
    struct Case {
        const char* what;
        QString blocked;
    };
    // The three cases block, in turn, the letter's change lock, the lock file of the whole table,
    // and the table file itself.
    const Case cases[] = {
        {"the letter's change lock cannot be taken", QStringLiteral("C.change")},
        {"the table's lock cannot be taken", QStringLiteral("letters.lock")},
        {"the table cannot be read", QStringLiteral("letters")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<zelpro::platform::Volume> volume = OpenRoot(root);
        ASSERT_TRUE(volume);
        ASSERT_NO_FATAL_FAILURE(blockWith(c.blocked)());
        // Each blocked path makes Lock return IoError. The volume stays mounted and writes still
        // need a lock.
        EXPECT_EQ(volume->Lock(), StorageError::IoError);
        EXPECT_TRUE(QFileInfo::exists(marker)) << "still mounted";
        const std::vector<uint8_t> sector(512, 0xA5);
        EXPECT_EQ(volume->Write(2 * 512, sector), StorageError::NotLocked);
        ASSERT_NO_FATAL_FAILURE(unblock(c.blocked)());

        // The letter's lock was let go.
        std::unique_ptr<zelpro::platform::Volume> other = OpenRoot(root);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->Lock(), StorageError::None);
        EXPECT_FALSE(QFileInfo::exists(marker));
        EXPECT_EQ(other->Unlock(), StorageError::None);
        EXPECT_TRUE(QFileInfo::exists(marker));
    }
}

TEST_F(VolumeTest, AnUnlockThatCannotMountAgainSaysSoAndReleasesTheLock)
{
    ASSERT_TRUE(MakeFatInPartition(imagePath_, kDiskBytes, 32).Succeeded());
    const QString root = BindVolume();
    const QString marker = letters_.MountDirectory(u'C') + QStringLiteral("/mounted");
    const QString tablePath = dir_.filePath(QStringLiteral("run/drives/letters"));
    const QByteArray table = FileBytes(tablePath);
    // This is the table text with the C row changed from mounted on "/dev/fake" to unmounted. The
    // ASSERT_NE confirms the row text was actually found and replaced.
    const QByteArray unmounted = QByteArray(table).replace("\t1\t/dev/fake\t\n", "\t0\t\t\n");
    ASSERT_NE(unmounted, table);
    const auto writeTable = [&](const QByteArray& bytes) {
        QFile file(tablePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    };
    // This line has too few fields to parse as a table row.
    const QByteArray garbage = "C\tname\n";
    struct Case {
        const char* what;
        std::function<void()> breakIt;
        std::function<void()> repair;
        StorageError expected;
        QByteArray tableAfter; // the table as the failed unlock leaves it
    };
    // The first case is a mount that fails: the table then records C as bound but unmounted. The
    // second is a table that does not parse: Unlock reports Corrupt and does not rewrite the
    // table. Each repair step returns the table and the mounter to a state the next Lock and
    // Unlock can use.
    const Case cases[] = {
        {"the mount fails", [&] { mounter_->failMounts = true; }, [&] { mounter_->failMounts = false; },
         StorageError::MountFailed, unmounted},
        {"the table does not parse", [&] { writeTable(garbage); }, [&] { writeTable(unmounted); },
         StorageError::Corrupt, garbage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<zelpro::platform::Volume> volume = OpenRoot(root);
        ASSERT_TRUE(volume);
        ASSERT_EQ(volume->Lock(), StorageError::None);
        c.breakIt();
        EXPECT_EQ(volume->Unlock(), c.expected);
        EXPECT_FALSE(QFileInfo::exists(letters_.MountDirectory(u'C'))) << "no drive root";
        EXPECT_EQ(FileBytes(tablePath), c.tableAfter) << "bound without a mount; a corrupt table is left as it is";
        // The lock is released all the same.
        const int probe = ::open(Utf8(dir_.filePath(QStringLiteral("run/drives/C.lock"))).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
        ::close(probe);

        c.repair();
        std::unique_ptr<zelpro::platform::Volume> again = OpenRoot(root);
        ASSERT_TRUE(again);
        ASSERT_EQ(again->Lock(), StorageError::None);
        EXPECT_EQ(again->Unlock(), StorageError::None);
        EXPECT_TRUE(QFileInfo::exists(marker)) << "the next unlock mounts it";
    }
}

TEST_F(VolumeTest, PartitionTypeChangeIsWhatSfdiskReads)
{
    const QString root = BindVolume();
    std::unique_ptr<zelpro::platform::Volume> volume = OpenRoot(root);
    ASSERT_TRUE(volume);
    // A partition that has not been formatted gets a letter but no mount and no mount directory.
    EXPECT_FALSE(QFileInfo::exists(letters_.MountDirectory(u'C'))) << "an unformatted volume has no drive root";
    // Type 0 is refused.
    EXPECT_EQ(volume->SetPartitionType(0), StorageError::InvalidArgument);
    // Changing the type to 0x0C must rewrite the MBR entry so that sfdisk sees it.
    ASSERT_EQ(volume->SetPartitionType(0x0C), StorageError::None);

    const ToolRun dump = Tool({"sfdisk", "-d", Utf8(imagePath_)});
    ASSERT_TRUE(dump.Succeeded()) << dump.output;
    // 131009 sectors is (67108864 - 0x7E00) / 512, which is 131072 - 63. The entry stays bootable
    // after its type is changed.
    EXPECT_TRUE(QString::fromStdString(dump.output).contains(QStringLiteral("size=      131009, type=c, bootable")))
        << dump.output;
    // The volume name depends only on signature and offset, so changing the type does not change
    // it.
    EXPECT_EQ(Volume().volumeName, volume->VolumeName()) << "same signature and offset, same volume";
}

TEST_F(VolumeTest, AVolumeWhosePartitionWentAwayCannotBeOpened)
{
    const QString root = BindVolume();
    std::unique_ptr<zelpro::platform::Volume> volume = OpenRoot(root);
    ASSERT_TRUE(volume);
    {
        std::unique_ptr<Disk> disk = sim::OpenSimDisk(imagePath_, nullptr);
        ASSERT_TRUE(disk);
        // Writing a new, empty MBR with a different signature removes the partition the open
        // handle refers to.
        ASSERT_EQ(disk->CreateMbrDisk(0x0BADF00D), StorageError::None);
    }
    VolumePartitionInfo info;
    // The open handle checks the disk again, so it reports NotFound rather than acting on stale
    // data. Opening the letter fresh fails the same way.
    EXPECT_EQ(volume->GetPartitionInfo(info), StorageError::NotFound);
    EXPECT_EQ(volume->SetPartitionType(0x0C), StorageError::NotFound);
    StorageError error = StorageError::None;
    EXPECT_FALSE(letters_.OpenVolume(QStringLiteral("\\\\.\\C:"), &error));
    EXPECT_EQ(error, StorageError::NotFound);

    struct Case {
        const char* path;
        StorageError error;
    };
    // An unbound letter gives NotFound. A trailing backslash, a missing "\\.\" prefix or a
    // physical-drive path is refused as InvalidArgument.
    const Case cases[] = {{"\\\\.\\D:", StorageError::NotFound},
                          {"\\\\.\\C:\\", StorageError::InvalidArgument},
                          {"C:", StorageError::InvalidArgument},
                          {"\\\\.\\PhysicalDrive1", StorageError::InvalidArgument}};
    for (const Case& c : cases) {
        EXPECT_FALSE(letters_.OpenVolume(QString::fromLatin1(c.path), &error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

TEST(FatLabel, BytesAreUpperCasedLatin1OrRefused)
{
    struct Case {
        const char16_t* label;
        std::optional<QByteArray> bytes;
    };
    // Labels become 11 bytes, upper-cased where Latin-1 has an upper case and padded with spaces.
    // A label of spaces or an empty label gives 11 spaces. Characters over 11, the characters ".",
    // "*" and quote, a tab, or anything outside Latin-1 (like the euro sign) give nullopt.
    const Case cases[] = {
        {u"data", QByteArray("DATA       ")},
        {u"Mixed Case", QByteArray("MIXED CASE ")},
        {u"12345678901", QByteArray("12345678901")},
        {u"trailing   ", QByteArray("TRAILING   ")},
        {u"", QByteArray("           ")},
        {u"   ", QByteArray("           ")},
        {u"\u00e9t\u00e9", QByteArray("\xc9T\xc9        ")},
        {u"\u00df", QByteArray("\xdf          ")},  // no single-character upper case: kept
        {u"\u00ff", QByteArray("\xff          ")},  // upper case beyond Latin-1: kept
        {u"123456789012", std::nullopt},
        {u"a.b", std::nullopt},
        {u"a*b", std::nullopt},
        {u"x\"y", std::nullopt},
        {u"tab\t", std::nullopt},
        {u"\u20ac", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FatLabelBytes(QString::fromUtf16(c.label)), c.bytes) << QString::fromUtf16(c.label).toStdString();
}

TEST(NtfsLabel, LengthAndControlCharacters)
{
    EXPECT_TRUE(IsValidNtfsLabel(QStringLiteral("Daten mit Leerzeichen, Punkt.")));
    // Up to 32 characters are accepted, and an empty label is valid. A control character such as a
    // newline is refused.
    EXPECT_TRUE(IsValidNtfsLabel(QString(32, u'x')));
    EXPECT_TRUE(IsValidNtfsLabel(QString()));
    EXPECT_FALSE(IsValidNtfsLabel(QString(33, u'x')));
    EXPECT_FALSE(IsValidNtfsLabel(QStringLiteral("a\nb")));
}

TEST_F(VolumeTest, FatLabelLandsWhereToolsReadItAndKeepsTheFileSystemClean)
{
    ASSERT_TRUE(MakeFatInPartition(imagePath_, kDiskBytes, 32).Succeeded());
    // A file in the root first: the label must take a free entry, not this one.
    const QString local = dir_.filePath(QStringLiteral("note.txt"));
    {
        QFile note(local);
        ASSERT_TRUE(note.open(QIODevice::WriteOnly));
        note.write("kept\n");
    }
    // NOTE.TXT is placed in the root directory before the letter is bound. The label's directory
    // entry must then go into a free slot beside it.
    ASSERT_TRUE(Tool({"mcopy", "-i", MtoolsImage(imagePath_), Utf8(local), "::/NOTE.TXT"}).Succeeded());
    const QString root = BindVolume();

    struct Step {
        const char* label;
        const char* shown; // what mlabel -s prints
        const char* bootField;
    };
    const Step steps[] = {
        {"data", " Volume label is DATA", "DATA       "},
        {"Zweites", " Volume label is ZWEITES", "ZWEITES    "},
        {"", " Volume has no label", "NO NAME    "},
        {"again", " Volume label is AGAIN", "AGAIN      "},
    };
    for (const Step& step : steps) {
        ASSERT_EQ(SetVolumeLabel(letters_, root, QString::fromLatin1(step.label)), StorageError::None) << step.label;
        const ToolRun shown = Tool({"mlabel", "-s", "-i", MtoolsImage(imagePath_), "::"});
        EXPECT_EQ(QString::fromStdString(shown.output).trimmed(), QString::fromLatin1(step.shown).trimmed())
            << step.label;
        // Byte 71 is the FAT32 volume-label field in the boot sector. The same field must also be
        // written in the backup boot sector at sector 6 of the partition.
        EXPECT_EQ(FileBytes(imagePath_, 0x7E00 + 71, 11), QByteArray(step.bootField)) << step.label;
        EXPECT_EQ(FileBytes(imagePath_, 0x7E00 + 6 * 512 + 71, 11), QByteArray(step.bootField)) << "backup";
    }
    // Setting the label takes the volume off its mount and puts it back. The marker shows it is
    // mounted again.
    EXPECT_TRUE(QFileInfo::exists(letters_.MountDirectory(u'C') + QStringLiteral("/mounted"))) << "mounted again";

    const ToolRun listing = Tool({"mdir", "-i", MtoolsImage(imagePath_), "::/"});
    EXPECT_TRUE(QString::fromStdString(listing.output).contains(QStringLiteral("NOTE     TXT"))) << listing.output;
    const ToolRun content = Tool({"mtype", "-i", MtoolsImage(imagePath_), "::/NOTE.TXT"});
    EXPECT_EQ(content.output, "kept\n");

    const QString copy = ExtractPartition(imagePath_, dir_.filePath(QStringLiteral("volume.bin")));
    // "-n" makes fsck.fat check the extracted copy without changing it. Success means the label
    // writes left the FAT structures consistent.
    const ToolRun fsck = Tool({"fsck.fat", "-n", Utf8(copy)});
    EXPECT_TRUE(fsck.Succeeded()) << fsck.output;

    // "name.ext" contains a dot and "twelve chars" is twelve characters long, so both are refused
    // before anything is written.
    const Step refused[] = {{"name.ext", nullptr, nullptr}, {"twelve chars", nullptr, nullptr}};
    for (const Step& step : refused)
        EXPECT_EQ(SetVolumeLabel(letters_, root, QString::fromLatin1(step.label)), StorageError::InvalidArgument);
    // A root without ":\" is invalid, and the unbound letter Q gives NotFound.
    EXPECT_EQ(SetVolumeLabel(letters_, QStringLiteral("C"), QStringLiteral("x")), StorageError::InvalidArgument);
    EXPECT_EQ(SetVolumeLabel(letters_, QStringLiteral("Q:\\"), QStringLiteral("x")), StorageError::NotFound);
}

TEST_F(VolumeTest, LabelOfAnUnformattedVolumeIsRefused)
{
    const QString root = BindVolume();
    // A volume with no recognised file system has no label field to write, so NotFormatted is
    // returned.
    EXPECT_EQ(SetVolumeLabel(letters_, root, QStringLiteral("data")), StorageError::NotFormatted);
}

} // namespace
