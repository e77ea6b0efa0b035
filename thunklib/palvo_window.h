// Byte access to the board's window. The board writes its bytes concurrently, so every
// access is one atomic byte load or store, never a cached or merged one.
#pragma once
#include <cstddef>
#include <cstdint>

inline uint8_t* palvo_byte(intptr_t window, size_t offset) { return reinterpret_cast<uint8_t*>(window) + offset; }
inline uint8_t palvo_get(intptr_t window, size_t offset) {
    return __atomic_load_n(palvo_byte(window, offset), __ATOMIC_ACQUIRE);
}
inline void palvo_put(intptr_t window, size_t offset, uint8_t v) {
    __atomic_store_n(palvo_byte(window, offset), v, __ATOMIC_RELEASE);
}
inline void palvo_put16(intptr_t window, size_t offset, uint16_t v) {
    palvo_put(window, offset, static_cast<uint8_t>(v));
    palvo_put(window, offset + 1, static_cast<uint8_t>(v >> 8));
}
inline void palvo_put32(intptr_t window, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) palvo_put(window, offset + i, static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t palvo_get32(intptr_t window, size_t offset) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{palvo_get(window, offset + i)} << (8 * i);
    return v;
}

// Channel state shared by the boot and the ring operations.
intptr_t palvo_channel_window(int slave_index);
