#include "util/bignumber.h"
