#pragma once
// The program's command line and the platform it starts on:
//   zelpro                                      real devices
//   zelpro --sim <farm file> [--run-folder <dir>]   a simulated host of devices
// The platform is made and owned by main, before any window exists.

#include "platform/clock.h"
#include "platform/platform.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace zelpro {

namespace platform::sim {
class SimPlatform;
}
namespace platform::linux_os {
class LinuxPlatform;
}

inline constexpr char kUsage[] = "usage: zelpro [--sim <farm file> [--run-folder <dir>]]";

struct StartOptions {
    QString farmFile;  // empty: real devices
    QString runFolder; // empty: a fresh folder under the temporary location
    QString error;     // not empty: the command line is refused, for this reason
    bool Simulated() const { return !farmFile.isEmpty(); }
};

// arguments as QCoreApplication::arguments() gives them: the program first.
StartOptions ParseStartOptions(const QStringList& arguments);

// The platform the program runs on, with what it owns.
class StartedPlatform {
public:
    StartedPlatform();
    ~StartedPlatform();
    StartedPlatform(StartedPlatform&&) noexcept;
    StartedPlatform& operator=(StartedPlatform&&) noexcept;

    explicit operator bool() const { return view_ != nullptr; }
    platform::Platform& View() { return *view_; }
    // The simulated host's run folder; empty on real devices.
    QString RunFolder() const { return runFolder_; }

private:
    friend StartedPlatform OpenStartPlatform(const StartOptions&, platform::Clock&, QString*);

    // Declared first, so that the folder goes only after the platform that uses it.
    std::unique_ptr<QTemporaryDir> freshRunFolder_;
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<platform::linux_os::LinuxPlatform> real_;
    platform::Platform* view_ = nullptr;
    QString runFolder_;
};

// Why the program cannot start (the farm file, the run folder, the command
// line): "zelpro: <text>" on the error output.
void PrintStartError(const QString& text);

// A start that cannot go on for want of its platform: printed, and shown in a
// message box too when the program has a display (not the offscreen or minimal
// platform), so an operator who started it from the desktop sees why.
void ReportStartError(const QString& text);

// Why this process cannot work on the devices the options start on (the real
// ones without root); empty when it can. Asked before anything else is touched.
QString StartAccessProblem(const StartOptions& options);

// The simulated host from the farm file, or the real devices. An empty result
// with the reason in *error when the farm file cannot be read or built, or the
// run folder cannot be made.
StartedPlatform OpenStartPlatform(const StartOptions& options, platform::Clock& clock, QString* error);

} // namespace zelpro
