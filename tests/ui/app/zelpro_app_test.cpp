// The start-up's outcomes: no module for the screen or a module that cannot be
// used ends with the literal message and a failure exit code before the chooser;
// a cancelled chooser, or one that chose nothing, ends without a main window; a
// chosen family runs the main window modally until it closes.

#include "main_window_fixture.h"

#include "ui/app/main_window.h"
#include "ui/app/quit_on_signal.h"
#include "ui/app/zelpro_app.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>

using namespace zelpro;
using testing_support::WindowSurroundings;

namespace {

// Each value tells the chooser hook how to answer: refuse, accept without setting a family, or
// accept with one of two families.
enum class Chooser { Cancel, OkWithoutChoice, Ok2208, OkQrt1 };

} // namespace

// Needed so Chooser can be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(Chooser)

class ZelproAppTest : public QObject {
    Q_OBJECT
private slots:
    void startUpOutcomes_data();
    void startUpOutcomes();
    void theScreenIsMeasuredInWindowUnits_data();
    void theScreenIsMeasuredInWindowUnits();
    void theModuleIsFreedAtExit();
    void settingsThatCannotBeSavedAtTheEndEndTheProgramAsAFailure();
    void aTerminationSignalEndsTheMainWindowThroughItsClosePath();
};

void ZelproAppTest::startUpOutcomes_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<bool>("modulesThere");
    QTest::addColumn<Chooser>("chooser");
    QTest::addColumn<int>("exitCode");
    // Only the start is compared, because the unusable-module message goes on past the fixed text
    // "The resource module ".
    QTest::addColumn<QString>("message"); // the start of the one message shown; empty: none
    QTest::addColumn<bool>("chooserRuns");
    QTest::addColumn<bool>("mainWindow");

    const QString tooSmall = QString::fromLatin1(kScreenTooSmallMessage);
    const QString unusable = QStringLiteral("The resource module ");
    // A width of 1023 is one pixel under the 1024 x 768 rows that pass, so this row pins the exact
    // width limit.
    QTest::newRow("screen too small") << QSize(1023, 768) << true << Chooser::Ok2208 << kExitFailure << tooSmall << false << false;
    QTest::newRow("module missing") << QSize(1024, 768) << false << Chooser::Ok2208 << kExitFailure << unusable << false << false;
    QTest::newRow("chooser cancelled") << QSize(1024, 768) << true << Chooser::Cancel << kExitOk << QString() << true << false;
    QTest::newRow("chooser OK without a choice") << QSize(1024, 768) << true << Chooser::OkWithoutChoice << kExitOk << QString() << true << false;
    QTest::newRow("KV2206/KV2208 chosen") << QSize(1024, 768) << true << Chooser::Ok2208 << kExitOk << QString() << true << true;
    QTest::newRow("KV2301 chosen") << QSize(1440, 1024) << true << Chooser::OkQrt1 << kExitOk << QString() << true << true;
}

// Drives one full CZelproApp::Run with every outside effect replaced by a hook, then checks the
// exit code, the messages, whether the chooser and main window ran, the config file and the chosen
// module variant.
void ZelproAppTest::startUpOutcomes()
{
    QFETCH(QSize, screen);
    QFETCH(bool, modulesThere);
    QFETCH(Chooser, chooser);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(bool, chooserRuns);
    QFETCH(bool, mainWindow);

    WindowSurroundings around;
    QTemporaryDir emptyFolder;
    QStringList messages;
    int chooserRan = 0;
    bool sawMainWindow = false;

    AppStart start;
    // An empty temporary folder stands in for the executable's folder when no module should be
    // found.
    start.exeFolder = modulesThere ? QStringLiteral(ZELPRO_MODULE_DIR) : emptyFolder.path();
    start.configFolder = around.folder.path();
    start.screen = screen;
    start.registry = &around.registry;
    start.showStartupMessage = [&](const QString& text) { messages << text; };
    start.hooks.chooseChipFamily = [&](QWidget*, ZelproSettings& settings) {
        ++chooserRan;
        switch (chooser) {
        case Chooser::Cancel: return false;
        case Chooser::OkWithoutChoice: return true;
        case Chooser::Ok2208: settings.ChipFamily = kChipFamily2208; return true;
        case Chooser::OkQrt1: settings.ChipFamily = kChipFamilyQrt1; return true;
        }
        // Reached only for a value outside the four listed ones.
        return false;
    };
    // The main window runs modally: close it from inside its loop.
    QTimer closer;
    // The main window runs modally, so Run does not return until it closes. This timer fires every
    // 10 ms from inside that modal loop and closes the window once a CZelproDlg is the active
    // modal widget. Polling is harmless for rows that never show the window.
    connect(&closer, &QTimer::timeout, [&] {
        if (auto* window = qobject_cast<CZelproDlg*>(QApplication::activeModalWidget())) {
            sawMainWindow = true;
            window->close();
        }
    });
    closer.start(10);

    CZelproApp app(std::move(start));
    QCOMPARE(app.Run(), exitCode);

    // With no expected message, the list of shown messages must be empty and is printed if not.
    // Otherwise exactly one message must appear, starting with the expected text.
    if (message.isEmpty()) {
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
    } else {
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].startsWith(message), qPrintable(messages[0]));
    }
    QCOMPARE(chooserRan, chooserRuns ? 1 : 0);
    QCOMPARE(app.RanMainWindow(), mainWindow);
    QCOMPARE(sawMainWindow, mainWindow);
    // Only the main window's close writes config.xml.
    QCOMPARE(around.ConfigWritten(), mainWindow);
    // ChooseResourceModule is dereferenced only for rows expected to succeed. Failing rows must
    // leave the variant at 0.
    QCOMPARE(app.ResourceVariant(), exitCode == kExitOk ? ChooseResourceModule(screen)->variant : 0);
}

// Each row gives the offscreen platform's screen as a JSON fragment, an optional QT_SCALE_FACTOR,
// and the size and variant the probe is expected to print. For example, 1366 x 768 at 125 % gives
// 1092.8 x 614.4, which is printed as 1093x614.
void ZelproAppTest::theScreenIsMeasuredInWindowUnits_data()
{
    QTest::addColumn<QString>("screen"); // the offscreen platform's screen, in its configuration's terms
    QTest::addColumn<QString>("scaleFactor"); // QT_SCALE_FACTOR; empty: unset
    QTest::addColumn<QString>("printed");     // size in device-independent pixels and the module variant

    // Qt scales by the logical DPI against 96: 120 is 125 %.
    const QString at125 = QStringLiteral(R"("logicalDpi": 120, "logicalBaseDpi": 96, "dpr": 1)");
    const QString at100 = QStringLiteral(R"("logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1)");
    const QString fullHd = QStringLiteral(R"("width": 1920, "height": 1080, )") + at100;
    QTest::newRow("1920 x 1080") << fullHd << QString() << QStringLiteral("1920x1080 11");
    // 1920 / 1.25 = 1536 and 1080 / 1.25 = 864, the same as 125 % by logical DPI below. The two
    // ways of scaling are expected to be measured alike.
    QTest::newRow("1920 x 1080, scale factor 1.25") << fullHd << QStringLiteral("1.25") << QStringLiteral("1536x864 9");
    QTest::newRow("1920 x 1080, scale factor 1.5") << fullHd << QStringLiteral("1.5") << QStringLiteral("1280x720 8");
    QTest::newRow("1920 x 1080 at 125 %") << QStringLiteral(R"("width": 1920, "height": 1080, )") + at125 << QString()
                                         << QStringLiteral("1536x864 9");
    QTest::newRow("1440 x 1024 at 125 %") << QStringLiteral(R"("width": 1440, "height": 1024, )") + at125 << QString()
                                         << QStringLiteral("1152x819 9");
    QTest::newRow("1600 x 1125 at 125 %") << QStringLiteral(R"("width": 1600, "height": 1125, )") + at125 << QString()
                                         << QStringLiteral("1280x900 10");
    // Even the smallest module's window does not fit these.
    QTest::newRow("1366 x 768 at 125 %") << QStringLiteral(R"("width": 1366, "height": 768, )") + at125 << QString()
                                        << QStringLiteral("1093x614 0");
    // The logical DPI 144 against 96 is 150 %: 1024 / 1.5 = 682.67, printed as 683, and 768 / 1.5
    // = 512.
    QTest::newRow("1024 x 768 at 150 %")
        << QStringLiteral(R"("width": 1024, "height": 768, "logicalDpi": 144, "logicalBaseDpi": 96, "dpr": 1)")
        << QString() << QStringLiteral("683x512 0");
    QTest::newRow("1366 x 768, scale factor 1.25") << QStringLiteral(R"("width": 1366, "height": 768, )") + at100
                                                  << QStringLiteral("1.25") << QStringLiteral("1093x614 0");
    // A platform that reports sizes in device-independent pixels with a ratio of 2:
    // windows are laid out in those, so the screen counts as 720 x 512.
    QTest::newRow("720 x 512 points at ratio 2")
        << QStringLiteral(R"("width": 720, "height": 512, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 2)")
        << QString() << QStringLiteral("720x512 0");
    // Reported sizes are taken as they are when the device pixel ratio is 2. The same 1440 x 1024
    // that gives variant 9 at 125 % gives 11 here.
    QTest::newRow("1440 x 1024 points at ratio 2")
        << QStringLiteral(R"("width": 1440, "height": 1024, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 2)")
        << QString() << QStringLiteral("1440x1024 11");
}

// The probe runs the start-up's measurement on a screen of its own.
void ZelproAppTest::theScreenIsMeasuredInWindowUnits()
{
    QFETCH(QString, screen);
    QFETCH(QString, scaleFactor);
    QFETCH(QString, printed);

    // The screen configuration is written to a temporary file, because the offscreen platform
    // reads it from a path named in QT_QPA_PLATFORM.
    QTemporaryDir folder;
    const QString config = QDir(folder.path()).filePath(QStringLiteral("screens.json"));
    {
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Wraps the row's fragment into a single screen at the origin.
        file.write((QStringLiteral(R"({ "screens": [ { "name": "s", "x": 0, "y": 0, )") + screen + QStringLiteral(" } ] }"))
                       .toUtf8());
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
    // An inherited QT_SCALE_FACTOR is removed first, so rows that leave it unset are not scaled by
    // the environment the tests run in.
    environment.remove(QStringLiteral("QT_SCALE_FACTOR"));
    if (!scaleFactor.isEmpty())
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), scaleFactor);
    QProcess probe;
    probe.setProcessEnvironment(environment);
    // The measurement runs in a separate process because the platform and scale factor are fixed
    // when a Qt application starts. They cannot change inside this test's own process.
    probe.start(QStringLiteral(ZELPRO_SCREEN_PROBE), QStringList());
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(), printed);
}

// The app lives in an inner scope, so the checks after the closing brace see the state after its
// destructor has run.
void ZelproAppTest::theModuleIsFreedAtExit()
{
    WindowSurroundings around;
    {
        AppStart start;
        start.exeFolder = QStringLiteral(ZELPRO_MODULE_DIR);
        start.configFolder = around.folder.path();
        start.screen = QSize(1280, 900);
        start.registry = &around.registry;
        CZelproApp app(std::move(start));
        QCOMPARE(app.Run(), kExitOk); // no chooser wired: as cancelled
        // The 1280 x 900 screen gives variant 10, matching the "1600 x 1125 at 125 %" row of the
        // measurement test.
        QCOMPARE(CurrentResourceVariant(), 10);
        QVERIFY(CurrentResourceModule());
    }
    // Once the app is destroyed, the module must be released and the current variant back to 0.
    QVERIFY(!CurrentResourceModule());
    QCOMPARE(CurrentResourceVariant(), 0);
}

// Points the config folder at a subfolder that was never created, so saving config.xml when the
// main window closes fails.
void ZelproAppTest::settingsThatCannotBeSavedAtTheEndEndTheProgramAsAFailure()
{
    WindowSurroundings around;
    const QString gone = QDir(around.folder.path()).filePath(QStringLiteral("gone"));
    QStringList messages;
    AppStart start;
    start.exeFolder = QStringLiteral(ZELPRO_MODULE_DIR);
    start.configFolder = gone;
    start.screen = QSize(1024, 768);
    start.registry = &around.registry;
    start.hooks.chooseChipFamily = [](QWidget*, ZelproSettings& settings) {
        settings.ChipFamily = kChipFamily2208;
        return true;
    };
    // This hook receives the main window's messages, which are separate from showStartupMessage.
    // The save failure must produce exactly one, naming the config file's path.
    start.hooks.showMessage = [&](QWidget*, const QString& text) { messages << text; };
    QTimer closer;
    connect(&closer, &QTimer::timeout, [&] {
        if (auto* window = qobject_cast<CZelproDlg*>(QApplication::activeModalWidget()))
            window->close();
    });
    closer.start(10);

    CZelproApp app(std::move(start));
    // The main window ran and closed normally, yet the failed save alone turns the exit code into
    // a failure.
    QCOMPARE(app.Run(), kExitFailure);
    QVERIFY(app.RanMainWindow());
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].contains(ConfigFilePath(gone)), qPrintable(messages[0]));
    // Checks that no partial file was left behind at the path that could not be written.
    QVERIFY(!QFile::exists(ConfigFilePath(gone)));
}

// The window is not closed but its loop ends: the settings are still stored and
// the maker's ids removed from the registry.
void ZelproAppTest::aTerminationSignalEndsTheMainWindowThroughItsClosePath()
{
    // The handler must be installed before SIGTERM is raised. Otherwise the signal's default
    // action would end the whole test process.
    QVERIFY(QuitOnTerminationSignals());
    WindowSurroundings around;
    bool signalled = false;
    AppStart start;
    start.exeFolder = QStringLiteral(ZELPRO_MODULE_DIR);
    start.configFolder = around.folder.path();
    start.screen = QSize(1024, 768);
    start.registry = &around.registry;
    start.hooks.chooseChipFamily = [](QWidget*, ZelproSettings& settings) {
        settings.ChipFamily = kChipFamily2208;
        return true;
    };
    QTimer signaller;
    connect(&signaller, &QTimer::timeout, [&] {
        // The signalled flag makes the signal go out once, since the timer keeps firing after it.
        if (!signalled && qobject_cast<CZelproDlg*>(QApplication::activeModalWidget())) {
            // Registration is checked while the window is open, so the later absence proves the
            // close path removed the ids.
            QVERIFY(around.MakerIdsRegistered());
            signalled = true;
            std::raise(SIGTERM);
        }
    });
    signaller.start(10);

    CZelproApp app(std::move(start));
    // Ending through the signal is expected to count as a normal exit.
    QCOMPARE(app.Run(), kExitOk);
    QVERIFY(signalled);
    QVERIFY(around.ConfigWritten());
    QVERIFY(!around.MakerIdsRegistered());
}

QTEST_MAIN(ZelproAppTest)
#include "zelpro_app_test.moc"
