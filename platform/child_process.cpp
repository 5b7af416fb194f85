#include "platform/child_process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <shared_mutex>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace zelpro::platform {
namespace {

using Clock = std::chrono::steady_clock;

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

// A NUL would cut the entry short where the child sees it.
bool HoldsNoNul(const std::vector<std::string>& texts)
{
    return std::ranges::none_of(texts, [](const std::string& text) { return text.find('\0') != std::string::npos; });
}

// The caller's environment with `overrides` ("NAME=value") replacing or added to it.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const std::string namePart = text.substr(0, text.find('=') + 1); // "NAME="
        const bool replaced = std::ranges::any_of(
            overrides, [&](const std::string& override) { return override.compare(0, namePart.size(), namePart) == 0; });
        if (!replaced)
            merged.push_back(text);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
}

// Held shared while a child is being started: glibc's posix_spawn returns once
// the child has called exec, after the file actions closed its copies of our
// descriptors. CloseLockDescriptor and AwaitChildStarts hold it alone.
std::shared_mutex& StartGate()
{
    static std::shared_mutex gate;
    return gate;
}

std::vector<char*> Pointers(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (const std::string& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str())); // the spawn only reads them
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the program with stdin from inRead (/dev/null when -1) and stdout and
// stderr into outWrite; every other descriptor is closed in the child, and the
// signal mask and any ignored signals are back at their defaults.
bool Spawn(const ChildRequest& request, int inRead, int outWrite, pid_t& pid)
{
    const std::vector<std::string> mergedEnvironment =
        request.environment.empty() ? std::vector<std::string>{} : MergedEnvironment(request.environment);
    std::vector<char*> args = Pointers(request.argv);
    std::vector<char*> environment = Pointers(mergedEnvironment);
    char** childEnvironment = request.environment.empty() ? environ : environment.data();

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
    const bool inputPrepared = inRead >= 0
                                   ? posix_spawn_file_actions_adddup2(&actions, inRead, STDIN_FILENO) == 0
                                   : posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
    const bool prepared = inputPrepared
                          && posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO) == 0
                          && posix_spawn_file_actions_adddup2(&actions, outWrite, STDERR_FILENO) == 0
                          && posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0
                          && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0
                          && posix_spawnattr_setsigmask(&attributes, &noSignals) == 0
                          && posix_spawnattr_setsigdefault(&attributes, &allSignals) == 0;
    bool started = false;
    if (prepared) {
        const std::shared_lock starting(StartGate());
        started = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), childEnvironment) == 0;
    }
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

// How long the next poll may wait: until the child's end shows (-1 with a process
// descriptor, else the reap interval), cut short by the deadline.
int PollTimeoutMs(bool hasProcessFd, const std::optional<Clock::time_point>& deadline)
{
    const int untilEnd = hasProcessFd ? -1 : kReapPollMs;
    if (!deadline)
        return untilEnd;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    const int leftMs = int(std::clamp<long long>(left, 0, INT_MAX));
    return untilEnd < 0 ? leftMs : std::min(untilEnd, leftMs);
}

// Feeds the input and collects the output while the child runs, until it has
// ended or the deadline has passed. Fills the outcome into `run`; the child is
// reaped on every path.
void Exchange(pid_t pid, const ChildRequest& request, UniqueFd inWrite, int outRead, ToolRun& run)
{
    const auto giveUp = [&](bool& flag) {
        KillAndReap(pid);
        flag = true;
    };
    const UniqueFd pidFd(OpenProcessFd(pid));
    if (!SetNonBlocking(outRead) || (inWrite && !SetNonBlocking(inWrite.get())))
        return giveUp(run.waitFailed);
    std::optional<SigpipeGuard> sigpipeGuard;
    if (inWrite)
        sigpipeGuard.emplace();
    const std::optional<Clock::time_point> deadline =
        request.limit ? std::optional(Clock::now() + *request.limit) : std::nullopt;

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
        if (::poll(fds, count, PollTimeoutMs(bool(pidFd), deadline)) < 0 && errno != EINTR)
            return giveUp(run.waitFailed);
        const auto ready = [&](int slot) { return slot >= 0 && fds[slot].revents != 0; };

        if (ready(inSlot)) {
            const WriteState state = WriteChunk(inWrite.get(), *request.input, written); // only open with an input
            if (state == WriteState::Failed)
                return giveUp(run.inputWriteFailed);
            if (state == WriteState::Done)
                inWrite.reset(); // the child sees the end of its input
        }
        if (ready(outSlot)) {
            const ReadState state = ReadChunk(outRead, run.output);
            if (state == ReadState::Failed)
                return giveUp(run.waitFailed);
            outputOpen = state == ReadState::Open;
        }
        // Past the deadline it may still have ended unseen: that end counts.
        const bool pastDeadline = deadline && Clock::now() >= *deadline;
        if (pidSlot < 0 || ready(pidSlot) || pastDeadline) {
            const ReapState state = TryReap(pid, status);
            if (state == ReapState::Lost) {
                run.waitFailed = true; // nothing left to reap
                return;
            }
            if (state == ReapState::Ended)
                break;
        }
        if (pastDeadline) {
            giveUp(run.timedOut);
            DrainAvailable(outRead, run.output); // what it wrote before it was stopped
            return;
        }
    }
    if (outputOpen && DrainAvailable(outRead, run.output) == ReadState::Failed) {
        run.waitFailed = true;
        return;
    }
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
}

} // namespace

void CloseLockDescriptor(int fd)
{
    if (fd < 0)
        return;
    const std::unique_lock noChildStarting(StartGate());
    ::close(fd);
}

void AwaitChildStarts()
{
    const std::unique_lock noChildStarting(StartGate());
}

ToolRun RunChild(const ChildRequest& request)
{
    ToolRun run;
    if (request.argv.empty() || request.argv.front().empty() || !HoldsNoNul(request.argv)
        || !HoldsNoNul(request.environment))
        return run;

    UniqueFd inRead, inWrite, outRead, outWrite;
    if ((request.input && !MakePipe(inRead, inWrite)) || !MakePipe(outRead, outWrite))
        return run;
    pid_t pid = 0;
    if (!Spawn(request, inRead.get(), outWrite.get(), pid))
        return run;
    run.started = true;
    // Only the child may hold these ends, or the pipes never report their end.
    inRead.reset();
    outWrite.reset();
    if (request.input && request.input->empty())
        inWrite.reset();
    Exchange(pid, request, std::move(inWrite), outRead.get(), run);
    return run;
}

ToolRun RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                const std::vector<std::string>& environment)
{
    ChildRequest request;
    request.argv = argv;
    request.limit = limit;
    request.environment = environment;
    return RunChild(request);
}

} // namespace zelpro::platform
