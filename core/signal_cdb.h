// What the signal tasks read of an ECU's index record and of a signal item beyond the signal
// descriptor. ECU index record bytes 8..19: u16 set-up program token, u16 clear-down program
// token, u16 token program token (0 = none each), u16 not read, u32 image offset of the ECU's
// mux record (0 = none). Signal item bytes 26..29: option byte (bit 6 set: no ignition
// check), mux type, then the ECU line pair (line, value; line 0xFF = none). Item u32 at 30:
// the signal's own time-out in ms (0 = the channel's).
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
// The 16-bit value of the current build-series record; false when the CDB has a names list
// or no records.
bool SICdbSeriesValue(uint16_t* value);
// The ECU's name, or null.
const char* SICdbEcuName(uint16_t ecu_token);
