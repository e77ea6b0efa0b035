// The boot state machine: one step per call from connect (state 0) through the loader (3, 4)
// to the download (10 and above), and the two runners that drive it to its end.
#include "drivers/brekd/sio_boot_step.h"

#include "drivers/brekd/sio_bootstrap.h"
#include "drivers/brekd/sio_connect.h"
#include "drivers/brekd/sio_download.h"
#include "drivers/brekd/sio_proto.h"
#include "platform/clock.h"
#include "platform/wait.h"

namespace {

constexpr uint32_t kDownloadSliceMs = 200;  // one stepwise call returns to the library this often

enum BootState : uint16_t {
    kStateConnect = 0,
    kStateLoaderWanted = 3,
    kStateLoadLoader = 4,
    kStateDownload = 10,
};

}  // namespace

int SioBootStep(SioContext* ctx) {
    switch (ctx->boot_state) {
        case kStateConnect: {
            ctx->boot_mode = ctx->boot_mode_req;
            ctx->connect_time = clock_ms();
            if ((ctx->failed_steps == 0 || ctx->port_open == 0) && SioOpenOrReinit(ctx) != 0) return kSioErrPortOpen;
            ctx->reply_timeout_ms = kSioProbeReplyTimeoutMs;
            int r = SioConnect(ctx);
            if (r == kSioOk) {
                ctx->reply_timeout_ms = kSioReplyTimeoutMs;
                return kSioOk;
            }
            if (r == kSioErrTimeout || r == kSioErrNoVersion) return r;
            ctx->boot_state = kStateLoaderWanted;
            ctx->reply_timeout_ms = kSioReplyTimeoutMs;
            return kSioErrNeedLoader;
        }
        case 1:
        case 2:
            ctx->boot_state = kStateLoaderWanted;
            return kSioErrNeedLoader;
        case kStateLoaderWanted:
            ctx->boot_state = kStateLoadLoader;
            return kSioErrNeedOperating;
        case kStateLoadLoader:
            ctx->boot_timeout_ms = kSioBootTimeoutMs;
            ctx->boot_step_time = clock_ms();
            if (SioLoadLoader(ctx) != 0) return kSioErrBootFailed;
            ctx->boot_state = kStateDownload;
            return 1;
        default: {
            if (ctx->boot_state < kStateDownload) return kSioErrBootFailed;
            uint32_t t0 = clock_ms();
            IdleWait w{};
            for (;;) {
                SioDownloadCursor before = ctx->cursor;
                uint16_t state = ctx->boot_state;
                int r = ctx->boot_mode == kModeProm ? SioEchoStep(ctx) : SioFastStep(ctx);
                if (r != 1) return r;
                if (clock_ms() - t0 >= kDownloadSliceMs) return 1;
                bool moved = state != ctx->boot_state || before.index != ctx->cursor.index ||
                             before.sent != ctx->cursor.sent;
                if (moved) wait_progress(&w);
                else wait_idle(&w);
            }
        }
    }
}

int SioProbeRunning(SioContext* ctx) {
    ctx->failed_steps = 0;
    ctx->boot_state = kStateConnect;
    ctx->boot_mode = 0;
    ctx->boot_mode_req = 0;
    for (;;) {
        int r = SioBootStep(ctx);
        if (r == kSioOk) return kSioOk;
        if (r == kSioErrPortOpen || r == kSioErrNeedLoader || r == kSioErrNeedOperating) return r;
        if (r < 0) {
            ctx->boot_state = kStateConnect;
            if (++ctx->failed_steps >= kSioFailedStepLimit) return kSioErrBootFailed;
            return r;
        }
    }
}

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
        if (++ctx->failed_steps >= kSioFailedStepLimit) return kSioErrBootFailed;
        return r;
    }
}
