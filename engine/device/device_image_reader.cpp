#include "engine/device/device_image_reader.h"
