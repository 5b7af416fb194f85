#pragma once
// Small simulated farms for the engine's tests: chips on the ports of one root hub.

#include "platform/sim/sim_farm.h"

#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

namespace zelpro::testing_support {

// A chip on port `port` of the hub "root", its USB serial made from its name;
// a card controller gets a card in slot 0.
inline platform::sim::SimDeviceSpec RootHubChip(const QString& name, int port, platform::sim::SimChipModel model,
                                                uint64_t diskBytes)
{
    using platform::sim::SimChipModel;
    platform::sim::SimDeviceSpec device;
    device.name = name;
    device.hub = QStringLiteral("root");
    device.port = port;
    device.serial = name.toUpper() + QStringLiteral("01");
    device.model = model;
    device.chipId = model == SimChipModel::KV2301 ? 0x2301 : 0x2208;
    device.diskBytes = diskBytes;
    if (model == SimChipModel::KV2301)
        device.cardSlots[0] = platform::sim::SimCardSlot{2, 0, 0x20000, 512};
    return device;
}

// One root hub with eight ports, and the devices.
inline platform::sim::SimFarmSpec RootHubFarm(std::vector<platform::sim::SimDeviceSpec> devices)
{
    platform::sim::SimFarmSpec farm;
    farm.hubs.push_back({QStringLiteral("root"), {}, 0, 8});
    farm.devices = std::move(devices);
    return farm;
}

} // namespace zelpro::testing_support
