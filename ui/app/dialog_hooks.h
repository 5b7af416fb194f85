#pragma once
// The modal dialogs that the start-up and the main window open, as calls: the
// program wires them to the real dialogs (main.cpp), tests to fakes. An unset
// hook has a fallback that never opens a page or a window it should not: see each.

#include "util/settings.h"

#include <QString>

#include <functional>

class QWidget;

namespace zelpro {

class ChipParameterPage;
class SettingDialog;
enum class ChipPage;

// What the password prompt ended with.
enum class PasswordOutcome {
    Granted,         // the entry matched: the Setting page opens
    ChangeRequested, // the change-password button: the change dialog follows
    Refused,         // wrong entry, Cancel or closed: nothing changes
};

struct DialogHooks {
    // The chip-family chooser. True when it ended with OK; it then may have set
    // settings.ChipFamily (OK without a selection leaves it as it was).
    // Unset: cancelled, so no main window opens.
    std::function<bool(QWidget* parent, ZelproSettings& settings)> chooseChipFamily;

    // The password prompt before the Setting page. Unset: Refused.
    std::function<PasswordOutcome(QWidget* parent, const ZelproSettings& settings)> askPassword;

    // The change-password dialog; it stores a new password in settings. Unset: nothing.
    std::function<void(QWidget* parent, ZelproSettings& settings)> changePassword;

    // The About box. Unset: nothing.
    std::function<void(QWidget* parent, const ZelproSettings& settings)> showAbout;

    // The expert parameter window. Unset: nothing.
    std::function<void(QWidget* parent, ZelproSettings& settings)> showExpertSetting;

    // A message with an OK button. Unset: a QMessageBox.
    std::function<void(QWidget* parent, const QString& text)> showMessage;

    // A question answered Yes (true) or No. Unset: a QMessageBox, No by default.
    std::function<bool(QWidget* parent, const QString& text)> askYesNo;

    // A file to open, by a filter such as "Image Files (*.img);;All Files (*)"; empty
    // when cancelled. Unset: a QFileDialog.
    std::function<QString(QWidget* parent, const QString& filter)> chooseOpenFile;

    // A file to write, by the same kind of filter; empty when cancelled. Unset: a
    // QFileDialog that asks before replacing a file.
    std::function<QString(QWidget* parent, const QString& filter)> chooseSaveFile;

    // The Setting page's chip page of a kind, made as that page's child; null when
    // the program has none. Unset: the Setting page has no chip page.
    std::function<ChipParameterPage*(ChipPage kind, SettingDialog& setting)> makeChipPage;

    // A folder; empty when cancelled. Unset: a QFileDialog.
    std::function<QString(QWidget* parent, const QString& title)> chooseFolder;
};

// The hook's answer, or the standard file dialog's when the hook is unset.
QString ChooseOpenFile(const DialogHooks& hooks, QWidget* parent, const QString& filter);
QString ChooseFolder(const DialogHooks& hooks, QWidget* parent, const QString& title);

} // namespace zelpro
