#include "drivers/ventrosil/vci_firmware.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>

#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_device.h"
#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_threads.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/socket.h"
#include "shared/firmware_container.h"

const char* const kVciNameTable[kVciNameTableSize] = {kFwVciDiagServer, kFwVciMonitor, kFwVciOperating, kFwVciTransport};

namespace {

constexpr uint32_t kLogonReceiveTimeout = 2000;
constexpr int kRamTries = 3;
constexpr int kSuffixNameMax = 100;
constexpr size_t kFlyerTextMax = 400;
constexpr char kFlyerTitle[] = "VCI Firmware Update";

// ---- container reader ----

bool read_u32(FILE* f, uint32_t* out) {
    uint8_t b[4];
    if (std::fread(b, 1, 4, f) != 4) return false;
    *out = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
    return true;
}

bool skip_name(FILE* f) {
    for (;;) {
        int c = std::fgetc(f);
        if (c == EOF) return false;
        if (c == 0) return true;
    }
}

// An empty tail fits any text and a tail longer than the text fits none. The cast to unsigned char
// is needed because tolower is undefined for negative values other than EOF.
bool ends_with_nocase(const char* text, size_t n, const char* tail) {
    size_t t = std::strlen(tail);
    if (t > n) return false;
    for (size_t i = 0; i < t; ++i)
        if (std::tolower(static_cast<unsigned char>(text[n - t + i])) != std::tolower(static_cast<unsigned char>(tail[i])))
            return false;
    return true;
}

// Remembers who owns the file: fail() closes it only if it was opened here, while a file passed in
// by the caller stays open.
struct Opened {
    FILE* f;
    bool mine;
    void fail() {
        if (mine && f != nullptr) std::fclose(f);
        f = nullptr;
    }
};

}  // namespace

// 1 match, 0 none, -1 read error; the file is left behind the entry name's zero.
int GpdMatchName(FILE* f, const char* wanted) {
    // "*_code" fits VCI_CE_MONITOR_CODE, and a star alone fits every name. GpdOpenEntry reads the
    // entry's offset right after this call, so each return of 0 or 1 has to leave the name's zero
    // consumed.
    if (wanted[0] == '*') {
        char name[kSuffixNameMax + 1];
        size_t n = 0;
        for (;;) {
            int c = std::fgetc(f);
            if (c == EOF) return -1;
            if (c == 0) break;
            if (n < kSuffixNameMax) {
                name[n++] = static_cast<char>(c);
            } else {
                // The first 100 characters are kept; the rest is read past to reach the position
                // behind the zero.
                if (!skip_name(f)) return -1;
                break;
            }
        }
        return ends_with_nocase(name, n, wanted + 1) ? 1 : 0;
    }
    for (size_t i = 0;; ++i) {
        int c = std::fgetc(f);
        if (c == EOF) return -1;
        if (c != static_cast<unsigned char>(wanted[i])) {
            // Here the entry name has ended before the wanted one, and its zero is already
            // consumed. Skipping would run through the offset and into the next entry. With "AB"
            // wanted and "A" stored, the second byte read is that zero.
            if (c == 0) return 0;
            return skip_name(f) ? 0 : -1;
        }
        if (c == 0) return 1;
    }
}

int GpdOpenEntry(const char* file, const char* entry, FILE** io) {
    const char* name = file != nullptr && file[0] != '\0' ? file : kDefaultFirmwareFile;
    Opened o{nullptr, true};
    // A file already open in *io is used again from its start, and the name is then ignored.
    // Otherwise the name is opened, and closed at once when io is null.
    if (io != nullptr && *io != nullptr) {
        o = {*io, false};
        std::rewind(o.f);
    } else {
        o.f = std::fopen(name, "rb");
        if (o.f == nullptr) return kVciErrContainer;
        if (io == nullptr) {
            std::fclose(o.f);
            return 0;
        }
    }
    char magic[3] = {};
    // Two layouts are read. A file starting with GPD has its table offset in a header at kGpdBase,
    // counted from that base; any other file is taken to hold it in its last four bytes, counted
    // from the start of the file.
    bool gpd = std::fread(magic, 1, 3, o.f) == 3 && std::memcmp(magic, "GPD", 3) == 0;
    if (std::fseek(o.f, 0, SEEK_END) != 0) return o.fail(), kVciErrContainer;
    long size = std::ftell(o.f);
    uint32_t table = 0;
    if (gpd) {
        uint8_t head[30];
        if (std::fseek(o.f, kGpdBase, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, o.f) != sizeof head)
            return o.fail(), kVciErrContainer;
        std::memcpy(&table, head + kGpdTableOffsetField, 4);
        // Adding the base must not wrap around 32 bits: a wrapped offset could land inside the
        // file and pass the range check below.
        if (table > 0xFFFFFFFFu - kGpdBase) return o.fail(), kVciErrContainer;
        table += kGpdBase;
    } else {
        if (size < 4 || std::fseek(o.f, size - 4, SEEK_SET) != 0 || !read_u32(o.f, &table))
            return o.fail(), kVciErrContainer;
    }
    // A negative size is tested first, since as an unsigned number it would be huge and let every
    // offset through.
    if (size < 0 || table >= static_cast<uint64_t>(size) || std::fseek(o.f, static_cast<long>(table), SEEK_SET) != 0)
        return o.fail(), kVciErrContainer;
    char sig[kFirmwareSignatureSize];
    uint8_t cnt[2];
    if (std::fread(sig, 1, sizeof sig, o.f) != sizeof sig || std::memcmp(sig, kFirmwareTableSignature, sizeof sig) != 0 ||
        std::fread(cnt, 1, 2, o.f) != 2)
        return o.fail(), kVciErrContainer;
    int count = cnt[0] | (cnt[1] << 8);
    // Without an entry name the caller gets the file standing at the first table entry, just
    // behind the count.
    if (entry == nullptr) {
        *io = o.f;
        return 0;
    }
    // Each table entry is a name with its zero and a four-byte offset. The offset is read even
    // when the name does not fit, because that moves the file to the next entry. The first fitting
    // entry wins.
    for (int i = 0; i < count; ++i) {
        int m = GpdMatchName(o.f, entry);
        uint32_t offset = 0;
        if (m < 0 || !read_u32(o.f, &offset)) return o.fail(), kVciErrContainer;
        if (m == 0) continue;
        uint64_t at = static_cast<uint64_t>(offset) + (gpd ? kGpdBase : 0);
        if (at >= static_cast<uint64_t>(size) || std::fseek(o.f, static_cast<long>(at), SEEK_SET) != 0)
            return o.fail(), kVciErrContainer;
        *io = o.f;
        return 0;
    }
    o.fail();
    return kVciErrFirmwareEntry;
}

namespace {

int open_stream(const char* file, const char* entry, bool with_headers, FILE** io, uint32_t* length,
                uint32_t* version) {
    FILE* f = nullptr;
    if (int rc = GpdOpenEntry(file, entry, &f)) return rc;
    long start = std::ftell(f);
    uint8_t head[kImageFullHeaderSize];
    if (start < 0 || std::fread(head, 1, sizeof head, f) != sizeof head) {
        std::fclose(f);
        return kVciErrContainer;
    }
    const uint8_t* ext = head + kImageHeaderSize;
    uint32_t n;
    std::memcpy(&n, ext + kExtLength, 4);
    // An image that claims more bytes than the file holds would stop a transfer half-way,
    // with the multiplexer still waiting for the rest: refused before anything is sent.
    long here = std::ftell(f);
    long end = (here >= 0 && std::fseek(f, 0, SEEK_END) == 0) ? std::ftell(f) : -1;
    if (end < 0 || static_cast<uint64_t>(n) > static_cast<uint64_t>(end - here) || std::fseek(f, here, SEEK_SET) != 0) {
        std::fclose(f);
        return kVciErrContainer;
    }
    uint16_t v;
    std::memcpy(&v, ext + kExtVersion, 2);
    if (version != nullptr) *version = static_cast<uint32_t>(v) * 100u + ext[kExtSubVersion];
    if (with_headers) {
        if (std::fseek(f, start, SEEK_SET) != 0 || n > 0xFFFFFFFFu - kImageFullHeaderSize) {
            std::fclose(f);
            return kVciErrContainer;
        }
        n += kImageFullHeaderSize;
    }
    *length = n;
    *io = f;
    return 0;
}

}  // namespace

int GpdOpenStream(const char* file, const char* entry, bool with_headers, FILE** io, uint32_t* length,
                  uint32_t* version) {
    int rc = open_stream(file, entry, with_headers, io, length, version);
    // The image a step needs and where it was looked for (the code alone names neither).
    if (rc != 0)
        VciTrace("Firmware %s not in %s\n", entry, file != nullptr && file[0] != '\0' ? file : kDefaultFirmwareFile);
    return rc;
}

int GpdVersions(const char* file, const char* const* names, int count, uint32_t* out) {
    for (int i = 0; i < count; ++i) out[i] = 0;
    for (int i = 0; i < count; ++i) {
        FILE* f = nullptr;
        uint32_t length = 0;
        int rc = open_stream(file, names[i], false, &f, &length, &out[i]);  // a missing entry is version 0
        if (rc == kVciErrFirmwareEntry) continue;
        if (rc != 0) return rc;
        std::fclose(f);
    }
    return 0;
}

int GpdExtract(const char* file, const char* entry, const char* target) {
    FILE* f = nullptr;
    uint32_t length = 0;
    if (int rc = GpdOpenStream(file, entry, false, &f, &length, nullptr)) return rc;
    FILE* out = target != nullptr ? std::fopen(target, "wb") : nullptr;
    int rc = out != nullptr ? 0 : kVciErrTempFile;
    uint8_t buf[1000];
    while (rc == 0 && length > 0) {
        size_t k = std::min<uint32_t>(length, sizeof buf);
        if (std::fread(buf, 1, k, f) != k)
            rc = kVciErrContainer;
        else if (std::fwrite(buf, 1, k, out) != k)
            rc = kVciErrTempFile;
        length -= static_cast<uint32_t>(k);
    }
    if (out != nullptr && std::fclose(out) != 0 && rc == 0) rc = kVciErrTempFile;
    std::fclose(f);
    // What was written of it is no copy of the entry.
    if (rc != 0 && out != nullptr) std::remove(target);
    return rc;
}

// ---- progress window ----

namespace {

using FlyerOpenFn = int (*)(const char* title, const char* text);
using FlyerResetFn = void (*)(int window, const char* title, const char* text);
using FlyerProgressFn = void (*)(int window, uint16_t percent);
using FlyerCloseFn = void (*)(int window);

// Shown from the host thread; the progress of a stream may come from the transfer thread.
struct Flyer {
    std::atomic<DynLib> lib;
    FlyerOpenFn open;
    FlyerResetFn reset;
    FlyerProgressFn progress;
    FlyerCloseFn close;
    std::atomic<bool> window_open;
    std::atomic<int> window;
    char title[kFlyerTextMax + 1];
    char text[kFlyerTextMax + 1];
};
Flyer g_flyer;

void flyer_forget() {
    g_flyer.lib.store(nullptr);
    g_flyer.open = nullptr;
    g_flyer.reset = nullptr;
    g_flyer.progress = nullptr;
    g_flyer.close = nullptr;
    g_flyer.window_open.store(false);
    g_flyer.window.store(0);
}

bool flyer_load() {
    if (g_flyer.lib.load() != nullptr) return true;
    VciTrace("Flyer open\n");
    // Only from beside this library: never the current folder or the search path.
    DynLib lib = dynlib_load_beside("Flyer.DLL", reinterpret_cast<const void*>(&FlyerShow));
    if (lib == nullptr) return false;
    g_flyer.open = reinterpret_cast<FlyerOpenFn>(dynlib_symbol(lib, "FlyerOpen"));
    g_flyer.reset = reinterpret_cast<FlyerResetFn>(dynlib_symbol(lib, "FlyerReset"));
    g_flyer.progress = reinterpret_cast<FlyerProgressFn>(dynlib_symbol(lib, "FlyerProgress"));
    g_flyer.close = reinterpret_cast<FlyerCloseFn>(dynlib_symbol(lib, "FlyerClose"));
    if (g_flyer.open == nullptr || g_flyer.reset == nullptr || g_flyer.progress == nullptr || g_flyer.close == nullptr) {
        dynlib_release(lib);
        flyer_forget();
        return false;
    }
    // Stored last: the transfer thread may test lib at any moment and must find the progress
    // pointer set once lib is non-null.
    g_flyer.lib.store(lib);
    return true;
}

}  // namespace

void FlyerShow(const char* title, const char* text) {
    if (!flyer_load()) return;
    std::snprintf(g_flyer.title, sizeof g_flyer.title, "%s", title != nullptr ? title : "");
    std::snprintf(g_flyer.text, sizeof g_flyer.text, "%s", text != nullptr ? text : "");
    if (g_flyer.window_open.load()) {
        g_flyer.reset(g_flyer.window.load(), g_flyer.title, g_flyer.text);
    } else {
        // The handle is stored before window_open is set, since FlyerSetProgress on another thread
        // takes the flag as proof that the handle can be used.
        g_flyer.window.store(g_flyer.open(g_flyer.title, g_flyer.text));
        g_flyer.window_open.store(true);
    }
}

void FlyerSetProgress(int percent) {
    if (g_flyer.lib.load() != nullptr && g_flyer.window_open.load())
        g_flyer.progress(g_flyer.window.load(), static_cast<uint16_t>(percent));
}

void FlyerHide() {
    if (g_flyer.lib.load() == nullptr || !g_flyer.window_open.load()) return;
    VciTrace("Flyer close\n");
    g_flyer.close(g_flyer.window.load());
    g_flyer.window_open.store(false);
}

bool FlyerLoaded() { return g_flyer.lib.load() != nullptr; }

void FlyerUnload() {
    if (g_flyer.lib.load() == nullptr) return;
    VciTrace("Flyer terminate\n");
    if (g_flyer.window_open.load()) {
        g_flyer.close(g_flyer.window.load());
        g_flyer.window_open.store(false);
        // A window that was just closed gets half a second before the library's code is released;
        // without an open window there is no wait.
        clock_sleep_ms(500);
    }
    VciTrace("Free Flyer lib\n");
    DynLib lib = g_flyer.lib.load();
    // The pointers are cleared before the release, so that lib reads null by the time the code
    // behind them goes away.
    flyer_forget();
    dynlib_release(lib);
    VciTrace(".. OK\n");
}

// ---- logon and firmware ----

namespace {

int file_stream_read(void* ctx, uint8_t* out, uint32_t n) {
    return std::fread(out, 1, n, static_cast<FILE*>(ctx)) == n ? 0 : kVciErrContainer;
}
void file_stream_close(void* ctx) { std::fclose(static_cast<FILE*>(ctx)); }

int open_entry_hook(const char* container, const char* entry, VciStreamSource* out) {
    FILE* f = nullptr;
    uint32_t length = 0;
    if (int rc = GpdOpenStream(container, entry, false, &f, &length, nullptr)) return rc;
    *out = VciStreamSource{f, length, file_stream_read, file_stream_close};
    return 0;
}

void fetch_hook(VciSlaveRecord* slave) { FetchDebugData(slave); }

int command_reply(VciSlaveRecord* s, uint8_t code, const uint8_t* tx, int n, const char* hint, uint8_t* reply,
                  int* length) {
    *length = kVciShortReply;
    return SIVCICommand(s, code, tx, n, reply, length, false, hint);
}

int flash_and_monitor_check(VciSlaveRecord* s, const char* container, const VciLocateSettings* settings) {
    SIVCISyncTransferThread(s);
    VciTrace("Load slave monitor to RAM\n");
    if (int rc = SIVCITransferStream(container, kVciNameTable[1], s, nullptr, VCISVRCMD_LOAD_RAM)) return rc;
    VciActivateTransfer(s);
    VciTrace("OstrelEngine flashdisk directory before integrity check:\n");
    if (int rc = VciPrintDirectory(s)) return rc;
    VciTrace("Check flash integrity\n");
    int r = VciFlashIntegrity(s);
    if (r != 0) {
        VciTrace("Warning: flash integrity test %s\n", vci::SlaveErrorText(r));
        // A corrupt flash is let through as 0 unless the settings ask for a report; missing
        // settings count as not asking. Any other integrity error stays in r and is returned after
        // the second directory listing.
        if (r == kVciErrFlashCorrupt && (settings == nullptr || settings->report_flash_integrity_failure == 0)) r = 0;
    }
    VciTrace(".. OK\n");
    VciTrace("OstrelEngine flashdisk directory after integrity check:\n");
    if (int rc = VciPrintDirectory(s)) return rc;
    return r;
}

}  // namespace

void VciInstallHooks() {
    g_vci_hooks.sync_transfer_thread = SIVCISyncTransferThread;
    g_vci_hooks.fetch_debug_data = fetch_hook;
    g_vci_hooks.open_entry = open_entry_hook;
    g_vci_hooks.progress = FlyerSetProgress;
}

// Connects and then sends three commands in turn: version, logon parameters and device service 3.
// The result is 1 when the slave's last reply asks for the monitor, 0 when it does not, and an
// error code if a step fails.
int SIVCIIPLogon(const VciLocateSettings* settings, VciSlaveRecord* s) {
    uint32_t rx_timeout = settings->receive_timeout_ms != 0 ? settings->receive_timeout_ms : kLogonReceiveTimeout;
    // The connection of an earlier logon is closed before its record is zeroed: else it stays
    // open, unreachable, and the multiplexer keeps serving it.
    SIVCICloseControlPort(s, false);
    VciSocketLogonReset(rx_timeout);
    s->connection->socket = VciSocket();
    s->connection->control_port = settings->control_port != 0 ? settings->control_port : kVciDefaultControlPort;
    VciTrace("Using TCP/IP on port %d\n", s->connection->control_port);
    VciTrace("Timing parameters: rx-timeout=%d\n", static_cast<int>(rx_timeout));
    VciSetControlReplyTimeout(kVciControlReplyTimeout);
    if (int rc = IPConnect(s, true)) return rc;
    uint8_t reply[kVciShortReply];
    int length = 0;
    if (int rc = command_reply(s, VCISVRCMD_VERSION, nullptr, 0, nullptr, reply, &length)) return rc;
    VciTrace("Report low VBatt=%d\n", settings->report_error_on_low_vbatt);
    VciLogonParams params{0, rx_timeout, static_cast<uint8_t>(settings->report_error_on_low_vbatt)};
    if (int rc = command_reply(s, VCISVRCMD_LOGON_PARAMS, reinterpret_cast<const uint8_t*>(&params), sizeof params,
                               "IP_LOGON_HINT", reply, &length))
        return rc;
    uint8_t service = 3;
    if (int rc = command_reply(s, VCISVRCMD_DEVICE_SERVICE, &service, 1, "IP_LOGON_HINT", reply, &length)) return rc;
    // A reply without its result word does not ask for the monitor.
    if (length < 2) return 0;
    return (reply[0] | (reply[1] << 8)) == 0 ? 1 : 0;
}

int SIVCILogon(const VciLocateSettings* settings, VciSlaveRecord* s) {
    if (settings == nullptr || s == nullptr || s->connection == nullptr) return kVciErrParameter;
    s->connection->voltage_on_tcp_error = settings->voltage_on_tcp_error;
    s->connection->server_address = settings->server_address;
    // The socket layer is started once per process; a start that failed is tried again by the
    // next logon.
    if (socket_layer_start() != 0) return kVciErrSocketLayer;
    uint32_t a = settings->server_address;
    VciTrace("\nLogon to VCI, adr=%d.%d.%d.%d\n", static_cast<int>(a >> 24), static_cast<int>((a >> 16) & 0xFF),
             static_cast<int>((a >> 8) & 0xFF), static_cast<int>(a & 0xFF));
    int rc = SIVCIIPLogon(settings, s);
    if (rc < 0) {
        VciTrace(".. error\n");
        return rc;
    }
    VciTrace("Logged on\n");
    s->packet_delay = settings->packet_delay;
    if (int e = SIVCIStartThreads(s)) return e;
    return rc;
}

int SIVCIFirmwareToRAM(VciSlaveRecord* s, const char* container, const char* entry) {
    VciTrace("%s-SIVCIFirmwareToRAM(%s-%s)\n", TimestampText(), container != nullptr ? container : "",
             entry != nullptr ? entry : "");
    FlyerShow(kFlyerTitle, "Firmware is being loaded to RAM");
    VciWaitTwoCycles(s);
    SIVCISyncTransferThread(s);
    int rc = 0;
    // Each try first asks for the version, to see that the slave answers before an image is sent.
    // A failure of either command uses up the try, and the last error is returned if none
    // succeeds.
    for (int attempt = 0; attempt < kRamTries; ++attempt) {
        uint8_t reply[kVciShortReply];
        int length = 0;
        rc = command_reply(s, VCISVRCMD_VERSION, nullptr, 0, nullptr, reply, &length);
        if (rc != 0) continue;
        rc = SIVCITransferStream(container, entry, s, nullptr, VCISVRCMD_LOAD_RAM);
        if (rc == 0) break;
    }
    FlyerHide();
    if (rc != 0) return rc;
    VciActivateTransfer(s);
    VciTrace(".. done, status=%d\n", 0);
    return 0;
}

int VciPrintDirectory(VciSlaveRecord* s) {
    if (int rc = VciFlashReadDirectory(s)) return rc;
    for (int i = 0; i < s->flash_entries; ++i) {
        const SifsFlashEntry& e = s->flash_directory[i];
        VciTrace("%d: %s version=%u attr=%x\n", i, e.name, e.version, e.attribute);
    }
    // A file no longer on the disk has no version there.
    s->flash_versions[2] = VciFlashVersion(s, kVciFlashOperating);
    s->flash_versions[3] = VciFlashVersion(s, kVciFlashTl);
    if (s->flash_entries == 0) VciTrace(".. empty\n");
    return 0;
}

// file_versions has to be filled before this call, which only reads it. The steps depend on their
// order: the monitor for a logon result of 1, the directory to learn the flash versions, the
// optional format, then the comparison of both files.
int SIVCICheckFirmware(VciSlaveRecord* s, const char* container, int logon_result, uint16_t* flags) {
    const VciLocateSettings* settings = s->toolkit != nullptr ? s->toolkit->settings : nullptr;
    if (logon_result == 1) {
        if (int rc = flash_and_monitor_check(s, container, settings)) return rc;
    }
    VciActivateTransfer(s);
    VciTrace("Read OstrelEngine flashdisk directory:\n");
    if (int rc = VciPrintDirectory(s)) return rc;
    VciTrace("VCI OstrelEngine firmware version list:\n");
    for (int i = 1; i < kVciNameTableSize; ++i)
        VciTrace("%s: %d\n", kVciNameTable[i], static_cast<int>(i == 1 ? 0 : s->flash_versions[i]));
    if (flags != nullptr && (*flags & 1) != 0) {
        VciTrace("Deleting slave flash..\n");
        int st = VciFlashFormat(s);
        VciTrace(".. status=%d\n", st);
        // With the flash versions at 0, each of the two files that has a container version is
        // programmed below. Clearing bit 0 keeps the next call with the same flags from erasing
        // again.
        std::memset(s->flash_versions, 0, sizeof s->flash_versions);
        *flags = static_cast<uint16_t>(*flags & ~1u);
    }
    VciTrace("Check OstrelGo versions %d %d\n", static_cast<int>(s->flash_versions[2]), static_cast<int>(s->file_versions[2]));
    // Any difference leads to programming, a lower container version too: with 713 on the disk and
    // 712 in the container, 712 is written. A container version of 0 means that there is nothing
    // to write, and the disk keeps what it has.
    if (s->flash_versions[2] != s->file_versions[2]) {
        if (s->file_versions[2] == 0) {
            VciTrace(".. firmware not available for download\n");
        } else if (int rc = SIVCIProgramFlash(kVciNameTable[2], container, s, kVciFlashOperating)) {
            return rc;
        }
    }
    VciTrace("Check TLSlave versions %d %d\n", static_cast<int>(s->flash_versions[3]), static_cast<int>(s->file_versions[3]));
    if (s->flash_versions[3] == s->file_versions[3]) return 0;
    if (s->file_versions[3] == 0) {
        VciTrace(".. firmware not available for download\n");
        return 0;
    }
    return SIVCIProgramFlash(kVciNameTable[3], container, s, kVciFlashTl);
}

int SIVCIProgramFlash(const char* entry, const char* container, VciSlaveRecord* s, const char* flash_name) {
    VciTrace("Program flash disk with %s\n", entry);
    FILE* f = nullptr;
    uint32_t length = 0, version = 0;
    // Opened with headers, so the flash file holds the header bytes in front of the image and
    // length counts both.
    if (int rc = GpdOpenStream(container, entry, true, &f, &length, &version)) return rc;
    long start = std::ftell(f);
    char text[kFlyerTextMax + 1];
    std::snprintf(text, sizeof text, "%s firmware is being loaded ...", entry);
    FlyerShow(kFlyerTitle, text);
    // No close function is given, because the file may be needed for a second write; it is closed
    // at the end of this function.
    VciStreamSource src{f, length, file_stream_read, nullptr};
    int rc = VciFlashWrite(s, flash_name, length, version, kFlashAttrKeep, &src, FlyerSetProgress);
    // When the disk is full, room for length bytes is made and the write is tried once more. The
    // file is set back to start first, as the failed write may have read part of it. If no room
    // can be made, the first error stays.
    if (rc == kVciErrNoFlashSpace && VciFlashMakeRoom(s, length) == 0) {
        if (start >= 0 && std::fseek(f, start, SEEK_SET) == 0)
            rc = VciFlashWrite(s, flash_name, length, version, kFlashAttrKeep, &src, FlyerSetProgress);
        else
            rc = kVciErrContainer;
    }
    FlyerHide();
    std::fclose(f);
    return rc;
}

int FetchDebugData(VciSlaveRecord* s) {
    if (int16_t g = GlobalError()) return g;
    if (s == nullptr || s->toolkit == nullptr) return 0;
    // A thread that is stopping starts no stream.
    if (VciStopAsked()) return 0;
    uint16_t expected = 0;
    if (!s->toolkit->fetch_debug_state.compare_exchange_strong(expected, 1)) return 0;
    VciTrace("FetchDebugData\n");
    int rc = SIVCITransferStream(s->toolkit->firmware_path, kVciNameTable[1], s, nullptr, VCISVRCMD_MONITOR_DEBUG);
    if (rc != 0) VciTrace("Warning: FetchDebugData error %d %s\n", rc, vci::SlaveErrorText(rc));
    s->toolkit->fetch_debug_state.store(2);
    return 0;
}
