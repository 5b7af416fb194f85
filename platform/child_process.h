#pragma once
// The few system tools the platform layer runs (losetup, the FUSE file systems,
// ntfslabel): one argument vector, no shell, output captured, bounded wait.

#include <chrono>
#include <string>
#include <vector>

namespace zelpro::platform {

struct ToolRun {
    bool started = false;  // false: the program was not found or could not be started
    bool timedOut = false; // it ran past the time limit and was killed
    int exitCode = -1;     // its exit status; -1 when not started, killed or ended by a signal
    std::string output;    // standard output and standard error together

    bool Succeeded() const { return started && !timedOut && exitCode == 0; }
};

// Runs argv[0] (looked up in PATH) with the other entries as its arguments.
// Standard input is /dev/null; no descriptor of the caller leaks into the child.
// `environment` entries ("NAME=value") replace or add to the caller's environment.
// A program that daemonises may leave a grandchild behind: the call returns when
// the direct child has ended, with the output gathered until then.
// Any thread; the calling thread blocks until the child ends or `limit` passes.
ToolRun RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                const std::vector<std::string>& environment = {});

} // namespace zelpro::platform
