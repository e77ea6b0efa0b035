// SlaveSioIoctl: the control codes, most of them carried to the slave as control frames.
#include <cstdarg>
#include <cstring>

#include "drivers/brekd/brekd_state.h"
#include "drivers/brekd/flash_cdb.h"
#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_link.h"
#include "drivers/brekd/sio_port.h"

namespace {

// Arguments after the code, read only as far as a code uses them.
struct IoctlArgs {
    // A pointer, so that passing IoctlArgs by value still advances the caller's one list.
    va_list* ap;
    // Arguments must be passed pointer-sized, since a plain int would be read with the wrong type.
    // Calls to next() have to follow the argument order.
    intptr_t next() { return va_arg(*ap, intptr_t); }
};

// The common result: negative exchange results become slave errors, which the library's
// exception path also hears about.
int generic(const SioSlot* slot, int r) {
    if (r >= 0) return r;
    // Codes that are already shifted pass unchanged: -19 becomes -10019, while -10019 stays.
    // SlaveDsoLoad returns both kinds.
    int code = r > SLAVE_ERROR_BASE ? r + SLAVE_ERROR_BASE : r;
    if (slot != nullptr && slot->io != nullptr && slot->io->master_exception != nullptr)
        slot->io->master_exception(code);
    return code;
}

// A caller's null pointer: a parameter error, not a failed exchange, so the slave is not
// marked for a reboot.
int bad_parameter() { return BrekdToLibrary(kBrekdErrBadParameter); }

// Accepts a null context, so the cases in dispatch that go through here need no connection check
// of their own.
int ctl(SioContext* ctx, const uint8_t* req, size_t n, uint8_t* reply, size_t cap, size_t* got = nullptr) {
    if (ctx == nullptr) return kBrekdErrNotConnected;
    return SioDialog(ctx, kSioControl, 0, req, n, reply, cap, got);
}

// A control with a one-byte reply: the byte on a data reply, else the exchange's result.
int byte_query(const SioSlot* slot, SioContext* ctx, uint8_t sub) {
    uint8_t b = 0;
    int r = ctl(ctx, &sub, 1, &b, 1);
    return r == kSioOk ? b : generic(slot, r);
}

// Reply of a fixed size into the caller's buffer.
int into_buffer(const SioSlot* slot, SioContext* ctx, uint8_t sub, void* buffer, size_t size) {
    // Checked before the exchange, so a null buffer sends nothing to the slave. The buffer must
    // hold size bytes, which cannot be verified here.
    if (buffer == nullptr) return bad_parameter();
    return generic(slot, ctl(ctx, &sub, 1, static_cast<uint8_t*>(buffer), size));
}

// Reply bytes stored zero-extended in the u32 the caller names.
int into_u32(const SioSlot* slot, SioContext* ctx, const uint8_t* req, size_t n, size_t reply_size,
             uint32_t* out) {
    if (out == nullptr) return bad_parameter();
    // Zeroed, so a one-byte reply leaves the upper byte 0. The caller's value is written even
    // after a failed exchange; with no context it becomes 0.
    uint8_t b[2] = {0, 0};
    int r = ctl(ctx, req, n, b, reply_size);
    *out = static_cast<uint32_t>(b[0] | b[1] << 8);
    return generic(slot, r);
}

// Returns 1 once total bytes are in, 0 when the slave runs empty first, and a negative code on an
// error. After 0 the blocks already read stay in the buffer, but their count is not reported. A
// total of 0 or less gives 1 without an exchange.
int read_blocks(const SioSlot* slot, SioContext* ctx, uint8_t* buffer, intptr_t total) {
    if (total > 0 && buffer == nullptr) return bad_parameter();
    intptr_t done = 0;
    while (done < total) {
        intptr_t left = total - done;
        auto block = static_cast<uint8_t>(left < static_cast<intptr_t>(kSioReadBlockMax) ? left : kSioReadBlockMax);
        uint8_t req[2] = {kSioCtlReadBlock, block};
        size_t got = 0;
        int r = ctl(ctx, req, sizeof req, buffer + done, block, &got);
        if (r == kSioEmpty) return 0;
        // A failed exchange or a short block is an error, not a finished read.
        if (r < 0) return generic(slot, r);
        if (got < block) return generic(slot, kSioErrAnswer);
        done += block;
    }
    return 1;
}

// Cable 4 fits every kind. Otherwise kind 1 wants 0, kind 2 wants 2, kind 4 wants 1, and kind 3
// takes nothing else. Kinds outside 1 to 4 are not checked.
bool cable_fits(intptr_t kind, uint16_t cable) {
    switch (kind) {
        case 1: return cable == 0 || cable == 4;
        case 2: return cable == 2 || cable == 4;
        case 3: return cable == 4;
        case 4: return cable == 1 || cable == 4;
        default: return true;
    }
}

int close_slot(SioSlot* slot) {
    if (slot == nullptr || slot->ctx == nullptr) return 0;
    SioContext* ctx = slot->ctx;
    // Lock and hook go first, so nothing under SISClose can take the lock through them. The null
    // also keeps SioContextFree from deleting the mutex a second time.
    delete ctx->lock;
    ctx->lock = nullptr;
    ctx->access_hook = nullptr;
    TraceWinPrintf("SIOCLOSEB, call SISClose()\n");
    SISClose(ctx);
    SioContextFree(ctx);
    slot->ctx = nullptr;
    return 0;
}

int dispatch(int slave_index, int code, IoctlArgs a) {
    SioSlot* slot = SioSlotFind(slave_index);
    SioContext* ctx = slot != nullptr ? slot->ctx : nullptr;
    switch (code) {
        case SI_IOCTL_1: {
            intptr_t ev = a.next();
            intptr_t value = a.next();
            if (ev < 0 || ev >= 10) return 0;
            uint8_t req[2] = {static_cast<uint8_t>(ev), static_cast<uint8_t>(value)};
            if (ctx == nullptr) return generic(slot, kBrekdErrNotConnected);
            return generic(slot, SioDialog(ctx, kSioEventSet, 0, req, 2, nullptr, 0));
        }
        case SI_IOCTL_2: {
            intptr_t ev = a.next();
            if (ev < 0 || ev >= 10) return 0;
            if (ctx == nullptr) return generic(slot, kBrekdErrNotConnected);
            uint8_t req = static_cast<uint8_t>(ev);
            uint8_t value = 0;
            int r = SioDialog(ctx, kSioEventGet, 0, &req, 1, &value, 1);
            if (r < 0) return generic(slot, r);
            return r == kSioOk ? value : 0;
        }
        case SI_IOCTL_3:
        case SI_IOCTL_4:
        case SI_IOCTL_16:
        case SI_IOCTL_18:
            return 0;
        case SLAVE_FLUSH: {
            uint8_t req[3] = {kSioCtlFlush};
            SioPut16(req + 1, static_cast<uint32_t>(a.next()));
            return generic(slot, ctl(ctx, req, sizeof req, nullptr, 0));
        }
        case SI_IOCTL_7: return byte_query(slot, ctx, kSioCtl07);
        case SI_IOCTL_10: {
            uint8_t req[2] = {kSioCtl10, static_cast<uint8_t>(a.next() != 0 ? 0 : 90)};
            return generic(slot, ctl(ctx, req, sizeof req, nullptr, 0));
        }
        case SI_IOCTL_11: return byte_query(slot, ctx, kSioCtl11);
        case SI_IOCTL_12: {
            int r = byte_query(slot, ctx, kSioCtl11);
            if (r <= 0) return r;
            uint8_t sub = kSioCtl12;
            int r2 = ctl(ctx, &sub, 1, nullptr, 0);
            return r2 < 0 ? generic(slot, r2) : r;
        }
        case SI_IOCTL_17: {
            auto* out = reinterpret_cast<uint32_t*>(a.next());
            uint8_t sub = kSioCtl17;
            return into_u32(slot, ctx, &sub, 1, 1, out);
        }
        case SI_IOCTL_19: {
            auto* buffer = reinterpret_cast<uint8_t*>(a.next());
            intptr_t total = a.next();
            return read_blocks(slot, ctx, buffer, total);
        }
        case SI_IOCTL_20: return into_buffer(slot, ctx, kSioCtlInfo20, reinterpret_cast<void*>(a.next()), 4);
        case SI_IOCTL_22: {
            auto* out = reinterpret_cast<uint32_t*>(a.next());
            uint8_t sub = kSioCtl22;
            return into_u32(slot, ctx, &sub, 1, 2, out);
        }
        case SLAVE_SET_MUX: {
            auto* sel = reinterpret_cast<const uint8_t*>(a.next());
            auto* out = reinterpret_cast<uint32_t*>(a.next());
            if (sel == nullptr) return bad_parameter();
            TraceWinPrintf("SLAVE_SET_MUX type=%02x pin=%02x tok=%02x\n", sel[0], sel[1], sel[2]);
            uint8_t req[4] = {kSioCtlSetMux, sel[0], sel[1], sel[2]};
            return into_u32(slot, ctx, req, sizeof req, 1, out);
        }
        case SI_IOCTL_28:
        case SI_IOCTL_39: {
            uint8_t req[3] = {static_cast<uint8_t>(code == SI_IOCTL_28 ? kSioCtl28 : kSioCtl39)};
            SioPut16(req + 1, static_cast<uint32_t>(a.next()));
            uint8_t unused;
            return generic(slot, ctl(ctx, req, sizeof req, &unused, 1));
        }
        case SI_IOCTL_29: {
            uint8_t req[4] = {kSioCtl29};
            SioPut16(req + 1, static_cast<uint32_t>(a.next()));
            req[3] = static_cast<uint8_t>(a.next());
            uint8_t unused;
            return generic(slot, ctl(ctx, req, sizeof req, &unused, 1));
        }
        case SI_IOCTL_30: {
            intptr_t kind = a.next();
            return cable_fits(kind, ctx != nullptr ? ctx->cable : 0) ? 0 : -5005;
        }
        case SI_IOCTL_31: {
            auto* out = reinterpret_cast<SioLinkCounters**>(a.next());
            if (out != nullptr) *out = SioLinkCountersGet();
            return 0;
        }
        case SI_IOCTL_32: return into_buffer(slot, ctx, kSioCtl32, reinterpret_cast<void*>(a.next()), 14);
        case SI_IOCTL_33: {
            auto* data = reinterpret_cast<const uint8_t*>(a.next());
            if (data == nullptr) return bad_parameter();
            uint8_t req[15] = {kSioCtl33};
            std::memcpy(req + 1, data, 14);
            uint8_t unused;
            return generic(slot, ctl(ctx, req, sizeof req, &unused, 1));
        }
        case SI_IOCTL_34: {
            auto* out = reinterpret_cast<uint8_t*>(a.next());
            if (out == nullptr) return 0;
            if (ctx != nullptr)
                std::memcpy(out, ctx->key_eeprom + 17, 3);
            else
                std::memset(out, 0, 3);
            return 0;
        }
        case SI_IOCTL_35: {
            uint8_t req[5] = {kSioCtl35};
            SioPut32(req + 1, static_cast<uint32_t>(a.next()));
            uint8_t unused;
            return generic(slot, ctl(ctx, req, sizeof req, &unused, 1));
        }
        case SLAVE_DSO_LOAD: {
            TraceWinPrintf("SLAVE_DSO_LOAD\n");
            int r = SlaveDsoLoad(slave_index, static_cast<int>(a.next()),
                                 slot != nullptr && slot->io != nullptr ? slot->io->cdb_path : nullptr);
            // No such DSO: nothing was exchanged, so it is no slave error and no reason to reboot.
            return r == kFlashCdbErrFile ? r : generic(slot, r);
        }
        case SIOCLOSEB: return close_slot(slot);
        case SI_IOCTL_40: {
            uint8_t req[2] = {kSioCtl40, static_cast<uint8_t>(a.next())};
            return generic(slot, ctl(ctx, req, sizeof req, nullptr, 0));
        }
        case SI_IOCTL_41: return into_buffer(slot, ctx, kSioCtl41, reinterpret_cast<void*>(a.next()), 4);
        case SI_IOCTL_42:
            BrekdHostState()->host_flag = 0;
            return 0;
        default:
            return SLAVE_ERR_UNSUPPORTED;
    }
}

}  // namespace

QORN_API int SlaveSioIoctl(int slave_index, int code, ...) {
    va_list ap;
    va_start(ap, code);
    int r = dispatch(slave_index, code, IoctlArgs{&ap});
    va_end(ap);
    return r;
}
