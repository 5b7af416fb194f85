/*
 * Applies a template's font and geometry to an existing dialog at a DPI, and undoes only the font
 * part. Attach saves the dialog's font, then sets the scaled font and pixel geometry on the dialog
 * and on each control matched to the template by id. Detach gives the saved font back to the
 * dialog and to the same matched controls; sizes and positions stay as Attach left them.
 */
#include "ui/app/dialog_scaler.h"

#include "ui/app/resource_module.h"

namespace zelpro {

DialogScaler::~DialogScaler()
{
    Detach();
}

void DialogScaler::Attach(QWidget* dialog, int templateId, double dpi, const ResourceModule& module)
{
    // Detaching before the lookup means a template the module lacks still leaves any earlier
    // dialog restored and the scaler detached.
    Detach();
    templateId_ = templateId;
    const auto dialogTemplate = module.Template(templateId);
    if (!dialogTemplate)
        return;
    Attach(dialog, *dialogTemplate, dpi);
}

void DialogScaler::Attach(QWidget* dialog, const DialogTemplate& dialogTemplate, double dpi)
{
    Detach();
    templateId_ = dialogTemplate.id;
    template_ = dialogTemplate;
    dialog_ = dialog;

    const QFont scaled = TemplateFontAt(dialogTemplate.font, dpi);
    // Saved before setFont, so Detach can put back exactly what the dialog had.
    previousFont_ = dialog->font();
    dialog->setFont(scaled);
    scaledFont_ = scaled;

    const DialogBaseUnits units = MeasureDlgBaseUnits(scaled);
    dialog->resize(DialogUnitsToPixels(dialogTemplate.rect, units).size());
    for (const auto& [item, control] : MatchTemplateControls(dialog, template_)) {
        control->setGeometry(DialogUnitsToPixels(item->rect, units));
        control->setFont(scaled);
    }
}

void DialogScaler::Detach()
{
    // scaledFont_ is the attachment flag; dialog_ is a QPointer and is null once the dialog is
    // destroyed, so only the state is then cleared.
    if (!scaledFont_)
        return;
    if (dialog_) {
        dialog_->setFont(previousFont_);
        for (const auto& match : MatchTemplateControls(dialog_, template_))
            match.second->setFont(previousFont_);
    }
    dialog_ = nullptr;
    scaledFont_.reset();
    previousFont_ = QFont();
}

} // namespace zelpro
