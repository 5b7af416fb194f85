#pragma once
// The simulated host's disks served as files of a small FUSE file system of its
// own, so that the paths to a disk other than the chip's block commands (disk
// handles, the partition and format commands in other processes, the loop device
// under a mounted volume) meet the disk's faults as the chip's commands do: each
// file is as large as its disk reports, and every read and write of it goes
// through the disk's DiskFaultMap (disk_faults.h) to the stored image.
//
//   <mount point>/<name>.img           the disk
//   <mount point>/<name>.img.readonly  there while the stored image's read-only marker
//                                      (sim_disks.h) is; creating or removing it creates
//                                      or removes that marker
//
// The files are opened for direct I/O: the kernel caches none of their data, so
// what the chip writes to the stored image is read through the files at once, and
// the other way round. Mounting needs /dev/fuse and root (or fusermount3).

#include "platform/sim/disk_faults.h"

#include <QString>

#include <memory>
#include <vector>

namespace zelpro::platform::sim {

struct ServedDisk {
    QString name;       // the file is "<name>.img"
    QString storedPath; // the stored image, opened read-write by the server
    DiskFaultMap faults;
};

class DiskServer {
public:
    // Creates the mount point when missing, takes off a mount of this kind whose
    // server died, mounts and starts serving on threads of its own. Nothing, with
    // `error` (may be null) set, when a stored image cannot be opened, the mount
    // point is already served by a live server, or the mount fails.
    static std::unique_ptr<DiskServer> Start(const QString& mountPoint, const std::vector<ServedDisk>& disks,
                                             QString* error);

    // Unmounts and stops serving. A file still open on it (a loop device left
    // attached, a handle not closed) keeps it served, off the mount point, until
    // the last one is closed; then the server ends on its own.
    ~DiskServer();
    DiskServer(const DiskServer&) = delete;
    DiskServer& operator=(const DiskServer&) = delete;

    // True while a live server serves mountPoint, in any process; false when nothing
    // is mounted there or the server of the mount has died.
    static bool IsServed(const QString& mountPoint);

    const QString& MountPoint() const { return mountPoint_; }
    // The served file of a disk by its name ("<mount point>/<name>.img").
    QString PathOf(const QString& name) const;

    struct State;

private:
    DiskServer(QString mountPoint, std::shared_ptr<State> state);

    QString mountPoint_;
    std::shared_ptr<State> state_;
};

} // namespace zelpro::platform::sim
