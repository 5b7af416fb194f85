#include "ui/app/module_startup.h"

#include "ui/app/string_table.h"

#include <QDir>
#include <QMessageBox>
#include <QScreen>

namespace zelpro {

namespace {

struct InstalledModule {
    std::unique_ptr<ResourceModule> module;
    int variant = 0;
};

InstalledModule& Installed()
{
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

ModuleStartup StartResourceModule(QSize screen, const QString& exeFolder)
{
    ModuleStartup startup;
    const auto choice = ChooseResourceModule(screen);
    if (!choice) {
        startup.message = QString::fromLatin1(kScreenTooSmallMessage);
        return startup;
    }
    startup.variant = choice->variant;
    const QString path = QDir(exeFolder).filePath(choice->fileName);
    QString reason;
    startup.module = ResourceModule::Load(path, &reason);
    if (!startup.module)
        startup.message = QStringLiteral("The resource module %1 cannot be used: %2.\n"
                                         "Install the program again with its resource modules beside the executable.")
                              .arg(QDir::toNativeSeparators(path), reason);
    return startup;
}

bool InstallResourceModuleForScreen(QSize screen, const QString& exeFolder,
                                    const std::function<void(const QString&)>& showMessage)
{
    ModuleStartup startup = StartResourceModule(screen, exeFolder);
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
    Installed() = {std::move(module), variant};
}

void ReleaseResourceModule()
{
    Installed() = {};
}

QString LoadStringResource(int id)
{
    return LookupString(CurrentResourceModule(), id, SystemStringLanguage());
}

} // namespace zelpro
