#include "engine/run/run_workers.h"

#include <gtest/gtest.h>
