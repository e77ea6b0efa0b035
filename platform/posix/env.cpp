/*
 * Sets or removes environment variables, overwriting old values; returns 0 or -1.
 */
#include "platform/env.h"

#include <cstdlib>

int env_set(const char* name, const char* value) { return setenv(name, value, 1) == 0 ? 0 : -1; }
int env_unset(const char* name) { return unsetenv(name) == 0 ? 0 : -1; }
