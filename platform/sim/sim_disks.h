#pragma once
// Simulated disks: one image file per device (sparse; its size is the disk size,
// 0 meaning no medium), or a window of another file. The read-only attribute is a marker file beside the image
// ("<image>.readonly"), so every process working on the run folder sees it.
// What is written here is what the real tools (sfdisk, mtools, fsck.fat) read.

#include "platform/disk.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace zelpro::platform::sim {

// A read-only window of another file: a bridge chip's CD-ROM unit shows part of
// its SPI flash this way, reading the flash file itself, so what the chip programs
// is on the CD-ROM at once. It is kept in a small text file named "*.window"
// (one line: backing file, relative to the window file's folder, offset and
// length in bytes), so helper processes open the same window by its path.
struct SimDiskWindow {
    QString backingPath;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// True for a path OpenSimDisk takes as a window file.
bool IsSimDiskWindowPath(const QString& path);

// Writes (replaces) a window file; its path must end in ".window". False with
// `error` set when it cannot be written.
bool WriteSimDiskWindow(const QString& windowPath, const SimDiskWindow& window, QString* error);

// Opens an existing image file read-write, or a window file (IsSimDiskWindowPath)
// as a read-only disk of the window's length: every write is refused with
// ReadOnly and the attribute cannot be cleared (AccessDenied). NotFound when the
// file (or the window's backing file) does not exist, AccessDenied when an image
// cannot be opened for writing, InvalidArgument when the path is not a regular
// file, a window file does not parse or its window passes the end of the backing
// file, or the sector size is not 512, 1024, 2048 or 4096.
std::unique_ptr<Disk> OpenSimDisk(const QString& imagePath, StorageError* error, uint32_t bytesPerSector = 512);

// OpenSimDisk with 512-byte sectors, for the volume and letter code.
DiskOpener SimDiskOpener();

// The marker file that holds the read-only attribute of an image.
QString ReadOnlyMarkerPath(const QString& imagePath);

} // namespace zelpro::platform::sim
