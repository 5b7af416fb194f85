#include "platform/sim/sim_disks.h"

#include "platform/fd_io.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelpro::platform::sim {
namespace {

bool IsSupportedSectorSize(uint32_t bytes)
{
    return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
}

class SimDisk final : public Disk {
public:
    SimDisk(int fd, QString imagePath, uint32_t bytesPerSector)
        : fd_(fd), imagePath_(std::move(imagePath)), bytesPerSector_(bytesPerSector)
    {
    }
    ~SimDisk() override { ::close(fd_); }
    SimDisk(const SimDisk&) = delete;
    SimDisk& operator=(const SimDisk&) = delete;

protected:
    StorageError QuerySize(uint64_t& diskBytes, uint32_t& bytesPerSector) override
    {
        struct stat status {};
        if (::fstat(fd_, &status) != 0)
            return StorageError::IoError;
        // A partial last sector is not part of the disk.
        diskBytes = uint64_t(status.st_size) / bytesPerSector_ * bytesPerSector_;
        bytesPerSector = bytesPerSector_;
        return StorageError::None;
    }

    StorageError ReadAt(uint64_t offset, std::span<uint8_t> data) override { return ReadFully(fd_, offset, data); }

    StorageError WriteAt(uint64_t offset, std::span<const uint8_t> data) override
    {
        return WriteFully(fd_, offset, data);
    }

    StorageError FlushWrites() override { return ::fsync(fd_) == 0 ? StorageError::None : StorageError::IoError; }

    // The partition table is read afresh by every volume listing.
    StorageError RereadPartitions() override { return StorageError::None; }

    StorageError QueryReadOnly(bool& readOnly) override
    {
        readOnly = QFile::exists(ReadOnlyMarkerPath(imagePath_));
        return StorageError::None;
    }

    StorageError StoreReadOnly(bool readOnly) override
    {
        QFile marker(ReadOnlyMarkerPath(imagePath_));
        if (!readOnly)
            return !marker.exists() || marker.remove() ? StorageError::None : StorageError::IoError;
        return marker.exists() || marker.open(QIODevice::WriteOnly) ? StorageError::None : StorageError::IoError;
    }

private:
    int fd_;
    QString imagePath_;
    uint32_t bytesPerSector_;
};

} // namespace

QString ReadOnlyMarkerPath(const QString& imagePath)
{
    return imagePath + QStringLiteral(".readonly");
}

std::unique_ptr<Disk> OpenSimDisk(const QString& imagePath, StorageError* error, uint32_t bytesPerSector)
{
    StorageError ignored = StorageError::None;
    StorageError& result = error ? *error : ignored;
    if (!IsSupportedSectorSize(bytesPerSector) || imagePath.isEmpty()) {
        result = StorageError::InvalidArgument;
        return nullptr;
    }
    const int fd = ::open(QFile::encodeName(imagePath).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        result = OpenErrorOf(errno);
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        result = StorageError::InvalidArgument;
        return nullptr;
    }
    result = StorageError::None;
    return std::make_unique<SimDisk>(fd, imagePath, bytesPerSector);
}

DiskOpener SimDiskOpener()
{
    return [](const QString& path, StorageError* error) { return OpenSimDisk(path, error); };
}

} // namespace zelpro::platform::sim
