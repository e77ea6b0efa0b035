// The framed request/reply exchange with the slave: codec, dialog, resynchronisation.
#pragma once
#include <cstddef>
#include <cstdint>

#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_proto.h"

// Process-wide link statistics, never reset.
struct SioLinkCounters {
    uint32_t exchanges;
    uint32_t resyncs;
    uint32_t repeated_replies;
    uint32_t failed_repeats;
};
static_assert(sizeof(SioLinkCounters) == 16);
SioLinkCounters* SioLinkCountersGet();

// Builds a frame into out (room for kSioFrameMax bytes); its size, or 0 for a payload above
// kSioPayloadMax.
size_t SioFrameEncode(uint8_t seq, uint8_t type, uint8_t channel, const uint8_t* payload, size_t length,
                      uint8_t* out);
// Checks a received frame (head, length byte, then the clamped length of bytes): 0 with the
// payload length, or kSioErrCheck.
int SioFrameCheck(const uint8_t* frame, size_t* payload_length);
// The three bytes of the sync frame, built once per process.
const uint8_t* SioSyncFrame();

// One complete exchange: 0 data reply (at most capacity bytes copied; its full payload length
// in *reply_length when given), 1 empty reply, or an error.
int SioDialog(SioContext* ctx, uint8_t type, uint8_t channel, const uint8_t* payload, size_t length,
              uint8_t* reply, size_t capacity, size_t* reply_length = nullptr);
// A control exchange: the sub-command alone, the data reply's bytes (at most cap) into reply.
int SioControl(SioContext* ctx, uint8_t sub, uint8_t* reply = nullptr, size_t cap = 0);
int SioResync(SioContext* ctx, uint8_t* frame, size_t* payload_length);
int SioReadFrame(SioContext* ctx, uint8_t* frame, size_t* payload_length);
