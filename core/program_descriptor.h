// How the request engine reads the program fields of a signal descriptor: the pin and program
// number, the program code and the three token lists of the signal item (item bytes 0..25).
// Item bytes 26..33 and the ECU index record's program tokens and mux record: core/signal_cdb.h.
#pragma once
#include <cstdint>

#include "core/cdb_lookup.h"

// Pin of the public tables.
constexpr uint16_t kSIPublicTables = 50;

// Pin byte: the low byte of the first word of the ECU's card entry in the current build
// series (the mux select takes the whole word).
inline uint8_t SIDescPin(const CdbSignalDescriptor& d) { return static_cast<uint8_t>(d.card_entry[0]); }
// Program number (item u16 at 20): index of the program in the AF tables.
inline uint16_t SIDescProgram(const CdbSignalDescriptor& d) { return d.item20; }
// Program code (item data at 12) with its two lengths (item u16 at 22 and 24).
inline uint32_t SIDescCode(const CdbSignalDescriptor& d) { return d.item_data; }
inline uint16_t SIDescCodeLength(const CdbSignalDescriptor& d) { return d.item22; }
inline uint16_t SIDescCodeLength2(const CdbSignalDescriptor& d) { return d.item24; }

// A list of u16 tokens in the image.
struct SITokenList {
    uint32_t at;  // image offset, kCdbNone = none
    uint16_t count;
};
// Request telegrams (item u32 at 0, count byte 16).
inline SITokenList SIDescAtdList(const CdbSignalDescriptor& d) { return {d.item_ptr0, d.item16}; }
// Called programs (item u32 at 4, count byte 17).
inline SITokenList SIDescCallList(const CdbSignalDescriptor& d) { return {d.item_ptr4, d.item17}; }
// Expected answers (item u32 at 8, count byte 18).
inline SITokenList SIDescErList(const CdbSignalDescriptor& d) { return {d.item_ptr8, d.item18}; }

// Token i of a list; false when it lies outside the image.
inline bool SIListToken(SITokenList l, uint16_t i, uint16_t* token) {
    return i < l.count && l.at != kCdbNone && CdbRead(uint64_t(l.at) + uint64_t(i) * 2, token);
}
