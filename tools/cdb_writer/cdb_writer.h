// Writer of CDB files for tests: a plain description in, the file bytes out.
// It follows the byte layout on its own (own hash table, no reader code), so that tests of
// the reader check the reader against the layout and not against itself.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cdbw {

using Bytes = std::vector<uint8_t>;
using Pair = std::array<uint16_t, 2>;

// One entry of a variant list whose item is raw bytes.
struct BlobVariant {
    uint16_t variant = 0;  // 0 = default
    uint16_t extra = 0;    // offset into the ECU's extra area (0 = none)
    Bytes bytes;
};
using VariantList = std::vector<BlobVariant>;

// One entry of a signal's variant list: the 34-byte signal item and optional data.
struct SignalItem {
    uint16_t variant = 0;
    uint16_t extra = 0;
    uint32_t p0 = 0, p4 = 0, p8 = 0;  // block offsets, written as given
    uint8_t b16 = 0, b17 = 0, b18 = 0;
    // 20 program number, 22 and 24 the two lengths of the program code (data).
    uint16_t w20 = 0, w22 = 0, w24 = 0;
    // 26 line and 27 value of the ECU line pair (line 0xFF = none), 28 option byte (bit 6:
    // no ignition check), 29 mux type; 30 the signal's own time-out in ms (0 = none).
    uint8_t line = 0xFF, line_value = 0, option = 0, mux_type = 0;
    uint32_t timeout_ms = 0;
    Bytes data;  // when not empty, placed in the block and pointed to by the u32 at item offset 12
    // Token lists; when not empty, placed in the block, their offsets written at item offsets
    // 0, 4 and 8 and their counts at 16, 17 and 18: request telegrams, called programs,
    // expected answers.
    std::vector<uint16_t> atd, calls, er;
};

struct Signal {
    std::string name;
    std::vector<SignalItem> variants{SignalItem{}};
};

struct Ecu {
    std::string name;  // "" = a token without an ECU (not hashed)
    uint16_t card = 0;
    std::vector<Signal> signals;  // signal number = index + 1, record number = index
    uint16_t signal_slots = 0;    // 0 = chosen from the signal count
    bool names_block = true;
    bool signal_names = true;     // names block offset 28
    std::vector<std::string> request_names, answer_names, texts;  // texts: names block offset 32
    std::vector<VariantList> requests, public_b, answers, lookup_tables;  // block offsets 16, 22, 28, 34
    std::vector<Bytes> formulas;  // block offset 54
    Bytes extra_area;             // block offset 50
    Bytes table4, table60, names_table16;
    uint8_t flag90 = 0;
    // Local table sizes at block offsets 58 (IX), 66, 68 (AF), 70 (ATP), 72 (ATD), 74 (ER);
    // block offset 64 is the length of table60.
    uint16_t size_ix = 0, size66 = 0, size_af = 0, size_atp = 0, size_atd = 0, size_er = 0;
    std::vector<std::string> messages;  // names block offset 16 as a text table (else names_table16)
    // Index record 8, 10, 12: set-up, clear-down and token program tokens (0 = none).
    uint16_t setup_program = 0, cleardown_program = 0, token_program = 0;
    // u16 bit mask, then one line value per bit number; placed in the image, its offset at
    // index record 16 (empty = none).
    Bytes mux_record;
};

struct Card {
    uint8_t type = 0;
    uint32_t port = 0;
    uint16_t mux_mode = 0;
    std::vector<std::array<uint32_t, 2>> local_sizes;  // 8 bytes per local table
    std::vector<std::vector<uint16_t>> series_lists;    // per build series index, the ECU list entries
    std::map<uint32_t, Pair> ecu_entries;                // index ECU token * series count + series -> entry
};

struct FlashEntry {
    uint32_t target = 0;
    uint16_t type = 0;
    Bytes data;  // placed in the image; the entry holds its file offset
};

struct Cdb {
    uint32_t version = 493;
    bool series_as_names = true;
    std::vector<std::string> series_names;  // in list order
    std::vector<uint16_t> series_tokens;    // records form
    std::vector<Card> cards;
    bool card_table = true;
    std::vector<Ecu> ecus;
    uint16_t ecu_hash_slots = 0;  // 0 = chosen from the ECU count
    bool gateway_table = false;
    std::vector<std::vector<uint16_t>> nets;  // per build series index; empty = no list
    bool ident_table = false;
    std::vector<std::vector<std::string>> ident_groups;  // an empty group is written as position 0
    bool supplier_table = false;
    std::vector<std::string> suppliers;  // "" = position 0
    std::vector<Pair> public_a, public_b, public_c, reservation_pairs;
    std::array<uint16_t, 5> public_sizes{};
    std::vector<FlashEntry> flash;
    uint32_t flash_check = 0;
    Bytes flash_cache;
    uint16_t flash_cache_value = 0;
    bool mux_pin = false;
    uint16_t mux_pin_value = 0, mux_pin_slave = 0;
    // Firmware container appended after the image (trailer form): entry name and the raw image
    // bytes of that entry.
    std::vector<std::pair<std::string, Bytes>> firmware;
    // File form.
    bool length_field_zero = false;  // header length 0: the image is the rest of the file
    bool fix_checksum = true;
};

// Image offsets of what was written, by name ("ecu_hash", "ecu_block/3", "signal_hash/3", ...),
// so that tests can damage a chosen field.
using Layout = std::map<std::string, uint32_t>;

constexpr uint32_t kPreamble = 80;
constexpr uint32_t kHeaderSize = 116;
constexpr uint32_t kChecksumWord = 108;  // header bytes not read: the sum adjustment

uint16_t Hash(const char* name, uint16_t slots);
Bytes BuildImage(const Cdb& cdb, Layout* layout = nullptr);
// The 80-byte preamble, the image and the firmware container when there is one.
Bytes BuildFile(const Cdb& cdb, Layout* layout = nullptr);
// Sets the adjustment word so that the 32-bit word sum of the image is 0.
void FixChecksum(uint8_t* image, size_t length);
bool WriteFile(const std::string& path, const Bytes& bytes);

void Put16(Bytes& b, size_t at, uint16_t v);
void Put32(Bytes& b, size_t at, uint32_t v);

// The description as JSON text (fields in docs/guide.md, "CDB descriptions"); throws
// std::exception on bad input.
Cdb FromJson(const std::string& text);

}  // namespace cdbw
