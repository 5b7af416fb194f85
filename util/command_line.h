#pragma once
// Runs one of the two command lines the engine composes (the partition script's
// and the format command's) through the command host's stand-in programs.

#include "platform/command_host.h"

#include <QString>

#include <cstdint>

namespace zelpro {

// Translates the line (CommandHost::Translate) and runs the result with
// RunProcessCapture, with its results. A line the host refuses runs nothing:
// -1 and kProcessFailedText, as a program that cannot be started.
int32_t RunCommandLine(const platform::CommandHost& host, const QString& commandLine, const QString& input,
                       QString& output);

} // namespace zelpro
