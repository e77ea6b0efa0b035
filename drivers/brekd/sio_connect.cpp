// The connect of the boot: open the port, reset the slave, take its ready byte, ask for the
// running code's version.
#include "drivers/brekd/sio_connect.h"

#include "drivers/brekd/sio_link.h"
#include "drivers/brekd/sio_port.h"

namespace {

constexpr uint32_t kIdentifyMs = 2000;

}  // namespace

int SioOpenOrReinit(SioContext* ctx) {
    (void)SioSyncFrame();
    if (ctx->port_open == 0 || ctx->port == nullptr) return SioOpen32(ctx, 'n', 8, 1);
    // New line settings purge the queues: let what was written go out first.
    (void)SioWaitSent(ctx);
    // The same line as the open above: parity code 0 is what SioOpen32 derives from 'n', and stop
    // code 0 gives one stop bit.
    return SioSetDcb(ctx->port, 0, 8, 0) == 0 ? kSioOk : kSioErrPortOpen;
}

// Takes a single byte with the byte time-out borrowed and then restored. An unknown byte counts as
// a time-out, just like silence. A known one also sets slave_id, which picks the kind of reset in
// the next SioConnect.
int SioWaitReady(SioContext* ctx, uint32_t time_ms) {
    uint32_t old = ctx->byte_timeout_ms;
    ctx->byte_timeout_ms = 2 * time_ms;
    uint8_t b = 0;
    int r = SioRead(ctx, &b);
    ctx->byte_timeout_ms = old;
    if (r < 0) return kSioErrTimeout;
    if (b == kSioReadySio1 || b == kSioReadySio2) {
        ctx->slave_id = kSioIdSio;
        return kSioOk;
    }
    if (b == kSioReadyBrekD) {
        ctx->slave_id = kSioIdBrekD;
        return kSioOk;
    }
    return kSioErrTimeout;
}

// Halved because SioWaitReady doubles its argument: 1000 goes in, 2000 ms becomes the byte
// time-out.
int SioIdentify(SioContext* ctx) { return SioWaitReady(ctx, kIdentifyMs / 2); }

int SioConnect(SioContext* ctx) {
    if (ctx->boot_mode == kModeRam || ctx->boot_mode == kModeProm) return kSioErrNeedLoader;
    if (ctx->boot_mode == kModeNone) return kSioOk;
    int r = ctx->slave_id == kSioIdSio ? SioResetSlaveBreak(ctx, false) : SioResetSlave(ctx, false);
    if (r != 0) return r;
    uint8_t version[2];
    // The version bytes are not looked at; a data reply alone proves that operating code runs. An
    // empty reply counts as no version.
    if (SioDialog(ctx, kSioVersion, 0, nullptr, 0, version, sizeof version) == kSioOk) return kSioOk;
    ctx->boot_mode = kModeProm;
    return kSioErrNoVersion;
}
