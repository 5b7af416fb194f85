/*
 * Checks how CXGroupBox paints its frame and caption, by grabbing a white page that holds the box
 * and copying out the box's rectangle. ShownBox builds and shows that page. Each test then changes
 * the caption, colours or style and calls Image() again, so every grab reflects the settings made
 * before it. The frame is found by exact colours along single columns and rows, and the caption by
 * the ink measures from pixel_checks.h. BorderOffset() gives the row through the caption's middle,
 * from which the expected frame rows are derived. Data rows repeat the checks with and without a
 * caption, in bold, with a 3D line or with a styled frame.
 */
#include "ui/controls/x_group_box.h"

#include "pixel_checks.h"

#include <QTest>

using namespace zelpro;
using namespace zelpro::test;

namespace {

// The three colours differ in every channel, so page, caption and frame pixels can be told apart
// by exact comparison.
const QColor kPage(255, 255, 255), kCaption(220, 0, 0), kBorder(0, 0, 220);

// A group box on a white page, shown.
struct ShownBox {
    QWidget page;
    CXGroupBox* box;
    explicit ShownBox(const QString& caption)
    {
        // With the page filled white, any box pixel the box leaves unpainted reads exactly as
        // kPage.
        page.setAutoFillBackground(true);
        QPalette colours = page.palette();
        colours.setColor(QPalette::Window, kPage);
        page.setPalette(colours);
        page.resize(240, 140);
        box = new CXGroupBox(&page);
        box->setGeometry(10, 10, 200, 100);
        box->setText(caption);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
    }
    // Copying the box's geometry from the page grab gives coordinates relative to the box, and it
    // keeps whatever shows through from the page.
    QImage Image() { return page.grab().toImage().copy(box->geometry()); }
};

// Rows of column x (from..to inclusive) all in `colour`.
bool ColumnIs(const QImage& image, int x, int from, int to, QColor colour)
{
    // The range is inclusive, and an empty range (from > to) returns true.
    for (int y = from; y <= to; ++y)
        if (image.pixelColor(x, y) != colour)
            return false;
    return true;
}

} // namespace

class XGroupBoxTest : public QObject {
    Q_OBJECT
private slots:
    void plainFrameHasThreeSidesBelowTheCaptionRow_data();
    void plainFrameHasThreeSidesBelowTheCaptionRow();
    void plainFrameWithoutColourUsesShadowAndGreysWhenDisabled();
    void styledFrameClosesTheTopAroundTheCaption();
    void headerStyleDrawsOneLineBesideTheCaption_data();
    void headerStyleDrawsOneLineBesideTheCaption();
    void rightAlignedCaption_data();
    void rightAlignedCaption();
    void captionKeepsItsColourWhenToldSo();
};

void XGroupBoxTest::plainFrameHasThreeSidesBelowTheCaptionRow_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("bold");
    // The '&' checks that the caption is drawn literally; the bold row changes the font metrics
    // that the offsets depend on.
    QTest::newRow("caption") << "Serial & Number" << false;
    QTest::newRow("bold caption") << "Serial & Number" << true;
    // A null caption expects a caption height of 0, so BorderOffset() is 0 and the sides start at
    // row 0.
    QTest::newRow("no caption") << QString() << false;
}

void XGroupBoxTest::plainFrameHasThreeSidesBelowTheCaptionRow()
{
    QFETCH(QString, caption);
    QFETCH(bool, bold);
    ShownBox shown(caption);
    CXGroupBox& box = *shown.box;
    box.SetCaptionColour(kCaption);
    box.SetBorderColour(kBorder);
    if (bold)
        box.SetFontBold();
    const QImage image = shown.Image();
    const int w = image.width(), h = image.height();

    // The offset is half the caption height, rounded up. For a 13-pixel font, (13 + 1) / 2 = 7, so
    // the sides start at row 14.
    const int captionHeight = caption.isEmpty() ? 0 : box.fontMetrics().height();
    QCOMPARE(box.BorderOffset(), (captionHeight + 1) / 2);
    const int sidesTop = 2 * box.BorderOffset();

    QVERIFY(ColumnIs(image, 0, sidesTop, h - 1, kBorder));
    // The right side starts one row below the left one; its pixel at sidesTop is checked as page a
    // few lines down.
    QVERIFY(ColumnIs(image, w - 1, sidesTop + 1, h - 1, kBorder));
    for (int x = 0; x < w; ++x)
        QCOMPARE(image.pixelColor(x, h - 1), kBorder);
    // Nothing of the frame above the sides, nor along the top.
    for (int y = 0; y < sidesTop; ++y) {
        QVERIFY(image.pixelColor(0, y) != kBorder);
        QVERIFY(image.pixelColor(w - 1, y) != kBorder);
    }
    QCOMPARE(image.pixelColor(w - 1, sidesTop), kPage);
    for (int x = 1; x < w - 1; ++x)
        QCOMPARE(image.pixelColor(x, sidesTop), kPage);
    // Inside, the page shows through.
    QCOMPARE(image.pixelColor(w / 2, h / 2), kPage);

    const QRect captionRow(0, 0, w, captionHeight + 1);
    if (caption.isEmpty()) {
        // With no caption, only the three sides are drawn: everything inside them and above the
        // bottom row is page.
        QCOMPARE(InkCount(image, QRect(1, 0, w - 2, h - 1), kPage), 0);
        return;
    }
    // The search stays above sidesTop and inside the side columns, so the only ink it can find is
    // the caption.
    const QRect ink = InkBounds(image, QRect(1, 0, w - 2, sidesTop), kPage);
    QVERIFY(captionRow.contains(ink));
    // The caption starts 3 pixels in; the range to 5 allows for the first glyph's side bearing.
    QVERIFY(ink.left() >= 3 && ink.left() <= 5);
    QVERIFY(ColourDistance(MostInked(image, ink, kPage), kCaption) <= 40);
    // "&" is drawn, not taken as a mnemonic.
    QVERIFY(ink.width() > box.fontMetrics().horizontalAdvance("Serial  Number") - 4);
}

void XGroupBoxTest::plainFrameWithoutColourUsesShadowAndGreysWhenDisabled()
{
    ShownBox shown("Options");
    CXGroupBox& box = *shown.box;
    // Theme off gives the plain frame. With no border colour set, the sides are expected in the
    // palette's Dark colour.
    box.SetUseTheme(false);
    box.SetCaptionColour(kCaption);
    // Rebuilding the colour from rgb() makes the comparison with pixelColor depend only on the
    // red, green and blue values.
    const QColor shadow(box.palette().color(QPalette::Active, QPalette::Dark).rgb());
    QImage image = shown.Image();
    const int sidesTop = 2 * box.BorderOffset();
    QVERIFY(ColumnIs(image, 0, sidesTop, image.height() - 1, shadow));
    const QRect captionArea(1, 0, image.width() - 2, sidesTop);
    QVERIFY(ColourDistance(MostInked(image, captionArea, kPage), kCaption) <= 40);

    // Disabled: the sides in the shadow colour even with a colour chosen, the caption grey.
    box.SetBorderColour(kBorder);
    box.setEnabled(false);
    image = shown.Image();
    QVERIFY(ColumnIs(image, 0, sidesTop, image.height() - 1, shadow));
    // A disabled caption is expected in the palette's disabled WindowText colour instead of
    // kCaption.
    const QColor grey = box.palette().color(QPalette::Disabled, QPalette::WindowText);
    QVERIFY(ColourDistance(MostInked(image, captionArea, kPage), grey) <= 40);
}

void XGroupBoxTest::styledFrameClosesTheTopAroundTheCaption()
{
    ShownBox shown("Options");
    CXGroupBox& box = *shown.box;
    box.SetCaptionColour(kCaption);
    const QImage styled = shown.Image();
    const int w = styled.width(), h = styled.height();
    const int offset = box.BorderOffset();
    // The caption's right edge: a 3-pixel indent plus the advance of "Options".
    const int captionRight = 3 + box.fontMetrics().horizontalAdvance("Options");

    // The style's frame closes the top right of the caption, which the plain
    // frame leaves open, and runs down the sides and along the bottom.
    const auto frameNear = [&](QRect band) { return InkCount(styled, band, kPage) > 0; };
    // This band starts 10 pixels right of the caption, ends 10 from the right edge and covers the
    // top half; the plain frame leaves it page-coloured.
    QVERIFY(frameNear(QRect(captionRight + 10, 0, w - captionRight - 20, h / 2)));
    QVERIFY(frameNear(QRect(0, h / 2, 3, 4)));
    QVERIFY(frameNear(QRect(w - 3, h / 2, 3, 4)));
    QVERIFY(frameNear(QRect(w / 2, h - 3, 4, 3)));

    // The caption is drawn and not crossed by the frame: it looks as it does
    // over the plain frame, whose top is open.
    const QRect caption(3, 0, captionRight - 3, 2 * offset + 1);
    QVERIFY(ColourDistance(MostInked(styled, caption, kPage), kCaption) <= 40);
    box.SetUseTheme(false);
    const QImage plain = shown.Image();
    // The whole images must differ because the frames differ, while the caption rectangles match
    // pixel for pixel.
    QVERIFY(plain != styled);
    QCOMPARE(styled.copy(caption), plain.copy(caption));
}

void XGroupBoxTest::headerStyleDrawsOneLineBesideTheCaption_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("threeD");
    QTest::newRow("3D") << "Options" << true;
    QTest::newRow("flat") << "Options" << false;
    QTest::newRow("3D, no caption") << QString() << true;
}

void XGroupBoxTest::headerStyleDrawsOneLineBesideTheCaption()
{
    QFETCH(QString, caption);
    QFETCH(bool, threeD);
    ShownBox shown(caption);
    CXGroupBox& box = *shown.box;
    // This window colour differs from the page colour and is set on the box, so in header style
    // the box's own filled background shows wherever no line is drawn.
    const QColor face(200, 210, 220);
    QPalette colours = box.palette();
    colours.setColor(QPalette::Window, face);
    box.setPalette(colours);
    box.SetCaptionColour(kCaption);
    box.SetBorderColour(kBorder);
    box.SetHeaderStyle(true);
    box.Set3DHeaderLine(threeD);
    // Built from rgb() so it compares by colour value with the grabbed pixels.
    const QColor light(box.palette().color(QPalette::Active, QPalette::Light).rgb());
    const QImage image = shown.Image();
    const int w = image.width(), h = image.height();
    const int line = box.BorderOffset();

    // The box shows its window colour, with no frame below the caption row.
    QCOMPARE(image.pixelColor(w / 2, h / 2), face);
    QVERIFY(ColumnIs(image, 0, std::max(2 * line + 1, line + 2), h - 1, face));
    QVERIFY(ColumnIs(image, w - 1, line + 2, h - 1, face));
    for (int x = 0; x < w; ++x)
        QCOMPARE(image.pixelColor(x, h - 1), face);

    // The line runs through the middle of the caption row to the right edge, the
    // light one under it when 3D.
    const int captionWidth = box.fontMetrics().horizontalAdvance(caption);
    const int indent = threeD ? 3 : 0;
    // The line starts 2 pixels after the caption ends, or at x 0 with no caption. For example, 3D
    // with a caption 40 wide gives an indent of 3 and a line from x 45.
    const int lineFrom = caption.isEmpty() ? 0 : indent + captionWidth + 2;
    for (int x = lineFrom; x < w; ++x) {
        QCOMPARE(image.pixelColor(x, line), kBorder);
        QCOMPARE(image.pixelColor(x, line + 1), threeD ? light : face);
    }
    if (caption.isEmpty())
        return;
    // It never crosses the caption, which starts 3 pixels in only when 3D.
    for (int x = indent; x < indent + captionWidth; ++x)
        QVERIFY(image.pixelColor(x, line) != kBorder);
    // The search covers the line's start less 2 pixels and stays above the line row, so only
    // caption ink is found.
    const QRect ink = InkBounds(image, QRect(0, 0, lineFrom - 2, line), face);
    QVERIFY(ink.left() >= indent && ink.left() <= indent + 2);
    QVERIFY(ColourDistance(MostInked(image, ink, face), kCaption) <= 40);
    if (threeD)
        QCOMPARE(image.pixelColor(0, line), kBorder);
}

void XGroupBoxTest::rightAlignedCaption_data()
{
    QTest::addColumn<bool>("styled");
    QTest::newRow("plain frame") << false;
    QTest::newRow("styled frame") << true;
}

void XGroupBoxTest::rightAlignedCaption()
{
    QFETCH(bool, styled);
    ShownBox shown("Options");
    CXGroupBox& box = *shown.box;
    box.SetCaptionColour(kCaption);
    if (!styled)
        box.SetBorderColour(kBorder);
    box.SetCaptionAlignment(Qt::AlignRight);
    const QImage image = shown.Image();
    const int w = image.width(), h = image.height();
    const int sidesTop = 2 * box.BorderOffset();
    // The caption's left edge is counted from the right: the box width less a 3-pixel margin and
    // the text's advance.
    const int captionLeft = w - 3 - box.fontMetrics().horizontalAdvance("Options");

    // The caption ends 3 pixels from the right edge and is drawn whole.
    const QRect caption(captionLeft, 0, w - 3 - captionLeft, sidesTop + 1);
    const QRect ink = InkBounds(image, caption, kPage);
    QVERIFY(!ink.isNull());
    // The ink's right edge must lie within the 3-pixel margin (at most w - 4), with up to 4 more
    // pixels allowed for side bearing.
    QVERIFY(ink.right() <= w - 4 && ink.right() >= w - 8);
    QVERIFY(ColourDistance(MostInked(image, ink, kPage), kCaption) <= 40);
    // Left of it the plain frame leaves the top open; the style closes it.
    const QRect leftOfCaption(6, 0, captionLeft - 12, h / 2);
    if (styled) {
        QVERIFY(InkCount(image, leftOfCaption, kPage) > 0);
    } else {
        QCOMPARE(InkCount(image, leftOfCaption, kPage), 0);
        QVERIFY(ColumnIs(image, 0, sidesTop, h - 1, kBorder));
    }
}

void XGroupBoxTest::captionKeepsItsColourWhenToldSo()
{
    ShownBox shown("Options");
    CXGroupBox& box = *shown.box;
    box.SetCaptionColour(kCaption);
    box.SetBorderColour(kBorder);
    // This keeps the caption in kCaption while disabled; the frame is expected to grey regardless.
    box.SetGreyWhenDisabled(false);
    box.setEnabled(false);
    const QImage image = shown.Image();
    const int sidesTop = 2 * box.BorderOffset();
    const QRect captionArea(1, 0, image.width() - 2, sidesTop);
    QVERIFY(ColourDistance(MostInked(image, captionArea, kPage), kCaption) <= 40);
    // The frame still greys.
    const QColor shadow(box.palette().color(QPalette::Active, QPalette::Dark).rgb());
    QVERIFY(ColumnIs(image, 0, sidesTop, image.height() - 1, shadow));
}

QTEST_MAIN(XGroupBoxTest)
#include "x_group_box_test.moc"
