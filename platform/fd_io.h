#pragma once
// Whole-range positioned reads and writes on a descriptor, for the disk backends.

#include "platform/disk.h"

#include <cstdint>
#include <span>

namespace zelpro::platform {

// Repeats pread/pwrite until the whole range is done. IoError on an error or on
// the end of the file or device before the range ends.
StorageError ReadFully(int fd, uint64_t offset, std::span<uint8_t> data);
StorageError WriteFully(int fd, uint64_t offset, std::span<const uint8_t> data);

// The error an open() failure means for a disk path.
StorageError OpenErrorOf(int err);

} // namespace zelpro::platform
