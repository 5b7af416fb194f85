#pragma once
// Whether a port's capacity is within ten per cent of a nominal size: the list
// colours the capacity cell by it, and the image write checks sizes with it.

#include "engine/device/device_port.h"

#include <cstdint>

namespace zelpro {

inline constexpr uint64_t kGiB = uint64_t(1) << 30;

// True when 0.9 x size < diskBytes < 1.1 x size (both bounds strict, in double precision).
bool IsCapacityInRange(const DevicePort& port, uint64_t size);

} // namespace zelpro
