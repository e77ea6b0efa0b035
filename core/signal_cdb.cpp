#include "core/signal_cdb.h"

#include <cstring>

namespace {

constexpr uint32_t kIndexRecordSize = 20;
constexpr uint32_t kIndexPrograms = 8;
constexpr uint32_t kIndexMuxRecord = 16;
constexpr uint32_t kItemExtras = 26;

uint32_t index_record(uint16_t ecu_token) {
    if (!g_cdb.loaded || ecu_token >= g_cdb.ecu_count) return kCdbNone;
    return CdbElement(g_cdb.ecu_index, ecu_token, kIndexRecordSize);
}

}  // namespace

SIEcuPrograms SICdbEcuPrograms(uint16_t ecu_token) {
    SIEcuPrograms p{};
    uint32_t rec = index_record(ecu_token);
    if (rec == kCdbNone) return p;
    CdbRead(uint64_t(rec) + kIndexPrograms, &p.setup);
    CdbRead(uint64_t(rec) + kIndexPrograms + 2, &p.cleardown);
    CdbRead(uint64_t(rec) + kIndexPrograms + 4, &p.token);
    return p;
}

uint32_t SICdbEcuMuxRecord(uint16_t ecu_token) {
    uint32_t rec = index_record(ecu_token);
    uint32_t off = 0;
    if (rec == kCdbNone || !CdbRead(uint64_t(rec) + kIndexMuxRecord, &off) || off == 0) return kCdbNone;
    return CdbHas(off, 2) ? off : kCdbNone;
}

SISignalExtras SICdbSignalExtras(const CdbSignalDescriptor& d) {
    SISignalExtras x{0, 0, kSINoLine, 0};
    const uint8_t* p = CdbAt(uint64_t(d.item) + kItemExtras, 4);
    if (d.item == kCdbNone || p == nullptr) return x;
    x.option = p[0];
    x.mux_type = p[1];
    x.line = p[2];
    x.value = p[3];
    return x;
}

bool SICdbSeriesValue(uint16_t* value) {
    const CdbHeader& h = g_cdb.header;
    if (!g_cdb.loaded || h.series_kind != 0 || h.series_count == 0) return false;
    if (g_cdb.build_series >= h.series_count) return false;
    uint32_t pos = h.series_count - 1u - g_cdb.build_series;
    uint32_t rec = CdbElement(h.series_list, pos, sizeof(CdbSeriesRecord));
    return rec != kCdbNone && CdbRead(rec, value);
}

const char* SICdbEcuName(uint16_t ecu_token) {
    if (!g_cdb.loaded || ecu_token >= g_cdb.ecu_count) return nullptr;
    uint32_t at = CdbElement(g_cdb.ecu_names, ecu_token, 4);
    uint32_t v = 0;
    if (at == kCdbNone || !CdbRead(at, &v)) return nullptr;
    return CdbTextAt(uint64_t(at) + v);
}
