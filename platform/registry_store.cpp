#include "platform/registry_store.h"
