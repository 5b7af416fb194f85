#pragma once
// Lays a dialog out again from its own template at a given DPI, so that a dialog
// drawn for 96 DPI keeps its 96-DPI pixel sizes on a screen of another DPI: the
// template's font at the pixel height it has at that DPI, the dialog and each
// control moved and resized from the template's dialog units.

#include "ui/app/dialog_template.h"

#include <QFont>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace zelpro {

class ResourceModule;

class DialogScaler {
public:
    DialogScaler() = default;
    DialogScaler(const DialogScaler&) = delete;
    DialogScaler& operator=(const DialogScaler&) = delete;
    ~DialogScaler();

    // Detaches first when attached. The dialog keeps its position and takes the new
    // size; every control of the template gets its geometry and the scaled font.
    // A template the module lacks leaves the scaler detached and the dialog as it is.
    void Attach(QWidget* dialog, int templateId, double dpi, const ResourceModule& module);
    void Attach(QWidget* dialog, const DialogTemplate& dialogTemplate, double dpi);

    // Gives the dialog and its controls the font they had before Attach back. Does
    // nothing while detached.
    void Detach();

    bool IsAttached() const { return scaledFont_.has_value(); }
    // The dialog's font while attached; dialogs make their bold copies from it.
    const std::optional<QFont>& ScaledFont() const { return scaledFont_; }
    int TemplateId() const { return templateId_; }

private:
    int templateId_ = 0;
    DialogTemplate template_;
    QPointer<QWidget> dialog_;
    std::optional<QFont> scaledFont_;
    QFont previousFont_;
};

} // namespace zelpro
