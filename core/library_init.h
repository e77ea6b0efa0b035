// Library initialisation: the library state word, the millisecond clock, loading the CDB and
// opening, setting up and booting a slave.
#pragma once
#include <cstdint>

#include "qorn/qorn.h"

// The state word: 0 at load and 72 count as not ready (requests answer -73, its complement).
constexpr int32_t kSIStateNotReady = 72;
constexpr int32_t kSIStateReady = -1;
extern int32_t g_si_state;
inline bool SILibraryReady() { return g_si_state == kSIStateReady; }

// Milliseconds since the clock start (the first SIInitialise that found no slave opened).
uint32_t SIMilliseconds();
// The clock that the request engine and the boards read.
extern uint32_t (*g_si_milliseconds)();

// Mode 1: `cdb` names a CDB file; other modes: `cdb` is a caller-held image block
// {u32 size, 80-byte preamble, image}. 0, -73, -74 or -75.
int SILoadCdb(int mode, const char* cdb);
// What a start with a new slave does before the CDB is loaded (the start-up trace, the version
// check of the installed libraries): 0, or the code that ends the start. Each build profile
// gives its own.
int SIInitialiseChecks(const char* cdb, const char* slave_string);
// At unload: the kept slave strings go.
void SIReleaseKeptStrings();
// At unload: everything the library keeps for its whole life (slave table and strings,
// channels, kept strings, lookups, the CDB, firmware blocks) goes back to the heap.
void SIReleaseLibraryState();
