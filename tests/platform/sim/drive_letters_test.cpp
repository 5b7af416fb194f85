// The letter table: choosing, binding, failures, locks and the shared file. The
// volumes here are unformatted (bound without a mount) or mounted by a mounter
// that mounts nothing, so no root is needed.

#include "platform/sim/sim_disks.h"
#include "platform/sim/sim_mounts.h"

#include "../disk_test_support.h"

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace zelpro::platform;
using namespace zelpro::platform::testing_support;

namespace {

// One MiB, the size of every sparse image made here; the formatted volumes size their file system
// from it.
constexpr uint64_t kSmallDisk = 1ull << 20;

// Each test gets its own temporary folder. `letters_` works in that folder's run directory through
// the shared `FakeMounter`, whose flags the tests toggle and whose records they inspect.
class DriveLettersTest : public ::testing::Test {
protected:
    // Every path below comes from `dir_`, so a temporary folder that failed to be created would
    // send the images and the table somewhere undefined.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // The run folder is not created here: the table, or a test that plants files, makes its drives
    // directory on demand.
    QString RunFolder() const { return dir_.filePath(QStringLiteral("run")); }

    // A partitioned, unformatted disk of its own; returns its volume.
    VolumeInfo NewVolume(const QString& name, uint32_t signature = 0x1234)
    {
        // Each name gets its own subdirectory, so several disks in one test never share an image
        // file.
        const QString image = dir_.filePath(name + QStringLiteral("/disk.img"));
        EXPECT_TRUE(MakeSparseImage(image, kSmallDisk));
        std::unique_ptr<Disk> disk = sim::OpenSimDisk(image, nullptr);
        EXPECT_TRUE(disk);
        if (disk) {
            // The signature is fixed when the partition table is written. It becomes part of the
            // volume's location, which is why a test can flip it to describe a partition that is
            // not there.
            EXPECT_EQ(PartitionLikeTheStep(*disk, signature), StorageError::None);
        }
        // The disk handle is dropped at return, and the volume is listed afresh from the image, as
        // any other process would see it.
        return OnlyVolumeOf(image, sim::SimDiskOpener());
    }

    // A volume that looks formatted (FAT32 boot sector parameters), so that
    // binding it mounts.
    VolumeInfo NewFormattedVolume(const QString& name)
    {
        VolumeInfo volume = NewVolume(name);
        // The file system is written at sector offset 63 inside the image, not at its start. Its
        // size is the disk size minus `kPartitionStart`, counted in the 1 KiB blocks mkfs.fat
        // takes as its size argument.
        const ToolRun made = Tool({"mkfs.fat", "-F", "12", "--offset", "63", Utf8(volume.location.diskPath),
                                   std::to_string((kSmallDisk - kPartitionStart) / 1024)});
        EXPECT_TRUE(made.Succeeded()) << made.output;
        return volume;
    }

    QString TableText() const
    {
        // The shared table file's raw text. Tests compare it before and after refused calls to
        // prove they wrote nothing, and test it for emptiness after releases.
        return QString::fromUtf8(FileBytes(RunFolder() + QStringLiteral("/drives/letters")));
    }

    // Member order matters: `dir_` must be initialised before `letters_`, because `RunFolder()` is
    // evaluated in `letters_`'s initialiser.
    QTemporaryDir dir_{TempTemplate()};
    // Shared with `letters_` and with any extra table a test builds, so mounts made through one
    // table show in the same `mounted` set.
    std::shared_ptr<FakeMounter> mounter_ = std::make_shared<FakeMounter>();
    DriveLetterTable letters_{RunFolder(), mounter_, sim::SimDiskOpener()};
};

// Pure text mapping. No disk, mounter or table file is involved, so this test needs no fixture.
TEST(DriveLetterPaths, RootsDevicePathsAndHostPaths)
{
    struct RootCase {
        const char* text;
        char16_t letter; // 0: not a root
    };
    // A root may be "X:\" or just "X:", in either case, and the letter always comes back
    // upper-case. A trailing path, a digit, a bare letter, an empty string or a device path all
    // give the null `QChar`.
    const RootCase roots[] = {{"E:\\", u'E'}, {"e:\\", u'E'}, {"E:", u'E'},  {"E:\\x", 0},
                              {"1:\\", 0},   {"E", 0},       {"", 0},       {"\\\\.\\E:", 0}};
    for (const RootCase& c : roots)
        EXPECT_EQ(DriveLetterOfRoot(QString::fromLatin1(c.text)), QChar(c.letter)) << c.text;
    // Only the exact form backslash-backslash-dot-backslash followed by "X:" is a device path. A
    // trailing backslash or the question-mark prefix is refused.
    EXPECT_EQ(DriveLetterOfDevicePath(QStringLiteral("\\\\.\\z:")), QChar(u'Z'));
    EXPECT_TRUE(DriveLetterOfDevicePath(QStringLiteral("\\\\.\\E:\\")).isNull());
    EXPECT_TRUE(DriveLetterOfDevicePath(QStringLiteral("\\\\?\\E:")).isNull());

    // A null mounter and an empty opener are enough here, because only `HostPath` is called.
    const DriveLetterTable letters(QStringLiteral("/run/zp"), nullptr, {});
    struct PathCase {
        const char* windows;
        const char* host; // empty: refused
    };
    // Both separators are accepted, repeated separators collapse and "." is dropped. Any ".." is
    // refused, whether or not it would climb above the root. So are a drive-relative "E:name", a
    // colon inside a component, a UNC path and a relative path.
    const PathCase paths[] = {
        {"E:\\test.txt", "/run/zp/drives/E/test.txt"},
        {"e:\\dir\\sub\\f.bin", "/run/zp/drives/E/dir/sub/f.bin"},
        {"E:/dir//f", "/run/zp/drives/E/dir/f"},
        {"E:\\", "/run/zp/drives/E"},
        {"E:\\.\\a", "/run/zp/drives/E/a"},
        {"E:\\..\\x", ""},
        {"E:\\a\\..\\..\\x", ""},
        {"E:name", ""},
        {"E:\\a:b", ""},
        {"\\\\server\\share", ""},
        {"test.txt", ""},
    };
    for (const PathCase& c : paths)
        EXPECT_EQ(letters.HostPath(QString::fromLatin1(c.windows)), QString::fromLatin1(c.host)) << c.windows;
}

TEST_F(DriveLettersTest, LettersAreChosenFromCUpwardAndNeverAOrB)
{
    // An empty table offers C first.
    EXPECT_EQ(letters_.FindFreeDriveLetter(), QStringLiteral("C:\\"));
    const VolumeInfo first = NewVolume(QStringLiteral("d0"));
    // `SetVolumeMountPoint` accepts A when named explicitly, even though the free-letter search
    // never offers it.
    ASSERT_EQ(letters_.SetVolumeMountPoint(QStringLiteral("A:\\"), first.volumeName, first.location),
              StorageError::None);
    // The free-letter search starts at C, so a binding at A changes nothing there.
    EXPECT_EQ(letters_.FindFreeDriveLetter(), QStringLiteral("C:\\")) << "A bound by hand does not move C";
    EXPECT_EQ(letters_.DriveRootOfVolume(first.volumeName), QStringLiteral("A:\\"));

    // C to Z: 24 more letters. The same partition under other names is enough for the table.
    for (char16_t letter = u'C'; letter <= u'Z'; ++letter) {
        QString root;
        // Binding is refused for a volume name that already has a letter, so a distinct name per
        // letter lets one partition fill the table. Together with A, this makes 25 bindings.
        ASSERT_EQ(letters_.BindFreeLetter(first.volumeName + QString::number(letter), first.location, root),
                  StorageError::None);
        EXPECT_EQ(root, QString(QChar(letter)) + QStringLiteral(":\\"));
    }
    // With C to Z all taken there is no root to offer: an empty string, not A or B.
    EXPECT_EQ(letters_.FindFreeDriveLetter(), QString());
    QString root = QStringLiteral("unchanged");
    // A failed bind leaves the out parameter untouched.
    EXPECT_EQ(letters_.BindFreeLetter(first.volumeName + QStringLiteral("more"), first.location, root),
              StorageError::NotFound);
    EXPECT_EQ(root, QStringLiteral("unchanged"));

    // Removing K frees a gap, and the search takes the lowest free letter, not the next one after
    // Z. The count then drops from 25 to 24.
    ASSERT_EQ(letters_.RemoveDriveLetter(QStringLiteral("K:\\")), StorageError::None);
    EXPECT_EQ(letters_.FindFreeDriveLetter(), QStringLiteral("K:\\"));
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(letters_.Bindings(bindings), StorageError::None);
    EXPECT_EQ(bindings.size(), 24u);
}

TEST_F(DriveLettersTest, BindingRefusesTakenLettersBoundVolumesAndBadInput)
{
    const VolumeInfo volume = NewVolume(QStringLiteral("d0"));
    const VolumeInfo other = NewVolume(QStringLiteral("d1"));
    ASSERT_EQ(letters_.SetVolumeMountPoint(QStringLiteral("E:\\"), volume.volumeName, volume.location),
              StorageError::None);
    // Taken after the one good binding. Every refused call below must leave these bytes unchanged.
    const QString before = TableText();

    VolumeLocation moved = other.location;
    // One sector past the partition's start: no partition begins at that offset.
    moved.offset += 512;
    VolumeLocation resigned = other.location;
    // Flipping the lowest bit of the signature describes the same offsets on a different disk.
    resigned.diskSignature ^= 1;
    struct Case {
        const char* what;
        QString root;
        QString name;
        VolumeLocation location;
        StorageError error;
    };
    // A root without its backslash is refused here although `DriveLetterOfRoot` accepts it. A tab
    // is refused in a name because each table line is tab-separated, as the line written by hand
    // further down shows. The location is checked against the disk's real partitions, so a shifted
    // offset or another signature gives NotFound.
    const Case cases[] = {
        {"letter taken", QStringLiteral("E:\\"), other.volumeName, other.location, StorageError::Busy},
        {"volume has a letter", QStringLiteral("F:\\"), volume.volumeName, volume.location, StorageError::Busy},
        {"root without backslash", QStringLiteral("F:"), other.volumeName, other.location,
         StorageError::InvalidArgument},
        {"not a letter", QStringLiteral("7:\\"), other.volumeName, other.location, StorageError::InvalidArgument},
        {"tab in name", QStringLiteral("F:\\"), QStringLiteral("a\tb"), other.location,
         StorageError::InvalidArgument},
        {"no partition there", QStringLiteral("F:\\"), other.volumeName, moved, StorageError::NotFound},
        {"other signature", QStringLiteral("F:\\"), other.volumeName, resigned, StorageError::NotFound},
    };
    for (const Case& c : cases)
        EXPECT_EQ(letters_.SetVolumeMountPoint(c.root, c.name, c.location), c.error) << c.what;
    EXPECT_EQ(TableText(), before);
    // Nothing is bound at F, so there is nothing to remove.
    EXPECT_EQ(letters_.RemoveDriveLetter(QStringLiteral("F:\\")), StorageError::NotFound);
}

// A letter missing from the table may still be held by another process: its
// volume lock taken, or something mounted or left in its directory. Binding goes
// on with the next letters instead of failing on the first.
TEST_F(DriveLettersTest, ALetterAnotherProcessHoldsIsPassedOver)
{
    const QString drives = RunFolder() + QStringLiteral("/drives");
    ASSERT_TRUE(QDir().mkpath(drives));
    // `flock` locks belong to an open file description. Opening the file here gives a lock that
    // the table's own open of the same path conflicts with, even inside this process. `LOCK_NB`
    // makes a failed lock show up at once instead of hanging the test.
    const auto holdLock = [&](QChar letter) {
        // An open file description of its own, as another process's volume handle has.
        const int fd = ::open(Utf8(drives + u'/' + letter + QStringLiteral(".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    };
    // A non-empty mount directory marks the letter as in use. The file is closed when `left` goes
    // out of scope, but the directory stays filled.
    const auto fillDirectory = [&](QChar letter) {
        ASSERT_TRUE(QDir().mkpath(drives + u'/' + letter));
        QFile left(drives + u'/' + letter + QStringLiteral("/left.txt"));
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    };
    struct Case {
        const char* what;
        std::vector<char16_t> locked;
        std::vector<char16_t> filled;
        const char* root; // empty: no letter
    };
    const Case cases[] = {
        {"C locked", {u'C'}, {}, "D:\\"},
        {"C and D locked", {u'C', u'D'}, {}, "E:\\"},
        {"a file in C's folder", {}, {u'C'}, "D:\\"},
        {"C locked, D's folder in use", {u'C'}, {u'D'}, "E:\\"},
    };
    // Each case gets a fresh disk. Every case also undoes its locks, its directories and its
    // binding, so the next one starts again from C.
    int volumeNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> held;
        for (char16_t letter : c.locked)
            held.push_back(holdLock(QChar(letter)));
        for (char16_t letter : c.filled)
            fillDirectory(QChar(letter));

        const VolumeInfo volume = NewFormattedVolume(QStringLiteral("v%1").arg(volumeNumber++));
        // The search and the bind must agree on which letter is free.
        EXPECT_EQ(letters_.FindFreeDriveLetter(), QString::fromLatin1(c.root));
        QString root;
        EXPECT_EQ(letters_.BindFreeLetter(volume.volumeName, volume.location, root), StorageError::None);
        EXPECT_EQ(root, QString::fromLatin1(c.root));
        EXPECT_EQ(letters_.DriveRootOfVolume(volume.volumeName), root);
        // A letter that was passed over keeps its directory contents: the table does not clear a
        // directory it skips.
        for (char16_t letter : c.filled)
            EXPECT_TRUE(QFile::exists(drives + u'/' + QChar(letter) + QStringLiteral("/left.txt")));

        EXPECT_EQ(letters_.RemoveDriveLetter(root), StorageError::None);
        for (int fd : held)
            ::close(fd);
        // `removeRecursively` deletes the filled directory, so the letter is free again in the
        // next case.
        for (char16_t letter : c.filled)
            ASSERT_TRUE(QDir(drives + u'/' + QChar(letter)).removeRecursively());
    }

    // Every letter held: none to give.
    std::vector<int> held;
    // All 24 letters from C to Z are locked, while the table file itself stays empty.
    for (char16_t letter = u'C'; letter <= u'Z'; ++letter)
        held.push_back(holdLock(QChar(letter)));
    const VolumeInfo volume = NewFormattedVolume(QStringLiteral("all"));
    QString root;
    EXPECT_EQ(letters_.FindFreeDriveLetter(), QString());
    // The outcome is NotFound, the same as a full table, even though nothing is bound.
    EXPECT_EQ(letters_.BindFreeLetter(volume.volumeName, volume.location, root), StorageError::NotFound);
    EXPECT_TRUE(root.isEmpty());
    for (int fd : held)
        ::close(fd);
}

TEST_F(DriveLettersTest, AFailedMountBindsNothingAndLeavesNoDriveRoot)
{
    const VolumeInfo volume = NewFormattedVolume(QStringLiteral("d0"));
    // A mount that fails must undo everything the bind started: no table line, no mount directory,
    // and the letter still free.
    mounter_->failMounts = true;
    QString root;
    EXPECT_EQ(letters_.BindFreeLetter(volume.volumeName, volume.location, root), StorageError::MountFailed);
    EXPECT_TRUE(root.isEmpty());
    // `MountDirectory` gives the host directory for a letter. The bind creates it and must remove
    // it again on failure.
    EXPECT_FALSE(QFileInfo::exists(letters_.MountDirectory(u'C')));
    EXPECT_EQ(letters_.FindFreeDriveLetter(), QStringLiteral("C:\\"));
    EXPECT_TRUE(TableText().isEmpty());

    mounter_->failMounts = false;
    ASSERT_EQ(letters_.BindFreeLetter(volume.volumeName, volume.location, root), StorageError::None);
    EXPECT_EQ(root, QStringLiteral("C:\\"));
    // The mounter is told the file system kind that was read from the volume, FAT for the image
    // made above. The checks take a file named "mounted" in the directory as the sign of a mount.
    EXPECT_EQ(mounter_->lastKind, FileSystemKind::Fat);
    EXPECT_TRUE(QFileInfo::exists(letters_.MountDirectory(u'C') + QStringLiteral("/mounted")));
}

TEST_F(DriveLettersTest, BusyVolumesStayBoundAndMounted)
{
    const VolumeInfo volume = NewFormattedVolume(QStringLiteral("d0"));
    const VolumeInfo other = NewFormattedVolume(QStringLiteral("d1"));
    QString root;
    QString otherRoot;
    ASSERT_EQ(letters_.BindFreeLetter(volume.volumeName, volume.location, root), StorageError::None);
    ASSERT_EQ(letters_.BindFreeLetter(other.volumeName, other.location, otherRoot), StorageError::None);

    // While `busy` is set, each call that would unmount answers Busy and leaves the binding, the
    // table line and the mount as they were.
    mounter_->busy = true;
    EXPECT_EQ(letters_.RemoveDriveLetter(root), StorageError::Busy);
    EXPECT_EQ(letters_.FlushAndRemount(root), StorageError::Busy);
    EXPECT_EQ(letters_.ReleaseVolumesOfDisk(volume.location.diskPath), StorageError::Busy);
    EXPECT_EQ(letters_.DriveRootOfVolume(volume.volumeName), root);
    EXPECT_TRUE(QFileInfo::exists(letters_.MountDirectory(u'C') + QStringLiteral("/mounted")));

    mounter_->busy = false;
    // Flushing and remounting keeps the same directory mounted once nothing is busy.
    EXPECT_EQ(letters_.FlushAndRemount(root), StorageError::None);
    EXPECT_TRUE(QFileInfo::exists(letters_.MountDirectory(u'C') + QStringLiteral("/mounted")));
    // Releasing one disk's volumes removes its letter and its directory. Bindings on other disks
    // are untouched.
    EXPECT_EQ(letters_.ReleaseVolumesOfDisk(volume.location.diskPath), StorageError::None);
    EXPECT_TRUE(letters_.DriveRootOfVolume(volume.volumeName).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(letters_.MountDirectory(u'C')));
    EXPECT_EQ(letters_.DriveRootOfVolume(other.volumeName), otherRoot) << "the other disk keeps its letter";

    mounter_->busy = true;
    // `ReleaseAll` succeeds even while busy: it detaches what is in use, so afterwards the mounter
    // holds no mounts and the table is empty.
    EXPECT_EQ(letters_.ReleaseAll(), StorageError::None) << "shutdown detaches what is still in use";
    EXPECT_TRUE(mounter_->mounted.empty());
    EXPECT_TRUE(TableText().isEmpty());
}

TEST_F(DriveLettersTest, ANewPartitionTableReleasesTheDisksLetters)
{
    const VolumeInfo volume = NewFormattedVolume(QStringLiteral("d0"));
    const VolumeInfo other = NewFormattedVolume(QStringLiteral("d1"));
    QString root;
    QString otherRoot;
    ASSERT_EQ(letters_.BindFreeLetter(volume.volumeName, volume.location, root), StorageError::None);
    ASSERT_EQ(letters_.BindFreeLetter(other.volumeName, other.location, otherRoot), StorageError::None);
    // The wrapped opener gives disks whose layout-changing calls first release the letters bound
    // on that disk.
    const DiskOpener open = ReleasingVolumesOnLayoutChange(sim::SimDiskOpener(), letters_);
    std::unique_ptr<Disk> disk = open(volume.location.diskPath, nullptr);
    ASSERT_TRUE(disk);

    // Files open on the volume: the table is not rewritten.
    mounter_->busy = true;
    // Sector zero is where the MBR lives. Comparing it shows that a refused `CreateMbrDisk` wrote
    // nothing before it failed.
    const QByteArray sectorZero = FileBytes(volume.location.diskPath, 0, 512);
    // The release happens before the write, so a busy volume blocks the whole repartition.
    EXPECT_EQ(disk->CreateMbrDisk(0x77), StorageError::Busy);
    EXPECT_EQ(FileBytes(volume.location.diskPath, 0, 512), sectorZero);
    EXPECT_EQ(letters_.DriveRootOfVolume(volume.volumeName), root);

    mounter_->busy = false;
    ASSERT_EQ(PartitionLikeTheStep(*disk, 0x78), StorageError::None);
    EXPECT_TRUE(letters_.DriveRootOfVolume(volume.volumeName).isEmpty());
    // `root[0]` is the letter of the released root, whose directory must be gone.
    EXPECT_FALSE(QFileInfo::exists(letters_.MountDirectory(root[0])));
    EXPECT_EQ(letters_.DriveRootOfVolume(other.volumeName), otherRoot);
    const VolumeInfo renewed = OnlyVolumeOf(volume.location.diskPath, sim::SimDiskOpener());
    // The volume name depends on the disk signature, so repartitioning with 0x78 in place of the
    // default one yields a new name. The old binding could not match it anyway.
    EXPECT_NE(renewed.volumeName, volume.volumeName) << "a new signature makes a new volume";
}

// A node name goes to the next disk once one leaves. Each letter notes which
// disk it was bound on: a late removal of the disk that left takes only its
// letters, and its letter is never mounted again on the disk there now.
TEST_F(DriveLettersTest, AGoneDiskTakesOnlyTheLettersBoundOnIt)
{
    QString present = QStringLiteral("8:16@7");
    // The fourth argument gives the disk instance the table records for a disk path. Changing
    // `present` makes the table see a different disk at the same path.
    DriveLetterTable letters(RunFolder(), mounter_, sim::SimDiskOpener(), [&](const QString&) { return present; });
    const VolumeInfo volume = NewFormattedVolume(QStringLiteral("d0"));
    const QString diskPath = volume.location.diskPath;
    QString first;
    ASSERT_EQ(letters.BindFreeLetter(volume.volumeName, volume.location, first), StorageError::None);
    EXPECT_EQ(first, QStringLiteral("C:\\"));

    // The next disk at the node holds the very same partitions (the same image).
    present = QStringLiteral("8:16@8");
    // C was bound under the first instance. With another instance now present, the table refuses
    // to mount it there, even though the partition check would pass.
    EXPECT_EQ(letters.FlushAndRemount(first), StorageError::MountFailed) << "not mounted on another disk";
    EXPECT_FALSE(mounter_->mounted.count(letters.MountDirectory(u'C')));
    const QString nextName = volume.volumeName + QStringLiteral("next");
    QString next;
    ASSERT_EQ(letters.BindFreeLetter(nextName, volume.location, next), StorageError::None);
    // C is still on record, so the next free letter is D.
    EXPECT_EQ(next, QStringLiteral("D:\\"));
    // A process that cannot name disks mounts it again on the partition check alone.
    EXPECT_EQ(letters_.FlushAndRemount(next), StorageError::None);
    EXPECT_TRUE(mounter_->mounted.count(letters.MountDirectory(u'D')));
    // Bound where no instance is known (a table without a reader).
    const QString unknownName = volume.volumeName + QStringLiteral("unknown");
    QString unknown;
    // Bound through the table without a reader, this gets E and records no instance.
    ASSERT_EQ(letters_.BindFreeLetter(unknownName, volume.location, unknown), StorageError::None);

    struct Step {
        const char* gone;          // the instance of the removal
        std::set<QString> kept;    // the volumes still bound afterwards
    };
    // A removal naming the first instance takes C and also E, which has no instance. An instance
    // that matches nothing takes nothing. An empty instance takes everything on the disk path.
    const Step steps[] = {
        {"8:16@7", {nextName}},
        {"8:16@9", {nextName}},
        {"", {}},
    };
    // The first removal also takes the letter bound without an instance.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.gone);
        ASSERT_EQ(letters.ReleaseVolumesOfGoneDisk(diskPath, QLatin1String(step.gone)), StorageError::None);
        std::vector<LetterBinding> bindings;
        ASSERT_EQ(letters.Bindings(bindings), StorageError::None);
        std::set<QString> kept;
        for (const LetterBinding& binding : bindings)
            kept.insert(binding.volumeName);
        EXPECT_EQ(kept, step.kept);
    }
    // C was never remounted, and D and E were unmounted as they were released.
    EXPECT_TRUE(mounter_->mounted.empty());
}

TEST_F(DriveLettersTest, ALineWithoutTheDiskInstanceStillReads)
{
    const VolumeInfo volume = NewVolume(QStringLiteral("d0"));
    ASSERT_TRUE(QDir().mkpath(RunFolder() + QStringLiteral("/drives")));
    {
        QFile table(RunFolder() + QStringLiteral("/drives/letters"));
        ASSERT_TRUE(table.open(QIODevice::WriteOnly));
        // One hand-written tab-separated line, with the same volume name, path, offset and length
        // that `NewVolume` produced.
        table.write((QStringLiteral("E\t%1\t%2\t1234\t%3\t%4\t0\t0\t\n")
                         .arg(volume.volumeName, volume.location.diskPath)
                         .arg(volume.location.offset)
                         .arg(volume.location.length))
                        .toUtf8());
    }
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(letters_.Bindings(bindings), StorageError::None);
    ASSERT_EQ(bindings.size(), 1u);
    // The line reads as an unmounted binding whose last two members are default-constructed.
    EXPECT_EQ(bindings[0], (LetterBinding{u'E', volume.volumeName, volume.location, false, {}, {}}));
}

// An unmount whose device cannot be released leaves the letter bound, without a
// drive root, with the device on record, so that a later release or the next
// mount releases it: it is never forgotten while still attached.
TEST_F(DriveLettersTest, ADeviceAnUnmountCouldNotReleaseStaysOnRecordUntilItIs)
{
    std::unique_ptr<zelpro::platform::Volume> volume;
    // `openC` keeps the volume in the outer `volume`, so the retry step of the lock case can reuse
    // the handle that the fail step opened.
    const auto openC = [&] {
        StorageError error = StorageError::None;
        volume = letters_.OpenVolume(QStringLiteral("\\\\.\\C:"), &error);
        return error;
    };
    struct Case {
        const char* how;
        std::function<StorageError(const QString& diskPath)> fail;  // gives IoError
        std::function<StorageError(const QString& diskPath)> retry; // releases the device
        bool boundAfter;
    };
    // Every step except the lock case's retry ends with C unbound: either by release or removal,
    // or because a failed remount is followed by a release of the disk. Locking unmounts C.
    // Locking again retries the release, and unlocking then mounts C again.
    const Case cases[] = {
        {"released with its disk", [&](const QString& disk) { return letters_.ReleaseVolumesOfDisk(disk); },
         [&](const QString& disk) { return letters_.ReleaseVolumesOfDisk(disk); }, false},
        {"released as its disk left", [&](const QString& disk) { return letters_.ReleaseVolumesOfGoneDisk(disk, {}); },
         [&](const QString& disk) { return letters_.ReleaseVolumesOfGoneDisk(disk, {}); }, false},
        {"released at shutdown", [&](const QString&) { return letters_.ReleaseAll(); },
         [&](const QString&) { return letters_.ReleaseAll(); }, false},
        {"removed", [&](const QString&) { return letters_.RemoveDriveLetter(QStringLiteral("C:\\")); },
         [&](const QString&) { return letters_.RemoveDriveLetter(QStringLiteral("C:\\")); }, false},
        {"flushed and mounted again", [&](const QString&) { return letters_.FlushAndRemount(QStringLiteral("C:\\")); },
         [&](const QString& disk) { return letters_.ReleaseVolumesOfDisk(disk); }, false},
        {"locked, then locked and unlocked again",
         [&](const QString&) {
             const StorageError opened = openC();
             return opened != StorageError::None ? opened : volume->Lock();
         },
         [&](const QString&) {
             const StorageError locked = volume->Lock();
             return locked != StorageError::None ? locked : volume->Unlock();
         },
         true},
    };
    int disk = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Each case needs C, so every earlier case must have left the table empty.
        const VolumeInfo bound = NewFormattedVolume(QStringLiteral("d%1").arg(disk++));
        QString root;
        ASSERT_EQ(letters_.BindFreeLetter(bound.volumeName, bound.location, root), StorageError::None);
        ASSERT_EQ(root, QStringLiteral("C:\\"));
        // Cleared so that the check after the retry counts only this case's releases.
        mounter_->released.clear();

        // With `failRelease` set, the unmount cannot release its device, and the step reports
        // IoError.
        mounter_->failRelease = true;
        EXPECT_EQ(c.fail(bound.location.diskPath), StorageError::IoError);
        std::vector<LetterBinding> bindings;
        ASSERT_EQ(letters_.Bindings(bindings), StorageError::None);
        ASSERT_EQ(bindings.size(), 1u) << "still bound";
        EXPECT_FALSE(bindings[0].mounted);
        // The block node stays in the mount record, so a later call knows which device still has
        // to be released.
        EXPECT_EQ(bindings[0].mount.blockNode, QStringLiteral("/dev/fake")) << "the device is on record";
        EXPECT_FALSE(QFileInfo::exists(letters_.MountDirectory(u'C'))) << "no drive root";
        // C is still bound, so the search passes it over.
        EXPECT_EQ(letters_.FindFreeDriveLetter(), QStringLiteral("D:\\"));

        mounter_->failRelease = false;
        EXPECT_EQ(c.retry(bound.location.diskPath), StorageError::None);
        // The recorded device is released exactly once, by the retry.
        EXPECT_EQ(mounter_->released, std::vector<QString>{QStringLiteral("/dev/fake")});
        ASSERT_EQ(letters_.Bindings(bindings), StorageError::None);
        ASSERT_EQ(bindings.size(), c.boundAfter ? 1u : 0u);
        if (c.boundAfter) {
            EXPECT_TRUE(bindings[0].mounted);
            EXPECT_TRUE(QFileInfo::exists(letters_.MountDirectory(u'C') + QStringLiteral("/mounted")));
            // The open volume is dropped before the letter is removed.
            volume.reset();
            ASSERT_EQ(letters_.RemoveDriveLetter(root), StorageError::None);
        }
    }
}

TEST_F(DriveLettersTest, ChoosingAtTheSameTimeNeverGivesTheSameLetter)
{
    constexpr int kThreads = 16;
    std::vector<VolumeInfo> volumes;
    for (int i = 0; i < kThreads; ++i)
        volumes.push_back(NewVolume(QStringLiteral("t%1").arg(i)));
    std::vector<QString> roots(kThreads);
    // Preset to IoError, so a thread that never stores its result fails the check.
    std::vector<StorageError> errors(kThreads, StorageError::IoError);
    // The latch holds every thread until all 16 are ready, so their binds really overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Half share this table object (its mutex), half have their own (only the flock).
            DriveLetterTable own(RunFolder(), mounter_, sim::SimDiskOpener());
            // Even threads share `letters_`, while odd ones each build their own table on the same
            // run folder.
            DriveLetterTable& table = i % 2 == 0 ? letters_ : own;
            start.arrive_and_wait();
            errors[i] = table.BindFreeLetter(volumes[i].volumeName, volumes[i].location, roots[i]);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<QString> distinct;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(errors[i], StorageError::None) << i;
        distinct.insert(roots[i]);
    }
    // Sixteen distinct roots from 24 free letters: no letter was given twice, either within one
    // object or across objects.
    EXPECT_EQ(distinct.size(), size_t(kThreads));
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(letters_.Bindings(bindings), StorageError::None);
    // The table file holds all 16 lines, so no writer lost another's update.
    ASSERT_EQ(bindings.size(), size_t(kThreads));
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(letters_.DriveRootOfVolume(volumes[i].volumeName), roots[i]);
}

TEST_F(DriveLettersTest, ChoosingFromSeveralProcessesNeverGivesTheSameLetter)
{
    constexpr int kProcesses = 8;
    std::vector<QString> images;
    for (int i = 0; i < kProcesses; ++i)
        images.push_back(NewVolume(QStringLiteral("p%1").arg(i)).location.diskPath);
    std::vector<ToolRun> runs(kProcesses);
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcesses; ++i) {
        // Each thread runs the helper program as a separate process on its own disk, against the
        // same run folder. Only the file and its locks are shared.
        threads.emplace_back(
            [&, i] { runs[i] = Tool({ZELPRO_DRIVE_LETTER_CHILD, Utf8(RunFolder()), Utf8(images[size_t(i)])}); });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> roots;
    for (const ToolRun& run : runs) {
        EXPECT_TRUE(run.Succeeded()) << run.output;
        roots.insert(run.output);
    }
    // Each child prints its root and a newline, so eight distinct outputs mean eight distinct
    // letters.
    EXPECT_EQ(roots.size(), size_t(kProcesses));
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(letters_.Bindings(bindings), StorageError::None);
    EXPECT_EQ(bindings.size(), size_t(kProcesses));
    for (const LetterBinding& binding : bindings)
        EXPECT_TRUE(roots.count(Utf8(QString(binding.letter) + QStringLiteral(":\\\n")))) << binding.letter.toLatin1();
}

// Mounts like FakeMounter; a mount at `gated` first waits until the gate opens.
class GatedMounter final : public VolumeMounter {
public:
    // Both latches start at one, so they serve a single gated mount. `entered` tells the test that
    // the mount has begun; `gate` holds it until the test opens it.
    StorageError Mount(const VolumeLocation& location, FileSystemKind kind, const QString& directory,
                       MountRecord& record) override
    {
        if (directory == gated) {
            entered.count_down();
            gate.wait();
        }
        return inner.Mount(location, kind, directory, record);
    }
    StorageError Unmount(const VolumeLocation& location, const MountRecord& record, const QString& directory,
                         bool detachIfBusy) override
    {
        return inner.Unmount(location, record, directory, detachIfBusy);
    }
    StorageError SetNtfsLabel(const VolumeLocation& location, const QString& label) override
    {
        return inner.SetNtfsLabel(location, label);
    }

    FakeMounter inner;
    QString gated;
    std::latch entered{1};
    std::latch gate{1};
};

// A mount takes a while (a loop device, a FUSE daemon): while one letter is being
// mounted, the other letters are locked, unlocked, remounted, bound and removed by
// another table object (as by another process: only the file locks are shared),
// while a change of the same letter waits for the mount.
TEST_F(DriveLettersTest, MountingOneLetterHoldsUpOnlyThatLetter)
{
    // The table is built on the gated mounter, but `gated` is still empty, so the two binds below
    // mount at once, on C and D.
    const auto mounter = std::make_shared<GatedMounter>();
    DriveLetterTable letters(RunFolder(), mounter, sim::SimDiskOpener());
    const VolumeInfo slow = NewFormattedVolume(QStringLiteral("slow"));
    const VolumeInfo other = NewFormattedVolume(QStringLiteral("other"));
    const VolumeInfo third = NewFormattedVolume(QStringLiteral("third"));
    QString root;
    ASSERT_EQ(letters.BindFreeLetter(slow.volumeName, slow.location, root), StorageError::None);
    ASSERT_EQ(root, QStringLiteral("C:\\"));
    ASSERT_EQ(letters.BindFreeLetter(other.volumeName, other.location, root), StorageError::None);
    ASSERT_EQ(root, QStringLiteral("D:\\"));

    // C is locked (unmounted) and unlocked: its mount waits at the gate.
    mounter->gated = letters.MountDirectory(u'C');
    StorageError error = StorageError::None;
    std::unique_ptr<Volume> slowVolume = letters.OpenVolume(QStringLiteral("\\\\.\\C:"), &error);
    ASSERT_TRUE(slowVolume) << ToString(error);
    // Locking unmounts C, so the following unlock has to mount it again.
    ASSERT_EQ(slowVolume->Lock(), StorageError::None);
    std::thread unlocking([&] { EXPECT_EQ(slowVolume->Unlock(), StorageError::None); });
    // Returns once C's mount has reached the gate, so every call below runs while that mount is in
    // progress.
    mounter->entered.wait();

    std::atomic<bool> removedC{false};
    // A table object of its own shares only the file locks. Removing C must wait for C's mount, so
    // `removedC` stays false until the gate opens.
    std::thread removingC([&] {
        DriveLetterTable own(RunFolder(), mounter, sim::SimDiskOpener());
        EXPECT_EQ(own.RemoveDriveLetter(QStringLiteral("C:\\")), StorageError::None);
        removedC = true;
    });
    // D is opened, locked, unlocked, remounted, a third volume is bound, and the new letter is
    // removed. That is seven results if the open succeeds, and all must finish while C is blocked.
    auto others = std::async(std::launch::async, [&] {
        DriveLetterTable own(RunFolder(), mounter, sim::SimDiskOpener());
        std::vector<StorageError> results;
        StorageError openError = StorageError::None;
        const std::unique_ptr<Volume> volume = own.OpenVolume(QStringLiteral("\\\\.\\D:"), &openError);
        results.push_back(openError);
        if (volume) {
            results.push_back(volume->Lock());
            results.push_back(volume->Unlock());
        }
        results.push_back(own.FlushAndRemount(QStringLiteral("D:\\")));
        QString thirdRoot;
        results.push_back(own.BindFreeLetter(third.volumeName, third.location, thirdRoot));
        // C and D are both still bound, so the third volume should get E. A different root is
        // turned into a failure entry.
        results.push_back(thirdRoot == QStringLiteral("E:\\") ? StorageError::None : StorageError::InvalidArgument);
        results.push_back(own.RemoveDriveLetter(thirdRoot));
        return results;
    });
    // Only a hang would take this long; the gate opens either way.
    const bool othersDone = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Read before the gate opens. A true value would mean C was removed while its mount was still
    // running.
    const bool removedBeforeMount = removedC;
    mounter->gate.count_down();
    unlocking.join();
    removingC.join();

    ASSERT_TRUE(othersDone) << "the other letters waited for C's mount";
    EXPECT_EQ(others.get(), std::vector<StorageError>(7, StorageError::None));
    EXPECT_FALSE(removedBeforeMount) << "C was removed while it was being mounted";
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(letters.Bindings(bindings), StorageError::None);
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].letter, QChar(u'D'));
    EXPECT_TRUE(bindings[0].mounted);
    // The threads have been joined, but the set is still read under the mounter's own mutex. Only
    // D is left mounted: C was removed after its mount, and E was removed.
    std::lock_guard lock(mounter->inner.mutex_);
    EXPECT_EQ(mounter->inner.mounted, std::set<QString>{letters.MountDirectory(u'D')});
}

TEST_F(DriveLettersTest, ACorruptTableIsNeverRewritten)
{
    const VolumeInfo volume = NewVolume(QStringLiteral("d0"));
    ASSERT_TRUE(QDir().mkpath(RunFolder() + QStringLiteral("/drives")));
    // A line with too few fields for a binding.
    const QByteArray garbage = "C\tname\n";
    {
        QFile table(RunFolder() + QStringLiteral("/drives/letters"));
        ASSERT_TRUE(table.open(QIODevice::WriteOnly));
        table.write(garbage);
    }
    QString root;
    std::vector<LetterBinding> bindings;
    // A table that does not parse makes every call fail with Corrupt rather than start from an
    // empty table.
    EXPECT_EQ(letters_.BindFreeLetter(volume.volumeName, volume.location, root), StorageError::Corrupt);
    EXPECT_EQ(letters_.RemoveDriveLetter(QStringLiteral("C:\\")), StorageError::Corrupt);
    EXPECT_EQ(letters_.ReleaseAll(), StorageError::Corrupt);
    EXPECT_EQ(letters_.Bindings(bindings), StorageError::Corrupt);
    // The free-letter search offers nothing rather than risk a letter the file may already hold.
    EXPECT_EQ(letters_.FindFreeDriveLetter(), QString());
    // Not one of the refused calls wrote to the file.
    EXPECT_EQ(FileBytes(RunFolder() + QStringLiteral("/drives/letters")), garbage);
}

TEST_F(DriveLettersTest, TheTableSurvivesAnotherReader)
{
    const VolumeInfo volume = NewVolume(QStringLiteral("d0"));
    QString root;
    ASSERT_EQ(letters_.BindFreeLetter(volume.volumeName, volume.location, root), StorageError::None);
    // A second object with a different mounter reads only what the first one wrote to the shared
    // file.
    DriveLetterTable again(RunFolder(), std::make_shared<sim::LoopFuseMounter>(), sim::SimDiskOpener());
    std::vector<LetterBinding> bindings;
    ASSERT_EQ(again.Bindings(bindings), StorageError::None);
    ASSERT_EQ(bindings.size(), 1u);
    // The volume is unformatted, so it was bound without a mount and reads back as not mounted.
    EXPECT_EQ(bindings[0], (LetterBinding{u'C', volume.volumeName, volume.location, false, {}, {}}));
}

} // namespace
