// The image editor end to end, in the real main window on a simulated farm, for
// each sample image: loaded through the Setting page, refused saves that leave the
// file byte for byte (cmp), every field of the chip page and the Custom page
// changed through the widgets, a few expert rows, the save read back and compared
// key by key and byte by byte with the image as the edits make it, the tail
// checked by an independent CRC, and the saved file loaded again. Then the saved
// image goes onto the Testing page and Update FW writes it into the farm's
// devices: what each chip boots from its flash (or card area) and what its memory
// holds after the restart carry the edited ids, strings and INQUIRY texts.
//
// The farm's clock runs a hundred times faster than real time.

#include "editor_page_support.h"
#include "main_window_on_farm.h"

#include "platform/sim/emulated_boot_image.h"
#include "tests/support/sim_farm_support.h"
#include "ui/app/program_pages.h"
#include "ui/controls/skin_button.h"
#include "ui/pages/expert_dialog.h"
#include "ui/pages/identity_fields.h"
#include "ui/pages/led_status_editor.h"
#include "ui/pages/setting_dialog_2208.h"
#include "ui/pages/testing_page.h"

#include "image/image_document.h"

#include <QComboBox>
#include <QFileInfo>
#include <QSlider>
#include <QTimer>

#include <memory>
#include <set>
#include <span>
#include <tuple>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace zelpro::testing_support;

Q_DECLARE_METATYPE(zelpro::platform::sim::SimChipModel)

namespace {

constexpr int kRunLimitMs = 120000;

const QString kManufacturer = QStringLiteral("Acmé 電子");
const QString kProduct = QStringLiteral("Edited Disk");
const QString kSerial = QStringLiteral("ABCDEF0123");
constexpr uint16_t kVid = 0x1a2b, kPid = 0x3c4d, kBcd = 0x0205;
const char* const kInquiryVendor = "ZELPRO";
const char* const kInquiryProduct = "EDITED DISK 13";
const char* const kInquiryRevision = "2.10";

// Where the emulated firmware keeps its descriptor block, as offsets into memory.bin
// (its window starts at 0x30000).
constexpr qsizetype kMemoryDescriptorBridge = 0xC;
constexpr qsizetype kMemoryDescriptorCard = 0x50C;

QByteArray Slice(const std::vector<uint8_t>& bytes, size_t at, size_t length)
{
    if (at + length > bytes.size())
        return QByteArray("<out of range>");
    return QByteArray(reinterpret_cast<const char*>(bytes.data() + at), qsizetype(length));
}

uint32_t Le32(const QByteArray& bytes, qsizetype at)
{
    if (at + 4 > bytes.size())
        return 0xDEADBEEF;
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 | uint32_t(uint8_t(bytes[at + 2])) << 16
           | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

bool SameFiles(const QString& a, const QString& b)
{
    return RunCheckTool({"cmp", Utf8Path(a), Utf8Path(b)}).Succeeded();
}

} // namespace

class EditorE2eTest : public QObject, MainWindowOnFarm {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> preparedRun_;
    QString openChoice_;
    QString saveChoice_;

    QString Path(const QString& name) const { return dir_->filePath(name); }
    QString Messages() const { return messages_.join(QLatin1Char('\n')); }

    // The farm, the sample config.xml and the main window with the program's editor pages.
    bool OpenWindow(ChipFamilyTag family, const SimFarmSpec& farm, QString runFolder = {})
    {
        DialogHooks hooks;
        hooks.askPassword = [](QWidget*, const ZelproSettings&) { return PasswordOutcome::Granted; };
        hooks.chooseOpenFile = [this](QWidget*, const QString&) { return openChoice_; };
        hooks.chooseSaveFile = [this](QWidget*, const QString&) { return saveChoice_; };
        hooks.makeChipPage = MakeProgramChipPage;
        hooks.showExpertSetting = ShowProgramExpertSetting;
        if (!MakeMainWindow(family, farm, std::move(hooks), std::move(runFolder)))
            return false;
        // The Expert Setting button shows with the Setting page only when the settings allow it.
        settings_->UseExpertParameter = 1;
        return ShowMainWindow();
    }

    SettingDialog& Setting() { return *window_->SettingPage(); }
    InquiryDialog& Custom() { return *window_->CustomPage(); }
    ChipParameterPage& Chip() { return *Setting().FamilyPage(); }

    void ClickWindowButton(int id) { QTest::mouseClick(window_->Button(id), Qt::LeftButton, {}, window_->Button(id)->rect().center()); }

    void Load(const QString& path)
    {
        openChoice_ = path;
        Click(&Setting(), SettingDialog::kLoadButton);
    }
    void Save(const QString& path)
    {
        saveChoice_ = path;
        Click(&Setting(), SettingDialog::kSaveButton);
    }

    // A save the page must refuse with `message`: the file stays byte for byte.
    void SaveRefused(const QString& path, const QString& message)
    {
        const QString copy = path + QStringLiteral(".before");
        QFile::remove(copy);
        QVERIFY(QFile::copy(path, copy));
        messages_.clear();
        Save(path);
        QCOMPARE(messages_, QStringList{message});
        QVERIFY2(SameFiles(path, copy), "a refused save changed the file");
        messages_.clear();
    }

    TestDialog& Testing() { return *window_->TestingPage(); }
    void SetChecked(int id, bool checked)
    {
        auto* box = Control<QAbstractButton>(&Testing(), id);
        if (box->isChecked() != checked)
            box->click();
        QCOMPARE(box->isChecked(), checked);
    }

    // The edits of the chip page, the Custom page and the expert window, each also
    // made in `expected`; then the save, its checks and the reload.
    void EditEveryPage(FirmwareImage& expected, bool bridgePage, bool hasFamily);
    void EditExpertRows(FirmwareImage& expected, const FirmwareImage& baseline, bool bridgeFamily);
    void ProduceAndCheck(const QString& edited, const FirmwareImage& image, bool card, bool restarted,
                         const SimFarmSpec& farm);

private slots:
    void initTestCase();
    void cleanup();
    void everyPageEditedSavedAndProduced_data();
    void everyPageEditedSavedAndProduced();
};

void EditorE2eTest::initTestCase()
{
    QVERIFY(InstallProgramModule());
    if (QStandardPaths::findExecutable(QStringLiteral("cmp")).isEmpty())
        QSKIP("needs cmp");
}

void EditorE2eTest::cleanup()
{
    CloseMainWindow();
    preparedRun_.reset();
}

void EditorE2eTest::everyPageEditedSavedAndProduced_data()
{
    QTest::addColumn<QString>("sample");
    QTest::addColumn<int>("settingsFamily");
    QTest::addColumn<SimChipModel>("model");
    QTest::addColumn<int>("chipId");
    QTest::newRow("KV2206") << "kv2206-sample.img" << int(kChipFamily2208) << SimChipModel::KV2206 << 0x2206;
    QTest::newRow("KV2208") << "kv2208-sample.img" << int(kChipFamily2208) << SimChipModel::KV2208 << 0x2208;
    QTest::newRow("KV2301") << "kv2301-sample.img" << int(kChipFamilyQrt1) << SimChipModel::KV2301 << 0x2301;
}

void EditorE2eTest::everyPageEditedSavedAndProduced()
{
    QFETCH(QString, sample);
    QFETCH(int, settingsFamily);
    QFETCH(SimChipModel, model);
    QFETCH(int, chipId);

    std::vector<SimDeviceSpec> devices;
    for (int port : {1, 2}) {
        devices.push_back(RootHubChip(QStringLiteral("d%1").arg(port), port, model, 64ull << 20));
        devices.back().chipId = uint32_t(chipId);
    }
    // The bridge chips already run the sample's firmware (written into their flash
    // before the farm starts), so that the program identifies them.
    QString runFolder;
    if (model != SimChipModel::KV2301) {
        preparedRun_ = std::make_unique<QTemporaryDir>();
        const std::optional<std::vector<uint8_t>> stream =
            ReadImageFile(SampleImage(sample.toLatin1().constData()), nullptr);
        QVERIFY(preparedRun_->isValid() && stream);
        for (const SimDeviceSpec& device : devices) {
            QVERIFY(QDir(preparedRun_->path()).mkpath(device.name));
            QVERIFY(WriteBytes(preparedRun_->filePath(device.name + QStringLiteral("/flash.bin")),
                               QByteArray(reinterpret_cast<const char*>(stream->data()), qsizetype(stream->size()))));
        }
        runFolder = preparedRun_->path();
    }
    QVERIFY(OpenWindow(ChipFamilyTag(settingsFamily), RootHubFarm(devices), runFolder));
    QVERIFY2(WaitForDeviceRows(2), "the farm is listed");

    // The Setting page, the sample through its Load button.
    ClickWindowButton(kSettingButton);
    QCOMPARE(window_->CurrentPage(), MainPage::Setting);
    Load(SampleImage(sample.toLatin1().constData()));
    QVERIFY2(Setting().Document().isLoaded(), qPrintable(Messages()));
    QCOMPARE(messages_, QStringList());
    const uint32_t family = Setting().ImageFamily();
    const bool card = family == uint32_t(kChipFamilyQrt1);
    const bool bridgeFamily = family == uint32_t(kChipFamily2208);
    QCOMPARE(Setting().FamilyPage(), Setting().ChipPageOf(card ? ChipPage::Page2301 : ChipPage::Page2208));
    QCOMPARE(Text(&Setting(), SettingDialog::kLoadedPathEdit).isEmpty(), false);

    // An unchanged save keeps every value; it adds only the words the pages read
    // that the image lacked, with 0.
    const QString unchanged = Path(QStringLiteral("unchanged.bin"));
    Save(unchanged);
    QVERIFY2(messages_.isEmpty(), qPrintable(Messages()));
    const std::optional<FirmwareImage> original = ReadBackImage(SampleImage(sample.toLatin1().constData()));
    const std::optional<FirmwareImage> baseline = ReadBackImage(unchanged);
    QVERIFY(original && baseline);
    {
        FirmwareImage widened = *original;
        for (const auto& [key, value] : baseline->parameters)
            if (!original->parameters.contains(key) && key >= g_ParamBaseKey && key < g_ParamBaseKey + 128)
                widened.parameters[key] = 0;
        QVERIFY2(*baseline == widened, qPrintable(ImageDifferences(widened, *baseline)));
    }
    if (family != 0)
        QVERIFY2(TailIsSound(unchanged), "the unchanged save's tail");

    // Refused saves leave the file as it was.
    Type(&Chip(), 1007, QString(31, QLatin1Char('M')));
    SaveRefused(unchanged, QStringLiteral("Manufacture string cannot be longer than 30 characters."));
    Type(&Chip(), 1007, kManufacturer);
    if (bridgeFamily) {
        ClickWindowButton(kCustomButton);
        QCOMPARE(window_->CurrentPage(), MainPage::Custom);
        QVERIFY(Checked(&Custom(), InquiryDialog::kCdRomCheck));
        Type(&Custom(), InquiryDialog::kCdRomSizeEdit, QStringLiteral("131074"));
        ClickWindowButton(kSettingButton);
        SaveRefused(unchanged, kCdRomSizeRangeText);
    }

    FirmwareImage expected = *baseline;
    EditEveryPage(expected, !card, family != 0);
    if (QTest::currentTestFailed())
        return;
    EditExpertRows(expected, *baseline, bridgeFamily);
    if (QTest::currentTestFailed())
        return;

    const QString edited = Path(QStringLiteral("edited.bin"));
    Save(edited);
    QVERIFY2(messages_.isEmpty(), qPrintable(Messages()));
    const std::optional<FirmwareImage> saved = ReadBackImage(edited);
    QVERIFY(saved);
    QVERIFY2(*saved == expected, qPrintable(ImageDifferences(expected, *saved)));
    if (family != 0) {
        QCOMPARE(QFileInfo(edited).size() % 1024, 0);
        QVERIFY2(TailIsSound(edited), "the edited save's tail");
    }
    // With the expert words ruling, the identity is still checked: a refused save
    // over the edited file leaves it whole.
    Type(&Chip(), 1008, QString(31, QLatin1Char('P')));
    SaveRefused(edited, QStringLiteral("Product string cannot be longer than 30 characters."));
    Type(&Chip(), 1008, kProduct);

    // The saved file loaded again shows the edits, and saves as it was.
    Load(unchanged);
    QVERIFY(Text(&Chip(), 1004) != QStringLiteral("1a2b"));
    Load(edited);
    QVERIFY2(messages_.isEmpty(), qPrintable(Messages()));
    QCOMPARE(Text(&Chip(), 1004), QStringLiteral("1a2b"));
    QCOMPARE(Text(&Chip(), 1005), QStringLiteral("3c4d"));
    QCOMPARE(Text(&Chip(), 1038), QStringLiteral("205"));
    QCOMPARE(Text(&Chip(), 1007), kManufacturer);
    QCOMPARE(Text(&Chip(), 1008), kProduct);
    QCOMPARE(Text(&Chip(), 1006), kSerial);
    QVERIFY(Checked(&Chip(), IdentityFields::kCustomInquiryRadio));
    QCOMPARE(Text(&Chip(), 1027), QString::fromLatin1(kInquiryVendor));
    QCOMPARE(Text(&Chip(), 1028), QString::fromLatin1(kInquiryProduct));
    if (family != 0)
        QCOMPARE(Text(&Chip(), 1048), QString::fromLatin1(kInquiryRevision));
    if (bridgeFamily) {
        QVERIFY(Checked(&Custom(), InquiryDialog::kPagesOnRadio));
        QCOMPARE(Text(&Custom(), InquiryDialog::kFirstPageCodeEdit), QStringLiteral("80"));
        QCOMPARE(Text(&Custom(), InquiryDialog::kFirstPageDataEdit), QStringLiteral("0123"));
        QCOMPARE(Text(&Custom(), InquiryDialog::kFirstPageCodeEdit + 1), QStringLiteral("C1"));
        QCOMPARE(Text(&Custom(), InquiryDialog::kFirstPageDataEdit + 1), QStringLiteral("A1B2C3"));
        QCOMPARE(Text(&Custom(), InquiryDialog::kCdRomSizeEdit), QStringLiteral("4096"));
    }
    const QString resaved = Path(QStringLiteral("resaved.bin"));
    Save(resaved);
    QVERIFY2(messages_.isEmpty(), qPrintable(Messages()));
    QVERIFY2(SameFiles(edited, resaved), "the reloaded image saves as it was");

    ProduceAndCheck(edited, *saved, card, model != SimChipModel::KV2206, RootHubFarm(devices));
}

void EditorE2eTest::EditEveryPage(FirmwareImage& expected, bool bridgePage, bool hasFamily)
{
    QWidget* chip = &Chip();

    // USB identity: both copies of the ids, the strings at 144, 212 and 344.
    Type(chip, 1004, QStringLiteral("1a2b"));
    Type(chip, 1005, QStringLiteral("3c4d"));
    Type(chip, 1038, QStringLiteral("205"));
    Type(chip, 1007, kManufacturer);
    Type(chip, 1008, kProduct);
    Type(chip, 1006, kSerial);
    for (size_t copy : {size_t(0), size_t(88)}) {
        PutId(expected.descriptor, 8 + copy, kVid);
        PutId(expected.descriptor, 10 + copy, kPid);
        PutId(expected.descriptor, 12 + copy, kBcd);
    }
    PutStringDescriptor(expected.descriptor, 144, kManufacturer);
    PutStringDescriptor(expected.descriptor, 212, kProduct);
    PutStringDescriptor(expected.descriptor, 344, kSerial);

    // Custom INQUIRY texts; the revision is kept only by an image of a family.
    Click(chip, IdentityFields::kCustomInquiryRadio);
    QVERIFY(Enabled(chip, 1027) && Enabled(chip, 1028) && Enabled(chip, 1048));
    Type(chip, 1027, QString::fromLatin1(kInquiryVendor));
    Type(chip, 1028, QString::fromLatin1(kInquiryProduct));
    Type(chip, 1048, QString::fromLatin1(kInquiryRevision));
    Word(expected, 36) |= 1u << 16;
    PutText(expected, 38, 8, kInquiryVendor);
    PutText(expected, 40, 16, kInquiryProduct);
    if (hasFamily)
        PutText(expected, 48, 4, kInquiryRevision);

    if (bridgePage) {
        // Pins: GPIO2 and GPIO3 as LEDs, so that LED 1 and LED 2 take input.
        for (const auto& [radio, word, byte, value] : std::initializer_list<std::tuple<int, int, int, uint8_t>>{
                 {1056, 5, 3, 2}, {1058, 6, 0, 2}, {1067, 6, 1, 5}, {1062, 6, 2, 3}, {1053, 6, 3, 8}}) {
            Click(chip, radio);
            PutByte(expected, word, byte, value);
        }
        const bool is2208 = hasFamily;
        Click(chip, is2208 ? 1069 : 1065);
        PutByte(expected, 58, 0, is2208 ? 7 : 0);
        // A pin click clears the use of an unwired LED in the first word of every
        // status group: a group the image lacked gets its word.
        for (int first : {12, 16, 20, 24, 28, 32})
            Word(expected, first);
    }

    // LEDs, status by status (a group of four words each: W0 = state << 16, W1 = 0,
    // W2 = the state's top half, W3 = the brightness bytes; LED k used at state
    // bit 9 + k, its mode at 16 + 3k). Not Connected: LED 0 blinks every second,
    // LED 1 fades over 4 s at 20, LED 2 off.
    QCOMPARE(Control<QComboBox>(chip, LedStatusEditor::kStatusCombo)->currentIndex(), int(kLedNotConnected));
    QVERIFY(Enabled(chip, LedStatusEditor::RadioId(0, 0)) && Enabled(chip, LedStatusEditor::RadioId(1, 0)));
    Click(chip, LedStatusEditor::RadioId(0, kLedBlink1s));
    Click(chip, LedStatusEditor::RadioId(1, kLedFade4s));
    Control<QSlider>(chip, LedStatusEditor::TrackbarId(1))->setValue(20);
    if (bridgePage)
        Click(chip, LedStatusEditor::RadioId(2, kLedOff));
    uint32_t state = (1u << 9) | (1u << 10) | (3u << 16) | (6u << 19);
    Word(expected, 12) = state << 16;
    Word(expected, 13) = 0;
    Word(expected, 14) = state & 0xFFFF0000u;
    Word(expected, 15) = 20u << 8;
    // Asleep at USB 3 (words 28-31): LED 0 fades over 2 s at 10, LED 1 blinks every 100 ms.
    Choose(chip, LedStatusEditor::kStatusCombo, kLedAsleepUsb3);
    Click(chip, LedStatusEditor::RadioId(0, kLedFade2s));
    Control<QSlider>(chip, LedStatusEditor::TrackbarId(0))->setValue(10);
    Click(chip, LedStatusEditor::RadioId(1, kLedBlink100ms));
    if (bridgePage)
        Click(chip, LedStatusEditor::RadioId(2, kLedOff));
    state = (1u << 9) | (1u << 10) | (5u << 16) | (1u << 19);
    Word(expected, 28) = state << 16;
    Word(expected, 29) = 0;
    Word(expected, 30) = state & 0xFFFF0000u;
    Word(expected, 31) = 10u;

    if (bridgePage) {
        // Options, each turned the other way, and the drive-sleep value.
        for (const auto& [off, on, word, bit] : std::initializer_list<std::tuple<int, int, int, uint32_t>>{
                 {1033, 1034, 36, 1u << 17}, {1035, 1040, 37, 1u << 27}, {1041, 1042, 36, 1u << 18}}) {
            const bool wasOn = Checked(chip, on);
            QCOMPARE(wasOn, (Word(expected, word) & bit) != 0);
            Click(chip, wasOn ? off : on);
            Word(expected, word) = wasOn ? Word(expected, word) & ~bit : Word(expected, word) | bit;
        }
        Click(chip, SettingDialog2208::kDriveSleepOn);
        QVERIFY(Enabled(chip, SettingDialog2208::kDriveSleepEdit));
        Type(chip, SettingDialog2208::kDriveSleepEdit, QStringLiteral("42"));
        PutByte(expected, 36, 3, 42);
    }

    // The Custom page edits an image of the KV2208 family only; for the others it is inert.
    ClickWindowButton(kCustomButton);
    QCOMPARE(window_->CurrentPage(), MainPage::Custom);
    QWidget* custom = &Custom();
    if (Setting().ImageFamily() != uint32_t(kChipFamily2208)) {
        for (int id : {int(InquiryDialog::kPagesOnRadio), int(InquiryDialog::kFirstEntryCheck),
                       int(InquiryDialog::kCdRomCheck), int(InquiryDialog::kCdRomSizeEdit)})
            QVERIFY2(!Enabled(custom, id), qPrintable(QString::number(id)));
    } else {
        // Two pages, 80 [01 23] and C1 [A1 B2 C3], switched on; a CD-ROM of 4096 KB.
        QVERIFY(Checked(custom, InquiryDialog::kPagesOffRadio));
        Click(custom, InquiryDialog::kPagesOnRadio);
        Click(custom, InquiryDialog::kFirstEntryCheck);
        Click(custom, InquiryDialog::kFirstEntryCheck + 1);
        QTest::keyClicks(Control<QLineEdit>(custom, InquiryDialog::kFirstPageCodeEdit), QStringLiteral("80"));
        QTest::keyClicks(Control<QLineEdit>(custom, InquiryDialog::kFirstPageDataEdit), QStringLiteral("0123"));
        QTest::keyClicks(Control<QLineEdit>(custom, InquiryDialog::kFirstPageCodeEdit + 1), QStringLiteral("C1"));
        QTest::keyClicks(Control<QLineEdit>(custom, InquiryDialog::kFirstPageDataEdit + 1), QStringLiteral("A1B2C3"));
        Word(expected, kInquiryOnWord) |= kInquiryPagesOnBit;
        const uint32_t stream[9] = {0x01028002, 0xA103C123, 0x0000C3B2, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 9; ++i)
            Word(expected, kInquiryStreamWord + i) = stream[i];
        QVERIFY(Checked(custom, InquiryDialog::kCdRomCheck));
        Type(custom, InquiryDialog::kCdRomSizeEdit, QStringLiteral("4096"));
        PutByte(expected, kCdRomSizeWord, 2, 0x07); // 2048 sectors - 1, high byte first
        PutByte(expected, kCdRomSizeWord, 3, 0xFF);
    }
    ClickWindowButton(kSettingButton);
    QCOMPARE(window_->CurrentPage(), MainPage::Setting);
}

void EditorE2eTest::EditExpertRows(FirmwareImage& expected, const FirmwareImage& baseline, bool bridgeFamily)
{
    // The window opens modally from the main window's button: it is worked from the
    // event loop it runs. Each row's key is read from its label, as the operator reads it.
    QString failure = QStringLiteral("no expert window opened");
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    std::vector<uint32_t> absent;
    QTimer opened; // on the stack, so it never fires after this function
    opened.setSingleShot(true);
    connect(&opened, &QTimer::timeout, this, [&] {
        auto* frame = qobject_cast<ExpertFrameDlg*>(QApplication::activeModalWidget());
        if (!frame)
            return;
        failure.clear();
        Click(frame, ExpertFrameDlg::kUseExpertCheck);
        // The first and the last row whose word the image holds, on the KV2208 family
        // the rows 70-74 (their labels sit next to another key), and the first row
        // whose word the image lacks: its value creates no word.
        const int rows = int(frame->Page()->Rows().size());
        std::vector<std::pair<int, uint32_t>> held;
        std::optional<std::pair<int, uint32_t>> lacking;
        for (int row = 0; row < rows; ++row) {
            const QString label = DialogItem(frame->Page(), kFirstExpertLabel + row)->property("text").toString();
            bool ok = false;
            const uint32_t key = label.left(10).toUInt(&ok, 16);
            if (!ok) {
                failure = QStringLiteral("row %1 shows no key: %2").arg(row).arg(label);
                return;
            }
            // Rows of the words the pages edited, and of the firmware's id and version
            // (which decide whether the image loads at all), are left as they are.
            const auto before = baseline.parameters.find(key);
            const bool pageEdited = before != baseline.parameters.end() && expected.parameters.at(key) != before->second;
            const bool identity = key == g_ParamBaseKey + 4 || key == g_ParamBaseKey + 5 || key == kParamKeyVersion;
            if (expected.parameters.contains(key) && (pageEdited || identity))
                continue;
            if (expected.parameters.contains(key))
                held.emplace_back(row, key);
            else if (!lacking)
                lacking = std::pair{row, key};
        }
        if (held.empty()) {
            failure = QStringLiteral("no row names a word of the image");
            return;
        }
        std::vector<std::pair<int, uint32_t>> picks{held.front(), held.back()};
        for (const auto& pick : held)
            if (bridgeFamily && pick.first >= 70 && pick.first < 75)
                picks.push_back(pick);
        if (lacking)
            picks.push_back(*lacking);
        for (const auto& [row, key] : picks) {
            const uint32_t value = 0x5A00A500u + uint32_t(row);
            QLineEdit* edit = frame->Page()->RowEdit(row);
            edit->selectAll();
            QTest::keyClick(edit, Qt::Key_Backspace);
            QTest::keyClicks(edit, QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')));
            if (expected.parameters.contains(key))
                writes.emplace_back(key, value);
            else
                absent.push_back(key);
        }
        if (auto* ok = qobject_cast<QAbstractButton*>(DialogItem(frame, 1)))
            ok->click();
        else
            frame->accept();
    });
    opened.start(0);
    ClickWindowButton(kExpertSettingButton);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(messages_.isEmpty(), qPrintable(Messages()));
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(!writes.empty());
    for (const auto& [key, value] : writes)
        expected.parameters[key] = value;
    for (uint32_t key : absent)
        QVERIFY2(!Setting().Image().parameters.contains(key), qPrintable(QString::number(key, 16)));
    QVERIFY(Setting().UseExpert());
    // The chip page no longer edits the words.
    QVERIFY(!Enabled(&Chip(), LedStatusEditor::kSchemaCombo));
}

void EditorE2eTest::ProduceAndCheck(const QString& edited, const FirmwareImage& image, bool card, bool restarted,
                                    const SimFarmSpec& farm)
{
    // The saved image on the Testing page, Update FW alone.
    ClickWindowButton(kTestingButton);
    QCOMPARE(window_->CurrentPage(), MainPage::Testing);
    openChoice_ = edited;
    Click(&Testing(), TestDialog::kImageBrowseButton);
    QVERIFY2(messages_.isEmpty(), qPrintable(Messages()));
    QCOMPARE(Text(&Testing(), TestDialog::kImagePathEdit), edited);
    QVERIFY(Testing().RunImageState().image());
    SetChecked(TestDialog::kRecoveryCheck, false);
    SetChecked(TestDialog::kUpdateFirmwareCheck, true);
    SetChecked(TestDialog::kPartitionFormatCheck, false);
    SetChecked(TestDialog::kRwTestCheck, false);
    // The bridge chips restart into the new firmware only when the settings ask for it.
    settings_->IsReconnecting = 1;
    QVERIFY2(WaitForScansToEnd(), "the scans ended");
    Click(&Testing(), TestDialog::kRunAllButton);
    QVERIFY2(!Enabled(&Testing(), TestDialog::kRunAllButton), "the run holds the run controls");
    QVERIFY2(QTest::qWaitFor([&] {
                 return !Testing().Manager().running && Enabled(&Testing(), TestDialog::kRunAllButton);
             }, kRunLimitMs),
             "the run ended");
    QVERIFY2(messages_.isEmpty(), qPrintable(Messages()));
    const CListCtrlCl& list = *Testing().PortList();
    const QList<int> rows = DeviceRows(list);
    QCOMPARE(rows.size(), 2);
    for (int row : rows)
        QVERIFY2(list.GetItemText(row, kColumnStatus) == kPassText,
                 qPrintable(QStringLiteral("row %1: %2").arg(row).arg(list.GetItemText(row, kColumnStatus))));

    // What each chip boots and what its memory holds after the restart.
    const QByteArray manufacturer = StringDescriptor(kManufacturer);
    const QByteArray product = StringDescriptor(kProduct);
    std::vector<std::pair<QString, QString>> written; // device, the serial its stored image holds
    for (const QString& name : {QStringLiteral("d1"), QStringLiteral("d2")}) {
        const QDir folder(sim_->Host().DeviceFolder(name));
        const QByteArray stored = FileBytes(folder.filePath(card ? QStringLiteral("area0.bin") : QStringLiteral("flash.bin")));
        const std::optional<BootImage> boot = ReadBootImage(
            std::span(reinterpret_cast<const uint8_t*>(stored.constData()), size_t(stored.size())));
        QVERIFY2(boot, qPrintable(name));
        QCOMPARE(Slice(boot->descriptor, 8, 6), Slice(image.descriptor, 8, 6));
        QCOMPARE(Slice(boot->descriptor, 8, 2), QByteArray("\x2b\x1a", 2));
        QCOMPARE(Slice(boot->descriptor, 10, 2), QByteArray("\x4d\x3c", 2));
        QCOMPARE(Slice(boot->descriptor, 144, size_t(manufacturer.size())), manufacturer);
        QCOMPARE(Slice(boot->descriptor, 212, size_t(product.size())), product);
        QCOMPARE(boot->baseKey, g_ParamBaseKey);
        QString serial;
        const std::vector<uint8_t>& block = boot->descriptor;
        for (size_t at = 346; at + 1 < block.size() && at < 344 + size_t(block.at(344)); at += 2)
            serial.append(QChar(char16_t(block[at] | block[at + 1] << 8)));
        written.emplace_back(name, serial);
        for (const auto& [key, value] : boot->parameters)
            if (key >= g_ParamBaseKey + 38 && key < g_ParamBaseKey + 44)
                QCOMPARE(value, image.parameters.at(key));

        // The run restarts the KV2208 and KV2301 chips into the new firmware; a
        // KV2206 chip runs it from its next power-on, so its flash is what tells.
        if (!restarted)
            continue;
        // The descriptor bytes in memory, where no parameter word of the image
        // lands over them (the bridge firmware's tail words share its first bytes).
        const QByteArray memory = FileBytes(folder.filePath(QStringLiteral("memory.bin")));
        const qsizetype at = card ? kMemoryDescriptorCard : kMemoryDescriptorBridge;
        std::set<qsizetype> covered;
        for (const auto& [key, value] : boot->parameters)
            if ((key & 0xFFFF0000u) == 0x30000u)
                for (qsizetype b = 0; b < 4; ++b)
                    covered.insert(qsizetype(key & 0xFFFF) * 4 + b);
        int compared = 0;
        for (const auto& [offset, bytes] : {std::pair{qsizetype(8), QByteArray("\x2b\x1a\x4d\x3c", 4)},
                                            std::pair{qsizetype(144), manufacturer}, std::pair{qsizetype(212), product}})
            for (qsizetype b = 0; b < bytes.size(); ++b)
                if (!covered.contains(at + offset + b)) {
                    QVERIFY2(memory.size() > at + offset + b && memory[at + offset + b] == bytes[b],
                             qPrintable(QStringLiteral("%1: memory byte %2").arg(name).arg(at + offset + b, 0, 16)));
                    ++compared;
                }
        QVERIFY2(compared >= manufacturer.size() + product.size(), "the strings are in memory");
        // The INQUIRY texts, as the firmware reads them from its parameter words.
        QByteArray inquiry;
        for (int n = 38; n < 44; ++n) {
            const uint32_t word = Le32(memory, qsizetype((g_ParamBaseKey + uint32_t(n)) & 0xFFFF) * 4);
            for (int b = 0; b < 4; ++b)
                inquiry.append(char(word >> (8 * b)));
        }
        QCOMPARE(inquiry.left(8), QByteArray(kInquiryVendor).leftJustified(8, '\0'));
        QCOMPARE(inquiry.mid(8, 16), QByteArray(kInquiryProduct).leftJustified(16, '\0'));
    }

    // The run gave each device a serial of its own, counted on from the edited one in hex.
    QStringList serials;
    for (const auto& [name, serial] : written)
        serials << serial;
    serials.sort();
    QCOMPARE(serials, (QStringList{QStringLiteral("ABCDEF0124"), QStringLiteral("ABCDEF0125")}));

    // The devices present the edited ids, those serials and the edited INQUIRY texts:
    // the restarted chips now, a KV2206 chip from its next power-on, when the farm
    // starts again on its run folder.
    if (!restarted) {
        const ChipFamilyTag family = settings_->ChipFamily;
        const QString runFolder = sim_->Host().RunFolder();
        CloseMainWindow();
        QVERIFY(OpenWindow(family, farm, runFolder));
        QVERIFY2(WaitForDeviceRows(2), "the farm is listed after its power-on");
    }
    // The Testing page's list after a rescan.
    auto listed = [&] {
        const CListCtrlCl& rescanned = *Testing().PortList();
        QStringList rows;
        for (int row : DeviceRows(rescanned))
            rows << QStringList{rescanned.GetItemText(row, kColumnVid), rescanned.GetItemText(row, kColumnPid),
                                rescanned.GetItemText(row, kColumnSerial)}
                        .join(QLatin1Char(' '));
        rows.sort();
        return rows;
    };
    const QStringList expectedRows{QStringLiteral("1A2B 3C4D ") + serials[0], QStringLiteral("1A2B 3C4D ") + serials[1]};
    QVERIFY2(WaitForScansToEnd(), "the scans ended");
    Click(&Testing(), TestDialog::kRefreshButton);
    QVERIFY2(QTest::qWaitFor([&] { return listed() == expectedRows; }, 20000), qPrintable(listed().join(u'\n')));
    // The device tree: the USB device's id takes the ids and the serial, its disk's id
    // the INQUIRY texts (a blank becomes "_" in an id).
    DeviceTree& tree = sim_->Host();
    const std::vector<DeviceInterface> disks = tree.ListInterfaces(InterfaceClass::Disk).value_or(std::vector<DeviceInterface>{});
    for (const auto& [name, serial] : written) {
        const QString key = sim_->Host().DiskKey(name);
        const auto disk = std::find_if(disks.begin(), disks.end(), [&](const DeviceInterface& d) {
            const std::optional<uint32_t> number = tree.GetDeviceNumber(d.path);
            return number && device_ids::StoragePortKey(InterfaceClass::Disk, *number) == key;
        });
        QVERIFY2(disk != disks.end(), qPrintable(name));
        QCOMPARE(tree.InstanceId(tree.Parent(disk->node)), QStringLiteral("USB\\VID_1A2B&PID_3C4D\\") + serial);
        QCOMPARE(tree.InstanceId(disk->node),
                 QStringLiteral("USBSTOR\\DISK&VEN_ZELPRO&PROD_EDITED_DISK_13&REV_1.00\\%1&0").arg(serial));
    }
}

ZELPRO_DIALOG_TEST_MAIN(EditorE2eTest)
#include "editor_e2e_test.moc"
