#pragma once
// Mounts for the simulation: the kernel here has no FAT driver, so a volume is
// reached through a loop device over its disk image at the partition's offset
// (`losetup -f --show -o OFFSET --sizelimit LEN`) and mounted with FUSE
// (`fusefat -o rw+,big_writes` for FAT, `ntfs-3g` for NTFS). A loop device accepts a block
// node as backing too, so the same mounter serves a real disk.
// Needs root (loop devices, mounting). Everything taken is released again: on
// unmount, on every failure path, and by the LoopDevice destructor.

#include "platform/drive_letters.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <string>

namespace zelpro::platform::sim {

// The programs run, and how long a detach waits; tests may put stand-ins in their place.
struct MountTools {
    std::string losetup = "losetup";
    std::string fusefat = "fusefat";
    std::string ntfs3g = "ntfs-3g";
    std::string ntfslabel = "ntfslabel";
    // How long a detached loop device may stay open while its FUSE daemon ends.
    std::chrono::milliseconds releaseLimit = std::chrono::seconds(30);
};

// `losetup -f` takes the first free loop device; two started at once may pick the
// same one, and the one that loses waits 200 ms before it looks again. So every
// attach takes its turn on an flock of this file (loop devices belong to the
// machine, not to one run folder); without the file it goes ahead as it is.
inline constexpr char kLoopAttachTurnLock[] = "/run/lock/zelpro-loop-attach.lock";

// One loop device attached over a byte range of a file or block node. Detached
// (waiting until the kernel has let go of it) when the object ends, unless
// Release() handed it on. Any thread may attach; one thread owns an object.
class LoopDevice {
public:
    LoopDevice() = default;
    LoopDevice(LoopDevice&& other) noexcept;
    LoopDevice& operator=(LoopDevice&& other) noexcept;
    ~LoopDevice();

    // Attaches a free loop device. Attaches of every process on the machine take
    // turns on an flock of kLoopAttachTurnLock. IoError when losetup fails or
    // answers anything but a loop node (a device it attached all the same is
    // detached again); NotFound when the backing path does not exist.
    static StorageError Attach(const MountTools& tools, const QString& backingPath, uint64_t offset,
                               uint64_t length, LoopDevice& device);

    const QString& Node() const { return node_; }
    // Gives up ownership: the device stays attached. Returns its node.
    QString Release();

private:
    MountTools tools_;
    QString node_;
    QString backingPath_; // canonical, as the kernel reports it
    uint64_t offset_ = 0;
};

// Detaches `node` when it is still attached to backingPath at offset (a node
// that has been detached and reused by someone else is left alone) and waits
// until the kernel has released it, so that all data written through it is in
// the backing file (a backing block node is flushed to its medium). The kernel
// detaches it when its last user closes it, after writing back what the device
// holds. `detachOnly`: do not wait (a mount still holds it open). IoError when
// it cannot be marked for detaching, is still attached after
// tools.releaseLimit, or its backing block node cannot be flushed.
StorageError DetachLoopDevice(const MountTools& tools, const QString& node, const QString& backingPath,
                              uint64_t offset, bool detachOnly = false);

enum class MountState { NotMounted, Mounted, Dead /* a FUSE mount whose daemon died */ };

// What is mounted at `directory`: nothing (nor anything there at all), a live
// mount, or a dead one.
MountState StateOfMount(const QString& directory);

// True when `directory` is a mount point, or a FUSE mount whose daemon died.
bool IsMountPoint(const QString& directory);

// Takes off what a host that was killed left in its run folder, for the next host
// on it: every mount under `runFolder` (its volumes' FUSE mounts, whose daemons
// end with them; a mount still in use is detached), then every loop device whose
// backing file lies under it (the dead host's served disks), waiting until the
// kernel has let go of each. `servedDisks` (the served disks' mount point) is left
// to the disk server; while a live server serves it, another host runs on the
// folder and nothing is touched. Returns what could not be released, one line each.
QStringList ReleaseLeftBehind(const QString& runFolder, const QString& servedDisks, const MountTools& tools = {});

class LoopFuseMounter final : public VolumeMounter {
public:
    explicit LoopFuseMounter(MountTools tools = {});

    // fusefat runs single-threaded (-s); both daemons detach once the mount is up.
    StorageError Mount(const VolumeLocation& location, FileSystemKind kind, const QString& directory,
                       MountRecord& record) override;
    StorageError Unmount(const VolumeLocation& location, const MountRecord& record, const QString& directory,
                         bool detachIfBusy) override;
    // Runs ntfslabel on a loop device of the volume. A label that begins with '-'
    // is refused (InvalidArgument): ntfslabel would read it as an option.
    StorageError SetNtfsLabel(const VolumeLocation& location, const QString& label) override;

private:
    MountTools tools_;
};

} // namespace zelpro::platform::sim
