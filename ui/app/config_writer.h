#pragma once
// The one owner of config.xml for a program run: it loads the file once and
// writes it from snapshots, one save at a time, from any thread (the GUI thread
// at close, a production worker after each counted image write). It never reads
// a widget.
//
// A file that is there but cannot be read or does not parse is kept exactly as
// it is: the load reports it, the program runs on defaults, and every later save
// is refused for the rest of the run. Each save re-reads the file so that
// elements it does not write (set by hand, unknown, comments) stay in place, and
// replaces it atomically: a failed save leaves the previous file whole.

#include "ui/app/config_file.h"

#include "util/settings.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace zelpro {

enum class ConfigLoadStatus {
    Loaded,     // read; settings filled from it
    Missing,    // no file: defaults, the first save creates it
    Empty,      // a file holding nothing but white space: defaults, saves write it
    Unreadable, // kept: defaults, saves refused
    Malformed,  // kept: defaults, saves refused
};

struct ConfigLoadResult {
    ConfigLoadStatus status = ConfigLoadStatus::Missing;
    // Lines for the operator: a file kept unused, skipped elements, a password
    // that could not be replaced in the file. Empty when there is nothing to tell.
    QStringList messages;
    std::vector<SkippedElement> skipped;
    std::vector<UnusableValue> unusable;
    // A password found in the clear is now held only as its hash.
    bool passwordConverted = false;
};

enum class ConfigSaveStatus {
    Saved,
    Refused, // the file on disk could not be read or parsed; it was left alone
    Failed,  // writing failed; the previous file is unchanged
};

struct ConfigSaveResult {
    ConfigSaveStatus status = ConfigSaveStatus::Saved;
    QString message; // why, when not saved
};

class ConfigWriter {
public:
    // The file is config.xml in exeFolder (platform::ExecutableFolder()); relative
    // flash-list paths in it are taken from that folder too.
    explicit ConfigWriter(QString exeFolder);

    const QString& Path() const { return path_; }

    // Fills settings from the file; members without an element keep their values.
    // A password found in the clear is hashed and the file's copy replaced at once.
    ConfigLoadResult Load(ZelproSettings& settings);

    // Writes the snapshot into the file. Safe from any thread; saves never interleave.
    ConfigSaveResult Save(const ConfigSnapshot& snapshot);

    // True after a load found a file that must be kept.
    bool SavesRefused() const;

    // True when the latest Save did not write the file (failed or refused); false
    // before any. The program's close is its last save, so this says whether the
    // run's settings reached the file.
    bool LastSaveFailed() const;

private:
    struct FileContent;
    FileContent ReadLocked() const;
    ConfigSaveResult EditLocked(const std::function<void(QDomDocument&)>& edit);

    const QString exeFolder_;
    const QString path_;
    mutable std::mutex mutex_;
    std::optional<QString> refusal_; // why the file could not be used at the load; none while saves are allowed
    bool lastSaveFailed_ = false;
};

} // namespace zelpro
