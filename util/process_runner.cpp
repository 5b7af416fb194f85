#include "util/process_runner.h"
