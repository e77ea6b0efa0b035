// How this library reboots a slave: through the descriptor's reboot operation where it has one,
// and once more for the network driver's link failures on a channel's first start.
#include "core/channel.h"
#include "core/debug_trace.h"
#include "core/signal_request.h"
#include "core/slave_system.h"

namespace {

constexpr int kMaxRetries = 4;
constexpr int32_t kRetryFirst = -10740;
constexpr int32_t kRetryLast = -10725;

}  // namespace

int SIRebootSlave(int slave_index, bool trace) {
    if (trace) SIEngineTrace("SIReboot()\n");
    slave_io* d = SISlaveAt(slave_index);
    if (d == nullptr || d->reboot == nullptr) return 0;
    int r = d->reboot(slave_index, d);
    if (r != 0 && trace) SIEngineTrace("SIReboot() error %d\n", r);
    return r;
}

bool SIRetryAfterStatus(SIChannel* ch) {
    if (ch->status < kRetryFirst || ch->status > kRetryLast) return false;
    ch->retry_count += 1;
    if (ch->retry_count >= kMaxRetries || ch->start_counter != 1) return false;
    SIEngineTrace("Reboot Ventrosil\n");
    return true;
}
