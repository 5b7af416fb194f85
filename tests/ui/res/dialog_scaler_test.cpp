// DialogScaler: the font at its 96-DPI pixel height, the dialog and its controls
// laid out again by control id, and the previous font given back on detach. Runs
// on a 96-DPI and on a 120-DPI offscreen screen.

#include "ui/app/dialog_scaler.h"
#include "ui/app/resource_module.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <QtTest>

#include <memory>

using namespace zelpro;

namespace {

std::unique_ptr<ResourceModule> LoadModule()
{
    QString error;
    auto module = ResourceModule::Load(QStringLiteral(ZELPRO_MODULE_DIR "/Res8.rcc"), &error);
    if (!module)
        qWarning("%s", qPrintable(error));
    return module;
}

// A template with a font of the given point size ("" for none), two unnamed group
// boxes (id -1) and two addressed controls.
QByteArray TemplateText(const QString& fontElement)
{
    return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>T</class>
 <widget class="QDialog" name="t">
  <property name="geometry"><rect><x>0</x><y>0</y><width>200</width><height>100</height></rect></property>
  <property name="templateId" stdset="0"><number>900</number></property>
  %1
  <widget class="QGroupBox" name="item0">
   <property name="geometry"><rect><x>4</x><y>4</y><width>90</width><height>40</height></rect></property>
   <property name="controlId" stdset="0"><number>-1</number></property>
  </widget>
  <widget class="QLabel" name="control3083">
   <property name="geometry"><rect><x>7</x><y>14</y><width>60</width><height>8</height></rect></property>
   <property name="controlId" stdset="0"><number>3083</number></property>
   <property name="text"><string>Caption</string></property>
  </widget>
  <widget class="QGroupBox" name="item2">
   <property name="geometry"><rect><x>100</x><y>4</y><width>90</width><height>40</height></rect></property>
   <property name="controlId" stdset="0"><number>-1</number></property>
  </widget>
  <widget class="QPushButton" name="control1">
   <property name="geometry"><rect><x>140</x><y>80</y><width>50</width><height>14</height></rect></property>
   <property name="controlId" stdset="0"><number>1</number></property>
  </widget>
 </widget>
</ui>)")
        .arg(fontElement)
        .toUtf8();
}

QByteArray TemplateWithPoints(int points)
{
    return TemplateText(QStringLiteral("<property name=\"font\"><font><family>DejaVu Sans</family><pointsize>%1</pointsize>"
                                       "<weight>400</weight></font></property>")
                            .arg(points));
}

std::map<QString, QRect> Geometries(const QWidget& dialog)
{
    std::map<QString, QRect> result;
    for (QWidget* child : dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        result[child->objectName()] = child->geometry();
    return result;
}

} // namespace

class DialogScalerTest : public QObject {
    Q_OBJECT
private slots:
    void fontHeightsAtADpi_data();
    void fontHeightsAtADpi();
    void dialogUnitsBecomePixels();
    void aTemplateWithoutFontUsesEightPointTahoma();
    void attachLaysTheDialogOutAsAt96Dpi();
    void controlsAreFoundByIdInAnyOrder();
    void detachGivesThePreviousFontBack();
    void aTemplateTheModuleLacksLeavesTheDialogAlone();
};

void DialogScalerTest::fontHeightsAtADpi_data()
{
    QTest::addColumn<int>("points");
    QTest::addColumn<double>("dpi");
    QTest::addColumn<int>("pixels");
    QTest::newRow("9 pt at 96") << 9 << 96.0 << 12;   // (int)12.5
    QTest::newRow("8 pt at 96") << 8 << 96.0 << 11;   // (int)11.1667
    QTest::newRow("11 pt at 96") << 11 << 96.0 << 15; // (int)15.1667
    QTest::newRow("9 pt at 120") << 9 << 120.0 << 15;
    QTest::newRow("-9 pt counts by magnitude") << -9 << 96.0 << 12;
    QTest::newRow("0xFFF7 is -9 as a word") << 0xFFF7 << 96.0 << 12;
}

void DialogScalerTest::fontHeightsAtADpi()
{
    QFETCH(int, points);
    QFETCH(double, dpi);
    QFETCH(int, pixels);
    QCOMPARE(FontPixelHeight(points, dpi), pixels);

    // the scaler gives the dialog and its controls that pixel size
    const auto parsed = ParseDialogTemplate(TemplateWithPoints(points));
    QVERIFY(parsed);
    QWidget dialog;
    QVERIFY(CreateDialogFromTemplate(&dialog, *parsed));
    DialogScaler scaler;
    scaler.Attach(&dialog, *parsed, dpi);
    QCOMPARE(dialog.font().pixelSize(), pixels);
    QCOMPARE(DialogItem(&dialog, 3083)->font().pixelSize(), pixels);
    QCOMPARE(scaler.ScaledFont()->pixelSize(), pixels);
}

void DialogScalerTest::dialogUnitsBecomePixels()
{
    // 312 pixels for the 52 letters: x unit (312 / 26 + 1) / 2 = 6
    const DialogBaseUnits units = BaseUnitsFromMetrics(312, 16);
    QCOMPARE(units, (DialogBaseUnits{6, 16}));
    // x = 7 dialog units -> (int)(7 * 6 * 0.25 + 0.5) = 11; y = 5 -> (int)(5 * 16 * 0.125 + 0.5) = 10
    QCOMPARE(DialogUnitsToPixels(QRect(7, 5, 50, 14), units), QRect(11, 10, 75, 28));
    QCOMPARE(BaseUnitsFromMetrics(337, 14), (DialogBaseUnits{6, 14})); // 337 / 26 = 12 -> 6
    QCOMPARE(BaseUnitsFromMetrics(364, 14), (DialogBaseUnits{7, 14})); // 14 -> 7
}

void DialogScalerTest::aTemplateWithoutFontUsesEightPointTahoma()
{
    const auto parsed = ParseDialogTemplate(TemplateText(QString()));
    QVERIFY(parsed);
    QCOMPARE(parsed->font.pointSize, 8);
    QCOMPARE(parsed->font.weight, 400);
    QCOMPARE(parsed->font.face, QStringLiteral("Tahoma"));
    QVERIFY(!parsed->font.italic);
    const QFont font = TemplateFontAt(parsed->font, 96);
    QCOMPARE(font.pixelSize(), 11);
    QCOMPARE(font.family(), QStringLiteral("Tahoma"));
    QCOMPARE(font.weight(), QFont::Normal);
}

// The dialog made on this screen (96 or 120 DPI), once attached at 96 DPI, has the
// geometry of the dialog made at 96 DPI, control by control, and keeps its place.
void DialogScalerTest::attachLaysTheDialogOutAsAt96Dpi()
{
    const auto module = LoadModule();
    QVERIFY(module);
    for (int id : {100, 101, 123, 126, 132}) {
        const auto dialogTemplate = module->Template(id);
        QVERIFY(dialogTemplate);
        QWidget at96, onScreen;
        QVERIFY(CreateDialogFromTemplate(&at96, *dialogTemplate, 96));
        QVERIFY(CreateDialogFromTemplate(&onScreen, *dialogTemplate)); // the screen's DPI
        QCOMPARE(onScreen.font().pixelSize(), FontPixelHeight(dialogTemplate->font.pointSize, onScreen.logicalDpiY()));
        if (onScreen.logicalDpiY() != 96) // the scaler has work to do
            QVERIFY(onScreen.size() != at96.size());
        onScreen.move(40, 30);
        const QPoint place = onScreen.pos();

        DialogScaler scaler;
        scaler.Attach(&onScreen, id, 96.0, *module);
        QVERIFY(scaler.IsAttached());
        QCOMPARE(onScreen.pos(), place);
        QCOMPARE(onScreen.size(), at96.size());
        QCOMPARE(onScreen.font().pixelSize(), 12);
        QVERIFY(Geometries(onScreen) == Geometries(at96));
        for (QWidget* child : onScreen.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            QCOMPARE(child->font().pixelSize(), 12);
    }
}

// Controls that a dialog made again in another order, or lacks, do not stop the
// re-layout of the others; unnamed controls (-1) keep their template order.
void DialogScalerTest::controlsAreFoundByIdInAnyOrder()
{
    const auto parsed = ParseDialogTemplate(TemplateWithPoints(9));
    QVERIFY(parsed);
    QWidget reference;
    QVERIFY(CreateDialogFromTemplate(&reference, *parsed, 96));

    QWidget dialog;
    QVERIFY(CreateDialogFromTemplate(&dialog, *parsed, 144));
    delete DialogItem(&dialog, 3083); // the dialog put its own control in its place, last
    auto* replacement = new QLabel(&dialog);
    replacement->setProperty("controlId", 3083);
    replacement->setObjectName(QStringLiteral("control3083"));
    delete DialogItem(&dialog, 1); // and has no OK button at all

    DialogScaler scaler;
    scaler.Attach(&dialog, *parsed, 96.0);
    QCOMPARE(replacement->geometry(), DialogItem(&reference, 3083)->geometry());
    QCOMPARE(dialog.findChild<QWidget*>(QStringLiteral("item0"))->geometry(),
             reference.findChild<QWidget*>(QStringLiteral("item0"))->geometry());
    QCOMPARE(dialog.findChild<QWidget*>(QStringLiteral("item2"))->geometry(),
             reference.findChild<QWidget*>(QStringLiteral("item2"))->geometry());
    QVERIFY(dialog.findChild<QWidget*>(QStringLiteral("item0"))->geometry() !=
            dialog.findChild<QWidget*>(QStringLiteral("item2"))->geometry());
}

void DialogScalerTest::detachGivesThePreviousFontBack()
{
    const auto parsed = ParseDialogTemplate(TemplateWithPoints(9));
    QVERIFY(parsed);
    QWidget dialog;
    QVERIFY(CreateDialogFromTemplate(&dialog, *parsed, 144));
    const QFont original = dialog.font();
    QCOMPARE(original.pixelSize(), 18);

    DialogScaler never;
    never.Detach(); // nothing attached: nothing changes
    QCOMPARE(dialog.font(), original);

    {
        DialogScaler scaler;
        scaler.Attach(&dialog, *parsed, 96.0);
        scaler.Attach(&dialog, *parsed, 120.0); // detaches first: the previous font stays the original
        QCOMPARE(dialog.font().pixelSize(), 15);
        scaler.Detach();
        QVERIFY(!scaler.IsAttached());
        QVERIFY(!scaler.ScaledFont());
        QCOMPARE(dialog.font(), original);
        QCOMPARE(DialogItem(&dialog, 3083)->font().pixelSize(), 18);

        scaler.Attach(&dialog, *parsed, 96.0);
        QCOMPARE(DialogItem(&dialog, 1)->font().pixelSize(), 12);
    } // the destructor detaches
    QCOMPARE(dialog.font(), original);
    QCOMPARE(DialogItem(&dialog, 1)->font().pixelSize(), 18);
}

void DialogScalerTest::aTemplateTheModuleLacksLeavesTheDialogAlone()
{
    const auto module = LoadModule();
    QVERIFY(module);
    QWidget dialog;
    dialog.resize(123, 45);
    const QFont before = dialog.font();
    DialogScaler scaler;
    scaler.Attach(&dialog, 4242, 96.0, *module);
    QVERIFY(!scaler.IsAttached());
    QCOMPARE(dialog.size(), QSize(123, 45));
    QCOMPARE(dialog.font(), before);
}

QTEST_MAIN(DialogScalerTest)
#include "dialog_scaler_test.moc"
