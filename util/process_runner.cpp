#include "util/process_runner.h"

#include "util/text.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace zelpro {
namespace {

constexpr size_t kChunkBytes = 65536;
// Only used when the kernel offers no process descriptor to wait on.
constexpr int kReapPollMs = 50;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Both ends close-on-exec and above the standard descriptors, so that the dup2
// actions of the spawn never overwrite one pipe end with another.
bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (UniqueFd& end : ends) {
        if (end.get() <= STDERR_FILENO) {
            const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved < 0)
                return false;
            end.reset(moved);
        }
    }
    readEnd = std::move(ends[0]);
    writeEnd = std::move(ends[1]);
    return true;
}

// Readable once the child has ended. Called through syscall(): this glibc's
// <sys/pidfd.h> lacks C linkage for C++.
int OpenProcessFd(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

bool SetNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Starts the program with stdin from inRead and stdout and stderr into outWrite;
// every other descriptor is closed in the child, and the signal mask and any
// ignored signals are back at their defaults.
bool Spawn(const std::vector<QByteArray>& args, int inRead, int outWrite, pid_t& pid)
{
    std::vector<char*> argPointers;
    for (const QByteArray& arg : args)
        argPointers.push_back(const_cast<char*>(arg.constData()));
    argPointers.push_back(nullptr);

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
    const bool prepared = posix_spawn_file_actions_adddup2(&actions, inRead, STDIN_FILENO) == 0
                          && posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO) == 0
                          && posix_spawn_file_actions_adddup2(&actions, outWrite, STDERR_FILENO) == 0
                          && posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0
                          && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0
                          && posix_spawnattr_setsigmask(&attributes, &noSignals) == 0
                          && posix_spawnattr_setsigdefault(&attributes, &allSignals) == 0;
    const bool started = prepared
                         && ::posix_spawnp(&pid, argPointers[0], &actions, &attributes, argPointers.data(), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

// A write into a pipe whose reader has gone raises SIGPIPE, which would end the
// whole program. Blocks it on this thread and swallows the one our writes raised.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&pipeSignal_);
        sigaddset(&pipeSignal_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previousMask_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec noWait{};
            while (sigtimedwait(&pipeSignal_, nullptr, &noWait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipeSignal_;
    sigset_t previousMask_;
    bool wasPending_ = false;
};

enum class ReapState { Running, Ended, Lost };

ReapState TryReap(pid_t pid, int& status)
{
    for (;;) {
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid)
            return ReapState::Ended;
        if (result == 0)
            return ReapState::Running;
        if (errno != EINTR)
            return ReapState::Lost;
    }
}

void KillAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

enum class ReadState { Open, Closed, Failed };

// Appends what one read delivers.
ReadState ReadChunk(int fd, std::string& captured)
{
    char buffer[kChunkBytes];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            captured.append(buffer, size_t(count));
            return ReadState::Open;
        }
        if (count == 0)
            return ReadState::Closed;
        if (errno == EAGAIN)
            return ReadState::Open;
        if (errno != EINTR)
            return ReadState::Failed;
    }
}

// Takes what is already in the pipe without waiting for its end: a grandchild
// may hold the write end open long after the child has gone.
ReadState DrainAvailable(int fd, std::string& captured)
{
    for (;;) {
        const size_t before = captured.size();
        const ReadState state = ReadChunk(fd, captured);
        if (state != ReadState::Open || captured.size() == before)
            return state;
    }
}

enum class WriteState { Pending, Done, Failed };

// Writes as much of the rest of the input as the pipe takes now. A reader that
// has gone (the child ended or closed its input) ends the input early.
WriteState WriteChunk(int fd, const std::string& input, size_t& written)
{
    for (;;) {
        const ssize_t count = ::write(fd, input.data() + written, input.size() - written);
        if (count >= 0) {
            written += size_t(count);
            return written == input.size() ? WriteState::Done : WriteState::Pending;
        }
        if (errno == EAGAIN)
            return WriteState::Pending;
        if (errno == EPIPE)
            return WriteState::Done;
        if (errno != EINTR)
            return WriteState::Failed;
    }
}

// Feeds the input and collects the output while the child runs, until it has
// ended. Returns its wait status, or nothing when the exchange failed; the child
// is reaped on every path.
std::optional<int> Exchange(pid_t pid, const std::string& input, UniqueFd inWrite, int outRead, std::string& captured)
{
    const UniqueFd pidFd(OpenProcessFd(pid));
    if (!SetNonBlocking(outRead) || (inWrite && !SetNonBlocking(inWrite.get()))) {
        KillAndReap(pid);
        return std::nullopt;
    }
    std::optional<SigpipeGuard> sigpipeGuard;
    if (inWrite)
        sigpipeGuard.emplace();

    size_t written = 0;
    bool outputOpen = true;
    int status = 0;
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        const auto watch = [&](int fd, short events) {
            if (fd < 0)
                return -1;
            fds[count] = {fd, events, 0};
            return int(count++);
        };
        const int inSlot = watch(inWrite.get(), POLLOUT);
        const int outSlot = outputOpen ? watch(outRead, POLLIN) : -1;
        const int pidSlot = watch(pidFd.get(), POLLIN);
        if (::poll(fds, count, pidFd ? -1 : kReapPollMs) < 0 && errno != EINTR) {
            KillAndReap(pid);
            return std::nullopt;
        }
        const auto ready = [&](int slot) { return slot >= 0 && fds[slot].revents != 0; };

        if (ready(inSlot)) {
            const WriteState state = WriteChunk(inWrite.get(), input, written);
            if (state == WriteState::Failed) {
                KillAndReap(pid);
                return std::nullopt;
            }
            if (state == WriteState::Done)
                inWrite.reset(); // the child sees the end of its input
        }
        if (ready(outSlot)) {
            const ReadState state = ReadChunk(outRead, captured);
            if (state == ReadState::Failed) {
                KillAndReap(pid);
                return std::nullopt;
            }
            outputOpen = state == ReadState::Open;
        }
        if (pidSlot < 0 || ready(pidSlot)) {
            const ReapState state = TryReap(pid, status);
            if (state == ReapState::Lost)
                return std::nullopt;
            if (state == ReapState::Ended)
                break;
        }
    }
    if (outputOpen && DrainAvailable(outRead, captured) == ReadState::Failed)
        return std::nullopt;
    return status;
}

int32_t ExitCodeOf(int status)
{
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace

int32_t RunProcessCapture(const QStringList& argv, const QString& input, QString& output)
{
    output = kProcessFailedText;
    if (argv.isEmpty() || argv.front().isEmpty())
        return -1;
    std::vector<QByteArray> args;
    for (const QString& arg : argv) {
        if (arg.contains(QChar(0)))
            return -1;
        args.push_back(arg.toLocal8Bit());
    }

    UniqueFd inRead, inWrite, outRead, outWrite;
    if (!MakePipe(inRead, inWrite) || !MakePipe(outRead, outWrite))
        return -1;
    pid_t pid = 0;
    if (!Spawn(args, inRead.get(), outWrite.get(), pid))
        return -1;
    // Only the child may hold these ends, or the pipes never report their end.
    inRead.reset();
    outWrite.reset();

    const std::string inputBytes = WideToAnsi(input);
    if (inputBytes.empty())
        inWrite.reset();
    std::string captured;
    const std::optional<int> status = Exchange(pid, inputBytes, std::move(inWrite), outRead.get(), captured);
    if (!status)
        return -1;

    const int32_t exitCode = ExitCodeOf(*status);
    if (input.isEmpty() || exitCode == 0)
        output = QString::fromLatin1(captured.data(), qsizetype(captured.size()));
    return exitCode;
}

} // namespace zelpro
