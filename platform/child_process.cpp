#include "platform/child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelpro::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Waiting without a process descriptor (kernels before 5.3) polls this often.
constexpr int kReapPollMs = 20;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& override : overrides)
            replaced = replaced || override.compare(0, name.size(), name) == 0;
        if (!replaced)
            merged.push_back(text);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

bool Spawn(std::vector<std::string> argv, std::vector<std::string> environment, int outputFd, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    std::vector<char*> args = Pointers(argv);
    std::vector<char*> env = Pointers(environment);
    const bool prepared
        = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0
          && posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO) == 0
          && posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO) == 0
          && posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0
          && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0
          && posix_spawnattr_setsigmask(&attributes, &noSignals) == 0
          && posix_spawnattr_setsigdefault(&attributes, &allSignals) == 0;
    const bool started = prepared && ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data()) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

// Takes what the pipe holds now; never waits for its end (a daemonised
// grandchild may keep the write end open).
void Drain(int fd, std::string& output)
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0)
            output.append(buffer, size_t(count));
        else if (count < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

// Some tools end with a signal; -1 then, as for a child that never ran.
int ExitCodeOf(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TryReap(pid_t pid, int& status)
{
    for (;;) {
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid)
            return true;
        if (result == 0)
            return false;
        if (errno != EINTR) {
            status = -1;
            return true; // lost: nothing left to wait for
        }
    }
}

} // namespace

ToolRun RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                const std::vector<std::string>& environment)
{
    ToolRun run;
    if (argv.empty() || argv[0].empty())
        return run;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return run;
    Fd readEnd(ends[0]);
    pid_t pid = -1;
    {
        Fd writeEnd(ends[1]);
        if (!Spawn(argv, MergedEnvironment(environment), writeEnd.get(), pid))
            return run;
    }
    run.started = true;
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
    Fd processFd(int(::syscall(SYS_pidfd_open, pid, 0)));

    const Clock::time_point deadline = Clock::now() + limit;
    int status = 0;
    bool pipeOpen = true;
    for (;;) {
        if (TryReap(pid, status))
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            run.timedOut = true;
            Drain(readEnd.get(), run.output);
            return run;
        }
        pollfd watched[2] = {{readEnd.get(), POLLIN, 0}, {processFd.get(), POLLIN, 0}};
        const nfds_t count = processFd.get() >= 0 ? 2 : 1;
        if (!pipeOpen)
            watched[0].fd = -1; // the child closed its output: only its end is left to wait for
        const long long waitMs = processFd.get() >= 0 ? left.count() : std::min<long long>(left.count(), kReapPollMs);
        if (::poll(watched, count, int(std::min<long long>(waitMs, INT32_MAX))) < 0 && errno != EINTR)
            ::usleep(kReapPollMs * 1000);
        if (watched[0].revents & POLLIN)
            Drain(readEnd.get(), run.output);
        else if (watched[0].revents & (POLLHUP | POLLERR))
            pipeOpen = false;
    }
    Drain(readEnd.get(), run.output);
    run.exitCode = status < 0 ? -1 : ExitCodeOf(status);
    return run;
}

} // namespace zelpro::platform
