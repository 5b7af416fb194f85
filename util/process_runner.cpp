#include "util/process_runner.h"

#include "platform/child_process.h"
#include "util/text.h"

namespace zelpro {

int32_t RunProcessCapture(const QStringList& argv, const QString& input, QString& output)
{
    output = kProcessFailedText;
    platform::ChildRequest request;
    for (const QString& arg : argv)
        request.argv.push_back(arg.toLocal8Bit().toStdString()); // a NUL stays in and is refused
    request.input = WideToAnsi(input); // always a pipe of its own, closed at once when empty

    const platform::ToolRun run = platform::RunChild(request);
    if (!run.started || run.inputWriteFailed || run.waitFailed)
        return -1;
    const int32_t exitCode = run.signal != 0 ? 128 + run.signal : run.exitCode;
    if (input.isEmpty() || exitCode == 0)
        output = QString::fromLatin1(run.output.data(), qsizetype(run.output.size()));
    return exitCode;
}

} // namespace zelpro
