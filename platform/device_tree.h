#pragma once
// The storage and USB device tree as discovery sees it: interface classes and
// their paths, device nodes with parents, instance ids, hub port addresses and
// driver keys, hub port queries, medium sizes, eject and arrival/removal events.
// Ids and paths come in the Windows form (`USB\VID_6E4B&PID_6C2F\SERIAL`,
// `\\?\usbstor#disk&...#{53f56307-...}`) because the engine parses them that way.

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zelpro::platform {

enum class InterfaceClass {
    Disk,   // {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}
    CdRom,  // {53F56308-B6BF-11D0-94F2-00A0C91EFB8B}
    Volume, // {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}
    UsbHub, // {F18A0E88-C30C-11D0-8815-00A0C906BED8}
};

// A device node. kNoDevNode is never a node. Calls on a node that has left the
// tree fail the way they fail for kNoDevNode.
using DevNode = uint32_t;
inline constexpr DevNode kNoDevNode = 0;

struct DeviceInterface {
    QString path;                  // "\\?\..." interface path
    DevNode node = kNoDevNode;     // the node that presents the interface
};

enum class StorageBus {
    Usb,
    Other, // SATA, NVMe, SD host, virtual ...
};

inline constexpr uint8_t kUnknownUsbSpeed = 0xFF;

// What a hub reports for one of its ports.
struct HubPortConnection {
    bool connected = false; // a device is attached
    bool isHub = false;     // the attached device is a hub
    uint8_t speed = 0;      // 0 low, 1 full, 2 high; a SuperSpeed device also reports 2;
                            // kUnknownUsbSpeed when the system cannot say
    uint16_t bcdUsb = 0;    // bcdUSB of the attached device's descriptor; 0 when nothing is attached
};

struct DeviceEvent {
    enum class Kind { Arrival, Removal };
    Kind kind = Kind::Arrival;
    InterfaceClass interfaceClass = InterfaceClass::Disk;
    QString path; // interface path, as ListInterfaces gives it
};

// Every call may come from any thread. Paths are compared without regard to case
// and to leading white space; a path may start with "\\?\" or "\\.\" alike, so a
// hub's connection name with "\\.\" in front names that hub. The storage calls
// also take a port key ("\\.\PhysicalDrive3", "\\.\CDROM1").
class DeviceTree {
public:
    using EventCallback = std::function<void(const DeviceEvent&)>;
    using SubscriptionId = uint64_t;

    virtual ~DeviceTree() = default;

    // The interfaces of a class that are present now, in a stable order.
    // Nothing when the class cannot be listed at all.
    virtual std::optional<std::vector<DeviceInterface>> ListInterfaces(InterfaceClass interfaceClass) = 0;

    // Bus of the storage device behind a disk, CD-ROM or volume interface path or
    // a port key. Nothing when the path names no present storage device.
    virtual std::optional<StorageBus> GetStorageBus(const QString& path) = 0;

    // Storage device number of a disk or CD-ROM (for a volume: of its disk). Disks
    // and CD-ROMs are numbered apart. Nothing when the path names no present device.
    virtual std::optional<uint32_t> GetDeviceNumber(const QString& path) = 0;

    // Size in bytes of the medium behind a disk, CD-ROM or volume (0: no medium).
    // Nothing when the path names no present device.
    virtual std::optional<uint64_t> GetMediumSize(const QString& path) = 0;

    // Parent of a node; kNoDevNode for the root and for a node that is gone.
    virtual DevNode Parent(DevNode node) = 0;

    // Device instance id of a node; empty when the node is gone.
    virtual QString InstanceId(DevNode node) = 0;

    // The node's address on its bus: the hub port of a USB device or hub, the
    // unit of a storage node. Nothing for nodes without one and for gone nodes.
    virtual std::optional<uint32_t> Address(DevNode node) = 0;

    // Driver key name of a node ("{36fc9e60-c465-11cf-8056-444553540000}\0007");
    // empty when the node has none or is gone.
    virtual QString DriverKey(DevNode node) = 0;

    // The present node whose driver key equals `driverKey` without regard to
    // case; kNoDevNode when there is none.
    virtual DevNode FindNodeByDriverKey(const QString& driverKey) = 0;

    // Number of downstream ports of the hub behind a hub interface path.
    // Nothing when the path names no present hub.
    virtual std::optional<int> HubPortCount(const QString& hubPath) = 0;

    // Connection of port `port` (1-based) of a hub. Nothing when the hub is not
    // present or the port is outside 1 ... HubPortCount; an empty port gives
    // `connected` false.
    virtual std::optional<HubPortConnection> HubPortInfo(const QString& hubPath, int port) = 0;

    // Driver key of the device on a hub port; empty when the port is empty, out
    // of range, or the hub is not present.
    virtual QString HubPortDriverKey(const QString& hubPath, int port) = 0;

    // Name of the hub attached to a hub port: its interface path without the
    // leading "\\?\" (open it as "\\.\" + name). Empty when no hub is attached.
    virtual QString HubPortConnectionName(const QString& hubPath, int port) = 0;

    // Asks to remove the USB device behind `node` (the USB device node, or a
    // storage node below it) from the bus. False when the request is refused;
    // `vetoReason` (may be null) then says why. Blocks until the device has left
    // or the request was refused.
    virtual bool RequestEject(DevNode node, QString* vetoReason) = 0;

    // Delivers arrival and removal events of disk and CD-ROM interfaces to
    // `callback`, in the order the changes happened, on a thread of the backend's
    // choosing (see each backend), never with a backend lock held: the callback
    // may call back into the tree, but must not call Unsubscribe.
    virtual SubscriptionId Subscribe(EventCallback callback) = 0;

    // After it returns the callback is not running and is not called again.
    // Unknown ids are ignored.
    virtual void Unsubscribe(SubscriptionId id) = 0;
};

// Texts in the Windows form, shared by the backends so both build the same ids.
namespace device_ids {

// "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}" and so on, lower case.
QString InterfaceClassGuid(InterfaceClass interfaceClass);

// "\\?\" + the instance id in lower case with "\" turned into "#", then "#" and
// the class GUID.
QString InterfacePathFromInstanceId(const QString& instanceId, InterfaceClass interfaceClass);

// Path made comparable: leading white space and a "\\?\" or "\\.\" prefix
// removed, lower case.
QString NormalizeDevicePath(const QString& path);

// "\\.\PhysicalDrive%d" for disks, "\\.\CDROM%d" for CD-ROMs; empty for other classes.
QString StoragePortKey(InterfaceClass interfaceClass, uint32_t number);

struct StorageKey {
    InterfaceClass interfaceClass = InterfaceClass::Disk;
    uint32_t number = 0;
    auto operator<=>(const StorageKey&) const = default;
};
// The reverse of StoragePortKey: the prefix without regard to case, then plain
// decimal digits without leading zeros. Nothing for other texts.
std::optional<StorageKey> ParseStoragePortKey(const QString& path);

// A USB serial number that the system would take as the last part of an
// instance id: non-empty, printable ASCII without space, ',', '\', '/' or '#'.
bool IsUsableInstanceSerial(const QString& serial);

// Stand-in for the system's own unique part when a device has no usable serial:
// "<level>&<8 hex digits of a hash of parentId>&0&<port>".
QString GeneratedInstancePart(int level, const QString& parentId, uint32_t port);

// "USB\VID_%04X&PID_%04X\" + uniquePart.
QString UsbInstanceId(uint16_t vendorId, uint16_t productId, const QString& uniquePart);

// An id part made safe: characters outside printable ASCII and ' ', ',', '\',
// '/', '#' become '_'.
QString SanitizeIdPart(const QString& text);

// A volume at a byte offset of a disk or CD-ROM:
// "STORAGE\VOLUME\_??_" + the storage interface path without "\\?\", upper case,
// then "#" and the offset as 16 hex digits. Its interface path (InterfacePathFromInstanceId)
// holds the storage path, so a volume on a CD-ROM has "cdrom" in its path.
QString VolumeInstanceId(const QString& storageInterfacePath, uint64_t offset);

// Driver key names: the setup class GUID of USB devices, disks or CD-ROMs and a
// four-digit instance number.
QString UsbDriverKey(uint32_t instance);
QString StorageDriverKey(InterfaceClass interfaceClass, uint32_t instance);

// FNV-1a of the UTF-16 text: a stable stand-in for the system's id hashes.
uint32_t StableHash(const QString& text);

} // namespace device_ids

} // namespace zelpro::platform
