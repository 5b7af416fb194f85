#include "image/expert_labels.h"
