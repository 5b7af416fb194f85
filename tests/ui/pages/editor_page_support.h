#pragma once
// Shared by the tests of the Setting, Custom and expert pages: the Setting page
// and the Custom page together as the main window makes them, a stand-in chip
// page that keeps to the chip pages' contract and logs its calls, scripted file
// dialogs and recorded messages, the sample images, the image as the edits make
// it (the tests' oracle), and a page driven as the operator drives it.

#include "dialog_test_support.h"

#include "image/firmware_image.h"
#include "image/image_document.h"
#include "image/image_file.h"
#include "ui/app/dialog_hooks.h"
#include "ui/app/dialog_template.h"
#include "ui/app/program_pages.h"
#include "ui/controls/x_group_box.h"
#include "ui/pages/chip_parameter_page.h"
#include "ui/pages/identity_fields.h"
#include "ui/pages/inquiry_dialog.h"
#include "ui/pages/setting_dialog.h"
#include "ui/pages/setting_dialog_2301.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QStringList>
#include <QLineEdit>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <sys/wait.h>

namespace zelpro::testing_support {

// The sample images (data/images/README.md) and the firmware entries they need.
inline QString SampleImage(const char* name)
{
    return QStringLiteral(ZELPRO_SOURCE_DIR "/data/images/") + QString::fromLatin1(name);
}
inline const std::vector<FwVersionEntry> kSampleFwVersions = {{8710, 1, 3}, {8712, 2, 3}, {8961, 1, 2}};

inline QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Whether a tailed image in binary form has a sound tail, checked by an
// independent CRC (tests/tools/image_crc.py).
inline bool TailIsSound(const QString& binPath)
{
    const QString command = QStringLiteral("python3 '%1/tests/tools/image_crc.py' '%2' >/dev/null")
                                .arg(QStringLiteral(ZELPRO_SOURCE_DIR), binPath);
    const int status = std::system(command.toLocal8Bit().constData());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// An image file read back and parsed; nothing when it does not parse.
inline std::optional<FirmwareImage> ReadBackImage(const QString& path)
{
    const std::optional<std::vector<uint8_t>> stream = ReadImageFile(path, nullptr);
    return stream ? ParseImage(*stream) : std::nullopt;
}

// Where two images differ, key by key and byte by byte, for a failure message.
inline QString ImageDifferences(const FirmwareImage& a, const FirmwareImage& b)
{
    QStringList out;
    for (const auto& [key, value] : a.parameters) {
        const auto other = b.parameters.find(key);
        if (other == b.parameters.end())
            out << QStringLiteral("key %1 only in the first (%2)").arg(key, 0, 16).arg(value, 0, 16);
        else if (other->second != value)
            out << QStringLiteral("key %1: %2 / %3").arg(key, 0, 16).arg(value, 0, 16).arg(other->second, 0, 16);
    }
    for (const auto& [key, value] : b.parameters)
        if (!a.parameters.contains(key))
            out << QStringLiteral("key %1 only in the second (%2)").arg(key, 0, 16).arg(value, 0, 16);
    const size_t common = std::min(a.descriptor.size(), b.descriptor.size());
    for (size_t i = 0; i < common; ++i)
        if (a.descriptor[i] != b.descriptor[i])
            out << QStringLiteral("descriptor %1: %2 / %3")
                       .arg(i)
                       .arg(a.descriptor[i], 0, 16)
                       .arg(b.descriptor[i], 0, 16);
    if (a.descriptor.size() != b.descriptor.size())
        out << QStringLiteral("descriptor sizes %1 / %2").arg(a.descriptor.size()).arg(b.descriptor.size());
    if (a.dataBlock != b.dataBlock || a.recordList1 != b.recordList1 || a.recordList2 != b.recordList2)
        out << QStringLiteral("other records differ");
    if (a.chipFamily != b.chipFamily)
        out << QStringLiteral("families %1 / %2").arg(a.chipFamily, 0, 16).arg(b.chipFamily, 0, 16);
    return out.join(QLatin1Char('\n'));
}

// ---- the image as the edits make it: the oracle, written from the layout ----------------

// Word n of an image whose word 0 is the parameter `base` (g_ParamBaseKey once
// an image is loaded); added with 0 when the image lacks it.
inline uint32_t& Word(FirmwareImage& image, int n, uint32_t base = g_ParamBaseKey)
{
    return image.parameters[base + uint32_t(n)];
}

// Byte `byte` (0 = the least significant) of word n.
inline void PutByte(FirmwareImage& image, int n, int byte, uint8_t value, uint32_t base = g_ParamBaseKey)
{
    uint32_t& word = Word(image, n, base);
    word = (word & ~(0xFFu << (8 * byte))) | uint32_t(value) << (8 * byte);
}

// A text in the one-byte code page packed into `bytes` bytes of the words from
// firstWord on, zero padded.
inline void PutText(FirmwareImage& image, int firstWord, int bytes, const QByteArray& text,
                    uint32_t base = g_ParamBaseKey)
{
    for (int j = 0; j < bytes; ++j)
        PutByte(image, firstWord + j / 4, j % 4, j < text.size() ? uint8_t(text[j]) : 0, base);
}

// A 16-bit id of the descriptor block, least significant byte first.
inline void PutId(DescriptorBlock& block, size_t at, uint16_t value)
{
    block[at] = uint8_t(value & 0xFF);
    block[at + 1] = uint8_t(value >> 8);
}

// A USB string descriptor: its length, type 3, the text in UTF-16LE.
inline QByteArray StringDescriptor(const QString& text)
{
    QByteArray bytes;
    bytes.append(char(2 * text.size() + 2));
    bytes.append(char(3));
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

inline void PutStringDescriptor(DescriptorBlock& block, size_t at, const QString& text)
{
    const QByteArray bytes = StringDescriptor(text);
    std::copy(bytes.begin(), bytes.end(), block.begin() + qsizetype(at));
}

// A chip page as the contract has it, without controls: the descriptor save
// writes `vendorIdLow` into element 8, the parameter save writes `wordValue` into
// word `wordIndex` and then the Custom page; either check refuses when told to.
class FakeChipPage : public ChipParameterPage {
public:
    FakeChipPage(ChipPage kind, SettingDialog& setting, QStringList& log)
        : ChipParameterPage(0, setting), kind_(kind), log_(log)
    {
        resize(400, 200);
    }

    bool refuseDescriptor = false;
    bool refuseParameters = false;
    uint8_t vendorIdLow = 0x34;
    int wordIndex = 1;
    uint32_t wordValue = 0xA5A5A5A5;
    std::optional<bool> enabled; // the last EnablePage

    void LoadUsbDescriptor() override { Log("LoadUsbDescriptor"); }
    void LoadParameters() override
    {
        Log("LoadParameters");
        if (InquiryDialog* custom = Setting().CustomPage())
            custom->LoadParameters();
        EnablePage(!Setting().UseExpert());
    }
    bool CheckUsbDescriptor() override
    {
        Log("CheckUsbDescriptor");
        if (refuseDescriptor)
            Setting().Message(QStringLiteral("descriptor refused"));
        return !refuseDescriptor;
    }
    bool CheckParameters() override
    {
        Log("CheckParameters");
        if (refuseParameters && !Setting().UseExpert()) {
            Setting().Message(QStringLiteral("parameters refused"));
            return false;
        }
        return true;
    }
    bool SaveUsbDescriptor() override
    {
        Log("SaveUsbDescriptor");
        if (refuseDescriptor || Setting().Image().descriptor.size() <= 8)
            return false;
        Setting().Image().descriptor[8] = vendorIdLow;
        return true;
    }
    void SaveParameters() override
    {
        Log("SaveParameters");
        if (Setting().UseExpert())
            return;
        Setting().Words()[wordIndex] = wordValue;
        if (Setting().ImageFamily() != 0)
            if (InquiryDialog* custom = Setting().CustomPage())
                custom->SaveParameters();
    }
    void EnablePage(bool on) override
    {
        enabled = on;
        if (InquiryDialog* custom = Setting().CustomPage())
            custom->EnableControls(on);
    }

private:
    void Log(const char* call) { log_ << (kind_ == ChipPage::Page2301 ? QStringLiteral("2301:") : QStringLiteral("2208:")) + QLatin1String(call); }

    ChipPage kind_;
    QStringList& log_;
};

// Makes a chip page for the Setting page, as DialogHooks::makeChipPage does.
using ChipPageMaker = std::function<ChipParameterPage*(ChipPage kind, SettingDialog& setting)>;

// The Setting page with its Custom page, as the main window makes them, with
// stand-in chip pages (unless told otherwise, or given a maker of real ones),
// scripted file dialogs and recorded messages.
class EditorPages {
public:
    explicit EditorPages(ChipFamilyTag startFamily = kChipFamily2208, bool withChipPages = true,
                         ChipPageMaker maker = {})
    {
        settings.ChipFamily = startFamily;
        settings.FwVersions = kSampleFwVersions;
        DialogHooks hooks;
        hooks.showMessage = [this](QWidget*, const QString& text) { messages << text; };
        hooks.chooseOpenFile = [this](QWidget*, const QString&) {
            ++openDialogs;
            return openChoice;
        };
        hooks.chooseSaveFile = [this](QWidget*, const QString&) {
            ++saveDialogs;
            return saveChoice;
        };
        if (maker) {
            hooks.makeChipPage = std::move(maker);
        } else if (withChipPages) {
            hooks.makeChipPage = [this](ChipPage kind, SettingDialog& setting) -> ChipParameterPage* {
                QTest::ignoreMessage(QtWarningMsg, "the resource module lacks dialog template 0");
                auto* page = new FakeChipPage(kind, setting, log);
                (kind == ChipPage::Page2301 ? page2301 : page2208) = page;
                return page;
            };
        }
        setting = std::make_unique<SettingDialog>(settings, hooks);
        custom = std::make_unique<InquiryDialog>(*setting, settings);
        setting->SetCustomPage(custom.get());
    }
    ~EditorPages()
    {
        // The chip pages reach the Custom page: it goes first, unhooked.
        setting->SetCustomPage(nullptr);
        custom.reset();
        setting.reset();
    }

    QString Path(const QString& name) const { return folder.filePath(name); }

    // Loads a sample image through the load button's path.
    bool Load(const char* sample) { return LoadFile(SampleImage(sample)); }
    bool LoadFile(const QString& path)
    {
        openChoice = path;
        setting->OnLoadImage();
        return setting->Document().isLoaded();
    }
    // Saves through the save button's path under `name` in the test's folder.
    void Save(const QString& name)
    {
        saveChoice = Path(name);
        setting->OnSaveImage();
    }

    QString SettingText(int id) const
    {
        const auto* edit = qobject_cast<QLineEdit*>(DialogItem(setting.get(), id));
        return edit ? edit->text() : QStringLiteral("<none>");
    }

    QTemporaryDir folder;
    ZelproSettings settings;
    QStringList messages;
    QStringList log;
    QString openChoice;
    QString saveChoice;
    int openDialogs = 0;
    int saveDialogs = 0;
    FakeChipPage* page2208 = nullptr;
    FakeChipPage* page2301 = nullptr;
    std::unique_ptr<SettingDialog> setting;
    std::unique_ptr<InquiryDialog> custom;
};

// Res<variant>.rcc from the build installed as the program's module while this
// lives; Res8.rcc again after.
class InstalledModule {
public:
    explicit InstalledModule(int variant) : loaded(InstallModuleVariant(variant, &error)) {}
    ~InstalledModule() { InstallProgramModule(); }
    InstalledModule(const InstalledModule&) = delete;
    InstalledModule& operator=(const InstalledModule&) = delete;

    QString error;
    bool loaded = false;
};

// What is wrong with a chip page's layout: a control outside the page, outside
// the body of every group (below its caption band), covering another control,
// with its text cut off, a combo box too small for its items, or a group's
// caption wider than the group. Empty when nothing.
inline QStringList ChipPageLayoutFaults(const QWidget& page)
{
    constexpr int kCaptionBand = 20; // pixels of a group's caption row
    std::vector<QWidget*> groups;
    std::vector<QWidget*> controls;
    for (QWidget* child : page.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        (qobject_cast<CXGroupBox*>(child) ? groups : controls).push_back(child);
    QStringList faults;
    for (size_t i = 0; i < controls.size(); ++i) {
        QWidget* control = controls[i];
        const QString name = control->objectName();
        const QRect place = control->geometry();
        if (!page.rect().contains(place))
            faults << name + QStringLiteral(" lies outside the page");
        if (std::none_of(groups.begin(), groups.end(), [&](QWidget* group) {
                return group->geometry().adjusted(0, kCaptionBand, 0, 0).contains(place);
            }))
            faults << name + QStringLiteral(" lies in no group's body");
        // Each pair once, whatever the controls' names.
        for (size_t j = i + 1; j < controls.size(); ++j)
            if (controls[j]->geometry().intersects(place))
                faults << name + QStringLiteral(" covers ") + controls[j]->objectName();
        if ((qobject_cast<QLabel*>(control) || qobject_cast<QAbstractButton*>(control)) &&
            control->sizeHint().width() > control->width())
            faults << QStringLiteral("%1 cuts its text: %2 > %3")
                          .arg(name)
                          .arg(control->sizeHint().width())
                          .arg(control->width());
        if (auto* combo = qobject_cast<QComboBox*>(control); combo && combo->count() > 0 &&
            (combo->sizeHint().height() > combo->height() + 4 || combo->sizeHint().width() > combo->width()))
            faults << QStringLiteral("%1 is too small for its items").arg(name);
    }
    for (QWidget* group : groups) {
        const auto* box = static_cast<CXGroupBox*>(group);
        QFont bold = box->font();
        bold.setBold(true);
        if (QFontMetrics(bold).horizontalAdvance(box->text()) + 6 > box->width())
            faults << QStringLiteral("the caption \"%1\" is wider than its group").arg(box->text());
    }
    return faults;
}

// The groups of `inner` that do not lie inside group `outer` of the page.
inline QStringList GroupsOutside(const QWidget& page, int outer, std::initializer_list<int> inner)
{
    QStringList faults;
    for (int id : inner)
        if (!DialogItem(&page, outer)->geometry().contains(DialogItem(&page, id)->geometry()))
            faults << QStringLiteral("group %1 lies outside group %2").arg(id).arg(outer);
    return faults;
}

// ---- a page driven as the operator drives it ----------------------------------------------

// The page's control `id` of class W; a test ends at once when the page lacks it.
template <class W>
W* Control(QWidget* page, int id)
{
    auto* control = qobject_cast<W*>(DialogItem(page, id));
    if (!control)
        qFatal("the page has no control %d of that class", id);
    return control;
}
inline bool Checked(QWidget* page, int id) { return Control<QAbstractButton>(page, id)->isChecked(); }
inline bool Enabled(QWidget* page, int id) { return Control<QWidget>(page, id)->isEnabled(); }
inline QString Text(QWidget* page, int id) { return Control<QLineEdit>(page, id)->text(); }
inline int Index(QWidget* page, int id) { return Control<QComboBox>(page, id)->currentIndex(); }

// Selects the edit's text and types over it, key by key, each key with its text,
// so that letters beyond ASCII are typed too. A disabled edit takes none.
inline void Type(QWidget* page, int id, const QString& text)
{
    auto* edit = Control<QLineEdit>(page, id);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    if (text.isEmpty())
        QTest::keyClick(edit, Qt::Key_Backspace);
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &release);
    }
}
inline void Click(QWidget* page, int id) { Control<QAbstractButton>(page, id)->click(); }
// A choice in a combo box, as the operator's pick announces it.
inline void Choose(QWidget* page, int id, int index)
{
    auto* combo = Control<QComboBox>(page, id);
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

// The Setting page with the program's chip pages, started for the family of the
// PageClass page (the card controller for the KV2301 page, else the bridge
// families), that page driven as the operator drives it.
template <class PageClass>
class ChipPageDriver : public EditorPages {
    static constexpr bool kCardPage = std::is_same_v<PageClass, SettingDialog2301>;

public:
    ChipPageDriver()
        : EditorPages(kCardPage ? kChipFamilyQrt1 : kChipFamily2208, true, MakeProgramChipPage),
          kind_(kCardPage ? ChipPage::Page2301 : ChipPage::Page2208)
    {
    }

    PageClass& Page() const { return *static_cast<PageClass*>(setting->ChipPageOf(kind_)); }
    ParameterWords Words() const { return setting->Words(); }

    template <class W>
    W* Control(int id) const
    {
        return testing_support::Control<W>(&Page(), id);
    }
    bool Checked(int id) const { return testing_support::Checked(&Page(), id); }
    bool Enabled(int id) const { return testing_support::Enabled(&Page(), id); }
    QString Text(int id) const { return testing_support::Text(&Page(), id); }
    int Index(int id) const { return testing_support::Index(&Page(), id); }
    void Type(int id, const QString& text) const { testing_support::Type(&Page(), id, text); }
    void Click(int id) const { testing_support::Click(&Page(), id); }
    void Choose(int id, int index) const { testing_support::Choose(&Page(), id, index); }
    // Sets a check box to `on` by clicking it when it is not.
    void SetCheck(int id, bool on) const
    {
        if (Checked(id) != on)
            Click(id);
    }

private:
    ChipPage kind_;
};

// The identity edits of the chip page tests: the six USB identity fields typed
// over, and the custom INQUIRY texts chosen and typed.
struct IdentityEdit {
    QString vendorId = QStringLiteral("1a2b");
    QString productId = QStringLiteral("3c4d");
    QString release = QStringLiteral("205");
    QString manufacturer = QStringLiteral("Acmé 電子");
    QString product;
    QString serial = QStringLiteral("ABCDEF0123");
    QString inquiryVendor = QStringLiteral("ZELPRO");
    QString inquiryProduct;
    QString inquiryRevision;

    // Types the edits into the page and makes them in `expected`: both copies of
    // the ids (8 and 88 on), the strings at 144, 212 and 344, the custom bit of
    // word 36 and the texts in words 38 and 40 and, withRevision, 48.
    void TypeInto(QWidget* page, FirmwareImage& expected, bool withRevision, uint32_t base = g_ParamBaseKey) const
    {
        Type(page, IdentityFields::kVendorIdEdit, vendorId);
        Type(page, IdentityFields::kProductIdEdit, productId);
        Type(page, IdentityFields::kDeviceReleaseEdit, release);
        Type(page, IdentityFields::kManufacturerEdit, manufacturer);
        Type(page, IdentityFields::kProductEdit, product);
        Type(page, IdentityFields::kSerialEdit, serial);
        for (size_t copy : {size_t(0), size_t(88)}) {
            PutId(expected.descriptor, 8 + copy, vendorId.toUShort(nullptr, 16));
            PutId(expected.descriptor, 10 + copy, productId.toUShort(nullptr, 16));
            PutId(expected.descriptor, 12 + copy, release.toUShort(nullptr, 16));
        }
        PutStringDescriptor(expected.descriptor, 144, manufacturer);
        PutStringDescriptor(expected.descriptor, 212, product);
        PutStringDescriptor(expected.descriptor, 344, serial);

        Click(page, IdentityFields::kCustomInquiryRadio);
        QVERIFY(Enabled(page, IdentityFields::kInquiryVendorEdit) && Enabled(page, IdentityFields::kInquiryProductEdit) &&
                Enabled(page, IdentityFields::kInquiryRevisionEdit));
        Type(page, IdentityFields::kInquiryVendorEdit, inquiryVendor);
        Type(page, IdentityFields::kInquiryProductEdit, inquiryProduct);
        Type(page, IdentityFields::kInquiryRevisionEdit, inquiryRevision);
        Word(expected, 36, base) |= 1u << 16;
        PutText(expected, 38, 8, inquiryVendor.toLatin1(), base);
        PutText(expected, 40, 16, inquiryProduct.toLatin1(), base);
        if (withRevision)
            PutText(expected, 48, 4, inquiryRevision.toLatin1(), base);
    }

    // The edits a page loaded with them does not show; empty when it shows every one.
    QStringList NotShownBy(QWidget* page, bool withRevision) const
    {
        QStringList missing;
        const auto text = [&](int id, const QString& edited) {
            if (Text(page, id) != edited)
                missing << QStringLiteral("%1 shows \"%2\", not \"%3\"").arg(id).arg(Text(page, id), edited);
        };
        text(IdentityFields::kVendorIdEdit, vendorId);
        text(IdentityFields::kProductIdEdit, productId);
        text(IdentityFields::kDeviceReleaseEdit, release);
        text(IdentityFields::kManufacturerEdit, manufacturer);
        text(IdentityFields::kProductEdit, product);
        text(IdentityFields::kSerialEdit, serial);
        if (!Checked(page, IdentityFields::kCustomInquiryRadio))
            missing << QStringLiteral("the custom INQUIRY texts are not chosen");
        text(IdentityFields::kInquiryVendorEdit, inquiryVendor);
        text(IdentityFields::kInquiryProductEdit, inquiryProduct);
        if (withRevision)
            text(IdentityFields::kInquiryRevisionEdit, inquiryRevision);
        return missing;
    }
};

} // namespace zelpro::testing_support
