// The CDB description as JSON (fields as in cdb_writer.h; every field may be left out).
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "tools/cdb_writer/cdb_writer.h"
#include "tools/fw_writer/fw_writer.h"

namespace cdbw {
namespace {

using nlohmann::json;

// Reads an optional field. When the key is absent, out is not touched, so the default member value
// from cdb_writer.h stands. A present key whose value has the wrong JSON type makes get_to throw,
// and the exception leaves FromJson.
template <typename T>
void opt(const json& j, const char* key, T& out) {
    if (j.contains(key)) j.at(key).get_to(out);
}

Bytes bytes_of(const json& j) {
    if (j.is_string()) {
        std::string s = j.get<std::string>();
        return Bytes(s.begin(), s.end());
    }
    return j.get<Bytes>();
}

// Turns one JSON array into a variant list, keeping its order. An entry {"variant": 2, "bytes":
// "A"} becomes variant 2, extra 0 and the single byte 0x41.
VariantList list_of(const json& j) {
    VariantList l;
    for (const json& v : j) {
        BlobVariant b;
        opt(v, "variant", b.variant);
        opt(v, "extra", b.extra);
        // This goes through bytes_of and not opt, because get_to on a byte vector would refuse the
        // string spelling.
        if (v.contains("bytes")) b.bytes = bytes_of(v.at("bytes"));
        l.push_back(std::move(b));
    }
    return l;
}

// Reads an array of variant lists. The position in the outer array is kept: an inner [] is stored
// as an empty list, so the lists after it keep their index. An absent key gives no lists at all.
std::vector<VariantList> lists_of(const json& j, const char* key) {
    std::vector<VariantList> out;
    if (j.contains(key))
        for (const json& l : j.at(key)) out.push_back(list_of(l));
    return out;
}

// Starts from a default SignalItem, so a field left out keeps a default that is not always zero:
// line stays 0xFF, which means no line pair.
SignalItem item_of(const json& j) {
    SignalItem s;
    opt(j, "variant", s.variant);
    opt(j, "extra", s.extra);
    opt(j, "p0", s.p0);
    opt(j, "p4", s.p4);
    opt(j, "p8", s.p8);
    opt(j, "b16", s.b16);
    opt(j, "b17", s.b17);
    opt(j, "b18", s.b18);
    opt(j, "w20", s.w20);
    opt(j, "w22", s.w22);
    opt(j, "w24", s.w24);
    opt(j, "line", s.line);
    opt(j, "line_value", s.line_value);
    opt(j, "option", s.option);
    opt(j, "mux_type", s.mux_type);
    opt(j, "timeout_ms", s.timeout_ms);
    if (j.contains("data")) s.data = bytes_of(j.at("data"));
    return s;
}

// Reads one ECU object. Plain fields go through opt, raw byte fields through bytes_of, and the
// four tables of variant lists through lists_of. A signal added here takes the next index, and the
// signal number is that index plus one, so the order in the JSON decides the numbering.
Ecu ecu_of(const json& j) {
    Ecu e;
    opt(j, "name", e.name);
    opt(j, "card", e.card);
    opt(j, "signal_slots", e.signal_slots);
    opt(j, "names_block", e.names_block);
    opt(j, "signal_names", e.signal_names);
    opt(j, "request_names", e.request_names);
    opt(j, "answer_names", e.answer_names);
    opt(j, "texts", e.texts);
    opt(j, "flag90", e.flag90);
    opt(j, "setup_program", e.setup_program);
    opt(j, "cleardown_program", e.cleardown_program);
    opt(j, "token_program", e.token_program);
    if (j.contains("mux_record")) e.mux_record = bytes_of(j.at("mux_record"));
    if (j.contains("signals")) {
        for (const json& s : j.at("signals")) {
            Signal sig;
            // A bare string is short for a signal with that name and the one default variant a new
            // Signal already holds.
            if (s.is_string()) {
                sig.name = s.get<std::string>();
            } else {
                opt(s, "name", sig.name);
                if (s.contains("variants")) {
                    // The default variant has to go first, or a list of two would give three
                    // variants. With "variants": [] the signal ends up with none, which differs
                    // from leaving the key out.
                    sig.variants.clear();
                    for (const json& v : s.at("variants")) sig.variants.push_back(item_of(v));
                }
            }
            e.signals.push_back(std::move(sig));
        }
    }
    e.requests = lists_of(j, "requests");
    e.public_b = lists_of(j, "public_b");
    e.answers = lists_of(j, "answers");
    e.lookup_tables = lists_of(j, "lookup_tables");
    if (j.contains("formulas"))
        for (const json& f : j.at("formulas")) e.formulas.push_back(bytes_of(f));
    if (j.contains("extra_area")) e.extra_area = bytes_of(j.at("extra_area"));
    if (j.contains("table4")) e.table4 = bytes_of(j.at("table4"));
    if (j.contains("table60")) e.table60 = bytes_of(j.at("table60"));
    if (j.contains("names_table16")) e.names_table16 = bytes_of(j.at("names_table16"));
    return e;
}

// A firmware entry: "data" is the image as the container holds it, header and all; otherwise
// the writer lays the image out: a plain one around "payload", or, with a "version" or
// "segments", one with the extended header (the payload, then the segments).
Bytes firmware_of(const json& j) {
    if (j.contains("data")) {
        for (const char* k : {"version", "sub_version", "date", "payload", "segments"})
            if (j.contains(k)) throw std::runtime_error(std::string("firmware '") + j.value("name", "") +
                                                        "': \"data\" is the whole image, \"" + k + "\" does not go with it");
        return bytes_of(j.at("data"));
    }
    fw::Image img;
    img.extended = j.contains("version") || j.contains("segments") || j.contains("sub_version") || j.contains("date");
    opt(j, "version", img.version);
    opt(j, "sub_version", img.sub_version);
    opt(j, "date", img.date);
    if (j.contains("payload")) img.data = bytes_of(j.at("payload"));
    if (j.contains("segments"))
        for (const json& s : j.at("segments")) {
            fw::Segment seg;
            opt(s, "address", seg.address);
            if (s.contains("data")) seg.data = bytes_of(s.at("data"));
            if (seg.data.size() > 0xFFFF) throw std::runtime_error("a firmware segment holds at most 65535 bytes");
            // The check word the BrekD controller's loader answers, unless one is given.
            seg.check = fw::segment_check(seg.data);
            opt(s, "check", seg.check);
            img.segments.push_back(std::move(seg));
        }
    return fw::image_bytes(img);
}

Card card_of(const json& j) {
    Card c;
    opt(j, "type", c.type);
    opt(j, "port", c.port);
    opt(j, "mux_mode", c.mux_mode);
    opt(j, "local_sizes", c.local_sizes);
    opt(j, "series_lists", c.series_lists);
    // Triples are used because the map key is a number. With 3 series, ECU token 2 and series 1
    // the index is 2 * 3 + 1 = 7, so [7, 10, 20] stores the pair {10, 20} under 7. A repeated
    // index replaces the earlier pair, and a triple that is too short throws in at().
    if (j.contains("ecu_entries"))  // [[index, word0, word1], ...]
        for (const json& e : j.at("ecu_entries"))
            c.ecu_entries[e.at(0).get<uint32_t>()] = Pair{e.at(1).get<uint16_t>(), e.at(2).get<uint16_t>()};
    return c;
}

// A misspelt key would silently leave its field at the default: every object's keys are
// checked against what this reader takes, and the first unknown one is named by its path.
using Keys = std::initializer_list<const char*>;
constexpr Keys kTopKeys = {"version", "series_names", "series_tokens", "cards", "card_table", "ecus",
                           "ecu_hash_slots", "nets", "ident_groups", "suppliers", "public_a", "public_b",
                           "public_c", "reservation_pairs", "public_sizes", "flash", "flash_check",
                           "flash_cache", "flash_cache_value", "mux_pin", "firmware", "brekd_boot_images",
                           "length_field_zero", "fix_checksum"};
constexpr Keys kCardKeys = {"type", "port", "mux_mode", "local_sizes", "series_lists", "ecu_entries"};
constexpr Keys kEcuKeys = {"name", "card", "signal_slots", "names_block", "signal_names", "request_names",
                           "answer_names", "texts", "flag90", "setup_program", "cleardown_program",
                           "token_program", "mux_record", "signals", "requests", "public_b", "answers",
                           "lookup_tables", "formulas", "extra_area", "table4", "table60", "names_table16"};
constexpr Keys kSignalKeys = {"name", "variants"};
constexpr Keys kItemKeys = {"variant", "extra", "p0", "p4", "p8", "b16", "b17", "b18", "w20", "w22", "w24",
                            "line", "line_value", "option", "mux_type", "timeout_ms", "data"};
constexpr Keys kBlobKeys = {"variant", "extra", "bytes"};
constexpr Keys kFlashKeys = {"target", "type", "data"};
constexpr Keys kFirmwareKeys = {"name", "data", "version", "sub_version", "date", "payload", "segments"};
constexpr Keys kSegmentKeys = {"address", "data", "check"};

// Throws at the first key not in the list. Path "ecus[0]" with key "nmae" gives 'ecus[0].nmae'; at
// the top level the path is empty and the dot is dropped.
void check_keys(const json& j, const std::string& path, Keys keys) {
    // Values that are not objects have no keys to check. This lets a signal written as a bare
    // string pass.
    if (!j.is_object()) return;
    for (const auto& [key, value] : j.items()) {
        bool known = false;
        for (const char* k : keys) known = known || key == k;
        if (!known) throw std::runtime_error("unknown key '" + path + (path.empty() ? "" : ".") + key + "'");
    }
}

// Checks each element of the array at j[key] (when present) with `each`.
template <typename Fn>
void check_array(const json& j, const std::string& path, const char* key, Fn each) {
    if (!j.is_object() || !j.contains(key) || !j.at(key).is_array()) return;
    const json& a = j.at(key);
    // Builds the path handed down to the next level: path "ecus[1]", key "signals" and i = 2 give
    // "ecus[1].signals[2]".
    for (size_t i = 0; i < a.size(); ++i)
        each(a.at(i), (path.empty() ? "" : path + ".") + key + "[" + std::to_string(i) + "]");
}

void check_description(const json& top) {
    check_keys(top, "", kTopKeys);
    check_array(top, "", "cards", [](const json& c, const std::string& p) { check_keys(c, p, kCardKeys); });
    check_array(top, "", "flash", [](const json& f, const std::string& p) { check_keys(f, p, kFlashKeys); });
    check_array(top, "", "firmware", [](const json& f, const std::string& p) {
        check_keys(f, p, kFirmwareKeys);
        check_array(f, p, "segments", [](const json& s, const std::string& sp) { check_keys(s, sp, kSegmentKeys); });
    });
    check_array(top, "", "ecus", [](const json& e, const std::string& p) {
        check_keys(e, p, kEcuKeys);
        check_array(e, p, "signals", [](const json& s, const std::string& sp) {
            check_keys(s, sp, kSignalKeys);
            check_array(s, sp, "variants", [](const json& v, const std::string& vp) { check_keys(v, vp, kItemKeys); });
        });
        for (const char* lists : {"requests", "public_b", "answers", "lookup_tables"})
            check_array(e, p, lists, [](const json& l, const std::string& lp) {
                if (!l.is_array()) return;
                for (size_t i = 0; i < l.size(); ++i) check_keys(l.at(i), lp + "[" + std::to_string(i) + "]", kBlobKeys);
            });
    });
}

}  // namespace

Cdb FromJson(const std::string& text) {
    json j = json::parse(text);
    check_description(j);
    Cdb c;
    opt(j, "version", c.version);
    if (j.contains("series_names")) {
        c.series_as_names = true;
        j.at("series_names").get_to(c.series_names);
    }
    if (j.contains("series_tokens")) {
        c.series_as_names = false;
        j.at("series_tokens").get_to(c.series_tokens);
    }
    if (j.contains("cards"))
        for (const json& k : j.at("cards")) c.cards.push_back(card_of(k));
    opt(j, "card_table", c.card_table);
    if (j.contains("ecus"))
        for (const json& e : j.at("ecus")) c.ecus.push_back(ecu_of(e));
    opt(j, "ecu_hash_slots", c.ecu_hash_slots);
    if (j.contains("nets")) {
        c.gateway_table = true;
        j.at("nets").get_to(c.nets);
    }
    if (j.contains("ident_groups")) {
        c.ident_table = true;
        j.at("ident_groups").get_to(c.ident_groups);
    }
    if (j.contains("suppliers")) {
        c.supplier_table = true;
        j.at("suppliers").get_to(c.suppliers);
    }
    opt(j, "public_a", c.public_a);
    opt(j, "public_b", c.public_b);
    opt(j, "public_c", c.public_c);
    opt(j, "reservation_pairs", c.reservation_pairs);
    opt(j, "public_sizes", c.public_sizes);
    if (j.contains("flash"))
        for (const json& f : j.at("flash")) {
            FlashEntry e;
            opt(f, "target", e.target);
            opt(f, "type", e.type);
            if (f.contains("data")) e.data = bytes_of(f.at("data"));
            c.flash.push_back(std::move(e));
        }
    opt(j, "flash_check", c.flash_check);
    if (j.contains("flash_cache")) c.flash_cache = bytes_of(j.at("flash_cache"));
    opt(j, "flash_cache_value", c.flash_cache_value);
    if (j.contains("mux_pin")) {
        c.mux_pin = true;
        c.mux_pin_value = j.at("mux_pin").at(0).get<uint16_t>();
        c.mux_pin_slave = j.at("mux_pin").at(1).get<uint16_t>();
    }
    bool boot_images = false;
    opt(j, "brekd_boot_images", boot_images);
    if (boot_images) c.firmware = fw::brekd_boot_firmware();
    // The description's images replace built-in ones of the same name, as qorn_fw_writer's do.
    if (j.contains("firmware"))
        for (const json& f : j.at("firmware"))
            fw::put_replacing(c.firmware, std::pair{f.at("name").get<std::string>(), firmware_of(f)},
                              [](const auto& e) { return e.first; });
    opt(j, "length_field_zero", c.length_field_zero);
    opt(j, "fix_checksum", c.fix_checksum);
    return c;
}

}  // namespace cdbw
