// The main window: page switching behind the password and the expert flag, the
// close path with a run in progress, what opening and closing store, Enter and
// Escape, the content scroll and the caption controls.

#include "main_window_fixture.h"

#include "ui/app/dialog_template.h"
#include "ui/app/main_window.h"
#include "ui/controls/skin_button.h"
#include "ui/pages/inquiry_dialog.h"
#include "ui/pages/setting_dialog.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWheelEvent>

using namespace zelpro;
using testing_support::TestModule;
using testing_support::WindowSurroundings;

// Registering these enums as metatypes lets QTest::addColumn and QFETCH carry them in the
// data-driven rows below; the _data functions need them to compile.
Q_DECLARE_METATYPE(zelpro::MainPage)
Q_DECLARE_METATYPE(zelpro::PasswordOutcome)
Q_DECLARE_METATYPE(zelpro::ScrollCode)

namespace {

// Fake dialogs that count their calls and answer as told.
struct FakeDialogs {
    // Refused by default, so a test that never sets it cannot reach the Setting page by accident;
    // pageButtonsSwitchPages shows Refused leaves the page where it was.
    PasswordOutcome passwordAnswer = PasswordOutcome::Refused;
    // What the yes/no question answers; false means the operator keeps a running job, so the close
    // is refused.
    bool closeAnswer = false;
    // Each hook bumps its own counter, and the tests compare these with the expected number of
    // calls.
    int passwordAsked = 0;
    int changeOpened = 0;
    int aboutOpened = 0;
    // Every yes/no question text in order; the close tests count them to prove the operator is
    // asked once and not again.
    QStringList questions;
    // Every message text shown; tests clear it right after building the window to drop what
    // loading config.xml reported.
    QStringList messages;

    // The lambdas capture this, so these FakeDialogs must outlive any window built with the hooks;
    // each test declares them before the window so they are destroyed after it.
    DialogHooks Hooks()
    {
        DialogHooks hooks;
        hooks.askPassword = [this](QWidget*, const ZelproSettings&) {
            ++passwordAsked;
            return passwordAnswer;
        };
        hooks.changePassword = [this](QWidget*, ZelproSettings&) { ++changeOpened; };
        hooks.showAbout = [this](QWidget*, const ZelproSettings&) { ++aboutOpened; };
        hooks.askYesNo = [this](QWidget*, const QString& text) {
            questions << text;
            return closeAnswer;
        };
        hooks.showMessage = [this](QWidget*, const QString& text) { messages << text; };
        return hooks;
    }
};

// A stand-in for the port manager's run: it records when it was aborted and
// what still existed at that moment.
struct FakeRun {
    // True by default, so destroyingDuringRunJoinsBeforeThePagesGo sees a run in progress without
    // setting anything.
    bool running = true;
    int aborts = 0;
    // Whether config.xml already existed when abort ran; false proves the run was stopped before
    // the settings were stored.
    bool configWrittenAtAbort = false;
    // Whether the Testing page still existed when abort ran; true proves the run was stopped
    // before the pages were deleted.
    bool pagesAliveAtAbort = false;
};

// QVERIFY inside a void helper only returns from the helper: a missing button marks the test
// failed, but the caller goes on.
void ClickButton(CZelproDlg& window, int id)
{
    CxSkinButton* button = window.Button(id);
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

// Uses isHidden rather than isVisible so it also works before show(); opensOnTheTestingPage never
// shows the window, and isVisible would be false for every page there. Tests expect 1, so a switch
// that shows the new page without hiding the old one fails.
int VisiblePages(const CZelproDlg& window)
{
    int visible = 0;
    for (const MainPage page : {MainPage::Setting, MainPage::Testing, MainPage::Custom})
        visible += window.Page(page)->isHidden() ? 0 : 1;
    return visible;
}

} // namespace

// Each test builds its own WindowSurroundings and FakeDialogs, so the only state that crosses
// tests is the resource module installed in initTestCase and the static one TestModule keeps.
class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void opensOnTheTestingPage();
    void pageButtonsSwitchPages_data();
    void pageButtonsSwitchPages();
    void expertButtonFollowsThePageAndTheFlag();
    void aboutButtonOpensTheAboutBox();
    void openingRegistersAndClosingStoresAndCleansUp();
    void closeDuringRunAsksAbortsAndJoinsFirst_data();
    void closeDuringRunAsksAbortsAndJoinsFirst();
    void destroyingDuringRunJoinsBeforeThePagesGo();
    void enterNeverClosesEscapeDoes();
    void settingAndCustomPagesShareTheImage();
    void keysInTheSettingPage();
    void testingPageValuesAreStoredAtClose_data();
    void testingPageValuesAreStoredAtClose();
    void scrollDeltas_data();
    void scrollDeltas();
    void wheelScrollsTheContentWhenTheWindowIsSmaller();
    void screenDpiDetection_data();
    void screenDpiDetection();
    void captionControlsFollowTheRightEdge();
    void closeCaptionClosesTheWindow();
    void theFreeSurfaceMovesTheWindowAndADoubleClickMaximises();
    void malformedConfigIsReportedAndKept();
    void aCloseThatCannotSaveTellsWhy_data();
    void aCloseThatCannotSaveTellsWhy();
};

// Loads Res8.rcc a second time, apart from TestModule(): this copy is installed for the pages,
// while the windows are built from TestModule's static copy.
void MainWindowTest::initTestCase()
{
    // The pages lay themselves out from the program's module, as after start-up.
    QString error;
    auto module = ResourceModule::Load(QDir(QStringLiteral(ZELPRO_MODULE_DIR)).filePath(QStringLiteral("Res8.rcc")), &error);
    // A failure here in initTestCase stops the whole run, since no page could lay itself out
    // without the module.
    QVERIFY2(module, qPrintable(error));
    InstallResourceModule(std::move(module), 8);
}

void MainWindowTest::opensOnTheTestingPage()
{
    WindowSurroundings around;
    FakeDialogs dialogs;
    CZelproDlg window(TestModule(), around.settings, around.config, around.registry, dialogs.Hooks());

    QCOMPARE(window.CurrentPage(), MainPage::Testing);
    QVERIFY(!window.Page(MainPage::Testing)->isHidden());
    QCOMPARE(VisiblePages(window), 1);
    QVERIFY(window.Button(kExpertSettingButton)->isHidden());
    QCOMPARE(window.windowTitle(), QStringLiteral("Tavrimex USB Mass Production Tool"));
    // The page button captions are padded with leading spaces, ten before Setting and fourteen
    // before Custom, and the test pins both exactly.
    QCOMPARE(window.Button(kSettingButton)->text(), QStringLiteral("          Setting"));
    QCOMPARE(window.Button(kCustomButton)->text(), QString(14, QLatin1Char(' ')) + QStringLiteral("Custom"));
    // The current page's button is the bold one; Testing is current at start.
    QVERIFY(window.Button(kTestingButton)->font().bold());
    // The page buttons take their masks' shapes.
    QCOMPARE(window.Button(kTestingButton)->size(), TestModule().Bitmap(146).size());
    // The window is the Setting page's extent plus the margins, and the pages sit below the buttons.
    const QWidget* setting = window.Page(MainPage::Setting);
    // The Testing page is inset 10 on the left and 40 narrower than the window; for a 600 by 400
    // window it is at (10,60) and 560 by 340. The Setting page starts at x 5 with the window's
    // full size.
    QCOMPARE(window.Page(MainPage::Testing)->geometry(), QRect(10, 60, window.width() - 40, window.height() - 60));
    QCOMPARE(setting->geometry(), QRect(5, 60, window.width(), window.height()));
    QCOMPARE(window.ContentRect(), window.rect());
    QVERIFY(!window.windowIcon().isNull());
    // Building the window writes the build's file version into the settings.
    QCOMPARE(around.settings.FileVersion, QStringLiteral(ZELPRO_FILE_VERSION));
}

// The Setting button always asks the password and switches only on Granted; Refused and
// ChangeRequested stay on Custom, and ChangeRequested also opens the change dialog once. Testing
// and Custom never ask.
void MainWindowTest::pageButtonsSwitchPages_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<PasswordOutcome>("answer");
    QTest::addColumn<MainPage>("expected");
    QTest::addColumn<int>("passwordAsked");
    QTest::addColumn<int>("changeOpened");

    QTest::newRow("setting, granted") << int(kSettingButton) << PasswordOutcome::Granted << MainPage::Setting << 1 << 0;
    QTest::newRow("setting, wrong password") << int(kSettingButton) << PasswordOutcome::Refused << MainPage::Custom << 1 << 0;
    QTest::newRow("setting, change requested")
        << int(kSettingButton) << PasswordOutcome::ChangeRequested << MainPage::Custom << 1 << 1;
    QTest::newRow("testing") << int(kTestingButton) << PasswordOutcome::Refused << MainPage::Testing << 0 << 0;
    QTest::newRow("custom, no password") << int(kCustomButton) << PasswordOutcome::Refused << MainPage::Custom << 0 << 0;
}

// Each row starts on the Custom page, so that a page that does not change is seen.
void MainWindowTest::pageButtonsSwitchPages()
{
    QFETCH(int, button);
    QFETCH(PasswordOutcome, answer);
    QFETCH(MainPage, expected);
    QFETCH(int, passwordAsked);
    QFETCH(int, changeOpened);

    WindowSurroundings around;
    FakeDialogs dialogs;
    CZelproDlg window(TestModule(), around.settings, around.config, around.registry, dialogs.Hooks());
    window.show();
    ClickButton(window, kCustomButton);
    QCOMPARE(window.CurrentPage(), MainPage::Custom);

    // Set after the Custom click so that only the measured click sees this answer.
    dialogs.passwordAnswer = answer;
    ClickButton(window, button);
    QCOMPARE(window.CurrentPage(), expected);
    QVERIFY(!window.Page(expected)->isHidden());
    QCOMPARE(VisiblePages(window), 1);
    QCOMPARE(dialogs.passwordAsked, passwordAsked);
    QCOMPARE(dialogs.changeOpened, changeOpened);
}

void MainWindowTest::expertButtonFollowsThePageAndTheFlag()
{
    // One click and whether the expert button should be shown after it when the flag is set.
    struct Step {
        int button;
        bool visibleWithFlag;
    };
    // Setting (granted) and Custom show it when the flag is set; Testing always hides it.
    const Step steps[] = {{kSettingButton, true}, {kTestingButton, false}, {kCustomButton, true}, {kTestingButton, false}};
    // Each flag value gets fresh surroundings and a fresh window; with flag 0 every expected
    // visibility is false, since flag && anything is false.
    for (const int flag : {0, 1}) {
        WindowSurroundings around;
        around.settings.UseExpertParameter = flag;
        FakeDialogs dialogs;
        // Granted so that the Setting click really reaches the Setting page.
        dialogs.passwordAnswer = PasswordOutcome::Granted;
        CZelproDlg window(TestModule(), around.settings, around.config, around.registry, dialogs.Hooks());
        window.show();
        for (const Step& step : steps) {
            ClickButton(window, step.button);
            // Testing comes twice, after Setting and after Custom, to show it hides the button
            // again whichever page showed it.
            QCOMPARE(!window.Button(kExpertSettingButton)->isHidden(), flag && step.visibleWithFlag);
        }
    }
}

void MainWindowTest::aboutButtonOpensTheAboutBox()
{
    WindowSurroundings around;
    FakeDialogs dialogs;
    CZelproDlg window(TestModule(), around.settings, around.config, around.registry, dialogs.Hooks());
    window.show();
    ClickButton(window, kAboutButton);
    // About opens its box once and leaves the page on Testing.
    QCOMPARE(dialogs.aboutOpened, 1);
    QCOMPARE(window.CurrentPage(), MainPage::Testing);
}

// Building the window writes the registry value for the pair and adds the pair to UsbFlagsPairs; a
// close removes both and writes config.xml. Volume is set first so the reread below shows it
// reached the file.
void MainWindowTest::openingRegistersAndClosingStoresAndCleansUp()
{
    WindowSurroundings around;
    FakeDialogs dialogs;
    around.settings.Volume = QStringLiteral("FACTORY");
    {
        CZelproDlg window(TestModule(), around.settings, around.config, around.registry, dialogs.Hooks());
        QVERIFY(around.MakerIdsRegistered());
        QVERIFY(around.settings.UsbFlagsPairs.count({0x6E4B, 0x6C2F}) == 1);
        window.show();
        // close() returns true here, since no run control is set and so no question is asked.
        QVERIFY(window.close());
        QVERIFY(!window.isVisible());
        QVERIFY(around.ConfigWritten());
        QVERIFY(!around.MakerIdsRegistered());
        QVERIFY(around.settings.UsbFlagsPairs.empty());
    }
    // What was written reads back.
    ZelproSettings reread;
    // A fresh ConfigWriter on the same folder reads what is on disk, not the window's copy of the
    // settings.
    ConfigWriter(around.folder.path()).Load(reread);
    QCOMPARE(reread.Volume, QStringLiteral("FACTORY"));
}

// No run: closes at once, asks nothing. Run kept: one question, no abort, nothing written and the
// pair left registered. Run aborted: one question, one abort, then the full close.
void MainWindowTest::closeDuringRunAsksAbortsAndJoinsFirst_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<int>("questions");
    QTest::addColumn<int>("aborts");

    QTest::newRow("no run") << false << false << true << 0 << 0;
    QTest::newRow("run, operator keeps it") << true << false << false << 1 << 0;
    QTest::newRow("run, operator aborts it") << true << true << true << 1 << 1;
}

void MainWindowTest::closeDuringRunAsksAbortsAndJoinsFirst()
{
    QFETCH(bool, running);
    QFETCH(bool, answer);
    QFETCH(bool, closes);
    QFETCH(int, questions);
    QFETCH(int, aborts);

    WindowSurroundings around;
    FakeDialogs dialogs;
    dialogs.closeAnswer = answer;
    FakeRun run;
    run.running = running;
    auto window = std::make_unique<CZelproDlg>(TestModule(), around.settings, around.config, around.registry,
                                               dialogs.Hooks());
    // The first callback says whether a run is going on; the second aborts it. The abort lambda
    // also notes whether config.xml already existed at that moment.
    window->SetRunControl({[&run] { return run.running; },
                           [&] {
                               ++run.aborts;
                               run.configWrittenAtAbort = around.ConfigWritten();
                               run.running = false;
                           }});
    window->show();

    window->close();
    // Closing shows as the window being hidden; a refused close leaves it visible.
    QCOMPARE(!window->isVisible(), closes);
    QCOMPARE(dialogs.questions.size(), questions);
    QCOMPARE(run.aborts, aborts);
    // config.xml is written and the pair unregistered only when the close goes through; a refused
    // close touches neither.
    QCOMPARE(around.ConfigWritten(), closes);
    QCOMPARE(around.MakerIdsRegistered(), !closes);
    if (aborts)
        QVERIFY2(!run.configWrittenAtAbort, "the run is joined before the settings are stored");

    if (!closes) {
        // Refused: the window works on; once the run has ended it closes without asking again.
        run.running = false;
        window->close();
        QVERIFY(!window->isVisible());
        QCOMPARE(dialogs.questions.size(), questions);
        QCOMPARE(run.aborts, 0);
    }
}

// The window is never shown or closed; its destructor alone must abort the run while the pages
// still exist and before config.xml is written, then write it and unregister the pair.
void MainWindowTest::destroyingDuringRunJoinsBeforeThePagesGo()
{
    WindowSurroundings around;
    FakeDialogs dialogs;
    FakeRun run;
    auto window = std::make_unique<CZelproDlg>(TestModule(), around.settings, around.config, around.registry,
                                               dialogs.Hooks());
    // QPointer turns null when the page is deleted, so the abort lambda can tell whether the pages
    // were still alive.
    QPointer<QWidget> testingPage = window->Page(MainPage::Testing);
    window->SetRunControl({[&run] { return run.running; },
                           [&] {
                               ++run.aborts;
                               run.pagesAliveAtAbort = !testingPage.isNull();
                               run.configWrittenAtAbort = around.ConfigWritten();
                               run.running = false;
                           }});
    // Runs the destructor; running is true from FakeRun's default, so an abort is due.
    window.reset();
    QCOMPARE(run.aborts, 1);
    QVERIFY(run.pagesAliveAtAbort);
    QVERIFY(!run.configWrittenAtAbort);
    QVERIFY(testingPage.isNull());
    QVERIFY(around.ConfigWritten());
    QVERIFY(!around.MakerIdsRegistered());
}

void MainWindowTest::enterNeverClosesEscapeDoes()
{
    WindowSurroundings around;
    FakeDialogs dialogs;
    CZelproDlg window(TestModule(), around.settings, around.config, around.registry, dialogs.Hooks());
    // A default button on a page would take Enter in a plain dialog.
    auto* pageButton = new QPushButton(QStringLiteral("Start"), window.Page(MainPage::Testing));
    pageButton->setDefault(true);
    QSignalSpy pressed(pageButton, &QPushButton::clicked);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Return and Enter go both to the window and to the default button itself; none of the four
    // keys may click it or close the window.
    for (QWidget* target : {static_cast<QWidget*>(&window), static_cast<QWidget*>(pageButton)}) {
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Enter);
    }
    QVERIFY(window.isVisible());
    QCOMPARE(pressed.count(), 0);
    // No config.xml yet proves no close path ran for any of those keys.
    QVERIFY(!around.ConfigWritten());

    QTest::keyClick(&window, Qt::Key_Escape);
    QVERIFY(!window.isVisible());
    // Escape closes through the same path that writes config.xml.
    QVERIFY(around.ConfigWritten());
}

void MainWindowTest::settingAndCustomPagesShareTheImage()
{
    WindowSurroundings around;
    around.settings.FwVersions = {{8712, 2, 3}};
    FakeDialogs dialogs;
    DialogHooks hooks = dialogs.Hooks();
    // Answers the file dialog with the sample image, so OnLoadImage loads it without any dialog on
    // screen.
    hooks.chooseOpenFile = [](QWidget*, const QString&) {
        return QStringLiteral(ZELPRO_SOURCE_DIR "/data/images/kv2208-sample.img");
    };
    CZelproDlg window(TestModule(), around.settings, around.config, around.registry, hooks);
    SettingDialog* setting = window.SettingPage();
    InquiryDialog* custom = window.CustomPage();
    QVERIFY(setting && custom);
    QCOMPARE(window.Page(MainPage::Setting), static_cast<QWidget*>(setting));
    QCOMPARE(window.Page(MainPage::Custom), static_cast<QWidget*>(custom));
    // The Setting page points at the same Custom page the window shows; that link is how loading
    // an image on Setting enables Custom.
    QCOMPARE(setting->CustomPage(), custom);
    // The window is the Setting page's template extent plus the margins.
    const auto pageTemplate = TestModule().Template(SettingDialog::kTemplateId);
    QVERIFY(pageTemplate);
    // The template rect is converted from dialog units with the Setting page font's base units,
    // then 20 wide and 60 tall are added; 500 by 300 pixels gives a 520 by 360 window.
    QCOMPARE(window.size(), DialogUnitsToPixels(pageTemplate->rect, MeasureDlgBaseUnits(setting->font())).size()
                                + QSize(20, 60));
    // Inert until the Setting page has a KV2208 image; then the Custom page edits it.
    QWidget* cdRom = DialogItem(custom, InquiryDialog::kCdRomCheck);
    QVERIFY(!cdRom->isEnabled());
    setting->OnLoadImage();
    QVERIFY(setting->Document().isLoaded());
    custom->LoadParameters(); // the KV2208 chip page's part, which this window has none of
    QVERIFY(cdRom->isEnabled());
    // No message means loading the image raised no error.
    QVERIFY(dialogs.messages.isEmpty());
}

void MainWindowTest::keysInTheSettingPage()
{
    WindowSurroundings around;
    FakeDialogs dialogs;
    dialogs.passwordAnswer = PasswordOutcome::Granted;
    int fileDialogs = 0;
    DialogHooks hooks = dialogs.Hooks();
    // Counts file dialogs and answers with an empty path, as if the operator cancelled, so nothing
    // is loaded.
    hooks.chooseOpenFile = [&](QWidget*, const QString&) {
        ++fileDialogs;
        return QString();
    };
    CZelproDlg window(TestModule(), around.settings, around.config, around.registry, hooks);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The password is granted above, so this click reaches the Setting page.
    ClickButton(window, kSettingButton);
    QCOMPARE(window.CurrentPage(), MainPage::Setting);
    QWidget* path = DialogItem(window.SettingPage(), SettingDialog::kLoadedPathEdit);
    QWidget* load = DialogItem(window.SettingPage(), SettingDialog::kLoadButton);

    // Enter in the path edit does nothing; on the load button it opens the file dialog.
    QTest::keyClick(path, Qt::Key_Return);
    QCOMPARE(fileDialogs, 0);
    QTest::keyClick(load, Qt::Key_Return);
    QCOMPARE(fileDialogs, 1);
    QVERIFY(window.isVisible());

    // Escape in the page closes the window; the page itself stays shown.
    path->setFocus();
    QTest::keyClick(path, Qt::Key_Escape);
    QVERIFY(!window.isVisible());
    // Closing hides the window but leaves the page's own hidden flag unchanged.
    QVERIFY(!window.SettingPage()->isHidden());
    // Escape from inside the page runs the full close, config.xml included.
    QVERIFY(around.ConfigWritten());
}

// The test-file key is the name after the last separator, for backslash and slash paths alike; a
// bare name with no folder stores no entry. A label is stored only when vidPid is non-empty, keyed
// by it.
void MainWindowTest::testingPageValuesAreStoredAtClose_data()
{
    QTest::addColumn<QString>("imagePath");
    QTest::addColumn<QString>("vidPid");
    QTest::addColumn<QString>("testFileKey"); // empty: none stored
    QTest::addColumn<bool>("labelStored");

    QTest::newRow("windows path") << "C:\\images\\fw2208.bin" << "6e4b6c2f" << "fw2208.bin" << true;
    QTest::newRow("linux path") << "/srv/images/fw2208.bin" << "" << "fw2208.bin" << false;
    QTest::newRow("no folder") << "fw2208.bin" << "6e4b6c2f" << "" << true;
    QTest::newRow("empty") << "" << "" << "" << false;
}

void MainWindowTest::testingPageValuesAreStoredAtClose()
{
    QFETCH(QString, imagePath);
    QFETCH(QString, vidPid);
    QFETCH(QString, testFileKey);
    QFETCH(bool, labelStored);

    WindowSurroundings around;
    FakeDialogs dialogs;
    {
        CZelproDlg window(TestModule(), around.settings, around.config, around.registry, dialogs.Hooks());
        // Called at close; it captures the fetched row values by reference, which outlive the
        // window's inner scope. The last member edits the snapshot written to config.xml.
        window.SetTestingPageValuesSource([&] {
            // The page's controls go into what is written, not into the settings.
            return TestingPageValues{imagePath, QStringLiteral("SN000123"), vidPid, QStringLiteral("DISK"),
                                     [](ConfigSnapshot& snapshot) { snapshot.ThreadNumber = 7; }};
        });
        window.show();
        window.close();
    }
    std::map<QString, QString> expectedFiles;
    if (!testFileKey.isEmpty())
        expectedFiles[testFileKey] = QStringLiteral("SN000123");
    std::map<QString, QString> expectedLabels;
    if (labelStored)
        expectedLabels[vidPid] = QStringLiteral("DISK");
    QVERIFY(around.settings.TestFiles == expectedFiles);
    QVERIFY(around.settings.VolumeLabels == expectedLabels);

    // and they reach config.xml
    ZelproSettings reread;
    ConfigWriter(around.folder.path()).Load(reread);
    QVERIFY(reread.TestFiles == expectedFiles);
    QVERIFY(reread.VolumeLabels == expectedLabels);
    // ThreadNumber 7 reaches only the file; the live settings keep the default, so snapshot edits
    // never flow back into them.
    QCOMPARE(reread.ThreadNumber, 7);
    QCOMPARE(around.settings.ThreadNumber, ZelproSettings().ThreadNumber);
}

// A line is 10 and a page 50, kept within 0 and range: line down from 95 in 100 gives 5, line up
// from 4 gives -4. Thumb gives thumb minus position, 70 - 20 = 50. A negative range means
// everything is shown: down gives 0, up goes back to the origin, -position.
void MainWindowTest::scrollDeltas_data()
{
    QTest::addColumn<ScrollCode>("code");
    QTest::addColumn<int>("thumb");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("range");
    QTest::addColumn<int>("delta");

    QTest::newRow("line down from the top") << ScrollCode::LineDown << 0 << 0 << 100 << 10;
    QTest::newRow("line down near the end") << ScrollCode::LineDown << 0 << 95 << 100 << 5;
    QTest::newRow("line down at the end") << ScrollCode::LineDown << 0 << 100 << 100 << 0;
    QTest::newRow("page down") << ScrollCode::PageDown << 0 << 0 << 100 << 50;
    QTest::newRow("line up") << ScrollCode::LineUp << 0 << 30 << 100 << -10;
    QTest::newRow("line up near the top") << ScrollCode::LineUp << 0 << 4 << 100 << -4;
    QTest::newRow("line up at the top") << ScrollCode::LineUp << 0 << 0 << 100 << 0;
    QTest::newRow("page up") << ScrollCode::PageUp << 0 << 80 << 100 << -50;
    QTest::newRow("thumb") << ScrollCode::ThumbPosition << 70 << 20 << 100 << 50;
    QTest::newRow("other") << ScrollCode::Other << 70 << 20 << 100 << 0;
    QTest::newRow("everything shown: down does nothing") << ScrollCode::LineDown << 0 << 0 << -40 << 0;
    QTest::newRow("everything shown: up returns to the origin") << ScrollCode::LineUp << 0 << 20 << -40 << -20;
    QTest::newRow("everything shown: page up returns to the origin") << ScrollCode::PageUp << 0 << 20 << -40 << -20;
}

void MainWindowTest::scrollDeltas()
{
    QFETCH(ScrollCode, code);
    QFETCH(int, thumb);
    QFETCH(int, position);
    QFETCH(int, range);
    QFETCH(int, delta);
    // ScrollDelta takes no window, so every case is checked directly.
    QCOMPARE(ScrollDelta(code, thumb, position, range), delta);
}

void MainWindowTest::wheelScrollsTheContentWhenTheWindowIsSmaller()
{
    WindowSurroundings around;
    FakeDialogs dialogs;
    CZelproDlg window(TestModule(), around.settings, around.config, around.registry, dialogs.Hooks());
    const QWidget* page = window.Page(MainPage::Testing);
    const auto turnWheel = [&](int notch) {
        // A point inside the window near its bottom edge; -120 on the vertical axis is one notch
        // down.
        const QPointF at(window.width() / 2.0, window.height() - 5.0);
        QWheelEvent wheel(at, window.mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&window, &wheel);
    };

    // Everything shown: the wheel moves nothing.
    turnWheel(-120);
    QCOMPARE(window.ScrollPosition(), QPoint(0, 0));
    QCOMPARE(page->y(), 60);

    // 200 pixels hidden: a notch towards the operator moves the content up by a tenth.
    window.resize(window.width(), window.ContentRect().height() - 200);
    turnWheel(-120);
    QCOMPARE(window.ScrollPosition(), QPoint(0, 20));
    QCOMPARE(page->y(), 40);
    // Twelve more notches would reach 13 * 20 = 260, but the position stops at the range, 200.
    for (int i = 0; i < 12; ++i)
        turnWheel(-120);
    QCOMPARE(window.ScrollPosition().y(), 200);
    QCOMPARE(page->y(), 60 - 200);
    turnWheel(120);
    QCOMPARE(window.ScrollPosition().y(), 180);
    QCOMPARE(page->y(), 60 - 180);

    // Grown back past its content, the window returns the content to its place.
    window.resize(window.width(), window.ContentRect().height() + 50);
    turnWheel(120);
    QCOMPARE(window.ScrollPosition().y(), 0);
    QCOMPARE(page->y(), 60);
}

void MainWindowTest::screenDpiDetection_data()
{
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("expected");
    // Only equal x and y of 96 or 120 are taken; 144, unequal values and 72 return the current
    // value unchanged.
    QTest::newRow("96") << 96 << 96 << 0 << 96;
    QTest::newRow("120") << 120 << 120 << 0 << 120;
    QTest::newRow("144 keeps the value") << 144 << 144 << 0 << 0;
    QTest::newRow("x and y differ") << 96 << 120 << 0 << 0;
    QTest::newRow("unknown keeps an earlier value") << 72 << 72 << 120 << 120;
}

void MainWindowTest::screenDpiDetection()
{
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(int, current);
    QFETCH(int, expected);
    QCOMPARE(DetectScreenDpi(x, y, current), expected);
}

// Run under two screen widths (see CMakeLists.txt): on a screen 1024 wide, or one
// narrower than the content, the caption controls keep their template places.
void MainWindowTest::captionControlsFollowTheRightEdge()
{
    WindowSurroundings around;
    FakeDialogs dialogs;
    CZelproDlg window(TestModule(), around.settings, around.config, around.registry, dialogs.Hooks());
    QWidget* close = DialogItem(&window, kCloseCaption);
    QWidget* maximise = DialogItem(&window, kMaximiseCaption);
    QWidget* minimise = DialogItem(&window, kMinimiseCaption);
    QVERIFY(close && maximise && minimise);
    // Taken before show and resize, which may move the controls, so it is the template place.
    const QRect templateClose = close->geometry();

    window.show();
    // Widened by 100 so that a control following the right edge has to move.
    window.resize(window.width() + 100, window.height());
    const int screenWidth = window.screen()->geometry().width();
    // On these screens the control must stay at its template place, so the test ends after
    // checking that.
    if (screenWidth == 1024 || screenWidth < window.ContentRect().width()) {
        QCOMPARE(close->geometry(), templateClose);
        return;
    }
    // Close sits 10 pixels in from the right edge; maximise touches it on the left and minimise
    // touches maximise, hence right() + 1, as QRect::right is inclusive.
    QCOMPARE(close->x(), window.width() - close->width() - 10);
    QCOMPARE(close->y(), templateClose.y());
    QCOMPARE(maximise->geometry().right() + 1, close->x());
    QCOMPARE(minimise->geometry().right() + 1, maximise->x());
}

void MainWindowTest::closeCaptionClosesTheWindow()
{
    WindowSurroundings around;
    FakeDialogs dialogs;
    CZelproDlg window(TestModule(), around.settings, around.config, around.registry, dialogs.Hooks());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QWidget* close = DialogItem(&window, kCloseCaption);
    // The control takes no hit itself: the press reaches the window at that point.
    QVERIFY(close->testAttribute(Qt::WA_TransparentForMouseEvents));
    // Maps the control's top left into window coordinates and steps 3 pixels in; the click is sent
    // to the window, which must close from it.
    QTest::mouseClick(&window, Qt::LeftButton, {}, window.mapFromGlobal(close->mapToGlobal(QPoint(0, 0))) + QPoint(3, 3));
    QVERIFY(!window.isVisible());
    QVERIFY(around.ConfigWritten());
}

void MainWindowTest::theFreeSurfaceMovesTheWindowAndADoubleClickMaximises()
{
    WindowSurroundings around;
    FakeDialogs dialogs;
    CZelproDlg window(TestModule(), around.settings, around.config, around.registry, dialogs.Hooks());
    // Moved before show so the starting position is known.
    window.move(40, 30);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // between the page buttons and the About button: no control there
    const QPoint free(window.width() / 2, 4);
    // No child at this point, so the press lands on the window surface itself.
    QCOMPARE(window.childAt(free), nullptr);
    const QPoint before = window.pos();
    QTest::mousePress(&window, Qt::LeftButton, {}, free);
    QTest::mouseMove(&window, free + QPoint(25, 15));
    QTest::mouseRelease(&window, Qt::LeftButton, {}, free + QPoint(25, 15));
    // QTRY polls, as the move may reach the window only after the event loop runs.
    QTRY_COMPARE(window.pos(), before + QPoint(25, 15));

    // A double click maximises, and a second one restores.
    QTest::mouseDClick(&window, Qt::LeftButton, {}, free);
    QTRY_VERIFY(window.isMaximized());
    QTest::mouseDClick(&window, Qt::LeftButton, {}, free);
    QTRY_VERIFY(!window.isMaximized());
}

void MainWindowTest::malformedConfigIsReportedAndKept()
{
    WindowSurroundings around;
    // The root element is never closed, so the file cannot be parsed.
    const QByteArray malformed = "<?xml version=\"1.0\"?><Root><Volume>A</Volume>";
    {
        QFile file(ConfigFilePath(around.folder.path()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(malformed);
    }
    FakeDialogs dialogs;
    {
        CZelproDlg window(TestModule(), around.settings, around.config, around.registry, dialogs.Hooks());
        // Exactly one message while the window is built, reporting the unusable file.
        QCOMPARE(dialogs.messages.size(), 1);
        window.show();
        window.close();
    }
    QFile file(ConfigFilePath(around.folder.path()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The close leaves the malformed file byte for byte, instead of writing the loaded defaults
    // over it.
    QCOMPARE(file.readAll(), malformed);
}

void MainWindowTest::aCloseThatCannotSaveTellsWhy_data()
{
    QTest::addColumn<bool>("malformed"); // else the folder of config.xml is gone
    QTest::addColumn<QString>("reason");
    QTest::newRow("cannot be written") << false << QStringLiteral("Cannot create the settings file");
    QTest::newRow("kept since the load") << true << QStringLiteral("cannot be used");
}

// A changed password or option that did not reach config.xml is told, naming the file and why.
void MainWindowTest::aCloseThatCannotSaveTellsWhy()
{
    QFETCH(bool, malformed);
    QFETCH(QString, reason);

    WindowSurroundings around;
    // In the first row the folder "gone" is never created, so config.xml cannot be created in it.
    const QString folder = malformed ? around.folder.path() : QDir(around.folder.path()).filePath(QStringLiteral("gone"));
    if (malformed) {
        QFile file(ConfigFilePath(folder));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // An unclosed root makes the load keep the file, which the close must then refuse to
        // overwrite.
        file.write("<Root>");
    }
    // A writer of its own on that folder takes the place of the surroundings' writer.
    ConfigWriter config(folder);
    FakeDialogs dialogs;
    {
        CZelproDlg window(TestModule(), around.settings, config, around.registry, dialogs.Hooks());
        dialogs.messages.clear(); // what the load told
        window.show();
        // No failed save is recorded before the close.
        QVERIFY(!config.LastSaveFailed());
        QVERIFY(window.close());
        QCOMPARE(dialogs.messages.size(), 1);
    }
    QCOMPARE(dialogs.messages.size(), 1); // told once, not again as the window goes
    const QString message = dialogs.messages.front();
    QVERIFY2(message.startsWith(QStringLiteral("The settings of this run were not saved.")), qPrintable(message));
    QVERIFY2(message.contains(ConfigFilePath(folder)), qPrintable(message));
    QVERIFY2(message.contains(reason), qPrintable(message));
    QVERIFY(config.LastSaveFailed());
    QVERIFY(!around.MakerIdsRegistered()); // the rest of the close still ran
}

// QTEST_MAIN builds a QApplication, which the shown windows need.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
