// The command line, the platform it starts, and what the program itself says
// and returns when it cannot start.

#include "ui/app/start_options.h"

#include "platform/device_tree.h"
#include "platform/sim/sim_requests.h"
#include "program_folder.h"
#include "virtual_display.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <memory>

#include <unistd.h>

using namespace zelpro;
using zelpro::testing_support::VirtualDisplay;

namespace {

bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

const QByteArray kSmallFarm = "[hub root]\nports = 2\n\n[device one]\nhub = root\nport = 1\ndisk = 8M\n";

int RunTool(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit)
        return -1;
    return tool.exitCode();
}

// The program started ends by itself, normally, with exit code 1. One that does
// not end (waiting for an answer nobody can give) is ended by SIGTERM, so that its
// simulated host takes its mount off, and killed only when that does not end it.
bool EndsWithFailure(QProcess& program)
{
    if (!program.waitForStarted())
        return false;
    if (!program.waitForFinished(60000)) {
        program.terminate();
        if (!program.waitForFinished(30000)) {
            program.kill();
            program.waitForFinished();
        }
        return false;
    }
    return program.exitStatus() == QProcess::NormalExit && program.exitCode() == 1;
}

// A read-only file system of its own: a small FAT image mounted read-only with
// FUSE. Path() is empty when it could not be mounted (no root, no FUSE).
class ReadOnlyPlace {
public:
    explicit ReadOnlyPlace(const QString& scratch)
    {
        const QString image = QDir(scratch).filePath(QStringLiteral("ro.img"));
        const QString mountPoint = QDir(scratch).filePath(QStringLiteral("ro"));
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(2 * 1024 * 1024) || !QDir().mkpath(mountPoint))
            return;
        file.close();
        if (RunTool(QStringLiteral("mkfs.fat"), {image}) != 0
            || RunTool(QStringLiteral("fusefat"), {QStringLiteral("-o"), QStringLiteral("ro"), image, mountPoint}) != 0)
            return;
        path_ = mountPoint;
    }
    ~ReadOnlyPlace()
    {
        if (!path_.isEmpty())
            RunTool(QStringLiteral("umount"), {path_});
    }
    QString Path() const { return path_; }

private:
    QString path_;
};

// The resource module a running process has loaded: the one file of that name
// among its mappings; empty when none or more than one.
QString LoadedModule(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QSet<QString> modules;
    const QRegularExpression name(QStringLiteral("/(Res\\d+\\.rcc)$"));
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const QRegularExpressionMatch match = name.match(QString::fromUtf8(line.trimmed()));
        if (match.hasMatch())
            modules.insert(match.captured(1));
    }
    return modules.size() == 1 ? *modules.begin() : QString();
}

} // namespace

class StartOptionsTest : public QObject {
    Q_OBJECT
private slots:
    void parsing_data();
    void parsing();
    void aFarmFileThatDoesNotParseIsRefused();
    void aMissingFarmFileIsRefused();
    void aSimulatedHostGetsAFreshRunFolder();
    void aGivenRunFolderIsUsedAndKept();
    void theProgramRefusesABadStart_data();
    void theProgramRefusesABadStart();
    void aTerminationSignalEndsTheProgramCleanly();
    void aBadStartIsAlsoShownOnADisplay();
    void theMainWindowFitsAScaledScreen_data();
    void theMainWindowFitsAScaledScreen();
    void withoutADisplayItSaysWhatToDo();
    void withoutRootTheRealDevicesAreRefused();
    void aScreenTooSmallIsRefusedOnTheErrorOutput_data();
    void aScreenTooSmallIsRefusedOnTheErrorOutput();
};

void StartOptionsTest::parsing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("farmFile");
    QTest::addColumn<QString>("runFolder");
    QTest::addColumn<QString>("error"); // a part of the refusal; empty: accepted

    const auto args = [](std::initializer_list<const char*> list) {
        QStringList out{QStringLiteral("zelpro")};
        for (const char* a : list)
            out << QString::fromUtf8(a);
        return out;
    };
    QTest::newRow("real devices") << args({}) << "" << "" << "";
    QTest::newRow("sim") << args({"--sim", "sim/farm16.conf"}) << "sim/farm16.conf" << "" << "";
    QTest::newRow("sim=") << args({"--sim=farm.conf"}) << "farm.conf" << "" << "";
    QTest::newRow("sim and run folder") << args({"--sim", "f.conf", "--run-folder", "/tmp/run"}) << "f.conf" << "/tmp/run" << "";
    QTest::newRow("run folder first") << args({"--run-folder", "r", "--sim", "f.conf"}) << "f.conf" << "r" << "";
    QTest::newRow("sim without a file") << args({"--sim"}) << "" << "" << "sim";
    QTest::newRow("sim with an empty file") << args({"--sim", ""}) << "" << "" << "farm file";
    QTest::newRow("run folder without sim") << args({"--run-folder", "r"}) << "" << "" << "--sim";
    QTest::newRow("unknown option") << args({"--simulate", "f.conf"}) << "" << "" << "simulate";
    QTest::newRow("stray argument") << args({"f.conf"}) << "" << "" << "f.conf";
    QTest::newRow("sim twice") << args({"--sim", "a", "--sim", "b"}) << "" << "" << "more than once";
}

void StartOptionsTest::parsing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, farmFile);
    QFETCH(QString, runFolder);
    QFETCH(QString, error);

    const StartOptions options = ParseStartOptions(arguments);
    if (error.isEmpty()) {
        QVERIFY2(options.error.isEmpty(), qPrintable(options.error));
    } else {
        QVERIFY2(options.error.contains(error), qPrintable(options.error));
    }
    QCOMPARE(options.farmFile, farmFile);
    QCOMPARE(options.runFolder, runFolder);
    QCOMPARE(options.Simulated(), !farmFile.isEmpty());
}

void StartOptionsTest::aFarmFileThatDoesNotParseIsRefused()
{
    QTemporaryDir folder;
    const QString farm = QDir(folder.path()).filePath(QStringLiteral("bad.conf"));
    QVERIFY(WriteFile(farm, "[hub root]\nports = 2\n[device one]\nhub = root\nport = 1\ncolour = blue\n"));
    StartOptions options;
    options.farmFile = farm;
    options.runFolder = QDir(folder.path()).filePath(QStringLiteral("run"));
    QString error;
    StartedPlatform started = OpenStartPlatform(options, platform::SystemClock(), &error);
    QVERIFY(!started);
    QCOMPARE(error.count(farm), 1);
    QVERIFY2(error.contains(QStringLiteral("colour")) || error.contains(QStringLiteral("6")), qPrintable(error));
}

void StartOptionsTest::aMissingFarmFileIsRefused()
{
    QTemporaryDir folder;
    StartOptions options;
    options.farmFile = QDir(folder.path()).filePath(QStringLiteral("absent.conf"));
    QString error;
    QVERIFY(!OpenStartPlatform(options, platform::SystemClock(), &error));
    QCOMPARE(error.count(options.farmFile), 1);
}

void StartOptionsTest::aSimulatedHostGetsAFreshRunFolder()
{
    QTemporaryDir folder;
    StartOptions options;
    options.farmFile = QDir(folder.path()).filePath(QStringLiteral("farm.conf"));
    QVERIFY(WriteFile(options.farmFile, kSmallFarm));
    platform::ManualClock clock;
    QString runFolder;
    {
        QString error;
        StartedPlatform first = OpenStartPlatform(options, clock, &error);
        QVERIFY2(first, qPrintable(error));
        StartedPlatform second = OpenStartPlatform(options, clock, &error);
        QVERIFY2(second, qPrintable(error));
        runFolder = first.RunFolder();
        QVERIFY(QDir(runFolder).exists());
        QVERIFY(runFolder != second.RunFolder());
        QVERIFY(!QDir(runFolder).isEmpty());
        // the farm's one device is on the host
        const auto disks = first.View().devices.ListInterfaces(platform::InterfaceClass::Disk);
        QVERIFY(disks);
        QCOMPARE(disks->size(), size_t(1));
    }
    QVERIFY2(!QDir(runFolder).exists(), "a fresh run folder goes with its platform");
}

void StartOptionsTest::aGivenRunFolderIsUsedAndKept()
{
    QTemporaryDir folder;
    StartOptions options;
    options.farmFile = QDir(folder.path()).filePath(QStringLiteral("farm.conf"));
    options.runFolder = QDir(folder.path()).filePath(QStringLiteral("run"));
    QVERIFY(WriteFile(options.farmFile, kSmallFarm));
    platform::ManualClock clock;
    {
        QString error;
        StartedPlatform started = OpenStartPlatform(options, clock, &error);
        QVERIFY2(started, qPrintable(error));
        QCOMPARE(started.RunFolder(), options.runFolder);

        // zelpro-sim reaches the host on it while nobody looks at the tree.
        const platform::sim::SimRequestOutcome outcome = platform::sim::SendSimRequest(
            options.runFolder, {platform::sim::SimRequestAction::Unplug, QStringLiteral("one")});
        QCOMPARE(outcome.failure, platform::sim::SimRequestFailure::None);
        QVERIFY2(outcome.answer.done, qPrintable(outcome.answer.text));
        QCOMPARE(started.View().devices.ListInterfaces(platform::InterfaceClass::Disk)->size(), size_t(0));
    }
    QVERIFY(QDir(options.runFolder).exists());
}

void StartOptionsTest::theProgramRefusesABadStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("line"); // a whole line of what it prints

    // <farm> is a good farm file, <bad> one that does not parse, <file> a plain file, <ro> a
    // folder on a read-only file system.
    const auto args = [](std::initializer_list<const char*> list) {
        QStringList out;
        for (const char* a : list)
            out << QString::fromUtf8(a);
        return out;
    };
    QTest::newRow("bad farm file") << args({"--sim", "<bad>"})
                                   << "zelpro: The simulated host cannot start: <bad>: line 1: expected 'key = value'";
    QTest::newRow("missing farm file") << args({"--sim", "<bad>.absent"})
                                       << "zelpro: The simulated host cannot start: <bad>.absent: No such file or directory";
    QTest::newRow("run folder below a file")
        << args({"--sim", "<farm>", "--run-folder", "<file>/run"})
        << "zelpro: The simulated host cannot start: cannot create the run folder <file>/run: Not a directory";
    QTest::newRow("run folder on a read-only file system")
        << args({"--sim", "<farm>", "--run-folder", "<ro>/run"})
        << "zelpro: The simulated host cannot start: cannot create the run folder <ro>/run: Read-only file system";
    QTest::newRow("bad command line") << args({"--bogus"}) << "usage: zelpro [--sim <farm file> [--run-folder <dir>]]";
}

// The program itself: a message on its error output that names what is at fault
// once, with the system's reason, and a failure exit code, before any window.
void StartOptionsTest::theProgramRefusesABadStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, line);

    QTemporaryDir folder;
    const QString bad = QDir(folder.path()).filePath(QStringLiteral("bad.conf"));
    const QString farm = QDir(folder.path()).filePath(QStringLiteral("farm.conf"));
    const QString file = QDir(folder.path()).filePath(QStringLiteral("plain"));
    QVERIFY(WriteFile(bad, "this is not a farm\n"));
    QVERIFY(WriteFile(farm, kSmallFarm));
    QVERIFY(WriteFile(file, "not a folder\n"));
    std::unique_ptr<ReadOnlyPlace> readOnly;
    if (arguments.join(u' ').contains(QStringLiteral("<ro>"))) {
        readOnly = std::make_unique<ReadOnlyPlace>(folder.path());
        if (readOnly->Path().isEmpty())
            QSKIP("a read-only file system needs root, FUSE, mkfs.fat and fusefat");
    }
    const auto fill = [&](QString text) {
        text.replace(QStringLiteral("<bad>"), bad).replace(QStringLiteral("<farm>"), farm).replace(QStringLiteral("<file>"), file);
        return readOnly ? text.replace(QStringLiteral("<ro>"), readOnly->Path()) : text;
    };
    for (QString& argument : arguments)
        argument = fill(argument);
    line = fill(line);

    zelpro::testing_support::StartedProgram program;
    program.start(QStringLiteral(ZELPRO_EXECUTABLE), arguments);
    QVERIFY(program.waitForFinished(60000));
    const QStringList printed = QString::fromUtf8(program.readAllStandardError()).split(u'\n');
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    QVERIFY2(printed.contains(line), qPrintable(printed.join(u'\n')));
}

// Started on a simulated host and ended by SIGTERM while the chooser is up: it
// ends normally and its fresh run folder goes with it.
void StartOptionsTest::aTerminationSignalEndsTheProgramCleanly()
{
    QTemporaryDir temp;
    const QString farm = QDir(temp.path()).filePath(QStringLiteral("farm.conf"));
    QVERIFY(WriteFile(farm, kSmallFarm));
    QDir tempDir(temp.path());
    const QStringList runFolders{QStringLiteral("zelpro-run-*")};

    zelpro::testing_support::StartedProgram program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temp.path());
    // a screen the program has a module for, so that it gets to the chooser
    const QString screens = QDir(temp.path()).filePath(QStringLiteral("screens.json"));
    QVERIFY(WriteFile(screens, R"({ "screens": [ { "name": "s", "x": 0, "y": 0, "width": 1024, "height": 768,
                                    "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1 } ] })"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + screens);
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(ZELPRO_EXECUTABLE), {QStringLiteral("--sim"), farm});
    QVERIFY(program.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!tempDir.entryList(runFolders, QDir::Dirs).isEmpty(), 30000);

    program.terminate(); // SIGTERM
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(tempDir.entryList(runFolders, QDir::Dirs), QStringList());
}

// Started from the desktop, nobody reads the error output: the reason is shown
// in a box that waits for the operator, and the program still ends with failure.
void StartOptionsTest::aBadStartIsAlsoShownOnADisplay()
{
    VirtualDisplay display;
    QVERIFY2(!display.Name().isEmpty(), "Xvfb did not start");
    QTemporaryDir folder;
    const QString bad = QDir(folder.path()).filePath(QStringLiteral("bad.conf"));
    QVERIFY(WriteFile(bad, "this is not a farm\n"));

    zelpro::testing_support::StartedProgram program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display.Name());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(ZELPRO_EXECUTABLE), {QStringLiteral("--sim"), bad});
    QVERIFY(program.waitForStarted());
    QStringList boxes;
    for (int i = 0; i < 300 && boxes.isEmpty() && program.state() == QProcess::Running; ++i) {
        QTest::qWait(100);
        boxes = display.Windows(QStringLiteral("Zelpro"));
    }
    QCOMPARE(boxes.size(), 1);
    QVERIFY(program.state() == QProcess::Running); // waiting for the operator

    program.terminate(); // as the box's OK would, the program goes on to its end
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    const QString printed = QString::fromUtf8(program.readAllStandardError());
    QVERIFY2(printed.contains(QStringLiteral("zelpro: The simulated host cannot start: %1: ").arg(bad)), qPrintable(printed));
}

// Started where there is no display at all (a shell on a server): it says so and
// how to start it on a virtual one, instead of Qt's abort.
void StartOptionsTest::withoutADisplayItSaysWhatToDo()
{
    QTemporaryDir folder;
    const QString farm = QDir(folder.path()).filePath(QStringLiteral("farm.conf"));
    QVERIFY(WriteFile(farm, kSmallFarm));

    zelpro::testing_support::StartedProgram program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(ZELPRO_EXECUTABLE), {QStringLiteral("--sim"), farm});
    QVERIFY(program.waitForFinished(60000));
    const QString printed = QString::fromUtf8(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    QCOMPARE(printed,
             QStringLiteral("zelpro: no display: the program needs a graphical display, and neither DISPLAY nor "
                            "WAYLAND_DISPLAY is set.\n"
                            "On a machine without one, start it on a virtual display (the Debian package xvfb):\n"
                            "  Xvfb :99 -screen 0 1280x1024x24 &\n"
                            "  DISPLAY=:99 %1 --sim %2\n")
                 .arg(QStringLiteral(ZELPRO_EXECUTABLE), farm));
}

// On the real devices as a user other than root: the program says that it needs
// root and which of the devices it could not open, and ends, instead of opening
// an empty list.
void StartOptionsTest::withoutRootTheRealDevicesAreRefused()
{
    if (::geteuid() != 0)
        QSKIP("running the program as another user needs root");
    const QStringList asNobody{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                               QStringLiteral("--clear-groups")};
    if (RunTool(QStringLiteral("setpriv"), asNobody + QStringList{QStringLiteral("test"), QStringLiteral("-x"),
                                                                  QStringLiteral(ZELPRO_EXECUTABLE)})
        != 0)
        QSKIP("user nobody cannot run the program from this build folder (setpriv, or the folder's permissions)");

    // Qt makes its runtime folder under TMPDIR: one of this test's, open to that user.
    QTemporaryDir temp;
    QVERIFY(QFile::setPermissions(temp.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                   | QFileDevice::ReadOther | QFileDevice::WriteOther
                                                   | QFileDevice::ExeOther));
    zelpro::testing_support::StartedProgram program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TMPDIR"), temp.path());
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral("setpriv"), asNobody + QStringList{QStringLiteral(ZELPRO_EXECUTABLE)});
    const bool ended = EndsWithFailure(program);
    const QString printed = QString::fromUtf8(program.readAllStandardError());
    QVERIFY2(ended, qPrintable(printed));
    static const QRegularExpression refusal(QStringLiteral(
        "^zelpro: On real devices the program needs root: it runs as user nobody, and /dev/(sg\\d+|loop-control) "
        "cannot be opened for reading and writing \\(Permission denied\\)\\. Start it with sudo\\.$"),
        QRegularExpression::MultilineOption);
    QVERIFY2(refusal.match(printed).hasMatch(), qPrintable(printed));
}

void StartOptionsTest::aScreenTooSmallIsRefusedOnTheErrorOutput_data()
{
    QTest::addColumn<QSize>("pixels");
    QTest::addColumn<QString>("scaleFactor"); // QT_SCALE_FACTOR
    QTest::addColumn<QString>("printed");

    const QString refusal = QStringLiteral("zelpro: The screen resolution below 1024 * 768 is not supported.\n");
    QTest::newRow("small screen") << QSize(1000, 700) << QStringLiteral("1") << refusal;
    QTest::newRow("small at any scale") << QSize(1000, 700) << QStringLiteral("1.5") << refusal;
    QTest::newRow("too small only by scaling")
        << QSize(1600, 900) << QStringLiteral("2")
        << refusal + QStringLiteral("The screen has 1600 x 900 pixels, but at 200 % scaling the program's windows are "
                                    "laid out in 800 x 450, which is too small. Set the display scaling lower (or "
                                    "QT_SCALE_FACTOR to 1) to start the program.\n");
}

// A screen the program has no module for: the refusal reaches the error output
// too (on a virtual display nobody may see the box), the program ends at once with
// failure, and a scaling that made the screen too small is named.
void StartOptionsTest::aScreenTooSmallIsRefusedOnTheErrorOutput()
{
    QFETCH(QSize, pixels);
    QFETCH(QString, scaleFactor);
    QFETCH(QString, printed);

    QTemporaryDir temp;
    const QString farm = QDir(temp.path()).filePath(QStringLiteral("farm.conf"));
    QVERIFY(WriteFile(farm, kSmallFarm));
    const QString screens = QDir(temp.path()).filePath(QStringLiteral("screens.json"));
    QVERIFY(WriteFile(screens, QStringLiteral(R"({ "screens": [ { "name": "s", "x": 0, "y": 0, "width": %1, "height": %2,
                                                  "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1 } ] })")
                                   .arg(pixels.width())
                                   .arg(pixels.height())
                                   .toUtf8()));
    zelpro::testing_support::StartedProgram program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temp.path());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + screens);
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), scaleFactor);
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(ZELPRO_EXECUTABLE), {QStringLiteral("--sim"), farm});
    QVERIFY2(EndsWithFailure(program), "the program did not end with failure (a refusal waiting for an OK?)");
    // Qt may warn first (an unset XDG_RUNTIME_DIR); the program's lines come last.
    const QString error = QString::fromUtf8(program.readAllStandardError());
    QVERIFY2(error.endsWith(printed) && error.count(QStringLiteral("zelpro: ")) == 1, qPrintable(error));
}

void StartOptionsTest::theMainWindowFitsAScaledScreen_data()
{
    QTest::addColumn<QString>("scaleFactor"); // QT_SCALE_FACTOR
    QTest::addColumn<QString>("module");

    // A 1920 x 1080 screen is 1536 x 864 at 125 % and 1280 x 720 at 150 %.
    QTest::newRow("100 %") << QStringLiteral("1") << QStringLiteral("Res11.rcc");
    QTest::newRow("125 %") << QStringLiteral("1.25") << QStringLiteral("Res9.rcc");
    QTest::newRow("150 %") << QStringLiteral("1.5") << QStringLiteral("Res8.rcc");
}

// The program itself on a 1920 x 1080 X server at a scale: once the chooser is
// answered, its main window lies on the screen whole, title-bar buttons and all.
void StartOptionsTest::theMainWindowFitsAScaledScreen()
{
    QFETCH(QString, scaleFactor);
    QFETCH(QString, module);

    const QRect screen(0, 0, 1920, 1080);
    VirtualDisplay display(QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height()));
    QVERIFY2(!display.Name().isEmpty(), "Xvfb did not start");
    QTemporaryDir temp;
    const QString farm = QDir(temp.path()).filePath(QStringLiteral("farm.conf"));
    QVERIFY(WriteFile(farm, kSmallFarm));

    zelpro::testing_support::StartedProgram program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temp.path());
    environment.insert(QStringLiteral("DISPLAY"), display.Name());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), scaleFactor);
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(ZELPRO_EXECUTABLE), {QStringLiteral("--sim"), farm});
    QVERIFY(program.waitForStarted());

    const QString chooserTitle = QStringLiteral("Choose Chip Family");
    QTRY_VERIFY_WITH_TIMEOUT(!display.Windows(chooserTitle).isEmpty() || program.state() != QProcess::Running, 30000);
    QVERIFY2(program.state() == QProcess::Running, program.readAllStandardError().constData());
    const QString loaded = LoadedModule(program.processId());
    display.Type({QStringLiteral("space"), QStringLiteral("Return")}); // the first family, OK

    QStringList windows;
    QTRY_VERIFY_WITH_TIMEOUT(display.Windows(chooserTitle).isEmpty()
                                 && (windows = display.WindowsOf(program.processId())).size() == 1,
                             30000);
    const QRect window = display.Geometry(windows.front());
    QVERIFY2(!window.isEmpty(), "xwininfo told no geometry");
    QVERIFY2(screen.contains(window),
             qPrintable(QStringLiteral("window at %1,%2 %3 x %4")
                            .arg(window.x()).arg(window.y()).arg(window.width()).arg(window.height())));
    // Laid out for the module's screen, the window fills a good part of this one.
    QVERIFY(window.width() * 2 > screen.width() && window.height() * 2 > screen.height());
    QCOMPARE(loaded, module);

    program.terminate();
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
}

QTEST_MAIN(StartOptionsTest)
#include "start_options_test.moc"
