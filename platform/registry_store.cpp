/*
 * Keeps binary registry values in one text file, one line per value holding key, name, REG_BINARY
 * and lowercase hex data separated by tabs, in the key-then-name order that std::map iterates.
 * Every change goes through ChangeStore: it takes the in-process mutex, then an flock on a sibling
 * ".lock" file, loads and parses the whole file, applies the change and writes the file back
 * through QSaveFile. Reads load the file without taking any lock. A file that does not parse
 * exactly is treated as unreadable as a whole.
 */
#include "platform/registry_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace zelpro::platform {
namespace {

const QString kBinaryType = QStringLiteral("REG_BINARY");
constexpr char kFieldSeparator = '\t';
constexpr char kLineEnd = '\n';
constexpr int kFieldCount = 4; // key, name, type, data

struct StoredValue {
    QString type;
    QByteArray data;
};
using ValueKey = std::pair<QString, QString>; // key path, value name
using ValueMap = std::map<ValueKey, StoredValue>;

bool IsValidKeyOrName(const QString& text)
{
    // Empty text, invalid UTF-16 (such as a lone surrogate), tabs and line breaks are refused
    // because a tab or line break would split a field or a line when the file is read back.
    return !text.isEmpty() && QStringView(text).isValidUtf16() && !text.contains(QLatin1Char(kFieldSeparator))
           && !text.contains(QLatin1Char(kLineEnd)) && !text.contains(QLatin1Char('\r'));
}

bool IsLowerHex(QStringView text)
{
    // An odd length cannot hold whole bytes, and only lowercase digits are accepted because toHex
    // writes lowercase; an empty field passes and gives empty data.
    if (text.size() % 2 != 0)
        return false;
    for (QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// Nothing when the text is not exactly what Serialise writes.
std::optional<ValueMap> Parse(const QByteArray& content)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(content);
    ValueMap values;
    // Any invalid UTF-8 rejects the whole file.
    if (decoder.hasError())
        return std::nullopt;
    if (text.isEmpty())
        return values;
    // The final line break is checked before splitting because chopped(1) removes it without
    // looking.
    if (!text.endsWith(QLatin1Char(kLineEnd)))
        return std::nullopt; // cut short
    // With the last line break removed, "k\tn\tREG_BINARY\t0a\n" splits into one line of four
    // fields, giving the value {0x0a}; an empty line in the middle yields one field and is
    // refused.
    for (QStringView line : QStringView(text).chopped(1).split(QLatin1Char(kLineEnd))) {
        const QList<QStringView> fields = line.split(QLatin1Char(kFieldSeparator));
        if (fields.size() != kFieldCount)
            return std::nullopt;
        const QString key = fields[0].toString();
        const QString name = fields[1].toString();
        if (!IsValidKeyOrName(key) || !IsValidKeyOrName(name) || fields[2] != kBinaryType || !IsLowerHex(fields[3]))
            return std::nullopt;
        const bool added =
            values.try_emplace({key, name}, StoredValue{kBinaryType, QByteArray::fromHex(fields[3].toLatin1())}).second;
        // A key and name pair appearing twice is treated as corruption rather than letting one
        // line win.
        if (!added)
            return std::nullopt;
    }
    return values;
}

QByteArray Serialise(const ValueMap& values)
{
    QByteArray out;
    // The map's ordering means the same values always serialise to the same bytes.
    for (const auto& [id, value] : values) {
        out += id.first.toUtf8() + kFieldSeparator + id.second.toUtf8() + kFieldSeparator + value.type.toUtf8()
               + kFieldSeparator + value.data.toHex() + kLineEnd;
    }
    return out;
}

// A missing file is an empty store; nothing when it cannot be read or is corrupt.
std::optional<ValueMap> Load(const QString& path)
{
    if (!QFileInfo::exists(path))
        return ValueMap{};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return Parse(content);
}

bool Save(const QString& path, const ValueMap& values)
{
    QSaveFile file(path);
    const QByteArray content = Serialise(values);
    // QSaveFile writes to a separate file and replaces the target only on commit, so a short write
    // or a failed commit returns false and leaves the old file in place.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
}

// Exclusive lock on `<store>.lock` across processes, held while alive; creates
// the store's folder when needed.
class StoreFileLock {
public:
    explicit StoreFileLock(const QString& storePath)
    {
        // The folder must exist before O_CREAT can make the lock file in it; on failure locked_
        // stays false.
        if (!QDir().mkpath(QFileInfo(storePath).absolutePath()))
            return;
        fd_ = ::open(QFile::encodeName(storePath + QStringLiteral(".lock")).constData(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            return;
        int result;
        // flock is retried only when a signal interrupts it; any other error leaves the store
        // unlocked.
        while ((result = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        locked_ = result == 0;
    }
    ~StoreFileLock()
    {
        // Closing the descriptor releases the flock.
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    StoreFileLock(const StoreFileLock&) = delete;
    StoreFileLock& operator=(const StoreFileLock&) = delete;

    bool Locked() const { return locked_; }

private:
    int fd_ = -1;
    bool locked_ = false;
};

using Change = RegistryStore::Change;

// Loads, lets `modify` change the map (it returns Done to have it saved) and
// saves, all under both locks.
template <typename Modify>
Change ChangeStore(std::mutex& mutex, const QString& path, Modify modify)
{
    const std::lock_guard<std::mutex> threadLock(mutex);
    // The thread mutex is always taken before the file lock.
    const StoreFileLock processLock(path);
    if (!processLock.Locked())
        return Change::Failed;
    // The file is loaded under both locks, so the change applies to the latest content and a
    // change saved by another process is kept.
    std::optional<ValueMap> values = Load(path);
    if (!values)
        return Change::Failed;
    const Change change = modify(*values);
    // Unchanged skips the write and leaves the file untouched.
    if (change == Change::Done && !Save(path, *values))
        return Change::Failed;
    return change;
}

} // namespace

FileRegistryStore::FileRegistryStore(QString filePath) : filePath_(std::move(filePath)) {}

// Reads take no lock: every change replaces the file in one rename, so a reader
// sees either the old or the new content.
std::optional<bool> FileRegistryStore::HasValue(const QString& key, const QString& name)
{
    if (!IsValidKeyOrName(key) || !IsValidKeyOrName(name))
        return std::nullopt;
    const std::optional<ValueMap> values = Load(filePath_);
    if (!values)
        return std::nullopt;
    return values->count({key, name}) != 0;
}

RegistryStore::Change FileRegistryStore::CreateBinaryValue(const QString& key, const QString& name,
                                                           const QByteArray& data)
{
    if (!IsValidKeyOrName(key) || !IsValidKeyOrName(name))
        return Change::Failed;
    return ChangeStore(mutex_, filePath_, [&](ValueMap& values) {
        // try_emplace leaves an existing value and its data as they are, so the result is
        // Unchanged and nothing is written.
        return values.try_emplace({key, name}, StoredValue{kBinaryType, data}).second ? Change::Done
                                                                                      : Change::Unchanged;
    });
}

RegistryStore::Change FileRegistryStore::DeleteValue(const QString& key, const QString& name)
{
    if (!IsValidKeyOrName(key) || !IsValidKeyOrName(name))
        return Change::Failed;
    return ChangeStore(mutex_, filePath_, [&](ValueMap& values) {
        // erase returns the number of entries removed, which for a map key is 0 or 1.
        return values.erase({key, name}) != 0 ? Change::Done : Change::Unchanged;
    });
}

QString DefaultRegistryStorePath()
{
    const QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, as the XDG base directory rules require, and
    // $HOME/.local/state is used instead.
    const QString base = QDir::isAbsolutePath(stateHome) ? stateHome : QDir::homePath() + QStringLiteral("/.local/state");
    // cleanPath collapses doubled or trailing slashes that the variable may add to the joined
    // path.
    return QDir::cleanPath(base + QStringLiteral("/zelpro/registry"));
}

} // namespace zelpro::platform
