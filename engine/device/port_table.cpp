#include "engine/device/port_table.h"
