// The start-up's module: chosen by the size of the (offscreen) screen, loaded from
// the executable's folder, and a literal message with a failure when that cannot be.

#include "ui/app/module_startup.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

using namespace zelpro;

class ModuleStartupTest : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls cleanup after every test function, so each test starts with no module
    // installed; the first check in theInstalledModuleAnswersStringLookups depends on that.
    void cleanup() { ReleaseResourceModule(); }
    void StartsWithTheScreensModule();
    void aMissingModuleEndsWithAMessage();
    void aDamagedModuleEndsWithAMessage();
    void aSmallScreenEndsWithTheRefusal();
    void theInstalledModuleAnswersStringLookups();
};

// Run once per screen configuration; ZELPRO_EXPECTED_VARIANT names the module
// (0: the refusal). Without it (the plain run) the default screen must get a module.
void ModuleStartupTest::StartsWithTheScreensModule()
{
    // The size comes from whatever screen the offscreen platform was started with, so one binary
    // covers each screen configuration the runs set up.
    const QSize screen = QGuiApplication::primaryScreen()->size();
    // The environment variable wins when set. Otherwise the expected variant is whatever
    // ChooseResourceModule picks for this screen, or 0 when it picks nothing, so the plain run
    // checks only that install and choice agree.
    const int expected = qEnvironmentVariableIsSet("ZELPRO_EXPECTED_VARIANT")
                             ? qEnvironmentVariableIntValue("ZELPRO_EXPECTED_VARIANT")
                             : (ChooseResourceModule(screen) ? ChooseResourceModule(screen)->variant : 0);
    QStringList messages;
    // Messages arrive through the callback rather than a return value. They are collected so that
    // the refusal text can be compared exactly and so that any text shows up in the failure
    // report.
    const bool started = InstallResourceModuleForScreen(screen, QStringLiteral(ZELPRO_MODULE_DIR),
                                                        [&](const QString& text) { messages << text; });
    // Refusal path: exactly one message, equal to kScreenTooSmallMessage, with no module current
    // and variant 0.
    if (expected == 0) {
        QVERIFY(!started);
        QCOMPARE(messages, QStringList{QString::fromLatin1(kScreenTooSmallMessage)});
        QVERIFY(!CurrentResourceModule());
        QCOMPARE(CurrentResourceVariant(), 0);
        return;
    }
    QVERIFY2(started, qPrintable(messages.join('\n')));
    QVERIFY(messages.isEmpty());
    QCOMPARE(CurrentResourceVariant(), expected);
    QVERIFY(CurrentResourceModule());
    // The file name follows the pattern Res<variant>.rcc, so variant 9 must have loaded Res9.rcc.
    QCOMPARE(QFileInfo(CurrentResourceModule()->Path()).fileName(), QStringLiteral("Res%1.rcc").arg(expected));
    QVERIFY(CurrentResourceModule()->Template(101));
}

void ModuleStartupTest::aMissingModuleEndsWithAMessage()
{
    QTemporaryDir empty;
    QStringList messages;
    // A 1366 x 768 screen selects variant 9, so the message has to name Res9.rcc inside the empty
    // folder together with the reason.
    QVERIFY(!InstallResourceModuleForScreen(QSize(1366, 768), empty.path(), [&](const QString& text) { messages << text; }));
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages[0].startsWith(QStringLiteral("The resource module ")), qPrintable(messages[0]));
    QVERIFY(messages[0].contains(QDir(empty.path()).filePath(QStringLiteral("Res9.rcc"))));
    QVERIFY(messages[0].contains(QStringLiteral("the file is missing")));
    QVERIFY(!CurrentResourceModule());
}

void ModuleStartupTest::aDamagedModuleEndsWithAMessage()
{
    QTemporaryDir folder;
    // The damaged copy is saved under the name a 1440 x 1024 screen chooses. The choice then
    // succeeds and only the load fails.
    QVERIFY(QFile::copy(QStringLiteral(ZELPRO_DAMAGED_MODULE_DIR "/lacking-template-123.rcc"),
                        QDir(folder.path()).filePath(QStringLiteral("Res11.rcc"))));
    const ModuleStartup startup = StartResourceModule(QSize(1440, 1024), folder.path());
    QVERIFY(!startup.module);
    // The variant is reported even though no module came back.
    QCOMPARE(startup.variant, 11);
    QVERIFY2(startup.message.contains(QStringLiteral("lacks dialog template 123")), qPrintable(startup.message));
}

void ModuleStartupTest::aSmallScreenEndsWithTheRefusal()
{
    // A width of 1023 is below the minimum. The variant is 0 and the message is the fixed refusal
    // sentence.
    const ModuleStartup startup = StartResourceModule(QSize(1023, 768), QStringLiteral(ZELPRO_MODULE_DIR));
    QVERIFY(!startup.module);
    QCOMPARE(startup.variant, 0);
    QCOMPARE(startup.message, QStringLiteral("The screen resolution below 1024 * 768 is not supported."));
}

void ModuleStartupTest::theInstalledModuleAnswersStringLookups()
{
    // With no module, lookups reach only the program's own table.
    QCOMPARE(LoadStringResource(249), QString()); // no module yet: the program's table lacks 249
    QVERIFY(InstallResourceModuleForScreen(QSize(1280, 800), QStringLiteral(ZELPRO_MODULE_DIR), [](const QString&) {}));
    // 1280 x 800 selects variant 9.
    QCOMPARE(CurrentResourceVariant(), 9);
    QVERIFY(!LoadStringResource(249).isEmpty());   // from the module
    QVERIFY(!LoadStringResource(180).isEmpty());   // from the program
    ReleaseResourceModule();
    QVERIFY(!CurrentResourceModule());
}

QTEST_MAIN(ModuleStartupTest)
#include "module_startup_test.moc"
