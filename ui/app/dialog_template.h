#pragma once
// Dialog templates of the resource modules: .ui files whose geometry is in dialog
// units, turned into pixels with the base units of the template's font, as a
// Windows dialog template is. Controls are found by their control id.

#include <QByteArray>
#include <QFont>
#include <QRect>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QWidget;

namespace zelpro {

// The font a template names. Without one, a dialog uses 8-point "Tahoma", weight 400.
struct TemplateFont {
    int pointSize = 8;
    int weight = 400;
    bool italic = false;
    QString face = QStringLiteral("Tahoma");
};

struct TemplateItem {
    int id = -1;          // control id; -1 for controls no code addresses
    QString className;    // Qt class of the control, e.g. "QPushButton"
    QString name;         // object name
    QRect rect;           // dialog units
    std::vector<std::pair<QByteArray, QVariant>> properties; // Qt properties set on creation
};

struct DialogTemplate {
    int id = 0;
    QString title;
    QRect rect;           // dialog units; only the size is used
    TemplateFont font;
    std::vector<TemplateItem> items; // in template (creation) order
};

// Reads a template written as a Qt Designer .ui file (one dialog, its controls as
// direct children). Nothing, with the reason in *error, for anything else.
std::optional<DialogTemplate> ParseDialogTemplate(const QByteArray& ui, QString* error = nullptr);

// Dialog base units: x is the average character width, y the character height.
struct DialogBaseUnits {
    int x = 0;
    int y = 0;
    friend bool operator==(const DialogBaseUnits&, const DialogBaseUnits&) = default;
};

// x = (extent / 26 + 1) / 2 of the 52 letters' extent, y = the font height, in
// integer arithmetic.
DialogBaseUnits BaseUnitsFromMetrics(int extentOf52Letters, int fontHeight);
DialogBaseUnits MeasureDlgBaseUnits(const QFont& font);

// (int)(v * units * 0.25 + 0.5) across, (int)(v * units * 0.125 + 0.5) down.
QRect DialogUnitsToPixels(const QRect& dialogUnits, DialogBaseUnits units);

// A template's point size as a 16-bit word: a negative size counts by its magnitude.
int NormalisedPointSize(int pointSize);
// (int)(points * dpi / 72 + 0.5)
int FontPixelHeight(int pointSize, double dpi);
// The template's font at the pixel height it has at dpi.
QFont TemplateFontAt(const TemplateFont& font, double dpi);

// Makes the control for one item, or nullptr to let the standard control be made.
// Dialogs pass one to put their own control classes (skinned buttons, owner-drawn
// lists) in the template's place, keeping the template order. Such a control takes
// the template's geometry, id and those of its properties that its class has.
using ControlFactory = std::function<QWidget*(const TemplateItem& item, QWidget* parent)>;

// Lays the dialog out from the template at dpi (the screen's logical DPI when 0):
// the dialog takes the template's font and size, and each item becomes a child
// control in template order. False, with the reason in *error, when an item's class
// is unknown or a property cannot be set; the dialog is then incomplete.
bool CreateDialogFromTemplate(QWidget* dialog, const DialogTemplate& dialogTemplate, double dpi = 0,
                              const ControlFactory& factory = {}, QString* error = nullptr);

// The control id of a control made from a template, -1 for any other widget.
int ControlId(const QWidget* control);
// The dialog's first direct child with that control id, nullptr when none.
QWidget* DialogItem(const QWidget* dialog, int controlId);

// Pairs each template item with the dialog's child control of its id. The children
// are walked in creation order from the one after the previous match; an item whose
// control is elsewhere is looked for among the unmatched children, and an item
// without a control is left out.
std::vector<std::pair<const TemplateItem*, QWidget*>> MatchTemplateControls(QWidget* dialog,
                                                                            const DialogTemplate& dialogTemplate);

} // namespace zelpro
