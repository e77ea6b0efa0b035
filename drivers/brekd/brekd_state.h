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

// Boot messages to the host's print hook (nothing without one).
void BrekdPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* BrekdCableText(uint16_t code);
// Boot progress through the host's progress callback: kind 0 monitor, 1 operating code,
// 2 flash CDB, 3 done. 1 without a callback; 0 asks the boot to stop.
int SioBootProgress(int kind, uint32_t value);
int SioProgressMonitor(uint32_t bytes);
int SioProgressOperating(uint32_t bytes);
int SioProgressCdb(uint32_t bytes);
// SioBootProgress has been installed by a full-check boot with a progress callback.
bool BrekdProgressInstalled();
// A fresh start of the progress run (tests).
void BrekdProgressReset();

constexpr int kBrekdErrNotConnected = -19;  // no booted slave behind this index
constexpr int kBrekdErrNotBuilt = -29;      // functionality not implemented
constexpr int kBrekdErrBadParameter = -31;
