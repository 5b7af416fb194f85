#pragma once
// Named values under key paths such as "System\CurrentControlSet\Control\UsbFlags",
// standing in for the system registry. Key and name are compared exactly.

#include <QByteArray>
#include <QString>

#include <mutex>
#include <optional>

namespace zelpro::platform {

class RegistryStore {
public:
    enum class Change {
        Done,      // the store now holds the change
        Unchanged, // nothing to do: the value already existed (create) or did not exist (delete)
        Failed,    // bad key or name, or the store could not be read, is corrupt, or could not be written
    };

    virtual ~RegistryStore() = default;

    // True when the value exists, false when it does not; nothing when the key
    // or name is not valid or the store cannot be read or is corrupt.
    // Any thread may call it.
    virtual std::optional<bool> HasValue(const QString& key, const QString& name) = 0;

    // Writes a binary value only when no value of that name exists under the key;
    // an existing value, whatever its type and data, is left as it is (Unchanged).
    // Any thread and any process may call it at the same time as the others.
    virtual Change CreateBinaryValue(const QString& key, const QString& name, const QByteArray& data) = 0;

    // Removes the value; Unchanged when there was none.
    // Any thread and any process may call it at the same time as the others.
    virtual Change DeleteValue(const QString& key, const QString& name) = 0;
};

// A UTF-8 text file with one value a line: key, name, type and the data as
// lower-case hex digits, separated by tabs. Keys and names must be non-empty
// Unicode text without tab, line feed or carriage return; other names fail.
// A file that does not parse is never rewritten: every call on it fails until
// it is repaired or removed. Each change reads, modifies and atomically replaces
// the file under a lock on `<file>.lock` beside it, so several threads and
// processes may share one file. A missing file is an empty store; the first
// change creates it and its folder.
class FileRegistryStore final : public RegistryStore {
public:
    explicit FileRegistryStore(QString filePath);

    std::optional<bool> HasValue(const QString& key, const QString& name) override;
    Change CreateBinaryValue(const QString& key, const QString& name, const QByteArray& data) override;
    Change DeleteValue(const QString& key, const QString& name) override;

private:
    QString filePath_;
    std::mutex mutex_;
};

// Where the program keeps its store: $XDG_STATE_HOME/zelpro/registry when that
// variable holds an absolute path, otherwise ~/.local/state/zelpro/registry.
QString DefaultRegistryStorePath();

} // namespace zelpro::platform
