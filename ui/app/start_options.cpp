/*
 * Turns the command line into StartOptions, explains a refusal on the error output and, where
 * there is a display, in a message box, and opens the platform those options name. The expected
 * order is ParseStartOptions, then StartAccessProblem, then OpenStartPlatform. The StartedPlatform
 * that OpenStartPlatform returns owns either the real platform or the simulated one with its run
 * folder, and View points into whichever was made.
 */
#include "ui/app/start_options.h"

#include "platform/linux/linux_platform.h"
#include "platform/sim/sim_platform.h"
#include "ui/app/module_startup.h"

#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>
#include <QStandardPaths>

#include <cstdio>

namespace zelpro {

StartOptions ParseStartOptions(const QStringList& arguments)
{
    QCommandLineParser parser;
    // So that -sim and -run-folder are read as the long options, not as runs of one-letter flags.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption sim(QStringLiteral("sim"), QString(), QStringLiteral("farm file"));
    const QCommandLineOption runFolder(QStringLiteral("run-folder"), QString(), QStringLiteral("dir"));
    parser.addOption(sim);
    parser.addOption(runFolder);

    StartOptions options;
    // Clears whatever was parsed so far, so a refused result carries nothing but its reason.
    const auto refuse = [&](const QString& reason) {
        options = {};
        options.error = reason;
        return options;
    };
    if (!parser.parse(arguments))
        return refuse(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first()));
    // value() would quietly keep the last of a repeated option; a second --sim or --run-folder is
    // refused instead.
    for (const QCommandLineOption* option : {&sim, &runFolder})
        if (parser.values(*option).size() > 1)
            return refuse(QStringLiteral("Option '%1' is given more than once.").arg(option->names().first()));

    options.farmFile = parser.value(sim);
    options.runFolder = parser.value(runFolder);
    // An option given with an empty value, as in --sim "", would otherwise read as real devices.
    if (parser.isSet(sim) && options.farmFile.isEmpty())
        return refuse(QStringLiteral("Option 'sim' needs a farm file."));
    if (parser.isSet(runFolder) && options.runFolder.isEmpty())
        return refuse(QStringLiteral("Option 'run-folder' needs a folder."));
    if (!options.runFolder.isEmpty() && !options.Simulated())
        return refuse(QStringLiteral("Option 'run-folder' is only for a simulated host (--sim)."));
    return options;
}

void PrintStartError(const QString& text)
{
    std::fprintf(stderr, "zelpro: %s\n", qPrintable(text));
}

void ReportStartError(const QString& text)
{
    PrintStartError(text);
    // The offscreen and minimal platforms have no screen to show a box on, so there the text is
    // only printed.
    const QString platformName = QGuiApplication::platformName();
    if (platformName != QStringLiteral("offscreen") && platformName != QStringLiteral("minimal"))
        ShowStartupMessage(text);
}

QString StartAccessProblem(const StartOptions& options)
{
    return options.Simulated() ? QString() : platform::linux_os::RootAccessProblem();
}

// Defined here, where the simulated and Linux platform types are complete, so the unique_ptr
// members can be destroyed and moved.
StartedPlatform::StartedPlatform() = default;
StartedPlatform::~StartedPlatform() = default;
StartedPlatform::StartedPlatform(StartedPlatform&&) noexcept = default;
StartedPlatform& StartedPlatform::operator=(StartedPlatform&&) noexcept = default;

StartedPlatform OpenStartPlatform(const StartOptions& options, platform::Clock& clock, QString* error)
{
    StartedPlatform started;
    if (!options.Simulated()) {
        started.real_ = platform::linux_os::MakeLinuxPlatform();
        started.view_ = &started.real_->View();
        return started;
    }

    QString folder = options.runFolder;
    if (folder.isEmpty()) {
        const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
        // QTemporaryDir replaces the XXXXXX with a unique suffix and removes the folder when it is
        // destroyed, so a fresh folder lasts only as long as the StartedPlatform that owns it.
        started.freshRunFolder_ = std::make_unique<QTemporaryDir>(QDir(temp).filePath(QStringLiteral("zelpro-run-XXXXXX")));
        if (!started.freshRunFolder_->isValid()) {
            if (error)
                *error = QStringLiteral("Cannot make a run folder under %1: %2")
                             .arg(QDir::toNativeSeparators(temp), started.freshRunFolder_->errorString());
            // An empty result; the local one is destroyed together with its temporary folder.
            return {};
        }
        folder = started.freshRunFolder_->path();
    }

    // The reason names the farm file or the folder that is at fault, once.
    QString reason;
    started.sim_ = platform::sim::MakeSimPlatform(options.farmFile, folder, clock, &reason);
    if (!started.sim_) {
        if (error)
            *error = QStringLiteral("The simulated host cannot start: %1").arg(reason);
        return {};
    }
    // Devices come back from restarts and zelpro-sim's requests are answered while nobody looks.
    started.sim_->Host().StartReturnTimer();
    started.view_ = &started.sim_->View();
    // runFolder_ is set only on this path, so RunFolder stays empty on real devices.
    started.runFolder_ = folder;
    return started;
}

} // namespace zelpro
