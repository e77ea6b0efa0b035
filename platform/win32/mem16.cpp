// 16-bit global memory on Windows: the generic-thunk functions of the 16-bit subsystem, bound
// at run time from the system's own library folder, never from a search path. Outside the
// subsystem they are absent and every allocation fails (the far-text services then store 0). A
// test process (one with the platform seams) gets the selector-table stand-in instead.
#include "platform/mem16.h"

#include <windows.h>

#include <cwchar>

#include "platform/common/mem16_table.h"
#include "platform/seams.h"
#include "platform/win32/mem16_system.h"

namespace {

using AllocLockFn = DWORD(WINAPI*)(WORD flags, DWORD size, WORD* handle);
using UnlockFn = BOOL(WINAPI*)(WORD handle);
using FreeFn = WORD(WINAPI*)(WORD handle);
using ToFlatFn = LPVOID(WINAPI*)(DWORD address, DWORD length, BOOL protected_mode);

// Bound once, at the first call (the older build is called from one thread); the library stays
// loaded for the process, as the 16-bit block does.
struct SystemThunks {
    bool looked;
    AllocLockFn alloc_lock;
    UnlockFn unlock;
    FreeFn free;
    ToFlatFn to_flat;
};
SystemThunks g_thunks;

template <typename F>
F symbol(HMODULE lib, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

const SystemThunks& thunks() {
    if (g_thunks.looked) return g_thunks;
    g_thunks.looked = true;
    wchar_t path[MAX_PATH];
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    const wchar_t kName[] = L"\\wow32.dll";
    if (n == 0 || n + std::wcslen(kName) >= MAX_PATH) return g_thunks;
    std::wcscat(path, kName);
    HMODULE lib = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (lib == nullptr) return g_thunks;
    SystemThunks t{true, symbol<AllocLockFn>(lib, "WOWGlobalAllocLock16"), symbol<UnlockFn>(lib, "WOWGlobalUnlock16"),
                   symbol<FreeFn>(lib, "WOWGlobalFree16"), symbol<ToFlatFn>(lib, "WOWGetVDMPointer")};
    if (t.alloc_lock == nullptr || t.to_flat == nullptr) {
        FreeLibrary(lib);
        return g_thunks;
    }
    g_thunks = t;
    return g_thunks;
}

bool test_process() { return platform_seams() != nullptr; }

}  // namespace

bool mem16_system_bound() { return thunks().alloc_lock != nullptr; }

uint32_t mem16_system_alloc_lock(uint32_t flags, uint32_t size, uint16_t* handle) {
    if (handle != nullptr) *handle = 0;
    const SystemThunks& t = thunks();
    if (t.alloc_lock == nullptr || size == 0 || size > kMem16MaxBlock) return 0;
    WORD h = 0;
    DWORD address = t.alloc_lock(static_cast<WORD>(flags), size, &h);
    if (address != 0 && handle != nullptr) *handle = h;
    return address;
}

bool mem16_system_free(uint16_t handle) {
    const SystemThunks& t = thunks();
    if (t.unlock == nullptr || t.free == nullptr || handle == 0) return false;
    t.unlock(handle);
    return t.free(handle) == 0;
}

void* mem16_system_to_flat(uint32_t far_address, uint32_t length, bool protected_mode) {
    const SystemThunks& t = thunks();
    if (t.to_flat == nullptr || far_address == 0) return nullptr;
    return t.to_flat(far_address, length, protected_mode ? TRUE : FALSE);
}

uint32_t mem16_alloc_lock(uint32_t flags, uint32_t size, uint16_t* handle) {
    if (test_process()) return mem16_table_alloc_lock(flags, size, handle);
    return mem16_system_alloc_lock(flags, size, handle);
}

bool mem16_free(uint16_t handle) {
    if (test_process()) return mem16_table_free(handle);
    return mem16_system_free(handle);
}

void* mem16_to_flat(uint32_t far_address, uint32_t length, bool protected_mode) {
    if (test_process()) return mem16_table_to_flat(far_address, length, protected_mode);
    return mem16_system_to_flat(far_address, length, protected_mode);
}

void mem16_set_subsystem_absent(bool absent) { mem16_table_set_absent(absent); }
