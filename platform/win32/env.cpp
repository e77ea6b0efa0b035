#include "platform/env.h"

#include <cstdlib>

int env_set(const char* name, const char* value) { return _putenv_s(name, value) == 0 ? 0 : -1; }
// An empty value removes the variable here.
int env_unset(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
