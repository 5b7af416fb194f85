#include "engine/device/discovery.h"

#include "util/text.h"

#include <algorithm>
#include <array>
#include <set>

namespace zelpro {

using platform::DeviceInterface;
using platform::DeviceTree;
using platform::DevNode;
using platform::HubPortConnection;
using platform::InterfaceClass;
using platform::kNoDevNode;
using platform::StorageBus;
using platform::device_ids::NormalizeDevicePath;
using platform::device_ids::StoragePortKey;

namespace {

const QString kStatusReady = QStringLiteral("Ready");
const QString kStatusNoDisk = QStringLiteral("No Disk");
// A hub's connection name is its interface path without the "\\?\"; it is opened this way.
const QString kHubOpenPrefix = QStringLiteral("\\\\.\\");

// Limits of a real USB tree. They also end a walk over a backend whose tree loops
// or never ends.
constexpr int kMaxHubPorts = 255;     // bNumberOfPorts is one byte
constexpr int kMaxHubChain = 6;       // a root hub and at most five hubs below it
constexpr size_t kMaxHubsOnBus = 127; // a bus addresses at most 127 devices

// Hub port speed byte -> speed code.
struct SpeedCode {
    uint8_t speedByte;
    int code;
};
constexpr std::array<SpeedCode, 3> kSpeedCodes{{
    {0, kUsbSpeedLow},
    {1, kUsbSpeedFull},
    {2, kUsbSpeedHigh},
}};
// A USB 3 device on a hub port reports high speed; its bcdUSB tells it apart.
constexpr uint16_t kLastUsb2Bcd = 0x2FF;

int SpeedCodeOf(const HubPortConnection& connection)
{
    for (const SpeedCode& entry : kSpeedCodes) {
        if (entry.speedByte != connection.speed)
            continue;
        if (entry.code == kUsbSpeedHigh && connection.bcdUsb > kLastUsb2Bcd)
            return kUsbSpeedSuper;
        return entry.code;
    }
    return kUsbSpeedNotFound;
}

QStringView WithoutLeadingSpace(const QString& text)
{
    qsizetype start = 0;
    while (start < text.size() && text.at(start).isSpace())
        ++start;
    return QStringView(text).mid(start);
}

QString LocationText(const QString& hubId, uint32_t port)
{
    return hubId + QLatin1Char('\\') + QString::number(port);
}

// The four hex digits after the first `marker` (any case), ending the field at "&",
// "\" or the end of the id; empty for anything else.
QString UsbIdField(const QString& id, QLatin1String marker)
{
    constexpr qsizetype kDigits = 4;
    const qsizetype at = id.indexOf(marker, 0, Qt::CaseInsensitive);
    if (at < 0)
        return {};
    const qsizetype start = at + marker.size();
    qsizetype end = start;
    while (end < id.size() && id.at(end) != QLatin1Char('&') && id.at(end) != QLatin1Char('\\'))
        ++end;
    const QStringView field = QStringView(id).mid(start, end - start);
    if (field.size() != kDigits || !std::all_of(field.begin(), field.end(), IsHexDigit))
        return {};
    return field.toString();
}

// The hub count of a hub path; a count beyond what a hub can report is cut.
int PortCountOf(DeviceTree& tree, const QString& hubPath)
{
    return std::clamp(tree.HubPortCount(hubPath).value_or(0), 0, kMaxHubPorts);
}

// Keeps a walk down a hub tree finite: each hub once, no deeper than USB allows.
class HubWalk {
public:
    bool Enter(const QString& hubPath, int depth)
    {
        if (depth >= kMaxHubChain || visited_.size() >= kMaxHubsOnBus)
            return false;
        return visited_.insert(NormalizeDevicePath(hubPath)).second;
    }

private:
    std::set<QString> visited_;
};

int FindDeviceBelow(DeviceTree& tree, HubWalk& walk, const QString& hubPath, QStringView wantedId, int depth)
{
    if (!walk.Enter(hubPath, depth))
        return kUsbSpeedNotFound;
    const int portCount = PortCountOf(tree, hubPath);
    for (int port = 1; port <= portCount; ++port) {
        const std::optional<HubPortConnection> connection = tree.HubPortInfo(hubPath, port);
        if (!connection)
            continue;
        const QString nodeId = FindDevNodeByDriverKey(tree, tree.HubPortDriverKey(hubPath, port));
        if (nodeId.isEmpty())
            continue;
        if (WithoutLeadingSpace(nodeId) == wantedId)
            return SpeedCodeOf(*connection);
        if (!connection->isHub)
            continue;
        const QString hubName = tree.HubPortConnectionName(hubPath, port);
        if (hubName.isEmpty())
            continue;
        const int code = FindDeviceBelow(tree, walk, kHubOpenPrefix + hubName, wantedId, depth + 1);
        if (code != kUsbSpeedNotFound)
            return code;
    }
    return kUsbSpeedNotFound;
}

void EnterHubPorts(PortManager& manager, HubWalk& walk, const QString& hubPath, const QString& hubId, int depth)
{
    DeviceTree& tree = manager.Platform().devices;
    if (!walk.Enter(hubPath, depth))
        return;
    const int portCount = PortCountOf(tree, hubPath);
    for (int port = 1; port <= portCount; ++port) {
        const std::optional<HubPortConnection> connection = tree.HubPortInfo(hubPath, port);
        if (!connection)
            continue;
        if (!connection->isHub) {
            manager.portTable.try_emplace(LocationText(hubId, uint32_t(port)), 0);
            continue;
        }
        const QString downstreamId = FindDevNodeByDriverKey(tree, tree.HubPortDriverKey(hubPath, port));
        const QString hubName = tree.HubPortConnectionName(hubPath, port);
        if (!downstreamId.isEmpty() && !hubName.isEmpty())
            EnterHubPorts(manager, walk, kHubOpenPrefix + hubName, downstreamId, depth + 1);
    }
}

struct HubOfPort {
    QString instanceId;
    QString path;
};

// The hub a port's USB device hangs on, climbed up to the topmost of a chain of
// hubs of the same kind (one hub product is often several hubs in a row). Its
// kind is the part of its id between the first and second "\": the vendor and
// product of an external hub, or the root hub's name.
std::optional<HubOfPort> FindHubOfPort(DeviceTree& tree, const DevicePort& port)
{
    const qsizetype lastSlash = port.locationText.lastIndexOf(QLatin1Char('\\'));
    if (lastSlash <= 0)
        return std::nullopt;
    const QString hubIdText = port.locationText.left(lastSlash);
    const qsizetype firstSlash = hubIdText.indexOf(QLatin1Char('\\'));
    const qsizetype secondSlash = firstSlash < 0 ? -1 : hubIdText.indexOf(QLatin1Char('\\'), firstSlash + 1);
    if (secondSlash < 0)
        return std::nullopt;
    const QString kind = hubIdText.mid(firstSlash + 1, secondSlash - firstSlash - 1);
    if (kind.isEmpty())
        return std::nullopt;

    // The first two looks are at the same hub: by the location's text, then by the node.
    QString topId;
    QString id = hubIdText;
    DevNode node = tree.Parent(port.devInst);
    for (int look = 0; id.contains(kind); ++look) {
        if (look > kMaxHubChain)
            return std::nullopt; // the tree's parents loop
        topId = id;
        node = tree.Parent(node);
        if (node == kNoDevNode)
            break;
        id = tree.InstanceId(node);
    }
    if (topId.isEmpty())
        return std::nullopt;
    QString path = GetInterfacePathOfDevice(tree, topId);
    if (path.isEmpty())
        return std::nullopt;
    return HubOfPort{topId, path};
}

// The port's place on the USB tree: its USB device's hub port and the hub's id.
// No location when the tree does not say both.
void ReadUsbLocation(DeviceTree& tree, DevicePort& port)
{
    const DevNode usbDevice = tree.Parent(port.devInst);
    const std::optional<uint32_t> address = tree.Address(usbDevice);
    const QString hubId = tree.InstanceId(tree.Parent(usbDevice));
    port.hubPortAddress = static_cast<int32_t>(address.value_or(0));
    port.locationText = address && !hubId.isEmpty() ? LocationText(hubId, *address) : QString();
}

} // namespace

UsbIdTexts CutUsbIdTexts(const QString& parentInstanceId)
{
    UsbIdTexts texts;
    texts.vid = UsbIdField(parentInstanceId, QLatin1String("VID_"));
    texts.pid = UsbIdField(parentInstanceId, QLatin1String("PID_"));
    const qsizetype lastSlash = parentInstanceId.lastIndexOf(QLatin1Char('\\'));
    if (lastSlash >= 0)
        texts.serial = parentInstanceId.mid(lastSlash + 1);
    return texts;
}

QString PortKeyOfInterfacePath(const QString& interfacePath, uint32_t deviceNumber)
{
    const bool cdrom = WithoutLeadingSpace(interfacePath).contains(u"cdrom", Qt::CaseInsensitive);
    return StoragePortKey(cdrom ? InterfaceClass::CdRom : InterfaceClass::Disk, deviceNumber);
}

std::optional<UsbStorage> ProbeUsbStorage(DeviceTree& tree, const DeviceInterface& interface)
{
    if (tree.GetStorageBus(interface.path) != StorageBus::Usb)
        return std::nullopt;
    const std::optional<uint32_t> number = tree.GetDeviceNumber(interface.path);
    if (!number)
        return std::nullopt;
    return UsbStorage{PortKeyOfInterfacePath(interface.path, *number), *number};
}

void ReadStorageIdentity(DeviceTree& tree, DevicePort& port, const DeviceInterface& interface, uint32_t deviceNumber)
{
    port.diskNumber = static_cast<int32_t>(deviceNumber);
    port.interfacePath = interface.path;
    port.devInst = interface.node;
    port.parentInstanceId = tree.InstanceId(tree.Parent(interface.node));
    UsbIdTexts texts = CutUsbIdTexts(port.parentInstanceId);
    port.vidText = std::move(texts.vid);
    port.pidText = std::move(texts.pid);
    port.serialText = std::move(texts.serial);
}

bool EnumerateStorageDevices(PortManager& manager, const PortLock& lock, const QString& filterPath,
                             InterfaceClass interfaceClass)
{
    DeviceTree& tree = manager.Platform().devices;
    const std::optional<std::vector<DeviceInterface>> interfaces = tree.ListInterfaces(interfaceClass);
    if (!interfaces)
        return false;
    const QString filter = NormalizeDevicePath(filterPath);
    const InterfaceClass keyClass =
        interfaceClass == InterfaceClass::CdRom ? InterfaceClass::CdRom : InterfaceClass::Disk;
    for (const DeviceInterface& interface : *interfaces) {
        if (!filterPath.isEmpty() && NormalizeDevicePath(interface.path) != filter)
            continue;
        const std::optional<UsbStorage> storage = ProbeUsbStorage(tree, interface);
        if (!storage)
            continue;
        const QString key = StoragePortKey(keyClass, storage->deviceNumber);
        if (manager.FindPort(lock, key))
            continue; // an existing port is left as it is
        std::unique_ptr<DevicePort> port = manager.NewPort(key);
        port->diskBytes = 0;
        port->statusText = IsDiskReady(tree, port->diskBytes, key) ? kStatusReady : kStatusNoDisk;
        ReadStorageIdentity(tree, *port, interface, storage->deviceNumber);
        ReadUsbLocation(tree, *port);
        manager.AddPort(lock, std::move(port));
    }
    return true;
}

QString GetInterfacePathOfDevice(DeviceTree& tree, const QString& instanceId)
{
    const std::optional<std::vector<DeviceInterface>> hubs = tree.ListInterfaces(InterfaceClass::UsbHub);
    if (!hubs)
        return {};
    for (const DeviceInterface& hub : *hubs) {
        if (tree.InstanceId(hub.node) == instanceId)
            return hub.path;
    }
    return {};
}

QString FindDevNodeByDriverKey(DeviceTree& tree, const QString& driverKey)
{
    if (driverKey.isEmpty())
        return {};
    const DevNode node = tree.FindNodeByDriverKey(driverKey);
    return node == kNoDevNode ? QString() : tree.InstanceId(node);
}

int FindDeviceOnHub(DeviceTree& tree, const QString& hubPath, const QString& instanceId)
{
    const QStringView wantedId = WithoutLeadingSpace(instanceId);
    if (wantedId.isEmpty())
        return kUsbSpeedNotFound;
    HubWalk walk;
    return FindDeviceBelow(tree, walk, hubPath, wantedId, 0);
}

void GetHubPortLocation(PortManager& manager, const PortLock&, const QString& hubPath, const QString& hubId)
{
    HubWalk walk;
    EnterHubPorts(manager, walk, hubPath, hubId, 0);
}

void GetDevicePortLocation(const DevicePort& port, PortManager& manager, const PortLock& lock)
{
    if (const std::optional<HubOfPort> hub = FindHubOfPort(manager.Platform().devices, port))
        GetHubPortLocation(manager, lock, hub->path, hub->instanceId);
}

int GetDeviceUsbSpeed(const DevicePort& port, DeviceTree& tree)
{
    const std::optional<HubOfPort> hub = FindHubOfPort(tree, port);
    return hub ? FindDeviceOnHub(tree, hub->path, port.parentInstanceId) : kUsbSpeedNotFound;
}

bool IsDiskReady(DeviceTree& tree, uint64_t& size, const QString& path)
{
    const std::optional<uint64_t> medium = tree.GetMediumSize(path);
    if (!medium)
        return false;
    size = *medium;
    return *medium > 0;
}

} // namespace zelpro
