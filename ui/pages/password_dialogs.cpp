#include "ui/pages/password_dialogs.h"

#include "ui/app/module_startup.h"
#include "ui/app/password_hash.h"

#include <QAbstractButton>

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

void PasswordDlg1::OnOK()
{
    if (VerifyPassword(settings_, ItemText(kPasswordId)))
        granted_ = true;
    else
        ShowMessage(LoadStringResource(kWrongPasswordString));
    QDialog::accept();
}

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

void PasswordDlg2::OnOK()
{
    if (!VerifyPassword(settings_, ItemText(kOldPasswordId))) {
        ShowMessage(LoadStringResource(kWrongPasswordString));
        return;
    }
    const QString newPassword = ItemText(kNewPasswordId);
    if (newPassword != ItemText(kConfirmationId)) {
        ShowMessage(LoadStringResource(kConfirmationDiffersString));
        return;
    }
    SetPassword(settings_, newPassword);
    ShowMessage(LoadStringResource(kPasswordChangedString));
    QDialog::accept();
}

} // namespace zelpro
