// The own FAT32 formatter and the label rewrite, on image files reached the way
// the format step reaches a device's volume: an MBR partition bound to a drive
// letter in a letter table, opened as "\\.\C:" through the platform's mount
// manager, mounted with FUSE again when the volume is unlocked. What lands in
// the image is checked with fsck.fat, mtools and python3.

#include "engine/steps/fat32_formatter.h"

#include "engine/device/device_port.h"
#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_mounts.h"
#include "platform/sim/sim_platform.h"
#include "platform/volume_label.h"

#include "../../platform/disk_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::testing_support;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
// The partition starts after 63 sectors; the same number is written into the MBR entry and must
// come back as the boot sector's hidden-sector count.
constexpr uint32_t kHiddenSectors = 63;

// The exact texts, including the trailing newline, that the planner appends to its message.
const QString kBadSectorSizeText =
    QStringLiteral("This drive's sector size is not supported - only 512, 1024, 2048 and 4096 bytes\n");
const QString kTooFewClustersText = QStringLiteral(
    "FAT32 must have at least 65536 clusters, try to specify a smaller cluster size or use the default (i.e. don't "
    "use -cXX)\n");
const QString kTooSmallText =
    QStringLiteral("This drive is too small for FAT32 - there must be at least 64K clusters\n");
const QString kTooBigText = QStringLiteral("This drive is too big for FAT32 - max 2TB supported\n");

// A disk over an image file with any sector size, for the sizes the simulated
// disks refuse to present.
class AnySectorDisk final : public Disk {
public:
    // Takes ownership of the descriptor and closes it on destruction; the sector size is whatever
    // is given, even 520 or 8192 bytes.
    AnySectorDisk(int fd, uint32_t bytesPerSector) : fd_(fd), bytesPerSector_(bytesPerSector) {}
    ~AnySectorDisk() override { ::close(fd_); }

protected:
    // The disk size is the image file's length; the sector size is the one given to the
    // constructor.
    StorageError QuerySize(uint64_t& diskBytes, uint32_t& bytesPerSector) override
    {
        struct stat info {};
        if (::fstat(fd_, &info) != 0)
            return StorageError::IoError;
        diskBytes = uint64_t(info.st_size);
        bytesPerSector = bytesPerSector_;
        return StorageError::None;
    }
    StorageError ReadAt(uint64_t offset, std::span<uint8_t> data) override
    {
        // A short read or write counts as an I/O error; nothing is retried.
        return ::pread(fd_, data.data(), data.size(), off_t(offset)) == ssize_t(data.size()) ? StorageError::None
                                                                                              : StorageError::IoError;
    }
    StorageError WriteAt(uint64_t offset, std::span<const uint8_t> data) override
    {
        return ::pwrite(fd_, data.data(), data.size(), off_t(offset)) == ssize_t(data.size()) ? StorageError::None
                                                                                               : StorageError::IoError;
    }
    // Flush and partition reread do nothing, the disk never reports itself read-only, and a
    // request to make it read-only is ignored.
    StorageError FlushWrites() override { return StorageError::None; }
    StorageError RereadPartitions() override { return StorageError::None; }
    StorageError QueryReadOnly(bool& readOnly) override
    {
        readOnly = false;
        return StorageError::None;
    }
    StorageError StoreReadOnly(bool) override { return StorageError::None; }

private:
    int fd_;
    uint32_t bytesPerSector_;
};

// The four sector sizes the simulated disks accept; any other size goes through AnySectorDisk.
bool SimDisksTake(uint32_t bytesPerSector)
{
    return bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 || bytesPerSector == 4096;
}

DiskOpener OpenerFor(uint32_t bytesPerSector)
{
    return [bytesPerSector](const QString& path, StorageError* error) -> std::unique_ptr<Disk> {
        if (SimDisksTake(bytesPerSector))
            return sim::OpenSimDisk(path, error, bytesPerSector);
        // Any failure to open is reported as NotFound, whatever errno says.
        const int fd = ::open(path.toUtf8().constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (error)
                *error = StorageError::NotFound;
            return nullptr;
        }
        return std::make_unique<AnySectorDisk>(fd, bytesPerSector);
    };
}

// The BIOS parameter block as python3 reads it from the image, independent of our code.
struct BootFields {
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;
    uint32_t fatCount = 0;
    uint32_t hiddenSectors = 0;
    uint32_t totalSectors = 0;
    uint32_t sectorsPerFat = 0;
    uint32_t rootCluster = 0;
    // Stays false when python3 fails or does not print exactly eight numbers.
    bool ok = false;
};

BootFields ReadBootFields(const QString& image, uint64_t offset)
{
    // Reads the 512 bytes at the partition start: bytes per sector (u16 at 11), sectors per
    // cluster (u8 at 13), reserved sectors (u16 at 14) and FAT count (u8 at 16); then hidden
    // sectors, total sectors and sectors per FAT (u32 from 28), and the root cluster (u32 at 44).
    const std::string script =
        "import struct,sys\n"
        "f=open(sys.argv[1],'rb'); f.seek(int(sys.argv[2])); b=f.read(512)\n"
        "S,K,R,N=struct.unpack_from('<HBHB',b,11)\n"
        "H,T,F=struct.unpack_from('<III',b,28)\n"
        "print(S,K,R,N,H,T,F,struct.unpack_from('<I',b,44)[0])\n";
    const ToolRun run = Tool({"python3", "-c", script, Utf8(image), std::to_string(offset)});
    BootFields fields;
    if (!run.Succeeded())
        return fields;
    // The output is split on spaces; the newline stays on the last number and is trimmed below.
    const QStringList numbers = QString::fromUtf8(run.output).split(u' ', Qt::SkipEmptyParts);
    if (numbers.size() != 8)
        return fields;
    // Same order as the script prints.
    uint32_t* targets[] = {&fields.bytesPerSector, &fields.sectorsPerCluster, &fields.reservedSectors,
                           &fields.fatCount,       &fields.hiddenSectors,     &fields.totalSectors,
                           &fields.sectorsPerFat,  &fields.rootCluster};
    for (int i = 0; i < 8; ++i)
        *targets[i] = numbers[i].trimmed().toUInt();
    fields.ok = true;
    return fields;
}

// Entries the FAT of these fields can hold against the entries the volume needs.
bool FatHoldsEveryCluster(const BootFields& fields)
{
    // Data clusters, rounded down: what is left after the reserved sectors and all FAT copies,
    // divided by the cluster size.
    const uint64_t clusters = (uint64_t(fields.totalSectors) - fields.reservedSectors
                               - uint64_t(fields.fatCount) * fields.sectorsPerFat)
                              / fields.sectorsPerCluster;
    // Each FAT32 entry is 4 bytes and entries 0 and 1 are reserved, so N clusters need N+2
    // entries. For 16 GiB: 16369 × 512 = 8380928 bytes, against 4 × 2095105 = 8380420.
    return uint64_t(fields.sectorsPerFat) * fields.bytesPerSector >= 4 * (clusters + 2);
}

class Fat32FormatterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        QString error;
        sim_ = sim::MakeSimPlatform(sim::SimFarmSpec{}, dir_.filePath(QStringLiteral("sim")), clock_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
    }

    void TearDown() override
    {
        // The letter table and the views over it go first, then the simulated platform, and then
        // the checks that no loop device or mount is left under the temporary folder.
        TearDownPlatform();
        sim_.reset();
        CleanUpUnder(dir_.path());
        EXPECT_TRUE(LoopDevicesUnder(dir_.path()).isEmpty());
        EXPECT_TRUE(MountsUnder(dir_.path(), Mounts::All).isEmpty());
    }

    void TearDownPlatform()
    {
        // The view refers to the mount manager, which refers to the letter table, so they are
        // destroyed in that order; the table first releases every letter it bound.
        view_.reset();
        mounts_.reset();
        if (letters_)
            letters_->ReleaseAll();
        letters_.reset();
    }

    // The platform the steps get: the simulated host's facilities with a letter
    // table of disks of `bytesPerSector`-byte sectors; `realMounts` mounts with
    // loop devices and FUSE, otherwise nothing is mounted.
    Platform& UsePlatform(uint32_t bytesPerSector, bool realMounts)
    {
        // Kept as a member because the letter table, the mount manager and the Platform all take
        // this same opener.
        opener_ = OpenerFor(bytesPerSector);
        std::shared_ptr<VolumeMounter> mounter;
        if (realMounts)
            mounter = std::make_shared<sim::LoopFuseMounter>();
        else
            mounter = std::make_shared<FakeMounter>();
        letters_ = std::make_unique<DriveLetterTable>(dir_.filePath(QStringLiteral("run")), mounter, opener_);
        Platform& simView = sim_->View();
        // The mount manager's last argument returns an empty string for every input.
        mounts_ = std::make_unique<MountManager>(simView.devices, *letters_, opener_,
                                                 [](const QString&) { return QString(); });
        // The steps' Platform mixes the simulated devices, pass-through and registry with this
        // test's opener and mount manager, so volumes open through the letter table.
        view_ = std::make_unique<Platform>(Platform{clock_, simView.devices, simView.passThrough, opener_, *mounts_,
                                                    simView.registry, nullptr});
        return *view_;
    }

    // An image with one MBR partition of `partitionBytes` after 63 hidden
    // sectors, bound to the first free letter; returns the drive root.
    QString MakeBoundVolume(uint64_t partitionBytes, uint32_t bytesPerSector, uint8_t type = 0x07)
    {
        // Each call makes a new image, disk1.img, disk2.img and so on, and later helpers work on
        // this latest one.
        image_ = dir_.filePath(QStringLiteral("disk%1.img").arg(++images_));
        // For example, 63 × 512 = 32256 bytes before the partition.
        offset_ = uint64_t(kHiddenSectors) * bytesPerSector;
        // Rounds down to whole sectors: 64 MiB with 520-byte sectors loses 264 bytes, giving
        // 67108600.
        partitionBytes -= partitionBytes % bytesPerSector;
        partitionBytes_ = partitionBytes;
        EXPECT_TRUE(MakeSparseImage(image_, offset_ + partitionBytes));
        {
            // Scoped so the disk is closed before the volume is looked up and bound.
            std::unique_ptr<Disk> disk = opener_(image_, nullptr);
            EXPECT_TRUE(disk);
            if (!disk)
                return {};
            DriveLayout layout;
            // A different disk signature for each image.
            layout.signature = 0x5EC70000u + uint32_t(images_);
            layout.partitions[0] = {offset_, partitionBytes, type, true, kHiddenSectors};
            EXPECT_EQ(disk->CreateMbrDisk(layout.signature), StorageError::None);
            EXPECT_EQ(disk->SetDriveLayout(layout), StorageError::None);
        }
        const VolumeInfo volume = OnlyVolumeOf(image_, opener_);
        QString root;
        EXPECT_EQ(letters_->BindFreeLetter(volume.volumeName, volume.location, root), StorageError::None);
        return root;
    }

    std::unique_ptr<Volume> OpenRoot(const QString& root)
    {
        StorageError error = StorageError::None;
        // Opened as "\\.\X:", from the first two characters of the root, such as "X:".
        auto volume = letters_->OpenVolume(QStringLiteral("\\\\.\\") + root.left(2), &error);
        EXPECT_EQ(error, StorageError::None);
        return volume;
    }

    // mtools' image@@offset form reaches the partition at its byte offset inside the image.
    std::string MtoolsImage() const { return Utf8(image_ + QStringLiteral("@@%1").arg(offset_)); }

    ToolRun Mtool(std::vector<std::string> argv) const
    {
        // Inserts "-i image@@offset" right after the program's name.
        argv.insert(argv.begin() + 1, {"-i", MtoolsImage()});
        return RunTool(argv, std::chrono::seconds(120), {"MTOOLS_SKIP_CHECK=1"});
    }

    ToolRun FsckPartition()
    {
        sim::LoopDevice loop;
        // A loop device over just the partition, so fsck.fat sees the file system alone.
        EXPECT_EQ(sim::LoopDevice::Attach(sim::MountTools{}, image_, offset_, partitionBytes_, loop), StorageError::None);
        if (loop.Node().isEmpty())
            return {};
        // -n only checks and writes nothing; -v gives the verbose output searched below.
        return Tool({"fsck.fat", "-n", "-v", Utf8(loop.Node())});
    }

    // The first MBR partition entry starts at 0x1BE and its type byte is at offset 4 of the entry,
    // so at 0x1C2.
    uint8_t PartitionTypeInMbr() const { return uint8_t(FileBytes(image_, 0x1C2, 1).at(0)); }

    // Declared first, so the folder outlives every member that uses files in it.
    QTemporaryDir dir_{TempTemplate()};
    ManualClock clock_;
    std::unique_ptr<sim::SimPlatform> sim_;
    DiskOpener opener_;
    std::unique_ptr<DriveLetterTable> letters_;
    std::unique_ptr<MountManager> mounts_;
    std::unique_ptr<Platform> view_;
    QString image_;
    uint64_t offset_ = 0;
    uint64_t partitionBytes_ = 0;
    int images_ = 0;
};

class Fat32FormatterMountTest : public Fat32FormatterTest {
protected:
    void SetUp() override
    {
        // Skips when mounting is not possible or when a needed tool is missing.
        if (const QString missing = MissingForMounts(); !missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        for (const char* program : {"minfo", "mcopy", "mtype", "python3"}) {
            if (!ProgramExists(program))
                GTEST_SKIP() << "no " << program;
        }
        Fat32FormatterTest::SetUp();
    }
};

// ---- pure rules ----

TEST(Fat32Rules, SectorsPerClusterFollowTheSizeSteps)
{
    struct Case {
        uint32_t bytesPerSector;
        int64_t partitionBytes;
        uint8_t expected;
    };
    // A size of -1 gets one sector per cluster. With 512-byte sectors, sizes exactly at 512 MiB
    // and 8 GiB stay on the lower step and one MiB more moves up: 8, 16, 32 and 64 sectors above
    // 512 MiB, 8 GiB, 16 GiB and 32 GiB.
    const Case cases[] = {
        {512, -1, 1},
        {512, int64_t(512 * kMiB), 1},
        {512, int64_t(513 * kMiB), 8},
        {512, int64_t(600 * kMiB), 8},
        {512, int64_t(8192 * kMiB), 8},
        {512, int64_t(8193 * kMiB), 16},
        {512, int64_t(16385 * kMiB), 32},
        {512, int64_t(32769 * kMiB), 64},
        {4096, int64_t(600 * kMiB), 1},
        {2048, int64_t(40 * kGiB), 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytesPerSector << " bytes, " << c.partitionBytes);
        EXPECT_EQ(ChooseSectorsPerCluster(c.bytesPerSector, c.partitionBytes), c.expected);
    }
}

TEST(Fat32Rules, VolumeSerialComesFromTheLocalTime)
{
    const QDateTime time(QDate(2026, 12, 12), QTime(22, 7, 41, 230));
    // low: 12 + (12 + 41) * 256 + 23; high: 2026 + 7 + 22 * 256
    EXPECT_EQ(MakeVolumeSerial(time), 0x1DF13523u);
}

TEST(Fat32Rules, GeometryOfKnownSizes)
{
    struct Case {
        const char* what;
        uint32_t bytesPerSector;
        uint64_t partitionBytes;
        uint32_t sectorsPerCluster;
        uint32_t sectorsPerFat;
        uint32_t clusterCount;
    };
    // 16 GiB is 33554432 sectors: 33554432 − 32 − 2 × 16369 = 33521662, and divided by 16 this
    // gives 2095103. At 512 MiB: 1048576 − 32 − 2 × 8066 = 1032412 clusters of one sector.
    const Case cases[] = {
        {"16 GiB", 512, 16 * kGiB, 16, 16369, 2095103},
        {"exactly 512 MiB", 512, 512 * kMiB, 1, 8066, 1032412},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString message;
        const std::optional<Fat32Geometry> geometry = PlanFat32Geometry(c.bytesPerSector, c.partitionBytes, message);
        ASSERT_TRUE(geometry) << message.toStdString();
        EXPECT_TRUE(message.isEmpty());
        EXPECT_EQ(geometry->sectorsPerCluster, c.sectorsPerCluster);
        EXPECT_EQ(geometry->sectorsPerFat, c.sectorsPerFat);
        EXPECT_EQ(geometry->clusterCount, c.clusterCount);
    }
}

TEST(Fat32Rules, TheFatAlwaysHoldsTwoEntriesMoreThanTheClusters)
{
    // Sizes where the plain estimate F = 4(T-32)/(KS+8)+1 leaves the FAT short
    // of N+2 entries although ceil(4N/S) <= F.
    struct Case {
        uint32_t bytesPerSector;
        uint64_t totalSectors;
    };
    const Case cases[] = {{512, 70101}, {1024, 70207}, {2048, 70449}, {4096, 70825}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytesPerSector << " x " << c.totalSectors);
        // For 512 × 70101: 4 × 70069 / 520 + 1 = 539, which leaves 70101 − 32 − 1078 = 68991
        // clusters. 539 × 512 = 275968 bytes falls 4 bytes short of 4 × 68993, so the planner must
        // choose more than 539.
        const uint64_t estimate = (4 * (c.totalSectors - 32)) / (c.bytesPerSector + 8) + 1;
        const uint64_t estimatedClusters = c.totalSectors - 32 - 2 * estimate;
        ASSERT_LT(estimate * c.bytesPerSector, 4 * (estimatedClusters + 2)) << "not a boundary size";

        QString message;
        const std::optional<Fat32Geometry> geometry =
            PlanFat32Geometry(c.bytesPerSector, c.totalSectors * c.bytesPerSector, message);
        ASSERT_TRUE(geometry) << message.toStdString();
        EXPECT_GT(geometry->sectorsPerFat, estimate);
        // The count is compared without dividing by the cluster size, so these sizes are expected
        // to get one sector per cluster.
        EXPECT_EQ(geometry->clusterCount, c.totalSectors - 32 - 2 * geometry->sectorsPerFat);
        EXPECT_GE(uint64_t(geometry->sectorsPerFat) * c.bytesPerSector, 4 * (uint64_t(geometry->clusterCount) + 2));
    }
}

TEST(Fat32Rules, RefusedVolumesGiveTheirTexts)
{
    struct Case {
        const char* what;
        uint32_t bytesPerSector;
        uint64_t partitionBytes;
        QString text;
    };
    // 66000 sectors pass the size check but give too few clusters: F = 4 × 65968 / 520 + 1 = 508,
    // which leaves 66000 − 32 − 1016 = 64952 clusters, fewer than 65536.
    const Case cases[] = {
        {"256-byte sectors", 256, 1 * kGiB, kBadSectorSizeText},
        {"520-byte sectors", 520, 1 * kGiB, kBadSectorSizeText},
        {"8192-byte sectors", 8192, 1 * kGiB, kBadSectorSizeText},
        {"no sector size", 0, 1 * kGiB, kBadSectorSizeText},
        {"0xFFFF sectors", 512, 0xFFFFull * 512, kTooSmallText},
        {"66000 sectors: T passes, too few clusters", 512, 66000ull * 512, kTooFewClustersText},
        {"0xFFFFFFFF sectors", 512, 0xFFFFFFFFull * 512, kTooBigText},
        {"2^32 sectors", 512, (1ull << 32) * 512, kTooBigText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting with text shows the planner appends its message rather than replacing it.
        QString message = QStringLiteral("before;");
        EXPECT_FALSE(PlanFat32Geometry(c.bytesPerSector, c.partitionBytes, message));
        EXPECT_EQ(message, QStringLiteral("before;") + c.text);
    }
}

// ---- formatting volumes ----

struct VolumeCase {
    const char* what;
    uint32_t bytesPerSector;
    uint64_t partitionBytes;
    uint32_t sectorsPerCluster;
};

const VolumeCase kVolumeCases[] = {
    {"64 MiB", 512, 64 * kMiB, 1},
    {"1 GiB sparse", 512, 1 * kGiB, 8},
    {"33 GiB sparse", 512, 33 * kGiB, 64},
    {"exactly 512 MiB", 512, 512 * kMiB, 1},
    {"one MiB above 512 MiB", 512, 513 * kMiB, 8},
    {"one MiB above 8 GiB", 512, 8193 * kMiB, 16},
    {"FAT short of N+2 by the estimate", 512, 70101ull * 512, 1},
    {"1024-byte sectors, 128 MiB", 1024, 128 * kMiB, 1},
    {"2048-byte sectors, 256 MiB", 2048, 256 * kMiB, 1},
    {"4096-byte sectors, 2 GiB", 4096, 2 * kGiB, 1},
};

TEST_F(Fat32FormatterMountTest, FormattedVolumesPassTheRealTools)
{
    for (const VolumeCase& c : kVolumeCases) {
        SCOPED_TRACE(c.what);
        // Real loop and FUSE mounts are used only with 512-byte sectors.
        Platform& platform = UsePlatform(c.bytesPerSector, c.bytesPerSector == 512);
        const QString root = MakeBoundVolume(c.partitionBytes, c.bytesPerSector);
        ASSERT_FALSE(root.isEmpty());

        // The formatter must clear a stale message when it succeeds.
        QString message = QStringLiteral("stale");
        ASSERT_TRUE(FormatFat32Volume(platform, root.front(), message)) << message.toStdString();
        EXPECT_TRUE(message.isEmpty()) << message.toStdString();
        // The partition type goes from the 0x07 that MakeBoundVolume writes to 0x0C.
        EXPECT_EQ(PartitionTypeInMbr(), 0x0C);
        if (c.bytesPerSector == 512) {
            // Unlocking mounted the new file system at the drive root.
            EXPECT_TRUE(QFileInfo(letters_->MountDirectory(root.front())).isDir());
        }
        // Removing the letter releases the volume before the outside tools read the image.
        ASSERT_EQ(letters_->RemoveDriveLetter(root), StorageError::None);

        const BootFields fields = ReadBootFields(image_, offset_);
        ASSERT_TRUE(fields.ok);
        EXPECT_EQ(fields.bytesPerSector, c.bytesPerSector);
        EXPECT_EQ(fields.sectorsPerCluster, c.sectorsPerCluster);
        // 32 reserved sectors, two FATs, the root directory at cluster 2, and the backup boot
        // sector at sector 6, compared below.
        EXPECT_EQ(fields.reservedSectors, 32u);
        EXPECT_EQ(fields.fatCount, 2u);
        EXPECT_EQ(fields.hiddenSectors, kHiddenSectors);
        EXPECT_EQ(uint64_t(fields.totalSectors), c.partitionBytes / c.bytesPerSector);
        EXPECT_EQ(fields.rootCluster, 2u);
        EXPECT_TRUE(FatHoldsEveryCluster(fields));
        // The backup boot sector is the boot sector.
        EXPECT_EQ(FileBytes(image_, qint64(offset_), c.bytesPerSector),
                  FileBytes(image_, qint64(offset_ + 6ull * c.bytesPerSector), c.bytesPerSector));

        const ToolRun fsck = FsckPartition();
        EXPECT_TRUE(fsck.Succeeded()) << fsck.output;
        EXPECT_EQ(fsck.output.find("differences"), std::string::npos) << fsck.output;

        const ToolRun info = Mtool({"minfo", "::"});
        ASSERT_TRUE(info.Succeeded()) << info.output;
        // minfo must show the sector and cluster sizes, the 11-byte default label and the 8-byte
        // type field.
        EXPECT_NE(info.output.find("sector size: " + std::to_string(c.bytesPerSector) + " bytes"), std::string::npos)
            << info.output;
        EXPECT_NE(info.output.find("cluster size: " + std::to_string(c.sectorsPerCluster) + " sectors"),
                  std::string::npos)
            << info.output;
        EXPECT_NE(info.output.find("disk label=\"NO NAME    \""), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("disk type=\"FAT32   \""), std::string::npos) << info.output;

        const QString source = dir_.filePath(QStringLiteral("hello.txt"));
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // 100012 bytes, so the file spans many clusters: 196 at one 512-byte sector per cluster.
        file.write(QByteArray(100000, 'z') + "end of file\n");
        file.close();
        ASSERT_TRUE(Mtool({"mcopy", Utf8(source), "::HELLO.TXT"}).Succeeded());
        const ToolRun back = Mtool({"mtype", "::HELLO.TXT"});
        ASSERT_TRUE(back.Succeeded()) << back.output;
        EXPECT_EQ(QByteArray::fromStdString(back.output), FileBytes(source));
        const ToolRun again = FsckPartition();
        EXPECT_TRUE(again.Succeeded()) << again.output;
        // Each case gets a new letter table and mount manager for its own image.
        TearDownPlatform();
    }
}

// Failures: the texts, nothing written, and after a successful lock the volume
// unlocked again (another handle can take the lock).
TEST_F(Fat32FormatterTest, RefusedVolumesAreLeftUnwrittenAndUnlocked)
{
    struct Case {
        const char* what;
        uint32_t bytesPerSector;
        uint64_t partitionBytes;
        QString text;
    };
    const Case cases[] = {
        {"520-byte sectors", 520, 64 * kMiB, kBadSectorSizeText},
        {"8192-byte sectors", 8192, 1 * kGiB, kBadSectorSizeText},
        {"66000 sectors", 512, 66000ull * 512, kTooFewClustersText},
        {"0xFFFF sectors", 512, 0xFFFFull * 512, kTooSmallText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Platform& platform = UsePlatform(c.bytesPerSector, false);
        const QString root = MakeBoundVolume(c.partitionBytes, c.bytesPerSector);
        ASSERT_FALSE(root.isEmpty());
        // The MBR, the hidden sectors and the first 64 KiB of the partition must stay as they
        // were.
        const QByteArray before = FileBytes(image_, 0, qint64(offset_ + 64 * 1024));

        QString message = QStringLiteral("stale");
        EXPECT_FALSE(FormatFat32Volume(platform, root.front(), message));
        EXPECT_EQ(message, c.text);
        EXPECT_EQ(FileBytes(image_, 0, qint64(offset_ + 64 * 1024)), before);
        // A new handle taking the lock shows the formatter left the volume unlocked.
        std::unique_ptr<Volume> other = OpenRoot(root);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->Lock(), StorageError::None);
        other.reset();
        TearDownPlatform();
    }
}

TEST_F(Fat32FormatterTest, AVolumeThatCannotBeOpenedOrLockedIsNotTouched)
{
    Platform& platform = UsePlatform(512, false);
    QString message = QStringLiteral("stale");
    // No letter Q was bound, so opening fails before anything is locked.
    EXPECT_FALSE(FormatFat32Volume(platform, u'Q', message));
    EXPECT_EQ(message, QStringLiteral("Failed to open device"));

    const QString root = MakeBoundVolume(64 * kMiB, 512);
    std::unique_ptr<Volume> holder = OpenRoot(root);
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->Lock(), StorageError::None);
    const QByteArray before = FileBytes(image_, 0, qint64(offset_ + 64 * 1024));
    // Twenty tries give 19 waits of 500 ms between them, with no wait after the last try.
    const auto start = clock_.Now();
    EXPECT_FALSE(FormatFat32Volume(platform, root.front(), message));
    EXPECT_EQ(message, QStringLiteral("Failed to lock device"));
    // 20 tries, 500 ms apart.
    EXPECT_EQ(clock_.Now() - start, std::chrono::milliseconds(19 * 500));
    EXPECT_EQ(FileBytes(image_, 0, qint64(offset_ + 64 * 1024)), before);
    // No unlock of someone else's lock: the holder still writes.
    const std::vector<uint8_t> sector(512, 0xA5);
    EXPECT_EQ(holder->Write(0, sector), StorageError::None);
}

// ---- the label rewrite ----

TEST_F(Fat32FormatterMountTest, LabelRewriteChangesOnlyTheLabelEntryAndTheBootSectorLabels)
{
    struct Case {
        QString label;
        QByteArray stored; // 11 bytes, as given, no case conversion
        bool ascii;        // fsck.fat judges other label bytes by a DOS code page and drops them
    };
    // Each label is cut or space-padded to 11 bytes, with its case kept. "Grüße" goes into one
    // byte per character (ü is 0xFC, ß is 0xDF). The 0xE5 of "å" would mark a deleted entry in a
    // directory, so it is stored as 0x05.
    const Case cases[] = {
        {QStringLiteral("data"), QByteArray("data       "), true},
        {QStringLiteral("Longer than eleven"), QByteArray("Longer than"), true},
        {QString::fromUtf8("Grüße"), QByteArray("Gr\xFC\xDF" "e      "), false},
        {QString::fromUtf8("åsa"), QByteArray("\x05" "sa        "), false}, // 0xE5 first: stored escaped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        Platform& platform = UsePlatform(512, true);
        QString root = MakeBoundVolume(64 * kMiB, 512);
        QString message;
        ASSERT_TRUE(FormatFat32Volume(platform, root.front(), message)) << message.toStdString();
        // A file first in the root directory, then the label the system sets.
        ASSERT_EQ(letters_->RemoveDriveLetter(root), StorageError::None);
        const QString source = dir_.filePath(QStringLiteral("readme.txt"));
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("first entry of the root directory\n");
        file.close();
        ASSERT_TRUE(Mtool({"mcopy", Utf8(source), "::README.TXT"}).Succeeded());
        const VolumeInfo volume = OnlyVolumeOf(image_, opener_);
        ASSERT_EQ(letters_->BindFreeLetter(volume.volumeName, volume.location, root), StorageError::None);
        ASSERT_EQ(SetVolumeLabel(*letters_, root, QStringLiteral("OLD")), StorageError::None);

        const BootFields fields = ReadBootFields(image_, offset_);
        ASSERT_TRUE(fields.ok);
        // The root directory is cluster 2, the first data sector after the reserved sectors and
        // both FATs. The span runs from the boot sector through the first root sector.
        const uint64_t rootDir = offset_ + (uint64_t(fields.reservedSectors) + 2ull * fields.sectorsPerFat) * 512;
        const qint64 span = qint64(rootDir - offset_ + 512);
        const QByteArray before = FileBytes(image_, qint64(offset_), span);
        // The second root entry, at offset 32, must carry attribute 0x08, the volume label.
        ASSERT_EQ(before.mid(qint64(rootDir - offset_) + 32 + 11, 1), QByteArray("\x08"));

        DevicePort port(platform, QStringLiteral("\\\\.\\PhysicalDrive1"));
        port.driveRoot = root;
        port.bytesPerSector = 512;
        ASSERT_TRUE(UpdateFat32Label(platform, port, c.label));

        const QByteArray after = FileBytes(image_, qint64(offset_), span);
        ASSERT_EQ(after.size(), before.size());
        const qint64 labelEntry = qint64(rootDir - offset_) + 32;
        struct Range {
            qint64 from, to;
        };
        // Offsets are relative to the partition start. The FAT32 boot sector keeps its 11-byte
        // label at offset 71, and the backup copy sits six sectors later.
        const Range allowed[] = {
            {71, 82},                              // boot sector label
            {6 * 512 + 71, 6 * 512 + 82},          // its backup
            {labelEntry, labelEntry + 11},         // the label entry's name
            {labelEntry + 22, labelEntry + 26},    // and its write time
        };
        // The mounted FAT driver keeps its own clean-shutdown and no-error flags in
        // bits 27 and 26 of FAT entry 1 of each copy and sets them when it likes.
        const qint64 driverFlags[] = {qint64(fields.reservedSectors) * 512 + 7,
                                      (qint64(fields.reservedSectors) + fields.sectorsPerFat) * 512 + 7};
        for (qint64 i = 0; i < after.size(); ++i) {
            if (after[i] == before[i])
                continue;
            // A change at a driver flag byte is allowed only within those two bits.
            if (std::find(std::begin(driverFlags), std::end(driverFlags), i) != std::end(driverFlags)
                && ((uint8_t(after[i]) ^ uint8_t(before[i])) & ~0x0Cu) == 0)
                continue;
            const bool inside = std::any_of(std::begin(allowed), std::end(allowed),
                                            [i](const Range& r) { return i >= r.from && i < r.to; });
            EXPECT_TRUE(inside) << "byte " << i << " changed";
        }
        EXPECT_EQ(after.mid(71, 11), c.stored);
        EXPECT_EQ(after.mid(6 * 512 + 71, 11), c.stored);
        EXPECT_EQ(after.mid(labelEntry, 11), c.stored);
        EXPECT_EQ(after.mid(labelEntry - 32, 32), before.mid(labelEntry - 32, 32)); // README.TXT

        // Unlocking mounted the volume again; mtools reads the file and the label.
        ASSERT_EQ(letters_->RemoveDriveLetter(root), StorageError::None);
        const ToolRun listing = Mtool({"mdir", "::"});
        ASSERT_TRUE(listing.Succeeded()) << listing.output;
        EXPECT_NE(listing.output.find("README   TXT"), std::string::npos) << listing.output;
        // Only ASCII labels are checked by fsck.fat and in mdir's label line.
        if (c.ascii) {
            const ToolRun fsck = FsckPartition();
            EXPECT_TRUE(fsck.Succeeded()) << fsck.output;
            EXPECT_NE(listing.output.find("Volume in drive : is " + c.stored.toStdString() + "\n"),
                      std::string::npos)
                << listing.output;
        }
        TearDownPlatform();
    }
}

TEST_F(Fat32FormatterTest, LabelRewriteRefusesWhatItCannotDo)
{
    Platform& platform = UsePlatform(512, false);
    const QString root = MakeBoundVolume(64 * kMiB, 512);
    DevicePort port(platform, QStringLiteral("\\\\.\\PhysicalDrive1"));

    // An empty root and an unbound letter are both refused.
    port.driveRoot.clear();
    EXPECT_FALSE(UpdateFat32Label(platform, port, QStringLiteral("x")));
    port.driveRoot = QStringLiteral("Q:\\");
    EXPECT_FALSE(UpdateFat32Label(platform, port, QStringLiteral("x")));

    // Not formatted yet: no boot sector to find the label by.
    port.driveRoot = root;
    const QByteArray before = FileBytes(image_);
    EXPECT_FALSE(UpdateFat32Label(platform, port, QStringLiteral("x")));
    EXPECT_EQ(FileBytes(image_), before);

    QString message;
    ASSERT_TRUE(FormatFat32Volume(platform, root.front(), message)) << message.toStdString();
    // 520 is not a supported sector size, and 4096 does not match the volume's 512.
    port.bytesPerSector = 520;
    EXPECT_FALSE(UpdateFat32Label(platform, port, QStringLiteral("x")));
    port.bytesPerSector = 4096; // not the volume's
    EXPECT_FALSE(UpdateFat32Label(platform, port, QStringLiteral("x")));

    // Locked by another handle: 21 tries, 500 ms apart.
    port.bytesPerSector = 512;
    std::unique_ptr<Volume> holder = OpenRoot(root);
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->Lock(), StorageError::None);
    const auto start = clock_.Now();
    EXPECT_FALSE(UpdateFat32Label(platform, port, QStringLiteral("x")));
    // Here 21 tries give 20 waits of 500 ms, one more than the formatter's lock attempt.
    EXPECT_EQ(clock_.Now() - start, std::chrono::milliseconds(20 * 500));
    holder.reset();
    // Once the holder is gone the rewrite succeeds, and the single character is padded with spaces
    // to 11 bytes in the boot sector.
    EXPECT_TRUE(UpdateFat32Label(platform, port, QStringLiteral("x")));
    EXPECT_EQ(FileBytes(image_, qint64(offset_) + 71, 11), QByteArray("x          "));
}

} // namespace
