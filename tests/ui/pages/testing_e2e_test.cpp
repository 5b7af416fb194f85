// The operator's main job from the real main window on a simulated farm: a first
// start with the sample config.xml, the sample KV2208 image loaded through the
// page's Browse button, the options set through the page's widgets, Run All, and
// then what the devices hold checked with real tools (sfdisk, fsck.fat, cmp);
// Safely Remove then empties the list. A second test pulls a device out and plugs
// it back in while the window is open and watches the list follow.
//
// The farm's clock runs a hundred times faster than real time, so the chips'
// restart pauses cost little; the window's event loop runs in real time.

#include "tests/support/produced_disk_checks.h"
#include "tests/support/sim_farm_support.h"
#include "tests/ui/pages/main_window_on_farm.h"
#include "tools/sample_images.h"

#include <QComboBox>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <set>

using namespace zelpro;
using namespace zelpro::platform;
using namespace zelpro::platform::sim;
using namespace zelpro::testing_support;

namespace {

const QString kStartSerial = QStringLiteral("0000700");
const QString kVolumeLabel = QStringLiteral("E2ELABEL");
constexpr int kRunLimitMs = 180000;

// Four KV2208-family devices on one hub, one with a CD-ROM unit in its flash.
SimFarmSpec E2eFarm()
{
    std::vector<SimDeviceSpec> devices;
    devices.push_back(RootHubChip(QStringLiteral("e1"), 1, SimChipModel::KV2208, 64ull << 20));
    devices.back().cdromBytes = 1 << 20;
    devices.push_back(RootHubChip(QStringLiteral("e2"), 2, SimChipModel::KV2208, 64ull << 20));
    devices.push_back(RootHubChip(QStringLiteral("e3"), 3, SimChipModel::KV2208Gen2, 64ull << 20));
    devices.back().versionWord = 0x03000100;
    devices.push_back(RootHubChip(QStringLiteral("e4"), 5, SimChipModel::KV2208, 128ull << 20));
    return RootHubFarm(std::move(devices));
}

QString CellText(const CListCtrlCl& list, int row, int column)
{
    return list.GetItemText(row, column);
}

} // namespace

class TestingE2eTest : public QObject, MainWindowOnFarm {
    Q_OBJECT

private:
    QString chosenFile_;

    // The farm, the sample config.xml of a first start, and the main window on both.
    bool OpenWindow() { return MakeMainWindow(kChipFamily2208, E2eFarm(), Hooks()) && ShowMainWindow(); }

    DialogHooks Hooks()
    {
        DialogHooks hooks;
        hooks.chooseOpenFile = [this](QWidget*, const QString&) { return chosenFile_; };
        return hooks;
    }
    // Run All, until the run ends; every row passed, with the serial it shows.
    void RunAllForSerials(std::set<QString>& serials)
    {
        QVERIFY2(WaitForScansToEnd(), "the scans ended");
        ClickItem(TestDialog::kRunAllButton);
        QVERIFY2(!Item<QWidget>(TestDialog::kRunAllButton)->isEnabled(), "the run holds the run controls");
        QVERIFY2(WaitForRunEnd(), "the run ended");
        for (int row : DeviceRows(List())) {
            QCOMPARE(CellText(List(), row, kColumnStatus), kPassText);
            serials.insert(CellText(List(), row, kColumnSerial));
        }
    }
    // Waits for the run controls to come back.
    bool WaitForRunEnd()
    {
        return QTest::qWaitFor(
            [&] { return !Page().Manager().running && Item<QWidget>(TestDialog::kRunAllButton)->isEnabled(); },
            kRunLimitMs);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(InstallProgramModule());
        const QString missing = [] {
            for (const char* tool : {"fusefat", "losetup", "sfdisk", "fsck.fat", "cmp", "mdir"})
                if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                    return QString::fromLatin1(tool);
            return QString();
        }();
        if (!missing.isEmpty())
            QSKIP(qPrintable(QStringLiteral("needs %1").arg(missing)));
        if (geteuid() != 0)
            QSKIP("mounting the simulated volumes needs root");
    }

    void cleanup() { CloseMainWindow(); }

    void runAllFromTheWindowProducesEveryDevice()
    {
        QVERIFY(OpenWindow());
        QVERIFY2(WaitForDeviceRows(4), "the first scan lists the farm");

        // The sample image, through the Browse button.
        chosenFile_ = QDir(kDataFolder).filePath(QStringLiteral("images/") + sample_images::DefaultSampleImageName());
        QTest::mouseClick(Item<QWidget>(TestDialog::kImageBrowseButton), Qt::LeftButton, {},
                          Item<QWidget>(TestDialog::kImageBrowseButton)->rect().center());
        QCOMPARE(messages_, QStringList());
        QCOMPARE(Item<QLineEdit>(TestDialog::kImagePathEdit)->text(), chosenFile_);
        QVERIFY(Page().RunImageState().image());
        QVERIFY2(Page().RunImageState().image()->isoFlag, "the KV2208 sample declares a CD-ROM unit");

        // An ISO that fits the sample's CD-ROM partition and the device's window.
        const QString iso = WriteSampleIso();
        QVERIFY(!iso.isEmpty());

        // The options, as the operator sets them.
        SetChecked(TestDialog::kRecoveryCheck, false);
        SetChecked(TestDialog::kUpdateFirmwareCheck, true);
        SetChecked(TestDialog::kPartitionFormatCheck, true);
        SetChecked(TestDialog::kRwTestCheck, true);
        Item<QComboBox>(TestDialog::kFileSystemCombo)->setCurrentIndex(0);
        Item<QComboBox>(TestDialog::kTestSizeCombo)->setCurrentIndex(1); // 128 K
        TypeInto(TestDialog::kVolumeLabelEdit, kVolumeLabel);
        TypeInto(TestDialog::kSourcePathEdit, iso);
        auto* decimal = Item<QAbstractButton>(TestDialog::kDecimalRadio);
        QTest::mouseClick(decimal, Qt::LeftButton, {}, QPoint(6, decimal->height() / 2));
        QVERIFY(decimal->isChecked());
        SetChecked(TestDialog::kAutoIncreaseCheck, true);
        TypeInto(TestDialog::kSerialEdit, kStartSerial);
        auto* threads = Item<QComboBox>(TestDialog::kThreadCombo);
        QCOMPARE(threads->count(), 4);
        threads->setCurrentIndex(3);

        QVERIFY2(WaitForScansToEnd(), "the scans ended");
        QTest::mouseClick(Item<QWidget>(TestDialog::kRunAllButton), Qt::LeftButton, {},
                          Item<QWidget>(TestDialog::kRunAllButton)->rect().center());
        QVERIFY2(!Item<QWidget>(TestDialog::kRunAllButton)->isEnabled(), "the run holds the run controls");
        QVERIFY2(Item<QLineEdit>(TestDialog::kSerialEdit)->isReadOnly(), "the serial start is the run's");
        QVERIFY2(WaitForRunEnd(), "the run ended");
        QCOMPARE(messages_, QStringList());

        // Every row passed, the pass/total box counts them, the serials went out in order.
        const QList<int> rows = DeviceRows(List());
        QCOMPARE(rows.size(), 4);
        std::set<QString> serials;
        for (int row : rows) {
            QCOMPARE(CellText(List(), row, kColumnStatus), kPassText);
            serials.insert(CellText(List(), row, kColumnSerial));
        }
        QCOMPARE(Item<QLineEdit>(TestDialog::kPassTotalEdit)->text(), QStringLiteral("4 / 4"));
        QCOMPARE(serials, (std::set<QString>{QStringLiteral("0000701"), QStringLiteral("0000702"),
                                             QStringLiteral("0000703"), QStringLiteral("0000704")}));
        QCOMPARE(Item<QLineEdit>(TestDialog::kSerialEdit)->text(), QStringLiteral("0000704"));
        // The counter reached config.xml during the run.
        const ToolRun saved = RunCheckTool(
            {"xmllint", "--xpath",
             "string(//TestFile[FileName='" + Utf8Path(sample_images::DefaultSampleImageName()) + "']/LastSerialNumber)",
             Utf8Path(ConfigFilePath(ConfigFolder()))});
        QVERIFY2(saved.Succeeded(), saved.output.c_str());
        QCOMPARE(QString::fromStdString(saved.output).trimmed(), QStringLiteral("0000704"));

        // Safely Remove takes every device off the bus and out of the list, and with
        // them their volumes: what they hold can be read now.
        QTest::mouseClick(Item<QWidget>(TestDialog::kSafelyRemoveButton), Qt::LeftButton, {},
                          Item<QWidget>(TestDialog::kSafelyRemoveButton)->rect().center());
        QVERIFY2(WaitForRunEnd(), "the eject run ended");
        QVERIFY2(WaitForDeviceRows(0), "the list is empty");
        for (const SimDeviceSpec& device : E2eFarm().devices)
            QVERIFY(!sim_->Host().IsOnBus(device.name));

        // What each device holds, by real tools; each flash carries its own serial.
        std::set<QString> serialsInFlash;
        for (const SimDeviceSpec& device : E2eFarm().devices) {
            const QString disk = sim_->Host().DiskImagePath(device.name);
            const DiskCheck layout = CheckOnePartition(disk, 0x0C); // FAT32
            QVERIFY2(layout.ok, layout.detail.c_str());
            const DiskCheck fsck = CheckCleanFat(disk, dir_->filePath(QStringLiteral("scratch.img")));
            QVERIFY2(fsck.ok, fsck.detail.c_str());
            const ToolRun label = RunCheckTool({"mlabel", "-s", "-i", MtoolsImage(disk), "::"});
            QVERIFY2(QString::fromStdString(label.output).contains(kVolumeLabel), label.output.c_str());
            // The serial the list shows is in the device's flash, as its USB serial string.
            QFile flash(QDir(sim_->Host().DeviceFolder(device.name)).filePath(QStringLiteral("flash.bin")));
            QVERIFY(flash.open(QIODevice::ReadOnly));
            const QByteArray stored = flash.read(256 * 1024);
            for (const QString& serial : serials) {
                const QByteArray utf16(reinterpret_cast<const char*>(serial.utf16()), serial.size() * 2);
                if (stored.contains(utf16))
                    serialsInFlash.insert(serial);
            }
        }
        QCOMPARE(serialsInFlash, serials);
        const std::optional<CdromWindow> window = ReadCdromWindow(sim_->Host().CdromImagePath(QStringLiteral("e1")));
        QVERIFY(window);
        const DiskCheck isoCheck = CheckIsoInWindow(iso, *window);
        QVERIFY2(isoCheck.ok, isoCheck.detail.c_str());
    }

    // A run with Auto Increase, the program closed and started again: the image
    // comes back from config.xml with its remembered counter, and a second run
    // hands out none of the first run's serials.
    void aReloadedImageGoesOnFromItsRememberedCounter()
    {
        QVERIFY(OpenWindow());
        QVERIFY(WaitForDeviceRows(4));
        chosenFile_ = QDir(kDataFolder).filePath(QStringLiteral("images/") + sample_images::DefaultSampleImageName());
        ClickItem(TestDialog::kImageBrowseButton);
        QVERIFY(Page().RunImageState().image());
        SetChecked(TestDialog::kRecoveryCheck, false);
        SetChecked(TestDialog::kUpdateFirmwareCheck, true);
        SetChecked(TestDialog::kPartitionFormatCheck, false);
        SetChecked(TestDialog::kRwTestCheck, false);
        auto* decimal = Item<QAbstractButton>(TestDialog::kDecimalRadio);
        QTest::mouseClick(decimal, Qt::LeftButton, {}, QPoint(6, decimal->height() / 2));
        SetChecked(TestDialog::kAutoIncreaseCheck, true);
        TypeInto(TestDialog::kSerialEdit, kStartSerial);
        Item<QComboBox>(TestDialog::kThreadCombo)->setCurrentIndex(3);

        std::set<QString> first;
        RunAllForSerials(first);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(first.size(), size_t(4));
        QCOMPARE(*first.rbegin(), QStringLiteral("0000704"));
        QCOMPARE(messages_, QStringList());

        QVERIFY(ReopenMainWindow(kChipFamily2208, Hooks()));
        QVERIFY(WaitForDeviceRows(4));
        QCOMPARE(messages_, QStringList());
        QCOMPARE(Item<QLineEdit>(TestDialog::kImagePathEdit)->text(), chosenFile_);
        QVERIFY(Page().RunImageState().image());
        QCOMPARE(Item<QLineEdit>(TestDialog::kSerialEdit)->text(), *first.rbegin());
        QVERIFY(Item<QAbstractButton>(TestDialog::kAutoIncreaseCheck)->isChecked());

        std::set<QString> second;
        RunAllForSerials(second);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(second.size(), size_t(4));
        for (const QString& serial : second)
            QVERIFY2(!first.count(serial), qPrintable(serial + QStringLiteral(" came again")));
        QCOMPARE(second, (std::set<QString>{QStringLiteral("0000705"), QStringLiteral("0000706"),
                                            QStringLiteral("0000707"), QStringLiteral("0000708")}));
        QCOMPARE(messages_, QStringList());
    }

    void theListFollowsUnplugAndPlug()
    {
        QVERIFY(OpenWindow());
        QVERIFY(WaitForDeviceRows(4));
        QVERIFY(sim_->Host().Unplug(QStringLiteral("e2")));
        QVERIFY2(WaitForDeviceRows(3), "the unplugged device left the list");
        QVERIFY(sim_->Host().Plug(QStringLiteral("e2")));
        QVERIFY2(WaitForDeviceRows(4), "the plugged device is listed again");
        for (int row : DeviceRows(List()))
            QCOMPARE(CellText(List(), row, kColumnStatus), QStringLiteral("Ready"));
    }
};

ZELPRO_DIALOG_TEST_MAIN(TestingE2eTest)
#include "testing_e2e_test.moc"
