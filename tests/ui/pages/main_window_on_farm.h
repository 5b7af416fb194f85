#pragma once
// The main window on a simulated farm, as the program starts on one, for the
// end-to-end tests: the farm in a run folder with its clock a hundred times
// faster than real time, this build's partition and format commands, the sample
// config.xml of a first start in the program's folder, and the window made with
// the test's hooks, its messages recorded. A test class derives from it beside
// QObject and closes the window in its cleanup.

#include "dialog_test_support.h"

#include "platform/command_host.h"
#include "platform/sim/sim_platform.h"
#include "tests/support/produced_disk_checks.h"
#include "tests/support/sim_command_host.h"
#include "tools/sample_config.h"
#include "ui/app/config_file.h"
#include "ui/app/config_writer.h"
#include "ui/app/dialog_hooks.h"
#include "ui/app/main_window.h"
#include "ui/controls/list_ctrl_cl.h"
#include "ui/pages/testing_page.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <utility>

namespace zelpro::testing_support {

inline const QString kDataFolder = QStringLiteral(ZELPRO_SOURCE_DIR "/data");

// The rows of the list that show a device (a VID in their column).
inline QList<int> DeviceRows(const CListCtrlCl& list)
{
    QList<int> rows;
    for (int row = 0; row < list.GetItemCount(); ++row)
        if (!list.GetItemText(row, kColumnVid).isEmpty())
            rows << row;
    return rows;
}

class MainWindowOnFarm {
protected:
    QString ConfigFolder() const { return dir_->filePath(QStringLiteral("program")); }

    // A fresh folder of the test's; the farm in runFolder (its "run" folder when
    // empty) with the commands, the sample config.xml, settings started for
    // `family` (then given to `adjust`, when set), and the main window made with
    // `hooks` (showMessage records into messages_), not shown yet. False, with a
    // warning, when any of it fails.
    bool MakeMainWindow(ChipFamilyTag family, const platform::sim::SimFarmSpec& farm, DialogHooks hooks,
                        QString runFolder = {}, const std::function<void(ZelproSettings&)>& adjust = {})
    {
        dir_ = std::make_unique<QTemporaryDir>();
        if (!dir_->isValid())
            return false;
        QString error;
        if (runFolder.isEmpty())
            runFolder = dir_->filePath(QStringLiteral("run"));
        sim_ = platform::sim::MakeSimPlatform(farm, runFolder, clock_, &error);
        if (!sim_) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        commands_ = AttachSimCommandHost(*sim_, ConfigFolder());
        QDir().mkpath(ConfigFolder());
        if (!sample_config::WriteSampleConfig(ConfigFilePath(ConfigFolder()), kDataFolder, &error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        settings_ = std::make_unique<ZelproSettings>();
        settings_->ChipFamily = family;
        if (adjust)
            adjust(*settings_);
        config_ = std::make_unique<ConfigWriter>(ConfigFolder());
        hooks.showMessage = [this](QWidget*, const QString& text) { messages_ << text; };
        window_ = std::make_unique<CZelproDlg>(*CurrentResourceModule(), *settings_, *config_, sim_->View().registry,
                                               std::move(hooks), TestingPageStart{&sim_->View(), ConfigFolder()});
        return true;
    }

    // Closes the window as the operator does (the close stores the settings) and
    // opens a new one on the same farm and config.xml, as the program started again.
    bool ReopenMainWindow(ChipFamilyTag family, DialogHooks hooks)
    {
        window_->close();
        window_.reset();
        settings_ = std::make_unique<ZelproSettings>();
        settings_->ChipFamily = family;
        config_ = std::make_unique<ConfigWriter>(ConfigFolder());
        hooks.showMessage = [this](QWidget*, const QString& text) { messages_ << text; };
        window_ = std::make_unique<CZelproDlg>(*CurrentResourceModule(), *settings_, *config_, sim_->View().registry,
                                               std::move(hooks), TestingPageStart{&sim_->View(), ConfigFolder()});
        return ShowMainWindow();
    }

    // The Testing page's widgets, driven as the operator does.
    TestDialog& Page() { return *window_->TestingPage(); }
    CListCtrlCl& List() { return *Page().PortList(); }
    template <class Control>
    Control* Item(int id)
    {
        return qobject_cast<Control*>(DialogItem(&Page(), id));
    }
    void ClickItem(int id)
    {
        auto* control = Item<QWidget>(id);
        QVERIFY(control);
        QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
    }
    void SetChecked(int id, bool checked)
    {
        auto* box = Item<QAbstractButton>(id);
        QVERIFY(box);
        if (box->isChecked() != checked)
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
        QCOMPARE(box->isChecked(), checked);
    }
    void TypeInto(int id, const QString& text)
    {
        auto* edit = Item<QLineEdit>(id);
        QVERIFY(edit);
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
        QCOMPARE(edit->text(), text);
    }

    // A 64 KiB ISO of random bytes in the test's folder, small enough for the sample's
    // CD-ROM partition and the devices' window; empty when it cannot be written.
    QString WriteSampleIso()
    {
        const QString iso = dir_->filePath(QStringLiteral("sample.iso"));
        QFile file(iso);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        QByteArray bytes(64 * 1024, Qt::Uninitialized);
        for (char& byte : bytes)
            byte = char(QRandomGenerator::global()->bounded(256));
        return file.write(bytes) == bytes.size() ? iso : QString();
    }

    bool ShowMainWindow()
    {
        window_->show();
        return QTest::qWaitForWindowExposed(window_.get());
    }

    // The window first, then what it works on, and the test's folder last.
    void CloseMainWindow()
    {
        window_.reset();
        config_.reset();
        settings_.reset();
        sim_.reset();
        commands_.reset();
        messages_.clear();
        dir_.reset();
    }

    // The list shows its devices before the scan that found them has ended (its
    // last cells may still be on their way, and a change that came meanwhile
    // starts the next scan); Run All and Refresh are refused until then.
    bool WaitForScansToEnd()
    {
        return QTest::qWaitFor([&] { return !window_->TestingPage()->Scanning(); }, 300000);
    }

    // Waits until the Testing page's list shows the given number of devices.
    bool WaitForDeviceRows(int count)
    {
        return QTest::qWaitFor([&] { return DeviceRows(*window_->TestingPage()->PortList()).size() == count; },
                               20000);
    }

    std::unique_ptr<QTemporaryDir> dir_;
    FastClock clock_;
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<platform::CommandHost> commands_;
    std::unique_ptr<ZelproSettings> settings_;
    std::unique_ptr<ConfigWriter> config_;
    std::unique_ptr<CZelproDlg> window_;
    QStringList messages_;
};

} // namespace zelpro::testing_support
