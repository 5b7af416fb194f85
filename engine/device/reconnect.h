#pragma once
// Drive letters of a port's volume, and finding a port's device again after a
// restart command made it leave and re-join the bus, perhaps under a new number.
// Both run in worker threads.

#include "engine/device/device_info_settings.h"
#include "engine/run/port_manager.h"
#include "platform/device_tree.h"

#include <QString>

#include <chrono>
#include <cstdint>

namespace zelpro {

// Finds the USB volume whose storage has the port's key (disk or CD-ROM prefix
// and number alike, so a CD-ROM never takes the volume of the disk with its
// number) and records its volume name and drive root in the port, binding the
// first free letter when the volume has none. With `port` null the volume is the
// one of disk `diskNumber` ("\\.\PhysicalDrive<n>"), recorded in the port filed
// under that key, which the calling worker must own; with a port, `diskNumber`
// is not used. A port that already has a drive root is passed over. A port
// whose device has left (DeviceChannel::DeviceLeft) gets no volume: the device
// that took its number may be under its key. True when a volume was handled and
// the port has a drive root; false when none was found, when the device left,
// or when no letter could be bound: the port then has no drive root and
// `statusText` "No Logical Drive Letter". Takes the port lock only to read keys
// and look the port up.
bool GetDriveLetterOfDisk(DevicePort* port, PortManager& manager, int32_t diskNumber);

// For a step about to work on the port's volume: true when the port has a drive
// root, looked up with GetDriveLetterOfDisk when it has none. Once the port's
// device has left, a root it still holds is dropped and the answer is false: the
// letter went with the device and may since have been given to another
// device's volume.
bool HasOwnDriveRoot(DevicePort& port, PortManager& manager);

// The step's text when what it wrote could not be put onto the device.
inline constexpr char16_t kFlushVolumeErrorText[] = u"Flush Volume Error";

// For a step that wrote to the port's volume, before it reports success: puts
// everything written through the port's drive root onto the device (the file
// system written back and mounted again, the disk flushed;
// MountManager::FlushVolume), so that the device holds it when the operator
// unplugs it at the row's result. False when the port has no drive root of its
// own (HasOwnDriveRoot) or the flush failed.
bool FlushDriveToDevice(DevicePort& port, PortManager& manager);

// Finds the port's device again in the interface class: by the reconnect tag the
// image wrote (byTag: a running firmware of the bridge or card family whose tag
// equals the port's non-zero tag and whose port index is 0) or by the port index
// the device keeps (a valid index, 1 ... 0xFFFE); moves the port (the same
// object) to the device's new key, reads its information again without merging
// or deleting ports, and waits for its drive letter. The port must be filed in
// the manager and owned by the caller.
// When the new key is filed under a port another worker has claimed and is still
// working on, that port is left alone: this port moves off its own stale key (to
// a key no device has) so the other device's worker can take it, and the call
// fails; a later call finds the key free. A claimed port whose pass has ended
// swaps keys like an unclaimed one.
// False, with `statusText` "Not Connected", when the device did not come back
// (or its key is still held as above); false when an abort came during the
// letter wait.
bool RescanDevice(PortManager& manager, DevicePort& port, bool byTag, platform::InterfaceClass interfaceClass,
                  const DeviceInfoSettings& settings);

// The form the image write polls: the disk class, then for a one-unit image the
// CD-ROM class when the device was not found among the disks. `unitCount` is the
// loaded image's (1 or 2); other values give false. `heldKey`, when given, is set
// to the key the device came back under when a port another worker is still
// working on holds it (the port is parked meanwhile, see RescanDevice), and
// cleared otherwise.
bool WaitForReconnect(DevicePort& port, PortManager& manager, bool byTag, int unitCount,
                      const DeviceInfoSettings& settings, QString* heldKey = nullptr);

// The pause of a parked port before it looks again: ends as soon as no port still
// being worked on holds `heldKey` (looked at every 20 ms of the manager's clock),
// else after `limit`, or at once on an abort of the run or the port. True when
// the key is free. Takes the port lock only to look.
bool WaitUntilKeyIsFree(PortManager& manager, const DevicePort& port, const QString& heldKey,
                        std::chrono::milliseconds limit);

} // namespace zelpro
