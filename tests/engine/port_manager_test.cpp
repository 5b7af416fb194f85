// The port records and the run controller's records: initial values (also over
// memory that held garbage), key order, deletion keeping the run set in step, the
// destructor stopping its threads before the ports go, and lookups under the
// port lock from several threads.

#include "engine/run/port_manager.h"

#include "platform/sim/sim_platform.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/qstring_printer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <vector>

// Keys read as text in failure messages.
using namespace zelpro;
using namespace zelpro::platform;

namespace {

// Builds the key a disk port is filed under; the literal's backslashes are escaped, so DiskKey(3)
// reads as \\.\PhysicalDrive3.
QString DiskKey(int number)
{
    return QStringLiteral("\\\\.\\PhysicalDrive%1").arg(number);
}

// CD-ROM keys share one map with disk keys, so the order of the two kinds matters in
// KeysOrderAsUtf16Text.
QString CdKey(int number)
{
    return QStringLiteral("\\\\.\\CDROM%1").arg(number);
}

// Each test gets a fresh temporary run folder, a simulated platform built inside it on a manual
// clock, and a report queue that feeds a recording reporter.
class PortManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // If the temporary directory cannot be made, the test stops here before any platform
        // exists.
        ASSERT_TRUE(dir_.isValid());
        QString error;
        sim_ = sim::MakeSimPlatform(sim::SimFarmSpec{}, dir_.filePath(QStringLiteral("run")), clock_, &error);
        // A null sim_ means MakeSimPlatform failed, and error holds its message.
        ASSERT_TRUE(sim_) << error.toStdString();
    }

    // The port is built on the same platform view the manager uses. The caller owns it until
    // AddPort takes it.
    std::unique_ptr<DevicePort> NewPort(const QString& key)
    {
        return std::make_unique<DevicePort>(sim_->View(), key);
    }

    // Every AddPort must return non-null. A null return means the key is already filed, as
    // AddPortKeepsThePortAlreadyFiled shows, so passing a duplicate key fails the test.
    void AddPorts(PortManager& manager, std::initializer_list<QString> keys)
    {
        PortLock lock;
        for (const QString& key : keys)
            ASSERT_NE(manager.AddPort(lock, NewPort(key)), nullptr) << key.toStdString();
    }

    // Returns the keys in the manager's own iteration order, so tests can compare it with an
    // expected order. It also checks that each map key equals the port's own Key().
    static std::vector<QString> Keys(const PortManager& manager)
    {
        PortLock lock;
        std::vector<QString> keys;
        for (const auto& [key, port] : manager.Ports(lock)) {
            EXPECT_EQ(key, port->Key());
            keys.push_back(key);
        }
        return keys;
    }

    // Returns the run set's keys in order. It checks that each run entry points at the very port
    // that FindPort files under that key.
    static std::vector<QString> RunKeys(const PortManager& manager)
    {
        PortLock lock;
        std::vector<QString> keys;
        for (const auto& [key, port] : manager.Runs(lock)) {
            // This catches a run-set entry left dangling after a delete or a swap, or one pointing
            // at a different port.
            EXPECT_EQ(port, manager.FindPort(lock, key)) << "run set entry not in ports: " << key.toStdString();
            keys.push_back(key);
        }
        return keys;
    }

    // Member order matters. dir_ and clock_ come before sim_, so they exist when SetUp builds it
    // and outlive it. reporter_ comes before report_, which is built from it.
    QTemporaryDir dir_;
    ManualClock clock_;
    std::unique_ptr<sim::SimPlatform> sim_;
    testing_support::RecordingReporter reporter_;
    // This is initialised from reporter_, so reporter_ must stay declared above it.
    ReportQueue report_{reporter_};
};

// Builds T over storage that held a garbage pattern, so a field the constructor
// leaves unset shows the pattern instead of a lucky zero.
template <typename T>
class OverGarbage {
public:
    template <typename... Args>
    explicit OverGarbage(Args&&... args)
    {
        // Fills every byte with 0xA5 before construction, so a field the constructor skips reads
        // as the pattern rather than as zero.
        std::memset(storage_, 0xA5, sizeof storage_);
        // Placement new into the member storage. The object is never deleted, only destroyed by
        // hand in the destructor.
        object_ = new (storage_) T(std::forward<Args>(args)...);
    }
    // An explicit destructor call is needed because the storage is part of the holder, not heap
    // memory.
    ~OverGarbage() { object_->~T(); }
    T& operator*() { return *object_; }

private:
    // alignas(T) keeps the raw array aligned for T, which placement new requires.
    alignas(T) unsigned char storage_[sizeof(T)];
    T* object_ = nullptr;
};

// One row of the field table. It holds a name for the failure message, a reader that widens the
// field to int64_t, and the value a new port must hold.
struct IntDefault {
    const char* field;
    std::function<int64_t(const DevicePort&)> read;
    int64_t expected;
};

TEST_F(PortManagerTest, NewDevicePortStartsWithEveryFieldSet)
{
    const QString key = DiskKey(3);
    // The holder owns the storage. port below is a reference into it and stays valid until the
    // holder is destroyed at the end of the test.
    auto holder = std::make_unique<OverGarbage<DevicePort>>(sim_->View(), key);
    const DevicePort& port = **holder;

    // Each reader widens its field to int64_t: atomics are read with load(), and unsigned or enum
    // fields are cast first.
    const std::vector<IntDefault> ints = {
        {"row", [](const DevicePort& p) { return p.row; }, -1},
        {"diskNumber", [](const DevicePort& p) { return p.diskNumber; }, -1},
        {"diskBytes", [](const DevicePort& p) { return int64_t(p.diskBytes); }, 0},
        {"portIndex", [](const DevicePort& p) { return p.portIndex; }, -1},
        {"devInst", [](const DevicePort& p) { return p.devInst; }, kNoDevNode},
        {"claimed", [](const DevicePort& p) { return p.claimed.load(); }, 0},
        {"passEnded", [](const DevicePort& p) { return p.passEnded.load(); }, 0},
        {"abortRequested", [](const DevicePort& p) { return p.abortRequested.load(); }, 0},
        {"identified", [](const DevicePort& p) { return p.identified.load(); }, 0},
        {"parameterBaseKey", [](const DevicePort& p) { return p.parameterBaseKey; }, 0x30072},
        {"hubPortAddress", [](const DevicePort& p) { return p.hubPortAddress; }, 0},
        {"reconnectTag", [](const DevicePort& p) { return p.reconnectTag; }, 0},
        {"copyFileTotal", [](const DevicePort& p) { return p.copyFileTotal; }, 0},
        {"copyByteTotal", [](const DevicePort& p) { return int64_t(p.copyByteTotal); }, 0},
        {"copyFilesDone", [](const DevicePort& p) { return p.copyFilesDone; }, 0},
        {"copyBytesDone", [](const DevicePort& p) { return int64_t(p.copyBytesDone); }, 0},
        {"bytesPerSector", [](const DevicePort& p) { return p.bytesPerSector; }, 512},
        {"channel.row", [](const DevicePort& p) { return p.channel.row; }, 0},
        {"channel.opcode", [](const DevicePort& p) { return p.channel.opcode; }, 0x17},
        {"channel.jedecId", [](const DevicePort& p) { return p.channel.jedecId; }, 0},
        {"channel.shortId", [](const DevicePort& p) { return p.channel.shortId; }, 0},
        {"channel.imageTailed", [](const DevicePort& p) { return p.channel.imageTailed; }, 0},
        {"channel.maxTransfer", [](const DevicePort& p) { return p.channel.maxTransfer; }, 512},
        {"channel.family", [](const DevicePort& p) { return int64_t(p.channel.family); }, 0},
        {"channel.secondGeneration", [](const DevicePort& p) { return p.channel.secondGeneration; }, 0},
        {"channel.flashPresent", [](const DevicePort& p) { return p.channel.flashPresent; }, 0},
        {"channel.spiChunk", [](const DevicePort& p) { return p.channel.spiChunk; }, 256},
        {"channel.blockSize", [](const DevicePort& p) { return p.channel.blockSize; }, 4096},
        {"channel.slotBlocks[0]", [](const DevicePort& p) { return p.channel.slotBlocks[0]; }, 0},
        {"channel.slotBlocks[1]", [](const DevicePort& p) { return p.channel.slotBlocks[1]; }, 0},
        {"channel.slotBlocks[2]", [](const DevicePort& p) { return p.channel.slotBlocks[2]; }, 0},
        {"channel.slotBlocks[3]", [](const DevicePort& p) { return p.channel.slotBlocks[3]; }, 0},
    };
    // A failure names the field, since one loop checks all of them.
    for (const IntDefault& row : ints)
        EXPECT_EQ(row.read(port), row.expected) << row.field;

    EXPECT_EQ(port.firmwareText, QStringLiteral("--"));
    EXPECT_EQ(port.Key(), key);
    // At construction, the key and the channel path are the same text. SwapPortKeys later changes
    // both, as the swap test checks.
    EXPECT_EQ(port.channel.path, key);
    EXPECT_EQ(port.channel.spiOpcodes, kDefaultSpiOpcodes);
    // Pointers to QString let one loop check text fields of both the port and its channel.
    for (const QString* text : {&port.serialText, &port.vidText, &port.pidText, &port.driveRoot, &port.volumeName,
                                &port.statusText, &port.usbText, &port.parentInstanceId, &port.interfacePath,
                                &port.locationText, &port.channel.flashPartName, &port.channel.modeText,
                                &port.channel.cardText})
        EXPECT_TRUE(text->isEmpty()) << text->toStdString();
    // keptColumnTexts is a fixed array, and every slot starts empty.
    for (const QString& text : port.keptColumnTexts)
        EXPECT_TRUE(text.isEmpty());
    EXPECT_TRUE(port.image.empty());
    EXPECT_TRUE(port.parameters.empty());
}

// The same garbage-backed check for the manager. Every listed flag and counter starts at zero,
// imageOpcode at -1, and the table mode at Unlocked.
TEST_F(PortManagerTest, NewManagerStartsWithEveryFieldSet)
{
    OverGarbage<PortManager> holder(sim_->View(), report_);
    PortManager& manager = *holder;

    // The values are copied into the table when it is built, so the atomics are loaded here once.
    const std::vector<std::pair<const char*, int64_t>> ints = {
        {"updateFirmware", manager.updateFirmware}, {"partitionFormat", manager.partitionFormat},
        {"rwTest", manager.rwTest},                 {"copyFiles", manager.copyFiles},
        {"snAutoIncrease", manager.snAutoIncrease}, {"snRandom", manager.snRandom},
        {"snHex", manager.snHex},                   {"threadCount", manager.threadCount},
        {"running", manager.running.load()},        {"abortRun", manager.abortRun.load()},
        {"passCount", manager.passCount},           {"portIndexCounter", manager.portIndexCounter},
        {"sequenceCounter", manager.sequenceCounter}, {"recovery", manager.recovery},
        {"scanInProgress", manager.scanInProgress}, {"seed", manager.seed},
    };
    for (const auto& [field, value] : ints)
        EXPECT_EQ(value, 0) << field;
    EXPECT_EQ(manager.imageOpcode, -1);
    EXPECT_EQ(manager.portTableMode.load(), PortTableMode::Unlocked);
    EXPECT_TRUE(manager.portTable.empty());
    // Ports and Runs take a PortLock parameter, so reading them requires holding the lock.
    PortLock lock;
    EXPECT_TRUE(manager.Ports(lock).empty());
    EXPECT_TRUE(manager.Runs(lock).empty());
}

// Keys sort as UTF-16 text, not by number. "CDROM" comes before "PhysicalDrive" because 'C' < 'P',
// and PhysicalDrive10 comes before PhysicalDrive2 because '1' < '2'.
TEST_F(PortManagerTest, KeysOrderAsUtf16Text)
{
    PortManager manager(sim_->View(), report_);
    AddPorts(manager, {DiskKey(2), DiskKey(10), CdKey(1), DiskKey(1), CdKey(0), DiskKey(0)});
    const std::vector<QString> expected = {CdKey(0), CdKey(1), DiskKey(0), DiskKey(1), DiskKey(10), DiskKey(2)};
    EXPECT_EQ(Keys(manager), expected);

    {
        PortLock lock;
        // The run set holds only filed ports and keeps the same text order, so DiskKey(10) again
        // precedes DiskKey(2).
        for (const QString& key : {DiskKey(2), DiskKey(10), CdKey(0), DiskKey(1)})
            ASSERT_TRUE(manager.AddToRunSet(lock, key));
    }
    const std::vector<QString> runExpected = {CdKey(0), DiskKey(1), DiskKey(10), DiskKey(2)};
    EXPECT_EQ(RunKeys(manager), runExpected);
}

TEST_F(PortManagerTest, AddPortKeepsThePortAlreadyFiled)
{
    PortManager manager(sim_->View(), report_);
    AddPorts(manager, {DiskKey(1)});
    PortLock lock;
    DevicePort* first = manager.FindPort(lock, DiskKey(1));
    first->serialText = QStringLiteral("kept");
    // A second port under a held key is refused with nullptr. The first port keeps its place and
    // its changed serial, and the map still holds one entry.
    EXPECT_EQ(manager.AddPort(lock, NewPort(DiskKey(1))), nullptr);
    // A null port is refused the same way.
    EXPECT_EQ(manager.AddPort(lock, nullptr), nullptr);
    EXPECT_EQ(manager.FindPort(lock, DiskKey(1)), first);
    EXPECT_EQ(first->serialText, QStringLiteral("kept"));
    EXPECT_EQ(manager.Ports(lock).size(), 1u);
}

TEST_F(PortManagerTest, DeletingAPortTakesItOutOfTheRunSet)
{
    PortManager manager(sim_->View(), report_);
    AddPorts(manager, {DiskKey(1), DiskKey(2), DiskKey(3)});
    {
        PortLock lock;
        ASSERT_TRUE(manager.AddToRunSet(lock, DiskKey(1)));
        ASSERT_TRUE(manager.AddToRunSet(lock, DiskKey(2)));
        // Adding a key with no filed port fails, so the run set never names a missing port.
        EXPECT_FALSE(manager.AddToRunSet(lock, DiskKey(9)));

        // The first delete returns true. The second finds nothing and returns false.
        EXPECT_TRUE(manager.DeletePort(lock, DiskKey(2)));
        EXPECT_FALSE(manager.DeletePort(lock, DiskKey(2)));
        EXPECT_EQ(manager.FindPort(lock, DiskKey(2)), nullptr);
    }
    EXPECT_EQ(Keys(manager), (std::vector<QString>{DiskKey(1), DiskKey(3)}));
    // The deleted key also left the run set, so RunKeys finds no dangling entry.
    EXPECT_EQ(RunKeys(manager), std::vector<QString>{DiskKey(1)});

    PortLock lock;
    // DeletePorts empties both the ports and the run set in one call.
    manager.DeletePorts(lock);
    EXPECT_TRUE(manager.Ports(lock).empty());
    EXPECT_TRUE(manager.Runs(lock).empty());
    manager.DeletePorts(lock); // on nothing: stays empty
    EXPECT_TRUE(manager.Ports(lock).empty());
}

TEST_F(PortManagerTest, DestructorStopsAndJoinsThreadsBeforeDeletingPorts)
{
    // The manager is on the heap so reset() can run its destructor at a chosen moment while the
    // worker is still alive.
    auto manager = std::make_unique<PortManager>(sim_->View(), report_);
    AddPorts(*manager, {DiskKey(4)});
    std::atomic<bool> started{false};
    QString seenAfterAbort = QStringLiteral("thread never looked");
    PortManager* raw = manager.get();
    // The manager takes ownership of the thread. Its destructor is expected to raise abortRun,
    // join the thread, and only then delete the ports.
    manager->OwnThread(std::thread([raw, &started, &seenAfterAbort] {
        // This flag tells the main thread the worker is running before the manager is destroyed.
        started = true;
        // Spins until the destructor raises abortRun.
        while (!raw->abortRun)
            std::this_thread::yield();
        // A worker still reads its port after the abort: the port must still be there.
        PortLock lock;
        const DevicePort* port = raw->FindPort(lock, DiskKey(4));
        // Records "--" only if the port is still filed after the abort; otherwise it records that
        // the port was gone.
        seenAfterAbort = port ? port->firmwareText : QStringLiteral("port already deleted");
    }));
    // Without this wait, reset() could run before the thread body starts, and the test would prove
    // nothing about ordering.
    while (!started)
        std::this_thread::yield();

    // reset() returns only after the worker was joined, so seenAfterAbort is written by the time
    // it is checked.
    manager.reset();
    // "--" proves the worker found its port after abortRun was set, which means the ports were
    // deleted after the join.
    EXPECT_EQ(seenAfterAbort, QStringLiteral("--"));
}

TEST_F(PortManagerTest, LookupsUnderThePortLockFromSeveralThreads)
{
    PortManager manager(sim_->View(), report_);
    // Rounds cycle through kKeys keys. Each round toggles one key between filed and deleted.
    constexpr int kKeys = 8;
    constexpr int kRounds = 200;
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::atomic<int> found{0};

    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        // Each reader starts at its own offset, so the four threads look up different keys at the
        // same moment.
        readers.emplace_back([&, reader] {
            for (int i = 0; !stop; ++i) {
                // For example, reader 3 at i = 6 looks up DiskKey(1), since (6 + 3) % 8 = 1.
                const QString key = DiskKey((i + reader) % kKeys);
                PortLock lock;
                // The port pointer is used only while the lock is held, because the writer may
                // delete the port as soon as the lock is released.
                if (DevicePort* port = manager.FindPort(lock, key)) {
                    if (port->Key() != key || port->firmwareText != QStringLiteral("--"))
                        ++mismatches;
                    // A write to the filed port. It must never overlap the writer's delete, which
                    // also runs under the lock.
                    port->claimed = !port->claimed;
                    ++found;
                }
                // The run set is walked under the same lock, and every entry must match its port's
                // key.
                for (const auto& [runKey, port] : manager.Runs(lock)) {
                    if (port->Key() != runKey)
                        ++mismatches;
                }
            }
        });
    }

    // 200 rounds over 8 keys visit each key 25 times, alternating add and delete. Each key is
    // added 13 times, deleted 12 times, and ends filed.
    for (int round = 0; round < kRounds; ++round) {
        const QString key = DiskKey(round % kKeys);
        auto port = NewPort(key); // built outside the lock, filed under it
        PortLock lock;
        // If the key is held, it is deleted, and the newly built port is simply dropped at the end
        // of the round.
        if (!manager.FindPort(lock, key)) {
            manager.AddPort(lock, std::move(port));
            manager.AddToRunSet(lock, key);
        } else {
            manager.DeletePort(lock, key);
        }
    }
    // Readers must have seen ports at least once before they stop.
    while (found == 0)
        std::this_thread::yield();
    // stop is raised only after at least one successful find, so the test cannot pass just because
    // the readers never ran.
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    // Zero mismatches means every lookup saw a whole port under its own key.
    EXPECT_EQ(mismatches, 0);
}

TEST_F(PortManagerTest, SwapPortKeysMovesOrSwapsPortsAndRunSet)
{
    PortManager manager(sim_->View(), report_);
    AddPorts(manager, {DiskKey(1), DiskKey(2), CdKey(0)});
    PortLock lock;
    DevicePort* first = manager.FindPort(lock, DiskKey(1));
    DevicePort* second = manager.FindPort(lock, DiskKey(2));
    ASSERT_TRUE(manager.AddToRunSet(lock, DiskKey(1)));

    // Onto a free key: the port moves, the run set follows.
    ASSERT_TRUE(manager.SwapPortKeys(lock, DiskKey(1), DiskKey(5)));
    // After a move onto a free key, the old key holds nothing, and the same port object now
    // answers to the new key.
    EXPECT_EQ(manager.FindPort(lock, DiskKey(1)), nullptr);
    EXPECT_EQ(manager.FindPort(lock, DiskKey(5)), first);
    EXPECT_EQ(first->Key(), DiskKey(5));
    // The run entry moved with the port.
    EXPECT_EQ(manager.Runs(lock).count(DiskKey(5)), 1u);
    EXPECT_EQ(manager.Runs(lock).count(DiskKey(1)), 0u);

    // Onto a held key: the two swap, keys and channel paths alike.
    ASSERT_TRUE(manager.SwapPortKeys(lock, DiskKey(5), DiskKey(2)));
    EXPECT_EQ(manager.FindPort(lock, DiskKey(2)), first);
    EXPECT_EQ(manager.FindPort(lock, DiskKey(5)), second);
    EXPECT_EQ(first->Key(), DiskKey(2));
    EXPECT_EQ(second->Key(), DiskKey(5));
    // The run entry followed the first port to DiskKey(2). The second port took DiskKey(5) without
    // a run entry, because it never had one.
    EXPECT_EQ(manager.Runs(lock).at(DiskKey(2)), first);
    EXPECT_EQ(manager.Runs(lock).count(DiskKey(5)), 0u);

    // A source key with no port fails and changes nothing, so three ports remain.
    EXPECT_FALSE(manager.SwapPortKeys(lock, DiskKey(9), DiskKey(2)));
    EXPECT_EQ(manager.FindPort(lock, DiskKey(2)), first);
    EXPECT_EQ(manager.Ports(lock).size(), 3u);
}

TEST_F(PortManagerTest, NewPortReportsProgressThroughTheQueue)
{
    PortManager manager(sim_->View(), report_);
    // Two rows, so that row 1 exists for the progress call below.
    report_.ResetRows(2);
    // NewPort builds a port on the manager's platform without filing it.
    auto port = manager.NewPort(DiskKey(3));
    EXPECT_EQ(port->Key(), DiskKey(3));
    // Progress reaches the reporter here without any Deliver call, unlike SetCellText in the next
    // test.
    report_.ShowProgress(1, kColumnUpdateFirmware, QStringLiteral("50.00%"));
    EXPECT_EQ(reporter_.Text(1, kColumnUpdateFirmware), QStringLiteral("50.00%"));
}

TEST(ReportQueue, KeepsTheListAndDeliversChangesInOrderOnlyWhenAsked)
{
    testing_support::RecordingReporter reporter;
    ReportQueue queue(reporter);
    // Three rows, whose port column reads "1" to "3".
    queue.ResetRows(3);
    queue.SetCellText(0, kColumnStatus, QStringLiteral("Ready"));
    queue.SetCellText(2, kColumnSerial, QStringLiteral("SN1"));
    // Row 3 lies past the last row (rows 0 to 2), and column kListColumnCount lies past the last
    // column. Both calls are dropped.
    queue.SetCellText(3, kColumnStatus, QStringLiteral("outside")); // no row 3
    queue.SetCellText(0, kListColumnCount, QStringLiteral("outside"));
    queue.SetCellStyle(1, kColumnStatus, CellStyle{0x00FF00, true, -4});
    queue.SetScanProgress(40);

    // Kept at once, shown only on delivery.
    EXPECT_EQ(queue.CellText(0, kColumnStatus), QStringLiteral("Ready"));
    // The port column shows the row number plus one, so row 1 reads "2".
    EXPECT_EQ(queue.CellText(1, kColumnPort), QStringLiteral("2"));
    EXPECT_EQ(queue.CellText(3, kColumnStatus), QString());
    EXPECT_EQ(queue.CellStyleAt(1, kColumnStatus), (CellStyle{0x00FF00, true, -4}));
    // The queue keeps texts and styles at once, but nothing reaches the reporter before Deliver.
    EXPECT_TRUE(reporter.Log().empty());

    {
        PortLock lock; // changes made under the lock wait for Deliver
        queue.SetCellText(1, kColumnVid, QStringLiteral("6E4B"));
    }
    // Delivers in call order: the reset first, then each change. A change made while the port lock
    // was held arrives last, and the out-of-range calls never appear.
    queue.Deliver();
    const std::vector<QString> expected = {
        QStringLiteral("ResetRows 3"),
        QStringLiteral("SetCellText 0 1 Ready"),
        QStringLiteral("SetCellText 2 4 SN1"),
        QStringLiteral("SetCellStyle 1 1 00ff00 1 -4"),
        QStringLiteral("SetScanProgress 40"),
        QStringLiteral("SetCellText 1 2 6E4B"),
    };
    // In the log, the status column prints as 1, the VID column as 2, and the serial column as 4.
    EXPECT_EQ(reporter.Log(), expected);
    EXPECT_EQ(reporter.Text(2, kColumnSerial), QStringLiteral("SN1"));

    // Delivered changes leave the queue, so a second Deliver sends nothing.
    queue.Deliver(); // nothing twice
    EXPECT_EQ(reporter.Log().size(), expected.size());

    // ResetRows discards the kept texts and renumbers the port column for the new row count.
    queue.ResetRows(1); // a rebuild forgets the old texts
    EXPECT_EQ(queue.CellText(0, kColumnStatus), QString());
    EXPECT_EQ(queue.CellText(0, kColumnPort), QStringLiteral("1"));
    EXPECT_EQ(queue.RowCount(), 1);
}

// Every producer, the end of a run included, queues under the queue's lock: calls
// from many threads at once all arrive (run it under ThreadSanitizer too).
TEST(ReportQueue, EveryProducerQueuesSafelyFromManyThreads)
{
    testing_support::RecordingReporter reporter;
    ReportQueue queue(reporter);
    // Rows are reset and delivered, then the log is cleared, so only the producers' calls are
    // counted.
    queue.ResetRows(4);
    queue.Deliver();
    reporter.ClearLog();
    std::atomic<int> cleared{0};
    // Eight producers each run on their own thread with loop indexes 0 to 1999. Two of them call
    // FinishRun.
    const std::vector<std::function<void(int)>> producers = {
        [&](int i) { queue.SetCellText(i % 4, kColumnStatus, QString::number(i)); },
        [&](int i) { queue.SetCellStyle(i % 4, kColumnStatus, CellStyle{uint32_t(i), false, 0}); },
        [&](int i) { queue.ShowScanProgress(i % 2 == 0); },
        [&](int i) { queue.SetScanProgress(i % 100); },
        [&](int i) { queue.SetThreadCountChoices(i); },
        [&](int i) { queue.SetPassTotalText(QString::number(i)); },
        [&](int) { queue.FinishRun([&cleared] { ++cleared; }); },
        [&](int) { queue.FinishRun([&cleared] { ++cleared; }); },
    };
    // 8 producers × 2000 calls means 16000 log entries are expected after the final Deliver.
    constexpr int kCalls = 2000;
    std::vector<std::thread> threads;
    for (const auto& produce : producers) {
        threads.emplace_back([&produce] {
            for (int i = 0; i < kCalls; ++i)
                produce(i);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    queue.Deliver();

    EXPECT_EQ(reporter.Log().size(), producers.size() * kCalls);
    // Each FinishRun reaches the reporter and also runs its callback, so both counts are 2 × 2000
    // = 4000.
    EXPECT_EQ(reporter.FinishedRuns(), 2 * kCalls);
    EXPECT_EQ(cleared, 2 * kCalls);
}

TEST(ReportQueue, ProgressFromManyThreadsArrivesInEachThreadsOrder)
{
    testing_support::RecordingReporter reporter;
    ReportQueue queue(reporter);
    constexpr int kThreads = 6;
    constexpr int kSteps = 200;
    // One row per thread.
    queue.ResetRows(kThreads);
    queue.Deliver();
    reporter.ClearLog();
    std::vector<std::thread> threads;
    for (int row = 0; row < kThreads; ++row) {
        // Each thread writes only its own row, with steps 0 to 199. No Deliver follows, so
        // ShowProgress reaches the reporter directly.
        threads.emplace_back([&queue, row] {
            for (int step = 0; step < kSteps; ++step)
                queue.ShowProgress(row, kColumnRwTest, QString::number(step));
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    // lastStep starts at -1, so the first step expected for each row is 0.
    std::vector<int> lastStep(kThreads, -1);
    for (const QString& call : reporter.Log()) {
        // In each log line, parts[1] is the row and parts[3] is the step text.
        const QStringList parts = call.split(QLatin1Char(' '));
        ASSERT_EQ(parts.size(), 4);
        const int row = parts[1].toInt();
        const int step = parts[3].toInt();
        // Each row's steps must arrive as 0, 1, 2 and so on, none skipped or reordered, however
        // the threads interleave.
        EXPECT_EQ(step, lastStep[size_t(row)] + 1) << "row " << row;
        lastStep[size_t(row)] = step;
    }
    // The last text shown in each row is step kSteps - 1, which is "199".
    for (int row = 0; row < kThreads; ++row)
        EXPECT_EQ(reporter.Text(row, kColumnRwTest), QString::number(kSteps - 1));
}

} // namespace
