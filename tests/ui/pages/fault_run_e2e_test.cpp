// The fault run through the real main window: for each chip family a farm file
// (tests/ui/pages/farms) with one device for each fault the farm format offers
// beside devices without one, the family's sample image loaded through Browse,
// every step on, Run All, then Safely Remove. Every row is checked column by
// column: a faulted port fails alone with its text in the column of the step
// that failed, a port the program cannot identify is passed over, every other
// port passes with a serial of its own. Then what the devices hold, with real
// tools (sfdisk, fsck.fat, mtools, xmllint), and that no mount or loop device
// outlives the run.
//
// The farm's clock is the program's clock, a hundred times faster than real
// time: the time-outs of the faulted commands pass on it, as do the program's
// retry limits.

#include "tests/support/produced_disk_checks.h"
#include "tests/ui/pages/main_window_on_farm.h"

#include "engine/device/vendor_command.h"
#include "engine/run/port_manager.h"
#include "image/image_file.h"
#include "platform/byte_order.h"
#include "platform/sim/sim_config.h"

#include <QComboBox>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QtTest>

#include <map>
#include <set>
#include <vector>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace zelpro::testing_support;

namespace {

constexpr int kRunLimitMs = 300000;
const QString kFarmFolder = QStringLiteral(ZELPRO_SOURCE_DIR "/tests/ui/pages/farms");
const QString kVolumeLabel = QStringLiteral("FAULTRUN");
const QString kStartSerial = QStringLiteral("0000900");
constexpr int kTestSizeItem = 5; // "10 M"
constexpr uint64_t kTestFileBytes = 10ull << 20;

const QString kFinished = QStringLiteral("Finished");
const QString kNotRun = QStringLiteral("--");
const QString kReady = QStringLiteral("Ready");
const QString kIsoDone = QStringLiteral("100.00%"); // the ISO write ends on its last progress text
// A card controller's capacity is its cards': it chooses the formatter, and the
// format command refuses FAT32 on the 64 GiB volume of a disk with a fake capacity.
const QString kTooBigForFat32 = QStringLiteral("The volume is too big for FAT32.");
const QString kCardFakeFormat = QStringLiteral(
    "the partition spans the 64 GiB the disk reports, while the cards hold 64 MiB: below 32 GiB the format "
    "command formats, and it refuses FAT32 on a volume above 32 GiB");

// The steps of a run in the order the worker takes them, with the text each
// leaves when it succeeds.
struct Step {
    int column;
    QString done;
};

// What one device's row shows after a run.
struct Outcome {
    QString device;
    enum Kind {
        Passes,     // every step that ran finished
        FailsAt,    // the step in `column` shows `text`, the later ones "--"
        PassedOver, // not identified: "Ready" and nothing in the step columns
    } kind = Passes;
    int column = -1;
    QString text;
    QString why;                   // what makes the device do so
    std::map<int, QString> done{}; // a step's text where it differs from the run's
    bool firmwareWrittenAnyway = false; // the step failed, yet wrote the firmware and showed it
};

QString Cell(const CListCtrlCl& list, int row, int column)
{
    return list.GetItemText(row, column);
}

// The first data cluster after the root directory's: where the test file of a
// freshly formatted FAT32 volume with only a label in its root starts. Nothing
// when the boot sector cannot be read.
std::optional<uint64_t> FirstFileByte(const QString& diskImage)
{
    QFile file(diskImage);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(qint64(kProducedPartitionStart)))
        return std::nullopt;
    const QByteArray sector = file.read(512);
    if (sector.size() != 512)
        return std::nullopt;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(sector.constData()), 512);
    const uint64_t bytesPerSector = ReadLe16(bytes, 11);
    const uint64_t sectorsPerCluster = bytes[13];
    const uint64_t reserved = ReadLe16(bytes, 14);
    const uint64_t fats = bytes[16];
    const uint64_t fatSectors = ReadLe32(bytes, 36);
    const uint64_t rootCluster = ReadLe32(bytes, 44);
    if (bytesPerSector == 0 || sectorsPerCluster == 0 || rootCluster != 2)
        return std::nullopt;
    return kProducedPartitionStart + (reserved + fats * fatSectors + sectorsPerCluster) * bytesPerSector;
}

} // namespace

class FaultRunE2eTest : public QObject, MainWindowOnFarm {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> runDir_;
    QString chosenFile_;
    SimFarmSpec farm_;
    std::map<QString, int> rows_; // device name -> list row
    QStringList problems_;        // what differs from the expected rows, reported at the end
    std::map<QString, QStringList> scanned_; // device name -> its row after the first scan

    QString Text(const QString& device, int column) { return Cell(List(), rows_.at(device), column); }
    bool WaitForRunEnd()
    {
        return QTest::qWaitFor(
            [&] { return !Page().Manager().running && Item<QWidget>(TestDialog::kRunAllButton)->isEnabled(); },
            kRunLimitMs);
    }
    const SimDeviceSpec& Spec(const QString& name) const
    {
        return *std::find_if(farm_.devices.begin(), farm_.devices.end(),
                             [&](const SimDeviceSpec& d) { return d.name == name; });
    }

    void LoadFarm(const QString& farmFile)
    {
        QString error;
        const std::optional<SimFarmSpec> farm = LoadSimFarmFile(QDir(kFarmFolder).filePath(farmFile), &error);
        QVERIFY2(farm, qPrintable(error));
        farm_ = *farm;
    }

    // The main window on the farm in the test's run folder; the first scan over.
    void OpenWindow(ChipFamilyTag family, const std::function<void(ZelproSettings&)>& adjust)
    {
        DialogHooks hooks;
        hooks.chooseOpenFile = [this](QWidget*, const QString&) { return chosenFile_; };
        QVERIFY(MakeMainWindow(family, farm_, std::move(hooks), runDir_->path(), adjust));
        QVERIFY(ShowMainWindow());
        int usbDevices = 0;
        for (const SimDeviceSpec& device : farm_.devices)
            usbDevices += device.kind != SimDeviceKind::NonUsbDisk ? 1 : 0;
        QVERIFY2(WaitForDeviceRows(usbDevices), "the first scan lists every USB device and no other disk");
        QVERIFY2(WaitForScansToEnd(), "the scans ended");
        MapRows();
    }

    // The row of each USB device, by its place on the hubs, and what the scan showed there.
    void MapRows()
    {
        rows_.clear();
        scanned_.clear();
        QString error;
        const std::optional<std::vector<SimHostStateEntry>> state = ReadSimHostState(runDir_->path(), &error);
        QVERIFY2(state, qPrintable(error));
        {
            PortLock lock;
            for (const SimHostStateEntry& entry : *state) {
                for (const auto& [key, port] : Page().Manager().Ports(lock))
                    if (!entry.location.isEmpty() && port->locationText == entry.location)
                        rows_[entry.name] = port->row;
            }
        }
        for (const auto& [name, row] : rows_) {
            QStringList cells;
            for (int column = 0; column < kListColumnCount; ++column)
                cells << Cell(List(), row, column);
            scanned_[name] = cells;
        }
    }

    QString RowText(const QString& device)
    {
        QStringList cells;
        for (int column = 0; column < kListColumnCount; ++column)
            cells << Text(device, column);
        return device + QStringLiteral(": ") + cells.join(QStringLiteral(" | "));
    }

    void LoadImage(const char* sample)
    {
        chosenFile_ = QDir(kDataFolder).filePath(QStringLiteral("images/") + QLatin1String(sample));
        ClickItem(TestDialog::kImageBrowseButton);
        QCOMPARE(messages_, QStringList());
        QCOMPARE(Item<QLineEdit>(TestDialog::kImagePathEdit)->text(), chosenFile_);
        QVERIFY(Page().RunImageState().image());
    }

    // The options every run shares, as the operator sets them.
    void SetCommonOptions()
    {
        Item<QComboBox>(TestDialog::kFileSystemCombo)->setCurrentIndex(0); // FAT32
        TypeInto(TestDialog::kVolumeLabelEdit, kVolumeLabel);
        SetChecked(TestDialog::kAutoIncreaseCheck, true);
        auto* threads = Item<QComboBox>(TestDialog::kThreadCombo);
        threads->setCurrentIndex(threads->count() - 1);
    }

    void RunAll()
    {
        messages_.clear();
        QVERIFY2(WaitForScansToEnd(), "the scans ended");
        ClickItem(TestDialog::kRunAllButton);
        QVERIFY2(!Item<QWidget>(TestDialog::kRunAllButton)->isEnabled(), "the run holds the run controls");
        QVERIFY2(WaitForRunEnd(), "the run ended");
        QCOMPARE(messages_, QStringList());
    }

    // Every row as `outcomes` and `steps` say; returns the serials of the passed rows.
    std::map<QString, QString> CheckRows(const std::vector<Outcome>& outcomes, const std::vector<Step>& steps,
                                         const QString& firmwareText, bool serialsChange);

    // Safely Remove: every device off the bus and out of the list, no letter,
    // mount or loop device left, config.xml well-formed.
    void SafelyRemoveAll();
    void CheckNothingMounted();
    void CheckConfigWellFormed();
    // Fails with every collected difference, each shown whole.
    void ReportProblems()
    {
        for (const QString& problem : problems_)
            qWarning("%s", qPrintable(problem));
        QVERIFY2(problems_.isEmpty(), qPrintable(QStringLiteral("%1 differences, shown above").arg(problems_.size())));
    }
    // A passed disk: one partition (of type fakeType on a device with a fake
    // capacity, see CheckFakePartition), a clean FAT32 with the run's label.
    void CheckPassedDisk(const QString& device, const QString& fakeType);
    // The serial the row shows is in what the chip boots from, as its USB serial string.
    void CheckSerialStored(const QString& device, const QString& serial, const QString& stateFile);
    // Both copies of the image in each card area of a card controller are the same
    // bytes: no other port's write went into them.
    void CheckAreaCopiesAgree(const QString& device, qsizetype imageBytes);
    // The faulted byte lies inside the test file of the run's write-and-compare test.
    void CheckFlipInsideTestFile(const QString& device);
    // A device with a fake capacity is partitioned for the size its disk reports;
    // `type` as the format step leaves it (the program's own FAT32 formatter, for
    // a capacity above 32 GiB, marks the partition FAT32 LBA). A difference goes
    // into problems_.
    void CheckFakePartition(const QString& device, const QString& type);
    // What a reader of the device's reported size sees: what its disk holds,
    // extended (sparse) to that size. The reads of the checks stay in the part held.
    QString ReportedDiskView(const QString& device);

private slots:
    void initTestCase();
    void init()
    {
        runDir_ = std::make_unique<QTemporaryDir>();
        problems_.clear();
    }
    void cleanup()
    {
        CloseMainWindow();
        runDir_.reset();
    }
    void bridgeFamilyFaultRun();
    void cardFamilyFaultRun();
};

void FaultRunE2eTest::initTestCase()
{
    QVERIFY(InstallProgramModule());
    for (const char* tool : {"fusefat", "losetup", "sfdisk", "fsck.fat", "mlabel", "mdir", "xmllint", "findmnt"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("needs %1").arg(QLatin1String(tool))));
    if (geteuid() != 0)
        QSKIP("mounting the simulated volumes needs root");
}

std::map<QString, QString> FaultRunE2eTest::CheckRows(const std::vector<Outcome>& outcomes,
                                                      const std::vector<Step>& steps, const QString& firmwareText,
                                                      bool serialsChange)
{
    // Every difference of every row is collected, so that one run shows them all.
    QStringList& problems = problems_;
    std::map<QString, QString> passedSerials;
    int passed = 0;
    for (const Outcome& outcome : outcomes) {
        const QString& device = outcome.device;
        if (!rows_.contains(device)) {
            problems << device + QStringLiteral(" is not listed");
            continue;
        }
        const QStringList& before = scanned_.at(device);
        QStringList wrong;
        auto expect = [&](int column, const QString& expected) {
            if (Text(device, column) != expected)
                wrong << QStringLiteral("column %1 shows \"%2\", expected \"%3\"")
                             .arg(column)
                             .arg(Text(device, column), expected);
        };
        expect(kColumnPort, QString::number(rows_.at(device) + 1));
        if (outcome.kind == Outcome::PassedOver) {
            expect(kColumnStatus, kReady);
            expect(kColumnMode, kNotRun);
            for (int column = kColumnVid; column <= kColumnUsb; ++column)
                expect(column, before[column]);
            for (int column = kColumnRecovery; column < kListColumnCount; ++column)
                expect(column, QString());
        } else {
            // The step columns, in the worker's order.
            bool failed = false;
            bool firmwareWritten = false;
            for (const Step& step : steps) {
                QString expected = outcome.done.contains(step.column) ? outcome.done.at(step.column) : step.done;
                if (failed)
                    expected = kNotRun;
                else if (outcome.kind == Outcome::FailsAt && step.column == outcome.column)
                    expected = outcome.text, failed = true;
                firmwareWritten |= !failed && expected == kFinished
                                   && (step.column == kColumnUpdateFirmware || step.column == kColumnRecovery);
                expect(step.column, expected);
            }
            firmwareWritten |= outcome.firmwareWrittenAnyway;
            expect(kColumnStatus, outcome.kind == Outcome::Passes ? kPassText : kFailText);
            // Who the device is: as the scan found it, or as the written firmware says.
            expect(kColumnVid, QStringLiteral("6E4B"));
            expect(kColumnPid, QStringLiteral("6C2F"));
            expect(kColumnCapacity, before[kColumnCapacity]);
            expect(kColumnUsb, before[kColumnUsb]);
            if (serialsChange && firmwareWritten) {
                expect(kColumnFirmware, firmwareText);
                if (Text(device, kColumnSerial).isEmpty() || Text(device, kColumnSerial) == before[kColumnSerial])
                    wrong << QStringLiteral("no new serial");
                if (Text(device, kColumnMode) != QStringLiteral("Flash") && Text(device, kColumnMode) != QStringLiteral("Card"))
                    wrong << QStringLiteral("mode ") + Text(device, kColumnMode);
            } else {
                for (int column : {int(kColumnSerial), int(kColumnFirmware), int(kColumnMode)})
                    expect(column, before[column]);
            }
        }
        if (!wrong.isEmpty())
            problems << RowText(device) + QStringLiteral("\n    ") + wrong.join(QStringLiteral("; "))
                            + QStringLiteral("\n    expected because ") + outcome.why;
        else if (outcome.kind == Outcome::Passes) {
            ++passed;
            passedSerials[device] = Text(device, kColumnSerial);
        }
    }
    // Every listed device has its outcome.
    for (const auto& [device, row] : rows_)
        if (std::none_of(outcomes.begin(), outcomes.end(), [&](const Outcome& o) { return o.device == device; }))
            problems << QStringLiteral("no outcome for ") + device;
    if (serialsChange) {
        std::set<QString> unique;
        for (const auto& [device, serial] : passedSerials)
            unique.insert(serial);
        if (unique.size() != passedSerials.size())
            problems << QStringLiteral("two passed devices share a serial");
    }
    {
        const QString passTotal = QStringLiteral("%1 / %2").arg(passed).arg(rows_.size());
        if (Item<QLineEdit>(TestDialog::kPassTotalEdit)->text() != passTotal)
            problems << QStringLiteral("pass/total %1, expected %2")
                            .arg(Item<QLineEdit>(TestDialog::kPassTotalEdit)->text(), passTotal);
    }
    return passedSerials;
}

void FaultRunE2eTest::SafelyRemoveAll()
{
    ClickItem(TestDialog::kSafelyRemoveButton);
    QVERIFY2(WaitForRunEnd(), "the eject run ended");
    if (!WaitForDeviceRows(0)) {
        QStringList left;
        for (int row : DeviceRows(List())) {
            QStringList cells;
            for (int column = 0; column < kListColumnCount; ++column)
                cells << Cell(List(), row, column);
            left << cells.join(QStringLiteral(" | "));
        }
        QFAIL(qPrintable(QStringLiteral("the list still shows\n") + left.join(u'\n')));
    }
    for (const SimDeviceSpec& device : farm_.devices)
        if (device.kind != SimDeviceKind::NonUsbDisk)
            QVERIFY2(!sim_->Host().IsOnBus(device.name), qPrintable(device.name + QStringLiteral(" is still on the bus")));
    CheckNothingMounted();
}

void FaultRunE2eTest::CheckNothingMounted()
{
    // While the host lives, its own file system serves the disks; nothing else.
    const QString served = sim_ ? QDir(runDir_->path()).filePath(QStringLiteral(".disks")) : QString();
    const ToolRun mounts = RunCheckTool({"findmnt", "-rn", "-o", "TARGET"});
    QVERIFY2(mounts.Succeeded(), mounts.output.c_str());
    for (const QString& target : QString::fromStdString(mounts.output).split(u'\n', Qt::SkipEmptyParts))
        QVERIFY2(!target.startsWith(runDir_->path()) || target == served, qPrintable(target + QStringLiteral(" is mounted")));
    const ToolRun loops = RunCheckTool({"losetup", "-a"});
    QVERIFY2(loops.Succeeded(), loops.output.c_str());
    QVERIFY2(!QString::fromStdString(loops.output).contains(runDir_->path()), loops.output.c_str());
}

void FaultRunE2eTest::CheckConfigWellFormed()
{
    const ToolRun lint = RunCheckTool({"xmllint", "--noout", Utf8Path(ConfigFilePath(ConfigFolder()))});
    QVERIFY2(lint.Succeeded(), lint.output.c_str());
}

void FaultRunE2eTest::CheckFakePartition(const QString& device, const QString& type)
{
    const ToolRun dump = RunCheckTool({"sfdisk", "-d", Utf8Path(ReportedDiskView(device))});
    const QStringList partitions = QString::fromStdString(dump.output)
                                       .split(u'\n')
                                       .filter(QRegularExpression(QStringLiteral("^\\S+ : start=")));
    const uint64_t sectors = Spec(device).faults.fakeCapacityBytes / 512 - kProducedPartitionStart / 512;
    const QString wanted = QStringLiteral("start=63, size=%1, type=%2, bootable").arg(sectors).arg(type);
    if (partitions.size() != 1 || partitions.front().section(u':', 1).simplified().remove(u' ') != wanted.simplified().remove(u' '))
        problems_ << QStringLiteral("%1: the partition table is\n%2\n    expected one partition: %3")
                         .arg(device, QString::fromStdString(dump.output), wanted);
}

QString FaultRunE2eTest::ReportedDiskView(const QString& device)
{
    const QString view = dir_->filePath(device + QStringLiteral("-reported.img"));
    QFile::remove(view);
    if (!QFile::copy(sim_->Host().StoredDiskImagePath(device), view) || !QFile::resize(view, qint64(Spec(device).faults.fakeCapacityBytes)))
        return {};
    return view;
}

void FaultRunE2eTest::CheckPassedDisk(const QString& device, const QString& fakeType)
{
    const bool fake = Spec(device).faults.fakeCapacityBytes != 0;
    const QString disk = fake ? ReportedDiskView(device) : sim_->Host().StoredDiskImagePath(device);
    QVERIFY(!disk.isEmpty());
    if (fake) {
        CheckFakePartition(device, fakeType);
    } else {
        const DiskCheck layout = CheckOnePartition(disk, 0x0C); // FAT32
        QVERIFY2(layout.ok, qPrintable(device + QStringLiteral(": ") + QString::fromStdString(layout.detail)));
    }
    DiskCheck fsck;
    if (fake) {
        // fsck.fat takes no offset: the partition cut from the held part, extended to the reported size.
        const QString scratch = dir_->filePath(QStringLiteral("scratch.img"));
        const ToolRun cut = RunCheckTool({"dd", "if=" + Utf8Path(sim_->Host().StoredDiskImagePath(device)),
                                          "of=" + Utf8Path(scratch), "bs=512",
                                          "skip=" + std::to_string(kProducedPartitionStart / 512), "status=none"});
        QVERIFY2(cut.Succeeded(), cut.output.c_str());
        QVERIFY(QFile::resize(scratch, qint64(Spec(device).faults.fakeCapacityBytes - kProducedPartitionStart)));
        const ToolRun check = RunCheckTool({"fsck.fat", "-n", Utf8Path(scratch)});
        QFile::remove(scratch);
        fsck = {check.Succeeded(), check.output};
    } else {
        fsck = CheckCleanFat(disk, dir_->filePath(QStringLiteral("scratch.img")));
    }
    QVERIFY2(fsck.ok, qPrintable(device + QStringLiteral(": ") + QString::fromStdString(fsck.detail)));
    const ToolRun label = RunCheckTool({"mlabel", "-s", "-i", MtoolsImage(disk), "::"});
    QVERIFY2(QString::fromStdString(label.output).contains(kVolumeLabel),
             qPrintable(device + QStringLiteral(": ") + QString::fromStdString(label.output)));
}

void FaultRunE2eTest::CheckSerialStored(const QString& device, const QString& serial, const QString& stateFile)
{
    QFile file(QDir(sim_->Host().DeviceFolder(device)).filePath(stateFile));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    const QByteArray stored = file.read(256 * 1024);
    const QByteArray utf16(reinterpret_cast<const char*>(serial.utf16()), serial.size() * 2);
    QVERIFY2(stored.contains(utf16), qPrintable(device + QStringLiteral(" does not hold ") + serial));
}

void FaultRunE2eTest::CheckAreaCopiesAgree(const QString& device, qsizetype imageBytes)
{
    constexpr qsizetype kSecondCopy = 128 * 512;
    const SimDeviceSpec& spec = Spec(device);
    for (int slot = 0; slot < 2; ++slot) {
        if (spec.cardSlots[size_t(slot)].type == 0)
            continue;
        QFile file(QDir(sim_->Host().DeviceFolder(device)).filePath(QStringLiteral("area%1.bin").arg(slot)));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        const QByteArray area = file.readAll();
        QVERIFY2(area.size() >= kSecondCopy + imageBytes, qPrintable(file.fileName()));
        QVERIFY2(area.left(imageBytes) == area.mid(kSecondCopy, imageBytes),
                 qPrintable(QStringLiteral("%1: the two copies in card area %2 differ").arg(device).arg(slot)));
    }
}

void FaultRunE2eTest::CheckFlipInsideTestFile(const QString& device)
{
    const std::optional<uint64_t> first = FirstFileByte(sim_->Host().StoredDiskImagePath(device));
    QVERIFY2(first, "the formatted volume's boot sector");
    const uint64_t flip = Spec(device).faults.flipBitAtByte;
    QVERIFY2(flip >= *first && flip < *first + kTestFileBytes,
             qPrintable(QStringLiteral("the test file spans %1 to %2, the faulted byte is at %3")
                            .arg(*first)
                            .arg(*first + kTestFileBytes)
                            .arg(flip)));
}

void FaultRunE2eTest::bridgeFamilyFaultRun()
{
    LoadFarm(QStringLiteral("bridge_faults.conf"));
    // A KV2206 chip is known by the firmware in its flash: it ships with the family's own.
    {
        QString error;
        const std::optional<std::vector<uint8_t>> shipped =
            ReadImageFile(QDir(kDataFolder).filePath(QStringLiteral("images/kv2206-sample.img")), &error);
        QVERIFY2(shipped, qPrintable(error));
        for (const SimDeviceSpec& device : farm_.devices) {
            if (device.model != SimChipModel::KV2206)
                continue;
            QVERIFY(QDir(runDir_->path()).mkpath(device.name));
            QFile flash(QDir(runDir_->filePath(device.name)).filePath(QStringLiteral("flash.bin")));
            QVERIFY(flash.open(QIODevice::WriteOnly));
            QByteArray bytes(qsizetype(device.flash.sizeBytes), char(0xFF));
            bytes.replace(0, qsizetype(shipped->size()),
                          QByteArray(reinterpret_cast<const char*>(shipped->data()), qsizetype(shipped->size())));
            QVERIFY(flash.write(bytes) == bytes.size());
        }
    }
    // The time-outs outlast the program's retries of a page program: each passes
    // its request's time-out on the clock the program reads too.
    QVERIFY(Spec(QStringLiteral("timeoutwrite")).faults.timeoutCommands * std::chrono::seconds(kDefaultTimeoutSeconds)
            > 2 * kSpiRetryLimit);
    QVERIFY(Spec(QStringLiteral("slowwrite")).faults.timeoutCommands * std::chrono::seconds(kDefaultTimeoutSeconds)
            < kSpiRetryLimit);

    // The chips restart into the new firmware, so that the list shows what it says.
    OpenWindow(kChipFamily2208, [](ZelproSettings& settings) { settings.IsReconnecting = 1; });
    if (QTest::currentTestFailed())
        return;
    // The scan met the faults meant for it and none of those meant for the run:
    // the devices with held-back faults are identified and on the bus.
    for (const QString& device : {QStringLiteral("failwrite"), QStringLiteral("timeoutwrite"),
                                  QStringLiteral("slowwrite"), QStringLiteral("leaves")}) {
        QVERIFY2(Text(device, kColumnMode) == QStringLiteral("Flash"), qPrintable(RowText(device)));
        QVERIFY(sim_->Host().IsOnBus(device));
    }
    QVERIFY2(Text(QStringLiteral("fake"), kColumnCapacity) == QStringLiteral("64.00 G"),
             qPrintable(RowText(QStringLiteral("fake"))));

    LoadImage("kv2208-sample.img");
    QVERIFY2(Page().RunImageState().image()->isoFlag, "the KV2208 sample declares a CD-ROM unit");
    const QString iso = WriteSampleIso();
    QVERIFY(!iso.isEmpty());
    SetChecked(TestDialog::kUpdateFirmwareCheck, true);
    SetChecked(TestDialog::kPartitionFormatCheck, true);
    SetChecked(TestDialog::kRwTestCheck, true);
    Item<QComboBox>(TestDialog::kTestSizeCombo)->setCurrentIndex(kTestSizeItem);
    QCOMPARE(Item<QComboBox>(TestDialog::kTestSizeCombo)->currentText(), QStringLiteral("10 M"));
    TypeInto(TestDialog::kSourcePathEdit, iso);
    SetCommonOptions();
    TypeInto(TestDialog::kSerialEdit, kStartSerial);
    RunAll();
    if (QTest::currentTestFailed())
        return;

    const std::vector<Step> steps{{kColumnRecovery, kNotRun},     {kColumnUpdateFirmware, kFinished},
                                  {kColumnIso, kIsoDone},         {kColumnPartition, kFinished},
                                  {kColumnFormat, kFinished},     {kColumnRwTest, kFinished},
                                  {kColumnCopyFiles, kNotRun},    {kColumnCopyResult, kNotRun}};
    const std::vector<Outcome> outcomes{
        {"good2208", Outcome::Passes, -1, {}, "no fault"},
        {"good2206", Outcome::Passes, -1, {},
         "no fault; the ISO step does not apply to a chip of another family than the image's",
         {{kColumnIso, kNotRun}}},
        {"failscan", Outcome::Passes, -1, {}, "identify is sent again after a general failure"},
        {"shortscan", Outcome::Passes, -1, {}, "identify is sent again after a short reply"},
        {"timeoutscan", Outcome::PassedOver, -1, {},
         "identify is not sent again after a time-out: the device is not identified, and a port that is not "
         "identified is passed over"},
        {"failwrite", Outcome::Passes, -1, {}, "a page program that fails is sent again"},
        {"slowwrite", Outcome::Passes, -1, {}, "a page program that times out is sent again, within the limit"},
        {"timeoutwrite", Outcome::FailsAt, kColumnUpdateFirmware, QStringLiteral("Write Error"),
         "page programs that keep timing out for longer than the retry limit"},
        {"leaves", Outcome::FailsAt, kColumnUpdateFirmware, QStringLiteral("Write Error"),
         "the device left the bus during the flash write"},
        {"flipbit", Outcome::FailsAt, kColumnRwTest, QStringLiteral("Compare Error"),
         "a bit of the test file reads back wrong"},
        {"fake", Outcome::Passes, -1, {},
         "the 10 M test file lies in the 64 MiB the device holds: nothing the run writes is lost"},
        {"fakesmall", Outcome::FailsAt, kColumnRwTest, QStringLiteral("Create File Error"),
         "the test file runs past the 20 MiB the device holds and wraps onto its start, over the file "
         "system's own sectors: the written file cannot be opened again"},
        {"protected", Outcome::FailsAt, kColumnUpdateFirmware, QStringLiteral("CRC Error"),
         "the protected flash ignores the erase and the writes; its flash is not one whose protection the "
         "program clears"},
        {"bootloader", Outcome::FailsAt, kColumnPartition, QStringLiteral("No Disk"),
         "the boot loader takes the firmware and restarts into it, but there is no medium to partition"},
        {"nomedium", Outcome::FailsAt, kColumnPartition, QStringLiteral("No Disk"), "no medium to partition"},
        {"vetoes", Outcome::Passes, -1, {}, "the refused ejects come only with Safely Remove"},
        {"foreign", Outcome::PassedOver, -1, {}, "another maker's disk refuses the vendor commands"},
    };
    const std::map<QString, QString> passed = CheckRows(outcomes, steps, QStringLiteral("2.3.0.0"), true);
    CheckFlipInsideTestFile(QStringLiteral("flipbit"));
    CheckConfigWellFormed();

    // Safely Remove; the device that refuses two ejects goes with the third try.
    SafelyRemoveAll();
    // The fake device's partition spans the 64 GiB its disk reports, formatted by
    // the program's own FAT32 formatter.
    for (const auto& [device, serial] : passed) {
        CheckPassedDisk(device, QStringLiteral("c"));
        CheckSerialStored(device, serial, QStringLiteral("flash.bin"));
    }
    const std::optional<CdromWindow> window = ReadCdromWindow(sim_->Host().CdromImagePath(QStringLiteral("good2208")));
    QVERIFY(window);
    const DiskCheck isoCheck = CheckIsoInWindow(iso, *window);
    QVERIFY2(isoCheck.ok, isoCheck.detail.c_str());
    CloseMainWindow();
    CheckNothingMounted();
    ReportProblems();
}

void FaultRunE2eTest::cardFamilyFaultRun()
{
    LoadFarm(QStringLiteral("card_faults.conf"));
    OpenWindow(kChipFamilyQrt1, {});
    if (QTest::currentTestFailed())
        return;
    for (const QString& device : {QStringLiteral("failwrite"), QStringLiteral("timeoutwrite"), QStringLiteral("leaves")}) {
        QVERIFY2(Text(device, kColumnMode) == QStringLiteral("Card"), qPrintable(RowText(device)));
        QVERIFY(sim_->Host().IsOnBus(device));
    }
    LoadImage("kv2301-sample.img");
    QVERIFY2(!Page().RunImageState().image()->isoFlag, "the KV2301 sample has no CD-ROM unit");

    // First the firmware, the file system and the write-and-compare test.
    SetChecked(TestDialog::kRecoveryCheck, false);
    SetChecked(TestDialog::kUpdateFirmwareCheck, true);
    SetChecked(TestDialog::kPartitionFormatCheck, true);
    SetChecked(TestDialog::kRwTestCheck, true);
    Item<QComboBox>(TestDialog::kTestSizeCombo)->setCurrentIndex(kTestSizeItem);
    SetCommonOptions();
    TypeInto(TestDialog::kSerialEdit, kStartSerial);
    RunAll();
    if (QTest::currentTestFailed())
        return;
    const std::vector<Step> writeSteps{{kColumnRecovery, kNotRun},  {kColumnUpdateFirmware, kFinished},
                                       {kColumnIso, kNotRun},       {kColumnPartition, kFinished},
                                       {kColumnFormat, kFinished},  {kColumnRwTest, kFinished},
                                       {kColumnCopyFiles, kNotRun}, {kColumnCopyResult, kNotRun}};
    const QString areaCopyBroken = QStringLiteral(
        "the first copy of the image in the card's area is cut short; the write goes on with the second copy, "
        "but the check reads the first");
    const std::vector<Outcome> writeOutcomes{
        {"good2301", Outcome::Passes, -1, {}, "no fault"},
        {"twocards", Outcome::Passes, -1, {}, "no fault"},
        {"failscan", Outcome::Passes, -1, {}, "identify is sent again after a general failure"},
        {"shortscan", Outcome::Passes, -1, {}, "identify is sent again after a short reply"},
        {"timeoutscan", Outcome::PassedOver, -1, {}, "a time-out of identify leaves the device unidentified"},
        {"failwrite", Outcome::FailsAt, kColumnUpdateFirmware, QStringLiteral("CRC Error"), areaCopyBroken},
        {"timeoutwrite", Outcome::FailsAt, kColumnUpdateFirmware, QStringLiteral("CRC Error"), areaCopyBroken},
        {"leaves", Outcome::FailsAt, kColumnUpdateFirmware, QStringLiteral("Write Error"),
         "the device left the bus during the area write"},
        {"flipbit", Outcome::FailsAt, kColumnRwTest, QStringLiteral("Compare Error"),
         "a bit of the test file reads back wrong"},
        {"fake", Outcome::FailsAt, kColumnFormat, kTooBigForFat32, kCardFakeFormat},
        {"nocard", Outcome::FailsAt, kColumnUpdateFirmware, QStringLiteral("No Card"), "no card in any slot"},
        {"vetoes", Outcome::Passes, -1, {}, "the refused ejects come only with Safely Remove"},
        {"foreign", Outcome::PassedOver, -1, {}, "another maker's disk refuses the vendor commands"},
    };
    const std::map<QString, QString> written = CheckRows(writeOutcomes, writeSteps, QStringLiteral("1.2.0.0"), true);
    const qsizetype imageBytes = qsizetype(Page().RunImageState().image()->bytes.size());
    for (const auto& [device, serial] : written) {
        CheckAreaCopiesAgree(device, imageBytes);
        CheckSerialStored(device, serial, QStringLiteral("area0.bin"));
    }

    CheckFlipInsideTestFile(QStringLiteral("flipbit"));
    // The list's capacity is the cards'; the partition follows the disk, the
    // format the cards' capacity (below 32 GiB: the format command).
    CheckFakePartition(QStringLiteral("fake"), QStringLiteral("7"));
    if (QTest::currentTestFailed())
        return;

    // Then the recovery alone: it wipes and checks every block of the cards and
    // writes the firmware again.
    SetChecked(TestDialog::kRecoveryCheck, true);
    for (int id : {int(TestDialog::kUpdateFirmwareCheck), int(TestDialog::kPartitionFormatCheck),
                   int(TestDialog::kRwTestCheck)}) {
        QVERIFY(!Item<QAbstractButton>(id)->isChecked());
        QVERIFY(!Item<QWidget>(id)->isEnabled());
    }
    MapRows(); // what the first run left is the row's start now
    RunAll();
    if (QTest::currentTestFailed())
        return;
    const std::vector<Step> recoverySteps{{kColumnRecovery, kFinished},  {kColumnUpdateFirmware, kNotRun},
                                          {kColumnIso, kNotRun},         {kColumnPartition, kNotRun},
                                          {kColumnFormat, kNotRun},      {kColumnRwTest, kNotRun},
                                          {kColumnCopyFiles, kNotRun},   {kColumnCopyResult, kNotRun}};
    const std::vector<Outcome> recoveryOutcomes{
        {"good2301", Outcome::Passes, -1, {}, "no fault"},
        {"twocards", Outcome::Passes, -1, {}, "no fault"},
        {"failscan", Outcome::Passes, -1, {}, "its faults were used up by the first scan"},
        {"shortscan", Outcome::Passes, -1, {}, "its faults were used up by the first scan"},
        {"timeoutscan", Outcome::PassedOver, -1, {}, "still not identified"},
        {"failwrite", Outcome::Passes, -1, {}, "its faults were used up by the first run"},
        {"timeoutwrite", Outcome::Passes, -1, {}, "its faults were used up by the first run"},
        {"leaves", Outcome::FailsAt, kColumnRecovery, QStringLiteral("No Disk"), "the device has left the bus"},
        {"flipbit", Outcome::FailsAt, kColumnRecovery, QStringLiteral("Recovery Error"),
         "a block reads back neither zero nor, written again with 0xFF, as 0xFF; the firmware is written all "
         "the same",
         {},
         true},
        {"fake", Outcome::Passes, -1, {}, "the recovery covers the cards' own capacity"},
        {"nocard", Outcome::FailsAt, kColumnRecovery, QStringLiteral("Update FW Error"),
         "nothing to wipe, but no card to take the firmware: a failed firmware write fails the port"},
        {"vetoes", Outcome::Passes, -1, {}, "the refused ejects come only with Safely Remove"},
        {"foreign", Outcome::PassedOver, -1, {}, "another maker's disk refuses the vendor commands"},
    };
    const std::map<QString, QString> recovered =
        CheckRows(recoveryOutcomes, recoverySteps, QStringLiteral("1.2.0.0"), true);
    CheckConfigWellFormed();
    if (QTest::currentTestFailed())
        return;
    SafelyRemoveAll();
    for (const auto& [device, serial] : recovered) {
        CheckAreaCopiesAgree(device, imageBytes);
        CheckSerialStored(device, serial, QStringLiteral("area0.bin"));
    }
    if (QTest::currentTestFailed())
        return;

    // Then the copy, with the program started on settings that turn the R/W Test
    // into the file copy, on the same devices plugged in again.
    CloseMainWindow();
    OpenWindow(kChipFamilyQrt1, [](ZelproSettings& settings) { settings.CopyFiles = 1; });
    if (QTest::currentTestFailed())
        return;
    const QString source = dir_->filePath(QStringLiteral("source"));
    QVERIFY(QDir().mkpath(source + QStringLiteral("/docs")));
    for (const auto& [name, size] : {std::pair{QStringLiteral("readme.txt"), 1000}, {QStringLiteral("docs/manual.bin"), 300000}}) {
        QFile file(QDir(source).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(QByteArray(size, 'z')) == size);
    }
    SetChecked(TestDialog::kRecoveryCheck, false);
    SetChecked(TestDialog::kUpdateFirmwareCheck, false);
    SetChecked(TestDialog::kPartitionFormatCheck, true);
    SetChecked(TestDialog::kRwTestCheck, true);
    TypeInto(TestDialog::kSourcePathEdit, source);
    SetCommonOptions();
    RunAll();
    if (QTest::currentTestFailed())
        return;
    const std::vector<Step> copySteps{{kColumnRecovery, kNotRun},   {kColumnUpdateFirmware, kNotRun},
                                      {kColumnIso, kNotRun},        {kColumnPartition, kFinished},
                                      {kColumnFormat, kFinished},   {kColumnRwTest, kNotRun},
                                      {kColumnCopyFiles, QStringLiteral("100.00%")},
                                      {kColumnCopyResult, QString()}}; // the worker writes it only on a failure
    const std::vector<Outcome> copyOutcomes{
        {"good2301", Outcome::Passes, -1, {}, "no fault"},
        {"twocards", Outcome::Passes, -1, {}, "no fault"},
        {"failscan", Outcome::Passes, -1, {}, "identify is sent again"},
        {"shortscan", Outcome::Passes, -1, {}, "identify is sent again"},
        {"timeoutscan", Outcome::PassedOver, -1, {}, "a time-out of identify leaves the device unidentified"},
        {"failwrite", Outcome::Passes, -1, {}, "a copy run sends no vendor command after the scan"},
        {"timeoutwrite", Outcome::Passes, -1, {}, "a copy run sends no vendor command after the scan"},
        {"leaves", Outcome::Passes, -1, {}, "a copy run sends too few vendor commands for the device to leave"},
        {"flipbit", Outcome::Passes, -1, {}, "the copy reads nothing back"},
        {"fake", Outcome::FailsAt, kColumnFormat, kTooBigForFat32, kCardFakeFormat},
        {"nocard", Outcome::FailsAt, kColumnPartition, QStringLiteral("No Disk"), "no medium to partition"},
        {"vetoes", Outcome::Passes, -1, {}, "the refused ejects come only with Safely Remove"},
        {"foreign", Outcome::PassedOver, -1, {}, "another maker's disk refuses the vendor commands"},
    };
    const std::map<QString, QString> copied = CheckRows(copyOutcomes, copySteps, QString(), false);
    CheckConfigWellFormed();
    if (QTest::currentTestFailed())
        return;
    SafelyRemoveAll();
    for (const auto& [device, serial] : copied) {
        CheckPassedDisk(device, QStringLiteral("7"));
        const QString disk = Spec(device).faults.fakeCapacityBytes != 0 ? ReportedDiskView(device)
                                                                          : sim_->Host().StoredDiskImagePath(device);
        const std::optional<QStringList> root = RootNamesOf(disk);
        QVERIFY2(root && root->contains(QStringLiteral("README.TXT")) && root->contains(QStringLiteral("DOCS")),
                 qPrintable(device));
        const QString copiedFile = dir_->filePath(QStringLiteral("manual.bin"));
        QFile::remove(copiedFile);
        const ToolRun read = RunCheckTool({"mcopy", "-n", "-i", MtoolsImage(disk),
                                           "::/DOCS/MANUAL.BIN", Utf8Path(copiedFile)});
        QVERIFY2(read.Succeeded(), read.output.c_str());
        QVERIFY2(RunCheckTool({"cmp", Utf8Path(copiedFile), Utf8Path(source + QStringLiteral("/docs/manual.bin"))})
                     .Succeeded(),
                 qPrintable(device));
    }
    CloseMainWindow();
    CheckNothingMounted();
    ReportProblems();
}

ZELPRO_DIALOG_TEST_MAIN(FaultRunE2eTest)
#include "fault_run_e2e_test.moc"
