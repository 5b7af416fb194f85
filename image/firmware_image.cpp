#include "image/firmware_image.h"
