// 16-bit global memory as the 16-bit subsystem hands it to 32-bit code through its generic
// thunks: a block is allocated and locked in one step and named by a 16:16 address (selector
// in the high word, offset in the low word); 32-bit code reaches it through a flat address
// that a conversion with a limit check gives. On Windows these are the subsystem's own
// functions; elsewhere, and in a test process, a selector table stands in for its descriptor
// table.
#pragma once
#include <cstdint>

constexpr uint32_t kMem16ZeroInit = 0x40;   // allocation flag: zero-filled block
constexpr uint32_t kMem16MaxBlock = 0x10000; // one selector reaches at most 64 KiB

// Allocates a block of `size` bytes and locks it: its 16:16 address, 0 when no block can be
// had (no 16-bit subsystem, table full, size 0 or above 64 KiB). *handle gets its handle.
uint32_t mem16_alloc_lock(uint32_t flags, uint32_t size, uint16_t* handle);

// Unlocks and frees a block by its handle; false when the handle names no block.
bool mem16_free(uint16_t handle);

// The flat address of `length` bytes at a 16:16 address; null when the selector names no
// block or the range runs past the block's limit. `protected_mode` false reads the address
// as real-mode segment:offset, which this stand-in does not map.
void* mem16_to_flat(uint32_t far_address, uint32_t length, bool protected_mode);

// Test switch: with `absent` set, every allocation fails as outside the 16-bit subsystem.
void mem16_set_subsystem_absent(bool absent);
