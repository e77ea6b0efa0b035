// The slave string: a keyword picks an opener, which builds the slave descriptor from the
// options and binds the slave operations.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "boards/board_slave_ops.h"
#include "core/debug_trace.h"
#include "core/error_text.h"
#include "core/output_hooks.h"
#include "core/slave_dlls.h"
#include "core/channel.h"
#include "core/slave_openers.h"
#include "core/slave_system.h"
#include "shared/firmware_container.h"

// The library's own callbacks go into every descriptor that an opener completes.
SISlaveHost g_si_slave_host = {"", "", "", SIReadSlaveFirmwareTable, SISetFirmwareLoaded, SIMasterExceptionResponse,
                               nullptr, {}, {}, {}};

namespace {

constexpr uint32_t kSioSlaveId = 0x55;
constexpr uint32_t kBrekDSlaveId = 0xB5;
constexpr uint32_t kMaxComNumber = 0xFF;  // the COM number is the low byte of `port`
constexpr uint32_t kMaxTcpPort = 0xFFFF;
constexpr char kDefaultComString[] = "1";  // "COM1"

// What the library knows of a descriptor beyond its packed fields: whether its operations came
// from a driver library, and whether the BrekT opener made it (only such a descriptor may be
// determined again after a boot of 99), with the COM number and the same-slave fields of that
// first determination, which the switch to BrekD overwrites. Made on first use and never
// destroyed (a host may still call in while the process exits).
struct DescriptorNote {
    const slave_io* d;
    bool driver_ops;
    bool brekt;
    uint16_t first_mux_mode;
    uint32_t first_port;
    uint16_t first_unit;
    uint32_t com;
};
std::vector<DescriptorNote>* g_notes = nullptr;
std::vector<DescriptorNote>& notes() {
    if (g_notes == nullptr) g_notes = new std::vector<DescriptorNote>();
    return *g_notes;
}

DescriptorNote* find_note(const slave_io* d) {
    if (d == nullptr) return nullptr;
    for (DescriptorNote& n : notes())
        if (n.d == d) return &n;
    return nullptr;
}

// The note of a descriptor, made when it has none; null when memory ran out.
DescriptorNote* note_of(const slave_io* d) {
    if (DescriptorNote* n = find_note(d)) return n;
    try {
        notes().push_back(DescriptorNote{d, false, false, 0, 0, 0, 0});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return &notes().back();
}

// --- text scanning ---------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The cast matters because the <cctype> functions are undefined for negative char values other
// than EOF.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a character that is_hex has accepted; 'C' gives 12.
int hex_value(char c) { return is_digit(c) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10; }

void skip_separators(const char*& p) {
    while (*p == ' ' || *p == '.') ++p;
}

// Takes `keyword` (compared without regard to case over its full length) from the text.
bool take(const char*& p, const char* keyword) {
    // The position moves only on a full match, so callers can try one keyword after another. No
    // word end is required after the match, so a keyword that begins another one has to be tried
    // after the longer one, as "mux=" before "mux".
    size_t n = 0;
    for (; keyword[n] != '\0'; ++n) {
        if (p[n] == '\0' ||
            std::tolower(static_cast<unsigned char>(p[n])) != std::tolower(static_cast<unsigned char>(keyword[n])))
            return false;
    }
    p += n;
    return true;
}

// A run of decimal digits no larger than max: 0, or -68 (no digit, or too large).
int take_decimal(const char*& p, uint32_t max, uint32_t* out) {
    if (!is_digit(*p)) return SI_ERR_PARSE;
    uint32_t v = 0;
    bool too_large = false;
    for (; is_digit(*p); ++p) {
        const uint32_t digit = static_cast<uint32_t>(*p - '0');
        // Tests before multiplying, so v cannot wrap. With max 255 and v 25, the digit 5 passes
        // because 250 / 10 is 25, and the digit 6 fails because 249 / 10 is 24.
        too_large = too_large || v > (max - digit) / 10;
        if (!too_large) v = v * 10 + digit;
    }
    // The whole run of digits has been consumed by now even when it is too large, and *out keeps
    // its old value on failure.
    if (too_large) return SI_ERR_PARSE;
    *out = v;
    return SI_OK;
}

int take_com_number(const char*& p, uint32_t* out) { return take_decimal(p, kMaxComNumber, out); }

// A board address: 4 or 5 hex digits; 4 digits name a paragraph (times 16).
int take_board_address(const char*& p, slave_io* d) {
    // "D000" gives port 0xD0000 and "C8000" gives 0xC8000. Every hex digit is counted although
    // only five are used, so a run of six is refused instead of being split. The position moves
    // only on success.
    size_t n = 0;
    uint32_t v = 0;
    for (; is_hex(p[n]); ++n)
        if (n < 5) v = v << 4 | static_cast<uint32_t>(hex_value(p[n]));
    if (n != 4 && n != 5) return SI_ERR_PARSE;
    p += n;
    d->port = n == 4 ? v << 4 : v;
    return SI_OK;
}

// DEBUG= is accepted for any text that is no other option: 1 taken, else -68.
int take_debug_or_fail(const char*& p) {
    // Callers try this last, so text that is not DEBUG matches no option and becomes a parse
    // error.
    int rc = SIParseDebugOption(&p);
    return rc == 0 ? SI_ERR_PARSE : rc;
}

// --- descriptors -------------------------------------------------------------------------

void set_flash_name(size_t max_chars) {
    SISlaveHost& h = g_si_slave_host;
    std::snprintf(h.flash_name, sizeof h.flash_name, "%.*s", static_cast<int>(max_chars), h.cdb_file_name);
}

void copy_host_values(slave_io* d, const intptr_t (&values)[kHostValues]) {
    // Fills the run of fields that starts at host_hook in one copy. Those fields must stay
    // adjacent and in the order of the values array.
    std::memcpy(reinterpret_cast<char*>(d) + offsetof(slave_io, host_hook), values, sizeof values);
}

// The opener's descriptor: a new one, released again on failure unless it was handed in.
struct Opened {
    slave_io* d;
    bool owned;
};

int open_new(Opened* o) {
    o->d = SINewSlaveDescriptor();
    o->owned = true;
    return o->d == nullptr ? SI_ERR_NO_MEMORY : SI_OK;
}

int finish(Opened& o, int rc, slave_io** descriptor) {
    // The caller's pointer is written only on success. A failure frees a descriptor made here, but
    // one that was handed in stays with its owner.
    if (rc != SI_OK) {
        if (o.owned) SIFreeSlaveDescriptor(o.d);
        return rc;
    }
    *descriptor = o.d;
    return SI_OK;
}

// --- do-nothing operations ---------------------------------------------------------------

int com_boot(int, slave_io*) { return 0; }
int com_write(int, const uint8_t*, int) { return 0; }
int com_ioctl(int, int, ...) { return 0; }

// --- driver binding ----------------------------------------------------------------------

// The descriptor is packed: its fields are assigned by name, never written through pointers.
template <size_t N>
int bind(slave_io* d, SIDriver driver, const char* const (&names)[N], void* (&found)[N]) {
    return SIBindDriver(d, driver, names, found, static_cast<int>(N));
}

template <typename Fn>
Fn as(void* symbol) {
    return reinterpret_cast<Fn>(symbol);
}

using SetDovelPrintfFn = DovelPrintfFn (*)(DovelPrintfFn print, DovelPromptFn prompt);

// --- openers -----------------------------------------------------------------------------


int open_com(const char* p, slave_io** descriptor) {
    Opened o{};
    if (int rc = open_new(&o); rc != SI_OK) return rc;
    slave_io* d = o.d;
    uint32_t com = 0;
    // No separator is skipped before the number, unlike in open_sio, so a space in between is an
    // error here.
    int rc = take_com_number(p, &com);  // directly after the keyword
    d->port = com;
    // The first bad option stops the loop, and its code travels through finish, which frees the
    // descriptor.
    while (rc == SI_OK && (skip_separators(p), *p != '\0')) {
        if (take(p, "RTS_MUX")) d->mux_mode = 4;
        else if (take(p, "NO_MUX")) d->mux_mode = 0;
        else if (take(p, "MUX")) d->mux_mode = 1;
        else if (int r = take_debug_or_fail(p); r < 0) rc = r;
    }
    SIFillSlavelessOps(d);
    return finish(o, rc, descriptor);
}

int open_sio(const char* p, slave_io** descriptor) {
    Opened o{};
    if (int rc = open_new(&o); rc != SI_OK) return rc;
    slave_io* d = o.d;
    uint32_t com = 0;
    skip_separators(p);
    int rc = take_com_number(p, &com);
    d->port = com | kSioSlaveId << 8;
    d->mux_mode = 1;
    while (rc == SI_OK && (skip_separators(p), *p != '\0')) {
        if (take(p, "RAM")) d->unit = 1;
        else if (take(p, "PROM")) d->unit = 2;
        else if (take(p, "NONE")) d->unit = 3;
        else if (take(p, "NO_MUX")) d->mux_mode = 0;
        else if (take(p, "MUX")) d->mux_mode = 1;
        else if (int r = take_debug_or_fail(p); r < 0) rc = r;
    }
    if (rc == SI_OK) {
        static constexpr const char* names[] = {"SlaveSioBoot", "SlaveSioWrite", "SlaveSioRead", "SlaveSioIoctl"};
        void* f[4] = {};
        rc = bind(d, SIDriver::BrekD, names, f);
        if (rc == SI_OK) {
            d->boot = as<SlaveBootFn>(f[0]);
            d->write = as<SlaveWriteFn>(f[1]);
            d->read = as<SlaveReadFn>(f[2]);
            d->ioctl = as<SlaveIoctlFn>(f[3]);
        }
    }
    d->type = 'S';
    return finish(o, rc, descriptor);
}

// BREKA and BREKC: an optional unit digit, then addresses (with an optional prefix) and DEBUG=.
int open_board(const char* p, slave_io** descriptor, const char* address_prefix, uint32_t type) {
    Opened o{};
    if (int rc = open_new(&o); rc != SI_OK) return rc;
    slave_io* d = o.d;
    // Only a digit directly after the keyword is the unit: "1 D000" gives unit 1 and port 0xD0000.
    // After a separator the same digit would be read as part of an address.
    if (is_digit(*p)) d->unit = static_cast<uint16_t>(*p++ - '0');
    int rc = SI_OK;
    while (rc == SI_OK && (skip_separators(p), *p != '\0')) {
        // The prefix and DEBUG are tried before a bare address because they start with hex digits
        // themselves: "DEBUG" would otherwise be read as the three-digit address "DEB" and
        // refused.
        if (take(p, address_prefix)) rc = take_board_address(p, d);
        else if (int r = SIParseDebugOption(&p); r != 0) rc = r < 0 ? r : SI_OK;
        else rc = take_board_address(p, d);
    }
    d->boot = type == 'A' ? BrekABoot : BrekCBoot;
    d->ioctl = type == 'A' ? BrekAIoctl : BrekCIoctl;
    d->write = BrekWrite;
    d->read = BrekRead;
    d->type = type;
    // The flash name is shared by the whole library, so it is left alone when the string is bad.
    if (rc == SI_OK) set_flash_name(kCdbNameChars);
    return finish(o, rc, descriptor);
}

int open_breka(const char* p, slave_io** descriptor) { return open_board(p, descriptor, "api=0x", 'A'); }
int open_brekc(const char* p, slave_io** descriptor) { return open_board(p, descriptor, "adr=0x", 'C'); }

int brekd_options(const char*& p, slave_io* d) {
    // FLASHCACHE calls the driver at once, so d->ioctl must be bound before the options are
    // parsed. Options apply from left to right, and a later one overrides an earlier one for the
    // same field.
    while (skip_separators(p), *p != '\0') {
        if (take(p, "RAM")) d->unit = 1;
        else if (take(p, "PROM")) d->unit = 2;
        else if (take(p, "NOPROG")) d->unit = 4;
        else if (take(p, "NOCACHE")) d->flash_cache = 0;
        else if (take(p, "FLASHCACHE")) d->ioctl(0, SI_IOCTL_42);
        else if (int r = take_debug_or_fail(p); r < 0) return r;
    }
    return SI_OK;
}

void hand_print_hooks_to_brekd() {
    // The symbol is optional: a driver that does not export it is used without the hooks.
    if (auto set = reinterpret_cast<SetDovelPrintfFn>(SIDriverSymbol(SIDriver::BrekD, "SetDovelPrintf")))
        set(SIGetDovelPrintf(), SIGetDovelPrompt());
}

// With a descriptor handed in (BrekT, second determination) the BrekD slave is built in a fresh
// one that replaces the handed-in one only when it is complete: a switch that fails leaves the
// network slave whole, with the operations its channel holds.
int open_brekd(const char* p, slave_io** descriptor, bool hand_print_hooks) {
    slave_io* const handed_in = *descriptor;
    Opened o{};
    if (int rc = open_new(&o); rc != SI_OK) return rc;
    slave_io* d = o.d;
    uint32_t com = 0;
    skip_separators(p);
    if (int rc = take_com_number(p, &com); rc != SI_OK) return finish(o, rc, descriptor);
    d->port = com | kBrekDSlaveId << 8;
    static constexpr const char* names[] = {"SlaveDBoot", "SlaveSioWrite", "SlaveSioRead", "SlaveSioIoctl",
                                            "SlaveDReboot"};
    void* f[5] = {};
    if (int rc = bind(d, SIDriver::BrekD, names, f); rc != SI_OK) return finish(o, rc, descriptor);
    d->boot = as<SlaveBootFn>(f[0]);
    d->write = as<SlaveWriteFn>(f[1]);
    d->read = as<SlaveReadFn>(f[2]);
    d->ioctl = as<SlaveIoctlFn>(f[3]);
    d->reboot = as<SlaveRebootFn>(f[4]);
    if (hand_print_hooks) hand_print_hooks_to_brekd();
    d->type = 'D';
    d->flash_cache = 1;
    // A bad option leaves the library loaded.
    int rc = brekd_options(p, d);
    if (rc == SI_OK) {
        copy_host_values(d, g_si_slave_host.brekd_values);
        set_flash_name(kCdbNameChars);
    }
    if (rc != SI_OK || handed_in == nullptr) return finish(o, rc, descriptor);
    DescriptorNote* n = note_of(handed_in);
    if (n == nullptr) return finish(o, SI_ERR_NO_MEMORY, descriptor);
    *handed_in = *d;
    n->driver_ops = true;
    SIFreeSlaveDescriptor(d);
    return SI_OK;
}

// Optional network address "a.b.c.d:port"; its four groups are tested for form only.
int vci_address(const char*& p, uint32_t* port) {
    skip_separators(p);
    if (!is_digit(*p)) return SI_OK;  // no address: the rest is ignored
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (*p != ' ' && *p != '.') return SI_ERR_PARSE;
            skip_separators(p);
        }
        if (!is_digit(*p)) return SI_ERR_PARSE;
        while (is_digit(*p)) ++p;
    }
    if (*p != ':') return SI_ERR_PARSE;
    ++p;
    if (int rc = take_decimal(p, kMaxTcpPort, port); rc != SI_OK) return rc;
    skip_separators(p);
    // Nothing but separators may follow the port.
    return *p == '\0' ? SI_OK : SI_ERR_PARSE;
}

// VCI (optional network address) and Ventrosil/BrekW ("RAM" options; any other text ends
// the parsing): the network driver with the VCI host values.
int open_network(const char* p, slave_io** descriptor, const SINetworkOpener& how) {
    const bool with_address = how.with_address;
    Opened o{};
    if (int rc = open_new(&o); rc != SI_OK) return rc;
    slave_io* d = o.d;
    d->flash_cache = 1;
    d->port = how.port;
    d->unit = how.unit;
    int rc = SI_OK;
    if (with_address) {
        uint32_t port = how.port;
        rc = vci_address(p, &port);
        d->port = port;
    } else {
        while (skip_separators(p), take(p, "RAM")) d->unit = 1;
    }
    if (rc == SI_OK) rc = how.bind(d);
    if (rc == SI_OK) {
        copy_host_values(d, g_si_slave_host.vci_values);
        d->type = how.type;
        set_flash_name(how.flash_chars);
    }
    return finish(o, rc, descriptor);
}

void fill_callbacks(slave_io* d) {
    const SISlaveHost& h = g_si_slave_host;
    // The values are taken as they are now, so a later change of a host callback does not reach a
    // descriptor that is already open. cdb_path is the exception: the descriptor points at the
    // host's own text and sees what SISetCdbNames writes later.
    d->host_flag = g_si_output.host_flag;
    d->cdb_path = h.cdb_path;
    d->read_firmware_table = h.read_firmware_table;
    d->firmware_loaded = h.firmware_loaded;
    d->master_exception = h.master_exception;
    d->host_callback = h.host_callback;
}

int determine_default(slave_io** descriptor) {
    int rc = SIDefaultSlaveFromCdb(descriptor);
    // A result of 1 is not an error but selects the fallback, a slaveless descriptor on COM1.
    // Other results go back to the caller unchanged.
    if (rc == 1) rc = open_com(kDefaultComString, descriptor);
    return rc;
}

// At most max_chars of the text, never reading past its end.
std::string_view cut(const char* text, size_t max_chars) {
    if (text == nullptr) return std::string_view("");
    size_t n = 0;
    while (n < max_chars && text[n] != '\0') ++n;
    return std::string_view(text, n);
}

}  // namespace

void SISetCdbNames(const char* cdb) {
    SISlaveHost& h = g_si_slave_host;
    const std::string_view path = cut(cdb, kCdbNameChars);
    std::snprintf(h.cdb_path, sizeof h.cdb_path, "%.*s", static_cast<int>(path.size()), path.data());
    // File name and extension: after the last drive or folder separator of the whole argument.
    const char* name = cdb != nullptr ? cdb : "";
    // Each separator moves the start of the name, so the last one wins: "C:\data\x.cdb" leaves
    // "x.cdb". A path that ends in a separator leaves an empty name.
    for (const char* q = name; *q != '\0'; ++q)
        if (*q == '\\' || *q == '/' || *q == ':') name = q + 1;
    const std::string_view file = cut(name, kCdbNameChars);
    std::snprintf(h.cdb_file_name, sizeof h.cdb_file_name, "%.*s", static_cast<int>(file.size()), file.data());
    // The flash name starts as the full file name again; a network opener may set it to a shorter
    // cut afterwards.
    set_flash_name(kCdbNameChars);
}

// Openers rely on the zeroed memory for the fields they do not set, such as unit 0 or a null
// reboot. The memory comes from calloc, so it must be released through SIFreeSlaveDescriptor and
// not with delete.
slave_io* SINewSlaveDescriptor() { return static_cast<slave_io*>(std::calloc(1, sizeof(slave_io))); }

void SIFreeSlaveDescriptor(slave_io* d) {
    if (d == nullptr) return;
    if (g_notes != nullptr) std::erase_if(*g_notes, [d](const DescriptorNote& n) { return n.d == d; });
    std::free(d);
}

bool SIMadeByBrekT(const slave_io* d) {
    const DescriptorNote* n = find_note(d);
    return n != nullptr && n->brekt;
}

int SINoteDriverOps(const slave_io* d) {
    DescriptorNote* n = note_of(d);
    if (n == nullptr) return SI_ERR_NO_MEMORY;
    n->driver_ops = true;
    return SI_OK;
}

bool SIHoldsDriverOps(const slave_io* d) {
    const DescriptorNote* n = find_note(d);
    return n != nullptr && n->driver_ops;
}

bool SISameBrekTSlave(const slave_io* stored, const slave_io* fresh) {
    const DescriptorNote* a = find_note(stored);
    const DescriptorNote* b = find_note(fresh);
    return a != nullptr && b != nullptr && a->brekt && b->brekt && a->com == b->com &&
           a->first_mux_mode == b->first_mux_mode && a->first_port == b->first_port && a->first_unit == b->first_unit;
}

void SIFillSlavelessOps(slave_io* d) {
    d->boot = com_boot;
    d->write = com_write;
    d->read = SIPlaceholderRead;
    d->ioctl = com_ioctl;
    d->reboot = nullptr;
}

// Recognised by its boot function, because open_com leaves the type at zero.
bool SIIsSlaveless(const slave_io* d) { return d != nullptr && d->boot == com_boot; }

int SIPlaceholderRead(int, uint8_t*, int) { return 0; }

int SIParseDebugOption(const char** text) {
    // Works on a copy of the position, so *text moves only when the whole option was valid.
    // Results are 0 for other text, 1 for a level taken and negative for a malformed one.
    const char* p = *text;
    if (!take(p, "DEBUG")) return 0;
    if (*p++ != '=') return SI_ERR_PARSE;
    uint32_t level = 0;
    if (take(p, "0x")) {
        size_t n = 0;
        for (; is_hex(*p); ++p, ++n) level = level << 4 | static_cast<uint32_t>(hex_value(*p));
        if (n > 8) return SI_ERR_PARSE;  // does not fit the level
    } else if (take_decimal(p, INT32_MAX, &level) != SI_OK) {
        return SI_ERR_PARSE;
    }
    // The level holds for the whole library and takes effect at once; it stays even if a later
    // option makes the string fail.
    g_si_output.debug_level = static_cast<int>(level);
    *text = p;
    return 1;
}

int DetermineSlaveSystem(const char* slave_string, slave_io** descriptor) {
    if (descriptor == nullptr) return SI_ERR_PARSE;
    const char* p = slave_string != nullptr ? slave_string : "";
    const SISlaveKeyword* match = nullptr;
    // The first keyword that matches wins, so in this table too a longer keyword must stand before
    // one that it begins with. take leaves p just behind the keyword, and the opener receives the
    // rest.
    for (const SISlaveKeyword* k = SISlaveKeywords(); k->keyword != nullptr; ++k)
        if (*p != '\0' && take(p, k->keyword)) {
            match = k;
            break;
        }
    // Only a BrekT slave can be switched over after a boot result of 99.
    if (*descriptor != nullptr &&
        (match == nullptr || match->opener != SISwitchOpener() || !SIMadeByBrekT(*descriptor)))
        return SI_ERR_PARSE;
    // An empty string asks for the CDB's default slave, while text that starts with no known
    // keyword is an error.
    if (match == nullptr && *p != '\0') return SI_ERR_PARSE;
    // The CDB's default slave needs the host's callbacks as much as a named one (its boot
    // reads its code through them).
    int rc = match == nullptr ? determine_default(descriptor) : match->opener(p, descriptor);
    if (rc != SI_OK) return rc;
    // This has to follow the opener, because open_brekd wipes a descriptor that is handed in.
    fill_callbacks(*descriptor);
    return SI_OK;
}

int SISlaveDescriptionOf(int slave_index, const char** text) {
    // One buffer serves all calls, so the returned text is valid only until the next call and has
    // to be copied to be kept.
    static char buf[64];
    const slave_io* d = SISlaveAt(slave_index);
    if (d == nullptr || text == nullptr) return SI_ERR_NOT_READY;
    const unsigned long com = d->port & 0xFF;
    // A descriptor that none of the cases below recognises gives an empty text instead of the
    // previous call's.
    buf[0] = '\0';
    if (d->boot == SIPalvoBoot())
        std::snprintf(buf, sizeof buf, "Palvo at 0x%lx%s", static_cast<unsigned long>(d->port),
                      d->mux_mode == 1 ? ", TUQ-Mux" : "");
    else if (SIIsSlaveless(d)) std::snprintf(buf, sizeof buf, "Slaveless on COM%lu", com);
    else if (d->type == 'C') std::snprintf(buf, sizeof buf, "BrekC-OSTREL");
    else if (d->type == 'A') std::snprintf(buf, sizeof buf, "BrekA-OSTREL");
    else if (d->type == 'S' && ((d->port >> 8) & 0xFF) == kSioSlaveId) std::snprintf(buf, sizeof buf, "SIO on COM%lu", com);
    else if (d->type == 'S' || d->type == 'D') std::snprintf(buf, sizeof buf, "BrekD-OSTREL on COM%lu", com);
    else if (const char* network = SINetworkSlaveText(d->type)) std::snprintf(buf, sizeof buf, "%s", network);
    *text = buf;
    return SI_OK;
}

const char* SISlaveDescription(int slave_index) {
    // Stays in place when the index has no slave, so callers get an empty text and not a null
    // pointer.
    const char* text = "";
    SISlaveDescriptionOf(slave_index, &text);
    return text;
}

namespace {

// Registers a descriptor of the BrekT opener (only those may be switched after a 99) with its
// COM number and same-slave fields: 0, or -75 with the descriptor freed and cleared.
int remember_brekt(slave_io** descriptor, uint32_t com) {
    const slave_io* d = *descriptor;
    DescriptorNote* n = note_of(d);
    if (n == nullptr) {
        SIFreeSlaveDescriptor(*descriptor);
        *descriptor = nullptr;
        return SI_ERR_NO_MEMORY;
    }
    n->brekt = true;
    n->first_mux_mode = d->mux_mode;
    n->first_port = d->port;
    n->first_unit = d->unit;
    n->com = com;
    return SI_OK;
}

}  // namespace

int SIOpenBrekTNetwork(const char* p, slave_io** descriptor, int (*open_ventrosil)(const char*, slave_io**)) {
    skip_separators(p);
    // The COM number is the BrekD's, used only after a switch (a number beyond the COM byte is
    // kept as one above it: the BrekD opener refuses it then).
    uint32_t com = 0;
    for (; is_digit(*p); ++p) com = std::min<uint32_t>(com * 10 + static_cast<uint32_t>(*p - '0'), kMaxComNumber + 1);
    int rc = open_ventrosil(p, descriptor);
    if (rc != SI_OK) return rc;
    (*descriptor)->mux_mode = 1;
    return remember_brekt(descriptor, com);
}

void SISetFlashName(size_t max_chars) { set_flash_name(max_chars); }
void SICopyHostValues(slave_io* d, const intptr_t (&values)[kHostValues]) { copy_host_values(d, values); }

int SIOpenCom(const char* p, slave_io** descriptor) { return open_com(p, descriptor); }
int SIOpenSio(const char* p, slave_io** descriptor) { return open_sio(p, descriptor); }
int SIOpenBrekA(const char* p, slave_io** descriptor) { return open_breka(p, descriptor); }
int SIOpenBrekC(const char* p, slave_io** descriptor) { return open_brekc(p, descriptor); }
int SIOpenBrekD(const char* p, slave_io** descriptor, bool hand_print_hooks) {
    return open_brekd(p, descriptor, hand_print_hooks);
}
int SIOpenNetwork(const char* p, slave_io** descriptor, const SINetworkOpener& how) {
    return open_network(p, descriptor, how);
}

void SIApplyPalvoOps(slave_io* d, const SIPalvoOps& ops) {
    d->boot = ops.boot;
    d->write = ops.write;
    d->read = ops.read;
    d->ioctl = ops.ioctl;
    // Palvo slaves have no reboot operation, so SIRebootSlave reports 0 for them.
    d->reboot = nullptr;
}

int SIOpenPalvo(const char* p, slave_io** descriptor, const SIPalvoOps& ops) {
    Opened o{};
    if (int rc = open_new(&o); rc != SI_OK) return rc;
    slave_io* d = o.d;
    int rc = SI_OK;
    while (rc == SI_OK && (skip_separators(p), *p != '\0')) {
        if (take(p, "adr=0x")) rc = take_board_address(p, d);
        else if (take(p, "mux=")) continue;
        else if (take(p, "mux")) {
            // "mux" also selects unit 2, the same value as "kl15+"; a kl15 option later in the
            // string replaces it.
            d->mux_mode = 1;
            d->unit = 2;
        }
        else if (take(p, "kl15_on")) d->unit = 0;
        else if (take(p, "kl15+")) d->unit = 2;
        else if (take(p, "kl15-")) d->unit = 1;
        else if (int r = SIParseDebugOption(&p); r != 0) rc = r < 0 ? r : SI_OK;
        else rc = take_board_address(p, d);
    }
    SIApplyPalvoOps(d, ops);
    return finish(o, rc, descriptor);
}

void SIReleaseSlaveStrings() {
    delete g_notes;
    g_notes = nullptr;
}
