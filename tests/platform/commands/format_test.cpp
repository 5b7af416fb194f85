// zelpro-format on a simulated host's disk, partitioned through the Disk
// interface with the partition step's layout and given a letter, reached through
// the command host with the format step's command line. The file systems are
// checked with fsck.fat, mtools and the ntfs tools, the partition type with sfdisk.

#include "command_test_support.h"

#include "platform/commands/fat32_size.h"
#include "tests/support/produced_disk_checks.h"
#include "util/process_runner.h"

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::testing_support;

namespace {

constexpr uint64_t kDiskBytes = 64 << 20;
const QByteArray kContent = QByteArrayLiteral("written through the drive root\n");

class FormatTest : public SimCommandTest {
protected:
    void SetUp() override
    {
        if (const QString missing = MissingForMounts(); !missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        for (const char* program : {"mkntfs", "ntfs-3g", "ntfsinfo", "ntfscat", "minfo", "mtype"}) {
            if (!ProgramExists(program))
                GTEST_SKIP() << "no " << program;
        }
    }

    uint64_t PartitionBytes() const { return uint64_t(QFileInfo(Image()).size()) - kPartitionStart; }

    // A tool run on a loop device over the partition, detached again afterwards.
    ToolRun OnPartition(std::vector<std::string> argv) const
    {
        sim::LoopDevice loop;
        EXPECT_EQ(sim::LoopDevice::Attach({}, Image(), kPartitionStart, PartitionBytes(), loop), StorageError::None);
        argv.push_back(Utf8(loop.Node()));
        return Tool(argv);
    }

    // mtools on the partition inside the image.
    ToolRun Mtools(const char* program, const QString& argument = QStringLiteral("::")) const
    {
        return RunTool({program, "-i", Utf8(Image()) + "@@" + std::to_string(kPartitionStart), Utf8(argument)}, 120s,
                       {"MTOOLS_SKIP_CHECK=1"});
    }

    QString HostFile(const QString& root, const QString& name) const { return letters_->HostPath(root + name); }

    void WriteThroughRoot(const QString& root)
    {
        QFile file(HostFile(root, QStringLiteral("hello.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << Utf8(file.fileName());
        ASSERT_EQ(file.write(kContent), kContent.size());
    }

    QByteArray VolumeSector() const { return FileBytes(Image(), kPartitionStart, 512); }
};

std::string Text(const ToolRun& run)
{
    return run.output;
}

TEST_F(FormatTest, Fat32QuickFormatGivesACleanVolumeAtThePartitionAndAWorkingDriveRoot)
{
    MakeHost(kDiskBytes);
    const QString root = PartitionAndBindLetter();
    ASSERT_EQ(root, QStringLiteral("C:\\"));

    const CommandRun run = Format(root, "fat32");
    ASSERT_EQ(run.exitCode, 0) << Utf8(run.output);
    EXPECT_TRUE(run.output.contains(QStringLiteral("Format complete."))) << Utf8(run.output);
    EXPECT_TRUE(sim::IsMountPoint(letters_->MountDirectory(u'C')));
    EXPECT_EQ(LoopDevicesUnder(dir_.path()).size(), 1) << "only the drive root's mount holds one";
    WriteThroughRoot(root);

    // Files open on the drive root: the volume cannot be locked, a case for another try.
    {
        QFile open(HostFile(root, QStringLiteral("hello.txt")));
        ASSERT_TRUE(open.open(QIODevice::ReadOnly));
        const CommandRun busy = Format(root, "fat32");
        EXPECT_EQ(busy.exitCode, 1) << Utf8(busy.output);
        EXPECT_TRUE(busy.output.contains(QStringLiteral("in use"))) << Utf8(busy.output);
        EXPECT_EQ(open.readAll(), kContent);
    }

    ASSERT_EQ(letters_->RemoveDriveLetter(root), StorageError::None);
    EXPECT_TRUE(LoopDevicesUnder(dir_.path()).isEmpty());
    const ToolRun info = Mtools("minfo");
    ASSERT_TRUE(info.Succeeded()) << Text(info);
    for (const char* line : {"disk type=\"FAT32   \"", "hidden sectors: 63", "sector size: 512 bytes",
                             "cluster size: 1 sectors", "sectors per track: 63", "heads: 255"})
        EXPECT_NE(info.output.find(line), std::string::npos) << line << "\n" << Text(info);
    const ToolRun content = Mtools("mtype", QStringLiteral("::/hello.txt"));
    EXPECT_TRUE(content.Succeeded()) << Text(content);
    EXPECT_EQ(QByteArray::fromStdString(content.output), kContent);
    const ToolRun check = OnPartition({"fsck.fat", "-n"});
    EXPECT_TRUE(check.Succeeded()) << Text(check);
}

// The command, a program of its own on the run folder, reads the disk as it is:
// through a fake capacity, and with a bad bit in the partition table's size.
TEST_F(FormatTest, TheCommandSeesTheDiskThroughItsFaults)
{
    constexpr uint64_t kClaimed = 1ull << 30;
    struct Case {
        const char* fault;
        sim::SimFaults faults;
        uint64_t volumeBytes; // what the command reports
    };
    sim::SimFaults fake;
    fake.fakeCapacityBytes = kClaimed;
    sim::SimFaults badBit;
    badBit.flipBitAtByte = 0x1CA; // bit 0 of the first partition's sector count
    const Case cases[] = {
        {"fake capacity", fake, kClaimed - kPartitionStart},
        {"bad bit", badBit, ((kDiskBytes - kPartitionStart) / 512 ^ 1) * 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        MakeHost(kDiskBytes, c.faults);
        const QString root = PartitionAndBindLetter();
        // The FAT32 type already in the stored table: the command then leaves the table
        // alone, where its rewrite through the bad bit would store that bit flipped.
        ASSERT_NO_FATAL_FAILURE(SetStoredPartitionType(0x0C));
        const CommandRun run = Format(root, "fat32");
        EXPECT_EQ(run.exitCode, 0) << Utf8(run.output);
        EXPECT_TRUE(run.output.contains(QStringLiteral("%1 bytes total disk space.").arg(c.volumeBytes))) << Utf8(run.output);
        EXPECT_EQ(letters_->ReleaseAll(), StorageError::None);
        letters_.reset();
        host_.reset();
        ASSERT_TRUE(QDir(RunFolder()).removeRecursively());
    }
}

TEST_F(FormatTest, NtfsQuickFormatRecordsThePartitionStartAndMountsAgain)
{
    MakeHost(kDiskBytes);
    const QString root = PartitionAndBindLetter();

    const CommandRun run = Format(root, "ntfs");
    ASSERT_EQ(run.exitCode, 0) << Utf8(run.output);
    WriteThroughRoot(root);
    ASSERT_EQ(letters_->RemoveDriveLetter(root), StorageError::None);

    const QByteArray boot = VolumeSector();
    EXPECT_EQ(boot.mid(3, 8), QByteArrayLiteral("NTFS    "));
    EXPECT_EQ(boot.mid(0x18, 4), QByteArray::fromHex("3f00ff00")) << "63 sectors a track, 255 heads";
    EXPECT_EQ(boot.mid(0x1C, 4), QByteArray::fromHex("3f000000")) << "hidden sectors: the partition start";
    const ToolRun info = OnPartition({"ntfsinfo", "-m"});
    EXPECT_TRUE(info.Succeeded()) << Text(info);
    EXPECT_NE(info.output.find("Volume Version: 3.1"), std::string::npos) << Text(info);
    sim::LoopDevice loop;
    ASSERT_EQ(sim::LoopDevice::Attach({}, Image(), kPartitionStart, PartitionBytes(), loop), StorageError::None);
    const ToolRun content = Tool({"ntfscat", Utf8(loop.Node()), "hello.txt"});
    EXPECT_TRUE(content.Succeeded()) << Text(content);
    EXPECT_EQ(QByteArray::fromStdString(content.output), kContent);
}

// The partition's type follows the file system made (the step partitions with
// type 7): 0x0C for FAT32, 0x07 for NTFS, whichever was there before.
TEST_F(FormatTest, PartitionTypeFollowsTheFileSystemMade)
{
    MakeHost(kDiskBytes);
    const QString root = PartitionAndBindLetter();
    const std::pair<const char*, uint8_t> formats[] = {{"fat32", 0x0C}, {"ntfs", 0x07}, {"fat32", 0x0C}};
    for (const auto& [fileSystem, type] : formats) {
        SCOPED_TRACE(fileSystem);
        const CommandRun run = Format(root, fileSystem);
        ASSERT_EQ(run.exitCode, 0) << Utf8(run.output);
        EXPECT_TRUE(sim::IsMountPoint(letters_->MountDirectory(u'C')));
        const zelpro::testing_support::DiskCheck layout = zelpro::testing_support::CheckOnePartition(Image(), type);
        EXPECT_TRUE(layout.ok) << layout.detail;
    }
    ASSERT_EQ(letters_->RemoveDriveLetter(root), StorageError::None);
    const ToolRun check = OnPartition({"fsck.fat", "-n"});
    EXPECT_TRUE(check.Succeeded()) << Text(check);
}

// The smallest disk whose partition the format command still takes for FAT32.
uint64_t SmallestFat32Disk()
{
    uint64_t low = 1 << 20;  // refused
    uint64_t high = 64 << 20; // taken
    while (high - low > 512) {
        const uint64_t middle = (low + high) / 2 / 512 * 512;
        const auto fit = commands::PlanFat32(middle - kPartitionStart, 512).fit;
        (fit == commands::Fat32Plan::Fit::Fits ? high : low) = middle;
    }
    return high;
}

struct SizeCase {
    const char* name;
    uint64_t diskBytes;
    int exitCode;
    const char* text;
};

class FormatSizeTest : public FormatTest, public testing::WithParamInterface<SizeCase> {};

// Sizes FAT32 cannot take end with exit code 4 and the texts that stop the
// format step's retries, before anything is written; the smallest size taken
// really gives a FAT32 of enough clusters.
TEST_P(FormatSizeTest, Fat32SizeLimits)
{
    const SizeCase& c = GetParam();
    MakeHost(c.diskBytes);
    const QString root = PartitionAndBindLetter();

    const CommandRun run = Format(root, "fat32");

    EXPECT_EQ(run.exitCode, c.exitCode) << Utf8(run.output);
    EXPECT_TRUE(run.output.contains(QLatin1String(c.text))) << Utf8(run.output);
    if (c.exitCode != 0) {
        EXPECT_EQ(VolumeSector(), QByteArray(512, '\0'));
        const zelpro::testing_support::DiskCheck layout = zelpro::testing_support::CheckOnePartition(Image(), 0x07);
        EXPECT_TRUE(layout.ok) << "the type stays the step's\n" << layout.detail;
        EXPECT_EQ(letters_->DriveRootOfVolume(OnlyVolumeOf(Image(), sim::SimDiskOpener()).volumeName), root);
        return;
    }
    ASSERT_EQ(letters_->RemoveDriveLetter(root), StorageError::None);
    const ToolRun check = OnPartition({"fsck.fat", "-n"});
    EXPECT_TRUE(check.Succeeded()) << Text(check);
    const QRegularExpressionMatch clusters =
        QRegularExpression(QStringLiteral("/(\\d+) clusters")).match(QString::fromStdString(check.output));
    ASSERT_TRUE(clusters.hasMatch()) << Text(check);
    EXPECT_GE(clusters.captured(1).toUInt(), commands::kFat32MinClusters);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FormatSizeTest,
    testing::Values(SizeCase{"too_small", 32 << 20, 4, "The volume is too small for FAT32."},
                    SizeCase{"one_sector_short", SmallestFat32Disk() - 512, 4, "The volume is too small for FAT32."},
                    SizeCase{"smallest_taken", SmallestFat32Disk(), 0, "Format complete."},
                    SizeCase{"too_big", (32ull << 30) + kPartitionStart + 512, 4, "The volume is too big for FAT32."}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// Faults found before any device is touched: no root needed.
class FormatRefusalTest : public SimCommandTest {};

TEST_F(FormatRefusalTest, AFormatWithNothingToFormatIsNotRetried)
{
    MakeHost(kDiskBytes);
    const CommandRun unknown = Run(QStringLiteral("format.com Q:/y/q/fs:fat32 "));
    EXPECT_EQ(unknown.exitCode, 2) << Utf8(unknown.output);
    EXPECT_TRUE(unknown.output.contains(QStringLiteral("The drive Q: does not exist."))) << Utf8(unknown.output);

    const CommandHost noLetters({CommandBackend::LinuxDevices, {}, QStringLiteral(ZELPRO_COMMANDS_DIR), ScriptFolder()});
    QString output;
    EXPECT_EQ(RunCommandLine(noLetters, QStringLiteral("format.com E:/y/q/fs:ntfs "), {}, output), 2);
    EXPECT_TRUE(output.contains(QStringLiteral("No drive letter table"))) << Utf8(output);
}

// The formatter writes through a loop device, which would not see the attribute.
TEST_F(FormatRefusalTest, AWriteProtectedDiskIsLeftAlone)
{
    MakeHost(kDiskBytes);
    const QString root = PartitionAndBindLetter();
    ASSERT_EQ(OpenStick()->SetReadOnly(true), StorageError::None);

    const CommandRun run = Format(root, "fat32");

    EXPECT_EQ(run.exitCode, 2) << Utf8(run.output);
    EXPECT_TRUE(run.output.contains(QStringLiteral("write-protected"))) << Utf8(run.output);
    EXPECT_EQ(FileBytes(Image(), kPartitionStart, 512), QByteArray(512, '\0'));
}

// Without the formatters on the PATH (they live in /usr/sbin): NTFS gets the
// format step's "not support NTFS" with exit code 1, which it does not retry.
TEST_F(FormatRefusalTest, MissingFormattersAreReportedBeforeTheVolumeIsTouched)
{
    const QStringList shortPath = {QStringLiteral("/usr/bin"), QStringLiteral("/bin")};
    for (const char* formatter : {"mkntfs", "mkfs.fat"}) {
        if (!QStandardPaths::findExecutable(QString::fromLatin1(formatter), shortPath).isEmpty())
            GTEST_SKIP() << formatter << " is on the short PATH too";
    }
    MakeHost(kDiskBytes);
    const QString root = PartitionAndBindLetter();
    struct {
        const char* fileSystem;
        int exitCode;
        const char* text;
    } const cases[] = {
        {"ntfs", 1, "does not support NTFS: the program mkntfs is missing."},
        {"fat32", 2, "the program mkfs.fat is missing."},
    };
    for (const auto& c : cases) {
        ChildRequest request;
        const QStringList argv = commands_->Translate(
            QStringLiteral("format.com %1/y/q/fs:%2 ").arg(root.left(2), QLatin1String(c.fileSystem)), nullptr)
                                     .value();
        for (const QString& arg : argv)
            request.argv.push_back(Utf8(arg));
        request.environment = {"PATH=/usr/bin:/bin"};
        const ToolRun run = RunChild(request);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.text), std::string::npos) << run.output;
    }
    EXPECT_EQ(FileBytes(Image(), kPartitionStart, 512), QByteArray(512, '\0'));
}

struct DirectRun {
    const char* name;
    QStringList arguments; // after the program
    int exitCode;
    const char* text;
};

// The programs check their arguments themselves too: they can be started by hand.
TEST_F(FormatRefusalTest, ProgramsRefuseArgumentsTheHostNeverGives)
{
    MakeHost(kDiskBytes);
    const QString format = QStringLiteral(ZELPRO_COMMANDS_DIR "/zelpro-format");
    const QString diskpart = QStringLiteral(ZELPRO_COMMANDS_DIR "/zelpro-diskpart");
    const QString run = RunFolder();
    const DirectRun cases[] = {
        {"format: unknown file system", {format, "--run-folder", run, "E:", "/y", "/q", "/fs:exfat"}, 4, "Invalid parameter"},
        {"format: full format", {format, "--run-folder", run, "E:", "/y", "/fs:fat32"}, 4, "Invalid parameter"},
        {"format: two drives", {format, "--run-folder", run, "E:", "F:", "/y", "/q", "/fs:fat32"}, 4, "Invalid parameter"},
        {"format: lower-case drive", {format, "--run-folder", run, "e:", "/y", "/q", "/fs:fat32"}, 4, "Invalid parameter"},
        {"format: run folder missing", {format, "--run-folder"}, 4, "Invalid parameter"},
        {"diskpart: no script", {diskpart, "--run-folder", run}, 2, "Usage"},
        {"diskpart: run folder missing", {diskpart, "--run-folder"}, 2, "needs a folder"},
    };
    for (const DirectRun& c : cases) {
        QString output;
        EXPECT_EQ(RunProcessCapture(c.arguments, {}, output), c.exitCode) << c.name << ": " << Utf8(output);
        EXPECT_TRUE(output.contains(QLatin1String(c.text))) << c.name << ": " << Utf8(output);
    }
}

} // namespace
