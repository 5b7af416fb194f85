// Arrival and removal events: the translation of udev events on a fake sysfs,
// the tree's delivery and node table, and the real monitor thread.

#include "platform/linux/udev_monitor.h"

#include "fake_sysfs.h"
#include "platform/linux/scsi_node_table.h"
#include "platform/linux/sysfs_device_tree.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/netlink.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zelpro::platform;
using namespace zelpro::platform::linux_os;
using namespace zelpro::test;

namespace {

using Kind = DeviceEvent::Kind;

const QString kXhci = QStringLiteral("devices/pci0000:00/0000:00:14.0");
const QString kUsb1 = kXhci + QStringLiteral("/usb1");
const QString kKv = kUsb1 + QStringLiteral("/1-1");
const QString kKvUnits = kKv + QStringLiteral("/1-1:1.0/host4/target4:0:0");
const QString kNoSerial = kUsb1 + QStringLiteral("/1-2");
const QString kSata = QStringLiteral("devices/pci0000:00/0000:00:17.0");
const QString kLoopUnit = QStringLiteral("devices/virtual/block/loop0/unit");

// Block device folders by name.
const std::map<QString, QString> kBlockDirs = {
    {QStringLiteral("sdb"), kKvUnits + QStringLiteral("/4:0:0:0/block/sdb")},
    {QStringLiteral("sdb1"), kKvUnits + QStringLiteral("/4:0:0:0/block/sdb/sdb1")},
    {QStringLiteral("sr0"), kKvUnits + QStringLiteral("/4:0:0:1/block/sr0")},
    {QStringLiteral("sdc"), kNoSerial + QStringLiteral("/1-2:1.0/host5/target5:0:0/5:0:0:0/block/sdc")},
    {QStringLiteral("sda"), kSata + QStringLiteral("/ata1/host0/target0:0:0/0:0:0:0/block/sda")},
    {QStringLiteral("loop0"), kLoopUnit + QStringLiteral("/block/loop0")},
};

// The disks and CD-ROMs the tree lists, with the numbers it gives them.
struct Listed {
    const char* name;
    InterfaceClass interfaceClass;
    uint32_t number;
};
constexpr Listed kListed[] = {
    {"sda", InterfaceClass::Disk, 0},
    {"sdb", InterfaceClass::Disk, 1},
    {"sdc", InterfaceClass::Disk, 2},
    {"sr0", InterfaceClass::CdRom, 0},
};

// A USB device with a disk (one partition) and a CD-ROM, a USB device without
// a serial number and a disk, a SATA disk and a loop device.
class EventTest : public testing::Test {
protected:
    void SetUp() override
    {
        sys_.Pci(kXhci, {{QStringLiteral("vendor"), "0x8086"}, {QStringLiteral("device"), "0xa36d"}});
        sys_.Usb(kUsb1, Hub(UsbAttributes("1", "1", "1d6b", "0002", "480", " 2.00"), "4"));
        PlugKv();
        sys_.Usb(kNoSerial, UsbAttributes("1", "4", "6e4b", "6c2f", "12", " 1.10"));
        sys_.Block(kNoSerial + QStringLiteral("/1-2:1.0/host5/target5:0:0/5:0:0:0"), QStringLiteral("sdc"),
                   Scsi("KV", "USB DISK", "0"), "8:32", "0");
        sys_.Pci(kSata, {{QStringLiteral("vendor"), "0x8086"}});
        sys_.Block(kSata + QStringLiteral("/ata1/host0/target0:0:0/0:0:0:0"), QStringLiteral("sda"),
                   Scsi("ATA", "SSD 860", "0"), "8:0", "1000000");
        sys_.Block(kLoopUnit, QStringLiteral("loop0"), {}, "7:0", "100");
    }

    // `diskSeq`: the disk's sequence number, none when empty.
    void PlugKv(const QByteArray& diskSeq = {})
    {
        Attributes kv = UsbAttributes("1", "3", "6e4b", "6c2f", "480", " 2.10");
        kv[QStringLiteral("serial")] = "KV0001";
        sys_.Usb(kKv, kv);
        sys_.Block(kKvUnits + QStringLiteral("/4:0:0:0"), QStringLiteral("sdb"), Scsi("KV", "USB DISK", "0"), "8:16",
                   "131072");
        if (!diskSeq.isEmpty())
            sys_.Folder(kBlockDirs.at(QStringLiteral("sdb")), {{QStringLiteral("diskseq"), diskSeq}});
        sys_.Partition(kBlockDirs.at(QStringLiteral("sdb")), QStringLiteral("sdb1"), "8:17", "2048", "4096");
        sys_.Block(kKvUnits + QStringLiteral("/4:0:0:1"), QStringLiteral("sr0"), Scsi("KV", "USB CDROM", "5"), "11:0",
                   "2048");
    }

    // What ListInterfaces names each disk and CD-ROM, by block device name.
    static std::map<QString, QString> ListedPaths(DeviceTree& tree)
    {
        std::map<QString, QString> paths;
        for (const Listed& listed : kListed) {
            const std::vector<DeviceInterface> interfaces = tree.ListInterfaces(listed.interfaceClass).value();
            for (const DeviceInterface& interface : interfaces) {
                if (tree.GetDeviceNumber(interface.path) == listed.number)
                    paths[QLatin1String(listed.name)] = interface.path;
            }
        }
        return paths;
    }

    SysfsDeviceTree Tree(ScsiNodeTable* table = nullptr, MonitorStarter startMonitor = {})
    {
        return SysfsDeviceTree(sys_.Root(), sys_.Path(QStringLiteral("mountinfo")), table, QStringLiteral("/dev"),
                               std::move(startMonitor));
    }

    UdevEvent Event(const char* action, const char* name, const char* devType = "disk",
                    const char* subsystem = "block", uint64_t diskSeq = 0) const
    {
        return UdevEvent{QLatin1String(action), sys_.SysPath(kBlockDirs.at(QLatin1String(name))),
                         QLatin1String(subsystem), QLatin1String(devType), diskSeq};
    }

    FakeSysfs sys_;
};

// ---- the translation -----------------------------------------------------------

struct Expected {
    Kind kind;
    InterfaceClass interfaceClass;
    const char* listedAs; // the device whose listed path the change carries
    const char* devNode;
    bool reported;        // subscribers see it
};

struct Step {
    const char* action;
    const char* name;
    const char* devType;
    const char* subsystem;
    std::optional<Expected> expected;
};

TEST_F(EventTest, UdevEventsBecomeArrivalsAndRemovalsWithTheListedPaths)
{
    SysfsDeviceTree tree = Tree();
    const std::map<QString, QString> listed = ListedPaths(tree);
    ASSERT_EQ(listed.size(), 4u) << "sdb, sr0, sdc and sda";
    const StorageLookup lookup = [&](const QString& sysPath) { return tree.StorageAtSysPath(sysPath); };
    KnownStorage known;
    // Before and after the USB device with the disk and the CD-ROM is unplugged.
    const Step plugged[] = {
        {"add", "sdb", "disk", "block", Expected{Kind::Arrival, InterfaceClass::Disk, "sdb", "/dev/sdb", true}},
        {"add", "sr0", "disk", "block", Expected{Kind::Arrival, InterfaceClass::CdRom, "sr0", "/dev/sr0", true}},
        {"add", "sdc", "disk", "block", Expected{Kind::Arrival, InterfaceClass::Disk, "sdc", "/dev/sdc", true}},
        {"add", "sda", "disk", "block", Expected{Kind::Arrival, InterfaceClass::Disk, "sda", "/dev/sda", false}},
        {"add", "sdb1", "partition", "block", std::nullopt},
        {"add", "sdb1", "disk", "block", std::nullopt}, // mislabelled, still a partition
        {"change", "sr0", "disk", "block", std::nullopt},
        {"add", "loop0", "disk", "block", std::nullopt},
        {"add", "sdb", "disk", "usb", std::nullopt}, // not the block device
        {"remove", "sdb1", "partition", "block", std::nullopt},
    };
    const Step unplugged[] = {
        {"add", "sdb", "disk", "block", std::nullopt}, // gone again before it was looked at
        {"remove", "sdb", "disk", "block", Expected{Kind::Removal, InterfaceClass::Disk, "sdb", "/dev/sdb", true}},
        {"remove", "sr0", "disk", "block", Expected{Kind::Removal, InterfaceClass::CdRom, "sr0", "/dev/sr0", true}},
        {"remove", "sdb", "disk", "block", std::nullopt},
        {"remove", "sda", "disk", "block", Expected{Kind::Removal, InterfaceClass::Disk, "sda", "/dev/sda", false}},
        {"remove", "loop0", "disk", "block", std::nullopt},
    };
    auto run = [&](const Step& step) {
        SCOPED_TRACE(std::string(step.action) + " " + step.name + " " + step.devType);
        const std::optional<StorageChange> change =
            TranslateUdevEvent(Event(step.action, step.name, step.devType, step.subsystem), lookup, known);
        ASSERT_EQ(change.has_value(), step.expected.has_value());
        if (!change)
            return;
        EXPECT_EQ(change->kind, step.expected->kind);
        EXPECT_EQ(change->storage.interfaceClass, step.expected->interfaceClass);
        EXPECT_EQ(change->storage.path, listed.at(QLatin1String(step.expected->listedAs)));
        EXPECT_EQ(change->storage.devNode, QLatin1String(step.expected->devNode));
        const std::optional<DeviceEvent> reported = SubscriberEvent(*change);
        ASSERT_EQ(reported.has_value(), step.expected->reported);
        if (reported) {
            EXPECT_EQ(reported->kind, step.expected->kind);
            EXPECT_EQ(reported->interfaceClass, step.expected->interfaceClass);
            EXPECT_EQ(reported->path, change->storage.path);
        }
    };
    for (const Step& step : plugged)
        run(step);
    EXPECT_EQ(known.size(), 4u);
    sys_.Unplug(kKv);
    for (const Step& step : unplugged)
        run(step);
    ASSERT_EQ(known.size(), 1u) << "only sdc is left";
    EXPECT_EQ(known.begin()->second.path, listed.at(QStringLiteral("sdc")));
}

// ---- the tree ------------------------------------------------------------------

// Events come from the monitor thread; this thread stands in for it.
void FromMonitorThread(SysfsDeviceTree& tree, const std::vector<UdevEvent>& events)
{
    std::thread([&] {
        for (const UdevEvent& event : events)
            tree.HandleUdevEvent(event);
    }).join();
}

TEST_F(EventTest, NodeTableFollowsArrivalsAndRemovals)
{
    ScsiNodeTable table(sys_.Root().toStdString(), "/dev");
    SysfsDeviceTree tree = Tree(&table);
    auto resolve = [&](const char* key) { return table.Resolve(QLatin1String(key)); };
    ASSERT_TRUE(tree.ListInterfaces(InterfaceClass::Disk) && tree.ListInterfaces(InterfaceClass::CdRom));
    sys_.Unplug(kKv);
    ASSERT_TRUE(tree.ListInterfaces(InterfaceClass::Disk) && tree.ListInterfaces(InterfaceClass::CdRom));
    ASSERT_EQ(resolve("\\\\.\\PhysicalDrive1"), std::nullopt);

    // Back again: known before anybody lists.
    PlugKv();
    FromMonitorThread(tree, {Event("add", "sdb"), Event("add", "sr0")});
    EXPECT_EQ(resolve("\\\\.\\PhysicalDrive1"), std::filesystem::path("/dev/sdb"));
    EXPECT_EQ(resolve("\\\\.\\CDROM0"), std::filesystem::path("/dev/sr0"));

    // Gone: forgotten at once. The CD-ROM's removal is lost; the next listing
    // still forgets it, as it knows the arrival.
    sys_.Unplug(kKv);
    FromMonitorThread(tree, {Event("remove", "sdb")});
    EXPECT_EQ(resolve("\\\\.\\PhysicalDrive1"), std::nullopt);
    EXPECT_EQ(resolve("\\\\.\\CDROM0"), std::filesystem::path("/dev/sr0"));
    ASSERT_TRUE(tree.ListInterfaces(InterfaceClass::CdRom));
    EXPECT_EQ(resolve("\\\\.\\CDROM0"), std::nullopt);
    EXPECT_EQ(resolve("\\\\.\\PhysicalDrive0"), std::filesystem::path("/dev/sda"));
}

// Collects what a subscriber is told, and whether the tree lists the event's
// path from inside the callback (the engine lists there to pick up an arrival).
struct Recorder {
    void operator()(const DeviceEvent& event)
    {
        const std::vector<DeviceInterface> now = tree->ListInterfaces(event.interfaceClass).value();
        const bool listed = std::any_of(now.begin(), now.end(), [&](const DeviceInterface& interface) {
            return interface.path.compare(event.path, Qt::CaseInsensitive) == 0;
        });
        std::lock_guard lock(mutex);
        events.push_back(event);
        listedNow.push_back(listed);
    }

    DeviceTree* tree = nullptr;
    std::mutex mutex;
    std::vector<DeviceEvent> events;
    std::vector<bool> listedNow;
};

// The disk at a USB port is unplugged and another one plugged in its place (the
// same sysfs path, node and number) before the first one's removal comes. That
// removal names the disk that left, which the disk sequence numbers tell apart;
// the node and the subscribers stay with the disk there now.
TEST_F(EventTest, ALateRemovalNamesTheDiskThatLeftNotTheOneThereNow)
{
    sys_.Unplug(kKv);
    PlugKv("7");
    ScsiNodeTable table(sys_.Root().toStdString(), "/dev");
    SysfsDeviceTree tree = Tree(&table, [](UdevMonitor::Handler, QString* error) {
        *error = QStringLiteral("the test stands in for udev");
        return std::unique_ptr<UdevMonitor>();
    });
    std::vector<StorageIdentity> gone;
    tree.WatchRemovals([&](const StorageIdentity& storage) { gone.push_back(storage); });
    ASSERT_TRUE(tree.ListInterfaces(InterfaceClass::Disk));
    Recorder recorder;
    recorder.tree = &tree;
    const DeviceTree::SubscriptionId id = tree.Subscribe([&](const DeviceEvent& event) { recorder(event); });

    sys_.Unplug(kKv);
    PlugKv("8");
    FromMonitorThread(tree, {Event("add", "sdb", "disk", "block", 8), Event("remove", "sdb", "disk", "block", 7)});
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(InstanceOf(gone[0]), QStringLiteral("8:16@7"));
    EXPECT_EQ(gone[0].devNode, QStringLiteral("/dev/sdb"));
    EXPECT_EQ(table.Resolve(QStringLiteral("\\\\.\\PhysicalDrive1")), std::filesystem::path("/dev/sdb"))
        << "the node is the present disk's";
    ASSERT_EQ(recorder.events.size(), 1u) << "the present disk is not reported gone";
    EXPECT_EQ(recorder.events[0].kind, Kind::Arrival);

    // Its own removal, late or not, is the present disk's.
    sys_.Unplug(kKv);
    FromMonitorThread(tree, {Event("remove", "sdb", "disk", "block", 8)});
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(InstanceOf(gone[1]), QStringLiteral("8:16@8"));
    EXPECT_EQ(table.Resolve(QStringLiteral("\\\\.\\PhysicalDrive1")), std::nullopt);
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[1].kind, Kind::Removal);
    tree.Unsubscribe(id);
}

TEST_F(EventTest, SubscribersHearUsbArrivalsAndRemovalsInOrder)
{
    SysfsDeviceTree tree = Tree();
    const std::map<QString, QString> listed = ListedPaths(tree);
    Recorder recorder;
    recorder.tree = &tree;
    const DeviceTree::SubscriptionId id = tree.Subscribe([&](const DeviceEvent& event) { recorder(event); });
    FromMonitorThread(tree,
                      {Event("add", "sdb"), Event("add", "sr0"), Event("add", "sda"), Event("add", "sdb1", "partition")});
    sys_.Unplug(kKv);
    sys_.Unplug(kNoSerial);
    // sdc was there before subscribing: its removal is named all the same.
    FromMonitorThread(tree, {Event("remove", "sdb1", "partition"), Event("remove", "sdb"), Event("remove", "sr0"),
                             Event("remove", "sdc")});
    tree.Unsubscribe(id);

    const DeviceEvent expected[] = {
        {Kind::Arrival, InterfaceClass::Disk, listed.at(QStringLiteral("sdb"))},
        {Kind::Arrival, InterfaceClass::CdRom, listed.at(QStringLiteral("sr0"))},
        {Kind::Removal, InterfaceClass::Disk, listed.at(QStringLiteral("sdb"))},
        {Kind::Removal, InterfaceClass::CdRom, listed.at(QStringLiteral("sr0"))},
        {Kind::Removal, InterfaceClass::Disk, listed.at(QStringLiteral("sdc"))},
    };
    ASSERT_EQ(recorder.events.size(), std::size(expected)) << "the SATA disk and partitions are not reported";
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recorder.events[i].kind, expected[i].kind);
        EXPECT_EQ(recorder.events[i].interfaceClass, expected[i].interfaceClass);
        EXPECT_EQ(recorder.events[i].path, expected[i].path);
        EXPECT_EQ(recorder.listedNow[i], expected[i].kind == Kind::Arrival)
            << "an arrival is listed, a removal no more";
    }
}

// A device that arrives while the monitor starts: just before it listens (no
// event comes for it), or just after (its "add" comes). Either way the tree
// knows it, so its removal is reported, and an arrival it announced comes first.
TEST_F(EventTest, ADeviceArrivingAsTheMonitorStartsIsKnownToTheTree)
{
    struct Case {
        const char* when;
        bool announced; // the monitor saw it arrive
    };
    for (const Case& c : {Case{"before the monitor listens", false}, Case{"after the monitor listens", true}}) {
        SCOPED_TRACE(c.when);
        sys_.Unplug(kKv);
        std::thread monitorThread;
        const MonitorStarter start = [&](UdevMonitor::Handler handler, QString* error) {
            PlugKv();
            if (c.announced) {
                // As the real monitor does: on a thread of its own.
                monitorThread = std::thread([this, handler] {
                    handler(Event("add", "sdb"));
                    handler(Event("add", "sr0"));
                });
            }
            *error = QStringLiteral("the test stands in for udev");
            return std::unique_ptr<UdevMonitor>();
        };
        SysfsDeviceTree tree = Tree(nullptr, start);
        Recorder recorder;
        recorder.tree = &tree;
        const DeviceTree::SubscriptionId id = tree.Subscribe([&](const DeviceEvent& event) { recorder(event); });
        if (monitorThread.joinable())
            monitorThread.join();
        const std::map<QString, QString> listed = ListedPaths(tree);
        sys_.Unplug(kKv);
        FromMonitorThread(tree, {Event("remove", "sdb"), Event("remove", "sr0")});
        tree.Unsubscribe(id);

        std::vector<DeviceEvent> expected;
        if (c.announced) {
            expected.push_back({Kind::Arrival, InterfaceClass::Disk, listed.at(QStringLiteral("sdb"))});
            expected.push_back({Kind::Arrival, InterfaceClass::CdRom, listed.at(QStringLiteral("sr0"))});
        }
        expected.push_back({Kind::Removal, InterfaceClass::Disk, listed.at(QStringLiteral("sdb"))});
        expected.push_back({Kind::Removal, InterfaceClass::CdRom, listed.at(QStringLiteral("sr0"))});
        ASSERT_EQ(recorder.events.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(recorder.events[i].kind, expected[i].kind);
            EXPECT_EQ(recorder.events[i].interfaceClass, expected[i].interfaceClass);
            EXPECT_EQ(recorder.events[i].path, expected[i].path);
        }
        PlugKv();
    }
}

// A one-way signal between threads.
class Signal {
public:
    void Set()
    {
        std::lock_guard lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

TEST_F(EventTest, UnsubscribeWaitsForTheRunningCallbackAndEndsDelivery)
{
    SysfsDeviceTree tree = Tree();
    Signal entered;
    Signal released;
    std::atomic<int> calls = 0;
    std::atomic<bool> finished = false;
    const DeviceTree::SubscriptionId id = tree.Subscribe([&](const DeviceEvent&) {
        if (calls++ == 0) {
            entered.Set();
            released.Wait();
        }
        finished = true;
    });
    std::atomic<int> otherCalls = 0;
    const DeviceTree::SubscriptionId other = tree.Subscribe([&](const DeviceEvent&) { ++otherCalls; });

    std::thread monitor([&] { tree.HandleUdevEvent(Event("add", "sdb")); });
    entered.Wait();
    std::atomic<bool> finishedWhenUnsubscribed = false;
    std::thread unsubscriber([&] {
        tree.Unsubscribe(id);
        finishedWhenUnsubscribed = finished.load();
    });
    // Give Unsubscribe the chance to return early, as a faulty one would.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released.Set();
    unsubscriber.join();
    monitor.join();
    EXPECT_TRUE(finishedWhenUnsubscribed);
    EXPECT_EQ(otherCalls, 1);

    FromMonitorThread(tree, {Event("add", "sr0")});
    EXPECT_EQ(calls, 1) << "not called after Unsubscribe returned";
    EXPECT_EQ(otherCalls, 2);
    tree.Unsubscribe(other);
    tree.Unsubscribe(12345); // unknown: ignored
}

TEST_F(EventTest, TreeStartsAndStopsItsMonitorWithoutHanging)
{
    // Whatever udev allows here, subscribing and destroying the tree must work.
    auto tree = std::make_unique<SysfsDeviceTree>(sys_.Root(), sys_.Path(QStringLiteral("mountinfo")));
    const DeviceTree::SubscriptionId first = tree->Subscribe([](const DeviceEvent&) {});
    const DeviceTree::SubscriptionId second = tree->Subscribe([](const DeviceEvent&) {});
    EXPECT_NE(first, second);
    tree->Unsubscribe(first);
    tree.reset();
}

// ---- the monitor thread --------------------------------------------------------

TEST(UdevMonitorTest, StartsAndStopsOrSaysWhyNot)
{
    QString error;
    std::unique_ptr<UdevMonitor> monitor = UdevMonitor::Start([](const UdevEvent&) {}, &error);
    if (!monitor)
        EXPECT_FALSE(error.isEmpty());
    else
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    monitor.reset(); // joins its thread
}

TEST(UdevMonitorTest, AnUnusableSourceIsReportedNotStarted)
{
    QString error;
    std::atomic<int> calls = 0;
    EXPECT_EQ(UdevMonitor::Start([&](const UdevEvent&) { ++calls; }, &error, "no-such-source"), nullptr);
    EXPECT_TRUE(error.contains(u"no-such-source")) << error.toStdString();
    EXPECT_EQ(UdevMonitor::Start([&](const UdevEvent&) { ++calls; }, nullptr, "no-such-source"), nullptr);
    EXPECT_EQ(calls, 0);
}

// The descriptors this process has open.
int OpenDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

// In a child process: starts a monitor in an address space with no room for
// its thread's stack, and exits 0 when it was refused with nothing left open.
[[noreturn]] void StartWithoutRoomForAThread()
{
    // Stacks of ended threads are kept for the next ones: these take them up.
    std::mutex never;
    never.lock();
    for (int i = 0; i < 4; ++i)
        std::thread([&never] { never.lock(); }).detach();
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        std::_Exit(2);
    const QString vmSize =
        QString::fromUtf8(status.readAll()).section(QStringLiteral("VmSize:"), 1).section(u'k', 0, 0).trimmed();
    status.close();
    const int before = OpenDescriptors();
    const rlim_t room = (vmSize.toULongLong() + 1024) * 1024; // 1 MiB more than now
    const rlimit limit{room, room};
    if (vmSize.isEmpty() || ::setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(2);
    QString why;
    const std::unique_ptr<UdevMonitor> monitor = UdevMonitor::Start([](const UdevEvent&) {}, &why, "kernel");
    const int after = OpenDescriptors();
    std::fprintf(stderr, "monitor %s; %d descriptors before, %d after; %s\n", monitor ? "started" : "not started",
                 before, after, qUtf8Printable(why));
    std::_Exit(!monitor && why.contains(u"thread") && after == before ? 0 : 1);
}

// Where the monitor's thread cannot start, Start says so and leaves nothing open.
TEST(UdevMonitorTest, NoThreadMeansNoMonitorAndNothingLeftOpen)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime needs address space of its own";
#endif
    QString error;
    if (!UdevMonitor::Start([](const UdevEvent&) {}, &error, "kernel"))
        GTEST_SKIP() << "no monitor here at all: " << error.toStdString();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StartWithoutRoomForAThread(), ::testing::ExitedWithCode(0), "monitor not started; .*thread");
}

// A raw uevent socket, to tell a monitor that hears nothing from a machine that
// sends nothing here.
class UeventProbe {
public:
    UeventProbe()
    {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 1; // the kernel's uevents
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~UeventProbe()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Usable() const { return fd_ >= 0; }

    // Whether a uevent for a sysfs path ending in `suffix` comes (hang guard: 10 s).
    bool Hears(const QByteArray& suffix)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            using std::chrono::milliseconds;
            const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
            pollfd fd{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, int(left.count())) <= 0)
                return false;
            char message[8192];
            const ssize_t size = ::recv(fd_, message, sizeof message - 1, 0);
            // "action@devpath" first, then NUL-separated KEY=value lines.
            if (size > 0 && QByteArray(message, int(qstrnlen(message, size_t(size)))).endsWith(suffix))
                return true;
        }
    }

private:
    int fd_ = -1;
};

// Asks the kernel to announce a free loop device again, as "udevadm trigger"
// does: a "change" uevent for a whole block device that nobody uses. Its name,
// or nothing (with the reason) where that is not allowed.
std::optional<QString> TriggerFreeLoopDevice(std::string* why)
{
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int index = control < 0 ? -1 : ::ioctl(control, LOOP_CTL_GET_FREE);
    if (control >= 0)
        ::close(control);
    if (index < 0) {
        *why = std::string("no free loop device: ") + std::strerror(errno);
        return std::nullopt;
    }
    const QString name = QStringLiteral("loop%1").arg(index);
    QFile uevent(QStringLiteral("/sys/block/%1/uevent").arg(name));
    if (!uevent.open(QIODevice::WriteOnly) || uevent.write("change\n") < 0) {
        *why = "cannot write " + uevent.fileName().toStdString() + ": " + uevent.errorString().toStdString();
        return std::nullopt;
    }
    return name;
}

TEST(UdevMonitorTest, DeliversKernelEventsOnItsOwnThread)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "triggering a uevent needs root";
    struct Heard {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<UdevEvent> events;
        std::thread::id thread;
    } heard;
    QString error;
    // No udev daemon runs in a container: listen to the kernel's own events.
    std::unique_ptr<UdevMonitor> monitor = UdevMonitor::Start(
        [&](const UdevEvent& event) {
            std::lock_guard lock(heard.mutex);
            heard.events.push_back(event);
            heard.thread = std::this_thread::get_id();
            heard.changed.notify_all();
        },
        &error, "kernel");
    if (!monitor)
        GTEST_SKIP() << "no netlink here: " << error.toStdString();
    UeventProbe probe;
    ASSERT_TRUE(probe.Usable());

    std::string why;
    const std::optional<QString> name = TriggerFreeLoopDevice(&why);
    if (!name)
        GTEST_SKIP() << why;
    if (!probe.Hears("/block/" + name->toUtf8()))
        GTEST_SKIP() << "the kernel's uevents do not reach this network namespace";

    const QString wanted = QStringLiteral("/devices/virtual/block/") + *name;
    std::unique_lock lock(heard.mutex);
    const bool got = heard.changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::any_of(heard.events.begin(), heard.events.end(), [&](const UdevEvent& event) {
            return event.sysPath.endsWith(wanted) && event.action == u"change";
        });
    });
    ASSERT_TRUE(got) << "the probe heard " << name->toStdString() << ", the monitor did not";
    for (const UdevEvent& event : heard.events) {
        EXPECT_EQ(event.subsystem, QStringLiteral("block")) << "filtered to whole block devices";
        EXPECT_EQ(event.devType, QStringLiteral("disk"));
    }
    EXPECT_NE(heard.thread, std::this_thread::get_id());
    lock.unlock();
    monitor.reset();
}

} // namespace
