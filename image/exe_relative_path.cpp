#include "image/exe_relative_path.h"
