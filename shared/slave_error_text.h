// Texts of the slave and driver error codes, shared by every library that reports them.
#pragma once
#include <cstdint>

struct SlaveErrorRow {
    int16_t code;
    const char* text;
};

// The constant text of a slave code, taken as a signed 16-bit value; never null.
const char* SlaveErrorText(int16_t code);
// The table itself, for libraries that carry rows of their own beside it.
const SlaveErrorRow* SlaveErrorRows(int* count);
