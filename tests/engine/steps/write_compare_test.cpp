// The write-and-compare test and the eject on a simulated device whose disk
// carries the partition step's layout with FAT32 on it (mkfs.fat), mounted at a
// drive letter through a loop device and FUSE. What the test leaves on the
// device is checked with mtools and fsck.fat on the disk image; the list texts
// with the recording reporter; pauses on a clock that tells the test of every sleep.

#include "engine/steps/write_compare.h"

#include "engine/device/port_table.h"
#include "engine/device/reconnect.h"
#include "platform/sim/sim_mounts.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/observed_clock.h"
#include "tests/support/recording_reporter.h"

#include "../../platform/disk_test_support.h"
#include "tests/support/qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace zelpro::platform::testing_support;
using namespace std::chrono_literals;

using zelpro::testing_support::ObservedClock;

namespace {

constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr int kRow = 0;
constexpr uint32_t kSeed = 20261212;
const QString kDevice = QStringLiteral("dev");
const QString kTestFile = QStringLiteral("test.txt");

enum SizeChoice { k1K = 0, k128K = 1, k1M = 4, k10M = 5, k128M = 6 };

std::vector<QString> Percentages(int first, int last)
{
    std::vector<QString> texts;
    for (int percent = first; percent <= last; ++percent)
        texts.push_back(QStringLiteral("%1%").arg(percent));
    return texts;
}

std::vector<QString> Joined(std::vector<QString> texts, const std::vector<QString>& more)
{
    texts.insert(texts.end(), more.begin(), more.end());
    return texts;
}

// The digits a test of `bytes` writes when it draws from a generator in this state.
QByteArray Digits(WorkerRandom random, uint32_t bytes)
{
    std::vector<uint8_t> digits(bytes);
    TestDigits(random).Fill(digits);
    return QByteArray(reinterpret_cast<const char*>(digits.data()), qsizetype(digits.size()));
}

std::vector<uint8_t> Fill(TestDigits digits, size_t bytes)
{
    std::vector<uint8_t> out(bytes);
    digits.Fill(out);
    return out;
}

// A byte range of a block device's page cache, mapped and locked in memory while
// the object lives: a volume's mount reads its blocks through that cache, and the
// kernel drops clean pages whenever it likes, but never locked ones.
class PinnedCache {
public:
    PinnedCache(const QString& node, uint64_t offset, uint64_t length)
    {
        const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
        const uint64_t start = offset / page * page;
        length_ = size_t(offset + length - start);
        fd_ = ::open(QFile::encodeName(node).constData(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return;
        void* address = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, fd_, off_t(start));
        if (address == MAP_FAILED)
            return;
        address_ = address;
        locked_ = ::mlock(address_, length_) == 0;
    }
    ~PinnedCache()
    {
        if (address_)
            ::munmap(address_, length_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    PinnedCache(const PinnedCache&) = delete;
    PinnedCache& operator=(const PinnedCache&) = delete;

    bool Held() const { return locked_; }

private:
    int fd_ = -1;
    void* address_ = nullptr;
    size_t length_ = 0;
    bool locked_ = false;
};

// ---- the test's digits ------------------------------------------------------------------

// Decimal digit characters, every digit and every pair of digits about as often
// as the others, with nothing else in the file.
TEST(TestDigitsTest, AreDigitCharactersSpreadEvenly)
{
    constexpr size_t kBytes = 4u << 20;
    WorkerRandom random(kSeed);
    const std::vector<uint8_t> digits = Fill(TestDigits(random), kBytes);
    std::array<size_t, 10> counts{};
    std::array<size_t, 100> pairs{};
    for (size_t i = 0; i < digits.size(); ++i) {
        ASSERT_TRUE(digits[i] >= '0' && digits[i] <= '9') << "byte " << i << " is " << int(digits[i]);
        ++counts[digits[i] - '0'];
        if (i % 2 == 1)
            ++pairs[size_t(digits[i - 1] - '0') * 10 + size_t(digits[i] - '0')];
    }
    // Several times a fair source's spread at this length (0.015 % for a digit,
    // 0.007 % for a pair), far below what a skewed or repeating source gives.
    for (size_t digit = 0; digit < counts.size(); ++digit)
        EXPECT_NEAR(double(counts[digit]) / kBytes, 0.1, 0.002) << "digit " << digit;
    for (size_t pair = 0; pair < pairs.size(); ++pair)
        EXPECT_NEAR(double(pairs[pair]) / (kBytes / 2), 0.01, 0.0005) << "pair " << pair;
}

TEST(TestDigitsTest, DifferPerWorkerAndPerTestAndReplayFromACopy)
{
    constexpr size_t kBytes = 4096;
    // Two workers of one run (seeds one apart), and the same worker in two runs.
    WorkerRandom first(kSeed);
    WorkerRandom second(kSeed + 1);
    WorkerRandom otherRun(kSeed + 86400000);
    const TestDigits firstTest(first);
    const TestDigits firstNextTest(first);
    const std::vector<uint8_t> written = Fill(firstTest, kBytes);

    struct Case {
        const char* what;
        std::vector<uint8_t> digits;
        bool same;
    };
    const Case cases[] = {
        {"a copy of the generator", Fill(firstTest, kBytes), true},
        {"the same worker's next test", Fill(firstNextTest, kBytes), false},
        {"another worker", Fill(TestDigits(second), kBytes), false},
        {"another run", Fill(TestDigits(otherRun), kBytes), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.same) {
            EXPECT_EQ(c.digits, written);
            continue;
        }
        // Unrelated digits agree in about a tenth of the places.
        size_t agree = 0;
        for (size_t i = 0; i < kBytes; ++i)
            agree += c.digits[i] == written[i] ? 1 : 0;
        EXPECT_LT(agree, kBytes / 5);
    }
}

// The read-back draws the digits again in the pieces the progress points make,
// which need not be those of the write.
TEST(TestDigitsTest, TheSequenceDoesNotDependOnThePieces)
{
    constexpr size_t kBytes = 10000;
    WorkerRandom random(kSeed);
    const TestDigits start(random);
    const std::vector<uint8_t> whole = Fill(start, kBytes);
    const std::vector<std::vector<size_t>> cuttings = {
        {1, 1, 1, 1, 1, 1, 1},     // digit by digit through two draws
        {3, 1024, 5, 1023, 2048},  // across whole blocks and their edges
        {2621, 2621, 2621, 2137},  // the 128 KB test's progress step
        {0, 7, 0, 4093},
    };
    for (const std::vector<size_t>& pieces : cuttings) {
        TestDigits digits = start;
        std::vector<uint8_t> joined;
        for (size_t length : pieces) {
            std::vector<uint8_t> piece(length);
            digits.Fill(piece);
            joined.insert(joined.end(), piece.begin(), piece.end());
        }
        std::vector<uint8_t> rest(kBytes - joined.size());
        digits.Fill(rest);
        joined.insert(joined.end(), rest.begin(), rest.end());
        EXPECT_EQ(joined, whole) << "first piece " << pieces.front();
    }
}

class WriteCompareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString missing = MissingForMounts();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString();
        ASSERT_TRUE(dir_.isValid());
    }

    void TearDown() override
    {
        manager_.reset();
        sim_.reset();
        EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList());
        EXPECT_EQ(MountsUnder(dir_.path(), Mounts::All), QStringList());
        CleanUpUnder(dir_.path());
    }

    // One device on a fresh run folder, with the partition step's layout and
    // FAT32 when asked, and its port filed as a worker holds it.
    void Make(bool partition = true, bool format = true, int vetoEject = 0)
    {
        manager_.reset();
        sim_.reset();
        SimDeviceSpec device;
        device.name = kDevice;
        device.hub = QStringLiteral("root");
        device.port = 1;
        device.serial = QStringLiteral("RW01");
        device.diskBytes = diskBytes_;
        device.faults.vetoEject = vetoEject;
        SimFarmSpec farm;
        farm.hubs.push_back({QStringLiteral("root"), {}, 0, 4});
        farm.devices.push_back(device);
        QString error;
        sim_ = MakeSimPlatform(farm, dir_.filePath(QStringLiteral("run%1").arg(++runs_)), *clockInUse_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
        manager_ = std::make_unique<PortManager>(sim_->View(), report_);
        report_.ResetRows(1);
        if (partition) {
            ASSERT_NO_FATAL_FAILURE(PartitionDisk(format));
        }
        ASSERT_NO_FATAL_FAILURE(FilePort());
    }

    void PartitionDisk(bool format)
    {
        StorageError error = StorageError::None;
        {
            const std::unique_ptr<Disk> disk = sim_->View().openDisk(sim_->Host().DiskKey(kDevice), &error);
            ASSERT_TRUE(disk) << ToString(error);
            ASSERT_EQ(PartitionLikeTheStep(*disk, 0x7E570001u), StorageError::None);
        }
        if (!format)
            return;
        const ToolRun made = Tool({"mkfs.fat", "-F", "32", "-s", "1", "--offset", std::to_string(kPartitionStart / 512),
                                   Image(), std::to_string((diskBytes_ - kPartitionStart) / 1024)});
        ASSERT_TRUE(made.Succeeded()) << made.output;
    }

    void FilePort()
    {
        const QString key = sim_->Host().DiskKey(kDevice);
        DeviceTree& tree = sim_->View().devices;
        std::optional<DeviceInterface> disk;
        const std::vector<DeviceInterface> disks = tree.ListInterfaces(InterfaceClass::Disk).value();
        for (const DeviceInterface& candidate : disks) {
            const std::optional<uint32_t> number = tree.GetDeviceNumber(candidate.path);
            if (number && device_ids::StoragePortKey(InterfaceClass::Disk, *number) == key)
                disk = candidate;
        }
        ASSERT_TRUE(disk) << key.toStdString();
        PortLock lock;
        port_ = manager_->AddPort(lock, manager_->NewPort(key));
        ASSERT_NE(port_, nullptr);
        port_->row = kRow;
        port_->channel.row = kRow;
        port_->claimed = true;
        port_->identified = true;
        port_->diskNumber = int32_t(tree.GetDeviceNumber(disk->path).value());
        port_->devInst = disk->node;
        port_->statusText = QStringLiteral("Ready");
    }

    bool RunTest(int sizeChoice, bool reformat = false, const WriteCompareSettings& settings = {})
    {
        return TestDeviceReadWrite(*port_, *manager_, reformat, sizeChoice, random_, settings);
    }

    std::string Image() const { return Utf8(sim_->Host().DiskImagePath(kDevice)); }
    std::string MtoolsImage() const { return Image() + "@@" + std::to_string(kPartitionStart); }
    QString HostPathOf(const QString& name) const { return sim_->View().mounts.HostPath(port_->driveRoot + name); }

    // The letter table's binding of a drive root ("E:\\").
    LetterBinding BindingOf(const QString& driveRoot)
    {
        std::vector<LetterBinding> bindings;
        EXPECT_EQ(sim_->Letters().Bindings(bindings), StorageError::None);
        for (const LetterBinding& binding : bindings) {
            if (binding.letter == DriveLetterOfRoot(driveRoot))
                return binding;
        }
        ADD_FAILURE() << "no binding of " << Utf8(driveRoot);
        return {};
    }

    // Runs `check` on the disk image while the volume is unmounted, so that what
    // the mount wrote is all on the disk.
    template <typename Check>
    void WithVolumeOffline(Check check)
    {
        StorageError error = StorageError::None;
        const std::unique_ptr<Volume> volume =
            sim_->View().mounts.OpenVolume(QStringLiteral("\\\\.\\") + port_->driveRoot.left(2), &error);
        ASSERT_TRUE(volume) << ToString(error);
        ASSERT_EQ(volume->Lock(), StorageError::None);
        check();
        ASSERT_EQ(volume->Unlock(), StorageError::None);
    }

    // The root folder's names as mdir lists them, upper-cased.
    QStringList RootFiles()
    {
        QStringList names;
        WithVolumeOffline([&] {
            const ToolRun listed = Tool({"mdir", "-b", "-i", MtoolsImage(), "::"});
            ASSERT_TRUE(listed.Succeeded()) << listed.output;
            for (const QString& line : QString::fromStdString(listed.output).split(u'\n', Qt::SkipEmptyParts))
                names.push_back(line.trimmed().section(u'/', -1).toUpper());
        });
        return names;
    }

    void ExpectFileSystemClean()
    {
        WithVolumeOffline([&] {
            // fsck.fat has no offset option: check a copy of the partition.
            const QString copy = dir_.filePath(QStringLiteral("partition.img"));
            const ToolRun cut = Tool({"dd", "if=" + Image(), "of=" + Utf8(copy), "bs=512",
                                      "skip=" + std::to_string(kPartitionStart / 512), "status=none"});
            ASSERT_TRUE(cut.Succeeded()) << cut.output;
            const ToolRun fsck = Tool({"fsck.fat", "-n", Utf8(copy)});
            EXPECT_TRUE(fsck.Succeeded()) << fsck.output;
            QFile::remove(copy);
        });
    }

    // The texts the test wrote into its column, in order.
    std::vector<QString> TestTexts() const
    {
        const QString prefix = QStringLiteral("SetCellText %1 %2 ").arg(kRow).arg(int(kColumnRwTest));
        std::vector<QString> texts;
        for (const QString& call : reporter_.Log()) {
            if (call.startsWith(prefix))
                texts.push_back(call.mid(prefix.size()));
        }
        return texts;
    }
    QString LastTestText() const
    {
        const std::vector<QString> texts = TestTexts();
        return texts.empty() ? QString() : texts.back();
    }

    QTemporaryDir dir_{TempTemplate()};
    ObservedClock clock_;
    Clock* clockInUse_ = &clock_; // what the farm and the test wait on; set before Make
    uint64_t diskBytes_ = kDiskBytes; // set before Make
    std::unique_ptr<SimPlatform> sim_;
    zelpro::testing_support::RecordingReporter reporter_;
    ReportQueue report_{reporter_};
    std::unique_ptr<PortManager> manager_;
    DevicePort* port_ = nullptr;
    WorkerRandom random_{kSeed};
    int runs_ = 0;
};

// ---- the passing test ---------------------------------------------------------------

TEST_F(WriteCompareTest, APassingTestShowsEveryPercentageAndLeavesNoFile)
{
    struct Case {
        SizeChoice choice;
        int lastWritePercent; // the step is size / 50, so the last byte may pass 50
        int lastReadPercent;
    };
    const Case cases[] = {{k1K, 51, 101}, {k128K, 50, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.choice));
        ASSERT_NO_FATAL_FAILURE(Make());
        reporter_.ClearLog();
        clock_.Forget();
        const WorkerRandom before = random_;

        EXPECT_TRUE(RunTest(c.choice));
        EXPECT_EQ(TestTexts(), Joined(Joined(Percentages(0, c.lastWritePercent), Percentages(50, c.lastReadPercent)),
                                      {QStringLiteral("Finished")}));
        EXPECT_EQ(port_->driveRoot, QStringLiteral("C:\\")) << "the letter was found and bound first";
        EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
        // The test's digits come from one draw: the worker's sequence moved on by one.
        WorkerRandom expected = before;
        expected.discard(1);
        EXPECT_EQ(random_, expected);
        EXPECT_EQ(RootFiles(), QStringList());
        ASSERT_NO_FATAL_FAILURE(ExpectFileSystemClean());
    }
}

TEST_F(WriteCompareTest, TestSizesFollowTheSizeBox)
{
    const std::pair<int, uint32_t> cases[] = {
        {0, 1024u},       {1, 128u << 10},  {2, 256u << 10}, {3, 512u << 10}, {4, 1u << 20},
        {5, 10u << 20},   {6, 128u << 20},  {-1, 128u << 10}, {7, 128u << 10}, // outside the box: its first selection
    };
    for (const auto& [choice, bytes] : cases)
        EXPECT_EQ(TestSizeOfChoice(choice), bytes) << choice;
}

// ---- reformat or remove ---------------------------------------------------------------

TEST_F(WriteCompareTest, TheVolumeIsReformattedOnlyWithBothOptionsElseTheFileIsRemoved)
{
    struct Case {
        const char* what;
        bool formatAfterRW;
        bool reformat;
        int fileSystemChoice;
        std::optional<bool> formatResult; // nothing: no reformat function given
        std::vector<QString> formatCalls;
        std::vector<QString> endTexts;
        bool result;
        bool fileLeft; // the stand-in reformat does not touch the file
    };
    const QString kFormatting = QStringLiteral("Formatting ...");
    const Case cases[] = {
        {"reformat as FAT32", true, true, 0, true, {QStringLiteral("fat32")}, {kFormatting, QStringLiteral("Finished")},
         true, true},
        {"reformat as NTFS fails", true, true, 1, false, {QStringLiteral("ntfs")},
         {kFormatting, QStringLiteral("own text"), QStringLiteral("Format error.")}, false, true},
        {"no reformat function", true, true, 0, std::nullopt, {}, {kFormatting, QStringLiteral("Format error.")}, false,
         true},
        {"Partition/Format off", true, false, 0, true, {}, {QStringLiteral("Finished")}, true, false},
        {"FormatAfterRW off", false, true, 0, true, {}, {QStringLiteral("Finished")}, true, false},
    };
    ASSERT_NO_FATAL_FAILURE(Make());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reporter_.ClearLog();
        std::vector<QString> calls;
        WriteCompareSettings settings;
        settings.formatAfterRW = c.formatAfterRW;
        settings.fileSystemChoice = c.fileSystemChoice;
        if (c.formatResult) {
            settings.reformatVolume = [&, result = *c.formatResult](DevicePort& port, const QString& fileSystem) {
                EXPECT_EQ(&port, port_);
                calls.push_back(fileSystem);
                if (!result) // the format step's own failure text comes first
                    manager_->Report().ShowProgress(port.row, kColumnRwTest, QStringLiteral("own text"));
                return result;
            };
        }
        const WorkerRandom before = random_;

        EXPECT_EQ(RunTest(k1K, c.reformat, settings), c.result);
        EXPECT_EQ(calls, c.formatCalls);
        const std::vector<QString> texts = TestTexts();
        ASSERT_GE(texts.size(), c.endTexts.size());
        EXPECT_EQ(std::vector<QString>(texts.end() - qsizetype(c.endTexts.size()), texts.end()), c.endTexts);
        EXPECT_EQ(texts.front(), QStringLiteral("0%"));
        if (!c.fileLeft) {
            EXPECT_EQ(RootFiles(), QStringList());
            continue;
        }
        // The file the test wrote: the worker's digits, one a byte.
        EXPECT_EQ(RootFiles(), QStringList{QStringLiteral("TEST.TXT")});
        WithVolumeOffline([&] {
            const ToolRun typed = Tool({"mtype", "-i", MtoolsImage(), "::/test.txt"});
            ASSERT_TRUE(typed.Succeeded()) << typed.output;
            EXPECT_EQ(QByteArray::fromStdString(typed.output), Digits(before, 1024));
        });
    }
}

// The file on the device is the worker's digits in every block, whatever the
// blocks it was written in: a test that writes other digits and compares against
// them again would still pass.
TEST_F(WriteCompareTest, TheFileOnTheDeviceIsTheWorkersDigitsThroughout)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    WriteCompareSettings settings;
    settings.formatAfterRW = true;
    settings.reformatVolume = [](DevicePort&, const QString&) { return true; }; // the file stays
    const WorkerRandom before = random_;

    ASSERT_TRUE(RunTest(k10M, true, settings));
    const QString expected = dir_.filePath(QStringLiteral("expected.txt"));
    const QString copied = dir_.filePath(QStringLiteral("copied.txt"));
    {
        QFile file(expected);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray digits = Digits(before, TestSizeOfChoice(k10M));
        ASSERT_EQ(file.write(digits), digits.size());
    }
    WithVolumeOffline([&] {
        const ToolRun copy = Tool({"mcopy", "-n", "-i", MtoolsImage(), "::/test.txt", Utf8(copied)});
        ASSERT_TRUE(copy.Succeeded()) << copy.output;
    });
    const ToolRun compared = Tool({"cmp", Utf8(expected), Utf8(copied)});
    EXPECT_TRUE(compared.Succeeded()) << compared.output;
    QFile::remove(expected);
    QFile::remove(copied);
}

// ---- read-back from the device, short files, write errors -------------------------------

// A bit flipped on the disk after the data was written, under a mount that still
// has the good data cached: only a read-back from the device sees it.
TEST_F(WriteCompareTest, AFlippedBitOnTheDiskFailsTheCompare)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    const uint32_t size = TestSizeOfChoice(k128K);
    const QByteArray written = Digits(random_, size);
    const uint32_t flipAt = size * 7 / 10;
    bool flipped = false;
    clock_.onSleep = [&](std::chrono::milliseconds) {
        const int sleepNumber = int(clock_.Sleeps().size());
        if (sleepNumber != 1)
            return; // the pause between writing and reading back
        ::sync(); // the mount's written blocks reach the image; its cache keeps them
        const int fd = ::open(Image().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        QFile image;
        ASSERT_TRUE(image.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle));
        const qsizetype fileStart = image.readAll().indexOf(written);
        ASSERT_GT(fileStart, qsizetype(kPartitionStart)) << "the file lies in one piece on the fresh volume";
        // The kernel may drop clean cached pages at any time, but not locked ones.
        const LetterBinding binding = BindingOf(port_->driveRoot);
        ASSERT_FALSE(binding.mount.blockNode.isEmpty());
        const PinnedCache pinned(binding.mount.blockNode, uint64_t(fileStart) - binding.location.offset, size);
        ASSERT_TRUE(pinned.Held()) << "the file's blocks are locked in the cache of " << Utf8(binding.mount.blockNode);
        char byte = 0;
        ASSERT_EQ(::pread(fd, &byte, 1, off_t(fileStart + flipAt)), 1);
        byte ^= 0x01;
        ASSERT_EQ(::pwrite(fd, &byte, 1, off_t(fileStart + flipAt)), 1);
        ::fsync(fd);
        ::close(fd);
        // Read through the live mount the file is still what was written.
        QFile cached(HostPathOf(kTestFile));
        ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
        EXPECT_EQ(cached.readAll(), written) << "the mount's cache does not show the flip";
        flipped = true;
    };

    EXPECT_FALSE(RunTest(k128K));
    ASSERT_TRUE(flipped);
    const uint32_t step = size / 50;
    // Every byte before the flipped one compared equal, the progress point before it shown.
    EXPECT_EQ(TestTexts(), Joined(Joined(Percentages(0, 50), Percentages(50, 50 + int(flipAt / step))),
                                  {QStringLiteral("Compare Error")}));
    EXPECT_EQ(RootFiles(), QStringList()) << "a failed test removes its file";
}

TEST_F(WriteCompareTest, AShortFileOrAFullVolumeFails)
{
    struct Case {
        const char* what;
        SizeChoice choice;
        bool fillVolume;   // leave less room than the test needs
        bool truncateFile; // the file loses its second half between writing and reading
    };
    const Case cases[] = {
        {"short read-back", k128K, false, true},
        {"full volume", k1M, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Make());
        reporter_.ClearLog();
        if (c.fillVolume) {
            const ToolRun info = Tool({"minfo", "-i", MtoolsImage(), "::"});
            const QRegularExpressionMatch free =
                QRegularExpression(QStringLiteral("free clusters=(\\d+)")).match(QString::fromStdString(info.output));
            ASSERT_TRUE(free.hasMatch()) << info.output;
            const uint64_t freeBytes = free.captured(1).toULongLong() * 512;
            const QString filler = dir_.filePath(QStringLiteral("filler.bin"));
            ASSERT_TRUE(MakeSparseImage(filler, freeBytes - TestSizeOfChoice(c.choice) / 2));
            const ToolRun copied = Tool({"mcopy", "-i", MtoolsImage(), Utf8(filler), "::/FILLER.BIN"});
            ASSERT_TRUE(copied.Succeeded()) << copied.output;
            QFile::remove(filler);
        }
        clock_.onSleep = [&](std::chrono::milliseconds) {
        const int sleepNumber = int(clock_.Sleeps().size());
            if (c.truncateFile && sleepNumber == 1) {
                ASSERT_TRUE(QFile::resize(HostPathOf(kTestFile), TestSizeOfChoice(c.choice) / 2));
            }
        };

        EXPECT_FALSE(RunTest(c.choice));
        EXPECT_EQ(LastTestText(), QStringLiteral("Compare Error"));
        const QStringList expectedFiles = c.fillVolume ? QStringList{QStringLiteral("FILLER.BIN")} : QStringList();
        EXPECT_EQ(RootFiles(), expectedFiles) << "a failed test removes its file";
        ASSERT_NO_FATAL_FAILURE(ExpectFileSystemClean());
        clock_.onSleep = nullptr;
    }
}

// ---- aborts -----------------------------------------------------------------------------

TEST_F(WriteCompareTest, AnAbortEndsTheTestWithoutItsFileOrAText)
{
    struct Case {
        const char* what;
        QString abortAt; // the text on screen when the operator aborts; empty: before the test
        bool wholeRun;   // the run's Abort button, else the port's own
        SizeChoice choice = k128K;
    };
    const Case cases[] = {
        {"port abort before the test", {}, false},
        {"port abort while writing", QStringLiteral("30%"), false},
        {"run abort while reading", QStringLiteral("75%"), true},
        // Files of many blocks: the next block's digits are being made meanwhile.
        {"port abort while writing many blocks", QStringLiteral("30%"), false, k10M},
        {"run abort while reading many blocks", QStringLiteral("75%"), true, k10M},
    };
    ASSERT_NO_FATAL_FAILURE(Make());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reporter_.ClearLog();
        port_->abortRequested = false;
        manager_->abortRun = false;
        std::atomic<bool>& flag = c.wholeRun ? manager_->abortRun : port_->abortRequested;
        if (c.abortAt.isEmpty())
            flag = true;
        reporter_.onCellText = [&](int, int column, const QString& text) {
            if (column == kColumnRwTest && text == c.abortAt)
                flag = true;
        };

        EXPECT_FALSE(RunTest(c.choice));
        reporter_.onCellText = nullptr;
        EXPECT_EQ(LastTestText(), c.abortAt.isEmpty() ? QStringLiteral("0%") : c.abortAt);
        EXPECT_EQ(RootFiles(), QStringList());
    }
}

// The operator presses Abort on another thread while the worker writes or reads
// a file of many blocks (the next block's digits being drawn meanwhile), on the
// clock the program uses. The worker goes on from the text only once the abort is
// set, so it always meets it before the test ends.
TEST_F(WriteCompareTest, AnAbortFromTheOperatorsThreadOnTheRealClockEndsTheTest)
{
    struct Case {
        const char* what;
        QString abortAt;
        bool wholeRun;
    };
    const Case cases[] = {
        {"port abort while writing", QStringLiteral("20%"), false},
        {"run abort while reading", QStringLiteral("70%"), true},
    };
    clockInUse_ = &SystemClock();
    ASSERT_NO_FATAL_FAILURE(Make());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reporter_.ClearLog();
        port_->abortRequested = false;
        manager_->abortRun = false;
        std::atomic<bool>& flag = c.wholeRun ? manager_->abortRun : port_->abortRequested;
        std::promise<void> reached;
        std::promise<void> pressed;
        std::shared_future<void> abortPressed = pressed.get_future().share();
        reporter_.onCellText = [&](int, int column, const QString& text) {
            if (column == kColumnRwTest && text == c.abortAt) {
                reached.set_value();
                abortPressed.wait();
            }
        };
        std::atomic<int> result = -1;
        std::thread worker([&] { result = RunTest(k10M) ? 1 : 0; });
        const bool seen = reached.get_future().wait_for(120s) == std::future_status::ready;
        flag = true;
        pressed.set_value();
        worker.join();
        reporter_.onCellText = nullptr;
        ASSERT_TRUE(seen) << "the test never showed " << c.abortAt.toStdString();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(LastTestText(), c.abortAt);
        EXPECT_EQ(RootFiles(), QStringList());
    }
}

// ---- files that cannot be made or removed --------------------------------------------------

TEST_F(WriteCompareTest, AVolumeWithoutLetterOrFileSystemFailsWithItsText)
{
    struct Case {
        const char* what;
        bool partition;
        bool format;
        QString text;
    };
    const Case cases[] = {
        {"no volume on the disk", false, false, QStringLiteral("No Drive Letter")},
        {"a volume without a file system", true, false, QStringLiteral("Create File Error")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Make(c.partition, c.format));
        reporter_.ClearLog();
        EXPECT_FALSE(RunTest(k1K));
        EXPECT_EQ(TestTexts(), std::vector<QString>{c.text});
    }
}

TEST_F(WriteCompareTest, AFileThatCannotBeRemovedFailsTheTestNotTheWorker)
{
    ASSERT_NO_FATAL_FAILURE(Make());
    clock_.onSleep = [&](std::chrono::milliseconds) {
        const int sleepNumber = int(clock_.Sleeps().size());
        if (sleepNumber != 2)
            return; // after the compare: something that will not go takes the file's name
        const QString path = HostPathOf(kTestFile);
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(QDir().mkdir(path));
        QFile inside(path + QStringLiteral("/keep.txt"));
        ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    };
    bool result = true;
    EXPECT_NO_THROW(result = RunTest(k1K));
    EXPECT_FALSE(result);
    EXPECT_EQ(LastTestText(), QStringLiteral("File cannot be removed."));
    EXPECT_EQ(TestTexts().size(), 52u + 52u + 1u) << "both phases ran to the end";
}

// ---- memory --------------------------------------------------------------------------------

size_t StatusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').front().toULongLong();
    }
    return 0;
}

TEST_F(WriteCompareTest, MemoryDoesNotGrowWithTheTestSize)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own memory is counted in the resident size";
#endif
    // The largest test: anything held in proportion to its size would add at least
    // 128 MiB, far above what this process's allocator and the simulated host's
    // disk server (serving threads started as requests come, each with its own
    // buffers) hold more on one run than on another.
    diskBytes_ = 256ull << 20;
    ASSERT_NO_FATAL_FAILURE(Make());
    // The same test first, so that what the process sets up once is not counted.
    // A buffer of the test's size would still be counted again: one that large is
    // mapped afresh and given back at its release.
    EXPECT_TRUE(RunTest(k128M));
    {
        QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
        if (!clearRefs.open(QIODevice::WriteOnly) || clearRefs.write("5") != 1)
            GTEST_SKIP() << "the peak resident size cannot be reset here";
    }
    const size_t residentBefore = StatusKb("VmRSS:");
    EXPECT_TRUE(RunTest(k128M));
    const size_t peak = StatusKb("VmHWM:");
    ASSERT_GT(peak, 0u);
    // One buffer of the test size would add 128 MiB.
    EXPECT_LT(peak - std::min(peak, residentBefore), size_t(32 << 10));
}

// ---- eject ---------------------------------------------------------------------------------

TEST_F(WriteCompareTest, EjectIsAskedUpToThreeTimesAndARefusalKeepsThePortWithItsText)
{
    struct Case {
        const char* what;
        int vetoes;
        bool fileOpen; // a file held open on the volume refuses every request
        bool ejected;
        size_t pauses;
        bool leftBefore = false; // the device left on its own before the eject (pulled)
    };
    const Case cases[] = {
        {"accepted at once", 0, false, true, 0},
        {"accepted at the third request", 2, false, true, 2},
        {"refused three times", 3, false, false, 3},
        {"a file is open on the volume", 0, true, false, 3},
        // Nothing is left to eject and nothing refused: the port may go.
        {"already gone, even one that would refuse", 3, false, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Make(true, true, c.vetoes));
        ASSERT_TRUE(GetDriveLetterOfDisk(port_, *manager_, port_->diskNumber));
        std::optional<QFile> open;
        if (c.fileOpen) {
            open.emplace(HostPathOf(QStringLiteral("open.txt")));
            ASSERT_TRUE(open->open(QIODevice::WriteOnly));
        }
        if (c.leftBefore)
            ASSERT_TRUE(sim_->Host().Unplug(kDevice));
        reporter_.ClearLog();
        clock_.Forget();

        EXPECT_EQ(EjectDevice(*port_, *manager_), c.ejected);
        EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::milliseconds>(c.pauses, 500ms));
        EXPECT_EQ(sim_->Host().IsOnBus(kDevice), !c.ejected);
        open.reset();
        if (c.ejected) {
            EXPECT_EQ(port_->statusText, QStringLiteral("Ready"));
            EXPECT_EQ(reporter_.Log(), std::vector<QString>()) << "an accepted eject shows nothing";
            EXPECT_EQ(LoopDevicesUnder(dir_.path()), QStringList()) << "the device's mount went with it";
            continue;
        }
        EXPECT_EQ(port_->statusText, QStringLiteral("Eject Error"));
        EXPECT_EQ(reporter_.Text(kRow, kColumnStatus), QStringLiteral("Eject Error"));
        EXPECT_TRUE(IsMountPoint(HostPathOf(QString()))) << "the volume stays usable";
        // The eject run rebuilds the list from what it shows: the port keeps its row and text.
        {
            PortLock lock;
            ASSERT_EQ(manager_->FindPort(lock, port_->Key()), port_);
            ResetPortRows(*manager_, lock);
            AssignPortRows(*manager_, lock);
            FillPortRows(*manager_, lock);
        }
        report_.Deliver();
        EXPECT_EQ(reporter_.Text(port_->row, kColumnStatus), QStringLiteral("Eject Error"));
    }
}

} // namespace
