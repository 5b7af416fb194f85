#pragma once
// Each worker draws from a generator of its own: one shared by every thread (like
// the C library's rand) would hand two workers interleaved or equal draws. A value
// type, so a step can replay what it drew from a copy.

#include <random>

namespace zelpro {

using WorkerRandom = std::mt19937_64;

// A generator seeded from the system's entropy source, so that workers and runs differ.
WorkerRandom NewWorkerRandom();

} // namespace zelpro
