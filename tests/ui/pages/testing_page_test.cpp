// The Testing page on a small simulated farm: the option rules and what a run
// takes from them, the thread choices, the ISO size check, the capacity colours
// of a scan, device events during a run, the port menu, the serial start and its
// base, the serial and the volume label remembered per image, and a failed image
// load. Images are the sample images of data/images, or composed as the run
// tests compose theirs where a test needs ids or serials of its own. Most runs
// end at once (no image loaded) or are aborted, on a manual clock on which the
// farm's waits cost nothing; the runs that write images go on the real clock.

#include "dialog_test_support.h"

#include "engine/run/port_manager.h"
#include "engine/steps/serial_number.h"
#include "image/firmware_image.h"
#include "platform/clock.h"
#include "platform/forwarding_device_tree.h"
#include "platform/sim/sim_platform.h"
#include "tests/engine/production_farm.h"
#include "tests/support/observed_clock.h"
#include "tests/support/sim_farm_support.h"
#include "ui/app/config_writer.h"
#include "ui/app/dialog_template.h"
#include "ui/app/main_window.h"
#include "ui/controls/list_ctrl_cl.h"
#include "ui/pages/testing_page.h"
#include "ui/pages/testing_page_rules.h"
#include "util/process_runner.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using namespace zelpro;
using namespace zelpro::testing_support;
using platform::sim::SimChipModel;
using platform::sim::SimDeviceSpec;
using T = TestDialog;

namespace {

constexpr uint64_t kGiB = 1ull << 30;
const QString kIsoTooLarge =
    QStringLiteral("The size of the ISO file is larger than the max size of the CD-ROM partition.");
const QString kLoadError = QStringLiteral("Load the image file Error!");
const QString kSerialNotANumber = QStringLiteral("The serial number start is not a number in the chosen base.");
const QString kNoImage = SerialBuildErrorText(SerialBuildStatus::NoImage);
// The sample images and the firmware entries they need (data/images/README.md).
const QString kSampleImages = QStringLiteral(ZELPRO_SOURCE_DIR "/data/images/");
const std::vector<FwVersionEntry> kSampleVersions = {{8710, 1, 3}, {8712, 2, 3}, {8961, 1, 2}};
// The KV2208 sample's CD-ROM unit: 7 MiB.
constexpr int64_t kSampleIsoSectors = 3584;

std::vector<SimDeviceSpec> Bridges(int count, uint64_t diskBytes = 8ull << 20)
{
    std::vector<SimDeviceSpec> devices;
    for (int i = 0; i < count; ++i)
        devices.push_back(RootHubChip(QStringLiteral("d%1").arg(i), i + 1, SimChipModel::KV2208, diskBytes));
    return devices;
}

// The same for runs on the real clock: devices that restart quickly.
std::vector<SimDeviceSpec> QuickBridges(int count)
{
    std::vector<SimDeviceSpec> devices = Bridges(count);
    for (SimDeviceSpec& device : devices)
        device.restartDelay = std::chrono::milliseconds(100);
    return devices;
}

// The setting that each check box shows at start-up.
constexpr std::pair<int, int32_t ZelproSettings::*> kCheckSettings[] = {
    {T::kUpdateFirmwareCheck, &ZelproSettings::isUpdate},   {T::kPartitionFormatCheck, &ZelproSettings::isFormat},
    {T::kRwTestCheck, &ZelproSettings::isRWTest},           {T::kAutoIncreaseCheck, &ZelproSettings::isAutoIncrease},
    {T::kSnRandomCheck, &ZelproSettings::isSnRandom},       {T::kRecoveryCheck, &ZelproSettings::isRecovery},
};

void CheckInSettings(ZelproSettings& settings, const QList<int>& ids)
{
    for (const auto& [id, member] : kCheckSettings)
        settings.*member = ids.contains(id) ? 1 : 0;
}

// A bridge image of the run tests' layouts with USB ids and a serial of its own
// (as long as the composed one), its tail CRC made again.
std::vector<uint8_t> ImageBytes(const production_farm::ImageLayout& layout, uint16_t vid, uint16_t pid,
                                const QString& serial)
{
    QString error;
    const std::optional<RunImage> image = production_farm::LoadImage(layout, &error);
    if (!image) {
        qWarning("image not composed: %s", qPrintable(error));
        return {};
    }
    std::vector<uint8_t> bytes = image->bytes;
    const size_t descriptor = image->descriptorEnd - production_farm::kDescriptorBytes;
    bytes[descriptor + 8] = uint8_t(vid);
    bytes[descriptor + 9] = uint8_t(vid >> 8);
    bytes[descriptor + 10] = uint8_t(pid);
    bytes[descriptor + 11] = uint8_t(pid >> 8);
    const size_t characters = (bytes[image->serialDescriptorOffset] - 2) / 2;
    if (size_t(serial.size()) != characters) {
        qWarning("the serial must be %zu characters", characters);
        return {};
    }
    for (size_t c = 0; c < characters; ++c)
        bytes[image->serialDescriptorOffset + 2 + 2 * c] = uint8_t(serial[qsizetype(c)].toLatin1());
    StoreTailCrc(bytes);
    return bytes;
}

bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly)
           && file.write(content) == content.size();
}

// The image in binary form (".bin") or as spaced hex text (any other name).
bool WriteImage(const QString& path, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return false;
    const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    return WriteFile(path, path.endsWith(QStringLiteral(".bin")) ? raw : raw.toHex(' '));
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A manual clock on which a command's time-out (a wait of a second or more)
// first runs the test's step, on the thread that waits.
class TimeOutClock final : public platform::Clock {
public:
    TimePoint Now() const override { return inner_.Now(); }
    void SleepFor(std::chrono::milliseconds duration) override
    {
        if (duration >= std::chrono::seconds(1)) {
            std::function<void()> step;
            {
                std::lock_guard lock(mutex_);
                step = step_;
            }
            if (step)
                step();
        }
        inner_.SleepFor(duration);
    }
    void OnTimeOut(std::function<void()> step)
    {
        std::lock_guard lock(mutex_);
        step_ = std::move(step);
    }

private:
    platform::ManualClock inner_;
    std::mutex mutex_;
    std::function<void()> step_;
};

// The real clock, counting the commands' time-outs (waits of a second or more)
// and those that began once the test had marked the moment; onSleep (set while
// no one sleeps) runs on the sleeping thread first.
class RealTimeOutClock final : public platform::Clock {
public:
    TimePoint Now() const override { return platform::SystemClock().Now(); }
    void SleepFor(std::chrono::milliseconds duration) override
    {
        if (onSleep)
            onSleep(duration);
        if (duration >= std::chrono::seconds(1)) {
            ++timeOuts;
            if (marked)
                ++timeOutsAfterMark;
        }
        platform::SystemClock().SleepFor(duration);
    }
    std::function<void(std::chrono::milliseconds)> onSleep;
    std::atomic<int> timeOuts{0};
    std::atomic<bool> marked{false};
    std::atomic<int> timeOutsAfterMark{0};
};

// Holds each thread that passes it until the test lets one more through, or for
// at most five seconds.
class Gate {
public:
    void Pass()
    {
        std::unique_lock lock(mutex_);
        const int turn = ++arrived_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return released_ >= turn; });
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    void Reset()
    {
        std::lock_guard lock(mutex_);
        arrived_ = 0;
        released_ = 0;
    }
    void OpenForGood()
    {
        std::lock_guard lock(mutex_);
        released_ = 1 << 30;
        changed_.notify_all();
    }
    int Arrived() const
    {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int released_ = 0;
};

// A device tree whose Subscribe, when the Testing page subscribes after its
// first scan has begun, waits until the test has plugged a device in: the plug
// then lands in the gap that such an order leaves, and its event is never seen.
// A page that subscribes before it scans is not held.
class LateSubscriptionTree final : public platform::ForwardingDeviceTree {
public:
    using ForwardingDeviceTree::ForwardingDeviceTree;

    SubscriptionId Subscribe(EventCallback callback) override
    {
        if (PageIsScanning()) {
            std::unique_lock lock(mutex_);
            // Bounded only so that a scan that never plugs cannot hang the test.
            plugged_.wait_for(lock, std::chrono::seconds(30), [this] { return plugDone_; });
        }
        return ForwardingDeviceTree::Subscribe(std::move(callback));
    }
    void Plugged()
    {
        std::lock_guard lock(mutex_);
        plugDone_ = true;
        plugged_.notify_all();
    }

private:
    // Subscribe is called while the page is being built, so it is found among the widgets.
    static bool PageIsScanning()
    {
        for (QWidget* widget : QApplication::allWidgets())
            if (auto* page = qobject_cast<TestDialog*>(widget); page && page->Manager().scanInProgress)
                return true;
        return false;
    }

    std::mutex mutex_;
    std::condition_variable plugged_;
    bool plugDone_ = false;
};

// Counts the paint events of a widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

// Runs a step at each paint of a widget.
class OnPaint : public QObject {
public:
    OnPaint(QWidget* widget, std::function<void()> step) : step_(std::move(step)) { widget->installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            step_();
        return false;
    }

private:
    std::function<void()> step_;
};

// Every change of a button's enabled state, with what the run flag and the
// thread were at that moment.
class EnabledWatcher : public QObject {
public:
    struct Change {
        bool enabled;
        bool running;
        bool guiThread;
    };
    EnabledWatcher(QWidget* button, const PortManager& manager) : button_(button), manager_(manager)
    {
        button_->installEventFilter(this);
    }
    std::vector<Change> changes;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == button_ && event->type() == QEvent::EnabledChange)
            changes.push_back({button_->isEnabled(), manager_.running.load(),
                               QThread::currentThread() == QCoreApplication::instance()->thread()});
        return false;
    }

private:
    QWidget* button_;
    const PortManager& manager_;
};

} // namespace

class TestDialogTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(InstallProgramModule()); }
    void cleanupTestCase() { ReleaseResourceModule(); }
    void init();
    void cleanup();

    void optionRules_data();
    void optionRules();
    void runTakesTheOptions_data();
    void runTakesTheOptions();
    void threadCountOfASelectedRunSet_data();
    void threadCountOfASelectedRunSet();
    void threadChoicesFollowThePortCount();
    void theThreadChoiceOutlivesAShortList();
    void aRunLeavesTheSettingsAsRead();
    void isoPartitionBounds_data();
    void isoPartitionBounds();
    void isoCheckedWhenARunStarts_data();
    void isoCheckedWhenARunStarts();
    void capacityColoursAfterAScan();
    void deviceEventsIgnoredWhileRunning();
    void aDeviceChangeWhileARunEndsIsHandledAfterIt_data();
    void aDeviceChangeWhileARunEndsIsHandledAfterIt();
    void anUntouchedDeviceLeavingWhileWorkersRunIsRemovedAfterTheRun();
    void aDeviceArrivingDuringTheFirstScanIsListed();
    void theScanShowsItsProgressWhileTheWindowIsDrawn();
    void theScanShowsItsProgressOnTheRealClock();
    void theCloseEndsTheScanBetweenCommands();
    void theCloseEndsTheScanOnTheRealClock();
    void portMenu_data();
    void portMenu();
    void menuAbortMarksTheSelectedPorts();
    void serialTyping_data();
    void serialTyping();
    void serialStartMustCountInTheChosenBase_data();
    void serialStartMustCountInTheChosenBase();
    void serialControlsReadOnlyDuringARun();
    void serialRememberedPerImage_data();
    void serialRememberedPerImage();
    void rememberedSerialPassesTheRule_data();
    void rememberedSerialPassesTheRule();
    void rememberedCounterIsNeverReplaced_data();
    void rememberedCounterIsNeverReplaced();
    void imageShowsItsControls_data();
    void imageShowsItsControls();
    void volumeLabelPerVidPid_data();
    void volumeLabelPerVidPid();
    void autoIncreaseRunKeepsTheLastSerial_data();
    void autoIncreaseRunKeepsTheLastSerial();
    void theCloseKeepsTheCounterSavedAsTheRunEnded();
    void anImagePathWithoutAFolderKeepsItsCounter();
    void theImagesOwnSerialIsWrittenAsItIs_data();
    void theImagesOwnSerialIsWrittenAsItIs();
    void unusableSettingsShowTheValueUsed();
    void hiddenRecoveryRunsNoRecovery();
    void usedUpCounterWritesNothing_data();
    void usedUpCounterWritesNothing();
    void failedCounterSaveStopsTheRun_data();
    void failedCounterSaveStopsTheRun();
    void failedLoadClearsTheRunImage_data();
    void failedLoadClearsTheRunImage();
    void anUnreadableFileKeepsTheLoadedImage();

private:
    // The farm and the page on it, with the settings as set by then; the devices
    // named in `unplugged` are off the bus when the page opens.
    bool Open(const std::vector<SimDeviceSpec>& devices, platform::Clock* clock = nullptr,
              const QStringList& unplugged = {});
    // The same without waiting for the first scan.
    bool OpenWhileScanning(const std::vector<SimDeviceSpec>& devices, platform::Clock* clock = nullptr,
                           const QStringList& unplugged = {});
    // Lets the page take every queued report, each scan's after the scan has ended.
    void Settle();
    bool WaitForRunEnd();
    void AbortAndWait();
    QString Path(const QString& name) const { return dir_->filePath(name); }
    // The counter config.xml keeps for an image file name, as xmllint reads it;
    // null when xmllint fails.
    QString StoredCounter(const QString& imageName) const
    {
        QString stored;
        const int exitCode = RunProcessCapture(
            {QStringLiteral("xmllint"), QStringLiteral("--xpath"),
             QStringLiteral("string(//TestFile[FileName='%1']/LastSerialNumber)").arg(imageName), config_->Path()},
            QString(), stored);
        return exitCode == 0 ? stored.trimmed() : QString();
    }
    // The plain bridge image with serial "000001", written and chosen as the run's image.
    bool UsePlainBridgeImage()
    {
        settings_.BrowsePath = Path(QStringLiteral("images/plain.bin"));
        return WriteImage(settings_.BrowsePath, ImageBytes(production_farm::kPlainBridgeImage, 0x6E4B, 0x6C2F,
                                                           QStringLiteral("000001")));
    }

    template <class Control>
    Control* Item(int id) const
    {
        return qobject_cast<Control*>(DialogItem(page_.get(), id));
    }
    QAbstractButton* Button(int id) const { return Item<QAbstractButton>(id); }
    QLineEdit* Edit(int id) const { return Item<QLineEdit>(id); }
    QComboBox* Combo(int id) const { return Item<QComboBox>(id); }
    CListCtrlCl& List() const { return *page_->PortList(); }
    DevicePort* Port(const PortLock& lock, const QString& name) const
    {
        return page_->Manager().FindPort(lock, sim_->Host().DiskKey(name));
    }
    int RowOf(const QString& name) const
    {
        const PortLock lock;
        const DevicePort* port = Port(lock, name);
        return port ? port->row : -1;
    }
    void SelectRows(const QList<int>& rows) const
    {
        List().clearSelection();
        for (int row : rows)
            List().selectionModel()->select(List().model()->index(row, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    QStringList ListTexts() const
    {
        QStringList texts;
        for (int row = 0; row < List().GetItemCount(); ++row)
            for (int column = 0; column < kListColumnCount; ++column)
                texts << List().GetItemText(row, column);
        return texts;
    }

    std::unique_ptr<QTemporaryDir> dir_;
    platform::ManualClock clock_;
    TimeOutClock timeOutClock_;
    std::unique_ptr<RealTimeOutClock> realClock_; // goes after the farm
    std::unique_ptr<ObservedClock> observedClock_; // goes after the farm
    Gate gate_;
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    bool holdLateSubscription_ = false; // the page sees the farm's tree through lateTree_
    std::unique_ptr<LateSubscriptionTree> lateTree_;
    std::optional<platform::Platform> view_;
    ZelproSettings settings_;
    QString configFolder_; // where config.xml is; empty: the test's folder
    std::unique_ptr<ConfigWriter> config_;
    QStringList messages_;
    std::unique_ptr<TestDialog> page_;
};

void TestDialogTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    settings_ = ZelproSettings{};
    settings_.FwVersions = production_farm::kSupported;
    settings_.FwVersions.insert(settings_.FwVersions.end(), kSampleVersions.begin(), kSampleVersions.end());
    settings_.ChipFamily = kChipFamily2208;
    configFolder_.clear();
    messages_.clear();
    gate_.Reset();
    holdLateSubscription_ = false;
}

void TestDialogTest::cleanup()
{
    timeOutClock_.OnTimeOut({});
    gate_.OpenForGood();
    if (page_) {
        page_->Manager().abortRun = true;
        page_->Manager().JoinThreads();
    }
    page_.reset();
    config_.reset();
    view_.reset();
    lateTree_.reset();
    sim_.reset();
    realClock_.reset();
    observedClock_.reset();
    dir_.reset();
}

bool TestDialogTest::Open(const std::vector<SimDeviceSpec>& devices, platform::Clock* clock,
                          const QStringList& unplugged)
{
    if (!OpenWhileScanning(devices, clock, unplugged))
        return false;
    Settle();
    return true;
}

bool TestDialogTest::OpenWhileScanning(const std::vector<SimDeviceSpec>& devices, platform::Clock* clock,
                                       const QStringList& unplugged)
{
    QString error;
    sim_ = platform::sim::MakeSimPlatform(RootHubFarm(devices), Path(QStringLiteral("run")), clock ? *clock : clock_,
                                          &error);
    if (!sim_) {
        qWarning("farm: %s", qPrintable(error));
        return false;
    }
    for (const QString& name : unplugged)
        if (!sim_->Host().Unplug(name))
            return false;
    config_ = std::make_unique<ConfigWriter>(configFolder_.isEmpty() ? dir_->path() : configFolder_);
    DialogHooks hooks;
    hooks.showMessage = [this](QWidget*, const QString& text) { messages_ << text; };
    platform::Platform& farm = sim_->View();
    if (holdLateSubscription_) {
        lateTree_ = std::make_unique<LateSubscriptionTree>(farm.devices);
        view_.emplace(platform::Platform{farm.clock, *lateTree_, farm.passThrough, farm.openDisk, farm.mounts,
                                         farm.registry, farm.commandHost});
    }
    page_ = std::make_unique<TestDialog>(view_ ? *view_ : farm, settings_, *config_, hooks, dir_->path());
    page_->show();
    return page_->PortList() != nullptr;
}

void TestDialogTest::Settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (page_)
            QVERIFY2(QTest::qWaitFor([this] { return !page_->Scanning(); }, 30000), "a scan did not end");
    }
}

bool TestDialogTest::WaitForRunEnd()
{
    return QTest::qWaitFor(
        [this] { return !page_->Manager().running && Button(T::kRunAllButton)->isEnabled(); }, 60000);
}

void TestDialogTest::AbortAndWait()
{
    page_->OnAbort();
    QVERIFY2(WaitForRunEnd(), "the run did not end");
}

// ---- option rules ------------------------------------------------------------------

void TestDialogTest::optionRules_data()
{
    QTest::addColumn<int>("family"); // the chip family chosen at start-up: QRT1 shows the recovery box
    QTest::addColumn<bool>("copyFiles");
    QTest::addColumn<QList<int>>("checkedAtStart");
    QTest::addColumn<QList<int>>("clicks");
    QTest::addColumn<QList<int>>("checked");
    QTest::addColumn<QList<int>>("unchecked");
    QTest::addColumn<QList<int>>("enabled");
    QTest::addColumn<QList<int>>("disabled");

    const QList<int> steps{T::kUpdateFirmwareCheck, T::kPartitionFormatCheck, T::kRwTestCheck};
    const QList<int> stepOptions{T::kFileSystemCombo, T::kVolumeLabelEdit, T::kTestSizeCombo};
    const QList<int> none;
    QTest::newRow("recovery kept from the settings clears and disables the steps")
        << int(kChipFamilyQrt1) << false << (steps + QList<int>{T::kRecoveryCheck}) << none << QList<int>{T::kRecoveryCheck} << steps << none
        << (steps + stepOptions);
    QTest::newRow("recovery checked clears and disables the steps")
        << int(kChipFamilyQrt1) << false << steps << QList<int>{T::kRecoveryCheck} << QList<int>{T::kRecoveryCheck} << steps << none
        << (steps + stepOptions);
    QTest::newRow("recovery unchecked gives the steps back, unchecked")
        << int(kChipFamilyQrt1) << false << QList<int>{T::kRecoveryCheck} << QList<int>{T::kRecoveryCheck} << none
        << (steps + QList<int>{T::kRecoveryCheck}) << steps << stepOptions;
    // Hidden for a bridge family, the box keeps its check but takes nothing away.
    QTest::newRow("recovery kept from the settings, hidden: the steps stay")
        << int(kChipFamily2208) << false << (steps + QList<int>{T::kRecoveryCheck}) << none
        << (steps + QList<int>{T::kRecoveryCheck}) << none << (steps + stepOptions) << none;
    QTest::newRow("auto increase unchecks random")
        << int(kChipFamily2208) << false << QList<int>{T::kSnRandomCheck} << QList<int>{T::kAutoIncreaseCheck}
        << QList<int>{T::kAutoIncreaseCheck} << QList<int>{T::kSnRandomCheck} << none << none;
    QTest::newRow("random unchecks auto increase")
        << int(kChipFamily2208) << false << QList<int>{T::kAutoIncreaseCheck} << QList<int>{T::kSnRandomCheck}
        << QList<int>{T::kSnRandomCheck} << QList<int>{T::kAutoIncreaseCheck} << none << none;
    QTest::newRow("both kept from the settings: auto increase stays")
        << int(kChipFamily2208) << false << QList<int>{T::kAutoIncreaseCheck, T::kSnRandomCheck} << none << QList<int>{T::kAutoIncreaseCheck}
        << QList<int>{T::kSnRandomCheck} << none << none;
    QTest::newRow("partition/format enables the file system and the label")
        << int(kChipFamily2208) << false << none << QList<int>{T::kPartitionFormatCheck} << QList<int>{T::kPartitionFormatCheck} << none
        << QList<int>{T::kFileSystemCombo, T::kVolumeLabelEdit} << none;
    QTest::newRow("partition/format unchecked disables them")
        << int(kChipFamily2208) << false << QList<int>{T::kPartitionFormatCheck} << QList<int>{T::kPartitionFormatCheck} << none
        << QList<int>{T::kPartitionFormatCheck} << none << QList<int>{T::kFileSystemCombo, T::kVolumeLabelEdit};
    QTest::newRow("R/W test enables the test size")
        << int(kChipFamily2208) << false << none << QList<int>{T::kRwTestCheck} << QList<int>{T::kRwTestCheck} << none
        << QList<int>{T::kTestSizeCombo} << none;
    QTest::newRow("R/W test unchecked disables it")
        << int(kChipFamily2208) << false << QList<int>{T::kRwTestCheck} << QList<int>{T::kRwTestCheck} << none << QList<int>{T::kRwTestCheck}
        << none << QList<int>{T::kTestSizeCombo};
    QTest::newRow("copy option enables the folder browse")
        << int(kChipFamily2208) << true << none << QList<int>{T::kRwTestCheck} << QList<int>{T::kRwTestCheck} << none
        << QList<int>{T::kSourceBrowseButton} << none;
    QTest::newRow("copy option unchecked disables it")
        << int(kChipFamily2208) << true << QList<int>{T::kRwTestCheck} << QList<int>{T::kRwTestCheck} << none << QList<int>{T::kRwTestCheck}
        << none << QList<int>{T::kSourceBrowseButton};
}

void TestDialogTest::optionRules()
{
    QFETCH(int, family);
    QFETCH(bool, copyFiles);
    QFETCH(QList<int>, checkedAtStart);
    QFETCH(QList<int>, clicks);
    QFETCH(QList<int>, checked);
    QFETCH(QList<int>, unchecked);
    QFETCH(QList<int>, enabled);
    QFETCH(QList<int>, disabled);

    settings_.ChipFamily = family;
    settings_.CopyFiles = copyFiles;
    CheckInSettings(settings_, checkedAtStart);
    QVERIFY(Open(Bridges(1)));
    QCOMPARE(Button(T::kRecoveryCheck)->isVisibleTo(page_.get()), family == kChipFamilyQrt1);
    for (int id : clicks) {
        QVERIFY(Button(id)->isEnabled());
        Button(id)->click();
    }
    for (int id : checked)
        QVERIFY2(Button(id)->isChecked(), qPrintable(QString::number(id)));
    for (int id : unchecked)
        QVERIFY2(!Button(id)->isChecked(), qPrintable(QString::number(id)));
    for (int id : enabled)
        QVERIFY2(DialogItem(page_.get(), id)->isEnabled(), qPrintable(QString::number(id)));
    for (int id : disabled)
        QVERIFY2(!DialogItem(page_.get(), id)->isEnabled(), qPrintable(QString::number(id)));
    // The copy option takes the R/W test's box and hides the test size.
    QCOMPARE(Button(T::kRwTestCheck)->text(), copyFiles ? QStringLiteral("Copy Files") : QStringLiteral("R/W Test"));
    QCOMPARE(Combo(T::kTestSizeCombo)->isHidden(), copyFiles);
}

// What StartRun copies into the run controller, and that the run ends in one
// step on the GUI thread that clears the run flag before the buttons come back.
void TestDialogTest::runTakesTheOptions_data()
{
    QTest::addColumn<int>("family"); // QRT1 shows the recovery box
    QTest::addColumn<bool>("copyFiles");
    QTest::addColumn<QList<int>>("checkedAtStart");
    QTest::addColumn<QString>("volume");
    QTest::addColumn<bool>("starts");
    QTest::addColumn<QList<bool>>("flags"); // updateFirmware, partitionFormat, rwTest, copyFiles, recovery
    QTest::addColumn<QString>("message");

    const QList<int> rwTest{T::kRwTestCheck};
    const QList<bool> noFlags{false, false, false, false, false};
    QTest::newRow("R/W test") << int(kChipFamily2208) << false << rwTest << QString() << true << QList<bool>{false, false, true, false, false}
                              << QString();
    QTest::newRow("copy option: the copy, never the R/W test")
        << int(kChipFamily2208) << true << rwTest << QString() << true << QList<bool>{false, false, false, true, false} << QString();
    QTest::newRow("recovery runs alone")
        << int(kChipFamilyQrt1) << false << QList<int>{T::kUpdateFirmwareCheck, T::kPartitionFormatCheck, T::kRwTestCheck, T::kRecoveryCheck}
        << QString() << true << QList<bool>{false, false, false, false, true} << QString();
    QTest::newRow("recovery hidden for a bridge family: the steps run")
        << int(kChipFamily2208) << false
        << QList<int>{T::kUpdateFirmwareCheck, T::kPartitionFormatCheck, T::kRwTestCheck, T::kRecoveryCheck}
        << QString() << true << QList<bool>{true, true, true, false, false} << QString();
    QTest::newRow("update FW") << int(kChipFamily2208) << false << QList<int>{T::kUpdateFirmwareCheck} << QString() << true
                               << QList<bool>{true, false, false, false, false} << QString();
    QTest::newRow("serial options alone start nothing")
        << int(kChipFamily2208) << false << QList<int>{T::kAutoIncreaseCheck} << QString() << false << noFlags << QString();
    QTest::newRow("volume label of 32 characters") << int(kChipFamily2208) << false << rwTest << QString(32, QLatin1Char('V')) << true
                                                   << QList<bool>{false, false, true, false, false} << QString();
    QTest::newRow("volume label of 33 characters refused before the options are taken")
        << int(kChipFamily2208) << false << rwTest << QString(33, QLatin1Char('V')) << false << noFlags
        << QStringLiteral("The volume label is too long: at most 32 characters.");
}

void TestDialogTest::runTakesTheOptions()
{
    QFETCH(int, family);
    QFETCH(bool, copyFiles);
    QFETCH(QList<int>, checkedAtStart);
    QFETCH(QString, volume);
    QFETCH(bool, starts);
    QFETCH(QList<bool>, flags);
    QFETCH(QString, message);

    settings_.ChipFamily = family;
    settings_.CopyFiles = copyFiles;
    settings_.Volume = volume;
    settings_.IsoPath = Path(QStringLiteral("empty-folder"));
    QVERIFY(QDir().mkpath(settings_.IsoPath));
    CheckInSettings(settings_, checkedAtStart);
    QVERIFY(Open(Bridges(1)));
    EnabledWatcher watcher(Button(T::kRunAllButton), page_->Manager());

    page_->OnRunAll();
    const PortManager& manager = page_->Manager();
    const QList<bool> taken{manager.updateFirmware, manager.partitionFormat, manager.rwTest, manager.copyFiles,
                            manager.recovery};
    QCOMPARE(taken, flags);
    QCOMPARE(!Button(T::kRunAllButton)->isEnabled(), starts);
    QCOMPARE(messages_, message.isNull() ? QStringList() : QStringList{message});
    if (!starts) {
        QVERIFY(!manager.running);
        QVERIFY(watcher.changes.empty());
        return;
    }
    QVERIFY2(WaitForRunEnd(), "the run did not end");
    QCOMPARE(List().GetItemText(RowOf(QStringLiteral("d0")), kColumnStatus), QStringLiteral("Fail"));
    QCOMPARE(watcher.changes.size(), size_t(2));
    QVERIFY(!watcher.changes[0].enabled && watcher.changes[0].guiThread);
    QVERIFY(watcher.changes[1].enabled && watcher.changes[1].guiThread);
    QVERIFY2(!watcher.changes[1].running, "the buttons came back before the run flag was cleared");
}

// ---- threads ----------------------------------------------------------------------

void TestDialogTest::threadCountOfASelectedRunSet_data()
{
    QTest::addColumn<int>("threadNumber");
    QTest::addColumn<int>("chosen"); // -1: as the scan left it
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("threads");

    QTest::newRow("item 8 (ThreadNumber above the port count)") << 65536 << -1 << 7 << 3;
    QTest::newRow("item 1") << 65536 << 0 << 7 << 1;
    QTest::newRow("item 2 from ThreadNumber 2") << 2 << -1 << 1 << 2;
    QTest::newRow("ThreadNumber 0 takes the last item") << 0 << -1 << 7 << 3;
}

// Eight ports, three of them selected and run from the menu.
void TestDialogTest::threadCountOfASelectedRunSet()
{
    QFETCH(int, threadNumber);
    QFETCH(int, chosen);
    QFETCH(int, shown);
    QFETCH(int, threads);

    settings_.ThreadNumber = threadNumber;
    settings_.isUpdate = 1; // no image is loaded: every port fails at once
    QVERIFY(Open(Bridges(8)));
    QComboBox* box = Combo(T::kThreadCombo);
    QCOMPARE(box->count(), 8);
    QCOMPARE(box->itemText(7), QStringLiteral("8"));
    QCOMPARE(box->currentIndex(), shown);
    if (chosen >= 0)
        box->setCurrentIndex(chosen);

    const QStringList selected{QStringLiteral("d1"), QStringLiteral("d4"), QStringLiteral("d6")};
    QList<int> rows;
    for (const QString& name : selected)
        rows << RowOf(name);
    SelectRows(rows);
    page_->OnMenuRun();
    QCOMPARE(page_->Manager().threadCount, threads);
    {
        const PortLock lock;
        QStringList keys;
        for (const auto& entry : page_->Manager().Runs(lock))
            keys << entry.first;
        QStringList expected;
        for (const QString& name : selected)
            expected << sim_->Host().DiskKey(name);
        std::sort(expected.begin(), expected.end());
        QCOMPARE(keys, expected);
    }
    QVERIFY2(WaitForRunEnd(), "the run did not end");
    for (int i = 0; i < 8; ++i) {
        const QString name = QStringLiteral("d%1").arg(i);
        QCOMPARE(List().GetItemText(RowOf(name), kColumnUpdateFirmware), selected.contains(name) ? kNoImage : QString());
    }
}

void TestDialogTest::threadChoicesFollowThePortCount()
{
    settings_.ThreadNumber = 3;
    QVERIFY(Open(Bridges(1)));
    QComboBox* box = Combo(T::kThreadCombo);
    QCOMPARE(box->count(), 1);

    page_->SetThreadCountChoices(5);
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    QCOMPARE(items, (QStringList{"1", "2", "3", "4", "5"}));
    QCOMPARE(box->currentIndex(), 2);

    box->setCurrentIndex(4); // the operator's choice stays while the count does
    page_->SetThreadCountChoices(5);
    QCOMPARE(box->currentIndex(), 4);

    page_->SetThreadCountChoices(2);
    QCOMPARE(box->count(), 2);
    QCOMPARE(box->itemText(1), QStringLiteral("2"));
    QCOMPARE(box->currentIndex(), 1);
}

// The operator chooses 2 threads of 4; Safely Remove empties the list and one
// device comes back: the box can only offer "1", but the choice is still 2, in
// what a save writes and in the box once the others are back.
void TestDialogTest::theThreadChoiceOutlivesAShortList()
{
    settings_.ThreadNumber = 65536;
    QVERIFY(Open(QuickBridges(4), &platform::SystemClock()));
    QComboBox* box = Combo(T::kThreadCombo);
    QCOMPARE(box->currentText(), QStringLiteral("4"));
    box->setCurrentIndex(1);

    QTest::mouseClick(Button(T::kSafelyRemoveButton), Qt::LeftButton);
    QVERIFY2(WaitForRunEnd(), "the eject did not end");
    for (int i = 0; i < 4; ++i)
        QCOMPARE(RowOf(QStringLiteral("d%1").arg(i)), -1);
    QVERIFY(sim_->Host().Plug(QStringLiteral("d2")));
    QTRY_VERIFY_WITH_TIMEOUT(RowOf(QStringLiteral("d2")) >= 0 && !page_->Scanning(), 30000);
    QCOMPARE(box->count(), 1);
    QCOMPARE(box->currentText(), QStringLiteral("1"));
    ConfigSnapshot written = SnapshotOfSettings(settings_);
    page_->PutControls(written);
    QCOMPARE(written.ThreadNumber, 2);

    for (const char* name : {"d0", "d1", "d3"}) {
        QVERIFY(sim_->Host().Plug(QString::fromLatin1(name)));
        QTRY_VERIFY_WITH_TIMEOUT(RowOf(QString::fromLatin1(name)) >= 0 && !page_->Scanning(), 30000);
    }
    QCOMPARE(box->count(), 4);
    QCOMPARE(box->currentText(), QStringLiteral("2"));
}

// A run takes its options from the controls; the settings keep what config.xml
// held at start, and a save writes what the controls show.
void TestDialogTest::aRunLeavesTheSettingsAsRead()
{
    settings_.isUpdate = 1; // no image is loaded: every port fails at once
    settings_.isHex = 0;
    settings_.isAutoIncrease = 0;
    settings_.Volume = QStringLiteral("BEFORE");
    settings_.ThreadNumber = 3;
    QVERIFY(Open(Bridges(3)));
    Button(T::kHexRadio)->click();
    Button(T::kAutoIncreaseCheck)->click();
    Edit(T::kVolumeLabelEdit)->setText(QStringLiteral("AFTER"));
    Combo(T::kThreadCombo)->setCurrentIndex(0);
    const ConfigSnapshot before = SnapshotOfSettings(settings_);

    page_->OnRunAll();
    QVERIFY(page_->Manager().snHex);
    QVERIFY(page_->Manager().snAutoIncrease);
    QCOMPARE(page_->Manager().threadCount, 1);
    QVERIFY2(WaitForRunEnd(), "the run did not end");
    QCOMPARE(SnapshotOfSettings(settings_), before);
    ConfigSnapshot written = SnapshotOfSettings(settings_);
    page_->PutControls(written);
    QCOMPARE(written.isHex, 1);
    QCOMPARE(written.isAutoIncrease, 1);
    QCOMPARE(written.Volume, QStringLiteral("AFTER"));
    QCOMPARE(written.ThreadNumber, 1);
}

// ---- ISO --------------------------------------------------------------------------

void TestDialogTest::isoPartitionBounds_data()
{
    QTest::addColumn<int>("family");
    QTest::addColumn<uint32_t>("word"); // base+83 (card controller) or base+2 (KV2208)
    QTest::addColumn<qint64>("sectors");

    QTest::newRow("card controller: bytes reversed, plus 1") << kChipFamilyQrt1 << 0x00100000u << qint64(0x1001);
    QTest::newRow("card controller: 2 TiB needs 64 bits") << kChipFamilyQrt1 << 0xFFFFFF3Fu << qint64(0x40000000);
    QTest::newRow("card controller: signed overflow") << kChipFamilyQrt1 << 0xFFFFFF7Fu << qint64(INT32_MIN);
    QTest::newRow("card controller: all ones wrap to 0") << kChipFamilyQrt1 << 0xFFFFFFFFu << qint64(0);
    QTest::newRow("KV2208: byte 2 high, byte 3 low, plus 1") << kChipFamily2208 << 0xA1B2C3D4u << qint64(0xB2A1 + 1);
    QTest::newRow("KV2208: low bytes ignored") << kChipFamily2208 << 0x0000FFFFu << qint64(1);
    QTest::newRow("KV2208: largest") << kChipFamily2208 << 0xFFFF0000u << qint64(0x10000);
    QTest::newRow("base family") << kChipFamilyBase << 0xFFFFFFFFu << qint64(0);
    QTest::newRow("no family") << kChipFamilyUnset << 0x00100000u << qint64(0);
}

void TestDialogTest::isoPartitionBounds()
{
    QFETCH(int, family);
    QFETCH(uint32_t, word);
    QFETCH(qint64, sectors);

    // Each family reads only its own word.
    RunImage image;
    image.parameterBlock.fill(0x00FF00FF);
    image.base2Word = 0x00FF00FF;
    if (family == kChipFamilyQrt1)
        image.parameterBlock[1] = word;
    else
        image.base2Word = word;
    QCOMPARE(CdromPartitionSectors(family, image), int64_t(sectors));

    QVERIFY(IsoFits(0, sectors));
    if (sectors <= 0) {
        QVERIFY(!IsoFits(1, sectors));
        QVERIFY(!IsoFits(UINT64_MAX, sectors));
        return;
    }
    const uint64_t limit = uint64_t(sectors) * 2048u;
    QVERIFY(IsoFits(limit, sectors));
    QVERIFY(!IsoFits(limit + 1, sectors));
    QVERIFY(!IsoFits(limit + (uint64_t(1) << 32), sectors));
}

void TestDialogTest::isoCheckedWhenARunStarts_data()
{
    QTest::addColumn<qint64>("isoBytes"); // -1: no file there
    QTest::addColumn<QList<int>>("checks");
    QTest::addColumn<bool>("refused");

    const qint64 limit = kSampleIsoSectors * 2048;
    const QList<int> updateFw{T::kUpdateFirmwareCheck};
    QTest::newRow("exactly L x 2048") << limit << updateFw << false;
    QTest::newRow("one byte more") << limit + 1 << updateFw << true;
    QTest::newRow("4 GiB more") << limit + (qint64(1) << 32) << updateFw << true;
    QTest::newRow("not checked without update FW") << limit + 1 << QList<int>{T::kRwTestCheck} << false;
    QTest::newRow("a file that is not there is left to the ISO step") << qint64(-1) << updateFw << false;
}

void TestDialogTest::isoCheckedWhenARunStarts()
{
    QFETCH(qint64, isoBytes);
    QFETCH(QList<int>, checks);
    QFETCH(bool, refused);

    settings_.BrowsePath = kSampleImages + QStringLiteral("kv2208-sample.img");
    settings_.IsoPath = Path(QStringLiteral("cd.iso"));
    if (isoBytes >= 0) {
        QFile iso(settings_.IsoPath);
        QVERIFY(iso.open(QIODevice::WriteOnly) && iso.resize(isoBytes)); // sparse
    }
    CheckInSettings(settings_, checks);
    QVERIFY(Open(Bridges(1)));
    const std::optional<RunImage>& image = page_->RunImageState().image();
    QVERIFY(image && image->isoFlag);
    QCOMPARE(CdromPartitionSectors(page_->RunImageFamily(), *image), kSampleIsoSectors);
    QVERIFY(Edit(T::kSourcePathEdit)->isVisibleTo(page_.get()));

    const QStringList listBefore = ListTexts();
    page_->OnRunAll();
    if (refused) {
        QCOMPARE(messages_, QStringList{kIsoTooLarge});
        QVERIFY(!page_->Manager().running);
        QVERIFY(Button(T::kRunAllButton)->isEnabled());
        Settle();
        QCOMPARE(ListTexts(), listBefore); // no row was made ready
        return;
    }
    QVERIFY(messages_.isEmpty());
    QVERIFY(!Button(T::kRunAllButton)->isEnabled());
    AbortAndWait();
}

// ---- the list -----------------------------------------------------------------------

void TestDialogTest::capacityColoursAfterAScan()
{
    struct Disk {
        const char* name;
        uint64_t bytes;
        std::optional<uint32_t> colour; // COLORREF
        const char* text;
    };
    const Disk disks[] = {
        {"sixteen", 16 * kGiB, 0x13458B, "16.00 G"},   {"thirtytwo", 31 * kGiB, 0x00A5FF, "31.00 G"},
        {"sixtyfour", 60 * kGiB, 0xFF0000, "60.00 G"}, {"onetwentyeight", 128 * kGiB, 0x00FF00, "128.00 G"},
        {"small", 8ull << 20, std::nullopt, "0.01 G"}, {"between", 20 * kGiB, std::nullopt, "20.00 G"},
    };
    std::vector<SimDeviceSpec> devices;
    for (const Disk& disk : disks)
        devices.push_back(RootHubChip(QString::fromLatin1(disk.name), int(devices.size()) + 1, SimChipModel::KV2208,
                                      disk.bytes));
    QVERIFY(Open(devices));

    for (const Disk& disk : disks) {
        const int row = RowOf(QString::fromLatin1(disk.name));
        QVERIFY2(row >= 0, disk.name);
        QCOMPARE(List().GetItemText(row, kColumnCapacity), QString::fromLatin1(disk.text));
        const std::optional<CListCtrlCl::CellStyle> style = List().GetCellStyle(row, kColumnCapacity);
        const uint32_t colour = style ? style->textColour : 0;
        QCOMPARE(colour, disk.colour.value_or(0));
        if (style)
            QVERIFY(!style->bold);
    }
}

// A device leaving during a run changes nothing; once the run flag is clear the
// next event rescans.
void TestDialogTest::deviceEventsIgnoredWhileRunning()
{
    QVERIFY(Open(Bridges(3)));
    const QString leaving = sim_->Host().DiskKey(QStringLiteral("d1"));
    const QStringList before = ListTexts();
    QVERIFY(RowOf(QStringLiteral("d1")) >= 0);

    page_->Manager().running = true;
    QVERIFY(sim_->Host().Unplug(QStringLiteral("d1")));
    Settle();
    page_->OnRefresh();
    Settle();
    QCOMPARE(ListTexts(), before);
    {
        const PortLock lock;
        QVERIFY(page_->Manager().FindPort(lock, leaving));
    }

    page_->Manager().running = false;
    const QString second = sim_->Host().DiskKey(QStringLiteral("d2"));
    QVERIFY(sim_->Host().Unplug(QStringLiteral("d2")));
    Settle();
    QVERIFY(ListTexts() != before);
    const PortLock lock;
    QVERIFY(!page_->Manager().FindPort(lock, second));
    QVERIFY(Port(lock, QStringLiteral("d0")));
}

void TestDialogTest::aDeviceChangeWhileARunEndsIsHandledAfterIt_data()
{
    QTest::addColumn<bool>("whileEnding"); // else once the run has ended
    QTest::addColumn<bool>("plug");
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("realClock");
    QTest::newRow("unplugged: its row goes") << true << false << QStringLiteral("d1") << false;
    QTest::newRow("plugged in: it is listed") << true << true << QStringLiteral("d3") << false;
    QTest::newRow("unplugged after the run") << false << false << QStringLiteral("d1") << false;
    QTest::newRow("plugged in after the run") << false << true << QStringLiteral("d3") << false;
    QTest::newRow("unplugged, on the real clock") << true << false << QStringLiteral("d1") << true;
    QTest::newRow("plugged in, on the real clock") << true << true << QStringLiteral("d3") << true;
}

// A device unplugged or plugged in while a run ends (here in the waiter's pause
// before the run controls come back) changes nothing while the run lasts and is
// handled once it has ended. The rescan, then or later, leaves the run's
// Pass/Total as it was, as it leaves the rows' results.
void TestDialogTest::aDeviceChangeWhileARunEndsIsHandledAfterIt()
{
    QFETCH(bool, whileEnding);
    QFETCH(bool, plug);
    QFETCH(QString, device);
    QFETCH(bool, realClock);
    settings_.WaitForFinish = 1;
    CheckInSettings(settings_, {T::kUpdateFirmwareCheck}); // no image: every port fails at once
    observedClock_ = std::make_unique<ObservedClock>();
    realClock_ = std::make_unique<RealTimeOutClock>();
    QVERIFY(Open(Bridges(4), realClock ? static_cast<platform::Clock*>(realClock_.get()) : observedClock_.get(),
                 {QStringLiteral("d3")}));
    // The first pause is the waiter's: the ports fail without a command.
    const auto holdTheFirstPause = [this](std::chrono::milliseconds) {
        if (gate_.Arrived() == 0)
            gate_.Pass();
    };
    observedClock_->onSleep = holdTheFirstPause;
    realClock_->onSleep = holdTheFirstPause;
    page_->OnRunAll();
    QTRY_COMPARE(gate_.Arrived(), 1);
    // Every port's result is in once the waiter pauses; the page takes it from its queue.
    const QString passTotal = QStringLiteral("0 / 3");
    QTRY_COMPARE(Edit(T::kPassTotalEdit)->text(), passTotal);
    if (!whileEnding) {
        gate_.OpenForGood();
        QVERIFY(WaitForRunEnd());
    }

    QString key = sim_->Host().DiskKey(device); // the key it leaves, or empty
    QVERIFY(plug ? sim_->Host().Plug(device) : sim_->Host().Unplug(device));
    if (plug)
        key = sim_->Host().DiskKey(device);
    QVERIFY(!key.isEmpty());
    const auto listed = [this, &key] {
        const PortLock lock;
        return page_->Manager().FindPort(lock, key) != nullptr;
    };
    Settle();
    if (whileEnding) {
        QVERIFY(page_->Manager().running);
        QCOMPARE(listed(), !plug);
        gate_.OpenForGood();
        QVERIFY(WaitForRunEnd());
        Settle();
    }
    QCOMPARE(listed(), plug);
    QCOMPARE(RowOf(device) >= 0, plug);
    for (const char* name : {"d0", "d2"})
        QVERIFY2(RowOf(QString::fromLatin1(name)) >= 0, name);
    QCOMPARE(Edit(T::kPassTotalEdit)->text(), passTotal);
}

// The device of a row the run does not work on (a chip that cannot be
// identified) is unplugged while a worker still writes another: its row goes
// once the run has ended, and the written device keeps its result.
void TestDialogTest::anUntouchedDeviceLeavingWhileWorkersRunIsRemovedAfterTheRun()
{
    CheckInSettings(settings_, {T::kUpdateFirmwareCheck});
    QVERIFY(UsePlainBridgeImage());
    std::vector<SimDeviceSpec> devices = Bridges(1);
    devices[0].commandLatency = std::chrono::seconds(1);
    devices.push_back(RootHubChip(QStringLiteral("unknown"), 2, SimChipModel::KV2206, 8ull << 20));
    QVERIFY(Open(devices, &timeOutClock_));
    const QString leaving = sim_->Host().DiskKey(QStringLiteral("unknown"));
    QVERIFY(RowOf(QStringLiteral("unknown")) >= 0);
    // The worker is held in its first command to the bridge.
    std::atomic<bool> held{false};
    timeOutClock_.OnTimeOut([this, &held] {
        if (!held.exchange(true))
            gate_.Pass();
    });
    page_->OnRunAll();
    QTRY_COMPARE(gate_.Arrived(), 1);

    QVERIFY(sim_->Host().Unplug(QStringLiteral("unknown")));
    Settle();
    QVERIFY(page_->Manager().running);
    {
        const PortLock lock;
        QVERIFY(page_->Manager().FindPort(lock, leaving));
    }
    gate_.OpenForGood();
    QVERIFY(WaitForRunEnd());
    timeOutClock_.OnTimeOut({});
    Settle();
    {
        const PortLock lock;
        QVERIFY(!page_->Manager().FindPort(lock, leaving));
    }
    const int written = RowOf(QStringLiteral("d0"));
    QVERIFY(written >= 0);
    QCOMPARE(List().GetItemText(written, kColumnStatus), kPassText);
}

// A device plugged in while the first scan waits on another's time-out is listed
// without a Refresh. The scan runs on a thread, so a page that subscribed to the
// device tree only after starting it would most often still be in time: the
// tree holds such a late subscription until the plug is done.
void TestDialogTest::aDeviceArrivingDuringTheFirstScanIsListed()
{
    std::vector<SimDeviceSpec> devices = Bridges(2);
    devices[0].faults.timeoutCommands = 1;
    holdLateSubscription_ = true;
    std::atomic<bool> plugged{false};
    // Plugged from a thread of its own, as a hot plug comes: the waiting command
    // holds its chip's lock.
    timeOutClock_.OnTimeOut([this, &plugged] {
        if (!plugged.exchange(true)) {
            std::thread([this] { sim_->Host().Plug(QStringLiteral("d1")); }).join();
            lateTree_->Plugged();
        }
    });
    QVERIFY(Open(devices, &timeOutClock_, {QStringLiteral("d1")}));
    timeOutClock_.OnTimeOut({});
    QVERIFY2(plugged, "the first scan met no time-out");

    QTRY_VERIFY_WITH_TIMEOUT(RowOf(QStringLiteral("d1")) >= 0, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!List().GetItemText(RowOf(QStringLiteral("d1")), kColumnVid).isEmpty(), 10000);
    QVERIFY(RowOf(QStringLiteral("d0")) >= 0);
    QVERIFY(RowOf(QStringLiteral("d0")) != RowOf(QStringLiteral("d1")));
}

// The first scan waits on the time-outs of a device that does not answer: the
// page is drawn meanwhile, and its progress bar shows and advances.
void TestDialogTest::theScanShowsItsProgressWhileTheWindowIsDrawn()
{
    // d1's first two commands time out: the clearing of its port index, and then
    // the identify, asked at half the scan.
    std::vector<SimDeviceSpec> devices = Bridges(2);
    devices[1].faults.timeoutCommands = 2;
    timeOutClock_.OnTimeOut([this] { gate_.Pass(); });
    QVERIFY(OpenWhileScanning(devices, &timeOutClock_));
    auto* bar = Item<QProgressBar>(T::kScanProgress);
    QVERIFY(bar);
    PaintCounter paints(page_.get());

    QTRY_COMPARE(gate_.Arrived(), 1);
    QVERIFY(page_->Manager().scanInProgress);
    QTRY_VERIFY(bar->isVisible());
    QCOMPARE(bar->value(), 0);
    QTRY_VERIFY(paints.count > 0);
    const int paintsBefore = paints.count;
    page_->update();
    QTRY_VERIFY(paints.count > paintsBefore);
    gate_.Release();

    QTRY_COMPARE(gate_.Arrived(), 2);
    QTRY_COMPARE(bar->value(), 50);
    QVERIFY(bar->isVisible());
    QVERIFY(page_->Manager().scanInProgress);
    // Refresh waits for the scan, and so does a run.
    page_->OnRefresh();
    page_->OnRunAll();
    QVERIFY(!page_->Manager().running);
    gate_.Release();

    QTRY_VERIFY(!page_->Scanning());
    Settle();
    QVERIFY(!bar->isVisible());
    QVERIFY(RowOf(QStringLiteral("d0")) >= 0);
    QVERIFY(RowOf(QStringLiteral("d1")) >= 0);
    QCOMPARE(gate_.Arrived(), 2);
}

// The same on the real clock, with devices that answer slowly: the bar is seen
// between its ends while the scan runs.
void TestDialogTest::theScanShowsItsProgressOnTheRealClock()
{
    std::vector<SimDeviceSpec> devices = Bridges(3);
    for (SimDeviceSpec& device : devices)
        device.commandLatency = std::chrono::milliseconds(40);
    QVERIFY(OpenWhileScanning(devices, &platform::SystemClock()));
    auto* bar = Item<QProgressBar>(T::kScanProgress);
    QVERIFY(bar);
    PaintCounter paints(page_.get());

    bool seenBetween = false;
    int paintsDuringScan = 0;
    QElapsedTimer limit;
    limit.start();
    while (page_->Manager().scanInProgress && limit.elapsed() < 60000) {
        QTest::qWait(10);
        if (page_->Manager().scanInProgress) {
            paintsDuringScan = paints.count;
            seenBetween = seenBetween || (bar->isVisible() && bar->value() > 0 && bar->value() < 100);
        }
    }
    QVERIFY2(seenBetween, "the bar did not advance while the scan ran");
    QVERIFY2(paintsDuringScan > 0, "the page was not drawn while the scan ran");
    QTRY_VERIFY(!page_->Scanning());
    Settle();
    QVERIFY(!bar->isVisible());
    for (const char* name : {"d0", "d1", "d2"})
        QVERIFY2(RowOf(QString::fromLatin1(name)) >= 0, name);
}

// The close (the window's, or a termination signal's: both take the page's
// values) during a first scan that waits on a device whose commands all time out:
// the scan stops at its next command instead of waiting out every one, and the
// page is drawn while the close waits. The scan is held in its first time-out
// until the page has been drawn during the close.
void TestDialogTest::theCloseEndsTheScanBetweenCommands()
{
    std::vector<SimDeviceSpec> devices = Bridges(3);
    devices[0].faults.timeoutCommands = 50;
    std::atomic<int> timeOuts{0};
    timeOutClock_.OnTimeOut([this, &timeOuts] {
        if (++timeOuts == 1)
            gate_.Pass();
    });
    QVERIFY(OpenWhileScanning(devices, &timeOutClock_));
    QTRY_COMPARE(gate_.Arrived(), 1);

    int paintsDuringClose = 0;
    const OnPaint paint(page_.get(), [this, &paintsDuringClose] {
        if (++paintsDuringClose == 1)
            gate_.Release();
    });
    page_->update();
    const TestingPageValues values = page_->Values();
    QVERIFY(!page_->Scanning());
    QVERIFY2(paintsDuringClose > 0, "the page was not drawn while the close waited for the scan");
    QCOMPARE(timeOuts.load(), 1);
    QCOMPARE(values.imagePath, Edit(T::kImagePathEdit)->text());
    // No scan starts after the close, not even for a device that comes.
    QVERIFY(sim_->Host().Unplug(QStringLiteral("d2")));
    page_->OnRefresh();
    QCoreApplication::processEvents();
    QVERIFY(!page_->Scanning());
}

// The same on the real clock, as the thread sanitizer runs it: the close comes
// while a command waits out its time-out, and at most the command that was
// already on its way is sent after it.
void TestDialogTest::theCloseEndsTheScanOnTheRealClock()
{
    std::vector<SimDeviceSpec> devices = Bridges(2);
    devices[0].faults.timeoutCommands = 50;
    realClock_ = std::make_unique<RealTimeOutClock>();
    RealTimeOutClock& clock = *realClock_;
    QVERIFY(OpenWhileScanning(devices, &clock));
    QTRY_VERIFY_WITH_TIMEOUT(clock.timeOuts > 0, 30000);
    PaintCounter paints(page_.get());
    page_->update();

    clock.marked = true;
    page_->Values();
    QVERIFY(!page_->Scanning());
    QVERIFY2(clock.timeOutsAfterMark <= 1, qPrintable(QString::number(clock.timeOutsAfterMark)));
    QVERIFY2(paints.count > 0, "the page was not drawn while the close waited for the scan");
}

// ---- the port menu ------------------------------------------------------------------

void TestDialogTest::portMenu_data()
{
    QTest::addColumn<int>("displayRowInfo");
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("row");
    QTest::addColumn<QList<int>>("items"); // empty: no menu
    QTest::addColumn<QList<int>>("greyed");

    const QList<int> three{T::kMenuRun, T::kMenuRemove, T::kMenuAbort};
    const QList<int> four = three + QList<int>{T::kMenuDeviceInfo};
    QTest::newRow("idle, no row information") << 0 << false << 0 << three << QList<int>{};
    QTest::newRow("running, no row information") << 0 << true << 0 << three
                                                 << QList<int>{T::kMenuRun, T::kMenuRemove};
    QTest::newRow("idle, row information") << 1 << false << 0 << four << QList<int>{};
    QTest::newRow("running, row information")
        << 1 << true << 0 << four << QList<int>{T::kMenuRun, T::kMenuRemove, T::kMenuDeviceInfo};
    QTest::newRow("an empty row of the list") << 1 << false << 15 << four << QList<int>{};
    QTest::newRow("outside any row") << 1 << false << -1 << QList<int>{} << QList<int>{};
}

void TestDialogTest::portMenu()
{
    QFETCH(int, displayRowInfo);
    QFETCH(bool, running);
    QFETCH(int, row);
    QFETCH(QList<int>, items);
    QFETCH(QList<int>, greyed);

    settings_.DisplayRowInfo = displayRowInfo;
    QVERIFY(Open(Bridges(1)));
    page_->Manager().running = running;
    const std::unique_ptr<QMenu> menu = page_->MakePortMenu(row);
    page_->Manager().running = false;
    if (items.isEmpty()) {
        QVERIFY(!menu);
        return;
    }
    QVERIFY(menu);
    QList<int> ids;
    QList<int> grey;
    QStringList texts;
    for (QAction* action : menu->actions()) {
        ids << action->data().toInt();
        texts << action->text();
        if (!action->isEnabled())
            grey << action->data().toInt();
    }
    QCOMPARE(ids, items);
    QCOMPARE(grey, greyed);
    QStringList expectedTexts{QStringLiteral("Run"), QStringLiteral("Remove"), QStringLiteral("Abort"),
                              QStringLiteral("Device Information")};
    QCOMPARE(texts, expectedTexts.mid(0, items.size()));
}

// Abort from the menu during a run: the port of the selected row is marked, and
// a port marked before its turn is left as it was made ready; the others pass.
// One worker takes the ports in key order, so the last one is marked in time.
// On the real clock, so that the mark meets a worker in its pauses.
void TestDialogTest::menuAbortMarksTheSelectedPorts()
{
    settings_.isUpdate = 1;
    settings_.ThreadNumber = 1;
    QVERIFY(UsePlainBridgeImage());
    QVERIFY(Open(QuickBridges(3), &platform::SystemClock()));
    QString last;
    {
        const PortLock lock;
        QCOMPARE(page_->Manager().Ports(lock).size(), size_t(3));
        last = page_->Manager().Ports(lock).rbegin()->first;
    }
    const int lastRow = [&] {
        const PortLock lock;
        return page_->Manager().FindPort(lock, last)->row;
    }();

    page_->OnRunAll();
    QVERIFY(page_->Manager().running);
    SelectRows({lastRow});
    const std::unique_ptr<QMenu> menu = page_->MakePortMenu(lastRow);
    QVERIFY(menu);
    QAction* abort = nullptr;
    for (QAction* action : menu->actions())
        if (action->data().toInt() == T::kMenuAbort)
            abort = action;
    QVERIFY(abort && abort->isEnabled());
    abort->trigger();
    {
        const PortLock lock;
        QCOMPARE(page_->Manager().Runs(lock).size(), size_t(3));
        for (const auto& [key, port] : page_->Manager().Ports(lock))
            QCOMPARE(bool(port->abortRequested), key == last);
    }
    QVERIFY2(WaitForRunEnd(), "the run did not end");
    for (int row = 0; row < List().GetItemCount(); ++row) {
        const PortLock lock;
        const auto& ports = page_->Manager().Ports(lock);
        const bool hasPort = std::any_of(ports.begin(), ports.end(), [row](const auto& entry) { return entry.second->row == row; });
        if (!hasPort)
            continue;
        QCOMPARE(List().GetItemText(row, kColumnStatus), row == lastRow ? QStringLiteral("Ready") : QStringLiteral("Pass"));
    }
}

// ---- serial start -------------------------------------------------------------------

void TestDialogTest::serialTyping_data()
{
    QTest::addColumn<int>("snIsNumber");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("switchTo"); // a base radio clicked before `more` is typed; 0: none
    QTest::addColumn<int>("caret");    // where `more` goes; -1: at the end
    QTest::addColumn<QString>("more");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("caretAfter");

    const QString thirty(30, QLatin1Char('7'));
    QTest::newRow("decimal: G refused") << 1 << false << "12" << 0 << -1 << "G" << "12" << 2;
    QTest::newRow("hex: G refused") << 1 << true << "12" << 0 << -1 << "G" << "12" << 2;
    QTest::newRow("hex: A accepted") << 1 << true << "12" << 0 << -1 << "A" << "12A" << 3;
    QTest::newRow("hex: lower case accepted") << 1 << true << "12" << 0 << -1 << "fa" << "12fa" << 4;
    QTest::newRow("decimal: A refused") << 1 << false << "12" << 0 << -1 << "A" << "12" << 2;
    QTest::newRow("refused inside: caret one place left") << 1 << false << "125" << 0 << 1 << "B" << "125" << 1;
    QTest::newRow("switched to decimal: the next letter refused")
        << 1 << true << "1A" << int(T::kDecimalRadio) << -1 << "B" << "1A" << 2;
    QTest::newRow("switched to hex: letters accepted")
        << 1 << false << "19" << int(T::kHexRadio) << -1 << "B" << "19B" << 3;
    QTest::newRow("free text: anything") << 0 << false << "12" << 0 << -1 << "G-x" << "12G-x" << 5;
    QTest::newRow("free text: 30 characters") << 0 << false << "" << 0 << -1 << thirty << thirty << 30;
    QTest::newRow("free text: a 31st refused") << 0 << false << thirty << 0 << -1 << "x" << thirty << 30;
    QTest::newRow("numbers: a 31st digit refused") << 1 << false << thirty << 0 << -1 << "1" << thirty << 30;
}

void TestDialogTest::serialTyping()
{
    QFETCH(int, snIsNumber);
    QFETCH(bool, hex);
    QFETCH(QString, typed);
    QFETCH(int, switchTo);
    QFETCH(int, caret);
    QFETCH(QString, more);
    QFETCH(QString, shown);
    QFETCH(int, caretAfter);

    settings_.SNIsNumber = snIsNumber;
    settings_.isHex = hex;
    QVERIFY(Open(Bridges(1)));
    QLineEdit* serial = Edit(T::kSerialEdit);
    QCOMPARE(serial->text(), QString());
    QTest::keyClicks(serial, typed);
    QCOMPARE(serial->text(), typed);
    if (switchTo != 0)
        Button(switchTo)->click();
    if (caret >= 0)
        serial->setCursorPosition(caret);
    QTest::keyClicks(serial, more);
    QCOMPARE(serial->text(), shown);
    QCOMPARE(serial->cursorPosition(), caretAfter);
}

void TestDialogTest::serialStartMustCountInTheChosenBase_data()
{
    QTest::addColumn<int>("snIsNumber");
    QTest::addColumn<bool>("typedInHex");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("runInHex");
    QTest::addColumn<bool>("autoIncrease");
    QTest::addColumn<bool>("refused");

    QTest::newRow("hex start, decimal run, auto increase") << 1 << true << "1A" << false << true << true;
    QTest::newRow("hex start, hex run, auto increase") << 1 << true << "1A" << true << true << false;
    QTest::newRow("decimal start, hex run, auto increase") << 1 << false << "19" << true << true << false;
    QTest::newRow("hex start, decimal run, every port the same serial") << 1 << true << "1A" << false << false
                                                                        << false;
    QTest::newRow("free text with auto increase") << 0 << false << "AB-1" << false << true << true;
    QTest::newRow("free text in hex with auto increase") << 0 << true << "AB-1" << true << true << true;
    QTest::newRow("empty start counts from 0") << 1 << false << "" << false << true << false;
}

void TestDialogTest::serialStartMustCountInTheChosenBase()
{
    QFETCH(int, snIsNumber);
    QFETCH(bool, typedInHex);
    QFETCH(QString, typed);
    QFETCH(bool, runInHex);
    QFETCH(bool, autoIncrease);
    QFETCH(bool, refused);

    settings_.SNIsNumber = snIsNumber;
    settings_.isHex = typedInHex;
    settings_.isAutoIncrease = autoIncrease;
    settings_.isUpdate = 1; // no image is loaded: a started run fails every port at once
    QVERIFY(Open(Bridges(1)));
    QTest::keyClicks(Edit(T::kSerialEdit), typed);
    QCOMPARE(Edit(T::kSerialEdit)->text(), typed);
    Button(runInHex ? T::kHexRadio : T::kDecimalRadio)->click();
    QCOMPARE(Button(T::kHexRadio)->isChecked(), runInHex);

    page_->OnRunAll();
    if (refused) {
        QCOMPARE(messages_, QStringList{kSerialNotANumber});
        QVERIFY(!page_->Manager().running);
        QVERIFY(Button(T::kRunAllButton)->isEnabled());
        QVERIFY(!Edit(T::kSerialEdit)->isReadOnly());
        return;
    }
    QVERIFY(messages_.isEmpty());
    QVERIFY(!Button(T::kRunAllButton)->isEnabled());
    QVERIFY2(WaitForRunEnd(), "the run did not end");
    QCOMPARE(List().GetItemText(RowOf(QStringLiteral("d0")), kColumnUpdateFirmware), kNoImage);
}

void TestDialogTest::serialControlsReadOnlyDuringARun()
{
    settings_.isHex = 0;
    QVERIFY(Open(Bridges(1)));
    QLineEdit* serial = Edit(T::kSerialEdit);
    QTest::keyClicks(serial, QStringLiteral("41"));

    page_->EnableRunControls(false);
    for (int id : {T::kRunAllButton, T::kImageBrowseButton, T::kSourceBrowseButton, T::kSafelyRemoveButton,
                   T::kRefreshButton, T::kHexRadio, T::kDecimalRadio})
        QVERIFY2(!DialogItem(page_.get(), id)->isEnabled(), qPrintable(QString::number(id)));
    QVERIFY(Button(T::kAbortButton)->isEnabled());
    QVERIFY(serial->isReadOnly());
    QTest::keyClicks(serial, QStringLiteral("9"));
    QCOMPARE(serial->text(), QStringLiteral("41"));
    Button(T::kHexRadio)->click();
    QVERIFY(Button(T::kDecimalRadio)->isChecked());

    page_->EnableRunControls(true);
    for (int id : {T::kRunAllButton, T::kImageBrowseButton, T::kSourceBrowseButton, T::kSafelyRemoveButton,
                   T::kRefreshButton, T::kHexRadio, T::kDecimalRadio})
        QVERIFY2(DialogItem(page_.get(), id)->isEnabled(), qPrintable(QString::number(id)));
    QTest::keyClicks(serial, QStringLiteral("9"));
    QCOMPARE(serial->text(), QStringLiteral("419"));
}

// ---- per image ------------------------------------------------------------------------

void TestDialogTest::serialRememberedPerImage_data()
{
    QTest::addColumn<QString>("imageA"); // a copy of the KV2206 sample, relative to the test folder
    QTest::newRow("folders with '/'") << "images/A.img";
    QTest::newRow("a folder with '\\'") << "images/windows\\A.img";
}

// Loading B after A keeps A's serial under A's file name and shows B's own; going
// back to A shows A's again and keeps B's.
void TestDialogTest::serialRememberedPerImage()
{
    QFETCH(QString, imageA);

    settings_.isHex = 0;
    const QString pathA = Path(imageA);
    const QString pathB = kSampleImages + QStringLiteral("kv2208-sample.img");
    QVERIFY(WriteFile(pathA, ReadAll(kSampleImages + QStringLiteral("kv2206-sample.img"))));
    QVERIFY(Open(Bridges(1)));
    QLineEdit* serial = Edit(T::kSerialEdit);

    QVERIFY(page_->LoadImage(pathA));
    QCOMPARE(Edit(T::kImagePathEdit)->text(), pathA);
    QCOMPARE(serial->text(), QStringLiteral("220600000001"));
    serial->selectAll();
    QTest::keyClicks(serial, QStringLiteral("500"));
    QCOMPARE(serial->text(), QStringLiteral("500"));

    QVERIFY(page_->LoadImage(pathB));
    QCOMPARE(serial->text(), QStringLiteral("220800000001"));
    QCOMPARE(settings_.TestFiles, (std::map<QString, QString>{{"A.img", "500"}}));

    QVERIFY(page_->LoadImage(pathA));
    QCOMPARE(serial->text(), QStringLiteral("500"));
    QCOMPARE(settings_.TestFiles,
             (std::map<QString, QString>{{"A.img", "500"}, {"kv2208-sample.img", "220800000001"}}));
    // What is shown is what the edit accepts from then on.
    QTest::keyClicks(serial, QStringLiteral("G"));
    QCOMPARE(serial->text(), QStringLiteral("500"));
}

void TestDialogTest::rememberedSerialPassesTheRule_data()
{
    QTest::addColumn<int>("snIsNumber");
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QString>("inImage");
    QTest::addColumn<QString>("remembered"); // null: none
    QTest::addColumn<QString>("shown");

    // A remembered counter is shown as it is, whatever the base or its length:
    // the run refuses what it cannot count from (rememberedCounterIsNeverReplaced).
    QTest::newRow("remembered") << 1 << false << "000456" << "700" << "700";
    QTest::newRow("remembered, not a number") << 1 << false << "000456" << "12G4" << "12G4";
    QTest::newRow("remembered hex, decimal mode") << 1 << false << "000456" << "ABC" << "ABC";
    QTest::newRow("remembered hex, hex mode") << 1 << true << "000456" << "ABC" << "ABC";
    QTest::newRow("free text: remembered as it is") << 0 << false << "000456" << "12G4" << "12G4";
    QTest::newRow("remembered empty: the image's") << 1 << false << "000456" << "" << "000456";
    QTest::newRow("remembered too long") << 0 << false << "000456" << QString(31, QLatin1Char('1'))
                                         << QString(31, QLatin1Char('1'));
    QTest::newRow("the image's, not a number") << 1 << true << "IMAGE0" << QString() << "IMAGE0";
    QTest::newRow("the image's hex, decimal mode") << 1 << false << "0000AB" << QString() << "0000AB";
    QTest::newRow("the image's as free text") << 0 << true << "IMAGE0" << QString() << "IMAGE0";
    QTest::newRow("neither a number: the remembered") << 1 << false << "IMAGE0" << "12G4" << "12G4";
}

// The image named by config.xml is loaded when the page opens, with the serial
// remembered for it there.
void TestDialogTest::rememberedSerialPassesTheRule()
{
    QFETCH(int, snIsNumber);
    QFETCH(bool, hex);
    QFETCH(QString, inImage);
    QFETCH(QString, remembered);
    QFETCH(QString, shown);

    settings_.SNIsNumber = snIsNumber;
    settings_.isHex = hex;
    settings_.BrowsePath = Path(QStringLiteral("images/C.bin"));
    QVERIFY(WriteImage(settings_.BrowsePath, ImageBytes(production_farm::kPlainBridgeImage, 0x6E4B, 0x6C2F, inImage)));
    if (!remembered.isNull())
        settings_.TestFiles[QStringLiteral("C.bin")] = remembered;
    QVERIFY(Open(Bridges(1)));
    QVERIFY(page_->RunImageState().image());
    QCOMPARE(page_->RunImageState().image()->serialText, inImage);
    QCOMPARE(Edit(T::kSerialEdit)->text(), shown);
}

void TestDialogTest::rememberedCounterIsNeverReplaced_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<bool>("autoIncrease");
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<QString>("message");

    const QString tooLong = QStringLiteral("The serial number start is too long: at most 30 characters.");
    QTest::newRow("hex counter, decimal chosen") << false << true << "00FF" << kSerialNotANumber;
    QTest::newRow("31 digits") << false << true << QString(31, QLatin1Char('9')) << tooLong;
    QTest::newRow("31 hex digits, not a number either") << false << true << QString(31, QLatin1Char('F')) << tooLong;
    QTest::newRow("31 characters as every port's serial") << true << false << QString(31, QLatin1Char('1'))
                                                          << tooLong;
}

// An image whose own serial is 000001 with a counter remembered for it that the
// run cannot count from: the page shows the remembered text, a run is refused
// with the reason, and the close keeps the remembered text.
void TestDialogTest::rememberedCounterIsNeverReplaced()
{
    QFETCH(bool, hex);
    QFETCH(bool, autoIncrease);
    QFETCH(QString, remembered);
    QFETCH(QString, message);

    settings_.isHex = hex;
    settings_.isUpdate = 1;
    settings_.isAutoIncrease = autoIncrease;
    settings_.TestFiles[QStringLiteral("plain.bin")] = remembered;
    QVERIFY(UsePlainBridgeImage());
    QVERIFY(Open(Bridges(1)));
    const QString flash = QDir(sim_->Host().DeviceFolder(QStringLiteral("d0"))).filePath(QStringLiteral("flash.bin"));
    const QByteArray flashBefore = ReadAll(flash);
    QCOMPARE(Edit(T::kSerialEdit)->text(), remembered);

    QTest::mouseClick(Button(T::kRunAllButton), Qt::LeftButton);
    QCOMPARE(messages_, QStringList{message});
    QVERIFY(!page_->Manager().running);
    QVERIFY(Button(T::kRunAllButton)->isEnabled());
    QCOMPARE(ReadAll(flash), flashBefore);
    QCOMPARE(Edit(T::kSerialEdit)->text(), remembered);
    QCOMPARE(page_->Values().serialNumber, remembered);
}

void TestDialogTest::imageShowsItsControls_data()
{
    QTest::addColumn<QString>("sample");
    QTest::addColumn<int>("family");
    QTest::addColumn<bool>("iso");

    QTest::newRow("KV2206: base family") << "kv2206-sample.img" << kChipFamilyBase << false;
    QTest::newRow("KV2208: a CD-ROM unit") << "kv2208-sample.img" << kChipFamily2208 << true;
    QTest::newRow("KV2301: the recovery") << "kv2301-sample.img" << kChipFamilyQrt1 << false;
}

// The loaded image decides what the page offers: the recovery box and its column
// for the card controller's family, the ISO path and column for an image with a
// CD-ROM unit.
void TestDialogTest::imageShowsItsControls()
{
    QFETCH(QString, sample);
    QFETCH(int, family);
    QFETCH(bool, iso);

    QVERIFY(Open(Bridges(1)));
    QVERIFY(page_->LoadImage(kSampleImages + sample));
    QCOMPARE(page_->RunImageFamily(), family);
    const bool qrt1 = family == kChipFamilyQrt1;
    QCOMPARE(Button(T::kRecoveryCheck)->isVisibleTo(page_.get()), qrt1);
    QCOMPARE(Edit(T::kSourcePathEdit)->isVisibleTo(page_.get()), iso);
    QCOMPARE(Button(T::kSourceBrowseButton)->isVisibleTo(page_.get()), iso);
    QCOMPARE(List().GetColumnWidth(kColumnIso) > 0, iso);

    QCOMPARE(List().GetColumnWidth(kColumnRecovery), 0);
    Button(T::kRecoveryCheck)->click();
    QVERIFY(Button(T::kRecoveryCheck)->isChecked());
    QCOMPARE(List().GetColumnWidth(kColumnRecovery) > 0, qrt1);
    Button(T::kRecoveryCheck)->click();
    QCOMPARE(List().GetColumnWidth(kColumnRecovery), 0);
}

void TestDialogTest::volumeLabelPerVidPid_data()
{
    QTest::addColumn<bool>("volumeUpdate");
    QTest::newRow("IsVolumeUpdate set") << true;
    QTest::newRow("IsVolumeUpdate unset") << false;
}

void TestDialogTest::volumeLabelPerVidPid()
{
    QFETCH(bool, volumeUpdate);

    settings_.IsVolumeUpdate = volumeUpdate;
    settings_.Volume = QStringLiteral("START");
    settings_.VolumeLabels[QStringLiteral("33334444")] = QStringLiteral("LABELB");
    const std::map<QString, QString> remembered = settings_.VolumeLabels;
    const QString pathA = Path(QStringLiteral("A.bin"));
    const QString pathB = Path(QStringLiteral("B.bin"));
    QVERIFY(WriteImage(pathA, ImageBytes(production_farm::kPlainBridgeImage, 0x1111, 0x2222, "000001")));
    QVERIFY(WriteImage(pathB, ImageBytes(production_farm::kPlainBridgeImage, 0x3333, 0x4444, "000001")));
    QVERIFY(Open(Bridges(1)));
    QLineEdit* label = Edit(T::kVolumeLabelEdit);
    QCOMPARE(label->text(), QStringLiteral("START"));

    QVERIFY(page_->LoadImage(pathA));
    QCOMPARE(page_->RunImageState().image()->vid, uint16_t(0x1111));
    if (!volumeUpdate) {
        label->setText(QStringLiteral("TYPED"));
        QVERIFY(page_->LoadImage(pathB));
        QCOMPARE(label->text(), QStringLiteral("TYPED"));
        QCOMPARE(settings_.VolumeLabels, remembered);
        // Without a VIDPID key the close stores no label either.
        QCOMPARE(page_->Values().vidPid, QString());
        return;
    }
    QCOMPARE(label->text(), QString());
    label->setText(QStringLiteral("LABELA"));

    QVERIFY(page_->LoadImage(pathB));
    QCOMPARE(label->text(), QStringLiteral("LABELB"));
    QCOMPARE(settings_.VolumeLabels.at(QStringLiteral("11112222")), QStringLiteral("LABELA"));
    label->setText(QStringLiteral("LABELB2"));

    QVERIFY(page_->LoadImage(pathA));
    QCOMPARE(label->text(), QStringLiteral("LABELA"));
    QCOMPARE(settings_.VolumeLabels.at(QStringLiteral("33334444")), QStringLiteral("LABELB2"));
}

void TestDialogTest::autoIncreaseRunKeepsTheLastSerial_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QStringList>("given");

    QTest::newRow("decimal") << false << "0041" << QStringList{"0042", "0043", "0044"};
    QTest::newRow("hex") << true << "00FE" << QStringList{"00FF", "0100", "0101"};
    QTest::newRow("hex typed in lower case") << true << "00fe" << QStringList{"00FF", "0100", "0101"};
}

// A run with Auto Increase over three ports on the real clock: each port gets the
// next serial, and after each counted write the page shows the last one given and
// keeps it for the image, in the settings and in config.xml.
void TestDialogTest::autoIncreaseRunKeepsTheLastSerial()
{
    QFETCH(bool, hex);
    QFETCH(QString, start);
    QFETCH(QStringList, given);

    settings_.isUpdate = 1;
    settings_.isAutoIncrease = 1;
    settings_.isHex = hex;
    QVERIFY(UsePlainBridgeImage());
    QVERIFY(Open(QuickBridges(3), &platform::SystemClock()));
    QLineEdit* serial = Edit(T::kSerialEdit);
    serial->selectAll();
    QTest::keyClicks(serial, start);
    QCOMPARE(serial->text(), start);

    page_->OnRunAll();
    QVERIFY(serial->isReadOnly());
    QVERIFY2(WaitForRunEnd(), "the run did not end");
    QStringList shown;
    for (int i = 0; i < 3; ++i) {
        const int row = RowOf(QStringLiteral("d%1").arg(i));
        QCOMPARE(List().GetItemText(row, kColumnStatus), QStringLiteral("Pass"));
        shown << List().GetItemText(row, kColumnSerial);
    }
    std::sort(shown.begin(), shown.end());
    QCOMPARE(shown, given);
    QCOMPARE(serial->text(), given.last());
    QVERIFY(!serial->isReadOnly());
    QCOMPARE(settings_.TestFiles.at(QStringLiteral("plain.bin")), given.last());

    QCOMPARE(StoredCounter(QStringLiteral("plain.bin")), given.last());
}

// A run that ended while its last counter saves are still on their way to the
// page, as when the window closes during a run (the close joins the run without
// taking the page's queued calls): the close stores the counter saved, not the
// edit's older text.
void TestDialogTest::theCloseKeepsTheCounterSavedAsTheRunEnded()
{
    settings_.isUpdate = 1;
    settings_.isAutoIncrease = 1;
    settings_.isHex = 0;
    QVERIFY(UsePlainBridgeImage());
    QVERIFY(Open(QuickBridges(2), &platform::SystemClock()));
    QCOMPARE(Edit(T::kSerialEdit)->text(), QStringLiteral("000001"));

    page_->OnRunAll();
    page_->Manager().JoinThreads();
    QCOMPARE(page_->Values().serialNumber, QStringLiteral("000003"));
    QCOMPARE(Edit(T::kSerialEdit)->text(), QStringLiteral("000003"));
    QCOMPARE(settings_.TestFiles.at(QStringLiteral("plain.bin")), QStringLiteral("000003"));
}

// config.xml names the image without a folder and the program runs from the
// image's folder: the image loads with its folder, and its counter is kept.
void TestDialogTest::anImagePathWithoutAFolderKeepsItsCounter()
{
    settings_.isUpdate = 1;
    settings_.isAutoIncrease = 1;
    settings_.isHex = 0;
    QVERIFY(UsePlainBridgeImage());
    const QString folder = QFileInfo(settings_.BrowsePath).absolutePath();
    settings_.BrowsePath = QStringLiteral("plain.bin");
    const QString startedIn = QDir::currentPath();
    QVERIFY(QDir::setCurrent(folder));
    const bool opened = Open(QuickBridges(2), &platform::SystemClock());
    QVERIFY(QDir::setCurrent(startedIn));
    QVERIFY(opened);
    QVERIFY(page_->RunImageState().image());
    QCOMPARE(Edit(T::kImagePathEdit)->text(), QDir(folder).filePath(QStringLiteral("plain.bin")));

    page_->OnRunAll();
    QVERIFY2(WaitForRunEnd(), "the run did not end");
    QVERIFY(messages_.isEmpty());
    QCOMPARE(Edit(T::kSerialEdit)->text(), QStringLiteral("000003"));
    QCOMPARE(StoredCounter(QStringLiteral("plain.bin")), QStringLiteral("000003"));
    QCOMPARE(page_->Values().imagePath, QDir(folder).filePath(QStringLiteral("plain.bin")));
}

void TestDialogTest::theImagesOwnSerialIsWrittenAsItIs_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QString>("inImage");
    QTest::addColumn<bool>("autoIncrease");
    QTest::addColumn<QString>("message"); // empty: the run writes

    QTest::newRow("letters, every port's serial") << true << "SN-A01" << false << QString();
    QTest::newRow("hex digits in decimal mode, every port's serial") << false << "0000AB" << false << QString();
    QTest::newRow("letters, counted: refused") << true << "SN-A01" << true << kSerialNotANumber;
    QTest::newRow("hex digits, counted in decimal: refused") << false << "0000AB" << true << kSerialNotANumber;
}

// An image whose own serial does not pass the edit's rule (SNIsNumber): it is
// shown as it is; with Update FW alone the device gets it, and a counting run
// refuses to start from it.
void TestDialogTest::theImagesOwnSerialIsWrittenAsItIs()
{
    QFETCH(bool, hex);
    QFETCH(QString, inImage);
    QFETCH(bool, autoIncrease);
    QFETCH(QString, message);

    settings_.SNIsNumber = 1;
    settings_.isHex = hex;
    settings_.isUpdate = 1;
    settings_.isAutoIncrease = autoIncrease;
    settings_.BrowsePath = Path(QStringLiteral("images/own.bin"));
    QVERIFY(WriteImage(settings_.BrowsePath, ImageBytes(production_farm::kPlainBridgeImage, 0x6E4B, 0x6C2F, inImage)));
    QVERIFY(Open(QuickBridges(1), &platform::SystemClock()));
    QCOMPARE(Edit(T::kSerialEdit)->text(), inImage);
    const QString flash = QDir(sim_->Host().DeviceFolder(QStringLiteral("d0"))).filePath(QStringLiteral("flash.bin"));
    const QByteArray flashBefore = ReadAll(flash);

    QTest::mouseClick(Button(T::kRunAllButton), Qt::LeftButton);
    if (!message.isEmpty()) {
        QCOMPARE(messages_, QStringList{message});
        QVERIFY(!page_->Manager().running);
        QCOMPARE(ReadAll(flash), flashBefore);
        return;
    }
    QVERIFY2(WaitForRunEnd(), "the run did not end");
    QVERIFY(messages_.isEmpty());
    const int row = RowOf(QStringLiteral("d0"));
    QCOMPARE(List().GetItemText(row, kColumnStatus), QStringLiteral("Pass"));
    QCOMPARE(List().GetItemText(row, kColumnSerial), inImage);
    QVERIFY(ReadAll(flash).contains(QByteArray::fromRawData(reinterpret_cast<const char*>(inImage.utf16()),
                                                            inImage.size() * 2)));
    QCOMPARE(Edit(T::kSerialEdit)->text(), inImage);
}

// isRecovery kept in config.xml and a bridge image: the box is hidden, the steps
// are offered as usual and Run All writes the image without any recovery.
// Values of the wrong type in config.xml: the load lists each with the value used,
// and each box shows that value, the one a run takes from it.
void TestDialogTest::unusableSettingsShowTheValueUsed()
{
    QVERIFY(WriteFile(Path(QStringLiteral("config.xml")),
                      "<Root><isUpdate>yes</isUpdate><ThreadNumber>eight</ThreadNumber>"
                      "<TestBufferSize>99</TestBufferSize><FormatType>x7</FormatType><isRWTest>1</isRWTest></Root>"));
    const ConfigLoadResult loaded = ConfigWriter(dir_->path()).Load(settings_);
    // The thread box then offers every listed device: the message says so, not 0.
    const std::pair<const char*, const char*> said[] = {
        {"isUpdate \"yes\"", "; 0 is used instead."},
        {"ThreadNumber \"eight\"", "; one thread for each listed device is used instead."},
        {"TestBufferSize \"99\"", "; 0 is used instead."},
        {"FormatType \"x7\"", "; 0 is used instead."},
    };
    QStringList named;
    for (const QString& message : loaded.messages)
        for (const auto& [key, used] : said)
            if (message.contains(QString::fromLatin1(key)) && message.endsWith(QString::fromLatin1(used)))
                named << QString::fromLatin1(key);
    QCOMPARE(named.size(), 4);
    QCOMPARE(loaded.messages.size(), 4);

    QVERIFY(Open(Bridges(3)));
    QVERIFY(!Button(T::kUpdateFirmwareCheck)->isChecked());
    QCOMPARE(Combo(T::kTestSizeCombo)->currentText(), QStringLiteral("1 K"));
    QCOMPARE(Combo(T::kFileSystemCombo)->currentText(), QStringLiteral("FAT32"));
    QCOMPARE(Combo(T::kThreadCombo)->currentText(), QStringLiteral("3"));
    // What a save writes back is what was shown; the thread choice as it was read
    // (0: the last item, whatever the port count).
    ConfigSnapshot written = SnapshotOfSettings(settings_);
    page_->PutControls(written);
    QCOMPARE(written.TestBufferSize, 0);
    QCOMPARE(written.FormatType, 0);
    QCOMPARE(written.ThreadNumber, 0);
}

void TestDialogTest::hiddenRecoveryRunsNoRecovery()
{
    settings_.isRecovery = 1;
    settings_.isUpdate = 1;
    QVERIFY(UsePlainBridgeImage());
    QVERIFY(Open(QuickBridges(1), &platform::SystemClock()));
    QVERIFY(!Button(T::kRecoveryCheck)->isVisibleTo(page_.get()));
    QVERIFY(Button(T::kUpdateFirmwareCheck)->isEnabled());
    QVERIFY(Button(T::kUpdateFirmwareCheck)->isChecked());
    QCOMPARE(List().GetColumnWidth(kColumnRecovery), 0);

    QTest::mouseClick(Button(T::kRunAllButton), Qt::LeftButton);
    QVERIFY(!page_->Manager().recovery);
    QVERIFY(page_->Manager().updateFirmware);
    QVERIFY2(WaitForRunEnd(), "the run did not end");
    const int row = RowOf(QStringLiteral("d0"));
    QCOMPARE(List().GetItemText(row, kColumnStatus), QStringLiteral("Pass"));
    QCOMPARE(List().GetItemText(row, kColumnRecovery), QStringLiteral("--"));
    QCOMPARE(List().GetItemText(row, kColumnSerial), QStringLiteral("000001"));
    QVERIFY(messages_.isEmpty());
}

void TestDialogTest::usedUpCounterWritesNothing_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QString>("start");

    QTest::newRow("30 nines") << false << QString(30, QLatin1Char('9'));
    QTest::newRow("30 hex Fs") << true << QString(30, QLatin1Char('F'));
}

// A counter at the top of what the serial edit holds: no port is written, each
// says that the serials are used up, and the counter is kept as it was.
void TestDialogTest::usedUpCounterWritesNothing()
{
    QFETCH(bool, hex);
    QFETCH(QString, start);

    settings_.isUpdate = 1;
    settings_.isAutoIncrease = 1;
    settings_.isHex = hex;
    QVERIFY(UsePlainBridgeImage());
    QVERIFY(Open(QuickBridges(2), &platform::SystemClock()));
    std::vector<QByteArray> flashBefore;
    for (int i = 0; i < 2; ++i)
        flashBefore.push_back(ReadAll(QDir(sim_->Host().DeviceFolder(QStringLiteral("d%1").arg(i))).filePath(QStringLiteral("flash.bin"))));
    QLineEdit* serial = Edit(T::kSerialEdit);
    serial->selectAll();
    QTest::keyClicks(serial, start);
    QCOMPARE(serial->text(), start);

    QTest::mouseClick(Button(T::kRunAllButton), Qt::LeftButton);
    QVERIFY2(WaitForRunEnd(), "the run did not end");
    for (int i = 0; i < 2; ++i) {
        const int row = RowOf(QStringLiteral("d%1").arg(i));
        QCOMPARE(List().GetItemText(row, kColumnStatus), QStringLiteral("Fail"));
        QCOMPARE(List().GetItemText(row, kColumnUpdateFirmware), QStringLiteral("Serial Numbers Used Up"));
        QCOMPARE(ReadAll(QDir(sim_->Host().DeviceFolder(QStringLiteral("d%1").arg(i))).filePath(QStringLiteral("flash.bin"))),
                 flashBefore[size_t(i)]);
    }
    QCOMPARE(serial->text(), start);
    QCOMPARE(page_->Values().serialNumber, start);
    QVERIFY(!QFileInfo::exists(config_->Path()));
}

void TestDialogTest::failedCounterSaveStopsTheRun_data()
{
    QTest::addColumn<bool>("configIsAFolder"); // else its folder goes once the page is open
    QTest::addColumn<QString>("reason");       // a part of what the message says

    QTest::newRow("config.xml is a folder") << true << "cannot be used";
    QTest::newRow("its folder is gone") << false << "Cannot create the settings file";
}

// Three ports, one worker: the counter cannot be saved after the first write. The
// operator is told at once which file and why, the first port finishes, and the
// other two are not started, so no serial goes out that is not remembered.
void TestDialogTest::failedCounterSaveStopsTheRun()
{
    QFETCH(bool, configIsAFolder);
    QFETCH(QString, reason);

    settings_.isUpdate = 1;
    settings_.isAutoIncrease = 1;
    settings_.isHex = 0;
    settings_.ThreadNumber = 1;
    QVERIFY(UsePlainBridgeImage());
    configFolder_ = Path(QStringLiteral("program"));
    QVERIFY(QDir().mkpath(configFolder_ + (configIsAFolder ? QStringLiteral("/config.xml") : QString())));
    QVERIFY(Open(QuickBridges(3), &platform::SystemClock()));
    if (!configIsAFolder)
        QVERIFY(QDir(configFolder_).removeRecursively());
    const auto flashOf = [this](int i) {
        return ReadAll(QDir(sim_->Host().DeviceFolder(QStringLiteral("d%1").arg(i))).filePath(QStringLiteral("flash.bin")));
    };
    std::vector<QByteArray> flashBefore;
    for (int i = 0; i < 3; ++i)
        flashBefore.push_back(flashOf(i));
    QCOMPARE(Combo(T::kThreadCombo)->currentText(), QStringLiteral("1"));
    QCOMPARE(Edit(T::kSerialEdit)->text(), QStringLiteral("000001"));

    QTest::mouseClick(Button(T::kRunAllButton), Qt::LeftButton);
    QVERIFY2(WaitForRunEnd(), "the run did not end");
    QCOMPARE(messages_.size(), 1);
    QVERIFY2(messages_.front().contains(QStringLiteral("could not be saved")), qPrintable(messages_.front()));
    QVERIFY2(messages_.front().contains(config_->Path()), qPrintable(messages_.front()));
    QVERIFY2(messages_.front().contains(reason), qPrintable(messages_.front()));

    QStringList statuses;
    int written = 0;
    for (int i = 0; i < 3; ++i) {
        const int row = RowOf(QStringLiteral("d%1").arg(i));
        statuses << List().GetItemText(row, kColumnStatus);
        if (flashOf(i) != flashBefore[size_t(i)]) {
            ++written;
            QCOMPARE(List().GetItemText(row, kColumnSerial), QStringLiteral("000002"));
        }
    }
    std::sort(statuses.begin(), statuses.end());
    QCOMPARE(statuses, (QStringList{QStringLiteral("Pass"), QStringLiteral("Ready"), QStringLiteral("Ready")}));
    QCOMPARE(written, 1);
    QCOMPARE(Edit(T::kSerialEdit)->text(), QStringLiteral("000002"));
}

void TestDialogTest::failedLoadClearsTheRunImage_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // null: no file; "half": the first half of a good image
    QTest::addColumn<bool>("unsupported");  // the firmware version list no longer holds the image's

    QTest::newRow("records cut short") << "broken.bin" << QByteArray("half") << false;
    QTest::newRow("text that is not hex") << "broken.img" << QByteArray("80 zz 01\r\n") << false;
    QTest::newRow("an odd hex digit") << "broken.img" << QByteArray("8") << false;
    QTest::newRow("firmware not supported") << "good.bin" << QByteArray() << true;
}

// The image loaded before is gone after a failed load: a run writes nothing and
// each port says that no image is loaded.
void TestDialogTest::failedLoadClearsTheRunImage()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, unsupported);

    settings_.isHex = 0;
    settings_.isUpdate = 1;
    const QString good = Path(QStringLiteral("images/good.bin"));
    const std::vector<uint8_t> bytes = ImageBytes(production_farm::kPlainBridgeImage, 0x6E4B, 0x6C2F, "000123");
    QVERIFY(WriteImage(good, bytes));
    const QString broken = Path(QStringLiteral("images/") + name);
    if (content == "half")
        QVERIFY(WriteFile(broken, QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size() / 2))));
    else if (!content.isNull())
        QVERIFY(WriteFile(broken, content));
    QVERIFY(Open(Bridges(1)));
    const QString flash = QDir(sim_->Host().DeviceFolder(QStringLiteral("d0"))).filePath(QStringLiteral("flash.bin"));
    const QByteArray flashBefore = ReadAll(flash);

    QVERIFY(page_->LoadImage(good));
    QVERIFY(page_->RunImageState().image());
    QTest::keyClicks(Edit(T::kSerialEdit), QStringLiteral("9"));
    if (unsupported)
        settings_.FwVersions.clear();
    QVERIFY(!page_->LoadImage(broken));
    QCOMPARE(messages_, QStringList{kLoadError});
    QVERIFY(!page_->RunImageState().image());
    QCOMPARE(Edit(T::kImagePathEdit)->text(), QString());
    QCOMPARE(settings_.TestFiles.at(QStringLiteral("good.bin")), QStringLiteral("0001239"));

    page_->OnRunAll();
    QVERIFY(!Button(T::kRunAllButton)->isEnabled());
    QVERIFY2(WaitForRunEnd(), "the run did not end");
    QCOMPARE(List().GetItemText(RowOf(QStringLiteral("d0")), kColumnUpdateFirmware), kNoImage);
    QCOMPARE(ReadAll(flash), flashBefore);
}

// A file that cannot be read changes nothing: the image loaded before stays, with
// its path, and a run still writes it.
void TestDialogTest::anUnreadableFileKeepsTheLoadedImage()
{
    const QString good = Path(QStringLiteral("images/good.bin"));
    QVERIFY(WriteImage(good, ImageBytes(production_farm::kPlainBridgeImage, 0x6E4B, 0x6C2F, "000123")));
    QVERIFY(Open(Bridges(1)));
    QVERIFY(page_->LoadImage(good));

    QVERIFY(!page_->LoadImage(Path(QStringLiteral("images/missing.bin"))));
    QCOMPARE(messages_, QStringList{kLoadError});
    QVERIFY(page_->RunImageState().image());
    QCOMPARE(Edit(T::kImagePathEdit)->text(), good);
}

ZELPRO_DIALOG_TEST_MAIN(TestDialogTest)
#include "testing_page_test.moc"
