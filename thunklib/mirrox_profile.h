// What only the older build (Mirrox) has beside the shared sources.
#pragma once
#include <cstdint>

#include "shared/slave_io.h"

// The Palvo channel operations of the board driver.
void MirroxFillPalvoOps(slave_io* d);
// The reboot step of a channel marked for it: the descriptor's reboot operation when the slave
// is described as a BrekD one and has such an operation, else 0.
int SIRebootBrekD(int slave_index);
// Letter 'D' stores the BrekD host values, 'V' the network ones; any other does nothing.
void SISetSlaveDescriptorArgs(char letter, intptr_t a, intptr_t b, intptr_t c);
// Descriptors made from now on get host flag 1.
void SISetDescriptorFlag();
