/*
 * ConfigWriter owns the path to config.xml and runs every load and save under mutex_. Load reads
 * the file through ReadLocked, fills settings with ReadConfigDocument, and turns skipped and
 * unusable elements into operator messages. When the file cannot be read or parsed, Load sets
 * refusal_, and every save is then refused until the next Load. Each save goes through EditLocked,
 * which rereads the file, applies one edit to the fresh document, encodes it in its declared
 * encoding, checks that the result parses, and replaces the file through QSaveFile.
 */
#include "ui/app/config_writer.h"

#include "ui/app/password_hash.h"

#include <QDomProcessingInstruction>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringEncoder>

#include <optional>

namespace zelpro {

namespace {

using namespace Qt::StringLiterals;

// Hand-edited files stay readable after a save; the reader ignores this white space.
constexpr int kIndent = 2;

// At start-up: nothing was read from the file.
QString KeptFileMessage(const QString& path, const QString& reason)
{
    return u"The settings file \"%1\" cannot be used (%2). It is kept unchanged and will not be "
           u"saved during this run; the program runs with default settings."_s.arg(path, reason);
}

// At a save, which may come in the middle of a run: the settings in use stay as they are.
QString KeptFileSaveMessage(const QString& path, const QString& reason)
{
    return u"The settings file \"%1\" cannot be used (%2). It is kept unchanged and nothing was "
           u"written to it."_s.arg(path, reason);
}

QString SkippedMessage(const SkippedElement& skipped)
{
    return u"The settings file has a malformed %1 element at line %2; it was skipped."_s.arg(skipped.name).arg(skipped.line);
}

QString UnusableMessage(const UnusableValue& value)
{
    return u"The settings file has %1 \"%2\" at line %3, which is not a value it takes; %4 is used instead."_s
        .arg(value.name, value.text)
        .arg(value.line)
        .arg(UsedValueText(value));
}

// The encoding named by the XML declaration; UTF-8 when there is none.
QString DeclaredEncoding(const QDomDocument& document)
{
    // Only the document's first child is checked for an XML declaration, which QDom holds as a
    // processing instruction with target "xml".
    const QDomProcessingInstruction declaration = document.firstChild().toProcessingInstruction();
    if (declaration.isNull() || declaration.target() != "xml"_L1)
        return u"UTF-8"_s;
    // The value may be in single or double quotes and is taken as written. A declaration without
    // an encoding falls back to UTF-8.
    static const QRegularExpression encoding(uR"(encoding\s*=\s*["']([^"']+)["'])"_s);
    const QRegularExpressionMatch match = encoding.match(declaration.data());
    return match.hasMatch() ? match.captured(1) : u"UTF-8"_s;
}

// The document's bytes in its declared encoding, or why it cannot be written so.
std::optional<QByteArray> EncodeDocument(const QDomDocument& document, QString* problem)
{
    const QString encodingName = DeclaredEncoding(document);
    // A byte order mark is written only for UTF-16 and UTF-32 names; UTF-8 output gets none.
    const bool needsBom = encodingName.startsWith("UTF-16"_L1, Qt::CaseInsensitive)
                          || encodingName.startsWith("UTF-32"_L1, Qt::CaseInsensitive);
    QStringEncoder encoder(encodingName.toLatin1().constData(),
                           needsBom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
    if (!encoder.isValid()) {
        *problem = u"its declared encoding %1 cannot be written"_s.arg(encodingName);
        return std::nullopt;
    }
    QByteArray bytes = encoder.encode(document.toString(kIndent));
    // This is set when a character cannot be represented in the target encoding, for example a
    // non-Latin volume label in an ISO-8859-1 file.
    if (encoder.hasError()) {
        *problem = u"a setting has characters that its declared encoding %1 cannot hold"_s.arg(encodingName);
        return std::nullopt;
    }
    // Qt's reader takes some hand-made nodes that its writer then puts out in a
    // form it refuses; such a file would be lost to the next start.
    if (!QDomDocument().setContent(bytes)) {
        *problem = u"the file as it would be written could not be read back"_s;
        return std::nullopt;
    }
    return bytes;
}

// Replaces the file as a whole or not at all. Unbuffered, so that a failed write
// shows here instead of being lost in a flush that commit() does not check.
ConfigSaveResult WriteAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    // Failing to open leaves the old file untouched, because QSaveFile writes to a temporary file
    // until commit.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return {ConfigSaveStatus::Failed, u"Cannot create the settings file \"%1\": %2"_s.arg(path, file.errorString())};
    const qint64 written = file.write(bytes);
    if (written != bytes.size()) {
        const QString reason = file.error() != QFileDevice::NoError
                                   ? file.errorString()
                                   : u"only %1 of %2 bytes were written"_s.arg(written).arg(bytes.size());
        // cancelWriting makes the later commit impossible, so the target file keeps its old bytes.
        file.cancelWriting();
        return {ConfigSaveStatus::Failed, u"Cannot write the settings file \"%1\": %2"_s.arg(path, reason)};
    }
    // commit replaces the target with the temporary file; until then, readers see the old content.
    if (!file.commit())
        return {ConfigSaveStatus::Failed, u"Cannot save the settings file \"%1\": %2"_s.arg(path, file.errorString())};
    return {};
}

} // namespace

struct ConfigWriter::FileContent {
    // The default of Missing makes the early return for a nonexistent file report Missing with an
    // empty document.
    ConfigLoadStatus status = ConfigLoadStatus::Missing;
    QDomDocument document; // with a root element when status is Loaded
    QString problem;       // for Unreadable and Malformed
};

ConfigWriter::ConfigWriter(QString exeFolder)
    : exeFolder_(std::move(exeFolder)), path_(ConfigFilePath(exeFolder_))
{
}

ConfigWriter::FileContent ConfigWriter::ReadLocked() const
{
    FileContent content;
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        // A file that exists but cannot be opened, for example because of permissions, is
        // Unreadable rather than Missing.
        if (!QFileInfo::exists(path_))
            return content;
        content.status = ConfigLoadStatus::Unreadable;
        content.problem = file.errorString();
        return content;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        content.status = ConfigLoadStatus::Unreadable;
        content.problem = file.errorString();
        return content;
    }
    // A file of only white space is Empty, not parsed, and is not refused. A later save replaces
    // it with a fresh Root.
    if (bytes.trimmed().isEmpty()) {
        content.status = ConfigLoadStatus::Empty;
        return content;
    }
    QString error;
    int line = 0;
    int column = 0;
    if (!content.document.setContent(bytes, &error, &line, &column)) {
        content.status = ConfigLoadStatus::Malformed;
        content.problem = u"line %1, column %2: %3"_s.arg(line).arg(column).arg(error);
        // The partly built document is discarded so that no caller edits a fragment.
        content.document.clear();
        return content;
    }
    content.status = ConfigLoadStatus::Loaded;
    return content;
}

ConfigLoadResult ConfigWriter::Load(ZelproSettings& settings)
{
    std::lock_guard lock(mutex_);
    FileContent content = ReadLocked();
    ConfigLoadResult result;
    result.status = content.status;
    // Each Load starts without a refusal, so a file repaired between runs of Load becomes usable
    // again.
    refusal_.reset();
    if (content.status == ConfigLoadStatus::Unreadable || content.status == ConfigLoadStatus::Malformed) {
        refusal_ = content.problem;
        result.messages.append(KeptFileMessage(path_, *refusal_));
        return result;
    }
    // For Missing and Empty, settings keep the values they came in with.
    if (content.status != ConfigLoadStatus::Loaded)
        return result;

    result.skipped = ReadConfigDocument(content.document, exeFolder_, settings, &result.unusable);
    for (const SkippedElement& skipped : result.skipped)
        result.messages.append(SkippedMessage(skipped));
    for (const UnusableValue& value : result.unusable)
        result.messages.append(UnusableMessage(value));

    if (ConvertClearPassword(settings)) {
        result.passwordConverted = true;
        const QString record = settings.Password;
        // EditLocked expects mutex_ to be held already, as it is here, and it rereads the file
        // before writing only the converted record.
        const ConfigSaveResult saved = EditLocked([&](QDomDocument& document) { WritePasswordElement(document, record); });
        // A failed rewrite only adds a message; the settings in memory still hold the converted
        // record.
        if (saved.status != ConfigSaveStatus::Saved)
            result.messages.append(u"The password in the settings file is still stored in the clear: %1"_s.arg(saved.message));
    }
    return result;
}

ConfigSaveResult ConfigWriter::Save(const ConfigSnapshot& snapshot)
{
    std::lock_guard lock(mutex_);
    ConfigSaveResult result = EditLocked([&](QDomDocument& document) { WriteConfigDocument(document, snapshot); });
    // Refused counts as a failure too. Load never changes this flag.
    lastSaveFailed_ = result.status != ConfigSaveStatus::Saved;
    return result;
}

bool ConfigWriter::LastSaveFailed() const
{
    std::lock_guard lock(mutex_);
    return lastSaveFailed_;
}

bool ConfigWriter::SavesRefused() const
{
    std::lock_guard lock(mutex_);
    return refusal_.has_value();
}

ConfigSaveResult ConfigWriter::EditLocked(const std::function<void(QDomDocument&)>& edit)
{
    // A refusal set by Load blocks every save before the file is even read.
    if (refusal_)
        return {ConfigSaveStatus::Refused, KeptFileSaveMessage(path_, *refusal_)};
    // The file is read again because it may have been edited since Load, so hand edits to other
    // elements survive the save.
    FileContent content = ReadLocked();
    // A file that turned bad after Load is refused for this save only. refusal_ stays unset, so a
    // later save tries again.
    if (content.status == ConfigLoadStatus::Unreadable || content.status == ConfigLoadStatus::Malformed)
        return {ConfigSaveStatus::Refused, KeptFileSaveMessage(path_, content.problem)};
    // For Missing and Empty files the document is empty, and each edit passed in here creates the
    // root through RootOf.
    edit(content.document);
    QString problem;
    const std::optional<QByteArray> bytes = EncodeDocument(content.document, &problem);
    if (!bytes)
        return {ConfigSaveStatus::Failed, u"Cannot save the settings file \"%1\": %2"_s.arg(path_, problem)};
    return WriteAtomically(path_, *bytes);
}

} // namespace zelpro
