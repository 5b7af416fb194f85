/*
 * Picks the compiled resource module that fits a screen, and loads one as a ResourceModule whose
 * dialog templates, bitmaps, icons, menus and strings the program reads by numeric id. Load checks
 * the file's structure, registers it under a root of its own, reads strings.xml into a table in
 * memory, and refuses the module unless CheckContents finds every resource named in
 * ProgramResources. The other resources are read from the registered tree on each call, from
 * folders under the module's root. The destructor unregisters the tree, so the paths made by
 * ResourcePath stop resolving once the module is gone.
 */
#include "ui/app/resource_module.h"

#include "ui/app/rcc_check.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResource>
#include <QXmlStreamReader>

#include <algorithm>
#include <atomic>
#include <utility>

namespace zelpro {

namespace {

// A screen of at least minWidth x minHeight gets the module of this variant.
struct ModuleRow {
    int minWidth;
    int minHeight;
    int variant;
};

// First match wins. The last row's height bound is 720, below the 768 that the
// refusal message names.
constexpr ModuleRow kModuleTable[] = {
    {1440, 1024, 11},
    {1280, 900, 10},
    {1152, 768, 9},
    {1024, 720, 8},
};

// Reads a stringtable element whose string elements, each with an id, hold text elements with a
// lang into table[id][lang]. Any other element, or an id or lang that is not a number, fails the
// whole table. A repeated id and lang pair keeps the last text.
bool ReadStringTable(const QByteArray& xmlText, std::map<int, std::map<int, QString>>& table)
{
    QXmlStreamReader xml(xmlText);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("stringtable"))
        return false;
    while (xml.readNextStartElement()) {
        bool ok = false;
        const int id = xml.attributes().value(QLatin1String("id")).toInt(&ok);
        if (xml.name() != QLatin1String("string") || !ok)
            return false;
        while (xml.readNextStartElement()) {
            const int language = xml.attributes().value(QLatin1String("lang")).toInt(&ok);
            if (xml.name() != QLatin1String("text") || !ok)
                return false;
            // readElementText consumes the end tag, so the next readNextStartElement moves on to
            // the next sibling.
            table[id][language] = xml.readElementText();
        }
    }
    return !xml.hasError();
}

// Reads a menu element with an id, whose popup children each carry a text and hold item elements
// with an id and a text. Any other element, or an id that is not a number, gives nothing.
std::optional<MenuTemplate> ReadMenu(const QByteArray& xmlText)
{
    QXmlStreamReader xml(xmlText);
    MenuTemplate menu;
    bool ok = false;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("menu"))
        return std::nullopt;
    menu.id = xml.attributes().value(QLatin1String("id")).toInt(&ok);
    if (!ok)
        return std::nullopt;
    while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("popup"))
            return std::nullopt;
        PopupTemplate popup{xml.attributes().value(QLatin1String("text")).toString(), {}};
        while (xml.readNextStartElement()) {
            const int id = xml.attributes().value(QLatin1String("id")).toInt(&ok);
            if (xml.name() != QLatin1String("item") || !ok)
                return std::nullopt;
            popup.items.push_back({id, xml.attributes().value(QLatin1String("text")).toString()});
            // An item's own children are skipped, so only items placed directly inside a popup
            // count.
            xml.skipCurrentElement();
        }
        menu.popups.push_back(std::move(popup));
    }
    if (xml.hasError())
        return std::nullopt;
    return menu;
}

// A missing file and an empty file both give an empty array, and callers treat that as absent.
QByteArray ReadResource(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

std::optional<ModuleChoice> ChooseResourceModule(QSize screen)
{
    // Rows run from largest to smallest, so the first match is the largest that fits. A 1366 x 768
    // screen fails 1440 x 1024 and 1280 x 900, then meets 1152 x 768 and gets Res9.rcc.
    for (const ModuleRow& row : kModuleTable)
        if (screen.width() >= row.minWidth && screen.height() >= row.minHeight)
            return ModuleChoice{row.variant, QStringLiteral("Res%1.rcc").arg(row.variant)};
    return std::nullopt;
}

// Built once on the first call. CheckContents refuses any module that lacks one of these templates
// with its listed control ids, a bitmap (some of them at a fixed size), an icon, or a menu with
// its listed command ids.
const RequiredResources& ProgramResources()
{
    static const RequiredResources required = {
        // template -> the controls its dialog addresses (OK is 1, Cancel 2)
        {
            {100, {3108, 3113, 3114, 1}},                                // About box
            {101, {1003, 1012, 1013, 1014, 1015, 1032, 1033, 1034}},     // main window
            {103, {1001, 1110, 1111, 1012, 1004, 1112, 1019, 1055, 1020, 3099, 1018, 1017, 1014, 3100, 1016, 1015,
                   1002, 1000, 1115, 1109, 1059, 1027, 1028, 1005, 1113, 1025, 1026, 1058, 1035, 1064, 1065,
                   1053}}, // Testing page
            {104, {1002, 1014, 1015, 1016, 3109, 1116, 3110, 1117}},     // Setting page
            {120, {1047, 1025, 1026, 1109, 1110, 1111, 1112, 1004, 1005, 1006, 1007, 1034, 1035, 1036, 1037, 3085,
                   3090, 3091, 1068, 1058, 1011, 1069}}, // Custom page
            {121, {3082, 3088, 3098, 3107, 3115, 1013, 1017, 1019, 1043, 1044, 1045, 1046, 3083, 3084, 3085, 3086,
                   3087, 3089, 3090, 3091, 3092, 3093, 3094, 3095, 3096, 3097, 3104, 3105, 3106, 3108, 1004, 1005,
                   1038, 1006, 1007, 1008, 1012, 1018, 2000, 2007, 2008, 2015, 2016, 2023, 2024, 2025, 2026, 1025,
                   1026, 1027, 1028, 1048, 1032, 1036, 1037, 1039, 1047, 1022, 1023, 1024, 1029, 1030, 1031, 1053,
                   1054, 1055, 1056, 1057, 1058, 1059, 1060, 1061, 1062, 1063, 1064, 1065, 1066, 1067, 1068, 1069,
                   1070, 1033, 1034, 1035, 1040, 1041, 1042, 1600, 1601, 1050, 1051}}, // KV2208 chip page
            {119, {1025, 1026, 1, 2}},                                   // device information
            {123, {1001, 3083, 1, 2}},                                   // chip-family chooser
            {126, {3083, 1004, 1066, 1, 2}},                             // password prompt
            {129, {3083, 1116, 3167, 1200}},                             // expert rows: the first and the last
            {130, {1109, 1}},                                            // expert window
            {131, {3082, 3088, 3107, 1046, 1013, 1017, 1047, 1051, 1058, 3083, 3084, 3085, 3086, 3087, 3089, 3090,
                   3091, 3092, 3093, 3094, 3097, 3104, 3105, 3106, 3108, 1004, 1005, 1038, 1006, 1007, 1008, 1012,
                   1018, 2000, 2007, 2008, 2015, 2024, 2025, 1025, 1026, 1027, 1028, 1048, 1032, 1039, 1029, 1030,
                   1063, 1064, 1065, 1066, 1109, 1110, 1111, 1112, 1011, 1014, 1016, 1070, 1019, 1020, 1021, 1022,
                   1052, 1053, 1054, 1055, 1057, 1059}}, // KV2301 chip page
            {132, {3083, 3084, 3085, 1004, 1005, 1006, 1, 2}},           // password change
        },
        {107, 108, 116, 117, 118, 124, 125, 145, 146, 147, 148, 149, 151, 153, 154},
        {{124, QSize(64, 64)}, {125, QSize(64, 64)}}, // the chooser's image list is 64 x 64
        {115},
        {{155, {32772, 32773, 32774, 40001}}},
    };
    return required;
}

ResourceModule::ResourceModule(QString path, QString root) : path_(std::move(path)), root_(std::move(root)) {}

// Uses the same path and root as the registration made in Load.
ResourceModule::~ResourceModule()
{
    QResource::unregisterResource(path_, root_);
}

std::unique_ptr<ResourceModule> ResourceModule::Load(const QString& path, QString* error)
{
    const auto fail = [&](const QString& reason) -> std::unique_ptr<ResourceModule> {
        if (error)
            *error = reason;
        return nullptr;
    };
    // The structure is checked before registering, because registerResource trusts the offsets
    // inside the file.
    if (!QFileInfo(path).isFile())
        return fail(QStringLiteral("the file is missing"));
    QString structureFault;
    if (!CheckCompiledResourceFile(path, &structureFault))
        return fail(QStringLiteral("the file is damaged (%1)").arg(structureFault));

    // Each module gets a root of its own, so that modules loaded side by side never mix.
    static std::atomic<int> loads{0};
    // The increment yields 1 on the first load, so the first root is /zelpro-module-1; the atomic
    // counter keeps roots distinct across threads.
    const QString root = QStringLiteral("/zelpro-module-%1").arg(++loads);
    if (!QResource::registerResource(path, root))
        return fail(QStringLiteral("the file is not a compiled resource file"));
    // From here on, every failure destroys module, whose destructor unregisters the tree just
    // registered.
    std::unique_ptr<ResourceModule> module(new ResourceModule(path, root));

    // Strings are the only resources read into memory at load; everything else is read when asked
    // for.
    if (!ReadStringTable(ReadResource(module->ResourcePath(QStringLiteral("strings.xml"))), module->strings_))
        return fail(QStringLiteral("its string table is missing or unreadable"));
    const QString fault = module->CheckContents();
    if (!fault.isEmpty())
        return fail(fault);
    return module;
}

QString ResourceModule::ResourcePath(const QString& relative) const
{
    // For example, root /zelpro-module-1 and strings.xml give :/zelpro-module-1/strings.xml.
    return QLatin1Char(':') + root_ + QLatin1Char('/') + relative;
}

// Returns the first absent or wrong resource as a phrase that Load puts in its failure message, or
// an empty string when everything is present.
QString ResourceModule::CheckContents() const
{
    const RequiredResources& required = ProgramResources();
    for (const auto& [id, controls] : required.templates) {
        QString reason;
        const QByteArray ui = TemplateSource(id);
        if (ui.isEmpty())
            return QStringLiteral("it lacks dialog template %1").arg(id);
        const auto dialogTemplate = ParseDialogTemplate(ui, &reason);
        if (!dialogTemplate)
            return QStringLiteral("its dialog template %1 is unreadable (%2)").arg(id).arg(reason);
        // A template must name the same id as the file it is stored under.
        if (dialogTemplate->id != id)
            return QStringLiteral("its dialog template %1 names itself %2").arg(id).arg(dialogTemplate->id);
        for (int control : controls) {
            const bool present = std::any_of(dialogTemplate->items.begin(), dialogTemplate->items.end(),
                                             [&](const TemplateItem& item) { return item.id == control; });
            if (!present)
                return QStringLiteral("its dialog template %1 lacks control %2").arg(id).arg(control);
        }
    }
    for (int id : required.bitmaps) {
        const QImage bitmap = Bitmap(id);
        if (bitmap.isNull())
            return QStringLiteral("it lacks bitmap %1").arg(id);
        // Sizes are checked only for the bitmaps that are listed with one.
        const auto size = required.bitmapSizes.find(id);
        if (size != required.bitmapSizes.end() && bitmap.size() != size->second)
            return QStringLiteral("its bitmap %1 is not %2 x %3 pixels").arg(id).arg(size->second.width()).arg(size->second.height());
    }
    for (int id : required.icons)
        if (IconImages(id).empty())
            return QStringLiteral("it lacks icon %1").arg(id);
    for (const auto& [id, commands] : required.menus) {
        const auto menu = Menu(id);
        if (!menu || menu->popups.empty())
            return QStringLiteral("it lacks menu %1").arg(id);
        for (int command : commands) {
            // Commands are looked up in the first popup only.
            const auto& items = menu->popups.front().items;
            if (std::none_of(items.begin(), items.end(), [&](const MenuItemTemplate& item) { return item.id == command; }))
                return QStringLiteral("its menu %1 lacks command %2").arg(id).arg(command);
        }
    }
    return {};
}

QByteArray ResourceModule::TemplateSource(int id) const
{
    return ReadResource(ResourcePath(QStringLiteral("templates/%1.ui").arg(id)));
}

std::optional<DialogTemplate> ResourceModule::Template(int id) const
{
    // A missing template and an unparsable one both give nothing; the parse reason is dropped
    // here.
    const QByteArray ui = TemplateSource(id);
    if (ui.isEmpty())
        return std::nullopt;
    return ParseDialogTemplate(ui);
}

QImage ResourceModule::Bitmap(int id) const
{
    return QImage(ResourcePath(QStringLiteral("bitmaps/%1.png").arg(id)));
}

std::vector<QImage> ResourceModule::IconImages(int id) const
{
    std::vector<QImage> images;
    const QDir folder(ResourcePath(QStringLiteral("icons/%1").arg(id)));
    // Each readable PNG in the icon's folder becomes one image; unreadable files are skipped.
    for (const QString& file : folder.entryList({QStringLiteral("*.png")}, QDir::Files)) {
        QImage image(folder.filePath(file));
        if (!image.isNull())
            images.push_back(std::move(image));
    }
    return images;
}

QIcon ResourceModule::Icon(int id) const
{
    QIcon icon;
    // Adds one pixmap per image, so QIcon can choose among the sizes.
    for (const QImage& image : IconImages(id))
        icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

std::optional<MenuTemplate> ResourceModule::Menu(int id) const
{
    const QByteArray xml = ReadResource(ResourcePath(QStringLiteral("menus/%1.xml").arg(id)));
    if (xml.isEmpty())
        return std::nullopt;
    return ReadMenu(xml);
}

std::optional<QString> ResourceModule::String(int id, StringLanguage language) const
{
    // Falls back to English when the wanted language has no text. If id 7 holds only English,
    // String(7, any language) returns that English text; an id absent from the table gives
    // nothing.
    const auto entry = strings_.find(id);
    if (entry == strings_.end())
        return std::nullopt;
    for (StringLanguage wanted : {language, StringLanguage::English}) {
        const auto text = entry->second.find(static_cast<int>(wanted));
        if (text != entry->second.end())
            return text->second;
    }
    return std::nullopt;
}

} // namespace zelpro
