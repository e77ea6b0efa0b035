// What the signal tasks read of an ECU's index record and of a signal item beyond the signal
// descriptor (the item's bytes 0..25 are read through the descriptor, core/program_descriptor.h).
// ECU index record (20 bytes; the lookups read 0 block offset and 6 card number):
//   8 u16 set-up program token, 10 u16 clear-down program token, 12 u16 token program token
//   (0 = none each), 14 u16 not read, 16 u32 image offset of the ECU's mux record (0 = none):
//   u16 bit mask, then one line value per bit number 0..9. It is also the mux record the
//   signals of the ECU send.
// Signal item bytes 26..29, as CdbGetEcuBlock gives them: 26 line, 27 value of the ECU line
//   pair (the u16 at 26, low byte line; line 0xFF = none), 28 option byte (bit 6 set: no
//   ignition check), 29 mux type. Item u32 at 30: the signal's own time-out in ms (0 = the
//   channel's). The line pair is always the default entry's (the ECU and signal decide it,
//   not the variant); option and mux type come from the selected variant's item.
#pragma once
#include <cstdint>

#include "core/cdb_lookup.h"

struct SIEcuPrograms {
    uint16_t setup;
    uint16_t cleardown;
    uint16_t token;
};

struct SISignalExtras {
    uint8_t option;
    uint8_t mux_type;
    uint8_t line;
    uint8_t value;
};

constexpr uint8_t kSIOptionNoIgnitionCheck = 0x40;
constexpr uint8_t kSINoLine = 0xFF;

// All zero for an unknown ECU or without a CDB.
SIEcuPrograms SICdbEcuPrograms(uint16_t ecu_token);
// Image offset of the ECU's mux record (u16 bit mask, then line values), or kCdbNone.
uint32_t SICdbEcuMuxRecord(uint16_t ecu_token);
// Option byte 0, mux type 0, no line when the item cannot be read.
SISignalExtras SICdbSignalExtras(const CdbSignalDescriptor& d);
// The line pair of an ECU and signal (line kSINoLine when there is none or no such signal).
SISignalExtras SICdbLinePair(uint16_t ecu_token, uint16_t signal_token);
// The 16-bit value of the current build-series record; false when the CDB has a names list
// or no records.
bool SICdbSeriesValue(uint16_t* value);
// The ECU's name, or null.
const char* SICdbEcuName(uint16_t ecu_token);
