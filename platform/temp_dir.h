// A folder of the caller's own for temporary files: no other program finds or replaces what it
// holds, so the files in it keep the names they must have.
#pragma once
#include <cstddef>

// Makes a new, empty folder that only this user can reach, in the system's temporary folder
// (in `parent` when the system names none or it cannot be used). False when none was made.
bool temp_dir_create(const char* parent, char* out, size_t cap);
// Removes such a folder and everything in it.
void temp_dir_remove(const char* dir);
