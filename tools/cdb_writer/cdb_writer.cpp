// Lays a CDB description out as image bytes: header, then every section appended 4-aligned.
#include "tools/cdb_writer/cdb_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace cdbw {
namespace {

// The generator's Pearson permutation (its own copy).
constexpr uint8_t kT[256] = {
    230, 66,  136, 130, 205, 187, 90,  15,  191, 215, 239, 97,  209, 161, 36,  238, 104, 177, 195, 203, 75,  41,
    117, 254, 5,   185, 255, 251, 221, 208, 206, 89,  201, 220, 57,  235, 24,  50,  139, 216, 244, 231, 159, 39,
    100, 108, 4,   122, 62,  213, 194, 98,  189, 78,  59,  198, 44,  222, 243, 150, 95,  60,  164, 80,  224, 10,
    214, 58,  227, 51,  212, 12,  53,  237, 118, 233, 141, 193, 253, 116, 160, 105, 171, 183, 197, 27,  132, 112,
    217, 119, 179, 121, 120, 199, 18,  241, 250, 110, 134, 158, 135, 166, 1,   42,  61,  133, 111, 252, 123, 114,
    155, 93,  175, 14,  228, 76,  180, 64,  128, 207, 73,  246, 56,  168, 229, 96,  140, 77,  22,  92,  245, 169,
    165, 54,  152, 126, 124, 31,  32,  40,  107, 70,  154, 11,  127, 99,  115, 67,  142, 172, 170, 30,  7,   147,
    34,  149, 192, 79,  232, 68,  129, 157, 186, 137, 240, 88,  82,  210, 26,  106, 144, 16,  153, 113, 19,  52,
    202, 43,  204, 167, 234, 37,  109, 174, 46,  146, 211, 23,  138, 145, 49,  81,  102, 6,   21,  125, 173, 148,
    190, 242, 72,  131, 184, 13,  101, 156, 45,  226, 71,  181, 236, 3,   48,  247, 9,   178, 35,  143, 85,  182,
    17,  33,  25,  163, 162, 103, 176, 38,  28,  225, 151, 86,  63,  2,   91,  69,  248, 20,  0,   29,  47,  87,
    200, 83,  84,  249, 55,  223, 74,  196, 218, 65,  94,  188, 219, 8,
};

// Folds ASCII capitals only, independent of the locale, so names that differ just in case hash
// alike and bytes from 0x80 up pass unchanged.
uint8_t low(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

// Appends bytes 4-aligned; returns where they start.
size_t add(Bytes& b, const Bytes& what) {
    while (b.size() % 4) b.push_back(0);
    // Taken after the padding, so it is right even when nothing is appended: a buffer of 5 bytes
    // is padded to 8 and 8 is returned. Growing the buffer may move it, which is why callers keep
    // offsets and not pointers.
    size_t at = b.size();
    b.insert(b.end(), what.begin(), what.end());
    return at;
}
// With n = 0 this only pads and returns the aligned position, which tells BuildImage where the
// next section will start.
size_t add_zeros(Bytes& b, size_t n) { return add(b, Bytes(n, 0)); }
// Texts are packed without alignment, each closed by a zero byte. The next add call restores the
// alignment.
size_t add_text(Bytes& b, const std::string& s) {
    size_t at = b.size();
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return at;
}

// Throws instead of cutting the value, so a section that has grown too large stops the build
// rather than yielding a wrong position.
uint32_t u32(size_t v) {
    if (v > 0xFFFFFFFFu) throw std::length_error("CDB offset beyond 32 bits");
    return uint32_t(v);
}
uint16_t u16(size_t v) {
    if (v > 0xFFFF) throw std::length_error("CDB value beyond 16 bits");
    return uint16_t(v);
}
// Signed distance, negative when the target lies before the reference point: a target at 140 seen
// from 100 gives 40. Callers cast the result to uint16_t for Put16, which keeps the two's
// complement bits.
int16_t rel16(size_t target, size_t from) {
    long d = long(target) - long(from);
    if (d < -32768 || d > 32767) throw std::length_error("CDB relative position beyond 16 bits");
    return int16_t(d);
}

// About twice as many slots as names keeps probe runs short: 10 names get 21 slots, none get 3,
// and the count stops at 65535 to fit its u16 field.
uint16_t auto_slots(size_t n) { return uint16_t(std::clamp<size_t>(n * 2 + 1, 3, 65535)); }

// Places keys into an open-addressing table the way the reader probes it.
template <typename Name>
std::vector<int> place(size_t count, uint16_t slots, Name name_of) {
    // -1 marks a free slot. The result maps each slot to an item's index, and each caller encodes
    // that index in its own way.
    std::vector<int> slot_of(slots, -1);
    for (size_t i = 0; i < count; ++i) {
        const std::string& name = name_of(i);
        // An unnamed item gets no slot but keeps its index, so the numbers of the others do not
        // shift.
        if (name.empty()) continue;
        uint32_t s = Hash(name.c_str(), slots);
        uint32_t tries = 0;
        while (slot_of[s] >= 0) {
            // Bounds the probing, which would otherwise circle forever in a full table. Duplicate
            // names do not fail: each takes its own slot, and the earlier one comes first on the
            // probe path.
            if (++tries >= slots) throw std::length_error("hash table full");
            // Wraps to 1 because Hash does not return 0 for a non-empty name, so slot 0 stays
            // empty. With 5 slots, a name that hashes to an occupied slot 4 tries 1 next.
            if (++s >= slots) s = 1;
        }
        slot_of[s] = int(i);
    }
    return slot_of;
}

// A table of variant lists at block offset `field`: i32 per number -> list.
void put_lists(Bytes& blk, size_t field, const std::vector<VariantList>& lists) {
    // Leaves the header field at 0 and appends nothing.
    if (lists.empty()) return;
    size_t table = add_zeros(blk, lists.size() * 4);
    Put32(blk, field, u32(table));
    for (size_t n = 0; n < lists.size(); ++n) {
        const VariantList& l = lists[n];
        // A list is a u16 count and 8 bytes per variant: i32 position, u16 variant, u16 extra.
        // Three variants take 26 bytes, and the second one's entry starts at list + 10. An empty
        // list is still written, with count 0, so its table entry is not 0.
        size_t list = add_zeros(blk, 2 + l.size() * 8);
        Put32(blk, table + n * 4, u32(list));
        Put16(blk, list, u16(l.size()));
        for (size_t i = 0; i < l.size(); ++i) {
            size_t item = add(blk, l[i].bytes);
            // The position counts from the start of the block, not from the list. It is filled in
            // afterwards because the item's bytes are appended behind the whole list.
            Put32(blk, list + 2 + i * 8, u32(item));
            Put16(blk, list + 2 + i * 8 + 4, l[i].variant);
            Put16(blk, list + 2 + i * 8 + 6, l[i].extra);
        }
    }
}

// u16 positions from the table's own start, then the texts.
size_t put_name_table(Bytes& blk, const std::vector<std::string>& names) {
    // At least one entry is reserved, so an empty name list still yields a table of its own.
    size_t table = add_zeros(blk, std::max<size_t>(names.size(), 1) * 2);
    // With three names the table takes 6 bytes, so the first text has position 6. Table and texts
    // together must stay within 16-bit reach, or u16 throws.
    for (size_t i = 0; i < names.size(); ++i) Put16(blk, table + i * 2, u16(add_text(blk, names[i]) - table));
    return table;
}

// Fixed 34-byte record in which byte 19 stays 0 and the timeout stands unaligned at 30. The data
// position is passed in because the data is appended to the block before the record is.
Bytes signal_item_bytes(const SignalItem& s, uint32_t data_at) {
    Bytes b(34, 0);
    Put32(b, 0, s.p0);
    Put32(b, 4, s.p4);
    Put32(b, 8, s.p8);
    Put32(b, 12, data_at);
    b[16] = s.b16;
    b[17] = s.b17;
    b[18] = s.b18;
    Put16(b, 20, s.w20);
    Put16(b, 22, s.w22);
    Put16(b, 24, s.w24);
    b[26] = s.line;
    b[27] = s.line_value;
    b[28] = s.option;
    b[29] = s.mux_type;
    Put32(b, 30, s.timeout_ms);
    return b;
}

// Builds one ECU's block as a buffer of its own: a 92-byte header whose fields are filled in as
// the sections are appended behind it. Positions inside count from the start of the block or of a
// table, so the block can be placed anywhere in the image. block_at serves only the layout notes,
// which give image positions.
Bytes ecu_block(const Ecu& e, uint32_t index, Layout* layout, uint32_t block_at) {
    auto note = [&](const std::string& what, size_t at) {
        if (layout) (*layout)[what + "/" + std::to_string(index)] = u32(block_at + at);
    };
    Bytes blk(92, 0);
    const size_t n = e.signals.size();
    // Signal hash: u16 signal number per slot.
    uint16_t slots = e.signal_slots ? e.signal_slots : auto_slots(n);
    auto slot_of = place(n, slots, [&](size_t i) -> const std::string& { return e.signals[i].name; });
    size_t hash = add_zeros(blk, size_t(slots) * 2);
    // Signals are numbered from 1 here, so a 0 in the table means an empty slot. The signal at
    // index 0 is stored as 1.
    for (uint16_t s = 0; s < slots; ++s)
        if (slot_of[s] >= 0) Put16(blk, hash + s * 2, u16(slot_of[s] + 1));
    Put32(blk, 40, u32(hash));
    Put16(blk, 44, slots);
    note("signal_hash", hash);
    // Record map: signal number -> record number (index).
    size_t map = add_zeros(blk, (n + 1) * 2);
    // Turns the signal number from the hash back into a zero-based record: number 1 leads to
    // record 0. Entry 0 belongs to no signal.
    for (size_t i = 0; i < n; ++i) Put16(blk, map + (i + 1) * 2, u16(i));
    Put32(blk, 46, u32(map));
    // Signal record table of variant lists of 34-byte items.
    size_t records = add_zeros(blk, std::max<size_t>(n, 1) * 4);
    Put32(blk, 10, u32(records));
    note("record_table", records);
    for (size_t i = 0; i < n; ++i) {
        const auto& vs = e.signals[i].variants;
        size_t list = add_zeros(blk, 2 + vs.size() * 8);
        Put32(blk, records + i * 4, u32(list));
        Put16(blk, list, u16(vs.size()));
        for (size_t k = 0; k < vs.size(); ++k) {
            // Works on a copy, since the positions and counts set below belong to this block and
            // must not reach the caller's description.
            SignalItem it = vs[k];
            auto put_list = [&](const std::vector<uint16_t>& l, uint32_t* at, uint8_t* count) {
                // An empty list leaves the position and count given in the description as they
                // are; a filled one replaces both.
                if (l.empty()) return;
                Bytes b(l.size() * 2);
                for (size_t j = 0; j < l.size(); ++j) Put16(b, j * 2, l[j]);
                *at = u32(add(blk, b));
                *count = uint8_t(l.size());
            };
            put_list(it.atd, &it.p0, &it.b16);
            put_list(it.calls, &it.p4, &it.b17);
            put_list(it.er, &it.p8, &it.b18);
            // 0 stands for no data. It cannot be mistaken for a position, because the block's
            // header occupies offset 0.
            uint32_t data_at = it.data.empty() ? 0 : u32(add(blk, it.data));
            size_t item = add(blk, signal_item_bytes(it, data_at));
            Put32(blk, list + 2 + k * 8, u32(item));
            Put16(blk, list + 2 + k * 8 + 4, vs[k].variant);
            Put16(blk, list + 2 + k * 8 + 6, vs[k].extra);
        }
    }
    put_lists(blk, 16, e.requests);
    put_lists(blk, 22, e.public_b);
    put_lists(blk, 28, e.answers);
    put_lists(blk, 34, e.lookup_tables);
    if (!e.formulas.empty()) {
        // Formulas are appended back to back as raw bytes, with neither alignment nor an added end
        // mark. Their u16 positions count from the start of this table.
        size_t table = add_zeros(blk, e.formulas.size() * 2);
        for (size_t i = 0; i < e.formulas.size(); ++i) {
            size_t at = blk.size();
            blk.insert(blk.end(), e.formulas[i].begin(), e.formulas[i].end());
            Put16(blk, table + i * 2, u16(at - table));
        }
        Put32(blk, 54, u32(table));
    }
    // These three positions are written even when the area is empty; they then point at the place
    // where it would have started.
    Put32(blk, 50, u32(add(blk, e.extra_area)));
    Put32(blk, 4, u32(add(blk, e.table4)));
    Put32(blk, 60, u32(add(blk, e.table60)));
    Put16(blk, 64, u16(e.table60.size()));
    Put16(blk, 58, e.size_ix);
    Put16(blk, 66, e.size66);
    Put16(blk, 68, e.size_af);
    Put16(blk, 70, e.size_atp);
    Put16(blk, 72, e.size_atd);
    Put16(blk, 74, e.size_er);
    blk[90] = e.flag90;
    if (e.names_block) {
        size_t nb = add_zeros(blk, 36);
        Put32(blk, 76, u32(nb));
        note("names_block", nb);
        Put32(blk, nb + 0, u32(put_name_table(blk, e.request_names)));
        Put32(blk, nb + 4, u32(put_name_table(blk, e.answer_names)));
        // Without messages, the ready-made bytes of names_table16 are taken over unchanged;
        // otherwise the table is built from the messages.
        Put32(blk, nb + 16, u32(e.messages.empty() ? add(blk, e.names_table16) : put_name_table(blk, e.messages)));
        if (e.signal_names) {
            // Indexed by signal number, hence one entry more than there are signals and the shift
            // by one below. Unlike the u16 name tables, it holds 32-bit positions that count from
            // the start of the block.
            size_t names = add_zeros(blk, (n + 1) * 4);
            Put32(blk, names, u32(add_text(blk, "")));
            for (size_t i = 0; i < n; ++i) Put32(blk, names + (i + 1) * 4, u32(add_text(blk, e.signals[i].name)));
            Put32(blk, nb + 28, u32(names));
        }
        if (!e.texts.empty()) Put32(blk, nb + 32, u32(put_name_table(blk, e.texts)));
    }
    return blk;
}

}  // namespace

// Writes the low byte first on any host. Access through at() throws when a field lies outside the
// buffer, so space must be appended before it is filled.
void Put16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = uint8_t(v);
    b.at(at + 1) = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, uint16_t(v));
    Put16(b, at + 2, uint16_t(v >> 16));
}

// Returns 0 only for a missing or empty name or for no slots; other names get at least 1. The hash
// starts from the low byte of the slot count, so the same name may land elsewhere when the table
// size changes, and the table must be placed anew with the count that is stored beside it.
uint16_t Hash(const char* name, uint16_t slots) {
    if (!name || !*name || slots == 0) return 0;
    const auto* s = reinterpret_cast<const uint8_t*>(name);
    uint8_t h = uint8_t(slots);
    for (const uint8_t* p = s; *p; ++p) h = kT[low(*p) ^ h];
    uint32_t value = h;
    // One byte cannot reach every slot from 256 slots up, so a second pass, started from the first
    // character plus one, supplies the high byte. With g = 1 and h = 5 the value is 261, which in
    // 257 slots gives slot 4.
    if (slots >= 256) {
        uint8_t g = kT[uint8_t(low(s[0]) + 1)];
        for (const uint8_t* p = s + 1; *p; ++p) g = kT[low(*p) ^ g];
        value = g * 256u + h;
    }
    uint16_t slot = uint16_t(value % slots);
    // Remainder 0 is moved to 1, so slots 0 and 1 share their names: in a table of 21 slots, the
    // values 42 and 43 both give slot 1.
    return slot ? slot : 1;
}

// Makes the 32-bit words of the image add up to 0 modulo 2^32. The checksum word is cleared first
// so that an old value does not enter the sum, and a short tail is padded with zeros for the
// addition. An image too short to hold the word is left unchanged.
void FixChecksum(uint8_t* image, size_t length) {
    if (length < kChecksumWord + 4) return;
    std::memset(image + kChecksumWord, 0, 4);
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 4) {
        uint32_t w = 0;
        std::memcpy(&w, image + i, std::min<size_t>(4, length - i));
        sum += w;
    }
    // If the other words add up to 5, the word becomes 0xFFFFFFFB and the total wraps to 0.
    uint32_t fix = 0u - sum;
    std::memcpy(image + kChecksumWord, &fix, 4);
}

// Appends section after section behind a fixed header and then writes each position into the field
// that refers to it. Fields of absent sections stay 0. Most 32-bit positions count from the image
// start, while the 16-bit ones count from a place near their own entry, so a section cannot be
// moved without recomputing them. The optional layout receives the image position of each noted
// section.
Bytes BuildImage(const Cdb& c, Layout* layout) {
    auto note = [&](const std::string& what, size_t at) {
        if (layout) (*layout)[what] = u32(at);
    };
    Bytes img(kHeaderSize, 0);
    Put32(img, 0, c.version);
    const size_t ne = c.ecus.size();
    const size_t ns = c.series_as_names ? c.series_names.size() : c.series_tokens.size();
    // Build series.
    Put16(img, 44, u16(ns));
    Put16(img, 46, c.series_as_names ? 1 : 0);
    if (ns) {
        size_t at = add_zeros(img, 0);
        if (c.series_as_names) {
            for (const auto& s : c.series_names) add_text(img, s);
        } else {
            for (uint16_t t : c.series_tokens) {
                // A token takes four bytes, the u16 and two zeros, while names are stored as texts
                // of varying length. The flag at 46 tells the two forms apart.
                img.push_back(uint8_t(t));
                img.push_back(uint8_t(t >> 8));
                img.push_back(0);
                img.push_back(0);
            }
        }
        Put32(img, 48, u32(at));
        note("series_list", at);
    }
    // ECU name, index and hash tables.
    Put16(img, 36, u16(ne));
    size_t names = add_zeros(img, ne * 4);
    // Each position counts from its own entry. With two ECUs and the table at 200, the first text
    // starts at 208 and entry 0 holds 8; entry 1, at 204, counts from 204.
    for (size_t i = 0; i < ne; ++i) Put32(img, names + i * 4, u32(add_text(img, c.ecus[i].name) - (names + i * 4)));
    Put32(img, 28, u32(names));
    note("ecu_names", names);
    size_t index = add_zeros(img, ne * 20);
    Put32(img, 32, u32(index));
    note("ecu_index", index);
    uint16_t slots = c.ecu_hash_slots ? c.ecu_hash_slots : auto_slots(ne);
    auto slot_of = place(ne, slots, [&](size_t i) -> const std::string& { return c.ecus[i].name; });
    size_t hash = add_zeros(img, size_t(slots) * 4);
    for (uint16_t s = 0; s < slots; ++s) {
        if (slot_of[s] < 0) continue;
        Put16(img, hash + s * 4, u16(slot_of[s]));
        // Marks the slot as used. ECU numbers start at 0 here, so the number alone could not be
        // told from an empty slot.
        Put16(img, hash + s * 4 + 2, 1);
    }
    Put32(img, 38, u32(hash));
    Put16(img, 42, slots);
    note("ecu_hash", hash);
    for (size_t i = 0; i < ne; ++i) {
        // Pads first, so the block's position is known before the block is built and the add below
        // puts it exactly there. The layout notes inside ecu_block depend on this.
        size_t at = add_zeros(img, 0);
        Bytes blk = ecu_block(c.ecus[i], uint32_t(i), layout, u32(at));
        add(img, blk);
        Put32(img, index + i * 20, u32(at));
        Put16(img, index + i * 20 + 6, c.ecus[i].card);
        Put16(img, index + i * 20 + 8, c.ecus[i].setup_program);
        Put16(img, index + i * 20 + 10, c.ecus[i].cleardown_program);
        Put16(img, index + i * 20 + 12, c.ecus[i].token_program);
        if (!c.ecus[i].mux_record.empty()) {
            size_t mux = img.size();
            add(img, c.ecus[i].mux_record);
            Put32(img, index + i * 20 + 16, u32(mux));
            note("ecu_mux/" + std::to_string(i), mux);
        }
        note("ecu_block/" + std::to_string(i), at);
    }
    // Cards.
    if (c.card_table) {
        size_t table = add_zeros(img, 2 + c.cards.size() * 20);
        Put16(img, table, u16(c.cards.size()));
        Put32(img, 20, u32(table));
        note("card_table", table);
        for (size_t k = 0; k < c.cards.size(); ++k) {
            const Card& card = c.cards[k];
            size_t r = table + 2 + k * 20;
            img[r + 1] = card.type;
            Put32(img, r + 2, card.port);
            Put16(img, r + 18, card.mux_mode);
            size_t list = add_zeros(img, 2 + ns * 2);
            Put16(img, list, u16(card.local_sizes.size()));
            // Lists beyond the number of build series are dropped, and a series without a list
            // keeps position 0.
            for (size_t s = 0; s < ns && s < card.series_lists.size(); ++s) {
                const auto& l = card.series_lists[s];
                size_t at = add_zeros(img, 4 + l.size() * 2);
                Put16(img, at, u16(l.size()));
                for (size_t j = 0; j < l.size(); ++j) Put16(img, at + 4 + j * 2, l[j]);
                // Counts from this series' own u16: an entry at 1004 whose list starts at 1020
                // holds 16.
                Put16(img, list + 2 + s * 2, u16(at - (list + 2 + s * 2)));
            }
            Put32(img, r + 6, u32(list));
            // One 4-byte entry per ECU and build series, with a missing series list counted as one
            // series. Three ECUs and two series give 6 entries.
            size_t entries = add_zeros(img, std::max<size_t>(ne * std::max<size_t>(ns, 1), 1) * 4);
            for (const auto& [i, e] : card.ecu_entries) {
                // The entries are the last thing appended, so the end of the image is also the end
                // of their area: with 6 entries, index 6 throws. Nothing may be appended between
                // the reservation and this loop, or the check would let larger indices through.
                if (entries + i * 4 + 4 > img.size()) throw std::out_of_range("card entry index");
                Put16(img, entries + i * 4, e[0]);
                Put16(img, entries + i * 4 + 2, e[1]);
            }
            Put32(img, r + 10, u32(entries));
            size_t sizes = add_zeros(img, card.local_sizes.size() * 8);
            for (size_t j = 0; j < card.local_sizes.size(); ++j) {
                Put32(img, sizes + j * 8, card.local_sizes[j][0]);
                Put32(img, sizes + j * 8 + 4, card.local_sizes[j][1]);
            }
            Put32(img, r + 14, u32(sizes));
        }
    }
    // Gateway net table: u16 per build series, position of its list relative to the u16.
    if (c.gateway_table) {
        size_t table = add_zeros(img, std::max<size_t>(ns, 1) * 2);
        Put32(img, 60, u32(table));
        note("gateway_table", table);
        for (size_t s = 0; s < c.nets.size() && s < ns; ++s) {
            // A series without nets keeps position 0 and gets no list.
            if (c.nets[s].empty()) continue;
            size_t at = add_zeros(img, 2 + c.nets[s].size() * 2);
            Put16(img, at, u16(c.nets[s].size()));
            for (size_t j = 0; j < c.nets[s].size(); ++j) Put16(img, at + 2 + j * 2, c.nets[s][j]);
            Put16(img, table + s * 2, u16(at - (table + s * 2)));
        }
    }
    // Identification table: groups of texts, positions relative to the group's i16.
    if (c.ident_table) {
        size_t table = add_zeros(img, 2 + c.ident_groups.size() * 2);
        Put16(img, table, u16(c.ident_groups.size()));
        Put32(img, 8, u32(table));
        note("ident_table", table);
        for (size_t g = 0; g < c.ident_groups.size(); ++g) {
            const auto& texts = c.ident_groups[g];
            if (texts.empty()) continue;
            size_t gpos = table + 2 + g * 2;
            size_t gb = add_zeros(img, 2 + texts.size() * 2);
            img[gb] = uint8_t(texts.size());
            Put16(img, gpos, uint16_t(rel16(gb, gpos)));
            // Text positions count from the group's entry in the outer table, the same origin as
            // the group's own position, and not from the group itself.
            for (size_t t = 0; t < texts.size(); ++t)
                Put16(img, gb + 2 + t * 2, uint16_t(rel16(add_text(img, texts[t]), gpos)));
        }
    }
    if (c.supplier_table) {
        size_t table = add_zeros(img, 2 + c.suppliers.size() * 2);
        Put16(img, table, u16(c.suppliers.size()));
        Put32(img, 12, u32(table));
        note("supplier_table", table);
        for (size_t i = 0; i < c.suppliers.size(); ++i) {
            if (c.suppliers[i].empty()) continue;
            size_t pos = table + 2 + i * 2;
            Put16(img, pos, uint16_t(rel16(add_text(img, c.suppliers[i]), pos)));
        }
    }
    // Shared by the four pair tables. Without pairs the header field stays 0 and no layout note is
    // made.
    auto put_pairs = [&](size_t field, const std::vector<Pair>& pairs, const char* what) {
        if (pairs.empty()) return;
        size_t at = add_zeros(img, pairs.size() * 4);
        for (size_t i = 0; i < pairs.size(); ++i) {
            Put16(img, at + i * 4, pairs[i][0]);
            Put16(img, at + i * 4 + 2, pairs[i][1]);
        }
        Put32(img, field, u32(at));
        note(what, at);
    };
    {
        size_t at = add_zeros(img, 10);
        for (size_t i = 0; i < 5; ++i) Put16(img, at + i * 2, c.public_sizes[i]);
        Put32(img, 76, u32(at));
    }
    put_pairs(80, c.reservation_pairs, "public_pairs");
    put_pairs(84, c.public_a, "public_a");
    put_pairs(88, c.public_b, "public_b");
    put_pairs(92, c.public_c, "public_c");
    if (!c.flash_cache.empty()) {
        Put32(img, 96, u32(add(img, c.flash_cache)));
        Put16(img, 100, u16(c.flash_cache.size()));
    }
    Put16(img, 102, c.flash_cache_value);
    if (!c.flash.empty()) {
        size_t table = add_zeros(img, c.flash.size() * 18);
        Put32(img, 66, u32(table));
        Put16(img, 70, u16(c.flash.size()));
        note("flash_table", table);
        for (size_t i = 0; i < c.flash.size(); ++i) {
            size_t data = add(img, c.flash[i].data);
            size_t e = table + i * 18;
            // Unlike the other positions in the image, this one counts from the start of the file,
            // so it includes the preamble that BuildFile puts in front. Data at image offset 4000
            // is stored as kPreamble + 4000.
            Put32(img, e, u32(kPreamble + data));
            Put32(img, e + 4, c.flash[i].target);
            Put32(img, e + 8, u32(c.flash[i].data.size()));
            Put16(img, e + 12, c.flash[i].type);
        }
    }
    Put32(img, 72, c.flash_check);
    if (c.mux_pin) {
        size_t at = add_zeros(img, 4);
        Put16(img, at, c.mux_pin_value);
        Put16(img, at + 2, c.mux_pin_slave);
        Put32(img, 104, u32(at));
    }
    while (img.size() % 4) img.push_back(0);
    // Written after the padding, so the length covers it, and before the checksum, which includes
    // this field.
    Put32(img, 4, c.length_field_zero ? 0 : u32(img.size()));
    // Must stay the last change to the image, since any later write would spoil the sum.
    if (c.fix_checksum) FixChecksum(img.data(), img.size());
    return img;
}

// Puts the preamble before the image and, if there is firmware, the data and its table behind it.
// The firmware lies outside the image, so neither the length field nor the checksum covers it.
Bytes BuildFile(const Cdb& c, Layout* layout) {
    Bytes file(kPreamble, 0);
    const char tag[] = "CDB test file";
    std::memcpy(file.data(), tag, sizeof tag);
    Bytes img = BuildImage(c, layout);
    file.insert(file.end(), img.begin(), img.end());
    if (!c.firmware.empty()) {
        std::vector<uint32_t> at;
        for (const auto& [name, data] : c.firmware) {
            // Firmware is appended without alignment, and its positions count from the start of
            // the file. They are kept aside because the table that lists them follows all the
            // data.
            at.push_back(u32(file.size()));
            file.insert(file.end(), data.begin(), data.end());
        }
        uint32_t table = u32(file.size());
        const char sig[] = "SLAVE FIRMWARE TABLE";
        // The signature is written with its closing zero byte, followed by the u16 count. Each
        // entry is then a name with its zero byte and a u32 position, so entries vary in length
        // and must be read in order.
        file.insert(file.end(), sig, sig + sizeof sig);
        file.push_back(uint8_t(c.firmware.size()));
        file.push_back(uint8_t(c.firmware.size() >> 8));
        for (size_t i = 0; i < c.firmware.size(); ++i) {
            add_text(file, c.firmware[i].first);
            for (int k = 0; k < 4; ++k) file.push_back(uint8_t(at[i] >> (8 * k)));
        }
        // The last four bytes of the file give the table's position, so it can be found from the
        // end. Nothing may be appended after them.
        for (int k = 0; k < 4; ++k) file.push_back(uint8_t(table >> (8 * k)));
    }
    return file;
}

// Replaces an existing file. Binary mode keeps bytes that look like line ends from being
// translated.
bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

}  // namespace cdbw
