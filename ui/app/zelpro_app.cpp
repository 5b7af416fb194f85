#include "ui/app/zelpro_app.h"

#include "ui/app/main_window.h"
#include "ui/app/module_startup.h"

#include <algorithm>
#include <array>

namespace zelpro {

bool IsKnownChipFamily(ChipFamilyTag family)
{
    constexpr std::array known{kChipFamilyBase, kChipFamily2208, kChipFamilyQrt1};
    return std::find(known.begin(), known.end(), family) != known.end();
}

CZelproApp::CZelproApp(AppStart start)
    : start_(std::move(start))
    , config_(start_.configFolder.isEmpty() ? start_.exeFolder : start_.configFolder)
{
    Q_ASSERT_X(start_.registry, "CZelproApp", "the platform's registry store is needed");
    if (!start_.showStartupMessage)
        start_.showStartupMessage = ShowStartupMessage;
}

CZelproApp::~CZelproApp()
{
    ExitInstance();
}

int CZelproApp::ResourceVariant() const
{
    return CurrentResourceVariant();
}

int CZelproApp::Run()
{
    return InitInstance() ? kExitOk : kExitFailure;
}

// False when the program cannot start at all, or when its settings could not be
// saved at the end.
bool CZelproApp::InitInstance()
{
    if (!InstallResourceModuleForScreen(start_.screen, start_.exeFolder, start_.showStartupMessage, start_.screenScale))
        return false;

    const bool chosen = start_.hooks.chooseChipFamily && start_.hooks.chooseChipFamily(nullptr, settings_);
    if (!chosen || !IsKnownChipFamily(settings_.ChipFamily))
        return true;

    {
        CZelproDlg mainWindow(*CurrentResourceModule(), settings_, config_, *start_.registry, start_.hooks,
                              TestingPageStart{start_.platform, start_.exeFolder});
        ranMainWindow_ = true;
        mainWindow.exec();
    }
    // The window's close, its end included, saved last: the run's settings are
    // lost when that failed, which must not end as a success.
    return !config_.LastSaveFailed();
}

void CZelproApp::ExitInstance()
{
    ReleaseResourceModule();
}

} // namespace zelpro
