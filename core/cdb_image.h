// The process-wide CDB image: loading, validation, section positions, build series.
// Every read of the image goes through the checked accessors below: the file is outside input.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

static_assert(std::endian::native == std::endian::little, "CDB records are read in place as little-endian");

// Image offset meaning "no such table / record".
constexpr uint32_t kCdbNone = 0xFFFFFFFFu;
constexpr uint32_t kCdbPreambleSize = 80;
constexpr uint32_t kCdbHeaderSize = 116;
// The library's accepted format stamp ("V%d.%d, date"); images whose version / 10 equals
// (major * 100 + minor) / 10 are accepted. Each build profile gives its own.
const char* CdbFormatStamp();

// Results of CdbLoadFile and CdbSetImage.
enum CdbLoadResult : int {
    CDB_LOAD_OK = 0,
    CDB_LOAD_READ = 1,      // cannot open or read
    CDB_LOAD_MEMORY = 2,    // no memory for the image
    CDB_LOAD_CHECKSUM = 3,  // word sum not zero
    CDB_LOAD_FORMAT = 4,    // header unreadable, version not accepted, or layout outside the image
};

#pragma pack(push, 1)
struct CdbHeader {
    uint32_t version;           // major * 100 + minor
    uint32_t length;            // 0 = rest of the file
    uint32_t ident_table;       // ECU identification table (0 = none)
    uint32_t supplier_table;    // supplier table (0 = none)
    uint32_t unused16;
    uint32_t card_table;        // card table (0 = none)
    uint32_t counted_table;     // not read
    uint32_t ecu_name_table;
    uint32_t ecu_index_table;
    uint16_t ecu_count;
    uint32_t ecu_hash_table;    // not 4-aligned
    uint16_t ecu_hash_slots;
    uint16_t series_count;
    uint16_t series_kind;       // 1 names, 0 records
    uint32_t series_list;
    uint8_t unused52[8];
    uint32_t gateway_table;     // 0 = none
    uint8_t unused64[2];
    uint32_t flash_table;       // flash-section entries (read by drivers)
    uint16_t flash_count;
    uint32_t flash_check;
    uint32_t public_sizes;      // five u16: IX, AF, ATP, ATD, ER
    uint32_t public_pairs;      // reservation pairs, two u16 per index
    uint32_t public_a;          // {ECU token, number} per public token
    uint32_t public_b;
    uint32_t public_c;
    uint32_t flash_cache_block;
    uint16_t flash_cache_length;
    uint16_t flash_cache_value;
    uint32_t mux_pin_record;    // u16 pin, u16 slave index (0 = none)
    uint8_t unused108[8];
};
static_assert(sizeof(CdbHeader) == kCdbHeaderSize);
static_assert(offsetof(CdbHeader, ecu_count) == 36);
static_assert(offsetof(CdbHeader, ecu_hash_table) == 38);
static_assert(offsetof(CdbHeader, ecu_hash_slots) == 42);
static_assert(offsetof(CdbHeader, series_list) == 48);
static_assert(offsetof(CdbHeader, gateway_table) == 60);
static_assert(offsetof(CdbHeader, flash_table) == 66);
static_assert(offsetof(CdbHeader, flash_count) == 70);
static_assert(offsetof(CdbHeader, public_sizes) == 76);
static_assert(offsetof(CdbHeader, public_c) == 92);
static_assert(offsetof(CdbHeader, flash_cache_length) == 100);
static_assert(offsetof(CdbHeader, mux_pin_record) == 104);

struct CdbCardRecord {
    uint8_t unused0;
    uint8_t type;          // 0..3
    uint32_t port;         // port or address
    uint32_t list_block;   // u16 local table count, then one u16 per build series
    uint32_t ecu_entries;  // 4 bytes per (ECU token, build series)
    uint32_t local_sizes;  // 8 bytes per local table
    uint16_t mux_mode;
};
static_assert(sizeof(CdbCardRecord) == 20);
static_assert(offsetof(CdbCardRecord, port) == 2);
static_assert(offsetof(CdbCardRecord, list_block) == 6);
static_assert(offsetof(CdbCardRecord, ecu_entries) == 10);
static_assert(offsetof(CdbCardRecord, local_sizes) == 14);
static_assert(offsetof(CdbCardRecord, mux_mode) == 18);

struct CdbEcuIndexRecord {
    uint32_t block;     // image offset of the ECU block
    uint16_t unused4;
    uint16_t card;      // card number of the ECU
    uint8_t unused8[12];
};
static_assert(sizeof(CdbEcuIndexRecord) == 20);
static_assert(offsetof(CdbEcuIndexRecord, card) == 6);

struct CdbSeriesRecord {
    uint16_t token;
    uint16_t unused2;
};
static_assert(sizeof(CdbSeriesRecord) == 4);
#pragma pack(pop)

struct CdbImage {
    const uint8_t* base = nullptr;  // image (file byte 80 on); also the header
    uint32_t length = 0;
    bool loaded = false;
    // What CdbLoadFile allocated. Plain storage: the image must outlive static destructors
    // for a host that still calls in while the process exits.
    uint8_t* file_buffer = nullptr;
    CdbHeader header{};                      // copy of the accepted header
    // Cached positions (image offsets; kCdbNone when absent) and counts.
    uint32_t ident_entries = kCdbNone;
    uint16_t ident_count = 0;
    uint32_t supplier_entries = kCdbNone;
    uint16_t supplier_count = 0;
    uint32_t card_records = kCdbNone;
    uint16_t card_count = 0;
    uint32_t ecu_names = kCdbNone;
    uint32_t ecu_index = kCdbNone;
    uint32_t ecu_hash = kCdbNone;
    uint16_t ecu_hash_slots = 0;
    uint16_t ecu_count = 0;
    uint32_t gateway_table = kCdbNone;
    uint16_t build_series = 0;  // reversed list index: list position i is count - 1 - i
};

// The one image of the process.
extern CdbImage g_cdb;

int CdbLoadFile(const char* path);
int CdbSetImage(const void* image, uint32_t length);
// Leaves the process without a loaded image (a load that failed before reaching the above).
void CdbUnload();
bool CdbCheckSum(uint32_t length);
// 32-bit little-endian word sum of any bytes (a short last word is zero-padded).
uint32_t CdbWordSum(const uint8_t* data, size_t length);
const char* CdbVersionText();
int16_t CdbSelectBuildSeries(const char* name);
// Image offset of the chosen 4-byte build-series record, or kCdbNone.
uint32_t CdbGetSeriesRecord(uint16_t token);

// Called whenever the image is replaced or dropped (lookup caches and cursors).
void CdbLookupReset();

// Checked access to the loaded image: false / kCdbNone / null when outside it or not loaded.
inline bool CdbHas(uint64_t off, uint64_t len) {
    return g_cdb.loaded && off <= g_cdb.length && len <= g_cdb.length - off;
}
inline const uint8_t* CdbAt(uint64_t off, uint64_t len) {
    return CdbHas(off, len) ? g_cdb.base + off : nullptr;
}
template <typename T>
inline bool CdbRead(uint64_t off, T* out) {
    const uint8_t* p = CdbAt(off, sizeof(T));
    if (!p) return false;
    std::memcpy(out, p, sizeof(T));
    return true;
}
// A NUL-terminated text wholly inside the image, or null.
const char* CdbTextAt(uint64_t off);
// Image offset of a record of `size` bytes at index `i` of an array at `table`, or kCdbNone.
inline uint32_t CdbElement(uint32_t table, uint64_t i, uint64_t size) {
    if (table == kCdbNone) return kCdbNone;
    uint64_t off = table + i * size;
    return CdbHas(off, size) ? static_cast<uint32_t>(off) : kCdbNone;
}

// Card record `index` (false when out of range or without a CDB).
bool CdbGetCard(uint16_t index, CdbCardRecord* out);
// The slave mux-pin record; false when the header names none.
bool CdbGetMuxPin(uint16_t* pin, uint16_t* slave_index);
