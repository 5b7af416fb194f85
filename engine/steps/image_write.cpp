#include "engine/steps/image_write.h"
// Being written.
