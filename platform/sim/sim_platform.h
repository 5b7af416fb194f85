#pragma once
// The platform on a simulated host: the host of emulated devices, the letter
// table of its run folder with volumes mounted through loop devices and FUSE,
// the registry store in the run folder and the command host acting on the run
// folder's devices, seen through one Platform.
//
//   <run folder>/drives/    the letter table and the mount directories
//   <run folder>/registry   the registry values
//
// A device that leaves the bus releases its volumes' letters and mounts first;
// destroying the platform releases every letter, so no loop device or mount
// outlives it. Mounting needs root; without it only unformatted volumes bind.

#include "platform/clock.h"
#include "platform/command_host.h"
#include "platform/drive_letters.h"
#include "platform/mount_manager.h"
#include "platform/platform.h"
#include "platform/registry_store.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_farm.h"

#include <QString>

#include <memory>

namespace zelpro::platform::sim {

class SimPlatform {
public:
    // Every ScsiDevice and Volume handle must be released first.
    ~SimPlatform();
    SimPlatform(const SimPlatform&) = delete;
    SimPlatform& operator=(const SimPlatform&) = delete;

    Platform& View() { return view_; }
    SimHost& Host() { return *host_; }
    DriveLetterTable& Letters() { return *letters_; }

private:
    friend std::unique_ptr<SimPlatform> MakeSimPlatform(const SimFarmSpec&, const QString&, Clock&, QString*);
    SimPlatform(std::unique_ptr<SimHost> host, Clock& clock);

    // The table goes last: the host calls into it until it is gone.
    std::unique_ptr<DriveLetterTable> letters_;
    std::unique_ptr<SimHost> host_;
    FileRegistryStore registry_;
    MountManager mounts_;
    CommandHost commandHost_;
    Platform view_;
};

// Builds the host (SimHost::Create) on the run folder and the rest around it.
// Nothing, with `error` (may be null) set, when the farm is refused or the run
// folder cannot be set up.
std::unique_ptr<SimPlatform> MakeSimPlatform(const SimFarmSpec& farm, const QString& runFolder, Clock& clock,
                                             QString* error);

// The same from a farm description file (sim_config.h).
std::unique_ptr<SimPlatform> MakeSimPlatform(const QString& farmFile, const QString& runFolder, Clock& clock,
                                             QString* error);

} // namespace zelpro::platform::sim
