#pragma once
// Drive letters: a table of our own in the run folder that binds letters A-Z to
// volumes, shared by every process that works on the run folder (the program and
// the partition and format helpers it starts). Binding a letter mounts the
// volume's file system on <runFolder>/drives/<letter>, which is then the drive
// root "E:\" of the Windows-form paths the engine uses (HostPath maps them).
//
// Files in <runFolder>/drives: "letters" (the table, one binding a line),
// "letters.lock" (flock: one read or change of the table at a time across
// processes), "<L>.change" (flock: one mount, unmount or binding change of letter L
// at a time; taken before "letters.lock", so that mounting one letter never holds
// up the others), "<L>.lock" (the volume lock of letter L, held by a locking Volume
// handle) and "<L>" (the mount directory, present exactly while the volume is
// mounted).

#include "platform/disk.h"
#include "platform/volume.h"

#include <QChar>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zelpro::platform {

// What a mounter needs to undo a mount; stored in the letter table so that any
// process can unmount.
struct MountRecord {
    QString blockNode; // the loop or block node the file system runs on; may be empty

    bool operator==(const MountRecord&) const = default;
};

// Puts a volume's file system on a directory and takes it off again.
// Implementations: sim/sim_mounts.h (loop device + FUSE). Any thread; the letter
// table serialises calls for one letter.
class VolumeMounter {
public:
    virtual ~VolumeMounter() = default;

    // Mounts the file system at `directory` (exists, empty). On failure
    // (MountFailed, IoError) nothing stays attached or mounted.
    virtual StorageError Mount(const VolumeLocation& location, FileSystemKind kind, const QString& directory,
                               MountRecord& record) = 0;

    // Unmounts `directory` and releases what Mount took, returning once the data
    // has reached the disk. Busy, with the mount intact, when files are open on
    // it, unless `detachIfBusy`: then the mount is detached at once and its
    // resources go when the last file closes. A mount that already died is
    // cleaned up; None. IoError when the file system could not be taken off or
    // `record.blockNode` could not be released: the table keeps the record and
    // calls again later (with nothing mounted at `directory` any more, only the
    // release is left to do).
    virtual StorageError Unmount(const VolumeLocation& location, const MountRecord& record,
                                 const QString& directory, bool detachIfBusy) = 0;

    // Writes the label of an NTFS volume that is not mounted. InvalidArgument for
    // a label the tool cannot take; IoError when the tool fails.
    virtual StorageError SetNtfsLabel(const VolumeLocation& location, const QString& label) = 0;
};

struct LetterBinding {
    QChar letter;
    QString volumeName;
    VolumeLocation location;
    bool mounted = false; // the file system is mounted at the letter's directory
    // What the mount took; kept without `mounted` while an unmount could not
    // release it all, until a later release (or the next mount) does.
    MountRecord mount;
    // Which appearance of the disk at location.diskPath the letter was bound on
    // (a node name is given to the next disk once one leaves); empty where the
    // backend cannot tell them apart.
    QString diskInstance;

    bool operator==(const LetterBinding&) const = default;
};

// Names the disk that is at a disk path now, one appearance of it: a disk that
// leaves and the one that gets its node name next have different texts. Empty
// where that cannot be told (no such disk, or a system that does not say).
using DiskInstanceReader = std::function<QString(const QString& diskPath)>;

// Any thread of any process may call every operation at the same time as the
// others: each change of a letter runs under the letter's change lock, and reads
// and replaces the table file (atomically) under a mutex and an flock on
// letters.lock, which is not held while mounting or unmounting. A letter being
// bound is in the table, without a mount, until its mount is made. A table file
// that does not parse is never rewritten: every call then fails with Corrupt.
class DriveLetterTable {
public:
    // `mounter` and `openDisk` are shared with the Volume handles this table opens.
    // `readInstance` (may be empty) records in each binding which disk it was
    // made on; a letter is then not mounted again on a disk it names otherwise.
    DriveLetterTable(QString runFolder, std::shared_ptr<VolumeMounter> mounter, DiskOpener openDisk,
                     DiskInstanceReader readInstance = {});

    // The first letter no volume is bound to and no other process holds (a
    // volume lock taken on it, or anything in its mount directory): "C:\" when C
    // is free, else D-Z; A and B are never chosen. Empty when all are taken or the
    // table cannot be read. Only a snapshot: use BindFreeLetter to choose and bind
    // in one step.
    QString FindFreeDriveLetter();

    // Binds the letter of `driveRoot` ("E:\", any of A-Z) to the volume and mounts
    // the volume's file system when one is recognised (a volume without one is
    // bound without a mount, like a new partition before its format).
    // InvalidArgument for a malformed root, name or location; Busy when the letter
    // is taken or the volume already has a letter; NotFound when the location no
    // longer holds the partition; MountFailed when mounting fails. On any failure
    // nothing is bound and no drive root exists.
    StorageError SetVolumeMountPoint(const QString& driveRoot, const QString& volumeName,
                                     const VolumeLocation& location);

    // Chooses the first free letter (as FindFreeDriveLetter, so a letter another
    // process holds is passed over) and binds it, under one lock, so two callers
    // never get the same letter. driveRoot := "E:\" on
    // success. NotFound when no letter is free; otherwise as SetVolumeMountPoint.
    StorageError BindFreeLetter(const QString& volumeName, const VolumeLocation& location, QString& driveRoot);

    // Unmounts and unbinds. NotFound when the letter is not bound; Busy (still
    // bound and mounted) when files are open or a Volume handle holds its lock.
    // When the mount or its device cannot be released (IoError) the letter stays
    // bound with what is left, so that a later release can finish the job; the
    // same holds for every call below that releases letters.
    StorageError RemoveDriveLetter(const QString& driveRoot);

    // Unbinds every letter whose volume is on the disk (eject, a new partition
    // table, a device that left). Busy when one of them is in use; the others
    // are released all the same.
    StorageError ReleaseVolumesOfDisk(const QString& diskPath);

    // The same for a disk that has left: nothing on it can reach the disk any
    // more, so a mount still in use is detached at once and goes with its last
    // open file, and no letter stays bound to it. Only the letters bound on that
    // appearance of the disk (`diskInstance`, as the reader gave it) go: a disk
    // that has got the node name since keeps its own. Where either instance is
    // empty the disk path alone decides.
    StorageError ReleaseVolumesOfGoneDisk(const QString& diskPath, const QString& diskInstance);

    // Unbinds every letter, detaching mounts that are still in use. For the owner
    // of the run folder when it shuts down.
    StorageError ReleaseAll();

    // The current bindings in letter order.
    StorageError Bindings(std::vector<LetterBinding>& bindings);

    // "E:\" of the volume, or empty when it has no letter.
    QString DriveRootOfVolume(const QString& volumeName);

    // Puts everything written through the letter onto the disk and mounts the
    // file system again: unmounting writes back what the file system driver and
    // the loop device hold, then the disk is flushed (its cache written to the
    // medium), so that the device holds it and what is read next comes from the
    // disk rather than from a cache. NotFound when the letter is not bound or not
    // mounted; Busy when files are open on it or its volume is locked;
    // MountFailed (no drive root left) when mounting again fails; the unmount's
    // error (IoError) when the old mount cannot be released; the disk's error when
    // it cannot be opened or flushed (the volume is mounted again all the same).
    StorageError FlushAndRemount(const QString& driveRoot);

    // Opens a volume for raw I/O by its device path "\\.\E:". InvalidArgument for
    // another form; NotFound when the letter is not bound or its partition is gone
    // from the disk; otherwise the disk's open error. The table must outlive the
    // handle (closing it unlocks through the table).
    std::unique_ptr<Volume> OpenVolume(const QString& devicePath, StorageError* error);

    // The directory that stands for a letter's drive root.
    QString MountDirectory(QChar letter) const;

    // Maps a Windows-form path on a drive letter ("E:\dir\file.txt", "E:/x") onto
    // the letter's directory. Empty for a path that is not on a letter, has a ".."
    // part or holds characters a file name cannot. Does not read the table.
    QString HostPath(const QString& windowsPath) const;

    VolumeMounter& Mounter() { return *mounter_; }

private:
    friend class Volume;
    class FileLock;
    class LockedTable;

    template <typename Change>
    StorageError WithBinding(QChar letter, Change&& change);

    // Volume handle support: the letter's lock file and the mount it guards.
    StorageError LockVolumeOfLetter(QChar letter, const QString& volumeName, int& lockFd);
    StorageError UnlockVolumeOfLetter(QChar letter, const QString& volumeName, int& lockFd);

    // The letter's change lock; `wait` false gives up at once when someone holds
    // it (never wait for it under the table lock). Not held when the file cannot
    // be opened.
    FileLock LockLetterChanges(QChar letter, bool wait) const;
    // A binding in three steps: checked and reserved (in the table without a
    // mount) under the table lock with the letter's change lock taken, then
    // mounted under the change lock alone, then recorded, or taken out again when
    // the mount failed.
    StorageError CheckNewBinding(LockedTable& table, const QString& volumeName, const VolumeLocation& location);
    StorageError Reserve(LockedTable& table, const LetterBinding& binding);
    StorageError CompleteBinding(LetterBinding binding);
    // The letter of `driveRoot` under its change lock (`change`) and its binding.
    // InvalidArgument for a malformed root; IoError when the lock cannot be taken;
    // NotFound when the letter is not bound (or not mounted, with mustBeMounted);
    // Busy when its volume lock is held elsewhere.
    StorageError TakeLetterForChange(const QString& driveRoot, bool mustBeMounted, FileLock& change,
                                     LetterBinding& binding);
    // Replaces the letter's binding of the same volume in the table; NotFound when there is none.
    StorageError UpdateBinding(const LetterBinding& binding);
    // Unmounts and unbinds the letters whose bindings `select` picks, under their
    // change locks. Without `detachIfBusy`, a volume in use or locked elsewhere
    // stays bound and mounted, and the result is Busy. The first error is given.
    StorageError ReleaseLetters(const std::function<bool(const LetterBinding&)>& select, bool detachIfBusy);
    StorageError MountBinding(LetterBinding& binding);
    StorageError UnmountBinding(LetterBinding& binding, bool detachIfBusy);
    QString InstanceOf(const QString& diskPath) const;
    bool LetterLockedElsewhere(QChar letter) const;
    bool LetterTakenElsewhere(QChar letter) const;
    QChar FirstUsableLetter(const std::vector<LetterBinding>& bindings) const;
    StorageError CheckLocation(const VolumeLocation& location, FileSystemKind* kind) const;
    // Writes what the disk's cache holds to the medium.
    StorageError FlushDisk(const QString& diskPath) const;

    QString DrivesFolder() const;
    QString TablePath() const;
    QString LetterLockPath(QChar letter) const;
    QString LetterChangePath(QChar letter) const;

    QString runFolder_;
    std::shared_ptr<VolumeMounter> mounter_;
    DiskOpener openDisk_;
    DiskInstanceReader readInstance_;
    std::mutex mutex_;
};

// An opener whose disks release the letters of their volumes
// (DriveLetterTable::ReleaseVolumesOfDisk) before a new partition table is
// written; a volume with files open makes the write fail with Busy. For the
// disks the engine partitions. `letters` must outlive the opener and its disks.
DiskOpener ReleasingVolumesOnLayoutChange(DiskOpener open, DriveLetterTable& letters);

// Drive letter of a root or device path: 'E' for "E:\", "E:", "e:\" and "\\.\E:";
// a null QChar for anything else.
QChar DriveLetterOfRoot(const QString& driveRoot);
QChar DriveLetterOfDevicePath(const QString& devicePath);

} // namespace zelpro::platform
