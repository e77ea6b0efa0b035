// File versions read from a library file without loading it: the build writes each
// deliverable's version into a section ".qorn_version" (magic "QFVERS1\0", then four u16).
#pragma once
#include <cstdint>

struct FileVersion {
    uint16_t part[4];  // most significant first: a.b.c.d
};

// 0 with the version; -1 the file cannot be read, is no ELF64 little-endian file, carries no
// version section, or any of its offsets or sizes does not fit the file.
int file_version_read(const char* path, FileVersion* out);
