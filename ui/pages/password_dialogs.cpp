/*
 * Runs the two password dialogs: the prompt checks an entry against settings.Password, and the
 * change dialog checks the old entry, compares the new one with its confirmation, and writes a
 * fresh record into the settings. Every slow hash goes through RunWhileBusy, which moves the work
 * to a worker thread while a local event loop keeps the dialog painting. For that time the dialog
 * is disabled and guarded against closing, so no second OK or close can start while a hash runs.
 * IDOK reaches OnOK through accept(), and OnOK ends with QDialog::accept() so the override is not
 * entered again.
 */
#include "ui/pages/password_dialogs.h"

#include "ui/app/module_startup.h"
#include "ui/app/password_hash.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>

#include <functional>
#include <thread>

namespace zelpro {

namespace {

constexpr int kCaptionId = 3083;
constexpr int kNewCaptionId = 3084;
constexpr int kConfirmCaptionId = 3085;

constexpr int kTitleString = 158;
constexpr int kEnterPasswordString = 249;
constexpr int kChangePasswordString = 250;
constexpr int kOldPasswordString = 251;
constexpr int kNewPasswordString = 252;
constexpr int kConfirmPasswordString = 265;
constexpr int kWrongPasswordString = 266;
constexpr int kConfirmationDiffersString = 267;
constexpr int kPasswordChangedString = 268;

// Keeps a dialog from closing while it is busy.
class CloseBlocker : public QObject {
public:
    // Returning true with the event ignored swallows only the close; every other event passes on
    // unchanged.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::Close)
            return false;
        event->ignore(); // a close event arrives accepted
        return true;
    }
};

// The password hash is slow on purpose (about a second): it runs on a thread of
// its own while the dialog keeps painting under a busy cursor, taking no input
// and refusing to close until the hash is done.
void RunWhileBusy(QDialog& dialog, const std::function<void()>& work)
{
    // Held in a QPointer because disabling the dialog moves focus away, and the widget may be
    // destroyed before the loop ends; a null pointer just skips the restore.
    const QPointer<QWidget> focus = QApplication::focusWidget();
    CloseBlocker blocker;
    dialog.installEventFilter(&blocker);
    dialog.setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The local loop keeps painting and timers running, while input cannot reach the disabled
    // dialog.
    QEventLoop loop;
    // Capturing by reference holds because this function blocks in loop.exec() and join() until
    // the worker is done.
    std::thread worker([&] {
        work();
        // Queued, so quit() runs on the GUI thread inside loop.exec(); work that finishes before
        // exec() starts still ends the loop, as the posted call waits in the queue.
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    // The worker has already posted the quit, so this only waits for the thread itself to end.
    worker.join();
    QApplication::restoreOverrideCursor();
    dialog.setEnabled(true);
    dialog.removeEventFilter(&blocker);
    if (focus)
        focus->setFocus();
}

bool VerifyWhileBusy(QDialog& dialog, const ZelproSettings& settings, const QString& entry)
{
    bool matches = false;
    // The record is copied: the settings stay on this thread.
    RunWhileBusy(dialog, [&matches, record = settings.Password, entry] { matches = PasswordMatches(record, entry); });
    return matches;
}

} // namespace

PasswordDlg1::PasswordDlg1(const ZelproSettings& settings, QWidget* parent)
    : TemplateDialog(kTemplateId, parent), settings_(settings)
{
    if (auto* change = Item<QAbstractButton>(kChangePasswordId))
        connect(change, &QAbstractButton::clicked, this, &PasswordDlg1::OnBnClickedChangePassword);
    OnInitDialog();
}

void PasswordDlg1::OnInitDialog()
{
    RescaleUnlessAt96(settings_);
    MakeBold(settings_, {kCaptionId});
    SetTitleFromString(kTitleString);
    SetItemTextFromString(kCaptionId, kEnterPasswordString);
    SetItemTextFromString(kChangePasswordId, kChangePasswordString);
}

void PasswordDlg1::accept()
{
    OnOK();
}

// Matching or not, the prompt closes with Accepted; a wrong entry shows the message first and
// leaves granted_ false, which is what the opener reads.
void PasswordDlg1::OnOK()
{
    if (VerifyWhileBusy(*this, settings_, ItemText(kPasswordId)))
        granted_ = true;
    else
        ShowMessage(LoadStringResource(kWrongPasswordString));
    QDialog::accept();
}

// Ends the prompt with Rejected and granted_ still false; the opener sees the request through
// changeRequested_.
void PasswordDlg1::OnBnClickedChangePassword()
{
    changeRequested_ = true;
    reject();
}

PasswordDlg2::PasswordDlg2(ZelproSettings& settings, QWidget* parent)
    : TemplateDialog(kTemplateId, parent), settings_(settings)
{
    OnInitDialog();
}

void PasswordDlg2::OnInitDialog()
{
    RescaleUnlessAt96(settings_);
    MakeBold(settings_, {kCaptionId, kNewCaptionId, kConfirmCaptionId});
    SetTitleFromString(kTitleString);
    SetItemTextFromString(kCaptionId, kOldPasswordString);
    SetItemTextFromString(kNewCaptionId, kNewPasswordString);
    SetItemTextFromString(kConfirmCaptionId, kConfirmPasswordString);
}

void PasswordDlg2::accept()
{
    OnOK();
}

// Each failure returns before QDialog::accept(), leaving the dialog open for another try; the
// settings change only after the old password matched and both new entries agree.
void PasswordDlg2::OnOK()
{
    if (!VerifyWhileBusy(*this, settings_, ItemText(kOldPasswordId))) {
        ShowMessage(LoadStringResource(kWrongPasswordString));
        return;
    }
    const QString newPassword = ItemText(kNewPasswordId);
    if (newPassword != ItemText(kConfirmationId)) {
        ShowMessage(LoadStringResource(kConfirmationDiffersString));
        return;
    }
    QString record;
    // The record is also built on the worker thread; newPassword is copied in, and record is safe
    // to reach by reference because RunWhileBusy blocks until the work ends.
    RunWhileBusy(*this, [&record, newPassword] { record = MakePasswordRecord(newPassword); });
    settings_.Password = record;
    ShowMessage(LoadStringResource(kPasswordChangedString));
    QDialog::accept();
}

} // namespace zelpro
