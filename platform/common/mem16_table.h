// The selector table that stands in for the 16-bit subsystem's global heap: the functions of
// platform/mem16.h on a table of its own, one per process (the seams' when the process has them).
#pragma once
#include <cstdint>

#include "platform/mem16.h"

uint32_t mem16_table_alloc_lock(uint32_t flags, uint32_t size, uint16_t* handle);
bool mem16_table_free(uint16_t handle);
void* mem16_table_to_flat(uint32_t far_address, uint32_t length, bool protected_mode);
void mem16_table_set_absent(bool absent);
