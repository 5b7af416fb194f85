/*
 * Maps the root-level child elements of config.xml onto ZelproSettings members through name-keyed
 * tables: plain int elements, text elements and compound elements with fixed children on the read
 * side, and scalar and map-backed list elements taken from a ConfigSnapshot on the write side.
 * ReadConfigDocument walks the root's children once, finds each tag with FindByName, and passes
 * the element to ApplyInt, ApplyText or a compound's apply function. Tags in no table are passed
 * over without a report. WriteConfigDocument edits the given document in place, so any node it has
 * no row for keeps its text and position.
 */
#include "ui/app/config_file.h"

#include "image/exe_relative_path.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace zelpro {

namespace {

using namespace Qt::StringLiterals;

// How an int member takes its element's text.
enum class IntKind {
    Flag,        // "true" in any case sets 1, anything else leaves the member
    FlagOrClear, // "true" in any case gives 1, anything else 0
    Number,      // ConfigTextToInt
};

// ApplyInt writes the setting through the member pointer, so one row serves any int member of
// ZelproSettings.
struct IntElement {
    QLatin1StringView name;
    IntKind kind;
    int32_t ZelproSettings::*member;
    int32_t choices = 0; // a selection in a box of that many items; 0: any number
    QString (*usedText)(int32_t value) = nullptr; // what a run makes of the value; null: the number
};

// The thread box takes its last choice, one thread per listed device, for 0 and below.
QString ThreadNumberText(int32_t value)
{
    return value > 0 ? QString::number(value) : u"one thread for each listed device"_s;
}

// Only FormatType and TestBufferSize carry a choices count, so only they are range-checked, and
// only ThreadNumber has a usedText. FindByName returns the first row of a name, so each name must
// appear once.
constexpr IntElement kIntElements[] = {
    {"UseExpertParameter"_L1, IntKind::Flag, &ZelproSettings::UseExpertParameter},
    {"isUpdate"_L1, IntKind::Number, &ZelproSettings::isUpdate},
    {"isFormat"_L1, IntKind::Number, &ZelproSettings::isFormat},
    {"FormatType"_L1, IntKind::Number, &ZelproSettings::FormatType, kFormatTypeCount},
    {"isRWTest"_L1, IntKind::Number, &ZelproSettings::isRWTest},
    {"TestBufferSize"_L1, IntKind::Number, &ZelproSettings::TestBufferSize, int32_t(kTestBufferSizesKb.size())},
    {"isAutoIncrease"_L1, IntKind::Number, &ZelproSettings::isAutoIncrease},
    {"isSnRandom"_L1, IntKind::Number, &ZelproSettings::isSnRandom},
    {"isHex"_L1, IntKind::Number, &ZelproSettings::isHex},
    {"FlashListRowCount"_L1, IntKind::Number, &ZelproSettings::FlashListRowCount},
    {"DisplayRowInfo"_L1, IntKind::Flag, &ZelproSettings::DisplayRowInfo},
    {"EraseTime"_L1, IntKind::Number, &ZelproSettings::EraseTime},
    {"TimeToWaitForReconnectUsb"_L1, IntKind::Number, &ZelproSettings::TimeToWaitForReconnectUsb},
    {"isRecovery"_L1, IntKind::Number, &ZelproSettings::isRecovery},
    {"SNIsNumber"_L1, IntKind::FlagOrClear, &ZelproSettings::SNIsNumber},
    {"AutoRemove"_L1, IntKind::Number, &ZelproSettings::AutoRemove},
    {"AlwaysUseFat32Format"_L1, IntKind::Number, &ZelproSettings::AlwaysUseFat32Format},
    {"DisplayTotalCapacity"_L1, IntKind::Number, &ZelproSettings::DisplayTotalCapacity},
    {"IsReconnecting"_L1, IntKind::Number, &ZelproSettings::IsReconnecting},
    {"U2U3Check"_L1, IntKind::Number, &ZelproSettings::U2U3Check},
    {"CopyFiles"_L1, IntKind::Number, &ZelproSettings::CopyFiles},
    {"ForceChipReset"_L1, IntKind::Number, &ZelproSettings::ForceChipReset},
    {"FormatAfterRW"_L1, IntKind::Number, &ZelproSettings::FormatAfterRW},
    {"ThreadNumber"_L1, IntKind::Number, &ZelproSettings::ThreadNumber, 0, ThreadNumberText},
    {"IsAutoLock"_L1, IntKind::Number, &ZelproSettings::IsAutoLock},
    {"IsLocked"_L1, IntKind::Number, &ZelproSettings::IsLocked},
    {"IsVolumeUpdate"_L1, IntKind::Number, &ZelproSettings::IsVolumeUpdate},
    {"WaitForFinish"_L1, IntKind::Number, &ZelproSettings::WaitForFinish},
};

// How a text member takes its element's text.
enum class TextKind {
    Text, // unchanged
    Path, // ConfigPathFromText
};

struct TextElement {
    QLatin1StringView name;
    TextKind kind;
    QString ZelproSettings::*member;
};

// Only the three FlashList files are resolved against the executable's folder; Volume and the
// other paths are kept exactly as written.
constexpr TextElement kTextElements[] = {
    {"Volume"_L1, TextKind::Text, &ZelproSettings::Volume},
    {"BrowsePath"_L1, TextKind::Text, &ZelproSettings::BrowsePath},
    {"RelativePath"_L1, TextKind::Text, &ZelproSettings::RelativePath},
    {"IsoPath"_L1, TextKind::Text, &ZelproSettings::IsoPath},
    {"FlashListFile"_L1, TextKind::Path, &ZelproSettings::FlashListFile},
    {"FlashListCsvFileStatus"_L1, TextKind::Path, &ZelproSettings::FlashListCsvFileStatus},
    {"FlashListCsvFileFeature"_L1, TextKind::Path, &ZelproSettings::FlashListCsvFileFeature},
    {"Password"_L1, TextKind::Text, &ZelproSettings::Password},
};

// An element made of exactly these children, in this order; apply gets their texts.
struct CompoundElement {
    QLatin1StringView name;
    std::array<QLatin1StringView, 3> children; // unused places empty
    void (*apply)(ZelproSettings& settings, const QStringList& texts);
};

// Every FwVersion element appends one entry, so repeats accumulate. The map-backed elements use
// insert_or_assign, so when a key repeats the later element in the file wins. Each apply reads
// texts by position, and CompoundTexts yields exactly one text per named child.
const CompoundElement kCompoundElements[] = {
    {"FwVersion"_L1, {"FwID"_L1, "Major"_L1, "Minor"_L1},
     [](ZelproSettings& s, const QStringList& t) {
         s.FwVersions.push_back({ConfigTextToInt(t[0]), ConfigTextToInt(t[1]), ConfigTextToInt(t[2])});
     }},
    {"TestFile"_L1, {"FileName"_L1, "LastSerialNumber"_L1},
     [](ZelproSettings& s, const QStringList& t) { s.TestFiles.insert_or_assign(t[0], t[1]); }},
    {"PortTable"_L1, {"Hub"_L1, "Index"_L1},
     [](ZelproSettings& s, const QStringList& t) { s.PortTable.insert_or_assign(t[0], ConfigTextToInt(t[1])); }},
    {"VolumeLabel"_L1, {"VIDPID"_L1, "Volume"_L1},
     [](ZelproSettings& s, const QStringList& t) { s.VolumeLabels.insert_or_assign(t[0], t[1]); }},
};

// The scalar elements a save writes, in the order a new file gets them.
struct WrittenElement {
    QLatin1StringView name;
    int32_t ConfigSnapshot::*number; // written as decimal, or
    QString ConfigSnapshot::*text;   // written as held
};

// A save writes only these scalars. Elements such as UseExpertParameter or FlashListFile are never
// rewritten and keep whatever text the file has. Each row sets exactly one of number and text.
constexpr WrittenElement kWrittenElements[] = {
    {"isUpdate"_L1, &ConfigSnapshot::isUpdate, nullptr},
    {"isFormat"_L1, &ConfigSnapshot::isFormat, nullptr},
    {"FormatType"_L1, &ConfigSnapshot::FormatType, nullptr},
    {"Volume"_L1, nullptr, &ConfigSnapshot::Volume},
    {"isRWTest"_L1, &ConfigSnapshot::isRWTest, nullptr},
    {"TestBufferSize"_L1, &ConfigSnapshot::TestBufferSize, nullptr},
    {"isAutoIncrease"_L1, &ConfigSnapshot::isAutoIncrease, nullptr},
    {"isSnRandom"_L1, &ConfigSnapshot::isSnRandom, nullptr},
    {"isHex"_L1, &ConfigSnapshot::isHex, nullptr},
    {"isRecovery"_L1, &ConfigSnapshot::isRecovery, nullptr},
    {"ThreadNumber"_L1, &ConfigSnapshot::ThreadNumber, nullptr},
    {"IsAutoLock"_L1, &ConfigSnapshot::IsAutoLock, nullptr},
    {"IsLocked"_L1, &ConfigSnapshot::IsLocked, nullptr},
    {"BrowsePath"_L1, nullptr, &ConfigSnapshot::BrowsePath},
    {"RelativePath"_L1, nullptr, &ConfigSnapshot::RelativePath},
    {"IsoPath"_L1, nullptr, &ConfigSnapshot::IsoPath},
    {"Password"_L1, nullptr, &ConfigSnapshot::Password},
};

// The map-backed compound elements a save rewrites, one element per entry.
using EntryTexts = std::vector<std::pair<QString, QString>>;

struct WrittenList {
    QLatin1StringView name;
    QLatin1StringView keyChild;
    QLatin1StringView valueChild;
    EntryTexts (*entries)(const ConfigSnapshot& snapshot);
};

// FwVersion has no row here, so a save leaves existing FwVersion elements untouched. Entries come
// from std::map and are therefore written in key order.
const WrittenList kWrittenLists[] = {
    {"TestFile"_L1, "FileName"_L1, "LastSerialNumber"_L1,
     [](const ConfigSnapshot& s) { return EntryTexts(s.TestFiles.begin(), s.TestFiles.end()); }},
    {"PortTable"_L1, "Hub"_L1, "Index"_L1,
     [](const ConfigSnapshot& s) {
         // PortTable holds ints, so each index is turned into decimal text for the Index child.
         EntryTexts texts;
         for (const auto& [hub, index] : s.PortTable)
             texts.emplace_back(hub, QString::number(index));
         return texts;
     }},
    {"VolumeLabel"_L1, "VIDPID"_L1, "Volume"_L1,
     [](const ConfigSnapshot& s) { return EntryTexts(s.VolumeLabels.begin(), s.VolumeLabels.end()); }},
};

template <typename Table>
const auto* FindByName(const Table& table, const QString& name)
{
    // A linear scan with an exact, case-sensitive comparison of the tag against row.name. It
    // returns a pointer into the static table, or null when no row matches.
    const auto found = std::find_if(std::begin(table), std::end(table), [&](const auto& row) { return row.name == name; });
    return found == std::end(table) ? nullptr : &*found;
}

bool IsTrueText(const QString& text)
{
    // The text is not trimmed, so "TRUE" and "True" count as true but " true" with surrounding
    // space does not.
    return text.compare("true"_L1, Qt::CaseInsensitive) == 0;
}

// A whole 32-bit number, white space around it allowed.
bool IsWholeNumberText(const QString& text)
{
    // This pattern rejects text with anything but white space around the signed digits, for
    // example "1.5M" or "eight".
    static const QRegularExpression number(u"^\\s*[+-]?[0-9]+\\s*$"_s);
    if (!number.match(text).hasMatch())
        return false;
    bool inRange = false;
    // toInt clears inRange on overflow. For example, "3000000000" matches the pattern but fails
    // here, so it is reported, while ConfigTextToInt clamps it to 2147483647.
    text.trimmed().toInt(&inRange);
    return inRange;
}

bool IsFlagText(const QString& text)
{
    return IsTrueText(text) || text.compare("false"_L1, Qt::CaseInsensitive) == 0;
}

// False when the text was not one the setting takes; the member then holds what
// is used instead.
bool ApplyInt(const IntElement& row, const QString& text, ZelproSettings& settings)
{
    int32_t& member = settings.*row.member;
    switch (row.kind) {
    // A Flag that is not "true" leaves the member as it was. For example, "yes" keeps the earlier
    // value and is reported because it is neither true nor false.
    case IntKind::Flag:
        if (IsTrueText(text))
            member = 1;
        return IsFlagText(text);
    case IntKind::FlagOrClear:
        // FlagOrClear always writes, so "yes" gives 0 and is also reported.
        member = IsTrueText(text) ? 1 : 0;
        return IsFlagText(text);
    case IntKind::Number:
        // With choices of N, any result below 0 or at N and above falls back to the default. The
        // range check comes before the well-formedness check, so a cleanly written out-of-range
        // number is still reported.
        member = ConfigTextToInt(text);
        // A box shows nothing for a selection it does not have, while the run
        // would take some other value: the default stands in for it.
        if (row.choices > 0 && (member < 0 || member >= row.choices)) {
            // The default comes from a freshly constructed ZelproSettings, not from the current
            // member, so the fallback never depends on earlier elements.
            member = ZelproSettings{}.*row.member;
            return false;
        }
        // The member keeps the leading-digit value even when this returns false. For example, "8x"
        // gives 8, and "eight" gives 0.
        return IsWholeNumberText(text);
    }
    // Reached only for a kind value outside the enumerators.
    return true;
}

void ApplyText(const TextElement& row, const QString& text, const QString& exeFolder, ZelproSettings& settings)
{
    settings.*row.member = row.kind == TextKind::Path ? ConfigPathFromText(text, exeFolder) : text;
}

bool IsIgnorableWhiteSpace(const QDomNode& node)
{
    // Indentation between children is skipped. QDom treats CDATA as text, so it is excluded here,
    // which means a blank CDATA section still counts as content. A comment node is not ignorable,
    // so a comment inside a compound makes it malformed.
    return node.isText() && !node.isCDATASection() && node.nodeValue().trimmed().isEmpty();
}

// The children's texts when element is exactly row's children in order, else nothing.
std::optional<QStringList> CompoundTexts(const CompoundElement& row, const QDomElement& element)
{
    QStringList texts;
    auto expected = row.children.begin();
    // expected advances by one per accepted child. Any extra child, any non-element node, or any
    // tag out of order ends the match with nothing.
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (IsIgnorableWhiteSpace(node))
            continue;
        if (expected == row.children.end() || expected->isEmpty() || !node.isElement()
            || node.toElement().tagName() != *expected)
            return std::nullopt;
        // text() joins all text below the child, including text inside any nested elements.
        texts.append(node.toElement().text());
        ++expected;
    }
    // Fewer children than the row names is also a mismatch. For example, a TestFile element with
    // only FileName is skipped. An empty array slot marks the end for two-child rows.
    if (expected != row.children.end() && !expected->isEmpty())
        return std::nullopt;
    return texts;
}

bool IsAbsoluteConfigPath(const QString& text)
{
    // Only a backslash after the drive colon counts as a drive root here; a path such as "C:/dir"
    // falls through to the relative case.
    const bool driveRoot = text.size() >= 3 && text[1] == u':' && text[2] == u'\\';
    return driveRoot || text.startsWith(u'/') || text.startsWith("\\\\"_L1);
}

std::optional<QString> LastSeparatorPart(const QString& path)
{
    // lastIndexOf gives -1 when the character is absent, so max picks the later of the two
    // separators. For example, "C:\img/a.bin" gives "a.bin", and a path ending in a separator
    // gives an empty string rather than nothing.
    const qsizetype separator = std::max(path.lastIndexOf(u'\\'), path.lastIndexOf(u'/'));
    if (separator < 0)
        return std::nullopt;
    return path.mid(separator + 1);
}

void SetOnlyText(QDomDocument& document, QDomElement& element, const QString& text)
{
    // Every child goes, including nested elements and comments, so a written element holds only
    // its text.
    while (!element.firstChild().isNull())
        element.removeChild(element.firstChild());
    // Empty text leaves an empty element such as <Volume/>, which reads back as an empty string.
    if (!text.isEmpty())
        element.appendChild(document.createTextNode(text));
}

void RemoveChildElements(QDomElement& root, const QString& name, const QDomNode& keep)
{
    // The nodes are collected first because a node removed mid-walk has no nextSibling, which
    // would end the loop early.
    std::vector<QDomNode> doomed;
    for (QDomNode node = root.firstChild(); !node.isNull(); node = node.nextSibling())
        if (node.isElement() && node.toElement().tagName() == name && node != keep)
            doomed.push_back(node);
    for (QDomNode& node : doomed)
        root.removeChild(node);
}

QDomElement RootOf(QDomDocument& document)
{
    QDomElement root = document.documentElement();
    // Only an empty document lacks a root, and this gives it one named Root.
    if (root.isNull())
        root = SetChildElementText(document, QDomNode(), "Root"_L1, QString(), false);
    return root;
}

// The first element of that name gets the text; later ones of the same name go.
void WriteScalar(QDomDocument& document, QDomElement& root, const QString& name, const QString& text)
{
    const QDomElement written = SetChildElementText(document, root, name, text, false);
    // written is kept while every later element of the same name is removed, so reading the file
    // back yields the new text.
    RemoveChildElements(root, name, written);
}

} // namespace

QString ConfigFilePath(const QString& exeFolder)
{
    // A forward slash is used, which Qt accepts on every platform.
    return exeFolder + "/config.xml"_L1;
}

std::optional<QString> TestFileKey(const QString& imagePath)
{
    return LastSeparatorPart(imagePath);
}

QString ImageFileName(const QString& imagePath)
{
    return LastSeparatorPart(imagePath).value_or(imagePath);
}

QString UsedValueText(const UnusableValue& value)
{
    const IntElement* row = FindByName(kIntElements, value.name);
    // Names without a row, or rows without usedText, show the plain number.
    return row && row->usedText ? row->usedText(value.used) : QString::number(value.used);
}

ConfigSnapshot SnapshotOfSettings(const ZelproSettings& settings)
{
    ConfigSnapshot snapshot;
    snapshot.isUpdate = settings.isUpdate;
    snapshot.isFormat = settings.isFormat;
    snapshot.FormatType = settings.FormatType;
    snapshot.Volume = settings.Volume;
    snapshot.isRWTest = settings.isRWTest;
    snapshot.TestBufferSize = settings.TestBufferSize;
    snapshot.isAutoIncrease = settings.isAutoIncrease;
    snapshot.isSnRandom = settings.isSnRandom;
    snapshot.isHex = settings.isHex;
    snapshot.isRecovery = settings.isRecovery;
    snapshot.ThreadNumber = settings.ThreadNumber;
    snapshot.IsAutoLock = settings.IsAutoLock;
    snapshot.IsLocked = settings.IsLocked;
    snapshot.BrowsePath = settings.BrowsePath;
    snapshot.RelativePath = settings.RelativePath;
    snapshot.IsoPath = settings.IsoPath;
    snapshot.Password = settings.Password;
    snapshot.TestFiles = settings.TestFiles;
    snapshot.PortTable = settings.PortTable;
    snapshot.VolumeLabels = settings.VolumeLabels;
    return snapshot;
}

int32_t ConfigTextToInt(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    // magnitude is capped at 2^31, so it never overflows int64 however many digits follow. After
    // the sign, -2^31 is exactly the int32 minimum and +2^31 clamps to the maximum. For example,
    // "-99999999999" gives -2147483648.
    constexpr int64_t kLimit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    int64_t magnitude = 0;
    // Digits stop at the first other character. For example, " +12abc" gives 12, while "abc", "-"
    // and "--5" give 0.
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        magnitude = std::min(kLimit, magnitude * 10 + (text[i].unicode() - u'0'));
    const int64_t value = negative ? -magnitude : magnitude;
    return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

QString ConfigPathFromText(const QString& text, const QString& exeFolder)
{
    if (text.isEmpty() || IsAbsoluteConfigPath(text))
        return text;
    // When ResolveExeRelativePath gives no path, the text is kept as written.
    return ResolveExeRelativePath(text, exeFolder).value_or(text);
}

QDomElement FindChildElement(const QDomNode& parent, const QString& name)
{
    for (QDomNode node = parent.firstChild(); !node.isNull(); node = node.nextSibling())
        if (node.isElement() && node.toElement().tagName() == name)
            return node.toElement();
    return {};
}

QDomElement SetChildElementText(QDomDocument& document, const QDomNode& parent, const QString& name,
                                const QString& text, bool alwaysNew)
{
    // The lookup is skipped for alwaysNew and for a null parent, so either case always creates a
    // new element.
    QDomElement element = alwaysNew || parent.isNull() ? QDomElement() : FindChildElement(parent, name);
    if (element.isNull()) {
        element = document.createElement(name);
        // A new element goes after all existing children. With a null parent it is appended to the
        // document itself, which RootOf does only when there is no root yet.
        QDomNode(parent.isNull() ? QDomNode(document) : parent).appendChild(element);
    }
    SetOnlyText(document, element, text);
    return element;
}

std::vector<SkippedElement> ReadConfigDocument(const QDomDocument& document, const QString& exeFolder,
                                               ZelproSettings& settings, std::vector<UnusableValue>* unusable)
{
    std::vector<SkippedElement> skipped;
    // Only direct children of the root are read. A document without a root has a null first child,
    // so nothing is read and the settings stay as they were.
    for (QDomNode node = document.documentElement().firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (!node.isElement())
            continue;
        const QDomElement element = node.toElement();
        const QString name = element.tagName();
        // The tables are tried in order: int, then text, then compound. A tag matching none of
        // them is ignored.
        if (const IntElement* row = FindByName(kIntElements, name)) {
            const QString text = element.text();
            // The value is applied whether or not unusable is given. The recorded value is the
            // member after ApplyInt, which is the value that will actually be used.
            if (!ApplyInt(*row, text, settings) && unusable)
                unusable->push_back({name, text, settings.*row->member, std::max(0, element.lineNumber())});
        } else if (const TextElement* row = FindByName(kTextElements, name)) {
            ApplyText(*row, element.text(), exeFolder, settings);
        } else if (const CompoundElement* row = FindByName(kCompoundElements, name)) {
            if (const std::optional<QStringList> texts = CompoundTexts(*row, element))
                row->apply(settings, *texts);
            else
                skipped.push_back({name, std::max(0, element.lineNumber())});
        }
    }
    return skipped;
}

void WriteConfigDocument(QDomDocument& document, const ConfigSnapshot& snapshot)
{
    QDomElement root = RootOf(document);
    for (const WrittenElement& row : kWrittenElements)
        WriteScalar(document, root, row.name,
                    row.number ? QString::number(snapshot.*row.number) : snapshot.*row.text);
    for (const WrittenList& list : kWrittenLists) {
        // Every element of the list's name is removed first, including malformed ones that reading
        // skipped, so the file ends with exactly one element per map entry.
        RemoveChildElements(root, list.name, QDomNode());
        for (const auto& [key, value] : list.entries(snapshot)) {
            // alwaysNew is set so that each entry gets its own element appended at the end of the
            // root, instead of reusing the first.
            const QDomElement element = SetChildElementText(document, root, list.name, QString(), true);
            // The new element has no children yet, so the key and value children are created in
            // that order.
            SetChildElementText(document, element, list.keyChild, key, false);
            SetChildElementText(document, element, list.valueChild, value, false);
        }
    }
}

void WritePasswordElement(QDomDocument& document, const QString& record)
{
    QDomElement root = RootOf(document);
    // Only Password is touched, so a password conversion leaves every other element as the file
    // has it.
    WriteScalar(document, root, "Password"_L1, record);
}

} // namespace zelpro
