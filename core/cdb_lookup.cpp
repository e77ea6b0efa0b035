// Lookups in the loaded CDB image and the Cdb exports. All reads go through the checked
// accessors: an offset, count or token that leads outside the image answers "not found".
#include "core/cdb_lookup.h"

#include <new>
#include <string>

#include "core/call_lock.h"

namespace {

// Pearson permutation; slot positions in every image depend on exactly these values.
constexpr uint8_t kPearson[256] = {
    230, 66,  136, 130, 205, 187, 90,  15,  191, 215, 239, 97,  209, 161, 36,  238,
    104, 177, 195, 203, 75,  41,  117, 254, 5,   185, 255, 251, 221, 208, 206, 89,
    201, 220, 57,  235, 24,  50,  139, 216, 244, 231, 159, 39,  100, 108, 4,   122,
    62,  213, 194, 98,  189, 78,  59,  198, 44,  222, 243, 150, 95,  60,  164, 80,
    224, 10,  214, 58,  227, 51,  212, 12,  53,  237, 118, 233, 141, 193, 253, 116,
    160, 105, 171, 183, 197, 27,  132, 112, 217, 119, 179, 121, 120, 199, 18,  241,
    250, 110, 134, 158, 135, 166, 1,   42,  61,  133, 111, 252, 123, 114, 155, 93,
    175, 14,  228, 76,  180, 64,  128, 207, 73,  246, 56,  168, 229, 96,  140, 77,
    22,  92,  245, 169, 165, 54,  152, 126, 124, 31,  32,  40,  107, 70,  154, 11,
    127, 99,  115, 67,  142, 172, 170, 30,  7,   147, 34,  149, 192, 79,  232, 68,
    129, 157, 186, 137, 240, 88,  82,  210, 26,  106, 144, 16,  153, 113, 19,  52,
    202, 43,  204, 167, 234, 37,  109, 174, 46,  146, 211, 23,  138, 145, 49,  81,
    102, 6,   21,  125, 173, 148, 190, 242, 72,  131, 184, 13,  101, 156, 45,  226,
    71,  181, 236, 3,   48,  247, 9,   178, 35,  143, 85,  182, 17,  33,  25,  163,
    162, 103, 176, 38,  28,  225, 151, 86,  63,  2,   91,  69,  248, 20,  0,   29,
    47,  87,  200, 83,  84,  249, 55,  223, 74,  196, 218, 65,  94,  188, 219, 8,
};

// Marks "no ECU" in the cursors and caches, and tells CdbMatchVariant that no gateway is
// preferred. The net list uses the same value to start a group.
constexpr uint16_t kNoToken = 0xFFFF;

// Folds ASCII letters only; bytes from 0x80 up pass unchanged. The result must stay unsigned
// because CdbHash uses it to index the permutation.
uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c - 'A' + 'a') : c; }

bool equal_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (lower(uint8_t(*a)) != lower(uint8_t(*b))) return false;
    return *a == *b;
}

bool prefix_nocase(const char* s, const char* prefix) {
    // A text shorter than the prefix differs at its NUL, so the loop does not read past its end.
    for (; *prefix; ++s, ++prefix)
        if (lower(uint8_t(*s)) != lower(uint8_t(*prefix))) return false;
    return true;
}

// Accepts kCdbNone as offset: the read then fails, *ok becomes false and the value is 0.
uint16_t read_u16(uint64_t off, bool* ok) {
    uint16_t v = 0;
    *ok = CdbRead(off, &v);
    return v;
}

// base + add when that is inside the image, else kCdbNone.
uint32_t rel(uint32_t base, int64_t add) {
    if (base == kCdbNone) return kCdbNone;
    int64_t off = int64_t(base) + add;
    // Only the first byte is tested here; whoever reads a longer record at the result has to check
    // its full length.
    return (off >= 0 && CdbHas(uint64_t(off), 1)) ? uint32_t(off) : kCdbNone;
}

// Probes a hash table of `slots` slots from `start`, wrapping to slot 1 (never slot 0).
// `check(slot)`: < 0 empty slot, 0 no match, > 0 match. Result: the matching slot or -1.
template <typename Check>
int probe(uint16_t start, uint16_t slots, Check check) {
    // 32-bit, so the increment below cannot wrap when the table has 65535 slots.
    uint32_t slot = start;
    // At most `slots` probes, so a full table without a match still ends.
    for (uint32_t n = 0; n < slots; ++n) {
        int r = check(uint16_t(slot));
        if (r < 0) return -1;
        if (r > 0) return int(slot);
        // With 8 slots and a start of 6, the order is 6, 7, 1, 2 and so on.
        if (++slot >= slots) slot = 1;
    }
    return -1;
}

const char* ecu_name(uint16_t token) {
    if (token >= g_cdb.ecu_count) return nullptr;
    uint32_t at = CdbElement(g_cdb.ecu_names, token, 4);
    uint32_t v = 0;
    if (at == kCdbNone || !CdbRead(at, &v)) return nullptr;
    // The stored offset counts from the entry itself, not from the table: an entry at 1000 that
    // holds 240 names the text at 1240.
    return CdbTextAt(uint64_t(at) + v);
}

bool ecu_index(uint16_t token, CdbEcuIndexRecord* out) {
    if (!g_cdb.loaded || token >= g_cdb.ecu_count) return false;
    // An absent table makes CdbElement give kCdbNone, and the read then fails as it should.
    return CdbRead(CdbElement(g_cdb.ecu_index, token, sizeof(CdbEcuIndexRecord)), out);
}

// The names block of an ECU block, or kCdbNone.
uint32_t names_block(uint32_t block) {
    uint32_t v = 0;
    // A zero offset has to be caught here, since rel would turn it into the block itself.
    if (block == kCdbNone || !CdbRead(uint64_t(block) + kEcuBlockNamesBlock, &v) || v == 0) return kCdbNone;
    uint32_t nb = rel(block, v);
    return CdbHas(nb, kNamesBlockSize) ? nb : kCdbNone;
}

// Table named by a names-block field (a block offset); kCdbNone when absent.
uint32_t names_table(uint32_t block, uint32_t nb, uint32_t field, bool zero_is_none) {
    uint32_t v = 0;
    if (nb == kCdbNone || !CdbRead(uint64_t(nb) + field, &v)) return kCdbNone;
    // Some fields use 0 for "no table", while for others 0 is taken as an ordinary offset; the
    // caller says which applies.
    if (zero_is_none && v == 0) return kCdbNone;
    return rel(block, v);
}

// A default-made value means "no hash": with 0 slots, slot_signal answers 0 and loops over the
// slots do not run.
struct SignalHash {
    uint32_t table = kCdbNone;
    uint16_t slots = 0;
};

SignalHash signal_hash(uint32_t block) {
    SignalHash h;
    uint16_t slots = 0;
    uint32_t table = CdbBlockTable(block, kEcuBlockSignalHash);
    if (table == kCdbNone || !CdbRead(uint64_t(block) + kEcuBlockSignalSlots, &slots)) return h;
    // Checking the whole slot array once lets slot_signal ignore the result of its own reads.
    if (slots < 2 || !CdbHas(table, uint64_t(slots) * 2)) return h;  // 0 or 1 slot holds nothing
    h.table = table;
    h.slots = slots;
    return h;
}

// Gives the signal number stored in a slot, or 0 for an empty slot or one past the table.
uint16_t slot_signal(const SignalHash& h, uint16_t slot) {
    uint16_t v = 0;
    if (slot >= h.slots) return 0;
    CdbRead(uint64_t(h.table) + uint64_t(slot) * 2, &v);
    return v;
}

const char* signal_name(uint32_t block, uint32_t names, uint16_t number) {
    uint32_t at = CdbElement(names, number, 4);
    uint32_t v = 0;
    if (at == kCdbNone || !CdbRead(at, &v)) return nullptr;
    // Unlike ECU names, these offsets count from the ECU block.
    return CdbTextAt(uint64_t(block) + v);
}

// Returns the hash slot, not the signal number. That slot is the signal token callers keep, and
// CdbGetSignalDescriptor turns it back into a number.
int find_signal(uint32_t block, const char* name) {
    SignalHash h = signal_hash(block);
    uint32_t names = names_table(block, names_block(block), kNamesSignal, true);
    if (h.slots == 0 || names == kCdbNone) return -1;
    return probe(CdbHash(name, h.slots), h.slots, [&](uint16_t slot) {
        uint16_t number = slot_signal(h, slot);
        // An empty slot ends the probe: a colliding name would have been placed there, so the
        // signal is not in the table.
        if (number == 0) return -1;
        const char* s = signal_name(block, names, number);
        return (s && equal_nocase(s, name)) ? 1 : 0;
    });
}

// The current build series' net list: first word position and word count.
bool net_list(uint32_t* words, uint16_t* count) {
    if (!g_cdb.loaded || g_cdb.gateway_table == kCdbNone) return false;
    // One u16 per build series, so the answer depends on the series chosen last.
    uint32_t at = CdbElement(g_cdb.gateway_table, g_cdb.build_series, 2);
    bool ok = false;
    uint16_t pos = read_u16(at, &ok);
    if (!ok || pos == 0) return false;
    // The position counts from the series' own entry: with the table at 5000 and series 2, the
    // entry is at 5004, and a value of 60 puts the list at 5064 and its first word at 5066.
    uint32_t list = rel(at, pos);
    uint16_t n = read_u16(list, &ok);
    // All words are checked here, so word_at needs no error path for indexes below the count.
    if (!ok || !CdbHas(uint64_t(list) + 2, uint64_t(n) * 2)) return false;
    *words = list + 2;
    *count = n;
    return true;
}

uint16_t word_at(uint32_t words, uint32_t i) {
    uint16_t v = 0;
    CdbRead(uint64_t(words) + uint64_t(i) * 2, &v);
    return v;
}

// This ECU's card entry {u16, u16} in the current build series, zeros when there is none.
void card_entry(uint16_t ecu_token, uint16_t card, uint16_t out[2]) {
    out[0] = out[1] = 0;
    CdbCardRecord rec;
    if (!CdbGetCard(card, &rec)) return;
    // Entries are grouped by ECU, with one per build series: token 3 with 5 series and series 2
    // chosen gives index 3 * 5 + 2 = 17, which is byte 68 of the table.
    uint64_t index = uint64_t(ecu_token) * g_cdb.header.series_count + g_cdb.build_series;
    uint16_t w[2];
    if (CdbRead(uint64_t(rec.ecu_entries) + index * 4, &w)) {
        out[0] = w[0];
        out[1] = w[1];
    }
}

uint32_t public_entry(uint32_t table_off, uint32_t block_field, uint16_t t, uint16_t* ecu_out,
                      uint16_t* number_out) {
    if (!g_cdb.loaded || table_off == 0) return kCdbNone;
    uint16_t e[2];
    // Public tokens count down from the top of the 16-bit range: the complement turns 0xFFFF into
    // entry 0 and 0xFFFE into entry 1.
    if (!CdbRead(uint64_t(table_off) + uint64_t(uint16_t(~t)) * 4, &e)) return kCdbNone;
    // The ECU token and number are given out before the item is resolved, so they may be set even
    // when the result is kCdbNone.
    if (ecu_out) *ecu_out = e[0];
    if (number_out) *number_out = e[1];
    uint32_t block = CdbEcuBlock(e[0]);
    uint32_t item = kCdbNone, extra = kCdbNone;
    // Asks for variant 0; when no entry has it, CdbGetTableEntry falls back to the first one in
    // the list.
    if (CdbGetTableEntry(block, CdbBlockTable(block, block_field), e[1], 0, &item, &extra) < 0) return kCdbNone;
    return item;
}

// Process-wide iteration state and the telegram-name cache.
struct LookupState {
    // Shared by CdbSgFind and CdbSgGateFind, so the two iterations cannot run side by side.
    uint32_t ecu_cursor = 0;
    uint32_t net_cursor = 0;
    uint16_t net_gateway = kNoToken;
    // Signal iteration.
    const char* signal_ecu = nullptr;  // as the caller passed it, or own_name
    std::string* own_name = nullptr;   // copy when the name lay inside the image (made on first
                                       // use, never destroyed)
    bool signal_restart = true;
    // The block, hash and names below are filled by signal_restart and hold only for the image
    // loaded at that moment.
    uint32_t signal_block = kCdbNone;
    SignalHash signal_hash;
    uint32_t signal_names = kCdbNone;
    uint32_t signal_cursor = 0;
    // CdbTelName cache.
    uint16_t tel_ecu = kNoToken;
    // Name tables of the ECU in tel_ecu; they mean nothing while tel_ecu is kNoToken.
    uint32_t tel_request = kCdbNone;
    uint32_t tel_answer = kCdbNone;
};
// One state for the whole process, without locking: two callers iterating at once would move each
// other's cursors.
LookupState g_lookup;

// Runs at the first CdbSignalFind and not at initialisation, so the ECU name is resolved against
// the image loaded by then. When the ECU is unknown the restart flag stays set and the next call
// tries again.
bool signal_restart() {
    int token = CdbFindEcu(g_lookup.signal_ecu);
    if (token < 0) return false;
    g_lookup.signal_restart = false;
    g_lookup.signal_cursor = 0;
    g_lookup.signal_block = CdbEcuBlock(uint16_t(token));
    g_lookup.signal_hash = signal_hash(g_lookup.signal_block);
    g_lookup.signal_names = names_table(g_lookup.signal_block, names_block(g_lookup.signal_block), kNamesSignal, true);
    return true;
}

}  // namespace

uint16_t CdbHash(const char* name, uint16_t slots) {
    if (!name || !*name || slots == 0) return 0;
    const auto* s = reinterpret_cast<const uint8_t*>(name);
    // The slot count seeds the hash, so the same name hashes differently in tables of different
    // size.
    uint8_t h = uint8_t(slots & 0xFF);
    for (const uint8_t* p = s; *p; ++p) h = kPearson[lower(*p) ^ h];
    uint32_t value = h;
    // One byte cannot reach every slot of a larger table, so a second hash with a different first
    // step supplies the high byte.
    if (slots >= 256) {
        // The first step indexes one past the lowered byte; 0xFF wraps to entry 0.
        uint8_t g = kPearson[uint8_t(lower(s[0]) + 1)];
        for (const uint8_t* p = s + 1; *p; ++p) g = kPearson[lower(*p) ^ g];
        value = uint32_t(g) * 256 + h;
    }
    uint16_t slot = uint16_t(value % slots);
    // Slot 0 is never used: with 300 slots a value of 600 leaves 0 and is moved to slot 1, where
    // probe also wraps to.
    return slot == 0 ? 1 : slot;
}

int CdbFindEcu(const char* name) {
    // With fewer than 2 slots there is no usable slot, because slot 0 is skipped.
    if (!g_cdb.loaded || !name || g_cdb.ecu_hash_slots < 2) return -1;
    uint16_t found = 0;
    int slot = probe(CdbHash(name, g_cdb.ecu_hash_slots), g_cdb.ecu_hash_slots, [&](uint16_t s) {
        uint16_t e[2];
        // The second word of an entry marks it as used; 0 there means an empty slot and ends the
        // search.
        if (!CdbRead(uint64_t(g_cdb.ecu_hash) + uint64_t(s) * 4, &e) || e[1] == 0) return -1;
        const char* n = ecu_name(e[0]);
        // Set at every probed slot, so the value counts only when probe reports a match.
        found = e[0];
        return (n && equal_nocase(n, name)) ? 1 : 0;
    });
    return slot < 0 ? -1 : int(found);
}

uint32_t CdbEcuBlock(uint16_t ecu_token) {
    CdbEcuIndexRecord rec;
    // The minimum size is checked here once for everyone who reads block fields afterwards.
    if (!ecu_index(ecu_token, &rec) || !CdbHas(rec.block, kEcuBlockMinSize)) return kCdbNone;
    return rec.block;
}

uint32_t CdbBlockTable(uint32_t block, uint32_t field) {
    uint32_t v = 0;
    if (block == kCdbNone || !CdbRead(uint64_t(block) + field, &v)) return kCdbNone;
    // A stored 0 gives the block itself, so callers for whom 0 means "none" must test the field on
    // their own.
    return rel(block, v);
}

// Finds the ECU in the net list of the current build series. The list is a run of groups, each
// made of 0xFFFF, a gateway token and its members. Returns 2 when the ECU is a gateway, 1 when it
// is a member and 0 when it is not listed. In the list FFFF 5 8 9 FFFF 6 8, token 9 gives gateway
// 5 and position 2. The outputs stay as they were when the result is 0.
int16_t CdbMatchVariant(uint16_t ecu_token, uint16_t* gateway_token, uint16_t* position) {
    uint32_t words = 0;
    uint16_t n = 0;
    uint16_t gw_dummy = kNoToken, pos_dummy = 0;
    if (!gateway_token) gateway_token = &gw_dummy;
    if (!position) position = &pos_dummy;
    if (!net_list(&words, &n)) return 0;
    // *gateway_token is input as well as output: with a hint of 6, token 8 in the list above is
    // found under 6, and without one under 5. Callers who want no preference must set it to
    // kNoToken first.
    uint16_t hint = *gateway_token;
    if (hint != kNoToken) {
        for (uint32_t i = 0; i + 1 < n; ++i) {
            if (word_at(words, i) != 0xFFFF || word_at(words, i + 1) != hint) continue;
            if (ecu_token == hint) {
                *position = 0;
                return 2;
            }
            uint16_t p = 1;
            for (uint32_t j = i + 2; j < n && word_at(words, j) != 0xFFFF; ++j, ++p) {
                if (word_at(words, j) == ecu_token) {
                    *position = p;
                    return 1;
                }
            }
            // Only the first group of the hinted gateway is searched; if the ECU is not in it, the
            // scan over all groups below decides.
            break;
        }
    }
    bool in_group = false;
    uint16_t head = kNoToken, p = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t w = word_at(words, i);
        if (w == 0xFFFF) {
            // A separator at the very end has no gateway word behind it.
            if (i + 1 >= n) break;
            // Takes the gateway word together with its separator, so it is not counted as a
            // member.
            head = word_at(words, ++i);
            p = 1;
            in_group = true;
            if (head == ecu_token) {
                *gateway_token = head;
                *position = 0;
                return 2;
            }
            continue;
        }
        // Words before the first separator belong to no group and are passed over.
        if (!in_group) continue;
        if (w == ecu_token) {
            *gateway_token = head;
            *position = p;
            return 1;
        }
        ++p;
    }
    return 0;
}

int CdbGetTableEntry(uint32_t block, uint32_t table, uint32_t number, uint16_t variant, uint32_t* item,
                     uint32_t* extra) {
    *item = kCdbNone;
    *extra = kCdbNone;
    // Signed: a variant list may lie in front of the ECU block, and rel rejects a position before
    // the image start.
    int32_t list_off = 0;
    if (block == kCdbNone || table == kCdbNone || !CdbRead(uint64_t(table) + uint64_t(number) * 4, &list_off))
        return -1;
    uint32_t list = rel(block, list_off);
    bool ok = false;
    uint16_t count = read_u16(list, &ok);
    // All entries are checked before the lambda below reads them, which is why it does not test
    // its own read.
    if (!ok || count == 0 || !CdbHas(uint64_t(list) + 2, uint64_t(count) * sizeof(CdbVariantEntry))) return -1;
    auto entry = [&](uint16_t i) {
        CdbVariantEntry e{};
        CdbRead(uint64_t(list) + 2 + uint64_t(i) * sizeof e, &e);
        return e;
    };
    // The result tells how the entry was chosen: 0 for the exact variant, 1 for the variant-0
    // default, 2 for the first entry because neither exists. With variants 3, 0, 7 in the list,
    // asking for 7 gives 0, for 5 gives 1.
    int result = 2;
    uint16_t chosen = 0;
    bool have_default = false;
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t v = entry(i).variant;
        if (v == variant) {
            chosen = i;
            result = 0;
            // An exact match wins even when a default was seen earlier, so the loop goes on after
            // noting a default.
            break;
        }
        if (v == 0 && !have_default) {
            have_default = true;
            chosen = i;
            result = 1;
        }
    }
    CdbVariantEntry e = entry(chosen);
    *item = rel(block, e.item);
    if (*item == kCdbNone) return -1;
    // Extra data is optional: an offset of 0, or one leading outside the image, leaves *extra at
    // kCdbNone without failing the call.
    if (e.extra != 0) *extra = rel(CdbBlockTable(block, kEcuBlockExtraArea), e.extra);
    return result;
}

// Fills the descriptor for a signal. A token is a hash slot, which gives the signal number, and
// the record map turns that into a record number; with by_record the caller passes the record
// number directly. The return value is that of CdbGetTableEntry, so 1 and 2 are successes with a
// fallback variant. On failure *out is left untouched.
int CdbGetSignalDescriptor(uint16_t ecu_token, uint16_t signal, uint16_t variant, bool by_record,
                           CdbSignalDescriptor* out) {
    uint32_t block = CdbEcuBlock(ecu_token);
    if (block == kCdbNone || !out) return -1;
    uint16_t record = signal;
    if (!by_record) {
        uint16_t number = slot_signal(signal_hash(block), signal);
        if (number == 0) return -1;
        bool ok = false;
        uint32_t map = CdbBlockTable(block, kEcuBlockRecordMap);
        if (map == kCdbNone) return -1;
        record = read_u16(uint64_t(map) + uint64_t(number) * 2, &ok);
        if (!ok) return -1;
    }
    uint32_t item = kCdbNone, extra = kCdbNone;
    int result = CdbGetTableEntry(block, CdbBlockTable(block, kEcuBlockRecordTable), record, variant, &item, &extra);
    if (result < 0 || !CdbHas(item, kSignalItemSize)) return -1;
    // The item's whole size was checked just above, so the lambdas read from it without further
    // tests.
    const uint8_t* it = CdbAt(item, kSignalItemSize);
    auto u8 = [&](uint32_t o) { return uint16_t(it[o]); };
    // memcpy because item fields need not be aligned.
    auto u16 = [&](uint32_t o) { uint16_t v; std::memcpy(&v, it + o, 2); return v; };
    auto u32 = [&](uint32_t o) { uint32_t v; std::memcpy(&v, it + o, 4); return v; };
    uint32_t nb = names_block(block);
    CdbEcuIndexRecord idx{};
    ecu_index(ecu_token, &idx);
    CdbSignalDescriptor& d = *out;
    d = CdbSignalDescriptor{};
    d.ecu_block = block;
    d.ecu_block2 = block;
    d.table4 = CdbBlockTable(block, kEcuBlockDescTable4);
    d.record = record;
    d.item20 = u16(20);
    // Item offsets count from the ECU block. A bad one becomes kCdbNone in its field and does not
    // fail the call, so users must test each position.
    d.item_data = rel(block, u32(12));
    d.item22 = u16(22);
    d.item24 = u16(24);
    d.item_ptr0 = rel(block, u32(0));
    d.item16 = u8(16);
    d.table22 = CdbBlockTable(block, kEcuBlockPublicBTable);
    d.table16 = CdbBlockTable(block, kEcuBlockRequestTable);
    d.item_ptr4 = rel(block, u32(4));
    d.item17 = u8(17);
    d.table28 = CdbBlockTable(block, kEcuBlockAnswerTable);
    d.item_ptr8 = rel(block, u32(8));
    d.item18 = u8(18);
    d.table34 = CdbBlockTable(block, kEcuBlockListTable);
    d.names_table16 = names_table(block, nb, kNamesTable16, false);
    d.formula_table = CdbBlockTable(block, kEcuBlockFormulaTable);
    d.flag90 = g_cdb.base[block + kEcuBlockFlag];
    d.extra = extra;
    d.card = idx.card;
    // Depends on the current build series, so a descriptor made before a change of series keeps
    // the old card entry.
    card_entry(ecu_token, idx.card, d.card_entry);
    d.table60 = CdbBlockTable(block, kEcuBlockDescTable60);
    d.item30 = u32(30);
    // Here a 0 in the names block means that the ECU has no texts, unlike the names table above.
    d.text_table = names_table(block, nb, kNamesTexts, true);
    d.item = item;
    return result;
}

int CdbResolveAtEntry(uint16_t ecu_token, uint16_t signal_token, uint16_t variant, CdbAtEntry* out) {
    CdbSignalDescriptor d;
    // Fallback variants are accepted too; only a negative result counts as failure.
    if (!out || CdbGetSignalDescriptor(ecu_token, signal_token, variant, false, &d) < 0) return -1;
    out->record = d.record;
    out->item20 = d.item20;
    out->names_table16 = d.names_table16;
    out->card_entry0 = d.card_entry[0];
    return 0;
}

uint32_t CdbGetEcuBlock(uint16_t ecu_token, uint16_t signal_token) {
    CdbSignalDescriptor d;
    if (CdbGetSignalDescriptor(ecu_token, signal_token, 0, false, &d) < 0) return kCdbNone;
    // The result lies inside the signal's item for variant 0 and is not the block that CdbEcuBlock
    // gives.
    return rel(d.item, kEcuBlockAtItemOffset);
}

int CdbGetCountsA(uint16_t index, uint16_t* a, uint16_t* b) {
    uint16_t w[2];
    if (!g_cdb.loaded || g_cdb.header.public_pairs == 0 ||
        !CdbRead(uint64_t(g_cdb.header.public_pairs) + uint64_t(index) * 4, &w))
        return -1;
    // Either output may be null.
    if (a) *a = w[0];
    if (b) *b = w[1];
    return 0;
}

// This and the two functions below differ only in the header table that maps the public token and
// in the block table that holds the item.
uint32_t CdbGetPublicEntryA(uint16_t t, uint16_t* ecu_token, uint16_t* number) {
    return public_entry(g_cdb.header.public_a, kEcuBlockRequestTable, t, ecu_token, number);
}
uint32_t CdbGetPublicEntryB(uint16_t t, uint16_t* ecu_token, uint16_t* number) {
    return public_entry(g_cdb.header.public_b, kEcuBlockPublicBTable, t, ecu_token, number);
}
uint32_t CdbGetPublicEntryC(uint16_t t, uint16_t* ecu_token, uint16_t* number) {
    return public_entry(g_cdb.header.public_c, kEcuBlockAnswerTable, t, ecu_token, number);
}

void CdbLookupReset() {
    // Forgets the cached name tables, since the same ECU token may stand for something else in the
    // next image.
    g_lookup.tel_ecu = kNoToken;
    // The caller's ECU name is kept, so a running signal iteration starts over with that name in
    // the new image.
    g_lookup.signal_restart = true;
    g_lookup.signal_block = kCdbNone;
}

// ---- exports ----

QORN_EXTERN_C uint16_t CdbCards() {
    const SICallGuard serialised;
    return g_cdb.loaded ? g_cdb.card_count : 0;
}

QORN_EXTERN_C int16_t CdbSignalToken(const char* ecu, const char* signal, uint16_t* ecu_token,
                                     uint16_t* signal_token) {
    const SICallGuard serialised;
    if (!g_cdb.loaded) return 3;
    uint16_t token = 0;
    if (!ecu) {
        if (!ecu_token || *ecu_token >= g_cdb.ecu_count) return 1;
        token = *ecu_token;
    } else {
        int t = CdbFindEcu(ecu);
        if (t < 0) return 1;
        token = uint16_t(t);
        if (ecu_token) *ecu_token = token;
    }
    if (!signal) return 0;
    int slot = find_signal(CdbEcuBlock(token), signal);
    if (slot < 0) return 2;
    if (signal_token) *signal_token = uint16_t(slot);
    return 0;
}

QORN_EXTERN_C uint16_t CdbSgCard(const char* ecu) {
    const SICallGuard serialised;
    int t = CdbFindEcu(ecu);
    CdbEcuIndexRecord rec;
    if (t < 0 || !ecu_index(uint16_t(t), &rec)) return 0;
    return rec.card;
}

QORN_EXTERN_C void CdbSgFindInitialise() {
    const SICallGuard serialised;
    if (g_cdb.loaded) g_lookup.ecu_cursor = 0;
}

QORN_EXTERN_C const char* CdbSgFind() {
    const SICallGuard serialised;
    if (!g_cdb.loaded) return nullptr;
    while (g_lookup.ecu_cursor < g_cdb.ecu_count) {
        const char* name = ecu_name(uint16_t(g_lookup.ecu_cursor++));
        if (name && *name) return name;
    }
    return nullptr;
}

QORN_EXTERN_C const char* CdbSgGateFind() {
    const SICallGuard serialised;
    if (!g_cdb.loaded) return nullptr;
    while (g_lookup.ecu_cursor < g_cdb.ecu_count) {
        uint16_t token = uint16_t(g_lookup.ecu_cursor++);
        const char* name = ecu_name(token);
        if (!name || !*name) continue;
        uint16_t gateway = kNoToken, position = 0;
        if (CdbMatchVariant(token, &gateway, &position) != 1) return name;
    }
    return nullptr;
}

QORN_EXTERN_C void CdbSgNetFindInitialise(const char* gateway) {
    const SICallGuard serialised;
    if (!g_cdb.loaded) return;
    int t = CdbFindEcu(gateway);
    if (t >= 0) g_lookup.net_gateway = uint16_t(t);
    g_lookup.net_cursor = 0;
}

QORN_EXTERN_C const char* CdbSgNetFind() {
    const SICallGuard serialised;
    if (!g_cdb.loaded) return nullptr;
    while (g_lookup.net_cursor < g_cdb.ecu_count) {
        uint16_t token = uint16_t(g_lookup.net_cursor++);
        const char* name = ecu_name(token);
        if (!name || !*name) continue;
        uint16_t gateway = kNoToken, position = 0;
        if (CdbMatchVariant(token, &gateway, &position) == 1 && gateway == g_lookup.net_gateway) return name;
    }
    return nullptr;
}

QORN_EXTERN_C void CdbSignalFindInitialise(const char* ecu) {
    const SICallGuard serialised;
    g_lookup.signal_restart = true;
    g_lookup.signal_ecu = ecu;
    // A name inside our own image would dangle once the image is replaced: keep a copy.
    if (ecu && g_cdb.base && reinterpret_cast<const uint8_t*>(ecu) >= g_cdb.base &&
        reinterpret_cast<const uint8_t*>(ecu) < g_cdb.base + g_cdb.length) {
        try {
            if (g_lookup.own_name == nullptr) g_lookup.own_name = new std::string();
            g_lookup.own_name->assign(ecu);
            g_lookup.signal_ecu = g_lookup.own_name->c_str();
        } catch (const std::bad_alloc&) {
            g_lookup.signal_ecu = nullptr;
        }
    }
}

QORN_EXTERN_C const char* CdbSignalFind() {
    const SICallGuard serialised;
    if (!g_cdb.loaded) return nullptr;
    if (g_lookup.signal_restart && !signal_restart()) return nullptr;
    const SignalHash& h = g_lookup.signal_hash;
    if (g_lookup.signal_names == kCdbNone) return nullptr;
    while (g_lookup.signal_cursor < h.slots) {
        uint16_t number = slot_signal(h, uint16_t(g_lookup.signal_cursor++));
        if (number == 0) continue;
        const char* name = signal_name(g_lookup.signal_block, g_lookup.signal_names, number);
        if (name && !prefix_nocase(name, "@S#")) return name;
    }
    return nullptr;
}

QORN_EXTERN_C const char* CdbGetSgIdent(uint8_t group, uint8_t index) {
    const SICallGuard serialised;
    if (!g_cdb.loaded || group >= g_cdb.ident_count) return nullptr;
    uint32_t at = g_cdb.ident_entries + uint32_t(group) * 2;
    int16_t pos = 0;
    if (!CdbRead(at, &pos) || pos == 0) return nullptr;
    uint32_t gb = rel(at, pos);
    uint8_t count = 0;
    int16_t text = 0;
    if (gb == kCdbNone || !CdbRead(gb, &count) || index >= count) return nullptr;
    if (!CdbRead(uint64_t(gb) + 2 + uint64_t(index) * 2, &text)) return nullptr;
    uint32_t t = rel(at, text);
    return t == kCdbNone ? nullptr : CdbTextAt(t);
}

QORN_EXTERN_C const char* CdbGetLieferantIdent(uint8_t index) {
    const SICallGuard serialised;
    if (!g_cdb.loaded || index >= g_cdb.supplier_count) return nullptr;
    uint32_t at = g_cdb.supplier_entries + uint32_t(index) * 2;
    int16_t pos = 0;
    if (!CdbRead(at, &pos) || pos == 0) return nullptr;
    uint32_t t = rel(at, pos);
    return t == kCdbNone ? nullptr : CdbTextAt(t);
}

QORN_EXTERN_C const char* CdbTelName(uint16_t ecu_token, uint16_t kind, uint32_t number, uint32_t by_public_token) {
    const SICallGuard serialised;
    if (ecu_token == kNoToken) {
        g_lookup.tel_ecu = kNoToken;
        return nullptr;
    }
    if (!g_cdb.loaded) return "";
    if (by_public_token) {
        uint32_t table = kind ? g_cdb.header.public_c : g_cdb.header.public_a;
        uint16_t e[2];
        if (table == 0 || !CdbRead(uint64_t(table) + uint64_t(~number & 0x7FFF) * 4, &e)) return nullptr;
        ecu_token = e[0];
        number = e[1];
    }
    if (ecu_token != g_lookup.tel_ecu) {
        uint32_t block = CdbEcuBlock(ecu_token);
        uint32_t nb = names_block(block);
        if (nb == kCdbNone) return nullptr;
        g_lookup.tel_request = names_table(block, nb, kNamesRequest, false);
        g_lookup.tel_answer = names_table(block, nb, kNamesAnswer, false);
        g_lookup.tel_ecu = ecu_token;
    }
    uint32_t table = kind ? g_lookup.tel_answer : g_lookup.tel_request;
    // The names follow the offsets: the first offset tells how many entries the table holds,
    // and a number past them would read name bytes as an offset.
    uint16_t first = 0, pos = 0;
    if (table == kCdbNone || !CdbRead(table, &first)) return nullptr;
    if (number >= first / 2u || !CdbRead(uint64_t(table) + uint64_t(number) * 2, &pos)) return nullptr;
    if (pos < first) return nullptr;
    return CdbTextAt(uint64_t(table) + pos);
}

void CdbReleaseLookups() {
    // Deleting null is harmless, so this may be called when no copy was ever made.
    delete g_lookup.own_name;
    g_lookup.own_name = nullptr;
    // Cleared because it may point into the copy just deleted; a later restart then finds no ECU
    // until CdbSignalFindInitialise is called again.
    g_lookup.signal_ecu = nullptr;
}
