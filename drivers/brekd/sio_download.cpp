// The segment download through the loader, states 10 and above of the boot state machine:
// the fast download (the loader answers each segment's check word) and the echoed one (the
// loader echoes every byte).
#include "drivers/brekd/sio_download.h"

#include "drivers/brekd/brekd_state.h"
#include "drivers/brekd/sio_connect.h"
#include "drivers/brekd/sio_port.h"
#include "drivers/brekd/sio_proto.h"
#include "platform/clock.h"

namespace {

constexpr uint16_t kPieceBytes = 200;

const SioImage* op_image(const SioContext* ctx) { return static_cast<const SioImage*>(ctx->operating_image); }

bool boot_timed_out(const SioContext* ctx) { return clock_ms() - ctx->boot_step_time >= ctx->boot_timeout_ms; }

// The cursor's segment, or null past the list (never past the closing segment).
const SioSegment* cursor_segment(const SioContext* ctx) {
    const SioImage* img = op_image(ctx);
    if (img == nullptr || ctx->cursor.index == 0 || ctx->cursor.index > img->segments.size()) return nullptr;
    return &img->segments[ctx->cursor.index - 1];
}

// The cursor takes the data of its segment: 0, or kSioErrBootFailed past the list.
int take_segment(SioContext* ctx) {
    const SioSegment* s = cursor_segment(ctx);
    if (s == nullptr) return kSioErrBootFailed;
    ctx->cursor.data = s->data;
    return 0;
}

// The segment's head: its 4-byte address and 2-byte length.
int send_head(SioContext* ctx, const SioSegment& s) {
    uint8_t head[6];
    SioPut32(head, s.address);
    SioPut16(head + 4, s.length);
    ctx->cursor.sent = 0;
    return SioSend(ctx, head, sizeof head);
}

// The size of the segment's next piece: what is left of it, at most kPieceBytes.
uint16_t next_piece(const SioContext* ctx, const SioSegment& s) {
    uint16_t n = static_cast<uint16_t>(s.length - ctx->cursor.sent);
    return n < kPieceBytes ? n : kPieceBytes;
}

}  // namespace

int SioFastStep(SioContext* ctx) {
    if (boot_timed_out(ctx)) return kSioErrTimeout;
    SioDownloadCursor& c = ctx->cursor;
    for (;;) {
        switch (ctx->boot_state) {
            case 10:
                c.index = 1;
                ctx->boot_state = 11;
                break;
            case 11:
                if (int r = take_segment(ctx); r != 0) return r;
                ctx->boot_state = 12;
                break;
            case 12: {
                const SioSegment* s = cursor_segment(ctx);
                TraceWinPrintf("ADR=%lx, LNG=%x\n", static_cast<unsigned long>(s->address), s->length);
                if (int r = send_head(ctx, *s); r != 0) return r;
                ctx->boot_state = 13;
                break;
            }
            case 13: {
                const SioSegment* s = cursor_segment(ctx);
                if (c.sent >= s->length) {
                    ctx->boot_state = 14;
                    return 1;
                }
                uint16_t n = next_piece(ctx, *s);
                int r = SioSend(ctx, c.data + c.sent, n);
                if (r != 0) return r;
                c.sent = static_cast<uint16_t>(c.sent + n);
                return 1;
            }
            case 14: {
                if (SioRxCount(ctx) == 0) return 1;
                const SioSegment* s = cursor_segment(ctx);
                uint8_t low = 0, high = 0;
                int r = SioRead(ctx, &low);
                if (r < 0) return r;
                r = SioSend(ctx, &low, 1);
                if (r != 0) return r;
                r = SioRead(ctx, &high);
                if (r < 0) return r;
                bool good = static_cast<uint16_t>(high << 8 | low) == s->check;
                bool last = s->length == 0;
                if (good) {
                    ++c.index;
                    ctx->boot_step_time = clock_ms();
                }
                // A wrong check word sends the same segment again; after the closing segment the
                // loader has started the code whatever its check word, so nothing more goes down.
                ctx->boot_state = last ? 15 : 11;
                break;
            }
            case 15:
                return SioWaitReady(ctx, ctx->ready_wait_ms);
            default:
                return kSioErrBootFailed;
        }
    }
}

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
            case 12:
                if (int r = take_segment(ctx); r != 0) return r;
                ctx->boot_state = 13;
                break;
            case 13:
                if (int r = send_head(ctx, *cursor_segment(ctx)); r != 0) return r;
                ctx->boot_state = 14;
                break;
            case 14: {
                const SioSegment* s = cursor_segment(ctx);
                if (c.sent >= s->length) {
                    ctx->boot_state = 15;
                    break;
                }
                uint16_t n = next_piece(ctx, *s);
                for (uint16_t i = 0; i < n; ++i) {
                    uint8_t want = c.data[c.sent + i];
                    int r = SioSend(ctx, &want, 1);
                    if (r != 0) return r;
                    uint8_t got = 0;
                    r = SioRead(ctx, &got);
                    if (r < 0) return r;
                    if (got != want) return kSioErrAnswer;
                    ctx->boot_step_time = clock_ms();
                }
                c.sent = static_cast<uint16_t>(c.sent + n);
                return 1;
            }
            case 15: {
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
