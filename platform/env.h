// Setting an environment variable of this process (simulators tell the code under test where
// they are listening).
#pragma once

// 0 on success.
int env_set(const char* name, const char* value);
// Removes the variable; 0 on success.
int env_unset(const char* name);
