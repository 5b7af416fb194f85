/*
 * Drives the device-testing page: it builds its controls from a template, keeps the port list in
 * step with device arrivals and removals, and starts firmware, format, test, copy and eject runs
 * on engine threads through a PortManager. Engine reports reach the widgets only through the
 * Reporter, which queues each change to the GUI thread. A scan runs on scanThread_ and ends with a
 * queued OnScanEnded that joins it. Device changes are routed by state: ignored while closing,
 * held during a run and replayed by OnRunEnded, queued during a scan and replayed by OnScanEnded,
 * otherwise they start a scan of their own. Port data is read or changed only under a PortLock,
 * and the serial counter flows from a worker's saveSerial into the config file and back to the
 * edit through ShowSavedSerial.
 */
#include "ui/pages/testing_page.h"

#include "engine/device/device_port.h"
#include "engine/device/port_table.h"
#include "engine/run/run_workers.h"
#include "image/exe_relative_path.h"
#include "platform/platform.h"
#include "ui/app/config_file.h"
#include "ui/app/config_writer.h"
#include "ui/app/main_window.h"
#include "ui/app/module_startup.h"
#include "ui/app/resource_module.h"
#include "ui/controls/list_ctrl_cl.h"
#include "ui/controls/list_reporter.h"
#include "ui/controls/skin_button.h"
#include "ui/controls/transparent_check_box.h"
#include "ui/pages/device_info_dialog.h"
#include "ui/pages/testing_page_rules.h"
#include "util/usb_flags_switch.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QTimer>

#include <array>

namespace zelpro {

namespace {

// The menu template asked of the resource module for the list's context menu.
constexpr int kPortMenu = 155;
// The background the page fills itself with in OnInitDialog.
constexpr QRgb kPageColour = qRgb(229, 229, 229);
// Put into the status cell and statusText of each run-set port as a run starts.
const QString kReadyText = QStringLiteral("Ready");
const QString kIsoTooLargeText =
    QStringLiteral("The size of the ISO file is larger than the max size of the CD-ROM partition.");
const QString kSerialNotANumberText = QStringLiteral("The serial number start is not a number in the chosen base.");
// %1 takes the last serial handed out and %2 the save's own message.
const QString kCounterNotSavedText =
    QStringLiteral("The serial number counter (last serial %1) could not be saved, so no further port is started "
                   "in this run.\n%2");
const QString kNoImageNameText =
    QStringLiteral("The image path names no file to keep the counter under.");
const QString kSerialTooLongText = QStringLiteral("The serial number start is too long: at most %1 characters.");
const QString kImageFilter = QStringLiteral("Image Files (*.img);;Bin Files (*.bin);;All Files (*)");
const QString kIsoFilter = QStringLiteral("Image Files (*.iso);;All Files (*)");

// Step columns cleared when a run starts, in the order they are cleared.
constexpr std::array kStepColumnsClearedAtStart{kColumnPartition, kColumnFormat,         kColumnRwTest,
                                                kColumnCopyFiles, kColumnCopyResult,     kColumnUpdateFirmware,
                                                kColumnRecovery,  kColumnIso};

// The list's columns: heading (a string id, or 0 for the literal) and width.
struct ColumnSpec {
    // Zero takes the literal; a non-zero id whose string loads empty also falls back to the
    // literal.
    int stringId;
    const char* literal;
    // Width in layout pixels before columnScale_ is applied; zero leaves the column hidden.
    int width;
};
// Indexed by column number, so the entries must follow the column constants in order and fill
// kListColumnCount.
constexpr std::array<ColumnSpec, kListColumnCount> kColumns{{
    {168, "Port", 50},       {143, "Status", 80},     {0, "VID", 50},          {0, "PID", 50},
    {137, "Serial Number", 150}, {169, "FW Version", 90}, {170, "Capacity", 70}, {219, "Mode", 80},
    {0, "U2/U3", 0},         {248, "Recovery", 0},    {0, "ISO", 0},           {163, "Update FW", 80},
    {172, "Partition", 70},  {171, "Format", 70},     {165, "R/W Test", 75},   {276, "Copy Files", 0},
    {278, "Copy Result", 0},
}};
// Width given to an optional column (U2/U3, Recovery, ISO) when it is shown.
constexpr int kVisibleOptionalWidth = 70;
// Width of each copy column when the copy option takes the R/W test's place.
constexpr int kCopyColumnWidth = 75;
// Letter width in pixels that the layout widths assume for a cell.
constexpr double kLayoutCharWidth = 6.0;

// Captions by string id.
constexpr std::array<std::pair<int, int>, 20> kCaptions{{
    {1110, 163}, {1111, 164}, {3099, 166}, {1017, 167}, {3100, 154}, {1015, 155}, {1115, 182},
    {1000, 173}, {1002, 192}, {1109, 138}, {1059, 279}, {1035, 213}, {1064, 258}, {1065, 259},
    {1025, 260}, {1026, 261}, {1058, 262}, {1113, 248}, {1027, 183}, {1028, 275},
}};

// Made as skin buttons by MakeTestingControl and given their bitmaps in OnInitDialog.
constexpr std::array kSkinnedButtons{1017, 1115, 1015, 1002, 1000, 1055};
// Made as transparent check boxes with the flag off.
constexpr std::array kCheckBoxes{1110, 1111, 1112, 1109, 1059, 1058, 1113};
// The same class as the check boxes, made with the flag on; OnInitDialog groups them in pairs.
constexpr std::array kRadios{1025, 1026, 1027, 1028};
// Disabled together while a run or eject goes on, and enabled again by FinishRun.
constexpr std::array kRunControls{1015, 1017, 1055, 1000, 1115};

template <size_t N>
bool Contains(const std::array<int, N>& ids, int id)
{
    // A linear search, enough for these few ids.
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The control factory for this page's template: the list and the ids in the three arrays get their
// own classes, and every other item gets null.
QWidget* MakeTestingControl(const TemplateItem& item, QWidget* parent)
{
    if (item.id == TestDialog::kPortList)
        return new CListCtrlCl(parent);
    if (Contains(kSkinnedButtons, item.id))
        return new CxSkinButton(CxSkinButton::PushButton, parent);
    if (Contains(kCheckBoxes, item.id))
        return new CTransparentCheckBox(false, parent);
    if (Contains(kRadios, item.id))
        return new CTransparentCheckBox(true, parent);
    return nullptr;
}

ScanEvent ScanEventOf(const platform::DeviceEvent& event)
{
    // Any kind other than Arrival is taken as a removal.
    return event.kind == platform::DeviceEvent::Kind::Arrival ? ScanEvent::Arrival : ScanEvent::Removal;
}

DeviceInfoSettings DeviceInfoFrom(const ZelproSettings& settings)
{
    // The settings' integer flags become booleans here; the copy travels to the scan thread and
    // the workers, so neither reads the live settings.
    DeviceInfoSettings info;
    info.reconnecting = settings.IsReconnecting != 0;
    info.displayTotalCapacity = settings.DisplayTotalCapacity != 0;
    info.flashStatusListPath = settings.FlashListCsvFileStatus;
    info.flashFeatureListPath = settings.FlashListCsvFileFeature;
    info.fwVersions = settings.FwVersions;
    return info;
}

} // namespace

// The engine's reports, each queued to the page on the GUI thread; the list's
// cells go through the list reporter on the same queue, so the order holds.
class TestDialog::Reporter final : public ListReporter {
public:
    // The page owns this reporter through reporter_, so the reference it keeps stays valid while
    // the page lives.
    Reporter(CListCtrlCl& list, TestDialog& page) : ListReporter(list), page_(page) {}

    void ShowScanProgress(bool visible) override
    {
        // The bar is reset to zero whenever it is shown or hidden, so each scan starts from an
        // empty bar.
        Queue([visible](TestDialog& page) {
            if (auto* bar = page.Item<QProgressBar>(kScanProgress)) {
                bar->setValue(0);
                bar->setVisible(visible);
            }
        });
    }
    void SetScanProgress(int percent) override
    {
        Queue([percent](TestDialog& page) {
            if (auto* bar = page.Item<QProgressBar>(kScanProgress))
                bar->setValue(percent);
        });
    }
    void SetThreadCountChoices(int portCount) override
    {
        Queue([portCount](TestDialog& page) { page.SetThreadCountChoices(portCount); });
    }
    void SetPassTotalText(const QString& text) override
    {
        Queue([text](TestDialog& page) {
            if (QLineEdit* edit = page.Edit(kPassTotalEdit))
                edit->setText(text);
        });
    }
    // clearRunning runs first on the GUI thread, so running is already false when OnRunEnded
    // replays the held changes; otherwise OnDeviceChange would hold them again.
    void FinishRun(std::function<void()> clearRunning) override
    {
        Queue([clearRunning = std::move(clearRunning)](TestDialog& page) {
            clearRunning();
            page.EnableRunControls(true);
            page.OnRunEnded();
        });
    }

private:
    template <typename Change>
    void Queue(Change change)
    {
        // The lambda captures the page, not this reporter; with the page as context object Qt
        // drops a queued call if the page is destroyed first.
        TestDialog* page = &page_;
        QMetaObject::invokeMethod(page, [page, change = std::move(change)] { change(*page); }, Qt::QueuedConnection);
    }

    TestDialog& page_;
};

TestDialog::TestDialog(platform::Platform& platform, ZelproSettings& settings, ConfigWriter& config,
                       DialogHooks hooks, QString exeFolder, QWidget* parent)
    : TemplateDialog(kTemplateId, parent, MakeTestingControl)
    , platform_(platform)
    , settings_(settings)
    , config_(config)
    , hooks_(std::move(hooks))
    , exeFolder_(std::move(exeFolder))
{
    // Qt::Widget makes the dialog a plain child widget, so it sits as a page of its window, and
    // keyPressEvent passes keys on.
    setWindowFlags(Qt::Widget);
    CListCtrlCl* list = PortList();
    if (!list) {
        // Start-up refuses a module without the list; this only keeps a broken one from crashing.
        list = new CListCtrlCl(this);
        list->hide();
    }
    // The order matters: the queue reports through reporter_ and the manager through the queue, so
    // each is made after what it uses.
    reporter_ = std::make_unique<Reporter>(*list, *this);
    queue_ = std::make_unique<ReportQueue>(*reporter_);
    manager_ = std::make_unique<PortManager>(platform_, *queue_);
    // Runs after the manager exists, as the setup below reads and sets its fields.
    OnInitDialog();
}

TestDialog::~TestDialog()
{
    // Unsubscribing first stops new device changes from being queued to a page that is going away.
    if (subscribed_)
        platform_.devices.Unsubscribe(subscription_);
    manager_->closing = true; // a scan still running stops at its next command
    // The scan thread uses manager_ and scanPairs_, so it is joined before either is torn down.
    EndScanThread();
    // Workers are told to stop before the manager's reset joins them, so the join does not wait
    // for whole runs.
    manager_->abortRun = true;
    manager_.reset(); // joins every engine thread before the queue and reporter go
}

CListCtrlCl* TestDialog::PortList() const
{
    return Item<CListCtrlCl>(kPortList);
}

void TestDialog::OnInitDialog()
{
    // false leaves the size free, as the page is placed by its window.
    RescaleUnlessAt96(settings_, false);
    // A count of threads starting at 1; the combo's handler sets it to the index plus one.
    threadChoice_ = settings_.ThreadNumber;

    QPalette page = palette();
    page.setColor(QPalette::Window, QColor(kPageColour));
    setPalette(page);
    setAutoFillBackground(true);

    // Comes after the rescale so the bold copy is taken from the scaled font when there is one.
    MakeBold(settings_, {1002, 1015, 1017, 1055, 3099, 3100, 1035, 1115, 1000, 1064, 1065, 1110, 1111, 1112, 1109,
                         1059, 1058, 1113, 1025, 1026, 1027, 1028});

    const ResourceModule* module = CurrentResourceModule();
    for (int id : kSkinnedButtons) {
        auto* button = Item<CxSkinButton>(id);
        if (!button || !module)
            continue;
        // One face image fills the first four skin states, and two other module bitmaps fill the
        // last two.
        const QPixmap face = QPixmap::fromImage(module->Bitmap(107));
        button->SetSkin(face, face, face, face, QPixmap::fromImage(module->Bitmap(118)),
                        QPixmap::fromImage(module->Bitmap(108)));
    }
    // The radios pair up: the serial base, and the port-table mode.
    for (const auto& pair : {std::pair{kHexRadio, kDecimalRadio}, std::pair{kAutoLockRadio, kManualLockRadio}}) {
        // A group per pair makes each pair exclusive on its own rather than all four together; the
        // page owns the groups.
        auto* group = new QButtonGroup(this);
        for (int id : {pair.first, pair.second})
            if (auto* radio = Item<QAbstractButton>(id))
                group->addButton(radio);
    }

    ApplyTexts();
    if (QComboBox* fileSystem = Combo(kFileSystemCombo)) {
        fileSystem->addItems({QStringLiteral("FAT32"), QStringLiteral("NTFS")});
        // Index 1 is NTFS; ShowSettings then sets the index from FormatType.
        fileSystem->setCurrentIndex(1);
    }
    if (QComboBox* sizes = Combo(kTestSizeCombo)) {
        sizes->addItems(TestSizeItems());
        // The default choice, replaced by TestBufferSize in ShowSettings a few lines on.
        sizes->setCurrentIndex(1);
    }
    SetUpList();
    ShowSettings();

    // The remembered family stands until an image is loaded and replaces it.
    runImageFamily_ = settings_.ChipFamily;
    // The stored path is tried as it is, then again after ResolveExeRelativePath has worked on the
    // settings against the program folder; with neither, no image loads and the recovery box and
    // source controls follow the remembered family.
    if (QFileInfo(settings_.BrowsePath).isFile()) {
        LoadImage(settings_.BrowsePath);
    } else if (ResolveExeRelativePath(exeFolder_, settings_) != 0 && QFileInfo(settings_.BrowsePath).isFile()) {
        LoadImage(settings_.BrowsePath);
    } else {
        if (QWidget* recovery = DialogItem(this, kRecoveryCheck))
            recovery->setVisible(runImageFamily_ == kChipFamilyQrt1);
        ShowSourceControls();
    }
    // Applies the option rules to the checks ShowSettings restored.
    UpdateRunOptions();

    if (auto* bar = Item<QProgressBar>(kScanProgress)) {
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->hide();
    }
    // The scan holds the port lock and so cannot deliver its progress before it
    // ends: the bar follows it from here.
    scanProgressTimer_ = new QTimer(this);
    // Every 100 ms the bar takes the queue's progress, while scanInProgress holds.
    scanProgressTimer_->setInterval(100);
    connect(scanProgressTimer_, &QTimer::timeout, this, [this] {
        if (auto* bar = Item<QProgressBar>(kScanProgress); bar && manager_->scanInProgress)
            bar->setValue(queue_->ScanProgress());
    });

    // Only a manual, locked table is restored from the settings; otherwise the manager keeps its
    // own table.
    if (settings_.IsAutoLock == 0 && settings_.IsLocked != 0)
        manager_->portTable = settings_.PortTable;
    ApplyPortTableMode();
    ConnectControls();

    // Subscribed before the first scan: a device that arrives while it runs is
    // reported after it, not missed.
    subscription_ = platform_.devices.Subscribe([this](const platform::DeviceEvent& event) {
        // Taken as the change comes, not when the page gets to it.
        const bool whileWorkersRun = manager_->running && !manager_->workersEnded;
        // whileWorkersRun travels with the event, so OnDeviceChange judges it by the state at the
        // moment it came.
        QMetaObject::invokeMethod(
            this, [this, event, whileWorkersRun] { OnDeviceChange(event, whileWorkersRun); }, Qt::QueuedConnection);
    });
    subscribed_ = true;

    // The first full scan; Refresh marks scanInProgress before starting the thread.
    Refresh(int(ScanEvent::Full), QString());
}

void TestDialog::ApplyTexts()
{
    // Each pair is a control id and the string id of its caption.
    for (const auto& [id, stringId] : kCaptions)
        SetItemTextFromString(id, stringId);
    // With the copy option, the R/W check and the source browse button take other captions and the
    // test size combo is hidden.
    if (settings_.CopyFiles != 0) {
        SetItemTextFromString(kRwTestCheck, 276);
        SetItemTextFromString(kSourceBrowseButton, 277);
        if (QWidget* sizes = DialogItem(this, kTestSizeCombo))
            sizes->hide();
    } else {
        SetItemTextFromString(kRwTestCheck, 165);
    }
}

void TestDialog::SetUpList()
{
    CListCtrlCl* list = PortList();
    if (!list)
        return;
    // The header is given a white base with a gradient step of 2.
    list->GetHeaderCtrl()->SetBaseColour(255, 255, 255);
    list->GetHeaderCtrl()->SetGradientStep(2);
    // The page font's height as a font record holds it: a character height, negative.
    // A result's style (delta -4) then draws larger than the other cells, not smaller.
    list->SetBaseFont(-QFontInfo(font()).pixelSize(), 0);
    // The widths are laid out for a face whose Latin letters are half as wide as
    // they are high (6 pixels in a cell, 7.5 in the 15-pixel heading); a wider face
    // widens the columns alike, so that a card's capacity and every heading fit.
    const QFontMetricsF cell(list->CellFont(-1, -1));
    // A 10-character sample's advance divided by 10 gives the cell's letter width: a face drawing
    // it in 80 pixels gives 8, so columnScale_ is 8 / 6 ≈ 1.33 and a 150-pixel column becomes 200.
    // A font of no height gives 0 and the scale stays 1.
    const double cellLetter = cell.height() > 0 ? cell.horizontalAdvance(QStringLiteral("SD1 14.84G")) / 10.0 : 0.0;
    // Never below 1: a narrower face keeps the layout widths.
    columnScale_ = std::max(1.0, cellLetter / kLayoutCharWidth);
    for (int column = 0; column < kListColumnCount; ++column) {
        const ColumnSpec& spec = kColumns[size_t(column)];
        const QString heading = spec.stringId ? LoadStringResource(spec.stringId) : QString();
        // Inserted at width 0 and then sized by ShowColumn, so every width goes through the scale.
        list->InsertColumn(column, heading.isEmpty() ? QString::fromLatin1(spec.literal) : heading, 0);
        ShowColumn(column, spec.width);
    }
    // These calls come after the loop and so override the widths taken from kColumns.
    ShowColumn(kColumnUsb, settings_.U2U3Check != 0 ? kVisibleOptionalWidth : 0);
    if (settings_.CopyFiles != 0) {
        // The copy option hides the R/W test column and shows the two copy columns.
        ShowColumn(kColumnRwTest, 0);
        ShowColumn(kColumnCopyFiles, kCopyColumnWidth);
        ShowColumn(kColumnCopyResult, kCopyColumnWidth);
    }
    const int variant = CurrentResourceVariant();
    // The row height is chosen by the resource variant.
    list->SetRowHeight(variant == 8 || variant == 9 ? 20 : 28);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list, &QWidget::customContextMenuRequested, this, [this, list](const QPoint& position) {
        // A click below the last row gives -1, for which MakePortMenu returns null and no menu
        // opens.
        const int row = list->indexAt(position).row();
        if (std::unique_ptr<QMenu> menu = MakePortMenu(row))
            menu->exec(list->viewport()->mapToGlobal(position));
    });
}

void TestDialog::ShowSettings()
{
    SetChecked(kUpdateFirmwareCheck, settings_.isUpdate != 0);
    SetChecked(kPartitionFormatCheck, settings_.isFormat != 0);
    SetChecked(kRwTestCheck, settings_.isRWTest != 0);
    SetChecked(kAutoIncreaseCheck, settings_.isAutoIncrease != 0);
    SetChecked(kSnRandomCheck, settings_.isSnRandom != 0);
    SetChecked(kRecoveryCheck, settings_.isRecovery != 0);
    // Only one radio of each pair is set; its button group clears the other.
    SetChecked(settings_.isHex != 0 ? kHexRadio : kDecimalRadio, true);
    if (QComboBox* fileSystem = Combo(kFileSystemCombo))
        fileSystem->setCurrentIndex(settings_.FormatType);
    if (QLineEdit* volume = Edit(kVolumeLabelEdit))
        volume->setText(settings_.Volume);
    if (QComboBox* sizes = Combo(kTestSizeCombo))
        sizes->setCurrentIndex(settings_.TestBufferSize);
    if (QLineEdit* source = Edit(kSourcePathEdit))
        source->setText(settings_.IsoPath);
    // The lock radios and check are shown here; ApplyPortTableMode later turns them into the
    // manager's mode.
    SetChecked(settings_.IsAutoLock != 0 ? kAutoLockRadio : kManualLockRadio, true);
    SetChecked(kLockCheck, settings_.IsLocked != 0);
}

void TestDialog::ConnectControls()
{
    // Connects only the items the template has; an absent id is skipped.
    const auto onClick = [this](int id, void (TestDialog::*handler)()) {
        if (auto* button = Item<QAbstractButton>(id))
            connect(button, &QAbstractButton::clicked, this, handler);
    };
    onClick(kSafelyRemoveButton, &TestDialog::OnSafelyRemove);
    onClick(kRunAllButton, &TestDialog::OnRunAll);
    onClick(kImageBrowseButton, &TestDialog::OnFwBrowse);
    onClick(kSourceBrowseButton, &TestDialog::OnBrowseSource);
    onClick(kRefreshButton, &TestDialog::OnRefresh);
    onClick(kAbortButton, &TestDialog::OnAbort);
    onClick(kAutoIncreaseCheck, &TestDialog::OnSnAutoIncrease);
    onClick(kSnRandomCheck, &TestDialog::OnSnRandom);
    onClick(kPartitionFormatCheck, &TestDialog::OnPartitionFormat);
    onClick(kRwTestCheck, &TestDialog::OnRwTest);
    // A click on recovery reruns every option rule, as it clears and disables other checks.
    onClick(kRecoveryCheck, &TestDialog::UpdateRunOptions);
    onClick(kHexRadio, &TestDialog::OnSerialBaseChanged);
    onClick(kDecimalRadio, &TestDialog::OnSerialBaseChanged);
    // Any change of the lock radios or the lock check works out the mode again.
    onClick(kAutoLockRadio, &TestDialog::ApplyPortTableMode);
    onClick(kManualLockRadio, &TestDialog::ApplyPortTableMode);
    onClick(kLockCheck, &TestDialog::ApplyPortTableMode);
    if (QLineEdit* serial = Edit(kSerialEdit))
        connect(serial, &QLineEdit::textEdited, this, &TestDialog::OnSerialEdited);
    if (QComboBox* threads = Combo(kThreadCombo))
        connect(threads, &QComboBox::currentIndexChanged, this, [this](int index) {
            // An index of -1, as when the list is emptied, keeps the last choice; otherwise index
            // 2 means 3 threads.
            if (index >= 0)
                threadChoice_ = index + 1;
        });
}

void TestDialog::ApplyPortTableMode()
{
    PortTableMode mode = PortTableMode::Unlocked;
    // Auto-lock wins whatever the lock check says; the check counts only in manual mode.
    if (IsChecked(kAutoLockRadio))
        mode = PortTableMode::AutoLock;
    else if (IsChecked(kLockCheck))
        mode = PortTableMode::Locked;
    manager_->portTableMode = mode;
}

// ---- controls ---------------------------------------------------------------------

void TestDialog::ShowColumn(int column, int layoutWidth)
{
    // Rounded to the nearest pixel: 75 at a scale of 1.25 gives int(93.75 + 0.5) = 94.
    if (CListCtrlCl* list = PortList())
        list->SetColumnWidth(column, int(layoutWidth * columnScale_ + 0.5));
}

QLineEdit* TestDialog::Edit(int id) const
{
    return Item<QLineEdit>(id);
}

QComboBox* TestDialog::Combo(int id) const
{
    return Item<QComboBox>(id);
}

bool TestDialog::SerialIsHex() const
{
    return IsChecked(kHexRadio);
}

void TestDialog::Message(const QString& text)
{
    // A hook, when given, takes the message in place of the modal box.
    if (hooks_.showMessage)
        hooks_.showMessage(this, text);
    else
        ShowMessage(text);
}

// ---- option rules -----------------------------------------------------------------

void TestDialog::OnSnAutoIncrease()
{
    // The two serial options exclude each other: checking one clears the other, and clearing one
    // leaves the other alone.
    if (IsChecked(kAutoIncreaseCheck))
        SetChecked(kSnRandomCheck, false);
}

void TestDialog::OnSnRandom()
{
    if (IsChecked(kSnRandomCheck))
        SetChecked(kAutoIncreaseCheck, false);
}

void TestDialog::OnPartitionFormat()
{
    // The file system and volume label count only when partitioning and formatting are chosen.
    const bool on = IsChecked(kPartitionFormatCheck);
    EnableItem(kFileSystemCombo, on);
    EnableItem(kVolumeLabelEdit, on);
}

void TestDialog::OnRwTest()
{
    // With the copy option the check governs the source browse button rather than the test size
    // combo.
    EnableItem(settings_.CopyFiles != 0 ? kSourceBrowseButton : kTestSizeCombo, IsChecked(kRwTestCheck));
}

bool TestDialog::RecoveryChosen() const
{
    // Offered only for a card-controller image: a box hidden for a bridge image
    // keeps its check for the next such image but neither runs nor locks the steps.
    const QWidget* box = DialogItem(this, kRecoveryCheck);
    // isVisibleTo(this) reads the box's own hidden state against the page, so it holds even while
    // the page itself is not shown.
    return box && box->isVisibleTo(this) && IsChecked(kRecoveryCheck);
}

void TestDialog::UpdateRunOptions()
{
    const bool recovery = RecoveryChosen();
    // Recovery takes the other steps' place: their checks are cleared here and disabled below.
    if (recovery) {
        SetChecked(kUpdateFirmwareCheck, false);
        SetChecked(kPartitionFormatCheck, false);
        SetChecked(kRwTestCheck, false);
    }
    // The dependent rules run after the clears, so the combos and edits follow the new check
    // states.
    OnPartitionFormat();
    OnRwTest();
    OnSnAutoIncrease();
    OnSnRandom();
    for (int id : {kUpdateFirmwareCheck, kPartitionFormatCheck, kRwTestCheck})
        EnableItem(id, !recovery);
    // The recovery column is shown only for that family with recovery chosen.
    ShowColumn(kColumnRecovery, runImageFamily_ == kChipFamilyQrt1 && recovery ? kVisibleOptionalWidth : 0);
    if (window())
        window()->update();
}

void TestDialog::SetThreadCountChoices(int portCount)
{
    QComboBox* threads = Combo(kThreadCombo);
    // Nothing changes when the count already fits, so a scan that finds the same number of ports
    // leaves the combo alone.
    if (!threads || threads->count() == portCount)
        return;
    // A short list shows fewer choices, but the operator's choice stays theirs.
    const QSignalBlocker keepChoice(threads);
    // Trims or extends the list to the labels 1 to portCount: a count of 3 gives "1", "2", "3".
    while (threads->count() > portCount)
        threads->removeItem(threads->count() - 1);
    while (threads->count() < portCount)
        threads->addItem(QString::number(threads->count() + 1));
    // The index comes from ThreadChoiceSelection with the kept choice and the new length; blocked
    // signals keep threadChoice_ as it was.
    threads->setCurrentIndex(ThreadChoiceSelection(portCount, threadChoice_));
}

void TestDialog::EnableRunControls(bool enable)
{
    // Run, refresh and the other run controls go off together, and the serial start with its base
    // below.
    for (int id : kRunControls)
        EnableItem(id, enable);
    // The serial start and its base are the run's while it lasts.
    if (QLineEdit* serial = Edit(kSerialEdit))
        serial->setReadOnly(!enable);
    EnableItem(kHexRadio, enable);
    EnableItem(kDecimalRadio, enable);
}

// ---- serial start -----------------------------------------------------------------

void TestDialog::SetSerialText(const QString& text)
{
    if (QLineEdit* serial = Edit(kSerialEdit))
        serial->setText(text);
    // Recorded as accepted, so OnSerialEdited treats this text as the one to fall back to.
    acceptedSerial_ = text;
}

void TestDialog::OnSerialEdited(const QString& text)
{
    QLineEdit* serial = Edit(kSerialEdit);
    // A text equal to the accepted one needs no check.
    if (!serial || text == acceptedSerial_)
        return;
    // An acceptable edit becomes the new text to fall back to.
    if (IsAcceptableSerial(text, settings_.SNIsNumber != 0, SerialIsHex())) {
        acceptedSerial_ = text;
        return;
    }
    // Otherwise the accepted text comes back and the caret steps back one place: typing a refused
    // character after "AB12" leaves the caret at 5, and it returns to 4, the end of the restored
    // "AB12".
    const int caret = serial->cursorPosition();
    serial->setText(acceptedSerial_);
    serial->setCursorPosition(std::max(0, caret - 1));
}

void TestDialog::OnSerialBaseChanged()
{
    // A start typed for the other base stays shown; a run that counts from it is refused.
    const QString text = Edit(kSerialEdit) ? Edit(kSerialEdit)->text() : QString();
    // Only an acceptable text becomes the fallback; a refused one stays shown, and the next edit
    // reverts to the older text.
    if (IsAcceptableSerial(text, settings_.SNIsNumber != 0, SerialIsHex()))
        acceptedSerial_ = text;
}

void TestDialog::RestoreSerialForImage()
{
    const QString imagePath = Edit(kImagePathEdit) ? Edit(kImagePathEdit)->text() : QString();
    QString serial;
    // The remembered counter, else the image's own serial, each shown as it is even
    // when it does not fit the base or the edit: anything in its place would be
    // written to the devices, or hand out serials again. A run refuses what it
    // cannot use.
    const auto remembered = settings_.TestFiles.find(ImageFileName(imagePath));
    // A remembered entry that is empty counts as none, so the image's own serial is used.
    if (remembered != settings_.TestFiles.end() && !remembered->second.isEmpty()) {
        serial = remembered->second;
    } else if (runImage_.image()) {
        serial = runImage_.image()->serialText;
    }
    SetSerialText(serial);
}

void TestDialog::ShowSavedSerial()
{
    std::optional<SavedSerial> saved;
    {
        // The worker writes unshownSerial_ under this lock; the swap takes it and empties it, so
        // each saved serial is shown once.
        const PortLock lock;
        saved.swap(unshownSerial_);
    }
    if (!saved)
        return;
    SetSerialText(saved->serial);
    // Also kept in the live settings under the image's key, so a later LoadImage or close sees it.
    settings_.TestFiles[saved->imageKey] = saved->serial;
}

// ---- image ------------------------------------------------------------------------

void TestDialog::OnFwBrowse()
{
    const QString path = ChooseOpenFile(hooks_, this, kImageFilter);
    if (!path.isEmpty())
        LoadImage(path);
}

bool TestDialog::LoadImage(const QString& path)
{
    const RunImageLoadResult loaded = runImage_.LoadFile(path, settings_.FwVersions);
    // A file that cannot be read changes nothing: the image loaded before and its path stay together.
    if (loaded.status == RunImageStatus::ReadFailed) {
        Message(QString::fromLatin1(kRunImageLoadErrorText));
        return false;
    }
    QLineEdit* imagePath = Edit(kImagePathEdit);
    const QString previousImage = imagePath ? imagePath->text() : QString();
    // Before the switch, the serial shown is kept under the previous image's key, so coming back
    // to that image brings its counter back.
    if (const std::optional<QString> key = TestFileKey(previousImage))
        settings_.TestFiles[*key] = Edit(kSerialEdit) ? Edit(kSerialEdit)->text() : QString();

    // Any status other than a loaded image clears what was loaded before, unlike a read failure,
    // which returned above.
    if (loaded.loaded()) {
        const RunImage& image = *runImage_.image();
        // Kept with its folder, so that its counter has a name to be kept under
        // whatever folder the program was started from.
        const QString fullPath = QFileInfo(path).isRelative() ? QFileInfo(path).absoluteFilePath() : path;
        if (imagePath)
            imagePath->setText(fullPath);
        MakeExeRelativePath(fullPath, exeFolder_, settings_);
        SetIgnoreHwSerNum(true, image.vid, image.pid, settings_.UsbFlagsPairs, platform_.registry);
        runImageFamily_ = image.family;
        // -1 stands for no opcode, the same value a failed load sets.
        manager_->imageOpcode = image.imageOpcode ? int32_t(*image.imageOpcode) : -1;
        RestoreSerialForImage();
        // With per-device labels, the label typed for the previous VID and PID is kept and the new
        // pair's label is loaded; a vid of 0x1234 and pid of 0x5678 give the key "12345678".
        if (settings_.IsVolumeUpdate != 0) {
            QLineEdit* volume = Edit(kVolumeLabelEdit);
            if (!vidPidText_.isEmpty() && volume)
                settings_.VolumeLabels[vidPidText_] = volume->text();
            vidPidText_ = QString::asprintf("%04x%04x", image.vid, image.pid);
            // operator[] adds an empty label for a pair seen for the first time.
            const QString label = settings_.VolumeLabels[vidPidText_];
            if (volume)
                volume->setText(label);
        }
        // The ISO column is shown only for an image that carries the ISO flag.
        ShowColumn(kColumnIso, image.isoFlag ? kVisibleOptionalWidth : 0);
        if (QWidget* recovery = DialogItem(this, kRecoveryCheck))
            recovery->setVisible(runImageFamily_ == kChipFamilyQrt1);
    } else {
        // No run may start on the image that was loaded before.
        runImage_.Clear();
        manager_->imageOpcode = -1;
        if (imagePath)
            imagePath->setText(QString());
        vidPidText_.clear();
        Message(QString::fromLatin1(kRunImageLoadErrorText));
    }
    // Both branches end with the source controls and the option rules fitted to whatever image now
    // stands.
    ShowSourceControls();
    UpdateRunOptions();
    // True only when an image was loaded.
    return loaded.loaded();
}

void TestDialog::ShowSourceControls()
{
    // With the copy option the source controls are left as they are, whatever the image.
    if (settings_.CopyFiles != 0)
        return;
    const bool iso = runImage_.image() && runImage_.image()->isoFlag;
    for (int id : {kSourceBrowseButton, kSourcePathEdit})
        if (QWidget* control = DialogItem(this, id))
            control->setVisible(iso);
}

void TestDialog::OnBrowseSource()
{
    // The copy option asks for a folder, otherwise an ISO file; cancelling gives an empty path and
    // changes nothing.
    const QString path = settings_.CopyFiles != 0 ? ChooseFolder(hooks_, this, QStringLiteral("Select Folder"))
                                                  : ChooseOpenFile(hooks_, this, kIsoFilter);
    if (!path.isEmpty() && Edit(kSourcePathEdit))
        Edit(kSourcePathEdit)->setText(path);
}

// ---- devices ------------------------------------------------------------------------

// A scan asks every device in turn, and a device that does not answer costs its
// commands' time-outs: it runs on a thread of its own, so that the window is
// drawn and the progress bar advances meanwhile.
void TestDialog::Refresh(int scanEvent, const QString& path)
{
    manager_->scanInProgress = true; // refuses runs and Refresh from now on
    // The scan thread fills scanPairs_ and EndScanThread merges it after the join, so no other
    // code touches it meanwhile.
    scanPairs_.clear();
    // Copied on the GUI thread so the scan thread reads no live settings.
    const DeviceInfoSettings info = DeviceInfoFrom(settings_);
    scanThread_ = std::thread([this, scanEvent, path, info] {
        RefreshDevices(ScanEvent(scanEvent), *manager_, path, info, scanPairs_);
        // The scan's last act, queued to the GUI thread, where OnScanEnded joins the thread.
        QMetaObject::invokeMethod(this, [this] { OnScanEnded(); }, Qt::QueuedConnection);
    });
    scanProgressTimer_->start();
}

void TestDialog::EndScanThread()
{
    // Returns at once when no scan thread is outstanding, so both OnScanEnded and the destructor
    // may call it.
    if (!scanThread_.joinable())
        return;
    scanThread_.join();
    scanProgressTimer_->stop();
    // The pairs found by the scan reach the settings only after the join.
    settings_.UsbFlagsPairs.insert(scanPairs_.begin(), scanPairs_.end());
    scanPairs_.clear();
}

void TestDialog::EndScanAtClose()
{
    if (!Scanning())
        return;
    // The rest of the scan is not worth the wait: it stops at its next command.
    // Until it has, the window is drawn and its timers run; the operator's input
    // waits. The scan's last act is to queue OnScanEnded, which joins it.
    manager_->closing = true;
    // WaitForMoreEvents blocks between events instead of spinning, and user input stays queued
    // until the scan has ended.
    while (Scanning())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::ExcludeUserInputEvents);
}

void TestDialog::OnScanEnded()
{
    EndScanThread();
    // The changes that came during the scan, each after the scan before it.
    while (!eventsAfterScan_.empty() && !Scanning()) {
        const platform::DeviceEvent event = eventsAfterScan_.front();
        // Taken from the front, so the changes are handled in the order they came.
        eventsAfterScan_.erase(eventsAfterScan_.begin());
        OnDeviceChange(event);
    }
}

void TestDialog::OnRefresh()
{
    // Ignored during a scan, a run or a close; Refresh sets scanInProgress before its thread
    // starts, so a second click cannot start a second scan.
    if (manager_->scanInProgress || Scanning() || manager_->running || manager_->closing)
        return;
    Refresh(int(ScanEvent::Full), QString());
}

void TestDialog::OnDeviceChange(const platform::DeviceEvent& event, bool whileWorkersRun)
{
    if (manager_->closing)
        return;
    // During a run, a change that came before the workers ran, or one HoldForRunEnd picks, is held
    // for OnRunEnded; any other is dropped, as the workers find their own devices again.
    if (manager_->running) {
        if (!whileWorkersRun || HoldForRunEnd(event))
            eventsDuringRun_.push_back(event);
        return;
    }
    // During a scan the change waits in order for OnScanEnded.
    if (Scanning()) {
        eventsAfterScan_.push_back(event);
        return;
    }
    // An idle page scans for this one change, at its path.
    Refresh(int(ScanEventOf(event)), event.path);
}

bool TestDialog::HoldForRunEnd(const platform::DeviceEvent& event)
{
    // While workers run, their devices restart and come back, and a device that
    // fails on its way keeps its row with the reason; an arrival is one of those.
    // The departure of a device the run does not work on is the operator's.
    if (event.kind != platform::DeviceEvent::Kind::Removal)
        return false;
    // The port table is read under the lock, as workers change it during the run.
    const PortLock lock;
    return IsInterfaceOfPortOutsideRun(*manager_, lock, event.path);
}

void TestDialog::OnRunEnded()
{
    // During the run its own device restarts come as changes too, and a worker
    // finds those devices again by itself; what the run left undone is handled
    // now, in the order it came.
    std::vector<platform::DeviceEvent> pending;
    {
        // Each held change is checked again under the lock, since the run may have made it stale.
        const PortLock lock;
        for (const platform::DeviceEvent& event : eventsDuringRun_)
            if (HeldChangeStillApplies(*manager_, lock, ScanEventOf(event), event.path))
                pending.push_back(event);
    }
    // The first change replayed starts a scan, and the rest queue behind it in eventsAfterScan_.
    eventsDuringRun_.clear();
    for (const platform::DeviceEvent& event : pending)
        OnDeviceChange(event);
}

// ---- runs ---------------------------------------------------------------------------

void TestDialog::RunSetFromAllPorts()
{
    // The set is cleared and filled under one lock, so no worker sees it half built.
    const PortLock lock;
    manager_->ClearRunSet(lock);
    for (const auto& entry : manager_->Ports(lock))
        manager_->AddToRunSet(lock, entry.first);
}

void TestDialog::RunSetFromSelection()
{
    CListCtrlCl* list = PortList();
    std::vector<int> rows;
    if (list && list->selectionModel())
        for (const QModelIndex& index : list->selectionModel()->selectedRows())
            rows.push_back(index.row());
    // Sorted so ports join the run set in row order.
    std::sort(rows.begin(), rows.end());
    const PortLock lock;
    manager_->ClearRunSet(lock);
    // A row with no port adds nothing; the first port found on a row is taken.
    for (int row : rows)
        for (const auto& [key, port] : manager_->Ports(lock))
            if (port->row == row) {
                manager_->AddToRunSet(lock, key);
                break;
            }
}

void TestDialog::OnRunAll()
{
    // Ignored during a run or a scan; StartRun checks again before anything starts.
    if (manager_->running || Scanning())
        return;
    RunSetFromAllPorts();
    StartRun();
}

void TestDialog::OnSafelyRemove()
{
    if (manager_->running || Scanning())
        return;
    RunSetFromAllPorts();
    StartEject();
}

void TestDialog::OnAbort()
{
    // Only raises the flag the workers read; FinishRun enables the controls again when they end.
    manager_->abortRun = true;
}

void TestDialog::OnMenuRun()
{
    if (manager_->running || Scanning())
        return;
    RunSetFromSelection();
    StartRun();
}

void TestDialog::OnMenuRemove()
{
    if (manager_->running || Scanning())
        return;
    RunSetFromSelection();
    StartEject();
}

void TestDialog::OnMenuAbort()
{
    CListCtrlCl* list = PortList();
    // Unlike the other menu actions this one works during a run, marking the port of each selected
    // row to stop.
    if (!list || !list->selectionModel() || Scanning())
        return;
    const QModelIndexList selected = list->selectionModel()->selectedRows();
    const PortLock lock;
    for (const QModelIndex& index : selected)
        for (const auto& entry : manager_->Ports(lock))
            if (entry.second->row == index.row())
                entry.second->abortRequested = true;
}

void TestDialog::OnMenuDeviceInfo()
{
    if (manager_->running || Scanning())
        return;
    CListCtrlCl* list = PortList();
    if (!list || !list->selectionModel())
        return;
    QModelIndexList selected = list->selectionModel()->selectedRows();
    // Sorted so the topmost selected row is tried first.
    std::sort(selected.begin(), selected.end());
    // The first selected row that has a port decides; the word is copied under the
    // lock, and the dialog opens after it is let go.
    std::optional<uint32_t> word;
    {
        const PortLock lock;
        const DevicePort* port = nullptr;
        for (const QModelIndex& index : selected) {
            // Within a row the last matching port is taken, and the outer loop stops at the first
            // row that has one.
            for (const auto& entry : manager_->Ports(lock))
                if (entry.second->row == index.row())
                    port = entry.second.get();
            if (port)
                break;
        }
        // A port not yet identified opens no dialog.
        if (port && port->identified)
            word = DeviceInfoDialog::CopyDeviceWord(lock, *port);
    }
    if (!word)
        return;
    DeviceInfoDialog info(*word, this);
    info.exec();
}

std::unique_ptr<QMenu> TestDialog::MakePortMenu(int row)
{
    const ResourceModule* module = CurrentResourceModule();
    const std::optional<MenuTemplate> menuTemplate = module ? module->Menu(kPortMenu) : std::nullopt;
    // No menu for a click below the rows, or without the template or its popup.
    if (row < 0 || !menuTemplate || menuTemplate->popups.empty())
        return nullptr;
    auto menu = std::make_unique<QMenu>(this);
    // Read once, so every item's enabled state agrees.
    const bool running = manager_->running;
    // Only the first popup's items are used.
    for (const MenuItemTemplate& item : menuTemplate->popups.front().items) {
        QString text = item.text;
        bool enabled = true;
        void (TestDialog::*handler)() = nullptr;
        // Known ids take their text from string resources and get a handler; any other id keeps
        // the template text and does nothing.
        switch (item.id) {
        case kMenuRun:
            text = LoadStringResource(193);
            // Run, Remove and Device Info are off during a run; Abort stays on.
            enabled = !running;
            handler = &TestDialog::OnMenuRun;
            break;
        case kMenuRemove:
            text = LoadStringResource(194);
            enabled = !running;
            handler = &TestDialog::OnMenuRemove;
            break;
        case kMenuAbort:
            text = LoadStringResource(192);
            handler = &TestDialog::OnMenuAbort;
            break;
        case kMenuDeviceInfo:
            // Device Info is left out of the menu altogether when row info is turned off.
            if (settings_.DisplayRowInfo == 0)
                continue;
            text = LoadStringResource(234);
            enabled = !running;
            handler = &TestDialog::OnMenuDeviceInfo;
            break;
        default:
            break;
        }
        QAction* action = menu->addAction(text);
        // The item id is kept on the action along with its handler.
        action->setData(item.id);
        action->setEnabled(enabled);
        if (handler)
            connect(action, &QAction::triggered, this, handler);
    }
    return menu;
}

bool TestDialog::IsoFitsPartition()
{
    const RunImage* image = runImage_.image() ? &*runImage_.image() : nullptr;
    // Reads manager_->updateFirmware, so StartRun calls this only after copying the checks into
    // the manager; without an ISO image or a firmware update the check passes.
    if (!image || !image->isoFlag || !manager_->updateFirmware)
        return true;
    const QFileInfo iso(Edit(kSourcePathEdit) ? Edit(kSourcePathEdit)->text() : QString());
    QFile file(iso.filePath());
    if (iso.filePath().isEmpty() || !file.open(QIODevice::ReadOnly))
        return true; // the ISO step reports it per port
    // The file's byte size against the CD-ROM partition worked out for the family and image.
    return IsoFits(uint64_t(file.size()), CdromPartitionSectors(runImageFamily_, *image));
}

void TestDialog::MarkRunSetReady()
{
    {
        const PortLock lock;
        for (const auto& [key, port] : manager_->Runs(lock)) {
            port->statusText = kReadyText;
            // The style is reset before the text, so a result style from an earlier run does not
            // stay on the row.
            queue_->SetCellStyle(port->row, kColumnStatus, CellStyle{});
            queue_->SetCellText(port->row, kColumnStatus, kReadyText);
            for (int column : kStepColumnsClearedAtStart)
                queue_->SetCellText(port->row, column, QString());
        }
    }
    // Delivered after the lock is let go.
    queue_->Deliver();
}

void TestDialog::StartRun()
{
    size_t runSetSize = 0;
    {
        const PortLock lock;
        runSetSize = manager_->Runs(lock).size();
    }
    // Refused with an empty run set, during a scan or during a run.
    if (runSetSize == 0 || manager_->scanInProgress || manager_->running)
        return;
    const QString volumeLabel = Edit(kVolumeLabelEdit) ? Edit(kVolumeLabelEdit)->text() : QString();
    // A label longer than 32 characters stops the run with a string-resource message.
    if (volumeLabel.size() > 32) {
        Message(LoadStringResource(215));
        return;
    }
    // The pass total starts empty for the new run.
    if (QLineEdit* passTotal = Edit(kPassTotalEdit))
        passTotal->clear();

    const bool copyOption = settings_.CopyFiles != 0;
    PortManager& manager = *manager_;
    manager.updateFirmware = IsChecked(kUpdateFirmwareCheck);
    manager.partitionFormat = IsChecked(kPartitionFormatCheck);
    // One check serves as either the R/W test or the copy, by the copy option.
    manager.rwTest = IsChecked(kRwTestCheck) && !copyOption;
    manager.copyFiles = IsChecked(kRwTestCheck) && copyOption;
    manager.snAutoIncrease = IsChecked(kAutoIncreaseCheck);
    manager.snRandom = IsChecked(kSnRandomCheck);
    // Index 0 is used when the combo is missing.
    manager.threadCount = RunThreadCount(Combo(kThreadCombo) ? Combo(kThreadCombo)->currentIndex() : 0, runSetSize);
    manager.recovery = RecoveryChosen();
    manager.snHex = SerialIsHex();
    // With no step chosen nothing starts and no message is shown; the manager keeps the flags just
    // set.
    if (!manager.recovery && !manager.updateFirmware && !manager.partitionFormat && !manager.rwTest && !manager.copyFiles)
        return;

    if (!IsoFitsPartition()) {
        Message(kIsoTooLargeText);
        return;
    }
    const QString serial = Edit(kSerialEdit) ? Edit(kSerialEdit)->text() : QString();
    // A start that cannot be used would fail every port with a serial error. A
    // remembered counter or the image's own serial is shown as it is, so it may
    // not fit the base or the edit; the operator corrects it, nothing replaces it
    // behind their back.
    const bool serialWritten = (manager.updateFirmware || manager.recovery) && !manager.snRandom;
    switch (CheckSerialStart(serial, manager.snAutoIncrease, manager.snHex)) {
    case SerialStartProblem::TooLong:
        // A start that is too long matters only when it is counted or written; otherwise it goes
        // unused and the run goes on.
        if (manager.snAutoIncrease || serialWritten) {
            Message(kSerialTooLongText.arg(kMaxSerialEditLength));
            return;
        }
        break;
    // A start that is not a number in the base always stops the run.
    case SerialStartProblem::NotANumber:
        Message(kSerialNotANumberText);
        return;
    case SerialStartProblem::None:
        break;
    }

    RunSettings run;
    run.image = runImage_.image();
    run.sourcePath = Edit(kSourcePathEdit) ? Edit(kSourcePathEdit)->text() : QString();
    // Index 1 picks NTFS, and any other index, or no combo, FAT32.
    run.fileSystem = Combo(kFileSystemCombo) && Combo(kFileSystemCombo)->currentIndex() == 1 ? QStringLiteral("ntfs")
                                                                                            : QStringLiteral("fat32");
    // 1 when the combo is missing, the same as its default.
    run.testSizeChoice = Combo(kTestSizeCombo) ? Combo(kTestSizeCombo)->currentIndex() : 1;
    run.formatAfterRW = settings_.FormatAfterRW != 0;
    run.typedSerial = serial;
    run.serialBase = manager.snHex ? SerialBase::Hex : SerialBase::Decimal;
    run.fileVersion = settings_.FileVersion;
    run.autoRemove = settings_.AutoRemove != 0;
    run.waitForFinishSeconds = settings_.WaitForFinish;
    run.eraseTimeSeconds = settings_.EraseTime;
    run.forceChipReset = settings_.ForceChipReset != 0;
    run.timeToWaitForReconnectUsb = settings_.TimeToWaitForReconnectUsb;
    run.deviceInfo = DeviceInfoFrom(settings_);
    run.partitionFormat.scriptFolder = exeFolder_;
    run.partitionFormat.alwaysUseFat32Format = settings_.AlwaysUseFat32Format != 0;
    run.partitionFormat.volumeLabel = volumeLabel;

    // The counter is stored after every counted write, from a worker under the
    // port lock: into config.xml at once, and into the page on the GUI thread.
    const QString imageKey = TestFileKey(Edit(kImagePathEdit) ? Edit(kImagePathEdit)->text() : QString()).value_or(QString());
    // A save that fails is told at once, once a run: the run starts no further
    // port, and the operator must know why before the next start repeats serials.
    auto snapshot = std::make_shared<ConfigSnapshot>(SnapshotOfSettings(settings_));
    // The snapshot takes the controls as they are now; each save changes only TestFiles in it, so
    // later edits on the page do not reach the file during this run.
    PutControls(*snapshot);
    // Shared by every call of saveSerial, so only the first failure of the run is told.
    auto failureTold = std::make_shared<bool>(false);
    run.saveSerial = [this, imageKey, snapshot, failureTold](const QString& lastSerial) {
        // Starts as a failure, so a missing image key reports that no file names the counter.
        ConfigSaveResult saved{ConfigSaveStatus::Failed, kNoImageNameText};
        if (!imageKey.isEmpty()) {
            snapshot->TestFiles[imageKey] = lastSerial;
            // ShowSavedSerial takes this under the same port lock, so the write and its swap never
            // overlap.
            unshownSerial_ = SavedSerial{imageKey, lastSerial};
            QMetaObject::invokeMethod(this, [this] { ShowSavedSerial(); }, Qt::QueuedConnection);
            // The page is told before the save's result is known.
            saved = config_.Save(*snapshot);
        }
        // true tells the worker the counter was kept; false stops further ports from starting.
        if (saved.status == ConfigSaveStatus::Saved)
            return true;
        if (!*failureTold) {
            *failureTold = true;
            const QString text = kCounterNotSavedText.arg(lastSerial, saved.message);
            QMetaObject::invokeMethod(this, [this, text] { Message(text); }, Qt::QueuedConnection);
        }
        return false;
    };

    // Controls go off and rows are marked before the workers start, so no click can start a second
    // run.
    EnableRunControls(false);
    MarkRunSetReady();
    StartWorkers(manager, std::move(run));
}

void TestDialog::StartEject()
{
    size_t runSetSize = 0;
    {
        const PortLock lock;
        runSetSize = manager_->Runs(lock).size();
    }
    if (runSetSize == 0 || manager_->scanInProgress || manager_->running)
        return;
    EnableRunControls(false);
    // The thread count comes from the combo as for a run; the run's step flags are left as they
    // were.
    manager_->threadCount = RunThreadCount(Combo(kThreadCombo) ? Combo(kThreadCombo)->currentIndex() : 0, runSetSize);
    StartEjectWorkers(*manager_, settings_.WaitForFinish);
}

// ---- the main window's view ----------------------------------------------------------

void TestDialog::PutControls(ConfigSnapshot& snapshot)
{
    // Reads the live controls, not settings_, so the snapshot holds edits not yet saved.
    snapshot.isUpdate = IsChecked(kUpdateFirmwareCheck);
    snapshot.isFormat = IsChecked(kPartitionFormatCheck);
    snapshot.isRWTest = IsChecked(kRwTestCheck);
    snapshot.isAutoIncrease = IsChecked(kAutoIncreaseCheck);
    snapshot.isSnRandom = IsChecked(kSnRandomCheck);
    snapshot.isRecovery = IsChecked(kRecoveryCheck);
    snapshot.isHex = SerialIsHex();
    if (QComboBox* fileSystem = Combo(kFileSystemCombo))
        snapshot.FormatType = std::max(0, fileSystem->currentIndex());
    if (QLineEdit* volume = Edit(kVolumeLabelEdit))
        snapshot.Volume = volume->text();
    if (QComboBox* sizes = Combo(kTestSizeCombo))
        snapshot.TestBufferSize = std::max(0, sizes->currentIndex());
    if (QLineEdit* source = Edit(kSourcePathEdit))
        snapshot.IsoPath = source->text();
    snapshot.ThreadNumber = threadChoice_;
    if (QLineEdit* imagePath = Edit(kImagePathEdit))
        snapshot.BrowsePath = imagePath->text();
    snapshot.IsAutoLock = IsChecked(kAutoLockRadio);
    snapshot.IsLocked = IsChecked(kLockCheck);
    // The port table is copied under the port lock, as workers may change it.
    const PortLock lock;
    snapshot.PortTable = manager_->portTable;
}

TestingPageValues TestDialog::Values()
{
    // A scan still running is stopped and waited for before the values are read.
    EndScanAtClose();
    // A counter a worker saved as the run ended, not shown yet: the close must not
    // store the edit's older text over it.
    ShowSavedSerial();
    TestingPageValues values;
    values.imagePath = Edit(kImagePathEdit) ? Edit(kImagePathEdit)->text() : QString();
    values.serialNumber = Edit(kSerialEdit) ? Edit(kSerialEdit)->text() : QString();
    values.vidPid = vidPidText_;
    values.volumeLabel = Edit(kVolumeLabelEdit) ? Edit(kVolumeLabelEdit)->text() : QString();
    // Captures the page, so the callback may be used only while the page lives.
    values.putControls = [this](ConfigSnapshot& snapshot) { PutControls(snapshot); };
    return values;
}

RunControl TestDialog::MakeRunControl()
{
    RunControl control;
    control.inProgress = [this] { return bool(manager_->running); };
    control.abortAndJoin = [this] {
        // The flag goes up before the join, so the workers stop instead of finishing their runs.
        manager_->abortRun = true;
        manager_->JoinThreads();
    };
    return control;
}

bool TestDialog::HandleEnter(QWidget* target)
{
    // Enter on one of these buttons does its action and returns true; any other target returns
    // false, left to the caller.
    switch (ControlId(target)) {
    case kImageBrowseButton: OnFwBrowse(); return true;
    case kRunAllButton: OnRunAll(); return true;
    case kAbortButton: OnAbort(); return true;
    case kSafelyRemoveButton: OnSafelyRemove(); return true;
    case kRefreshButton: OnRefresh(); return true;
    default: return false;
    }
}

} // namespace zelpro
