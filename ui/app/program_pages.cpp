/*
 * Implements the two hooks that open the program's own editor pages: a chip page for each chip
 * kind, made as a child of the Setting page, and the expert window over the main window's Setting
 * page.
 */
#include "ui/app/program_pages.h"

#include "ui/app/main_window.h"
#include "ui/pages/expert_dialog.h"
#include "ui/pages/setting_dialog.h"
#include "ui/pages/setting_dialog_2208.h"
#include "ui/pages/setting_dialog_2301.h"

namespace zelpro {

ChipParameterPage* MakeProgramChipPage(ChipPage kind, SettingDialog& setting)
{
    switch (kind) {
    case ChipPage::Page2208:
        return new SettingDialog2208(setting);
    case ChipPage::Page2301:
        return new SettingDialog2301(setting);
    }
    // Reached only for a ChipPage value outside the two cases.
    return nullptr;
}

void ShowProgramExpertSetting(QWidget* parent, ZelproSettings& settings)
{
    auto* window = qobject_cast<CZelproDlg*>(parent);
    // Null when the parent is not a CZelproDlg, or when it has no Setting page; then nothing
    // opens.
    if (SettingDialog* setting = window ? window->SettingPage() : nullptr)
        ExpertFrameDlg::Open(*setting, settings, parent);
}

} // namespace zelpro
