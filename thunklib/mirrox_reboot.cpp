// How the older build reboots a slave: only a slave described as a BrekD one is rebooted
// through its driver; any other channel is only set up again. No status is retried.
#include <cstring>

#include "core/signal_request.h"
#include "core/slave_system.h"
#include "thunklib/mirrox_profile.h"

int SIRebootBrekD(int slave_index) {
    if (std::strncmp(SISlaveDescription(slave_index), "BrekD", 5) != 0) return 0;
    slave_io* d = SISlaveAt(slave_index);
    // An SIO slave on a BrekD line is described like one but has no reboot operation.
    if (d == nullptr || d->reboot == nullptr) return 0;
    return d->reboot(slave_index, d);
}

int SIRebootSlave(int slave_index, bool) { return SIRebootBrekD(slave_index); }

bool SIRetryAfterStatus(SIChannel*) { return false; }
