#include "platform/sim/sim_config.h"
