/*
 * Brings a slave from reset to running code over the serial port. SioBootstrapProbe checks that
 * the bootstrap answers, SioLoadLoader puts a small loader on the slave, and SioFastStep or
 * SioEchoStep sends the operating image segment by segment. The two step functions are state
 * machines whose place is kept in boot_state and the cursor of the context, so each call does a
 * little work and returns 1 for more. SioRunBoot repeats SioBootStep until it ends, and supplies
 * the images when a step asks for them.
 */
#include "drivers/brekd/sio_boot.h"

#include <cstring>

#include "drivers/brekd/brekd_state.h"
#include "drivers/brekd/sio_connect.h"
#include "drivers/brekd/sio_port.h"
#include "drivers/brekd/sio_proto.h"
#include "platform/clock.h"
#include "platform/wait.h"

const uint8_t kSioProbeProgram[32] = {0xe6, 0x58, 0x56, 0x00, 0xa5, 0x5a, 0xa5, 0xa5, 0x0d, 0xff, 0xcc,
                                      0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00,
                                      0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00};

namespace {

constexpr uint32_t kBootstrapSettleMs = 100;
// Upper limit of segment data sent in one call of a step function, so that control returns to the
// caller between pieces.
constexpr uint16_t kPieceBytes = 200;
constexpr size_t kFillPiece = 10;
constexpr int kFailedStepLimit = 4;
constexpr uint8_t kLoaderReady = 'X';
constexpr uint8_t kProbeAnswer = 'V';

const SioImage* op_image(const SioContext* ctx) { return static_cast<const SioImage*>(ctx->operating_image); }
const SioImage* ld_image(const SioContext* ctx) { return static_cast<const SioImage*>(ctx->loader_image); }

// The piece length has 16 bits, so n must not exceed 65535.
int send(SioContext* ctx, const uint8_t* p, size_t n) {
    SioPiece piece{p, static_cast<uint16_t>(n)};
    return SioWriteBytes(ctx, &piece, 1);
}

// Reset into bootstrap mode, the 0x00 byte, and the bootstrap's answer to it dropped.
int enter_bootstrap(SioContext* ctx) {
    int r = ctx->slave_id == kSioIdSio ? SioResetSlaveBreak(ctx, true) : SioResetSlave(ctx, true);
    if (r != 0) return r;
    uint8_t zero = 0;
    r = send(ctx, &zero, 1);
    if (r != 0) return r;
    // The answer needs time to arrive before the flush; a byte that came later would be read as
    // the reply to the next thing sent.
    SioWaitMs(kBootstrapSettleMs);
    SioFlush(ctx);
    return 0;
}

// Measured from boot_step_time, which the step functions renew on confirmed progress. It therefore
// limits the time without progress and not the length of the whole download.
bool boot_timed_out(const SioContext* ctx) { return clock_ms() - ctx->boot_step_time >= ctx->boot_timeout_ms; }

void put_head(uint8_t* out, const SioSegment& s) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(s.address >> (8 * i));
    out[4] = static_cast<uint8_t>(s.length);
    out[5] = static_cast<uint8_t>(s.length >> 8);
}

// The cursor's segment, or null past the list (never past the closing segment).
const SioSegment* cursor_segment(const SioContext* ctx) {
    const SioImage* img = op_image(ctx);
    // The index counts from 1, and 0 means that no segment is selected.
    if (img == nullptr || ctx->cursor.index == 0 || ctx->cursor.index > img->segments.size()) return nullptr;
    return &img->segments[ctx->cursor.index - 1];
}

}  // namespace

// Makes up to two attempts, each from a fresh reset. A failed reset ends the probe at once; a
// failed send, a missing answer or a wrong byte leads to the second attempt, whose error is the
// one returned.
int SioBootstrapProbe(SioContext* ctx) {
    int r = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        r = enter_bootstrap(ctx);
        if (r != 0) return r;
        r = send(ctx, kSioProbeProgram, sizeof kSioProbeProgram);
        if (r != 0) continue;
        uint8_t b = 0;
        r = SioRead(ctx, &b);
        if (r == 0 && b != kProbeAnswer) r = kSioErrAnswer;
        if (r == 0) return 0;
    }
    return r;
}

// Sends the loader in two parts: the first kSioBootProgram bytes for the bootstrap, then the rest
// for the program just started. The segment must be no shorter than kSioBootProgram and no longer
// than kSioLoaderArea, or the size subtractions below would wrap.
int SioLoadLoader(SioContext* ctx) {
    const SioImage* img = ld_image(ctx);
    if (!SioImageIsLoader(img)) return kSioErrBootFailed;
    const SioSegment& s = img->segments[0];
    int r = enter_bootstrap(ctx);
    if (r != 0) return r;
    r = send(ctx, s.data, kSioBootProgram);
    if (r != 0) return r;
    const uint8_t* body = s.data + kSioBootProgram;
    size_t body_len = s.length - kSioBootProgram;
    uint8_t b = 0;
    r = SioRead(ctx, &b);
    // Only a time-out leads to the silent variant; other errors end the load. The area is the body
    // padded with 0xFF to its full size, and the body is still sent again afterwards.
    if (r == kSioErrTimeout) {
        // A bootstrap program that waits silently: give it the loader area first.
        uint8_t area[kSioLoaderArea - kSioBootProgram];
        std::memset(area, 0xFF, sizeof area);
        std::memcpy(area, body, body_len);
        r = send(ctx, area, sizeof area);
        if (r == 0) r = SioWaitSent(ctx);
        if (r == 0) r = SioRead(ctx, &b);
    }
    if (r < 0) return r;
    r = send(ctx, body, body_len);
    if (r != 0) return r;
    static const uint8_t fill[kFillPiece] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Pads the transfer to exactly kSioLoaderArea bytes, counting the boot program. With 23 bytes
    // left, the pieces are 10, 10 and 3.
    for (size_t left = kSioLoaderArea - s.length; left > 0;) {
        size_t n = left < kFillPiece ? left : kFillPiece;
        r = send(ctx, fill, n);
        if (r != 0) return r;
        left -= n;
    }
    r = SioWaitSent(ctx);
    if (r != 0) return r;
    r = SioRead(ctx, &b);
    if (r < 0) return r;
    // The earlier byte only had to arrive; this one must be the loader's ready mark.
    return b == kLoaderReady ? 0 : kSioErrAnswer;
}

// Sends a segment in bulk and has it confirmed by its check word. The states run 10 start, 11
// select, 12 head, 13 data, 14 check, 15 wait for ready; 11 to 14 repeat for each segment. A null
// segment is caught in 11, and the later states rely on that because the index changes only in 14.
int SioFastStep(SioContext* ctx) {
    if (boot_timed_out(ctx)) return kSioErrTimeout;
    SioDownloadCursor& c = ctx->cursor;
    for (;;) {
        switch (ctx->boot_state) {
            case 10:
                c.index = 1;
                ctx->boot_state = 11;
                break;
            case 11: {
                const SioSegment* s = cursor_segment(ctx);
                if (s == nullptr) return kSioErrBootFailed;
                c.data = s->data;
                ctx->boot_state = 12;
                break;
            }
            case 12: {
                const SioSegment* s = cursor_segment(ctx);
                TraceWinPrintf("ADR=%lx, LNG=%x\n", static_cast<unsigned long>(s->address), s->length);
                uint8_t head[6];
                put_head(head, *s);
                int r = send(ctx, head, sizeof head);
                if (r != 0) return r;
                // Reset with each head, so a repeated segment starts from its first byte.
                c.sent = 0;
                ctx->boot_state = 13;
                break;
            }
            case 13: {
                const SioSegment* s = cursor_segment(ctx);
                // A 450-byte segment takes calls of 200, 200 and 50 bytes, and a fourth that moves
                // on to the check. The closing segment has no data and moves on at once.
                if (c.sent >= s->length) {
                    ctx->boot_state = 14;
                    return 1;
                }
                uint16_t n = static_cast<uint16_t>(s->length - c.sent);
                if (n > kPieceBytes) n = kPieceBytes;
                int r = send(ctx, c.data + c.sent, n);
                if (r != 0) return r;
                c.sent = static_cast<uint16_t>(c.sent + n);
                return 1;
            }
            case 14: {
                // Polled without blocking, so the time-out test at the top of the next call bounds
                // the wait.
                if (SioRxCount(ctx) == 0) return 1;
                const SioSegment* s = cursor_segment(ctx);
                uint8_t low = 0, high = 0;
                int r = SioRead(ctx, &low);
                if (r < 0) return r;
                // The low byte is sent back before the high byte is read. With low 0x34 and high
                // 0x12 the word is 0x1234.
                r = send(ctx, &low, 1);
                if (r != 0) return r;
                r = SioRead(ctx, &high);
                if (r < 0) return r;
                bool good = static_cast<uint16_t>(high << 8 | low) == s->check;
                bool last = s->length == 0;
                if (good) {
                    ++c.index;
                    // Renewed only for a good check, so a segment that keeps failing is repeated
                    // until the boot time-out ends it.
                    ctx->boot_step_time = clock_ms();
                }
                // A wrong check word sends the same segment again.
                ctx->boot_state = good && last ? 15 : 11;
                break;
            }
            case 15:
                return SioWaitReady(ctx, ctx->ready_wait_ms);
            default:
                return kSioErrBootFailed;
        }
    }
}

// The variant in which the slave echoes each data byte. The loader's prompt is awaited once, in
// state 11; later segments start again at 12. There is no check word and no repeat: the first
// wrong echo ends the step with kSioErrAnswer.
int SioEchoStep(SioContext* ctx) {
    if (boot_timed_out(ctx)) return kSioErrTimeout;
    SioDownloadCursor& c = ctx->cursor;
    for (;;) {
        switch (ctx->boot_state) {
            case 10:
                c.index = 1;
                ctx->boot_state = 11;
                break;
            case 11: {
                // The loader's prompt; polled, so the boot time-out bounds the wait.
                if (SioRxCount(ctx) == 0) return 1;
                uint8_t b = 0;
                int r = SioRead(ctx, &b);
                if (r < 0) return r;
                ctx->boot_state = 12;
                break;
            }
            case 12: {
                const SioSegment* s = cursor_segment(ctx);
                if (s == nullptr) return kSioErrBootFailed;
                c.data = s->data;
                ctx->boot_state = 13;
                break;
            }
            case 13: {
                const SioSegment* s = cursor_segment(ctx);
                uint8_t head[6];
                put_head(head, *s);
                int r = send(ctx, head, sizeof head);
                if (r != 0) return r;
                c.sent = 0;
                ctx->boot_state = 14;
                break;
            }
            case 14: {
                const SioSegment* s = cursor_segment(ctx);
                if (c.sent >= s->length) {
                    ctx->boot_state = 15;
                    break;
                }
                uint16_t n = static_cast<uint16_t>(s->length - c.sent);
                if (n > kPieceBytes) n = kPieceBytes;
                for (uint16_t i = 0; i < n; ++i) {
                    uint8_t want = c.data[c.sent + i];
                    int r = send(ctx, &want, 1);
                    if (r != 0) return r;
                    uint8_t got = 0;
                    r = SioRead(ctx, &got);
                    if (r < 0) return r;
                    if (got != want) return kSioErrAnswer;
                    // Renewed for each echoed byte, so a long segment on a slow link does not run
                    // into the boot time-out.
                    ctx->boot_step_time = clock_ms();
                }
                c.sent = static_cast<uint16_t>(c.sent + n);
                return 1;
            }
            case 15: {
                // Read before the index moves on, since cursor_segment looks at the current index.
                bool last = cursor_segment(ctx)->length == 0;
                ++c.index;
                ctx->boot_step_time = clock_ms();
                ctx->boot_state = last ? 16 : 12;
                break;
            }
            case 16:
                return SioWaitReady(ctx, ctx->ready_wait_ms);
            default:
                return kSioErrBootFailed;
        }
    }
}

// Returns 0 when the slave is up. A request for an image is met from the arguments and the step
// repeated; a null image returns the request to the caller instead. A port that cannot be opened
// is returned as it is, without touching the state or the failure count.
int SioRunBoot(const SioImage* loader, SioContext* ctx, const SioImage* operating) {
    for (;;) {
        int r = SioBootStep(ctx);
        if (r == 0) return 0;
        if (r == 1) continue;
        if (r == kSioErrPortOpen) return r;
        if (r == kSioErrNeedOperating) {
            if (operating == nullptr) return r;
            ctx->operating_image = operating;
            continue;
        }
        if (r == kSioErrNeedLoader) {
            if (loader == nullptr) return r;
            ctx->loader_image = loader;
            continue;
        }
        ctx->boot_state = 0;
        // The count is kept in the context across calls. Starting from 0, the first three failures
        // return their own error, with the state back at 0 for a new try, and the fourth returns
        // kSioErrBootFailed.
        if (++ctx->failed_steps >= kFailedStepLimit) return kSioErrBootFailed;
        return r;
    }
}
