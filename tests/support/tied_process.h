#pragma once
// A process a test starts is not to outlive the test: a test process that dies
// (a crash, a kill) runs no destructor that could end it.

#include <QProcess>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace zelpro::testing_support {

// The kernel sends `signal` to what `process` starts as soon as the thread that
// starts it is gone; call it before start(), from the thread that outlives the process.
inline void EndWithTest(QProcess& process, int signal = SIGTERM)
{
    const pid_t test = ::getpid();
    process.setChildProcessModifier([test, signal] {
        ::prctl(PR_SET_PDEATHSIG, signal);
        if (::getppid() != test) // the test was gone before the request
            ::raise(signal);
    });
}

} // namespace zelpro::testing_support
