/*
 * Opens simulated disks behind the platform's Disk interface, either from a plain image file
 * opened read-write or from a ".window" text file that names a byte range of another file, served
 * read-only. OpenSimDisk checks the sector size, then sends window paths through ReadWindowFile
 * and OpenWindow and plain paths straight to OpenRegularFile. Both paths end in a SimDisk that
 * owns one descriptor and a FileExtent, and the extent's length tells whether the disk is a
 * window. The read-only attribute lives in a marker file beside the image path. WriteSimDiskWindow
 * writes the same one-line format that ReadWindowFile parses.
 */
#include "platform/sim/sim_disks.h"

#include "platform/fd_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace zelpro::platform::sim {
namespace {

// The only sector sizes OpenSimDisk accepts; any other value fails with InvalidArgument before any
// file is opened.
bool IsSupportedSectorSize(uint32_t bytes)
{
    return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
}

const QString kWindowSuffix = QStringLiteral(".window");
// A larger window file is refused; ReadWindowFile reads one byte past this limit to tell an
// oversized file apart.
constexpr qint64 kMaxWindowFileBytes = 4096;

// Where a disk's bytes lie in its file: the whole file, or a window of it.
struct FileExtent {
    // Byte offset in the file where the disk's byte 0 lies; 0 for a whole-file disk.
    uint64_t base = 0;
    std::optional<uint64_t> length; // nothing: to the end of the file
};

// Owns its descriptor and closes it on destruction; copying is deleted so the descriptor is closed
// only once.
class SimDisk final : public Disk {
public:
    SimDisk(int fd, QString imagePath, uint32_t bytesPerSector, FileExtent extent)
        : fd_(fd), imagePath_(std::move(imagePath)), bytesPerSector_(bytesPerSector), extent_(extent)
    {
    }
    ~SimDisk() override { ::close(fd_); }
    SimDisk(const SimDisk&) = delete;
    SimDisk& operator=(const SimDisk&) = delete;

protected:
    StorageError QuerySize(uint64_t& diskBytes, uint32_t& bytesPerSector) override
    {
        uint64_t bytes = 0;
        // A window's size is fixed when it is opened, while a whole image follows the file's
        // current length, so resizing the file resizes the disk.
        if (extent_.length) {
            bytes = *extent_.length;
        } else {
            struct stat status {};
            if (::fstat(fd_, &status) != 0)
                return StorageError::IoError;
            bytes = uint64_t(status.st_size);
        }
        // A partial last sector is not part of the disk.
        diskBytes = bytes / bytesPerSector_ * bytesPerSector_;
        bytesPerSector = bytesPerSector_;
        return StorageError::None;
    }

    StorageError ReadAt(uint64_t offset, std::span<uint8_t> data) override
    {
        // Offsets are disk-relative; adding the base puts a window's byte 0 at its offset in the
        // backing file.
        return ReadFully(fd_, extent_.base + offset, data);
    }

    StorageError WriteAt(uint64_t offset, std::span<const uint8_t> data) override
    {
        // Windows are refused here; for a whole image the base is 0, so the offset needs no
        // adjustment.
        if (IsWindow())
            return StorageError::ReadOnly;
        return WriteFully(fd_, offset, data);
    }

    StorageError FlushWrites() override
    {
        // Nothing can have been written to a window, so there is nothing to sync.
        if (IsWindow())
            return StorageError::None;
        return ::fsync(fd_) == 0 ? StorageError::None : StorageError::IoError;
    }

    // The partition table is read afresh by every volume listing.
    StorageError RereadPartitions() override { return StorageError::None; }

    StorageError QueryReadOnly(bool& readOnly) override
    {
        // The marker is checked on every call, so a marker made or removed by another process
        // takes effect at once.
        readOnly = IsWindow() || QFile::exists(ReadOnlyMarkerPath(imagePath_));
        return StorageError::None;
    }

    StorageError StoreReadOnly(bool readOnly) override
    {
        // A window stays read-only: setting the attribute succeeds without any marker, and
        // clearing it is AccessDenied.
        if (IsWindow())
            return readOnly ? StorageError::None : StorageError::AccessDenied;
        QFile marker(ReadOnlyMarkerPath(imagePath_));
        if (!readOnly)
            return !marker.exists() || marker.remove() ? StorageError::None : StorageError::IoError;
        // Setting: creating an empty marker is enough, and an existing one is left as it is.
        return marker.exists() || marker.open(QIODevice::WriteOnly) ? StorageError::None : StorageError::IoError;
    }

private:
    // Only a window carries a length, so its presence marks the disk as a window.
    bool IsWindow() const { return extent_.length.has_value(); }

    int fd_;
    QString imagePath_;
    uint32_t bytesPerSector_;
    FileExtent extent_;
};

// "OFFSET LENGTH FILE": the file last, so its name may hold spaces.
std::optional<SimDiskWindow> ReadWindowFile(const QString& windowPath, StorageError& error)
{
    QFile file(windowPath);
    if (!file.open(QIODevice::ReadOnly)) {
        // Open failures are split by existence: an existing file that cannot be opened is
        // AccessDenied, and a missing one is NotFound.
        error = file.exists() ? StorageError::AccessDenied : StorageError::NotFound;
        return std::nullopt;
    }
    // Every later early return is a parse failure, so the error is set up front and reset to None
    // only on success.
    error = StorageError::InvalidArgument;
    const QByteArray bytes = file.read(kMaxWindowFileBytes + 1);
    if (bytes.size() > kMaxWindowFileBytes)
        return std::nullopt;
    const QString line = QString::fromUtf8(bytes).trimmed();
    const qsizetype afterOffset = line.indexOf(u' ');
    const qsizetype afterLength = line.indexOf(u' ', afterOffset + 1);
    // Needs a non-empty offset before the first space and a non-empty length between the two
    // spaces. For example, "131072 4194304 flash.bin" gives afterOffset 6 and afterLength 14. A
    // newline left after trimming means more than one line.
    if (afterOffset <= 0 || afterLength <= afterOffset + 1 || line.contains(u'\n'))
        return std::nullopt;
    bool offsetOk = false;
    bool lengthOk = false;
    SimDiskWindow window;
    window.offset = line.left(afterOffset).toULongLong(&offsetOk, 10);
    window.length = line.mid(afterOffset + 1, afterLength - afterOffset - 1).toULongLong(&lengthOk, 10);
    // The rest of the line, inner spaces included, is the file name.
    const QString backing = line.mid(afterLength + 1).trimmed();
    if (!offsetOk || !lengthOk || backing.isEmpty())
        return std::nullopt;
    // A relative name resolves against the window file's folder, which is the form
    // WriteSimDiskWindow stores.
    window.backingPath = QFileInfo(windowPath).dir().filePath(backing);
    error = StorageError::None;
    return window;
}

// Opens a regular file; the error as OpenSimDisk reports it.
int OpenRegularFile(const QString& path, int flags, uint64_t& fileBytes, StorageError& error)
{
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0) {
        error = OpenErrorOf(errno);
        return -1;
    }
    struct stat status {};
    // Anything other than a regular file is refused with InvalidArgument, and the descriptor is
    // closed first.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        error = StorageError::InvalidArgument;
        return -1;
    }
    fileBytes = uint64_t(status.st_size);
    error = StorageError::None;
    return fd;
}

std::unique_ptr<Disk> OpenWindow(const QString& windowPath, StorageError& error, uint32_t bytesPerSector)
{
    const std::optional<SimDiskWindow> window = ReadWindowFile(windowPath, error);
    if (!window)
        return nullptr;
    uint64_t fileBytes = 0;
    // The backing file is opened read-only.
    const int fd = OpenRegularFile(window->backingPath, O_RDONLY, fileBytes, error);
    if (fd < 0)
        return nullptr;
    // Ordered so the check cannot overflow: the offset is checked first, then the length against
    // the bytes left after it. For example, an 8 MiB file with offset 0x20000 leaves room for a
    // length of up to 0x7E0000.
    if (window->offset > fileBytes || window->length > fileBytes - window->offset) {
        ::close(fd);
        error = StorageError::InvalidArgument;
        return nullptr;
    }
    // The disk keeps the window file's path, not the backing file's, so the read-only query sees
    // it as a window.
    return std::make_unique<SimDisk>(fd, windowPath, bytesPerSector, FileExtent{window->offset, window->length});
}

} // namespace

QString ReadOnlyMarkerPath(const QString& imagePath)
{
    return imagePath + QStringLiteral(".readonly");
}

bool IsSimDiskWindowPath(const QString& path)
{
    return path.endsWith(kWindowSuffix);
}

bool WriteSimDiskWindow(const QString& windowPath, const SimDiskWindow& window, QString* error)
{
    QString ignored;
    // With no pointer, messages go to a local string, so the code below writes without null
    // checks.
    QString& message = error ? *error : ignored;
    if (!IsSimDiskWindowPath(windowPath)) {
        message = QStringLiteral("%1: a window file's name ends in %2").arg(windowPath, kWindowSuffix);
        return false;
    }
    // Stored relative to the window file's folder, which is how ReadWindowFile resolves it back.
    const QString backing = QFileInfo(windowPath).dir().relativeFilePath(window.backingPath);
    // QSaveFile writes a temporary file and renames it on commit, so a reader never sees a
    // half-written window.
    QSaveFile file(windowPath);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(QStringLiteral("%1 %2 %3\n").arg(window.offset).arg(window.length).arg(backing).toUtf8()) < 0
        || !file.commit()) {
        message = QStringLiteral("cannot write %1: %2").arg(windowPath, file.errorString());
        return false;
    }
    return true;
}

std::unique_ptr<Disk> OpenSimDisk(const QString& imagePath, StorageError* error, uint32_t bytesPerSector)
{
    StorageError ignored = StorageError::None;
    StorageError& result = error ? *error : ignored;
    // Checked before the suffix test, so window files are held to the same sector sizes.
    if (!IsSupportedSectorSize(bytesPerSector) || imagePath.isEmpty()) {
        result = StorageError::InvalidArgument;
        return nullptr;
    }
    if (IsSimDiskWindowPath(imagePath))
        return OpenWindow(imagePath, result, bytesPerSector);
    uint64_t fileBytes = 0;
    const int fd = OpenRegularFile(imagePath, O_RDWR, fileBytes, result);
    if (fd < 0)
        return nullptr;
    // An empty FileExtent means base 0 and no length: the whole file, writable.
    return std::make_unique<SimDisk>(fd, imagePath, bytesPerSector, FileExtent{});
}

DiskOpener SimDiskOpener()
{
    // The lambda leaves bytesPerSector at its default of 512.
    return [](const QString& path, StorageError* error) { return OpenSimDisk(path, error); };
}

} // namespace zelpro::platform::sim
