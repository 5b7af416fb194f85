#pragma once
// Simulated disks: one image file per device (sparse; its size is the disk size,
// 0 meaning no medium). The read-only attribute is a marker file beside the image
// ("<image>.readonly"), so every process working on the run folder sees it.
// What is written here is what the real tools (sfdisk, mtools, fsck.fat) read.

#include "platform/disk.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace zelpro::platform::sim {

// Opens an existing image file read-write. NotFound when it does not exist,
// AccessDenied when it cannot be opened for writing, InvalidArgument when the path
// is not a regular file or the sector size is not 512, 1024, 2048 or 4096.
std::unique_ptr<Disk> OpenSimDisk(const QString& imagePath, StorageError* error, uint32_t bytesPerSector = 512);

// OpenSimDisk with 512-byte sectors, for the volume and letter code.
DiskOpener SimDiskOpener();

// The marker file that holds the read-only attribute of an image.
QString ReadOnlyMarkerPath(const QString& imagePath);

} // namespace zelpro::platform::sim
