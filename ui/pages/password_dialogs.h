#pragma once
// The Setting page's password prompt and the dialog that changes the password.
// Both check entries with VerifyPassword (trimmed, against the salted record);
// the change stores only the new record, in memory until config.xml is saved.

#include "ui/pages/template_dialog.h"
#include "util/settings.h"

namespace zelpro {

// The prompt. After exec() the opener reads Granted() and ChangeRequested(); the
// exec() result says nothing: OK always closes the prompt, granted or not.
class PasswordDlg1 : public TemplateDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 126;
    static constexpr int kPasswordId = 1004;
    static constexpr int kChangePasswordId = 1066;

    explicit PasswordDlg1(const ZelproSettings& settings, QWidget* parent = nullptr);

    // The entry was the password (an empty or blank entry when none is set).
    bool Granted() const { return granted_; }
    // The operator pressed "Change Password"; the prompt ended with Rejected.
    bool ChangeRequested() const { return changeRequested_; }

    // IDOK.
    void accept() override;

private:
    void OnInitDialog();
    void OnOK();
    void OnBnClickedChangePassword();

    bool granted_ = false;
    bool changeRequested_ = false;
    const ZelproSettings& settings_;
};

// The password change. exec(): Accepted once the new password is stored in
// settings.Password (as a record); Rejected after Cancel with nothing changed. A
// wrong old password or a confirmation that differs keeps the dialog open.
class PasswordDlg2 : public TemplateDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 132;
    static constexpr int kOldPasswordId = 1004;
    static constexpr int kNewPasswordId = 1005;
    static constexpr int kConfirmationId = 1006;

    explicit PasswordDlg2(ZelproSettings& settings, QWidget* parent = nullptr);

    // IDOK.
    void accept() override;

private:
    void OnInitDialog();
    void OnOK();

    ZelproSettings& settings_;
};

} // namespace zelpro
