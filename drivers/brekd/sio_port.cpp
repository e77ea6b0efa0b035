// COMn port layer: raw port, polled time-outs, modem-line reset pulses. The DUVOVI UART
// kernel driver does not exist on this system, so its open always fails and COM1/COM2 use
// COMn as well.
#include "drivers/brekd/sio_port.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "drivers/brekd/sio_connect.h"
#include "drivers/brekd/sio_proto.h"
#include "platform/clock.h"
#include "platform/wait.h"

namespace {

constexpr size_t kWriteChunk = 1000;
constexpr uint32_t kStalledQueue = 0x0FFFFFFF;  // what a failed status query counts as

SerialPort port_of(SioContext* ctx) { return ctx->port != nullptr ? ctx->port->handle : 0; }

uint32_t elapsed(uint32_t since) { return clock_ms() - since; }

int readable(void* ctx, int timeout_ms) { return serial_wait(port_of(static_cast<SioContext*>(ctx)), false, timeout_ms); }
int writable(void* ctx, int timeout_ms) { return serial_wait(port_of(static_cast<SioContext*>(ctx)), true, timeout_ms); }

// One pause of a polling loop: until the port has input (or room to write), at most a
// millisecond, and a clock tick under the virtual clock.
void pause(SioContext* ctx, bool for_output, IdleWait* w) { wait_ready(w, for_output ? writable : readable, ctx, 1); }

bool duvovi_open(int /*com*/) { return false; }

// Counts stalls of the output queue; true when the fourth stall past the write time-out came.
struct StallWatch {
    bool noted = false;
    uint32_t since = 0;
    uint32_t queue = 0;
    int count = 0;

    bool stalled(SioContext* ctx, uint32_t queue_now) {
        if (!noted || queue_now != queue) {
            noted = true;
            since = clock_ms();
            queue = queue_now;
            count = 0;
            return false;
        }
        if (elapsed(since) < ctx->write_timeout_ms) {
            count = 0;
            return false;
        }
        return ++count >= 4;
    }
};

uint32_t out_queue(SioContext* ctx) {
    SerialStatus st{};
    if (serial_status(port_of(ctx), &st) != 0) return kStalledQueue;
    ctx->port->errors |= st.errors;
    return st.out_queue;
}

int write_all(SioContext* ctx, const uint8_t* data, size_t length) {
    StallWatch watch;
    IdleWait w{};
    while (length > 0) {
        size_t chunk = length < kWriteChunk ? length : kWriteChunk;
        int n = serial_write(port_of(ctx), data, chunk);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            watch.noted = false;
            wait_progress(&w);
            continue;
        }
        if (watch.stalled(ctx, out_queue(ctx))) return kSioErrSend;
        pause(ctx, true, &w);
    }
    return kSioOk;
}

void set_line(SioContext* ctx, SerialLine line, bool on) {
    // Pseudo-terminals have no modem lines; the port layer passes the change on regardless.
    (void)serial_set_line(port_of(ctx), line, on);
}

}  // namespace

void SioWaitTick() {
    uint32_t t0 = clock_ms();
    while (clock_ms() == t0) clock_sleep_ms(1);
}

void SioWaitMs(uint32_t ms) {
    uint32_t t0 = clock_ms();
    while (elapsed(t0) < ms) clock_sleep_ms(ms - elapsed(t0));
}

int SioSetDcb(SioPortRecord* rec, int parity_code, int data_bits, int stop_code) {
    int stop_bits = stop_code == 2 ? 2 : 1;
    if (serial_configure(rec->handle, 115200, parity_code, data_bits, stop_bits) != 0) return -3;
    serial_purge(rec->handle);
    return 0;
}

int SioSetupPort(SioPortRecord** slot, int com, int parity_code, int data_bits, int stop_code) {
    if (*slot != nullptr) return 0;
    auto* rec = new (std::nothrow) SioPortRecord{};
    if (rec == nullptr) return -1;
    rec->handle = serial_open(com);
    if (rec->handle == 0) {
        TraceWinPrintf("Cannot open COM%d: %s\n", com, serial_open_error());
        delete rec;
        return -2;
    }
    int r = SioSetDcb(rec, parity_code, data_bits, stop_code);
    if (r != 0) {
        serial_close(rec->handle);
        delete rec;
        return r;
    }
    *slot = rec;
    return 0;
}

int SioOpen32(SioContext* ctx, char parity, int data_bits, int stop_bits) {
    std::printf("SioOpen32 com=%d\n", ctx->com);
    std::fflush(stdout);
    ctx->baud = 115200;
    ctx->baud_char = 'W';
    if ((ctx->com == 1 || ctx->com == 2) && (ctx->flags & kSioFlagMayUseDuvovi) != 0) {
        if (duvovi_open(ctx->com)) {
            ctx->flags |= kSioFlagDuvoviInUse;
            ctx->duvovi_com = ctx->com;
            ctx->port_open = 1;
            return kSioOk;
        }
        if ((ctx->flags & kSioFlagDuvoviInUse) != 0) return kSioErrPortOpen;
    }
    int parity_code = (parity == 'E' || parity == 'e') ? 2 : (parity == 'O' || parity == 'o') ? 1 : 0;
    int stop_code = stop_bits == 2 ? 2 : 0;
    if (SioSetupPort(&ctx->port, ctx->com, parity_code, data_bits, stop_code) != 0) return kSioErrPortOpen;
    SioFlush(ctx);
    ctx->port_open = 1;
    return kSioOk;
}

void SISClose(SioContext* ctx) {
    if (ctx->port != nullptr) {
        (void)SioResetSlave(ctx, false);
        serial_purge(ctx->port->handle);
        serial_close(ctx->port->handle);
        delete ctx->port;
        ctx->port = nullptr;
    }
    ctx->flags &= static_cast<uint8_t>(~kSioFlagDuvoviInUse);
    ctx->duvovi_com = 0;
    ctx->port_open = 0;
}

int SioWriteBytes(SioContext* ctx, const SioPiece* pieces, int count) {
    if (ctx->port == nullptr) return kSioErrSend;
    // Pieces that fit one frame go out in one write: the same bytes, fewer calls.
    uint8_t joined[kSioFrameMax];
    size_t total = 0;
    for (int i = 0; i < count && total <= sizeof joined; ++i) total += pieces[i].length;
    if (count > 1 && total <= sizeof joined) {
        size_t at = 0;
        for (int i = 0; i < count; ++i) {
            if (pieces[i].length > 0) std::memcpy(joined + at, pieces[i].data, pieces[i].length);
            at += pieces[i].length;
        }
        return total > 0 ? write_all(ctx, joined, total) : kSioOk;
    }
    for (int i = 0; i < count; ++i) {
        if (pieces[i].length == 0) continue;
        int r = write_all(ctx, pieces[i].data, pieces[i].length);
        if (r != 0) return r;
    }
    return kSioOk;
}

int SioSend(SioContext* ctx, const uint8_t* data, size_t length) {
    SioPiece piece{data, static_cast<uint16_t>(length)};
    return SioWriteBytes(ctx, &piece, 1);
}

int SioWaitSent(SioContext* ctx) {
    if (ctx->port == nullptr) return kSioErrSend;
    StallWatch watch;
    IdleWait w{};
    uint32_t last = 0;
    for (;;) {
        SerialStatus st{};
        if (serial_status(port_of(ctx), &st) != 0) return kSioErrSend;
        ctx->port->errors |= st.errors;
        if (st.out_queue == 0) return kSioOk;
        if (watch.stalled(ctx, st.out_queue)) return kSioErrSend;
        // No readiness tells that the queue has drained: back off while it stays the same.
        if (st.out_queue != last) wait_progress(&w);
        last = st.out_queue;
        wait_idle(&w);
    }
}

namespace {

// Reads count bytes, each echoed to the slave; with length_max set, the second byte read is a
// frame's length byte and adds that many more (at most length_max). Every byte goes back before
// the reader waits again or returns, bytes that arrived together in one write. A failed echo
// does not end the read: the bytes are still taken, so that the caller checks a whole frame
// and never a tail left from before; it is the result once all are in.
int read_echoed(SioContext* ctx, uint8_t* buffer, size_t count, size_t length_max) {
    if (ctx->port == nullptr) return kSioErrTimeout;
    size_t want = count;
    size_t have = 0;
    size_t echoed = 0;
    int sent = kSioOk;
    uint32_t since = clock_ms();
    int late_polls = 0;
    IdleWait w{};
    auto echo = [&] {
        if (echoed < have && write_all(ctx, buffer + echoed, have - echoed) != 0) sent = kSioErrSend;
        echoed = have;
    };
    while (have < want) {
        int n = serial_read(port_of(ctx), buffer + have, want - have);
        if (n > 0) {
            const bool had_length = have >= 2;
            have += static_cast<size_t>(n);
            if (length_max != 0 && !had_length && have >= 2) want += buffer[1] < length_max ? buffer[1] : length_max;
            since = clock_ms();
            late_polls = 0;
            continue;
        }
        echo();
        if (elapsed(since) >= ctx->byte_timeout_ms) {
            if (++late_polls >= 3) return kSioErrTimeout;
        } else {
            late_polls = 0;
        }
        pause(ctx, false, &w);
    }
    echo();
    return sent != kSioOk ? sent : SioCommErrors(ctx);
}

}  // namespace

int SioReadBytes(SioContext* ctx, uint8_t* buffer, size_t count) { return read_echoed(ctx, buffer, count, 0); }

int SioReadFrameBytes(SioContext* ctx, uint8_t* frame, size_t length_max) {
    return read_echoed(ctx, frame, 2, length_max);
}

int SioRead(SioContext* ctx, uint8_t* byte) {
    if (ctx->port == nullptr) return kSioErrTimeout;
    uint32_t since = clock_ms();
    int late_polls = 0;
    IdleWait w{};
    for (;;) {
        int n = serial_read(port_of(ctx), byte, 1);
        if (n > 0) return SioCommErrors(ctx);
        if (elapsed(since) >= ctx->byte_timeout_ms) {
            if (++late_polls >= 3) return kSioErrTimeout;
        } else {
            late_polls = 0;
        }
        pause(ctx, false, &w);
    }
}

uint32_t SioRxCount(SioContext* ctx) {
    if (ctx->port == nullptr) return 0;
    SerialStatus st{};
    if (serial_status(port_of(ctx), &st) != 0) return 0;
    ctx->port->errors |= st.errors;
    return st.in_queue;
}

void SioFlush(SioContext* ctx) {
    if (ctx->port == nullptr) return;
    uint8_t sink[256];
    // Only what was waiting when the flush began: a slave that keeps sending cannot hold us.
    uint32_t waiting = SioRxCount(ctx);
    while (waiting > 0) {
        size_t want = waiting < sizeof sink ? waiting : sizeof sink;
        int n = serial_read(port_of(ctx), sink, want);
        if (n <= 0) break;
        waiting -= static_cast<uint32_t>(n) < waiting ? static_cast<uint32_t>(n) : waiting;
    }
    SerialStatus st{};
    if (serial_status(port_of(ctx), &st) == 0) ctx->port->errors = 0;
}

int SioCommErrors(SioContext* ctx) {
    if (ctx->port == nullptr) return 1;
    uint32_t now = 0;
    if (serial_errors(port_of(ctx), &now) != 0) return 1;
    uint32_t e = ctx->port->errors | now;
    ctx->port->errors = 0;
    if ((e & (kSerialOverrun | kSerialRxOverflow)) != 0) return kSioErrOverrun;
    if ((e & (kSerialFraming | kSerialParity)) != 0) return kSioErrFraming;
    return 0;
}

int SioResetSlave(SioContext* ctx, bool bootstrap) {
    SioFlush(ctx);
    SioWaitTick();
    if (bootstrap) set_line(ctx, kSerialDtr, true);
    set_line(ctx, kSerialRts, true);
    SioWaitTick();
    set_line(ctx, kSerialRts, false);
    SioWaitTick();
    if (bootstrap) {
        set_line(ctx, kSerialDtr, false);
        return kSioOk;
    }
    return SioWaitReady(ctx, ctx->ready_wait_ms);
}

int SioResetSlaveBreak(SioContext* ctx, bool bootstrap) {
    set_line(ctx, kSerialRts, false);
    set_line(ctx, kSerialBreak, true);
    set_line(ctx, kSerialRts, true);
    set_line(ctx, kSerialBreak, true);
    SioWaitTick();
    set_line(ctx, kSerialBreak, false);
    if (!bootstrap) set_line(ctx, kSerialRts, false);
    SioWaitMs(ctx->reset_hold_ms);
    if (bootstrap) {
        set_line(ctx, kSerialRts, false);
        return kSioOk;
    }
    return SioWaitReady(ctx, ctx->ready_wait_ms);
}
