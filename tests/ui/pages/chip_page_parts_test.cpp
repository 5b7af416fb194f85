// The identity fields and the LED editor bound to the controls of a page, as the
// chip pages use them: typing into validated edits, loading and storing the
// identity, the INQUIRY radios, and the LED controls over the sample images.
#include "dialog_test_support.h"

#include "image/image_document.h"
#include "ui/app/dialog_template.h"
#include "ui/pages/identity_fields.h"
#include "ui/pages/led_status_editor.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRadioButton>
#include <QSlider>

#include <memory>

using namespace zelpro;
using namespace zelpro::testing_support;

namespace {

// Passed to every image load in these tests; the same table serves both the KV2208 and the KV2301
// sample images.
const std::vector<FwVersionEntry> kSampleVersions = {{8710, 1, 3}, {8712, 2, 3}, {8961, 1, 2}};

QString SampleImage(const QString& name)
{
    // The macro and the literal join at compile time, so the sample images are read from the
    // source tree whatever folder the tests run in.
    return QStringLiteral(ZELPRO_SOURCE_DIR "/data/images/") + name;
}

// A page laid out from a template made here: each control at its own place.
std::unique_ptr<QWidget> MakePage(const std::vector<std::pair<int, QString>>& controls)
{
    DialogTemplate page;
    page.id = 9999;
    page.rect = QRect(0, 0, 420, 300);
    int n = 0;
    for (const auto& [id, className] : controls) {
        TemplateItem item;
        item.id = id;
        item.className = className;
        item.name = QStringLiteral("c%1").arg(id);
        // Five controls to a row, 82 pixels apart, rows 14 pixels apart, so no two controls
        // overlap and a click hits the control it aims at; for example the eighth control (n = 7)
        // sits in column 2, row 1, at x = 168, y = 18.
        item.rect = QRect(4 + (n % 5) * 82, 4 + (n / 5) * 14, 78, 12);
        if (className == QLatin1String("QRadioButton")) // a click lands on the text too
            item.properties.emplace_back("text", QStringLiteral("radio %1").arg(id));
        page.items.push_back(item);
        ++n;
    }
    auto widget = std::make_unique<QWidget>();
    QString error;
    // Built at 96 DPI with no extra options. On failure the error only goes to the warning output
    // and the page is still returned, so the test then fails where it looks its controls up.
    if (!CreateDialogFromTemplate(widget.get(), page, 96, {}, &error))
        qWarning("%s", qPrintable(error));
    return widget;
}

std::unique_ptr<QWidget> MakeIdentityPage()
{
    std::vector<std::pair<int, QString>> controls;
    // The ten edits that ValidatedEdits and IdentityFields look up: the USB identity, the INQUIRY
    // texts and revision, and the drive-sleep value.
    for (int id : {1004, 1005, 1038, 1007, 1008, 1006, 1027, 1028, 1048, 1050})
        controls.emplace_back(id, "QLineEdit");
    // The INQUIRY choice: 1025 is the default data, 1026 the custom texts.
    for (int id : {1025, 1026})
        controls.emplace_back(id, "QRadioButton");
    return MakePage(controls);
}

std::unique_ptr<QWidget> MakeLedPage(int ledCount)
{
    // 1012 is the schema combo and 1018 the status combo.
    std::vector<std::pair<int, QString>> controls = {{1012, "QComboBox"}, {1018, "QComboBox"}};
    for (int k = 0; k < ledCount; ++k) {
        // The ids come from the editor's own RadioId and TrackbarId, so the page and the editor
        // always agree on which control belongs to which LED.
        for (int r = 0; r < kLedRadioCount; ++r)
            controls.emplace_back(LedStatusEditor::RadioId(k, r), "QRadioButton");
        controls.emplace_back(LedStatusEditor::TrackbarId(k), "QSlider");
    }
    return MakePage(controls);
}

template <class Control>
Control* Item(QWidget& page, int id)
{
    // Null when no control has that id or it is not of type Control.
    return qobject_cast<Control*>(DialogItem(&page, id));
}

// Keys typed into the edit, as the operator types them.
void Type(QLineEdit* edit, const QString& keys)
{
    // Focus first, so the clicks arrive the way the operator's typing would; keyClicks sends each
    // character as its own press and release, so the edit judges every keystroke on its own.
    edit->setFocus();
    QTest::keyClicks(edit, keys);
}

// The status combo's next or previous entry by the keyboard, as the operator picks it.
void StepStatus(QWidget& page, Qt::Key key)
{
    // The key goes through the combo's own key handling, so the editor sees a choice made by the
    // operator, not just an index set from code.
    auto* status = Item<QComboBox>(page, LedStatusEditor::kStatusCombo);
    status->setFocus();
    QTest::keyClick(status, key);
}

// A page of LED controls over a sample image. The editor is bound by Show, after
// whatever the test does to the image first.
struct LedPage {
    std::unique_ptr<QWidget> page;
    ImageDocument document;
    // Declared after the page and the document, so it is destroyed before them; the editor is
    // built over both and must not outlive them.
    std::unique_ptr<LedStatusEditor> editor;

    // False when the image does not load.
    bool Load(int ledCount, const QString& image)
    {
        page = MakeLedPage(ledCount);
        // The page is made even when the image fails, so Show still has controls to bind.
        return document.LoadImageFile(SampleImage(image), kSampleVersions).loaded();
    }
    // The editor bound, the page shown and its words loaded; false when it does not show.
    bool Show(const LedPageLayout& layout)
    {
        // Built only here, so whatever a test wrote into the document after Load is what the
        // editor starts from.
        editor = std::make_unique<LedStatusEditor>(page.get(), layout, document);
        page->show();
        // Focus and key events only reach widgets of an exposed window; on timeout the test fails
        // rather than typing into nothing.
        if (!QTest::qWaitForWindowExposed(page.get()))
            return false;
        editor->LoadParameters();
        return true;
    }
    // A view over the document's parameter map; the tests rely on it reading and writing that map
    // in place, so a view taken early still sees what the editor stores later.
    ParameterWords Words() { return ParameterWords(document.image().parameters, g_ParamBaseKey); }
    std::array<uint32_t, kLedWordCount> LedWords()
    {
        std::array<uint32_t, kLedWordCount> words{};
        ParameterWords all = Words();
        // The kLedWordCount words from kFirstLedWord on, in the same shape as the layout's
        // presets, so the two can be compared directly.
        for (int i = 0; i < kLedWordCount; ++i)
            words[size_t(i)] = all[kFirstLedWord + i];
        return words;
    }
    template <class Control>
    Control* Item(int id) const
    {
        return qobject_cast<Control*>(DialogItem(page.get(), id));
    }
};

} // namespace

// QtTest runs each private slot as a test, initTestCase once before all the others.
class ChipPagePartsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void typedKeystrokesFollowTheRules();
    void aRejectedKeystrokeRestoresTheLoadedText();
    void identityChecksBeforeStoring();
    void inquiryRadiosTextsAndWords();

    void ledCombosAndTrackbars_data();
    void ledCombosAndTrackbars();
    void presetsSurviveAWalkThroughEveryStatus_data();
    void presetsSurviveAWalkThroughEveryStatus();
    void ledChoicesStoredPerStatus();
    void powerSavingStatusIsFixedAndLocked();
    void enablingFollowsSchemaStatusAndWiring();
    void cardControllerPageStoresLedTwoAsOff();
};

void ChipPagePartsTest::initTestCase()
{
    // Every test below builds its controls from templates, so nothing can run if this fails.
    QVERIFY(InstallProgramModule());
}

void ChipPagePartsTest::typedKeystrokesFollowTheRules()
{
    ZelproSettings settings;
    settings.SNIsNumber = 1;
    auto page = MakeIdentityPage();
    auto* edits = new ValidatedEdits(page.get(), EditRules2208(), settings);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));

    // A fifth hex digit typed in the middle is undone, the caret back where it was.
    QLineEdit* vendor = Item<QLineEdit>(*page, 1004);
    Type(vendor, "6e4b");
    QCOMPARE(edits->AcceptedTexts().at(1004), QStringLiteral("6e4b"));
    // With "6e4b" accepted, a 9 at position 2 would make "6e94b", a fifth hex digit.
    vendor->setCursorPosition(2);
    QTest::keyClick(vendor, Qt::Key_9);
    QCOMPARE(vendor->text(), QStringLiteral("6e4b"));
    QCOMPARE(vendor->cursorPosition(), 2);
    // A letter typed over a selection: the selection's text comes back.
    vendor->selectAll();
    QTest::keyClick(vendor, Qt::Key_Z);
    QCOMPARE(vendor->text(), QStringLiteral("6e4b"));
    // After the restore the caret is at 0 with nothing selected.
    QCOMPARE(vendor->cursorPosition(), 0);
    QTest::keyClick(vendor, Qt::Key_Backspace);
    QTest::keyClick(vendor, Qt::Key_Delete);
    // Backspace at position 0 has nothing to delete, so only Delete removes a character: the
    // leading 6.
    QCOMPARE(vendor->text(), QStringLiteral("e4b"));
    // AcceptedTexts follows each accepted keystroke, not just the loaded text.
    QCOMPARE(edits->AcceptedTexts().at(1004), QStringLiteral("e4b"));

    // The serial number: hex digits while serial numbers are numbers, 30 at most.
    QLineEdit* serial = Item<QLineEdit>(*page, 1006);
    Type(serial, "AB-C");
    // With serial numbers as numbers the dash is refused, and the C after it is still taken.
    QCOMPARE(serial->text(), QStringLiteral("ABC"));
    // Changed after the edits were made: the very next keystroke already follows it.
    settings.SNIsNumber = 0;
    Type(serial, "-x");
    QCOMPARE(serial->text(), QStringLiteral("ABC-x"));
    // 35 characters in all are typed and the first 30 are kept: the five already there plus 25
    // y's.
    Type(serial, QString(30, u'y'));
    QCOMPARE(serial->text().size(), 30);

    // The drive-sleep value below 256; the INQUIRY texts in their slots.
    QLineEdit* sleep = Item<QLineEdit>(*page, 1050);
    Type(sleep, "256");
    // Typing the 6 would make 256, so it alone is refused.
    QCOMPARE(sleep->text(), QStringLiteral("25"));
    QLineEdit* revision = Item<QLineEdit>(*page, 1048);
    Type(revision, "1.005");
    QCOMPARE(revision->text(), QStringLiteral("1.00"));
    // Typed characters outside the one-byte code page are refused, Latin-1 ones taken.
    QLineEdit* vendorText = Item<QLineEdit>(*page, 1027);
    Type(vendorText, "Ab");
    for (const QString& typed : {QString::fromUtf8("\u4e2d"), QString::fromUtf8("\u00e9")}) {
        // A key event with no key code and only text delivers a character the test keyboard has no
        // key for, as an input method would.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, typed);
        QApplication::sendEvent(vendorText, &press);
    }
    QCOMPARE(vendorText->text(), QString::fromUtf8("Ab\u00e9"));
    QCOMPARE(edits->AcceptedTexts().at(1027), QString::fromUtf8("Ab\u00e9"));
    // A text set without typing is judged at the next keystroke.
    vendorText->setText(QString::fromUtf8("Ab\u4e2d"));
    QTest::keyClick(vendorText, Qt::Key_C);
    // The C is judged along with the whole text; the CJK character fails, so the last accepted
    // text comes back and the C is lost too.
    QCOMPARE(vendorText->text(), QString::fromUtf8("Ab\u00e9"));

    // The manufacturer string is checked only on save.
    QLineEdit* manufacturer = Item<QLineEdit>(*page, 1007);
    Type(manufacturer, QString(31, u'm'));
    // No length rule applies while typing; the only one is applied when the page is checked before
    // storing.
    QCOMPARE(manufacturer->text().size(), 31);
}

void ChipPagePartsTest::aRejectedKeystrokeRestoresTheLoadedText()
{
    ZelproSettings settings;
    auto page = MakeIdentityPage();
    auto* edits = new ValidatedEdits(page.get(), EditRules2208(), settings);
    auto* identity = new IdentityFields(page.get(), *edits);
    ImageDocument document;
    QVERIFY(document.LoadImageFile(SampleImage("kv2208-sample.img"), kSampleVersions).loaded());
    // Loading also sets the accepted texts, so a refused keystroke later restores the loaded
    // value, not an empty one.
    identity->LoadUsbDescriptor(document.image().descriptor, 0);
    const UsbIdentityTexts sample{"6e4b", "6c2f", "100", "Zelpro", "Sample Disk KV2208", "220800000001"};
    QCOMPARE(identity->UsbTexts(), sample);
    for (int id : {1004, 1005, 1038, 1007, 1008, 1006})
        QCOMPARE(edits->AcceptedTexts().at(id), Item<QLineEdit>(*page, id)->text());

    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    QLineEdit* product = Item<QLineEdit>(*page, 1005);
    product->setFocus();
    // Caret to the end with no selection, so the G would be appended.
    product->end(false);
    QTest::keyClick(product, Qt::Key_G);
    QCOMPARE(product->text(), QStringLiteral("6c2f"));
    // The text comes back and the caret stays at the end where the key was typed.
    QCOMPARE(product->cursorPosition(), 4);
}

void ChipPagePartsTest::identityChecksBeforeStoring()
{
    ZelproSettings settings;
    auto page = MakeIdentityPage();
    auto* edits = new ValidatedEdits(page.get(), EditRules2301(), settings);
    auto* identity = new IdentityFields(page.get(), *edits);
    ImageDocument document;
    QVERIFY(document.LoadImageFile(SampleImage("kv2301-sample.img"), kSampleVersions).loaded());
    DescriptorBlock& block = document.image().descriptor;
    identity->LoadUsbDescriptor(block, 0);
    // Kept to prove a failed check leaves the block untouched.
    const DescriptorBlock before = block;

    // Ids and manufacturer edited, the product one character too long: nothing is stored.
    edits->SetText(1004, "abcd");
    edits->SetText(1007, "Maker");
    // Set directly, not typed, so only the check before storing can catch the 31st character.
    Item<QLineEdit>(*page, 1008)->setText(QString(31, u'p'));
    QString message;
    // The check fails on the first bad field and gives its message; it writes nothing itself.
    QVERIFY(!identity->CheckUsbDescriptor(block.size(), 0, &message));
    QCOMPARE(message, QStringLiteral("Product string cannot be longer than 30 characters."));
    QCOMPARE(block, before);

    Item<QLineEdit>(*page, 1008)->setText(QString(30, u'p'));
    // On success the check hands back an update; nothing is written until StoreInto, so checking
    // and storing stay separate steps.
    const auto update = identity->CheckUsbDescriptor(block.size(), 0, &message);
    QVERIFY(update);
    update->StoreInto(block);
    const UsbIdentityTexts stored = ReadUsbIdentity(block, 0);
    QCOMPARE(stored.vendorId, QStringLiteral("abcd"));
    QCOMPARE(stored.manufacturer, QStringLiteral("Maker"));
    QCOMPARE(stored.product, QString(30, u'p'));
    // The serial was not edited, so the image's own serial is written back unchanged.
    QCOMPARE(stored.serial, QStringLiteral("230100000001"));
    QCOMPARE(block[96], uint8_t(0xCD));
    // The vendor id "abcd" lands low byte first: 0xCD at byte 96, 0xAB at byte 97.
    QCOMPARE(block[97], uint8_t(0xAB));
}

void ChipPagePartsTest::inquiryRadiosTextsAndWords()
{
    ZelproSettings settings;
    auto page = MakeIdentityPage();
    auto* edits = new ValidatedEdits(page.get(), EditRules2208(), settings);
    auto* identity = new IdentityFields(page.get(), *edits);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    ParameterMap map;
    // An empty map, so every word reads 0 until the test writes it.
    ParameterWords words(map, kParamBaseKey2208);
    auto* defaultRadio = Item<QRadioButton>(*page, 1025);
    auto* customRadio = Item<QRadioButton>(*page, 1026);
    const auto editsEnabled = [&] {
        return Item<QLineEdit>(*page, 1027)->isEnabled() && Item<QLineEdit>(*page, 1028)->isEnabled()
               && Item<QLineEdit>(*page, 1048)->isEnabled();
    };

    // Default INQUIRY data: 1025 checked, the edits keep their texts.
    edits->SetText(1027, "KEEP");
    // Word 36 is 0 here, so the default radio is chosen and the edits are left as they are.
    identity->LoadInquiry(words, true);
    QVERIFY(defaultRadio->isChecked() && !customRadio->isChecked());
    QCOMPARE(Item<QLineEdit>(*page, 1027)->text(), QStringLiteral("KEEP"));

    // Custom texts in the words: shown, the revision only with it.
    words[36] = kCustomInquiryBit;
    // Each slot is a first word and a length in bytes, four bytes to a word: vendor in words 38–39
    // (8 bytes), product in words 40–43 (16 bytes), revision in word 48 (4 bytes).
    WriteAnsiSlot(words, 38, 8, "VENDOR");
    WriteAnsiSlot(words, 40, 16, "PRODUCT NAME");
    WriteAnsiSlot(words, 48, 4, "1.23");
    identity->LoadInquiry(words, false);
    QVERIFY(customRadio->isChecked() && !defaultRadio->isChecked());
    QCOMPARE(Item<QLineEdit>(*page, 1027)->text(), QStringLiteral("VENDOR"));
    QCOMPARE(Item<QLineEdit>(*page, 1028)->text(), QStringLiteral("PRODUCT NAME"));
    QCOMPARE(Item<QLineEdit>(*page, 1048)->text(), QString());
    identity->LoadInquiry(words, true);
    QCOMPARE(Item<QLineEdit>(*page, 1048)->text(), QStringLiteral("1.23"));
    QCOMPARE(edits->AcceptedTexts().at(1028), QStringLiteral("PRODUCT NAME"));

    // The radios decide the edits' enabling and what is stored.
    Click(defaultRadio);
    QVERIFY(!editsEnabled());
    identity->StoreInquiry(words, true);
    // Storing the default clears the custom bit and zeroes the vendor and product words 38 to 43.
    QCOMPARE(words[36], 0u);
    for (int n = 38; n <= 43; ++n)
        QCOMPARE(words[n], 0u);
    // The revision slot is not part of the default choice and keeps its text.
    QCOMPARE(ReadAnsiSlot(words, 48, 4), QStringLiteral("1.23"));

    Click(customRadio);
    QVERIFY(editsEnabled());
    // The caret is at the end of "VENDOR" after loading, so the X is appended.
    Type(Item<QLineEdit>(*page, 1027), "X");
    identity->StoreInquiry(words, true);
    QCOMPARE(words[36], kCustomInquiryBit);
    QCOMPARE(ReadAnsiSlot(words, 38, 8), QStringLiteral("VENDORX"));
    QCOMPARE(ReadAnsiSlot(words, 40, 16), QStringLiteral("PRODUCT NAME"));
}

// ---- LED editor ----------------------------------------------------------------------------

void ChipPagePartsTest::ledCombosAndTrackbars_data()
{
    QTest::addColumn<int>("ledCount");
    QTest::addColumn<QStringList>("schemas");
    const QStringList presets = {"1 LED fast blink mode",
                                 "1 LED slow blink mode",
                                 "1 LED fade in/fade out mode",
                                 "2 LEDs standard fast blink mode",
                                 "2 LEDs standard slow blink mode",
                                 "2 LEDs standard fade in/fade out mode",
                                 "2 LEDs combined fast blink mode",
                                 "2 LEDs combined slow blink mode",
                                 "2 LEDs combined fade in/fade out mode"};
    // KV2208 drives three LEDs and offers all nine presets; KV2301 drives two and offers the first
    // seven. Custom is last in both lists.
    QTest::newRow("KV2208") << 3 << (presets + QStringList{"Custom"});
    QTest::newRow("KV2301") << 2 << (presets.mid(0, 7) + QStringList{"Custom"});
}

void ChipPagePartsTest::ledCombosAndTrackbars()
{
    QFETCH(int, ledCount);
    QFETCH(QStringList, schemas);
    auto page = MakeLedPage(ledCount);
    ImageDocument document;
    // No image is loaded: the combos start in their default state, the last (Custom) schema and
    // the first status.
    LedStatusEditor editor(page.get(), ledCount == 3 ? kLedLayout2208 : kLedLayout2301, document);
    auto* schema = Item<QComboBox>(*page, 1012);
    auto* status = Item<QComboBox>(*page, 1018);
    QStringList shown;
    for (int i = 0; i < schema->count(); ++i)
        shown << schema->itemText(i);
    QCOMPARE(shown, schemas);
    QCOMPARE(schema->currentIndex(), schema->count() - 1);
    QVERIFY(editor.IsCustomSchema());
    shown.clear();
    for (int i = 0; i < status->count(); ++i)
        shown << status->itemText(i);
    QCOMPARE(shown, (QStringList{"Not Connected on USB", "Connected on USB 2.0", "Connected on USB 3.0", "Disk Access",
                                 "Disk Access on USB 3.0", "Disk Asleep on USB 2.0", "Disk Asleep on USB 3.0",
                                 "USB Power Saving Status(U3/L2)"}));
    QCOMPARE(status->currentIndex(), 0);
    for (int k = 0; k < ledCount; ++k) {
        // Every trackbar runs from 1 to 64.
        QCOMPARE(Item<QSlider>(*page, 2024 + k)->minimum(), 1);
        QCOMPARE(Item<QSlider>(*page, 2024 + k)->maximum(), 64);
    }
}

void ChipPagePartsTest::presetsSurviveAWalkThroughEveryStatus_data()
{
    QTest::addColumn<int>("ledCount");
    QTest::addColumn<QString>("image");
    QTest::addColumn<int>("row");
    // One row per preset, nine for KV2208 and seven for KV2301, matching the lists above.
    for (int row = 0; row < 9; ++row)
        QTest::addRow("KV2208 row %d", row) << 3 << "kv2208-sample.img" << row;
    for (int row = 0; row < 7; ++row)
        QTest::addRow("KV2301 row %d", row) << 2 << "kv2301-sample.img" << row;
}

// A preset chosen, every status shown in turn (each stored when the next is
// chosen), then saved: the words are the preset's, disk-access sets merged back.
void ChipPagePartsTest::presetsSurviveAWalkThroughEveryStatus()
{
    QFETCH(int, ledCount);
    QFETCH(QString, image);
    QFETCH(int, row);
    const LedPageLayout& layout = ledCount == 3 ? kLedLayout2208 : kLedLayout2301;
    LedPage led;
    QVERIFY(led.Load(ledCount, image));
    QVERIFY(led.Show(layout));

    led.Item<QComboBox>(1012)->setCurrentIndex(row);
    // Setting the index from code does not run the editor's handler, so the test calls it itself.
    led.editor->OnSelchangeSchema();
    // Choosing a preset writes its words into the document at once, before any save.
    QCOMPARE(led.LedWords(), layout.presets[size_t(row)]);
    for (int status = 1; status < kLedStatusCount; ++status) {
        // Each step down stores the status being left before showing the next one.
        StepStatus(*led.page, Qt::Key_Down);
        QCOMPARE(led.editor->CurrentStatus(), status);
    }
    // kLedStatusCount − 1 steps up bring the combo back from the last status to status 0.
    for (int status = kLedStatusCount - 2; status >= 0; --status)
        StepStatus(*led.page, Qt::Key_Up);
    QCOMPARE(led.editor->CurrentStatus(), 0);
    led.editor->SaveParameters();
    // Storing every status on the way and saving at the end gives back exactly the preset's words.
    QCOMPARE(led.LedWords(), layout.presets[size_t(row)]);
}

void ChipPagePartsTest::ledChoicesStoredPerStatus()
{
    LedPage led;
    QVERIFY(led.Load(3, "kv2208-sample.img"));
    QVERIFY(led.Show(kLedLayout2208));
    QWidget& page = *led.page;
    const auto radio = [&](int k, int r) { return led.Item<QRadioButton>(LedStatusEditor::RadioId(k, r)); };
    // Taken before any edit; as a view it shows what the editor stores later.
    ParameterWords words = led.Words();
    StepStatus(page, Qt::Key_Down); // connected on USB 2.0

    Click(radio(0, kLedFixed));
    led.Item<QSlider>(2024)->setValue(63);
    Click(radio(1, kLedBlink500ms));
    led.Item<QSlider>(2025)->setValue(17);
    Click(radio(2, kLedOff));
    StepStatus(page, Qt::Key_Down); // stores status 1
    QCOMPARE(words[16] & 0x0E000000, 0x06000000u);
    QCOMPARE(words[18], 0x00140000u); // LED 0 mode 4, LED 1 mode 2
    QCOMPARE(words[19], 63u);          // LED 1's blink keeps no brightness

    // Disk access on USB 2.0: LED 0 fades at 20.
    StepStatus(page, Qt::Key_Down);
    Click(radio(0, kLedFade4s));
    led.Item<QSlider>(2024)->setValue(20);
    StepStatus(page, Qt::Key_Up);
    // Disk-access choices go into the document's separate sets, not straight into the words; the
    // fade is stored as mode 6 in bits 16–18 of the first set's first word.
    QCOMPARE(led.document.diskAccessLedWords()[0][0] & 0x70000, 6u << 16);
    QCOMPARE(led.document.diskAccessLedWords()[0][1] & 0xFF, 20u);

    // Back on USB 2.0: the radios show what was stored.
    StepStatus(page, Qt::Key_Up);
    QVERIFY(radio(0, kLedFixed)->isChecked());
    QCOMPARE(led.Item<QSlider>(2024)->value(), 63);
    QVERIFY(radio(1, kLedBlink500ms)->isChecked());
    QVERIFY(radio(2, kLedOff)->isChecked());
    // The full brightness stores mode 0.
    led.Item<QSlider>(2024)->setValue(64);
    led.editor->SaveParameters();
    QCOMPARE(words[18] & 0x70000, 0u);
    QCOMPARE(words[19], 64u);
    // Saved: the disk-access set merged into words 16 and 17.
    QCOMPARE(words[16] & 0x70000, 6u << 16);
    QCOMPARE(words[17] & 0xFF, 20u);
}

void ChipPagePartsTest::powerSavingStatusIsFixedAndLocked()
{
    LedPage led;
    QVERIFY(led.Load(3, "kv2208-sample.img"));
    QVERIFY(led.Show(kLedLayout2208));
    ParameterWords words = led.Words();
    for (int n = 32; n <= 35; ++n)
        words[n] = 0x0E070707;
    // End jumps straight to the last status.
    StepStatus(*led.page, Qt::Key_End);
    QCOMPARE(led.editor->CurrentStatus(), kLastLedStatus);
    for (int k = 0; k < 3; ++k) {
        // Shown as off and locked whatever the words hold.
        QVERIFY(led.Item<QRadioButton>(LedStatusEditor::RadioId(k, kLedOff))->isChecked());
        QVERIFY(!led.Item<QRadioButton>(LedStatusEditor::RadioId(k, kLedFixed))->isEnabled());
        QVERIFY(!led.Item<QSlider>(2024 + k)->isEnabled());
    }
    // setChecked works on a disabled radio; the save still writes the fixed values: 2 in word 32
    // and 0 in words 33 to 35.
    led.Item<QRadioButton>(LedStatusEditor::RadioId(0, kLedFixed))->setChecked(true);
    led.editor->SaveParameters();
    for (int n = 32; n <= 35; ++n)
        QCOMPARE(words[n], n == 32 ? 2u : 0u);
}

void ChipPagePartsTest::enablingFollowsSchemaStatusAndWiring()
{
    LedPage led;
    QVERIFY(led.Load(3, "kv2208-sample.img"));
    QVERIFY(led.Show(kLedLayout2208));
    LedStatusEditor& editor = *led.editor;
    bool led2Wired = false;
    // Captured by reference, so changing led2Wired counts from the next UpdateLedControls on.
    editor.SetLedWiredCheck([&](int k) { return k != 2 || led2Wired; });
    // The editor does not check the wiring by itself; each change needs this call.
    editor.UpdateLedControls();
    // 1: radios and trackbar enabled, 0: all disabled, -1: a mixture.
    const auto ledEnabled = [&](int k) {
        bool all = true, none = true;
        for (int r = 0; r < kLedRadioCount; ++r) {
            const bool on = led.Item<QRadioButton>(LedStatusEditor::RadioId(k, r))->isEnabled();
            all = all && on;
            none = none && !on;
        }
        const bool slider = led.Item<QSlider>(2024 + k)->isEnabled();
        if (all && slider)
            return 1;
        return none && !slider ? 0 : -1;
    };
    QCOMPARE(ledEnabled(0), 1);
    QCOMPARE(ledEnabled(1), 1);
    QCOMPARE(ledEnabled(2), 0);
    led2Wired = true;
    editor.UpdateLedControls();
    QCOMPARE(ledEnabled(2), 1);

    // A preset takes the LEDs out of the operator's hands.
    led.Item<QComboBox>(1012)->setCurrentIndex(3);
    editor.OnSelchangeSchema();
    for (int k = 0; k < 3; ++k)
        QCOMPARE(ledEnabled(k), 0);

    // The page disabled: combos too; enabled again: the rules once more.
    led.Item<QComboBox>(1012)->setCurrentIndex(9);
    editor.EnableControls(false);
    QVERIFY(!led.Item<QComboBox>(1012)->isEnabled());
    QVERIFY(!led.Item<QComboBox>(1018)->isEnabled());
    for (int k = 0; k < 3; ++k)
        QCOMPARE(ledEnabled(k), 0);
    led2Wired = false;
    editor.EnableControls(true);
    QVERIFY(led.Item<QComboBox>(1012)->isEnabled());
    QCOMPARE(ledEnabled(0), 1);
    // led2Wired was turned off while the page was disabled; enabling the page checks the wiring
    // again, so LED 2 stays off.
    QCOMPARE(ledEnabled(2), 0);
}

void ChipPagePartsTest::cardControllerPageStoresLedTwoAsOff()
{
    LedPage led;
    QVERIFY(led.Load(2, "kv2301-sample.img"));
    // LED 2 used in every status, as a KV2208 preset has it.
    ParameterWords words = led.Words();
    // The ninth KV2208 preset is copied onto a two-LED image, then bit 27 (LED 2 in use) is set in
    // the five status groups it covers.
    CopyLedPreset(g_ledSchemaPresets2208[8], words);
    for (int status : {0, 1, 2, 5, 6})
        words[LedGroupFirstWord(status)] |= 1u << 27;
    // The document rereads its disk-access sets from the altered words before the editor is bound.
    led.document.LoadLedWords();
    QVERIFY(led.Show(kLedLayout2301));
    for (int status = 1; status < kLedStatusCount; ++status)
        StepStatus(*led.page, Qt::Key_Down);
    // Home returns to status 0, so every status was shown and stored once before the save.
    StepStatus(*led.page, Qt::Key_Home);
    led.editor->SaveParameters();
    // No status uses LED 2, gives it a mode or a brightness.
    for (int word : {12, 16, 20, 24, 28, 32}) {
        QCOMPARE(words[word] & (1u << 27), 0u);
        // For each group, the mode bits (offset 2) and the brightness bits (offset 3) that LED 2
        // would use must all be clear.
        QCOMPARE(words[word + 2] & 0x01C00000u, 0u);
        QCOMPARE(words[word + 3] & 0x00FF0000u, 0u);
    }
    // Where LED 2 appears in a disk-access set; every set and the merged words 16 and 20 must be
    // clear of it.
    const uint32_t led2InASet = (1u << 4) | (1u << 10) | (1u << 30) | 0x01C00000u;
    for (const auto& set : led.document.diskAccessLedWords())
        QCOMPARE(set[0] & led2InASet, 0u);
    QCOMPARE(words[16] & led2InASet, 0u);
    QCOMPARE(words[20] & led2InASet, 0u);
    // LEDs 0 and 1 keep what row 8 gave them for disk access on USB 2.0.
    QCOMPARE(words[16] & 0x0000FFFFu, 0x030Cu);
    QCOMPARE(words[17], 0x4040u);
}

// The macro supplies main; the .moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
ZELPRO_DIALOG_TEST_MAIN(ChipPagePartsTest)
#include "chip_page_parts_test.moc"
