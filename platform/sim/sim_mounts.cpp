#include "platform/sim/sim_mounts.h"

#include "platform/child_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace zelpro::platform::sim {
namespace {

using namespace std::chrono_literals;

constexpr auto kToolLimit = 60s;
constexpr auto kReleasePoll = 10ms;

// An attach's turn (see kLoopAttachTurnLock): one takes milliseconds.
class AttachTurn {
public:
    AttachTurn() : fd_(::open(kLoopAttachTurnLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~AttachTurn() { CloseLockDescriptor(fd_); }
    AttachTurn(const AttachTurn&) = delete;
    AttachTurn& operator=(const AttachTurn&) = delete;

private:
    int fd_;
};

// "loop7" of "/dev/loop7"; empty for anything that is not a loop node.
QString LoopName(const QString& node)
{
    static const QRegularExpression pattern(QStringLiteral("^/dev/(loop[0-9]+)$"));
    const QRegularExpressionMatch match = pattern.match(node);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString ReadSysText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

const QString kDeletedSuffix = QStringLiteral(" (deleted)");

// The backing path as the kernel shows it: canonical while the file exists,
// with " (deleted)" once it has been removed.
bool IsBackingPath(const QString& shown, const QString& backingPath)
{
    const QString canonical = QFileInfo(backingPath).canonicalFilePath();
    return (!canonical.isEmpty() && shown == canonical)
           || shown == QFileInfo(backingPath).absoluteFilePath() + kDeletedSuffix;
}

// The mount points of this process's view, as /proc/self/mountinfo gives them
// (its fifth field, with space, tab, newline and backslash escaped in octal).
std::vector<QString> MountPoints()
{
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    std::vector<QString> points;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QByteArray& escaped = fields[4];
        QByteArray path;
        for (qsizetype i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '\\' && i + 3 < escaped.size()) {
                path.append(char(escaped.mid(i + 1, 3).toInt(nullptr, 8)));
                i += 3;
            } else {
                path.append(escaped[i]);
            }
        }
        points.push_back(QFile::decodeName(path));
    }
    return points;
}

bool AttachedTo(const QString& loopName, const QString& backingPath, uint64_t offset)
{
    const QString folder = QStringLiteral("/sys/block/%1/loop/").arg(loopName);
    return IsBackingPath(ReadSysText(folder + QStringLiteral("backing_file")), backingPath)
           && ReadSysText(folder + QStringLiteral("offset")) == QString::number(offset);
}

// Marks a loop device to be detached by the kernel at its last close, while
// `stillOurs` holds. Only the last close writes back what the device holds, so a
// FUSE daemon that writes its last sectors (a FAT volume's clean mark) and closes
// while someone else has the device open leaves them there. A clear sent while
// the sender is the device's only user ends the device at once, and the write-back
// at its close fails: `losetup -d` lost them that way. A clear while the device
// has another user only marks it, so the clear is sent with the device open twice.
// (Setting the mark through LOOP_SET_STATUS64 waits for the device's queue to
// drain, which a pulled disk can hold up for minutes.)
// True when marked, or when it is no longer ours.
bool MarkForRelease(const QString& node, const std::function<bool()>& stillOurs)
{
    const QByteArray path = QFile::encodeName(node);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    const int second = fd < 0 ? -1 : ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    // While we hold it open, the attachment checked here cannot end.
    bool marked = !stillOurs();
    if (!marked && second >= 0)
        marked = ::ioctl(fd, LOOP_CLR_FD, 0) == 0;
    for (const int descriptor : {second, fd}) {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    return marked || !stillOurs();
}

// A loop device over a block node (a real disk) writes into that node's cache,
// which goes to the medium only when its last user closes it; the kernel may
// close it for the loop device after the detach is seen. A file backing needs
// nothing: what is in its cache is what its readers see.
StorageError FlushBlockBacking(const QString& backingPath)
{
    const QByteArray path = QFile::encodeName(backingPath);
    struct stat backing {};
    if (::stat(path.constData(), &backing) != 0 || !S_ISBLK(backing.st_mode))
        return StorageError::None;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return StorageError::IoError;
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed ? StorageError::None : StorageError::IoError;
}

std::string Utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

struct FuseCommand {
    FileSystemKind kind;
    std::string MountTools::*program;
    std::vector<std::string> options;
    // Ask for a block-device mount (fuseblk). Only then does the kernel wait for
    // the daemon to release every closed file and to flush at unmount; on a plain
    // FUSE mount the release is sent in the background and an unmount right after
    // a close drops it, losing what the daemon writes then (a file's directory
    // entry). ntfs-3g mounts a block device that way by itself.
    bool askForBlockDeviceMount;
};

// big_writes: without it the kernel hands fusefat each write in requests of one
// 4 KiB page, every one a round trip to the daemon, which made writing a file
// through the mount several times slower than the rest of the path.
const FuseCommand kFuseCommands[] = {
    {FileSystemKind::Fat, &MountTools::fusefat, {"-s", "-o", "rw+,big_writes"}, true},
    {FileSystemKind::Ntfs, &MountTools::ntfs3g, {}, false},
};

const FuseCommand* CommandFor(FileSystemKind kind)
{
    for (const FuseCommand& command : kFuseCommands) {
        if (command.kind == kind)
            return &command;
    }
    return nullptr;
}

bool UnmountNow(const QString& directory, int flags, int& err)
{
    const QByteArray path = QFile::encodeName(directory);
    int result;
    do {
        result = ::umount2(path.constData(), flags);
    } while (result != 0 && errno == EINTR);
    err = result == 0 ? 0 : errno;
    return result == 0;
}

} // namespace

LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : tools_(std::move(other.tools_)), node_(std::exchange(other.node_, QString())),
      backingPath_(std::move(other.backingPath_)), offset_(other.offset_)
{
}

LoopDevice& LoopDevice::operator=(LoopDevice&& other) noexcept
{
    if (this != &other) {
        if (!node_.isEmpty())
            DetachLoopDevice(tools_, node_, backingPath_, offset_);
        tools_ = std::move(other.tools_);
        node_ = std::exchange(other.node_, QString());
        backingPath_ = std::move(other.backingPath_);
        offset_ = other.offset_;
    }
    return *this;
}

LoopDevice::~LoopDevice()
{
    if (!node_.isEmpty())
        DetachLoopDevice(tools_, node_, backingPath_, offset_);
}

QString LoopDevice::Release()
{
    return std::exchange(node_, QString());
}

StorageError LoopDevice::Attach(const MountTools& tools, const QString& backingPath, uint64_t offset,
                                uint64_t length, LoopDevice& device)
{
    const QString canonical = QFileInfo(backingPath).canonicalFilePath();
    if (canonical.isEmpty())
        return StorageError::NotFound;
    ToolRun run;
    {
        const AttachTurn turn;
        run = RunTool({tools.losetup, "-f", "--show", "-o", std::to_string(offset), "--sizelimit",
                       std::to_string(length), Utf8(canonical)},
                      kToolLimit);
    }
    // The node is the line --show prints; warnings may come before it.
    QString node;
    for (const QString& line : QString::fromUtf8(run.output).split(u'\n', Qt::SkipEmptyParts)) {
        if (!LoopName(line.trimmed()).isEmpty())
            node = line.trimmed();
    }
    if (!run.Succeeded() || node.isEmpty()) {
        // A losetup that fails after attaching (killed at its time limit) leaves
        // the device it printed attached.
        if (!node.isEmpty())
            DetachLoopDevice(tools, node, canonical, offset);
        return StorageError::IoError;
    }
    LoopDevice attached;
    attached.tools_ = tools;
    attached.node_ = node;
    attached.backingPath_ = canonical;
    attached.offset_ = offset;
    device = std::move(attached);
    return StorageError::None;
}

StorageError DetachLoopDevice(const MountTools& tools, const QString& node, const QString& backingPath,
                              uint64_t offset, bool detachOnly)
{
    const QString name = LoopName(node);
    if (name.isEmpty())
        return StorageError::InvalidArgument;
    const auto attached = [&] { return AttachedTo(name, backingPath, offset); };
    if (!attached())
        return StorageError::None;
    if (!MarkForRelease(node, attached))
        return StorageError::IoError;
    if (detachOnly)
        return StorageError::None;
    const auto deadline = std::chrono::steady_clock::now() + tools.releaseLimit;
    while (attached()) {
        if (std::chrono::steady_clock::now() > deadline)
            return StorageError::IoError;
        std::this_thread::sleep_for(kReleasePoll);
    }
    return FlushBlockBacking(backingPath);
}

MountState StateOfMount(const QString& directory)
{
    const QByteArray path = QFile::encodeName(directory);
    // The kernel answers a stat from attributes it still holds, for a while even
    // after a FUSE daemon died; it asks the daemon for every statfs.
    struct statfs fileSystem {};
    if (::statfs(path.constData(), &fileSystem) != 0 && errno == ENOTCONN)
        return MountState::Dead;
    struct stat own {};
    if (::stat(path.constData(), &own) != 0)
        return errno == ENOTCONN ? MountState::Dead : MountState::NotMounted;
    struct stat parent {};
    if (::stat(QFile::encodeName(directory + QStringLiteral("/..")).constData(), &parent) != 0)
        return MountState::NotMounted;
    return own.st_dev != parent.st_dev ? MountState::Mounted : MountState::NotMounted;
}

bool IsMountPoint(const QString& directory)
{
    return StateOfMount(directory) != MountState::NotMounted;
}

QStringList ReleaseLeftBehind(const QString& runFolder, const QString& servedDisks, const MountTools& tools)
{
    const QString served = QDir(servedDisks).absolutePath();
    if (StateOfMount(served) == MountState::Mounted)
        return {};
    QStringList folders{QDir(runFolder).absolutePath()};
    const QString canonical = QFileInfo(runFolder).canonicalFilePath();
    if (!canonical.isEmpty() && canonical != folders[0])
        folders << canonical;
    const auto under = [&](const QString& path) {
        return std::any_of(folders.begin(), folders.end(),
                           [&](const QString& folder) { return path.startsWith(folder + u'/'); });
    };

    // The loop devices first: once the served disks' dead mount is detached, the
    // kernel names their backing files relative to it, no longer under the folder.
    std::vector<std::pair<QString, QString>> loops; // node, backing file as shown
    for (const QString& name : QDir(QStringLiteral("/sys/block")).entryList({QStringLiteral("loop*")}, QDir::Dirs)) {
        QString backing = ReadSysText(QStringLiteral("/sys/block/%1/loop/backing_file").arg(name));
        const QString shown = backing;
        if (backing.endsWith(kDeletedSuffix))
            backing.chop(kDeletedSuffix.size());
        if (under(backing))
            loops.emplace_back(QStringLiteral("/dev/") + name, shown);
    }

    QStringList failed;
    std::vector<QString> mounts;
    for (const QString& mountPoint : MountPoints()) {
        if (under(mountPoint) && mountPoint != served)
            mounts.push_back(mountPoint);
    }
    // The deepest first, so that none is hidden under another.
    std::sort(mounts.begin(), mounts.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& mountPoint : mounts) {
        int err = 0;
        if (!UnmountNow(mountPoint, 0, err) && err != EINVAL && !UnmountNow(mountPoint, MNT_DETACH, err) && err != EINVAL)
            failed << QStringLiteral("%1: %2").arg(mountPoint, QString::fromLocal8Bit(std::strerror(err)));
    }

    // One still open (a volume's daemon ending) goes with its last user.
    const auto attached = [](const std::pair<QString, QString>& loop) {
        return ReadSysText(QStringLiteral("/sys/block/%1/loop/backing_file").arg(LoopName(loop.first))) == loop.second;
    };
    for (const auto& loop : loops)
        MarkForRelease(loop.first, [&] { return attached(loop); });
    const auto deadline = std::chrono::steady_clock::now() + tools.releaseLimit;
    while (std::any_of(loops.begin(), loops.end(), attached) && std::chrono::steady_clock::now() <= deadline)
        std::this_thread::sleep_for(kReleasePoll);
    for (const auto& loop : loops) {
        if (attached(loop))
            failed << QStringLiteral("%1 on %2 stays attached").arg(loop.first, loop.second);
    }
    return failed;
}

LoopFuseMounter::LoopFuseMounter(MountTools tools) : tools_(std::move(tools)) {}

StorageError LoopFuseMounter::Mount(const VolumeLocation& location, FileSystemKind kind, const QString& directory,
                                    MountRecord& record)
{
    const FuseCommand* command = CommandFor(kind);
    if (!command || location.length == 0)
        return StorageError::InvalidArgument;
    LoopDevice loop;
    if (const StorageError error = LoopDevice::Attach(tools_, location.diskPath, location.offset, location.length, loop);
        error != StorageError::None)
        return error;
    std::vector<std::string> argv = {tools_.*(command->program)};
    argv.insert(argv.end(), command->options.begin(), command->options.end());
    if (command->askForBlockDeviceMount)
        argv.insert(argv.end(), {"-o", "blkdev,fsname=" + Utf8(loop.Node())});
    argv.push_back(Utf8(loop.Node()));
    argv.push_back(Utf8(directory));
    const ToolRun run = RunTool(argv, kToolLimit);
    const MountState state = StateOfMount(directory);
    if (!run.Succeeded() || state != MountState::Mounted) {
        int err = 0;
        if (state != MountState::NotMounted)
            UnmountNow(directory, MNT_DETACH, err);
        return StorageError::MountFailed; // the loop device goes with `loop`
    }
    record.blockNode = loop.Release();
    return StorageError::None;
}

StorageError LoopFuseMounter::Unmount(const VolumeLocation& location, const MountRecord& record,
                                      const QString& directory, bool detachIfBusy)
{
    bool detached = false;
    if (StateOfMount(directory) != MountState::NotMounted) {
        int err = 0;
        if (!UnmountNow(directory, 0, err)) {
            if (err == EBUSY && !detachIfBusy)
                return StorageError::Busy;
            if (err == EBUSY)
                detached = UnmountNow(directory, MNT_DETACH, err);
            if (!detached && err != EINVAL)
                return StorageError::IoError;
        }
    }
    if (record.blockNode.isEmpty())
        return StorageError::None;
    return DetachLoopDevice(tools_, record.blockNode, location.diskPath, location.offset, detached);
}

StorageError LoopFuseMounter::SetNtfsLabel(const VolumeLocation& location, const QString& label)
{
    if (label.startsWith(u'-'))
        return StorageError::InvalidArgument;
    LoopDevice loop;
    if (const StorageError error = LoopDevice::Attach(tools_, location.diskPath, location.offset, location.length, loop);
        error != StorageError::None)
        return error;
    // ntfslabel reads the label in the locale's encoding.
    const ToolRun run = RunTool({tools_.ntfslabel, Utf8(loop.Node()), Utf8(label)}, kToolLimit, {"LC_ALL=C.UTF-8"});
    return run.Succeeded() ? StorageError::None : StorageError::IoError;
}

} // namespace zelpro::platform::sim
