#include "engine/device/reconnect.h"
