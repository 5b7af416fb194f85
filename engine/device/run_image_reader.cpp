#include "engine/device/run_image_reader.h"
