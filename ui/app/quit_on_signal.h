#pragma once
// SIGINT, SIGTERM and SIGHUP end every event loop of the GUI thread instead of
// the process, so that the windows go through their destructors: a run is
// aborted and joined, config.xml is written, and the platform releases its
// mounts, loop devices and fresh run folder before the program ends.

namespace zelpro {

// Call once, after the QCoreApplication exists. False when the signals could not be taken.
bool QuitOnTerminationSignals();

} // namespace zelpro
