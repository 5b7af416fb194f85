/*
 * Hands the port's ISO write to the device channel.
 */
#include "engine/steps/iso_write.h"

namespace zelpro {

bool WriteIsoStep(DevicePort& port, const QString& isoPath, ChipFamilyTag imageFamily)
{
    return port.channel.WriteIsoImage(isoPath, imageFamily);
}

} // namespace zelpro
