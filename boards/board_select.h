// Choice of the board kernel driver and the scan for boards and their modules.
#pragma once
#include <cstdint>

#include "boards/board_records.h"

int16_t BoardSelectDriver();
void ImeFillBoardOps(uint8_t kind);
int16_t BoardScan(uint8_t kind);
int16_t BoardScanHelperA();
int16_t BoardScanHelperB();
int16_t DecioOpen();

// Starts the record of board b (1, 2) afresh: its old module contexts are freed.
BoardRecord* board_record_start(uint8_t board, uint16_t port, uint8_t pci);
// Back to the state at load: handles closed, module contexts freed, tables cleared.
void board_layer_reset();
