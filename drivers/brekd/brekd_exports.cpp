// Exports, slave slots, the access lock and the trace routine of the BrekD driver.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "drivers/brekd/brekd_state.h"
#include "drivers/brekd/flash_cdb.h"
#include "drivers/brekd/mon_commands.h"
#include "drivers/brekd/sio_image.h"
#include "drivers/brekd/sio_boot_step.h"
#include "drivers/brekd/sio_connect.h"
#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_link.h"
#include "drivers/brekd/sio_pace.h"
#include "drivers/brekd/sio_port.h"
#include "shared/firmware_names.h"
#include "shared/trace_win.h"

namespace {

constexpr size_t kSlotSlack = 5;
constexpr size_t kTraceBuffer = 1000;

// Plain storage: the unload hook runs after the library's static destructors, so the slot
// table it releases must not be a static object with a destructor of its own.
std::vector<SioSlot>* g_slots = nullptr;
BrekdHost g_host;
TraceWinHandle g_trace_win;

// Firmware entries of the stepwise boot, loaded once per process and kept by entry name, so
// that slaves of both kinds get their own images.
struct LoadedImage {
    const char* name;
    SioImage* image;
};
LoadedImage g_images[] = {{kFwSioOperating, nullptr}, {kFwBrekdOperating, nullptr}, {kFwSioPromLoader, nullptr},
                          {kFwSioRamLoader, nullptr}, {kFwBrekdLoader, nullptr}};

// Null covers an index outside the table as well as a slot without a context; the exports turn
// both into kBrekdErrNotConnected. Unlike SioSlotAt, this lookup never grows the table.
SioContext* context_of(int slave_index) {
    SioSlot* s = SioSlotFind(slave_index);
    return s != nullptr ? s->ctx : nullptr;
}

// Loads a firmware entry through the library: 0, or -70 / -75 as the boot reports them.
int load_image(const slave_io* io, const char* name, SioImage** out) {
    for (auto& img : g_images) {
        if (std::strcmp(img.name, name) != 0) continue;
        // A cached image is returned without looking at io, so a later slave with another cdb_path
        // still gets the one loaded first.
        if (img.image == nullptr) {
            if (io == nullptr || io->read_firmware_table == nullptr) return kSioErrNotLoaded;
            void* block = nullptr;
            int r = io->read_firmware_table(1, io->cdb_path, name, &block);
            if (r == -3) return kSioErrNoMemory;
            if (r < 0 || block == nullptr) return kSioErrNotLoaded;
            SioImage* parsed = nullptr;
            r = SioImageFromBlock(block, &parsed);
            if (r != 0) return r;
            // Stored only after a successful parse, so a failed load leaves the entry null and the
            // next request tries again.
            img.image = parsed;
        }
        *out = img.image;
        return 0;
    }
    return kSioErrNotLoaded;
}

}  // namespace

BrekdHost* BrekdHostState() { return &g_host; }

// A second call finds g_slots null and returns. At unload this runs before BrekdFreeImages,
// because contexts still point to the images which that call frees.
void BrekdReleaseSlots() {
    if (g_slots == nullptr) return;
    for (SioSlot& slot : *g_slots) {
        SioContext* ctx = slot.ctx;
        if (ctx == nullptr) continue;
        // At unload the slave is left as it is: no reset pulse, only our handles go.
        if (ctx->port != nullptr) {
            serial_close(ctx->port->handle);
            delete ctx->port;
            // Cleared so that SioContextFree does not call SISClose on the deleted port.
            ctx->port = nullptr;
        }
        SioContextFree(ctx);
        slot.ctx = nullptr;
    }
    delete g_slots;
    g_slots = nullptr;
}

void BrekdFreeImages() {
    for (auto& img : g_images) {
        SioImageFree(img.image);
        img.image = nullptr;
    }
    FlashCdbFree();
}

SioContext* SioContextNew(uint16_t com, uint8_t slave_id, uint16_t boot_mode_req) {
    auto* ctx = new (std::nothrow) SioContext{};
    if (ctx == nullptr) return nullptr;
    ctx->com = com;
    ctx->slave_id = slave_id;
    ctx->boot_mode_req = boot_mode_req;
    ctx->boot_timeout_ms = kSioBootTimeoutMs;
    ctx->reset_hold_ms = kSioResetHoldMs;
    ctx->ready_wait_ms = kSioReadyWaitMs;
    ctx->byte_timeout_ms = kSioByteTimeoutMs;
    ctx->write_timeout_ms = kSioWriteTimeoutMs;
    ctx->reply_timeout_ms = kSioReplyTimeoutMs;
    return ctx;
}

// An open port is closed while the context is still whole. The caller must clear its slot pointer
// afterwards, and nobody may hold the lock, since destroying a locked mutex is undefined.
void SioContextFree(SioContext* ctx) {
    if (ctx == nullptr) return;
    if (ctx->port != nullptr) SISClose(ctx);
    delete ctx->lock;
    delete ctx;
}

// The pointer leads into the vector and goes stale when SioSlotAt grows the table; contexts are
// separate allocations and stay where they are.
SioSlot* SioSlotFind(int slave_index) {
    if (g_slots == nullptr || slave_index < 0 || static_cast<size_t>(slave_index) >= g_slots->size()) return nullptr;
    return &(*g_slots)[static_cast<size_t>(slave_index)];
}

SioSlot* SioSlotAt(int slave_index) {
    if (slave_index < 0) return nullptr;
    auto i = static_cast<size_t>(slave_index);
    // Growing the vector can throw. The failure ends here as null, which SioGetSlot reports as
    // kSioErrNoMemory.
    try {
        if (g_slots == nullptr) g_slots = new std::vector<SioSlot>();
        if (i >= g_slots->size()) g_slots->resize(i + kSlotSlack, SioSlot{nullptr, nullptr});
    } catch (...) {
        return nullptr;
    }
    return &(*g_slots)[i];
}

size_t SioSlotCapacity() { return g_slots != nullptr ? g_slots->size() : 0; }

// The io pointer is replaced on each call, but port number, slave id and mode are read only when
// the context is created, so changes to them need a close first. With descriptor_only, out may
// receive null.
int SioGetSlot(int slave_index, slave_io* io, bool descriptor_only, SioContext** out) {
    SioSlot* slot = SioSlotAt(slave_index);
    if (slot == nullptr) return kSioErrNoMemory;
    slot->io = io;
    if (!descriptor_only && slot->ctx == nullptr) {
        // COM number in the low byte of the port field, slave id in the second.
        uint32_t port = io != nullptr ? io->port : 0;
        uint16_t mode = io != nullptr ? io->unit : 0;
        // A port field of 0x0203 gives COM 3 and slave id 2.
        slot->ctx = SioContextNew(static_cast<uint16_t>(port & 0xFF), static_cast<uint8_t>(port >> 8), mode);
        if (slot->ctx == nullptr) return kSioErrNoMemory;
    }
    if (out != nullptr) *out = slot->ctx;
    return 0;
}

void SIDReserveAccessSemaphores(SioContext* ctx) {
    TraceWinPrintf("SIDReserveAccessSemaphores\n");
    ctx->access_hook = SlaveAccessLock;
    // An existing mutex is kept, as another thread may be holding it.
    if (ctx->lock == nullptr) ctx->lock = new (std::nothrow) std::mutex;
}

// Operation 0 locks, 1 unlocks, and other values do nothing. std::mutex is not recursive, so a
// thread must unlock before it locks again, and the thread that locked has to be the one that
// unlocks.
int SlaveAccessLock(SioContext* ctx, int operation) {
    if (ctx->lock == nullptr) return 0;
    if (operation == 0) ctx->lock->lock();
    if (operation == 1) ctx->lock->unlock();
    return 0;
}

int TraceWinPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = 0;
    if (g_host.trace_hook != nullptr) {
        r = g_host.trace_hook(format, ap);
    } else {
        char buf[kTraceBuffer];
        r = TraceWinVFormat(&g_trace_win, TraceWinLookup::Once, buf, sizeof buf, format, ap);
    }
    va_end(ap);
    return r;
}

// Returns the hook just installed, not the previous one; a null hook brings back the built-in
// trace route.
QORN_API BrekdTraceHookFn SetDovelPrintf(BrekdTraceHookFn trace_hook, BrekdPromptHookFn prompt_hook) {
    g_host.trace_hook = trace_hook;
    g_host.prompt_hook = prompt_hook;
    return trace_hook;
}

QORN_API int SlaveSioWrite(int slave_index, const uint8_t* data, int length) {
    // Zero length succeeds before the lookup, so a 0 here does not show that a slave is connected.
    if (length == 0) return 0;
    SioContext* ctx = context_of(slave_index);
    if (ctx == nullptr) return BrekdToLibrary(kBrekdErrNotConnected);
    if (length < 0 || static_cast<size_t>(length) > kSioPayloadMax || data == nullptr)
        return BrekdToLibrary(kSioErrTooLong);
    return BrekdToLibrary(SioPacedDialog(ctx, kSioWrite, data, static_cast<size_t>(length), nullptr, 0, nullptr));
}

QORN_API int SlaveSioRead(int slave_index, uint8_t* buffer, int length) {
    if (length == 0) return 0;
    SioContext* ctx = context_of(slave_index);
    if (ctx == nullptr) return BrekdToLibrary(kBrekdErrNotConnected);
    // The wanted count travels as one byte and a reply holds at most one frame.
    if (length < 0 || static_cast<size_t>(length) > kSioPayloadMax || buffer == nullptr)
        return BrekdToLibrary(kSioErrTooLong);
    auto want = static_cast<uint8_t>(length);
    size_t got = 0;
    int r = SioPacedDialog(ctx, kSioRead, &want, 1, buffer, static_cast<size_t>(length), &got);
    // Fewer bytes than wanted were not delivered.
    if (r == kSioOk && got < static_cast<size_t>(length)) return BrekdToLibrary(kSioErrAnswer);
    return BrekdToLibrary(r);
}

QORN_API int SlaveSioBoot(int slave_index, slave_io* io) {
    if (io == nullptr) return BrekdToLibrary(kBrekdErrBadParameter);
    SioContext* ctx = nullptr;
    if (SioGetSlot(slave_index, io, false, &ctx) != 0) return kSioErrNoMemory;
    int r = SioBootStep(ctx);
    if (r == kSioErrNeedOperating || r == kSioErrNeedLoader) {
        const char* name = nullptr;
        if (r == kSioErrNeedOperating)
            name = ctx->slave_id == kSioIdSio ? kFwSioOperating : kFwBrekdOperating;
        else if (ctx->slave_id == kSioIdSio)
            name = ctx->boot_mode == 2 ? kFwSioPromLoader : kFwSioRamLoader;
        else
            name = kFwBrekdLoader;
        SioImage* image = nullptr;
        int lr = load_image(io, name, &image);
        // A loader outside its area cannot be downloaded.
        if (lr == 0 && r == kSioErrNeedLoader && !SioImageIsLoader(image)) lr = kSioErrNotLoaded;
        if (lr != 0) {
            ctx->boot_state = 0;
            return lr;
        }
        if (r == kSioErrNeedOperating)
            ctx->operating_image = image;
        else
            ctx->loader_image = image;
        return 1;
    }
    if (r < 0) {
        if (++ctx->failed_steps >= kSioFailedStepLimit) return kSioErrFlashFull;
        ctx->boot_state = 0;
        return 1;
    }
    if (r > 0) return r;
    if (ctx->slave_id == kSioIdBrekD) {
        if (ctx->boot_mode == kModeFullCheck) {
            // The monitor runs: it starts the operating code in flash.
            MonTransferRecord rec = MonRecordFor(ctx);
            int s = MonStartOperatingCode(&rec, MonStartWait::WithinAnswerTime);
            return BrekdToLibrary(s != kMonOk ? MonResultToError(s) : SioIdentify(ctx));
        }
        uint8_t version[2];
        (void)SioDialog(ctx, kSioVersion, 0, nullptr, 0, version, sizeof version);
    }
    return 0;
}
