// Selector table standing in for the 16-bit subsystem's global heap.
#include "platform/common/mem16_table.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/seams.h"

namespace {

constexpr int kSelectorCount = 64;
// Local-table selectors with privilege 3, as the subsystem hands them out; index 0 is never used.
constexpr uint16_t selector_of(int index) { return static_cast<uint16_t>((index << 3) | 7); }

struct Selector {
    uint8_t* base;   // null: free
    uint32_t limit;  // last valid offset
};

struct SelectorTable {
    Selector selectors[kSelectorCount];
    std::atomic<bool> absent;
};

SelectorTable g_local_table = {};  // when the process has no seams

// The subsystem's table is one per process. Only the older build makes 16:16 addresses, so a
// process without seams needs no more than the library's own; a test process shares the one
// its seams hold, so that an address made by one library is read back by another. Null when
// that shared table cannot be made: a private one would hold blocks no other call finds.
SelectorTable* table() {
    PlatformSeams* s = platform_seams();
    if (s == nullptr) return &g_local_table;
    void* t = __atomic_load_n(&s->mem16_table, __ATOMIC_ACQUIRE);
    if (t != nullptr) return static_cast<SelectorTable*>(t);
    auto* fresh = new (std::nothrow) SelectorTable();
    if (fresh == nullptr) return nullptr;
    void* expected = nullptr;
    if (!__atomic_compare_exchange_n(&s->mem16_table, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        delete fresh;
        return static_cast<SelectorTable*>(expected);
    }
    return fresh;  // kept for the life of the process
}

// The entry of a selector in use, or null.
Selector* entry_of(SelectorTable* t, uint16_t selector) {
    if (t == nullptr || (selector & 7) != 7) return nullptr;
    int index = selector >> 3;
    if (index <= 0 || index >= kSelectorCount || t->selectors[index].base == nullptr) return nullptr;
    return &t->selectors[index];
}

}  // namespace

uint32_t mem16_table_alloc_lock(uint32_t flags, uint32_t size, uint16_t* handle) {
    if (handle != nullptr) *handle = 0;
    SelectorTable* t = table();
    if (t == nullptr || t->absent.load() || size == 0 || size > kMem16MaxBlock) return 0;
    for (int i = 1; i < kSelectorCount; ++i) {
        if (t->selectors[i].base != nullptr) continue;
        void* p = (flags & kMem16ZeroInit) != 0 ? std::calloc(size, 1) : std::malloc(size);
        if (p == nullptr) return 0;
        t->selectors[i] = {static_cast<uint8_t*>(p), size - 1};
        if (handle != nullptr) *handle = selector_of(i);
        return static_cast<uint32_t>(selector_of(i)) << 16;
    }
    return 0;
}

bool mem16_table_free(uint16_t handle) {
    Selector* e = entry_of(table(), handle);
    if (e == nullptr) return false;
    std::free(e->base);
    *e = {nullptr, 0};
    return true;
}

void* mem16_table_to_flat(uint32_t far_address, uint32_t length, bool protected_mode) {
    if (!protected_mode) return nullptr;
    const Selector* e = entry_of(table(), static_cast<uint16_t>(far_address >> 16));
    if (e == nullptr) return nullptr;
    uint32_t offset = far_address & 0xFFFF;
    // The whole range must lie inside the limit; a zero length still names one byte.
    uint64_t last = uint64_t{offset} + (length == 0 ? 0 : length - 1);
    if (last > e->limit) return nullptr;
    return e->base + offset;
}

void mem16_table_set_absent(bool absent) {
    if (SelectorTable* t = table()) t->absent.store(absent);
}
