#include "engine/steps/file_copy.h"

#include "engine/device/reconnect.h"
#include "engine/run/engine_reporter.h"
#include "engine/run/port_manager.h"
#include "platform/drive_letters.h"
#include "platform/mount_manager.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelpro {

namespace {

// Large pieces keep FUSE round trips down; every piece is one progress call.
constexpr size_t kCopyPieceBytes = 1u << 20;

bool Aborted(const DevicePort& port, const PortManager& manager)
{
    return manager.abortRun || port.abortRequested;
}

void ShowCopyText(DevicePort& port, PortManager& manager, const QString& text)
{
    manager.Report().ShowProgress(port.row, kColumnCopyFiles, text);
}

void ShowCopyError(DevicePort& port, PortManager& manager, const QString& path, std::error_code error)
{
    // One arg() call: a "%1" in the path must stay as it is.
    ShowCopyText(port, manager,
                 QStringLiteral("%1; Fail(%2) %3")
                     .arg(path, QString::number(error.value()), QString::fromStdString(error.message())));
}

std::error_code LastError()
{
    return {errno, std::generic_category()};
}

// "E:", "E:\..." or "E:/...": a path on a drive letter.
bool IsDrivePath(const QString& path)
{
    return path.size() >= 2 && !platform::DriveLetterOfRoot(path.left(2)).isNull() &&
           (path.size() == 2 || path[2] == u'\\' || path[2] == u'/');
}

// The file-system path for `path`; empty when a drive path cannot be mapped.
std::string HostPathOf(const platform::MountManager& mounts, const QString& path)
{
    const QString host = IsDrivePath(path) ? mounts.HostPath(path) : path;
    return host.isEmpty() ? std::string() : QFile::encodeName(host).toStdString();
}

// `parent` joined with `name` in the parent's own form, never doubling the separator.
QString ChildPath(const QString& parent, const QString& name)
{
    const QChar separator = IsDrivePath(parent) ? u'\\' : u'/';
    if (parent.endsWith(u'\\') || parent.endsWith(u'/'))
        return parent + name;
    return parent + separator + name;
}

enum class EntryKind { Missing, Folder, File };

// The path itself is followed when it is a link.
EntryKind KindOf(const std::string& hostPath, struct stat& status)
{
    if (hostPath.empty() || ::stat(hostPath.c_str(), &status) != 0)
        return EntryKind::Missing;
    return S_ISDIR(status.st_mode) ? EntryKind::Folder : EntryKind::File;
}

bool IsLinkToFolder(const std::string& hostPath)
{
    struct stat status {};
    return ::lstat(hostPath.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && ::stat(hostPath.c_str(), &status) == 0 &&
           S_ISDIR(status.st_mode);
}

// The names to visit in a folder, in name order: everything but "." and ".." and
// links to folders.
std::error_code ListEntries(const std::string& hostFolder, std::vector<std::string>& names)
{
    names.clear();
    DIR* folder = ::opendir(hostFolder.c_str());
    if (!folder)
        return LastError();
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !IsLinkToFolder(hostFolder + '/' + name))
            names.push_back(name);
        errno = 0;
    }
    const std::error_code error = errno ? LastError() : std::error_code();
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    return error;
}

QString NameText(const std::string& name)
{
    return QFile::decodeName(QByteArray::fromStdString(name));
}

// Removes the read-only mark of an existing file so that it can be replaced.
// File systems that keep no such mark refuse the change; that is harmless.
void ClearReadOnly(const std::string& hostPath)
{
    struct stat status {};
    if (!hostPath.empty() && ::stat(hostPath.c_str(), &status) == 0 && !(status.st_mode & S_IWUSR))
        ::chmod(hostPath.c_str(), (status.st_mode & 07777) | S_IWUSR);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Closes now; the close's own error (a FUSE flush that failed) is returned.
    std::error_code Close()
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code() : LastError();
    }

private:
    int fd_;
};

std::error_code WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return LastError();
        }
        if (written == 0)
            return {ENOSPC, std::generic_category()};
        data += written;
        size -= size_t(written);
    }
    return {};
}

template <typename Progress>
std::error_code CopyContents(int from, int to, uint64_t fileSize, Progress& progress, uint64_t& copied)
{
    const std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kCopyPieceBytes);
    for (;;) {
        const ssize_t got = ::read(from, piece.get(), kCopyPieceBytes);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return LastError();
        }
        if (got == 0)
            return {};
        if (const std::error_code error = WriteAll(to, piece.get(), size_t(got)))
            return error;
        copied += uint64_t(got);
        if (progress(fileSize, copied) == kProgressCancel)
            return std::make_error_code(std::errc::operation_canceled);
    }
}

// Copies one file, replacing the destination's contents. operation_canceled
// when the progress callback cancelled. On any failure after the destination
// was opened it is removed, so no partial file stays. `copied` is the number of
// bytes on the destination after a success.
template <typename Progress>
std::error_code CopyOneFile(const std::string& from, const std::string& to, Progress progress, uint64_t& copied)
{
    copied = 0;
    // Non-blocking, so that a pipe in the tree cannot stall the open.
    Descriptor source(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!source.Valid())
        return LastError();
    struct stat sourceStatus {};
    if (::fstat(source.Get(), &sourceStatus) != 0)
        return LastError();
    if (!S_ISREG(sourceStatus.st_mode))
        return std::make_error_code(std::errc::not_supported);
    ::fcntl(source.Get(), F_SETFL, 0);
    if (to.empty())
        return std::make_error_code(std::errc::invalid_argument);
    struct stat destinationStatus {};
    if (::stat(to.c_str(), &destinationStatus) == 0 && destinationStatus.st_dev == sourceStatus.st_dev &&
        destinationStatus.st_ino == sourceStatus.st_ino)
        return std::make_error_code(std::errc::device_or_resource_busy); // a file onto itself would be lost

    // Replaced rather than rewritten: FUSE FAT drivers may keep the old tail of a
    // longer file opened with O_TRUNC.
    if (::unlink(to.c_str()) != 0 && errno != ENOENT)
        return LastError();
    Descriptor destination(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!destination.Valid())
        return LastError();
    std::error_code error;
    const uint64_t fileSize = uint64_t(sourceStatus.st_size);
    if (progress(fileSize, 0) == kProgressCancel)
        error = std::make_error_code(std::errc::operation_canceled);
    if (!error)
        error = CopyContents(source.Get(), destination.Get(), fileSize, progress, copied);
    if (const std::error_code closed = destination.Close(); !error)
        error = closed;
    struct stat written {};
    if (!error && (::stat(to.c_str(), &written) != 0 || uint64_t(written.st_size) != copied))
        error = std::make_error_code(std::errc::io_error);
    if (error)
        ::unlink(to.c_str());
    return error;
}

bool CopyFolder(DevicePort& port, PortManager& manager, const QString& source, const std::string& hostSource,
                const QString& destination)
{
    const platform::MountManager& mounts = manager.Platform().mounts;
    if (const std::error_code error = CreateFolderPath(mounts, destination)) {
        ShowCopyError(port, manager, source, error);
        return false;
    }
    std::vector<std::string> names;
    if (const std::error_code error = ListEntries(hostSource, names)) {
        ShowCopyError(port, manager, source, error);
        return false;
    }
    for (const std::string& name : names) {
        const QString text = NameText(name);
        // On the drive "\" separates folders: such a name would land in a
        // sub-folder under another name.
        if (text.contains(u'\\')) {
            ShowCopyText(port, manager,
                         QString::fromUtf16(kNameNotOnDriveText).arg(ChildPath(source, text), QString::number(EINVAL)));
            return false;
        }
        if (!CopyFolderTree(port, manager, ChildPath(source, text), ChildPath(destination, text)) ||
            Aborted(port, manager))
            return false;
    }
    return true;
}

bool CopyFile(DevicePort& port, PortManager& manager, const QString& source, const std::string& hostSource,
              const QString& destination)
{
    const platform::MountManager& mounts = manager.Platform().mounts;
    const std::string hostDestination = HostPathOf(mounts, destination);
    ClearReadOnly(hostDestination);
    const qsizetype lastSeparator = std::max(destination.lastIndexOf(u'\\'), destination.lastIndexOf(u'/'));
    if (lastSeparator > 0)
        CreateFolderPath(mounts, destination.left(lastSeparator)); // a failure shows in the copy below

    uint64_t copied = 0;
    const auto progress = [&](uint64_t fileSize, uint64_t transferred) {
        return CopyProgressRoutine(port, manager, fileSize, transferred);
    };
    const std::error_code error = CopyOneFile(hostSource, hostDestination, progress, copied);
    if (error == std::errc::operation_canceled) {
        ShowCopyText(port, manager, QString::fromUtf16(kCopyCancelledText));
        return false;
    }
    if (error) {
        ShowCopyError(port, manager, source, error);
        return false;
    }
    port.copyFilesDone += 1;
    port.copyBytesDone += copied;
    return true;
}

} // namespace

bool CopyFiles(DevicePort& port, PortManager& manager, const QString& sourcePath)
{
    if (!HasOwnDriveRoot(port, manager)) {
        ShowCopyText(port, manager, QString::fromUtf16(kNoDriveLetterText));
        return false;
    }
    // The one path field also names the ISO: a file there is no folder to copy.
    struct stat status {};
    if (KindOf(HostPathOf(manager.Platform().mounts, sourcePath), status) == EntryKind::File) {
        ShowCopyError(port, manager, sourcePath, std::make_error_code(std::errc::not_a_directory));
        return false;
    }
    port.copyFileTotal = 0;
    port.copyByteTotal = 0;
    if (!GetFolderSize(port, manager, sourcePath, port.copyFileTotal, port.copyByteTotal))
        return false;
    port.copyFilesDone = 0;
    port.copyBytesDone = 0;
    if (!CopyFolderTree(port, manager, sourcePath, port.driveRoot))
        return false;
    if (!FlushDriveToDevice(port, manager)) {
        ShowCopyText(port, manager, QString::fromUtf16(kFlushVolumeErrorText));
        return false;
    }
    return true;
}

bool CopyFolderTree(DevicePort& port, PortManager& manager, const QString& source, const QString& destination)
{
    if (source.isEmpty()) {
        ShowCopyText(port, manager, QString::fromUtf16(kNoSourceText));
        return false;
    }
    const std::string hostSource = HostPathOf(manager.Platform().mounts, source);
    struct stat status {};
    switch (KindOf(hostSource, status)) {
    case EntryKind::Missing:
        ShowCopyText(port, manager, QString::fromUtf16(kCantFindText) + source);
        return false;
    case EntryKind::Folder:
        return CopyFolder(port, manager, source, hostSource, destination);
    case EntryKind::File:
        return CopyFile(port, manager, source, hostSource, destination);
    }
    return false;
}

bool GetFolderSize(DevicePort& port, PortManager& manager, const QString& path, int32_t& fileCount,
                   uint64_t& totalBytes)
{
    const std::string hostPath = HostPathOf(manager.Platform().mounts, path);
    struct stat status {};
    switch (KindOf(hostPath, status)) {
    case EntryKind::Missing:
        break;
    case EntryKind::File:
        fileCount += 1;
        totalBytes += uint64_t(status.st_size);
        break;
    case EntryKind::Folder: {
        std::vector<std::string> names;
        ListEntries(hostPath, names); // what cannot be listed is not counted; the copy reports it
        for (const std::string& name : names) {
            GetFolderSize(port, manager, ChildPath(path, NameText(name)), fileCount, totalBytes);
            if (Aborted(port, manager)) {
                fileCount = 0;
                totalBytes = 0;
                break;
            }
        }
        break;
    }
    }
    return !Aborted(port, manager);
}

std::error_code CreateFolderPath(const platform::MountManager& mounts, const QString& path)
{
    const std::string hostPath = HostPathOf(mounts, path);
    if (hostPath.empty())
        return std::make_error_code(std::errc::invalid_argument);
    std::error_code error;
    std::filesystem::create_directories(hostPath, error);
    if (error)
        return error;
    struct stat status {};
    if (::stat(hostPath.c_str(), &status) != 0)
        return LastError();
    return S_ISDIR(status.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
}

int CopyProgressRoutine(DevicePort& port, PortManager& manager, uint64_t /*totalFileSize*/, uint64_t bytesTransferred)
{
    // An empty tree is all there at once; without this it would show "nan%".
    const double percent = port.copyByteTotal == 0
                               ? 100.0
                               : double(port.copyBytesDone + bytesTransferred) * 100.0 / double(port.copyByteTotal);
    ShowCopyText(port, manager, QString::asprintf("%.2f%%", percent));
    return Aborted(port, manager) ? kProgressCancel : kProgressContinue;
}

} // namespace zelpro
