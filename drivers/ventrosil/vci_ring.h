// Rings and linear buffers that hand bytes between the driver's threads. A ring has one
// writer and one reader; each side writes only its own 16-bit index, so no lock is needed.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/thread.h"

struct VciRing {
    std::atomic<uint16_t> write{0};
    std::atomic<uint16_t> read{0};
    uint8_t* storage = nullptr;
    uint16_t size = 0;
    std::atomic<uint16_t> overrun{0};
    std::atomic<uint16_t> monitoring{0};
};

// Allocates the storage (kept when the size is unchanged) and clears indices and flags.
bool RingInit(VciRing* r, uint16_t size);
void RingRelease(VciRing* r);
// Reader side.
int RingFill(const VciRing* r);
int RingGet(VciRing* r, uint8_t* dst, int n, bool peek);
void RingAdvance(VciRing* r, int n);
// Writer side.
int RingFree(const VciRing* r);
int RingPut(VciRing* r, const uint8_t* src, int n);
// Moves min(n, source fill, target free) bytes; returns the count.
int RingMove(VciRing* src, VciRing* dst, int n);
// Clears the ring from the reader's side.
void RingClear(VciRing* r);

struct LinBuf {
    uint16_t used = 0;
    uint8_t* storage = nullptr;
    uint16_t size = 0;
    PlatformLock* lock = nullptr;
};

bool LinBufInit(LinBuf* b, uint16_t size);
void LinBufRelease(LinBuf* b);
// Appends what fits; returns the count taken.
int LinBufAppend(LinBuf* b, const uint8_t* src, int n);
// Copies min(used - skip, n) bytes from offset skip, empties the buffer, returns that count.
int LinBufReadAll(LinBuf* b, uint8_t* dst, int n, int skip);
// Ring to linear buffer: when the ring holds n bytes, copies what fits and drops the rest.
int RingToLinBuf(VciRing* r, LinBuf* b, int n);
