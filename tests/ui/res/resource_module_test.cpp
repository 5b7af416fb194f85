// The four resource modules as the build writes them: every id the program needs,
// the same controls in every layout, the chooser images' transparency, the string
// lookup order in both languages, and damaged modules refused without a crash.

#include "ui/app/rcc_check.h"
#include "ui/app/resource_module.h"
#include "ui/app/string_table.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QProcess>
#include <QRegularExpression>
#include <QWidget>
#include <QtTest>

#include <memory>

using namespace zelpro;

namespace {

// Ordered from the smallest screen's module to the largest. layoutsDifferOnlyInSize treats front()
// as variant 8 and back() as variant 11.
const int kVariants[] = {8, 9, 10, 11};

// For example, variant 10 gives the build's module folder plus /Res10.rcc.
QString ModulePath(int variant)
{
    return QStringLiteral(ZELPRO_MODULE_DIR "/Res%1.rcc").arg(variant);
}

// The fixture name is given without its extension; .rcc is appended here.
QString DamagedPath(const char* name)
{
    return QStringLiteral(ZELPRO_DAMAGED_MODULE_DIR "/%1.rcc").arg(QLatin1String(name));
}

// Logs the path and the loader's reason before returning null, so a failed QVERIFY shows why the
// load failed.
std::unique_ptr<ResourceModule> LoadOrFail(const QString& path)
{
    QString error;
    auto module = ResourceModule::Load(path, &error);
    if (!module)
        qWarning("%s: %s", qPrintable(path), qPrintable(error));
    return module;
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    // An unreadable file yields an empty array, which callers check with isEmpty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool IsMagenta(QRgb pixel)
{
    // Only the RGB bits are compared, so the alpha byte that RGB32 pixels carry does not matter.
    return (pixel & 0xFFFFFF) == 0xFF00FF;
}

} // namespace

class ResourceModuleTest : public QObject {
    Q_OBJECT
private slots:
    void choosesTheModuleByScreenSize_data();
    void choosesTheModuleByScreenSize();
    void everyModuleHoldsWhatTheProgramNeeds();
    void templatesAreDesignerFilesThatQtReadsAlike();
    void layoutsDifferOnlyInSize();
    void dialogsPutTheirOwnControlsInTheTemplatesPlace();
    void unreadableTemplatesAreRefused_data();
    void unreadableTemplatesAreRefused();
    void chooserImagesAreMagentaTransparent();
    void skinsFitTheirMasks();
    void stringLookupTakesTheModuleFirst();
    void programStringsKeepTheirTextsInBothLanguages_data();
    void programStringsKeepTheirTextsInBothLanguages();
    void damagedModulesAreRefused_data();
    void damagedModulesAreRefused();
    void damagedBytesNeverCrashTheLoad();

private:
    // Owned by the test object, so the folder outlives damagedModulesAreRefused_data and its files
    // still exist when each row of damagedModulesAreRefused runs.
    QTemporaryDir scratch_;
};

void ResourceModuleTest::choosesTheModuleByScreenSize_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<int>("variant"); // 0: refused
    // Rows sit at the edges of each band. 1440x1024 gives 11 but 1440x1023 gives 10, 1280x900
    // gives 10 but 1279x1024 gives 9, and 1024x720 gives 8 while 1024x719 and 1023x768 are
    // refused.
    QTest::newRow("1440x1024") << QSize(1440, 1024) << 11;
    QTest::newRow("1920x1080") << QSize(1920, 1080) << 11;
    QTest::newRow("1440x1023") << QSize(1440, 1023) << 10;
    QTest::newRow("1440x900") << QSize(1440, 900) << 10;
    QTest::newRow("1600x900") << QSize(1600, 900) << 10;
    QTest::newRow("1280x900") << QSize(1280, 900) << 10;
    QTest::newRow("1279x1024") << QSize(1279, 1024) << 9;
    QTest::newRow("1366x768") << QSize(1366, 768) << 9;
    QTest::newRow("1280x800") << QSize(1280, 800) << 9;
    QTest::newRow("1152x767") << QSize(1152, 767) << 8;
    QTest::newRow("1280x720") << QSize(1280, 720) << 8;
    QTest::newRow("1024x768") << QSize(1024, 768) << 8;
    QTest::newRow("1024x720") << QSize(1024, 720) << 8;
    QTest::newRow("1024x719") << QSize(1024, 719) << 0;
    QTest::newRow("1023x768") << QSize(1023, 768) << 0;
    QTest::newRow("800x600") << QSize(800, 600) << 0;
}

void ResourceModuleTest::choosesTheModuleByScreenSize()
{
    QFETCH(QSize, screen);
    QFETCH(int, variant);
    const auto choice = ChooseResourceModule(screen);
    if (variant == 0) {
        QVERIFY(!choice);
        return;
    }
    QVERIFY(choice);
    QCOMPARE(choice->variant, variant);
    // The chosen file name is derived from the variant, so 11 maps to Res11.rcc.
    QCOMPARE(choice->fileName, QStringLiteral("Res%1.rcc").arg(variant));
}

void ResourceModuleTest::everyModuleHoldsWhatTheProgramNeeds()
{
    const RequiredResources& required = ProgramResources();
    for (int variant : kVariants) {
        const auto module = LoadOrFail(ModulePath(variant));
        QVERIFY2(module, qPrintable(ModulePath(variant)));
        // For each required template, the id must round-trip, the dialog must build at 96 DPI with
        // the default control factory ({}), and every listed control id must be found.
        for (const auto& [id, controls] : required.templates) {
            const auto dialogTemplate = module->Template(id);
            QVERIFY(dialogTemplate);
            QCOMPARE(dialogTemplate->id, id);
            // every control is made, and each named one is found by its id
            QWidget dialog;
            QString error;
            QVERIFY2(CreateDialogFromTemplate(&dialog, *dialogTemplate, 96, {}, &error), qPrintable(error));
            for (int control : controls)
                QVERIFY2(DialogItem(&dialog, control), qPrintable(QStringLiteral("%1/%2").arg(id).arg(control)));
        }
        for (int id : required.bitmaps)
            QVERIFY(!module->Bitmap(id).isNull());
        // The icon must carry both the 16 and the 32 pixel sizes, not just one of them.
        QVERIFY(!module->Icon(115).isNull());
        QVERIFY(module->Icon(115).availableSizes().contains(QSize(16, 16)));
        QVERIFY(module->Icon(115).availableSizes().contains(QSize(32, 32)));
        const auto menu = module->Menu(155);
        QVERIFY(menu);
        QCOMPARE(menu->id, 155);
        QVERIFY(!menu->popups.empty());
        QList<int> commands;
        QStringList texts;
        for (const auto& item : menu->popups.front().items) {
            commands << item.id;
            texts << item.text;
        }
        // The first popup must hold exactly these four command ids in this order. Only the first
        // three texts are checked.
        QCOMPARE(commands, (QList<int>{32772, 32773, 32774, 40001}));
        QCOMPARE(texts.mid(0, 3), (QStringList{"Run", "Remove", "Abort"}));
        // the texts of the small dialogs, in both languages
        for (int id : {214, 234, 249, 250, 251, 252, 255, 256, 265, 266, 267, 268}) {
            const auto english = module->String(id, StringLanguage::English);
            const auto chinese = module->String(id, StringLanguage::Chinese);
            QVERIFY2(english && !english->isEmpty(), qPrintable(QString::number(id)));
            // The Chinese text must exist and differ from the English one, so English copied in
            // place of a translation fails.
            QVERIFY2(chinese && *chinese != *english, qPrintable(QString::number(id)));
        }
    }
}

// Qt's own .ui compiler reads the same files: the same controls, classes, names,
// ids and geometry in the same order.
void ResourceModuleTest::templatesAreDesignerFilesThatQtReadsAlike()
{
    // These patterns scan uic's generated C++. created matches only widgets whose parent is the
    // template widget; placed captures each setGeometry rect; named captures the controlId
    // property, including negative ids such as -1.
    const QRegularExpression created(QStringLiteral(R"((\w+) = new (\w+)\(template\d+\);)"));
    const QRegularExpression placed(QStringLiteral(R"((\w+)->setGeometry\(QRect\((\d+), (\d+), (\d+), (\d+)\)\);)"));
    const QRegularExpression named(QStringLiteral(R"((\w+)->setProperty\("controlId", QVariant\((-?\d+)\)\);)"));
    for (int variant : kVariants) {
        const auto module = LoadOrFail(ModulePath(variant));
        QVERIFY(module);
        for (const auto& entry : ProgramResources().templates) {
            const int id = entry.first;
            const auto ours = module->Template(id);
            QVERIFY(ours);
            // Each template is written to its own temporary folder as raw TemplateSource bytes.
            // uic then gets 30 seconds to finish and must exit with 0.
            QTemporaryDir scratch;
            const QString uiPath = scratch.filePath(QStringLiteral("%1.ui").arg(id));
            QFile ui(uiPath);
            QVERIFY(ui.open(QIODevice::WriteOnly));
            ui.write(module->TemplateSource(id));
            ui.close();
            QProcess uic;
            uic.start(QStringLiteral(ZELPRO_UIC), {uiPath});
            QVERIFY(uic.waitForFinished(30000));
            QCOMPARE(uic.exitCode(), 0);
            const QString code = QString::fromUtf8(uic.readAllStandardOutput());
            // uic emits the dialog size as a resize call and the title through translate with the
            // context Template<id>, so both must match the parsed template.
            QVERIFY(code.contains(QStringLiteral("->resize(%1, %2);").arg(ours->rect.width()).arg(ours->rect.height())));
            QVERIFY(code.contains(QStringLiteral("setWindowTitle(QCoreApplication::translate(\"Template%1\", \"%2\"")
                                      .arg(id).arg(ours->title)));

            // Creation order lives in a vector, while rects and ids are keyed by widget name,
            // because each pattern matches separate statements.
            std::vector<std::pair<QString, QString>> controls; // name, class, in creation order
            for (auto match = created.globalMatch(code); match.hasNext();) {
                const auto m = match.next();
                controls.emplace_back(m.captured(1), m.captured(2));
            }
            std::map<QString, QRect> rects;
            for (auto match = placed.globalMatch(code); match.hasNext();) {
                const auto m = match.next();
                rects[m.captured(1)] = QRect(m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt(), m.captured(5).toInt());
            }
            std::map<QString, int> ids;
            for (auto match = named.globalMatch(code); match.hasNext();) {
                const auto m = match.next();
                ids[m.captured(1)] = m.captured(2).toInt();
            }
            // Equal counts, then an index-by-index match: the i-th widget uic creates must be the
            // i-th template item by name and class, with the same rect and id.
            QCOMPARE(controls.size(), ours->items.size());
            for (size_t i = 0; i < ours->items.size(); ++i) {
                const TemplateItem& item = ours->items[i];
                QCOMPARE(controls[i].first, item.name);
                QCOMPARE(controls[i].second, item.className);
                QCOMPARE(rects[item.name], item.rect);
                QCOMPARE(ids[item.name], item.id);
            }
        }
    }
}

void ResourceModuleTest::layoutsDifferOnlyInSize()
{
    std::vector<std::unique_ptr<ResourceModule>> modules;
    for (int variant : kVariants) {
        modules.push_back(LoadOrFail(ModulePath(variant)));
        QVERIFY(modules.back());
    }
    for (const auto& entry : ProgramResources().templates) {
        const int id = entry.first;
        const auto first = modules.front()->Template(id);
        QVERIFY(first);
        // previous holds the preceding variant's dialog size, so each module is compared with its
        // neighbour rather than only with the first.
        QSize previous = first->rect.size();
        for (size_t m = 1; m < modules.size(); ++m) {
            const auto other = modules[m]->Template(id);
            QVERIFY(other);
            QCOMPARE(other->title, first->title);
            QCOMPARE(other->font.face, first->font.face);
            QCOMPARE(other->font.pointSize, first->font.pointSize);
            QCOMPARE(other->items.size(), first->items.size());
            for (size_t i = 0; i < first->items.size(); ++i) {
                QCOMPARE(other->items[i].id, first->items[i].id);
                QCOMPARE(other->items[i].className, first->items[i].className);
                QCOMPARE(other->items[i].name, first->items[i].name);
                // Everything but geometry must be identical. Control widths may only stay the same
                // or grow.
                QVERIFY(other->items[i].properties == first->items[i].properties);
                QVERIFY(other->items[i].rect.width() >= first->items[i].rect.width());
            }
            // a bigger screen's module is never smaller
            QVERIFY(other->rect.width() >= previous.width() && other->rect.height() >= previous.height());
            previous = other->rect.size();
        }
    }
    // the main window grows with the screen
    QVERIFY(modules.back()->Template(101)->rect.width() > modules.front()->Template(101)->rect.width());
    QVERIFY(modules.back()->Template(101)->rect.height() > modules.front()->Template(101)->rect.height());
}

void ResourceModuleTest::dialogsPutTheirOwnControlsInTheTemplatesPlace()
{
    const auto module = LoadOrFail(ModulePath(8));
    QVERIFY(module);
    const auto dialogTemplate = module->Template(126);
    QVERIFY(dialogTemplate);
    QWidget reference, dialog;
    // The reference is built with the default factory so that positions and order can be compared.
    QVERIFY(CreateDialogFromTemplate(&reference, *dialogTemplate, 96));
    QLabel* own = nullptr;
    QString error;
    // the OK button (a default push button in the template) made as a label
    const bool made = CreateDialogFromTemplate(&dialog, *dialogTemplate, 96,
        [&](const TemplateItem& item, QWidget* parent) -> QWidget* {
            // The factory returns its own widget for item 1 and nullptr otherwise. The remaining
            // controls still appear, as the order comparison below requires.
            return item.id == 1 ? (own = new QLabel(parent)) : nullptr;
        }, &error);
    QVERIFY2(made, qPrintable(error));
    // Finding the label by id 1 shows the creation set the control id on a factory-made widget.
    // The text and geometry checks show the template's values were applied to it as well.
    QCOMPARE(DialogItem(&dialog, 1), static_cast<QWidget*>(own));
    QCOMPARE(own->text(), QStringLiteral("OK"));
    QCOMPARE(own->geometry(), DialogItem(&reference, 1)->geometry());
    // Lists the direct children's control ids in creation order. Equal lists show the replacement
    // took item 1's slot instead of being appended at the end.
    const auto order = [](const QWidget& parent) {
        QList<int> ids;
        for (QWidget* child : parent.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            ids << ControlId(child);
        return ids;
    };
    QCOMPARE(order(dialog), order(reference));
    // a class the standard set lacks is refused with its reason
    DialogTemplate unknown = *dialogTemplate;
    // Only the first item's class changes in this copy; creation must then fail and name the class
    // in its error.
    unknown.items[0].className = QStringLiteral("QDial");
    QWidget other;
    error.clear();
    QVERIFY(!CreateDialogFromTemplate(&other, unknown, 96, {}, &error));
    QVERIFY2(error.contains(QStringLiteral("unknown class QDial")), qPrintable(error));
}

void ResourceModuleTest::unreadableTemplatesAreRefused_data()
{
    QTest::addColumn<QByteArray>("ui");
    // head is a minimal dialog with geometry and template id 7, left open. Most rows append one
    // broken part to it, and control is a valid control geometry they reuse.
    const QByteArray head = R"(<ui version="4.0"><widget class="QDialog" name="d">
        <property name="geometry"><rect><x>0</x><y>0</y><width>10</width><height>10</height></rect></property>
        <property name="templateId" stdset="0"><number>7</number></property>)";
    const QByteArray control = R"(<property name="geometry"><rect><x>0</x><y>0</y><width>1</width><height>1</height></rect></property>)";
    // Each row is wrong in one way only: no bytes, a foreign root, unclosed tags, no dialog, no
    // template id, a control without id, an incomplete rect, a non-numeric number, an unsupported
    // value kind, a control inside a control, or a second dialog.
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not a .ui file") << QByteArray("<html/>");
    QTest::newRow("cut short") << QByteArray(head + "<widget class=\"QLabel\" name=\"a\">");
    QTest::newRow("no dialog") << QByteArray("<ui version=\"4.0\"></ui>");
    QTest::newRow("no template id") << QByteArray(R"(<ui><widget class="QDialog" name="d"><property name="geometry"><rect><x>0</x><y>0</y><width>1</width><height>1</height></rect></property></widget></ui>)");
    QTest::newRow("control without id") << QByteArray(head + "<widget class=\"QLabel\" name=\"a\">" + control + "</widget></widget></ui>");
    QTest::newRow("rect without height") << QByteArray(head + R"(<widget class="QLabel" name="a"><property name="controlId" stdset="0"><number>5</number></property><property name="geometry"><rect><x>0</x><y>0</y><width>1</width></rect></property></widget></widget></ui>)");
    QTest::newRow("number that is not one") << QByteArray(head + R"(<widget class="QLabel" name="a"><property name="controlId" stdset="0"><number>five</number></property>)" + control + "</widget></widget></ui>");
    QTest::newRow("unknown value kind") << QByteArray(head + R"(<widget class="QLabel" name="a"><property name="controlId" stdset="0"><number>5</number></property>)" + control + R"(<property name="pixmap"><pixmap>x.png</pixmap></property></widget></widget></ui>)");
    QTest::newRow("nested control") << QByteArray(head + R"(<widget class="QGroupBox" name="a"><widget class="QLabel" name="b"/></widget></widget></ui>)");
    QTest::newRow("two dialogs") << QByteArray(head + R"(</widget><widget class="QDialog" name="e"/></ui>)");
}

void ResourceModuleTest::unreadableTemplatesAreRefused()
{
    QFETCH(QByteArray, ui);
    QString error;
    // Every row must be refused with a non-empty reason.
    QVERIFY(!ParseDialogTemplate(ui, &error));
    QVERIFY(!error.isEmpty());
}

void ResourceModuleTest::chooserImagesAreMagentaTransparent()
{
    const auto module = LoadOrFail(ModulePath(8));
    QVERIFY(module);
    for (int id : {124, 125}) {
        // Converting to RGB32 makes pixel() return comparable values whatever format the bitmap
        // was stored in.
        const QImage image = module->Bitmap(id).convertToFormat(QImage::Format_RGB32);
        QCOMPARE(image.size(), QSize(64, 64));
        // the corners are the transparent colour, the middle is picture
        for (QPoint corner : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63)})
            QVERIFY(IsMagenta(image.pixel(corner)));
        QVERIFY(!IsMagenta(image.pixel(32, 32)));
        // no blended fringe: a pixel is exactly magenta or plainly another colour,
        // so a masked image list cuts the picture out cleanly
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const QRgb p = image.pixel(x, y);
                // A 4 pixel band around the edge must be entirely magenta. For example, x = 3 is
                // frame and x = 4 is not.
                const bool frame = x < 4 || y < 4 || x >= 60 || y >= 60; // the picture stays off the edge
                QVERIFY(IsMagenta(p) || !frame);
                if (IsMagenta(p))
                    continue;
                // Sum of channel distances from (255,0,255). White gives 0 + 255 + 0 = 255 and
                // passes; (240,20,240) gives 15 + 20 + 15 = 50 and fails as a blended fringe.
                const int distance = std::abs(qRed(p) - 255) + qGreen(p) + std::abs(qBlue(p) - 255);
                QVERIFY2(distance > 120, qPrintable(QStringLiteral("bitmap %1 pixel %2,%3").arg(id).arg(x).arg(y)));
            }
        // the mask Qt builds from the colour keeps the picture and drops the rest
        const QImage mask = image.createMaskFromColor(qRgb(255, 0, 255), Qt::MaskOutColor);
        QCOMPARE(mask.pixelIndex(0, 0), 0);
        QCOMPARE(mask.pixelIndex(32, 32), 1);
    }
}

void ResourceModuleTest::skinsFitTheirMasks()
{
    const auto module = LoadOrFail(ModulePath(8));
    QVERIFY(module);
    // mask -> the skins drawn through it (a skinned button takes its mask's size)
    const std::map<int, std::vector<int>> masks = {{146, {147, 153}}, {148, {149}}, {117, {116}}, {108, {107, 118}}};
    for (const auto& [mask, skins] : masks) {
        const QImage shape = module->Bitmap(mask).convertToFormat(QImage::Format_RGB32);
        int inside = 0;
        for (int y = 0; y < shape.height(); ++y)
            for (int x = 0; x < shape.width(); ++x) {
                const QRgb p = shape.pixel(x, y) & 0xFFFFFF;
                // A mask may hold only pure black or pure white. Black pixels count as inside.
                QVERIFY(p == 0 || p == 0xFFFFFF);
                inside += p == 0;
            }
        // More than half must be inside. A 10 x 10 mask, for example, needs at least 51 black
        // pixels, since 100 / 2 = 50 and the test is strict.
        QVERIFY(inside > shape.width() * shape.height() / 2);
        QCOMPARE(shape.pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu); // rounded corner: outside
        for (int skin : skins)
            QCOMPARE(module->Bitmap(skin).size(), shape.size());
    }
}

void ResourceModuleTest::stringLookupTakesTheModuleFirst()
{
    // A fixture module whose string table overrides some of the program's ids and lacks others.
    const auto module = LoadOrFail(DamagedPath("override-strings"));
    QVERIFY(module);
    // the module's text wins over the program's
    QCOMPARE(LookupString(module.get(), 174, StringLanguage::English), QStringLiteral("Own layout"));
    QCOMPARE(LookupString(module.get(), 174, StringLanguage::Chinese), QStringLiteral("自有布局"));
    // the module's English text stands in for a Chinese one it lacks
    QCOMPARE(LookupString(module.get(), 249, StringLanguage::Chinese), QStringLiteral("Password, please:"));
    // the program's own table answers what the module lacks
    QCOMPARE(LookupString(module.get(), 180, StringLanguage::English), QStringLiteral("Expert Setting"));
    QCOMPARE(LookupString(module.get(), 180, StringLanguage::Chinese), QStringLiteral("专家设置"));
    // neither holds it
    QCOMPARE(LookupString(module.get(), 250, StringLanguage::English), QString());
    // With no module at all, 199 is absent from the program table, so the result is empty.
    QCOMPARE(LookupString(nullptr, 199, StringLanguage::English), QString());

    // A real module is checked too, so the override behaviour is not only a property of the
    // fixture.
    const auto real = LoadOrFail(ModulePath(11));
    QVERIFY(real);
    QCOMPARE(LookupString(real.get(), 174, StringLanguage::English), QStringLiteral("Custom"));
    QCOMPARE(LookupString(real.get(), 266, StringLanguage::English), QStringLiteral("The password is incorrect."));
    QCOMPARE(LookupString(real.get(), 266, StringLanguage::Chinese), QStringLiteral("密码错误。"));
}

void ResourceModuleTest::programStringsKeepTheirTextsInBothLanguages_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::newRow("130") << 130 << QStringLiteral("          Setting") << QStringLiteral("          设置");
    QTest::newRow("131") << 131 << QStringLiteral("          Testing") << QStringLiteral("          测试");
    QTest::newRow("132") << 132 << QStringLiteral("Load Image ...") << QStringLiteral("加载映像 ...");
    QTest::newRow("158") << 158 << QStringLiteral("Trun off Clock") << QStringLiteral("关闭时钟");
    QTest::newRow("179") << 179 << QStringLiteral("USB Power Saving Status(U3/L2)") << QStringLiteral("USB 省电状态(U3/L2)");
    QTest::newRow("183") << 183 << QStringLiteral("(hex)") << QStringLiteral("(十六进制)");
    QTest::newRow("189") << 189 << QStringLiteral("About Tavrimex") << QStringLiteral("关于 Tavrimex");
    QTest::newRow("201") << 201 << QStringLiteral("Support Chip VX-Linker series, FW version 1.0.0")
                         << QStringLiteral("支持芯片 VX-Linker 系列，固件版本 1.0.0");
    QTest::newRow("210") << 210 << QStringLiteral("2 LEDs combined fade in/fade out mode")
                         << QStringLiteral("2 个 LED 组合渐亮/渐暗模式");
}

void ResourceModuleTest::programStringsKeepTheirTextsInBothLanguages()
{
    QFETCH(int, id);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    // ProgramString gives an optional that must hold the row's text in each language. LookupString
    // with no module must then return the same English text.
    QCOMPARE(ProgramString(id, StringLanguage::English), std::optional<QString>(english));
    QCOMPARE(ProgramString(id, StringLanguage::Chinese), std::optional<QString>(chinese));
    QCOMPARE(LookupString(nullptr, id, StringLanguage::English), english);
    // the product title and its versioned form agree
    QCOMPARE(*ProgramString(190, StringLanguage::English), *ProgramString(188, StringLanguage::English) + ", version 1.0");
    // ids that live in the modules only, and ids outside the program's range
    for (int absent : {199, 211, 212, 214, 129})
        QVERIFY(!ProgramString(absent, StringLanguage::English));
}

void ResourceModuleTest::damagedModulesAreRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    // Points at the member folder rather than a local one, because locals here vanish before the
    // rows run.
    QTemporaryDir* scratch = &scratch_; // the rows' files live until the test ends
    const QString garbage = scratch->filePath(QStringLiteral("garbage.rcc"));
    QFile out(garbage);
    QVERIFY(out.open(QIODevice::WriteOnly));
    // 4096 copies of one byte cannot start with a resource header, so this row expects the
    // header-specific reason.
    out.write(QByteArray(4096, '\x5a'));
    out.close();
    const QByteArray real = ReadAll(ModulePath(8));
    QVERIFY(!real.isEmpty());
    const QString truncated = scratch->filePath(QStringLiteral("truncated.rcc"));
    QFile cut(truncated);
    QVERIFY(cut.open(QIODevice::WriteOnly));
    // Half of a real module keeps the header but cuts the body, so only the general "damaged" word
    // is expected.
    cut.write(real.left(real.size() / 2));
    cut.close();

    // Nothing is ever written to this path, so the file is missing.
    QTest::newRow("missing") << scratch->filePath(QStringLiteral("Res9.rcc")) << "the file is missing";
    QTest::newRow("not a resource file") << garbage << "damaged (no resource file header)";
    QTest::newRow("truncated") << truncated << "damaged";
    QTest::newRow("template 123 missing") << DamagedPath("lacking-template-123") << "lacks dialog template 123";
    QTest::newRow("control 1004 missing") << DamagedPath("lacking-control-1004") << "dialog template 126 lacks control 1004";
    QTest::newRow("bitmap 124 48x48") << DamagedPath("small-bitmap-124") << "bitmap 124 is not 64 x 64 pixels";
    QTest::newRow("menu 155 missing") << DamagedPath("lacking-menu-155") << "lacks menu 155";
}

void ResourceModuleTest::damagedModulesAreRefused()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    QString error;
    QVERIFY(!ResourceModule::Load(path, &error));
    // The row's reason need only appear inside the error, so longer messages with paths still
    // match.
    QVERIFY2(error.contains(reason), qPrintable(error));
}

// Every byte of the file's tree and names flipped in turn: the load either refuses
// or yields a module; it never reads outside the file (run it under ASan).
void ResourceModuleTest::damagedBytesNeverCrashTheLoad()
{
    const QByteArray real = ReadAll(ModulePath(8));
    // The untouched file must pass the check first, so any refusal below comes from the single
    // flipped byte.
    QVERIFY(CheckCompiledResource(real));
    // Reads four bytes big-endian at the given offset. For example, bytes 00 00 01 2C give 300.
    const auto u32 = [&](int at) {
        return (uint32_t(uint8_t(real[at])) << 24) | (uint32_t(uint8_t(real[at + 1])) << 16) |
               (uint32_t(uint8_t(real[at + 2])) << 8) | uint8_t(real[at + 3]);
    };
    // The two header fields are used as file offsets, and the loop below starts at whichever is
    // lower.
    const int tree = int(u32(8)), names = int(u32(16));
    QTemporaryDir scratch;
    const QString path = scratch.filePath(QStringLiteral("flipped.rcc"));
    int refused = 0;
    // Covers every byte from the lower offset to the end of the file, except that when the names
    // precede the tree, only the first 64 bytes of the names are flipped.
    for (int at = std::min(tree, names); at < real.size(); at += 1) {
        if (at >= names + 64 && at < tree)
            continue; // the rest of the names: their characters only
        // Each pass copies the original, so exactly one byte differs from the real module.
        QByteArray damaged = real;
        // The same XOR mask is applied at every position. It changes the byte, and XOR-ing again
        // would restore it.
        damaged[at] = char(damaged[at] ^ 0xA5);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(damaged);
        file.close();
        QString error;
        // Only success or refusal is counted. A module that does load is released at once, since
        // the returned pointer is a temporary.
        refused += ResourceModule::Load(path, &error) ? 0 : 1;
    }
    // At least one flip must be refused; the load must also never crash.
    QVERIFY(refused > 0);
}

QTEST_MAIN(ResourceModuleTest)
#include "resource_module_test.moc"
