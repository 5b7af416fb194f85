// The real program on a simulated farm of four slow KV2208 bridges, started on a
// display of its own with the sample config.xml (Update FW, hex serials, Auto
// Increase) and ended in the middle of Run All: by the operator's close answered
// Yes, or by a termination signal. The counter config.xml keeps for the image is
// then at least every serial the devices' flashes hold, and the next start hands
// out serials above it.

#include "program_folder.h"
#include "virtual_display.h"

#include <QDir>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <set>
#include <vector>

using zelpro::testing_support::EndProgram;
using zelpro::testing_support::LinkProgramInto;
using zelpro::testing_support::VirtualDisplay;

namespace {

const QString kExecutable = QStringLiteral(ZELPRO_EXECUTABLE);
const QString kSampleConfigTool = QStringLiteral(ZELPRO_SAMPLE_CONFIG_TOOL);
const QString kDataFolder = QStringLiteral(ZELPRO_SOURCE_DIR "/data");
const QString kImageName = QStringLiteral("kv2208-sample.img");
const QString kImageSerial = QStringLiteral("220800000001"); // data/images/README.md
const QStringList kDevices{QStringLiteral("b1"), QStringLiteral("b2"), QStringLiteral("b3"), QStringLiteral("b4")};
// Run All's middle in the main window, as the module for this 1280 x 1024 screen lays it out.
const QPoint kRunAllInWindow(80, 282);
// A generous bound for what takes seconds: a busy machine must not fail the test.
constexpr int kWaitMs = 180000;

// Eight root ports, a system disk and four bridges whose every command takes 20 ms,
// so that a write of the image takes seconds.
QByteArray FarmFile()
{
    QByteArray farm = "[hub root]\nports = 8\n\n[device system]\nkind = non-usb-disk\ndisk = 64M\n";
    for (int i = 0; i < kDevices.size(); ++i)
        farm += QStringLiteral("\n[device %1]\nhub = root\nport = %2\nmodel = KV2208\nlatency_us = 20000\ndisk = 16M\n")
                    .arg(kDevices[i])
                    .arg(i + 1)
                    .toLatin1();
    return farm;
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QString RunTool(const QString& program, const QStringList& arguments, int* exitCode = nullptr)
{
    QProcess tool;
    tool.start(program, arguments);
    const bool ended = tool.waitForFinished(60000) && tool.exitStatus() == QProcess::NormalExit;
    if (exitCode)
        *exitCode = ended ? tool.exitCode() : -1;
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// The serial string descriptor as the image holds it: its length, type 3 and the
// serial in UTF-16LE.
QByteArray SerialDescriptor(const QString& serial)
{
    QByteArray bytes;
    bytes.append(char(2 * serial.size() + 2));
    bytes.append(char(3));
    for (QChar c : serial) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

// A hex serial as a number; serials of one image have one length, so this orders them.
quint64 SerialNumber(const QString& serial)
{
    bool ok = false;
    const quint64 value = serial.toULongLong(&ok, 16);
    return ok ? value : 0;
}

} // namespace

class ProgramEndSerialsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void theCounterKeptIsAtLeastEveryWrittenSerial_data();
    void theCounterKeptIsAtLeastEveryWrittenSerial();

private:
    // Starts the program on the farm and answers the chip family chooser; the
    // main window is then up. Null on failure (with the reason as a test failure).
    QProcess* Start();
    // Presses Run All until a run has written a serial other than `before` holds
    // into some device's flash.
    bool RunAllUntilAFlashChanges(QProcess& program, const std::vector<QString>& before);
    // Closes the main window by Escape and answers Yes to the question about the run.
    bool CloseAndAnswerYes(QProcess& program);
    // Every device's serial as its flash holds it (empty for a flash not written).
    std::vector<QString> FlashSerials() const;
    // The serial config.xml keeps for the image.
    QString KeptCounter() const;
    bool EndsNormally(QProcess& program);

    std::unique_ptr<QTemporaryDir> programs_; // beside the build's executable, for hard links
    std::unique_ptr<QTemporaryDir> temp_;
    std::unique_ptr<VirtualDisplay> display_;
    std::vector<std::unique_ptr<QProcess>> processes_;
    QString programFolder_;
    qsizetype serialOffset_ = -1; // of the serial descriptor's text in the image
};

void ProgramEndSerialsTest::init()
{
    programs_ = std::make_unique<QTemporaryDir>(QFileInfo(kExecutable).absolutePath()
                                                + QStringLiteral("/program-end-serials-test-XXXXXX"));
    temp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(programs_->isValid() && temp_->isValid());
    programFolder_ = programs_->filePath(QStringLiteral("program"));
    QVERIFY(LinkProgramInto(kExecutable, programFolder_));
    QVERIFY(WriteFile(temp_->filePath(QStringLiteral("farm.conf")), FarmFile()));

    // The sample settings with the image write alone: the serials are what is
    // looked at, and a run without formats mounts nothing.
    const QString config = QDir(programFolder_).filePath(QStringLiteral("config.xml"));
    int exitCode = -1;
    RunTool(kSampleConfigTool, {QStringLiteral("--out"), config, QStringLiteral("--data"), kDataFolder}, &exitCode);
    QCOMPARE(exitCode, 0);
    QByteArray settings = ReadAll(config);
    for (const char* step : {"isFormat", "isRWTest"}) {
        const QByteArray on = QByteArray("<") + step + ">1</" + step + ">";
        QVERIFY2(settings.contains(on), step);
        settings.replace(on, QByteArray("<") + step + ">0</" + step + ">");
    }
    QVERIFY(WriteFile(config, settings));

    const QByteArray image = QByteArray::fromHex(ReadAll(kDataFolder + QStringLiteral("/images/") + kImageName));
    const qsizetype descriptor = image.indexOf(SerialDescriptor(kImageSerial));
    QVERIFY2(descriptor > 0, "the sample image's serial descriptor");
    serialOffset_ = descriptor + 2;

    display_ = std::make_unique<VirtualDisplay>();
    QVERIFY2(!display_->Name().isEmpty(), "Xvfb did not start");
}

void ProgramEndSerialsTest::cleanup()
{
    for (auto& process : processes_)
        EndProgram(*process, kWaitMs);
    processes_.clear();
    display_.reset();
    programs_.reset();
    temp_.reset();
}

QProcess* ProgramEndSerialsTest::Start()
{
    auto process = std::make_unique<zelpro::testing_support::StartedProgram>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display_->Name());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("TMPDIR"), temp_->path());
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QDir(programFolder_).filePath(QStringLiteral("zelpro")),
                   {QStringLiteral("--sim"), temp_->filePath(QStringLiteral("farm.conf")), QStringLiteral("--run-folder"),
                    temp_->filePath(QStringLiteral("run"))});
    QProcess* program = process.get();
    processes_.push_back(std::move(process));
    if (!program->waitForStarted())
        return nullptr;

    const QString chooser = QStringLiteral("Choose Chip Family");
    if (!QTest::qWaitFor([&] { return !display_->Windows(chooser).isEmpty() || program->state() != QProcess::Running; },
                         kWaitMs)
        || program->state() != QProcess::Running)
        return nullptr;
    display_->Focus(display_->Windows(chooser).front());
    display_->Type({QStringLiteral("space"), QStringLiteral("Return")}); // KV2206/KV2208, OK
    QStringList windows;
    if (!QTest::qWaitFor([&] {
            return display_->Windows(chooser).isEmpty()
                   && (windows = display_->WindowsOf(program->processId())).size() == 1;
        }, kWaitMs))
        return nullptr;
    display_->Focus(windows.front());
    return program;
}

bool ProgramEndSerialsTest::RunAllUntilAFlashChanges(QProcess& program, const std::vector<QString>& before)
{
    const QStringList windows = display_->WindowsOf(program.processId());
    if (windows.size() != 1)
        return false;
    // A click while the first scan runs is refused, and one on the button that a
    // run has disabled does nothing: it is clicked until a flash shows the run.
    return QTest::qWaitFor([&] {
        if (program.state() != QProcess::Running)
            return true;
        display_->Click(windows.front(), kRunAllInWindow.x(), kRunAllInWindow.y());
        return QTest::qWaitFor([&] { return FlashSerials() != before; }, 500);
    }, kWaitMs) && program.state() == QProcess::Running;
}

bool ProgramEndSerialsTest::CloseAndAnswerYes(QProcess& program)
{
    const QStringList windows = display_->WindowsOf(program.processId());
    if (windows.size() != 1)
        return false;
    // The question carries the main window's title (a tooltip, say, has none).
    const QString title = display_->Title(windows.front());
    display_->Focus(windows.front());
    display_->Type({QStringLiteral("Escape")});
    QStringList question;
    if (!QTest::qWaitFor([&] {
            question.clear();
            for (const QString& window : display_->WindowsOf(program.processId()))
                if (window != windows.front() && display_->Title(window) == title)
                    question << window;
            return !question.isEmpty() || program.state() != QProcess::Running;
        }, kWaitMs)
        || question.isEmpty())
        return false;
    display_->Focus(question.front());
    display_->Type({QStringLiteral("y")});
    return true;
}

std::vector<QString> ProgramEndSerialsTest::FlashSerials() const
{
    std::vector<QString> serials;
    for (const QString& device : kDevices) {
        QFile flash(temp_->filePath(QStringLiteral("run/%1/flash.bin").arg(device)));
        QByteArray text;
        if (flash.open(QIODevice::ReadOnly) && flash.seek(serialOffset_))
            text = flash.read(2 * kImageSerial.size());
        QString serial;
        for (qsizetype i = 0; i + 1 < text.size(); i += 2)
            serial += QChar(char16_t(uchar(text[i]) | (uchar(text[i + 1]) << 8)));
        serials.push_back(serial);
    }
    return serials;
}

QString ProgramEndSerialsTest::KeptCounter() const
{
    return RunTool(QStringLiteral("xmllint"),
                   {QStringLiteral("--xpath"),
                    QStringLiteral("string(//TestFile[FileName='%1']/LastSerialNumber)").arg(kImageName),
                    QDir(programFolder_).filePath(QStringLiteral("config.xml"))})
        .trimmed();
}

bool ProgramEndSerialsTest::EndsNormally(QProcess& program)
{
    return program.waitForFinished(kWaitMs) && program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
}

void ProgramEndSerialsTest::theCounterKeptIsAtLeastEveryWrittenSerial_data()
{
    QTest::addColumn<int>("signal"); // 0: the window is closed and the question answered Yes

    QTest::newRow("close, Yes") << 0;
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void ProgramEndSerialsTest::theCounterKeptIsAtLeastEveryWrittenSerial()
{
    QFETCH(int, signal);

    QProcess* first = Start();
    QVERIFY2(first, "the program did not come up");
    const std::vector<QString> blank = FlashSerials();
    QVERIFY2(RunAllUntilAFlashChanges(*first, blank), "Run All wrote no flash");
    QVERIFY2(QTest::qWaitFor([&] {
                 for (const QString& serial : FlashSerials())
                     if (SerialNumber(serial) > SerialNumber(kImageSerial))
                         return true;
                 return false;
             }, kWaitMs),
             "no serial reached a flash");
    if (signal == 0)
        QVERIFY2(CloseAndAnswerYes(*first), "no question about the run came up");
    else
        QCOMPARE(::kill(pid_t(first->processId()), signal), 0);
    QVERIFY2(EndsNormally(*first), "the program did not end normally");

    const QString kept = KeptCounter();
    QCOMPARE(kept.size(), kImageSerial.size());
    const std::vector<QString> written = FlashSerials();
    int given = 0;
    for (size_t i = 0; i < written.size(); ++i) {
        if (SerialNumber(written[i]) <= SerialNumber(kImageSerial))
            continue;
        ++given;
        QVERIFY2(SerialNumber(written[i]) <= SerialNumber(kept),
                 qPrintable(QStringLiteral("%1 holds %2, config.xml keeps %3").arg(kDevices[int(i)], written[i], kept)));
    }
    QVERIFY(given > 0);

    // The next start goes on from the counter kept: every device gets a serial
    // above it, none twice.
    QProcess* next = Start();
    QVERIFY2(next, "the program did not come up again");
    QVERIFY2(RunAllUntilAFlashChanges(*next, written), "the next Run All wrote no flash");
    std::vector<QString> again;
    QVERIFY2(QTest::qWaitFor([&] {
                 again = FlashSerials();
                 for (size_t i = 0; i < again.size(); ++i)
                     if (SerialNumber(again[i]) <= SerialNumber(kept))
                         return false;
                 return true;
             }, kWaitMs),
             "a device kept a serial at or below the counter kept");
    QCOMPARE(std::set<QString>(again.begin(), again.end()).size(), again.size());
    next->terminate();
    QVERIFY2(EndsNormally(*next), "the next program did not end normally");
    for (const QString& serial : again)
        QVERIFY2(SerialNumber(serial) <= SerialNumber(KeptCounter()), qPrintable(serial));
}

QTEST_GUILESS_MAIN(ProgramEndSerialsTest)
#include "program_end_serials_test.moc"
