/*
 * Wraps one dialog in idle pacing: the plan made from the exchange count beforehand sets the hold,
 * and whether the reply was empty is reported back afterwards.
 */
#include "drivers/brekd/sio_pace.h"

#include "drivers/brekd/sio_link.h"

int SioPacedDialog(SioContext* ctx, uint8_t type, const uint8_t* payload, size_t length, uint8_t* reply,
                   size_t capacity, size_t* reply_length) {
    const uint64_t hold_us = idle_pace_plan(&ctx->idle, type, ctx->exchanges.load());
    int r = SioDialogHeld(ctx, hold_us, type, 0, payload, length, reply, capacity, reply_length);
    idle_pace_after(&ctx->idle, type, ctx->exchanges.load(), r == kSioEmpty);
    return r;
}
