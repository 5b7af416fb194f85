/*
 * Checks a device's firmware id and version word against the configured list of supported
 * firmware.
 */
#include "util/settings.h"

namespace zelpro {

bool MatchesAppIdTable(uint32_t version, uint32_t fwId, const std::vector<FwVersionEntry>& fwVersions)
{
    for (const FwVersionEntry& entry : fwVersions)
        if (int64_t(entry.FwID) == int64_t(fwId & 0xFFFF) && int64_t(entry.Major) == int64_t(version >> 24))
            return true;
    return false;
}

} // namespace zelpro
