// zelpro-sim: plugs and unplugs devices of a simulated host that runs in another
// process (the program started with --sim and --run-folder), through its run folder.
// Usage:
//   zelpro-sim plug DEVICE --run-folder DIR     puts the device on the bus
//   zelpro-sim unplug DEVICE --run-folder DIR   takes it off
//   zelpro-sim list --run-folder DIR            every device of the farm, on or off the bus,
//                                               as the host last recorded it (host.json);
//                                               when no host runs there any more, said first
// Prints one line: what was done on standard output, or why not on standard error.
//
// Exit codes: 0 done; 1 refused by the host (unknown device, already plugged in or
// unplugged); 2 bad arguments; 3 no simulated host on the folder, or none answered;
// 4 the request could not be written or its answer not read.

#include "platform/command_host.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_requests.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

using namespace zelpro::platform;
using namespace zelpro::platform::sim;

namespace {

enum ExitCode : int {
    kDone = 0,
    kRefused = 1,
    kBadArguments = 2,
    kNoHost = 3,
    kFailed = 4,
};

const QString kUsage = QStringLiteral("usage: zelpro-sim plug|unplug DEVICE --run-folder DIR, or zelpro-sim list --run-folder DIR");

struct Verb {
    const char* name;
    std::optional<SimRequestAction> action; // nothing: list
};
constexpr Verb kVerbs[] = {
    {"plug", SimRequestAction::Plug},
    {"unplug", SimRequestAction::Unplug},
    {"list", std::nullopt},
};

void Print(std::FILE* stream, const QString& text)
{
    std::fputs((text + u'\n').toUtf8().constData(), stream);
}

int Fail(int code, const QString& text)
{
    Print(stderr, QStringLiteral("zelpro-sim: ") + text);
    return code;
}

int BadArguments(const QString& problem)
{
    return Fail(kBadArguments, problem + QStringLiteral(" (") + kUsage + u')');
}

int List(const QString& runFolder)
{
    QString error;
    const std::optional<std::vector<SimHostStateEntry>> devices = ReadSimHostState(runFolder, &error);
    if (!devices)
        return Fail(kNoHost, error);
    // The state of a host that has ended reads like a live one: say whose it is.
    const bool running = SimHostRunsOn(runFolder);
    if (!running)
        Print(stderr, QStringLiteral("zelpro-sim: no program is running on %1; the devices as the last one left them:")
                          .arg(QDir::toNativeSeparators(runFolder)));
    qsizetype width = 0;
    for (const SimHostStateEntry& device : *devices)
        width = std::max(width, device.name.size());
    for (const SimHostStateEntry& device : *devices) {
        QStringList keys;
        for (const QString& key : {device.diskKey, device.cdromKey}) {
            if (!key.isEmpty())
                keys.push_back(key);
        }
        const QString state = device.onBus ? QStringLiteral("on ") : QStringLiteral("off");
        Print(stdout, QStringLiteral("%1  %2  %3").arg(device.name.leftJustified(width), state, keys.join(u' ')).trimmed());
    }
    return running ? kDone : kNoHost;
}

int Change(const QString& runFolder, const SimRequest& request)
{
    // Without the state file nobody ever ran a host here: say so at once.
    if (!QFileInfo(QDir(runFolder).filePath(QStringLiteral("host.json"))).isFile())
        return Fail(kNoHost, QStringLiteral("%1 is not the run folder of a simulated host (it has no host.json)")
                                 .arg(QDir::toNativeSeparators(runFolder)));
    const SimRequestTiming timing;
    const SimRequestOutcome outcome = SendSimRequest(runFolder, request, timing);
    const auto seconds = [](std::chrono::milliseconds time) { return QString::number(time.count() / 1000); };
    switch (outcome.failure) {
    case SimRequestFailure::None:
        if (!outcome.answer.done)
            return Fail(kRefused, outcome.answer.text);
        Print(stdout, outcome.answer.text);
        return kDone;
    case SimRequestFailure::NotTaken:
        if (!outcome.error.isEmpty())
            return Fail(kNoHost, QStringLiteral("no simulated host answered: %1").arg(outcome.error));
        return Fail(kNoHost, QStringLiteral("no simulated host answered in %1 within %2 s (is the program running "
                                            "with --run-folder on that folder?)")
                                 .arg(QDir::toNativeSeparators(runFolder), seconds(timing.takeWithin)));
    case SimRequestFailure::NoAnswer:
        return Fail(kNoHost, QStringLiteral("the simulated host in %1 took the request but gave no answer within %2 s")
                                 .arg(QDir::toNativeSeparators(runFolder), seconds(timing.answerWithin)));
    case SimRequestFailure::CannotWrite:
    case SimRequestFailure::BadAnswer:
        break;
    }
    return Fail(kFailed, outcome.error);
}

} // namespace

int main(int argc, char** argv)
{
    QStringList args{QStringLiteral("zelpro-sim")};
    for (int i = 1; i < argc; ++i)
        args.push_back(QString::fromLocal8Bit(argv[i]));

    QCommandLineParser parser;
    const QCommandLineOption runFolderOption(kRunFolderOption.mid(2), QString(), QStringLiteral("dir"));
    parser.addOption(runFolderOption);
    if (!parser.parse(args))
        return BadArguments(parser.errorText());
    const QStringList words = parser.positionalArguments();
    const QStringList folders = parser.values(runFolderOption);
    if (words.isEmpty())
        return BadArguments(QStringLiteral("no command given"));
    const auto verb = std::find_if(std::begin(kVerbs), std::end(kVerbs),
                                   [&](const Verb& v) { return words[0] == QLatin1String(v.name); });
    if (verb == std::end(kVerbs))
        return BadArguments(QStringLiteral("unknown command \"%1\"").arg(words[0]));
    const qsizetype wanted = verb->action ? 2 : 1;
    if (words.size() < wanted)
        return BadArguments(QStringLiteral("%1 needs a device name").arg(words[0]));
    if (words.size() > wanted)
        return BadArguments(QStringLiteral("unexpected argument \"%1\"").arg(words[wanted]));
    if (verb->action && words[1].isEmpty())
        return BadArguments(QStringLiteral("the device name is empty"));
    if (folders.size() != 1 || folders[0].isEmpty())
        return BadArguments(folders.size() > 1 ? QStringLiteral("%1 is given more than once").arg(kRunFolderOption)
                                               : QStringLiteral("%1 needs a folder").arg(kRunFolderOption));

    const QString runFolder = QDir(folders[0]).absolutePath();
    return verb->action ? Change(runFolder, {*verb->action, words[1]}) : List(runFolder);
}
