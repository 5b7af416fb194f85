#pragma once
// Keeps the production list in step with the attached devices: full scans,
// arrivals and removals, reading who each device is, merging a device's disk and
// CD-ROM halves into one port, giving every port a fixed row through the port
// table (USB location -> row) and writing the rows' texts and colours into the
// manager's report queue.

#include "engine/device/device_info_settings.h"
#include "engine/run/port_manager.h"
#include "util/settings.h"

#include <QString>

#include <set>

namespace zelpro {

enum class ScanEvent {
    Full = 0,         // start-up and the Refresh button: every port is rebuilt
    Arrival = 0x8000, // a disk or CD-ROM interface arrived
    Removal = 0x8004, // a disk or CD-ROM interface left
};

// The list texts of the USB column, by speed code + 1.
QString UsbSpeedText(int speedCode);

// The list shows at least this many rows, numbered from 1.
inline constexpr int kMinimumListRows = 16;

// The one entry point. Delivers the shown progress bar before it takes the port
// lock, holds the lock for the scan and delivers the list changes after letting
// it go; meanwhile the progress is in the queue's ScanProgress. `usbFlagsPairs`
// receives the (VID, PID) pairs whose serial-number-ignore value the scan created
// (usb_flags_switch.h); the values go to the platform's registry store. Any thread,
// one scan at a time; nothing else may use `usbFlagsPairs` meanwhile. Once the
// manager is closing the scan ends at its next command or device and leaves the
// rows, the port table and the thread choices as they were.
void RefreshDevices(ScanEvent event, PortManager& manager, const QString& interfacePath,
                    const DeviceInfoSettings& settings, std::set<UsbIdPair>& usbFlagsPairs);

// During a run: whether `interfacePath` is the interface of a port that the run
// never works on (not identified, or not in the run set). Ports a worker has
// claimed are not looked at: their worker may be changing them.
bool IsInterfaceOfPortOutsideRun(PortManager& manager, const PortLock& lock, const QString& interfacePath);

// A device change that came while a run was going and was held back until it
// ended: whether its scan would still change the ports. A removal applies when a
// port has that interface and its device is not there under its key any more (a
// device the run restarted is); an arrival when the interface is there under a
// key no port has. A full scan always applies. Only once the run's workers have
// ended: it reads every port.
bool HeldChangeStillApplies(PortManager& manager, const PortLock& lock, ScanEvent event, const QString& interfacePath);

// Clears the port index every device keeps, so that the reads below hand out new ones.
void SendPortCommandToAll(PortManager& manager, const PortLock& lock);
// ReadDeviceInfo on every port in key order, with the scan progress, and the
// serial-number-ignore switch for every identified device. Walks the keys as
// they were at the start and looks each up again: a merge deletes ports. Stops
// before the next port once the manager is closing.
void ReadAllDeviceInfo(PortManager& manager, const PortLock& lock, const DeviceInfoSettings& settings,
                       std::set<UsbIdPair>& usbFlagsPairs);

// Asks a port's device who it is. During a scan (`scanLock` given, the port in
// `ports`): may merge the port with the other half of its device, deleting one of
// the two; false when the given port was deleted, so the caller must not use it
// again. From a worker's rescan (`scanLock` null, the caller holds no lock): never
// merges or deletes; a new port index is taken under the port lock. Nothing is
// done for a port already identified.
bool ReadDeviceInfo(PortManager& manager, DevicePort& port, const DeviceInfoSettings& settings,
                    const PortLock* scanLock);

// A port index a device can carry: 0 means none, 0xFFFF reads as the "never read" -1.
inline constexpr uint16_t kFirstPortIndex = 1;
inline constexpr uint16_t kLastPortIndex = 0xFFFE;
bool IsValidPortIndex(int16_t index);

// The first port in key order, other than `port`, with the same valid port index;
// null when none or when `port` has no valid index.
DevicePort* FindOtherPortWithSameIndex(PortManager& manager, const PortLock& lock, const DevicePort& port);
bool FindPortByLocation(PortManager& manager, const PortLock& lock, const QString& locationText);

// Row assignment by the manager's portTableMode. Table rows end up unique and
// inside the list (a saved table may hold duplicates or stray numbers).
void AssignPortRows(PortManager& manager, const PortLock& lock);
// Copies what the list shows in each port's row back into the port.
void ResetPortRows(PortManager& manager, const PortLock& lock);
// Rebuilds the rows (at least 16) and writes every port's texts and colours. Each
// port takes its location's row; a second port at the same location (a device's
// two halves that were not merged) gets a free row of its own.
void FillPortRows(PortManager& manager, const PortLock& lock);

// Writes a port's columns 1-8 (status, ids, serial, firmware, capacity with its
// colour, mode, USB) into its row, as a write step leaves them; nothing for a
// port that is not identified. The caller owns the port and delivers the queue.
void UpdatePortRow(ReportQueue& report, const DevicePort& port);

} // namespace zelpro
