#include "engine/device/flash_list.h"
