/*
 * Reads dialog templates from Qt Designer .ui XML and turns them into live Qt dialogs.
 * ParseDialogTemplate walks the XML into a DialogTemplate whose rectangles are in dialog units.
 * CreateDialogFromTemplate then measures the base units of the template's font and builds each
 * control in template order, storing its id in a dynamic property. ControlId, DialogItem and
 * MatchTemplateControls later find controls again through that property.
 */
#include "ui/app/dialog_template.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QWidget>
#include <QXmlStreamReader>

#include <algorithm>
#include <map>

namespace zelpro {

namespace {

// Dynamic property names: the parser takes the template's own ids from properties of these names
// rather than keeping them as ordinary properties, and CreateDialogFromTemplate stores the ids
// back on the widgets under the same names.
constexpr char kControlIdProperty[] = "controlId";
constexpr char kTemplateIdProperty[] = "templateId";

// One <property> of a .ui file.
struct UiProperty {
    QByteArray name;
    bool standard = true; // a Qt property (stdset), not one of ours
    QVariant value;
    // Set only for a <font> value; value then stays empty.
    std::optional<TemplateFont> font;
};

// Only the first reason is kept, so the innermost failure is the one reported and later, more
// general messages do not overwrite it; a null error pointer is allowed.
void Fail(QString* error, const QString& reason)
{
    if (error && error->isEmpty())
        *error = reason;
}

// Reads the <rect> children by name in any order. Text that is not an integer fails, and so does a
// missing x, y, width or height; other keys are stored but unused, and a repeated key keeps its
// last value. Example: x=7, y=7, width=50, height=14 gives QRect(7, 7, 50, 14) in dialog units.
std::optional<QRect> ReadRect(QXmlStreamReader& xml)
{
    std::map<QString, int> parts;
    while (xml.readNextStartElement()) {
        bool ok = false;
        const QString key = xml.name().toString();
        const int value = xml.readElementText().toInt(&ok);
        if (!ok)
            return std::nullopt;
        parts[key] = value;
    }
    for (const char* key : {"x", "y", "width", "height"})
        if (!parts.count(QString::fromLatin1(key)))
            return std::nullopt;
    return QRect(parts["x"], parts["y"], parts["width"], parts["height"]);
}

// Every child's text is read, which also consumes unknown keys. A non-numeric pointsize or weight
// fails, and italic is true only for the exact text "true".
std::optional<TemplateFont> ReadFont(QXmlStreamReader& xml)
{
    TemplateFont font;
    std::optional<bool> bold;
    bool weightGiven = false;
    while (xml.readNextStartElement()) {
        const auto key = xml.name();
        const QString text = xml.readElementText();
        bool ok = true;
        if (key == QLatin1String("family"))
            font.face = text;
        else if (key == QLatin1String("pointsize"))
            font.pointSize = text.toInt(&ok);
        else if (key == QLatin1String("weight"))
            font.weight = text.toInt(&ok), weightGiven = true;
        else if (key == QLatin1String("italic"))
            font.italic = text == QLatin1String("true");
        else if (key == QLatin1String("bold"))
            bold = text == QLatin1String("true");
        if (!ok)
            return std::nullopt;
    }
    // An explicit weight wins over the bold flag whatever their order, so weight 600 with bold
    // true stays 600.
    if (bold && !weightGiven)
        font.weight = *bold ? 700 : 400;
    return font;
}

// The value element inside a <property>; the reader ends on </property>.
std::optional<UiProperty> ReadProperty(QXmlStreamReader& xml)
{
    UiProperty property;
    property.name = xml.attributes().value(QLatin1String("name")).toLatin1();
    // stdset="0" marks a dynamic property, which the callers drop; a missing attribute counts as
    // standard.
    property.standard = xml.attributes().value(QLatin1String("stdset")) != QLatin1String("0");
    // A property with no value element is unreadable.
    if (!xml.readNextStartElement())
        return std::nullopt;
    const QString kind = xml.name().toString();
    bool ok = true;
    // rect and font values have nested children, and their readers stop at the value's end tag;
    // the other kinds are plain text.
    if (kind == QLatin1String("rect")) {
        const auto rect = ReadRect(xml);
        if (!rect)
            return std::nullopt;
        property.value = *rect;
    } else if (kind == QLatin1String("font")) {
        property.font = ReadFont(xml);
        if (!property.font)
            return std::nullopt;
    } else {
        const QString text = xml.readElementText();
        // Kinds other than string, number, bool, enum, rect and font make the property unreadable;
        // for example, "Qt::AlignLeft" as an enum is kept as "AlignLeft".
        if (kind == QLatin1String("string"))
            property.value = text;
        else if (kind == QLatin1String("number"))
            property.value = text.toInt(&ok);
        else if (kind == QLatin1String("bool"))
            property.value = (text == QLatin1String("true"));
        else if (kind == QLatin1String("enum"))
            property.value = text.section(QLatin1String("::"), -1); // the key, without its scope
        else
            return std::nullopt;
    }
    xml.skipCurrentElement(); // to </property>
    // ok is checked only after the skip, but any failure aborts the whole parse anyway.
    if (!ok)
        return std::nullopt;
    return property;
}

// Reads one child <widget>. Only <property> children are accepted, so a nested widget or layout
// fails the whole template. A rect geometry and controlId become the item's rect and id; the
// remaining standard, non-font properties are kept to be set on creation.
std::optional<TemplateItem> ReadItem(QXmlStreamReader& xml, QString* error)
{
    TemplateItem item;
    item.className = xml.attributes().value(QLatin1String("class")).toString();
    item.name = xml.attributes().value(QLatin1String("name")).toString();
    bool haveId = false, haveRect = false;
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("property")) {
            Fail(error, QStringLiteral("control %1 holds a <%2>").arg(item.name, xml.name().toString()));
            return std::nullopt;
        }
        const auto property = ReadProperty(xml);
        if (!property) {
            Fail(error, QStringLiteral("control %1 has an unreadable property").arg(item.name));
            return std::nullopt;
        }
        if (property->name == "geometry" && property->value.typeId() == QMetaType::QRect) {
            item.rect = property->value.toRect();
            haveRect = true;
        } else if (property->name == kControlIdProperty) {
            item.id = property->value.toInt();
            haveId = true;
        } else if (property->standard && !property->font) {
            item.properties.emplace_back(property->name, property->value);
        }
    }
    // Both are required, so every item carries an explicit controlId and the TemplateItem default
    // of -1 never survives parsing.
    if (!haveId || !haveRect) {
        Fail(error, QStringLiteral("control %1 lacks its id or geometry").arg(item.name));
        return std::nullopt;
    }
    return item;
}

using Maker = QWidget* (*)(QWidget* parent);

template <typename Control>
QWidget* Make(QWidget* parent)
{
    return new Control(parent);
}

// Classes that can be built without a factory; any other class name fails in
// CreateDialogFromTemplate unless the factory makes it. The map is built once, on first use.
const std::map<QString, Maker>& StandardControls()
{
    static const std::map<QString, Maker> makers = {
        {QStringLiteral("QCheckBox"), &Make<QCheckBox>},       {QStringLiteral("QComboBox"), &Make<QComboBox>},
        {QStringLiteral("QGroupBox"), &Make<QGroupBox>},       {QStringLiteral("QLabel"), &Make<QLabel>},
        {QStringLiteral("QLineEdit"), &Make<QLineEdit>},       {QStringLiteral("QListWidget"), &Make<QListWidget>},
        {QStringLiteral("QProgressBar"), &Make<QProgressBar>}, {QStringLiteral("QPushButton"), &Make<QPushButton>},
        {QStringLiteral("QRadioButton"), &Make<QRadioButton>}, {QStringLiteral("QSlider"), &Make<QSlider>},
        {QStringLiteral("QWidget"), &Make<QWidget>},
    };
    return makers;
}

} // namespace

// The root must be <ui>. Among its children the first <widget> is the dialog, a second one fails,
// and other elements are skipped. Inside the dialog, child widgets become items in document order,
// and any element other than a property, such as a layout, is skipped unread.
std::optional<DialogTemplate> ParseDialogTemplate(const QByteArray& ui, QString* error)
{
    QXmlStreamReader xml(ui);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("ui")) {
        Fail(error, QStringLiteral("not a .ui file"));
        return std::nullopt;
    }
    DialogTemplate result;
    bool haveDialog = false, haveId = false, haveRect = false;
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("widget")) {
            xml.skipCurrentElement();
            continue;
        }
        if (haveDialog) {
            Fail(error, QStringLiteral("more than one dialog"));
            return std::nullopt;
        }
        haveDialog = true;
        while (xml.readNextStartElement()) {
            if (xml.name() == QLatin1String("widget")) {
                auto item = ReadItem(xml, error);
                if (!item)
                    return std::nullopt;
                result.items.push_back(std::move(*item));
            } else if (xml.name() == QLatin1String("property")) {
                const auto property = ReadProperty(xml);
                if (!property) {
                    Fail(error, QStringLiteral("the dialog has an unreadable property"));
                    return std::nullopt;
                }
                if (property->font) {
                    // A font property replaces the default 8-point Tahoma; other property names
                    // not tested here are ignored.
                    result.font = *property->font;
                } else if (property->name == "geometry") {
                    result.rect = property->value.toRect();
                    haveRect = true;
                } else if (property->name == kTemplateIdProperty) {
                    result.id = property->value.toInt();
                    haveId = true;
                } else if (property->name == "windowTitle") {
                    result.title = property->value.toString();
                }
            } else {
                xml.skipCurrentElement();
            }
        }
    }
    // readNextStartElement also returns false on malformed XML, so the loops end early and the
    // error is caught here.
    if (xml.hasError()) {
        Fail(error, QStringLiteral("XML error at line %1: %2").arg(xml.lineNumber()).arg(xml.errorString()));
        return std::nullopt;
    }
    if (!haveDialog || !haveId || !haveRect) {
        Fail(error, QStringLiteral("the dialog, its template id or its geometry is missing"));
        return std::nullopt;
    }
    return result;
}

// Halves extent / 26 and rounds up: an extent of 312 gives 12, then (12 + 1) / 2 = 6; an extent of
// 338 gives 13, then 7, which is 6.5 rounded up.
DialogBaseUnits BaseUnitsFromMetrics(int extentOf52Letters, int fontHeight)
{
    return {(extentOf52Letters / 26 + 1) / 2, fontHeight};
}

DialogBaseUnits MeasureDlgBaseUnits(const QFont& font)
{
    // Measured over all 52 letters, upper and lower case, in the font as given, so the result
    // follows the pixel size TemplateFontAt set.
    const QFontMetrics metrics(font);
    return BaseUnitsFromMetrics(metrics.horizontalAdvance(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")),
                                metrics.height());
}

// A horizontal unit is a quarter of the base width and a vertical unit an eighth of the base
// height, rounded to nearest. With units {6, 13}, x = 7 gives 7 * 6 * 0.25 + 0.5 = 11.0, so 11; a
// height of 14 gives 14 * 13 * 0.125 + 0.5 = 23.25, so 23.
QRect DialogUnitsToPixels(const QRect& dialogUnits, DialogBaseUnits units)
{
    const auto across = [&](int v) { return static_cast<int>(v * units.x * 0.25 + 0.5); };
    const auto down = [&](int v) { return static_cast<int>(v * units.y * 0.125 + 0.5); };
    return QRect(across(dialogUnits.x()), down(dialogUnits.y()), across(dialogUnits.width()), down(dialogUnits.height()));
}

// Sizes outside 0..32767 are negated within 16 bits: -8 gives 8, and 65528 gives -65528 & 0xFFFF =
// 8.
int NormalisedPointSize(int pointSize)
{
    if (pointSize < 0 || pointSize > 0x7FFF)
        return -pointSize & 0xFFFF;
    return pointSize;
}

// Example: 8 points at 96 DPI gives 8 * 96 / 72 + 0.5 = 11.17, so 11 pixels; at 144 DPI it gives
// 16.5, so 16.
int FontPixelHeight(int pointSize, double dpi)
{
    return static_cast<int>(NormalisedPointSize(pointSize) * dpi / 72 + 0.5);
}

// The height is set in pixels, as computed for dpi. It is kept at least 1 because setPixelSize
// ignores values that are not positive. A weight of 0 or less keeps QFont's default, and other
// weights are clamped to Qt's 1..1000 range.
QFont TemplateFontAt(const TemplateFont& font, double dpi)
{
    QFont result(font.face);
    result.setPixelSize(std::max(1, FontPixelHeight(font.pointSize, dpi)));
    if (font.weight > 0)
        result.setWeight(static_cast<QFont::Weight>(std::clamp(font.weight, 1, 1000)));
    result.setItalic(font.italic);
    return result;
}

bool CreateDialogFromTemplate(QWidget* dialog, const DialogTemplate& dialogTemplate, double dpi,
                              const ControlFactory& factory, QString* error)
{
    // A negative dpi falls back to the dialog's logical DPI as well.
    if (dpi <= 0)
        dpi = dialog->logicalDpiY();
    const QFont font = TemplateFontAt(dialogTemplate.font, dpi);
    // The font is set before measuring and sizing because the base units come from it; controls
    // made afterwards inherit it from the dialog.
    dialog->setFont(font);
    dialog->setWindowTitle(dialogTemplate.title);
    dialog->setProperty(kTemplateIdProperty, dialogTemplate.id);
    const DialogBaseUnits units = MeasureDlgBaseUnits(font);
    dialog->resize(DialogUnitsToPixels(dialogTemplate.rect, units).size());

    for (const TemplateItem& item : dialogTemplate.items) {
        // A factory's control wins, and a null answer or no factory falls back to the standard
        // classes. ownClass records which, because only a factory control may skip template
        // properties its class lacks.
        QWidget* control = factory ? factory(item, dialog) : nullptr;
        const bool ownClass = control != nullptr;
        if (!control) {
            const auto maker = StandardControls().find(item.className);
            if (maker == StandardControls().end()) {
                Fail(error, QStringLiteral("control %1 has the unknown class %2").arg(item.id).arg(item.className));
                return false;
            }
            control = maker->second(dialog);
        }
        control->setObjectName(item.name);
        control->setProperty(kControlIdProperty, item.id);
        control->setGeometry(DialogUnitsToPixels(item.rect, units));
        for (const auto& [name, value] : item.properties) {
            // a dialog's own control class takes those of the template's properties it has
            if (ownClass && control->metaObject()->indexOfProperty(name.constData()) < 0)
                continue;
            // For a standard control, Qt adds a name it does not declare as a dynamic property and
            // returns false, so the build fails; controls made before it stay in the dialog.
            if (!control->setProperty(name.constData(), value)) {
                Fail(error, QStringLiteral("control %1 takes no property %2").arg(item.id).arg(QString::fromLatin1(name)));
                return false;
            }
        }
    }
    return true;
}

// A widget without the property reports -1, the same value as a control whose template id is -1.
int ControlId(const QWidget* control)
{
    const QVariant id = control->property(kControlIdProperty);
    return id.isValid() ? id.toInt() : -1;
}

// Only direct children are searched, in creation order, so controls nested deeper are not found.
QWidget* DialogItem(const QWidget* dialog, int controlId)
{
    for (QObject* child : dialog->children())
        if (child->isWidgetType() && ControlId(static_cast<QWidget*>(child)) == controlId)
            return static_cast<QWidget*>(child);
    return nullptr;
}

// Child windows are left out. Each item is searched for from just after the previous match to the
// end, then from the start, and taken stops one control from matching two items. Example: children
// with ids [1, 2, 2] and items [2, 2, 1]: the first 2 takes index 1, the second 2 takes index 2,
// and 1 wraps round to index 0.
std::vector<std::pair<const TemplateItem*, QWidget*>> MatchTemplateControls(QWidget* dialog,
                                                                            const DialogTemplate& dialogTemplate)
{
    std::vector<QWidget*> children;
    for (QObject* child : dialog->children())
        if (child->isWidgetType() && !static_cast<QWidget*>(child)->isWindow())
            children.push_back(static_cast<QWidget*>(child));
    std::vector<bool> taken(children.size(), false);

    std::vector<std::pair<const TemplateItem*, QWidget*>> matches;
    size_t cursor = 0;
    const auto find = [&](int id, size_t from, size_t to) -> std::optional<size_t> {
        for (size_t i = from; i < to; ++i)
            if (!taken[i] && ControlId(children[i]) == id)
                return i;
        return std::nullopt;
    };
    for (const TemplateItem& item : dialogTemplate.items) {
        auto found = find(item.id, cursor, children.size());
        if (!found)
            found = find(item.id, 0, cursor);
        if (!found)
            continue;
        taken[*found] = true;
        cursor = *found + 1;
        matches.emplace_back(&item, children[*found]);
    }
    return matches;
}

} // namespace zelpro
