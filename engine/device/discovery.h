#pragma once
// Turns the USB disks and CD-ROMs of the device tree into DevicePort records and
// answers where a port sits on the USB tree (its location, the port table's key),
// how fast its link is and whether its medium is ready. No vendor command is sent.

#include "engine/run/port_manager.h"
#include "platform/device_tree.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace zelpro {

// USB speed codes; the list shows code + 1 as an index into its speed texts.
inline constexpr int kUsbSpeedNotFound = -1;
inline constexpr int kUsbSpeedLow = 0;
inline constexpr int kUsbSpeedFull = 1;
inline constexpr int kUsbSpeedHigh = 2;
inline constexpr int kUsbSpeedSuper = 3;

// Vendor, product and serial texts cut from a USB device's instance id
// ("USB\VID_6E4B&PID_6C2F\SERIAL"). VID and PID are exactly four hex digits after
// "VID_"/"PID_" (any case), else empty; the serial is the text after the last "\".
struct UsbIdTexts {
    QString vid;
    QString pid;
    QString serial;
};
UsbIdTexts CutUsbIdTexts(const QString& parentInstanceId);

// The port key of a disk or CD-ROM interface path with its device number: the
// CD-ROM prefix when the path (leading white space removed) holds "cdrom" in any
// case, else the disk prefix.
QString PortKeyOfInterfacePath(const QString& interfacePath, uint32_t deviceNumber);

// A disk or CD-ROM interface that is on USB and has a device number: its port key
// and number. Nothing for anything else (gone, not USB, no number).
struct UsbStorage {
    QString key;
    uint32_t deviceNumber = 0;
};
std::optional<UsbStorage> ProbeUsbStorage(platform::DeviceTree& tree, const platform::DeviceInterface& interface);

// Fills what the tree says about the port's storage object and its USB device:
// `diskNumber`, `interfacePath`, `devInst`, `parentInstanceId` and the VID, PID
// and serial texts cut from it. Shared by the scan and by the rescan after a restart.
void ReadStorageIdentity(platform::DeviceTree& tree, DevicePort& port, const platform::DeviceInterface& interface,
                         uint32_t deviceNumber);

// Adds a port for every USB interface of the class that no port has yet; an
// existing port is left untouched. A non-empty `filterPath` restricts the scan to
// the interface of that path (compared without case). False when the class
// cannot be listed. Never throws.
bool EnumerateStorageDevices(PortManager& manager, const PortLock& lock, const QString& filterPath,
                             platform::InterfaceClass interfaceClass);

// ---- the USB tree ---------------------------------------------------------------
// Interface path of the hub whose instance id equals `instanceId`; empty when none.
QString GetInterfacePathOfDevice(platform::DeviceTree& tree, const QString& instanceId);
// Instance id of the node with that driver key (any case); empty when none.
QString FindDevNodeByDriverKey(platform::DeviceTree& tree, const QString& driverKey);
// Speed code of the hub port that holds the device with instance id `instanceId`,
// searching downstream hubs (depth-bounded); kUsbSpeedNotFound when not found.
int FindDeviceOnHub(platform::DeviceTree& tree, const QString& hubPath, const QString& instanceId);
// Enters every non-hub port of the hub tree under `hubPath` into the port table
// with row 0 ("<hub id>\<port>"), keeping entries already present.
void GetHubPortLocation(PortManager& manager, const PortLock& lock, const QString& hubPath, const QString& hubId);
// GetHubPortLocation for the hub the port hangs on.
void GetDevicePortLocation(const DevicePort& port, PortManager& manager, const PortLock& lock);
// Speed code of the port's USB device.
int GetDeviceUsbSpeed(const DevicePort& port, platform::DeviceTree& tree);

// True when the medium behind `path` reports a size above 0; `size` then holds
// it. `size` is untouched when the device does not answer. Any thread, no lock.
bool IsDiskReady(platform::DeviceTree& tree, uint64_t& size, const QString& path);

} // namespace zelpro
