#include "platform/env.h"

#include <cstdlib>

int env_set(const char* name, const char* value) { return _putenv_s(name, value) == 0 ? 0 : -1; }
