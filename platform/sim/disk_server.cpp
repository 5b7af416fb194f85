/*
 * Serves each simulated disk as a file in a FUSE file system, routing every read and write through
 * the disk's DiskFaultMap to its stored image. Start opens the stored images into a shared State,
 * takes off a dead mount, mounts a new session and runs the multi-threaded loop on a thread of its
 * own. The low-level callbacks reach that State through the request's user data and map inodes to
 * disks by arithmetic. Marker files are not kept in the State: each callback checks the stored
 * marker on disk. The destructor unmounts, which ends the loop, and waits a bounded time for the
 * thread.
 */
#include "platform/sim/disk_server.h"

#include "platform/sim/sim_mounts.h"

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <QDir>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zelpro::platform::sim {

using namespace std::chrono_literals;

// Shared by the DiskServer and its serving thread. The disks vector is filled before the session
// exists and never changes afterwards, so the Disk pointers the callbacks hold stay valid.
struct DiskServer::State {
    struct Disk {
        QByteArray fileName;     // "<name>.img"
        QByteArray markerName;   // "<name>.img.readonly"
        QByteArray storedMarker; // the stored image's read-only marker
        // Opened read-write in Start, closed only when the State is destroyed.
        int fd = -1;
        DiskFaultMap faults;
    };

    std::vector<Disk> disks;
    fuse_session* session = nullptr;
    std::thread thread;
    // Set by the serving thread once its loop has ended and the mount is off; the destructor waits
    // on it.
    std::promise<void> ended;

    // This runs on whichever side drops the last reference, which can be the serving thread after
    // a detach.
    ~State()
    {
        if (session)
            fuse_session_destroy(session);
        for (const Disk& disk : disks) {
            if (disk.fd >= 0)
                ::close(disk.fd);
        }
    }
};

namespace {

using State = DiskServer::State;

const QString kImageSuffix = QStringLiteral(".img");
const QByteArray kMarkerSuffix = QByteArrayLiteral(".readonly");
// How long the end of the mount may take to end the serving threads.
constexpr auto kStopLimit = 5s;
// How long a host that ends waits for the volumes still being written back
// through its disks (their last files not yet closed).
constexpr auto kWriteBackLimit = 30s;
constexpr double kDiskCacheSeconds = 1.0; // a disk's size and name never change
// Zero, so every lookup asks again whether the marker file exists.
constexpr double kMarkerCacheSeconds = 0.0; // a marker comes and goes, and other processes look

// Inodes: the folder, then each disk's file and its marker.
fuse_ino_t DiskInode(size_t index)
{
    // With FUSE_ROOT_ID 1, disk 0 gets inode 2 and its marker 3, disk 1 gets 4 and 5.
    return FUSE_ROOT_ID + 1 + 2 * fuse_ino_t(index);
}

fuse_ino_t MarkerInode(size_t index)
{
    return DiskInode(index) + 1;
}

State& StateOf(fuse_req_t request)
{
    return *static_cast<State*>(fuse_req_userdata(request));
}

struct Node {
    State::Disk* disk = nullptr; // nothing: the folder
    bool marker = false;
};

std::optional<Node> NodeOf(State& state, fuse_ino_t inode)
{
    if (inode == FUSE_ROOT_ID)
        return Node{};
    // For example, inode 5 gives (5 - 2) / 2 = 1, and since MarkerInode(1) is 5 it is disk 1's
    // marker. The check below rejects inodes under 2 and indexes past the last disk.
    const fuse_ino_t index = (inode - DiskInode(0)) / 2;
    if (inode < DiskInode(0) || index >= state.disks.size())
        return std::nullopt;
    return Node{&state.disks[index], inode == MarkerInode(index)};
}

std::optional<size_t> IndexOf(const State& state, const State::Disk* disk)
{
    // Only valid for a pointer into state.disks; the folder's null gives nothing.
    return disk ? std::optional<size_t>(size_t(disk - state.disks.data())) : std::nullopt;
}

bool MarkerExists(const State::Disk& disk)
{
    // Looks at the stored image's marker beside the image, not at anything under the mount.
    return ::access(disk.storedMarker.constData(), F_OK) == 0;
}

// The attributes of a node that exists; false for a marker that does not.
bool AttributesOf(const State& state, const Node& node, struct stat& attributes)
{
    attributes = {};
    // Every node belongs to the serving process's user and group.
    attributes.st_uid = ::getuid();
    attributes.st_gid = ::getgid();
    if (!node.disk) {
        attributes.st_ino = FUSE_ROOT_ID;
        attributes.st_mode = S_IFDIR | 0755;
        attributes.st_nlink = 2;
        return true;
    }
    // Safe to dereference here, because the folder returned above.
    const size_t index = *IndexOf(state, node.disk);
    if (node.marker && !MarkerExists(*node.disk))
        return false;
    struct stat stored {};
    // When fstat fails, the times stay zero.
    if (::fstat(node.disk->fd, &stored) == 0) {
        attributes.st_atim = stored.st_atim;
        attributes.st_mtim = stored.st_mtim;
        attributes.st_ctim = stored.st_ctim;
    }
    attributes.st_ino = node.marker ? MarkerInode(index) : DiskInode(index);
    attributes.st_mode = S_IFREG | 0644;
    attributes.st_nlink = 1;
    attributes.st_blksize = 4096;
    // The reported size, so a disk with a fake capacity shows the size it claims. The block count
    // is in 512-byte units.
    attributes.st_size = node.marker ? 0 : off_t(node.disk->faults.ReportedBytes());
    attributes.st_blocks = attributes.st_size / 512;
    return true;
}

void ReplyEntry(fuse_req_t request, const State& state, const Node& node)
{
    fuse_entry_param entry {};
    if (!AttributesOf(state, node, entry.attr)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    entry.ino = entry.attr.st_ino;
    // Marker entries are not cached, because the marker can appear or vanish through other
    // processes.
    entry.attr_timeout = entry.entry_timeout = node.marker ? kMarkerCacheSeconds : kDiskCacheSeconds;
    fuse_reply_entry(request, &entry);
}

// The disk file or marker a name in the folder stands for.
std::optional<Node> NodeNamed(State& state, fuse_ino_t parent, const char* name)
{
    // There is one folder level: names under any other parent are unknown.
    if (parent != FUSE_ROOT_ID)
        return std::nullopt;
    for (State::Disk& disk : state.disks) {
        // Names are compared exactly, as bytes.
        if (disk.fileName == name)
            return Node{&disk, false};
        if (disk.markerName == name)
            return Node{&disk, true};
    }
    return std::nullopt;
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name)
{
    State& state = StateOf(request);
    const std::optional<Node> node = NodeNamed(state, parent, name);
    if (!node)
        fuse_reply_err(request, ENOENT);
    else
        ReplyEntry(request, state, *node);
}

void GetAttributes(fuse_req_t request, fuse_ino_t inode, fuse_file_info*)
{
    State& state = StateOf(request);
    const std::optional<Node> node = NodeOf(state, inode);
    struct stat attributes {};
    if (!node || !AttributesOf(state, *node, attributes))
        fuse_reply_err(request, ENOENT);
    else
        fuse_reply_attr(request, &attributes, node->marker ? kMarkerCacheSeconds : kDiskCacheSeconds);
}

// Times may be set (and are not kept); a disk keeps its size, a marker stays empty.
void SetAttributes(fuse_req_t request, fuse_ino_t inode, struct stat* wanted, int toSet, fuse_file_info*)
{
    State& state = StateOf(request);
    const std::optional<Node> node = NodeOf(state, inode);
    struct stat attributes {};
    if (!node || !AttributesOf(state, *node, attributes)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    const int unchangeable = FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID;
    // A size may be "set" only on a disk, and only to its current size, so truncating to the
    // reported size succeeds and anything else gets EPERM. The folder refuses any size.
    if ((toSet & unchangeable) || ((toSet & FUSE_SET_ATTR_SIZE) && (!node->disk || wanted->st_size != attributes.st_size))) {
        fuse_reply_err(request, EPERM);
        return;
    }
    // Wanted times are accepted but not stored: the reply carries the current attributes.
    fuse_reply_attr(request, &attributes, node->marker ? kMarkerCacheSeconds : kDiskCacheSeconds);
}

void ReadFolder(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*)
{
    State& state = StateOf(request);
    if (inode != FUSE_ROOT_ID) {
        fuse_reply_err(request, ENOTDIR);
        return;
    }
    struct Entry {
        QByteArray name;
        fuse_ino_t inode;
        mode_t mode;
    };
    // Entry i is sent with the next offset i + 1, so a continued listing resumes right after it.
    std::vector<Entry> entries = {{".", FUSE_ROOT_ID, S_IFDIR}, {"..", FUSE_ROOT_ID, S_IFDIR}};
    for (size_t i = 0; i < state.disks.size(); ++i) {
        entries.push_back({state.disks[i].fileName, DiskInode(i), S_IFREG});
        // A marker is listed only while its stored marker exists.
        if (MarkerExists(state.disks[i]))
            entries.push_back({state.disks[i].markerName, MarkerInode(i), S_IFREG});
    }
    std::vector<char> buffer(size);
    size_t used = 0;
    for (size_t i = size_t(std::max<off_t>(offset, 0)); i < entries.size(); ++i) {
        struct stat attributes {};
        attributes.st_ino = entries[i].inode;
        attributes.st_mode = entries[i].mode;
        const size_t needed = fuse_add_direntry(request, buffer.data() + used, size - used,
                                                entries[i].name.constData(), &attributes, off_t(i + 1));
        // fuse_add_direntry returns the size the entry needs even when it does not fit. Stop
        // there; the next call continues from that entry's offset.
        if (needed > size - used)
            break;
        used += needed;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info)
{
    State& state = StateOf(request);
    const std::optional<Node> node = NodeOf(state, inode);
    if (!node || (node->marker && !MarkerExists(*node->disk))) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    // The folder cannot be opened as a file.
    if (!node->disk) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    // Nothing of a disk is cached: the chip writes the stored image beside us.
    info->direct_io = 1;
    fuse_reply_open(request, info);
}

// Only a disk's marker can be made.
void Create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* info)
{
    State& state = StateOf(request);
    const std::optional<Node> node = NodeNamed(state, parent, name);
    if (!node || !node->marker) {
        fuse_reply_err(request, EPERM);
        return;
    }
    // Making the marker file creates the stored image's marker. There is no O_EXCL, so a marker
    // that is already there also succeeds.
    const int fd = ::open(node->disk->storedMarker.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fuse_reply_err(request, errno);
        return;
    }
    ::close(fd);
    fuse_entry_param entry {};
    // Checked again, so a marker removed in the meantime gives ENOENT.
    if (!AttributesOf(state, *node, entry.attr)) {
        fuse_reply_err(request, ENOENT);
        return;
    }
    entry.ino = entry.attr.st_ino;
    fuse_reply_create(request, &entry, info);
}

void Remove(fuse_req_t request, fuse_ino_t parent, const char* name)
{
    State& state = StateOf(request);
    const std::optional<Node> node = NodeNamed(state, parent, name);
    if (!node)
        fuse_reply_err(request, ENOENT);
    else if (!node->marker)
        fuse_reply_err(request, EPERM);
    else
        fuse_reply_err(request, ::unlink(node->disk->storedMarker.constData()) == 0 ? 0 : errno);
}

void Read(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*)
{
    State& state = StateOf(request);
    const std::optional<Node> node = NodeOf(state, inode);
    // An unknown inode is answered with EISDIR too.
    if (!node || !node->disk) {
        fuse_reply_err(request, EISDIR);
        return;
    }
    // A marker reads as empty; a disk reads up to its reported size, not its stored size.
    const uint64_t end = node->marker ? 0 : node->disk->faults.ReportedBytes();
    if (offset < 0 || uint64_t(offset) >= end) {
        fuse_reply_buf(request, nullptr, 0);
        return;
    }
    // Clipped at the reported end: reported 1000, offset 900 and size 4096 read 100 bytes.
    const size_t length = size_t(std::min<uint64_t>(size, end - uint64_t(offset)));
    // Each serving thread keeps its own buffer across requests; it grows to the largest read and
    // never shrinks.
    thread_local std::vector<uint8_t> buffer;
    buffer.resize(std::max(buffer.size(), length));
    if (!node->disk->faults.Read(node->disk->fd, uint64_t(offset), buffer.data(), length))
        fuse_reply_err(request, EIO);
    else
        fuse_reply_buf(request, reinterpret_cast<const char*>(buffer.data()), length);
}

void Write(fuse_req_t request, fuse_ino_t inode, const char* data, size_t size, off_t offset, fuse_file_info*)
{
    State& state = StateOf(request);
    const std::optional<Node> node = NodeOf(state, inode);
    if (!node || !node->disk || node->marker) {
        fuse_reply_err(request, node && !node->disk ? EISDIR : EPERM);
        return;
    }
    const uint64_t end = node->disk->faults.ReportedBytes();
    // Writing at or past the end gives ENOSPC. An empty write passes, and its length comes out as
    // zero.
    if (offset < 0 || (size > 0 && uint64_t(offset) >= end)) {
        fuse_reply_err(request, ENOSPC);
        return;
    }
    // Clipped like a read, and the reply reports the shorter count: reported 1000, offset 900 and
    // size 200 write 100 bytes.
    const size_t length = size_t(std::min<uint64_t>(size, end - uint64_t(offset)));
    if (!node->disk->faults.Write(node->disk->fd, uint64_t(offset), reinterpret_cast<const uint8_t*>(data), length))
        fuse_reply_err(request, EIO);
    else
        fuse_reply_write(request, length);
}

// Writes go straight to the stored image, so there is nothing to flush or release.
void Flush(fuse_req_t request, fuse_ino_t, fuse_file_info*)
{
    fuse_reply_err(request, 0);
}

void Release(fuse_req_t request, fuse_ino_t, fuse_file_info*)
{
    fuse_reply_err(request, 0);
}

void Sync(fuse_req_t request, fuse_ino_t inode, int, fuse_file_info*)
{
    State& state = StateOf(request);
    const std::optional<Node> node = NodeOf(state, inode);
    // Only a disk file syncs its stored image. The folder, markers and unknown inodes report
    // success.
    const bool synced = !node || !node->disk || node->marker || ::fdatasync(node->disk->fd) == 0;
    fuse_reply_err(request, synced ? 0 : EIO);
}

// Only these callbacks are set; every other field of the table stays null.
fuse_lowlevel_ops Operations()
{
    fuse_lowlevel_ops ops {};
    ops.lookup = Lookup;
    ops.getattr = GetAttributes;
    ops.setattr = SetAttributes;
    ops.unlink = Remove;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.release = Release;
    ops.fsync = Sync;
    ops.readdir = ReadFolder;
    ops.create = Create;
    return ops;
}

bool Fail(QString* error, const QString& message)
{
    if (error)
        *error = message;
    return false;
}

} // namespace

DiskServer::DiskServer(QString mountPoint, std::shared_ptr<State> state)
    : mountPoint_(std::move(mountPoint)), state_(std::move(state))
{
}

std::unique_ptr<DiskServer> DiskServer::Start(const QString& mountPoint, const std::vector<ServedDisk>& disks,
                                              QString* error)
{
    // On any failure below, dropping `state` destroys it, closing the images opened so far and any
    // session.
    auto state = std::make_shared<State>();
    for (const ServedDisk& disk : disks) {
        State::Disk served;
        served.fileName = (disk.name + kImageSuffix).toUtf8();
        served.markerName = served.fileName + kMarkerSuffix;
        served.storedMarker = QFile::encodeName(disk.storedPath) + kMarkerSuffix;
        served.faults = disk.faults;
        served.fd = ::open(QFile::encodeName(disk.storedPath).constData(), O_RDWR | O_CLOEXEC);
        if (served.fd < 0) {
            Fail(error, QStringLiteral("cannot open %1: %2").arg(disk.storedPath, QString::fromLocal8Bit(std::strerror(errno))));
            return nullptr;
        }
        state->disks.push_back(std::move(served));
    }

    const QString folder = QDir(mountPoint).absolutePath();
    const QByteArray path = QFile::encodeName(folder);
    // A dead mount is detached first, so the mkpath and the check below do not trip over it.
    if (StateOfMount(folder) == MountState::Dead)
        ::umount2(path.constData(), MNT_DETACH); // its server is gone: nothing there can be read
    if (!QDir().mkpath(folder)) {
        Fail(error, QStringLiteral("cannot create %1").arg(folder));
        return nullptr;
    }
    // A live server already holding the folder, in any process, is refused.
    if (StateOfMount(folder) != MountState::NotMounted) {
        Fail(error, QStringLiteral("%1 is served already: is another host running on this run folder?").arg(folder));
        return nullptr;
    }

    // Built once and kept for the life of the process.
    static const fuse_lowlevel_ops operations = Operations();
    // Writable arrays, because FUSE_ARGS_INIT takes a char** argv.
    char program[] = "zelpro-disks";
    char option[] = "-o";
    char options[] = "fsname=zelpro-disks,subtype=zelpro-disks";
    char* argv[] = {program, option, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    // state.get() becomes the user data that StateOf reads back in every callback.
    state->session = fuse_session_new(&args, &operations, sizeof operations, state.get());
    fuse_opt_free_args(&args);
    if (!state->session || fuse_session_mount(state->session, path.constData()) != 0) {
        Fail(error, QStringLiteral("cannot serve the disks on %1: the FUSE mount failed").arg(folder));
        return nullptr;
    }

    // The lambda holds its own shared_ptr, so the State outlives a detached thread.
    state->thread = std::thread([state] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        // At most 32 requests are served at the same time.
        constexpr unsigned kServingThreads = 32;
        fuse_loop_cfg_set_max_threads(config, kServingThreads);
        // Threads started for a burst stay for the next one instead of being made
        // (and their buffers taken) again each time.
        fuse_loop_cfg_set_idle_threads(config, kServingThreads);
        fuse_session_loop_mt(state->session, config);
        fuse_loop_cfg_destroy(config);
        // The mount's end ended the loop (or the loop failed, then this takes the mount off).
        fuse_session_unmount(state->session);
        // Lets the destructor know the loop ended and the mount is off.
        state->ended.set_value();
    });
    return std::unique_ptr<DiskServer>(new DiskServer(folder, std::move(state)));
}

DiskServer::~DiskServer()
{
    const QByteArray path = QFile::encodeName(mountPoint_);
    // The future is taken before unmounting, so the end of the loop is seen however soon it comes.
    std::future<void> ended = state_->ended.get_future();
    // EINVAL means nothing is mounted there any more, for example when the loop already ended and
    // unmounted it.
    bool unmounted = ::umount2(path.constData(), 0) == 0 || errno == EINVAL;
    auto limit = kStopLimit;
    if (!unmounted && errno == EBUSY) {
        // A volume detached while a file on it was open still holds its disk
        // through a loop device, and writes to it once that file closes. Its
        // disk is served until then, and the host ends only after it, so that
        // whoever reads the images next finds all that was written.
        unmounted = ::umount2(path.constData(), MNT_DETACH) == 0;
        limit = kWriteBackLimit;
    }
    // The thread holds the state too: the last of the two frees it.
    if (unmounted && ended.wait_for(limit) == std::future_status::ready)
        state_->thread.join();
    else
        state_->thread.detach();
}

bool DiskServer::IsServed(const QString& mountPoint)
{
    // A dead mount, like no mount, gives false.
    return StateOfMount(QDir(mountPoint).absolutePath()) == MountState::Mounted;
}

QString DiskServer::PathOf(const QString& name) const
{
    // Builds the path only; it does not check that such a disk is served.
    return QDir(mountPoint_).filePath(name + kImageSuffix);
}

} // namespace zelpro::platform::sim
