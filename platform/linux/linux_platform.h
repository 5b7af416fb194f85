#pragma once
// The platform on real hardware: the sysfs device tree, SG_IO pass-through on the
// nodes the tree hands out, block devices opened by port key, and a letter table
// in a state folder whose volumes are mounted through a loop device over the
// disk at the partition's offset and FUSE (sim_mounts.h: the loop device takes a
// block node as backing as well as a file).
//
// An eject first releases the letters of the device's volumes (a volume in use
// refuses it): the tree's own check sees no FUSE mount over a loop device. A disk
// or CD-ROM that leaves any other way (pulled, restarted) loses its letters as
// soon as udev reports it gone, mounts in use detached: the udev monitor runs
// from the start. Each letter notes which disk it was bound on (device number
// and disk sequence number), so a late removal never takes the letter of the
// disk that has the node name by then. Destroying the platform releases every letter. Opening disks, SG_IO with
// vendor commands, loop devices and mounts need root.

#include "platform/command_host.h"
#include "platform/drive_letters.h"
#include "platform/linux/scsi_node_table.h"
#include "platform/linux/sg_pass_through.h"
#include "platform/linux/sysfs_device_tree.h"
#include "platform/mount_manager.h"
#include "platform/platform.h"
#include "platform/registry_store.h"

#include <QString>

#include <memory>

namespace zelpro::platform::linux_os {

// $XDG_RUNTIME_DIR/zelpro when that variable holds an absolute path, else /run/zelpro.
QString DefaultStateFolder();

struct LinuxPlatformSetup {
    QString sysRoot = QStringLiteral("/sys");
    QString devRoot = QStringLiteral("/dev");
    QString mountInfoPath = QStringLiteral("/proc/self/mountinfo");
    QString stateFolder;  // the letter table goes in <stateFolder>/drives; empty: DefaultStateFolder()
    QString registryPath; // empty: DefaultRegistryStorePath()
    MonitorStarter startMonitor; // empty: udev's
};

// The /dev node of the disk or CD-ROM behind a port key that the tree has handed
// out, or behind a disk or CD-ROM interface path of the tree: the block device
// under <sysRoot>/block that the tree numbers so. Empty for anything else.
QString BlockNodeOf(const QString& keyOrPath, DeviceTree& tree, const ScsiNodeTable& nodes, const QString& sysRoot,
                    const QString& devRoot);

class LinuxPlatform {
public:
    explicit LinuxPlatform(const LinuxPlatformSetup& setup);
    // Every ScsiDevice and Volume handle must be released first.
    ~LinuxPlatform();
    LinuxPlatform(const LinuxPlatform&) = delete;
    LinuxPlatform& operator=(const LinuxPlatform&) = delete;

    Platform& View() { return view_; }
    DriveLetterTable& Letters() { return letters_; }

private:
    class EjectReleasingTree;

    const LinuxPlatformSetup setup_;
    std::shared_ptr<ScsiNodeTable> nodes_;
    SysfsDeviceTree sysfs_;
    LinuxScsiPassThrough passThrough_;
    DriveLetterTable letters_;
    StorageLocator locate_;
    std::unique_ptr<EjectReleasingTree> tree_;
    FileRegistryStore registry_;
    MountManager mounts_;
    CommandHost commandHost_;
    Platform view_;
};

std::unique_ptr<LinuxPlatform> MakeLinuxPlatform(const LinuxPlatformSetup& setup = {});

// Empty when this process may work on the real devices (it runs as root); else
// why not, for the operator: that root is needed, and the first access of the
// devices' SCSI nodes (<devRoot>/sg*) or the loop devices that failed.
QString RootAccessProblem(const LinuxPlatformSetup& setup = {});

} // namespace zelpro::platform::linux_os
