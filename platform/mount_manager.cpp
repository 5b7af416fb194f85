/*
 * Ties the device tree's disk, CD-ROM and volume interfaces to the drive letter table. StorageOf
 * turns a disk or CD-ROM interface into a DiskDescriptor from the tree's device number and bus and
 * the locator's disk path. QueryMountPoints and LocationOfVolume pass such descriptors to
 * ListVolumes, which reads the volumes through openDisk_. The letter operations first find a
 * volume's location by its name and then hand it to the table; the remaining calls go straight to
 * the table.
 */
#include "platform/mount_manager.h"

#include "platform/volume_label.h"

#include <algorithm>

namespace zelpro::platform {
namespace {

using namespace device_ids;

// Disks are listed before CD-ROMs, so if a disk and a CD-ROM held volumes of the same name,
// LocationOfVolume would take the one on the disk.
constexpr InterfaceClass kStorageClasses[] = {InterfaceClass::Disk, InterfaceClass::CdRom};

// The interface path the device tree gives the volume at `offset` of a disk or CD-ROM.
QString VolumeInterfacePath(const QString& storagePath, uint64_t offset)
{
    // Normalised in the same way as the wanted path in QueryMountPoints, so the two can be
    // compared as plain strings.
    return NormalizeDevicePath(
        InterfacePathFromInstanceId(VolumeInstanceId(storagePath, offset), InterfaceClass::Volume));
}

} // namespace

MountManager::MountManager(DeviceTree& tree, DriveLetterTable& letters, DiskOpener openDisk, StorageLocator locate)
    : tree_(tree), letters_(letters), openDisk_(std::move(openDisk)), locate_(std::move(locate))
{
}

std::optional<MountManager::Storage> MountManager::StorageOf(const DeviceInterface& interface,
                                                             InterfaceClass interfaceClass)
{
    const std::optional<uint32_t> number = tree_.GetDeviceNumber(interface.path);
    const std::optional<StorageBus> bus = tree_.GetStorageBus(interface.path);
    const QString diskPath = locate_(interface.path);
    // A missing number, bus or disk path makes the interface count as gone.
    if (!number || !bus || diskPath.isEmpty())
        return std::nullopt; // it left meanwhile
    Storage storage;
    storage.interface = interface;
    storage.interfaceClass = interfaceClass;
    storage.descriptor.diskPath = diskPath;
    storage.descriptor.deviceNumber = *number;
    storage.descriptor.bus = *bus;
    storage.descriptor.isCdrom = interfaceClass == InterfaceClass::CdRom;
    storage.descriptor.diskId = NormalizeDevicePath(interface.path);
    return storage;
}

std::optional<MountPoints> MountManager::QueryMountPoints(const QString& volumePath)
{
    const QString wanted = NormalizeDevicePath(volumePath);
    if (!wanted.endsWith(InterfaceClassGuid(InterfaceClass::Volume)))
        return std::nullopt;
    const std::optional<uint32_t> number = tree_.GetDeviceNumber(volumePath);
    if (!number)
        return std::nullopt;
    // The tree names a volume after its disk or CD-ROM: "cdrom" in the path tells which.
    const InterfaceClass storageClass =
        wanted.contains(QStringLiteral("cdrom")) ? InterfaceClass::CdRom : InterfaceClass::Disk;
    const std::optional<std::vector<DeviceInterface>> candidates = tree_.ListInterfaces(storageClass);
    if (!candidates)
        return std::nullopt;
    // The volume belongs to the disk or CD-ROM whose device number equals its own; the first such
    // candidate is taken.
    const auto found = std::find_if(candidates->begin(), candidates->end(), [&](const DeviceInterface& candidate) {
        return tree_.GetDeviceNumber(candidate.path) == number;
    });
    const std::optional<Storage> storage =
        found == candidates->end() ? std::nullopt : StorageOf(*found, storageClass);
    std::vector<LetterBinding> bindings;
    // The current bindings are read so that ListVolumes can fill in each volume's drive root.
    if (!storage || letters_.Bindings(bindings) != StorageError::None)
        return std::nullopt;
    const DiskDescriptor disks[] = {storage->descriptor};
    for (const VolumeInfo& volume : ListVolumes(disks, openDisk_, bindings)) {
        // Only this storage's volumes are listed; each one's interface path is rebuilt from its
        // offset, and the one equal to the requested path is the answer.
        if (VolumeInterfacePath(storage->interface.path, volume.location.offset) == wanted)
            return MountPoints{volume.volumeName, volume.driveRoot};
    }
    return std::nullopt;
}

std::optional<VolumeLocation> MountManager::LocationOfVolume(const QString& volumeName)
{
    std::vector<DiskDescriptor> disks;
    for (const InterfaceClass storageClass : kStorageClasses) {
        // A class whose interfaces cannot be listed counts as having none, and storage that left
        // during the scan is skipped.
        for (const DeviceInterface& interface : tree_.ListInterfaces(storageClass).value_or(std::vector<DeviceInterface>{})) {
            if (const std::optional<Storage> storage = StorageOf(interface, storageClass))
                disks.push_back(storage->descriptor);
        }
    }
    // No bindings are passed because only the location is wanted; the first volume with the name
    // wins.
    for (const VolumeInfo& volume : ListVolumes(disks, openDisk_, {})) {
        if (volume.volumeName == volumeName)
            return volume.location;
    }
    return std::nullopt;
}

QString MountManager::FindFreeDriveLetter()
{
    return letters_.FindFreeDriveLetter();
}

StorageError MountManager::SetVolumeMountPoint(const QString& driveRoot, const QString& volumeName)
{
    // The table checks again, under its lock, that the partition is still there.
    const std::optional<VolumeLocation> location = LocationOfVolume(volumeName);
    return location ? letters_.SetVolumeMountPoint(driveRoot, volumeName, *location) : StorageError::NotFound;
}

StorageError MountManager::BindFreeLetter(const QString& volumeName, QString& driveRoot)
{
    const std::optional<VolumeLocation> location = LocationOfVolume(volumeName);
    return location ? letters_.BindFreeLetter(volumeName, *location, driveRoot) : StorageError::NotFound;
}

QString MountManager::HostPath(const QString& windowsPath) const
{
    return letters_.HostPath(windowsPath);
}

std::unique_ptr<Volume> MountManager::OpenVolume(const QString& devicePath, StorageError* error)
{
    return letters_.OpenVolume(devicePath, error);
}

StorageError MountManager::FlushVolume(const QString& driveRoot)
{
    return letters_.FlushAndRemount(driveRoot);
}

StorageError MountManager::SetVolumeLabel(const QString& driveRoot, const QString& label)
{
    // Qualified because the member of the same name would otherwise hide the free function.
    return platform::SetVolumeLabel(letters_, driveRoot, label);
}

} // namespace zelpro::platform
