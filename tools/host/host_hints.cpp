#include "tools/host/host_hints.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/serial.h"
#include "shared/cdb_flash_list.h"
#include "shared/firmware_container.h"
#include "shared/firmware_names.h"

namespace {

struct Keyword {
    const char* text;
    HostSlaveKind kind;
    bool com;  // a COM number follows
};

// The library's keyword table, in its order: the first that is a prefix wins (a test holds the
// two alike).
constexpr Keyword kKeywords[] = {
    {"COM", HostSlaveKind::Slaveless, false},  {"SIO", HostSlaveKind::Serial, true},
    {"BREKA", HostSlaveKind::Board, false},    {"BREKC", HostSlaveKind::Board, false},
    {"BREKD", HostSlaveKind::Serial, true},    {"Palvo", HostSlaveKind::Slaveless, false},
    {"PV", HostSlaveKind::Slaveless, false},   {"Corvex", HostSlaveKind::Corvex, false},
    {"VCI", HostSlaveKind::Network, false},    {"Ventrosil", HostSlaveKind::Network, false},
    {"BrekW", HostSlaveKind::Network, false},  {"BrekV", HostSlaveKind::Corvex, false},
    {"BrekT", HostSlaveKind::Network, true},
};

bool prefix_nocase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix)
        if (std::tolower(static_cast<unsigned char>(*text)) != std::tolower(static_cast<unsigned char>(*prefix)))
            return false;
    return true;
}

bool separator(char c) { return c == ' ' || c == '.' || c == '\t'; }

const char* env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

bool has_image(const char* cdb, const char* name) {
    std::FILE* f = nullptr;
    if (FindGpdEntry(cdb, name, &f) != 0) return false;
    std::fclose(f);
    return true;
}

void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(const char* format, ...) {
    std::fputs("qorn_host: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

void explain_cdb(const HostInitFailure& f, const HostSlave& s) {
    if (!f.cdb_loaded) {
        std::ifstream in(f.cdb, std::ios::binary);
        if (!in)
            line("cannot read the CDB file %s", f.cdb);
        else
            line("the CDB file %s is not a CDB this library takes", f.cdb);
        return;
    }
    // The CDB loaded: the boot wanted what the flash cache reads. Read as the driver reads it,
    // the list gives the cause the driver's trace names (a BrekD refuses an entry outside the
    // file, a network multiplexer leaves it empty).
    const bool brekd = s.keyword == "BREKD";
    if (!brekd && s.kind != HostSlaveKind::Network) return;
    std::FILE* file = std::fopen(f.cdb, "rb");
    CdbFlashList list;
    const CdbFlashFault fault = CdbFlashListRead(file, brekd, &list);
    if (file != nullptr) std::fclose(file);
    delete[] list.entries;
    if (fault == CdbFlashFault::None) return;
    char why[128];
    CdbFlashFaultText(fault, list, why, sizeof why);
    line("the CDB file %s %s, and the flash cache of \"%s\" reads its flash list at the boot (the guide's \"What "
         "a CDB needs\")%s",
         f.cdb, why, f.slave_string, brekd ? "; NOCACHE boots without the flash cache" : "");
}

void explain_boot(const HostInitFailure& f, const HostSlave& s) {
    const char* slave = f.slave_string;
    bool missing = false;
    for (const char* image : host_boot_images(s)) {
        if (has_image(f.cdb, image)) continue;
        line("the CDB file %s holds no firmware image \"%s\", which the boot of \"%s\" reads", f.cdb, image, slave);
        missing = true;
    }
    switch (s.kind) {
        case HostSlaveKind::Serial: {
            char device[4096];
            serial_device_name(s.com, device, sizeof device);
            if (f.code == -10200) {
                // The library's port layer met the same: open it once more to learn why.
                SerialPort p = serial_open(s.com);
                if (p != 0) serial_close(p);
                const char* why = serial_open_error();
                line("COM%d cannot be opened: %s (QORN_COM%d names its device)", s.com, *why != '\0' ? why : device,
                     s.com);
            } else if (!missing) {
                line("no slave answered as \"%s\" on COM%d, the device %s (QORN_COM%d names it; brekd_sim plays "
                     "a BrekD multiplexer and prints the setting)",
                     slave, s.com, device, s.com);
            }
            break;
        }
        case HostSlaveKind::Board:
            if (f.code == -10020)
                line("no board driver: the kernel-driver stand-in finds no board device in QORN_DEVICE_DIR (%s), "
                     "where qorn_boardsim serves simulated boards",
                     env_or("QORN_DEVICE_DIR", "not set"));
            else if (!missing)
                line("the board slave \"%s\" did not boot (board devices in QORN_DEVICE_DIR: %s)", slave,
                     env_or("QORN_DEVICE_DIR", "not set"));
            break;
        case HostSlaveKind::Network:
            if (f.code == -10752 || f.code == -10753)
                line("the toolkit library ToolkitAPIDll.so is %s: the driver looks in the ToolkitApiDllDir of "
                     "qornvci.ini, then beside QornVCI.so in %s (the simulators component installs a stand-in there)",
                     f.code == -10752 ? "missing" : "not a toolkit library (a function is missing)",
                     f.qorn_dir.empty() ? "its folder" : f.qorn_dir.c_str());
            else if (!missing)
                line("the network multiplexer did not boot: the toolkit library names its address (the stand-in "
                     "takes it from QORN_TOOLKIT, now %s; qorn_vcisim plays the multiplexer); the address of a "
                     "\"VCI a.b.c.d:port\" string is checked for its form only",
                     env_or("QORN_TOOLKIT", "not set"));
            break;
        case HostSlaveKind::Corvex:
            line("no Corvex card, and the network fall-back reached no multiplexer at QORN_CORVEX_ADDRESS (%s)",
                 env_or("QORN_CORVEX_ADDRESS", "not set: 127.0.0.1"));
            break;
        case HostSlaveKind::Slaveless: break;
    }
}

}  // namespace

HostSlave host_slave_of(const char* slave_string) {
    HostSlave s;
    if (slave_string == nullptr || *slave_string == '\0') return s;
    const Keyword* k = nullptr;
    for (const Keyword& w : kKeywords)
        if (prefix_nocase(slave_string, w.text)) {
            k = &w;
            break;
        }
    if (k == nullptr) return s;
    s.kind = k->kind;
    s.keyword = k->text;
    const char* p = slave_string + std::strlen(k->text);
    if (k->com) {
        while (separator(*p)) ++p;
        while (std::isdigit(static_cast<unsigned char>(*p)) && s.com < 1000) s.com = s.com * 10 + (*p++ - '0');
    }
    while (*p != '\0') {
        while (separator(*p)) ++p;
        const char* start = p;
        while (*p != '\0' && !separator(*p)) ++p;
        const std::string option(start, p);
        if (option.size() == 3 && prefix_nocase(option.c_str(), "RAM")) s.ram = true;
        if (option.size() == 7 && prefix_nocase(option.c_str(), "NOCACHE")) s.nocache = true;
    }
    return s;
}

std::vector<const char*> host_boot_images(const HostSlave& s) {
    if (s.keyword == "BREKD")
        return s.ram ? std::vector<const char*>{kFwBrekdRamCode, kFwBrekdOperating}
                     : std::vector<const char*>{kFwBrekdRamCode, kFwBrekdMonitor, kFwBrekdMonitorBoot, kFwBrekdOperating};
    if (s.keyword == "BREKA") return {kFwBoardBoot, kFwBrekaOperating};
    if (s.keyword == "BREKC") return {kFwBoardBoot, kFwBrekcOperating};
    if (s.kind == HostSlaveKind::Network) return {kFwVciBoot, kFwVciDiagServer, kFwVciMonitor, kFwVciOperating};
    return {};
}

std::vector<std::string> host_slave_keywords() {
    std::vector<std::string> out;
    for (const Keyword& k : kKeywords) out.push_back(k.text);
    return out;
}

void host_explain_init_failure(const HostInitFailure& f) {
    const HostSlave s = host_slave_of(f.slave_string);
    switch (f.code) {
        case -73:
        case -74: explain_cdb(f, s); break;
        case -68:
            line("the slave string \"%s\" is not understood (keyword, COM number, options)", f.slave_string);
            break;
        case -192:
            line("a library beside QORN.so%s%s is missing or of another version (the trace, --trace, names the file)",
                 f.qorn_dir.empty() ? "" : " in ", f.qorn_dir.c_str());
            break;
        default:
            if (f.code <= -10000 || f.code == -72 || f.code == -70) explain_boot(f, s);
            break;
    }
}
