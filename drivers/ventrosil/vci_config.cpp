#include "drivers/ventrosil/vci_config.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/dynlib.h"

namespace {

// Section names are lower-cased before they are compared with this, so it has to stay lower case.
constexpr char kMainSection[] = "ventrosil";
constexpr char kEof = 26;

// A half-open range over text that need not end in a NUL, so readers test at_end before looking at
// *p. A copy serves as look-ahead: it can skip blanks while the original stays put.
struct Cursor {
    const char* p;
    const char* end;
};

bool at_end(const Cursor& c) { return c.p >= c.end; }
// The cast keeps bytes above 127 from reaching isalpha as negative values, which is undefined. A
// question mark may open a name but not continue one.
bool ident_start(char ch) { return std::isalpha(static_cast<unsigned char>(ch)) != 0 || ch == '?'; }
bool ident_char(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_'; }
bool line_end(char ch) { return ch == '\r' || ch == '\n'; }

// Blanks, line ends, the end-of-file character and comments.
void skip_blanks(Cursor& c) {
    // Line ends count as blanks, so a value may stand on a line below its key. A comment is
    // skipped up to its line end, which the next round takes.
    while (!at_end(c)) {
        char ch = *c.p;
        if (ch == ' ' || ch == '\t' || line_end(ch) || ch == kEof || ch == '\f' || ch == '\v') {
            ++c.p;
        } else if (ch == ';') {
            while (!at_end(c) && !line_end(*c.p)) ++c.p;
        } else {
            break;
        }
    }
}

void skip_inline_blanks(Cursor& c) {
    while (!at_end(c) && (*c.p == ' ' || *c.p == '\t')) ++c.p;
}

// An identifier at the cursor into out; 0, or -600 when there is none or it is too long.
int read_ident(Cursor& c, std::string& out) {
    skip_blanks(c);
    if (at_end(c) || !ident_start(*c.p)) return kIniSyntax;
    const char* start = c.p;
    while (!at_end(c) && ident_char(*c.p)) ++c.p;
    // The cursor is already behind the name here, but out keeps its old content.
    if (c.p - start > kIniIdentMax) return kIniSyntax;
    out.assign(start, c.p);
    return 0;
}

int expect_equals(Cursor& c) {
    skip_blanks(c);
    if (at_end(c) || *c.p != '=') return kIniCharacter;
    ++c.p;
    return 0;
}

// Looks ahead on a copy, so a key whose value is optional can leave the cursor untouched when no
// equals sign follows.
bool peek_equals(Cursor& c) {
    Cursor probe = c;
    skip_blanks(probe);
    return !at_end(probe) && *probe.p == '=';
}

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Decimal, or 0x followed by hexadecimal digits; a value above 32 bits is implausible.
int read_number(Cursor& c, uint32_t* out) {
    skip_blanks(c);
    uint64_t v = 0;
    int digits = 0;
    unsigned base = 10;
    // Digits end at the first character outside the base: 0x1F gives 1 * 16 + 15 = 31, and 12ab
    // gives 12 with the cursor on the a. A bare 0x fails below because no digit was counted.
    if (c.end - c.p >= 2 && c.p[0] == '0' && (c.p[1] == 'x' || c.p[1] == 'X')) {
        base = 16;
        c.p += 2;
    }
    while (!at_end(c)) {
        int d = base == 16 ? hex_value(*c.p) : (std::isdigit(static_cast<unsigned char>(*c.p)) ? *c.p - '0' : -1);
        if (d < 0) break;
        v = v * base + static_cast<unsigned>(d);
        // Tested after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // the 64-bit sum cannot wrap. 4294967295 passes, 4294967296 does not.
        if (v > 0xFFFFFFFFull) return kIniImplausible;
        ++digits;
        ++c.p;
    }
    if (digits == 0) return kIniNumber;
    *out = static_cast<uint32_t>(v);
    return 0;
}

// Up to the closing quote on this line, or on the next line that begins with a quote.
int read_quoted(Cursor& c, char* out, size_t cap) {
    // Only a line end lets the search go on to a later line, so a comment between the equals sign
    // and the line end is a syntax error.
    skip_inline_blanks(c);
    if (!at_end(c) && line_end(*c.p)) skip_blanks(c);
    if (at_end(c) || *c.p != '"') return kIniSyntax;
    ++c.p;
    size_t n = 0;
    while (!at_end(c) && *c.p != '"' && !line_end(*c.p)) {
        // Characters beyond the limit are dropped but still consumed: an overlong text is cut
        // short without an error and the cursor still ends up behind it. The test against cap
        // keeps room for the NUL.
        if (n < static_cast<size_t>(kIniQuotedMax) && n + 1 < cap) out[n++] = *c.p;
        ++c.p;
    }
    out[n] = '\0';
    // A missing closing quote is accepted; the text then ends with its line.
    if (!at_end(c) && *c.p == '"') ++c.p;
    return 0;
}

int read_address(Cursor& c, uint32_t* out) {
    skip_blanks(c);
    if (c.end - c.p >= 2 && c.p[0] == '0' && (c.p[1] == 'x' || c.p[1] == 'X')) return read_number(c, out);
    uint32_t addr = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at_end(c) || *c.p != '.') return kIniAddress;
            ++c.p;
        }
        // read_number would skip blanks by itself; asking for a digit first rejects a gap after a
        // dot.
        if (at_end(c) || !std::isdigit(static_cast<unsigned char>(*c.p))) return kIniAddress;
        uint32_t v = 0;
        if (read_number(c, &v) != 0 || v > 255) return kIniAddress;
        addr = (addr << 8) | v;
    }
    *out = addr;
    return 0;
}

// An identifier other than TRUE counts as 0 without an error, so YES reads as off. A digit is a
// syntax error, because read_ident wants a name.
int read_flag(Cursor& c, uint16_t* out) {
    std::string v;
    if (int rc = read_ident(c, v)) return rc;
    *out = strcasecmp(v.c_str(), "TRUE") == 0 ? 1 : 0;
    return 0;
}

int read_number_in(Cursor& c, uint32_t lo, uint32_t hi, int error) {
    uint32_t v = 0;
    if (int rc = read_number(c, &v)) return rc;
    return (v < lo || v > hi) ? error : 0;
}

// item {',' item}
template <typename Item>
int read_list(Cursor& c, Item item) {
    for (;;) {
        if (int rc = item(c)) return rc;
        // The comma is sought on a copy, so the cursor stays behind the last item when there is
        // none. After a comma another item is required, and it may stand on the next line.
        Cursor probe = c;
        skip_blanks(probe);
        if (at_end(probe) || *probe.p != ',') return 0;
        c.p = probe.p + 1;
    }
}

int parse_error(const char* letter, const std::string& text, int code) {
    VciTrace("INI parse error %s (%s)\n", letter, text.c_str());
    return code;
}

// Ignores case and whatever follows the prefix, so LogPath2 is also taken as LogPath.
bool has_prefix(const std::string& key, const char* name) {
    return strncasecmp(key.c_str(), name, std::strlen(name)) == 0;
}

// Keys that take TRUE or FALSE and nothing else.
int read_true_false(Cursor& c) {
    std::string v;
    if (int rc = read_ident(c, v)) return rc;
    if (strcasecmp(v.c_str(), "TRUE") != 0 && strcasecmp(v.c_str(), "FALSE") != 0)
        return parse_error("F", v, kIniIdentifier);
    return 0;
}

// "= TRUE" may follow.
int read_optional_true(Cursor& c) {
    if (!peek_equals(c)) return 0;
    expect_equals(c);
    std::string v;
    return read_ident(c, v);
}

// 1 when the key is a channel key (handled, result in *rc).
bool channel_key(Cursor& c, const std::string& key, int* rc) {
    // A false result leaves the cursor where it was, so main_key can go on with the same key.
    auto is = [&](const char* name) { return strcasecmp(key.c_str(), name) == 0; };
    if (is("MonitoringDisabled") || is("CANIdentifierMix")) {
        *rc = read_optional_true(c);
        return true;
    }
    if (!(is("Channels") || is("OstrelGoChannels") || is("TLSlaveChannels") || is("DebugLevel") ||
          is("Monitoring") || is("CANWarningCheck")))
        return false;
    if ((*rc = expect_equals(c)) != 0) return true;
    uint32_t v = 0;
    if (is("Channels") || is("OstrelGoChannels")) {
        *rc = read_number_in(c, 1, 4, kIniChannels);
    } else if (is("TLSlaveChannels")) {
        *rc = read_number_in(c, 1, 100, kIniChannels);
    } else if (is("DebugLevel")) {
        *rc = read_number(c, &v);
    } else {
        *rc = read_true_false(c);
    }
    return true;
}

int read_preboot(Cursor& c) {
    // Takes one name, or two joined by an equals sign, as in Preboot = tlslave1 = ostrelgo2.
    for (int i = 0; i < 2; ++i) {
        if (i == 1) {
            if (!peek_equals(c)) return 0;
            expect_equals(c);
        }
        std::string v;
        if (int rc = read_ident(c, v)) return rc;
        if (!has_prefix(v, "tlslave") && !has_prefix(v, "ostrelgo")) return parse_error("D", v, kIniIdentifier);
    }
    return 0;
}

int read_u16(Cursor& c, uint16_t* out) {
    uint32_t v = 0;
    if (int rc = read_number(c, &v)) return rc;
    if (v > 0xFFFF) return kIniImplausible;
    *out = static_cast<uint16_t>(v);
    return 0;
}

// On entry the key's name has been read but not its equals sign. Channel keys are tried first
// because two of them may stand without a value.
int main_key(Cursor& c, const std::string& key, VciIniSettings* s) {
    int rc = 0;
    if (channel_key(c, key, &rc)) return rc;
    auto is = [&](const char* name) { return strcasecmp(key.c_str(), name) == 0; };
    // A new key belongs both in this list and in the chain below. Listed here without a branch, it
    // would reach the last else and be read as a Preboot value.
    bool known = is("IPReceiveTimeout") || is("IPResyncAttempts") || is("ToolkitConnectTimeout") ||
                 is("ReportFlashIntegrityFailure") || is("ReportErrorOnLowVBatt") || is("AbortOnTCPError") ||
                 is("VoltageOnTCPError") || is("CPULoadReduction") || has_prefix(key, "LogPath") ||
                 has_prefix(key, "ToolkitApiDllDir") || has_prefix(key, "NetworkLogDir") || is("ServerAdr") ||
                 is("ControlPort") || is("PacketDelay") || is("PredeleteFlash") || is("Protocol") ||
                 is("LocateAttempts") || is("ToolkitChannelNumber") || is("FlashIntegrityCheck") ||
                 is("DeferCEResponse") || has_prefix(key, "Preboot");
    if (!known) return parse_error("E", key, kIniIdentifier);
    if ((rc = expect_equals(c)) != 0) return rc;
    uint32_t v = 0;
    if (is("IPReceiveTimeout")) {
        if ((rc = read_number(c, &v)) == 0) s->ip_receive_timeout = static_cast<uint16_t>(v);
    } else if (is("IPResyncAttempts")) {
        rc = read_number(c, &s->ip_resync_attempts);
    } else if (is("ToolkitConnectTimeout")) {
        rc = read_number(c, &s->toolkit_connect_timeout);
    } else if (is("ReportFlashIntegrityFailure")) {
        rc = read_flag(c, &s->report_flash_integrity_failure);
    } else if (is("ReportErrorOnLowVBatt")) {
        rc = read_flag(c, &s->report_error_on_low_vbatt);
    } else if (is("AbortOnTCPError")) {
        rc = read_flag(c, &s->abort_on_tcp_error);
    } else if (is("VoltageOnTCPError")) {
        // The value is either a number or the word LastKnownGood, so its first character is
        // examined on a copy to choose the reader.
        Cursor probe = c;
        skip_blanks(probe);
        if (!at_end(probe) && ident_start(*probe.p)) {
            std::string id;
            rc = read_ident(c, id);
            if (rc == 0 && strcasecmp(id.c_str(), "LastKnownGood") != 0) rc = parse_error("E", id, kIniIdentifier);
            if (rc == 0) s->voltage_on_tcp_error = kVciLastKnownGood;
        } else {
            rc = read_u16(c, &s->voltage_on_tcp_error);
        }
    } else if (is("CPULoadReduction")) {
        rc = read_flag(c, &s->cpu_load_reduction);
    } else if (has_prefix(key, "LogPath")) {
        rc = read_quoted(c, s->log_path, sizeof s->log_path);
    } else if (has_prefix(key, "ToolkitApiDllDir")) {
        rc = read_quoted(c, s->toolkit_api_dll_dir, sizeof s->toolkit_api_dll_dir);
    } else if (has_prefix(key, "NetworkLogDir")) {
        rc = read_quoted(c, s->network_log_dir, sizeof s->network_log_dir);
    } else if (is("ServerAdr")) {
        rc = read_address(c, &s->server_adr);
    } else if (is("ControlPort")) {
        rc = read_number(c, &s->control_port);
    } else if (is("PacketDelay")) {
        rc = read_number(c, &s->packet_delay);
    } else if (is("PredeleteFlash")) {
        rc = read_flag(c, &s->predelete_flash);
    } else if (is("Protocol")) {
        std::string id;
        // UDP in any letter case gives 2; another identifier gives 1 without an error.
        if ((rc = read_ident(c, id)) == 0) s->protocol = strcasecmp(id.c_str(), "UDP") == 0 ? 2 : 1;
    } else if (is("LocateAttempts")) {
        rc = read_number(c, &s->locate_attempts);
    } else if (is("ToolkitChannelNumber")) {
        if ((rc = read_number(c, &v)) == 0) {
            if (v < 1 || v > 10) return kIniChannels;
            s->toolkit_channel_number = static_cast<uint16_t>(v);
        }
    } else if (is("FlashIntegrityCheck")) {
        rc = read_flag(c, &s->flash_integrity_check);
    } else if (is("DeferCEResponse")) {
        rc = read_flag(c, &s->defer_ce_response);
    } else {
        rc = read_preboot(c);
    }
    return rc;
}

// Checks the key's name and the shape of its value. The lambdas below are the item readers that
// read_list calls.
int hardware_key(Cursor& c, const std::string& key) {
    auto is = [&](const char* name) { return strcasecmp(key.c_str(), name) == 0; };
    auto number = [](Cursor& cc) {
        uint32_t v = 0;
        return read_number(cc, &v);
    };
    auto name = [](Cursor& cc) {
        std::string v;
        return read_ident(cc, v);
    };
    // A number, optionally with a colon and a second number: HardwarePins = 6:14, 3 is a list of
    // two pins.
    auto pin = [&](Cursor& cc) {
        if (int rc = number(cc)) return rc;
        Cursor probe = cc;
        skip_blanks(probe);
        if (at_end(probe) || *probe.p != ':') return 0;
        cc.p = probe.p + 1;
        return number(cc);
    };
    bool known = is("AdapterCode") || is("HardwareCode") || is("DeviceType") || is("DriverType") ||
                 is("DeviceNumber") || is("DriverNumber") || is("AvailableChannels") || is("MuxPins") ||
                 is("HardwarePins");
    if (!known) return parse_error("G", key, kIniIdentifier);
    if (int rc = expect_equals(c)) return rc;
    if (is("AdapterCode") || is("HardwareCode")) return number(c) != 0 ? kIniAdapterCode : 0;
    if (is("DeviceType") || is("DriverType")) return read_list(c, name);
    if (is("HardwarePins")) return read_list(c, pin);
    return read_list(c, number);
}

// Replaces the whole record, so a second main section in the same file discards what the first one
// set.
void set_main_defaults(VciIniSettings* s) {
    *s = VciIniSettings{};
    s->abort_on_tcp_error = 1;
    s->voltage_on_tcp_error = 16000;
    s->toolkit_channel_number = 1;
    s->flash_integrity_check = 1;
    s->defer_ce_response = 1;
}

// Keys until the next token is not an identifier; the cursor is left on that token.
int parse_section(Cursor& c, bool main, VciIniSettings* s) {
    if (main) set_main_defaults(s);
    for (;;) {
        skip_blanks(c);
        // Normally this is the bracket of the next header. A stray token such as a digit also ends
        // the section without an error, and the caller then passes over the following lines until
        // a header appears.
        if (at_end(c) || !ident_start(*c.p)) return 0;
        std::string key;
        if (int rc = read_ident(c, key)) return rc;
        int rc = main ? main_key(c, key, s) : hardware_key(c, key);
        if (rc != 0) return rc;
    }
}

// A section header on the line at the cursor: the lower-cased name, cursor behind the "]".
bool section_header(Cursor& c, std::string& name) {
    // Parsing is confined to this line, so a bracket further down cannot close the name. c moves
    // only on success, which lets the caller fall back to next_line.
    const char* line_stop = c.p;
    while (line_stop < c.end && !line_end(*line_stop)) ++line_stop;
    if (line_stop - c.p > kIniLineMax) line_stop = c.p + kIniLineMax;
    Cursor l{c.p, line_stop};
    skip_inline_blanks(l);
    if (at_end(l) || *l.p != '[') return false;
    ++l.p;
    skip_inline_blanks(l);
    if (at_end(l) || !ident_start(*l.p)) return false;
    const char* start = l.p;
    while (!at_end(l) && ident_char(*l.p)) ++l.p;
    if (l.p - start > kIniIdentMax) return false;
    name.assign(start, l.p);
    skip_inline_blanks(l);
    if (at_end(l) || *l.p != ']') return false;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Stops right behind the bracket, so keys on the header's own line are read too.
    c.p = l.p + 1;
    return true;
}

// Takes a whole run of line ends, so CR LF pairs and empty lines go in one call. Short of the end
// it advances at least one character, which keeps the loop in VciIniParseText finite.
void next_line(Cursor& c) {
    while (!at_end(c) && !line_end(*c.p)) ++c.p;
    while (!at_end(c) && line_end(*c.p)) ++c.p;
}

VciIniSettings g_settings;
bool g_loaded = false;

}  // namespace

// On an error the record keeps what was stored before the bad key; without a main section it is
// left as passed in.
int VciIniParseText(const char* text, size_t length, VciIniSettings* s) {
    if (text == nullptr || s == nullptr) return kIniOpen;
    Cursor c{text, text + length};
    while (!at_end(c)) {
        std::string name;
        if (!section_header(c, name)) {
            next_line(c);
            continue;
        }
        VciTrace("Extract section %s (vs %s)\n", name.c_str(), kMainSection);
        // The exact name holds the main settings; a longer one with the same beginning, such as
        // ventrosil2, is a hardware section.
        if (name == kMainSection || name.rfind(kMainSection, 0) == 0) {
            if (int rc = parse_section(c, name == kMainSection, s)) return rc;
        } else {
            next_line(c);
        }
    }
    return 0;
}

int VciIniParseFile(const char* path, VciIniSettings* s) {
    FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (f == nullptr) return kIniOpen;
    std::string text;
    char buf[4096];
    size_t n = 0;
    // The size is tested before each append, so the subtraction below cannot wrap; the last block
    // is cut to fit kIniFileMax.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < kIniFileMax)
        text.append(buf, std::min(n, kIniFileMax - text.size()));
    std::fclose(f);
    return VciIniParseText(text.data(), text.size(), s);
}

// Replaces %NAME% references in place; cap is the full buffer size, NUL included. True means at
// least one was replaced, not that none remain.
bool ExpandEnvironment(char* text, size_t cap) {
    if (text == nullptr || cap == 0) return false;
    bool replaced = false;
    size_t i = 0;
    while (text[i] != '\0') {
        if (text[i] != '%') {
            ++i;
            continue;
        }
        char* close = std::strchr(text + i + 1, '%');
        if (close == nullptr) break;
        size_t name_len = static_cast<size_t>(close - (text + i + 1));
        const char* value = nullptr;
        if (name_len > 0 && name_len < static_cast<size_t>(kIniPathMax)) {
            std::string name(text + i + 1, name_len);
            value = std::getenv(name.c_str());
        }
        size_t value_len = value != nullptr ? strnlen(value, kIniPathMax - 1) : 0;
        size_t ref_len = name_len + 2;
        size_t tail_len = std::strlen(close + 1);
        // Room is needed for the text before the reference, the value, the tail and the NUL: %A%/x
        // with A set to /tmp takes 0 + 4 + 2 + 1 = 7 bytes. An empty variable is treated like an
        // unset one.
        if (value_len == 0 || i + value_len + tail_len + 1 > cap) {
            // The closing percent may then open a reference of its own: with X unset, %X%HOME%
            // still gets %HOME% replaced.
            ++i;  // unknown or too long: left as it is, the scan goes on behind the first percent
            continue;
        }
        // The tail moves first, or a value longer than the reference would overwrite it. The
        // ranges can overlap, hence memmove.
        std::memmove(text + i + value_len, text + i + ref_len, tail_len + 1);
        std::memcpy(text + i, value, value_len);
        i += value_len;  // an inserted value is not scanned again
        replaced = true;
    }
    return replaced;
}

namespace {

// Tests by opening, so a file that exists but cannot be read counts as missing.
bool file_exists(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) std::fclose(f);
    VciTrace("Check if file exists (%s): %d\n", path.c_str(), f != nullptr ? 1 : 0);
    return f != nullptr;
}

// The system folder of shared application data first, then the folder of this library. An
// unset ProgramData names no folder: the candidate is skipped rather than read from the
// current folder.
bool find_ini(std::string& found) {
    char common[kIniPathMax + 1];
    std::snprintf(common, sizeof common, "%%ProgramData%%/qorn/qornvci.ini");
    if (ExpandEnvironment(common, sizeof common) && file_exists(common)) {
        found = common;
        return true;
    }
    char dir[4096];
    if (dynlib_module_dir(reinterpret_cast<const void*>(&LoadIniSettings), dir, sizeof dir)) {
        std::string beside = std::string(dir) + "/qornvci.ini";
        if (file_exists(beside)) {
            found = beside;
            return true;
        }
    }
    return false;
}

void expand_setting(char* value, size_t cap) {
    if (value[0] != '\0') ExpandEnvironment(value, cap);
}

// A relative folder is taken from the folder of the file that names it, never from the current
// folder (a library loaded from there would be anyone's). One that does not fit is dropped.
void resolve_beside(const std::string& ini, char* value, size_t cap) {
    if (value[0] == '\0') return;
    std::filesystem::path dir(value);
    if (dir.is_absolute() || dir.has_root_directory()) return;
    std::string full = (std::filesystem::path(ini).parent_path() / dir).string();
    if (full.size() + 1 > cap) {
        value[0] = '\0';
        return;
    }
    std::memcpy(value, full.c_str(), full.size() + 1);
}

}  // namespace

int LoadIniSettings() {
    if (g_loaded) return 1;
    std::string path;
    if (!find_ini(path)) return 0;
    VciTrace("Load ini file %s\n", path.c_str());
    VciIniParseFile(path.c_str(), &g_settings);
    VciTrace("Logfile=%s\n", g_settings.log_path);
    if (g_settings.log_path[0] != '\0') {
        expand_setting(g_settings.log_path, sizeof g_settings.log_path);
        VciLogOn(g_settings.log_path);
        VciTrace("Enable file logging to %s\n", g_settings.log_path);
    } else {
        VciLogOff();
        VciTrace("Disable file logging\n");
    }
    VciTrace("Toolkitdllpath=%s\n", g_settings.toolkit_api_dll_dir);
    expand_setting(g_settings.toolkit_api_dll_dir, sizeof g_settings.toolkit_api_dll_dir);
    resolve_beside(path, g_settings.toolkit_api_dll_dir, sizeof g_settings.toolkit_api_dll_dir);
    expand_setting(g_settings.network_log_dir, sizeof g_settings.network_log_dir);
    g_loaded = true;
    return 1;
}

// Points at the one static record and is never null. Until a main section has been parsed, the
// values from set_main_defaults have not been applied to it.
const VciIniSettings* VciSettings() { return &g_settings; }
