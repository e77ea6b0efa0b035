// The BrekD boots: find the slave, check and program its monitor and operating code against
// the firmware container, start it, keep its flash CDB in step, show its device data, and
// select the mux pin or install the access lock.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "drivers/brekd/brekd_state.h"
#include "drivers/brekd/flash_cdb.h"
#include "drivers/brekd/mon_commands.h"
#include "drivers/brekd/sio_boot_step.h"
#include "drivers/brekd/sio_bootstrap.h"
#include "drivers/brekd/sio_connect.h"
#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_image.h"
#include "drivers/brekd/sio_link.h"
#include "drivers/brekd/sio_port.h"
#include "shared/firmware_container.h"
#include "shared/firmware_names.h"

namespace {

constexpr uint32_t kStartReadyMs = 2000;
// Fixed starting points of the operating code and flash CDB stages on the progress scale.
// SioBootProgress jumps to them when a stage reports 0 bytes, however far the stage before it got.
constexpr uint32_t kProgressOperating = 20000;
constexpr uint32_t kProgressCdb = 90000;
constexpr uint32_t kLineBuffer = 1000;

// `installed` lets the programming steps attach their byte counters. `started` marks a run whose
// opening 0 percent was sent, and is cleared by the closing report or a failed full boot.
struct Progress {
    bool installed;
    bool started;
    uint32_t position;
    uint32_t total;
};
Progress g_progress;

struct Version {
    int major, minor, sub;
    int day, month, year;
};

// Without a CDB path there is no container: the driver never opens one in the current folder.
bool no_container(const char* path) { return path == nullptr || *path == '\0'; }

// A version of the firmware container's entry: 0, or the container error.
int GpdReadVersion(const char* name, const char* path, Version* v) {
    if (no_container(path)) return FW_ERR_READ;
    std::FILE* f = nullptr;
    int r = FindGpdEntry(path, name, &f);
    if (r != 0) return r;
    uint8_t h[kImageFullHeaderSize];
    bool ok = std::fread(h, 1, sizeof h, f) == sizeof h;
    std::fclose(f);
    if (!ok) return -1;
    const uint8_t* ext = h + kImageHeaderSize;
    int version = SioLe16(ext + kExtVersion);
    uint32_t date = SioLe32(ext + kExtDate);
    *v = Version{version / 100, version % 100, ext[kExtSubVersion], static_cast<int>(date % 100),
                 static_cast<int>(date / 100 % 100), static_cast<int>(date / 10000 % 100)};
    return 0;
}

// The reply carries the minor number first: bytes 5 and 2 give 2 * 100 + 5 = 205, shown as V2.05.
// That is the same scale as the container's version, so the two can be compared directly.
int SioReadVersion(SioContext* ctx, int* version) {
    uint8_t reply[2] = {};
    int r = SioDialog(ctx, kSioVersion, 0, nullptr, 0, reply, sizeof reply);
    if (r < 0) return r;
    if (r != kSioOk) return kSioErrTimeout;  // an empty answer carries no version
    *version = reply[1] * 100 + reply[0];
    return 0;
}

int SioReadCableType(SioContext* ctx) {
    ctx->cable = 0;
    uint8_t code = 0;
    int r = SioControl(ctx, kSioCtlCable, &code, 1);
    if (r == kSioOk) ctx->cable = code;
    return r < 0 ? r : 0;
}

// Reads an image; the reader's errors come as the boot reports them (-2 memory, -5 missing).
int read_image(const char* path, const char* name, SioImage** out) {
    *out = nullptr;
    return no_container(path) ? kSioErrNeedLoader : SioImageRead(path, name, out);
}

// Creates the slot's context on first use and reuses it afterwards; it stays in the slot even when
// a later step fails. Only a context whose `probed` is still 0 after the port has opened goes on
// to SioBootstrapProbe, which is how the bootstrap variant avoids the probe.
int SioFindSlaveCommon(SioSlot* slot, uint16_t com, bool bootstrap_only) {
    if (slot->ctx == nullptr) {
        slot->ctx = SioContextNew(com, kSioIdBrekD, 0);
        if (slot->ctx == nullptr) return -2;
    } else {
        slot->ctx->slave_id = kSioIdBrekD;
    }
    SioContext* ctx = slot->ctx;
    ctx->flags |= kSioFlagMayUseDuvovi;
    if (bootstrap_only) ctx->probed = 1;
    if (SioOpenOrReinit(ctx) != 0) return kSioErrPortOpen;
    if (ctx->probed != 0) return 0;
    return SioBootstrapProbe(ctx);
}

int SioFindSlave(SioSlot* slot, uint16_t com) { return SioFindSlaveCommon(slot, com, false); }
int SioFindSlaveBootstrap(SioSlot* slot, uint16_t com) { return SioFindSlaveCommon(slot, com, true); }

// The RAM boot of a code image through the loader image, in the fast download.
int ram_boot(SioContext* ctx, const SioImage* loader, const SioImage* code) {
    ctx->failed_steps = 0;
    ctx->boot_state = 0;
    ctx->boot_mode = kModeRam;
    ctx->boot_mode_req = kModeRam;
    int r = SioRunBoot(loader, ctx, code);
    // The context outlives the images, which the callers free, so its pointers are dropped
    // whatever the boot returned.
    ctx->loader_image = nullptr;
    ctx->operating_image = nullptr;
    return r;
}

int SlaveDLoadRam(SioSlot* slot, uint16_t com, const char* path) {
    if (path == nullptr) return SioFindSlaveBootstrap(slot, com);
    int r = SioFindSlave(slot, com);
    if (r != 0) return r;
    SioContext* ctx = slot->ctx;
    BrekdPrint("BrekD slave found on COM %d\n", com);
    SioImage* loader = nullptr;
    SioImage* op = nullptr;
    r = read_image(path, kFwBrekdRamCode, &loader);
    if (r == 0) r = read_image(path, kFwBrekdOperating, &op);
    if (r == 0 && !SioImageIsLoader(loader)) r = kSioErrNeedLoader;
    if (r == 0) {
        BrekdPrint("Loading RAM...\n");
        r = ram_boot(ctx, loader, op);
    }
    int version = 0;
    if (r == 0) r = SioReadVersion(ctx, &version);
    if (r == 0) r = SioReadCableType(ctx);
    if (r == 0) BrekdPrint("Cable type: %s\n\n", BrekdCableText(ctx->cable));
    SioImageFree(loader);
    SioImageFree(op);
    return r;
}

// The monitor: running and current, or booted into RAM and programmed. Leaves the flash
// directory in *dir.
int SlaveDCheckMonitor(MonTransferRecord* rec, const char* path, uint16_t* count, MonFlashEntry** dir) {
    SioContext* ctx = rec->ctx;
    int r = SioProbeRunning(ctx);
    if (r != 0 && r != kSioErrTimeout) return r;
    SioImage* monitor = nullptr;
    SioImage* boot_code = nullptr;
    int version = 0;
    bool program = false;
    int result = 0;
    Version cdb{};
    if (r == kSioErrTimeout) {
        // Nothing runs: the monitor goes into RAM, and then into flash.
        SioImage* loader = nullptr;
        result = read_image(path, kFwBrekdRamCode, &loader);
        if (result == 0) result = read_image(path, kFwBrekdMonitor, &monitor);
        if (result == 0 && !SioImageIsLoader(loader)) result = kSioErrNeedLoader;
        if (result == 0) result = ram_boot(ctx, loader, monitor);
        SioImageFree(loader);
        if (result == 0) result = SioReadVersion(ctx, &version);
        if (result == 0) {
            cdb.major = monitor->version / 100;
            cdb.minor = monitor->version % 100;
        }
        program = result == 0;
    } else if (GpdReadVersion(kFwBrekdMonitor, path, &cdb) == 0) {
        result = SioReadVersion(ctx, &version);
        if (result == 0) {
            BrekdPrint("Monitor versions CDB=V%d.%02d, flash=V%d.%02d\n", cdb.major, cdb.minor, version / 100,
                       version % 100);
            program = version < cdb.major * 100 + cdb.minor;
        }
    }
    if (result == 0 && program) {
        if (BrekdProgressInstalled()) {
            rec->progress = SioProgressMonitor;
            if (SioBootProgress(0, 0) == 0) result = kSioErrNeedLoader;
        }
        if (result == 0) result = read_image(path, kFwBrekdMonitorBoot, &boot_code);
        if (result == 0 && monitor == nullptr) result = read_image(path, kFwBrekdMonitor, &monitor);
        if (result == 0) {
            BrekdPrint("Program monitor V%d.%d:\n", cdb.major, cdb.minor);
            if (MonProgramMonitor(rec, boot_code, monitor) != 0) result = kSioErrBootFailed;
        }
    }
    if (result == 0) {
        bool read_ok = false;
        MonReadFlashDirectory(count, rec, dir, &read_ok);
        if (!read_ok) result = kSioErrBootFailed;
    }
    SioImageFree(monitor);
    SioImageFree(boot_code);
    return result;
}

// Returns the first match as a pointer into the caller's array, so it must not be used after that
// array is deleted. No match, or an empty directory, gives null.
const MonFlashEntry* operating_entry(const MonFlashEntry* dir, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i)
        if (MonNameIs(dir[i], kMonOperatingName)) return &dir[i];
    return nullptr;
}

int start_operating(MonTransferRecord* rec) {
    if (MonStartOperatingCode(rec) != 0) return kSioErrBootFailed;
    return SioWaitReady(rec->ctx, kStartReadyMs);
}

int SlaveDCheckOperatingCode(const MonFlashEntry* dir, uint16_t count, MonTransferRecord* rec, const char* path) {
    const MonFlashEntry* e = operating_entry(dir, count);
    Version cdb{};
    if (GpdReadVersion(kFwBrekdOperating, path, &cdb) != 0) {
        SioTraceMissingImage(kFwBrekdOperating, path);
        return kSioErrNeedLoader;
    }
    bool same = false;
    if (e != nullptr) {
        int v = static_cast<int>(e->version % 10000);
        BrekdPrint("Operating code versions CDB=V%d.%02d, flash=V%d.%02d\n", cdb.major, cdb.minor, v / 100, v % 100);
        same = v / 100 == cdb.major && v % 100 == cdb.minor;
    }
    if (!same) {
        if (BrekdProgressInstalled()) {
            rec->progress = SioProgressOperating;
            if (SioBootProgress(1, 0) == 0) return kSioErrNeedLoader;
        }
        SioImage* op = nullptr;
        int r = read_image(path, kFwBrekdOperating, &op);
        if (r != 0) return r;
        BrekdPrint("Program operating code V%d.%d:\n", cdb.major, cdb.minor);
        r = MonProgramImage(rec, op);
        for (uint16_t i = 0; i < count && r == kMonErrNoRoom; ++i) {
            if (dir[i].type != kMonTypeStored && dir[i].type != kMonTypeFlashCdb) continue;
            if (MonEraseEntry(rec, &dir[i]) != 0) {
                r = kMonErrTransport;
                break;
            }
            r = MonProgramImage(rec, op);
        }
        SioImageFree(op);
        if (r != 0) return kSioErrBootFailed;
    }
    return start_operating(rec);
}

int SlaveDConnectMonitor(SioSlot* slot, uint16_t com, const char* path) {
    int r = SioFindSlave(slot, com);
    if (slot->ctx == nullptr) return r;  // no memory for the context
    if ((slot->ctx->flags & kSioFlagDuvoviInUse) != 0) BrekdPrint("Using DUVOVI driver\n");
    if (r != 0) return r;
    BrekdPrint("BrekD slave found on COM %d\n", com);
    MonTransferRecord rec = MonRecordFor(slot->ctx);
    uint16_t count = 0;
    MonFlashEntry* dir = nullptr;
    r = SlaveDCheckMonitor(&rec, path, &count, &dir);
    delete[] dir;
    return r;
}

int SlaveDCheckOperatingFlash(SioContext* ctx, const char* path) {
    MonTransferRecord rec = MonRecordFor(ctx);
    uint16_t count = 0;
    MonFlashEntry* dir = nullptr;
    bool read_ok = false;
    MonReadFlashDirectory(&count, &rec, &dir, &read_ok);
    int r = read_ok ? SlaveDCheckOperatingCode(dir, count, &rec, path) : kSioErrBootFailed;
    delete[] dir;
    return r;
}

// The slot must already have a context, because the port number is taken from it. The operating
// code is only reported and started here, but the monitor goes through the full
// SlaveDCheckMonitor, which can still program it.
int SlaveDConnectNoProg(SioSlot* slot, const char* path) {
    SioContext* ctx = slot->ctx;
    int r = SioFindSlave(slot, ctx->com);
    if (r != 0) return r;
    BrekdPrint("BrekD slave found on COM %d\n", ctx->com);
    MonTransferRecord rec = MonRecordFor(ctx);
    uint16_t count = 0;
    MonFlashEntry* dir = nullptr;
    r = SlaveDCheckMonitor(&rec, path, &count, &dir);
    if (r == 0) {
        const MonFlashEntry* e = operating_entry(dir, count);
        // A missing entry is shown as V0.00, and the start is attempted all the same.
        int v = e != nullptr ? static_cast<int>(e->version % 10000) : 0;
        BrekdPrint("Operating code version in flash=V%d.%02d\n", v / 100, v % 100);
        r = start_operating(&rec);
    }
    delete[] dir;
    if (r == 0) r = SioReadCableType(ctx);
    if (r == 0) BrekdPrint("Cable type: %s\n\n", BrekdCableText(ctx->cable));
    return r;
}

int SlaveDInformation(SioContext* ctx) {
    BrekdPrint("BrekD Information\n");
    MonTransferRecord rec = MonRecordFor(ctx);
    // An unreadable key EEPROM or flash size does not end the report; only a failed cable read is
    // returned as an error.
    if (MonReadKeyEeprom(&rec, ctx->key_eeprom, sizeof ctx->key_eeprom) != 0) {
        BrekdPrint("  Cannot read Key-EEPROM!\n");
    } else {
        BrekdPrint("  Serial number: %02x%02x%02x\n", ctx->key_eeprom[17], ctx->key_eeprom[18], ctx->key_eeprom[19]);
    }
    uint32_t flash = 0;
    if (MonFlashInfo(&rec, &flash) == 0)
        BrekdPrint(flash == 0x1000000 ? "  Flash size:    2Mbyte\n" : "  Flash size:    1Mbyte\n");
    int r = SioReadCableType(ctx);
    if (r != 0) return r;
    BrekdPrint("  Cable type:    %s\n", BrekdCableText(ctx->cable));
    BrekdPrint("\n");
    return 0;
}

int SlaveDShowInformation(SioContext* ctx) {
    int r = SioControl(ctx, kSioCtlMonitorBegin);
    int first = r < 0 ? r : 0;
    if (first == 0) first = SlaveDInformation(ctx);
    r = SioControl(ctx, kSioCtlMonitorEnd);
    if (first == 0 && r < 0) first = r;
    return BrekdToLibrary(first);
}

int host_flag_control(SioContext* ctx) {
    if (BrekdHostState()->host_flag == 0) return 0;
    uint8_t unused = 0;
    int r = SioControl(ctx, kSioCtlHostFlag, &unused, 1);
    return r < 0 ? r : 0;
}

int SioSelectMuxPin(SioContext* ctx, uint16_t pin) {
    uint8_t req[4] = {kSioCtlSetMux, 5, static_cast<uint8_t>(pin), 0};
    uint8_t reply = 0;
    return BrekdToLibrary(SioDialog(ctx, kSioControl, 0, req, sizeof req, &reply, 1));
}

// The container of a reboot: "firmware.gpd" beside the CDB file when there is one, else the
// CDB file itself; never a file of the current folder.
std::string reboot_container(const char* cdb_path) {
    // An empty result tells SlaveDReboot to pass a null path on.
    if (cdb_path == nullptr || *cdb_path == '\0') return {};
    std::error_code ec;
    std::filesystem::path beside = std::filesystem::path(cdb_path).parent_path() / kDefaultFirmwareFile;
    // The error_code form reports an unreachable folder as false instead of throwing, which then
    // selects the CDB file.
    if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
    return cdb_path;
}

}  // namespace

void BrekdPrint(const char* format, ...) {
    SlavePrintHookFn print = BrekdHostState()->print;
    if (print == nullptr) return;
    char line[kLineBuffer];
    va_list ap;
    va_start(ap, format);
    // Text beyond 999 characters is cut off.
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // The finished line goes out as an argument, so a percent sign in it is not taken as a format
    // by the hook.
    print("%s", line);
}

const char* BrekdCableText(uint16_t code) {
    switch (code) {
        case 0: return "PKW 38-pole";
        case 1: return "OBDII";
        case 2: return "NFZ 14-pole";
        case 3: return "MPSI";
        case 4: return "PKW 4-pole";
        case 7: return "no cable";
        default: return "?";
    }
}

bool BrekdProgressInstalled() { return g_progress.installed; }
void BrekdProgressReset() { g_progress = Progress{}; }

// Turns the byte counts of the stages into one percentage for the host. Kinds 0, 1 and 2 are the
// monitor, operating code and flash CDB stages, and kind 3 closes the run. The callback's answer
// is handed back, with 0 meaning stop; without a callback the result is 1, so work goes on.
int SioBootProgress(int kind, uint32_t value) {
    SlaveHostCallbackFn cb = BrekdHostState()->progress;
    if (cb == nullptr) return 1;
    // The first report of a run, whichever stage makes it, fixes the total and sends 0 percent
    // before its own figure.
    if (kind >= 0 && kind <= 2 && !g_progress.started) {
        g_progress.started = true;
        g_progress.total = kProgressCdb + FlashCdbProgressTotal();
        g_progress.position = 0;
        if (cb(0) == 0) return 0;
    }
    switch (kind) {
        case 0: g_progress.position += value; break;
        case 1:
            if (value == 0) g_progress.position = kProgressOperating;
            g_progress.position += value;
            break;
        case 2:
            if (value == 0) g_progress.position = kProgressCdb;
            g_progress.position += value;
            break;
        case 3:
            // Without a started run there is nothing to close, so 100 is sent at most once per
            // run.
            if (!g_progress.started) return 1;
            g_progress.started = false;
            return cb(100);
        default: return 1;
    }
    // With a total of 100000, 5000 bytes into the operating code stage is position 25000, or 25
    // percent. The product is 64 bits wide because 32 would overflow above position 42949672. The
    // clamp to 1 to 99 keeps 0 and 100 for the start and the end.
    uint64_t pct = g_progress.total == 0 ? 1 : uint64_t{g_progress.position} * 100 / g_progress.total;
    if (pct < 1) pct = 1;
    if (pct > 99) pct = 99;
    return cb(static_cast<int>(pct));
}

int SioProgressMonitor(uint32_t bytes) { return SioBootProgress(0, bytes); }
int SioProgressOperating(uint32_t bytes) { return SioBootProgress(1, bytes); }
int SioProgressCdb(uint32_t bytes) { return SioBootProgress(2, bytes); }

QORN_API int SlaveDBoot(int slave_index, slave_io* io) {
    if (io == nullptr) return BrekdToLibrary(kBrekdErrBadParameter);
    auto com = static_cast<uint16_t>(io->port & 0xFF);
    TraceWinPrintf("\nSlaveDBoot on COM%d\n", com);
    TraceWinPrintf("------------------\n");
    BrekdHost* h = BrekdHostState();
    if (io->host_hook[0] != 0) h->print = reinterpret_cast<SlavePrintHookFn>(io->host_hook[0]);
    if (io->host_hook[1] != 0) h->wait_hook = io->host_hook[1];
    if (io->host_hook[2] != 0) h->segment_hook = io->host_hook[2];
    h->progress = io->host_callback;
    h->flash_cache = io->flash_cache;
    h->host_flag = io->host_flag;
    if (SioGetSlot(slave_index, io, true, nullptr) != 0) return kSioErrNoMemory;
    SioSlot* slot = SioSlotFind(slave_index);
    // Every boot resets the slave: the DSOs it held are gone.
    if (slot->ctx != nullptr) FlashCdbForgetDsos(slot->ctx);
    if (h->flash_cache != 0) {
        int r = LoadFlashCdbFile(io->cdb_path);
        if (r != 0) return r;
    }
    int r = 0;
    if (io->unit == kModeRam) {
        r = SlaveDLoadRam(slot, com, io->cdb_path);
        if (r != 0) return BrekdToLibrary(r);
        r = SlaveDShowInformation(slot->ctx);
        if (r != 0) return r;
    } else if (io->unit == kModeNoProg) {
        if (slot->ctx == nullptr) {
            slot->ctx = SioContextNew(com, kSioIdBrekD, 0);
            if (slot->ctx == nullptr) return BrekdToLibrary(-2);
        }
        r = SlaveDConnectNoProg(slot, io->cdb_path);
        if (r == 0) r = host_flag_control(slot->ctx);
        if (r != 0) return BrekdToLibrary(r);
        r = UpdateFlashCDB(io, slave_index);
        if (r != 0) return r;
    } else {
        if (io->host_callback != nullptr) g_progress.installed = true;
        r = SlaveDConnectMonitor(slot, com, io->cdb_path);
        if (r == 0) r = SlaveDCheckOperatingFlash(slot->ctx, io->cdb_path);
        if (r == 0) r = host_flag_control(slot->ctx);
        if (r != 0) {
            g_progress.started = false;
            return BrekdToLibrary(r);
        }
        r = UpdateFlashCDB(io, slave_index);
        (void)SioBootProgress(3, 0);
        if (r != 0) return r;
        r = SlaveDShowInformation(slot->ctx);
        if (r != 0) return r;
    }
    if (io->mux_pin != 0) return SioSelectMuxPin(slot->ctx, io->mux_pin);
    if (slot->ctx != nullptr) SIDReserveAccessSemaphores(slot->ctx);
    return 0;
}

QORN_API int SlaveDReboot(int slave_index, slave_io* io) {
    SioSlot* slot = SioSlotFind(slave_index);
    if (slot == nullptr || slot->ctx == nullptr) return BrekdToLibrary(kBrekdErrNotConnected);
    if (io != nullptr) slot->io = io;
    const slave_io* d = slot->io;
    FlashCdbForgetDsos(slot->ctx);
    std::string container = reboot_container(d != nullptr ? d->cdb_path : nullptr);
    if (container.empty()) TraceWinPrintf("SlaveDReboot: no CDB path, no firmware container\n");
    int r = SlaveDConnectNoProg(slot, container.empty() ? nullptr : container.c_str());
    if (r == 0) r = host_flag_control(slot->ctx);
    if (r != 0) return BrekdToLibrary(r);
    r = UpdateFlashCDB(slot->io, slave_index);
    (void)SioBootProgress(3, 0);
    return r;
}
