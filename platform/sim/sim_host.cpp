#include "platform/sim/sim_host.h"
