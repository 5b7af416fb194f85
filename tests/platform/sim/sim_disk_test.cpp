/*
 * Exercises the file-backed simulated disk. Each test makes a fresh sparse 64 MiB image in a
 * temporary folder, opens it through sim::OpenSimDisk and checks geometry, MBR writes, layout
 * validation, sector transfers, the shared read-only attribute, and how missing, empty and
 * windowed images are refused. Results are checked against the image file itself, by hash, by raw
 * bytes and by running sfdisk on it, so a test fails when the disk reports one thing and writes
 * another. Window files are text lines of offset, length and a backing path relative to the window
 * file's folder.
 */
#include "platform/sim/sim_disks.h"

#include "../disk_test_support.h"

#include <QCryptographicHash>
#include <QRegularExpression>

using namespace zelpro::platform;
using namespace zelpro::platform::testing_support;

namespace {

// 64 MiB, which is 131072 sectors of 512 bytes or 16384 of 4096; the geometry, partition and
// transfer cases below derive their numbers from it.
constexpr uint64_t kDiskBytes = 64ull << 20;

// Each test gets a temporary folder and image of its own, so tests share no state.
class SimDiskTest : public ::testing::Test {
protected:
    // The image sits in the subfolder dev1, so window files written into the temporary folder can
    // name it by the relative path dev1/disk.img.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        imagePath_ = dir_.filePath(QStringLiteral("dev1/disk.img"));
        ASSERT_TRUE(MakeSparseImage(imagePath_, kDiskBytes));
    }

    // The error is seeded with IoError so the expectation proves OpenSimDisk wrote None, rather
    // than leaving the caller's value alone. The disk is returned even when null, so callers
    // ASSERT on it before use.
    std::unique_ptr<Disk> Open()
    {
        StorageError error = StorageError::IoError;
        std::unique_ptr<Disk> disk = sim::OpenSimDisk(imagePath_, &error);
        EXPECT_EQ(error, StorageError::None);
        return disk;
    }

    // SHA-256 of the whole image file, taken before and after refused operations to show that not
    // one byte changed.
    QByteArray ImageHash() const
    {
        return QCryptographicHash::hash(FileBytes(imagePath_), QCryptographicHash::Sha256);
    }

    // TempTemplate gives the folder's name pattern; QTemporaryDir removes the folder and
    // everything in it when the fixture is destroyed.
    QTemporaryDir dir_{TempTemplate()};
    QString imagePath_;
};

TEST_F(SimDiskTest, GeometryIsTheTranslatedOneOfTheImageSize)
{
    const std::unique_ptr<Disk> disk = Open();
    ASSERT_TRUE(disk);
    DiskGeometry geometry;
    ASSERT_EQ(disk->GetGeometry(geometry), StorageError::None);
    // The size is reported exactly, not rounded down to whole cylinders; only the cylinder count
    // is truncated, since 8 × 16065 × 512 falls short of 64 MiB.
    EXPECT_EQ(geometry.diskBytes, kDiskBytes);
    EXPECT_EQ(geometry.bytesPerSector, 512u);
    EXPECT_EQ(geometry.sectorsPerTrack, 63u);
    EXPECT_EQ(geometry.tracksPerCylinder, 255u);
    EXPECT_EQ(geometry.cylinders, 8u); // 131072 sectors / 16065

    // IsDiskReady opens the path through the opener and fills size only when it answers true.
    uint64_t size = 0;
    EXPECT_TRUE(IsDiskReady(sim::SimDiskOpener(), imagePath_, size));
    EXPECT_EQ(size, kDiskBytes);
}

TEST_F(SimDiskTest, PartitionLikeTheStepIsWhatSfdiskReads)
{
    const std::unique_ptr<Disk> disk = Open();
    ASSERT_TRUE(disk);
    // The signature is stored little-endian in the MBR and sfdisk prints it as label-id
    // 0x1a2b3c4d, which checks the byte order end to end.
    ASSERT_EQ(PartitionLikeTheStep(*disk, 0x1A2B3C4D), StorageError::None);

    const ToolRun dump = Tool({"sfdisk", "-d", Utf8(imagePath_)});
    ASSERT_TRUE(dump.Succeeded()) << dump.output;
    const QString text = QString::fromStdString(dump.output);
    EXPECT_TRUE(text.contains(QStringLiteral("label: dos"))) << dump.output;
    EXPECT_TRUE(text.contains(QStringLiteral("label-id: 0x1a2b3c4d"))) << dump.output;
    // One bootable type-7 partition from sector 63, the first track boundary, to the last sector:
    // 131072 − 63 = 131009 sectors. Being static, the regex is compiled once.
    static const QRegularExpression partition(
        QStringLiteral("disk\\.img1 : start=\\s*63, size=\\s*131009, type=7, bootable\\n"));
    EXPECT_TRUE(text.contains(partition)) << dump.output;
    // A second line in sfdisk's dump would mean stray data in one of the other three entries.
    EXPECT_FALSE(text.contains(QStringLiteral("disk.img2"))) << dump.output;

    // Reading the table back through the disk must give the layout PartitionStepLayout built, so
    // the write path and the read path agree.
    DriveLayout layout;
    ASSERT_EQ(disk->GetDriveLayout(layout), StorageError::None);
    DiskGeometry geometry;
    ASSERT_EQ(disk->GetGeometry(geometry), StorageError::None);
    EXPECT_EQ(layout, PartitionStepLayout(0x1A2B3C4D, geometry));
}

TEST_F(SimDiskTest, CreateMbrDiskReplacesSectorZeroOnly)
{
    {
        // The inner scope closes the QFile before the disk opens the same image.
        QFile image(imagePath_);
        ASSERT_TRUE(image.open(QIODevice::ReadWrite));
        ASSERT_EQ(image.write(QByteArray(1024, char(0xCC))), 1024); // an old boot sector and what follows it
    }
    const std::unique_ptr<Disk> disk = Open();
    ASSERT_TRUE(disk);
    // 0xCAFEF00D lands little-endian in bytes 440–443 as 0D F0 FE CA. Bytes 510–511 get the 55 AA
    // boot signature. Every other byte of the sector, the four partition entries included, becomes
    // zero.
    ASSERT_EQ(disk->CreateMbrDisk(0xCAFEF00D), StorageError::None);

    const QByteArray sector = FileBytes(imagePath_, 0, 512);
    QByteArray expected(512, 0);
    expected[440] = char(0x0D);
    expected[441] = char(0xF0);
    expected[442] = char(0xFE);
    expected[443] = char(0xCA);
    expected[510] = char(0x55);
    expected[511] = char(0xAA);
    // Comparing hex strings makes a mismatch print readable bytes.
    EXPECT_EQ(sector.toHex(), expected.toHex());
    // Sector one still holds 0xCC, so CreateMbrDisk writes exactly 512 bytes.
    EXPECT_EQ(FileBytes(imagePath_, 512, 512), QByteArray(512, char(0xCC)));

    // A fresh MBR reads back as the signature with no partitions.
    DriveLayout layout;
    ASSERT_EQ(disk->GetDriveLayout(layout), StorageError::None);
    EXPECT_EQ(layout, (DriveLayout{0xCAFEF00D, {}}));
}

TEST_F(SimDiskTest, RefusedLayoutsLeaveTheDiskUntouched)
{
    const std::unique_ptr<Disk> disk = Open();
    ASSERT_TRUE(disk);
    // Starts from a valid empty MBR, so a SetDriveLayout that slipped through would have a table
    // to overwrite.
    ASSERT_EQ(disk->CreateMbrDisk(1), StorageError::None);
    DiskGeometry geometry;
    ASSERT_EQ(disk->GetGeometry(geometry), StorageError::None);
    const QByteArray before = ImageHash();

    // Each case breaks exactly one rule in an otherwise valid step layout: partition 0 from sector
    // 63 to the last sector, hidden sectors 63, the other slots empty.
    struct Case {
        const char* what;
        void (*change)(DriveLayout&);
    };
    // Worked cases: +1 makes the start 32257, not a multiple of 512; −100 leaves a 412-byte tail;
    // +512 runs one sector past 64 MiB; start 0 covers the MBR sector; hidden sectors 64 differ
    // from the start sector 63; a partition at sector 1000 lies inside the first's 63–131071;
    // giving slot 2 a length puts data in a slot the layout leaves unused.
    const Case cases[] = {
        {"start not on a sector", [](DriveLayout& l) { l.partitions[0].startingOffset += 1; }},
        {"length not whole sectors", [](DriveLayout& l) { l.partitions[0].length -= 100; }},
        {"zero length", [](DriveLayout& l) { l.partitions[0].length = 0; }},
        {"past the end", [](DriveLayout& l) { l.partitions[0].length += 512; }},
        {"over the MBR", [](DriveLayout& l) { l.partitions[0] = {0, 512 * 100, 7, false, 0}; }},
        {"hidden sectors not the start", [](DriveLayout& l) { l.partitions[0].hiddenSectors = 64; }},
        {"overlap", [](DriveLayout& l) { l.partitions[1] = {512 * 1000, 512 * 100, 7, false, 1000}; }},
        {"unused slot with data", [](DriveLayout& l) { l.partitions[2].length = 512; }},
    };
    for (const Case& c : cases) {
        // A fresh layout per case, so one change cannot leak into the next.
        DriveLayout layout = PartitionStepLayout(2, geometry);
        c.change(layout);
        EXPECT_EQ(disk->SetDriveLayout(layout), StorageError::InvalidArgument) << c.what;
    }
    // One hash after all cases proves that no refused layout wrote anything, not even part of a
    // table.
    EXPECT_EQ(ImageHash(), before);
}

TEST_F(SimDiskTest, StepLayoutDoesNotFitAFourKilobyteSectorDisk)
{
    StorageError error = StorageError::IoError;
    // The third argument sets the sector size, so the same 64 MiB image becomes 16384 sectors of
    // 4096 bytes.
    const std::unique_ptr<Disk> disk = sim::OpenSimDisk(imagePath_, &error, 4096);
    ASSERT_TRUE(disk);
    DiskGeometry geometry;
    ASSERT_EQ(disk->GetGeometry(geometry), StorageError::None);
    EXPECT_EQ(geometry.bytesPerSector, 4096u);
    ASSERT_EQ(disk->CreateMbrDisk(3), StorageError::None);
    // 0x7E00 is not a whole 4096-byte sector.
    EXPECT_EQ(disk->SetDriveLayout(PartitionStepLayout(3, geometry)), StorageError::InvalidArgument);

    DriveLayout layout;
    layout.signature = 3;
    // A 1 MiB-aligned partition fits. Start 0x100000 / 4096 = sector 256, length 63 MiB = 16128
    // sectors, hidden sectors equal to the start sector, type 0x0C, bootable.
    layout.partitions[0] = {0x100000, geometry.diskBytes - 0x100000, 0x0C, true, 0x100000 / 4096};
    ASSERT_EQ(disk->SetDriveLayout(layout), StorageError::None);
    // Bytes 8–15 of the first entry at 446 are the start LBA and the sector count, each a
    // little-endian 32-bit value counted in the disk's own sector size, not in 512-byte units.
    const QByteArray entry = FileBytes(imagePath_, 446 + 8, 8);
    EXPECT_EQ(entry.toHex(), QByteArray("00010000003f0000")); // sector 256, 16128 sectors of 4096 bytes
    DriveLayout read;
    ASSERT_EQ(disk->GetDriveLayout(read), StorageError::None);
    // The layout reads back equal, hidden-sector count included.
    EXPECT_EQ(read, layout);
}

TEST_F(SimDiskTest, TransfersMustBeWholeSectorsInsideTheDisk)
{
    const std::unique_ptr<Disk> disk = Open();
    ASSERT_TRUE(disk);
    std::vector<uint8_t> sector(512, 0x5A);
    // The last whole sector, at 64 MiB − 512, is the highest legal offset.
    EXPECT_EQ(disk->Write(kDiskBytes - 512, sector), StorageError::None);
    std::vector<uint8_t> back(512, 0);
    EXPECT_EQ(disk->Read(kDiskBytes - 512, back), StorageError::None);
    EXPECT_EQ(back, sector);

    // The refusals break one rule each: an offset off a 512-byte boundary, a buffer that is not
    // whole sectors, a start at the very end, a two-sector write from the last sector, and an
    // offset of 2^64 − 512, which is sector-aligned but whose end wraps to zero in 64-bit
    // arithmetic.
    std::vector<uint8_t> partial(100, 0);
    std::vector<uint8_t> two(1024, 0);
    EXPECT_EQ(disk->Read(1, sector), StorageError::InvalidArgument);
    EXPECT_EQ(disk->Read(0, partial), StorageError::InvalidArgument);
    EXPECT_EQ(disk->Read(kDiskBytes, sector), StorageError::InvalidArgument);
    EXPECT_EQ(disk->Write(kDiskBytes - 512, two), StorageError::InvalidArgument);
    EXPECT_EQ(disk->Write(UINT64_MAX - 511, sector), StorageError::InvalidArgument);
    EXPECT_EQ(QFileInfo(imagePath_).size(), qint64(kDiskBytes)); // nothing grew the image
}

TEST_F(SimDiskTest, ReadOnlyAttributeBlocksWritesForEveryHandle)
{
    const std::unique_ptr<Disk> disk = Open();
    const std::unique_ptr<Disk> other = Open();
    ASSERT_TRUE(disk && other);
    // Set through one handle, the attribute is seen by another handle on the same image, so it
    // lives outside either handle.
    ASSERT_EQ(disk->SetReadOnly(true), StorageError::None);
    bool readOnly = false;
    ASSERT_EQ(other->GetReadOnly(readOnly), StorageError::None);
    EXPECT_TRUE(readOnly);

    const QByteArray before = ImageHash();
    const std::vector<uint8_t> sector(512, 0x11);
    // Both a raw write and an MBR rewrite answer ReadOnly, and the hash shows neither touched the
    // image.
    EXPECT_EQ(other->Write(0, sector), StorageError::ReadOnly);
    EXPECT_EQ(other->CreateMbrDisk(9), StorageError::ReadOnly);
    EXPECT_EQ(ImageHash(), before);

    // Cleared through the other handle, it reads as cleared on the first handle, which can then
    // write. Clearing also leaves no file at ReadOnlyMarkerPath.
    ASSERT_EQ(other->SetReadOnly(false), StorageError::None);
    ASSERT_EQ(disk->GetReadOnly(readOnly), StorageError::None);
    EXPECT_FALSE(readOnly);
    EXPECT_EQ(disk->Write(0, sector), StorageError::None);
    EXPECT_FALSE(QFile::exists(sim::ReadOnlyMarkerPath(imagePath_)));
}

TEST_F(SimDiskTest, MissingEmptyAndOddImages)
{
    // A missing path gives NotFound and a folder gives InvalidArgument. A sector size of 520 is
    // refused even on a valid image.
    StorageError error = StorageError::None;
    EXPECT_FALSE(sim::OpenSimDisk(dir_.filePath(QStringLiteral("none.img")), &error));
    EXPECT_EQ(error, StorageError::NotFound);
    EXPECT_FALSE(sim::OpenSimDisk(dir_.path(), &error));
    EXPECT_EQ(error, StorageError::InvalidArgument);
    EXPECT_FALSE(sim::OpenSimDisk(imagePath_, &error, 520));
    EXPECT_EQ(error, StorageError::InvalidArgument);

    // No medium: the disk opens but reports nothing, and the ready check says no.
    const QString empty = dir_.filePath(QStringLiteral("empty.img"));
    // A zero-byte image still opens, as a disk with no medium: geometry and MBR calls answer
    // NoMedium.
    ASSERT_TRUE(MakeSparseImage(empty, 0));
    const std::unique_ptr<Disk> disk = sim::OpenSimDisk(empty, &error);
    ASSERT_TRUE(disk);
    DiskGeometry geometry;
    EXPECT_EQ(disk->GetGeometry(geometry), StorageError::NoMedium);
    EXPECT_EQ(disk->CreateMbrDisk(1), StorageError::NoMedium);
    // Seeded with 77 to show that IsDiskReady leaves size alone when it answers false, for an
    // empty image and for a missing one.
    uint64_t size = 77;
    EXPECT_FALSE(IsDiskReady(sim::SimDiskOpener(), empty, size));
    EXPECT_FALSE(IsDiskReady(sim::SimDiskOpener(), dir_.filePath(QStringLiteral("none.img")), size));
    EXPECT_EQ(size, 77u);
}

// Window files that do not describe a usable window open nothing, with the reason.
TEST_F(SimDiskTest, BadWindowsAreRefused)
{
    // Writes a window file into the temporary folder and returns its path; backing paths in the
    // text are then resolved from that folder, where dev1/disk.img lives.
    auto windowFile = [&](const char* name, const QByteArray& text) {
        const QString path = dir_.filePath(QLatin1String(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return path;
    };
    struct Case {
        const char* what;
        QString path;
        StorageError error;
    };
    // Worked cases: 0x20000 fails number parsing, so offsets are decimal. kDiskBytes − 512 with
    // length 1024 ends 512 bytes past the file. An offset of kDiskBytes + 512 is refused even with
    // length 0. A missing backing file is NotFound, while a folder as backing is InvalidArgument.
    const Case cases[] = {
        {"missing window file", dir_.filePath(QStringLiteral("none.window")), StorageError::NotFound},
        {"missing backing file", windowFile("a.window", "0 512 dev1/none.bin\n"), StorageError::NotFound},
        {"backing is a folder", windowFile("b.window", "0 512 dev1\n"), StorageError::InvalidArgument},
        {"no file", windowFile("c.window", "0 512\n"), StorageError::InvalidArgument},
        {"not a number", windowFile("d.window", "0x20000 512 dev1/disk.img\n"), StorageError::InvalidArgument},
        {"negative", windowFile("e.window", "-1 512 dev1/disk.img\n"), StorageError::InvalidArgument},
        {"two lines", windowFile("f.window", "0 512 dev1/disk.img\n0 512 dev1/disk.img\n"), StorageError::InvalidArgument},
        {"past the end", windowFile("g.window", QByteArray::number(kDiskBytes - 512) + " 1024 dev1/disk.img\n"),
         StorageError::InvalidArgument},
        {"offset past the end", windowFile("h.window", QByteArray::number(kDiskBytes + 512) + " 0 dev1/disk.img\n"),
         StorageError::InvalidArgument},
        {"empty", windowFile("i.window", ""), StorageError::InvalidArgument},
    };
    for (const Case& c : cases) {
        StorageError error = StorageError::None;
        EXPECT_FALSE(sim::OpenSimDisk(c.path, &error)) << c.what;
        // ToString names the wrong error in the failure message.
        EXPECT_EQ(error, c.error) << c.what << ": " << ToString(error);
    }

    // The last byte of the file is still inside; written by the writer, the path is kept relative.
    const QString fits = dir_.filePath(QStringLiteral("fits.window"));
    QString message;
    // The window covers the last 4096 bytes: 67104768 + 4096 ends exactly at 64 MiB, so a window
    // may reach the file's last byte.
    ASSERT_TRUE(sim::WriteSimDiskWindow(fits, {imagePath_, kDiskBytes - 4096, 4096}, &message)) << message.toStdString();
    // The writer stores the offset in decimal and ends the line with a newline.
    EXPECT_EQ(FileBytes(fits), QByteArray::number(kDiskBytes - 4096) + " 4096 dev1/disk.img\n");
    StorageError error = StorageError::None;
    const std::unique_ptr<Disk> disk = sim::OpenSimDisk(fits, &error);
    ASSERT_TRUE(disk) << ToString(error);
    DiskGeometry geometry;
    ASSERT_EQ(disk->GetGeometry(geometry), StorageError::None);
    // Geometry reports the window's length, not the backing file's size, and offsets count from
    // the window's start, so 4096 is already past it.
    EXPECT_EQ(geometry.diskBytes, 4096u);
    std::vector<uint8_t> sector(512);
    EXPECT_EQ(disk->Read(4096, sector), StorageError::InvalidArgument) << "past the window";

    // A window file name without the .window suffix is refused, and the message names the suffix.
    EXPECT_FALSE(sim::WriteSimDiskWindow(dir_.filePath(QStringLiteral("w.img")), {imagePath_, 0, 512}, &message));
    EXPECT_TRUE(message.contains(QStringLiteral(".window"))) << message.toStdString();
}

} // namespace
