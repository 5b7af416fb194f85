#pragma once
// Runs a console program as a child process, feeds it an optional input text and
// returns its exit code and everything it wrote to its standard output and error.
// platform::RunChild runs the child; this adds the text conversions and the
// failure conventions its callers expect.

#include <QString>
#include <QStringList>

#include <cstdint>

namespace zelpro {

// The output text of every failed call.
inline const QString kProcessFailedText = QStringLiteral("Failed");

// Starts argv[0] (looked up in PATH when it has no slash) with argv as its
// argument vector, passed verbatim: no shell sees it. The child gets a pipe of
// its own as standard input, holding `input` converted to the one-byte code page
// (WideToAnsi) and then closed, and one pipe for standard output and standard
// error together. The output is read while the child runs.
//
// Returns the child's exit code; 128 + the signal number when a signal ended it;
// -1 when argv is empty or holds a NUL character, or a pipe, the start of the
// program (for example: not found) or the input write fails. A child that stops
// reading and ends before taking the whole input is not a failure: its exit code
// counts.
// `output` is kProcessFailedText after a failure, and also when `input` is not
// empty and the exit code is not 0; otherwise it is the captured bytes in the
// order they arrived, widened as Latin-1.
// The call returns once the child has ended and the bytes already in the pipe
// are read; a grandchild that keeps the pipe open is not waited for. The child is
// always reaped and every descriptor closed; the child inherits no descriptor but
// its three standard ones.
//
// Keeps no shared state: any thread may call it, several at the same time.
int32_t RunProcessCapture(const QStringList& argv, const QString& input, QString& output);

} // namespace zelpro
