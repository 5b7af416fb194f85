#include "engine/steps/image_write.h"

#include <gtest/gtest.h>
