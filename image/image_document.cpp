#include "image/image_document.h"
