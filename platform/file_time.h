// Modification time of a file, in local time.
#pragma once
#include "platform/clock.h"

// true with the local modification time of the file at path; false when it cannot be read.
bool file_local_mtime(const char* path, LocalTime* out);
