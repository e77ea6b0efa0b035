// The driver's exports, its load hook and trace routine, the locate (card first, then the
// network), the RAM boot of the card's firmware and the close.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "drivers/corvex/corvex_proto.h"
#include "drivers/corvex/corvex_state.h"
#include "drivers/ventrosil/vci_firmware.h"
#include "platform/clock.h"
#include "platform/file_version.h"
#include "platform/library_entry.h"
#include "shared/firmware_container.h"
#include "shared/slave_error_text.h"
#include "shared/trace_win.h"

// Brings up a Corvex slave and carries the host's reads and writes to it. boot() locates the
// slave, first through the card's dual-ported RAM and then over the network, loads the firmware,
// waits for a sign of life from a plugged-in card and sends it the cable type. These steps share
// g_corvex, and the kind of its card decides whether a transfer uses the byte rings or the network
// connection. CorvexClose takes the state down again: before a reboot, after a failed firmware
// load, and when a boot finds a card still open.
CorvexState g_corvex;

namespace {

constexpr const char* kRamLoader = "CORVEX_RAMLOAD";
constexpr const char* kFirmware = "CORVEX_QORN_CODE";
constexpr int kBootAttempts = 5;
constexpr uint32_t kRebootPauseMs = 5000;
constexpr int kNoCard = -31;
// A caller's bad length or buffer: the caller's error, not the multiplexer's (no reboot).
constexpr int kBadParameter = -31;

TraceWinHandle g_trace_window;

int traced_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
int traced_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buf[1000];
    int n = TraceWinVFormat(&g_trace_window, TraceWinLookup::Once, buf, sizeof buf, format, args);
    va_end(args);
    return n;
}

int print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text is formatted here once and handed on as a "%s" argument, so a percent sign in it is not
// read as a format again. Text beyond 999 characters is cut.
int print(const char* format, ...) {
    char buf[1000];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (g_corvex.print != nullptr) return g_corvex.print("%s", buf);
    return traced_print("%s", buf);
}

// Only the first call takes the clock, so times in the trace keep counting across reboots.
// CorvexMs calls it too, which makes a trace line before the first boot valid.
void ensure_time_base() {
    if (!g_corvex.time_base_set) {
        g_corvex.time_base = clock_ms();
        g_corvex.time_base_set = true;
    }
}

void banner() {
    FileVersion v{};
    char path[1024];
    // The address of this function tells the lookup which loaded library to search beside. If no
    // path is found, v stays zero and the banner shows V0.00.00.
    if (dynlib_path_beside("QornCorvex.DLL", reinterpret_cast<const void*>(&banner), path, sizeof path))
        file_version_read(path, &v);
    LocalTime t{};
    clock_local_time(&t);
    CorvexTraceOut("\n###########################################\n");
    CorvexTraceOut("%02d.%02d.%02d-%02d:%02d:%02d.%03d-SlaveCorvexBoot V%d.%02d.%02d\n", t.day, t.month, t.year % 100,
                t.hour, t.minute, t.second, t.millisecond, v.part[0], v.part[1] & 0xFF, v.part[2]);
    CorvexTraceOut("###########################################\n\n");
}

int CorvexLocate(const char* firmware_path) {
    CorvexTraceOut("\n");
    CorvexTraceOut("Locate Corvex via DPRAM\n");
    CorvexTraceOut("------------------------\n");
    CorvexTraceOut("Time=%d:\n", static_cast<int>(CorvexMs()));
    // CorvexOpenDpram sets the card only on success, so an old pointer must not survive a failed
    // locate.
    g_corvex.card = nullptr;
    int rc = CorvexOpenDpram();
    if (rc == 0) {
        CorvexTraceOut(".. using DPRAM at %p\n", static_cast<void*>(g_corvex.card->window));
        CorvexStartDllThread();
        CorvexTraceOut(".. locate done\n");
    } else {
        CorvexTraceOut(".. fail, locate Corvex via Toolkit\n");
        rc = CorvexLocateTcp(firmware_path);
        if (rc != 0)
            CorvexTraceOut(".. locate error %s\n", SlaveErrorText(static_cast<int16_t>(rc)));
        else
            CorvexTraceOut(".. locate done\n");
    }
    // Created even after a failed locate. The null test keeps a lock left by an earlier failed
    // attempt instead of leaking it.
    if (g_corvex.analog_lock == nullptr) g_corvex.analog_lock = lock_create();
    return rc;
}

// A segmented entry of the container: -91 when the container has no such entry, -90 for a
// file or format error (no firmware table, a malformed image), -2 without memory.
int read_entry(const char* firmware_path, const char* name, GpdFirmware* out) {
    std::FILE* f = nullptr;
    if (int rc = GpdOpenEntry(firmware_path, name, &f)) return rc;
    uint16_t r = ReadGpdImage(f, out);
    std::fclose(f);
    if (r == 0) return 0;
    return r == GPD_ERR_NO_MEMORY ? -2 : kVciErrContainer;
}

int CorvexRamBoot(CorvexCard* card, const char* firmware_path) {
    GpdFirmware loader = nullptr;
    if (int r = read_entry(firmware_path, kRamLoader, &loader)) return r;
    int rc = DprLoadBlocks(card, loader, GpdImageSegmentCount(loader[0]));
    FreeGpdFirmware(&loader);
    if (rc != 0) return rc;
    uint16_t mailbox = 0;
    rc = WaitLoaderMailbox(card, &mailbox);
    if (rc != 0) return rc;
    GpdFirmware code = nullptr;
    if (int r = read_entry(firmware_path, kFirmware, &code)) return r;
    rc = LoaderTransfer(card, code, GpdImageSegmentCount(code[0]));
    FreeGpdFirmware(&code);
    return rc;
}

int CorvexBootFirmware(CorvexCard* card, const char* firmware_path) {
    CorvexTraceOut("Boot firmware %s/%s\n", firmware_path, kFirmware);
    if (card->kind == kKindNetwork) return CorvexNetworkBoot(card);
    if (card->kind != kKindCard) return -7;
    int rc = 0;
    // Each attempt starts again from the loader, because DprLoadBlocks clears the window and a
    // half-finished transfer cannot be resumed. After the fifth failure the last error is
    // returned.
    for (int attempt = 1; attempt <= kBootAttempts; ++attempt) {
        rc = CorvexRamBoot(card, firmware_path);
        if (rc == 0) return 0;
        CorvexTraceOut("#### Temporary patch, reboot slave\n");
    }
    return rc;
}

void SendCableType(CorvexCard* card) {
    if (card->kind != kKindCard) return;
    uint16_t type = g_corvex.cable_type;
    // The value must be in the window before the command byte is set, since the card may act on
    // the command at once.
    DprWriteBlock(&type, card, sizeof type, offsetof(corvex_proto::FirmwareWindow, params));
    DprCommand(card, corvex_proto::kCmdCableType);
}

int boot(slave_io* desc) {
    ensure_time_base();
    banner();
    // The hook changes only when the host supplies one; a later boot without it keeps the earlier
    // hook.
    if (desc != nullptr && desc->host_hook[0] != 0) g_corvex.print = reinterpret_cast<SlavePrintHookFn>(desc->host_hook[0]);
    const char* path = desc != nullptr && desc->cdb_path != nullptr ? desc->cdb_path : "";
    std::snprintf(g_corvex.firmware_path, sizeof g_corvex.firmware_path, "%s", path);

    // A card still open from an earlier boot is closed, not just forgotten: its handle would
    // block every later open.
    if (g_corvex.card != nullptr) CorvexClose();
    print("Locate Corvex:\n");
    int rc = CorvexLocate(g_corvex.firmware_path);
    if (rc != 0) {
        print("Logon error (%s)\n", SlaveErrorText(static_cast<int16_t>(rc)));
        return rc + SLAVE_ERROR_BASE;
    }
    print("Logon OK.\n");
    print("Boot QORN via RAM:\n");
    rc = CorvexBootFirmware(g_corvex.card, g_corvex.firmware_path);
    if (rc != 0) {
        print("Error loading %s to RAM (%s)\n", kFirmware, SlaveErrorText(static_cast<int16_t>(rc)));
        CorvexClose();
        return rc + SLAVE_ERROR_BASE;
    }
    // The alive byte lives in the shared window, so only a plugged-in card can be checked this
    // way.
    if (g_corvex.card->kind == kKindCard && WaitSlaveAlive(g_corvex.card) != 0) {
        CorvexClose();
        return -72;
    }
    print("Boot OK.\n");
    PrintDeviceInfo();
    SendCableType(g_corvex.card);
    return 0;
}

// The network connection's errors reach the host like the card's.
int network_result(int rc) { return rc < 0 ? rc + SLAVE_ERROR_BASE : rc; }

void attach() { CorvexTraceOut("QornCorvex: DllMain attach\n"); }
void detach(bool process_exit) {
    CorvexTraceOut("QornCorvex: DllMain detach\n");
    if (process_exit) return;
    // The threads have ended by now (each keeps the library loaded while it runs): this only
    // collects them.
    CorvexStopDllThread();
    CorvexNetworkUnload();
}

}  // namespace

int CorvexTraceOut(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buf[1000];
    int n = TraceWinVFormat(&g_trace_window, TraceWinLookup::Once, buf, sizeof buf, format, args);
    va_end(args);
    return n;
}

uint32_t CorvexMs() {
    ensure_time_base();
    return clock_ms() - g_corvex.time_base;
}

void CorvexClose() {
    CorvexTraceOut("%d-Close Corvex\n", static_cast<int>(CorvexMs()));
    std::printf("%d-Close Corvex\n", static_cast<int>(CorvexMs()));
    // The controller thread ends before anything it touches goes away.
    CorvexStopDllThread();
    CorvexCard* card = g_corvex.card;
    if (card != nullptr && card->kind == kKindCard) {
        CorvexHoldCard(card, 1);
        delete card;
    } else if (card != nullptr) {
        CorvexNetworkClose(card);
    }
    CorvexCloseDevice();
    g_corvex.card = nullptr;
    // The next boot learns its own cable; one whose reading fails must not send this one's.
    g_corvex.cable_type = 0;
    CorvexFreePowerPic();
    if (g_corvex.analog_lock != nullptr) {
        lock_destroy(g_corvex.analog_lock);
        g_corvex.analog_lock = nullptr;
    }
    CorvexTraceOut(".. done\n");
    std::printf(".. done\n");
    std::fflush(stdout);
}

extern "C" {

// Running out of memory becomes an error code here, so that no bad_alloc crosses the C interface.
__attribute__((visibility("default"))) int SlaveCorvexBoot(int, slave_io* desc) {
    try {
        return boot(desc);
    } catch (const std::bad_alloc&) {
        return -2 + SLAVE_ERROR_BASE;
    }
}

__attribute__((visibility("default"))) int SlaveCorvexReboot(int, slave_io* desc) {
    try {
        CorvexClose();
        clock_sleep_ms(kRebootPauseMs);
        return boot(desc);
    } catch (const std::bad_alloc&) {
        return -2 + SLAVE_ERROR_BASE;
    }
}

__attribute__((visibility("default"))) int SlaveCorvexWrite(int, const void* data, int len) {
    CorvexCard* card = g_corvex.card;
    if (card == nullptr) return kNoCard + SLAVE_ERROR_BASE;
    if (len == 0) return 0;
    if (len < 0 || data == nullptr) return kBadParameter;
    if (card->kind == kKindNetwork) return network_result(CorvexNetworkWrite(data, len));
    if (card->kind != kKindCard) return 0;
    return CorvexRingWrite(card, data, static_cast<size_t>(len));
}

__attribute__((visibility("default"))) int SlaveCorvexRead(int, void* data, int len) {
    CorvexCard* card = g_corvex.card;
    if (card == nullptr) return kNoCard + SLAVE_ERROR_BASE;
    if (len == 0) return 0;
    if (len < 0 || data == nullptr) return kBadParameter;
    if (card->kind == kKindNetwork) return network_result(CorvexNetworkRead(data, len));
    if (card->kind != kKindCard) return 0;
    return CorvexRingRead(card, data, static_cast<size_t>(len));
}

}  // extern "C"

QORN_LIBRARY_ENTRY(attach, detach)
