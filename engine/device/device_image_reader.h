#pragma once
// Reads the firmware facts of an image held as bytes (the image a port was just
// given, or the start of a device's flash read back) into the port: parameter
// words, layout base, firmware version text and command opcode, VID/PID/serial,
// and whether the port counts as identified. The bytes are untrusted.

#include "engine/device/device_port.h"
#include "util/settings.h"

#include <QString>

#include <cstdint>
#include <span>
#include <vector>

namespace zelpro {

// How many bytes of the device's flash the information reader parses.
inline constexpr size_t kDeviceImageReadBytes = 0xA000;

// The firmware version shown in the list: the top `parts` bytes (3 or 4) of a
// version word, most significant first, as unsigned decimals joined by ".".
QString FirmwareVersionText(uint32_t word, int parts);

// Sets the port's `parameters`, `parameterBaseKey`, `firmwareText`, `identified`
// and, when identified, `vidText`/`pidText`/`serialText`; the channel's
// `imageTailed` and `opcode`. Returns the new `identified`. Runs on the caller's
// thread and touches only the given port. A walk that fails leaves the port
// unidentified with what the walk had set so far (the parameter words read);
// the channel's fields change only once the end record is accepted.
bool UpdateFirmwareInfo(DevicePort& port, std::span<const uint8_t> data,
                        const std::vector<FwVersionEntry>& fwVersions);

} // namespace zelpro
