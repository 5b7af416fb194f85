#include "platform/linux/sg_pass_through.h"
