/*
 * Turns SIGINT, SIGTERM and SIGHUP into a quit of the Qt event loop through a socket pair. The
 * handler writes one byte into one end; a QSocketNotifier on the other end reads that byte in the
 * event loop and calls QCoreApplication::exit(0).
 */
#include "ui/app/quit_on_signal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace zelpro {

namespace {

// The two ends of the socket pair; -1 until the first successful call, so the value also marks
// that the handlers are installed.
int g_signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the pipe.
void OnTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[0], &byte, 1);
}

} // namespace

bool QuitOnTerminationSignals()
{
    // A second call changes nothing and reports success.
    if (g_signalPipe[0] >= 0)
        return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return false;
    auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(g_signalPipe[1], &byte, 1);
        QCoreApplication::exit(0);
    });

    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    bool taken = true;
    // Every signal is tried even after one fails; the result is false if any of them failed.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        taken = ::sigaction(signal, &action, nullptr) == 0 && taken;
    return taken;
}

} // namespace zelpro
