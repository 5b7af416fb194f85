/*
 * Turns Linux block-device nodes into Disk objects and reads the kernel's mount table. Each ioctl
 * goes through one wrapper that retries on EINTR and maps errno through a single table, so every
 * function here reports failures as the same StorageError values. BlockDisk owns one open
 * descriptor and forwards each Disk operation to the free functions, which also serve callers
 * holding their own descriptor. The mount helpers decode /proc/mounts fields and pick the entries
 * that sit on a given disk or its partitions.
 */
#include "platform/linux/block_disks.h"

#include "platform/fd_io.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelpro::platform::linux_os {
namespace {

struct ErrnoMeaning {
    int err;
    StorageError error;
};

// Searched in order and the first match wins; an errno not listed here becomes IoError in
// ErrorOfErrno.
constexpr ErrnoMeaning kErrnoMeanings[] = {
    {EBUSY, StorageError::Busy},
    {EACCES, StorageError::AccessDenied},
    {EPERM, StorageError::AccessDenied},
    {ENOMEDIUM, StorageError::NoMedium},
    {ENODEV, StorageError::NotFound},
    {ENXIO, StorageError::NotFound},
    {ENOENT, StorageError::NotFound},
    {EINVAL, StorageError::InvalidArgument},
    {ENOTTY, StorageError::InvalidArgument},
};

// The argument is passed through unchanged, so a pointer for the query ioctls and nullptr for
// BLKRRPART and BLKFLSBUF.
template <typename Argument>
StorageError Ioctl(int fd, unsigned long request, Argument argument)
{
    int result;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result != 0 && errno == EINTR);
    // errno is read before any other call can overwrite it, and only when the ioctl failed.
    return result == 0 ? StorageError::None : ErrorOfErrno(errno);
}

// The kernel writes space, tab, newline and backslash as a backslash and three octal digits;
// "\040" becomes 0*64 + 4*8 + 0 = 32, a space.
QString DecodeMountField(const QByteArray& field)
{
    QByteArray decoded;
    for (qsizetype i = 0; i < field.size(); ++i) {
        // A first digit of 0 to 3 keeps the value within a byte (at most "\377" = 255); anything
        // else is copied literally, including a trailing backslash.
        const bool escape = field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3'
                            && field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7';
        if (escape) {
            decoded.append(char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            decoded.append(field[i]);
        }
    }
    // The bytes are rebuilt before UTF-8 decoding so escaped bytes of a multibyte name rejoin
    // correctly.
    return QString::fromUtf8(decoded);
}

// Owns its descriptor: closed on destruction, and copying is deleted so it is never closed twice.
class BlockDisk final : public Disk {
public:
    explicit BlockDisk(int fd) : fd_(fd) {}
    ~BlockDisk() override { ::close(fd_); }
    BlockDisk(const BlockDisk&) = delete;
    BlockDisk& operator=(const BlockDisk&) = delete;

protected:
    StorageError QuerySize(uint64_t& diskBytes, uint32_t& bytesPerSector) override
    {
        return QueryBlockSize(fd_, diskBytes, bytesPerSector);
    }
    StorageError ReadAt(uint64_t offset, std::span<uint8_t> data) override { return ReadFully(fd_, offset, data); }
    StorageError WriteAt(uint64_t offset, std::span<const uint8_t> data) override
    {
        return WriteFully(fd_, offset, data);
    }
    StorageError FlushWrites() override { return FlushAndDropCache(fd_); }
    StorageError RereadPartitions() override { return RereadPartitionTable(fd_); }
    StorageError QueryReadOnly(bool& readOnly) override { return QueryReadOnlyFlag(fd_, readOnly); }
    StorageError StoreReadOnly(bool readOnly) override { return StoreReadOnlyFlag(fd_, readOnly); }

private:
    int fd_;
};

} // namespace

StorageError ErrorOfErrno(int err)
{
    for (const ErrnoMeaning& meaning : kErrnoMeanings) {
        if (meaning.err == err)
            return meaning.error;
    }
    return StorageError::IoError;
}

StorageError QueryBlockSize(int fd, uint64_t& diskBytes, uint32_t& bytesPerSector)
{
    uint64_t bytes = 0;
    int sectorBytes = 0;
    if (const StorageError error = Ioctl(fd, BLKGETSIZE64, &bytes); error != StorageError::None)
        return error;
    if (const StorageError error = Ioctl(fd, BLKSSZGET, &sectorBytes); error != StorageError::None)
        return error;
    // A zero or negative sector size would break every offset computed from it, so it counts as an
    // I/O error and nothing is written out.
    if (sectorBytes <= 0)
        return StorageError::IoError;
    // The outputs are written only after both ioctls succeed, so a failure leaves the caller's
    // values untouched.
    diskBytes = bytes;
    bytesPerSector = uint32_t(sectorBytes);
    return StorageError::None;
}

StorageError RereadPartitionTable(int fd)
{
    return Ioctl(fd, BLKRRPART, nullptr);
}

StorageError QueryReadOnlyFlag(int fd, bool& readOnly)
{
    int flag = 0;
    const StorageError error = Ioctl(fd, BLKROGET, &flag);
    if (error == StorageError::None)
        readOnly = flag != 0;
    return error;
}

StorageError StoreReadOnlyFlag(int fd, bool readOnly)
{
    int flag = readOnly ? 1 : 0;
    return Ioctl(fd, BLKROSET, &flag);
}

// fsync must come first so dirty pages reach the device before BLKFLSBUF drops the cache; the
// reverse order could discard unwritten data.
StorageError FlushAndDropCache(int fd)
{
    if (::fsync(fd) != 0)
        return ErrorOfErrno(errno);
    return Ioctl(fd, BLKFLSBUF, nullptr);
}

// `error` may be null; the local `ignored` then takes the result so every path can assign it.
std::unique_ptr<Disk> OpenBlockDisk(const QString& node, StorageError* error)
{
    StorageError ignored = StorageError::None;
    StorageError& result = error ? *error : ignored;
    const int fd = ::open(QFile::encodeName(node).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        result = OpenErrorOf(errno);
        return nullptr;
    }
    struct stat status {};
    // Opening a regular file or directory can succeed, so the node type is checked; the descriptor
    // is closed before returning.
    if (::fstat(fd, &status) != 0 || !S_ISBLK(status.st_mode)) {
        ::close(fd);
        result = StorageError::InvalidArgument;
        return nullptr;
    }
    result = StorageError::None;
    return std::make_unique<BlockDisk>(fd);
}

DiskOpener BlockDiskOpener()
{
    return [](const QString& path, StorageError* error) { return OpenBlockDisk(path, error); };
}

std::vector<MountEntry> ParseMountTable(const QByteArray& text)
{
    std::vector<MountEntry> entries;
    for (const QByteArray& line : text.split('\n')) {
        // simplified() trims the line and collapses runs of whitespace, so split(' ') yields no
        // empty fields; blank lines give fewer than four and are skipped.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 4)
            continue;
        entries.push_back({DecodeMountField(fields[0]), DecodeMountField(fields[1]), DecodeMountField(fields[2]),
                           DecodeMountField(fields[3])});
    }
    return entries;
}

// "/dev/mmcblk0p1" of "/dev/mmcblk0": suffix "p1", the disk ends in a digit, so "p" is stripped
// and "1" is all digits, giving true.
bool IsNodeOfDisk(const QString& node, const QString& diskNode)
{
    if (diskNode.isEmpty() || !node.startsWith(diskNode))
        return false;
    QStringView suffix = QStringView(node).mid(diskNode.size());
    if (suffix.isEmpty())
        return true;
    // Without this, "/dev/mmcblk01" would pass as a partition of "/dev/mmcblk0".
    if (diskNode.back().isDigit()) {
        if (!suffix.startsWith(u'p'))
            return false;
        suffix = suffix.mid(1);
    }
    // Rejects a bare "p", as in "/dev/mmcblk0p", and any name with no partition number.
    if (suffix.isEmpty())
        return false;
    for (const QChar character : suffix) {
        // A letter fails here, which is how "/dev/sdba1" (suffix "a1") is kept apart from
        // "/dev/sdb".
        if (character < u'0' || character > u'9')
            return false;
    }
    return true;
}

// Matches only on the mount source; the mount point and type do not matter.
std::vector<MountEntry> MountsOfDisk(const std::vector<MountEntry>& mounts, const QString& diskNode)
{
    std::vector<MountEntry> found;
    for (const MountEntry& mount : mounts) {
        if (IsNodeOfDisk(mount.source, diskNode))
            found.push_back(mount);
    }
    return found;
}

} // namespace zelpro::platform::linux_os
