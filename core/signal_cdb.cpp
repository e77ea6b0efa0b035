/*
 * Reads per-ECU and per-signal facts out of the loaded CDB image for the signal code. The ECU
 * record and name lookups check the loaded flag and the token's range before they address an
 * element. Failure shows only in the result: zeros, kCdbNone, kSINoLine, false or null.
 */
#include "core/signal_cdb.h"

#include <cstring>

namespace {

constexpr uint32_t kIndexRecordSize = 20;
constexpr uint32_t kIndexPrograms = 8;
constexpr uint32_t kIndexMuxRecord = 16;
constexpr uint32_t kItemExtras = 26;
constexpr size_t kLine = 0, kLineValue = 1, kOption = 2, kMuxType = 3;

// The image order is line, value, option, mux type, unlike the struct's, so each field is picked
// by index.
SISignalExtras extras_at(const uint8_t* p) {
    if (p == nullptr) return SISignalExtras{0, 0, kSINoLine, 0};
    return SISignalExtras{p[kOption], p[kMuxType], p[kLine], p[kLineValue]};
}

uint32_t index_record(uint16_t ecu_token) {
    if (!g_cdb.loaded || ecu_token >= g_cdb.ecu_count) return kCdbNone;
    return CdbElement(g_cdb.ecu_index, ecu_token, kIndexRecordSize);
}

}  // namespace

SIEcuPrograms SICdbEcuPrograms(uint16_t ecu_token) {
    SIEcuPrograms p{};
    uint32_t rec = index_record(ecu_token);
    if (rec == kCdbNone) return p;
    // Widened to 64 bits so that a record offset near the 32-bit top cannot wrap to a low one.
    CdbRead(uint64_t(rec) + kIndexPrograms, &p.setup);
    CdbRead(uint64_t(rec) + kIndexPrograms + 2, &p.cleardown);
    CdbRead(uint64_t(rec) + kIndexPrograms + 4, &p.token);
    return p;
}

uint32_t SICdbEcuMuxRecord(uint16_t ecu_token) {
    uint32_t rec = index_record(ecu_token);
    uint32_t off = 0;
    if (rec == kCdbNone || !CdbRead(uint64_t(rec) + kIndexMuxRecord, &off) || off == 0) return kCdbNone;
    // Covers the 2-byte mask alone, not the line values after it.
    return CdbHas(off, 2) ? off : kCdbNone;
}

SISignalExtras SICdbSignalExtras(const CdbSignalDescriptor& d) {
    return extras_at(d.item == kCdbNone ? nullptr : CdbAt(uint64_t(d.item) + kItemExtras, 4));
}

SISignalExtras SICdbLinePair(uint16_t ecu_token, uint16_t signal_token) {
    uint32_t at = CdbGetEcuBlock(ecu_token, signal_token);
    SISignalExtras x = extras_at(at == kCdbNone ? nullptr : CdbAt(at, 4));
    return SISignalExtras{0, 0, x.line, x.value};
}

bool SICdbSeriesValue(uint16_t* value) {
    const CdbHeader& h = g_cdb.header;
    if (!g_cdb.loaded || h.series_kind != 0 || h.series_count == 0) return false;
    if (g_cdb.build_series >= h.series_count) return false;
    // Counts back from the last record: of 5 records, build_series 0 takes position 4 and
    // build_series 4 takes position 0. The range check above keeps this unsigned subtraction from
    // wrapping.
    uint32_t pos = h.series_count - 1u - g_cdb.build_series;
    uint32_t rec = CdbElement(h.series_list, pos, sizeof(CdbSeriesRecord));
    return rec != kCdbNone && CdbRead(rec, value);
}

const char* SICdbEcuName(uint16_t ecu_token) {
    if (!g_cdb.loaded || ecu_token >= g_cdb.ecu_count) return nullptr;
    uint32_t at = CdbElement(g_cdb.ecu_names, ecu_token, 4);
    uint32_t v = 0;
    if (at == kCdbNone || !CdbRead(at, &v)) return nullptr;
    // The stored word is relative to its own entry: 0x20 read at 0x100 puts the text at 0x120.
    return CdbTextAt(uint64_t(at) + v);
}
