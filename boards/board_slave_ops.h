// Slave operations of the built-in boards (BrekC board, BrekA PC-card module), the module
// table and the DPR access of a module context.
#pragma once
#include <cstdint>

#include "boards/board_records.h"
#include "shared/slave_io.h"

int BrekCBoot(int slave_index, slave_io* descriptor);
int BrekABoot(int slave_index, slave_io* descriptor);
int BrekWrite(int slave_index, const uint8_t* data, int length);
int BrekRead(int slave_index, uint8_t* buffer, int length);
int BrekCIoctl(int slave_index, int code, ...);
int BrekAIoctl(int slave_index, int code, ...);
// Releases the PC-card module; harmless when there is none or it was released already.
void BrekACloseModule();
// What the library's unload does for the boards: the PC-card module, then the board driver.
void BrekShutdown();

struct BrekModuleEntry {
    BrekModuleContext* module;  // null until its boot found one
    uint32_t type;              // 'C', 'A', 0 unused
};

struct BrekModuleTable {
    BrekModuleEntry* entries;
    uint32_t count;
};
extern BrekModuleTable g_brek_modules;
// Cable flags the BrekA boot reads from its module: 0x08 BrekE1, 0x10 BrekE2.
extern uint16_t g_brek_cable_flags;

// The module entry of a slave index; null when the index has none.
BrekModuleEntry* BrekEntry(int slave_index);
int BrekGrowModuleTable(int slave_index);

// DPR access of one module: its select pair first, then the mapping or its operations.
void DprWrite16(BrekModuleContext* m, uint16_t offset, uint16_t count, const void* data);
void DprRead16(BrekModuleContext* m, uint16_t offset, uint16_t count, void* buffer);
// A u16 or u32 cell (little-endian) read or written whole, as the module's processor reads it:
// one access of its width, never byte by byte.
uint16_t DprGet16(BrekModuleContext* m, uint16_t offset);
uint32_t DprGet32(BrekModuleContext* m, uint16_t offset);
void DprPut16(BrekModuleContext* m, uint16_t offset, uint16_t value);
void DprPut32(BrekModuleContext* m, uint16_t offset, uint32_t value);
uint8_t DprByte(BrekModuleContext* m, uint16_t offset);
void DprSetByte(BrekModuleContext* m, uint16_t offset, uint8_t value);

int BrekWaitCommand(BrekModuleContext* m, uint8_t command);
int BrekModuleCommand(BrekModuleContext* m, uint8_t pin);
int BrekRingSkip(BrekModuleContext* m, uint16_t count);
int BrekRingBlockRead(BrekModuleContext* m, void* buffer, uint16_t count);
int BrekIoctlSwitch(BrekModuleContext* m, const intptr_t* args, int code_less_one);
int BrekAliveCheck(BrekModuleContext* m);

// Forgets the module table and the board state, as at load (tests).
void BrekSlaveReset();
