// Two real programs on one settings file or one simulated run folder: the second
// is refused before it touches anything and says which file or folder is taken;
// the first goes on. Each program runs from a folder of its own (the executable
// linked in beside the resource modules), since config.xml is the one beside the
// executable, and waits in the chip family chooser on an offscreen screen.

#include "program_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kExecutable = QStringLiteral(ZELPRO_EXECUTABLE);
const QByteArray kSmallFarm = "[hub root]\nports = 2\n\n[device one]\nhub = root\nport = 1\ndisk = 8M\n";
constexpr int kWaitMs = 30000;

bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The process id a lock file names; 0 when there is none.
qint64 LockHolder(const QString& lockPath)
{
    return ReadAll(lockPath).split('\n').value(0).toLongLong();
}

} // namespace

class InstanceLockTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void aSecondProgramIsRefused_data();
    void aSecondProgramIsRefused();
    void aLockLeftByAKilledProgramIsTakenOver();
    void aLockFileLeftEmptyIsTakenOver_data();
    void aLockFileLeftEmptyIsTakenOver();

private:
    // A folder holding the program and its resource modules; empty on failure.
    QString ProgramFolder(const QString& name);
    // Starts the program of that folder on the small farm, in runFolder when given.
    QProcess* Start(const QString& programFolder, const QString& runFolder = {});
    // Waits until the process holds the lock file.
    bool WaitForLock(const QProcess& process, const QString& lockPath);
    // Whether a program runs, else how it ended, for a failed check's message.
    static QString Describe(QProcess& process);

    std::unique_ptr<QTemporaryDir> programs_; // beside the build's executable, for hard links
    std::unique_ptr<QTemporaryDir> temp_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

void InstanceLockTest::init()
{
    programs_ = std::make_unique<QTemporaryDir>(QFileInfo(kExecutable).absolutePath()
                                                + QStringLiteral("/instance-lock-test-XXXXXX"));
    temp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(programs_->isValid() && temp_->isValid());
    QVERIFY(WriteFile(temp_->filePath(QStringLiteral("farm.conf")), kSmallFarm));
    // A screen the program has a module for, so that it gets to the chooser.
    QVERIFY(WriteFile(temp_->filePath(QStringLiteral("screens.json")),
                      R"({ "screens": [ { "name": "s", "x": 0, "y": 0, "width": 1024, "height": 768,
                           "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1 } ] })"));
}

void InstanceLockTest::cleanup()
{
    for (auto& process : processes_)
        zelpro::testing_support::EndProgram(*process, kWaitMs);
    processes_.clear();
    programs_.reset();
    temp_.reset();
}

QString InstanceLockTest::ProgramFolder(const QString& name)
{
    const QString folder = programs_->filePath(name);
    return zelpro::testing_support::LinkProgramInto(kExecutable, folder) ? folder : QString();
}

QProcess* InstanceLockTest::Start(const QString& programFolder, const QString& runFolder)
{
    auto process = std::make_unique<zelpro::testing_support::StartedProgram>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"),
                       QStringLiteral("offscreen:configfile=") + temp_->filePath(QStringLiteral("screens.json")));
    environment.insert(QStringLiteral("TMPDIR"), temp_->path());
    process->setProcessEnvironment(environment);
    QStringList arguments{QStringLiteral("--sim"), temp_->filePath(QStringLiteral("farm.conf"))};
    if (!runFolder.isEmpty())
        arguments << QStringLiteral("--run-folder") << runFolder;
    process->start(QDir(programFolder).filePath(QStringLiteral("zelpro")), arguments);
    process->waitForStarted();
    processes_.push_back(std::move(process));
    return processes_.back().get();
}

QString InstanceLockTest::Describe(QProcess& process)
{
    if (process.state() == QProcess::Running)
        return QStringLiteral("it is still running");
    return QStringLiteral("it ended with %1 and said: %2")
        .arg(process.exitCode())
        .arg(QString::fromLocal8Bit(process.readAllStandardError().right(2000)));
}

bool InstanceLockTest::WaitForLock(const QProcess& process, const QString& lockPath)
{
    return QTest::qWaitFor(
        [&] { return process.state() == QProcess::Running && LockHolder(lockPath) == process.processId(); }, kWaitMs);
}

void InstanceLockTest::aSecondProgramIsRefused_data()
{
    QTest::addColumn<bool>("sameProgramFolder"); // and so the same config.xml
    QTest::addColumn<bool>("sameRunFolder");     // else each gets a fresh one
    QTest::addColumn<bool>("refused");

    QTest::newRow("the same config.xml") << true << false << true;
    QTest::newRow("the same run folder") << false << true << true;
    QTest::newRow("another config.xml and run folder") << false << false << false;
}

void InstanceLockTest::aSecondProgramIsRefused()
{
    QFETCH(bool, sameProgramFolder);
    QFETCH(bool, sameRunFolder);
    QFETCH(bool, refused);

    const QString firstFolder = ProgramFolder(QStringLiteral("first"));
    const QString secondFolder = sameProgramFolder ? firstFolder : ProgramFolder(QStringLiteral("second"));
    QVERIFY(!firstFolder.isEmpty() && !secondFolder.isEmpty());
    const QString sharedRun = temp_->filePath(QStringLiteral("run"));
    const QString firstLock = firstFolder + QStringLiteral("/config.xml.lock");

    QProcess* first = Start(firstFolder, sharedRun);
    QVERIFY2(WaitForLock(*first, firstLock), "the first program holds its settings file");
    QVERIFY(WaitForLock(*first, sharedRun + QStringLiteral("/zelpro.lock")));
    // The lock comes before the devices: wait for them too.
    QVERIFY(QTest::qWaitFor([&] { return !ReadAll(sharedRun + QStringLiteral("/host.json")).isEmpty(); }, kWaitMs));
    const QByteArray hostState = ReadAll(sharedRun + QStringLiteral("/host.json"));

    QProcess* second = Start(secondFolder, sameRunFolder ? sharedRun : QString());
    if (!refused) {
        QVERIFY2(WaitForLock(*second, secondFolder + QStringLiteral("/config.xml.lock")), "the second program starts");
    } else {
        QVERIFY(second->waitForFinished(kWaitMs));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 1);
        const QString printed = QString::fromUtf8(second->readAllStandardError());
        const QString named = sameProgramFolder ? QDir(firstFolder).filePath(QStringLiteral("config.xml")) : sharedRun;
        QVERIFY2(printed.contains(QStringLiteral("is already working on")), qPrintable(printed));
        QVERIFY2(printed.contains(QLatin1Char('"') + named + QLatin1Char('"')), qPrintable(printed));
        QVERIFY2(printed.contains(QString::number(first->processId())), qPrintable(printed));
    }

    // The first is untouched: running, holding its locks, its devices and settings as they were.
    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(LockHolder(firstLock), first->processId());
    QCOMPARE(LockHolder(sharedRun + QStringLiteral("/zelpro.lock")), first->processId());
    QCOMPARE(ReadAll(sharedRun + QStringLiteral("/host.json")), hostState);
    QVERIFY(!QFile::exists(QDir(firstFolder).filePath(QStringLiteral("config.xml"))));

    first->terminate();
    QVERIFY(first->waitForFinished(kWaitMs));
    QCOMPARE(first->exitCode(), 0);
    QVERIFY2(!QFile::exists(firstLock), "the lock goes with its program");
}

// A program that was killed leaves its lock file behind; the next start takes it.
void InstanceLockTest::aLockLeftByAKilledProgramIsTakenOver()
{
    const QString folder = ProgramFolder(QStringLiteral("program"));
    QVERIFY(!folder.isEmpty());
    const QString run = temp_->filePath(QStringLiteral("run"));
    const QString lock = folder + QStringLiteral("/config.xml.lock");

    QProcess* killed = Start(folder, run);
    QVERIFY(WaitForLock(*killed, lock));
    killed->kill();
    QVERIFY(killed->waitForFinished(kWaitMs));
    QVERIFY(QFile::exists(lock));

    QProcess* next = Start(folder, run);
    QVERIFY2(WaitForLock(*next, lock), qPrintable(QStringLiteral("the next program takes the settings file over; ")
                                                  + Describe(*next) + QStringLiteral("; the lock names %1")
                                                        .arg(LockHolder(lock))));
    QVERIFY(WaitForLock(*next, run + QStringLiteral("/zelpro.lock")));
}

void InstanceLockTest::aLockFileLeftEmptyIsTakenOver_data()
{
    QTest::addColumn<bool>("runFolderLock"); // else config.xml's
    QTest::newRow("config.xml") << false;
    QTest::newRow("run folder") << true;
}

// A program killed between making its lock file and writing its name into it
// leaves a file that names nobody; the next start takes it over.
void InstanceLockTest::aLockFileLeftEmptyIsTakenOver()
{
    QFETCH(bool, runFolderLock);
    const QString folder = ProgramFolder(QStringLiteral("program"));
    QVERIFY(!folder.isEmpty());
    const QString run = temp_->filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(run));
    const QString lock = runFolderLock ? run + QStringLiteral("/zelpro.lock") : folder + QStringLiteral("/config.xml.lock");
    QVERIFY(WriteFile(lock, QByteArray()));

    QProcess* next = Start(folder, run);
    QVERIFY2(WaitForLock(*next, lock), qPrintable(QStringLiteral("the program takes the lock over; ") + Describe(*next)));
}

QTEST_GUILESS_MAIN(InstanceLockTest)
#include "instance_lock_test.moc"
