// The device-information dialog: the switch it shows from a copy of the port's
// parameter word, a copy that outlives the port.

#include "dialog_test_support.h"

#include "engine/run/port_manager.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/null_reporter.h"
#include "ui/pages/device_info_dialog.h"

#include <QRadioButton>
#include <QTemporaryDir>

using namespace zelpro;
using namespace zelpro::testing_support;

namespace {

// Which radio is checked: 1025, 1026, or 0 for neither (or both).
int CheckedSwitch(const DeviceInfoDialog& dialog)
{
    auto* off = qobject_cast<QRadioButton*>(DialogItem(&dialog, DeviceInfoDialog::kSwitchOffId));
    auto* on = qobject_cast<QRadioButton*>(DialogItem(&dialog, DeviceInfoDialog::kSwitchOnId));
    // Also 0 when either radio is missing, so a missing control never passes as a checked one.
    if (!off || !on || off->isChecked() == on->isChecked())
        return 0;
    return off->isChecked() ? DeviceInfoDialog::kSwitchOffId : DeviceInfoDialog::kSwitchOnId;
}

} // namespace

class DeviceInfoDialogTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(InstallProgramModule()); }
    // Runs once after all tests, pairing the install in initTestCase.
    void cleanupTestCase() { ReleaseResourceModule(); }

    void bitTwoChoosesTheRadio_data();
    void bitTwoChoosesTheRadio();
    void copyOfAPortThatIsThenDeleted();
};

void DeviceInfoDialogTest::bitTwoChoosesTheRadio_data()
{
    QTest::addColumn<uint32_t>("word");
    QTest::addColumn<int>("checked");
    QTest::newRow("clear") << 0u << DeviceInfoDialog::kSwitchOffId;
    // Only bit 2 (value 4) decides: "every bit but 2" (0xFFFFFFFB) still gives Off, and "every
    // bit" gives On.
    QTest::newRow("bit 2 only") << 4u << DeviceInfoDialog::kSwitchOnId;
    QTest::newRow("every bit but 2") << 0xFFFFFFFBu << DeviceInfoDialog::kSwitchOffId;
    QTest::newRow("every bit") << 0xFFFFFFFFu << DeviceInfoDialog::kSwitchOnId;
}

void DeviceInfoDialogTest::bitTwoChoosesTheRadio()
{
    QFETCH(uint32_t, word);
    QFETCH(int, checked);
    // Built from a bare word, with no port behind it.
    DeviceInfoDialog dialog(word);
    QCOMPARE(CheckedSwitch(dialog), checked);
}

// A port of a simulated farm: the word is copied under the port lock, the port is
// deleted, and the dialog still opens on the copy and ends normally. The lookup of a
// missing key neither adds it nor reads anything but 0.
void DeviceInfoDialogTest::copyOfAPortThatIsThenDeleted()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // A manual clock only moves when the test moves it, so the simulation depends on no real time.
    platform::ManualClock clock;
    QString error;
    auto sim = platform::sim::MakeSimPlatform(QStringLiteral(ZELPRO_SOURCE_DIR "/sim/farm16.conf"),
                                              folder.filePath(QStringLiteral("run")), clock, &error);
    QVERIFY2(sim, qPrintable(error));
    NullReporter reporter;
    ReportQueue report(reporter);
    // The manager runs over the simulated platform's view.
    PortManager manager(sim->View(), report);

    const QString key = sim->Host().DiskKey(QStringLiteral("t1"));
    const QString bareKey = sim->Host().DiskKey(QStringLiteral("t2"));
    QVERIFY(!key.isEmpty() && !bareKey.isEmpty());
    {
        // The lock is held only inside this block; it is released before CopyDeviceWord, which
        // locks for itself.
        const PortLock lock;
        DevicePort* port = manager.AddPort(lock, manager.NewPort(key));
        QVERIFY(port);
        // The port's own base, not the default one, so the copy must read at this port's base plus
        // the offset.
        port->parameterBaseKey = 0x301B5;
        // 0x0C has bits 2 and 3 set, so this port's dialog shows On.
        port->parameters[0x301B5 + DeviceInfoDialog::kWordOffset] = 0x0000000C;
        // A 0 at the default base's word; if the copy read there instead of the port's base, it
        // would show Off.
        port->parameters[kFirstParameterBaseKey + DeviceInfoDialog::kWordOffset] = 0; // the default base's word
        // The second port gets no parameters at all.
        QVERIFY(manager.AddPort(lock, manager.NewPort(bareKey)));
    }

    const std::optional<uint32_t> word = DeviceInfoDialog::CopyDeviceWord(manager, key);
    const std::optional<uint32_t> bareWord = DeviceInfoDialog::CopyDeviceWord(manager, bareKey);
    QCOMPARE(word, std::optional<uint32_t>(0x0000000C));
    // No parameter under that key reads as 0, not as a missing value.
    QCOMPARE(bareWord, std::optional<uint32_t>(0));
    // An unknown disk gives no value at all, unlike a known port with no words.
    QCOMPARE(DeviceInfoDialog::CopyDeviceWord(manager, QStringLiteral("\\\\.\\PhysicalDrive99")), std::nullopt);
    {
        const PortLock lock;
        // Looking up the missing word left the bare port's map empty.
        QVERIFY(manager.FindPort(lock, bareKey)->parameters.empty());
        QVERIFY(manager.DeletePort(lock, key));
        QVERIFY(!manager.FindPort(lock, key));
    }

    // The word is a plain value copied out before the delete, so the dialog needs nothing from the
    // deleted port.
    DeviceInfoDialog dialog(*word);
    QCOMPARE(CheckedSwitch(dialog), DeviceInfoDialog::kSwitchOnId);
    // ExecWith clicks while the dialog's loop runs; OK ends it with Accepted.
    QCOMPARE(ExecWith(dialog, [&] { Click(DialogItem(&dialog, kIdOk)); }), int(QDialog::Accepted));
    // Closing the dialog does not change the shown switch.
    QCOMPARE(CheckedSwitch(dialog), DeviceInfoDialog::kSwitchOnId);

    DeviceInfoDialog bare(*bareWord);
    QCOMPARE(CheckedSwitch(bare), DeviceInfoDialog::kSwitchOffId);
    // With no words, bit 2 is clear, and Cancel ends the dialog with Rejected.
    QCOMPARE(ExecWith(bare, [&] { Click(DialogItem(&bare, kIdCancel)); }), int(QDialog::Rejected));
}

ZELPRO_DIALOG_TEST_MAIN(DeviceInfoDialogTest)
#include "device_info_dialog_test.moc"
