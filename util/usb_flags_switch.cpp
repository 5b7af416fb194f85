#include "util/usb_flags_switch.h"
