// Table download tasks: make sure the slave holds the tables of the current signal's program
// and of the programs it calls, remember per entry whether it does, and free slave memory by
// least recently used pin, then entry by entry, when it runs out.
#pragma once
#include <cstdint>

#include "core/channel.h"

// Results through event 105: 1 success, 0 failure (unless stated).
int SIServiceTableTask();     // no arguments
int SIDownloadTablesTask();   // "u": 0, or 0x8000 for a public program
int SIDownloadTableA();       // "u": pin; reserve the pin's local tables
int SIDownloadTableB();       // "u": pin; ATD and ATP entries
int SIDownloadTableC();       // "u": pin; ER entries
int SIDownloadTableD();       // "u": pin; the AF entry
int SISendTableEntry();       // no arguments; the entry prepared in the channel
int SIFreeSlaveMemory();      // "u": bytes needed
int SIFreeLruPin();           // "u": bytes needed
int SIReleasePin();           // "u": pin, 50 = public
int SIFreeTableEntries();     // "ipuu": table kind, flag buffer (uint8_t*), entry count, bytes needed
int SIReleaseForEcuChange();  // "i": 0 every pin and the public tables, 1 the signal's pin; event 0

// Public program flag of SIDownloadTablesTask.
constexpr uint16_t kSIPublicProgram = 0x8000;
// The channel's flag byte of an entry; null when the pin or index is outside the buffers.
uint8_t* SIEntryFlag(uint16_t pin, int buffer, uint32_t index);
