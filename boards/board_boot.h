// Boot of a board module: hold, boot code into the DPR, release, operating code streamed to the
// boot code through the transfer block it announces.
#pragma once
#include <cstdint>

#include "boards/board_slave_ops.h"
#include "shared/firmware_container.h"

int16_t BrekCBootBoard(BrekModuleEntry* entry, const char* firmware_file, uint32_t address, uint16_t unit);
int16_t BrekABootBoard(BrekModuleEntry* entry, uint16_t address, const char* firmware_file);
int16_t BrekLoadBootCode(BrekModuleContext* m, GpdFirmware image);
int16_t BrekLoadOperatingCode(BrekModuleContext* m, GpdFirmware image);
int BrekCSelectMuxPin(uint16_t pin);
int16_t BrekAOpen(BrekModuleContext** out);
void BrekALineSwitch(BrekModuleContext* m, uint16_t mode);
void BrekCableType();

struct BrekBootState {
    bool boards_found;
    BrekModuleContext* breka;       // the opened PC-card module
    BrekModuleContext* pin_select;  // module in slot 0 of the first board once booted
};
extern BrekBootState g_brek_boot;
