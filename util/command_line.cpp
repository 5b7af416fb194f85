/*
 * Joins the command host and the process runner: the host turns the composed line into an argument
 * vector, and RunProcessCapture runs it and captures the output.
 */
#include "util/command_line.h"

#include "util/process_runner.h"

namespace zelpro {

int32_t RunCommandLine(const platform::CommandHost& host, const QString& commandLine, const QString& input,
                       QString& output)
{
    const std::optional<QStringList> argv = host.Translate(commandLine, nullptr);
    if (!argv) {
        output = kProcessFailedText;
        return -1;
    }
    return RunProcessCapture(*argv, input, output);
}

} // namespace zelpro
