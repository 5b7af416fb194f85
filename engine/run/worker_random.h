#pragma once
// Each worker draws its test data and disk identifiers from a generator of its
// own, seeded from the run's seed: one shared by every thread (like the C
// library's rand) would hand two workers interleaved or equal draws. A value
// type, so a step can replay what it drew from a copy. Nothing that must be unique
// across stations comes from it (random serials use platform/guid.h).

#include <random>

namespace zelpro {

using WorkerRandom = std::mt19937_64;

} // namespace zelpro
