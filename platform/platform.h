#pragma once
// Everything the engine asks of the operating system, in one place: each member
// is one facility with its contract at its own declaration. A backend's factory
// (sim/sim_platform.h, linux/linux_platform.h) owns the objects and hands out
// this view; the view must not outlive its owner.

#include "platform/clock.h"
#include "platform/device_tree.h"
#include "platform/disk.h"
#include "platform/mount_manager.h"
#include "platform/registry_store.h"
#include "platform/scsi_pass_through.h"

namespace zelpro::platform {

class CommandHost; // platform/command_host.h

// A DiskOpener by port key ("\\.\PhysicalDrive3", "\\.\CDROM0") or disk or
// CD-ROM interface path, as the partition step and IsDiskReady open a disk:
// `locate` finds the disk, `openDisk` opens it. NotFound when `locate` finds
// nothing; otherwise the errors of `openDisk`.
DiskOpener OpenStorageByKey(StorageLocator locate, DiskOpener openDisk);

struct Platform {
    Clock& clock;
    DeviceTree& devices;
    ScsiPassThrough& passThrough;
    // Disks by port key or interface path (OpenStorageByKey). Before a new MBR or
    // partition table is written, the letters of the disk's volumes are released
    // (ReleasingVolumesOnLayoutChange); files open on one make the write fail with Busy.
    DiskOpener openDisk;
    MountManager& mounts;
    RegistryStore& registry;
    // Maps the partition and format command lines onto this project's programs;
    // null when the factory has none to offer.
    CommandHost* commandHost = nullptr;
};

} // namespace zelpro::platform
