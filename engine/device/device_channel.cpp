#include "engine/device/device_channel.h"
