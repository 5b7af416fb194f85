#pragma once
// The start-up's choice and loading of the resource module, and the module the
// whole program then takes its templates, bitmaps, icon, menu and texts from.

#include "ui/app/resource_module.h"

#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class QScreen;

namespace zelpro {

inline constexpr char kScreenTooSmallMessage[] = "The screen resolution below 1024 * 768 is not supported.";

struct ModuleStartup {
    std::unique_ptr<ResourceModule> module; // null: the program ends with `message`
    int variant = 0;                        // 8 .. 11 once chosen
    QString message;
};

// The screen's size in the units its windows are laid out and drawn in, which the
// module table is in: device-independent pixels, so that the module's window fits
// a scaled screen too (1920 x 1080 at 150 % is 1280 x 720).
QSize ScreenSizeForModules(const QScreen& screen);

// Chooses the module by the screen's size and loads it from exeFolder. The message
// of a failure is a literal: without a module there is no string table. `scale` is
// the screen's device pixels per unit of `screen`: when the screen is refused only
// because of it, the message says so.
ModuleStartup StartResourceModule(QSize screen, const QString& exeFolder, qreal scale = 1.0);

// Chooses and loads the module and makes it the program's module. On failure the
// message is shown through showMessage and false comes back: the program then ends
// with a failure exit code, before any window exists.
bool InstallResourceModuleForScreen(QSize screen, const QString& exeFolder,
                                    const std::function<void(const QString&)>& showMessage, qreal scale = 1.0);

// A message box with only an OK button, for the start-up's refusals.
void ShowStartupMessage(const QString& text);

// The program's module and its variant (ResourceVariant); null and 0 before one is
// installed.
const ResourceModule* CurrentResourceModule();
int CurrentResourceVariant();
void InstallResourceModule(std::unique_ptr<ResourceModule> module, int variant);
// Frees the program's module (at exit).
void ReleaseResourceModule();

// A text by string id from the program's module, then the program's own table, in
// the system's language; empty when neither holds it.
QString LoadStringResource(int id);

} // namespace zelpro
