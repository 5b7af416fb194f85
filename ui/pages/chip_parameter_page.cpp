#include "ui/pages/chip_parameter_page.h"

#include "ui/pages/setting_dialog.h"

namespace zelpro {

ChipParameterPage::ChipParameterPage(int templateId, SettingDialog& setting, const ControlFactory& factory)
    : TemplateDialog(templateId, &setting, factory), setting_(setting)
{
    setWindowFlags(Qt::Widget);
}

} // namespace zelpro
