#include "platform/sim/sim_platform.h"

#include "platform/sim/sim_config.h"
#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_mounts.h"

#include <QDir>

namespace zelpro::platform::sim {
namespace {

const QString kRegistryFileName = QStringLiteral("registry");

StorageLocator ImagesOf(SimHost& host)
{
    return [&host](const QString& keyOrPath) { return host.ImagePathOf(keyOrPath); };
}

// The programs beside the running executable, acting on this run folder's devices.
CommandHostSetup CommandSetup(const QString& runFolder)
{
    CommandHostSetup setup;
    setup.backend = CommandBackend::SimulatedHost;
    setup.stateFolder = runFolder;
    return setup;
}

} // namespace

SimPlatform::SimPlatform(std::unique_ptr<SimHost> host, Clock& clock)
    : letters_(std::make_unique<DriveLetterTable>(host->RunFolder(), std::make_shared<LoopFuseMounter>(),
                                                  SimDiskOpener())),
      host_(std::move(host)),
      registry_(QDir(host_->RunFolder()).filePath(kRegistryFileName)),
      mounts_(*host_, *letters_, SimDiskOpener(), ImagesOf(*host_)),
      commandHost_(CommandSetup(host_->RunFolder())),
      view_{.clock = clock,
            .devices = *host_,
            .passThrough = *host_,
            // The layout hook releases by image path, the form the letter table keeps.
            .openDisk = OpenStorageByKey(ImagesOf(*host_), ReleasingVolumesOnLayoutChange(SimDiskOpener(), *letters_)),
            .mounts = mounts_,
            .registry = registry_,
            .commandHost = &commandHost_}
{
    // Letters a host killed on this run folder left bound: the host has taken
    // their mounts off, and what they named is gone.
    letters_->ReleaseAll();
    host_->SetVolumeReleaser([letters = letters_.get()](const QString& imagePath) {
        return letters->ReleaseVolumesOfDisk(imagePath) == StorageError::None;
    });
}

SimPlatform::~SimPlatform()
{
    host_->SetVolumeReleaser({});
    letters_->ReleaseAll();
}

std::unique_ptr<SimPlatform> MakeSimPlatform(const SimFarmSpec& farm, const QString& runFolder, Clock& clock,
                                             QString* error)
{
    std::unique_ptr<SimHost> host = SimHost::Create(farm, runFolder, clock, error);
    if (!host)
        return nullptr;
    return std::unique_ptr<SimPlatform>(new SimPlatform(std::move(host), clock));
}

std::unique_ptr<SimPlatform> MakeSimPlatform(const QString& farmFile, const QString& runFolder, Clock& clock,
                                             QString* error)
{
    const std::optional<SimFarmSpec> farm = LoadSimFarmFile(farmFile, error);
    return farm ? MakeSimPlatform(*farm, runFolder, clock, error) : nullptr;
}

} // namespace zelpro::platform::sim
