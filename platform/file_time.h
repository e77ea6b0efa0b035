// Times and names of files as the system keeps them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

// true with the local modification time of the file at path; false when it cannot be read.
bool file_local_mtime(const char* path, LocalTime* out);
// The file's last-write time as the system's file time: 100-ns intervals since 1601-01-01 UTC.
// False when it cannot be read.
bool file_write_time(const char* path, uint64_t* out);
// The file's short (8.3) name, without its folder, where the file system keeps one; false when
// it keeps none (the file's own name stands).
bool file_short_name(const char* path, char* out, size_t cap);
