#include "engine/steps/partition_format.h"

#include <gtest/gtest.h>
