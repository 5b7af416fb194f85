/*
 * Builds the main window from template 101, where MakeMainWindowControl turns the page buttons
 * into skinned buttons and the caption ids into drawn glyphs. OnInitDialog then registers the
 * maker's ids for serial-number-ignore, loads config.xml into the settings, applies font, texts
 * and skins, creates the three pages and sizes the window around the Setting page. The page
 * buttons switch pages through kPageVisibility, with the Setting page behind the password hook.
 * Mouse presses on the glyph rectangles close, maximise or minimise; presses elsewhere drag the
 * window. The close path, through done() or the destructor, aborts a running run only with
 * consent, stores the Testing page's values, saves config.xml and removes the registry values,
 * once, guarded by stored_.
 */
#include "ui/app/main_window.h"

#include "ui/app/config_file.h"
#include "ui/app/config_writer.h"
#include "ui/app/dialog_template.h"
#include "ui/app/resource_module.h"
#include "ui/app/string_table.h"
#include "ui/controls/skin_button.h"
#include "ui/pages/inquiry_dialog.h"
#include "ui/pages/setting_dialog.h"
#include "ui/pages/testing_page.h"
#include "util/usb_flags_switch.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <array>

namespace zelpro {

namespace {

// Used both to build the controls and, when the DPI is not 96, by the scaler to rescale them.
constexpr int kMainTemplate = 101;
constexpr int kProductTitleString = 188;

// A caption control: drawn on the window's surface, never hit by the mouse
// itself; the window finds it by its rectangle.
class CaptionGlyph : public QWidget {
public:
    // The id decides which glyph paintEvent draws; any id other than the three caption ids draws
    // nothing.
    CaptionGlyph(int controlId, QWidget* parent)
        : QWidget(parent)
        , controlId_(controlId)
    {
        // Clicks pass through to the dialog's own mousePressEvent, which hit-tests the glyph
        // rectangles in OnCaptionButton.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(70, 78, 92), 1.6));
        // The glyph is a square 6 pixels smaller than the shorter side, centred: a 24x20 control
        // gives side 14 and a box at (5,3).
        const int side = std::min(width(), height()) - 6;
        const QRectF box(QPointF((width() - side) / 2.0, (height() - side) / 2.0), QSizeF(side, side));
        switch (controlId_) {
        case kCloseCaption:
            painter.drawLine(box.topLeft(), box.bottomRight());
            painter.drawLine(box.topRight(), box.bottomLeft());
            break;
        case kMaximiseCaption:
            // Maximised, the glyph shows restore: a front rectangle cut by a third on the top and
            // right, and a polyline for the window behind it. With side 12 the front rectangle is
            // box.adjusted(0,4,-4,0).
            if (window()->isMaximized()) {
                painter.drawRect(box.adjusted(0, side / 3.0, -side / 3.0, 0));
                painter.drawPolyline(QPolygonF({box.topLeft() + QPointF(side / 3.0, side / 3.0),
                                                box.topLeft() + QPointF(side / 3.0, 0), box.topRight(),
                                                box.bottomRight() - QPointF(0, side / 3.0),
                                                box.bottomRight() - QPointF(side / 3.0, side / 3.0)}));
            } else {
                painter.drawRect(box);
            }
            break;
        case kMinimiseCaption:
            painter.drawLine(box.bottomLeft(), box.bottomRight());
            break;
        }
    }

private:
    int controlId_;
};

// The skins of the page buttons, each as normal (= down, over, disabled) and mask bitmaps.
struct ButtonSkin {
    int controlId;
    int face;
    int mask;
};
// ApplySkins skips any entry whose button the template does not contain.
constexpr std::array kButtonSkins{
    ButtonSkin{kSettingButton, 147, 146},      ButtonSkin{kTestingButton, 153, 146},
    ButtonSkin{kCustomButton, 147, 146},       ButtonSkin{kExpertSettingButton, 149, 148},
    ButtonSkin{kAboutButton, 116, 117},
};

// Which pages each page state shows.
struct PageVisibility {
    MainPage page;
    bool setting;
    bool testing;
    bool custom;
};
// One row per page, each with exactly one flag set, so ShowPage leaves exactly one page visible.
constexpr std::array kPageVisibility{
    PageVisibility{MainPage::Setting, true, false, false},
    PageVisibility{MainPage::Testing, false, true, false},
    PageVisibility{MainPage::Custom, false, false, true},
};

// Only the five page buttons and the three caption glyphs get a widget here; every other id yields
// nullptr.
QWidget* MakeMainWindowControl(const TemplateItem& item, QWidget* parent)
{
    switch (item.id) {
    case kSettingButton:
    case kTestingButton:
    case kCustomButton:
    case kExpertSettingButton:
    case kAboutButton:
        return new CxSkinButton(CxSkinButton::PushButton, parent);
    case kCloseCaption:
    case kMaximiseCaption:
    case kMinimiseCaption:
        return new CaptionGlyph(item.id, parent);
    default:
        return nullptr;
    }
}

// The executable's own file version (compiled in).
QString GetFileVersionString()
{
    // ZELPRO_FILE_VERSION comes from the build as a string literal.
    return QStringLiteral(ZELPRO_FILE_VERSION);
}

// Without a platform, an empty page holds the Testing page's place.
QWidget* MakeEmptyPage(QWidget* parent, QSize size, const char* name)
{
    auto* page = new QWidget(parent);
    page->setObjectName(QString::fromLatin1(name));
    page->setGeometry(QRect(QPoint(0, 0), size));
    return page;
}

} // namespace

void StoreTestingPageValues(ZelproSettings& settings, const TestingPageValues& values)
{
    // TestFileKey gives no key for a path that does not qualify, and then TestFiles is left
    // unchanged.
    if (const std::optional<QString> key = TestFileKey(values.imagePath))
        settings.TestFiles[*key] = values.serialNumber;
    // An empty vidPid is skipped, so no label is ever stored under an empty key.
    if (!values.vidPid.isEmpty())
        settings.VolumeLabels[values.vidPid] = values.volumeLabel;
}

int DetectScreenDpi(int logicalDpiX, int logicalDpiY, int current)
{
    // For example (120,120,96) gives 120, (96,120,144) keeps 144 because the axes differ, and
    // (144,144,96) keeps 96.
    if (logicalDpiX == logicalDpiY && (logicalDpiX == 96 || logicalDpiX == 120))
        return logicalDpiX;
    return current;
}

CZelproDlg::CZelproDlg(const ResourceModule& module, ZelproSettings& settings, ConfigWriter& config,
                       platform::RegistryStore& registry, DialogHooks hooks, TestingPageStart testing,
                       QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::FramelessWindowHint)
    , module_(module)
    , settings_(settings)
    , config_(config)
    , registry_(registry)
    , hooks_(std::move(hooks))
    , testingStart_(std::move(testing))
{
    // The event filter goes on the whole application so that Enter is caught in every page widget,
    // not only in the dialog itself.
    OnInitDialog();
    qApp->installEventFilter(this);
}

CZelproDlg::~CZelproDlg()
{
    // Removed first, so that no key event reaches eventFilter while the pages are being torn down.
    qApp->removeEventFilter(this);
    // Nothing the run's threads use may go before they have ended.
    if (run_.inProgress && run_.inProgress())
        run_.abortAndJoin();
    // Reached when the window is destroyed without done() having run; otherwise stored_ is already
    // true and nothing is written twice.
    if (!stored_)
        StoreAtClose();
}

void CZelproDlg::OnInitDialog()
{
    // Without the template no controls exist; every later DialogItem or Button lookup then returns
    // null and each caller checks for that.
    if (const std::optional<DialogTemplate> dialogTemplate = module_.Template(kMainTemplate)) {
        QString error;
        if (!CreateDialogFromTemplate(this, *dialogTemplate, 0, MakeMainWindowControl, &error))
            qWarning("main window template: %s", qPrintable(error));
    }

    // The detected DPI is written back into the settings; the scaler is attached only off 96, with
    // 96 as its base.
    settings_.ScreenDpi = DetectScreenDpi(logicalDpiX(), logicalDpiY(), settings_.ScreenDpi);
    if (settings_.ScreenDpi != 96)
        scaler_.Attach(this, kMainTemplate, 96.0, module_);

    setWindowIcon(module_.Icon(115));

    // Registered before Load, and undone by RemoveAllIgnoreHwSerNum in StoreAtClose.
    SetIgnoreHwSerNum(true, kMakerVendorId, kMakerProductId, settings_.UsbFlagsPairs, registry_);
    settings_.FileVersion = GetFileVersionString();

    const ConfigLoadResult loaded = config_.Load(settings_);
    // All load messages are shown in one box, one per line.
    if (!loaded.messages.isEmpty())
        ShowMessage(loaded.messages.join(QLatin1Char('\n')));

    // The expert button stays hidden until the Setting or Custom page is shown with
    // UseExpertParameter set.
    SetExpertButtonVisible(false);
    ApplyBoldFont();
    ApplyTexts();

    // The bitmap becomes the palette's Window brush; with autoFillBackground it is painted under
    // every control, and ScrollContent moves only children, so the background stays in place.
    background_ = QPixmap::fromImage(module_.Bitmap(145));
    QPalette surface = palette();
    surface.setBrush(QPalette::Window, QBrush(background_));
    setPalette(surface);
    setAutoFillBackground(true);

    ApplySkins();
    CreatePages();

    // The window takes the Setting page's extent plus the margins around the page place.
    const QRect setting(settingPage_->mapTo(this, QPoint(0, 0)), settingPage_->size());
    // For example, a Setting page spanning x 0..599 and y 0..399 gives right 599 and bottom 399,
    // and so a window of 620x460.
    resize(setting.right() + 1 + 20, setting.bottom() + 1 + 60);
    PlacePages();

    // Taken after the resize: the scroll limits are this rectangle minus the current window size.
    contentRect_ = rect();
    vPos_ = 0;
    hPos_ = 0;
}

void CZelproDlg::ApplyBoldFont()
{
    // The scaled font is used only off 96 DPI, and only when the scaler has one; otherwise the
    // dialog's own font is made bold.
    QFont bold = settings_.ScreenDpi == 96 || !scaler_.ScaledFont() ? font() : *scaler_.ScaledFont();
    bold.setWeight(QFont::Bold);
    setFont(bold);
    for (const int id : {kExpertSettingButton, kAboutButton, kSettingButton, kTestingButton, kCustomButton})
        if (QWidget* button = DialogItem(this, id))
            button->setFont(bold);
}

void CZelproDlg::ApplyTexts()
{
    // Every text is looked up in the system's string language.
    const auto text = [this](int id) { return LookupString(&module_, id, SystemStringLanguage()); };
    setWindowTitle(text(kProductTitleString));
    const std::array<std::pair<int, QString>, 5> texts{{
        {kExpertSettingButton, text(180)},
        {kAboutButton, text(189)},
        {kSettingButton, text(130)},
        {kTestingButton, text(131)},
        {kCustomButton, QString(14, QLatin1Char(' ')) + text(174)},
    }};
    for (const auto& [id, value] : texts)
        if (CxSkinButton* button = Button(id))
            button->setText(value);
}

void CZelproDlg::ApplySkins()
{
    for (const ButtonSkin& skin : kButtonSkins) {
        CxSkinButton* button = Button(skin.controlId);
        if (!button)
            continue;
        button->SetTextColour(Qt::black);
        const QPixmap face = QPixmap::fromImage(module_.Bitmap(skin.face));
        button->SetSkin(face, face, face, face, QPixmap(), QPixmap::fromImage(module_.Bitmap(skin.mask)));
        // One connection per skinned button; the captured id picks the handler.
        connect(button, &QAbstractButton::clicked, this, [this, id = skin.controlId] {
            switch (id) {
            case kSettingButton: OnBnClickedSetting(); break;
            case kTestingButton: OnBnClickedTesting(); break;
            case kCustomButton: OnBnClickedCustom(); break;
            case kExpertSettingButton: OnBnClickedExpertSetting(); break;
            case kAboutButton: OnBnClickedAbout(); break;
            }
        });
    }
}

void CZelproDlg::CreatePages()
{
    // Order matters: an empty Testing page takes the Setting page's size, and the Custom page
    // needs the Setting page, which is then linked back to it.
    auto* setting = new SettingDialog(settings_, hooks_, this);
    setting->setObjectName(QStringLiteral("settingPage"));
    settingPage_ = setting;
    CreateTestingPage();
    auto* custom = new InquiryDialog(*setting, settings_, this);
    custom->setObjectName(QStringLiteral("customPage"));
    customPage_ = custom;
    setting->SetCustomPage(custom);
}

void CZelproDlg::CreateTestingPage()
{
    // The empty widget is no TestDialog, so TestingPage() returns null, and the run control and
    // values source stay unset: the close neither asks about a run nor stores Testing values.
    if (!testingStart_.platform) {
        testingPage_ = MakeEmptyPage(this, settingPage_->size(), "testingPage");
        return;
    }
    auto* testing = new TestDialog(*testingStart_.platform, settings_, config_, hooks_, testingStart_.exeFolder, this);
    testing->setObjectName(QStringLiteral("testingPage"));
    testingPage_ = testing;
    SetRunControl(testing->MakeRunControl());
    SetTestingPageValuesSource([testing] { return testing->Values(); });
}

TestDialog* CZelproDlg::TestingPage() const
{
    return qobject_cast<TestDialog*>(testingPage_);
}

SettingDialog* CZelproDlg::SettingPage() const
{
    return qobject_cast<SettingDialog*>(settingPage_);
}

InquiryDialog* CZelproDlg::CustomPage() const
{
    return qobject_cast<InquiryDialog*>(customPage_);
}

void CZelproDlg::PlacePages()
{
    const QRect client = rect();
    // All pages sit 60 below the top. With a 620x460 window, Setting and Custom lie at (5,60) at
    // the full 620x460, and Testing lies at (10,60) at 580x400.
    settingPage_->setGeometry(client.left() + 5, client.top() + 60, client.width(), client.height());
    testingPage_->setGeometry(client.left() + 10, client.top() + 60, client.width() - 40, client.height() - 60);
    customPage_->setGeometry(client.left() + 5, client.top() + 60, client.width(), client.height());
    // The window always opens on the Testing page.
    ShowPage(MainPage::Testing);
}

QWidget* CZelproDlg::Page(MainPage page) const
{
    switch (page) {
    case MainPage::Setting: return settingPage_;
    case MainPage::Testing: return testingPage_;
    case MainPage::Custom: return customPage_;
    }
    // Reached only for a value outside the enum.
    return nullptr;
}

CxSkinButton* CZelproDlg::Button(int controlId) const
{
    return qobject_cast<CxSkinButton*>(DialogItem(this, controlId));
}

void CZelproDlg::ShowPage(MainPage page)
{
    for (const PageVisibility& row : kPageVisibility) {
        if (row.page != page)
            continue;
        settingPage_->setVisible(row.setting);
        testingPage_->setVisible(row.testing);
        customPage_->setVisible(row.custom);
    }
    current_ = page;
}

void CZelproDlg::SetExpertButtonVisible(bool visible)
{
    if (QWidget* expert = DialogItem(this, kExpertSettingButton))
        expert->setVisible(visible);
}

void CZelproDlg::OnBnClickedSetting()
{
    // A missing hook counts as a refusal, and the page stays as it was.
    const PasswordOutcome outcome = hooks_.askPassword ? hooks_.askPassword(this, settings_) : PasswordOutcome::Refused;
    switch (outcome) {
    case PasswordOutcome::Granted:
        ShowPage(MainPage::Setting);
        SetExpertButtonVisible(settings_.UseExpertParameter != 0);
        break;
    case PasswordOutcome::ChangeRequested:
        // A change request opens the change dialog but does not switch the page.
        if (hooks_.changePassword)
            hooks_.changePassword(this, settings_);
        break;
    case PasswordOutcome::Refused:
        break;
    }
}

void CZelproDlg::OnBnClickedTesting()
{
    ShowPage(MainPage::Testing);
    SetExpertButtonVisible(false);
}

void CZelproDlg::OnBnClickedCustom()
{
    ShowPage(MainPage::Custom);
    SetExpertButtonVisible(settings_.UseExpertParameter != 0);
}

void CZelproDlg::OnBnClickedExpertSetting()
{
    if (hooks_.showExpertSetting)
        hooks_.showExpertSetting(this, settings_);
}

void CZelproDlg::OnBnClickedAbout()
{
    if (hooks_.showAbout)
        hooks_.showAbout(this, settings_);
}

void CZelproDlg::SetRunControl(RunControl run)
{
    run_ = std::move(run);
}

void CZelproDlg::SetTestingPageValuesSource(std::function<TestingPageValues()> source)
{
    testingPageValues_ = std::move(source);
}

void CZelproDlg::OnVScroll(ScrollCode code, int thumbPosition)
{
    // The last argument is the scroll range: 460 of content in a 400-high window gives 60. The
    // content moves against the position change.
    const int delta = ScrollDelta(code, thumbPosition, vPos_, contentRect_.height() - height());
    vPos_ += delta;
    ScrollContent(0, -delta);
}

void CZelproDlg::OnHScroll(ScrollCode code, int thumbPosition)
{
    const int delta = ScrollDelta(code, thumbPosition, hPos_, contentRect_.width() - width());
    hPos_ += delta;
    ScrollContent(-delta, 0);
}

void CZelproDlg::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    // Without a standard caption the window draws its own edge.
    QPainter painter(this);
    painter.setPen(QColor(110, 118, 132));
    // Shrunk by one so that the right and bottom lines fall inside the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

// Moves every control and page, as the content scrolls; the background stays.
void CZelproDlg::ScrollContent(int dx, int dy)
{
    if (dx == 0 && dy == 0)
        return;
    // Only direct children move, so each page moves as a unit; top-level windows parented here are
    // left in place.
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!child->isWindow())
            child->move(child->pos() + QPoint(dx, dy));
}

void CZelproDlg::wheelEvent(QWheelEvent* event)
{
    const int turn = event->angleDelta().y();
    // A purely horizontal turn has y 0 and is ignored, so a parent may take it.
    if (turn == 0) {
        event->ignore();
        return;
    }
    // Turned towards the operator: the content moves up.
    OnVScroll(turn < 0 ? ScrollCode::LineDown : ScrollCode::LineUp);
    event->accept();
}

void CZelproDlg::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    clientHeight_ = height();
    clientWidth_ = width();
    // On a screen just 1024 wide, or one narrower than the content, the caption
    // controls keep their template places.
    const int screenWidth = screen() ? screen()->geometry().width() : 0;
    // Without a screen the width is 0, which is below the content width, so the controls stay
    // where they are.
    if (screenWidth < contentRect_.width() || screenWidth == 1024)
        return;
    AlignCaptionControls(clientWidth_);
}

void CZelproDlg::AlignCaptionControls(int clientWidth)
{
    QWidget* close = DialogItem(this, kCloseCaption);
    QWidget* maximise = DialogItem(this, kMaximiseCaption);
    QWidget* minimise = DialogItem(this, kMinimiseCaption);
    if (!close || !maximise || !minimise)
        return;
    // Right-aligned row, close 10 pixels from the edge: at width 800 with 24-wide controls, close
    // at 766, maximise at 742 and minimise at 718.
    const int closeLeft = clientWidth - close->width() - 10;
    close->move(closeLeft, close->y());
    maximise->move(closeLeft - maximise->width(), maximise->y());
    minimise->move(closeLeft - maximise->width() - minimise->width(), minimise->y());
    for (QWidget* control : {close, maximise, minimise})
        control->show();
}

bool CZelproDlg::OnCaptionButton(QPoint globalPoint)
{
    // Compared in global coordinates, because the glyphs themselves never receive the mouse.
    const auto hit = [&](int id) {
        const QWidget* control = DialogItem(this, id);
        return control && QRect(control->mapToGlobal(QPoint(0, 0)), control->size()).contains(globalPoint);
    };
    if (hit(kCloseCaption)) {
        close();
        return true;
    }
    if (hit(kMaximiseCaption)) {
        ToggleMaximised();
        return true;
    }
    if (hit(kMinimiseCaption)) {
        showMinimized();
        return true;
    }
    return false;
}

void CZelproDlg::ToggleMaximised()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

void CZelproDlg::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QDialog::mousePressEvent(event);
        return;
    }
    const QPoint global = event->globalPosition().toPoint();
    if (OnCaptionButton(global))
        return;
    // A free point of the surface moves the window, as a caption would.
    if (!windowHandle() || !windowHandle()->startSystemMove())
        dragOffset_ = global - frameGeometry().topLeft();
}

void CZelproDlg::mouseMoveEvent(QMouseEvent* event)
{
    if (dragOffset_ && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - *dragOffset_);
    else
        QDialog::mouseMoveEvent(event);
}

void CZelproDlg::mouseReleaseEvent(QMouseEvent* event)
{
    dragOffset_.reset();
    QDialog::mouseReleaseEvent(event);
}

void CZelproDlg::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        ToggleMaximised();
}

bool CZelproDlg::eventFilter(QObject* watched, QEvent* event)
{
    // Enter never acts anywhere in the window or its pages; Escape still closes it.
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        auto* widget = qobject_cast<QWidget*>(watched);
        // The filter sees every widget of the application, so only this window and its descendants
        // are checked; the event is swallowed even when no page acts on it.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && widget && (widget == this || isAncestorOf(widget))) {
            // Only the page buttons that take Enter act on it.
            if (TestDialog* testing = TestingPage(); testing && testing->isAncestorOf(widget))
                testing->HandleEnter(widget);
            else if (SettingDialog* setting = SettingPage())
                setting->HandleEnter(widget);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

bool CZelproDlg::ConfirmCloseDuringRun()
{
    // No run control, or no run going, means the window may close at once.
    if (!run_.inProgress || !run_.inProgress())
        return true;
    const QString question = QStringLiteral("A production run is in progress.\n"
                                            "Abort the run on every port and close the window?");
    // The askYesNo hook wins; without it a box defaults to No.
    const bool abort = hooks_.askYesNo ? hooks_.askYesNo(this, question)
                                       : QMessageBox::question(this, windowTitle(), question, QMessageBox::Yes | QMessageBox::No,
                                                               QMessageBox::No) == QMessageBox::Yes;
    if (!abort)
        return false;
    // Joined before the store, so the page values are read only after every run thread has ended.
    run_.abortAndJoin();
    return true;
}

void CZelproDlg::done(int result)
{
    // Once stored, a later done() neither asks again nor stores again.
    if (!stored_) {
        if (!ConfirmCloseDuringRun())
            return;
        StoreAtClose();
    }
    QDialog::done(result);
}

void CZelproDlg::StoreAtClose()
{
    // Set first, so that the destructor or a later done() never stores a second time.
    stored_ = true;
    TestingPageValues values;
    if (testingPageValues_) {
        values = testingPageValues_();
        StoreTestingPageValues(settings_, values);
    }
    ConfigSnapshot snapshot = SnapshotOfSettings(settings_);
    // The page's controls overlay the snapshot before it is saved.
    if (values.putControls)
        values.putControls(snapshot);
    const ConfigSaveResult saved = config_.Save(snapshot);
    // The registry values are removed whatever the save result.
    RemoveAllIgnoreHwSerNum(settings_.UsbFlagsPairs, registry_);
    // A changed password, serial or option lives only here until it is saved.
    if (saved.status != ConfigSaveStatus::Saved)
        ShowMessage(QStringLiteral("The settings of this run were not saved.\n") + saved.message);
}

void CZelproDlg::ShowMessage(const QString& text)
{
    // The showMessage hook, when set, replaces the standard information box.
    if (hooks_.showMessage)
        hooks_.showMessage(this, text);
    else
        QMessageBox::information(this, windowTitle(), text);
}

} // namespace zelpro
