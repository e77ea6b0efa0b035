/*
 * Implements byte rings that pass data between one writer and one reader without a lock, and
 * linear buffers that many threads may fill under a lock. In a ring each side copies the bytes
 * first and then publishes its own index with release order, which the other side loads with
 * acquire order. Setup, release and resizing touch the storage itself and need both sides at rest.
 */
#include "drivers/ventrosil/vci_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

bool RingInit(VciRing* r, uint16_t size) {
    // One slot stays empty, so a ring of one byte could hold nothing.
    if (size < 2) return false;
    if (r->storage == nullptr || r->size != size) {
        delete[] r->storage;
        r->storage = new (std::nothrow) uint8_t[size];
        r->size = r->storage != nullptr ? size : 0;
        if (r->storage == nullptr) return false;
    }
    r->write.store(0);
    r->read.store(0);
    r->overrun.store(0);
    r->monitoring.store(0);
    return true;
}

void RingRelease(VciRing* r) {
    delete[] r->storage;
    r->storage = nullptr;
    r->size = 0;
}

int RingFill(const VciRing* r) {
    if (r->size == 0) return 0;
    int w = r->write.load(std::memory_order_acquire), rd = r->read.load(std::memory_order_acquire);
    // Adding the size keeps the difference positive after a wrap: size 10000, write 5 and read
    // 9990 give 15.
    return (w - rd + r->size) % r->size;
}

// The spare slot tells full from empty, as equal indices mean empty; 10000 bytes of storage hold
// 9999.
int RingFree(const VciRing* r) { return r->size == 0 ? 0 : r->size - 1 - RingFill(r); }

int RingGet(VciRing* r, uint8_t* dst, int n, bool peek) {
    int count = std::min(std::max(n, 0), RingFill(r));
    int rd = r->read.load(std::memory_order_relaxed);
    // A copy that reaches the end of the storage continues at its start; the second part is often
    // zero bytes.
    int first = std::min(count, r->size - rd);
    if (dst != nullptr) {
        std::memcpy(dst, r->storage + rd, static_cast<size_t>(first));
        std::memcpy(dst + first, r->storage, static_cast<size_t>(count - first));
    }
    if (!peek) r->read.store(static_cast<uint16_t>((rd + count) % r->size), std::memory_order_release);
    return count;
}

void RingAdvance(VciRing* r, int n) {
    if (r->size == 0 || n <= 0) return;
    n = std::min(n, RingFill(r));
    int rd = r->read.load(std::memory_order_relaxed);
    r->read.store(static_cast<uint16_t>((rd + n) % r->size), std::memory_order_release);
}

int RingPut(VciRing* r, const uint8_t* src, int n) {
    int count = std::min(std::max(n, 0), RingFree(r));
    int w = r->write.load(std::memory_order_relaxed);
    int first = std::min(count, r->size - w);
    std::memcpy(r->storage + w, src, static_cast<size_t>(first));
    std::memcpy(r->storage, src + first, static_cast<size_t>(count - first));
    // Stored last: the reader must not see the new index before the bytes behind it.
    r->write.store(static_cast<uint16_t>((w + count) % r->size), std::memory_order_release);
    return count;
}

int RingMove(VciRing* src, VciRing* dst, int n) {
    uint8_t piece[256];
    int moved = 0;
    // The other sides can only raise this fill and this room, so each get and put below is
    // complete.
    n = std::min({n, RingFill(src), RingFree(dst)});
    while (moved < n) {
        int k = std::min(n - moved, static_cast<int>(sizeof piece));
        RingGet(src, piece, k, false);
        RingPut(dst, piece, k);
        moved += k;
    }
    return moved;
}

void RingClear(VciRing* r) { r->read.store(r->write.load(std::memory_order_acquire), std::memory_order_release); }

bool LinBufInit(LinBuf* b, uint16_t size) {
    if (b->lock == nullptr) b->lock = lock_create();
    if (b->storage == nullptr || b->size != size) {
        delete[] b->storage;
        b->storage = new (std::nothrow) uint8_t[size];
        b->size = b->storage != nullptr ? size : 0;
    }
    b->used = 0;
    return b->storage != nullptr && b->lock != nullptr;
}

void LinBufRelease(LinBuf* b) {
    delete[] b->storage;
    b->storage = nullptr;
    b->size = 0;
    if (b->lock != nullptr) lock_destroy(b->lock);
    b->lock = nullptr;
}

int LinBufAppend(LinBuf* b, const uint8_t* src, int n) {
    LockGuard guard(b->lock);
    int k = std::min(std::max(n, 0), b->size - b->used);
    std::memcpy(b->storage + b->used, src, static_cast<size_t>(k));
    b->used = static_cast<uint16_t>(b->used + k);
    return k;
}

int LinBufReadAll(LinBuf* b, uint8_t* dst, int n, int skip) {
    LockGuard guard(b->lock);
    int have = b->used - skip;
    int k = have > 0 ? std::min(have, std::max(n, 0)) : 0;
    if (k > 0) std::memcpy(dst, b->storage + skip, static_cast<size_t>(k));
    // Emptied even when skip or n left bytes uncopied.
    b->used = 0;
    return k;
}

int RingToLinBuf(VciRing* r, LinBuf* b, int n) {
    // With fewer than n bytes nothing is consumed. Otherwise all n leave the ring, and n is
    // returned even if the buffer took fewer.
    if (RingFill(r) < n) return 0;
    uint8_t piece[256];
    int left = n;
    LockGuard guard(b->lock);
    while (left > 0) {
        int k = std::min(left, static_cast<int>(sizeof piece));
        RingGet(r, piece, k, false);
        int room = std::min(k, b->size - b->used);
        std::memcpy(b->storage + b->used, piece, static_cast<size_t>(room));
        b->used = static_cast<uint16_t>(b->used + room);
        left -= k;
    }
    return n;
}
