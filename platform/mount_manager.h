#pragma once
// The mount manager as the engine sees it: for a volume interface of the device
// tree its volume name ("\\?\Volume{...}\") and drive root ("E:\"), drive letters
// chosen and bound, drive roots turned into directories for file I/O, volumes
// opened by "\\.\E:" for raw I/O and labelled. The letters themselves live in a
// DriveLetterTable, which helper processes share; this class only ties the
// tree's volume interfaces to the table's volumes.
//
// A volume's name is MakeVolumeName of its disk's MBR signature, its offset and
// its disk's identity, which is the disk's interface path (without case). That
// path survives restarts and new device numbers, so a volume keeps its name when
// its device comes back under another key.

#include "platform/device_tree.h"
#include "platform/disk.h"
#include "platform/drive_letters.h"
#include "platform/volume.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zelpro::platform {

// Where the disk behind a port key ("\\.\PhysicalDrive3", "\\.\CDROM0") or a
// disk or CD-ROM interface path is, in the form the backend's DiskOpener takes
// (an image file, a block node). Empty when the text names no present disk or
// CD-ROM (a volume path included). Any thread.
using StorageLocator = std::function<QString(const QString& keyOrPath)>;

struct MountPoints {
    QString volumeName; // "\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\"
    QString driveRoot;  // "E:\"; empty when no letter is bound to the volume
};

// Every call may come from any thread of any process that shares the letter
// table; the table serialises the changes. The tree, the table and the openers
// must outlive the manager.
class MountManager {
public:
    // `openDisk` opens what `locate` gives.
    MountManager(DeviceTree& tree, DriveLetterTable& letters, DiskOpener openDisk, StorageLocator locate);

    // The volume name and drive root of the volume behind a volume interface path
    // (as DeviceTree::ListInterfaces(Volume) gives it). Nothing when the path
    // names no present volume or the letter table cannot be read.
    std::optional<MountPoints> QueryMountPoints(const QString& volumePath);

    // The first free letter ("C:\", else D-Z), or empty. A snapshot only: two
    // callers may get the same letter; BindFreeLetter chooses and binds in one step.
    QString FindFreeDriveLetter();

    // Binds the letter of `driveRoot` to the present volume of that name and
    // mounts its file system (DriveLetterTable::SetVolumeMountPoint). NotFound
    // when no present volume has the name; otherwise as the table says (Busy: the
    // letter is taken or the volume has one).
    StorageError SetVolumeMountPoint(const QString& driveRoot, const QString& volumeName);

    // Chooses the first free letter and binds it to the present volume of that
    // name under one lock, so two workers never get the same letter. driveRoot
    // := "E:\" on success. NotFound when no present volume has the name or no
    // letter is free; otherwise as SetVolumeMountPoint.
    StorageError BindFreeLetter(const QString& volumeName, QString& driveRoot);

    // "E:\dir\f.txt" -> the directory path of the file under the letter's mount
    // (DriveLetterTable::HostPath); empty for a path that is not on a letter.
    QString HostPath(const QString& windowsPath) const;

    // A volume by its device path "\\.\E:" for raw sector I/O with lock,
    // dismount and unlock (DriveLetterTable::OpenVolume). The manager must
    // outlive the handle.
    std::unique_ptr<Volume> OpenVolume(const QString& devicePath, StorageError* error);

    // Everything written through the drive root "E:\" is on the device when it
    // returns None, and the volume is mounted again
    // (DriveLetterTable::FlushAndRemount, with its errors).
    StorageError FlushVolume(const QString& driveRoot);

    // The label of the volume at "E:\" (volume_label.h SetVolumeLabel).
    StorageError SetVolumeLabel(const QString& driveRoot, const QString& label);

private:
    struct Storage {
        DeviceInterface interface;
        InterfaceClass interfaceClass = InterfaceClass::Disk;
        DiskDescriptor descriptor;
    };
    std::optional<Storage> StorageOf(const DeviceInterface& interface, InterfaceClass interfaceClass);
    std::optional<VolumeLocation> LocationOfVolume(const QString& volumeName);

    DeviceTree& tree_;
    DriveLetterTable& letters_;
    DiskOpener openDisk_;
    StorageLocator locate_;
};

} // namespace zelpro::platform
