// The library state word: 0 ready for requests; any other value not ready (72 after the
// terminate service). Kept in one place so that initialisation and the services agree.
#pragma once
#include <cstdint>

constexpr uint32_t kSILibraryNotReady = 72;

bool SILibraryReady();
uint32_t SILibraryState();
void SISetLibraryState(uint32_t state);
