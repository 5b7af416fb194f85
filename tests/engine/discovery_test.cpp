// Discovery on a simulated farm of mixed devices and on small fake trees: which
// interfaces become ports and what each port learns, arrivals, the USB ids cut
// from instance ids, USB speed codes, the hub-port locations of a device's hub
// tree, and walks over trees that loop or never end.

#include "engine/device/discovery.h"

#include "platform/sim/sim_platform.h"
#include "tests/support/recording_reporter.h"
#include "tests/support/qstring_printer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <set>

// Texts read as text in failure messages.
using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;

namespace {

// The medium size the "withcd" device's CD-ROM unit is built with. Its CD-ROM port and IsDiskReady
// must both report this size.
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kCdromBytes = 1 * kMiB;

// Keys come out in std::map order, which for QString compares text, so "\10" sorts before "\2".
// Expectations compare against lists sorted the same way.
std::vector<QString> KeysOf(const std::map<QString, int32_t>& table)
{
    std::vector<QString> keys;
    for (const auto& [key, row] : table)
        keys.push_back(key);
    return keys;
}

// ---- ids ------------------------------------------------------------------------

struct IdCase {
    const char* id;
    const char* vid;
    const char* pid;
    const char* serial;
};

// Each row gives an instance id and the three texts cut from it. A marker counts only when exactly
// four hex digits follow it: "6E4" (three), "6E4B0" (five) and "6G4B" give empty texts. Marker
// order and letter case are kept as found. The serial is whatever follows the last backslash, so
// "USB\VID_6E4B" gives "VID_6E4B" and an id without a backslash gives none.
const IdCase kIdCases[] = {
    {"USB\\VID_6E4B&PID_6C2F\\KV0001", "6E4B", "6C2F", "KV0001"},
    {"usb\\vid_6e4b&pid_6c2f\\kv0001", "6e4b", "6c2f", "kv0001"},
    {"USB\\VID_6E4B&PID_6C2F&MI_00\\7&1A2B&0&0000", "6E4B", "6C2F", "7&1A2B&0&0000"},
    {"USB\\PID_6C2F&VID_6E4B\\S1", "6E4B", "6C2F", "S1"},
    {"USB\\VID_6E4&PID_6C2F\\S2", "", "6C2F", "S2"},
    {"USB\\VID_6E4B0&PID_6C2F1\\S3", "", "", "S3"},
    {"USB\\VID_6G4B&PID_6C2Z\\S4", "", "", "S4"},
    {"USB\\VID_6E4B&PID_\\S5", "6E4B", "", "S5"},
    {"USB\\VID_6E4B&PID_6C2F\\", "6E4B", "6C2F", ""},
    {"USB\\VID_6E4B", "6E4B", "", "VID_6E4B"},
    {"USB\\VID_", "", "", "VID_"},
    {"VID_6E4B&PID_6C2F", "6E4B", "6C2F", ""},
    {"SCSI\\DISK&VEN_ATA&PROD_SSD\\4&1&0&0", "", "", "4&1&0&0"},
    {"", "", "", ""},
};

// Every row must parse without throwing, including the empty id and those whose marker ends the
// text.
TEST(CutUsbIdTexts, TakesFourHexDigitsAfterEachMarkerAndTheSerialAfterTheLastBackslash)
{
    for (const IdCase& c : kIdCases) {
        SCOPED_TRACE(c.id);
        UsbIdTexts texts;
        EXPECT_NO_THROW(texts = CutUsbIdTexts(QString::fromLatin1(c.id)));
        EXPECT_EQ(texts.vid, QString::fromLatin1(c.vid));
        EXPECT_EQ(texts.pid, QString::fromLatin1(c.pid));
        EXPECT_EQ(texts.serial, QString::fromLatin1(c.serial));
    }
}

TEST(PortKeyOfInterfacePath, CdromInThePathInAnyCaseGivesTheCdromPrefix)
{
    struct Case {
        const char* path;
        uint32_t number;
        const char* key;
    };
    // The CD-ROM prefix is chosen when "cdrom" appears anywhere in the path, in either case, after
    // leading spaces or inside a volume path. Every other path, the empty one included, gives a
    // PhysicalDrive key with the given number.
    const Case cases[] = {
        {"\\\\?\\usbstor#cdrom&ven_kv&prod_usb_cdrom#s&1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}", 2, "\\\\.\\CDROM2"},
        {"  \\\\?\\USBSTOR#CDROM&VEN_KV&PROD_USB_CDROM#S&1", 0, "\\\\.\\CDROM0"},
        {"\\\\?\\storage#volume#_??_usbstor#cdrom&ven_kv#s&1#0000000000000000", 3, "\\\\.\\CDROM3"},
        {"\\\\?\\usbstor#disk&ven_kv&prod_usb_disk#s&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", 10, "\\\\.\\PhysicalDrive10"},
        {"", 1, "\\\\.\\PhysicalDrive1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PortKeyOfInterfacePath(QString::fromLatin1(c.path), c.number), QString::fromLatin1(c.key)) << c.path;
}

// ---- a fake tree ------------------------------------------------------------------

// Thrown by the fake when a walk asks it more than any finite walk of its tree
// would: the walk is running away.
struct RunawayWalk {};

// A tree given as data. Hub ports name their device by instance id; the device's
// driver key is "key:" + that id, and looking the key up makes the node.
class FakeTree final : public DeviceTree {
public:
    // parent is kNoDevNode for a root. address is the node's port number on its parent hub, or
    // nothing when the node has none.
    struct Node {
        DevNode parent = kNoDevNode;
        QString id;
        std::optional<uint32_t> address;
    };
    // A port with an empty deviceId holds nothing, and its driver key is empty.
    struct Port {
        HubPortConnection connection;
        QString deviceId; // empty: nothing on the port
        QString hubName;  // connection name of a hub on the port
    };
    // Defaults to a USB disk numbered 0 with a 1 MiB medium. Tests key these entries by interface
    // path.
    struct Storage {
        StorageBus bus = StorageBus::Usb;
        uint32_t number = 0;
        uint64_t medium = kMiB;
    };
    // Far above the calls any finite walk of these small trees makes, so reaching it means the
    // walk would go on forever.
    static constexpr int kCallBudget = 100000;

    // Nothing here means the disk class cannot be listed; an empty list means it lists with no
    // disks.
    std::optional<std::vector<DeviceInterface>> disks = std::vector<DeviceInterface>{};
    std::map<QString, Storage> storage; // by interface path
    std::map<DevNode, Node> nodes;
    std::vector<DeviceInterface> hubInterfaces;
    // The ports of a hub by its path made comparable; nothing: no such hub.
    std::function<std::optional<std::vector<Port>>(const QString& hub)> hubPorts = [](const QString&) {
        return std::optional<std::vector<Port>>();
    };
    // When set, both the port count and PortOf use this value instead of the list size, so a hub
    // can claim ports it does not list.
    std::optional<int> reportedPortCount; // every hub claims this many ports when set
    // Counts every query since the tree was made. Tests that run several walks reset it to zero so
    // each walk gets the whole budget.
    int calls = 0;

    // Only disks and USB hubs are listed; any other class, CD-ROM included, lists as empty.
    std::optional<std::vector<DeviceInterface>> ListInterfaces(InterfaceClass interfaceClass) override
    {
        Tick();
        if (interfaceClass == InterfaceClass::Disk)
            return disks;
        if (interfaceClass == InterfaceClass::UsbHub)
            return hubInterfaces;
        return std::vector<DeviceInterface>{};
    }
    std::optional<StorageBus> GetStorageBus(const QString& path) override
    {
        const Storage* s = StorageOf(path);
        return s ? std::optional(s->bus) : std::nullopt;
    }
    std::optional<uint32_t> GetDeviceNumber(const QString& path) override
    {
        const Storage* s = StorageOf(path);
        return s ? std::optional(s->number) : std::nullopt;
    }
    std::optional<uint64_t> GetMediumSize(const QString& path) override
    {
        const Storage* s = StorageOf(path);
        return s ? std::optional(s->medium) : std::nullopt;
    }
    DevNode Parent(DevNode node) override
    {
        Tick();
        const auto it = nodes.find(node);
        return it == nodes.end() ? kNoDevNode : it->second.parent;
    }
    QString InstanceId(DevNode node) override
    {
        Tick();
        const auto it = nodes.find(node);
        return it == nodes.end() ? QString() : it->second.id;
    }
    std::optional<uint32_t> Address(DevNode node) override
    {
        Tick();
        const auto it = nodes.find(node);
        return it == nodes.end() ? std::nullopt : it->second.address;
    }
    QString DriverKey(DevNode) override { return {}; }
    // Resolves "key:" + id, with the prefix in any case, to the node with that exact id. If none
    // exists, it makes a new node with no parent and no address, numbered from 1000 upward. Any
    // other key names no node. Repeated lookups of one id return the same node, since the made
    // node is found by its id the next time.
    DevNode FindNodeByDriverKey(const QString& driverKey) override
    {
        Tick();
        if (!driverKey.startsWith(QStringLiteral("key:"), Qt::CaseInsensitive))
            return kNoDevNode;
        const QString id = driverKey.mid(4);
        for (const auto& [node, entry] : nodes) {
            if (entry.id == id)
                return node;
        }
        const DevNode node = nextNode_++;
        nodes[node] = Node{kNoDevNode, id, std::nullopt};
        return node;
    }
    // Answers nothing for a hub the lambda does not know. Otherwise reportedPortCount, when set,
    // replaces the listed count.
    std::optional<int> HubPortCount(const QString& hubPath) override
    {
        Tick();
        const std::optional<std::vector<Port>> ports = hubPorts(device_ids::NormalizeDevicePath(hubPath));
        if (!ports)
            return std::nullopt;
        return reportedPortCount.value_or(int(ports->size()));
    }
    std::optional<HubPortConnection> HubPortInfo(const QString& hubPath, int port) override
    {
        const std::optional<Port> p = PortOf(hubPath, port);
        return p ? std::optional(p->connection) : std::nullopt;
    }
    // Driver keys carry the "key:" prefix FindNodeByDriverKey looks for; an empty port gives an
    // empty key.
    QString HubPortDriverKey(const QString& hubPath, int port) override
    {
        const std::optional<Port> p = PortOf(hubPath, port);
        return p && !p->deviceId.isEmpty() ? QStringLiteral("key:") + p->deviceId : QString();
    }
    QString HubPortConnectionName(const QString& hubPath, int port) override
    {
        const std::optional<Port> p = PortOf(hubPath, port);
        return p ? p->hubName : QString();
    }
    // Ejects always fail and subscriptions never deliver events, so arrivals are exercised only on
    // the simulated farm.
    bool RequestEject(DevNode, QString*) override { return false; }
    SubscriptionId Subscribe(EventCallback) override { return 0; }
    void Unsubscribe(SubscriptionId) override {}

private:
    // Each query counts against kCallBudget. Going over throws RunawayWalk, which the
    // ASSERT_NO_THROW checks turn into a failure instead of a hang.
    void Tick()
    {
        if (++calls > kCallBudget)
            throw RunawayWalk{};
    }
    // A storage port key such as "\\.\PhysicalDrive0" is matched by device number, taking the
    // first entry with that number. Any other path must equal an interface path exactly.
    const Storage* StorageOf(const QString& path)
    {
        Tick();
        if (const std::optional<device_ids::StorageKey> key = device_ids::ParseStoragePortKey(path)) {
            for (const auto& [interfacePath, s] : storage) {
                if (s.number == key->number)
                    return &s;
            }
            return nullptr;
        }
        const auto it = storage.find(path);
        return it == storage.end() ? nullptr : &it->second;
    }
    // Port numbers run from 1 to the claimed count. A number within the claim but past the listed
    // ports returns an empty Port, so a hub claiming INT_MAX ports reads as mostly empty. An
    // unknown hub claims zero ports, so the dereference below happens only when ports holds a
    // list.
    std::optional<Port> PortOf(const QString& hubPath, int port)
    {
        Tick();
        const std::optional<std::vector<Port>> ports = hubPorts(device_ids::NormalizeDevicePath(hubPath));
        const int count = ports ? reportedPortCount.value_or(int(ports->size())) : 0;
        if (port < 1 || port > count)
            return std::nullopt;
        return size_t(port) <= ports->size() ? (*ports)[size_t(port) - 1] : Port{};
    }

    // Starts above every node number the tests assign, so made nodes never collide with given
    // ones.
    DevNode nextNode_ = 1000;
};

// The default speed 2 with bcdUsb 0x0200 maps to kUsbSpeedHigh in the speed table. This port
// differs from HubPortOf only in the second flag and the missing hub name.
FakeTree::Port DevicePortOf(const QString& id, uint8_t speed = 2, uint16_t bcdUsb = 0x0200)
{
    return {HubPortConnection{true, false, speed, bcdUsb}, id, {}};
}

FakeTree::Port HubPortOf(const QString& id, const QString& hubName)
{
    return {HubPortConnection{true, true, 2, 0x0200}, id, hubName};
}

// No device, no hub name and a zeroed connection: a non-hub port with nothing on it.
const FakeTree::Port kEmptyPort{};

// A PortManager on a fake tree; the other facilities come from an empty sim farm.
class FakeTreeTest : public ::testing::Test {
protected:
    // The Platform takes every facility from an empty sim farm except the device tree, which is
    // tree_. The manager is built on that view, so scans and location walks query only the fake.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        QString error;
        sim_ = MakeSimPlatform(SimFarmSpec{}, dir_.filePath(QStringLiteral("run")), clock_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
        const Platform& simView = sim_->View();
        view_ = std::make_unique<Platform>(Platform{simView.clock, tree_, simView.passThrough, simView.openDisk,
                                                    simView.mounts, simView.registry, simView.commandHost});
        manager_ = std::make_unique<PortManager>(*view_, report_);
    }

    // An empty filter scans every disk interface the fake lists; CD-ROMs are never scanned here.
    bool Scan(const QString& filter = {})
    {
        PortLock lock;
        return EnumerateStorageDevices(*manager_, lock, filter, InterfaceClass::Disk);
    }

    DevicePort* Port(const QString& key)
    {
        PortLock lock;
        return manager_->FindPort(lock, key);
    }

    QTemporaryDir dir_;
    ManualClock clock_;
    std::unique_ptr<SimPlatform> sim_;
    FakeTree tree_;
    std::unique_ptr<Platform> view_;
    testing_support::RecordingReporter reporter_;
    ReportQueue report_{reporter_};
    std::unique_ptr<PortManager> manager_;
};

TEST_F(FakeTreeTest, ScanCutsIdsOfEveryFormWithoutThrowing)
{
    // One disk per id; each USB device sits on port i of one root hub.
    constexpr DevNode kHub = 500;
    const QString hubId = QStringLiteral("USB\\ROOT_HUB30\\4&1&0&0");
    tree_.nodes[kHub] = {kNoDevNode, hubId, std::nullopt};
    std::vector<DeviceInterface> disks;
    uint32_t number = 0;
    for (const IdCase& c : kIdCases) {
        // Node numbers 100+i and 200+i stay clear of the hub at 500 for all fourteen rows. Each
        // USB node has address i+1, so row i's location is the hub id followed by "\" and i+1; the
        // first row ends in "\1". The parent id must equal the row's id even when the id is empty
        // or not a USB id.
        const DevNode usb = 100 + number;
        const DevNode disk = 200 + number;
        tree_.nodes[usb] = {kHub, QString::fromLatin1(c.id), number + 1};
        tree_.nodes[disk] = {usb, QStringLiteral("USBSTOR\\DISK\\%1").arg(number), 0};
        const QString path = QStringLiteral("\\\\?\\usbstor#disk#%1").arg(number);
        tree_.storage[path] = {StorageBus::Usb, number, kMiB};
        disks.push_back({path, disk});
        ++number;
    }
    tree_.disks = disks;

    bool listed = false;
    ASSERT_NO_THROW(listed = Scan());
    EXPECT_TRUE(listed);
    number = 0;
    for (const IdCase& c : kIdCases) {
        SCOPED_TRACE(c.id);
        const DevicePort* port = Port(QStringLiteral("\\\\.\\PhysicalDrive%1").arg(number));
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->parentInstanceId, QString::fromLatin1(c.id));
        EXPECT_EQ(port->vidText, QString::fromLatin1(c.vid));
        EXPECT_EQ(port->pidText, QString::fromLatin1(c.pid));
        EXPECT_EQ(port->serialText, QString::fromLatin1(c.serial));
        EXPECT_EQ(port->locationText, hubId + QStringLiteral("\\%1").arg(number + 1));
        ++number;
    }
}

TEST_F(FakeTreeTest, ClassThatCannotBeListedGivesFalseAndNoPort)
{
    // With the disk class unlistable, the scan reports failure and makes no port.
    tree_.disks.reset();
    EXPECT_FALSE(Scan());
    PortLock lock;
    EXPECT_TRUE(manager_->Ports(lock).empty());
}

TEST_F(FakeTreeTest, UsbDeviceWithoutHubPortGetsNoLocation)
{
    // The USB device has no address, so no hub port can be named for it and the location stays
    // empty. The serial is still cut from its id.
    tree_.nodes[1] = {2, QStringLiteral("USBSTOR\\DISK\\0"), 0};
    tree_.nodes[2] = {3, QStringLiteral("USB\\VID_6E4B&PID_6C2F\\NOADDRESS"), std::nullopt};
    tree_.nodes[3] = {kNoDevNode, QStringLiteral("USB\\ROOT_HUB30\\4&1&0&0"), std::nullopt};
    tree_.storage[QStringLiteral("\\\\?\\disk0")] = {};
    tree_.disks = std::vector<DeviceInterface>{{QStringLiteral("\\\\?\\disk0"), 1}};
    ASSERT_TRUE(Scan());
    const DevicePort* port = Port(QStringLiteral("\\\\.\\PhysicalDrive0"));
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->locationText, QString());
    EXPECT_EQ(port->serialText, QStringLiteral("NOADDRESS"));
}

TEST_F(FakeTreeTest, HubPortSpeedGivesTheSpeedCode)
{
    struct Case {
        uint8_t speed;
        uint16_t bcdUsb;
        int code;
    };
    // Speed 0 gives low and speed 1 gives full, whatever bcdUsb says. Speed 2 gives high below
    // bcdUsb 0x0300 and super from 0x0300 up. Speeds 3 and 0xFF give not found.
    const Case cases[] = {
        {0, 0x0110, kUsbSpeedLow},   {1, 0x0110, kUsbSpeedFull},  {1, 0x0300, kUsbSpeedFull},
        {2, 0x0200, kUsbSpeedHigh},  {2, 0x02FF, kUsbSpeedHigh},  {2, 0x0300, kUsbSpeedSuper},
        {2, 0x0320, kUsbSpeedSuper}, {3, 0x0300, kUsbSpeedNotFound}, {0xFF, 0x0200, kUsbSpeedNotFound},
    };
    std::vector<FakeTree::Port> ports;
    for (size_t i = 0; i < std::size(cases); ++i)
        ports.push_back(DevicePortOf(QStringLiteral("USB\\DEV\\%1").arg(i), cases[i].speed, cases[i].bcdUsb));
    tree_.hubPorts = [&](const QString& hub) {
        return hub == QStringLiteral("hub#s") ? std::optional(ports) : std::nullopt;
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Leading white space on the wanted id does not matter.
        EXPECT_EQ(FindDeviceOnHub(tree_, QStringLiteral("\\\\.\\hub#s"), QStringLiteral(" USB\\DEV\\%1").arg(i)), cases[i].code);
    }
    // An unknown device id, a hub the lambda does not know and an empty id each give
    // kUsbSpeedNotFound.
    EXPECT_EQ(FindDeviceOnHub(tree_, QStringLiteral("\\\\.\\hub#s"), QStringLiteral("USB\\DEV\\99")), kUsbSpeedNotFound);
    EXPECT_EQ(FindDeviceOnHub(tree_, QStringLiteral("\\\\.\\hub#none"), QStringLiteral("USB\\DEV\\0")), kUsbSpeedNotFound);
    EXPECT_EQ(FindDeviceOnHub(tree_, QStringLiteral("\\\\.\\hub#s"), QString()), kUsbSpeedNotFound);
}

// Hub "hub#N" has hub "hub#N+1" on port 1 and device "DEV\N" on port 2, without end.
std::optional<std::vector<FakeTree::Port>> EndlessChain(const QString& hub)
{
    // Any name after "hub#" is a hub, and each hub's port 1 holds the next level, so the tree
    // never ends. A walk must stop on its own; one that does not exhausts the fake's call budget
    // and throws.
    if (!hub.startsWith(QStringLiteral("hub#")))
        return std::nullopt;
    const int level = hub.mid(4).toInt();
    return std::vector<FakeTree::Port>{
        HubPortOf(QStringLiteral("HUB\\%1").arg(level + 1), QStringLiteral("hub#%1").arg(level + 1)),
        DevicePortOf(QStringLiteral("DEV\\%1").arg(level)),
    };
}

TEST_F(FakeTreeTest, EndlessHubChainEndsAndStillReachesFiveHubsDown)
{
    tree_.hubPorts = EndlessChain;
    const QString top = QStringLiteral("\\\\.\\hub#0");
    int code = 0;
    // The absent id makes the search try every branch it will enter, so finishing shows it stops
    // going deeper.
    ASSERT_NO_THROW(code = FindDeviceOnHub(tree_, top, QStringLiteral("ABSENT")));
    EXPECT_EQ(code, kUsbSpeedNotFound);
    // Five hubs below the top one is as deep as USB goes.
    EXPECT_EQ(FindDeviceOnHub(tree_, top, QStringLiteral("DEV\\5")), kUsbSpeedHigh);

    PortLock lock;
    ASSERT_NO_THROW(GetHubPortLocation(*manager_, lock, top, QStringLiteral("HUB\\0")));
    // The walk records location "HUB\n\2" for the device port of each level it enters. One entry
    // per level from 0 to 5 shows it went five hubs down.
    for (int level = 0; level <= 5; ++level)
        EXPECT_EQ(manager_->portTable.count(QStringLiteral("HUB\\%1\\2").arg(level)), 1u) << level;
}

TEST_F(FakeTreeTest, HubTreesThatLoopEnd)
{
    struct Case {
        const char* what;
        std::map<QString, std::vector<FakeTree::Port>> hubs;
        std::optional<int> reportedPortCount;
        std::vector<QString> locations; // what the walk from hub#a enters
        const char* reachable;          // a device the search from hub#a finds
    };
    const QString a = QStringLiteral("HUB\\A");
    const QString b = QStringLiteral("HUB\\B");
    // hub#a's walk must end in every case. When a is its own downstream hub, only its device port
    // 2 is entered. With two hubs below each other, both hubs' port 2 are entered, and a's empty
    // port counts as a non-hub port. When INT_MAX ports are claimed, only the table's size is
    // bounded.
    const std::vector<Case> cases = {
        {"a hub is its own downstream hub",
         {{QStringLiteral("hub#a"), {HubPortOf(a, QStringLiteral("hub#a")), DevicePortOf(QStringLiteral("DEV\\A"))}}},
         std::nullopt,
         {a + QStringLiteral("\\2")},
         "DEV\\A"},
        {"two hubs below each other",
         {{QStringLiteral("hub#a"), {HubPortOf(b, QStringLiteral("hub#b")), kEmptyPort}},
          {QStringLiteral("hub#b"), {HubPortOf(a, QStringLiteral("hub#a")), DevicePortOf(QStringLiteral("DEV\\B"))}}},
         std::nullopt,
         {a + QStringLiteral("\\2"), b + QStringLiteral("\\2")},
         "DEV\\B"},
        {"a hub claims more ports than a hub can have",
         {{QStringLiteral("hub#a"), {DevicePortOf(QStringLiteral("DEV\\A"))}}},
         INT_MAX,
         {},
         "DEV\\A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset so each case gets the whole call budget and an earlier case's calls cannot make
        // this one throw.
        tree_.calls = 0;
        tree_.hubPorts = [&](const QString& hub) {
            const auto it = c.hubs.find(hub);
            return it == c.hubs.end() ? std::nullopt : std::optional(it->second);
        };
        tree_.reportedPortCount = c.reportedPortCount;
        const QString top = QStringLiteral("\\\\.\\hub#a");
        int code = 0;
        ASSERT_NO_THROW(code = FindDeviceOnHub(tree_, top, QStringLiteral("ABSENT")));
        EXPECT_EQ(code, kUsbSpeedNotFound);
        ASSERT_NO_THROW(code = FindDeviceOnHub(tree_, top, QString::fromLatin1(c.reachable)));
        EXPECT_EQ(code, kUsbSpeedHigh);

        PortLock lock;
        // Cleared so the table holds only what this case's walk adds.
        manager_->portTable.clear();
        ASSERT_NO_THROW(GetHubPortLocation(*manager_, lock, top, a));
        if (c.reportedPortCount) {
            EXPECT_LE(manager_->portTable.size(), 255u); // a hub descriptor counts its ports in one byte
        } else {
            EXPECT_EQ(KeysOf(manager_->portTable), c.locations);
        }
    }
}

// A disk whose USB device hangs on hub `kHubA`; the hubs' parents loop.
TEST_F(FakeTreeTest, HubClimbEndsWhenParentsLoop)
{
    struct Case {
        const char* what;
        DevNode parentOfA;
        DevNode parentOfB;
    };
    // In both cases node 2 has address 3 and every hub's port 3 holds the device. Yet following
    // parents from hub A never reaches a node without a parent.
    const Case cases[] = {
        {"two hubs are each other's parent", 4, 3},
        {"a hub is its own parent", 3, kNoDevNode},
    };
    const QString hubA = QStringLiteral("USB\\VID_1A40&PID_0101\\5&1&0&1");
    const QString hubB = QStringLiteral("USB\\VID_1A40&PID_0101\\5&2&0&2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree_.calls = 0;
        // Nodes are reassigned in each case, so the second case's parents replace the first's.
        tree_.nodes[1] = {2, QStringLiteral("USBSTOR\\DISK\\0"), 0};
        tree_.nodes[2] = {3, QStringLiteral("USB\\VID_6E4B&PID_6C2F\\LOOP"), 3};
        tree_.nodes[3] = {c.parentOfA, hubA, 1};
        tree_.nodes[4] = {c.parentOfB, hubB, 2};
        tree_.hubInterfaces = {{device_ids::InterfacePathFromInstanceId(hubA, InterfaceClass::UsbHub), 3},
                               {device_ids::InterfacePathFromInstanceId(hubB, InterfaceClass::UsbHub), 4}};
        tree_.hubPorts = [](const QString&) {
            return std::optional(std::vector<FakeTree::Port>{kEmptyPort, kEmptyPort,
                                                             DevicePortOf(QStringLiteral("USB\\VID_6E4B&PID_6C2F\\LOOP"))});
        };

        DevicePort port(*view_, QStringLiteral("\\\\.\\PhysicalDrive0"));
        port.devInst = 1;
        port.parentInstanceId = QStringLiteral("USB\\VID_6E4B&PID_6C2F\\LOOP");
        port.locationText = hubA + QStringLiteral("\\3");
        int code = 0;
        // The expected results are no speed code and no location entries: the parent loop ends the
        // climb without a throw and yields nothing.
        ASSERT_NO_THROW(code = GetDeviceUsbSpeed(port, tree_));
        EXPECT_EQ(code, kUsbSpeedNotFound);
        PortLock lock;
        manager_->portTable.clear();
        ASSERT_NO_THROW(GetDevicePortLocation(port, *manager_, lock));
        EXPECT_TRUE(manager_->portTable.empty());
    }
}

// ---- the simulated farm -------------------------------------------------------------

// The farm's USB devices and what discovery must learn about each.
struct FarmDevice {
    // speed and bcdUsb are what the device's hub port reports. speedCode is what GetDeviceUsbSpeed
    // must give for them under the table of HubPortSpeedGivesTheSpeedCode; speed 2 with 0x0300
    // gives kUsbSpeedSuper.
    const char* name;
    SimDeviceKind kind;
    SimChipModel model;
    const char* hub;
    int port;
    uint16_t vendorId;
    uint16_t productId;
    const char* serial;
    uint64_t diskBytes; // 0: no medium
    int speed;
    uint16_t bcdUsb;
    int speedCode;
};

// "nomedium" has diskBytes 0 and so must show "No Disk". "foreign" has other VID and PID values
// but still gets a port. "deep" hangs two hubs below root, on chainBelow.
const FarmDevice kFarmDevices[] = {
    {"kv2208", SimDeviceKind::VendorChip, SimChipModel::KV2208, "root", 1, 0x6E4B, 0x6C2F, "KV2208A0001", 8 * kMiB, 2, 0x0300, kUsbSpeedSuper},
    {"kv2301", SimDeviceKind::VendorChip, SimChipModel::KV2301, "chainTop", 1, 0x6E4B, 0x6C2F, "KV2301B0002", 16 * kMiB, 2, 0x0200, kUsbSpeedHigh},
    {"withcd", SimDeviceKind::VendorChip, SimChipModel::KV2208, "wide", 10, 0x6E4B, 0x6C2F, "KV2208C0003", 24 * kMiB, 1, 0x0110, kUsbSpeedFull},
    {"foreign", SimDeviceKind::ForeignUsbDisk, SimChipModel::KV2208, "wide", 2, 0x0781, 0x5567, "4C5300012345", 32 * kMiB, 0, 0x0110, kUsbSpeedLow},
    {"nomedium", SimDeviceKind::VendorChip, SimChipModel::KV2208, "wide", 11, 0x6E4B, 0x6C2F, "KV2208D0004", 0, 2, 0x0210, kUsbSpeedHigh},
    {"deep", SimDeviceKind::VendorChip, SimChipModel::KV2208, "chainBelow", 2, 0x6E4B, 0x6C2F, "KV2208E0005", 40 * kMiB, 2, 0x0320, kUsbSpeedSuper},
};

// The hubs, with the ports that hold hubs and a device on each to learn its id by.
struct FarmHub {
    // hubPorts lists the ports holding hubs, which get no location entry. deviceOnIt names a
    // device on the hub; its location gives the hub's instance id.
    const char* name;
    int ports;
    std::vector<int> hubPorts;
    const char* deviceOnIt;
};

// Matches MixedFarm: chainTop and wide sit on root's ports 2 and 3, and chainBelow sits on
// chainTop's port 4.
const FarmHub kFarmHubs[] = {
    {"root", 4, {2, 3}, "kv2208"},
    {"chainTop", 4, {4}, "kv2301"},
    {"chainBelow", 4, {}, "deep"},
    {"wide", 12, {}, "foreign"},
};

SimFarmSpec MixedFarm()
{
    SimFarmSpec farm;
    // Hub rows give name, parent hub, port on the parent, port count and, for all but root, vendor
    // and product ids. root has no parent and port 0. chainTop and chainBelow share 0x05E3/0x0610,
    // while wide has its own ids.
    farm.hubs = {
        {QStringLiteral("root"), {}, 0, 4},
        // Two hubs of one kind in a row, as a seven-port hub is built.
        {QStringLiteral("chainTop"), QStringLiteral("root"), 2, 4, 0x05E3, 0x0610},
        {QStringLiteral("chainBelow"), QStringLiteral("chainTop"), 4, 4, 0x05E3, 0x0610},
        {QStringLiteral("wide"), QStringLiteral("root"), 3, 12, 0x2109, 0x2817},
    };
    for (const FarmDevice& d : kFarmDevices) {
        SimDeviceSpec spec;
        spec.name = QString::fromLatin1(d.name);
        spec.kind = d.kind;
        spec.model = d.model;
        spec.hub = QString::fromLatin1(d.hub);
        spec.port = d.port;
        spec.vendorId = d.vendorId;
        spec.productId = d.productId;
        spec.serial = QString::fromLatin1(d.serial);
        spec.diskBytes = d.diskBytes;
        spec.speed = d.speed;
        spec.bcdUsb = d.bcdUsb;
        // Only "withcd" is given a CD-ROM unit here, so its state is the one expected to carry a
        // CD-ROM key.
        if (spec.name == QStringLiteral("withcd"))
            spec.cdromBytes = kCdromBytes;
        farm.devices.push_back(spec);
        if (spec.name == QStringLiteral("kv2301")) {
            // A SATA disk among them takes a disk number too.
            SimDeviceSpec sata;
            sata.name = QStringLiteral("sata");
            // Its NonUsbDisk kind must keep it out of the ports, which
            // ScanMakesAPortOfEveryUsbDiskAndCdromAndOfNothingElse checks. It names no hub or
            // port.
            sata.kind = SimDeviceKind::NonUsbDisk;
            sata.diskBytes = 4 * kMiB;
            farm.devices.push_back(sata);
        }
    }
    return farm;
}

class SimFarmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The run folder is also where the sim host writes the state that State() reads back.
        ASSERT_TRUE(dir_.isValid());
        QString error;
        sim_ = MakeSimPlatform(MixedFarm(), RunFolder(), clock_, &error);
        ASSERT_TRUE(sim_) << error.toStdString();
        manager_ = std::make_unique<PortManager>(sim_->View(), report_);
    }

    QString RunFolder() const { return dir_.filePath(QStringLiteral("run")); }
    DeviceTree& Tree() { return sim_->View().devices; }

    // Disks and CD-ROMs are separate interface classes, so a full scan lists both, each under its
    // own lock.
    void ScanAll()
    {
        PortLock lock;
        ASSERT_TRUE(EnumerateStorageDevices(*manager_, lock, {}, InterfaceClass::Disk));
        ASSERT_TRUE(EnumerateStorageDevices(*manager_, lock, {}, InterfaceClass::CdRom));
    }

    // What the host wrote about a device: its keys and location.
    SimHostStateEntry State(const QString& name)
    {
        // Reads the host state afresh on each call, so it reflects plugs and unplugs done since
        // the farm was made. An unknown name fails the test and returns an empty entry.
        QString error;
        const std::optional<std::vector<SimHostStateEntry>> states = ReadSimHostState(RunFolder(), &error);
        EXPECT_TRUE(states) << error.toStdString();
        for (const SimHostStateEntry& entry : states.value_or(std::vector<SimHostStateEntry>{})) {
            if (entry.name == name)
                return entry;
        }
        ADD_FAILURE() << "no device " << name.toStdString();
        return {};
    }

    QString HubIdOf(const QString& deviceName)
    {
        // A location is "<hub instance id>\<port>", so cutting at the last backslash leaves the
        // hub's id; a location ending "\10" loses just the "\10".
        const QString location = State(deviceName).location;
        return location.left(location.lastIndexOf(QLatin1Char('\\')));
    }

    DevicePort* Port(const QString& key)
    {
        PortLock lock;
        return manager_->FindPort(lock, key);
    }

    std::map<QString, DevicePort*> PortsByKey()
    {
        PortLock lock;
        std::map<QString, DevicePort*> ports;
        for (const auto& [key, port] : manager_->Ports(lock))
            ports.emplace(key, port.get());
        return ports;
    }

    QTemporaryDir dir_;
    ManualClock clock_;
    std::unique_ptr<SimPlatform> sim_;
    testing_support::RecordingReporter reporter_;
    ReportQueue report_{reporter_};
    std::unique_ptr<PortManager> manager_;
};

QString HexId(uint16_t id)
{
    // Four upper-case hex digits with leading zeros, e.g. 0x781 gives "0781", the form the
    // instance ids carry.
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')).toUpper();
}

TEST_F(SimFarmTest, ScanMakesAPortOfEveryUsbDiskAndCdromAndOfNothingElse)
{
    ScanAll();

    // The expected keys are the disk and CD-ROM keys of the USB devices only. The SATA disk's key
    // is checked separately to have no port.
    std::set<QString> expectedKeys;
    for (const FarmDevice& d : kFarmDevices) {
        const SimHostStateEntry state = State(QString::fromLatin1(d.name));
        expectedKeys.insert(state.diskKey);
        if (!state.cdromKey.isEmpty())
            expectedKeys.insert(state.cdromKey);
    }
    std::set<QString> keys;
    for (const auto& [key, port] : PortsByKey()) {
        keys.insert(key);
        EXPECT_EQ(port->Key(), key);
    }
    EXPECT_EQ(keys, expectedKeys);
    const QString sataKey = State(QStringLiteral("sata")).diskKey;
    ASSERT_FALSE(sataKey.isEmpty());
    EXPECT_EQ(Port(sataKey), nullptr);

    for (const FarmDevice& d : kFarmDevices) {
        SCOPED_TRACE(d.name);
        const SimHostStateEntry state = State(QString::fromLatin1(d.name));
        const DevicePort* port = Port(state.diskKey);
        ASSERT_NE(port, nullptr);
        const QString serial = QString::fromLatin1(d.serial);
        EXPECT_EQ(port->diskNumber, device_ids::ParseStoragePortKey(state.diskKey)->number);
        EXPECT_EQ(port->statusText, d.diskBytes > 0 ? QStringLiteral("Ready") : QStringLiteral("No Disk"));
        EXPECT_EQ(port->diskBytes, d.diskBytes);
        // The parent id is the USB device node's instance id, built from the farm's VID, PID and
        // serial. The port's own node is the USBSTOR disk below it.
        EXPECT_EQ(port->parentInstanceId,
                  QStringLiteral("USB\\VID_%1&PID_%2\\%3").arg(HexId(d.vendorId), HexId(d.productId), serial));
        EXPECT_EQ(port->vidText, HexId(d.vendorId));
        EXPECT_EQ(port->pidText, HexId(d.productId));
        EXPECT_EQ(port->serialText, serial);
        EXPECT_EQ(port->hubPortAddress, d.port);
        EXPECT_EQ(port->locationText, state.location);
        // The simulated interface path carries the serial in lower case and ends with the class
        // GUID.
        EXPECT_TRUE(port->interfacePath.contains(serial.toLower())) << port->interfacePath.toStdString();
        EXPECT_TRUE(port->interfacePath.endsWith(device_ids::InterfaceClassGuid(InterfaceClass::Disk)));
        EXPECT_TRUE(Tree().InstanceId(port->devInst).startsWith(QStringLiteral("USBSTOR\\DISK&")));
        EXPECT_EQ(Tree().InstanceId(Tree().Parent(port->devInst)), port->parentInstanceId);
    }
}

TEST_F(SimFarmTest, DeviceWithCdromUnitGivesTwoPortsOfOneUsbDevice)
{
    ScanAll();
    const SimHostStateEntry state = State(QStringLiteral("withcd"));
    ASSERT_TRUE(state.cdromKey.startsWith(QStringLiteral("\\\\.\\CDROM")));
    const DevicePort* disk = Port(state.diskKey);
    const DevicePort* cdrom = Port(state.cdromKey);
    ASSERT_NE(disk, nullptr);
    ASSERT_NE(cdrom, nullptr);
    // The CD-ROM unit has its own node and key. Everything taken from the shared USB parent (id,
    // serial, location, hub port) matches the disk's.
    EXPECT_EQ(cdrom->diskNumber, device_ids::ParseStoragePortKey(state.cdromKey)->number);
    EXPECT_EQ(cdrom->statusText, QStringLiteral("Ready"));
    EXPECT_EQ(cdrom->diskBytes, kCdromBytes);
    EXPECT_TRUE(cdrom->interfacePath.endsWith(device_ids::InterfaceClassGuid(InterfaceClass::CdRom)));
    EXPECT_NE(cdrom->devInst, disk->devInst);
    EXPECT_EQ(cdrom->parentInstanceId, disk->parentInstanceId);
    EXPECT_EQ(cdrom->serialText, disk->serialText);
    EXPECT_EQ(cdrom->locationText, disk->locationText);
    EXPECT_EQ(cdrom->hubPortAddress, disk->hubPortAddress);
}

TEST_F(SimFarmTest, SecondScanLeavesExistingPortsAsTheyAre)
{
    ScanAll();
    const std::map<QString, DevicePort*> before = PortsByKey();
    DevicePort* port = Port(State(QStringLiteral("kv2208")).diskKey);
    ASSERT_NE(port, nullptr);
    // Overwrites fields a scan would set, so a rescan that rebuilds ports can be told from one
    // that leaves them alone.
    port->statusText = QStringLiteral("Busy");
    port->serialText = QStringLiteral("BUILT0001");
    port->diskBytes = 1;

    ScanAll();
    // The same keys must map to the same DevicePort objects, so no port was replaced.
    EXPECT_EQ(PortsByKey(), before);
    EXPECT_EQ(port->statusText, QStringLiteral("Busy"));
    EXPECT_EQ(port->serialText, QStringLiteral("BUILT0001"));
    EXPECT_EQ(port->diskBytes, 1u);
}

TEST_F(SimFarmTest, ArrivalInAnotherCaseAddsOnlyThePortOfTheInterfaceThatArrived)
{
    // Unplugging before the first scan keeps foreign out, so its arrival later is the only new
    // interface.
    ASSERT_TRUE(sim_->Host().Unplug(QStringLiteral("foreign")));
    ScanAll();
    const std::map<QString, DevicePort*> before = PortsByKey();

    std::vector<DeviceEvent> events;
    const DeviceTree::SubscriptionId subscription = Tree().Subscribe([&](const DeviceEvent& event) { events.push_back(event); });
    ASSERT_TRUE(sim_->Host().Plug(QStringLiteral("foreign")));
    Tree().Unsubscribe(subscription);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].kind, DeviceEvent::Kind::Arrival);
    // The filter is the event path upper-cased, and the check confirms it differs. It can then
    // match only if the scan compares paths without regard to case.
    const QString filter = events[0].path.toUpper();
    ASSERT_NE(filter, events[0].path);
    {
        PortLock lock;
        EXPECT_TRUE(EnumerateStorageDevices(*manager_, lock, filter, InterfaceClass::Disk));
        // The CD-ROM scan with the same filter must succeed and add nothing, since foreign has no
        // CD-ROM unit.
        EXPECT_TRUE(EnumerateStorageDevices(*manager_, lock, filter, InterfaceClass::CdRom));
    }

    std::map<QString, DevicePort*> after = PortsByKey();
    const QString key = State(QStringLiteral("foreign")).diskKey;
    ASSERT_EQ(after.count(key), 1u);
    const DevicePort* arrived = after[key];
    EXPECT_EQ(arrived->serialText, QStringLiteral("4C5300012345"));
    // The port keeps the path as the tree reported it, not the upper-cased filter.
    EXPECT_EQ(arrived->interfacePath, events[0].path);
    after.erase(key);
    EXPECT_EQ(after, before);
}

TEST_F(SimFarmTest, FilterNamingNoInterfaceAddsNothing)
{
    PortLock lock;
    // A filter matching no interface still counts as a successful scan.
    EXPECT_TRUE(EnumerateStorageDevices(*manager_, lock, QStringLiteral("\\\\?\\usbstor#disk#gone"), InterfaceClass::Disk));
    EXPECT_TRUE(manager_->Ports(lock).empty());
}

TEST_F(SimFarmTest, UsbSpeedOfEveryPortFromItsHubPort)
{
    ScanAll();
    for (const FarmDevice& d : kFarmDevices) {
        SCOPED_TRACE(d.name);
        const SimHostStateEntry state = State(QString::fromLatin1(d.name));
        // A CD-ROM port shares its USB device's hub port, so it must report the same speed code as
        // the disk.
        for (const QString& key : {state.diskKey, state.cdromKey}) {
            if (key.isEmpty())
                continue;
            const DevicePort* port = Port(key);
            ASSERT_NE(port, nullptr) << key.toStdString();
            EXPECT_EQ(GetDeviceUsbSpeed(*port, Tree()), d.speedCode) << key.toStdString();
        }
    }
}

TEST_F(SimFarmTest, PortLocationsCoverEveryNonHubPortOfTheDevicesHubTree)
{
    ScanAll();
    std::map<QString, std::vector<QString>> locationsOfHub;
    // For each hub, every port that does not hold a hub gives a location "<hub id>\<port>": root 1
    // and 4, chainTop 1 to 3, chainBelow 1 to 4, wide 1 to 12.
    for (const FarmHub& hub : kFarmHubs) {
        const QString hubId = HubIdOf(QString::fromLatin1(hub.deviceOnIt));
        for (int port = 1; port <= hub.ports; ++port) {
            if (std::find(hub.hubPorts.begin(), hub.hubPorts.end(), port) == hub.hubPorts.end())
                locationsOfHub[QString::fromLatin1(hub.name)].push_back(hubId + QStringLiteral("\\%1").arg(port));
        }
    }
    struct Case {
        const char* device;
        std::vector<const char*> hubs; // whose non-hub ports get entries
    };
    // kv2208, on root, covers every hub below root. kv2301, on chainTop, covers chainTop and
    // chainBelow but not root. foreign and nomedium, on wide, cover wide alone.
    const Case cases[] = {
        {"kv2208", {"root", "chainTop", "chainBelow", "wide"}},
        {"kv2301", {"chainTop", "chainBelow"}},
        {"deep", {"chainTop", "chainBelow"}}, // climbs to the top of its chain of like hubs
        {"foreign", {"wide"}},
        {"nomedium", {"wide"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        std::vector<QString> expected;
        for (const char* hub : c.hubs) {
            const std::vector<QString>& locations = locationsOfHub[QString::fromLatin1(hub)];
            expected.insert(expected.end(), locations.begin(), locations.end());
        }
        // Sorted because KeysOf gives the table's text order.
        std::sort(expected.begin(), expected.end());

        const DevicePort* port = Port(State(QString::fromLatin1(c.device)).diskKey);
        ASSERT_NE(port, nullptr);
        PortLock lock;
        // Cleared before each device so the table holds one walk's entries. Each new entry must
        // have row 0, and the device's own location must be among them.
        manager_->portTable.clear();
        GetDevicePortLocation(*port, *manager_, lock);
        EXPECT_EQ(KeysOf(manager_->portTable), expected);
        for (const auto& [location, row] : manager_->portTable)
            EXPECT_EQ(row, 0) << location.toStdString();
        EXPECT_EQ(manager_->portTable.count(port->locationText), 1u);
    }
}

TEST_F(SimFarmTest, PortLocationsOfAWideHubSortAsTextsAndKeepRowsAlreadyGiven)
{
    ScanAll();
    const QString wide = HubIdOf(QStringLiteral("foreign"));
    const DevicePort* port = Port(State(QStringLiteral("foreign")).diskKey);
    ASSERT_NE(port, nullptr);
    PortLock lock;
    manager_->portTable.clear();
    // A row set before the walk must survive it, while the walk adds every other port with row 0.
    manager_->portTable[wide + QStringLiteral("\\5")] = 7;
    GetDevicePortLocation(*port, *manager_, lock);

    std::vector<QString> expected;
    // In text order, "10", "11" and "12" sort between "1" and "2".
    for (const char* number : {"1", "10", "11", "12", "2", "3", "4", "5", "6", "7", "8", "9"})
        expected.push_back(wide + QLatin1Char('\\') + QString::fromLatin1(number));
    EXPECT_EQ(KeysOf(manager_->portTable), expected);
    EXPECT_EQ(manager_->portTable[wide + QStringLiteral("\\5")], 7);
    EXPECT_EQ(manager_->portTable[wide + QStringLiteral("\\10")], 0);
}

TEST_F(SimFarmTest, DiskReadyOnlyWithAMedium)
{
    struct Case {
        QString path;
        bool ready;
        std::optional<uint64_t> size; // nothing: left as it was
    };
    const SimHostStateEntry withcd = State(QStringLiteral("withcd"));
    // IsDiskReady writes the medium size whenever the key names a disk, writing 0 for a disk
    // without a medium. A key naming no disk leaves the size untouched. The SATA disk counts too,
    // so readiness is not limited to USB.
    const Case cases[] = {
        {State(QStringLiteral("kv2208")).diskKey, true, 8 * kMiB},
        {withcd.cdromKey, true, kCdromBytes},
        {State(QStringLiteral("nomedium")).diskKey, false, 0},
        {State(QStringLiteral("sata")).diskKey, true, 4 * kMiB},
        {QStringLiteral("\\\\.\\PhysicalDrive99"), false, std::nullopt},
    };
    constexpr uint64_t kUntouched = 0xABCDEF;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        uint64_t size = kUntouched;
        EXPECT_EQ(IsDiskReady(Tree(), size, c.path), c.ready);
        EXPECT_EQ(size, c.size.value_or(kUntouched));
    }
}

TEST_F(SimFarmTest, ProbeGivesKeyAndNumberOfUsbStorageOnly)
{
    // Disks and CD-ROMs are listed straight from the tree without a scan, so the probe sees every
    // interface, the SATA disk's included.
    const std::optional<std::vector<DeviceInterface>> disks = Tree().ListInterfaces(InterfaceClass::Disk);
    const std::optional<std::vector<DeviceInterface>> cdroms = Tree().ListInterfaces(InterfaceClass::CdRom);
    ASSERT_TRUE(disks && cdroms);
    std::set<QString> probedKeys;
    for (const std::vector<DeviceInterface>* list : {&*disks, &*cdroms}) {
        for (const DeviceInterface& interface : *list) {
            if (const std::optional<UsbStorage> storage = ProbeUsbStorage(Tree(), interface)) {
                // The key must be the storage port key of the list's class and the probed device
                // number, so a CD-ROM interface gives a CD-ROM key.
                EXPECT_EQ(storage->key, device_ids::StoragePortKey(list == &*cdroms ? InterfaceClass::CdRom : InterfaceClass::Disk,
                                                                   storage->deviceNumber));
                probedKeys.insert(storage->key);
            }
        }
    }
    std::set<QString> usbKeys;
    for (const FarmDevice& d : kFarmDevices) {
        const SimHostStateEntry state = State(QString::fromLatin1(d.name));
        usbKeys.insert(state.diskKey);
        if (!state.cdromKey.isEmpty())
            usbKeys.insert(state.cdromKey);
    }
    EXPECT_EQ(probedKeys, usbKeys);

    // An interface whose device has left answers nothing.
    const DeviceInterface kept = disks->front();
    // Relies on the first listed disk belonging to kFarmDevices[0]. After that device is
    // unplugged, the same interface must probe as nothing.
    ASSERT_TRUE(ProbeUsbStorage(Tree(), kept));
    ASSERT_TRUE(sim_->Host().Unplug(QString::fromLatin1(kFarmDevices[0].name)));
    EXPECT_FALSE(ProbeUsbStorage(Tree(), kept));
}

TEST_F(SimFarmTest, HubPathByInstanceIdAndNodeByDriverKeyInAnyCase)
{
    const QString wide = HubIdOf(QStringLiteral("foreign"));
    // GetInterfacePathOfDevice finds a hub's interface path from its instance id, and the port
    // count of 12 shows it is the wide hub's path.
    const QString path = GetInterfacePathOfDevice(Tree(), wide);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(Tree().HubPortCount(path), 12);
    EXPECT_EQ(GetInterfacePathOfDevice(Tree(), wide.toLower()), QString()); // ids compare exactly
    EXPECT_EQ(GetInterfacePathOfDevice(Tree(), QStringLiteral("USB\\VID_0000&PID_0000\\NONE")), QString());

    ScanAll();
    const DevicePort* port = Port(State(QStringLiteral("foreign")).diskKey);
    ASSERT_NE(port, nullptr);
    // The driver key of the port's USB parent node is upper-cased below and must still lead to
    // that node's instance id, so driver keys compare without regard to case.
    const QString driverKey = Tree().DriverKey(Tree().Parent(port->devInst));
    ASSERT_FALSE(driverKey.isEmpty());
    EXPECT_EQ(FindDevNodeByDriverKey(Tree(), driverKey.toUpper()), port->parentInstanceId);
    // An unknown or empty driver key gives an empty id.
    EXPECT_EQ(FindDevNodeByDriverKey(Tree(), QStringLiteral("{00000000-0000-0000-0000-000000000000}\\9999")), QString());
    EXPECT_EQ(FindDevNodeByDriverKey(Tree(), QString()), QString());
}

} // namespace
