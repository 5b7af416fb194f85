/*
 * Scales both sizes to double, so the ten-per-cent bounds keep their fractions instead of being
 * truncated.
 */
#include "engine/device/capacity.h"

namespace zelpro {

bool IsCapacityInRange(const DevicePort& port, uint64_t size)
{
    const double bytes = double(port.diskBytes);
    const double nominal = double(size);
    return 0.9 * nominal < bytes && bytes < 1.1 * nominal;
}

} // namespace zelpro
