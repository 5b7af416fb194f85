#pragma once
// Drive letters of a port's volume, and finding a port's device again after a
// restart command made it leave and re-join the bus, perhaps under a new number.
// Both run in worker threads.

#include "engine/device/device_info_settings.h"
#include "engine/run/port_manager.h"
#include "platform/device_tree.h"

#include <QString>

#include <cstdint>

namespace zelpro {

// Finds the USB volume of disk `diskNumber` and records its volume name and drive
// root in the port (`port`, or when null the port filed under the volume's key),
// binding the first free letter when the volume has none. A letter that cannot
// be bound leaves no drive root and sets `statusText` "No Logical Drive Letter".
// True when a volume of the disk was handled. Takes the port lock only to look
// the port up.
bool GetDriveLetterOfDisk(DevicePort* port, PortManager& manager, int32_t diskNumber);

// Finds the port's device again in the interface class: by the reconnect tag the
// image wrote (byTag) or by the port index the device keeps; moves the port to
// the device's new key, reads its information again and waits for its drive
// letter. False ("Not Connected") when the device did not come back, or when an
// abort came during the letter wait.
bool RescanDevice(PortManager& manager, DevicePort& port, bool byTag, platform::InterfaceClass interfaceClass,
                  const DeviceInfoSettings& settings);

// The form the image write polls: the disk class, then for a one-unit image the
// CD-ROM class. `unitCount` is the loaded image's (1 or 2); other values give false.
bool WaitForReconnect(DevicePort& port, PortManager& manager, bool byTag, int unitCount,
                      const DeviceInfoSettings& settings);

} // namespace zelpro
