/*
 * Binds drive letters to volumes, each a disk path with an offset and length, and mounts every
 * formatted one at a directory named after its letter in the run folder's drives folder, so that
 * Windows paths such as "E:\x" map to host paths. The bindings live in a tab-separated text file
 * that several processes share. LockedTable holds the object's mutex and an flock on the table's
 * lock file for one read-modify-write, while mounts and unmounts run outside it under a per-letter
 * change lock, which is taken before the table lock. Binding reserves the letter in the table,
 * mounts, then records the mount, and takes the reservation back when the mount fails; releasing
 * selects, locks, rereads, unmounts and writes back. A separate per-letter volume lock marks a
 * volume held for raw writes: while it is held its file system stays off, and removals, remounts
 * and non-detaching releases report Busy.
 */
#include "platform/drive_letters.h"

#include "platform/child_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <utility>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zelpro::platform {
namespace {

// Holds the table, its lock file, the per-letter ".lock" and ".change" files, and the mount
// directories named by letter.
const QString kDrivesFolder = QStringLiteral("drives");
const QString kTableName = QStringLiteral("letters");
constexpr QChar kFieldSeparator = u'\t';
// letter, name, disk, signature, offset, length, whole medium, mounted, block node, disk instance
constexpr int kFieldCount = 10;
// Such a line parses with an empty disk instance, and the next write gives it all ten fields.
constexpr int kFieldCountWithoutInstance = 9; // a table an older build wrote
// Letters are chosen from C on; A and B are bound only when a caller names them.
constexpr char16_t kFirstChosenLetter = u'C';

// Uppercase only: DriveLetterOfRoot uppercases before it checks, and a table line with a lowercase
// letter does not parse.
bool IsLetter(QChar letter)
{
    return letter >= u'A' && letter <= u'Z';
}

// Text that can stand in one field of a table line.
bool IsFieldText(const QString& text)
{
    // A tab or line break would split a line of the table, so names, paths and instance text
    // holding one are refused or dropped.
    return !text.contains(kFieldSeparator) && !text.contains(u'\n') && !text.contains(u'\r');
}

// Empty text and text with an explicit sign fail whatever toULongLong makes of them, so "+5" is
// refused while "5" gives 5.
bool ParseNumber(const QString& text, int base, uint64_t& value)
{
    bool ok = false;
    value = text.toULongLong(&ok, base);
    return ok && !text.isEmpty() && !text.startsWith(u'+') && !text.startsWith(u'-');
}

// Only "0" and "1" parse; anything else, "true" included, fails and leaves `value` as it was.
bool ParseFlag(const QString& text, bool& value)
{
    if (text != QStringLiteral("0") && text != QStringLiteral("1"))
        return false;
    value = text == QStringLiteral("1");
    return true;
}

// Fills `binding` even when it then returns false; callers drop it on false.
bool ParseLine(const QString& line, LetterBinding& binding)
{
    const QStringList fields = line.split(kFieldSeparator);
    if ((fields.size() != kFieldCount && fields.size() != kFieldCountWithoutInstance) || fields[0].size() != 1 || !IsLetter(fields[0][0]) || fields[1].isEmpty()
        || fields[2].isEmpty())
        return false;
    uint64_t signature = 0;
    binding.letter = fields[0][0];
    binding.volumeName = fields[1];
    binding.location.diskPath = fields[2];
    binding.mount.blockNode = fields[8];
    // A nine-field line has no field 9, so value() gives an empty instance.
    binding.diskInstance = fields.value(9);
    // The && chain stops at the first bad field, so the fields after it keep their defaults. The
    // signature must fit 32 bits: "ffffffff" parses, "100000000" does not.
    const bool parsed = ParseNumber(fields[3], 16, signature) && signature <= 0xFFFFFFFFu
                        && ParseNumber(fields[4], 10, binding.location.offset)
                        && ParseNumber(fields[5], 10, binding.location.length)
                        && ParseFlag(fields[6], binding.location.wholeMedium) && ParseFlag(fields[7], binding.mounted);
    binding.location.diskSignature = uint32_t(signature);
    return parsed;
}

// The inverse of ParseLine: ten fields, the signature in hex without a prefix (0x1A2B gives
// "1a2b"), and a trailing newline.
QString FormatLine(const LetterBinding& binding)
{
    const VolumeLocation& location = binding.location;
    const QStringList fields = {
        QString(binding.letter),
        binding.volumeName,
        location.diskPath,
        QString::number(location.diskSignature, 16),
        QString::number(location.offset),
        QString::number(location.length),
        location.wholeMedium ? QStringLiteral("1") : QStringLiteral("0"),
        binding.mounted ? QStringLiteral("1") : QStringLiteral("0"),
        binding.mount.blockNode,
        binding.diskInstance,
    };
    return fields.join(kFieldSeparator) + u'\n';
}

// A missing file is an empty table. One bad line, or a repeated letter or volume name, makes the
// whole table Corrupt; `bindings` then holds the lines before it and the file is not touched.
StorageError ReadTable(const QString& path, std::vector<LetterBinding>& bindings)
{
    bindings.clear();
    QFile file(path);
    if (!file.exists())
        return StorageError::None;
    if (!file.open(QIODevice::ReadOnly))
        return StorageError::IoError;
    const QString text = QString::fromUtf8(file.readAll());
    // Skipping empty parts ignores blank lines and the final newline.
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        LetterBinding binding;
        if (!ParseLine(line, binding))
            return StorageError::Corrupt;
        const bool duplicate = std::any_of(bindings.begin(), bindings.end(), [&](const LetterBinding& other) {
            return other.letter == binding.letter || other.volumeName == binding.volumeName;
        });
        if (duplicate)
            return StorageError::Corrupt;
        bindings.push_back(binding);
    }
    // Reads are sorted by letter, which is what makes ReleaseLetters take change locks in letter
    // order. Lines Reserve appends stay unsorted on disk until a later read and write.
    std::sort(bindings.begin(), bindings.end(),
              [](const LetterBinding& a, const LetterBinding& b) { return a.letter < b.letter; });
    return StorageError::None;
}

// QSaveFile commits by rename, so another reader sees the old table or the new one whole; a failed
// write makes commit fail. An empty vector gives an empty file.
StorageError WriteTable(const QString& path, const std::vector<LetterBinding>& bindings)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return StorageError::IoError;
    for (const LetterBinding& binding : bindings)
        file.write(FormatLine(binding).toUtf8());
    return file.commit() ? StorageError::None : StorageError::IoError;
}

// 'E' gives "E:\".
QString RootOf(QChar letter)
{
    return QString(letter) + QStringLiteral(":\\");
}

// The file is created when missing. O_CLOEXEC keeps programs started by exec from inheriting the
// descriptor and holding the lock.
int OpenLockFile(const QString& path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

// EINTR is retried so a signal during a blocking wait does not count as failure; a held lock under
// LOCK_NB returns false.
bool Flock(int fd, int operation)
{
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

} // namespace

// An flock on a lock file, held until the object goes (and no child another thread
// is starting keeps it held after that).
class DriveLetterTable::FileLock {
public:
    FileLock() = default;
    // The source is left at -1, so only one object releases the descriptor.
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept
    {
        if (this != &other) {
            Release();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { Release(); }

    // Waits for the lock, or with `wait` false gives up at once when someone holds it.
    static FileLock Take(const QString& path, bool wait)
    {
        // A failed open, or a lock held elsewhere with `wait` false, yields an object whose Held()
        // is false and closes the descriptor.
        FileLock lock;
        const int fd = OpenLockFile(path);
        if (fd < 0)
            return lock;
        if (!Flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)))
            ::close(fd);
        else
            lock.fd_ = fd;
        return lock;
    }

    bool Held() const { return fd_ >= 0; }

private:
    void Release()
    {
        CloseLockDescriptor(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
};

// The table under its lock for one whole change: the mutex against the other
// threads of this table object, the flock against other objects and processes.
// Mounts and unmounts, which start programs and wait for the kernel, are never
// made under this lock but under the letter's change lock (LockLetterChanges), so
// that changes of different letters do not wait for each other.
class DriveLetterTable::LockedTable {
public:
    // The mutex comes first, then the flock, which is waited for without limit. When the drives
    // folder cannot be made, no flock is taken and Read returns IoError.
    explicit LockedTable(DriveLetterTable& owner) : owner_(owner), guard_(owner.mutex_)
    {
        if (QDir().mkpath(owner.DrivesFolder()))
            lock_ = FileLock::Take(owner.TablePath() + QStringLiteral(".lock"), true);
    }
    LockedTable(const LockedTable&) = delete;
    LockedTable& operator=(const LockedTable&) = delete;

    bool Held() const { return lock_.Held(); }

    // Reads the table into `bindings`. IoError when the lock is not held; Corrupt
    // for a table that does not parse.
    StorageError Read() { return Held() ? ReadTable(owner_.TablePath(), bindings) : StorageError::IoError; }

    // Replaces the table with `bindings`.
    StorageError Write() const { return WriteTable(owner_.TablePath(), bindings); }

    // The binding of the letter in `bindings`, or null.
    LetterBinding* Find(QChar letter)
    {
        const auto found = std::find_if(bindings.begin(), bindings.end(),
                                        [&](const LetterBinding& binding) { return binding.letter == letter; });
        return found == bindings.end() ? nullptr : &*found;
    }

    bool VolumeBound(const QString& volumeName) const
    {
        return std::any_of(bindings.begin(), bindings.end(),
                           [&](const LetterBinding& binding) { return binding.volumeName == volumeName; });
    }

    void Erase(QChar letter)
    {
        std::erase_if(bindings, [&](const LetterBinding& binding) { return binding.letter == letter; });
    }

    // What the last Read gave, changed in place and written back by Write.
    std::vector<LetterBinding> bindings;

private:
    DriveLetterTable& owner_;
    // Declared before lock_, so it is built first and destroyed last: the flock goes while the
    // mutex is still held.
    std::lock_guard<std::mutex> guard_;
    FileLock lock_;
};

// Runs `change(table, binding)` with the table locked and read and the letter's
// binding in it. InvalidArgument for a null letter (a malformed root or device
// path); IoError when the lock cannot be taken; the read's error; NotFound when
// the letter is not bound; otherwise what `change` gives.
template <typename Change>
StorageError DriveLetterTable::WithBinding(QChar letter, Change&& change)
{
    if (letter.isNull())
        return StorageError::InvalidArgument;
    LockedTable table(*this);
    if (const StorageError error = table.Read(); error != StorageError::None)
        return error;
    LetterBinding* binding = table.Find(letter);
    return binding ? change(table, *binding) : StorageError::NotFound;
}

// The hook holds `letters` by reference, so the table must outlive every disk this opener returns.
// It releases the bindings whose disk path equals `path` as a string, so the opener must be given
// the same path text the bindings store.
DiskOpener ReleasingVolumesOnLayoutChange(DiskOpener open, DriveLetterTable& letters)
{
    return [open = std::move(open), &letters](const QString& path, StorageError* error) {
        std::unique_ptr<Disk> disk = open(path, error);
        if (disk)
            disk->SetLayoutChangeHook([&letters, path] { return letters.ReleaseVolumesOfDisk(path); });
        return disk;
    };
}

// "e:" and "e:\" give 'E'; "E:/", "EE:" and "1:" give a null letter.
QChar DriveLetterOfRoot(const QString& driveRoot)
{
    const bool form = (driveRoot.size() == 2 || (driveRoot.size() == 3 && driveRoot[2] == u'\\'))
                      && driveRoot[1] == u':';
    const QChar letter = form ? driveRoot[0].toUpper() : QChar();
    return IsLetter(letter) ? letter : QChar();
}

// Only the form backslash, backslash, dot, backslash and then letter and colon, six characters in
// all, gives a letter.
QChar DriveLetterOfDevicePath(const QString& devicePath)
{
    const QString prefix = QStringLiteral("\\\\.\\");
    if (!devicePath.startsWith(prefix) || devicePath.size() != prefix.size() + 2)
        return {};
    return DriveLetterOfRoot(devicePath.mid(prefix.size()));
}

DriveLetterTable::DriveLetterTable(QString runFolder, std::shared_ptr<VolumeMounter> mounter, DiskOpener openDisk,
                                   DiskInstanceReader readInstance)
    : runFolder_(std::move(runFolder)), mounter_(std::move(mounter)), openDisk_(std::move(openDisk)),
      readInstance_(std::move(readInstance))
{
}

// Instance text that cannot stand in a table field counts as unknown (empty).
QString DriveLetterTable::InstanceOf(const QString& diskPath) const
{
    const QString instance = readInstance_ ? readInstance_(diskPath) : QString();
    return IsFieldText(instance) ? instance : QString();
}

QString DriveLetterTable::DrivesFolder() const
{
    return QDir(runFolder_).filePath(kDrivesFolder);
}

QString DriveLetterTable::TablePath() const
{
    return QDir(DrivesFolder()).filePath(kTableName);
}

QString DriveLetterTable::LetterLockPath(QChar letter) const
{
    return QDir(DrivesFolder()).filePath(QString(letter) + QStringLiteral(".lock"));
}

QString DriveLetterTable::LetterChangePath(QChar letter) const
{
    return QDir(DrivesFolder()).filePath(QString(letter) + QStringLiteral(".change"));
}

// Uppercased so that HostPath maps "e:\..." to the same directory as "E:\...".
QString DriveLetterTable::MountDirectory(QChar letter) const
{
    return QDir(DrivesFolder()).filePath(QString(letter.toUpper()));
}

// "E:\docs\.\a.txt" gives the mount directory of E plus "/docs/a.txt", and "E:" gives the mount
// directory itself. Parts equal to "..", or holding a colon or NUL, make the result empty, so a
// result lies under the letter's mount directory. Whether the letter is bound is not checked.
QString DriveLetterTable::HostPath(const QString& windowsPath) const
{
    if (windowsPath.size() < 2 || DriveLetterOfRoot(windowsPath.left(2)).isNull())
        return {};
    const QString rest = windowsPath.mid(2);
    if (!rest.isEmpty() && rest[0] != u'\\' && rest[0] != u'/')
        return {}; // "E:name" is relative to a current folder the drive does not have
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    QStringList parts;
    for (const QString& part : rest.split(separators, Qt::SkipEmptyParts)) {
        if (part == QStringLiteral("..") || part.contains(u':') || part.contains(QChar(0)))
            return {};
        if (part != QStringLiteral("."))
            parts.push_back(part);
    }
    const QString root = MountDirectory(windowsPath[0]);
    return parts.isEmpty() ? root : root + u'/' + parts.join(u'/');
}

// Probes the volume lock with a fresh descriptor. flock conflicts between descriptors opened
// separately, so a volume this same process has locked counts too. An open failure counts as
// locked, and the probe holds the lock for a moment when it succeeds.
bool DriveLetterTable::LetterLockedElsewhere(QChar letter) const
{
    const int fd = OpenLockFile(LetterLockPath(letter));
    if (fd < 0)
        return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    CloseLockDescriptor(fd);
    return !free;
}

bool DriveLetterTable::LetterTakenElsewhere(QChar letter) const
{
    if (LetterLockedElsewhere(letter))
        return true;
    // The mount takes over only an empty directory (see MountBinding).
    const QString directory = MountDirectory(letter);
    // An existing file, or a non-empty directory, counts as taken.
    const QFileInfo info(directory);
    return info.exists() && !(info.isDir() && QDir(directory).isEmpty());
}

// Does not look at change locks; BindFreeLetter checks those itself.
QChar DriveLetterTable::FirstUsableLetter(const std::vector<LetterBinding>& bindings) const
{
    for (char16_t letter = kFirstChosenLetter; letter <= u'Z'; ++letter) {
        const bool bound = std::any_of(bindings.begin(), bindings.end(),
                                       [&](const LetterBinding& binding) { return binding.letter == QChar(letter); });
        if (!bound && !LetterTakenElsewhere(QChar(letter)))
            return QChar(letter);
    }
    return {};
}

// Confirms the location still names what is on the disk. A whole-medium location must start at 0
// and span the current size. A partition needs a current MBR slot that SlotOfLocation matches, and
// any layout read error counts as NotFound.
StorageError DriveLetterTable::CheckLocation(const VolumeLocation& location, FileSystemKind* kind) const
{
    StorageError error = StorageError::None;
    const std::unique_ptr<Disk> disk = openDisk_(location.diskPath, &error);
    if (!disk)
        return error;
    DiskGeometry geometry;
    if (const StorageError failed = disk->GetGeometry(geometry); failed != StorageError::None)
        return failed;
    if (location.wholeMedium) {
        if (location.offset != 0 || location.length != geometry.diskBytes)
            return StorageError::NotFound;
    } else {
        DriveLayout layout;
        if (disk->GetDriveLayout(layout) != StorageError::None || !SlotOfLocation(layout, location))
            return StorageError::NotFound;
    }
    if (kind) {
        // With `kind` asked, the first sector is read for the file system. A location shorter than
        // a sector (256 bytes on 512-byte sectors) is Raw without a read.
        std::vector<uint8_t> bootSector(geometry.bytesPerSector);
        if (location.length < bootSector.size())
            *kind = FileSystemKind::Raw;
        else if (const StorageError failed = disk->Read(location.offset, bootSector); failed != StorageError::None)
            return failed;
        else
            *kind = DetectFileSystem(bootSector);
    }
    return StorageError::None;
}

// Mounts at the letter's directory and puts the record into `binding`; only the caller's copy
// changes, not the table.
StorageError DriveLetterTable::MountBinding(LetterBinding& binding)
{
    // Another disk that got the node name since is not this letter's volume,
    // whatever its partition table says. Where the disk there now cannot be
    // named, the partition check below decides.
    const QString present = InstanceOf(binding.location.diskPath);
    if (!binding.diskInstance.isEmpty() && !present.isEmpty() && present != binding.diskInstance)
        return StorageError::NotFound;
    // What an earlier unmount could not release goes first, or its record would be lost.
    if (const StorageError left = UnmountBinding(binding, false); left != StorageError::None)
        return left;
    FileSystemKind kind = FileSystemKind::Raw;
    if (const StorageError error = CheckLocation(binding.location, &kind); error != StorageError::None)
        return error;
    if (kind == FileSystemKind::Raw)
        return StorageError::NotFormatted;
    const QString directory = MountDirectory(binding.letter);
    QDir drives(DrivesFolder());
    // A directory left by a process that died between the steps is taken over
    // only when it is empty; rmdir refuses anything else.
    if (QFileInfo::exists(directory) && !drives.rmdir(QString(binding.letter)))
        return StorageError::MountFailed;
    if (!drives.mkdir(QString(binding.letter)))
        return StorageError::MountFailed;
    MountRecord record;
    // Whatever the mounter returns is reported as MountFailed, the directory is removed again and
    // `binding` is not changed.
    if (mounter_->Mount(binding.location, kind, directory, record) != StorageError::None) {
        drives.rmdir(QString(binding.letter));
        return StorageError::MountFailed;
    }
    binding.mounted = true;
    binding.mount = record;
    return StorageError::None;
}

// Nothing to do when not mounted and no record is left over. `detachIfBusy` goes to the mounter.
StorageError DriveLetterTable::UnmountBinding(LetterBinding& binding, bool detachIfBusy)
{
    if (!binding.mounted && binding.mount == MountRecord{})
        return StorageError::None;
    const QString directory = MountDirectory(binding.letter);
    // A file this process closed right before may still be open in a child
    // another thread is starting: that is no volume in use.
    AwaitChildStarts();
    const StorageError error = mounter_->Unmount(binding.location, binding.mount, directory, detachIfBusy);
    // On Busy the directory stays and `binding` is unchanged.
    if (error == StorageError::Busy)
        return error;
    // A mount point cannot be removed: once the directory is gone nothing is
    // mounted there, and nothing can be written where the drive root was.
    const bool off = ::rmdir(QFile::encodeName(directory).constData()) == 0 || errno == ENOENT;
    // Three outcomes. A clean unmount clears both fields. A failed unmount with the directory gone
    // clears only `mounted`; for example, an IoError whose directory was removed keeps the record,
    // and the next MountBinding retries its release first. Otherwise both stay.
    if (error == StorageError::None) {
        binding.mounted = false;
        binding.mount = {};
    } else if (off) {
        binding.mounted = false; // the record stays: its device is still to be released
    }
    return error;
}

// The ".change" file of the letter; a lock that is not held when the folder cannot be made.
DriveLetterTable::FileLock DriveLetterTable::LockLetterChanges(QChar letter, bool wait) const
{
    if (!QDir().mkpath(DrivesFolder()))
        return {};
    return FileLock::Take(LetterChangePath(letter), wait);
}

// Checks the fields before reading the table. Busy when the volume name already has a letter, so
// each volume has at most one.
StorageError DriveLetterTable::CheckNewBinding(LockedTable& table, const QString& volumeName,
                                               const VolumeLocation& location)
{
    if (volumeName.isEmpty() || !IsFieldText(volumeName) || location.diskPath.isEmpty()
        || !IsFieldText(location.diskPath) || location.length == 0)
        return StorageError::InvalidArgument;
    if (const StorageError error = table.Read(); error != StorageError::None)
        return error;
    return table.VolumeBound(volumeName) ? StorageError::Busy : StorageError::None;
}

// Appended last; the next Read sorts it into place.
StorageError DriveLetterTable::Reserve(LockedTable& table, const LetterBinding& binding)
{
    table.bindings.push_back(binding);
    return table.Write();
}

// Runs with the caller's change lock on the letter and without the table lock. NotFormatted leaves
// the reservation as an unmounted binding and reports success. Other mount errors erase the
// reservation. When the mount cannot be recorded, because the letter has gone or holds another
// volume, it is undone with detach.
StorageError DriveLetterTable::CompleteBinding(LetterBinding binding)
{
    const StorageError mounted = MountBinding(binding);
    if (mounted == StorageError::NotFormatted)
        return StorageError::None; // bound without a mount, as reserved
    if (mounted != StorageError::None) {
        WithBinding(binding.letter, [&](LockedTable& table, LetterBinding&) {
            table.Erase(binding.letter);
            return table.Write();
        });
        return mounted;
    }
    if (const StorageError error = UpdateBinding(binding); error != StorageError::None) {
        UnmountBinding(binding, true);
        return error;
    }
    return StorageError::None;
}

// Replaces the entry only while the letter still holds the same volume name, so a letter rebound
// in the meantime is not overwritten; NotFound otherwise.
StorageError DriveLetterTable::UpdateBinding(const LetterBinding& binding)
{
    return WithBinding(binding.letter, [&](LockedTable& table, LetterBinding& entry) {
        if (entry.volumeName != binding.volumeName)
            return StorageError::NotFound;
        entry = binding;
        return table.Write();
    });
}

// Reserves nothing: once the table lock goes, another caller may take the root returned.
QString DriveLetterTable::FindFreeDriveLetter()
{
    LockedTable table(*this);
    if (table.Read() != StorageError::None)
        return {};
    const QChar letter = FirstUsableLetter(table.bindings);
    return letter.isNull() ? QString() : RootOf(letter);
}

// The root must be exactly "E:\", three characters.
StorageError DriveLetterTable::SetVolumeMountPoint(const QString& driveRoot, const QString& volumeName,
                                                   const VolumeLocation& location)
{
    const QChar letter = DriveLetterOfRoot(driveRoot);
    if (letter.isNull() || driveRoot.size() != 3)
        return StorageError::InvalidArgument;
    // Not mounted, no mount record, and the disk instance as read now.
    const LetterBinding binding{letter, volumeName, location, false, {}, InstanceOf(location.diskPath)};
    FileLock change;
    {
        LockedTable table(*this);
        if (!table.Held())
            return StorageError::IoError;
        if (const StorageError error = CheckNewBinding(table, volumeName, location); error != StorageError::None)
            return error;
        // Busy also when the letter's volume lock is held, since a volume handle still has it.
        if (table.Find(letter) || LetterLockedElsewhere(letter))
            return StorageError::Busy;
        // Not waited for under the table lock: someone still changing the letter holds it.
        change = LockLetterChanges(letter, false);
        if (!change.Held())
            return StorageError::Busy;
        if (const StorageError error = Reserve(table, binding); error != StorageError::None)
            return error;
    }
    // The table lock has gone; the change lock held in `change` covers the mount.
    return CompleteBinding(binding);
}

// Tries letters from C until one's change lock can be had without waiting.
StorageError DriveLetterTable::BindFreeLetter(const QString& volumeName, const VolumeLocation& location,
                                              QString& driveRoot)
{
    LetterBinding binding{QChar(), volumeName, location, false, {}, InstanceOf(location.diskPath)};
    FileLock change;
    {
        LockedTable table(*this);
        if (const StorageError error = table.Read(); error != StorageError::None)
            return error;
        // A working copy: letters found mid-change are added so FirstUsableLetter passes over
        // them. Each pass adds one letter, so the loop ends within the letters C to Z.
        std::vector<LetterBinding> passedOver = table.bindings;
        for (;;) {
            binding.letter = FirstUsableLetter(passedOver);
            if (binding.letter.isNull())
                return StorageError::NotFound;
            change = LockLetterChanges(binding.letter, false);
            if (change.Held())
                break;
            // Only the letter matters to FirstUsableLetter.
            passedOver.push_back({binding.letter, {}, {}, false, {}, {}}); // someone is still changing it
        }
        // Rereads under the same table lock, so the letter picked is still unbound.
        if (const StorageError error = CheckNewBinding(table, volumeName, location); error != StorageError::None)
            return error;
        if (const StorageError error = Reserve(table, binding); error != StorageError::None)
            return error;
    }
    const StorageError error = CompleteBinding(binding);
    if (error == StorageError::None)
        driveRoot = RootOf(binding.letter);
    return error;
}

// Waits for the change lock, so a change of that letter already under way finishes first, then
// copies the binding under the table lock. NotFound when the letter is unbound, or unmounted while
// `mustBeMounted` is set; Busy when the volume lock is held. The caller keeps `change` through its
// unmount and mount.
StorageError DriveLetterTable::TakeLetterForChange(const QString& driveRoot, bool mustBeMounted, FileLock& change,
                                                   LetterBinding& binding)
{
    const QChar letter = DriveLetterOfRoot(driveRoot);
    if (letter.isNull())
        return StorageError::InvalidArgument;
    change = LockLetterChanges(letter, true);
    if (!change.Held())
        return StorageError::IoError;
    return WithBinding(letter, [&](LockedTable&, LetterBinding& entry) {
        if (mustBeMounted && !entry.mounted)
            return StorageError::NotFound;
        if (LetterLockedElsewhere(letter))
            return StorageError::Busy;
        binding = entry;
        return StorageError::None;
    });
}

StorageError DriveLetterTable::RemoveDriveLetter(const QString& driveRoot)
{
    FileLock change;
    LetterBinding binding;
    if (const StorageError error = TakeLetterForChange(driveRoot, false, change, binding); error != StorageError::None)
        return error;
    const QChar letter = binding.letter;
    // Busy leaves the binding and the mount as they were.
    const StorageError unmounted = UnmountBinding(binding, false);
    if (unmounted == StorageError::Busy)
        return unmounted;
    if (unmounted != StorageError::None) {
        UpdateBinding(binding); // bound still, with what is left to release
        return unmounted;
    }
    // The change lock is still held, so nobody has changed the letter since it was taken.
    return WithBinding(letter, [&](LockedTable& table, LetterBinding&) {
        table.Erase(letter);
        return table.Write();
    });
}

// Reads the selection, waits for the change locks, rereads and selects again because the table may
// have changed while waiting, then unmounts outside the table lock and writes back. With D and F
// chosen, D Busy and F released, the result is Busy, F is erased and D stays as it was.
StorageError DriveLetterTable::ReleaseLetters(const std::function<bool(const LetterBinding&)>& select,
                                              bool detachIfBusy)
{
    std::vector<QChar> letters;
    {
        LockedTable table(*this);
        if (const StorageError error = table.Read(); error != StorageError::None)
            return error;
        for (const LetterBinding& binding : table.bindings) {
            if (select(binding))
                letters.push_back(binding.letter);
        }
    }
    if (letters.empty())
        return StorageError::None;
    // In letter order, and before the table lock, as every change takes them.
    std::vector<FileLock> changes;
    for (const QChar letter : letters) {
        changes.push_back(LockLetterChanges(letter, true));
        // Locks already taken go when `changes` is destroyed on return.
        if (!changes.back().Held())
            return StorageError::IoError;
    }
    std::vector<LetterBinding> chosen;
    {
        LockedTable table(*this);
        if (const StorageError error = table.Read(); error != StorageError::None)
            return error;
        for (const QChar letter : letters) {
            const LetterBinding* binding = table.Find(letter);
            if (binding && select(*binding))
                chosen.push_back(*binding);
        }
    }
    StorageError result = StorageError::None;
    std::vector<LetterBinding> released;
    std::vector<LetterBinding> leftOver; // still bound, with what could not be released
    for (LetterBinding& binding : chosen) {
        // Without detach, a volume lock held elsewhere counts as Busy and no unmount is tried.
        const StorageError error = !detachIfBusy && LetterLockedElsewhere(binding.letter)
                                       ? StorageError::Busy
                                       : UnmountBinding(binding, detachIfBusy);
        if (error == StorageError::None)
            released.push_back(binding);
        else if (error != StorageError::Busy)
            leftOver.push_back(binding);
        // The first error in letter order is the one reported.
        if (result == StorageError::None)
            result = error;
    }
    LockedTable table(*this);
    StorageError written = table.Read();
    if (written == StorageError::None) {
        // Erased or replaced only while the letter still holds the same volume name.
        for (const LetterBinding& binding : released) {
            if (const LetterBinding* entry = table.Find(binding.letter); entry && entry->volumeName == binding.volumeName)
                table.Erase(binding.letter);
        }
        for (const LetterBinding& binding : leftOver) {
            if (LetterBinding* entry = table.Find(binding.letter); entry && entry->volumeName == binding.volumeName)
                *entry = binding;
        }
        written = table.Write();
    }
    // An unmount error is preferred over a write error.
    return result != StorageError::None ? result : written;
}

// No detach: with a volume in use this gives Busy, which through the layout hook ends
// CreateMbrDisk or SetDriveLayout without a write.
StorageError DriveLetterTable::ReleaseVolumesOfDisk(const QString& diskPath)
{
    return ReleaseLetters([&](const LetterBinding& binding) { return binding.location.diskPath == diskPath; }, false);
}

// A binding matches when the instances agree or either is unknown; a binding with instance "Y" is
// kept when "X" is asked. Mounts are detached when busy.
StorageError DriveLetterTable::ReleaseVolumesOfGoneDisk(const QString& diskPath, const QString& diskInstance)
{
    return ReleaseLetters(
        [&](const LetterBinding& binding) {
            return binding.location.diskPath == diskPath
                   && (diskInstance.isEmpty() || binding.diskInstance.isEmpty() || binding.diskInstance == diskInstance);
        },
        true);
}

// Every binding, detaching busy mounts.
StorageError DriveLetterTable::ReleaseAll()
{
    return ReleaseLetters([](const LetterBinding&) { return true; }, true);
}

// The vector is moved out even on error: empty for IoError, the lines before the bad one for
// Corrupt.
StorageError DriveLetterTable::Bindings(std::vector<LetterBinding>& bindings)
{
    LockedTable table(*this);
    const StorageError error = table.Read();
    bindings = std::move(table.bindings);
    return error;
}

// Empty when unbound or the table cannot be read. A bound volume that is not mounted still gets
// its root.
QString DriveLetterTable::DriveRootOfVolume(const QString& volumeName)
{
    std::vector<LetterBinding> bindings;
    if (Bindings(bindings) != StorageError::None)
        return {};
    for (const LetterBinding& binding : bindings) {
        if (binding.volumeName == volumeName)
            return RootOf(binding.letter);
    }
    return {};
}

StorageError DriveLetterTable::FlushAndRemount(const QString& driveRoot)
{
    FileLock change;
    LetterBinding binding;
    if (const StorageError error = TakeLetterForChange(driveRoot, true, change, binding); error != StorageError::None)
        return error;
    // Unmounting writes everything back and closes the device, which drops its
    // cached blocks; the new mount reads from the disk.
    if (const StorageError unmounted = UnmountBinding(binding, false); unmounted != StorageError::None) {
        // Busy changes nothing, so nothing is written.
        if (unmounted != StorageError::Busy)
            UpdateBinding(binding);
        return unmounted;
    }
    // A fresh Disk object, opened and closed between the unmount and the mount.
    const StorageError flushed = FlushDisk(binding.location.diskPath);
    const StorageError mounted = MountBinding(binding);
    // Written even when the mount failed, so the table then shows the letter unmounted.
    const StorageError written = UpdateBinding(binding);
    // NotFormatted from the mount is reported as MountFailed as well.
    if (mounted != StorageError::None)
        return StorageError::MountFailed;
    return flushed != StorageError::None ? flushed : written;
}

StorageError DriveLetterTable::FlushDisk(const QString& diskPath) const
{
    StorageError error = StorageError::None;
    const std::unique_ptr<Disk> disk = openDisk_(diskPath, &error);
    return disk ? disk->Flush() : error;
}

// A device path that does not parse reaches WithBinding as a null letter and gives
// InvalidArgument. CheckLocation refuses a location whose partition no longer matches. `error` may
// be null.
std::unique_ptr<Volume> DriveLetterTable::OpenVolume(const QString& devicePath, StorageError* error)
{
    StorageError ignored = StorageError::None;
    StorageError& result = error ? *error : ignored;
    LetterBinding binding;
    result = WithBinding(DriveLetterOfDevicePath(devicePath), [&](LockedTable&, LetterBinding& found) {
        binding = found;
        return StorageError::None;
    });
    if (result != StorageError::None)
        return nullptr;
    if (result = CheckLocation(binding.location, nullptr); result != StorageError::None)
        return nullptr;
    std::unique_ptr<Disk> disk = openDisk_(binding.location.diskPath, &result);
    if (!disk)
        return nullptr;
    // Success is reported whatever the opener left in `result`.
    result = StorageError::None;
    return std::unique_ptr<Volume>(new Volume(*this, binding.letter, binding.volumeName, binding.location,
                                              std::move(disk)));
}

// Takes the volume lock without waiting, so a second handle gets Busy even within this process.
// Then, under the change lock, it unmounts the letter's file system when it is this volume's and
// mounted. On any error the lock is dropped again; on success the caller owns `lockFd` until
// UnlockVolumeOfLetter.
StorageError DriveLetterTable::LockVolumeOfLetter(QChar letter, const QString& volumeName, int& lockFd)
{
    if (!QDir().mkpath(DrivesFolder()))
        return StorageError::IoError;
    const int fd = OpenLockFile(LetterLockPath(letter));
    if (fd < 0)
        return StorageError::IoError;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return StorageError::Busy;
    }
    // Only a letter that is not bound (any more) has no mount to take off. A
    // letter whose change lock or table cannot be had may have one: the volume
    // is not locked then, or raw writes would go under a live file system.
    StorageError error = StorageError::IoError;
    // The change lock is held only for this block; the volume lock outlives it.
    if (const FileLock change = LockLetterChanges(letter, true); change.Held()) {
        std::optional<LetterBinding> mounted;
        error = WithBinding(letter, [&](LockedTable&, LetterBinding& binding) {
            if (binding.volumeName == volumeName && binding.mounted)
                mounted = binding;
            return StorageError::None;
        });
        // An unbound letter has nothing mounted.
        if (error == StorageError::NotFound)
            error = StorageError::None;
        if (mounted) {
            const StorageError unmounted = UnmountBinding(*mounted, false);
            // Busy is not recorded; otherwise the binding is written with `mounted` cleared,
            // keeping any record still to be released.
            const StorageError written = unmounted == StorageError::Busy ? unmounted : UpdateBinding(*mounted);
            error = unmounted != StorageError::None ? unmounted : written;
        }
    }
    if (error != StorageError::None) {
        CloseLockDescriptor(fd);
        return error;
    }
    lockFd = fd;
    return StorageError::None;
}

StorageError DriveLetterTable::UnlockVolumeOfLetter(QChar letter, const QString& volumeName, int& lockFd)
{
    // The file system goes back before the lock goes: while this handle holds
    // the lock no other handle does, so nobody would mount it later. The lock
    // goes before the change lock, so that a change waiting for the mount does
    // not find the volume still locked.
    StorageError result = StorageError::IoError;
    if (const FileLock change = LockLetterChanges(letter, true); change.Held()) {
        // MountBinding first releases any record an earlier unmount left over.
        std::optional<LetterBinding> unmounted;
        result = WithBinding(letter, [&](LockedTable&, LetterBinding& binding) {
            if (binding.volumeName == volumeName && !binding.mounted)
                unmounted = binding;
            return StorageError::None;
        });
        if (result == StorageError::NotFound)
            result = StorageError::None; // the letter went: nothing to mount
        if (unmounted) {
            result = MountBinding(*unmounted);
            if (result == StorageError::NotFormatted)
                result = StorageError::None; // stays bound without a drive root
            else if (result == StorageError::None && (result = UpdateBinding(*unmounted)) != StorageError::None)
                UnmountBinding(*unmounted, true);
        }
        CloseLockDescriptor(std::exchange(lockFd, -1));
    }
    // Reached with -1 after the close above, or with the caller's descriptor when the change lock
    // could not be had; `lockFd` ends at -1 either way.
    CloseLockDescriptor(lockFd);
    lockFd = -1;
    return result;
}

} // namespace zelpro::platform
