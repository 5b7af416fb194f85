/*
 * Builds a port whose channel polls the port's own abort flag with the run and closing flags, and
 * opens only while the port's device node is present.
 */
#include "engine/device/device_port.h"

namespace zelpro {

DevicePort::DevicePort(platform::Platform& platform, const QString& portKey, ProgressSink* progress,
                       const std::atomic<bool>* runAbort, const std::atomic<bool>* closing)
    : channel(platform.passThrough, platform.clock, portKey, progress, AbortFlags{runAbort, &abortRequested, closing})
{
    channel.OpenOnlyWhilePresent(platform.devices, devInst);
}

} // namespace zelpro
