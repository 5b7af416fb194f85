#pragma once
// Shared by the dialog tests: the program's resource module installed as at
// start-up, English texts, and modal dialogs and message boxes driven from
// inside their own event loops.

#include "ui/app/module_startup.h"
#include "ui/app/resource_module.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <vector>

namespace zelpro::testing_support {

// Res<variant>.rcc from the build, made the program's module; false, with
// *error set, when it does not load.
inline bool InstallModuleVariant(int variant, QString* error)
{
    auto module = ResourceModule::Load(QStringLiteral(ZELPRO_MODULE_DIR "/Res%1.rcc").arg(variant), error);
    if (!module)
        return false;
    InstallResourceModule(std::move(module), variant);
    return true;
}

// Res8.rcc from the build, made the program's module; false when it does not load.
inline bool InstallProgramModule()
{
    QString error;
    if (InstallModuleVariant(8, &error))
        return true;
    qWarning("%s", qPrintable(error));
    return false;
}

// Answers each message box that shows while it lives: keeps its caption and text
// and presses its OK button. The boxes run their own event loops, in which the
// poll fires.
class MessageBoxAnswerer {
public:
    struct Message {
        QString caption;
        QString text;
    };

    MessageBoxAnswerer()
    {
        QObject::connect(&poll_, &QTimer::timeout, [this] { AnswerShownBoxes(); });
        poll_.start(5);
    }

    const std::vector<Message>& Messages() const { return messages_; }
    QStringList Texts() const
    {
        QStringList texts;
        for (const Message& message : messages_)
            texts << message.text;
        return texts;
    }

private:
    void AnswerShownBoxes()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible())
                continue;
            messages_.push_back({box->windowTitle(), box->text()});
            box->button(QMessageBox::Ok)->click();
        }
    }

    QTimer poll_;
    std::vector<Message> messages_;
};

// exec() result of a dialog that the action left open.
inline constexpr int kStillOpen = 99;

// Runs the dialog with exec() as its opener does and performs the action inside
// the dialog's event loop. A dialog that is still open after the action is ended
// with kStillOpen, so a test never waits on it.
inline int ExecWith(QDialog& dialog, const std::function<void()>& action)
{
    QTimer::singleShot(0, &dialog, [&dialog, action] {
        action();
        if (dialog.isVisible())
            dialog.done(kStillOpen);
    });
    return dialog.exec();
}

inline void Click(QWidget* button)
{
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);
}

} // namespace zelpro::testing_support

// A test's main: the texts checked are the English ones, whatever the machine's locale.
#define ZELPRO_DIALOG_TEST_MAIN(TestClass)                                                                             \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        qputenv("LC_ALL", "C");                                                                                        \
        QApplication app(argc, argv);                                                                                  \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
