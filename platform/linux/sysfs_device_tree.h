#pragma once
// The device tree of real hardware, read from sysfs and given in the Windows form
// the engine parses:
// - disks are the block devices that are not virtual, CD-ROMs the srN ones; the
//   device number of sdX is its letter index (sda 0, sdz 25, sdaa 26 ...), of srN
//   it is N; other disks (NVMe, MMC, virtio ...) get 100000 + major * 65536 + minor
//   so they never meet the numbers of USB disks;
// - volumes are the partitions of those disks and the medium of a CD-ROM;
// - nodes are the PCI functions, USB devices (root hubs included) and block devices
//   on the way from the root of /sys/devices, each under its nearest node above;
// - instance ids: USB devices `USB\VID_xxxx&PID_xxxx\serial` (a generated part
//   when the serial is missing or unusable), root hubs `USB\ROOT_HUB30\...`
//   (ROOT_HUB20 for a USB 2 root hub, ROOT_HUB below that), USB storage
//   `USBSTOR\DISK&VEN_..&PROD_..&REV_..\serial&lun`, other storage `SCSI\DISK&...`;
// - the address of a USB device is its port on the hub above; of a storage node its LUN;
// - driver keys: USB devices by bus and device number, storage by device number.
// Hub ports are read from the hub's children ("1-3.2" is port 2 of hub "1-3").
//
// Events: WatchRemovals or the first Subscribe starts a udev monitor that runs
// until StopMonitor or the tree is destroyed, and only then notes the devices
// present, so that a device arriving meanwhile is noted or announced, never
// neither. Callbacks run on the monitor's thread. Arrivals and removals of disks and CD-ROMs on USB are delivered with
// the interface paths ListInterfaces gives; a removal carries the path the device
// had while it was present. A removal that comes after another disk has taken
// the departed one's path or number (a late event) is told to the removal hook
// but leaves the node table, and the subscribers of that path, to the disk there
// now. Where udev cannot be listened to, a warning is logged and no events come.

#include "platform/device_tree.h"
#include "platform/linux/udev_monitor.h"

#include <QString>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace zelpro::platform::linux_os {

class ScsiNodeTable;

// sysfs "speed" of a USB device (Mb/s) as the hub's connection speed byte:
// "1.5" 0, "12" 1, "480" 2; SuperSpeed ("5000" and up) also 2, as the system's
// hub query reports it (bcdUSB tells USB 3 apart). Nothing for other texts.
std::optional<uint8_t> UsbSpeedByte(const QString& sysfsSpeed);

// sysfs "version" (" 2.10", "3.20") as bcdUSB (0x0210, 0x0320). Nothing for other texts.
std::optional<uint16_t> BcdUsbFromVersion(const QString& sysfsVersion);

// Device number of a block device by its name and its "dev" text ("8:16"), as
// described above. Nothing for names that are neither disk nor CD-ROM
// (partitions are not asked) and for a bad "dev" text where one is needed.
std::optional<device_ids::StorageKey> StorageKeyOfBlockDevice(const QString& name, const QString& devNumbers);

// The appearance (BlockDeviceInstance) of the block device whose node is
// `node` under devRoot, as sysRoot/block shows it now; empty when there is none
// or the kernel gives no disk sequence number.
QString BlockDeviceInstanceOfNode(const QString& node, const QString& sysRoot, const QString& devRoot);

// How the tree starts listening: UdevMonitor::Start, or a stand-in in tests.
// The handler must be called on a thread of the monitor's own.
using MonitorStarter = std::function<std::unique_ptr<UdevMonitor>(UdevMonitor::Handler handler, QString* error)>;

class SysfsDeviceTree final : public DeviceTree {
public:
    // sysRoot: where sysfs is mounted. mountInfoPath: the mount table an eject
    // checks. nodeTable (may be null): told the /dev node (under devRoot) of every
    // disk and CD-ROM number that ListInterfaces hands out or that arrives, and
    // forgets numbers that are gone or removed. startMonitor: empty for udev's.
    explicit SysfsDeviceTree(QString sysRoot = QStringLiteral("/sys"),
                             QString mountInfoPath = QStringLiteral("/proc/self/mountinfo"),
                             ScsiNodeTable* nodeTable = nullptr, QString devRoot = QStringLiteral("/dev"),
                             MonitorStarter startMonitor = {});
    // Stops the monitor first: no callback runs once the members go.
    ~SysfsDeviceTree() override;

    std::optional<std::vector<DeviceInterface>> ListInterfaces(InterfaceClass interfaceClass) override;
    std::optional<StorageBus> GetStorageBus(const QString& path) override;
    std::optional<uint32_t> GetDeviceNumber(const QString& path) override;
    std::optional<uint64_t> GetMediumSize(const QString& path) override;
    DevNode Parent(DevNode node) override;
    QString InstanceId(DevNode node) override;
    std::optional<uint32_t> Address(DevNode node) override;
    QString DriverKey(DevNode node) override;
    DevNode FindNodeByDriverKey(const QString& driverKey) override;
    std::optional<int> HubPortCount(const QString& hubPath) override;
    std::optional<HubPortConnection> HubPortInfo(const QString& hubPath, int port) override;
    QString HubPortDriverKey(const QString& hubPath, int port) override;
    QString HubPortConnectionName(const QString& hubPath, int port) override;
    // Syncs, refuses while a disk or partition of the device is mounted (the
    // drive-letter layer unmounts first), then writes "1" to the USB device's
    // "remove" attribute. Root hubs and non-USB storage are refused.
    bool RequestEject(DevNode node, QString* vetoReason) override;
    SubscriptionId Subscribe(EventCallback callback) override;
    void Unsubscribe(SubscriptionId id) override;

    // The disk or CD-ROM whose block device folder is `sysPath`, named as
    // ListInterfaces names it; nothing for partitions, virtual and other devices.
    std::optional<StorageIdentity> StorageAtSysPath(const QString& sysPath) const;

    // One udev event, as the monitor thread hands it over (tests stand in for
    // udev here): keeps the node table in step, tells the removal hook, and
    // delivers USB arrivals and removals to the subscribers.
    void HandleUdevEvent(const UdevEvent& event);

    // Calls `hook` with every disk and CD-ROM that leaves (USB or not), on the
    // monitor's thread, before subscribers hear of it, and starts the monitor
    // now. Call it once, before the tree is shared.
    using RemovalHook = std::function<void(const StorageIdentity& gone)>;
    void WatchRemovals(RemovalHook hook);

    // Stops the monitor for good: once it returns no event is handled any more.
    void StopMonitor();

private:
    enum class NodeKind { None, Root, Pci, Usb, Block, Partition, CdromVolume };
    struct Storage;
    struct Volume;

    QString DevicesRoot() const;
    NodeKind KindOf(const QString& dir) const;
    QString ParentDir(const QString& dir) const;
    QString NodeId(const QString& dir) const;
    QString StorageDriverKeyOf(const Storage& storage) const;
    QString UsbDriverKeyOf(const QString& usbDir) const;
    QString DriverKeyOfDir(const QString& dir) const;
    std::optional<uint32_t> AddressOfDir(const QString& dir) const;
    std::vector<QString> UsbDeviceDirs() const;
    std::vector<Storage> StorageDevices() const;
    std::optional<Storage> StorageAt(const QString& dir) const;
    std::vector<Volume> VolumesOf(const Storage& storage) const;
    struct Resolved;
    std::optional<Resolved> Resolve(const QString& path) const;
    QString FindHubDir(const QString& hubPath) const;
    QString PortChildDir(const QString& hubDir, int port) const;
    void UpdateNodeTable(InterfaceClass interfaceClass, const std::vector<Storage>& found);
    QString DevNodeOf(const Storage& storage) const;
    StorageIdentity IdentityOf(const Storage& storage) const;
    void StartMonitor();
    void KeepNodeTableInStep(const StorageChange& change);
    void Deliver(const DeviceEvent& event);

    DevNode HandleOf(const QString& key);
    QString KeyOf(DevNode node) const;

    const QString sysRoot_;
    const QString mountInfoPath_;
    ScsiNodeTable* const nodeTable_;
    const QString devRoot_;
    const MonitorStarter startMonitor_;

    mutable std::mutex mutex_;
    std::map<QString, DevNode> handles_; // node key (canonical sysfs dir) -> handle
    std::vector<QString> keys_;          // handle - 1 -> node key
    std::map<InterfaceClass, std::set<uint32_t>> registeredNumbers_;

    // Subscribers. A callback runs with no lock held; Unsubscribe waits while
    // the callback of its id runs.
    std::mutex eventMutex_;
    std::condition_variable callbackDone_;
    std::map<SubscriptionId, std::shared_ptr<EventCallback>> subscribers_;
    SubscriptionId nextSubscription_ = 1;
    SubscriptionId runningCallback_ = 0; // 0: none
    std::thread::id deliveringThread_;

    std::mutex knownMutex_;
    KnownStorage known_; // what a removal is named by
    RemovalHook removalHook_; // set before the monitor starts

    std::mutex monitorMutex_;
    bool monitorTried_ = false;
    std::unique_ptr<UdevMonitor> monitor_; // last: stopped before the rest goes
};

} // namespace zelpro::platform::linux_os
