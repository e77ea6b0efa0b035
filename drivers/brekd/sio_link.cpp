#include "drivers/brekd/sio_link.h"

#include <cstring>

#include "drivers/brekd/crc16.h"
#include "drivers/brekd/sio_port.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kResendWindowMs = 9999;  // a slave stuck on another sequence number
constexpr int kSameSeqLimit = 3;            // third frame of ours from a sync gives up
constexpr int kLateErrorLimit = 3;          // third error after the reply time-out gives up

SioLinkCounters g_counters;

// The length byte counts payload and check together: 9 means 8 payload bytes and one check byte.
// The limit has to agree with the split in SioFrameEncode, or valid frames would fail the check.
size_t check_bytes(size_t frame_length_byte) { return frame_length_byte <= 9 ? 1 : 2; }

}  // namespace

SioLinkCounters* SioLinkCountersGet() { return &g_counters; }

size_t SioFrameEncode(uint8_t seq, uint8_t type, uint8_t channel, const uint8_t* payload, size_t length,
                      uint8_t* out) {
    if (length > kSioPayloadMax) return 0;
    size_t checks = length <= kSioShortPayloadMax ? 1 : 2;
    out[0] = SioHead(seq, type, channel);
    out[1] = static_cast<uint8_t>(length + checks);
    if (length > 0) std::memcpy(out + 2, payload, length);
    // The check covers head and length byte as well as the payload; short frames carry only its
    // low byte. With no payload the length byte is 1 and the frame has 3 bytes.
    uint16_t crc = Crc16Update(kCrc16Init, out, 2 + length);
    out[2 + length] = static_cast<uint8_t>(crc);
    if (checks == 2) out[3 + length] = static_cast<uint8_t>(crc >> 8);
    return 2 + length + checks;
}

int SioFrameCheck(const uint8_t* frame, size_t* payload_length) {
    size_t len = frame[1] > kSioLengthMax ? kSioLengthMax : frame[1];
    // A length of 0 leaves no room for a check byte.
    if (len == 0) return kSioErrCheck;
    size_t checks = check_bytes(len);
    // For a length byte of 9 there is one check byte, so 10 bytes are covered, the check sits at
    // frame[10] and the payload is 8 bytes.
    size_t covered = 2 + len - checks;
    uint16_t crc = Crc16Update(kCrc16Init, frame, covered);
    bool ok = checks == 1 ? frame[covered] == static_cast<uint8_t>(crc)
                          : (frame[covered] | frame[covered + 1] << 8) == crc;
    if (!ok) return kSioErrCheck;
    *payload_length = len - checks;
    return kSioOk;
}

const uint8_t* SioSyncFrame() {
    static const auto frame = [] {
        struct { uint8_t b[4]; } f{};
        SioFrameEncode(0, kSioSync, 0, nullptr, 0, f.b);
        return f;
    }();
    return frame.b;
}

int SioReadFrame(SioContext* ctx, uint8_t* frame, size_t* payload_length) {
    // Head and length byte, then the clamped length; only a time-out ends the read here.
    if (SioReadFrameBytes(ctx, frame, kSioLengthMax) == kSioErrTimeout) return kSioErrTimeout;
    // Line errors other than a time-out are left to the check: a frame that passes it is accepted
    // in spite of them.
    return SioFrameCheck(frame, payload_length);
}

// Makes the slave repeat its last reply. 0 means the reply carries our current number and so
// belongs to the pending request, 1 that it carries another number, anything else is an error.
int SioResync(SioContext* ctx, uint8_t* frame, size_t* payload_length) {
    static const uint8_t zero = 0;
    for (size_t i = 0; i < kSioResyncZeros; ++i) {
        SioPiece p{&zero, 1};
        if (SioWriteBytes(ctx, &p, 1) != 0 || SioWaitSent(ctx) != 0) return kSioErrSend;
    }
    // Drop what is waiting; bounded, so that a slave that keeps talking cannot hold us here.
    uint32_t t0 = clock_ms();
    uint8_t sink;
    size_t dropped = 0;
    while (SioRxCount(ctx) > 0 && dropped < 4 * kSioFrameMax && clock_ms() - t0 < ctx->byte_timeout_ms) {
        if (SioRead(ctx, &sink) == kSioErrTimeout) break;
        ++dropped;
    }
    const uint8_t* sync = SioSyncFrame();
    // The first two sync bytes each wait for a byte back from the slave; the third is answered by
    // the reply frame itself.
    for (int i = 0; i < 2; ++i) {
        SioPiece p{sync + i, 1};
        if (SioWriteBytes(ctx, &p, 1) != 0) return kSioErrSend;
        if (SioRead(ctx, &sink) == kSioErrTimeout) return kSioErrTimeout;
    }
    SioPiece p{sync + 2, 1};
    if (SioWriteBytes(ctx, &p, 1) != 0) return kSioErrSend;
    int r = SioReadFrame(ctx, frame, payload_length);
    if (r != 0) return r;
    return SioHeadSeq(frame[0]) == ctx->seq ? 0 : 1;
}

namespace {

// Takes a reply frame of ours: 0 data, 1 empty, -1 not a reply.
int accept(SioContext* ctx, const uint8_t* frame, size_t payload_length, uint8_t* reply, size_t capacity,
           size_t* reply_length) {
    uint8_t type = SioHeadType(frame[0]);
    if (type != kSioDataReply && type != kSioEmptyReply) return -1;
    // The only place where the number advances. The mask wraps it to the width of the head's
    // field.
    ctx->seq = static_cast<uint8_t>((ctx->seq + 1) & kSioSeqMask);
    // An empty reply leaves the caller's buffer and reply length untouched.
    if (type == kSioEmptyReply) return kSioEmpty;
    if (reply != nullptr && capacity > 0)
        std::memcpy(reply, frame + 2, payload_length < capacity ? payload_length : capacity);
    if (reply_length != nullptr) *reply_length = payload_length;
    return kSioOk;
}

int exchange(SioContext* ctx, const uint8_t* request, size_t request_size, uint8_t* reply,
             size_t capacity, size_t* reply_length) {
    uint8_t frame[kSioFrameMax];
    size_t plen = 0;
    uint32_t start = clock_ms();
    int same_seq = 0;
    int late_errors = 0;
    for (;;) {
        // Send the request: header, handshake, then payload and check.
        SioPiece head[2] = {{request, 1}, {request + 1, 1}};
        if (SioWriteBytes(ctx, head, 2) != 0) return kSioErrSend;
        uint8_t handshake;
        bool resync = SioRead(ctx, &handshake) == kSioErrTimeout;
        if (!resync) {
            SioPiece rest{request + 2, static_cast<uint16_t>(request_size - 2)};
            if (SioWriteBytes(ctx, &rest, 1) != 0 || SioWaitSent(ctx) != 0) return kSioErrSend;
            if (SioReadFrame(ctx, frame, &plen) == 0 && SioHeadSeq(frame[0]) == ctx->seq) {
                int a = accept(ctx, frame, plen, reply, capacity, reply_length);
                if (a >= 0) return a;
            }
        }
        // Resynchronise until the slave's last reply tells what to do.
        for (;;) {
            ++g_counters.resyncs;
            int r = SioResync(ctx, frame, &plen);
            if (r == kSioErrTimeout) return kSioErrTimeout;
            if (r == 1) {
                if (clock_ms() - start > kResendWindowMs) return kSioErrTimeout;
                break;  // send again
            }
            if (r == 0) {
                ++same_seq;
                if (same_seq >= kSameSeqLimit) {
                    ++g_counters.failed_repeats;
                    return kSioErrTimeout;
                }
                if (same_seq == 2) ++g_counters.repeated_replies;
                int a = accept(ctx, frame, plen, reply, capacity, reply_length);
                if (a >= 0) return a;
                continue;  // our number but no reply type: resynchronise again
            }
            if (clock_ms() - start >= ctx->reply_timeout_ms && ++late_errors >= kLateErrorLimit)
                return kSioErrTimeout;
            break;  // send again
        }
    }
}

}  // namespace

int SioControl(SioContext* ctx, uint8_t sub, uint8_t* reply, size_t cap) {
    return SioDialog(ctx, kSioControl, 0, &sub, 1, reply, cap);
}

int SioDialog(SioContext* ctx, uint8_t type, uint8_t channel, const uint8_t* payload, size_t length,
              uint8_t* reply, size_t capacity, size_t* reply_length) {
    if (ctx->access_hook != nullptr) {
        int h = ctx->access_hook(ctx, 0);
        if (h != 0) return h;
    }
    uint8_t request[kSioFrameMax];
    size_t size = SioFrameEncode(ctx->seq, type, channel, payload, length, request);
    int r = kSioErrTooLong;
    if (size != 0) {
        ++g_counters.exchanges;
        ++ctx->exchanges;
        r = exchange(ctx, request, size, reply, capacity, reply_length);
    }
    if (ctx->access_hook != nullptr) ctx->access_hook(ctx, 1);
    return r;
}
