#include "platform/sim/emulated_chip.h"
