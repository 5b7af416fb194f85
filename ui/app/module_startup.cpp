/*
 * Chooses a resource module by screen size, loads it from the executable's folder and keeps it as
 * the one module the rest of the program reads through CurrentResourceModule and
 * LoadStringResource. StartResourceModule gives either a loaded module with its variant or only a
 * message. InstallResourceModuleForScreen shows that message through its callback, or stores the
 * module in a function-local static. The stored module lives until ReleaseResourceModule runs or
 * the next InstallResourceModule replaces it.
 */
#include "ui/app/module_startup.h"

#include "ui/app/string_table.h"

#include <QDir>
#include <QMessageBox>
#include <QScreen>
#include <QSizeF>

namespace zelpro {

namespace {

// The program's single module and its variant; a null module with variant 0 means that none is
// installed.
struct InstalledModule {
    std::unique_ptr<ResourceModule> module;
    int variant = 0;
};

InstalledModule& Installed()
{
    // Built on the first call, so this state never depends on the order in which other globals are
    // initialized.
    static InstalledModule installed;
    return installed;
}

} // namespace

QSize ScreenSizeForModules(const QScreen& screen)
{
    // The module's layouts are in these units too: counted in device pixels, a
    // scaled screen would get a module whose window is larger than the screen.
    return screen.size();
}

namespace {

// The refusal, and when the screen would do unscaled, how scaling made it too small.
QString ScreenTooSmallText(QSize screen, qreal scale)
{
    QString text = QString::fromLatin1(kScreenTooSmallMessage);
    // Converts back to device pixels. A screen of 768 x 432 units at 200 % gives 1536 x 864, which
    // meets the 1152 x 768 row, so the hint is added; at scale 1 the hint never appears.
    const QSize pixels = (QSizeF(screen) * scale).toSize();
    if (scale > 1.0 && ChooseResourceModule(pixels))
        text += QStringLiteral("\nThe screen has %1 x %2 pixels, but at %3 % scaling the program's windows are laid "
                               "out in %4 x %5, which is too small. Set the display scaling lower (or QT_SCALE_FACTOR "
                               "to 1) to start the program.")
                    .arg(pixels.width())
                    .arg(pixels.height())
                    .arg(qRound(scale * 100))
                    .arg(screen.width())
                    .arg(screen.height());
    return text;
}

} // namespace

ModuleStartup StartResourceModule(QSize screen, const QString& exeFolder, qreal scale)
{
    ModuleStartup startup;
    const auto choice = ChooseResourceModule(screen);
    if (!choice) {
        startup.message = ScreenTooSmallText(screen, scale);
        return startup;
    }
    startup.variant = choice->variant;
    // For example, exeFolder joined with Res9.rcc for variant 9.
    const QString path = QDir(exeFolder).filePath(choice->fileName);
    QString reason;
    startup.module = ResourceModule::Load(path, &reason);
    // The reason is the phrase Load gave; the path is shown with the platform's separators.
    if (!startup.module)
        startup.message = QStringLiteral("The resource module %1 cannot be used: %2.\n"
                                         "Install the program again with its resource modules beside the executable.")
                              .arg(QDir::toNativeSeparators(path), reason);
    return startup;
}

bool InstallResourceModuleForScreen(QSize screen, const QString& exeFolder,
                                    const std::function<void(const QString&)>& showMessage, qreal scale)
{
    ModuleStartup startup = StartResourceModule(screen, exeFolder, scale);
    if (!startup.module) {
        showMessage(startup.message);
        return false;
    }
    InstallResourceModule(std::move(startup.module), startup.variant);
    return true;
}

void ShowStartupMessage(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Zelpro"), text, QMessageBox::Ok);
    box.exec();
}

const ResourceModule* CurrentResourceModule()
{
    return Installed().module.get();
}

int CurrentResourceVariant()
{
    return Installed().variant;
}

void InstallResourceModule(std::unique_ptr<ResourceModule> module, int variant)
{
    // Assigning a new pair destroys any previous module, and its destructor unregisters that
    // module's resource tree.
    Installed() = {std::move(module), variant};
}

void ReleaseResourceModule()
{
    // Destroys the module the same way and leaves the null, 0 state that holds before any install.
    Installed() = {};
}

QString LoadStringResource(int id)
{
    // Before any install, the module passed here is null.
    return LookupString(CurrentResourceModule(), id, SystemStringLanguage());
}

} // namespace zelpro
