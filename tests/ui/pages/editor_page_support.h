#pragma once
// Shared by the tests of the Setting, Custom and expert pages: the Setting page
// and the Custom page together as the main window makes them, a stand-in chip
// page that keeps to the chip pages' contract and logs its calls, scripted file
// dialogs and recorded messages, the sample images, and a real chip page driven
// as the operator drives it.

#include "dialog_test_support.h"

#include "image/firmware_image.h"
#include "image/image_file.h"
#include "ui/app/dialog_hooks.h"
#include "ui/app/dialog_template.h"
#include "ui/controls/x_group_box.h"
#include "ui/pages/chip_parameter_page.h"
#include "ui/pages/inquiry_dialog.h"
#include "ui/pages/setting_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QStringList>
#include <QLineEdit>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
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

// What is wrong with a chip page's layout: a control outside the page, outside
// the body of every group (below its caption band), covering another control,
// with its text cut off, or a combo box too small for its items. Empty when nothing.
inline QStringList ChipPageLayoutFaults(const QWidget& page)
{
    constexpr int kCaptionBand = 20; // pixels of a group's caption row
    std::vector<QWidget*> groups;
    std::vector<QWidget*> controls;
    for (QWidget* child : page.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        (qobject_cast<CXGroupBox*>(child) ? groups : controls).push_back(child);
    QStringList faults;
    for (QWidget* control : controls) {
        const QString name = control->objectName();
        const QRect place = control->geometry();
        if (!page.rect().contains(place))
            faults << name + QStringLiteral(" lies outside the page");
        if (std::none_of(groups.begin(), groups.end(), [&](QWidget* group) {
                return group->geometry().adjusted(0, kCaptionBand, 0, 0).contains(place);
            }))
            faults << name + QStringLiteral(" lies in no group's body");
        for (QWidget* other : controls)
            if (other != control && other->geometry().intersects(place) && name < other->objectName())
                faults << name + QStringLiteral(" covers ") + other->objectName();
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
    return faults;
}

// The Setting page with the program's chip pages (as `maker` makes them), one of
// which, of class PageClass, is driven as the operator drives it.
template <class PageClass>
class ChipPageDriver : public EditorPages {
public:
    ChipPageDriver(ChipFamilyTag startFamily, ChipPage kind, ChipPageMaker maker)
        : EditorPages(startFamily, true, std::move(maker)), kind_(kind)
    {
    }

    PageClass& Page() const { return *static_cast<PageClass*>(setting->ChipPageOf(kind_)); }

    template <class W>
    W* Control(int id) const
    {
        auto* control = qobject_cast<W*>(DialogItem(&Page(), id));
        if (!control)
            qFatal("the chip page has no control %d of that class", id);
        return control;
    }
    bool Checked(int id) const { return Control<QAbstractButton>(id)->isChecked(); }
    bool Enabled(int id) const { return Control<QWidget>(id)->isEnabled(); }
    QString Text(int id) const { return Control<QLineEdit>(id)->text(); }
    int Index(int id) const { return Control<QComboBox>(id)->currentIndex(); }

    // Selects the edit's text and types over it, key by key, each key with its
    // text, so that letters beyond ASCII are typed too. A disabled edit takes none.
    void Type(int id, const QString& text) const
    {
        auto* edit = Control<QLineEdit>(id);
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
    void Click(int id) const { Control<QAbstractButton>(id)->click(); }
    // A choice in a combo box, as the operator's pick announces it.
    void Choose(int id, int index) const
    {
        auto* combo = Control<QComboBox>(id);
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }

private:
    ChipPage kind_;
};

} // namespace zelpro::testing_support
