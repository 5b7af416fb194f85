#pragma once
// Step 2 of a production run and the last part of the card recovery: the port's
// prepared image into the device, read back and compared, the parameter block
// into device memory, and the USB reset after which the device is found again.

#include "engine/device/device_info_settings.h"
#include "engine/device/device_port.h"
#include "engine/device/run_image_reader.h"
#include "engine/run/port_manager.h"

#include <array>
#include <cstdint>
#include <functional>

namespace zelpro {

// The parameter block as the device receives it: the run image's five words in
// memory order, each least significant byte first.
using ParameterBlockBytes = std::array<uint8_t, 20>;
ParameterBlockBytes ParameterBlockBytesOf(const RunParameterBlock& block);

// Device memory address of the parameter block.
inline constexpr uint32_t kParameterBlockAddress = 0x3081C;

// What the step takes from the run's snapshot. The loaded image is only read:
// each call works on its own copy of the parameter block. Without an image the
// step shows "No Image File".
struct ImageWriteSettings {
    const RunImage* image = nullptr;         // the run's loaded image (family, card flag, ISO flag, block, units)
    int32_t eraseTimeSeconds = 0;            // EraseTime: pause after a chip erase
    bool forceChipReset = false;             // ForceChipReset
    int32_t timeToWaitForReconnectUsb = 60;  // TimeToWaitForReconnectUsb, in one-second rounds
    DeviceInfoSettings deviceInfo;           // IsReconnecting, flash lists, firmware versions
    std::function<void(DevicePort&)> updatePortRow; // shows the port's row again; may be empty
};

// Writes the port's `image` (BuildSerialNumber's copy) with its texts in `column`
// (the image column, or the recovery column from the card recovery). True only
// when the image was written and verified and, where the chip needs it, the
// parameter block written, the device reset and found again. The manager gives
// imageOpcode and abortRun; the wait for the device also stops on the port's
// abortRequested. Sleeps go through the platform's clock. Runs on the worker that
// claimed the port, without the port lock; only the restart command and its pause
// hold the reconnect lock. The wait looks for the device once a round (a second);
// a port parked off a key another worker's port holds (see RescanDevice) looks
// again as soon as that key is free. A card-controller image longer than the space
// between the area's two copies (64 KiB) is refused with "Write Error" before
// anything is written.
bool WriteImage(DevicePort& port, PortManager& manager, int column, const ImageWriteSettings& settings);

} // namespace zelpro
