#pragma once
// The main window: template 101 without a standard caption, the three pages in
// one place switched by the skinned page buttons, its own caption controls, and
// a surface that drags the window. Opening it reads config.xml and registers the
// maker's devices for serial-number-ignore; closing it stores the Testing page's
// last serial number and volume label, writes config.xml and removes the
// registry values again.

#include "ui/app/content_scroll.h"
#include "ui/app/dialog_hooks.h"
#include "ui/app/dialog_scaler.h"
#include "util/settings.h"

#include <QDialog>
#include <QPixmap>
#include <QPoint>
#include <QRect>

#include <functional>
#include <optional>

namespace zelpro {

class ConfigWriter;
struct ConfigSnapshot;
class CxSkinButton;
class InquiryDialog;
class ResourceModule;
class SettingDialog;
class TestDialog;
namespace platform {
class RegistryStore;
struct Platform;
}

// Control ids of template 101.
enum MainWindowControl : int {
    kSettingButton = 1003,
    kTestingButton = 1012,
    kCustomButton = 1013,
    kExpertSettingButton = 1014,
    kAboutButton = 1015,
    kCloseCaption = 1032,
    kMaximiseCaption = 1033,
    kMinimiseCaption = 1034,
};

// The maker's own vendor and product id, registered for serial-number-ignore while the window is open.
inline constexpr uint16_t kMakerVendorId = 0x6E4B;
inline constexpr uint16_t kMakerProductId = 0x6C2F;

// A production run as the window's close sees it; the Testing page sets it once
// it holds the port manager. Both set or both unset.
struct RunControl {
    std::function<bool()> inProgress;   // true while any port's worker runs
    std::function<void()> abortAndJoin; // aborts every port; returns once all run threads have ended
};

// The Testing page's fields that the close keeps in the settings.
struct TestingPageValues {
    QString imagePath;    // the image path edit
    QString serialNumber; // the serial number edit
    QString vidPid;       // the page's VIDPID key text
    QString volumeLabel;  // the volume label edit
    // Puts the page's controls over a snapshot of the members, as a save writes them.
    std::function<void(ConfigSnapshot&)> putControls;
};

// TestFiles[file name of imagePath] = serialNumber when the path names a folder
// ('\' or '/'); VolumeLabels[vidPid] = volumeLabel when vidPid is not empty.
void StoreTestingPageValues(ZelproSettings& settings, const TestingPageValues& values);

// LOGPIXELSX and LOGPIXELSY: the DPI when they agree on 96 or 120, else current.
int DetectScreenDpi(int logicalDpiX, int logicalDpiY, int current);

enum class MainPage { Setting, Testing, Custom };

// What the Testing page works on. Without a platform the Testing place stays empty.
struct TestingPageStart {
    platform::Platform* platform = nullptr; // must outlive the window
    QString exeFolder;                      // the running program's folder
};

class CZelproDlg : public QDialog {
    Q_OBJECT
public:
    // module, settings, config and registry must outlive the window.
    CZelproDlg(const ResourceModule& module, ZelproSettings& settings, ConfigWriter& config,
               platform::RegistryStore& registry, DialogHooks hooks, TestingPageStart testing = {},
               QWidget* parent = nullptr);
    // A run still going when the window is destroyed is aborted and joined first.
    ~CZelproDlg() override;

    void SetRunControl(RunControl run);
    // Where the close takes the Testing page's fields from; unset, nothing is stored.
    void SetTestingPageValuesSource(std::function<TestingPageValues()> source);

    MainPage CurrentPage() const { return current_; }
    QWidget* Page(MainPage page) const;
    // Null when the window was made without a platform.
    TestDialog* TestingPage() const;
    SettingDialog* SettingPage() const;
    InquiryDialog* CustomPage() const;
    CxSkinButton* Button(int controlId) const;
    QPoint ScrollPosition() const { return {hPos_, vPos_}; }
    const QRect& ContentRect() const { return contentRect_; }

    // The close path: a run in progress is aborted and joined only when the
    // operator agrees, else the window stays open. Then the settings are stored.
    void done(int result) override;

public slots:
    void OnBnClickedSetting();
    void OnBnClickedTesting();
    void OnBnClickedCustom();
    void OnBnClickedExpertSetting();
    void OnBnClickedAbout();
    void OnVScroll(ScrollCode code, int thumbPosition = 0);
    void OnHScroll(ScrollCode code, int thumbPosition = 0);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void OnInitDialog();
    void ApplyBoldFont();
    void ApplyTexts();
    void ApplySkins();
    void CreatePages();
    void CreateTestingPage();
    void PlacePages();
    void ShowPage(MainPage page);
    void SetExpertButtonVisible(bool visible);
    bool OnCaptionButton(QPoint globalPoint);
    void ToggleMaximised();
    void ScrollContent(int dx, int dy);
    void AlignCaptionControls(int clientWidth);
    bool ConfirmCloseDuringRun();
    void StoreAtClose();
    void ShowMessage(const QString& text);

    const ResourceModule& module_;
    ZelproSettings& settings_;
    ConfigWriter& config_;
    platform::RegistryStore& registry_;
    DialogHooks hooks_;
    RunControl run_;
    std::function<TestingPageValues()> testingPageValues_;
    TestingPageStart testingStart_;

    QWidget* testingPage_ = nullptr;
    QWidget* settingPage_ = nullptr;
    QWidget* customPage_ = nullptr;
    MainPage current_ = MainPage::Testing;
    QPixmap background_;
    int clientHeight_ = 0;
    int clientWidth_ = 0;
    int vPos_ = 0;
    int hPos_ = 0;
    QRect contentRect_;
    DialogScaler scaler_;
    std::optional<QPoint> dragOffset_; // while the window is moved by hand
    bool stored_ = false;              // the close-time store ran
};

} // namespace zelpro
