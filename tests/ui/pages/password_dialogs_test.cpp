// The password prompt and the password change: entries are checked against the
// salted record, trimmed as when the password was set; "no password set" admits
// an empty entry; a change stores a new record, never the password itself.

#include "dialog_test_support.h"

#include "ui/app/password_hash.h"
#include "ui/pages/password_dialogs.h"

#include <QLabel>
#include <QLineEdit>

#include <functional>
#include <memory>

using namespace zelpro;
using namespace zelpro::testing_support;

namespace {

// Records of this test are cheap to check; the dialogs read the count from the record.
constexpr int kTestIterations = 1000;

// Each text is compared whole against what MessageBoxAnswerer recorded, so any change in the
// dialogs' wording fails every refusing or accepting case that expects it.
const QString kWrongPassword = QStringLiteral("The password is incorrect.");
const QString kConfirmationDiffers = QStringLiteral("The new password and its confirmation differ.");
const QString kPasswordChanged = QStringLiteral("The password has been changed.");

// The text is set at once, not typed key by key, so the edit holds exactly `text`, tabs and
// padding included; a failed QVERIFY returns from this helper only, and the calling test goes on
// with the failure recorded.
void Type(const QDialog& dialog, int id, const QString& text)
{
    auto* edit = qobject_cast<QLineEdit*>(DialogItem(&dialog, id));
    QVERIFY(edit);
    edit->setText(text);
}

// Three outcomes fold into one comparable string: "<no label N>" when the id is not a label, "<not
// bold>" when its weight is not Bold, else its text; a QCOMPARE failure then shows which case it
// was.
QString BoldCaption(const QDialog& dialog, int id)
{
    auto* label = qobject_cast<QLabel*>(DialogItem(&dialog, id));
    if (!label)
        return QStringLiteral("<no label %1>").arg(id);
    return label->font().weight() == QFont::Bold ? label->text() : QStringLiteral("<not bold>");
}

// result is what ExecWith returned, granted and changeRequested are read from the dialog after
// that, and messages holds every box text shown meanwhile.
struct PromptOutcome {
    int result = 0;
    bool granted = false;
    bool changeRequested = false;
    QStringList messages;
};

// The answerer is made before ExecWith so that boxes shown while `action` runs are caught; its
// texts are taken only after the dialog has returned.
PromptOutcome RunPrompt(const ZelproSettings& settings, const std::function<void(PasswordDlg1&)>& action)
{
    PasswordDlg1 dialog(settings);
    MessageBoxAnswerer answerer;
    PromptOutcome outcome;
    outcome.result = ExecWith(dialog, [&] { action(dialog); });
    outcome.granted = dialog.Granted();
    outcome.changeRequested = dialog.ChangeRequested();
    outcome.messages = answerer.Texts();
    return outcome;
}

} // namespace

// initTestCase installs the program module once for every slot, which the window titles and
// captions compared below come from; cleanupTestCase releases it.
class PasswordDialogsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(InstallProgramModule()); }
    void cleanupTestCase() { ReleaseResourceModule(); }

    void promptShowsItsTexts();
    void promptGrantsOnlyThePassword_data();
    void promptGrantsOnlyThePassword();
    void promptChangeButtonAsksForTheChange();

    void changeShowsItsTexts();
    void changeRefusesAndStaysOpen_data();
    void changeRefusesAndStaysOpen();
    void changeStoresARecordOfTheTrimmedPassword_data();
    void changeStoresARecordOfTheTrimmedPassword();
    void changeCancelledChangesNothing();
    void theSlowHashKeepsTheDialogPaintingUnderABusyCursor_data();
    void theSlowHashKeepsTheDialogPaintingUnderABusyCursor();
};

void PasswordDialogsTest::promptShowsItsTexts()
{
    ZelproSettings settings;
    PasswordDlg1 dialog(settings);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Password")); // the module's string 158
    QCOMPARE(BoldCaption(dialog, 3083), QStringLiteral("Please enter the password:"));
    auto* change = qobject_cast<QAbstractButton*>(DialogItem(&dialog, PasswordDlg1::kChangePasswordId));
    QVERIFY(change);
    QCOMPARE(change->text(), QStringLiteral("Change Password"));
    auto* entry = qobject_cast<QLineEdit*>(DialogItem(&dialog, PasswordDlg1::kPasswordId));
    QVERIFY(entry);
    QCOMPARE(entry->echoMode(), QLineEdit::Password);
}

void PasswordDialogsTest::promptGrantsOnlyThePassword_data()
{
    QTest::addColumn<QString>("stored"); // settings.Password as config.xml gave it
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("pressReturn");
    QTest::addColumn<bool>("granted");

    // One record, made with the cheap count, serves every row; `stored` holds that record, an
    // empty string for no password set, or a clear text that was never made a record.
    const QString record = MakePasswordRecord(QStringLiteral("Secret 7"), kTestIterations);
    QTest::newRow("the password") << record << QStringLiteral("Secret 7") << false << true;
    QTest::newRow("the password, Return") << record << QStringLiteral("Secret 7") << true << true;
    // The tab and blanks around the entry are trimmed before it is checked, so this row is granted
    // like the bare password.
    QTest::newRow("padded with white space") << record << QStringLiteral(" \tSecret 7  ") << false << true;
    QTest::newRow("another case") << record << QStringLiteral("secret 7") << false << false;
    QTest::newRow("a prefix") << record << QStringLiteral("Secret") << false << false;
    QTest::newRow("empty while one is set") << record << QString() << false << false;
    // Typing the stored record itself is refused: the entry is checked against the record, never
    // compared with its text.
    QTest::newRow("the record itself") << record << record << false << false;
    QTest::newRow("no password set, empty") << QString() << QString() << false << true;
    QTest::newRow("no password set, blanks") << QString() << QStringLiteral("   ") << false << true;
    QTest::newRow("no password set, a word") << QString() << QStringLiteral("x") << false << false;
    // a clear text that was never made a record matches nothing, itself included
    QTest::newRow("kept in the clear") << QStringLiteral("Secret 7") << QStringLiteral("Secret 7") << false << false;
}

// OK always closes the prompt; a wrong entry is told, once, in a box without caption.
void PasswordDialogsTest::promptGrantsOnlyThePassword()
{
    QFETCH(QString, stored);
    QFETCH(QString, entry);
    QFETCH(bool, pressReturn);
    QFETCH(bool, granted);

    ZelproSettings settings;
    settings.Password = stored;
    // Return in the edit and a click on OK must both end in Accepted, granted or not; only the
    // granted flag tells the two apart.
    const PromptOutcome outcome = RunPrompt(settings, [&](PasswordDlg1& dialog) {
        Type(dialog, PasswordDlg1::kPasswordId, entry);
        if (pressReturn)
            QTest::keyClick(DialogItem(&dialog, PasswordDlg1::kPasswordId), Qt::Key_Return);
        else
            Click(DialogItem(&dialog, kIdOk));
    });
    QCOMPARE(outcome.result, int(QDialog::Accepted));
    QCOMPARE(outcome.granted, granted);
    QVERIFY(!outcome.changeRequested);
    // A refused entry gives exactly one message, kWrongPassword; a granted one gives none.
    QCOMPARE(outcome.messages, granted ? QStringList() : QStringList{kWrongPassword});
    // The prompt only reads the record; settings.Password is the same after every row.
    QCOMPARE(settings.Password, stored);
}

void PasswordDialogsTest::promptChangeButtonAsksForTheChange()
{
    ZelproSettings settings;
    settings.Password = MakePasswordRecord(QStringLiteral("Secret 7"), kTestIterations);
    const PromptOutcome outcome = RunPrompt(settings, [](PasswordDlg1& dialog) {
        Type(dialog, PasswordDlg1::kPasswordId, QStringLiteral("Secret 7"));
        Click(DialogItem(&dialog, PasswordDlg1::kChangePasswordId));
    });
    // Change ends the prompt as Rejected with changeRequested set, and granted stays false though
    // the right password was typed.
    QCOMPARE(outcome.result, int(QDialog::Rejected));
    QVERIFY(outcome.changeRequested);
    QVERIFY(!outcome.granted); // the entry is not even looked at
    QVERIFY(outcome.messages.isEmpty());

    // The same settings again, closed by Cancel: Rejected, with neither flag set.
    const PromptOutcome cancelled =
        RunPrompt(settings, [](PasswordDlg1& dialog) { Click(DialogItem(&dialog, kIdCancel)); });
    QCOMPARE(cancelled.result, int(QDialog::Rejected));
    QVERIFY(!cancelled.changeRequested);
    QVERIFY(!cancelled.granted);
}

void PasswordDialogsTest::changeShowsItsTexts()
{
    ZelproSettings settings;
    PasswordDlg2 dialog(settings);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Password")); // the module's string 158
    QCOMPARE(BoldCaption(dialog, 3083), QStringLiteral("Old password:"));
    QCOMPARE(BoldCaption(dialog, 3084), QStringLiteral("New password:"));
    QCOMPARE(BoldCaption(dialog, 3085), QStringLiteral("Confirm password:"));
    // All three edits mask what is typed, the old password as well as the new one and its
    // confirmation.
    for (int id : {PasswordDlg2::kOldPasswordId, PasswordDlg2::kNewPasswordId, PasswordDlg2::kConfirmationId}) {
        auto* edit = qobject_cast<QLineEdit*>(DialogItem(&dialog, id));
        QVERIFY(edit);
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
    }
}

void PasswordDialogsTest::changeRefusesAndStaysOpen_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("oldEntry");
    QTest::addColumn<QString>("newEntry");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<QString>("message");

    const QString record = MakePasswordRecord(QStringLiteral("old-pass"), kTestIterations);
    QTest::newRow("old password wrong") << record << QStringLiteral("old-pas") << QStringLiteral("new-pass")
                                        << QStringLiteral("new-pass") << kWrongPassword;
    // New password and confirmation are both empty and so equal; the only refusal this row can
    // show is the wrong old password.
    QTest::newRow("old password empty") << record << QString() << QString() << QString() << kWrongPassword;
    // With no password set, only an empty or blank old entry is admitted; any word is refused as
    // wrong.
    QTest::newRow("no password set, old entry given")
        << QString() << QStringLiteral("old-pass") << QStringLiteral("new-pass") << QStringLiteral("new-pass")
        << kWrongPassword;
    QTest::newRow("confirmation differs") << record << QStringLiteral("old-pass") << QStringLiteral("new-pass")
                                          << QStringLiteral("new-past") << kConfirmationDiffers;
    // compared before trimming: blanks count here
    QTest::newRow("confirmation differs by a trailing blank")
        << record << QStringLiteral("old-pass") << QStringLiteral("new-pass ") << QStringLiteral("new-pass")
        << kConfirmationDiffers;
    QTest::newRow("confirmation empty")
        << record << QStringLiteral("old-pass") << QStringLiteral("new-pass") << QString() << kConfirmationDiffers;
}

void PasswordDialogsTest::changeRefusesAndStaysOpen()
{
    QFETCH(QString, stored);
    QFETCH(QString, oldEntry);
    QFETCH(QString, newEntry);
    QFETCH(QString, confirmation);
    QFETCH(QString, message);

    ZelproSettings settings;
    settings.Password = stored;
    PasswordDlg2 dialog(settings);
    MessageBoxAnswerer answerer;
    const int result = ExecWith(dialog, [&] {
        Type(dialog, PasswordDlg2::kOldPasswordId, oldEntry);
        Type(dialog, PasswordDlg2::kNewPasswordId, newEntry);
        Type(dialog, PasswordDlg2::kConfirmationId, confirmation);
        Click(DialogItem(&dialog, kIdOk));
    });
    // kStillOpen means OK did not close the dialog; the one message has no caption and the stored
    // record is untouched.
    QCOMPARE(result, kStillOpen);
    QCOMPARE(answerer.Texts(), QStringList{message});
    QVERIFY(answerer.Messages().front().caption.isEmpty());
    QCOMPARE(settings.Password, stored);
}

void PasswordDialogsTest::changeStoresARecordOfTheTrimmedPassword_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("oldEntry");
    QTest::addColumn<QString>("newEntry"); // typed twice
    QTest::addColumn<QString>("nowAccepted");
    QTest::addColumn<QString>("nowRefused");

    const QString record = MakePasswordRecord(QStringLiteral("old-pass"), kTestIterations);
    // After the change VerifyPassword must admit nowAccepted and refuse nowRefused, so the old
    // password stops working once the new one is stored.
    QTest::newRow("a new password") << record << QStringLiteral("old-pass") << QStringLiteral("new-pass")
                                    << QStringLiteral("new-pass") << QStringLiteral("old-pass");
    // Both the old entry and the new password are trimmed: the record verifies "new-pass" without
    // its blanks.
    QTest::newRow("old entry and new password padded")
        << record << QStringLiteral(" old-pass\t") << QStringLiteral("  new-pass  ") << QStringLiteral("new-pass")
        << QStringLiteral("old-pass");
    // An empty old entry is admitted when no password is set; afterwards the empty entry,
    // nowRefused here, no longer gets in.
    QTest::newRow("from no password set") << QString() << QString() << QStringLiteral("new-pass")
                                          << QStringLiteral("new-pass") << QString();
    // an empty new password means "no password set": the prompt then admits an empty entry
    QTest::newRow("to no password set") << record << QStringLiteral("old-pass") << QStringLiteral("  ") << QString()
                                        << QStringLiteral("old-pass");
}

void PasswordDialogsTest::changeStoresARecordOfTheTrimmedPassword()
{
    QFETCH(QString, stored);
    QFETCH(QString, oldEntry);
    QFETCH(QString, newEntry);
    QFETCH(QString, nowAccepted);
    QFETCH(QString, nowRefused);

    ZelproSettings settings;
    settings.Password = stored;
    PasswordDlg2 dialog(settings);
    MessageBoxAnswerer answerer;
    const int result = ExecWith(dialog, [&] {
        Type(dialog, PasswordDlg2::kOldPasswordId, oldEntry);
        Type(dialog, PasswordDlg2::kNewPasswordId, newEntry);
        // The same text goes into both new fields, so the confirmation check, made before
        // trimming, passes even for padded rows.
        Type(dialog, PasswordDlg2::kConfirmationId, newEntry);
        Click(DialogItem(&dialog, kIdOk));
    });
    QCOMPARE(result, int(QDialog::Accepted));
    QCOMPARE(answerer.Texts(), QStringList{kPasswordChanged});

    // An empty nowAccepted marks the change to no password set: no record is stored then, and
    // HasPassword reports false.
    if (nowAccepted.isEmpty()) {
        QVERIFY(!HasPassword(settings));
    } else {
        // a salted record that names neither the password nor its padded form
        QVERIFY(ParsePasswordRecord(settings.Password).has_value());
        // The record must not contain the accepted password in the clear and must differ from what
        // was stored before.
        QVERIFY(!settings.Password.contains(nowAccepted));
        QVERIFY(settings.Password != stored);
    }
    // Checked in both branches, so with no password set VerifyPassword must admit the empty
    // string.
    QVERIFY(VerifyPassword(settings, nowAccepted));
    QVERIFY(!VerifyPassword(settings, nowRefused));
}

void PasswordDialogsTest::changeCancelledChangesNothing()
{
    ZelproSettings settings;
    settings.Password = MakePasswordRecord(QStringLiteral("old-pass"), kTestIterations);
    const QString stored = settings.Password;
    PasswordDlg2 dialog(settings);
    MessageBoxAnswerer answerer;
    const int result = ExecWith(dialog, [&] {
        Type(dialog, PasswordDlg2::kOldPasswordId, QStringLiteral("old-pass"));
        Type(dialog, PasswordDlg2::kNewPasswordId, QStringLiteral("new-pass"));
        Type(dialog, PasswordDlg2::kConfirmationId, QStringLiteral("new-pass"));
        Click(DialogItem(&dialog, kIdCancel));
    });
    QCOMPARE(result, int(QDialog::Rejected));
    QVERIFY(answerer.Messages().empty());
    QCOMPARE(settings.Password, stored);
}

void PasswordDialogsTest::theSlowHashKeepsTheDialogPaintingUnderABusyCursor_data()
{
    QTest::addColumn<bool>("change"); // the change dialog, else the prompt
    QTest::newRow("prompt") << false;
    QTest::newRow("change") << true;
}

// What the operator sees while the hash runs: the window repaints, the cursor is
// busy, and neither input nor a close gets through; afterwards all is as before.
void PasswordDialogsTest::theSlowHashKeepsTheDialogPaintingUnderABusyCursor()
{
    QFETCH(bool, change);

    ZelproSettings settings;
    // Slow enough for many turns of the event loop.
    settings.Password = MakePasswordRecord(QStringLiteral("Secret 7"), 300000);
    // Both dialogs are held as TemplateDialog so the same checks run on either; the prompt's
    // Granted is reached by a cast at the end.
    std::unique_ptr<TemplateDialog> dialog;
    if (change)
        dialog = std::make_unique<PasswordDlg2>(settings);
    else
        dialog = std::make_unique<PasswordDlg1>(settings);

    // Filled only while the busy cursor is up; a flag turning true there means input or a close
    // got through during the hash.
    struct Seen {
        int busyTurns = 0;   // timer turns while the hash ran
        int busyPaints = 0;  // paints of the dialog meanwhile
        bool enabledWhileBusy = false;
        bool closedWhileBusy = false;
    } seen;
    // Busy means an override cursor is set and its shape is WaitCursor; outside the hash the
    // ticker and the counter count nothing.
    const auto busy = [] { return QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor; };
    QTimer ticker;
    // Each busy tick notes whether the dialog is enabled and asks for a repaint; on the second
    // busy tick it tries close(), whose true result would mean the close was accepted.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!busy())
            return;
        ++seen.busyTurns;
        seen.enabledWhileBusy |= dialog->isEnabled();
        dialog->update();
        if (seen.busyTurns == 2)
            seen.closedWhileBusy |= dialog->close();
    });
    // Returning false lets every event, paint included, still reach the dialog; the filter only
    // counts.
    struct PaintCounter : QObject {
        std::function<void()> onPaint;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint)
                onPaint();
            return false;
        }
    } counter;
    counter.onPaint = [&] { seen.busyPaints += busy() ? 1 : 0; };
    dialog->installEventFilter(&counter);
    // The ticker fires only when the event loop turns, so busyTurns of at least five below proves
    // the loop kept running during the hash.
    ticker.start(5);

    MessageBoxAnswerer answerer;
    const int result = ExecWith(*dialog, [&] {
        if (change) {
            Type(*dialog, PasswordDlg2::kOldPasswordId, QStringLiteral("Secret 7"));
            Type(*dialog, PasswordDlg2::kNewPasswordId, QStringLiteral("new-pass"));
            Type(*dialog, PasswordDlg2::kConfirmationId, QStringLiteral("new-pass"));
        } else {
            Type(*dialog, PasswordDlg1::kPasswordId, QStringLiteral("Secret 7"));
        }
        Click(DialogItem(dialog.get(), kIdOk));
    });
    // Afterwards the dialog is accepted, no override cursor is left set at all, and the dialog is
    // enabled again.
    QCOMPARE(result, int(QDialog::Accepted));
    QVERIFY2(seen.busyTurns >= 5, qPrintable(QString::number(seen.busyTurns)));
    QVERIFY(seen.busyPaints > 0);
    QVERIFY(!seen.enabledWhileBusy);
    QVERIFY(!seen.closedWhileBusy);
    QVERIFY(!QApplication::overrideCursor());
    QVERIFY(dialog->isEnabled());
    if (change) {
        QCOMPARE(answerer.Texts(), QStringList{kPasswordChanged});
        QVERIFY(VerifyPassword(settings, QStringLiteral("new-pass")));
    } else {
        QVERIFY(static_cast<PasswordDlg1&>(*dialog).Granted());
    }
}

// The Q_OBJECT class is defined in this .cpp, so its moc output is included after this line;
// without that include the slots' meta-object code is never built.
ZELPRO_DIALOG_TEST_MAIN(PasswordDialogsTest)
#include "password_dialogs_test.moc"
