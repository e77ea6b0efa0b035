// Module probe, PCI board search, status-port check, run control and pin-to-line connection
// of the BrekC board.
#pragma once
#include <cstdint>

#include "boards/board_records.h"

int16_t BrekCSearchSlaves();
uint16_t BrekCCheckPort(uint16_t port);
int16_t BrekCProbeModules(uint32_t window, intptr_t mapped_dpr, uint16_t board_index);
uint16_t BrekCCountModules();
void BrekCRunControl(BrekModuleContext* module, uint16_t mode);
int BrekCMuxSlot(BrekModuleContext* module, uint8_t line, uint8_t pin);

// Direct DPR mapping of each PCI board, made once by the probe; 0 = none.
extern intptr_t g_pci_dpr_map[kBoardCount];
