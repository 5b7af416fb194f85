#include "engine/device/vendor_command.h"
