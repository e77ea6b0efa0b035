#include "core/library_state.h"

namespace {
// Not ready until initialisation (or service 1025) says otherwise.
uint32_t g_state = kSILibraryNotReady;
}  // namespace

bool SILibraryReady() { return g_state == 0; }
uint32_t SILibraryState() { return g_state; }
void SISetLibraryState(uint32_t state) { g_state = state; }
