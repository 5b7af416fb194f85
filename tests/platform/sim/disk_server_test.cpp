// A simulated disk's faults (the fault map every path uses) and the disk
// server that puts them under files: what a read returns and where a write
// lands, checked in the stored image and with the real tools.

#include "platform/sim/disk_faults.h"
#include "platform/sim/disk_server.h"

#include "../disk_test_support.h"

#include <fcntl.h>
#include <unistd.h>

using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace zelpro::platform::testing_support;

namespace {

constexpr uint64_t kStoredBytes = 4096;
// The reported capacity is four times the stored size, so each stored byte answers at four
// addresses.
constexpr uint64_t kFakeBytes = 4 * kStoredBytes;

// Byte i of a stored image holds the low byte of i * 7 + 1 (no zero in a 256-byte run).
QByteArray StoredPattern(uint64_t bytes)
{
    QByteArray pattern(qsizetype(bytes), 0);
    // Neighbouring bytes differ by 7, so a read shifted by one place returns different bytes.
    for (qsizetype i = 0; i < pattern.size(); ++i)
        pattern[i] = char(uint8_t(i * 7 + 1));
    return pattern;
}

// A fakeCapacity of 0 leaves the reported size at the stored size, as the plain map below shows by
// failing at kStoredBytes.
SimFaults Faults(uint64_t fakeCapacity, uint64_t flipAt)
{
    SimFaults faults;
    faults.fakeCapacityBytes = fakeCapacity;
    faults.flipBitAtByte = flipAt;
    return faults;
}

class DiskFaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        stored_ = dir_.filePath(QStringLiteral("disk.img"));
        QFile file(stored_);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(StoredPattern(kStoredBytes)), qint64(kStoredBytes));
        file.close();
        // The maps read and write through this raw descriptor on the stored image. O_CLOEXEC keeps
        // it from being inherited by the tools the tests run.
        fd_ = ::open(QFile::encodeName(stored_).constData(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { ::close(fd_); }

    // Fills a buffer of the asked length through the map, and gives nullopt when the map refuses
    // the range.
    std::optional<QByteArray> Read(const DiskFaultMap& map, uint64_t offset, size_t length) const
    {
        QByteArray bytes(qsizetype(length), 0);
        if (!map.Read(fd_, offset, reinterpret_cast<uint8_t*>(bytes.data()), length))
            return std::nullopt;
        return bytes;
    }

    QTemporaryDir dir_{TempTemplate()};
    QString stored_;
    int fd_ = -1;
};

TEST_F(DiskFaultsTest, ReadsReturnWhatTheirPlaceHoldsWithTheBadBit)
{
    const QByteArray pattern = StoredPattern(kStoredBytes);
    // The stored bytes at these places, byte `flipped` of the stored image with bit 0 inverted.
    auto held = [&](std::initializer_list<uint64_t> places, uint64_t flipped) {
        QByteArray bytes;
        for (uint64_t place : places)
            bytes.push_back(char(uint8_t(pattern[qsizetype(place)]) ^ (place == flipped ? 1 : 0)));
        return bytes;
    };
    // Address 2 × 4096 + 10 = 8202 wraps to stored byte 10, so the flip shows at every address
    // that lands on byte 10.
    const DiskFaultMap fake(kStoredBytes, Faults(kFakeBytes, 2 * kStoredBytes + 10)); // the bad bit lands on 10
    struct Case {
        const char* what;
        // Case holds a reference, so plain and flipPastTheEnd are declared before the array that
        // refers to them.
        const DiskFaultMap& map;
        uint64_t offset;
        size_t length;
        std::optional<QByteArray> expected;
    };
    const DiskFaultMap plain(kStoredBytes, Faults(0, 9));
    const DiskFaultMap flipPastTheEnd(kStoredBytes, Faults(kFakeBytes, kFakeBytes));
    // Worked through: 3 × 4096 + 9 = 12297 lands on stored bytes 9 to 11, and 4094 reads 4094,
    // 4095, 0 and 1. 16383 is the last reported byte and lands on 4095, while two bytes from 16383
    // would overrun 16384 and fail.
    const Case cases[] = {
        {"flip on a disk of its own size", plain, 8, 3, held({8, 9, 10}, 9)},
        {"inside the stored size", fake, 8, 4, held({8, 9, 10, 11}, 10)},
        {"past the stored size: modulo it", fake, 3 * kStoredBytes + 9, 3, held({9, 10, 11}, 10)},
        {"across the wrap", fake, kStoredBytes - 2, 4, held({kStoredBytes - 2, kStoredBytes - 1, 0, 1}, 10)},
        {"up to the reported end", fake, kFakeBytes - 1, 1, held({kStoredBytes - 1}, 10)},
        {"past the reported end", fake, kFakeBytes - 1, 2, std::nullopt},
        {"past a real size", plain, kStoredBytes, 1, std::nullopt},
        {"a flip past the reported size flips nothing", flipPastTheEnd, 0, 1, held({0}, kStoredBytes)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Read(c.map, c.offset, c.length), c.expected) << c.what;
    EXPECT_EQ(fake.ReportedBytes(), kFakeBytes);
    EXPECT_EQ(fake.StoredBytes(), kStoredBytes);
    // The flip is applied only to what a read returns; the image on disk keeps the pattern.
    EXPECT_EQ(FileBytes(stored_), pattern) << "reads change nothing";

    // With nothing stored, the map reports 0 bytes despite its fake capacity, and any read fails.
    const DiskFaultMap noMedium(0, Faults(kFakeBytes, 0));
    EXPECT_EQ(noMedium.ReportedBytes(), 0u);
    EXPECT_EQ(Read(noMedium, 0, 1), std::nullopt);
}

TEST_F(DiskFaultsTest, WritesPastTheStoredSizeOverwriteWhatLiesAtTheirPlace)
{
    const DiskFaultMap fake(kStoredBytes, Faults(kFakeBytes, 2 * kStoredBytes + 101));
    const QByteArray words = QByteArrayLiteral("ABCD");
    // 8192 + 100 wraps to stored byte 100, and the flip at 8193 wraps to byte 101.
    ASSERT_TRUE(fake.Write(fd_, 2 * kStoredBytes + 100, reinterpret_cast<const uint8_t*>(words.data()), 4));
    EXPECT_EQ(FileBytes(stored_, 100, 4), words) << "stored as written, the bad bit included";
    // Stored 'B' is 0x42; with bit 0 inverted it becomes 0x43, 'C', so "ABCD" reads back as
    // "ACCD".
    EXPECT_EQ(Read(fake, 100, 4), QByteArrayLiteral("ACCD")) << "read at its place";
    EXPECT_EQ(Read(fake, 3 * kStoredBytes + 100, 4), QByteArrayLiteral("ACCD")) << "and at every address landing there";

    // 16382 lands on stored byte 4094, so two bytes fit, while four run past 16384 and the call
    // fails.
    ASSERT_TRUE(fake.Write(fd_, kFakeBytes - 2, reinterpret_cast<const uint8_t*>(words.data()), 2));
    EXPECT_EQ(FileBytes(stored_, kStoredBytes - 2, 2), QByteArrayLiteral("AB"));
    EXPECT_FALSE(fake.Write(fd_, kFakeBytes - 2, reinterpret_cast<const uint8_t*>(words.data()), 4)) << "past the end";
    EXPECT_EQ(QFileInfo(stored_).size(), qint64(kStoredBytes)) << "the stored image never grows";
}

class DiskServerTest : public DiskFaultsTest {
protected:
    // The server is destroyed first, so that the mount check sees it gone before cleanup runs and
    // before the base class closes its descriptor.
    void TearDown() override
    {
        server_.reset();
        EXPECT_EQ(MountsUnder(dir_.path(), Mounts::All), QStringList());
        CleanUpUnder(dir_.path());
        DiskFaultsTest::TearDown();
    }

    QString MountPoint() const { return dir_.filePath(QStringLiteral("served")); }

    void Serve(const DiskFaultMap& map)
    {
        QString error;
        // Each served disk is given as a name, the stored image path and a fault map. On failure
        // Start returns null and fills error.
        server_ = DiskServer::Start(MountPoint(), {{QStringLiteral("stick"), stored_, map}}, &error);
        ASSERT_TRUE(server_) << error.toStdString();
    }

    QString Served() const { return server_->PathOf(QStringLiteral("stick")); }

    std::unique_ptr<DiskServer> server_;
};

TEST_F(DiskServerTest, TheDiskFileIsAsLargeAsItSaysAndMeetsItsFaults)
{
    Serve(DiskFaultMap(kStoredBytes, Faults(kFakeBytes, 5)));
    EXPECT_EQ(Served(), MountPoint() + QStringLiteral("/stick.img"));
    // The served file has the reported size, 16384, not the 4096 bytes stored.
    EXPECT_EQ(QFileInfo(Served()).size(), qint64(kFakeBytes));
    // Exactly one served-disk mount exists under the temporary folder.
    EXPECT_EQ(MountsUnder(dir_.path(), Mounts::ServedDisks).size(), 1);
    EXPECT_EQ(QDir(MountPoint()).entryList(QDir::Files), QStringList{QStringLiteral("stick.img")});

    const QByteArray pattern = StoredPattern(kStoredBytes);
    QByteArray expected = pattern;
    expected[5] = char(expected[5] ^ 1);
    EXPECT_EQ(FileBytes(Served(), 0, qint64(kStoredBytes)), expected);
    // Offset 12288 = 3 × 4096 lands back on stored byte 0, so the last quarter repeats the first,
    // flipped byte 5 included.
    EXPECT_EQ(FileBytes(Served(), qint64(3 * kStoredBytes), qint64(kStoredBytes)), expected) << "the last quarter wraps";

    // A write past the stored size, seen by the real tools at its place.
    {
        QFile file(Served());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Offset 4096 + 1024 = 5120 lands on stored byte 1024.
        ASSERT_TRUE(file.seek(qint64(kStoredBytes + 1024)));
        ASSERT_EQ(file.write(QByteArray(512, 'W')), 512);
        EXPECT_FALSE(file.resize(qint64(kStoredBytes))) << "a disk keeps its size";
    }
    // cmp compares 512 bytes, skipping 5120 bytes in the served file and 1024 in the stored image.
    // Equal bytes show the write reached its wrapped place.
    const ToolRun same = Tool({"cmp", "-n", "512", Utf8(Served()), Utf8(stored_), std::to_string(kStoredBytes + 1024), "1024"});
    EXPECT_TRUE(same.Succeeded()) << same.output;
    EXPECT_EQ(FileBytes(stored_, 1024, 512), QByteArray(512, 'W'));
    const ToolRun differs = Tool({"cmp", Utf8(Served()), Utf8(stored_)});
    // The first difference is the flipped byte at offset 5, which cmp numbers from 1 as byte 6.
    EXPECT_NE(differs.output.find("byte 6"), std::string::npos) << differs.output;
    EXPECT_EQ(QFileInfo(stored_).size(), qint64(kStoredBytes));
}

TEST_F(DiskServerTest, TheReadOnlyMarkerIsTheStoredImagesAndNothingElseCanBeMadeOrRemoved)
{
    Serve(DiskFaultMap(kStoredBytes, {}));
    // The marker beside the served image mirrors the marker beside the stored image: creating or
    // removing either one shows on the other.
    const QString marker = Served() + QStringLiteral(".readonly");
    const QString storedMarker = stored_ + QStringLiteral(".readonly");
    EXPECT_FALSE(QFile::exists(marker));
    {
        QFile made(marker);
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    }
    EXPECT_TRUE(QFile::exists(storedMarker));
    EXPECT_TRUE(QFile::exists(marker));
    EXPECT_TRUE(QDir(MountPoint()).entryList(QDir::Files).contains(QStringLiteral("stick.img.readonly")));
    EXPECT_TRUE(QFile::remove(marker));
    EXPECT_FALSE(QFile::exists(storedMarker));
    // Another process's marker shows at once.
    ASSERT_TRUE(MakeSparseImage(storedMarker, 0));
    EXPECT_TRUE(QFile::exists(marker));

    QFile other(MountPoint() + QStringLiteral("/other.img"));
    // No other file can be created in the served folder, and the disk image itself cannot be
    // removed.
    EXPECT_FALSE(other.open(QIODevice::WriteOnly));
    EXPECT_FALSE(QFile::remove(Served()));
    EXPECT_TRUE(QFile::exists(Served()));
}

TEST_F(DiskServerTest, OneServerAFolderAndAFileStillOpenKeepsItsDiskServedOffTheFolder)
{
    Serve(DiskFaultMap(kStoredBytes, Faults(0, 1)));
    QString error;
    // A second server on the same folder is refused, with an error saying it is served already.
    EXPECT_EQ(DiskServer::Start(MountPoint(), {{QStringLiteral("b"), stored_, {}}}, &error), nullptr);
    EXPECT_TRUE(error.contains(u"served already")) << error.toStdString();

    // This descriptor is opened while the disk is served and kept across the server's destruction.
    const int fd = ::open(QFile::encodeName(Served()).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    server_.reset();
    EXPECT_EQ(MountsUnder(dir_.path(), Mounts::All), QStringList()) << "off the folder at once";
    char byte = 0;
    // Faults(0, 1) flips byte 1. StoredPattern holds 1 × 7 + 1 = 8 there, so the read returns 9.
    EXPECT_EQ(::pread(fd, &byte, 1, 1), 1);
    EXPECT_EQ(uint8_t(byte), uint8_t(StoredPattern(2)[1] ^ 1)) << "still served, faults and all";
    ::close(fd);

    // Once the earlier server is gone, a new one can take the same folder.
    Serve(DiskFaultMap(kStoredBytes, {}));
    EXPECT_EQ(FileBytes(Served(), 1, 1), StoredPattern(2).mid(1, 1)) << "the folder serves again";
}

} // namespace
