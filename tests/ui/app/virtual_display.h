#pragma once
// An X server of its own (Xvfb) for a test that starts the real program on a
// display, with xdotool and xwininfo to find, look at and type into its windows.

#include "tests/support/tied_process.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

namespace zelpro::testing_support {

// An X server of its own (Xvfb) for one test; Name() is empty when it did not start.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const QString& size = QStringLiteral("1280x1024"))
    {
        // The server writes its display number once it takes connections. Without
        // -noreset it resets whenever its last client leaves: an xdotool look that
        // ends just as the program connects would have the program's connection refused.
        EndWithTest(server_);
        server_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                               QStringLiteral("0"), size + QStringLiteral("x24"),
                                               QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                               QStringLiteral("-noreset")});
        QByteArray printed;
        while (server_.waitForReadyRead(20000)) {
            printed += server_.readAllStandardOutput();
            if (printed.contains('\n')) {
                name_ = QStringLiteral(":") + QString::fromLatin1(printed.trimmed());
                break;
            }
        }
    }
    ~VirtualDisplay()
    {
        server_.terminate();
        server_.waitForFinished(10000);
    }
    QString Name() const { return name_; }

    // The visible windows of that title.
    QStringList Windows(const QString& title) const
    {
        return Run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                               QStringLiteral("--name"), QStringLiteral("^%1$").arg(title)})
            .split(u'\n', Qt::SkipEmptyParts);
    }
    // The visible windows of a process.
    QStringList WindowsOf(qint64 pid) const
    {
        return Run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                               QStringLiteral("--pid"), QString::number(pid)})
            .split(u'\n', Qt::SkipEmptyParts);
    }
    // A window's title.
    QString Title(const QString& window) const
    {
        return Run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), window}).trimmed();
    }
    // Gives a window the keyboard focus (no window manager runs on this server).
    void Focus(const QString& window) const
    {
        Run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    }
    // A left click at a point of a window, in the window's coordinates.
    void Click(const QString& window, int x, int y) const
    {
        Run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                                        QString::number(x), QString::number(y), QStringLiteral("click"),
                                        QStringLiteral("1")});
    }
    // Keys typed into the window that has the focus.
    void Type(const QStringList& keys) const
    {
        Run(QStringLiteral("xdotool"), QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("200")} + keys);
    }
    // Where a window lies on the screen, as xwininfo tells it; null when it cannot.
    QRect Geometry(const QString& window) const
    {
        const QString info = Run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
        const auto number = [&info](const char* label) {
            const QRegularExpressionMatch match =
                QRegularExpression(QStringLiteral("%1:\\s*(-?\\d+)").arg(QLatin1String(label))).match(info);
            return match.hasMatch() ? std::optional<int>(match.captured(1).toInt()) : std::nullopt;
        };
        const auto x = number("Absolute upper-left X"), y = number("Absolute upper-left Y");
        const auto width = number("Width"), height = number("Height");
        if (!x || !y || !width || !height)
            return {};
        return QRect(*x, *y, *width, *height);
    }

private:
    QString Run(const QString& program, const QStringList& arguments) const
    {
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), name_);
        tool.setProcessEnvironment(environment);
        tool.start(program, arguments);
        tool.waitForFinished(10000);
        return QString::fromLatin1(tool.readAllStandardOutput());
    }

    QProcess server_;
    QString name_;
};

} // namespace zelpro::testing_support
