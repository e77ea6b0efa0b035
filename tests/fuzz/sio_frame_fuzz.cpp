// libFuzzer target: the BrekD host's frame reader and dialog fed from a mutated peer byte
// stream. The peer's bytes wait on a pseudo-terminal before the exchange; the host reads
// handshakes, reply frames and resynchronisations from them on the virtual clock, and what
// the host sends (echoes, zeros, sync frames) is drained on a thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_link.h"
#include "drivers/brekd/sio_port.h"
#include "drivers/brekd/sio_proto.h"
#include "platform/seams_control.h"
#include "platform/serial.h"

namespace {

constexpr int kCom = 7;
SerialPort g_peer = 0;
SioContext* g_ctx = nullptr;
std::atomic<bool> g_draining{true};

void drain() {
    uint8_t sink[512];
    while (g_draining.load())
        if (serial_read(g_peer, sink, sizeof sink) <= 0) serial_wait(g_peer, false, 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char path[128];
    g_peer = serial_pty_open(path, sizeof path);
    if (g_peer == 0) std::abort();
    setenv("QORN_COM7", path, 1);
    unsetenv("QORN_COM7_LINES");
    g_ctx = SioContextNew(kCom, kSioIdBrekD, 0);
    if (g_ctx == nullptr || SioOpen32(g_ctx, 'n', 8, 1) != 0) std::abort();
    // Short time-outs: the stream is all there at once, waiting for more only burns time.
    g_ctx->byte_timeout_ms = 5;
    g_ctx->write_timeout_ms = 50;
    g_ctx->reply_timeout_ms = 40;
    seams_clock_virtual(true, 1000);
    seams_clock_yield_step(2);
    static std::thread t(drain);
    t.detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2048) return 0;
    // The frame check alone, on the first bytes as a received frame.
    uint8_t frame[kSioFrameMax] = {};
    for (size_t i = 0; i < size && i < sizeof frame; ++i) frame[i] = data[i];
    size_t plen = 0;
    if (SioFrameCheck(frame, &plen) == 0 && plen > kSioPayloadMax) __builtin_trap();

    // Byte 0 picks the host's sequence number and the request; the rest is the peer's stream.
    g_ctx->seq = data[0] & 7;
    SioFlush(g_ctx);
    size_t at = 1;
    while (at < size) {
        int w = serial_write(g_peer, data + at, size - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
    }
    uint8_t reply[kSioPayloadMax + 8];
    size_t got = 0;
    uint8_t want = 16;
    int rc;
    switch ((data[0] >> 3) & 3) {
        case 0: rc = SioDialog(g_ctx, kSioRead, 0, &want, 1, reply, sizeof reply, &got); break;
        case 1: rc = SioDialog(g_ctx, kSioVersion, 0, nullptr, 0, reply, 2, &got); break;
        case 2: rc = SioReadFrame(g_ctx, reply, &got); break;
        default: rc = SioResync(g_ctx, reply, &got); break;
    }
    if (rc == 0 && got > kSioPayloadMax) __builtin_trap();
    return 0;
}
