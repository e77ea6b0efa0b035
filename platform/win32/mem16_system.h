// The 16-bit subsystem's own generic-thunk functions for 16-bit global memory, whatever the
// process: what platform/mem16.h uses on Windows outside a test process.
#pragma once
#include <cstdint>

// True when the functions were found in the system's library folder (they are there only where
// the 16-bit subsystem is).
bool mem16_system_bound();
// 0 (and *handle 0) when the functions are absent or refuse.
uint32_t mem16_system_alloc_lock(uint32_t flags, uint32_t size, uint16_t* handle);
bool mem16_system_free(uint16_t handle);
void* mem16_system_to_flat(uint32_t far_address, uint32_t length, bool protected_mode);
