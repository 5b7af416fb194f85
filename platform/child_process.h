#pragma once
// Child processes with pipes: one argument vector, no shell, an optional input
// handed over through a pipe of its own, output captured while the child runs,
// an optional time limit. The system tools the platform layer runs (losetup, the
// FUSE file systems, ntfslabel) and util's process runner both go through here.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelpro::platform {

struct ChildRequest {
    // argv[0] is looked up in PATH when it has no slash; every entry reaches the
    // child verbatim.
    std::vector<std::string> argv;
    // Nothing: standard input is /dev/null. Otherwise a pipe of its own that gets
    // these bytes, written while the output is read, and is then closed (at once
    // when empty).
    std::optional<std::string> input;
    // Nothing: no limit. A child still running when it passes is killed.
    std::optional<std::chrono::milliseconds> limit;
    // "NAME=value" entries that replace or add to the caller's environment.
    std::vector<std::string> environment;
};

struct ToolRun {
    bool started = false;          // false: not found, not startable, an argument held a NUL, or no pipe
    bool timedOut = false;         // it ran past the time limit and was killed
    bool inputWriteFailed = false; // the input could not be written; it was killed (a child that
                                   // ends or closes its input before taking all of it is no failure)
    bool waitFailed = false;       // reading its output or waiting for its end failed; it was killed
                                   // where it still could be
    int exitCode = -1;             // its exit status; -1 unless it exited on its own
    int signal = 0;                // the signal that ended it, unless we killed it; else 0
    std::string output;            // standard output and standard error together, in the order written

    bool Succeeded() const { return started && !timedOut && exitCode == 0; }
};

// Runs request.argv. The child holds only its three standard descriptors, with
// the signal mask and every signal disposition at their defaults. Writing the
// input raises no SIGPIPE in the caller.
// Returns once the child has ended (or was killed) and the bytes already in the
// output pipe are read: a grandchild that keeps the pipe open (a daemonising
// program) is not waited for. The child is reaped and every descriptor closed on
// every path.
// Any thread may call it, several at the same time; the calling thread blocks
// until the child ends or the limit passes. The only shared state is the start
// gate of CloseLockDescriptor and AwaitChildStarts.
ToolRun RunChild(const ChildRequest& request);

// Closes a descriptor through which this process holds an flock, so that the
// lock is released when this returns. A child being started holds a copy of
// every descriptor of this process until it closes them on its way to exec, and
// the lock lasts as long as any copy: this waits until no child that RunChild is
// starting in another thread is in that state. Any thread. -1 is ignored.
void CloseLockDescriptor(int fd);

// Returns once no child that RunChild started in another thread before this call
// is still on its way to exec with copies of this process's descriptors: a file
// closed before this call is then closed everywhere, so an unmount right after it
// does not find the file open. Any thread.
void AwaitChildStarts();

// A system tool: standard input /dev/null, bounded by `limit`.
ToolRun RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                const std::vector<std::string>& environment = {});

} // namespace zelpro::platform
