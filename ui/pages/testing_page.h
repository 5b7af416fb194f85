#pragma once
// The Testing page: the operator's production console. It owns the run
// controller and the port list, shows one row per attached device, copies the
// run options from its controls when a run starts, starts production and eject
// runs, rescans when the device tree reports an arrival or removal, and keeps the
// run image with its serial start.
//
// Engine reports reach the widgets only as queued calls on the GUI thread, in the
// order they were made (TestPageReporter). The page itself runs on the GUI thread.

#include "engine/device/run_image_reader.h"
#include "engine/run/port_manager.h"
#include "engine/run/report_queue.h"
#include "ui/app/dialog_hooks.h"
#include "ui/pages/template_dialog.h"
#include "util/settings.h"

#include <QString>

#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

class QComboBox;
class QLineEdit;
class QMenu;
class QProgressBar;
class QTimer;

namespace zelpro {

class CListCtrlCl;
class ConfigWriter;
struct ConfigSnapshot;
class CTransparentCheckBox;
struct TestingPageValues;
struct RunControl;
namespace platform {
struct Platform;
struct DeviceEvent;
}

class TestDialog : public TemplateDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 103;

    // Control ids of template 103.
    enum Control : int {
        kPortList = 1001,
        kUpdateFirmwareCheck = 1110,
        kPartitionFormatCheck = 1111,
        kFileSystemCombo = 1012,
        kVolumeLabelEdit = 1004,
        kRwTestCheck = 1112,
        kTestSizeCombo = 1019,
        kSourceBrowseButton = 1055,
        kSourcePathEdit = 1020,
        kThreadCaption = 3099,
        kThreadCombo = 1018,
        kImageBrowseButton = 1017,
        kImagePathEdit = 1014,
        kPassTotalCaption = 3100,
        kPassTotalEdit = 1016,
        kRunAllButton = 1015,
        kAbortButton = 1002,
        kSafelyRemoveButton = 1000,
        kRefreshButton = 1115,
        kAutoIncreaseCheck = 1109,
        kSnRandomCheck = 1059,
        kHexRadio = 1027,
        kDecimalRadio = 1028,
        kSerialEdit = 1005,
        kRecoveryCheck = 1113,
        kAutoLockRadio = 1025,
        kManualLockRadio = 1026,
        kLockCheck = 1058,
        kImageCaption = 1035,
        kSerialCaption = 1064,
        kPortTableCaption = 1065,
        kScanProgress = 1053,
    };

    // Commands of the list's context menu (menu 155).
    enum MenuCommand : int {
        kMenuRun = 32772,
        kMenuRemove = 32773,
        kMenuAbort = 32774,
        kMenuDeviceInfo = 40001,
    };

    // platform, settings and config must outlive the page. exeFolder is where the
    // partition scripts go and what image paths are kept relative to.
    TestDialog(platform::Platform& platform, ZelproSettings& settings, ConfigWriter& config, DialogHooks hooks,
               QString exeFolder, QWidget* parent = nullptr);
    // Stops listening to the device tree, waits for a running scan, then aborts and
    // joins any run.
    ~TestDialog() override;

    PortManager& Manager() { return *manager_; }
    // A scan's thread is still there (the scan itself may have just ended); Run All
    // and Refresh are refused until it is gone.
    bool Scanning() const { return scanThread_.joinable(); }
    CListCtrlCl* PortList() const;
    const RunImageReader& RunImageState() const { return runImage_; }
    ChipFamilyTag RunImageFamily() const { return runImageFamily_; }

    // For the main window: the run as its close sees it, the values the close
    // stores, and Enter on a page button.
    RunControl MakeRunControl();
    // For the close: a running scan is ended first (EndScanAtClose), so that what
    // it found is in the values.
    TestingPageValues Values();
    // Runs the action of a page button that got Enter; false for any other target.
    bool HandleEnter(QWidget* target);

    // ---- the page's actions (the buttons, the menu, the device tree) --------------
    void OnRunAll();
    void OnSafelyRemove();
    void OnFwBrowse();
    void OnBrowseSource();
    void OnRefresh();
    void OnAbort();
    void OnMenuRun();
    void OnMenuRemove();
    void OnMenuAbort();
    void OnMenuDeviceInfo();
    // A change during a run is held back until the run has ended (OnRunEnded),
    // unless it came while the run's workers ran and may be one of their device
    // restarts (HoldForRunEnd).
    void OnDeviceChange(const platform::DeviceEvent& event, bool whileWorkersRun = false);

    // The context menu for a right click over `row`; null outside any row.
    std::unique_ptr<QMenu> MakePortMenu(int row);

    // Loads the run image; false after the failure message.
    bool LoadImage(const QString& path);

    void StartRun();
    void StartEject();
    void EnableRunControls(bool enable);
    void SetThreadCountChoices(int portCount);
    void UpdateRunOptions();

    // The controls' working values over a save's snapshot of the members: the
    // members keep what was read at start, a save writes what the page shows.
    void PutControls(ConfigSnapshot& snapshot);

private:
    class Reporter;
    friend class Reporter;

    void OnInitDialog();
    void ApplyTexts();
    void SetUpList();
    void ShowSettings();
    void ConnectControls();
    void ApplyPortTableMode();
    void OnSnAutoIncrease();
    void OnSnRandom();
    void OnPartitionFormat();
    void OnRwTest();
    void OnSerialEdited(const QString& text);
    void OnSerialBaseChanged();
    void RestoreSerialForImage();
    void SetSerialText(const QString& text);
    // Shows the counter a worker saved last, if the page has not shown it yet.
    void ShowSavedSerial();
    void ShowSourceControls();
    void RunSetFromSelection();
    void RunSetFromAllPorts();
    bool IsoFitsPartition();
    void MarkRunSetReady();
    // Starts a scan on a thread of its own; none may be running.
    void Refresh(int scanEvent, const QString& path);
    void OnScanEnded();
    // A change that came while the run's workers ran is held only when it is the
    // departure of a device the run does not work on.
    bool HoldForRunEnd(const platform::DeviceEvent& event);
    // The run's controls are back: the device changes held during it that still
    // change the ports are handled.
    void OnRunEnded();
    // Joins the scan's thread, if any, and takes over the values it created.
    void EndScanThread();
    // The program is ending: a running scan stops at its next command or device,
    // and the window is drawn until it has. No scan starts after it.
    void EndScanAtClose();
    void Message(const QString& text);
    // A list column at a width of the layout (0 hides it), widened with the list's face.
    void ShowColumn(int column, int layoutWidth);
    QLineEdit* Edit(int id) const;
    QComboBox* Combo(int id) const;
    bool SerialIsHex() const;
    // The recovery box is checked and shown.
    bool RecoveryChosen() const;

    platform::Platform& platform_;
    ZelproSettings& settings_;
    ConfigWriter& config_;
    DialogHooks hooks_;
    QString exeFolder_;

    // Declared in this order so that the manager (and with it every engine thread)
    // goes first, then the queue, then the reporter they call.
    std::unique_ptr<Reporter> reporter_;
    std::unique_ptr<ReportQueue> queue_;
    std::unique_ptr<PortManager> manager_;

    RunImageReader runImage_;
    ChipFamilyTag runImageFamily_ = kChipFamilyBase;
    QString vidPidText_;        // "%04x%04x" of the loaded image's ids; empty before a load
    QString acceptedSerial_;    // the serial edit's last accepted text
    int32_t threadChoice_ = 0;  // ThreadNumber as the operator chose it; a short list does not lower it
    // The counter a worker saved and the page has not shown yet, under its image's
    // key; guarded by the port lock. The close shows it before it stores the edit.
    struct SavedSerial {
        QString imageKey;
        QString serial;
    };
    std::optional<SavedSerial> unshownSerial_;
    double columnScale_ = 1.0;  // list face's letter width over the layout's
    uint64_t subscription_ = 0; // the device tree's events
    bool subscribed_ = false;
    std::thread scanThread_;
    std::set<UsbIdPair> scanPairs_; // the scan thread's alone until it is joined
    std::vector<platform::DeviceEvent> eventsAfterScan_; // in the order they came
    std::vector<platform::DeviceEvent> eventsDuringRun_; // in the order they came
    QTimer* scanProgressTimer_ = nullptr;
};

} // namespace zelpro
