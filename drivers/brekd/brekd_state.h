// Process-wide values of the driver: host hooks taken at boot, firmware images of the
// stepwise boot.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "qorn/qorn_brekd.h"
#include "shared/slave_io.h"

struct BrekdHost {
    BrekdTraceHookFn trace_hook;  // SetDovelPrintf
    BrekdPromptHookFn prompt_hook;  // stored, never called
    SlavePrintHookFn print;       // slave_io.host_hook[0]
    intptr_t wait_hook;           // [1]
    intptr_t segment_hook;        // [2]
    SlaveHostCallbackFn progress; // slave_io.host_callback
    uint32_t flash_cache;
    uint32_t host_flag;
};
BrekdHost* BrekdHostState();

// Frees the firmware images held for the stepwise boot (library unload).
void BrekdFreeImages();
// Closes the ports and frees the contexts still held (library unload).
void BrekdReleaseSlots();
// Maps a driver result to the library: negative codes minus 10000, others unchanged.
inline int BrekdToLibrary(int r) { return r < 0 ? r + SLAVE_ERROR_BASE : r; }

constexpr int kBrekdErrNotConnected = -19;  // no booted slave behind this index
constexpr int kBrekdErrNotBuilt = -29;      // functionality not implemented
constexpr int kBrekdErrBadParameter = -31;
constexpr int kBrekdErrBootGaveUp = -72;     // the stepwise boot failed four times
