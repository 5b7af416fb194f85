/*
 * Checks CxSkinButton and CTransparentCheckBox by grabbing what they paint and sending them
 * synthetic mouse, key and enter/leave events. SkinnedPage builds a shown page holding one skinned
 * button. Each of its state bitmaps is a different solid colour, so a single pixel tells which
 * state is drawn. Its mask is a white border around a black rectangle, and the hit and region
 * checks compare against that rectangle. The text checks use the ink measures from pixel_checks.h
 * to find the drawn text and compare its colour and position. Each test builds its own widgets, so
 * no state carries from one test to the next.
 */
#include "ui/controls/skin_button.h"
#include "ui/controls/transparent_check_box.h"

#include "pixel_checks.h"

#include <QApplication>
#include <QButtonGroup>
#include <QEnterEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

using namespace zelpro;
using namespace zelpro::test;

namespace {

QPixmap Solid(QSize size, QColor colour)
{
    QPixmap pixmap(size);
    pixmap.fill(colour);
    return pixmap;
}

// 40 x 20, white outside, black for x 5..34 and y 3..16.
QPixmap Mask()
{
    // Starting all white makes the border outside the button; only the black rectangle filled next
    // is expected to become the button's region.
    QPixmap mask = Solid(QSize(40, 20), Qt::white);
    QPainter painter(&mask);
    painter.fillRect(QRect(5, 3, 30, 14), Qt::black);
    return mask;
}

// Each state bitmap gets its own colour, and all five differ, so Colour() returning one of them
// names exactly the state being drawn.
const QColor kNormal(0, 0, 200), kDown(200, 0, 0), kOver(0, 200, 0), kDisabled(120, 120, 120), kFocus(200, 200, 0);

// A skinned button of the given kind on a shown page, with one colour per state.
struct SkinnedPage {
    QWidget page;
    CxSkinButton* button;
    explicit SkinnedPage(CxSkinButton::Kind kind, bool withFocus = true)
    {
        page.resize(120, 60);
        // The page owns the button through parenting, so the raw pointer is valid for as long as
        // the page exists.
        button = new CxSkinButton(kind, &page);
        button->move(10, 10);
        const QSize size(40, 20);
        // The bitmaps match the mask's 40 x 20 size; a null focus pixmap lets a focused check box
        // still show its down or normal bitmap.
        button->SetSkin(Solid(size, kNormal), Solid(size, kDown), Solid(size, kOver), Solid(size, kDisabled),
                        withFocus ? Solid(size, kFocus) : QPixmap(), Mask());
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // Showing the page can give the button focus; clearing it keeps the first Colour() reading
        // at kNormal rather than kFocus.
        button->clearFocus();
    }
    // The point (8,5) lies inside the mask rectangle, so the colour read comes from the state
    // bitmap and not from outside the button's region.
    QColor Colour() const { return button->grab().toImage().pixelColor(8, 5); }
};

// The centre of the mask rectangle, so presses here always land on the button.
const QPoint kInside(20, 10);
const QPoint kOutside(2, 10); // inside the rectangle, white in the mask

} // namespace

class SkinButtonTest : public QObject {
    Q_OBJECT
private slots:
    void regionFromMaskRow();
    void maskGivesSizeShapeAndHitArea();
    void stateChoosesBitmap();
    void missingBitmapDrawsButtonFace();
    void pressedTextMovesOnePixel();
    void checkBoxAndRadioStates();
    void transparentCheckBoxGreysWhenDisabled();
    void transparentCheckBoxShowsPageBackground();
};

// The row white, black, black, white, black must give two rectangles, x 1..2 and x 4. Runs are
// therefore split at each white pixel, and a run ending at the last column is kept.
void SkinButtonTest::regionFromMaskRow()
{
    QImage row(5, 1, QImage::Format_RGB32);
    const QRgb white = qRgb(255, 255, 255), black = qRgb(0, 0, 0);
    const QRgb pixels[] = {white, black, black, white, black};
    for (int x = 0; x < 5; ++x)
        row.setPixel(x, 0, pixels[x]);
    QCOMPARE(CreateRegionFromBitmap(row), QRegion(QRect(1, 0, 2, 1)) + QRegion(QRect(4, 0, 1, 1)));

    // Only exact white is outside; an all-white mask gives nothing.
    row.fill(qRgb(254, 255, 255));
    QCOMPARE(CreateRegionFromBitmap(row), QRegion(QRect(0, 0, 5, 1)));
    row.fill(white);
    QVERIFY(CreateRegionFromBitmap(row).isEmpty());
}

void SkinButtonTest::maskGivesSizeShapeAndHitArea()
{
    // No resize is made, so the 40 x 20 size and the mask are expected to come from SetSkin.
    SkinnedPage shown(CxSkinButton::PushButton);
    CxSkinButton& button = *shown.button;
    QCOMPARE(button.size(), QSize(40, 20));
    QCOMPARE(button.mask(), QRegion(QRect(5, 3, 30, 14)));

    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    const struct {
        QPoint at;
        int clicks;
    } cases[] = {{kInside, 1}, {kOutside, 0}, {QPoint(5, 3), 1}, {QPoint(35, 10), 0}, {QPoint(20, 2), 0}};
    for (const auto& probe : cases) {
        clicks.clear();
        QTest::mouseClick(&button, Qt::LeftButton, {}, probe.at);
        QVERIFY2(clicks.size() == probe.clicks, qPrintable(QString("%1,%2").arg(probe.at.x()).arg(probe.at.y())));
    }
    // The page sees the mask too: outside it the page, not the button, is hit.
    QCOMPARE(shown.page.childAt(button.pos() + kInside), &button);
    QCOMPARE(shown.page.childAt(button.pos() + kOutside), nullptr);
}

void SkinButtonTest::stateChoosesBitmap()
{
    SkinnedPage shown(CxSkinButton::PushButton);
    CxSkinButton& button = *shown.button;
    QCOMPARE(shown.Colour(), kNormal);

    // The synthetic enter event sets hover without moving the real cursor. The leave event sent
    // after the release clears it, so the focus check reads kFocus and not kOver.
    QEnterEvent enter(kInside, kInside, button.mapToGlobal(kInside));
    QApplication::sendEvent(&button, &enter);
    QCOMPARE(shown.Colour(), kOver);

    QTest::mousePress(&button, Qt::LeftButton, {}, kInside);
    QCOMPARE(shown.Colour(), kDown);
    QTest::mouseRelease(&button, Qt::LeftButton, {}, kInside);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);

    // The window has to be active before setFocus takes effect, and focus can arrive later, which
    // is why QTRY_VERIFY polls.
    shown.page.activateWindow();
    button.setFocus();
    QTRY_VERIFY(button.hasFocus());
    QCOMPARE(shown.Colour(), kFocus);

    // Disabled has to win over focus, because the button still has focus here.
    button.setEnabled(false);
    QCOMPARE(shown.Colour(), kDisabled);

    // A push button never reports checked.
    button.setEnabled(true);
    button.SetCheck(1);
    QCOMPARE(button.GetCheck(), 0);
}

void SkinButtonTest::missingBitmapDrawsButtonFace()
{
    QWidget page;
    auto* button = new CxSkinButton(CxSkinButton::PushButton, &page);
    // All state bitmaps are null but the mask is given, so the face is expected to fall back to
    // the palette's Button colour inside the mask.
    button->SetSkin(QPixmap(), QPixmap(), QPixmap(), QPixmap(), QPixmap(), Mask());
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QCOMPARE(button->grab().toImage().pixelColor(8, 5), button->palette().color(QPalette::Button));

    // Without a mask the whole rectangle is the button and its size stays.
    auto* plain = new CxSkinButton(CxSkinButton::PushButton, &page);
    plain->resize(30, 12);
    plain->SetSkin(Solid(QSize(30, 12), kNormal), QPixmap(), QPixmap(), QPixmap(), QPixmap(), QPixmap());
    QCOMPARE(plain->size(), QSize(30, 12));
    QSignalSpy clicks(plain, &QAbstractButton::clicked);
    // (0,0) is a corner that a mask like Mask() would cut away; with no mask it still has to
    // click.
    QTest::mouseClick(plain, Qt::LeftButton, {}, QPoint(0, 0));
    QCOMPARE(clicks.size(), 1);
}

void SkinButtonTest::pressedTextMovesOnePixel()
{
    QWidget page;
    page.resize(120, 60);
    auto* button = new CxSkinButton(CxSkinButton::PushButton, &page);
    const QSize size(40, 20);
    // Every state shows the same white face, so the normal and pressed grabs differ only in their
    // text.
    const QPixmap face = Solid(size, Qt::white);
    button->SetSkin(face, face, face, face, QPixmap(), Mask());
    button->SetTextColour(QColor(255, 0, 0));
    button->setText("R&D");
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));

    const QRect area(5, 3, 30, 14);
    const QImage normal = button->grab().toImage();
    const QRect normalInk = InkBounds(normal, area, Qt::white);
    QVERIFY(!normalInk.isNull());
    // Antialiased glyph edges blend toward white, so the check takes the most inked pixel and
    // allows a channel distance of 40 from pure red.
    QVERIFY(ColourDistance(MostInked(normal, area, Qt::white), QColor(255, 0, 0)) <= 40);

    button->setDown(true);
    const QImage pressed = button->grab().toImage();
    // The ink box must shift by exactly (1,1), and the shifted pixels must match the normal ones.
    // So the text is moved, not drawn differently.
    QCOMPARE(InkBounds(pressed, area, Qt::white), normalInk.translated(1, 1));
    QCOMPARE(pressed.copy(normalInk.translated(1, 1)), normal.copy(normalInk));
}

void SkinButtonTest::checkBoxAndRadioStates()
{
    // With no focus bitmap, the box keeps showing kDown or kNormal after setFocus, so Colour()
    // still tracks the check state.
    SkinnedPage shown(CxSkinButton::CheckBox, false);
    CxSkinButton& box = *shown.button;
    QTest::mouseClick(&box, Qt::LeftButton, {}, kInside);
    QCOMPARE(box.GetCheck(), 1);
    QCOMPARE(shown.Colour(), kDown); // checked draws the down bitmap
    // kOutside lies outside the mask, so this click must not toggle the box.
    QTest::mouseClick(&box, Qt::LeftButton, {}, kOutside);
    QCOMPARE(box.GetCheck(), 1);
    box.setFocus();
    QTest::keyClick(&box, Qt::Key_Space);
    QCOMPARE(box.GetCheck(), 0);
    QCOMPARE(shown.Colour(), kNormal);

    // Radio buttons of one page uncheck each other; one in another group stays.
    QWidget page;
    auto* first = new CxSkinButton(CxSkinButton::RadioButton, &page);
    auto* second = new CxSkinButton(CxSkinButton::RadioButton, &page);
    auto* check = new CxSkinButton(CxSkinButton::CheckBox, &page);
    auto* other = new CxSkinButton(CxSkinButton::RadioButton, &page);
    auto* otherPartner = new CxSkinButton(CxSkinButton::RadioButton, &page);
    // other and otherPartner share a non-exclusive group. The checks below expect exclusivity to
    // apply inside that group rather than page-wide. So checking otherPartner unchecks other but
    // leaves second alone.
    QButtonGroup otherGroup;
    otherGroup.setExclusive(false);
    otherGroup.addButton(other);
    otherGroup.addButton(otherPartner);
    check->SetCheck(1);
    other->SetCheck(1);
    // Checking second right after first must uncheck first. The check box and the grouped radio
    // have to keep their checks.
    first->SetCheck(1);
    second->SetCheck(1);
    QCOMPARE(first->GetCheck(), 0);
    QCOMPARE(second->GetCheck(), 1);
    QCOMPARE(check->GetCheck(), 1);
    QCOMPARE(other->GetCheck(), 1);
    otherPartner->SetCheck(1);
    QCOMPARE(other->GetCheck(), 0);
    QCOMPARE(second->GetCheck(), 1);
    // Clicking a checked radio button keeps it checked.
    second->setFixedSize(20, 20);
    QTest::mouseClick(second, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(second->GetCheck(), 1);
}

void SkinButtonTest::transparentCheckBoxGreysWhenDisabled()
{
    // The loop runs once for a check box (false) and once for a radio button (true).
    for (const bool radio : {false, true}) {
        QWidget page;
        page.setAutoFillBackground(true);
        QPalette colours = page.palette();
        colours.setColor(QPalette::Window, Qt::white);
        page.setPalette(colours);
        page.resize(200, 40);
        auto* box = new CTransparentCheckBox(radio, &page);
        box->setText("Update FW");
        box->setGeometry(5, 5, 150, 20);
        box->setChecked(true);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        // Page coordinates: the indicator is taken as the box's left 15 pixels and the text as
        // starting at page x 25.
        const QRect boxArea(5, 5, 15, 20), textArea(25, 5, 130, 20);
        const QImage enabled = page.grab().toImage();
        box->setEnabled(false);
        const QImage disabled = page.grab().toImage();

        // Lightness of the darkest text pixel. Enabled text must be near black (under 60), and
        // disabled text at least 60 lighter, yet still drawn.
        const int enabledInk = MostInked(enabled, textArea, Qt::white).lightness();
        const int disabledInk = MostInked(disabled, textArea, Qt::white).lightness();
        QVERIFY2(enabledInk < 60, qPrintable(QString::number(enabledInk)));
        QVERIFY2(disabledInk > enabledInk + 60, qPrintable(QString::number(disabledInk)));
        QVERIFY(InkCount(disabled, textArea, Qt::white) > 0);
        QVERIFY(enabled.copy(boxArea) != disabled.copy(boxArea));
    }
}

void SkinButtonTest::transparentCheckBoxShowsPageBackground()
{
    QWidget page;
    page.setAutoFillBackground(true);
    QPalette colours = page.palette();
    colours.setColor(QPalette::Window, QColor(229, 229, 229));
    page.setPalette(colours);
    page.resize(200, 40);
    auto* box = new CTransparentCheckBox(false, &page);
    box->setText("R&W");
    box->setGeometry(5, 5, 150, 20);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    const QImage image = page.grab().toImage();
    // (145,15) is right of the short text and (22,6) is in the gap beside the indicator. Both must
    // show the page colour, so the box paints no background of its own.
    QCOMPARE(image.pixelColor(5 + 140, 5 + 10), QColor(229, 229, 229));
    QCOMPARE(image.pixelColor(5 + 17, 5 + 1), QColor(229, 229, 229));

    // The text starts 20 pixels in, "&" drawn as it is.
    const QRect text = InkBounds(image, QRect(5 + 16, 5, 130, 20), QColor(229, 229, 229));
    // A left edge 20 to 22 pixels into the box leaves room for the glyphs' side bearing.
    QVERIFY(text.left() >= 5 + 20 && text.left() <= 5 + 22);
    QVERIFY(text.width() > box->fontMetrics().horizontalAdvance("RW"));
}

// QTEST_MAIN creates the QApplication that the widget tests need before any widget is built.
QTEST_MAIN(SkinButtonTest)
#include "skin_button_test.moc"
