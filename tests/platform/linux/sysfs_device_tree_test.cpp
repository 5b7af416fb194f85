// The sysfs device tree on a fake sysfs laid out like the kernel's: device folders
// under devices/, symbolic links from block/ and bus/usb/devices/, subsystem links.

#include "platform/linux/sysfs_device_tree.h"

#include "platform/linux/scsi_node_table.h"
#include "fake_sysfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace zelpro::platform;
using namespace zelpro::platform::linux_os;

namespace {

using namespace zelpro::test;

// Each path extends its parent's, so the sysfs ancestry follows the string: kNoSerial sits on port
// 10 of the hub on port 4 of the hub on port 1 of root hub usb1.
const QString kXhci = QStringLiteral("devices/pci0000:00/0000:00:14.0");
const QString kUsb1 = kXhci + QStringLiteral("/usb1");
const QString kHub = kUsb1 + QStringLiteral("/1-1");
const QString kKv = kHub + QStringLiteral("/1-1.1");
const QString kCascade = kHub + QStringLiteral("/1-1.4");
const QString kNoSerial = kCascade + QStringLiteral("/1-1.4.10");
const QString kUsb2 = kXhci + QStringLiteral("/usb2");
const QString kFast = kUsb2 + QStringLiteral("/2-2");

// One xHCI controller with a USB 2 and a USB 3 root hub. On the USB 2 side a
// 4-port hub: port 1 a device with a disk (one partition) and a CD-ROM, port 4 a
// 10-port hub with a serial-less device on port 10 (no medium). On the USB 3 side
// a foreign disk named sdaa. Beside them a SATA disk, an NVMe disk and a loop device.
class SysfsTreeTest : public testing::Test {
protected:
    void SetUp() override
    {
        sys_.Pci(kXhci, {{QStringLiteral("vendor"), "0x8086"},
                         {QStringLiteral("device"), "0xa36d"},
                         {QStringLiteral("subsystem_vendor"), "0x17aa"},
                         {QStringLiteral("subsystem_device"), "0x3102"},
                         {QStringLiteral("revision"), "0x10"}});
        // The speed arguments 480, 12 and 5000 are read back as speed bytes 2, 1 and 2, and the
        // version strings such as " 2.10" as bcdUSB 0x0210.
        sys_.Usb(kUsb1, Hub(UsbAttributes("1", "1", "1d6b", "0002", "480", " 2.00"), "4"));
        sys_.Usb(kHub, Hub(UsbAttributes("1", "2", "05e3", "0610", "480", " 2.10"), "4"));
        Attributes kv = UsbAttributes("1", "3", "6e4b", "6c2f", "480", " 2.10");
        // With a serial, instance ids end in KV0001; the device on kNoSerial has none and gets a
        // generated segment instead.
        kv[QStringLiteral("serial")] = "KV0001";
        sys_.Usb(kKv, kv);
        const QString kvHost = kKv + QStringLiteral("/1-1.1:1.0/host4/target4:0:0");
        // LUN 0 of the KV device. 131072 sectors × 512 = 64 MiB, the size the disk test expects.
        // Padded vendor and product appear trimmed, with inner spaces as underscores:
        // PROD_USB_DISK.
        sys_.Block(kvHost + QStringLiteral("/4:0:0:0"), QStringLiteral("sdb"), Scsi("KV      ", "USB DISK        ", "0"),
                   "8:16", "131072");
        // Starts at sector 2048, so the volume path holds 2048 × 512 = 0x100000 as 16 hex digits;
        // the size is 4096 × 512 bytes.
        sys_.Partition(kvHost + QStringLiteral("/4:0:0:0/block/sdb"), QStringLiteral("sdb1"), "8:17", "2048", "4096");
        // LUN 1 of the same USB device, so its Address is 1 and its parent equals sdb's.
        sys_.Block(kvHost + QStringLiteral("/4:0:0:1"), QStringLiteral("sr0"), Scsi("KV", "USB CDROM", "5"), "11:0", "2048");
        sys_.Usb(kCascade, Hub(UsbAttributes("1", "4", "1a40", "0201", "480", " 2.00"), "10"));
        // Speed 12 and version " 1.10" become speed byte 1 and bcdUSB 0x0110 on port 10 of the
        // cascade hub.
        sys_.Usb(kNoSerial, UsbAttributes("1", "5", "6e4b", "6c2f", "12", " 1.10"));
        // A size of 0 reads as a medium size of 0.
        sys_.Block(kNoSerial + QStringLiteral("/1-1.4.10:1.0/host5/target5:0:0/5:0:0:0"), QStringLiteral("sdc"),
                   Scsi("KV", "USB DISK", "0"), "8:32", "0");
        sys_.Usb(kUsb2, Hub(UsbAttributes("2", "1", "1d6b", "0003", "5000", " 3.00"), "4"));
        Attributes fast = UsbAttributes("2", "2", "090c", "2000", "5000", " 3.20");
        fast[QStringLiteral("serial")] = "FOREIGN2";
        sys_.Usb(kFast, fast);
        // Numbered from its name, sdaa = 26, on the USB 3 root hub's port 2.
        sys_.Block(kFast + QStringLiteral("/2-2:1.0/host6/target6:0:0/6:0:0:0"), QStringLiteral("sdaa"),
                   Scsi("Generic", "Flash Disk", "0"), "65:160", "1000");

        // Only a vendor attribute; the SATA disk's parent id then begins with DEV_0000.
        sys_.Pci(QStringLiteral("devices/pci0000:00/0000:00:17.0"), {{QStringLiteral("vendor"), "0x8086"}});
        sys_.Block(QStringLiteral("devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0"), QStringLiteral("sda"),
                   Scsi("ATA", "SSD 860", "0"), "8:0", "1000000");
        sys_.Pci(QStringLiteral("devices/pci0000:00/0000:00:1d.0"), {{QStringLiteral("vendor"), "0x144d"}});
        // No SCSI attributes: the id falls back to VEN_GENERIC&PROD_DISK and the number to 100000
        // + 259 × 65536 from major:minor.
        sys_.Block(QStringLiteral("devices/pci0000:00/0000:00:1d.0/nvme/nvme0"), QStringLiteral("nvme0n1"), {}, "259:0",
                   "100");
        // Lives under devices/virtual and is left out of the disk list.
        sys_.Block(QStringLiteral("devices/virtual/block/loop0/unit"), QStringLiteral("loop0"), {}, "7:0", "100");
        WriteMountInfo("");
    }

    // Rewrites the file from scratch each time, always with the root mount line first, so that
    // tests can change mount state between calls.
    void WriteMountInfo(const QByteArray& lines)
    {
        QFile file(sys_.Path(QStringLiteral("mountinfo")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n" + lines);
    }

    // A null table means that listing registers no nodes; the mountinfo file lives inside the fake
    // tree.
    SysfsDeviceTree Tree(ScsiNodeTable* table = nullptr)
    {
        return SysfsDeviceTree(sys_.Root(), sys_.Path(QStringLiteral("mountinfo")), table, QStringLiteral("/dev"));
    }

    FakeSysfs sys_;
};

// value() throws if the listing failed and at() throws on a bad index, which turns a bad setup
// into a test failure.
DevNode NodeOf(DeviceTree& tree, InterfaceClass cls, size_t index)
{
    return tree.ListInterfaces(cls).value().at(index).node;
}

// Linear search by instance id; an empty string when no hub matches.
QString HubPath(DeviceTree& tree, const QString& instanceId)
{
    const std::vector<DeviceInterface> hubs = tree.ListInterfaces(InterfaceClass::UsbHub).value();
    for (const DeviceInterface& hub : hubs) {
        if (tree.InstanceId(hub.node) == instanceId)
            return hub.path;
    }
    return {};
}

// Anchors the pattern so that it must match the whole text; the patterns are raw strings with
// their backslashes escaped.
bool Matches(const char* pattern, const QString& text)
{
    return QRegularExpression(QStringLiteral("^%1$").arg(QLatin1String(pattern))).match(text).hasMatch();
}

// ---- pure parts --------------------------------------------------------------

TEST(SysfsParsingTest, SpeedsVersionsAndBlockNames)
{
    // Whitespace around the number is ignored. 1.5 gives 0, 12 gives 1, and 480 or more gives 2;
    // any other value, or an empty one, gives nothing.
    const std::pair<const char*, std::optional<uint8_t>> speeds[] = {
        {"1.5", 0}, {"12", 1}, {"480", 2}, {"5000", 2}, {" 10000\n", 2}, {"20000", 2}, {"53", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, speed] : speeds)
        EXPECT_EQ(UsbSpeedByte(QLatin1String(text)), speed) << text;

    // Needs exactly two fraction digits, so "2.1" fails; "10.00" gives 0x1000.
    const std::pair<const char*, std::optional<uint16_t>> versions[] = {
        {" 2.00", 0x0200}, {"3.20", 0x0320}, {" 1.10", 0x0110}, {"10.00", 0x1000}, {"2.1", std::nullopt}, {"x.yz", std::nullopt},
    };
    for (const auto& [text, bcd] : versions)
        EXPECT_EQ(BcdUsbFromVersion(QLatin1String(text)), bcd) << text;

    struct Name {
        const char* name;
        const char* dev;
        std::optional<std::pair<InterfaceClass, uint32_t>> key;
    };
    using K = std::pair<InterfaceClass, uint32_t>;
    // sd letters count like spreadsheet columns: a = 0, z = 25, aa = 26, zz = 26 + 26 × 26 - 1 =
    // 701, aaa = 702; four letters fail. sr takes its digits. Other names use major:minor, e.g.
    // 179:8 gives 100000 + 179 × 65536 + 8; a missing or bad dev gives nothing.
    const Name names[] = {
        {"sda", "8:0", K{InterfaceClass::Disk, 0}},
        {"sdz", "65:144", K{InterfaceClass::Disk, 25}},
        {"sdaa", "65:160", K{InterfaceClass::Disk, 26}},
        {"sdzz", "", K{InterfaceClass::Disk, 701}},
        {"sdaaa", "", K{InterfaceClass::Disk, 702}},
        {"sr0", "11:0", K{InterfaceClass::CdRom, 0}},
        {"sr12", "", K{InterfaceClass::CdRom, 12}},
        {"nvme0n1", "259:0", K{InterfaceClass::Disk, 100000 + 259 * 65536}},
        {"mmcblk0", "179:8", K{InterfaceClass::Disk, 100000 + 179 * 65536 + 8}},
        {"vda", "", std::nullopt},
        {"vdb", "254:x", std::nullopt},
        {"sdaaaa", "", std::nullopt},
    };
    for (const Name& n : names) {
        const std::optional<device_ids::StorageKey> key = StorageKeyOfBlockDevice(QLatin1String(n.name), QLatin1String(n.dev));
        ASSERT_EQ(key.has_value(), n.key.has_value()) << n.name;
        if (key) {
            EXPECT_EQ(key->interfaceClass, n.key->first) << n.name;
            EXPECT_EQ(key->number, n.key->second) << n.name;
        }
    }
}

// ---- the tree ------------------------------------------------------------------

TEST_F(SysfsTreeTest, StorageIsNumberedAndItsBusKnown)
{
    SysfsDeviceTree tree = Tree();
    const std::vector<DeviceInterface> disks = tree.ListInterfaces(InterfaceClass::Disk).value();
    struct Expected {
        uint32_t number;
        StorageBus bus;
        uint64_t bytes;
        const char* idPattern;
    };
    // Disks come in number order. Bytes are sectors × 512, e.g. 1000 × 512 for sdaa. A USB disk
    // with a serial ends in serial&LUN; the rest end in a generated segment of 8 hex digits.
    const Expected expected[] = {
        {0, StorageBus::Other, 1000000 * 512ull, R"(SCSI\\DISK&VEN_ATA&PROD_SSD_860\\4&[0-9A-F]{8}&0&0)"},
        {1, StorageBus::Usb, 64ull << 20, R"(USBSTOR\\DISK&VEN_KV&PROD_USB_DISK&REV_1\.00\\KV0001&0)"},
        {2, StorageBus::Usb, 0, R"(USBSTOR\\DISK&VEN_KV&PROD_USB_DISK&REV_1\.00\\9&[0-9A-F]{8}&0&0)"},
        {26, StorageBus::Usb, 1000 * 512, R"(USBSTOR\\DISK&VEN_Generic&PROD_Flash_Disk&REV_1\.00\\FOREIGN2&0)"},
        {100000 + 259 * 65536, StorageBus::Other, 100 * 512, R"(SCSI\\DISK&VEN_GENERIC&PROD_DISK\\4&[0-9A-F]{8}&0&0)"},
    };
    ASSERT_EQ(disks.size(), std::size(expected)) << "the loop device is virtual";
    for (size_t i = 0; i < disks.size(); ++i) {
        SCOPED_TRACE(i);
        const QString& path = disks[i].path;
        EXPECT_TRUE(path.startsWith(u"\\\\?\\") && path.endsWith(u"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"))
            << path.toStdString();
        EXPECT_EQ(tree.GetDeviceNumber(path), expected[i].number);
        // The port-key form resolves to the same number as the interface path.
        EXPECT_EQ(tree.GetDeviceNumber(device_ids::StoragePortKey(InterfaceClass::Disk, expected[i].number)),
                  expected[i].number);
        EXPECT_EQ(tree.GetStorageBus(path), expected[i].bus);
        EXPECT_EQ(tree.GetMediumSize(path), expected[i].bytes);
        EXPECT_TRUE(Matches(expected[i].idPattern, tree.InstanceId(disks[i].node))) << tree.InstanceId(disks[i].node).toStdString();
    }

    const std::vector<DeviceInterface> cdroms = tree.ListInterfaces(InterfaceClass::CdRom).value();
    ASSERT_EQ(cdroms.size(), 1u);
    EXPECT_TRUE(cdroms[0].path.contains(u"cdrom"));
    EXPECT_EQ(tree.GetDeviceNumber(QStringLiteral("\\\\.\\CDROM0")), 0u);
    EXPECT_EQ(tree.InstanceId(cdroms[0].node), QStringLiteral("USBSTOR\\CDROM&VEN_KV&PROD_USB_CDROM&REV_1.00\\KV0001&1"));
    EXPECT_EQ(tree.Parent(cdroms[0].node), tree.Parent(disks[1].node)) << "both units of one USB device";
    EXPECT_EQ(tree.Address(cdroms[0].node), 1u) << "its LUN";

    // No disk 3 exists, and a leading zero never parses.
    EXPECT_EQ(tree.GetDeviceNumber(QStringLiteral("\\\\.\\PhysicalDrive3")), std::nullopt);
    EXPECT_EQ(tree.GetDeviceNumber(QStringLiteral("\\\\.\\PhysicalDrive01")), std::nullopt);

    // Volumes: the partition and the CD-ROM's medium.
    const std::vector<DeviceInterface> volumes = tree.ListInterfaces(InterfaceClass::Volume).value();
    ASSERT_EQ(volumes.size(), 2u);
    // The volume path embeds the disk path without its first four characters, \\?\.
    EXPECT_TRUE(volumes[0].path.startsWith(QStringLiteral("\\\\?\\storage#volume#_??_") + disks[1].path.mid(4)))
        << volumes[0].path.toStdString();
    EXPECT_TRUE(volumes[0].path.contains(u"#0000000000100000#"));
    EXPECT_EQ(tree.GetDeviceNumber(volumes[0].path), 1u);
    EXPECT_EQ(tree.GetMediumSize(volumes[0].path), 4096u * 512);
    EXPECT_TRUE(volumes[1].path.contains(u"cdrom"));
    // The CD-ROM's medium volume carries device number 0 and 2048 × 512 bytes.
    EXPECT_EQ(tree.GetDeviceNumber(volumes[1].path), 0u);
    EXPECT_EQ(tree.GetMediumSize(volumes[1].path), 2048u * 512);
    EXPECT_NE(volumes[0].node, volumes[1].node);
}

TEST_F(SysfsTreeTest, ParentsIdsAndAddressesGiveTheLocations)
{
    SysfsDeviceTree tree = Tree();
    struct Case {
        size_t disk;
        const char* parentId;
        const char* hubId;
        uint32_t port;
    };
    // Ids with serials use the serial; the serial-less device's generated id ends in its port, 10;
    // the foreign disk hangs on ROOT_HUB30 at port 2.
    const Case cases[] = {
        {1, R"(USB\\VID_6E4B&PID_6C2F\\KV0001)", R"(USB\\VID_05E3&PID_0610\\5&[0-9A-F]{8}&0&1)", 1},
        {2, R"(USB\\VID_6E4B&PID_6C2F\\7&[0-9A-F]{8}&0&10)", R"(USB\\VID_1A40&PID_0201\\6&[0-9A-F]{8}&0&4)", 10},
        {3, R"(USB\\VID_090C&PID_2000\\FOREIGN2)", R"(USB\\ROOT_HUB30\\4&[0-9A-F]{8}&0&0)", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disk);
        const DevNode usb = tree.Parent(NodeOf(tree, InterfaceClass::Disk, c.disk));
        const DevNode hub = tree.Parent(usb);
        EXPECT_TRUE(Matches(c.parentId, tree.InstanceId(usb))) << tree.InstanceId(usb).toStdString();
        EXPECT_TRUE(Matches(c.hubId, tree.InstanceId(hub))) << tree.InstanceId(hub).toStdString();
        EXPECT_EQ(tree.Address(usb), c.port);
        // Driver-key lookup ignores case: the upper-cased key still finds the same node.
        EXPECT_EQ(tree.FindNodeByDriverKey(tree.DriverKey(usb).toUpper()), usb);
    }
    // Up from the USB 2 root hub: the controller, then the root of the tree.
    const DevNode hub = tree.Parent(tree.Parent(NodeOf(tree, InterfaceClass::Disk, 1)));
    const DevNode root = tree.Parent(hub);
    EXPECT_TRUE(Matches(R"(USB\\ROOT_HUB20\\4&[0-9A-F]{8}&0&0)", tree.InstanceId(root))) << tree.InstanceId(root).toStdString();
    // A root hub has no port address.
    EXPECT_EQ(tree.Address(root), std::nullopt);
    const DevNode controller = tree.Parent(root);
    // SUBSYS joins subsystem_device and then subsystem_vendor (3102, 17AA); REV_10 comes from
    // revision 0x10.
    EXPECT_TRUE(Matches(R"(PCI\\VEN_8086&DEV_A36D&SUBSYS_310217AA&REV_10\\3&[0-9A-F]{8}&0&A0)", tree.InstanceId(controller)))
        << tree.InstanceId(controller).toStdString();
    EXPECT_EQ(tree.InstanceId(tree.Parent(controller)), QStringLiteral("HTREE\\ROOT\\0"));
    // The tree's top is HTREE\ROOT\0, and above it there is nothing.
    EXPECT_EQ(tree.Parent(tree.Parent(controller)), kNoDevNode);
    // The SATA disk hangs on its controller.
    EXPECT_TRUE(tree.InstanceId(tree.Parent(NodeOf(tree, InterfaceClass::Disk, 0))).startsWith(u"PCI\\VEN_8086&DEV_0000"));
}

// Copies the fake tree elsewhere; copy_symlinks copies the links themselves rather than their
// targets, and ids must then match level by level.
TEST_F(SysfsTreeTest, IdsDoNotDependOnWhereSysfsIsMounted)
{
    QTemporaryDir elsewhere;
    const QString copy = elsewhere.filePath(QStringLiteral("sys"));
    std::error_code error;
    std::filesystem::copy(sys_.Root().toStdString(), copy.toStdString(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, error);
    ASSERT_FALSE(error) << error.message();
    SysfsDeviceTree here = Tree();
    SysfsDeviceTree there(copy, sys_.Path(QStringLiteral("mountinfo")));
    const std::vector<DeviceInterface> ours = here.ListInterfaces(InterfaceClass::Disk).value();
    const std::vector<DeviceInterface> theirs = there.ListInterfaces(InterfaceClass::Disk).value();
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].path, theirs[i].path);
        DevNode a = ours[i].node;
        DevNode b = theirs[i].node;
        // Walks both trees in step, stopping at the top or after six levels.
        for (int level = 0; level < 6 && a != kNoDevNode; ++level, a = here.Parent(a), b = there.Parent(b))
            EXPECT_EQ(here.InstanceId(a), there.InstanceId(b)) << i << " " << level;
    }
}

TEST_F(SysfsTreeTest, HubQueriesReadThePortsFromTheChildren)
{
    SysfsDeviceTree tree = Tree();
    const std::vector<DeviceInterface> hubs = tree.ListInterfaces(InterfaceClass::UsbHub).value();
    ASSERT_EQ(hubs.size(), 4u) << "two root hubs and two hubs";
    // Three parents up from disk 1: the USB device, its hub, then root hub usb1.
    const QString usb1 = HubPath(tree, tree.InstanceId(tree.Parent(tree.Parent(tree.Parent(NodeOf(tree, InterfaceClass::Disk, 1))))));
    const QString hub = HubPath(tree, tree.InstanceId(tree.Parent(tree.Parent(NodeOf(tree, InterfaceClass::Disk, 1)))));
    ASSERT_FALSE(usb1.isEmpty());
    ASSERT_FALSE(hub.isEmpty());

    EXPECT_EQ(tree.HubPortCount(usb1), 4);
    EXPECT_EQ(tree.HubPortCount(hub), 4);
    // Port 1 holds the KV device: 480 gives speed 2, " 2.10" gives 0x0210.
    const std::optional<HubPortConnection> device = tree.HubPortInfo(hub, 1);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->connected);
    EXPECT_FALSE(device->isHub);
    EXPECT_EQ(device->speed, 2);
    EXPECT_EQ(device->bcdUsb, 0x0210);
    // An empty port still has info and shows as not connected; ports count from 1, so 0 and 5
    // (past 4) give nothing.
    EXPECT_FALSE(tree.HubPortInfo(hub, 2)->connected);
    EXPECT_TRUE(tree.HubPortInfo(hub, 4)->isHub);
    EXPECT_EQ(tree.HubPortInfo(hub, 5), std::nullopt);
    EXPECT_EQ(tree.HubPortInfo(hub, 0), std::nullopt);

    // Driver keys and connection names lead to the nodes and downstream hubs.
    const QString key = tree.HubPortDriverKey(hub, 1);
    EXPECT_EQ(key, QStringLiteral("{36fc9e60-c465-11cf-8056-444553540000}\\0131")) << "bus 1, device 3";
    EXPECT_EQ(tree.FindNodeByDriverKey(key), tree.Parent(NodeOf(tree, InterfaceClass::Disk, 1)));
    EXPECT_TRUE(tree.HubPortDriverKey(hub, 2).isEmpty());
    // Connection names exist only for ports that hold hubs.
    EXPECT_TRUE(tree.HubPortConnectionName(hub, 1).isEmpty());
    const QString cascade = tree.HubPortConnectionName(hub, 4);
    ASSERT_FALSE(cascade.isEmpty());
    EXPECT_EQ(tree.HubPortCount(QStringLiteral("\\\\.\\") + cascade), 10);
    const std::optional<HubPortConnection> slow = tree.HubPortInfo(QStringLiteral("\\\\.\\") + cascade, 10);
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->speed, 1);
    EXPECT_EQ(slow->bcdUsb, 0x0110);
    // The root hub names its downstream hub by that hub's path without \\?\.
    EXPECT_EQ(tree.HubPortConnectionName(usb1, 1), hub.mid(4));

    // SuperSpeed reports high speed with bcdUSB 3.20: the USB 3 case.
    const QString usb2 = HubPath(tree, tree.InstanceId(tree.Parent(tree.Parent(NodeOf(tree, InterfaceClass::Disk, 3)))));
    const std::optional<HubPortConnection> fast = tree.HubPortInfo(usb2, 2);
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->speed, 2);
    EXPECT_EQ(fast->bcdUsb, 0x0320);
    // An unknown hub path gives no port count.
    EXPECT_EQ(tree.HubPortCount(QStringLiteral("\\\\?\\usb#vid_0000&pid_0000#x#{f18a0e88-c30c-11d0-8815-00a0c906bed8}")),
              std::nullopt);
    // A speed the kernel cannot name must not read as low speed.
    sys_.Folder(kKv, {{QStringLiteral("speed"), "unknown"}});
    const std::optional<HubPortConnection> unknown = tree.HubPortInfo(hub, 1);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->speed, kUnknownUsbSpeed);
}

// Listing registers each numbered disk and CD-ROM with the table; sdb has no scsi_generic entry
// under this root, so it resolves to /dev/sdb.
TEST_F(SysfsTreeTest, NodeTableFollowsTheListedNumbers)
{
    ScsiNodeTable table(sys_.Root().toStdString(), "/dev");
    SysfsDeviceTree tree = Tree(&table);
    ASSERT_TRUE(tree.ListInterfaces(InterfaceClass::Disk));
    ASSERT_TRUE(tree.ListInterfaces(InterfaceClass::CdRom));
    EXPECT_EQ(table.Resolve(QStringLiteral("\\\\.\\PhysicalDrive26")), std::filesystem::path("/dev/sdaa"));
    EXPECT_EQ(table.Resolve(QStringLiteral("\\\\.\\CDROM0")), std::filesystem::path("/dev/sr0"));

    // Removing the block link drops sdaa, and the next listing removes number 26 from both the
    // table and the tree.
    ASSERT_TRUE(QFile::remove(sys_.Path(QStringLiteral("block/sdaa")))); // unplugged
    ASSERT_TRUE(tree.ListInterfaces(InterfaceClass::Disk));
    EXPECT_EQ(table.Resolve(QStringLiteral("\\\\.\\PhysicalDrive26")), std::nullopt);
    EXPECT_EQ(table.Resolve(QStringLiteral("\\\\.\\PhysicalDrive1")), std::filesystem::path("/dev/sdb"));
    EXPECT_EQ(tree.GetDeviceNumber(QStringLiteral("\\\\.\\PhysicalDrive26")), std::nullopt);
}

TEST_F(SysfsTreeTest, EjectRefusesMountedDevicesAndRemovesTheOthers)
{
    SysfsDeviceTree tree = Tree();
    const DevNode kvDisk = NodeOf(tree, InterfaceClass::Disk, 1);
    const QString removeFile = sys_.Path(kKv + QStringLiteral("/remove"));
    // Creates an empty remove attribute; while untouched it reads back as a single newline.
    sys_.Folder(kKv, {{QStringLiteral("remove"), QByteArray()}});
    auto removeContent = [&] {
        QFile file(removeFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    };

    // sdb1 (8:17) is mounted, so the eject is refused, the reason names the mount point and remove
    // is not written.
    WriteMountInfo("40 22 8:17 / /media/kv rw,nosuid - vfat /dev/sdb1 rw\n");
    QString reason;
    EXPECT_FALSE(tree.RequestEject(tree.Parent(kvDisk), &reason));
    EXPECT_TRUE(reason.contains(u"/media/kv")) << reason.toStdString();
    EXPECT_EQ(removeContent(), QByteArray("\n")) << "untouched";

    WriteMountInfo("");
    // Writes "1" into the USB device's remove attribute.
    EXPECT_TRUE(tree.RequestEject(kvDisk, &reason)) << reason.toStdString(); // a disk node ejects its USB device
    EXPECT_EQ(removeContent(), QByteArray("1"));

    // No remove attribute (no such device any more): refused with the reason.
    EXPECT_FALSE(tree.RequestEject(tree.Parent(NodeOf(tree, InterfaceClass::Disk, 2)), &reason));
    EXPECT_FALSE(reason.isEmpty());
    // A root hub and a SATA disk are not removable.
    const DevNode usb2 = tree.Parent(tree.Parent(NodeOf(tree, InterfaceClass::Disk, 3)));
    EXPECT_FALSE(tree.RequestEject(usb2, &reason));
    EXPECT_FALSE(tree.RequestEject(NodeOf(tree, InterfaceClass::Disk, 0), &reason));
    // kNoDevNode is refused even with no reason pointer to fill.
    EXPECT_FALSE(tree.RequestEject(kNoDevNode, nullptr));
}

TEST_F(SysfsTreeTest, MissingSysfsListsNothing)
{
    // A missing sysfs root makes every listing nothing rather than empty, and every lookup fails.
    SysfsDeviceTree tree(sys_.Path(QStringLiteral("nowhere")), sys_.Path(QStringLiteral("mountinfo")));
    for (InterfaceClass cls : {InterfaceClass::Disk, InterfaceClass::CdRom, InterfaceClass::Volume, InterfaceClass::UsbHub})
        EXPECT_EQ(tree.ListInterfaces(cls), std::nullopt);
    EXPECT_EQ(tree.GetDeviceNumber(QStringLiteral("\\\\.\\PhysicalDrive0")), std::nullopt);
    EXPECT_EQ(tree.FindNodeByDriverKey(QStringLiteral("{36fc9e60-c465-11cf-8056-444553540000}\\0131")), kNoDevNode);
}

} // namespace
