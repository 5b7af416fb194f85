/*
 * Wraps a locator and an opener into one DiskOpener that turns a port key or interface path into a
 * disk path before opening it.
 */
#include "platform/platform.h"

namespace zelpro::platform {

DiskOpener OpenStorageByKey(StorageLocator locate, DiskOpener openDisk)
{
    // Both functions are moved into the closure, which owns them from then on.
    return [locate = std::move(locate), openDisk = std::move(openDisk)](const QString& keyOrPath,
                                                                        StorageError* error) -> std::unique_ptr<Disk> {
        const QString diskPath = locate(keyOrPath);
        if (diskPath.isEmpty()) {
            if (error)
                *error = StorageError::NotFound;
            return nullptr;
        }
        return openDisk(diskPath, error);
    };
}

} // namespace zelpro::platform
