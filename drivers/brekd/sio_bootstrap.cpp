// The controller's bootstrap mode: the probe program that answers 'V', and the download of the
// first-stage program and the loader into the loader area.
#include "drivers/brekd/sio_bootstrap.h"

#include <cstring>

#include "drivers/brekd/sio_port.h"
#include "drivers/brekd/sio_proto.h"
#include "platform/wait.h"

const uint8_t kSioProbeProgram[32] = {0xe6, 0x58, 0x56, 0x00, 0xa5, 0x5a, 0xa5, 0xa5, 0x0d, 0xff, 0xcc,
                                      0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00,
                                      0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00, 0xcc, 0x00};

namespace {

constexpr uint32_t kBootstrapSettleMs = 100;
constexpr size_t kFillPiece = 10;
constexpr uint8_t kLoaderReady = 'X';
constexpr uint8_t kProbeAnswer = 'V';

const SioImage* ld_image(const SioContext* ctx) { return static_cast<const SioImage*>(ctx->loader_image); }

// Reset into bootstrap mode, the 0x00 byte, and the bootstrap's answer to it dropped.
int enter_bootstrap(SioContext* ctx) {
    int r = ctx->slave_id == kSioIdSio ? SioResetSlaveBreak(ctx, true) : SioResetSlave(ctx, true);
    if (r != 0) return r;
    uint8_t zero = 0;
    r = SioSend(ctx, &zero, 1);
    if (r != 0) return r;
    SioWaitMs(kBootstrapSettleMs);
    SioFlush(ctx);
    return 0;
}

}  // namespace

int SioBootstrapProbe(SioContext* ctx) {
    int r = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        r = enter_bootstrap(ctx);
        if (r != 0) return r;
        r = SioSend(ctx, kSioProbeProgram, sizeof kSioProbeProgram);
        if (r != 0) continue;
        uint8_t b = 0;
        r = SioRead(ctx, &b);
        if (r == 0 && b != kProbeAnswer) r = kSioErrAnswer;
        if (r == 0) return 0;
    }
    return r;
}

int SioLoadLoader(SioContext* ctx) {
    const SioImage* img = ld_image(ctx);
    if (!SioImageIsLoader(img)) return kSioErrBootFailed;
    const SioSegment& s = img->segments[0];
    int r = enter_bootstrap(ctx);
    if (r != 0) return r;
    r = SioSend(ctx, s.data, kSioBootProgram);
    if (r != 0) return r;
    const uint8_t* body = s.data + kSioBootProgram;
    size_t body_len = s.length - kSioBootProgram;
    uint8_t b = 0;
    r = SioRead(ctx, &b);
    if (r == kSioErrTimeout) {
        // A bootstrap program that waits silently: give it the loader area first.
        uint8_t area[kSioLoaderArea - kSioBootProgram];
        std::memset(area, 0xFF, sizeof area);
        std::memcpy(area, body, body_len);
        r = SioSend(ctx, area, sizeof area);
        if (r == 0) r = SioWaitSent(ctx);
        if (r == 0) r = SioRead(ctx, &b);
    }
    if (r < 0) return r;
    r = SioSend(ctx, body, body_len);
    if (r != 0) return r;
    static const uint8_t fill[kFillPiece] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (size_t left = kSioLoaderArea - s.length; left > 0;) {
        size_t n = left < kFillPiece ? left : kFillPiece;
        r = SioSend(ctx, fill, n);
        if (r != 0) return r;
        left -= n;
    }
    r = SioWaitSent(ctx);
    if (r != 0) return r;
    r = SioRead(ctx, &b);
    if (r < 0) return r;
    return b == kLoaderReady ? 0 : kSioErrAnswer;
}
