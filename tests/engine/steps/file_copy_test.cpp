// The copy step on simulated devices whose disks carry an MBR partition with
// FAT32 (mkfs.fat at the partition's offset), mounted through a drive letter.
// What arrived is read back from the disk image with mtools after the letter is
// released, and compared with cmp; the texts are those the operator's list got.

#include "engine/steps/file_copy.h"

#include "engine/device/reconnect.h"
#include "platform/clock.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/recording_reporter.h"

#include "../../platform/disk_test_support.h"
#include "tests/support/qstring_printer.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace zelpro::platform::testing_support;

namespace {

constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr int kRow = 3;
constexpr qint64 kMiB = 1 << 20;


QByteArray RandomBytes(qint64 size, uint32_t seed)
{
    std::mt19937 generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(generator());
    return bytes;
}

void WriteFile(const QString& path, const QByteArray& bytes)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

void Symlink(const QString& target, const QString& link)
{
    ASSERT_EQ(::symlink(Utf8(target).c_str(), Utf8(link).c_str()), 0) << link.toStdString();
}

// Runs `work` on a thread of its own that has given up root's right to read and
// write any file, so that mode bits apply to it as to any user.
void RunWithoutFileAccessOverride(const std::function<void()>& work)
{
    bool dropped = false;
    std::thread thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0)
            return;
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped = ::syscall(SYS_capset, &header, data) == 0; // this thread only
        if (dropped)
            work();
    });
    thread.join();
    ASSERT_TRUE(dropped);
}

class FileCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString missing = MissingForMounts();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        ASSERT_TRUE(dir_.isValid());
        report_.ResetRows(kRow + 1);
    }

    void TearDown() override
    {
        manager_.reset();
        sim_.reset();
        EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
        EXPECT_EQ(MountsUnder(dir_.path(), Mounts::All), QStringList());
        CleanUpUnder(dir_.path());
    }

    // Devices "dev0", "dev1", ... on one hub, with disks of the given sizes.
    void Make(const std::vector<uint64_t>& diskSizes)
    {
        SimFarmSpec farm;
        farm.hubs.push_back({QStringLiteral("root"), {}, 0, 8});
        for (size_t i = 0; i < diskSizes.size(); ++i) {
            SimDeviceSpec device;
            device.name = QStringLiteral("dev%1").arg(i);
            device.hub = QStringLiteral("root");
            device.port = int(i) + 1;
            device.serial = QStringLiteral("FC%1").arg(i);
            device.diskBytes = diskSizes[i];
            farm.devices.push_back(device);
        }
        QString error;
        sim_ = MakeSimPlatform(farm, dir_.filePath(QStringLiteral("run")), clock_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
        manager_ = std::make_unique<PortManager>(sim_->View(), report_);
    }

    std::string ImageOf(const QString& name) { return Utf8(sim_->Host().DiskImagePath(name)); }
    std::string VolumeSpec(const QString& name) { return ImageOf(name) + "@@" + std::to_string(kPartitionStart); }

    // The partition step's layout with FAT32 on it, not yet mounted.
    void Format(const QString& name, uint64_t diskBytes)
    {
        StorageError error = StorageError::None;
        {
            const std::unique_ptr<Disk> disk = sim_->View().openDisk(sim_->Host().DiskKey(name), &error);
            ASSERT_TRUE(disk) << ToString(error);
            ASSERT_EQ(PartitionLikeTheStep(*disk, 0xF11E0000u + uint32_t(name.back().unicode())), StorageError::None);
        }
        const ToolRun made = Tool({"mkfs.fat", "-F", "32", "-s", "1", "--offset", std::to_string(kPartitionStart / 512),
                                   ImageOf(name), std::to_string((diskBytes - kPartitionStart) / 1024)});
        ASSERT_TRUE(made.Succeeded()) << made.output;
    }

    // Puts a file onto the unmounted volume with mtools, read-only when asked.
    void PutOnVolume(const QString& name, const QString& target, const QByteArray& bytes, bool readOnly = false)
    {
        const QString local = dir_.filePath(QStringLiteral("put.tmp"));
        ASSERT_NO_FATAL_FAILURE(WriteFile(local, bytes));
        const ToolRun copied = Tool({"mcopy", "-o", "-i", VolumeSpec(name), Utf8(local), "::" + Utf8(target)});
        ASSERT_TRUE(copied.Succeeded()) << copied.output;
        if (readOnly) {
            const ToolRun marked = Tool({"mattrib", "-i", VolumeSpec(name), "+r", "::" + Utf8(target)});
            ASSERT_TRUE(marked.Succeeded()) << marked.output;
        }
    }

    // A port filed under the device's key as a scan leaves it, held by this test.
    DevicePort& File(const QString& name, int row = kRow)
    {
        const QString key = sim_->Host().DiskKey(name);
        PortLock lock;
        DevicePort* port = manager_->AddPort(lock, manager_->NewPort(key));
        EXPECT_NE(port, nullptr);
        port->row = row;
        port->claimed = true;
        port->diskNumber = int32_t(device_ids::ParseStoragePortKey(key)->number);
        return *port;
    }

    // The port of a formatted device with its letter bound.
    DevicePort& Mounted(const QString& name, uint64_t diskBytes = kDiskBytes)
    {
        Format(name, diskBytes);
        DevicePort& port = File(name);
        EXPECT_TRUE(GetDriveLetterOfDisk(nullptr, *manager_, port.diskNumber));
        return port;
    }

    QString MountDirectoryOf(const DevicePort& port)
    {
        return sim_->Letters().MountDirectory(DriveLetterOfRoot(port.driveRoot));
    }

    // Empties the drive root (the mount directory itself stays).
    void ClearDrive(const DevicePort& port)
    {
        QDir root(MountDirectoryOf(port));
        for (const QFileInfo& entry : root.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const bool removed =
                entry.isDir() ? QDir(entry.filePath()).removeRecursively() : QFile::remove(entry.filePath());
            ASSERT_TRUE(removed) << entry.filePath().toStdString();
        }
    }

    // Takes the letter away, so that everything written is in the disk image.
    void Release(DevicePort& port)
    {
        ASSERT_EQ(sim_->Letters().RemoveDriveLetter(port.driveRoot), StorageError::None);
        port.driveRoot.clear();
    }

    // Every path on the volume as mtools lists it ("::/dir/", "::/dir/file"), sorted.
    QStringList VolumeListing(const QString& name)
    {
        const ToolRun listed = Tool({"mdir", "-i", VolumeSpec(name), "-/", "-b", "::"});
        EXPECT_TRUE(listed.Succeeded()) << listed.output;
        QStringList paths = QString::fromStdString(listed.output).split(u'\n', Qt::SkipEmptyParts);
        paths.sort();
        return paths;
    }

    // The whole volume copied out with mtools into a fresh folder.
    QString CopiedBack(const QString& name)
    {
        const QString out = dir_.filePath(QStringLiteral("back-%1").arg(++copiesBack_));
        EXPECT_TRUE(QDir().mkpath(out));
        const ToolRun copied = Tool({"mcopy", "-s", "-n", "-i", VolumeSpec(name), "::/", Utf8(out)});
        EXPECT_TRUE(copied.Succeeded()) << copied.output;
        return out;
    }

    void ExpectSameBytes(const QString& expected, const QString& actual)
    {
        const ToolRun compared = Tool({"cmp", Utf8(expected), Utf8(actual)});
        EXPECT_TRUE(compared.Succeeded()) << compared.output;
    }

    void ExpectVolumeClean(const QString& name)
    {
        const QString partition = dir_.filePath(QStringLiteral("partition.img"));
        const ToolRun cut = Tool({"dd", "if=" + ImageOf(name), "of=" + Utf8(partition), "bs=512",
                                  "skip=" + std::to_string(kPartitionStart / 512), "status=none"});
        ASSERT_TRUE(cut.Succeeded()) << cut.output;
        const ToolRun checked = Tool({"fsck.fat", "-n", Utf8(partition)});
        EXPECT_TRUE(checked.Succeeded()) << checked.output;
        QFile::remove(partition);
    }

    // The texts column 15 of the port's row received, in order.
    QStringList CopyTexts()
    {
        const QString prefix = QStringLiteral("SetCellText %1 %2 ").arg(kRow).arg(int(kColumnCopyFiles));
        QStringList texts;
        for (const QString& call : reporter_.Log()) {
            if (call.startsWith(prefix))
                texts.push_back(call.mid(prefix.size()));
        }
        return texts;
    }

    QString Source(const QString& relative) { return dir_.filePath(QStringLiteral("src/") + relative); }

    QTemporaryDir dir_{TempTemplate()};
    ManualClock clock_;
    std::unique_ptr<SimPlatform> sim_;
    zelpro::testing_support::RecordingReporter reporter_;
    ReportQueue report_{reporter_};
    std::unique_ptr<PortManager> manager_;
    int copiesBack_ = 0;
};

// ---- the whole tree ----------------------------------------------------------------

TEST_F(FileCopyTest, CopiesTheTreeOntoTheDriveRootAndReplacesFilesOfTheSameName)
{
    ASSERT_NO_FATAL_FAILURE(Make({kDiskBytes}));
    const QString device = QStringLiteral("dev0");
    ASSERT_NO_FATAL_FAILURE(Format(device, kDiskBytes));
    // A read-only file of the same name, longer than the new one: replaced whole.
    ASSERT_NO_FATAL_FAILURE(PutOnVolume(device, QStringLiteral("/notes.txt"), QByteArray(3000, 'X'), true));
    DevicePort& port = File(device);

    const QByteArray notes("notes for the device\n");
    const QByteArray big = RandomBytes(5 * kMiB, 7);
    const QByteArray deep("deep inside\n");
    ASSERT_NO_FATAL_FAILURE(WriteFile(Source(QStringLiteral("notes.txt")), notes));
    ASSERT_NO_FATAL_FAILURE(WriteFile(Source(QStringLiteral("big.bin")), big));
    ASSERT_NO_FATAL_FAILURE(WriteFile(Source(QStringLiteral("zero.bin")), {}));
    ASSERT_NO_FATAL_FAILURE(WriteFile(Source(QStringLiteral("alpha/empty.dat")), {}));
    ASSERT_NO_FATAL_FAILURE(WriteFile(Source(QStringLiteral("alpha/beta/gamma/deep.txt")), deep));
    ASSERT_TRUE(QDir().mkpath(Source(QStringLiteral("empty-folder"))));
    // A link to a file is copied as that file; a link to a folder is not followed,
    // neither one leading out of the tree nor one leading back up into it.
    ASSERT_NO_FATAL_FAILURE(Symlink(QStringLiteral("notes.txt"), Source(QStringLiteral("alias.txt"))));
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir_.filePath(QStringLiteral("elsewhere/outside.txt")), "not for the device"));
    ASSERT_NO_FATAL_FAILURE(Symlink(dir_.filePath(QStringLiteral("elsewhere")), Source(QStringLiteral("linked"))));
    ASSERT_NO_FATAL_FAILURE(Symlink(QStringLiteral("../.."), Source(QStringLiteral("alpha/beta/up"))));
    const int files = 6;
    const uint64_t bytes = uint64_t(2 * notes.size() + big.size() + deep.size());

    ASSERT_TRUE(port.driveRoot.isEmpty()); // the step asks for the letter itself
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(pass); // a second copy counts afresh and reuses the folders
        reporter_.ClearLog();
        ASSERT_TRUE(CopyFiles(port, *manager_, dir_.filePath(QStringLiteral("src"))))
            << reporter_.Text(kRow, kColumnCopyFiles).toStdString();
        EXPECT_EQ(port.driveRoot, QStringLiteral("C:\\"));
        EXPECT_EQ(port.copyFileTotal, files);
        EXPECT_EQ(port.copyByteTotal, bytes);
        EXPECT_EQ(port.copyFilesDone, files);
        EXPECT_EQ(port.copyBytesDone, bytes);

        // One percentage for the whole tree, rising from 0.00% to 100.00%.
        const QStringList texts = CopyTexts();
        ASSERT_FALSE(texts.isEmpty());
        EXPECT_EQ(texts.first(), QStringLiteral("0.00%"));
        EXPECT_EQ(texts.last(), QStringLiteral("100.00%"));
        EXPECT_EQ(reporter_.Text(kRow, kColumnCopyFiles), QStringLiteral("100.00%"));
        const QRegularExpression percent(QStringLiteral("^(\\d+\\.\\d\\d)%$"));
        double last = 0;
        for (const QString& text : texts) {
            const QRegularExpressionMatch match = percent.match(text);
            ASSERT_TRUE(match.hasMatch()) << text.toStdString();
            EXPECT_GE(match.captured(1).toDouble(), last) << text.toStdString();
            last = match.captured(1).toDouble();
        }
        EXPECT_EQ(reporter_.Text(kRow, kColumnCopyResult), QString()); // the worker's column
    }

    ASSERT_NO_FATAL_FAILURE(Release(port));
    EXPECT_EQ(VolumeListing(device),
              QStringList({"::/alias.txt", "::/alpha/", "::/alpha/beta/", "::/alpha/beta/gamma/",
                           "::/alpha/beta/gamma/deep.txt", "::/alpha/empty.dat", "::/big.bin", "::/empty-folder/",
                           "::/notes.txt", "::/zero.bin"}));
    const QString back = CopiedBack(device);
    for (const char* path : {"notes.txt", "big.bin", "zero.bin", "alpha/empty.dat", "alpha/beta/gamma/deep.txt"})
        ExpectSameBytes(Source(QString::fromLatin1(path)), back + u'/' + QString::fromLatin1(path));
    ExpectSameBytes(Source(QStringLiteral("notes.txt")), back + QStringLiteral("/alias.txt"));
    ExpectVolumeClean(device);
}

TEST_F(FileCopyTest, ShowsOnePercentageForTheWholeTree)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, qint64>> files; // path, size
        QStringList texts;
    };
    const Case cases[] = {
        // Each file reports before its first byte and after its last.
        {"three files of the same size",
         {{"a.bin", 256 << 10}, {"b/b.bin", 256 << 10}, {"c.bin", 256 << 10}},
         {"0.00%", "33.33%", "33.33%", "66.67%", "66.67%", "100.00%"}},
        // Nothing to divide by: every empty file is the whole tree at once.
        {"only empty files", {{"a/x.txt", 0}, {"y.txt", 0}}, {"100.00%", "100.00%"}},
    };
    ASSERT_NO_FATAL_FAILURE(Make({kDiskBytes}));
    DevicePort& port = Mounted(QStringLiteral("dev0"));
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString source = dir_.filePath(QStringLiteral("case%1").arg(++caseNumber));
        for (const auto& [path, size] : c.files)
            ASSERT_NO_FATAL_FAILURE(WriteFile(source + u'/' + QString::fromLatin1(path), RandomBytes(size, 3)));
        reporter_.ClearLog();
        EXPECT_TRUE(CopyFiles(port, *manager_, source));
        EXPECT_EQ(CopyTexts(), c.texts);
        for (const auto& [path, size] : c.files)
            EXPECT_EQ(QFileInfo(MountDirectoryOf(port) + u'/' + QString::fromLatin1(path)).size(), size) << path;
    }
}

// ---- sources -------------------------------------------------------------------------

TEST_F(FileCopyTest, TakesTheSourceAsAFolderAFileOrADriveRoot)
{
    ASSERT_NO_FATAL_FAILURE(Make({kDiskBytes, kDiskBytes}));
    // The other device holds a file first and then a folder, and has letter D:.
    // mtools gives such names as short names in capitals.
    const QString other = QStringLiteral("dev1");
    ASSERT_NO_FATAL_FAILURE(Format(other, kDiskBytes));
    ASSERT_NO_FATAL_FAILURE(PutOnVolume(other, QStringLiteral("/a.txt"), "first entry\n"));
    ASSERT_TRUE(Tool({"mmd", "-i", VolumeSpec(other), "::/sub"}).Succeeded());
    ASSERT_NO_FATAL_FAILURE(PutOnVolume(other, QStringLiteral("/sub/b.txt"), "in a folder\n"));
    DevicePort& port = Mounted(QStringLiteral("dev0"));
    ASSERT_EQ(port.driveRoot, QStringLiteral("C:\\"));
    DevicePort& otherPort = File(other, kRow + 1);
    ASSERT_TRUE(GetDriveLetterOfDisk(nullptr, *manager_, otherPort.diskNumber));
    ASSERT_EQ(otherPort.driveRoot, QStringLiteral("D:\\"));

    const QString file = dir_.filePath(QStringLiteral("single.txt"));
    ASSERT_NO_FATAL_FAILURE(WriteFile(file, "one file\n"));
    const QString missing = dir_.filePath(QStringLiteral("no such folder"));
    struct Case {
        const char* what;
        QString source;
        bool copied;
        QString text; // column 15 at the end
    };
    const Case cases[] = {
        {"nothing chosen", QString(), false, QStringLiteral("No Source Folder")},
        {"a folder that does not exist", missing, false, QStringLiteral("Can't find ") + missing},
        // A drive root is a folder whatever its first entry is.
        {"another device's drive root", QStringLiteral("D:\\"), true, QStringLiteral("100.00%")},
        // A file (the ISO the same field names) is not a folder to copy.
        {"a single file", file, false, file + QStringLiteral("; Fail(20) Not a directory")},
        // Copying the drive onto itself would empty every file it reaches.
        {"the device's own drive root", QStringLiteral("C:\\"), false,
         QStringLiteral("C:\\A.TXT; Fail(16) Device or resource busy")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CopyFiles(port, *manager_, c.source), c.copied);
        EXPECT_EQ(reporter_.Text(kRow, kColumnCopyFiles), c.text);
    }
    // What the drive root source gave, still intact after the copy onto itself.
    QFile first(MountDirectoryOf(port) + QStringLiteral("/A.TXT"));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    EXPECT_EQ(first.readAll(), QByteArray("first entry\n"));
    QFile second(MountDirectoryOf(port) + QStringLiteral("/SUB/B.TXT"));
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    EXPECT_EQ(second.readAll(), QByteArray("in a folder\n"));
}

TEST_F(FileCopyTest, WithoutAVolumeThereIsNoDriveLetter)
{
    ASSERT_NO_FATAL_FAILURE(Make({kDiskBytes}));
    DevicePort& port = File(QStringLiteral("dev0")); // a blank disk: no partition, no volume
    ASSERT_NO_FATAL_FAILURE(WriteFile(Source(QStringLiteral("a.txt")), "a\n"));
    EXPECT_FALSE(CopyFiles(port, *manager_, dir_.filePath(QStringLiteral("src"))));
    EXPECT_EQ(reporter_.Text(kRow, kColumnCopyFiles), QStringLiteral("No Drive Letter"));
    EXPECT_TRUE(port.driveRoot.isEmpty());
}

// ---- failures --------------------------------------------------------------------------

TEST_F(FileCopyTest, AnEntryThatCannotBeReadEndsTheCopyWithItsText)
{
    struct Case {
        const char* what;
        std::function<void(const QString& bad)> make; // makes <source>/b%1
        const char* error; // after "<path>; "; null: "Can't find <path>"
    };
    const Case cases[] = {
        {"a file nobody may read",
         [](const QString& bad) {
             WriteFile(bad, "secret\n");
             ::chmod(Utf8(bad).c_str(), 0);
         },
         "Fail(13) Permission denied"},
        {"a folder nobody may list",
         [](const QString& bad) {
             WriteFile(bad + QStringLiteral("/inside.txt"), "hidden\n");
             ::chmod(Utf8(bad).c_str(), 0);
         },
         "Fail(13) Permission denied"},
        {"a link to a file that is gone",
         [](const QString& bad) { Symlink(QStringLiteral("nowhere.txt"), bad); }, nullptr},
        // Opening a pipe would wait for a writer.
        {"a pipe", [](const QString& bad) { ::mkfifo(Utf8(bad).c_str(), 0644); }, "Fail(95) Operation not supported"},
    };
    ASSERT_NO_FATAL_FAILURE(Make({kDiskBytes}));
    DevicePort& port = Mounted(QStringLiteral("dev0"));
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString source = dir_.filePath(QStringLiteral("case%1").arg(++caseNumber));
        ASSERT_NO_FATAL_FAILURE(WriteFile(source + QStringLiteral("/a.txt"), "before\n"));
        ASSERT_NO_FATAL_FAILURE(WriteFile(source + QStringLiteral("/c.txt"), "after\n"));
        c.make(source + QStringLiteral("/b%1")); // the text keeps the name as it is
        ClearDrive(port);
        bool copied = true;
        RunWithoutFileAccessOverride([&] { copied = CopyFiles(port, *manager_, source); });
        EXPECT_FALSE(copied);
        const QString bad = source + QStringLiteral("/b%1");
        EXPECT_EQ(reporter_.Text(kRow, kColumnCopyFiles),
                  c.error ? bad + QStringLiteral("; ") + QLatin1String(c.error) : QStringLiteral("Can't find ") + bad);
        EXPECT_EQ(port.copyFilesDone, 1);
        const QStringList onDrive = QDir(MountDirectoryOf(port)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        EXPECT_EQ(onDrive.filter(QStringLiteral(".txt")), QStringList({"a.txt"}));
    }
}

// A name holding "\\" would land in a sub-folder on the drive under another name.
TEST_F(FileCopyTest, ANameTheDriveCannotHoldFailsTheCopyNamingIt)
{
    struct Case {
        const char* what;
        QString bad; // below the source
        bool folder; // the entry is a folder with a file in it
    };
    const Case cases[] = {
        {"a file", QStringLiteral("m\\n.txt"), false},
        {"a folder", QStringLiteral("m\\n"), true},
        {"a file named with a per-cent sign", QStringLiteral("m%1\\n.txt"), false},
    };
    ASSERT_NO_FATAL_FAILURE(Make({kDiskBytes}));
    const QString device = QStringLiteral("dev0");
    DevicePort& port = Mounted(device);
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString source = dir_.filePath(QStringLiteral("names%1").arg(++caseNumber));
        ASSERT_NO_FATAL_FAILURE(WriteFile(source + QStringLiteral("/a.txt"), "before\n"));
        ASSERT_NO_FATAL_FAILURE(WriteFile(source + QStringLiteral("/z.txt"), "after\n"));
        const QString bad = source + u'/' + c.bad;
        ASSERT_NO_FATAL_FAILURE(WriteFile(c.folder ? bad + QStringLiteral("/x.txt") : bad, "bad\n"));
        ClearDrive(port);

        EXPECT_FALSE(CopyFiles(port, *manager_, source));
        EXPECT_EQ(reporter_.Text(kRow, kColumnCopyFiles),
                  bad + QStringLiteral("; Fail(22) The name holds \"\\\", which no name on the drive can hold"));
        EXPECT_EQ(port.copyFilesDone, 1);
        EXPECT_EQ(QDir(MountDirectoryOf(port)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({"a.txt"}));
    }
    ASSERT_NO_FATAL_FAILURE(Release(port));
    EXPECT_EQ(VolumeListing(device), QStringList({"::/a.txt"}));
    ExpectVolumeClean(device);
}

TEST_F(FileCopyTest, AFullVolumeFailsAtTheFileThatDoesNotFit)
{
    constexpr uint64_t kSmallDisk = 40ull << 20;
    ASSERT_NO_FATAL_FAILURE(Make({kSmallDisk}));
    const QString device = QStringLiteral("dev0");
    DevicePort& port = Mounted(device, kSmallDisk);
    const QStringList names = {"part1.bin", "part2.bin", "part3.bin", "part4.bin"};
    for (int i = 0; i < names.size(); ++i)
        ASSERT_NO_FATAL_FAILURE(WriteFile(Source(names[i]), RandomBytes(12 * kMiB, uint32_t(i))));

    EXPECT_FALSE(CopyFiles(port, *manager_, dir_.filePath(QStringLiteral("src"))));
    // The error the file system gave, in the system's words.
    const QRegularExpressionMatch failure =
        QRegularExpression(QStringLiteral("^(.*); Fail\\((\\d+)\\) (.*)$")).match(reporter_.Text(kRow, kColumnCopyFiles));
    ASSERT_TRUE(failure.hasMatch()) << reporter_.Text(kRow, kColumnCopyFiles).toStdString();
    EXPECT_EQ(failure.captured(1), Source(QStringLiteral("part4.bin")));
    const int code = failure.captured(2).toInt();
    EXPECT_NE(code, 0);
    EXPECT_EQ(failure.captured(3), QString::fromStdString(std::generic_category().message(code)));
    EXPECT_EQ(port.copyFilesDone, 3);
    EXPECT_EQ(port.copyBytesDone, uint64_t(36 * kMiB));

    // The files that counted are whole on the disk; the one that did not fit is gone.
    ASSERT_NO_FATAL_FAILURE(Release(port));
    EXPECT_EQ(VolumeListing(device), QStringList({"::/part1.bin", "::/part2.bin", "::/part3.bin"}));
    const QString back = CopiedBack(device);
    for (int i = 0; i < 3; ++i)
        ExpectSameBytes(Source(names[i]), back + u'/' + names[i]);
    ExpectVolumeClean(device);
}

// The copy ends with what it wrote on the disk itself, read while the volume is
// still mounted; a drive that cannot be flushed (another program holds a file
// open on it, so its file system cannot be written back) fails the step.
TEST_F(FileCopyTest, TheCopiedFilesAreOnTheDiskWhenTheStepEnds)
{
    struct Case {
        const char* what;
        bool holdAFileOpen;
        bool succeeds;
        QString lastText;
    };
    const Case cases[] = {
        {"nothing else on the drive", false, true, QStringLiteral("100.00%")},
        {"a file held open on the drive", true, false, QStringLiteral("Flush Volume Error")},
    };
    ASSERT_NO_FATAL_FAILURE(Make({kDiskBytes}));
    const QString device = QStringLiteral("dev0");
    DevicePort& port = Mounted(device);
    const QByteArray bytes = RandomBytes(3 * kMiB, 11);
    ASSERT_NO_FATAL_FAILURE(WriteFile(Source(QStringLiteral("folder/data.bin")), bytes));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(ClearDrive(port));
        ASSERT_EQ(sim_->View().mounts.FlushVolume(port.driveRoot), StorageError::None);
        QFile held(MountDirectoryOf(port) + QStringLiteral("/held.txt"));
        if (c.holdAFileOpen) {
            ASSERT_TRUE(held.open(QIODevice::WriteOnly));
        }
        reporter_.ClearLog();
        EXPECT_EQ(CopyFiles(port, *manager_, dir_.filePath(QStringLiteral("src"))), c.succeeds);
        EXPECT_EQ(reporter_.Text(kRow, kColumnCopyFiles), c.lastText);
        held.close();
        if (!c.succeeds)
            continue;
        EXPECT_EQ(VolumeListing(device), QStringList({"::/folder/", "::/folder/data.bin"}));
        const QString out = dir_.filePath(QStringLiteral("at-end.bin"));
        const ToolRun copied = Tool({"mcopy", "-n", "-i", VolumeSpec(device), "::/folder/data.bin", Utf8(out)});
        ASSERT_TRUE(copied.Succeeded()) << copied.output;
        ExpectSameBytes(Source(QStringLiteral("folder/data.bin")), out);
    }
}

TEST_F(FileCopyTest, AnAbortStopsTheCopy)
{
    enum class When { BeforeTheCount, DuringAFile };
    struct Case {
        const char* what;
        bool runWide;
        When when;
        QStringList onDrive; // what the drive holds afterwards
        QString lastText;    // of column 15; empty: the step wrote none
    };
    const Case cases[] = {
        {"port abort during a file", false, When::DuringAFile, {"1.bin"}, QStringLiteral("Fail")},
        {"run abort during a file", true, When::DuringAFile, {"1.bin"}, QStringLiteral("Fail")},
        {"port abort before the count", false, When::BeforeTheCount, {}, QString()},
        {"run abort before the count", true, When::BeforeTheCount, {}, QString()},
    };
    ASSERT_NO_FATAL_FAILURE(Make({kDiskBytes}));
    DevicePort& port = Mounted(QStringLiteral("dev0"));
    ASSERT_NO_FATAL_FAILURE(WriteFile(Source(QStringLiteral("1.bin")), RandomBytes(kMiB, 1)));
    ASSERT_NO_FATAL_FAILURE(WriteFile(Source(QStringLiteral("2.bin")), RandomBytes(4 * kMiB, 2)));
    ASSERT_NO_FATAL_FAILURE(WriteFile(Source(QStringLiteral("3.bin")), RandomBytes(kMiB, 3)));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearDrive(port);
        reporter_.ClearLog();
        port.abortRequested = false;
        manager_->abortRun = false;
        std::atomic<bool>& flag = c.runWide ? manager_->abortRun : port.abortRequested;
        if (c.when == When::BeforeTheCount)
            flag = true;
        else // in the middle of 2.bin, which runs from 16.67% to 83.33%
            reporter_.onCellText = [&](int row, int column, const QString& text) {
                if (row == kRow && column == kColumnCopyFiles && text.endsWith(u'%') && text.chopped(1).toDouble() >= 40)
                    flag = true;
            };
        EXPECT_FALSE(CopyFiles(port, *manager_, dir_.filePath(QStringLiteral("src"))));
        reporter_.onCellText = nullptr;
        const QStringList texts = CopyTexts();
        EXPECT_EQ(texts.isEmpty() ? QString() : texts.last(), c.lastText);
        EXPECT_EQ(QDir(MountDirectoryOf(port)).entryList(QDir::Files), c.onDrive);
        if (c.when == When::DuringAFile) {
            EXPECT_EQ(port.copyFilesDone, 1);
            EXPECT_EQ(QFileInfo(MountDirectoryOf(port) + QStringLiteral("/1.bin")).size(), kMiB);
        } else {
            EXPECT_EQ(port.copyFileTotal, 0);
            EXPECT_EQ(port.copyByteTotal, 0u);
        }
    }
    port.abortRequested = false;
    manager_->abortRun = false;
}

} // namespace
