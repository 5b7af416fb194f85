/*
 * Builds a worker's generator, seeded with eight draws from the system's random device.
 */
#include "engine/run/worker_random.h"

namespace zelpro {

WorkerRandom NewWorkerRandom()
{
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
    return WorkerRandom(seed);
}

} // namespace zelpro
