#pragma once
// config.xml as a document: which element feeds which setting, how its text is
// read, and how the saved settings are put back into the document in place.
// No file access here (ConfigWriter reads and writes the file); safe from any
// thread as long as each document is used by one thread.

#include "util/settings.h"

#include <QDomDocument>
#include <QDomElement>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace zelpro {

// The file beside the executable.
QString ConfigFilePath(const QString& exeFolder);

// TestFiles keys: the image path's part after its last separator, '\' or '/'
// (paths typed on Windows and on Linux both name their file). TestFileKey gives
// nothing for a path without a separator; ImageFileName gives the whole text.
std::optional<QString> TestFileKey(const QString& imagePath);
QString ImageFileName(const QString& imagePath);

// What a save writes: the Testing page's working values and the members kept as
// held. Taken by the caller on its own thread (the controls' values on the GUI
// thread, TestFiles under the port lock) and handed to ConfigWriter::Save.
struct ConfigSnapshot {
    int32_t isUpdate = 0;
    int32_t isFormat = 0;
    int32_t FormatType = 0;
    QString Volume;
    int32_t isRWTest = 0;
    int32_t TestBufferSize = 0;
    int32_t isAutoIncrease = 0;
    int32_t isSnRandom = 0;
    int32_t isHex = 1;
    int32_t isRecovery = 0;
    int32_t ThreadNumber = 65536;
    int32_t IsAutoLock = 0;
    int32_t IsLocked = 0;
    QString BrowsePath;
    QString RelativePath;
    QString IsoPath;
    QString Password; // the stored record (ui/app/password_hash.h), never a clear password
    std::map<QString, QString> TestFiles;
    std::map<QString, int32_t> PortTable;
    std::map<QString, QString> VolumeLabels;
    friend bool operator==(const ConfigSnapshot&, const ConfigSnapshot&) = default;
};

// Every field from the members of the same name; the Testing page then puts its
// controls' values over the ones it holds.
ConfigSnapshot SnapshotOfSettings(const ZelproSettings& settings);

// An int element's text: leading white space and one sign allowed, digits up to
// the first other character, no digits give 0, clamped to the 32-bit range.
int32_t ConfigTextToInt(const QString& text);

// A path element's text: empty stays empty; an absolute path ('/...', 'C:\...'
// or '\\server\...') stays as written; anything else is taken relative to the
// executable's folder ('\' read as a separator).
QString ConfigPathFromText(const QString& text, const QString& exeFolder);

// The first child of parent that is an element named name (exact), or a null element.
QDomElement FindChildElement(const QDomNode& parent, const QString& name);

// With a null parent: a new element that becomes the document's root. Otherwise
// the first child element named name gets text as its only content, unless
// alwaysNew is set or there is none: then a new element is appended to parent.
QDomElement SetChildElementText(QDomDocument& document, const QDomNode& parent, const QString& name,
                                const QString& text, bool alwaysNew);

// A compound element whose children were not the expected ones; it was skipped.
struct SkippedElement {
    QString name;
    int line = 0; // 1-based line in the file, 0 when unknown
    friend bool operator==(const SkippedElement&, const SkippedElement&) = default;
};

// A number or flag element whose text is not one the setting takes: a number
// with other characters around it ("eight", "1.5M"), a flag other than true or
// false, or a selection outside its box (FormatType, TestBufferSize).
struct UnusableValue {
    QString name;
    QString text;     // as written
    int32_t used = 0; // what the setting holds instead
    int line = 0;     // 1-based line in the file, 0 when unknown
    friend bool operator==(const UnusableValue&, const UnusableValue&) = default;
};

// The value used instead, as the operator would put it: the number, or what a
// run makes of it where the number alone would mislead (a ThreadNumber of 0).
QString UsedValueText(const UnusableValue& value);

// Reads the root's child elements into settings (elements not present keep their
// values). A malformed compound element is skipped and reading goes on; the
// skipped ones are returned in file order. Path elements are resolved against
// exeFolder. The password is taken as written (see ConvertClearPassword).
// A number's text is read from its leading digits (none give 0); a selection
// outside its box takes the setting's default. Either is listed in `unusable`
// (may be null), in file order, with the value used.
std::vector<SkippedElement> ReadConfigDocument(const QDomDocument& document, const QString& exeFolder,
                                               ZelproSettings& settings,
                                               std::vector<UnusableValue>* unusable = nullptr);

// Puts the snapshot into the document: a root named "Root" when it has none;
// each written element's first occurrence gets the new text (a missing one is
// appended), later duplicates go so that what is read back is what was written;
// every TestFile, PortTable and VolumeLabel element is replaced by one per map
// entry in key order. Every other node stays where it is.
void WriteConfigDocument(QDomDocument& document, const ConfigSnapshot& snapshot);

// Only the Password element, as WriteConfigDocument sets it.
void WritePasswordElement(QDomDocument& document, const QString& record);

} // namespace zelpro
