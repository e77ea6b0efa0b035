#include "platform/env.h"

#include <cstdlib>

int env_set(const char* name, const char* value) { return setenv(name, value, 1) == 0 ? 0 : -1; }
