#pragma once
// The partition and format commands for a simulated farm in a test: this build's
// zelpro-diskpart and zelpro-format (ZELPRO_COMMANDS_DIR, defined by the test's
// target) acting on the host's run folder, with the scripts in scriptFolder.

#include "platform/command_host.h"
#include "platform/sim/sim_platform.h"

#include <QString>

#include <memory>

namespace zelpro::testing_support {

// The platform uses the returned host until it is given another; keep it alive as long.
inline std::unique_ptr<platform::CommandHost> AttachSimCommandHost(platform::sim::SimPlatform& sim,
                                                                   const QString& scriptFolder)
{
    platform::CommandHostSetup setup;
    setup.backend = platform::CommandBackend::SimulatedHost;
    setup.stateFolder = sim.Host().RunFolder();
    setup.programFolder = QStringLiteral(ZELPRO_COMMANDS_DIR);
    setup.scriptFolder = scriptFolder;
    auto host = std::make_unique<platform::CommandHost>(setup);
    sim.View().commandHost = host.get();
    return host;
}

} // namespace zelpro::testing_support
