/*
 * Routes file and folder choices through the hooks when they are set and to the standard Qt
 * dialogs otherwise, so tests can answer them without opening a window.
 */
#include "ui/app/dialog_hooks.h"

#include <QFileDialog>

namespace zelpro {

QString ChooseOpenFile(const DialogHooks& hooks, QWidget* parent, const QString& filter)
{
    return hooks.chooseOpenFile ? hooks.chooseOpenFile(parent, filter)
                                : QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
}

QString ChooseFolder(const DialogHooks& hooks, QWidget* parent, const QString& title)
{
    return hooks.chooseFolder ? hooks.chooseFolder(parent, title) : QFileDialog::getExistingDirectory(parent, title);
}

} // namespace zelpro
