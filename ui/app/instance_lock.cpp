#include "ui/app/instance_lock.h"

#include "ui/app/config_file.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <cstdio>

namespace zelpro {

namespace {

const QString kSystemLockFolder = QStringLiteral("/run/lock");
// A program writes who holds a lock right after it has made the file; one that
// still names nobody after this long was left by a program that died in between.
constexpr int kUnwrittenLockWaitMs = 2000;

bool NamesItsHolder(const QLockFile& lock)
{
    qint64 pid = 0;
    QString host;
    QString application;
    return lock.getLockInfo(&pid, &host, &application);
}

} // namespace

QString RealDevicesLockPath()
{
    const QFileInfo system(kSystemLockFolder);
    const QString folder = system.isDir() && system.isWritable() ? kSystemLockFolder : QDir::tempPath();
    return QDir(folder).filePath(QStringLiteral("zelpro-devices.lock"));
}

QString InstanceLocks::Take(const QString& configFolder, const StartOptions& options)
{
    const QString config = ConfigFilePath(configFolder);
    QString refused = TakeOne(config + QStringLiteral(".lock"), QStringLiteral("the settings file \"%1\"").arg(config));
    if (!refused.isEmpty())
        return refused;
    if (!options.Simulated())
        return TakeOne(RealDevicesLockPath(), QStringLiteral("this computer's devices"));
    if (options.runFolder.isEmpty())
        return {}; // a fresh run folder is this program's alone
    const QString folder = QDir(options.runFolder).absolutePath();
    QDir().mkpath(folder);
    return TakeOne(QDir(folder).filePath(QStringLiteral("zelpro.lock")),
                   QStringLiteral("the simulated devices of the run folder \"%1\"").arg(folder));
}

QString InstanceLocks::TakeOne(const QString& lockPath, const QString& what)
{
    auto lock = std::make_unique<QLockFile>(lockPath);
    // Never by age: a lock is given up only when its program is gone.
    lock->setStaleLockTime(0);
    bool taken = lock->tryLock(0);
    if (!taken && lock->error() == QLockFile::LockFailedError && !NamesItsHolder(*lock)) {
        QThread::msleep(kUnwrittenLockWaitMs);
        if (!NamesItsHolder(*lock) && lock->removeStaleLockFile())
            taken = lock->tryLock(0);
    }
    if (taken) {
        locks_.push_back(std::move(lock));
        return {};
    }
    if (lock->error() != QLockFile::LockFailedError) {
        std::fprintf(stderr, "zelpro: the lock file %s cannot be made; another program on %s is not detected.\n",
                     qPrintable(lockPath), qPrintable(what));
        return {};
    }
    qint64 pid = 0;
    QString host;
    QString application;
    const QString holder = lock->getLockInfo(&pid, &host, &application) ? QStringLiteral(" (process %1)").arg(pid)
                                                                        : QString();
    return QStringLiteral("Another copy of this program%1 is already working on %2. Close it first: two programs would "
                          "hand out the same serial numbers and disturb each other's devices. "
                          "This one does not start.")
        .arg(holder, what);
}

} // namespace zelpro
