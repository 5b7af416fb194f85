/*
 * Carries plug and unplug requests between processes as small JSON files in the run folder's
 * requests subfolder. The asker writes a request whole, polls until the host deletes it or the
 * time to take it runs out, then polls for the answer file and checks that the answer repeats its
 * action and device. The host lists request files in name order, reads and deletes each one before
 * handling any, drops those past their deadline, then writes one answer per request it took.
 * Whether files exist and whether unlink succeeds are the only coordination between the two
 * processes.
 */
#include "platform/sim/sim_requests.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zelpro::platform::sim {
namespace {

const QString kFolderName = QStringLiteral("requests");
const QString kRequestSuffix = QStringLiteral(".request");
const QString kAnswerSuffix = QStringLiteral(".answer");
// Reads stop at this many bytes, so a larger file is cut short and then fails to parse.
constexpr qint64 kMaxFileBytes = 64 * 1024; // far above any request or answer

struct ActionName {
    SimRequestAction action;
    const char* name;
};
// One table serves both directions: NameOf turns an action into its file name and ActionNamed
// turns a name back into an action.
constexpr ActionName kActionNames[] = {
    {SimRequestAction::Plug, "plug"},
    {SimRequestAction::Unplug, "unplug"},
};

QString NameOf(SimRequestAction action)
{
    for (const ActionName& entry : kActionNames) {
        if (entry.action == action)
            return QLatin1String(entry.name);
    }
    // No entry has an empty name, so ActionNamed never turns this empty result back into an
    // action.
    return {};
}

std::optional<SimRequestAction> ActionNamed(const QString& name)
{
    for (const ActionName& entry : kActionNames) {
        if (name == QLatin1String(entry.name))
            return entry.action;
    }
    return std::nullopt;
}

QString FolderOf(const QString& runFolder)
{
    return QDir(runFolder).filePath(kFolderName);
}

QString PathOf(const QString& runFolder, const QString& id, const QString& suffix)
{
    return QDir(FolderOf(runFolder)).filePath(id + suffix);
}

qint64 ToMilliseconds(SimRequestClock::time_point at)
{
    // Milliseconds since the steady clock's epoch; ParseRequest rebuilds the time_point from this
    // count, so both processes must read the same steady clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

QString ErrnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

bool Exists(const QString& path)
{
    return QFile::exists(path);
}

// Deletes a file; true when this call deleted it. `err` gets errno otherwise.
bool Delete(const QString& path, int& err)
{
    // unlink is used directly so that errno survives: SendSimRequest must tell ENOENT (the host
    // took the request first) apart from a deletion that truly failed.
    if (::unlink(QFile::encodeName(path).constData()) == 0)
        return true;
    err = errno;
    return false;
}

std::optional<QByteArray> ReadSmallFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Only a failed open gives nothing; a short or empty read still gives a value, which the JSON
    // checks downstream then reject.
    return file.read(kMaxFileBytes);
}

bool WriteWhole(const QString& path, const QJsonObject& object, QString* error)
{
    // QSaveFile writes to a temporary file and renames it over the path on commit, so the other
    // process never sees a half-written file.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) >= 0
        && file.commit())
        return true;
    if (error)
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return false;
}

// Ids sort in the order they were made; pid and a random part keep them apart.
QString NewRequestId()
{
    const qint64 nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(SimRequestClock::now().time_since_epoch()).count();
    // The time is zero-padded to 20 digits, so sorting by name is sorting by time; for example
    // 00000001234567890123-4242-0a1b2c3d.
    return QStringLiteral("%1-%2-%3")
        .arg(nanoseconds, 20, 10, QLatin1Char('0'))
        .arg(::getpid())
        .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
}

struct ReadRequest {
    SimRequest request;
    SimRequestClock::time_point deadline;
};

std::optional<ReadRequest> ParseRequest(const QByteArray& bytes)
{
    QJsonParseError parseError;
    const QJsonObject object = QJsonDocument::fromJson(bytes, &parseError).object();
    const std::optional<SimRequestAction> action = ActionNamed(object.value(QStringLiteral("action")).toString());
    const QJsonValue device = object.value(QStringLiteral("device"));
    const QJsonValue deadline = object.value(QStringLiteral("deadline"));
    // On a parse error object() is empty, so the field checks fail too; the deadline must be a
    // JSON number, read back as milliseconds.
    if (parseError.error != QJsonParseError::NoError || !action || !device.isString() || !deadline.isDouble())
        return std::nullopt;
    return ReadRequest{{*action, device.toString()},
                       SimRequestClock::time_point(std::chrono::milliseconds(deadline.toInteger()))};
}

SimRequestOutcome Failed(SimRequestFailure failure, const QString& error)
{
    return {failure, error, {}};
}

SimRequestOutcome ReadAnswer(const QString& path, const SimRequest& request)
{
    const std::optional<QByteArray> bytes = ReadSmallFile(path);
    // The answer is removed as soon as it has been read, whether or not it parses.
    QFile::remove(path);
    QJsonParseError parseError;
    const QJsonObject object = bytes ? QJsonDocument::fromJson(*bytes, &parseError).object() : QJsonObject();
    const QJsonValue done = object.value(QStringLiteral("done"));
    const QJsonValue text = object.value(QStringLiteral("text"));
    if (!bytes || parseError.error != QJsonParseError::NoError || !done.isBool() || !text.isString())
        return Failed(SimRequestFailure::BadAnswer, QStringLiteral("the host's answer %1 cannot be read").arg(path));
    // An answer to an unreadable request has no action or device, so it fails this check and is
    // reported as being for another request.
    if (object.value(QStringLiteral("action")).toString() != NameOf(request.action)
        || object.value(QStringLiteral("device")).toString() != request.device)
        return Failed(SimRequestFailure::BadAnswer, QStringLiteral("the host's answer %1 is for another request").arg(path));
    return {SimRequestFailure::None, {}, {done.toBool(), text.toString()}};
}

} // namespace

// ---- the asking side ----------------------------------------------------------

std::optional<QString> WriteSimRequest(const QString& runFolder, const SimRequest& request,
                                       SimRequestClock::time_point deadline, QString* error)
{
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(FolderOf(runFolder))) {
        if (error)
            *error = QStringLiteral("cannot make the request folder %1").arg(FolderOf(runFolder));
        return std::nullopt;
    }
    const QString id = NewRequestId();
    const QJsonObject object{
        {QStringLiteral("action"), NameOf(request.action)},
        {QStringLiteral("device"), request.device},
        {QStringLiteral("deadline"), ToMilliseconds(deadline)},
    };
    if (!WriteWhole(PathOf(runFolder, id, kRequestSuffix), object, error))
        return std::nullopt;
    return id;
}

SimRequestOutcome SendSimRequest(const QString& runFolder, const SimRequest& request, const SimRequestTiming& timing)
{
    // The deadline written into the request is takeBy plus kSimRequestGrace: with the defaults, a
    // host still carries out a request it finds up to 7000 ms after sending, although the asker
    // gives up after 5000 ms.
    const SimRequestClock::time_point takeBy = SimRequestClock::now() + timing.takeWithin;
    QString error;
    const std::optional<QString> id = WriteSimRequest(runFolder, request, takeBy + kSimRequestGrace, &error);
    if (!id)
        return Failed(SimRequestFailure::CannotWrite, error);
    const QString requestPath = PathOf(runFolder, *id, kRequestSuffix);
    const QString answerPath = PathOf(runFolder, *id, kAnswerSuffix);

    // Until a host takes it (the request is gone) or the time to take it is up.
    while (Exists(requestPath) && !Exists(answerPath)) {
        if (SimRequestClock::now() >= takeBy) {
            int err = 0;
            // Whichever deletion succeeds decides: if this one does, the host's own unlink fails
            // and it skips the request; ENOENT means the host deleted it first.
            if (Delete(requestPath, err))
                return Failed(SimRequestFailure::NotTaken, QString());
            if (err != ENOENT)
                return Failed(SimRequestFailure::NotTaken,
                              QStringLiteral("the request %1 cannot be withdrawn: %2").arg(requestPath, ErrnoText(err)));
            break; // taken just now
        }
        std::this_thread::sleep_for(timing.poll);
    }

    // The answer window starts when the take is seen, not when the request was sent.
    const SimRequestClock::time_point answerBy = SimRequestClock::now() + timing.answerWithin;
    while (!Exists(answerPath)) {
        if (SimRequestClock::now() >= answerBy)
            return Failed(SimRequestFailure::NoAnswer, QString());
        std::this_thread::sleep_for(timing.poll);
    }
    return ReadAnswer(answerPath, request);
}

// ---- the host's side ------------------------------------------------------------

bool MakeSimRequestFolder(const QString& runFolder, QString* reason)
{
    std::error_code failed;
    // std::filesystem gives the system's error text for *reason; a folder that already exists is
    // not an error.
    std::filesystem::create_directories(QFile::encodeName(FolderOf(runFolder)).toStdString(), failed);
    if (failed && reason)
        *reason = QString::fromLocal8Bit(failed.message());
    return !failed;
}

void AnswerSimRequests(const QString& runFolder, const std::function<SimAnswer(const SimRequest&)>& handler)
{
    const QDir folder(FolderOf(runFolder));
    // Sorted by name, which through the fixed-width time at the start of each id is oldest first.
    const QStringList names =
        folder.entryList({QLatin1Char('*') + kRequestSuffix}, QDir::Files, QDir::Name);
    if (names.isEmpty())
        return;

    // Take them all first, so that nobody waiting gives up while earlier ones are carried out.
    struct Taken {
        QString id;
        std::optional<ReadRequest> request;
    };
    std::vector<Taken> taken;
    const SimRequestClock::time_point now = SimRequestClock::now();
    for (const QString& name : names) {
        const QString path = folder.filePath(name);
        const std::optional<QByteArray> bytes = ReadSmallFile(path);
        int err = 0;
        // A request counts as taken only if this process's unlink succeeds; if the asker withdrew
        // it first, the open or the unlink fails and the request is skipped.
        if (!bytes || !Delete(path, err))
            continue; // withdrawn meanwhile
        std::optional<ReadRequest> request = ParseRequest(*bytes);
        // Every request is judged against the same instant, taken once before the loop; an
        // unparseable request has no deadline and is kept, so that it gets a refusal.
        if (request && request->deadline < now)
            continue; // its asker is gone
        // Removing the ".request" suffix gives the id, which the answer file must carry.
        taken.push_back({name.chopped(kRequestSuffix.size()), std::move(request)});
    }

    for (const Taken& t : taken) {
        const SimAnswer answer =
            t.request ? handler(t.request->request) : SimAnswer{false, QStringLiteral("The request cannot be read.")};
        QJsonObject object{
            {QStringLiteral("done"), answer.done},
            {QStringLiteral("text"), answer.text},
        };
        if (t.request) {
            object.insert(QStringLiteral("action"), NameOf(t.request->request.action));
            object.insert(QStringLiteral("device"), t.request->request.device);
        }
        WriteWhole(folder.filePath(t.id + kAnswerSuffix), object, nullptr);
    }
}

} // namespace zelpro::platform::sim
