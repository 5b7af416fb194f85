#include "engine/steps/write_compare.h"

#include "engine/device/reconnect.h"
#include "engine/run/engine_reporter.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace zelpro {
namespace {

using namespace std::chrono_literals;

const QString kTestFileName = QStringLiteral("test.txt");
const QString kNoDriveLetterText = QStringLiteral("No Drive Letter");
const QString kCreateFileErrorText = QStringLiteral("Create File Error");
const QString kCompareErrorText = QStringLiteral("Compare Error");
const QString kFormattingText = QStringLiteral("Formatting ...");
const QString kFormatErrorText = QStringLiteral("Format error.");
const QString kNotRemovedText = QStringLiteral("File cannot be removed.");
const QString kFinishedText = QStringLiteral("Finished");
const QString kFat32 = QStringLiteral("fat32");
const QString kNtfs = QStringLiteral("ntfs");

constexpr uint32_t kMinimumTestBytes = 1024;
constexpr uint32_t kProgressSteps = 50;
// The read phase's percentages follow the write phase's.
constexpr uint32_t kReadPhasePercentBase = 50;
// The file is written and read in blocks of this size.
constexpr size_t kBlockBytes = 256 * 1024;
constexpr auto kSettlePause = 500ms;

constexpr int kEjectAttempts = 3;
constexpr auto kEjectPause = 500ms;

void ShowTestText(DevicePort& port, PortManager& manager, const QString& text)
{
    manager.Report().ShowProgress(port.row, kColumnRwTest, text);
}

bool AbortSeen(const DevicePort& port, const PortManager& manager)
{
    return manager.abortRun || port.abortRequested;
}

enum class PhaseEnd { Done, Failed, Aborted };

// The digits of the file in blocks of kBlockBytes (the last one may be shorter),
// drawn ahead on a thread of its own into a ring of buffers: making the next
// blocks' digits overlaps writing, or reading back, the current one. Waking a
// thread costs about as much as drawing a block, so the drawing thread, once the
// ring is full, sleeps until half of it is free again rather than being woken for
// every block.
class DigitBlocks {
public:
    DigitBlocks(TestDigits digits, uint64_t size) : digits_(digits), size_(size), thread_([this] { Draw(); }) {}

    ~DigitBlocks()
    {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        freed_.notify_one();
        thread_.join();
    }

    DigitBlocks(const DigitBlocks&) = delete;
    DigitBlocks& operator=(const DigitBlocks&) = delete;

    // The next block's digits; valid until the next call, which hands the buffer
    // back to be drawn into again.
    std::span<const uint8_t> Next()
    {
        std::unique_lock lock(mutex_);
        const uint64_t block = taken_++;
        if (drawerAsleep_ && MayDraw(drawerWakesFor_))
            freed_.notify_one();
        drawnMore_.wait(lock, [&] { return drawn_ > block; });
        const std::vector<uint8_t>& buffer = buffers_[block % kBuffers];
        return std::span<const uint8_t>(buffer.data(), BlockLength(block));
    }

private:
    static constexpr uint64_t kBuffers = 8; // the block in use and up to seven drawn ahead

    size_t BlockLength(uint64_t block) const
    {
        return size_t(std::min<uint64_t>(kBlockBytes, size_ - block * kBlockBytes));
    }

    // A block's buffer is free once the block that used it before has been handed
    // back (the block in use is taken_ - 1). Called with the mutex held.
    bool MayDraw(uint64_t block) const { return block + 2 <= taken_ + kBuffers; }

    void Draw()
    {
        const uint64_t blocks = (size_ + kBlockBytes - 1) / kBlockBytes;
        for (uint64_t block = 0; block < blocks; ++block) {
            {
                std::unique_lock lock(mutex_);
                if (!MayDraw(block) && !stopped_) {
                    drawerWakesFor_ = block + kBuffers / 2 - 1;
                    drawerAsleep_ = true;
                    freed_.wait(lock, [&] { return stopped_ || MayDraw(drawerWakesFor_); });
                    drawerAsleep_ = false;
                }
                if (stopped_)
                    return;
            }
            digits_.Fill(std::span<uint8_t>(buffers_[block % kBuffers].data(), BlockLength(block)));
            {
                std::lock_guard lock(mutex_);
                drawn_ = block + 1;
            }
            drawnMore_.notify_one();
        }
    }

    TestDigits digits_;
    const uint64_t size_;
    std::array<std::vector<uint8_t>, kBuffers> buffers_ = [this] {
        std::array<std::vector<uint8_t>, kBuffers> buffers;
        for (std::vector<uint8_t>& buffer : buffers)
            buffer.resize(BlockLength(0));
        return buffers;
    }();
    std::mutex mutex_;
    std::condition_variable freed_;     // the drawing thread waits here for free buffers
    std::condition_variable drawnMore_; // Next() waits here for its block
    uint64_t taken_ = 0;                // blocks asked for by Next()
    uint64_t drawn_ = 0;                // blocks whose digits are in their buffer
    bool drawerAsleep_ = false;
    uint64_t drawerWakesFor_ = 0; // the block whose buffer must be free to wake the drawing thread
    bool stopped_ = false;
    std::thread thread_; // last: it starts on the members above
};

// Walks the file in pieces that never run past a progress point, so every
// percentage is shown exactly at its byte. As through a file stream, the file
// itself is written and read in whole blocks of kBlockBytes (the last one may be
// shorter) through a buffer: progress points fall anywhere in the file, and writes
// that start off a page boundary make the FUSE file system merge partial blocks.
// Besides the blocks of digits, one buffer holds the block read back.
class TestFilePhases {
public:
    TestFilePhases(DevicePort& port, PortManager& manager, uint32_t size)
        : port_(port), manager_(manager), size_(size), step_(size / kProgressSteps)
    {
    }

    // Writes the digits; a failed or short write fails.
    PhaseEnd Write(QFile& file, const TestDigits& digits)
    {
        DigitBlocks blocks(digits, size_);
        std::span<const uint8_t> block;
        for (uint64_t start = 0; start < size_; start = PieceEnd(start)) {
            if (Offset(start) == 0)
                block = blocks.Next();
            if (IsBlockEnd(PieceEnd(start))) {
                const qint64 length = qint64(block.size());
                if (file.write(reinterpret_cast<const char*>(block.data()), length) != length)
                    return PhaseEnd::Failed;
            }
            if (const PhaseEnd end = AfterPiece(start, 0); end != PhaseEnd::Done)
                return end;
        }
        return PhaseEnd::Done;
    }

    // Reads the file back and compares it with the same digits drawn again from
    // `replay`; a differing byte or a file that ends early fails.
    PhaseEnd Compare(QFile& file, const TestDigits& replay)
    {
        DigitBlocks blocks(replay, size_);
        std::vector<uint8_t> readBack(std::min<size_t>(kBlockBytes, size_));
        std::span<const uint8_t> block;
        size_t blockRead = 0; // bytes of the current block read from the file
        for (uint64_t start = 0; start < size_; start = PieceEnd(start)) {
            const size_t offset = Offset(start);
            const size_t length = size_t(PieceEnd(start) - start);
            if (offset == 0) {
                const size_t blockLength = size_t(std::min<uint64_t>(readBack.size(), size_ - start));
                blockRead = ReadUpTo(file, std::span<uint8_t>(readBack.data(), blockLength));
                block = blocks.Next();
            }
            const std::span<const uint8_t> expected = block.subspan(offset, length);
            const uint8_t* got = readBack.data() + offset;
            const size_t gotLength = std::min(length, blockRead - std::min(blockRead, offset));
            if (gotLength < length || std::memcmp(expected.data(), got, length) != 0) {
                const size_t same = size_t(std::mismatch(expected.begin(), expected.begin() + gotLength, got).first -
                                           expected.begin());
                // Bytes before the first bad one were compared, the piece's progress point among them.
                if (same > 0 && IsProgressPoint(start))
                    ShowPercent(start, kReadPhasePercentBase);
                return PhaseEnd::Failed;
            }
            if (const PhaseEnd end = AfterPiece(start, kReadPhasePercentBase); end != PhaseEnd::Done)
                return end;
        }
        return PhaseEnd::Done;
    }

private:
    uint64_t PieceEnd(uint64_t start) const
    {
        const uint64_t nextPoint = (start / step_ + 1) * step_;
        const uint64_t blockEnd = (start / kBlockBytes + 1) * kBlockBytes;
        return std::min({blockEnd, nextPoint, uint64_t(size_)});
    }
    static size_t Offset(uint64_t position) { return size_t(position % kBlockBytes); }
    bool IsBlockEnd(uint64_t position) const { return Offset(position) == 0 || position == size_; }
    bool IsProgressPoint(uint64_t position) const { return position % step_ == 0; }
    void ShowPercent(uint64_t position, uint32_t base)
    {
        ShowTestText(port_, manager_, QStringLiteral("%1%").arg(position / step_ + base));
    }
    PhaseEnd AfterPiece(uint64_t start, uint32_t percentBase)
    {
        if (IsProgressPoint(start))
            ShowPercent(start, percentBase);
        return AbortSeen(port_, manager_) ? PhaseEnd::Aborted : PhaseEnd::Done;
    }

    // Bytes read before the end of the file or an error.
    static size_t ReadUpTo(QFile& file, std::span<uint8_t> data)
    {
        size_t got = 0;
        while (got < data.size()) {
            const qint64 count = file.read(reinterpret_cast<char*>(data.data() + got), qint64(data.size() - got));
            if (count <= 0)
                break;
            got += size_t(count);
        }
        return got;
    }

    DevicePort& port_;
    PortManager& manager_;
    const uint32_t size_;
    const uint64_t step_;
};

bool CloseFile(QFile& file)
{
    file.close();
    return file.error() == QFileDevice::NoError;
}

// The end of a test that failed or was aborted: the file goes (whether it can is
// not asked: the result is already decided), the failure text is shown.
bool FailTest(DevicePort& port, PortManager& manager, QFile& file, PhaseEnd end)
{
    file.close();
    QFile::remove(file.fileName());
    if (end == PhaseEnd::Failed)
        ShowTestText(port, manager, kCompareErrorText);
    return false;
}

bool Reformat(DevicePort& port, PortManager& manager, const WriteCompareSettings& settings)
{
    ShowTestText(port, manager, kFormattingText);
    const QString& fileSystem = settings.fileSystemChoice == 0 ? kFat32 : kNtfs;
    const bool formatted = settings.reformatVolume && settings.reformatVolume(port, fileSystem);
    ShowTestText(port, manager, formatted ? kFinishedText : kFormatErrorText);
    return formatted;
}

// Removing a file that will not go is a failure of the test, not of the worker.
// The removal is on the device before the test reports success.
bool RemoveTestFile(DevicePort& port, PortManager& manager, const QString& path)
{
    QFile::remove(path);
    if (QFileInfo::exists(path)) {
        ShowTestText(port, manager, kNotRemovedText);
        return false;
    }
    if (!FlushDriveToDevice(port, manager)) {
        ShowTestText(port, manager, QString::fromUtf16(kFlushVolumeErrorText));
        return false;
    }
    ShowTestText(port, manager, kFinishedText);
    return true;
}

} // namespace

inline uint64_t TestDigits::Next()
{
    // splitmix64: a counter through a mixing function, so the draws of a block do
    // not wait on each other.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

inline void TestDigits::NextLanes(uint16_t* lanes)
{
    const uint64_t draw = Next();
    std::memcpy(lanes, &draw, sizeof draw);
}

void TestDigits::Fill(std::span<uint8_t> digits)
{
    // A lane's share of 65536, scaled to 0 ... 9.
    const auto digitOf = [](uint16_t lane) { return uint8_t('0' + ((uint32_t(lane) * 10) >> 16)); };
    size_t at = 0;
    for (; at < digits.size() && pendingUsed_ < pending_.size(); ++at)
        digits[at] = digitOf(pending_[pendingUsed_++]);
    // Whole blocks: the draws first, then one loop over the lanes the compiler turns
    // into vector code; the test writes hundreds of MiB of these.
    constexpr size_t kBlockDigits = 1024;
    std::array<uint16_t, kBlockDigits> lanes;
    for (; digits.size() - at >= kBlockDigits; at += kBlockDigits) {
        for (size_t lane = 0; lane < kBlockDigits; lane += kLanesPerDraw)
            NextLanes(&lanes[lane]);
        uint8_t* block = digits.data() + at;
        for (size_t i = 0; i < kBlockDigits; ++i)
            block[i] = digitOf(lanes[i]);
    }
    while (at < digits.size()) {
        NextLanes(pending_.data());
        pendingUsed_ = 0;
        for (; at < digits.size() && pendingUsed_ < pending_.size(); ++at)
            digits[at] = digitOf(pending_[pendingUsed_++]);
    }
}

uint32_t TestSizeOfChoice(int choice)
{
    const std::span<const uint32_t> sizes(kTestSizesKb);
    const size_t index = choice >= 0 && size_t(choice) < sizes.size() ? size_t(choice) : size_t(kDefaultTestSizeChoice);
    return std::max(sizes[index] * 1024u, kMinimumTestBytes);
}

bool TestDeviceReadWrite(DevicePort& port, PortManager& manager, bool reformat, int testSizeChoice,
                         WorkerRandom& random, const WriteCompareSettings& settings)
{
    platform::Platform& platform = manager.Platform();
    // The port itself is given: the volume must be its own, and no other worker's port is written.
    if (!HasOwnDriveRoot(port, manager)) {
        ShowTestText(port, manager, kNoDriveLetterText);
        return false;
    }

    const QString path = platform.mounts.HostPath(port.driveRoot + kTestFileName);
    TestFilePhases phases(port, manager, TestSizeOfChoice(testSizeChoice));
    QFile file(path);
    // A file left by an earlier test is removed rather than truncated: the result
    // is the same, and the simulation's FAT driver mangles a truncated chain.
    if (!path.isEmpty())
        QFile::remove(path);
    if (path.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        ShowTestText(port, manager, kCreateFileErrorText);
        return false;
    }
    const TestDigits digits(random);
    PhaseEnd end = phases.Write(file, digits);
    if (end == PhaseEnd::Done && !CloseFile(file))
        end = PhaseEnd::Failed; // data that could not be stored at the close
    if (end != PhaseEnd::Done)
        return FailTest(port, manager, file, end);
    platform.clock.SleepFor(kSettlePause);

    // Everything written is on the device, and the read-back comes from it, not from a cache.
    if (!FlushDriveToDevice(port, manager) || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        ShowTestText(port, manager, kCreateFileErrorText);
        return false;
    }
    end = phases.Compare(file, digits);
    if (end != PhaseEnd::Done)
        return FailTest(port, manager, file, end);
    file.close();
    platform.clock.SleepFor(kSettlePause);

    if (settings.formatAfterRW && reformat)
        return Reformat(port, manager, settings);
    return RemoveTestFile(port, manager, path);
}

bool EjectDevice(DevicePort& port, PortManager& manager)
{
    platform::Platform& platform = manager.Platform();
    // The USB device above the disk or CD-ROM node is what leaves the bus.
    const platform::DevNode usbDevice = platform.devices.Parent(port.devInst);
    for (int attempt = 0; attempt < kEjectAttempts; ++attempt) {
        // A device that has left already (pulled, or gone while a run kept the list
        // from following) has nothing left to eject, and its port may go.
        if (platform.devices.InstanceId(port.devInst).isEmpty())
            return true;
        QString vetoReason;
        if (platform.devices.RequestEject(usbDevice, &vetoReason))
            return true;
        platform.clock.SleepFor(kEjectPause);
    }
    // The list is rebuilt from what it shows once an eject run ends: the text
    // goes into the row, not only into the port. An eject worker that ran out of
    // ports may be rebuilding the list right now, rewriting every port's text and
    // row: both are touched only under the port lock.
    {
        PortLock lock;
        port.statusText = kEjectErrorText;
        manager.Report().SetCellText(port.row, kColumnStatus, kEjectErrorText);
    }
    manager.Report().Deliver();
    return false;
}

} // namespace zelpro
