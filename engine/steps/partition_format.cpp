#include "engine/steps/partition_format.h"
// Being written.
