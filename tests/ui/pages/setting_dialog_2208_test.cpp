// The KV2208 chip page on the Setting page: each sample image of the bridge
// families edited through the widgets, saved, read back and reloaded (every change
// in the saved image, nothing else changed, the tail sound); refused saves that
// leave the file byte for byte and the image as they were; the pin functions; the
// schema presets and the LEDs their pins wire; the use-expert flag; the expert
// window before any load; the drive-sleep value; and the second descriptor offset
// of the newer KV2208 firmware.

#include "editor_page_support.h"

#include "image/image_document.h"
#include "ui/pages/expert_dialog.h"
#include "ui/pages/led_status_editor.h"
#include "ui/pages/setting_dialog_2208.h"

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QSlider>
#include <QTimer>

#include <tuple>

using namespace zelpro;
using namespace zelpro::testing_support;
using D = SettingDialog2208;

namespace {

// The Setting page with the program's chip pages, started for the bridge families.
using Pages = ChipPageDriver<SettingDialog2208>;

// A sample image of the KV2208 family made into newer-generation firmware (major
// version 3, so that the second id copy and the strings sit 80 elements further
// on) with a descriptor block of `descriptorSize` bytes.
QString NewGenerationImage(const QString& folder, size_t descriptorSize)
{
    std::optional<FirmwareImage> image = ReadBackImage(SampleImage("kv2208-sample.img"));
    if (!image)
        return {};
    image->parameters[kParamKeyVersion] = 0x03000000u | (image->parameters[kParamKeyVersion] & 0xFFFFFF);
    // The firmware id moves with the layout: word 5 of the newer base.
    image->parameters[kParamBaseKey2208NewGeneration + 5] = image->parameters[kParamBaseKey2208 + 5];
    image->descriptor.resize(descriptorSize, 0);
    const auto stream = BuildImageStream(*image, nullptr);
    const QString path = folder + QStringLiteral("/newgen-%1.bin").arg(descriptorSize);
    return stream && WriteImageFile(path, *stream, nullptr) ? path : QString();
}

} // namespace

class SettingDialog2208Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(InstallProgramModule()); }
    void cleanupTestCase() { ReleaseResourceModule(); }

    void unchangedSaveKeepsTheImage_data();
    void unchangedSaveKeepsTheImage();
    void everyFieldEditedSavedAndReloaded_data();
    void everyFieldEditedSavedAndReloaded();
    void refusedSaveLeavesFileAndImage_data();
    void refusedSaveLeavesFileAndImage();
    void pinValuesLoadAndStore_data();
    void pinValuesLoadAndStore();
    void pinValueWithoutRadioIsKept();
    void gpio7FollowsTheFamily();
    void schemaPresetsWireThePins_data();
    void schemaPresetsWireThePins();
    void unwiredLedIsUsedNowhere();
    void useExpertFlagFreezesThePage();
    void expertWindowBeforeAnyLoadShowsZeros_data();
    void expertWindowBeforeAnyLoadShowsZeros();
    void driveSleepValue();
    void driveSleepTexts_data();
    void driveSleepTexts();
    void newGenerationDescriptorOffset();
    void layoutFitsEveryModule_data();
    void layoutFitsEveryModule();
};

// ---- whole saves through the Setting page -------------------------------------------------

void SettingDialog2208Test::unchangedSaveKeepsTheImage_data()
{
    QTest::addColumn<QString>("sample");
    QTest::addColumn<QString>("name");
    QTest::newRow("KV2206, text") << "kv2206-sample.img" << "same.img";
    QTest::newRow("KV2208, text") << "kv2208-sample.img" << "same.img";
    QTest::newRow("KV2208, binary") << "kv2208-sample.img" << "same.bin";
}

void SettingDialog2208Test::unchangedSaveKeepsTheImage()
{
    QFETCH(QString, sample);
    QFETCH(QString, name);
    Pages pages;
    QVERIFY(pages.Load(sample.toLatin1().constData()));
    pages.Save(name);
    QVERIFY2(pages.messages.isEmpty(), qPrintable(pages.messages.join(QLatin1Char('\n'))));
    const auto original = ReadBackImage(SampleImage(sample.toLatin1().constData()));
    const auto saved = ReadBackImage(pages.Path(name));
    QVERIFY(original && saved);

    // Every value stays; the words the pages read that the image lacked are added
    // with the value 0 (the pages read and write words insert-on-miss), and only those.
    FirmwareImage expected = *original;
    for (const auto& [key, value] : saved->parameters) {
        if (original->parameters.contains(key))
            continue;
        QVERIFY2(key >= g_ParamBaseKey + 2 && key <= g_ParamBaseKey + 58, qPrintable(QString::number(key, 16)));
        expected.parameters[key] = 0;
    }
    QVERIFY2(*saved == expected, qPrintable(ImageDifferences(expected, *saved)));
    if (name.endsWith(QStringLiteral(".bin")))
        QVERIFY(TailIsSound(pages.Path(name)));
}

void SettingDialog2208Test::everyFieldEditedSavedAndReloaded_data()
{
    QTest::addColumn<QString>("sample");
    QTest::addColumn<QString>("name");
    QTest::newRow("KV2206 (family 0), text") << "kv2206-sample.img" << "edited.img";
    QTest::newRow("KV2208, binary") << "kv2208-sample.img" << "edited.bin";
}

void SettingDialog2208Test::everyFieldEditedSavedAndReloaded()
{
    QFETCH(QString, sample);
    QFETCH(QString, name);
    Pages pages;
    QVERIFY(pages.Load(sample.toLatin1().constData()));
    const bool is2208 = pages.setting->ImageFamily() == uint32_t(kChipFamily2208);
    // The image as an unchanged save leaves it (see unchangedSaveKeepsTheImage).
    const QString unchanged = QStringLiteral("unchanged") + name.mid(name.indexOf(QLatin1Char('.')));
    pages.Save(unchanged);
    const FirmwareImage loaded = *ReadBackImage(pages.Path(unchanged));
    FirmwareImage expected = loaded;

    // USB identity and custom INQUIRY texts; the revision is kept only by an image of a family.
    IdentityEdit identity;
    identity.product = QStringLiteral("Edited Disk");
    identity.inquiryProduct = QStringLiteral("FLASH DISK 16");
    identity.inquiryRevision = QStringLiteral("2.10");
    identity.TypeInto(&pages.Page(), expected, is2208);

    // Pins: GPIO2 and GPIO3 as LEDs first, so that the LED 1 and LED 2 controls take input.
    for (const auto& [radio, word, byte, value] : std::initializer_list<std::tuple<int, int, int, uint8_t>>{
             {1056, 5, 3, 2}, {1058, 6, 0, 2}, {1067, 6, 1, 5}, {1062, 6, 2, 3}, {1053, 6, 3, 8}}) {
        pages.Click(radio);
        PutByte(expected, word, byte, value);
    }
    pages.Click(is2208 ? 1069 : 1065);
    PutByte(expected, 58, 0, is2208 ? 7 : 0);
    // A pin click clears the use of an unwired LED in the first word of every
    // status group: a group the image lacked is added with 0.
    for (int first : {12, 16, 20, 24, 28, 32})
        Word(expected, first);

    // LEDs of the status shown (Not Connected): LED 0 blinks every second, LED 1
    // fades over 4 s at brightness 20, LED 2 is off.
    QVERIFY(pages.Enabled(LedStatusEditor::RadioId(1, 0)) && pages.Enabled(LedStatusEditor::RadioId(2, 0)));
    pages.Click(LedStatusEditor::RadioId(0, kLedBlink1s));
    pages.Click(LedStatusEditor::RadioId(1, kLedFade4s));
    pages.Control<QSlider>(LedStatusEditor::TrackbarId(1))->setValue(20);
    pages.Click(LedStatusEditor::RadioId(2, kLedOff));
    // State bits: LED k used at 9 + k, its mode at 16 + 3k; words W0 = state << 16,
    // W2 = its top half, W3 = the brightness bytes.
    const uint32_t state = (1u << 9) | (1u << 10) | (3u << 16) | (6u << 19);
    Word(expected, 12) = state << 16;
    Word(expected, 13) = 0;
    Word(expected, 14) = state & 0xFFFF0000u;
    Word(expected, 15) = 20u << 8;

    // Options, each turned the other way, and the drive-sleep value.
    for (const auto& [off, on, word, bit] : std::initializer_list<std::tuple<int, int, int, uint32_t>>{
             {1033, 1034, 36, 1u << 17}, {1035, 1040, 37, 1u << 27}, {1041, 1042, 36, 1u << 18}}) {
        const bool wasOn = pages.Checked(on);
        QCOMPARE(wasOn, (loaded.parameters.at(g_ParamBaseKey + uint32_t(word)) & bit) != 0);
        pages.Click(wasOn ? off : on);
        Word(expected, word) = wasOn ? Word(expected, word) & ~bit : Word(expected, word) | bit;
    }
    pages.Click(D::kDriveSleepOn);
    QVERIFY(pages.Enabled(D::kDriveSleepEdit));
    pages.Type(D::kDriveSleepEdit, QStringLiteral("42"));
    PutByte(expected, 36, 3, 42);

    // The Custom page is stored with the chip page for an image of the KV2208 family.
    auto* cdRomSize = qobject_cast<QLineEdit*>(DialogItem(pages.custom.get(), InquiryDialog::kCdRomSizeEdit));
    QVERIFY(cdRomSize);
    QCOMPARE(cdRomSize->isEnabled(), is2208);
    if (is2208) {
        QTest::keyClick(cdRomSize, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(cdRomSize, QStringLiteral("4096"));
        PutByte(expected, 2, 2, 0x07); // 2048 sectors - 1, high byte first
        PutByte(expected, 2, 3, 0xFF);
    }

    pages.Save(name);
    QVERIFY2(pages.messages.isEmpty(), qPrintable(pages.messages.join(QLatin1Char('\n'))));
    const auto saved = ReadBackImage(pages.Path(name));
    QVERIFY(saved);
    QVERIFY2(*saved == expected, qPrintable(ImageDifferences(expected, *saved)));
    if (is2208) {
        QCOMPARE(QFileInfo(pages.Path(name)).size() % 1024, 0);
        QVERIFY(TailIsSound(pages.Path(name)));
    }

    // Reloaded on a fresh Setting page, the widgets show the edits.
    Pages again;
    QVERIFY(again.LoadFile(pages.Path(name)));
    const QStringList notShown = identity.NotShownBy(&again.Page(), is2208);
    QVERIFY2(notShown.isEmpty(), qPrintable(notShown.join(QLatin1Char('\n'))));
    for (int radio : {1056, 1058, 1067, 1062, 1053})
        QVERIFY2(again.Checked(radio), qPrintable(QString::number(radio)));
    QCOMPARE(again.Checked(1069), is2208);
    QVERIFY(again.Checked(D::kDriveSleepOn));
    QCOMPARE(again.Text(D::kDriveSleepEdit), QStringLiteral("42"));
    QVERIFY(again.Checked(LedStatusEditor::RadioId(0, kLedBlink1s)));
    QVERIFY(again.Checked(LedStatusEditor::RadioId(1, kLedFade4s)));
    QCOMPARE(again.Control<QSlider>(LedStatusEditor::TrackbarId(1))->value(), 20);
    QVERIFY(again.Checked(LedStatusEditor::RadioId(2, kLedOff)));
}

void SettingDialog2208Test::refusedSaveLeavesFileAndImage_data()
{
    QTest::addColumn<int>("edit");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("typed"); // else set as a text that got past the typing rules
    QTest::addColumn<int>("descriptorSize"); // 0: as loaded
    QTest::addColumn<QString>("message");
    const QString thirtyOne(31, QLatin1Char('M'));
    QTest::newRow("manufacturer of 31") << 1007 << thirtyOne << true << 0
                                        << "Manufacture string cannot be longer than 30 characters.";
    QTest::newRow("product of 31") << 1008 << thirtyOne << true << 0
                                   << "Product string cannot be longer than 30 characters.";
    QTest::newRow("serial of 31") << 1006 << QString(31, QLatin1Char('1')) << false << 0
                                  << "serial number cannot be longer than 30 characters.";
    QTest::newRow("vendor id not hex") << 1004 << "12g4" << false << 0
                                       << "Cannot convert hex stirng 12g4 to integer.";
    QTest::newRow("drive sleep above 255") << int(D::kDriveSleepEdit) << "300" << false << 0
                                           << "The drive-sleep value must be from 0 to 255.";
    QTest::newRow("drive sleep not decimal") << int(D::kDriveSleepEdit) << "4x" << false << 0
                                             << "The drive-sleep value \"4x\" is not a decimal number.";
    QTest::newRow("descriptor block without the serial") << 0 << "" << false << 300
                                                         << "The image's USB descriptor block holds 300 bytes, too few "
                                                            "for the Serial Number.";
    QTest::newRow("descriptor block without the second ids")
        << 0 << "" << false << 90 << "The image's USB descriptor block holds 90 bytes, too few for the Vendor ID.";
}

void SettingDialog2208Test::refusedSaveLeavesFileAndImage()
{
    QFETCH(int, edit);
    QFETCH(QString, text);
    QFETCH(bool, typed);
    QFETCH(int, descriptorSize);
    QFETCH(QString, message);
    Pages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    // Edits that would be stored if the save went on.
    pages.Type(1005, QStringLiteral("beef"));
    pages.Click(1056);
    pages.Click(D::kDriveSleepOn);
    if (edit != 0) {
        if (typed)
            pages.Type(edit, text);
        else
            pages.Control<QLineEdit>(edit)->setText(text);
        QCOMPARE(pages.Text(edit), text);
    }
    if (descriptorSize != 0)
        pages.setting->Image().descriptor.resize(size_t(descriptorSize));

    const QString target = pages.Path(QStringLiteral("target.img"));
    const QByteArray before = FileBytes(SampleImage("kv2208-sample.img"));
    QVERIFY(WriteBytes(target, before));
    const FirmwareImage image = pages.setting->Image();
    const DiskAccessLedWords sets = pages.setting->Document().diskAccessLedWords();
    pages.Save(QStringLiteral("target.img"));

    QCOMPARE(pages.messages, QStringList{message});
    QCOMPARE(FileBytes(target), before);
    QVERIFY2(pages.setting->Image() == image, qPrintable(ImageDifferences(image, pages.setting->Image())));
    QVERIFY(pages.setting->Document().diskAccessLedWords() == sets);
    QCOMPARE(pages.SettingText(SettingDialog::kSavedPathEdit), QString());
}

// ---- pins -------------------------------------------------------------------------------

void SettingDialog2208Test::pinValuesLoadAndStore_data()
{
    QTest::addColumn<int>("word");
    QTest::addColumn<int>("byte");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("radio");
    QTest::addColumn<QList<int>>("row");
    const QList<int> gpio2{1055, 1056}, gpio3{1057, 1054, 1058, 1070}, gpio4{1059, 1060, 1066, 1067},
        gpio5{1061, 1062}, gpio6{1063, 1064, 1068, 1053}, gpio7{1065, 1069};
    const struct {
        const char* name;
        int word, byte, value, radio;
        QList<int> row;
    } cases[] = {
        {"GPIO2 GPIO 2", 5, 3, 0, 1055, gpio2},    {"GPIO2 LED 1", 5, 3, 2, 1056, gpio2},
        {"GPIO3 GPIO 3", 6, 0, 0, 1057, gpio3},    {"GPIO3 Button 0", 6, 0, 1, 1054, gpio3},
        {"GPIO3 LED 2", 6, 0, 2, 1058, gpio3},     {"GPIO3 function 9", 6, 0, 9, 1070, gpio3},
        {"GPIO4 GPIO 4", 6, 1, 0, 1059, gpio4},    {"GPIO4 UART-RX", 6, 1, 3, 1060, gpio4},
        {"GPIO4 function 4", 6, 1, 4, 1066, gpio4}, {"GPIO4 function 5", 6, 1, 5, 1067, gpio4},
        {"GPIO5 GPIO 5", 6, 2, 0, 1061, gpio5},    {"GPIO5 UART-TX", 6, 2, 3, 1062, gpio5},
        {"GPIO6 GPIO 6", 6, 3, 0, 1063, gpio6},    {"GPIO6 Button 1", 6, 3, 1, 1064, gpio6},
        {"GPIO6 function 6", 6, 3, 6, 1068, gpio6}, {"GPIO6 Button 0", 6, 3, 8, 1053, gpio6},
        {"GPIO7 GPIO 7", 58, 0, 0, 1065, gpio7},   {"GPIO7 function 7", 58, 0, 7, 1069, gpio7},
    };
    for (const auto& c : cases)
        QTest::newRow(c.name) << c.word << c.byte << c.value << c.radio << c.row;
}

void SettingDialog2208Test::pinValuesLoadAndStore()
{
    QFETCH(int, word);
    QFETCH(int, byte);
    QFETCH(int, value);
    QFETCH(int, radio);
    QFETCH(QList<int>, row);
    Pages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    const auto byteOf = [&] { return int((pages.Words()[word] >> (8 * byte)) & 0xFF); };

    // Loading shows the stored value, and only it, in its row.
    const uint32_t others = 0xA5C3E1F7u & ~(0xFFu << (8 * byte));
    pages.Words()[word] = others | uint32_t(value) << (8 * byte);
    pages.Page().LoadParameters();
    for (int each : row)
        QVERIFY2(pages.Checked(each) == (each == radio), qPrintable(QString::number(each)));

    // Picking another radio of the row and saving stores its value, the other bytes kept.
    const int other = row.first() == radio ? row.last() : row.first();
    pages.Click(other);
    pages.Page().SaveParameters();
    QVERIFY(byteOf() != value);
    QCOMPARE(pages.Words()[word] & ~(0xFFu << (8 * byte)), others);
    // ... and picking the radio back stores the value again.
    pages.Click(radio);
    pages.Page().SaveParameters();
    QCOMPARE(byteOf(), value);
    QCOMPARE(pages.Words()[word] & ~(0xFFu << (8 * byte)), others);
}

void SettingDialog2208Test::pinValueWithoutRadioIsKept()
{
    Pages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    pages.Words()[6] = 0x00000007; // GPIO3 = 7: no radio of its row
    pages.Page().LoadParameters();
    for (int radio : {1057, 1054, 1058, 1070})
        QVERIFY(!pages.Checked(radio));
    QVERIFY(pages.Checked(1059) && pages.Checked(1061) && pages.Checked(1063));
    pages.Page().SaveParameters();
    QCOMPARE(pages.Words()[6], 0x00000007u);

    // Button 0 to LED 2 stores 2, the LED 2 value, not the radio's place in its row.
    pages.Words()[6] = 0x00000001;
    pages.Page().LoadParameters();
    QVERIFY(pages.Checked(1054));
    pages.Click(1058);
    pages.Page().SaveParameters();
    QCOMPARE(pages.Words()[6], 0x00000002u);
}

void SettingDialog2208Test::gpio7FollowsTheFamily()
{
    Pages pages;
    QVERIFY(pages.Load("kv2206-sample.img"));
    QCOMPARE(pages.setting->ImageFamily(), 0u);
    const uint32_t key = g_ParamBaseKey + 58;

    // An image of family 0 shows nothing for GPIO7 and never stores its function 7.
    pages.Words()[58] = 7;
    pages.Page().LoadParameters();
    QVERIFY(!pages.Checked(1065) && !pages.Checked(1069));
    pages.Click(1069);
    pages.Page().SaveParameters();
    QCOMPARE(pages.Words()[58], 7u);

    // "GPIO 7" stores 0 in any family, and adds the word when the image lacks it.
    pages.setting->Image().parameters.erase(key);
    pages.Click(1065);
    pages.Page().SaveParameters();
    QVERIFY(pages.setting->Image().parameters.contains(key));
    QCOMPARE(pages.setting->Image().parameters.at(key), 0u);

    // Without a GPIO7 choice the save adds no word 58.
    pages.Page().LoadParameters();
    pages.setting->Image().parameters.erase(key);
    pages.Page().SaveParameters();
    QVERIFY(!pages.setting->Image().parameters.contains(key));
}

// ---- LEDs and schema ------------------------------------------------------------------

void SettingDialog2208Test::schemaPresetsWireThePins_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("gpio2");
    QTest::addColumn<int>("gpio3");
    for (int row = 0; row < 9; ++row)
        QTest::addRow("preset %d", row) << row << (row < 3 ? 1055 : 1056) << (row < 7 ? 1057 : 1058);
}

void SettingDialog2208Test::schemaPresetsWireThePins()
{
    QFETCH(int, row);
    QFETCH(int, gpio2);
    QFETCH(int, gpio3);
    Pages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    pages.Click(1070); // GPIO3 as function 9: the preset puts it back to a GPIO or a LED
    pages.Choose(LedStatusEditor::kSchemaCombo, row);

    QVERIFY(pages.Checked(gpio2));
    QVERIFY(pages.Checked(gpio3));
    QVERIFY(!pages.Checked(1070) && !pages.Checked(1054));
    // Every LED the preset uses has its pin wired: the words are the preset's.
    const LedPresetRow& preset = g_ledSchemaPresets2208[size_t(row)];
    for (int i = 0; i < kLedWordCount; ++i)
        QVERIFY2(pages.Words()[kFirstLedWord + i] == preset[size_t(i)], qPrintable(QString::number(i)));
    // A preset is not edited LED by LED.
    for (int led = 0; led < kMaxLeds; ++led)
        QVERIFY(!pages.Enabled(LedStatusEditor::RadioId(led, 0)));

    pages.Save(QStringLiteral("preset.bin"));
    QVERIFY2(pages.messages.isEmpty(), qPrintable(pages.messages.join(QLatin1Char('\n'))));
    const auto saved = ReadBackImage(pages.Path(QStringLiteral("preset.bin")));
    QVERIFY(saved);
    for (int i = 0; i < kLedWordCount; ++i)
        QCOMPARE(saved->parameters.at(g_ParamBaseKey + uint32_t(kFirstLedWord + i)), preset[size_t(i)]);
    QCOMPARE(int(saved->parameters.at(g_ParamBaseKey + 5) >> 24), gpio2 == 1056 ? 2 : 0);
    QCOMPARE(int(saved->parameters.at(g_ParamBaseKey + 6) & 0xFF), gpio3 == 1058 ? 2 : 0);
}

void SettingDialog2208Test::unwiredLedIsUsedNowhere()
{
    Pages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    pages.Choose(LedStatusEditor::kSchemaCombo, 8); // both LED 1 and LED 2 wired and used
    LedPresetRow expected = g_ledSchemaPresets2208[8];

    // GPIO3 back to a GPIO: LED 2 (bits 4 and 27 of each group's first word) is used nowhere.
    pages.Click(1057);
    for (int group = 0; group < 6; ++group)
        expected[size_t(4 * group)] &= ~((1u << 4) | (1u << 27));
    for (int i = 0; i < kLedWordCount; ++i)
        QVERIFY2(pages.Words()[kFirstLedWord + i] == expected[size_t(i)], qPrintable(QString::number(i)));
    for (const auto& set : pages.setting->Document().diskAccessLedWords())
        QCOMPARE(set[0] & (1u << 4), 0u);

    // With "Custom", only the wired LEDs take input.
    pages.Choose(LedStatusEditor::kSchemaCombo, 9);
    pages.Choose(LedStatusEditor::kStatusCombo, kLedConnectedUsb2);
    QVERIFY(pages.Enabled(LedStatusEditor::RadioId(0, 0)));
    QVERIFY(pages.Enabled(LedStatusEditor::RadioId(1, 0)));
    QVERIFY(!pages.Enabled(LedStatusEditor::RadioId(2, 0)));
    QVERIFY(!pages.Enabled(LedStatusEditor::TrackbarId(2)));
    pages.Click(1055); // GPIO2 back to a GPIO as well
    QVERIFY(!pages.Enabled(LedStatusEditor::RadioId(1, 0)));
    QVERIFY(pages.Checked(LedStatusEditor::RadioId(1, kLedOff)));
    for (int group = 0; group < 6; ++group)
        QCOMPARE(pages.Words()[kFirstLedWord + 4 * group] & ((1u << 3) | (1u << 26)), 0u);
    pages.Click(1058);
    QVERIFY(pages.Enabled(LedStatusEditor::RadioId(2, 0)));
}

// ---- the use-expert flag, the drive-sleep value ----------------------------------------------

void SettingDialog2208Test::useExpertFlagFreezesThePage()
{
    Pages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    pages.setting->SetUseExpert(true);
    pages.Page().LoadParameters();

    QList<int> frozen{LedStatusEditor::kSchemaCombo, LedStatusEditor::kStatusCombo, 1025, 1026, 1027, 1028, 1048,
                      1033, 1034, 1035, 1040, 1041, 1042, 1600, 1601, 1050};
    for (int id = 2000; id <= 2026; ++id)
        frozen << id;
    for (int id = 1053; id <= 1070; ++id)
        frozen << id;
    for (int id : frozen)
        QVERIFY2(!pages.Enabled(id), qPrintable(QString::number(id)));
    for (int id : {1004, 1005, 1038, 1006, 1007, 1008})
        QVERIFY2(pages.Enabled(id), qPrintable(QString::number(id)));
    QVERIFY(!DialogItem(pages.custom.get(), InquiryDialog::kCdRomCheck)->isEnabled());

    // Nothing of the page reaches the image while the expert words rule, whatever the controls say.
    const FirmwareImage image = pages.setting->Image();
    pages.Control<QAbstractButton>(1056)->setChecked(true);
    pages.Control<QAbstractButton>(1042)->setChecked(!pages.Checked(1042));
    pages.Control<QAbstractButton>(D::kDriveSleepOn)->setChecked(true);
    pages.Control<QLineEdit>(D::kDriveSleepEdit)->setText(QStringLiteral("not a number"));
    QVERIFY(pages.Page().CheckParameters());
    pages.Page().SaveParameters();
    QVERIFY2(pages.setting->Image() == image, qPrintable(ImageDifferences(image, pages.setting->Image())));

    pages.setting->SetUseExpert(false);
    pages.Page().LoadParameters();
    for (int id : {1012, 1018, 1053, 1070, 1025, 1033, 1600})
        QVERIFY2(pages.Enabled(id), qPrintable(QString::number(id)));
}

void SettingDialog2208Test::expertWindowBeforeAnyLoadShowsZeros_data()
{
    QTest::addColumn<int>("startFamily");
    QTest::newRow("bridge page shown") << int(kChipFamily2208);
    QTest::newRow("card page shown") << int(kChipFamilyQrt1);
}

void SettingDialog2208Test::expertWindowBeforeAnyLoadShowsZeros()
{
    // No image yet: the window shows the 48 rows of the base layout, every value 0,
    // and opening it writes none of the chip page's defaults into the empty image.
    QFETCH(int, startFamily);
    EditorPages pages(ChipFamilyTag(startFamily), true, MakeProgramChipPage);
    g_ParamBaseKey = kParamBaseKeyOld;
    QStringList values;
    bool imageEmpty = false;
    QTimer::singleShot(0, [&] {
        if (auto* frame = qobject_cast<ExpertFrameDlg*>(QApplication::activeModalWidget())) {
            for (const ExpertRow& row : frame->Page()->Rows())
                values << QStringLiteral("%1=%2").arg(row.key, 0, 16).arg(frame->Page()->RowEdit(row.index)->text());
            imageEmpty = pages.setting->Image().parameters.empty();
            frame->reject();
        }
    });
    ExpertFrameDlg::Open(*pages.setting, pages.settings, nullptr);
    QCOMPARE(values.size(), 48);
    for (const QString& value : values)
        QVERIFY2(value.endsWith(QStringLiteral("=0")), qPrintable(value));
    QVERIFY(imageEmpty);
    QVERIFY(pages.messages.isEmpty());
}

void SettingDialog2208Test::driveSleepValue()
{
    Pages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    pages.Words()[36] = (pages.Words()[36] & 0x00FFFFFF) | 42u << 24;
    pages.Page().LoadParameters();
    QVERIFY(pages.Checked(D::kDriveSleepOn));
    QVERIFY(pages.Enabled(D::kDriveSleepEdit));
    QCOMPARE(pages.Text(D::kDriveSleepEdit), QStringLiteral("42"));

    // A keystroke that would go past 255 goes back to the loaded text.
    auto* edit = pages.Control<QLineEdit>(D::kDriveSleepEdit);
    edit->setCursorPosition(2);
    QTest::keyClick(edit, Qt::Key_9);
    QCOMPARE(edit->text(), QStringLiteral("42"));

    // "0" with the drive sleeping stores 0, which reloads as not sleeping.
    pages.Type(D::kDriveSleepEdit, QStringLiteral("0"));
    pages.Page().SaveParameters();
    QCOMPARE(pages.Words()[36] >> 24, 0u);
    pages.Page().LoadParameters();
    QVERIFY(pages.Checked(D::kDriveSleepOff));
    QVERIFY(!pages.Enabled(D::kDriveSleepEdit));

    pages.Click(D::kDriveSleepOn);
    QVERIFY(pages.Enabled(D::kDriveSleepEdit));
    pages.Type(D::kDriveSleepEdit, QStringLiteral("255"));
    pages.Page().SaveParameters();
    QCOMPARE(pages.Words()[36] >> 24, 255u);
    pages.Click(D::kDriveSleepOff);
    QVERIFY(!pages.Enabled(D::kDriveSleepEdit));
    pages.Page().SaveParameters();
    QCOMPARE(pages.Words()[36] >> 24, 0u);
}

void SettingDialog2208Test::driveSleepTexts_data()
{
    QTest::addColumn<bool>("on");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value"); // -1: refused
    QTest::newRow("off, whatever the text") << false << "junk" << 0;
    QTest::newRow("empty") << true << "" << 0;
    QTest::newRow("zero") << true << "0" << 0;
    QTest::newRow("one") << true << "1" << 1;
    QTest::newRow("255") << true << "255" << 255;
    QTest::newRow("leading zeros") << true << "0042" << 42;
    QTest::newRow("256") << true << "256" << -1;
    QTest::newRow("beyond 32 bits") << true << "99999999999999999999" << -1;
    QTest::newRow("sign") << true << "-1" << -1;
    QTest::newRow("hex") << true << "0x10" << -1;
    QTest::newRow("blank") << true << " 5" << -1;
    QTest::newRow("wide digit") << true << QString::fromUtf8("٥") << -1;
}

void SettingDialog2208Test::driveSleepTexts()
{
    QFETCH(bool, on);
    QFETCH(QString, text);
    QFETCH(int, value);
    QString message;
    std::optional<uint8_t> read;
    try {
        read = ReadDriveSleepValue(on, text, &message);
    } catch (...) {
        QFAIL("the text threw");
    }
    if (value < 0) {
        QVERIFY(!read);
        QVERIFY(!message.isEmpty());
    } else {
        QVERIFY(read);
        QCOMPARE(int(*read), value);
    }
}

// ---- the newer KV2208 firmware ---------------------------------------------------------------

void SettingDialog2208Test::newGenerationDescriptorOffset()
{
    Pages pages;
    pages.settings.FwVersions.push_back({8712, 3, 0});
    const QString fits = NewGenerationImage(pages.folder.path(), 512);
    const QString tooShort = NewGenerationImage(pages.folder.path(), 408);
    QVERIFY(!fits.isEmpty() && !tooShort.isEmpty());

    // Strings at 80 elements on: within a block of 512, the fields are stored there.
    QVERIFY(pages.LoadFile(fits));
    QCOMPARE(pages.setting->Document().newGeneration(), 1);
    QCOMPARE(pages.Text(1004), QStringLiteral("6e4b")); // the first copy, which does not move
    FirmwareImage expected = *ReadBackImage(fits);
    pages.Type(1004, QStringLiteral("abcd"));
    pages.Type(1007, QStringLiteral("New"));
    pages.Type(1008, QStringLiteral("Generation"));
    pages.Type(1006, QStringLiteral("1234"));
    PutId(expected.descriptor, 8, 0xabcd);
    PutId(expected.descriptor, 176, 0xabcd);
    for (size_t at : {size_t(10), size_t(12)})
        PutId(expected.descriptor, at + 168, uint16_t(expected.descriptor[at] | expected.descriptor[at + 1] << 8));
    PutStringDescriptor(expected.descriptor, 224, QStringLiteral("New"));
    PutStringDescriptor(expected.descriptor, 292, QStringLiteral("Generation"));
    PutStringDescriptor(expected.descriptor, 424, QStringLiteral("1234"));
    pages.Save(QStringLiteral("newgen-saved.bin"));
    QVERIFY2(pages.messages.isEmpty(), qPrintable(pages.messages.join(QLatin1Char('\n'))));
    const auto saved = ReadBackImage(pages.Path(QStringLiteral("newgen-saved.bin")));
    QVERIFY(saved);
    QVERIFY2(saved->descriptor == expected.descriptor, qPrintable(ImageDifferences(expected, *saved)));
    QVERIFY(TailIsSound(pages.Path(QStringLiteral("newgen-saved.bin"))));

    // A block of 408 ends before the serial: it loads as empty and the save is refused.
    QVERIFY(pages.LoadFile(tooShort));
    QCOMPARE(pages.Text(1006), QString());
    pages.Type(1007, QStringLiteral("New"));
    pages.Type(1008, QStringLiteral("Generation"));
    pages.Type(1006, QStringLiteral("1234"));
    const QByteArray before = FileBytes(tooShort);
    pages.messages.clear();
    pages.Save(QFileInfo(tooShort).fileName());
    QCOMPARE(pages.messages, QStringList{QStringLiteral(
                                 "The image's USB descriptor block holds 408 bytes, too few for the Serial Number.")});
    QCOMPARE(FileBytes(tooShort), before);
}

// ---- layout ----------------------------------------------------------------------------------

void SettingDialog2208Test::layoutFitsEveryModule_data()
{
    QTest::addColumn<int>("variant");
    for (int variant : {8, 9, 10, 11})
        QTest::addRow("Res%d", variant) << variant;
}

void SettingDialog2208Test::layoutFitsEveryModule()
{
    QFETCH(int, variant);
    const InstalledModule module(variant);
    QVERIFY2(module.loaded, qPrintable(module.error));

    Pages pages;
    QVERIFY(pages.Load("kv2208-sample.img"));
    const SettingDialog2208& page = pages.Page();
    // The page fills the place the Setting page gives its chip pages, inside it.
    QVERIFY(pages.setting->rect().contains(page.geometry()));
    const QStringList faults = ChipPageLayoutFaults(page) +
                               GroupsOutside(page, D::kLedGroup, {D::kLed0Group, D::kLed1Group, D::kLed2Group}) +
                               GroupsOutside(page, D::kOptionGroup,
                                             {D::kOption1Group, D::kOption2Group, D::kOption3Group, D::kDriveSleepGroup});
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
}

QTEST_MAIN(SettingDialog2208Test)
#include "setting_dialog_2208_test.moc"
