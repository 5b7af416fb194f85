#include "engine/run/run_workers.h"
