// zelpro: the production tool's program. Starts on real devices, or with
// --sim <farm file> on a simulated host of devices.

#include "platform/clock.h"
#include "platform/executable_path.h"
#include "ui/app/instance_lock.h"
#include "ui/app/main_window.h"
#include "ui/app/module_startup.h"
#include "ui/app/program_pages.h"
#include "ui/app/quit_on_signal.h"
#include "ui/app/start_options.h"
#include "ui/app/zelpro_app.h"
#include "ui/pages/about_dialog.h"
#include "ui/pages/password_dialogs.h"
#include "ui/pages/product_dialog.h"

#include <QApplication>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Without a display Qt's platform plugin aborts with a hint to reinstall: say
// what is missing and what to do instead, and end before QApplication.
bool RefusedForWantOfADisplay(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return false;
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return false;
    }
    QStringList command;
    for (int i = 0; i < argc; ++i)
        command << QString::fromLocal8Bit(argv[i]);
    zelpro::PrintStartError(QStringLiteral(
        "no display: the program needs a graphical display, and neither DISPLAY nor WAYLAND_DISPLAY is set.\n"
        "On a machine without one, start it on a virtual display (the Debian package xvfb):\n"
        "  Xvfb :99 -screen 0 1280x1024x24 &\n"
        "  DISPLAY=:99 %1").arg(command.join(u' ')));
    return true;
}

zelpro::DialogHooks ProgramDialogs()
{
    using namespace zelpro;
    DialogHooks hooks;
    hooks.chooseChipFamily = [](QWidget* parent, ZelproSettings& settings) {
        ProductDialog chooser(settings, parent);
        return chooser.exec() == QDialog::Accepted;
    };
    hooks.askPassword = [](QWidget* parent, const ZelproSettings& settings) {
        PasswordDlg1 prompt(settings, parent);
        prompt.exec();
        if (prompt.Granted())
            return PasswordOutcome::Granted;
        return prompt.ChangeRequested() ? PasswordOutcome::ChangeRequested : PasswordOutcome::Refused;
    };
    hooks.changePassword = [](QWidget* parent, ZelproSettings& settings) {
        PasswordDlg2 change(settings, parent);
        change.exec();
    };
    hooks.showAbout = [](QWidget* parent, const ZelproSettings& settings) {
        CAboutDlg about(settings, parent);
        about.exec();
    };
    hooks.showExpertSetting = ShowProgramExpertSetting;
    hooks.makeChipPage = MakeProgramChipPage;
    return hooks;
}

} // namespace

int main(int argc, char** argv)
{
    if (RefusedForWantOfADisplay(argc, argv))
        return zelpro::kExitFailure;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zelpro"));
    zelpro::QuitOnTerminationSignals();

    const zelpro::StartOptions options = zelpro::ParseStartOptions(QApplication::arguments());
    if (!options.error.isEmpty()) {
        zelpro::PrintStartError(options.error);
        std::fprintf(stderr, "%s\n", zelpro::kUsage);
        return zelpro::kExitFailure;
    }

    // Without root the real devices' list would stay empty, and nothing would say why.
    if (const QString problem = zelpro::StartAccessProblem(options); !problem.isEmpty()) {
        zelpro::ReportStartError(problem);
        return zelpro::kExitFailure;
    }

    // Before the platform: a second program must not touch the first one's run folder.
    zelpro::InstanceLocks locks;
    if (const QString refused = locks.Take(zelpro::platform::ExecutableFolder(), options); !refused.isEmpty()) {
        zelpro::ReportStartError(refused);
        return zelpro::kExitFailure;
    }

    QString error;
    zelpro::StartedPlatform platform = zelpro::OpenStartPlatform(options, zelpro::platform::SystemClock(), &error);
    if (!platform) {
        zelpro::ReportStartError(error);
        return zelpro::kExitFailure;
    }

    zelpro::AppStart start;
    start.exeFolder = zelpro::platform::ExecutableFolder();
    start.screen = zelpro::ScreenSizeForModules(*QGuiApplication::primaryScreen());
    start.screenScale = QGuiApplication::primaryScreen()->devicePixelRatio();
    // Printed too: on a virtual display nobody may see the box, and the program seems to hang.
    start.showStartupMessage = zelpro::ReportStartError;
    start.registry = &platform.View().registry;
    start.platform = &platform.View();
    start.hooks = ProgramDialogs();
    zelpro::CZelproApp theApp(std::move(start));
    return theApp.Run();
}
