#pragma once
// Arrival and removal of disks and CD-ROMs from udev. The monitor thread only
// reads udev; what an event means is decided by TranslateUdevEvent, which needs
// no udev and is driven by tests with a fake sysfs.

#include "platform/device_tree.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

struct udev;
struct udev_monitor;

namespace zelpro::platform::linux_os {

// The fields of a udev event that matter here.
struct UdevEvent {
    QString action;    // "add", "remove", "change" ...
    QString sysPath;   // "/sys/devices/.../block/sdb"
    QString subsystem; // "block"
    QString devType;   // "disk", "partition"
    uint64_t diskSeq = 0; // DISKSEQ: which appearance of the disk; 0 where not given
};

// A disk or CD-ROM as the device tree names it.
struct StorageIdentity {
    InterfaceClass interfaceClass = InterfaceClass::Disk;
    uint32_t number = 0; // storage device number
    QString path;        // interface path, as ListInterfaces gives it
    QString devNode;     // "/dev/sdb"
    bool onUsb = false;
    QString devNumbers;  // "8:16"
    uint64_t diskSeq = 0; // the kernel's disk sequence number; 0 where it gives none
};

// One appearance of a block device: its device number and the kernel's disk
// sequence number ("8:16@42"), which no later disk shares though it gets the
// same name and number. Empty without a sequence number.
QString BlockDeviceInstance(const QString& devNumbers, uint64_t diskSeq);
QString InstanceOf(const StorageIdentity& storage);

// Storage known to be present, by sysfs path. A removed device is gone from
// sysfs, so its identity must be remembered from when it was there. A disk that
// takes the path of one whose removal has not come yet is noted beside it, in
// the order of arrival.
using KnownStorage = std::multimap<QString, StorageIdentity>;

// The disk or CD-ROM at a sysfs path now; nothing for anything else.
using StorageLookup = std::function<std::optional<StorageIdentity>(const QString& sysPath)>;

struct StorageChange {
    DeviceEvent::Kind kind = DeviceEvent::Kind::Arrival;
    StorageIdentity storage;
};

// What a udev event means for the present disks and CD-ROMs: "add" of a whole
// block device that `lookup` names is an arrival and is remembered in `known`;
// "remove" of a remembered one is a removal and is forgotten. An event with a
// disk sequence number concerns only the appearance with that number: an "add"
// whose disk has already been replaced at its path, or a "remove" of an
// appearance not remembered, changes nothing; a "remove" without one takes the
// earliest at its path. Every other event (partitions, "change" on a medium swap,
// devices we do not name) changes nothing.
std::optional<StorageChange> TranslateUdevEvent(const UdevEvent& event, const StorageLookup& lookup,
                                                KnownStorage& known);

// The event subscribers see for a change: only storage on USB is reported.
std::optional<DeviceEvent> SubscriberEvent(const StorageChange& change);

// Listens to udev's events of whole block devices (block/disk: sdX, srN and the
// like) on a thread of its own.
class UdevMonitor {
public:
    using Handler = std::function<void(const UdevEvent&)>;

    // Calls `handler` with every event, in order, on the monitor thread. `source`
    // is "udev" (after udev's rules ran, so /dev nodes exist) or "kernel" (raw
    // uevents, where no udev daemon runs). Nothing when udev cannot be listened
    // to here (no netlink socket in a sandbox, a bad source, no thread to be
    // had ...); `error` (may be null) then says why, and nothing stays open.
    static std::unique_ptr<UdevMonitor> Start(Handler handler, QString* error, const char* source = "udev");

    // Stops the thread and waits for it: afterwards `handler` is not running and
    // is not called again.
    ~UdevMonitor();

    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;

private:
    struct UdevDeleter {
        void operator()(udev* context) const;
        void operator()(udev_monitor* monitor) const;
    };

    // The eventfd written once to end Run; closed with its owner, also when
    // the monitor's thread cannot start.
    struct StopSignal {
        explicit StopSignal(int descriptor) : fd(descriptor) {}
        StopSignal(StopSignal&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
        StopSignal& operator=(StopSignal&&) = delete;
        ~StopSignal();
        int fd;
    };

    UdevMonitor(Handler handler, std::unique_ptr<udev, UdevDeleter> context,
                std::unique_ptr<udev_monitor, UdevDeleter> monitor, StopSignal stop);
    void Run();
    void ReceiveOne();

    const Handler handler_;
    const std::unique_ptr<udev, UdevDeleter> context_;
    const std::unique_ptr<udev_monitor, UdevDeleter> monitor_;
    const StopSignal stop_;
    std::thread thread_; // last: started once everything it uses is there
};

} // namespace zelpro::platform::linux_os
