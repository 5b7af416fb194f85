#pragma once
// The application object: it holds the settings for the whole run, chooses the
// resource module by the size of the screen, lets the operator choose the chip
// family and then runs the main window modally. When the main window closes the
// program ends.

#include "ui/app/config_writer.h"
#include "ui/app/dialog_hooks.h"
#include "util/settings.h"

#include <QSize>
#include <QString>

#include <functional>

namespace zelpro {

namespace platform {
class RegistryStore;
struct Platform;
}

// The process's exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;

struct AppStart {
    QString exeFolder;    // where the resource modules are
    QString configFolder; // where config.xml is; empty: exeFolder
    QSize screen;         // the screen the module is chosen for
    qreal screenScale = 1.0; // its device pixels per unit, for the refusal's text
    platform::RegistryStore* registry = nullptr; // the platform's store; must outlive the run
    platform::Platform* platform = nullptr;      // the devices of the Testing page; none: an empty page
    DialogHooks hooks;
    // The start-up's refusals (no module for this screen, a module that cannot be used).
    std::function<void(const QString&)> showStartupMessage;
};

class CZelproApp {
public:
    explicit CZelproApp(AppStart start);
    // Frees the resource module.
    ~CZelproApp();
    CZelproApp(const CZelproApp&) = delete;
    CZelproApp& operator=(const CZelproApp&) = delete;

    // The start-up and the working period: kExitFailure when no resource module
    // can be used (after the message) or when config.xml could not be written as
    // the main window closed (the window tells why), kExitOk otherwise, when the
    // chooser was cancelled or the main window has closed.
    int Run();

    ZelproSettings& Settings() { return settings_; }
    ConfigWriter& Config() { return config_; }
    int ResourceVariant() const;
    bool RanMainWindow() const { return ranMainWindow_; }

private:
    bool InitInstance();
    void ExitInstance();

    AppStart start_;
    ZelproSettings settings_;
    ConfigWriter config_;
    bool ranMainWindow_ = false;
};

// The families the main window works with.
bool IsKnownChipFamily(ChipFamilyTag family);

} // namespace zelpro
