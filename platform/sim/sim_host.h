#pragma once
// A host of simulated USB storage devices: the device tree (hubs, ports, disks,
// CD-ROMs, volumes) and the SCSI pass-through to each device's emulated chip.
//
// Live state sits in a run folder so that helper programs started as child
// processes work on the same devices:
//   <run folder>/host.json            device numbers, presence, image paths (ReadSimHostState)
//   <run folder>/<device>/disk.img    what the disk holds, a sparse file of the disk size
//   <run folder>/.disks/<device>.img  the disk as it is read and written: served by the host
//                                     (disk_server.h) through the disk's faults (disk_faults.h)
//                                     while the host lives; it is the disk's image path
//   <run folder>/<device>/cdrom.img   the CD-ROM unit's medium, when the device has one,
//                                     except on a bridge chip:
//   <run folder>/<device>/cdrom.window  a bridge chip's CD-ROM medium: a read-only window of
//                                     its flash.bin (sim_disks.h) from the description's
//                                     cdromFlashOffset, where the ISO write programs it
//   <run folder>/<device>/...         the chip's own state files (flash, memory)
//   <run folder>/requests/            plug and unplug requests from other processes (sim_requests.h)
// Files found there are kept, so a new host on the same folder sees what an
// earlier one wrote.
//
// Device numbers are handed out like the system does: disks and CD-ROMs apart,
// each the lowest free number, in the farm's order at start-up. A restart takes
// the device off the bus at once and brings it back after the chip's delay on the
// injected clock, under another number when its description asks for it; the chip and
// its files are kept.
//
// A USB device joins the bus under the ids the system makes of what it presents
// (USB\VID_v&PID_p\serial, USBSTOR\DISK&VEN_vendor&PROD_product&REV_1.00\serial&unit): a chip
// whose firmware runs from a stored image presents the VID, PID and serial string of
// that image's descriptor block and, when the image turns them on, its custom INQUIRY
// vendor and product texts (ReadFirmwareIdentity); what the firmware does not give,
// or a chip in its boot loader, takes the farm's values. After a restart into other
// firmware the device is back under other ids and interface paths: find it again
// by its hub port. A serial already in use by another device on the bus is passed
// over (the id is then made from the port), as the system does.
//
// Before a device leaves the bus (restart, eject, unplug, leave-bus fault) the
// volume releaser, when one is set, is called for each of its images, so that no
// letter or mount outlives the device it was made on.

#include "platform/clock.h"
#include "platform/device_tree.h"
#include "platform/scsi_pass_through.h"
#include "platform/sim/sim_farm.h"
#include "platform/sim/sim_requests.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zelpro::platform::sim {

// The host's events are raised on the thread whose call made the change (Plug,
// Unplug, RequestEject, a command that restarts a device, RunDue, any call that
// finds a device due to come back) or on the return timer's thread. When another
// thread is already delivering, that thread delivers the new events too, in order.
//
// Every opened ScsiDevice must be released before the host is destroyed, and
// every disk handle and loop device on a served file closed: the host's end takes
// the served files off (one still open keeps them served, off the run folder,
// until it is closed).
class DiskServer;

class SimHost final : public DeviceTree, public ScsiPassThrough {
public:
    // Checks the farm (FindSimFarmProblem), creates the run folder, the device
    // folders and images, and puts every device on the bus. Nothing, with `error`
    // (may be null) set, on a bad farm or a file that cannot be created.
    static std::unique_ptr<SimHost> Create(const SimFarmSpec& farm, const QString& runFolder, Clock& clock,
                                           QString* error);
    ~SimHost() override;
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    // DeviceTree. Events: disk and CD-ROM interfaces of devices that join or leave.
    // Volumes are the primary partitions of a disk's MBR whose type the system
    // makes volumes of (mbr::IsRecognizedType) and the medium of a CD-ROM unit,
    // read from the images when asked for.
    std::optional<std::vector<DeviceInterface>> ListInterfaces(InterfaceClass interfaceClass) override;
    std::optional<StorageBus> GetStorageBus(const QString& path) override;
    std::optional<uint32_t> GetDeviceNumber(const QString& path) override;
    // A fake capacity fault makes the disk report that size instead of its own.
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
    // Refused for hubs and non-USB disks, and while the device's veto-eject fault
    // lasts; otherwise the device leaves the bus until Plug.
    bool RequestEject(DevNode node, QString* vetoReason) override;
    SubscriptionId Subscribe(EventCallback callback) override;
    void Unsubscribe(SubscriptionId id) override;

    // ScsiPassThrough: a port key (or the disk or CD-ROM interface path) of a
    // device on the bus. Unknown keys and devices off the bus: NoDevice. A handle
    // stays bound to the device as it was when opened: once the device has left
    // the bus (even if it is back), every command on it fails with NoDevice.
    // Vendor commands reach the emulated chip; a foreign USB disk and a non-USB
    // disk refuse them (Refused, as a CHECK CONDITION comes back). A leave-bus fault takes the device off
    // the bus for good when its count of commands has run out; that command and
    // all later ones fail with NoDevice.
    std::unique_ptr<ScsiDevice> Open(const QString& devicePath, PassThroughError* error) override;

    // Brings back every device whose restart delay has passed on the clock. Every
    // call above does this first, so after advancing a ManualClock the next look
    // at the tree finds the device back. Any thread.
    void RunDue();

    // Starts a thread that runs RunDue every 20 ms, so devices come back and
    // arrival events are raised without anybody looking (the running program).
    // The same thread answers the plug and unplug requests that other processes
    // put in the run folder (zelpro-sim), as Plug and Unplug; without it they go
    // unanswered. The destructor stops it. Calling it again does nothing.
    void StartReturnTimer();

    // Plugs a device in again (new device numbers, arrival events), or pulls it
    // (removal events; a pending return after a restart is cancelled). False for
    // an unknown name, a device already in, or one already out.
    bool Plug(const QString& name);
    bool Unplug(const QString& name);

    // Called with the image path (disk, then CD-ROM) of a device that is about to
    // leave the bus, on the thread that makes it leave, without the host's lock
    // held; it may call back into the host. False when a volume of the image is
    // still in use: an eject is then refused (the device stays), while the other
    // ways off the bus go on regardless. Set it before the host is shared; an
    // empty function removes it.
    using VolumeReleaser = std::function<bool(const QString& imagePath)>;
    void SetVolumeReleaser(VolumeReleaser releaser);

    // The image file of the disk or CD-ROM behind a port key or a disk or CD-ROM
    // interface path of a device on the bus (a disk's served file; a window file for
    // a bridge chip's CD-ROM: open it with OpenSimDisk); empty for anything else
    // (volume paths included).
    QString ImagePathOf(const QString& keyOrPath);

    // Where things are; empty texts for an unknown name.
    QString RunFolder() const;
    QString StateFilePath() const;
    QString DeviceFolder(const QString& name) const;
    QString DiskImagePath(const QString& name) const;       // the served file, through the disk's faults
    QString StoredDiskImagePath(const QString& name) const; // what the disk holds, for checks
    QString CdromImagePath(const QString& name) const; // also empty without a CD-ROM unit; a window file on a bridge chip
    // Current port keys; empty while the device is off the bus.
    QString DiskKey(const QString& name);
    QString CdromKey(const QString& name);
    bool IsOnBus(const QString& name);

private:
    struct Device;
    struct Hub;
    struct Node;
    struct Target;
    class OpenDevice;

    SimHost(const QString& runFolder, Clock& clock);

    // All below with mutex_ held.
    DevNode AddNode(DevNode parent, const QString& instanceId, std::optional<uint32_t> address, const QString& driverKey);
    uint32_t DriverKeyNumber(const QString& instanceId);
    enum class Numbering { LowestFree, KeepPrevious, AvoidPrevious };
    uint32_t AllocateNumber(InterfaceClass interfaceClass, std::optional<uint32_t> previous, Numbering numbering) const;
    void NameUsbDevice(Device& device);
    void Attach(Device& device, Numbering numbering);
    void Detach(Device& device);
    void ApplyDueReturns();
    std::optional<Target> Resolve(const QString& path);
    const Hub* FindHub(const QString& hubPath) const;
    Device* FindDevice(const QString& name) const;
    Device* DeviceOfNode(DevNode node) const;
    std::vector<DeviceInterface> SyncVolumeNodes(Device& device);
    void WriteState();
    void Raise(DeviceEvent::Kind kind, InterfaceClass interfaceClass, const QString& path);

    // Without mutex_ held.
    enum class PlugChange { Done, UnknownDevice, AlreadyIn, AlreadyOut };
    PlugChange PlugIn(const QString& name);
    PlugChange PullOut(const QString& name);
    SimAnswer Answer(const SimRequest& request);
    void DeliverPending();
    bool ReleaseVolumes(const Device& device);
    void Restart(Device& device, std::chrono::milliseconds delay);
    PassThroughResult ExecuteOn(Device& device, uint64_t generation, PassThroughBuffer buffer, uint32_t inputLength,
                                uint32_t outputLength);

    const QString runFolder_;
    Clock& clock_;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Hub>> hubs_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::unique_ptr<DiskServer> diskServer_;
    std::map<DevNode, Node> nodes_;
    DevNode nextNode_ = 1;
    DevNode volumeManagerNode_ = kNoDevNode;
    DevNode storageControllerNode_ = kNoDevNode;
    std::map<QString, uint32_t> driverKeyNumbers_; // instance id -> instance number, kept for the host's life
    VolumeReleaser releaser_;

    struct Subscriber {
        SubscriptionId id;
        std::shared_ptr<EventCallback> callback;
    };
    std::vector<Subscriber> subscribers_;
    SubscriptionId nextSubscription_ = 1;
    std::deque<DeviceEvent> pending_;
    bool delivering_ = false;
    std::thread::id deliverer_;
    std::condition_variable deliveryDone_;

    std::mutex timerMutex_;
    std::condition_variable timerWake_;
    bool stopTimer_ = false;
    std::thread timer_;
};

// One device as host.json records it, for helper programs in other processes.
struct SimHostStateEntry {
    QString name;
    bool onBus = false;
    QString location;   // "hub instance id\port"; empty for a non-USB disk
    QString diskKey;    // "\\.\PhysicalDriveN" while on the bus, else empty
    QString diskImage;  // absolute path
    QString cdromKey;   // "\\.\CDROMN" while on the bus with a CD-ROM unit, else empty
    QString cdromImage; // absolute path (a window file on a bridge chip); empty without a CD-ROM unit
};

// Reads <runFolder>/host.json. Nothing, with `error` (may be null) set, when it
// is missing or not what the host writes.
std::optional<std::vector<SimHostStateEntry>> ReadSimHostState(const QString& runFolder, QString* error);

// True while a host lives on the run folder, in any process: its disks are served.
// After the host ended or was killed, host.json still holds what it last recorded.
bool SimHostRunsOn(const QString& runFolder);

} // namespace zelpro::platform::sim
