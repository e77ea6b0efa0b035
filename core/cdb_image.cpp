// The process-wide CDB image: file load, version and word-sum test, section positions,
// build-series choice. The image is outside input: every table the header points to is
// checked against the image before it is cached.
#include "core/cdb_image.h"

#include <cstdio>
#include <new>

#include "core/cdb_lookup.h"

// Holds the process's one CDB image and decides whether a candidate is accepted. CdbLoadFile reads
// the file from behind its preamble into an owned buffer and hands that to CdbSetImage, which
// copies the header, tests version, length and word sum, and then caches the section positions in
// g_cdb. A failure at any step drops the image again, so lookups see either a fully accepted image
// or none. Dropping also puts build_series back to 0, so CdbSelectBuildSeries or
// CdbGetSeriesRecord has to run after each load. Nothing here locks g_cdb.
CdbImage g_cdb;

namespace {

constexpr size_t kReadChunk = 0xFFF0;
// In bytes: 4096 is 1024 words, a multiple of four, so only the last block can leave words over
// for the single-word loop in CdbWordSum.
constexpr size_t kSumBlock = 4096;

// (major * 100 + minor) / 10 of the format stamp, or -1 when it does not parse.
int stamp_generation() {
    int major = 0, minor = 0;
    if (std::sscanf(CdbFormatStamp(), "V%d.%d", &major, &minor) != 2) return -1;
    // The last digit is dropped on purpose of the comparison: a stamp of V7.25 gives 725 / 10 =
    // 72, which accepts header versions 720 to 729.
    return (major * 100 + minor) / 10;
}

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (to_lower(*a) != to_lower(*b)) return false;
    // Both texts must end together; "abc" against "abcd" stops at the NUL of the first and
    // compares unequal.
    return *a == *b;
}

// Call this only once g_cdb.base no longer points into the buffer; drop_image clears the pointer
// but leaves the memory alone.
void free_file_buffer() {
    delete[] g_cdb.file_buffer;
    g_cdb.file_buffer = nullptr;
}

void drop_image() {
    g_cdb.loaded = false;
    g_cdb.base = nullptr;
    g_cdb.length = 0;
    g_cdb.build_series = 0;
    // The lookup caches hold offsets into the old image, so they have to go together with it.
    CdbLookupReset();
}

// A counted table: u16 count at `off`, then count entries of `size` bytes. Absent (0) is fine.
bool counted_table(uint32_t off, uint64_t size, uint32_t* entries, uint16_t* count) {
    *entries = kCdbNone;
    *count = 0;
    if (off == 0) return true;
    uint16_t n = 0;
    // The count itself must be readable, and then all entries behind it. The 64-bit size keeps the
    // product from wrapping.
    if (!CdbRead(off, &n) || !CdbHas(uint64_t(off) + 2, n * size)) return false;
    *entries = off + 2;
    *count = n;
    return true;
}

// An array of `count` records of `size` bytes; required when count is not 0.
bool array_table(uint32_t off, uint64_t count, uint64_t size, uint32_t* out) {
    *out = kCdbNone;
    // With no records the offset is not looked at, so a header may hold anything there.
    if (count == 0) return true;
    if (!CdbHas(off, count * size)) return false;
    *out = off;
    return true;
}

bool series_list_fits(const CdbHeader& h) {
    if (h.series_count == 0) return true;
    // Records have a fixed size, so one range test covers the list; names vary in length and have
    // to be walked one by one.
    if (h.series_kind != 1) return CdbHas(h.series_list, uint64_t(h.series_count) * sizeof(CdbSeriesRecord));
    uint64_t off = h.series_list;
    for (uint16_t i = 0; i < h.series_count; ++i) {
        const char* name = CdbTextAt(off);
        if (!name) return false;
        // Steps over the text and its NUL to the next name, the same walk that
        // CdbSelectBuildSeries makes later.
        off += std::strlen(name) + 1;
    }
    return true;
}

// Caches the section positions; false when one lies outside the image.
bool cache_positions() {
    // This is the copy in g_cdb, not the image bytes. CdbHas answers false until loaded is set, so
    // the caller sets it before coming here.
    const CdbHeader& h = g_cdb.header;
    if (!counted_table(h.card_table, sizeof(CdbCardRecord), &g_cdb.card_records, &g_cdb.card_count)) return false;
    if (!counted_table(h.ident_table, 2, &g_cdb.ident_entries, &g_cdb.ident_count)) return false;
    if (!counted_table(h.supplier_table, 2, &g_cdb.supplier_entries, &g_cdb.supplier_count)) return false;
    g_cdb.ecu_count = h.ecu_count;
    if (!array_table(h.ecu_name_table, h.ecu_count, 4, &g_cdb.ecu_names)) return false;
    if (!array_table(h.ecu_index_table, h.ecu_count, sizeof(CdbEcuIndexRecord), &g_cdb.ecu_index)) return false;
    if (!array_table(h.ecu_hash_table, h.ecu_hash_slots, 4, &g_cdb.ecu_hash)) return false;
    g_cdb.ecu_hash_slots = h.ecu_hash_slots;
    if (!series_list_fits(h)) return false;
    g_cdb.gateway_table = kCdbNone;
    if (h.gateway_table != 0) {
        // One u16 per build series, indexed by build_series when the net list is looked up.
        if (!CdbHas(h.gateway_table, uint64_t(h.series_count) * 2)) return false;
        g_cdb.gateway_table = h.gateway_table;
    }
    // The record is not cached; CdbGetMuxPin reads it through the header offset.
    if (h.mux_pin_record != 0 && !CdbHas(h.mux_pin_record, 4)) return false;
    return true;
}

int read_file(std::FILE* f, uint32_t* image_length) {
    // Offsets in the header count from the byte after the preamble, so that byte becomes image
    // offset 0.
    if (std::fseek(f, kCdbPreambleSize, SEEK_SET) != 0) return CDB_LOAD_FORMAT;
    CdbHeader h;
    if (std::fread(&h, 1, sizeof h, f) != sizeof h) return CDB_LOAD_FORMAT;
    // The version is tested before the size is known or memory is taken, so a file of another
    // format fails early.
    if (stamp_generation() < 0 || stamp_generation() != int(h.version / 10)) return CDB_LOAD_FORMAT;
    if (std::fseek(f, 0, SEEK_END) != 0) return CDB_LOAD_READ;
    long size = std::ftell(f);
    // Also catches ftell's -1, which is below the minimum size.
    if (size < long(kCdbPreambleSize + kCdbHeaderSize)) return CDB_LOAD_READ;
    uint64_t rest = uint64_t(size) - kCdbPreambleSize;
    if (h.length == 0) {
        // Image lengths are 32-bit throughout, so a longer rest cannot be represented.
        if (rest > UINT32_MAX) return CDB_LOAD_MEMORY;
        *image_length = static_cast<uint32_t>(rest);
    } else if (h.length < kCdbHeaderSize) {
        return CDB_LOAD_FORMAT;
    } else if (h.length > rest) {
        return CDB_LOAD_READ;  // the header claims more than the file holds
    } else {
        *image_length = h.length;
    }
    // Safe only because CdbLoadFile has already called drop_image, so base does not point into the
    // buffer being freed.
    free_file_buffer();
    g_cdb.file_buffer = new (std::nothrow) uint8_t[*image_length]();
    if (!g_cdb.file_buffer) return CDB_LOAD_MEMORY;
    if (std::fseek(f, kCdbPreambleSize, SEEK_SET) != 0) return CDB_LOAD_READ;
    // The header is read a second time here, as part of the image. A short read fails the load,
    // and CdbLoadFile then frees the partly filled buffer.
    for (size_t done = 0; done < *image_length;) {
        size_t chunk = std::min<size_t>(kReadChunk, *image_length - done);
        if (std::fread(g_cdb.file_buffer + done, 1, chunk, f) != chunk) return CDB_LOAD_READ;
        done += chunk;
    }
    return CDB_LOAD_OK;
}

}  // namespace

const char* CdbTextAt(uint64_t off) {
    if (!CdbHas(off, 1)) return nullptr;
    // The search stops at the image end, so a text without its NUL inside the image gives null
    // instead of running on.
    const void* end = std::memchr(g_cdb.base + off, 0, g_cdb.length - off);
    return end ? reinterpret_cast<const char*>(g_cdb.base + off) : nullptr;
}

uint32_t CdbWordSum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    size_t words = length / 4;
    // Blocks keep the four independent lanes in registers; the compiler vectorises the inner loop.
    for (size_t start = 0; start < words; start += kSumBlock / 4) {
        size_t end = std::min(words, start + kSumBlock / 4);
        uint32_t lane[4] = {0, 0, 0, 0};
        size_t i = start;
        for (; i + 4 <= end; i += 4) {
            uint32_t w[4];
            // memcpy because the data need not be 4-aligned.
            std::memcpy(w, data + i * 4, sizeof w);
            lane[0] += w[0];
            lane[1] += w[1];
            lane[2] += w[2];
            lane[3] += w[3];
        }
        for (; i < end; ++i) {
            uint32_t w;
            std::memcpy(&w, data + i * 4, 4);
            lane[0] += w;
        }
        // Addition modulo 2^32 does not depend on order, so adding up the lanes gives the same
        // result as a plain word-by-word sum.
        sum += lane[0] + lane[1] + lane[2] + lane[3];
    }
    size_t tail = length % 4;
    if (tail) {
        uint32_t w = 0;
        // The missing high bytes stay zero: for 10 bytes, two whole words are added and then bytes
        // 8 and 9 as the low half of a third.
        std::memcpy(&w, data + words * 4, tail);
        sum += w;
    }
    return sum;
}

bool CdbCheckSum(uint32_t length) {
    // Tests base and not loaded, because CdbSetImage calls this before the image counts as loaded.
    if (!g_cdb.base || length > g_cdb.length) return false;
    return CdbWordSum(g_cdb.base, length) == 0;
}

// The image is used in place and not copied, so the caller must keep the memory alive until the
// image is replaced or dropped. The word sum covers the whole given length, not the length in the
// header.
int CdbSetImage(const void* image, uint32_t length) {
    drop_image();
    if (!image || length < kCdbHeaderSize) return CDB_LOAD_FORMAT;
    g_cdb.base = static_cast<const uint8_t*>(image);
    g_cdb.length = length;
    std::memcpy(&g_cdb.header, g_cdb.base, sizeof(CdbHeader));
    const CdbHeader& h = g_cdb.header;
    int result = CDB_LOAD_OK;
    if (stamp_generation() < 0 || int(h.version / 10) != stamp_generation())
        result = CDB_LOAD_FORMAT;
    else if (h.length != 0 && (h.length < kCdbHeaderSize || h.length > length))
        result = CDB_LOAD_FORMAT;
    else if (!CdbCheckSum(length))
        result = CDB_LOAD_CHECKSUM;
    if (result == CDB_LOAD_OK) {
        g_cdb.loaded = true;  // the checked accessors read the image from here on
        if (!cache_positions()) result = CDB_LOAD_FORMAT;
    }
    if (result != CDB_LOAD_OK) {
        // cache_positions may have filled some fields before it failed; clearing loaded and base
        // keeps the accessors from using them.
        drop_image();
        return result;
    }
    return CDB_LOAD_OK;
}

void CdbUnload() {
    // Drop first, free second: in the other order base would briefly point at freed memory.
    drop_image();
    free_file_buffer();
}

int CdbLoadFile(const char* path) {
    drop_image();
    if (!path) return CDB_LOAD_READ;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return CDB_LOAD_READ;
    uint32_t length = 0;
    int result = read_file(f, &length);
    std::fclose(f);
    if (result == CDB_LOAD_OK) result = CdbSetImage(g_cdb.file_buffer, length);
    // Either read_file or CdbSetImage may have failed; in both cases the image is already dropped
    // and nothing refers to the buffer.
    if (result != CDB_LOAD_OK) free_file_buffer();
    return result;
}

const char* CdbVersionText() {
    // Each call writes the same buffer, so an earlier result changes with the next call. A version
    // of 725 gives "V7.25".
    static char text[16];
    uint16_t v = 0;
    if (!g_cdb.loaded || !CdbRead(0, &v)) return "";
    std::snprintf(text, sizeof text, "V%u.%02u", unsigned(v / 100), unsigned(v % 100));
    return text;
}

int16_t CdbSelectBuildSeries(const char* name) {
    g_cdb.build_series = 0;
    // No name counts as success and leaves series 0 chosen.
    if (!name || !*name) return 0;
    const CdbHeader& h = g_cdb.header;
    if (!g_cdb.loaded || h.series_kind != 1) return 1;
    uint64_t off = h.series_list;
    for (uint16_t i = 0; i < h.series_count; ++i) {
        const char* entry = CdbTextAt(off);
        if (!entry) break;
        if (equal_nocase(entry, name)) {
            // The index runs backwards through the list: with 5 names, a match at position 1 gives
            // 5 - 1 - 1 = 3, and the last name gives 0.
            g_cdb.build_series = static_cast<uint16_t>(h.series_count - 1 - i);
            return 0;
        }
        off += std::strlen(entry) + 1;
    }
    return 1;
}

uint32_t CdbGetSeriesRecord(uint16_t token) {
    g_cdb.build_series = 0;
    const CdbHeader& h = g_cdb.header;
    if (!g_cdb.loaded || h.series_kind == 1) return kCdbNone;
    // The first pass looks for the token itself, the second for a record with token 0 as the
    // general one.
    for (int pass = 0; pass < 2; ++pass) {
        uint16_t wanted = pass == 0 ? token : 0;
        for (uint16_t i = 0; i < h.series_count; ++i) {
            uint32_t at = CdbElement(h.series_list, i, sizeof(CdbSeriesRecord));
            CdbSeriesRecord r;
            if (at == kCdbNone || !CdbRead(at, &r)) return kCdbNone;
            if (r.token == wanted) {
                g_cdb.build_series = static_cast<uint16_t>(h.series_count - 1 - i);
                return at;
            }
        }
    }
    return CdbElement(h.series_list, 0, sizeof(CdbSeriesRecord));
}

bool CdbGetCard(uint16_t index, CdbCardRecord* out) {
    if (!g_cdb.loaded || index >= g_cdb.card_count) return false;
    // If CdbElement gives kCdbNone, the read fails too, since that offset plus a record never fits
    // in a 32-bit length.
    return CdbRead(CdbElement(g_cdb.card_records, index, sizeof(CdbCardRecord)), out);
}

bool CdbGetMuxPin(uint16_t* pin, uint16_t* slave_index) {
    if (!g_cdb.loaded || g_cdb.header.mux_pin_record == 0) return false;
    uint16_t w[2];
    if (!CdbRead(g_cdb.header.mux_pin_record, &w)) return false;
    // Either output may be null when the caller needs only the other one.
    if (pin) *pin = w[0];
    if (slave_index) *slave_index = w[1];
    return true;
}
