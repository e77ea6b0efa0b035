#include "drivers/brekd/sio_pace.h"

#include "drivers/brekd/sio_link.h"

int SioPacedDialog(SioContext* ctx, uint8_t type, const uint8_t* payload, size_t length, uint8_t* reply,
                   size_t capacity, size_t* reply_length) {
    // The pause falls before the frame's first byte: a slave that waits for the rest of a frame
    // may give it up after a short silence, and the handshake promises the payload at once.
    idle_pace_before(&ctx->idle, type, ctx->exchanges.load());
    int r = SioDialog(ctx, type, 0, payload, length, reply, capacity, reply_length);
    idle_pace_after(&ctx->idle, type, ctx->exchanges.load(), r == kSioEmpty);
    return r;
}
