/*
 * Turns POSIX positioned I/O and open() failures into StorageError values for the disk backends.
 * ReadFully and WriteFully call pread or pwrite at offset plus the bytes already done, so a short
 * transfer is continued instead of failing. Only EINTR is retried; any other error ends the loop.
 * Only WriteFully reports EPERM and EROFS as ReadOnly.
 */
#include "platform/fd_io.h"

#include <cerrno>
#include <unistd.h>

namespace zelpro::platform {

StorageError ReadFully(int fd, uint64_t offset, std::span<uint8_t> data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t count = ::pread(fd, data.data() + done, data.size() - done, off_t(offset + done));
        if (count < 0 && errno == EINTR)
            continue;
        // A count of zero means the end of the file or device. Without this test, a range past the
        // end would loop forever with nothing moving.
        if (count <= 0)
            return StorageError::IoError;
        done += size_t(count);
    }
    return StorageError::None;
}

StorageError WriteFully(int fd, uint64_t offset, std::span<const uint8_t> data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t count = ::pwrite(fd, data.data() + done, data.size() - done, off_t(offset + done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EPERM || errno == EROFS))
            return StorageError::ReadOnly;
        if (count <= 0)
            return StorageError::IoError;
        done += size_t(count);
    }
    return StorageError::None;
}

StorageError OpenErrorOf(int err)
{
    switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return StorageError::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return StorageError::AccessDenied;
    case ENOMEDIUM:
        return StorageError::NoMedium;
    case EBUSY:
        return StorageError::Busy;
    case EISDIR:
        return StorageError::InvalidArgument;
    default:
        return StorageError::IoError;
    }
}

} // namespace zelpro::platform
