#include "engine/device/discovery.h"
