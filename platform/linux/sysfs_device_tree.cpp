/*
 * Builds a Windows-style device tree out of Linux sysfs. Sysfs folders become nodes, classified by
 * the attribute files they hold, and their instance ids, driver keys, addresses and interface
 * paths take the forms the engine expects. Node handles index a list of folder keys that only
 * grows, so a handle stays valid for the object's lifetime. Each disk or CD-ROM listing registers
 * the port keys and /dev nodes it found in the ScsiNodeTable and drops the ones now gone. A udev
 * monitor, started by the first Subscribe or WatchRemovals, keeps that table in step between
 * listings and hands arrivals and removals to the removal hook and then to subscribers, one
 * delivery at a time.
 */
#include "platform/linux/sysfs_device_tree.h"

#include "platform/linux/scsi_node_table.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <tuple>
#include <unistd.h>

namespace zelpro::platform::linux_os {

using namespace device_ids;

namespace {

// Levels written into generated instance parts: 3 in a PCI id, 4 for a root hub or a SCSI unit not
// on USB, 4 plus the port count for a USB device, and 2 more than that for a USB storage unit.
constexpr int kControllerLevel = 3;
constexpr int kRootHubLevel = 4;
// Base for disk numbers built from major:minor, used for block devices named neither sdX nor srN.
constexpr uint32_t kOtherDiskBase = 100000;
constexpr int kMaxDiskLetters = 3; // sdzzz is far below kOtherDiskBase
// The sysfs size and start attributes count 512-byte sectors.
constexpr uint64_t kSectorBytes = 512;
// Appended to a CD-ROM block folder to make the key of its single volume node, which has no sysfs
// folder of its own.
const QString kCdromVolumeSuffix = QStringLiteral("/#volume");
// The bDeviceClass text sysfs shows for a hub; it is compared as text, never parsed.
const QString kHubClass = QStringLiteral("09");

struct SpeedEntry {
    const char16_t* text;
    uint8_t speed;
};
// The hub query's speed byte has no SuperSpeed value: those devices report high speed.
constexpr SpeedEntry kSpeeds[] = {
    {u"1.5", 0}, {u"12", 1}, {u"480", 2}, {u"5000", 2}, {u"10000", 2}, {u"20000", 2}, {u"40000", 2},
};

struct RootHubName {
    int minMajorVersion;
    const char* name;
};
// The first entry whose minimum the root hub's major version reaches is used, so the list must
// stay in falling order with the 0 entry last.
constexpr RootHubName kRootHubNames[] = {{3, "ROOT_HUB30"}, {2, "ROOT_HUB20"}, {0, "ROOT_HUB"}};

// Attribute text, trimmed; a null text when the file cannot be read.
QString ReadAttribute(const QString& dir, const QString& name)
{
    // Reads at most 4096 bytes. A missing or unreadable file gives a null QString, which
    // ReadNumber then fails to parse.
    QFile file(dir + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(4096)).trimmed();
}

std::optional<uint64_t> ReadNumber(const QString& dir, const QString& name, int base = 10)
{
    // Hex attributes come both as 0x8086 and as bare 8086; the prefix is stripped so both forms
    // parse alike.
    QString text = ReadAttribute(dir, name);
    if (base == 16 && text.startsWith(u"0x"))
        text = text.mid(2);
    bool ok = false;
    const uint64_t value = text.toULongLong(&ok, base);
    return ok ? std::optional<uint64_t>(value) : std::nullopt;
}

bool HasFile(const QString& dir, const char* name)
{
    return QFileInfo(dir + QLatin1Char('/') + QLatin1String(name)).isFile();
}

QString BaseName(const QString& dir)
{
    // Gives the text after the last slash, or the whole string when there is no slash.
    return dir.mid(dir.lastIndexOf(QLatin1Char('/')) + 1);
}

QString DirName(const QString& dir)
{
    // A slash at index 0, or no slash at all, gives an empty string, which no longer starts with
    // the devices root and so ends the upward walk in ParentDir.
    const qsizetype slash = dir.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QString() : dir.left(slash);
}

QString Canonical(const QString& path)
{
    // Resolves symlinks such as the /sys/block entries into their /sys/devices folders. A path
    // that does not exist gives an empty string, which callers treat as no node.
    return QFileInfo(path).canonicalFilePath();
}

// "1-3.1" -> {3, 1}: the ports from the root hub down.
QStringList PortChain(const QString& usbName)
{
    // A root hub name such as usb1 has no dash and gives an empty list.
    const qsizetype dash = usbName.indexOf(QLatin1Char('-'));
    return dash < 0 ? QStringList() : usbName.mid(dash + 1).split(QLatin1Char('.'));
}

bool IsRootHubName(const QString& usbName)
{
    return usbName.startsWith(u"usb");
}

const QRegularExpression& PciNamePattern()
{
    // Matches domain:bus:device.function names such as 0000:00:14.0, capturing bus, device and
    // function.
    static const QRegularExpression pattern(QStringLiteral(R"(^[0-9a-f]{4,}:([0-9a-f]{2}):([0-9a-f]{2})\.([0-7])$)"));
    return pattern;
}

QString Hex4(uint64_t value)
{
    // Gives at least four upper-case hex digits, zero-padded: 0xab gives 00AB, and wider values
    // keep all their digits.
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

QString IdText(const QString& text, const char* fallback)
{
    // Falls back when sanitizing leaves nothing, so an id part is never empty.
    const QString cleaned = SanitizeIdPart(text.trimmed());
    return cleaned.isEmpty() ? QLatin1String(fallback) : cleaned;
}


} // namespace

// The trimmed text must match an entry exactly: 480 gives 2, and so does 5000. A speed missing
// from the table gives nothing.
std::optional<uint8_t> UsbSpeedByte(const QString& sysfsSpeed)
{
    const QString text = sysfsSpeed.trimmed();
    for (const SpeedEntry& entry : kSpeeds) {
        if (text == QString::fromUtf16(entry.text))
            return entry.speed;
    }
    return std::nullopt;
}

std::optional<uint16_t> BcdUsbFromVersion(const QString& sysfsVersion)
{
    // Accepts version text like 2.10: one or two major digits and exactly two minor digits, each
    // put in its own BCD nibble.
    static const QRegularExpression pattern(QStringLiteral(R"(^(\d{1,2})\.(\d)(\d)$)"));
    const QRegularExpressionMatch match = pattern.match(sysfsVersion.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    // 2.10 gives 0x0210, and 10.00 gives 0x1000, the tens digit of the major version going into
    // the top nibble.
    const int major = match.captured(1).toInt();
    return static_cast<uint16_t>((major / 10) << 12 | (major % 10) << 8 | match.captured(2).toInt() << 4
                                 | match.captured(3).toInt());
}

std::optional<StorageKey> StorageKeyOfBlockDevice(const QString& name, const QString& devNumbers)
{
    // Names are tried in order: sd plus one to three letters, then sr plus digits, then the dev
    // attribute's major:minor for any other name.
    static const QRegularExpression scsiDisk(QStringLiteral(R"(^sd([a-z]{1,%1})$)").arg(kMaxDiskLetters));
    static const QRegularExpression cdrom(QStringLiteral(R"(^sr(\d{1,6})$)"));
    static const QRegularExpression numbers(QStringLiteral(R"(^(\d{1,5}):(\d{1,5})$)"));
    if (const QRegularExpressionMatch match = scsiDisk.match(name); match.hasMatch()) {
        uint32_t index = 0; // letters count like a bijective base-26 number: a = 1 ... z = 26, aa = 27
        for (QChar c : match.captured(1))
            index = index * 26 + static_cast<uint32_t>(c.unicode() - u'a' + 1);
        // The letters count from 1, so one is subtracted: sda is disk 0, sdz disk 25 and sdaa disk
        // 26.
        return StorageKey{InterfaceClass::Disk, index - 1};
    }
    if (const QRegularExpressionMatch match = cdrom.match(name); match.hasMatch())
        return StorageKey{InterfaceClass::CdRom, match.captured(1).toUInt()};
    const QRegularExpressionMatch match = numbers.match(devNumbers.trimmed());
    const uint32_t major = match.captured(1).toUInt();
    const uint32_t minor = match.captured(2).toUInt();
    // Any other name needs a readable major:minor whose parts are both at most 0xFFFF.
    if (!match.hasMatch() || major > 0xFFFF || minor > 0xFFFF)
        return std::nullopt;
    // Packs major and minor into a number above the sd range: 259:0 gives 100000 + 259 * 65536 =
    // 17073824.
    return StorageKey{InterfaceClass::Disk, kOtherDiskBase + major * 0x10000 + minor};
}

// One block device as read from sysfs. StorageAt builds it afresh on each call, so it is a
// snapshot.
struct SysfsDeviceTree::Storage {
    QString name;   // "sdb"
    QString dir;    // canonical block device folder
    InterfaceClass interfaceClass = InterfaceClass::Disk;
    // The disk or CD-ROM number from StorageKeyOfBlockDevice; it becomes the number of the port
    // key.
    uint32_t number = 0;
    QString usbDir; // the USB device above; empty when not on USB
    // Last part of the SCSI host:channel:target:lun address, or 0 when the address does not have
    // four parts.
    uint32_t lun = 0;
    QString instanceId;
    // Interface path derived from instanceId; each volume's id is built on it.
    QString path;
    uint64_t bytes = 0;
    QString devNumbers; // "8:16"
    // 0 when the diskseq attribute cannot be read.
    uint64_t diskSeq = 0;
};

struct SysfsDeviceTree::Volume {
    QString key; // node key: the partition folder, or the CD-ROM folder + kCdromVolumeSuffix
    // Filled by VolumesOf after the volumes are sorted.
    QString path;
    uint64_t bytes = 0;
};

// A storage found for a path, together with the volume when the path named one of its volumes
// rather than the device itself.
struct SysfsDeviceTree::Resolved {
    Storage storage;
    std::optional<Volume> volume;
};

// nodeTable may be null, and then node-table upkeep is skipped. Without a starter, the udev
// monitor is started directly.
SysfsDeviceTree::SysfsDeviceTree(QString sysRoot, QString mountInfoPath, ScsiNodeTable* nodeTable, QString devRoot,
                                 MonitorStarter startMonitor)
    : sysRoot_(std::move(sysRoot)), mountInfoPath_(std::move(mountInfoPath)), nodeTable_(nodeTable),
      devRoot_(std::move(devRoot)),
      startMonitor_(startMonitor ? std::move(startMonitor) : MonitorStarter([](UdevMonitor::Handler handler, QString* error) {
          return UdevMonitor::Start(std::move(handler), error);
      }))
{
}

SysfsDeviceTree::~SysfsDeviceTree()
{
    // Stops the monitor thread first, so no event handler runs while the object is being torn
    // down.
    StopMonitor();
}

// ---- nodes ------------------------------------------------------------------

QString SysfsDeviceTree::DevicesRoot() const
{
    // Canonicalized so it compares equal to the other canonical folders; empty when the folder is
    // missing.
    return Canonical(sysRoot_ + QStringLiteral("/devices"));
}

SysfsDeviceTree::NodeKind SysfsDeviceTree::KindOf(const QString& dir) const
{
    // Empty keys come from failed lookups and from ParentDir of the root.
    if (dir.isEmpty())
        return NodeKind::None;
    // A CD-ROM volume exists only while its unit reports a nonzero size.
    if (dir.endsWith(kCdromVolumeSuffix)) {
        const std::optional<Storage> cdrom = StorageAt(dir.chopped(kCdromVolumeSuffix.size()));
        return cdrom && cdrom->interfaceClass == InterfaceClass::CdRom && cdrom->bytes > 0 ? NodeKind::CdromVolume
                                                                                             : NodeKind::None;
    }
    if (dir == DevicesRoot())
        return NodeKind::Root;
    // Tested before the subsystem, because a partition also has a dev file in the block subsystem
    // and would otherwise pass for a whole block device.
    if (HasFile(dir, "partition"))
        return NodeKind::Partition;
    const QString subsystem = BaseName(Canonical(dir + QStringLiteral("/subsystem")));
    if (subsystem == u"block" && HasFile(dir, "dev"))
        return NodeKind::Block;
    // A USB device is told by its busnum, devnum and idVendor files together.
    if (HasFile(dir, "busnum") && HasFile(dir, "devnum") && HasFile(dir, "idVendor"))
        return NodeKind::Usb;
    // Only PCI folders with a domain:bus:device.function name count; other folders give None, and
    // ParentDir walks past them.
    if (subsystem == u"pci" && PciNamePattern().match(BaseName(dir)).hasMatch())
        return NodeKind::Pci;
    return NodeKind::None;
}

QString SysfsDeviceTree::ParentDir(const QString& dir) const
{
    if (dir.endsWith(kCdromVolumeSuffix))
        return dir.chopped(kCdromVolumeSuffix.size());
    const QString root = DevicesRoot();
    // The root, and any path when the devices root is missing, have no parent.
    if (root.isEmpty() || dir == root)
        return {};
    // Walks up the folder chain, skipping folders of no kind, to the nearest recognized ancestor
    // or to the root itself.
    for (QString up = DirName(dir); up.startsWith(root); up = DirName(up)) {
        if (up == root || KindOf(up) != NodeKind::None)
            return up;
    }
    return {};
}

QString SysfsDeviceTree::NodeId(const QString& dir) const
{
    const QString root = DevicesRoot();
    auto relative = [&](const QString& path) { return path.mid(root.size()); }; // seeds that do not depend on sysRoot
    switch (KindOf(dir)) {
    case NodeKind::None:
        return {};
    case NodeKind::Root:
        return QStringLiteral("HTREE\\ROOT\\0");
    case NodeKind::Pci: {
        const QRegularExpressionMatch name = PciNamePattern().match(BaseName(dir));
        // Device and function pack into one number: 0000:00:14.0 gives 0x14 * 8 + 0 = 160, written
        // as A0.
        const uint32_t function = name.captured(2).toUInt(nullptr, 16) * 8 + name.captured(3).toUInt();
        // Unreadable ids become 0000, and the revision keeps only the last two of its four hex
        // digits.
        return QStringLiteral("PCI\\VEN_%1&DEV_%2&SUBSYS_%3%4&REV_%5\\")
                   .arg(Hex4(ReadNumber(dir, QStringLiteral("vendor"), 16).value_or(0)),
                        Hex4(ReadNumber(dir, QStringLiteral("device"), 16).value_or(0)),
                        Hex4(ReadNumber(dir, QStringLiteral("subsystem_device"), 16).value_or(0)),
                        Hex4(ReadNumber(dir, QStringLiteral("subsystem_vendor"), 16).value_or(0)),
                        Hex4(ReadNumber(dir, QStringLiteral("revision"), 16).value_or(0)).right(2))
               + QStringLiteral("%1&%2&0&%3")
                     .arg(kControllerLevel)
                     .arg(StableHash(relative(dir)), 8, 16, QLatin1Char('0'))
                     .arg(function, 2, 16, QLatin1Char('0'))
                     .toUpper(); // the function number in hex, as the system writes it
    }
    case NodeKind::Usb: {
        const QString name = BaseName(dir);
        if (IsRootHubName(name)) {
            // Version 3.10 gives BCD 0x0310 and major 3, so ROOT_HUB30. An unreadable version
            // gives major 0, which only the last entry, ROOT_HUB, accepts.
            const int major = BcdUsbFromVersion(ReadAttribute(dir, QStringLiteral("version"))).value_or(0) >> 8;
            const auto* entry = std::find_if(std::begin(kRootHubNames), std::end(kRootHubNames),
                                             [major](const RootHubName& e) { return major >= e.minMajorVersion; });
            return QStringLiteral("USB\\%1\\").arg(QLatin1String(entry->name))
                   + GeneratedInstancePart(kRootHubLevel, relative(dir), 0);
        }
        const QString serial = ReadAttribute(dir, QStringLiteral("serial"));
        const QStringList ports = PortChain(name);
        // A usable serial names the device wherever it is plugged in. Otherwise the id is
        // generated from the parent's id, found recursively up to the root hub, and the last port,
        // for example 1 for 1-3.1.
        const QString unique = IsUsableInstanceSerial(serial)
                                   ? serial
                                   : GeneratedInstancePart(kRootHubLevel + int(ports.size()), NodeId(ParentDir(dir)),
                                                           ports.value(ports.size() - 1).toUInt());
        return UsbInstanceId(uint16_t(ReadNumber(dir, QStringLiteral("idVendor"), 16).value_or(0)),
                             uint16_t(ReadNumber(dir, QStringLiteral("idProduct"), 16).value_or(0)), unique);
    }
    case NodeKind::Block: {
        // Recomputes the whole storage record just to get its instance id.
        const std::optional<Storage> storage = StorageAt(dir);
        return storage ? storage->instanceId : QString();
    }
    case NodeKind::Partition: {
        const std::optional<Storage> disk = StorageAt(DirName(dir));
        const std::optional<uint64_t> start = ReadNumber(dir, QStringLiteral("start"));
        // The partition's byte offset, for example start 2048 gives 1048576, is added to the
        // parent disk's interface path.
        return disk && start ? VolumeInstanceId(disk->path, *start * kSectorBytes) : QString();
    }
    case NodeKind::CdromVolume: {
        const std::optional<Storage> cdrom = StorageAt(ParentDir(dir));
        // A CD-ROM medium is a single volume at offset 0.
        return cdrom ? VolumeInstanceId(cdrom->path, 0) : QString();
    }
    }
    return {};
}

QString SysfsDeviceTree::UsbDriverKeyOf(const QString& usbDir) const
{
    // Bus and device number name a USB device uniquely while it is attached.
    const std::optional<uint64_t> bus = ReadNumber(usbDir, QStringLiteral("busnum"));
    const std::optional<uint64_t> device = ReadNumber(usbDir, QStringLiteral("devnum"));
    // Bus 2, device 5 gives driver key number 2 * 128 + 5 = 261; an unreadable number gives no
    // key.
    return bus && device ? UsbDriverKey(uint32_t(*bus * 128 + *device)) : QString();
}

QString SysfsDeviceTree::StorageDriverKeyOf(const Storage& storage) const
{
    return StorageDriverKey(storage.interfaceClass, storage.number);
}

QString SysfsDeviceTree::DriverKeyOfDir(const QString& dir) const
{
    // Only USB devices, hubs included, and whole block devices have driver keys.
    switch (KindOf(dir)) {
    case NodeKind::Usb:
        return UsbDriverKeyOf(dir);
    case NodeKind::Block: {
        const std::optional<Storage> storage = StorageAt(dir);
        return storage ? StorageDriverKeyOf(*storage) : QString();
    }
    default:
        return {};
    }
}

std::optional<uint32_t> SysfsDeviceTree::AddressOfDir(const QString& dir) const
{
    switch (KindOf(dir)) {
    case NodeKind::Usb: {
        const QString name = BaseName(dir);
        // A root hub hangs off a controller, not a port, so it has no address.
        if (IsRootHubName(name))
            return std::nullopt;
        bool ok = false;
        // Takes the last port of the chain: 1-3.1 gives 1.
        const uint32_t port = PortChain(name).constLast().toUInt(&ok);
        return ok ? std::optional<uint32_t>(port) : std::nullopt;
    }
    case NodeKind::Block: {
        const std::optional<Storage> storage = StorageAt(dir);
        // A block device's address is its SCSI LUN.
        return storage ? std::optional<uint32_t>(storage->lun) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

std::vector<QString> SysfsDeviceTree::UsbDeviceDirs() const
{
    std::vector<QString> dirs;
    // Listed by name, so hub listings and searches go in a fixed order.
    const QDir bus(sysRoot_ + QStringLiteral("/bus/usb/devices"));
    for (const QString& entry : bus.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        if (entry.contains(QLatin1Char(':')))
            continue; // an interface, not a device
        const QString dir = Canonical(bus.filePath(entry));
        if (KindOf(dir) == NodeKind::Usb)
            dirs.push_back(dir);
    }
    return dirs;
}

std::optional<SysfsDeviceTree::Storage> SysfsDeviceTree::StorageAt(const QString& dir) const
{
    const QString root = DevicesRoot();
    // Whole block devices only: none under the devices/virtual tree, none without a dev file, and
    // no partitions.
    if (root.isEmpty() || dir.startsWith(root + QStringLiteral("/virtual/")) || !HasFile(dir, "dev")
        || HasFile(dir, "partition"))
        return std::nullopt;
    Storage storage;
    storage.dir = dir;
    storage.name = BaseName(dir);
    storage.devNumbers = ReadAttribute(dir, QStringLiteral("dev"));
    const std::optional<StorageKey> key = StorageKeyOfBlockDevice(storage.name, storage.devNumbers);
    if (!key)
        return std::nullopt;
    storage.diskSeq = ReadNumber(dir, QStringLiteral("diskseq")).value_or(0);
    storage.interfaceClass = key->interfaceClass;
    storage.number = key->number;
    // An unreadable size gives 0 bytes, which for a CD-ROM unit means no medium and so no volume.
    storage.bytes = ReadNumber(dir, QStringLiteral("size")).value_or(0) * kSectorBytes;

    const QString unitDir = Canonical(dir + QStringLiteral("/device")); // SCSI "host:channel:target:lun"
    const QStringList address = BaseName(unitDir).split(QLatin1Char(':'));
    // A unit folder named 2:0:0:1 gives LUN 1.
    storage.lun = address.size() == 4 ? address[3].toUInt() : 0;
    // Missing SCSI strings fall back, so the id always has a vendor, a product and a revision.
    const QString vendor = IdText(ReadAttribute(unitDir, QStringLiteral("vendor")), "GENERIC");
    const QString product = IdText(ReadAttribute(unitDir, QStringLiteral("model")), "DISK");
    const QString revision = IdText(ReadAttribute(unitDir, QStringLiteral("rev")), "0000");
    const QString kind = storage.interfaceClass == InterfaceClass::CdRom ? QStringLiteral("CDROM") : QStringLiteral("DISK");

    const QString parent = ParentDir(dir);
    // A block device directly below a USB device is USB storage. The USB folder is kept for
    // GetStorageBus and RequestEject.
    if (KindOf(parent) == NodeKind::Usb) {
        storage.usbDir = parent;
        const QString serial = ReadAttribute(parent, QStringLiteral("serial"));
        // A usable serial plus the LUN tells the units of one device apart. Without one, the id is
        // generated from the USB device's id and the LUN, two levels below that device.
        const QString unique =
            IsUsableInstanceSerial(serial)
                ? QStringLiteral("%1&%2").arg(serial).arg(storage.lun)
                : GeneratedInstancePart(kRootHubLevel + int(PortChain(BaseName(parent)).size()) + 2, NodeId(parent),
                                        storage.lun);
        storage.instanceId =
            QStringLiteral("USBSTOR\\%1&VEN_%2&PROD_%3&REV_%4\\%5").arg(kind, vendor, product, revision, unique);
    } else {
        // Off USB, the generated part is seeded by the folder path relative to the devices root
        // and by the LUN, so it does not depend on sysRoot.
        storage.instanceId = QStringLiteral("SCSI\\%1&VEN_%2&PROD_%3\\").arg(kind, vendor, product)
                             + GeneratedInstancePart(kRootHubLevel, dir.mid(root.size()), storage.lun);
    }
    storage.path = InterfacePathFromInstanceId(storage.instanceId, storage.interfaceClass);
    return storage;
}

std::vector<SysfsDeviceTree::Storage> SysfsDeviceTree::StorageDevices() const
{
    std::vector<Storage> found;
    const QDir block(sysRoot_ + QStringLiteral("/block"));
    for (const QString& entry : block.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        if (std::optional<Storage> storage = StorageAt(Canonical(block.filePath(entry))))
            found.push_back(std::move(*storage));
    }
    // Sorted by class and then number, so sda comes before sdb whatever order the folder listing
    // gave.
    std::sort(found.begin(), found.end(), [](const Storage& a, const Storage& b) {
        return std::tie(a.interfaceClass, a.number) < std::tie(b.interfaceClass, b.number);
    });
    return found;
}

std::vector<SysfsDeviceTree::Volume> SysfsDeviceTree::VolumesOf(const Storage& storage) const
{
    std::vector<std::pair<uint64_t, Volume>> volumes;
    if (storage.interfaceClass == InterfaceClass::CdRom) {
        // A CD-ROM unit without a medium has no volume.
        if (storage.bytes > 0)
            volumes.push_back({0, {storage.dir + kCdromVolumeSuffix, {}, storage.bytes}});
    } else {
        const QDir disk(storage.dir);
        for (const QString& entry : disk.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
            const QString dir = disk.filePath(entry);
            const std::optional<uint64_t> start = ReadNumber(dir, QStringLiteral("start"));
            // Only subfolders that carry both a partition file and a readable start sector count
            // as volumes.
            if (!HasFile(dir, "partition") || !start)
                continue;
            const uint64_t bytes = ReadNumber(dir, QStringLiteral("size")).value_or(0) * kSectorBytes;
            volumes.push_back({*start * kSectorBytes, {dir, {}, bytes}});
        }
    }
    // Sorted by start offset rather than by name, so sdb10 does not come before sdb2.
    std::sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Volume> result;
    for (auto& [offset, volume] : volumes) {
        // Each volume id is the disk's path plus the byte offset, for example 1048576 for start
        // sector 2048.
        volume.path = InterfacePathFromInstanceId(VolumeInstanceId(storage.path, offset), InterfaceClass::Volume);
        result.push_back(std::move(volume));
    }
    return result;
}

std::optional<SysfsDeviceTree::Resolved> SysfsDeviceTree::Resolve(const QString& path) const
{
    // Rescans all block devices on every call; nothing is cached between calls.
    const std::vector<Storage> storages = StorageDevices();
    // A well-formed port key matches on class and number only. An unknown number gives nothing,
    // without falling back to the path forms.
    if (const std::optional<StorageKey> key = ParseStoragePortKey(path)) {
        for (const Storage& storage : storages) {
            if (storage.interfaceClass == key->interfaceClass && storage.number == key->number)
                return Resolved{storage, std::nullopt};
        }
        return std::nullopt;
    }
    // Paths are compared normalized, first against whole devices and then against every volume of
    // every device.
    const QString wanted = NormalizeDevicePath(path);
    for (const Storage& storage : storages) {
        if (NormalizeDevicePath(storage.path) == wanted)
            return Resolved{storage, std::nullopt};
    }
    for (const Storage& storage : storages) {
        for (const Volume& volume : VolumesOf(storage)) {
            if (NormalizeDevicePath(volume.path) == wanted)
                return Resolved{storage, volume};
        }
    }
    return std::nullopt;
}

QString SysfsDeviceTree::FindHubDir(const QString& hubPath) const
{
    const QString wanted = NormalizeDevicePath(hubPath);
    // A linear search: each USB device with hub class is turned into its hub interface path and
    // compared.
    for (const QString& dir : UsbDeviceDirs()) {
        if (ReadAttribute(dir, QStringLiteral("bDeviceClass")) == kHubClass
            && NormalizeDevicePath(InterfacePathFromInstanceId(NodeId(dir), InterfaceClass::UsbHub)) == wanted)
            return dir;
    }
    return {};
}

QString SysfsDeviceTree::PortChildDir(const QString& hubDir, int port) const
{
    const QString name = BaseName(hubDir);
    // Children of root hub usb1 are named 1-<port>, and children of hub 1-3 are named 1-3.<port>.
    // The child folder sits inside the hub's canonical folder.
    const QString child = IsRootHubName(name) ? QStringLiteral("%1-%2").arg(name.mid(3)).arg(port)
                                              : QStringLiteral("%1.%2").arg(name).arg(port);
    const QString dir = hubDir + QLatin1Char('/') + child;
    // An empty port gives an empty string.
    return KindOf(dir) == NodeKind::Usb ? dir : QString();
}

void SysfsDeviceTree::UpdateNodeTable(InterfaceClass interfaceClass, const std::vector<Storage>& found)
{
    // Without a table there is nothing to keep up.
    if (!nodeTable_)
        return;
    // The numbers of this class found now. Numbers remembered from the last update but missing
    // here are unregistered below.
    std::set<uint32_t> numbers;
    for (const Storage& storage : found) {
        if (storage.interfaceClass != interfaceClass)
            continue;
        numbers.insert(storage.number);
        // Registered outside mutex_; the table takes its own lock.
        nodeTable_->Register(device_ids::StorageKey{interfaceClass, storage.number}, DevNodeOf(storage).toStdString());
    }
    std::lock_guard lock(mutex_);
    // If the last update had {0, 1} and this one has {0}, key 1 is unregistered and {0} is
    // remembered.
    for (uint32_t gone : registeredNumbers_[interfaceClass]) {
        if (!numbers.count(gone))
            nodeTable_->Unregister(device_ids::StorageKey{interfaceClass, gone});
    }
    registeredNumbers_[interfaceClass] = std::move(numbers);
}

QString SysfsDeviceTree::DevNodeOf(const Storage& storage) const
{
    // Gives the /dev node with the sysfs folder's name, such as /dev/sdb; ScsiNodeTable may swap
    // it for the sg node when resolving.
    return devRoot_ + QLatin1Char('/') + storage.name;
}

StorageIdentity SysfsDeviceTree::IdentityOf(const Storage& storage) const
{
    return StorageIdentity{storage.interfaceClass, storage.number, storage.path, DevNodeOf(storage),
                           !storage.usbDir.isEmpty(), storage.devNumbers, storage.diskSeq};
}

DevNode SysfsDeviceTree::HandleOf(const QString& key)
{
    if (key.isEmpty())
        return kNoDevNode;
    std::lock_guard lock(mutex_);
    // A new key gets keys_.size() + 1, taken before the push, so handle n maps to keys_[n - 1]. A
    // key seen before keeps its handle, and no key is ever removed.
    const auto [it, added] = handles_.emplace(key, static_cast<DevNode>(keys_.size() + 1));
    if (added)
        keys_.push_back(key);
    return it->second;
}

QString SysfsDeviceTree::KeyOf(DevNode node) const
{
    std::lock_guard lock(mutex_);
    // The no-node handle, and handles never given out, map to an empty key.
    if (node == kNoDevNode || node > keys_.size())
        return {};
    const QString key = keys_[node - 1];
    return key;
}

// ---- DeviceTree -------------------------------------------------------------

std::optional<std::vector<DeviceInterface>> SysfsDeviceTree::ListInterfaces(InterfaceClass interfaceClass)
{
    // Hubs are listed from the USB bus and every other class from /block. A missing source folder
    // gives nothing rather than an empty list.
    const char* source = interfaceClass == InterfaceClass::UsbHub ? "/bus/usb/devices" : "/block";
    if (!QFileInfo(sysRoot_ + QLatin1String(source)).isDir())
        return std::nullopt;
    std::vector<DeviceInterface> interfaces;
    if (interfaceClass == InterfaceClass::UsbHub) {
        for (const QString& dir : UsbDeviceDirs()) {
            if (ReadAttribute(dir, QStringLiteral("bDeviceClass")) == kHubClass)
                interfaces.push_back({InterfacePathFromInstanceId(NodeId(dir), InterfaceClass::UsbHub), HandleOf(dir)});
        }
        return interfaces;
    }
    const std::vector<Storage> storages = StorageDevices();
    for (const Storage& storage : storages) {
        // Volumes are gathered across all disks and CD-ROM units.
        if (interfaceClass == InterfaceClass::Volume) {
            for (const Volume& volume : VolumesOf(storage))
                interfaces.push_back({volume.path, HandleOf(volume.key)});
        } else if (storage.interfaceClass == interfaceClass) {
            interfaces.push_back({storage.path, HandleOf(storage.dir)});
        }
    }
    // Each disk or CD-ROM listing also refreshes the node table for that class.
    if (interfaceClass != InterfaceClass::Volume)
        UpdateNodeTable(interfaceClass, storages);
    return interfaces;
}

std::optional<StorageBus> SysfsDeviceTree::GetStorageBus(const QString& path)
{
    const std::optional<Resolved> resolved = Resolve(path);
    if (!resolved)
        return std::nullopt;
    // A path naming a volume reports the bus of the device that holds it.
    return resolved->storage.usbDir.isEmpty() ? StorageBus::Other : StorageBus::Usb;
}

std::optional<uint32_t> SysfsDeviceTree::GetDeviceNumber(const QString& path)
{
    const std::optional<Resolved> resolved = Resolve(path);
    return resolved ? std::optional<uint32_t>(resolved->storage.number) : std::nullopt;
}

std::optional<uint64_t> SysfsDeviceTree::GetMediumSize(const QString& path)
{
    const std::optional<Resolved> resolved = Resolve(path);
    if (!resolved)
        return std::nullopt;
    // A volume path gives the partition or medium size; a device path gives the whole device's
    // size.
    return resolved->volume ? resolved->volume->bytes : resolved->storage.bytes;
}

DevNode SysfsDeviceTree::Parent(DevNode node)
{
    const QString key = KeyOf(node);
    // An unknown key, or one whose folder is gone, has no parent. The root's empty parent becomes
    // the no-node handle in HandleOf.
    if (KindOf(key) == NodeKind::None)
        return kNoDevNode;
    return HandleOf(ParentDir(key));
}

QString SysfsDeviceTree::InstanceId(DevNode node)
{
    // Empty for a handle whose folder no longer has a kind.
    return NodeId(KeyOf(node));
}

std::optional<uint32_t> SysfsDeviceTree::Address(DevNode node)
{
    return AddressOfDir(KeyOf(node));
}

QString SysfsDeviceTree::DriverKey(DevNode node)
{
    return DriverKeyOfDir(KeyOf(node));
}

DevNode SysfsDeviceTree::FindNodeByDriverKey(const QString& driverKey)
{
    if (driverKey.isEmpty())
        return kNoDevNode;
    // Compared without regard to case, searching USB devices before storage devices.
    for (const QString& dir : UsbDeviceDirs()) {
        if (UsbDriverKeyOf(dir).compare(driverKey, Qt::CaseInsensitive) == 0)
            return HandleOf(dir);
    }
    for (const Storage& storage : StorageDevices()) {
        if (StorageDriverKeyOf(storage).compare(driverKey, Qt::CaseInsensitive) == 0)
            return HandleOf(storage.dir);
    }
    return kNoDevNode;
}

std::optional<int> SysfsDeviceTree::HubPortCount(const QString& hubPath)
{
    const QString hub = FindHubDir(hubPath);
    if (hub.isEmpty())
        return std::nullopt;
    const std::optional<uint64_t> ports = ReadNumber(hub, QStringLiteral("maxchild"));
    // A maxchild above 255 is not taken as a port count.
    return ports && *ports <= 255 ? std::optional<int>(int(*ports)) : std::nullopt;
}

std::optional<HubPortConnection> SysfsDeviceTree::HubPortInfo(const QString& hubPath, int port)
{
    const std::optional<int> count = HubPortCount(hubPath);
    // Ports count from 1.
    if (!count || port < 1 || port > *count)
        return std::nullopt;
    const QString child = PortChildDir(FindHubDir(hubPath), port);
    if (child.isEmpty())
        return HubPortConnection{};
    // An unreadable speed falls back to kUnknownUsbSpeed, and an unreadable version to bcdUSB 0.
    return HubPortConnection{true, ReadAttribute(child, QStringLiteral("bDeviceClass")) == kHubClass,
                             UsbSpeedByte(ReadAttribute(child, QStringLiteral("speed"))).value_or(kUnknownUsbSpeed),
                             BcdUsbFromVersion(ReadAttribute(child, QStringLiteral("version"))).value_or(0)};
}

QString SysfsDeviceTree::HubPortDriverKey(const QString& hubPath, int port)
{
    const QString hub = FindHubDir(hubPath);
    return hub.isEmpty() ? QString() : DriverKeyOfDir(PortChildDir(hub, port));
}

QString SysfsDeviceTree::HubPortConnectionName(const QString& hubPath, int port)
{
    const QString hub = FindHubDir(hubPath);
    const QString child = hub.isEmpty() ? QString() : PortChildDir(hub, port);
    // Only a port that holds a hub has a connection name.
    if (child.isEmpty() || ReadAttribute(child, QStringLiteral("bDeviceClass")) != kHubClass)
        return {};
    return InterfacePathFromInstanceId(NodeId(child), InterfaceClass::UsbHub).mid(4); // without "\\?\"
}

bool SysfsDeviceTree::RequestEject(DevNode node, QString* vetoReason)
{
    QString ignored;
    QString& reason = vetoReason ? *vetoReason : ignored;
    reason.clear();
    const QString key = KeyOf(node);
    QString usbDir;
    // The node must be a USB device or a block device on one. Anything else, or a root hub, is
    // refused.
    if (KindOf(key) == NodeKind::Usb)
        usbDir = key;
    else if (const std::optional<Storage> storage = KindOf(key) == NodeKind::Block ? StorageAt(key) : std::nullopt)
        usbDir = storage->usbDir;
    if (usbDir.isEmpty() || IsRootHubName(BaseName(usbDir))) {
        reason = QStringLiteral("not a removable USB device");
        return false;
    }

    ::sync();
    // Block devices of this USB device and their partitions, as "major:minor".
    std::set<QString> numbers;
    for (const Storage& storage : StorageDevices()) {
        if (storage.usbDir != usbDir)
            continue;
        numbers.insert(ReadAttribute(storage.dir, QStringLiteral("dev")));
        for (const Volume& volume : VolumesOf(storage))
            numbers.insert(ReadAttribute(volume.key, QStringLiteral("dev")));
    }
    QFile mounts(mountInfoPath_);
    // Without the mount list a mounted filesystem cannot be ruled out, so the eject is refused.
    if (!mounts.open(QIODevice::ReadOnly)) {
        reason = QStringLiteral("cannot read %1").arg(mountInfoPath_);
        return false;
    }
    // mountinfo: id, parent id, major:minor, root, mount point, ...
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Field 2 is major:minor and field 4 the mount point. The first mounted block device of
        // this USB device vetoes the eject.
        if (fields.size() > 4 && numbers.count(QString::fromUtf8(fields[2]))) {
            reason = QStringLiteral("mounted at %1").arg(QString::fromUtf8(fields[4]));
            return false;
        }
    }

    const QByteArray removePath = QFile::encodeName(usbDir + QStringLiteral("/remove"));
    const int fd = ::open(removePath.constData(), O_WRONLY | O_CLOEXEC);
    // Writes 1 to the USB device's remove attribute, which has the kernel detach it.
    const bool removed = fd >= 0 && ::write(fd, "1", 1) == 1;
    if (!removed)
        reason = QStringLiteral("cannot remove the device: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (fd >= 0)
        ::close(fd);
    return removed;
}

DeviceTree::SubscriptionId SysfsDeviceTree::Subscribe(EventCallback callback)
{
    SubscriptionId id = 0;
    {
        std::lock_guard lock(eventMutex_);
        // Ids only grow, so an id is never reused for another callback.
        id = nextSubscription_++;
        // Held through a shared_ptr, so Deliver can run the callback without the lock even while
        // Unsubscribe erases the entry.
        subscribers_.emplace(id, std::make_shared<EventCallback>(std::move(callback)));
    }
    // The first subscriber starts the monitor; later calls return at once.
    StartMonitor();
    return id;
}

void SysfsDeviceTree::Unsubscribe(SubscriptionId id)
{
    std::unique_lock lock(eventMutex_);
    // After the erase, no delivery picks this id again. The wait below covers one already running,
    // so on return the callback is not running on another thread.
    subscribers_.erase(id);
    // A callback must not unsubscribe; if one does, waiting for itself would hang.
    if (deliveringThread_ != std::this_thread::get_id())
        callbackDone_.wait(lock, [&] { return runningCallback_ != id; });
}

// ---- events -------------------------------------------------------------------

QString BlockDeviceInstanceOfNode(const QString& node, const QString& sysRoot, const QString& devRoot)
{
    // Only a direct child of the dev root, such as /dev/sdb, is accepted. A name with a slash or a
    // leading dot would reach outside sysRoot/block.
    const QString prefix = devRoot + QLatin1Char('/');
    const QString name = node.startsWith(prefix) ? node.mid(prefix.size()) : QString();
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        return {};
    const QString dir = sysRoot + QStringLiteral("/block/") + name;
    // The instance pairs major:minor with diskseq, which is 0 when unreadable.
    return BlockDeviceInstance(ReadAttribute(dir, QStringLiteral("dev")),
                               ReadNumber(dir, QStringLiteral("diskseq")).value_or(0));
}

std::optional<StorageIdentity> SysfsDeviceTree::StorageAtSysPath(const QString& sysPath) const
{
    // Canonical fails for a folder that no longer exists, so a removed device is not found here
    // and has to come from known_.
    const QString dir = Canonical(sysPath);
    const std::optional<Storage> storage = dir.isEmpty() ? std::nullopt : StorageAt(dir);
    return storage ? std::optional<StorageIdentity>(IdentityOf(*storage)) : std::nullopt;
}

void SysfsDeviceTree::StartMonitor()
{
    std::lock_guard lock(monitorMutex_);
    // Starting is tried only once, even when it failed or after StopMonitor.
    if (monitorTried_)
        return;
    monitorTried_ = true;
    // Listening first, then noting what is present: a device that arrives in
    // between is noted, announced, or both. Its events wait here for the notes,
    // so that a removal finds what it removes.
    std::lock_guard knownLock(knownMutex_);
    QString error;
    monitor_ = startMonitor_([this](const UdevEvent& event) { HandleUdevEvent(event); }, &error);
    // A failed start only warns; listings still work, only without events.
    if (!monitor_)
        qWarning("device arrival and removal are not reported: %s", qUtf8Printable(error));
    // Devices present before the monitor runs can only be named on removal from here.
    for (const Storage& storage : StorageDevices())
        known_.emplace(storage.dir, IdentityOf(storage));
}

void SysfsDeviceTree::WatchRemovals(RemovalHook hook)
{
    // The hook hears every removal before subscribers do, including removals subscribers are not
    // told of.
    removalHook_ = std::move(hook);
    StartMonitor();
}

void SysfsDeviceTree::StopMonitor()
{
    std::unique_ptr<UdevMonitor> monitor;
    {
        std::lock_guard lock(monitorMutex_);
        // Marked as tried, so a later Subscribe or WatchRemovals does not start a new monitor.
        monitorTried_ = true;
        monitor = std::move(monitor_);
    }
    monitor.reset(); // joins the thread, which may be in a callback: no lock held
}

void SysfsDeviceTree::HandleUdevEvent(const UdevEvent& event)
{
    // Lets the translation look up devices by their sysfs path.
    const StorageLookup lookup = [this](const QString& sysPath) { return StorageAtSysPath(sysPath); };
    std::optional<StorageChange> change;
    // A removal that comes after another disk took the number or the path: the
    // node and the path stand for that disk now.
    bool numberTaken = false;
    bool pathTaken = false;
    {
        std::lock_guard lock(knownMutex_);
        // Translated under knownMutex_, which also orders it after StartMonitor's snapshot.
        change = TranslateUdevEvent(event, lookup, known_);
        if (change && change->kind == DeviceEvent::Kind::Removal) {
            // Checks every device still in known_ against the removed one's number and path.
            for (const auto& [sysPath, present] : known_) {
                numberTaken |= present.interfaceClass == change->storage.interfaceClass
                               && present.number == change->storage.number;
                pathTaken |= present.path.compare(change->storage.path, Qt::CaseInsensitive) == 0;
            }
        }
    }
    if (!change)
        return;
    // Unregistering here would drop a key that another disk now holds.
    if (!numberTaken)
        KeepNodeTableInStep(*change);
    if (change->kind == DeviceEvent::Kind::Removal && removalHook_)
        removalHook_(change->storage);
    // Subscribers are not told of a path that now names another disk.
    if (pathTaken)
        return;
    // Not every change yields a subscriber event.
    if (const std::optional<DeviceEvent> deviceEvent = SubscriberEvent(*change))
        Deliver(*deviceEvent);
}

void SysfsDeviceTree::KeepNodeTableInStep(const StorageChange& change)
{
    if (!nodeTable_)
        return;
    const StorageIdentity& storage = change.storage;
    const StorageKey key{storage.interfaceClass, storage.number};
    std::lock_guard lock(mutex_);
    // Kept in step with the numbers UpdateNodeTable sweeps, so the next listing's sweep sees what
    // the events already registered or removed.
    std::set<uint32_t>& numbers = registeredNumbers_[storage.interfaceClass];
    if (change.kind == DeviceEvent::Kind::Arrival) {
        nodeTable_->Register(key, storage.devNode.toStdString());
        numbers.insert(storage.number);
    } else {
        nodeTable_->Unregister(key);
        numbers.erase(storage.number);
    }
}

void SysfsDeviceTree::Deliver(const DeviceEvent& event)
{
    std::unique_lock lock(eventMutex_);
    // One delivery at a time, so every subscriber sees the changes in order.
    callbackDone_.wait(lock, [this] { return deliveringThread_ == std::thread::id(); });
    // A callback that unsubscribes sees this thread id and skips waiting for itself.
    deliveringThread_ = std::this_thread::get_id();
    // The ids are copied first, because the lock is dropped around each callback and the map may
    // change in between.
    std::vector<SubscriptionId> ids;
    for (const auto& [id, callback] : subscribers_)
        ids.push_back(id);
    for (SubscriptionId id : ids) {
        const auto it = subscribers_.find(id);
        if (it == subscribers_.end())
            continue; // unsubscribed by now
        const std::shared_ptr<EventCallback> callback = it->second;
        runningCallback_ = id;
        // Unlocked so that callbacks can subscribe or unsubscribe.
        lock.unlock();
        (*callback)(event);
        lock.lock();
        runningCallback_ = 0;
        // Wakes any Unsubscribe call waiting on this id.
        callbackDone_.notify_all();
    }
    deliveringThread_ = {};
    // Wakes the next waiting delivery and any remaining waiters.
    callbackDone_.notify_all();
}

} // namespace zelpro::platform::linux_os
