// Slave statuses to library codes, the ignition checks and the reboot step of a channel.
#include <cstring>

#include "core/debug_trace.h"
#include "core/error_text.h"
#include "core/library_init.h"
#include "core/signal_cdb.h"
#include "core/signal_request.h"
#include "core/slave_ops.h"
#include "core/slave_system.h"

namespace {

// Bit 7 of a slave status is ignored for the lookup; higher bits are part of the number.
constexpr int32_t kSlaveStatusIgnoredBit = 0x80;

struct StatusCode {
    int32_t status;
    int code;
};

// Statuses with a fixed code; 7 and 47 depend on the legacy emulation, 40..46 are a range.
constexpr StatusCode kStatusCodes[] = {
    {0, 0},       {1, -109},    {2, -108},    {3, -110},    {4, -101},    {5, -102},    {6, -103},
    {8, -200},    {9, -8},      {10, -82},    {11, -2005},  {12, -2005},  {13, -2001},  {14, -2008},
    {15, -2002},  {20, -2002},  {21, -190},   {22, -2002},  {23, -2006},  {25, -2010},  {30, -201},
    {48, -2003},
};

bool ends_connection(int32_t s) {
    return (s >= 5 && s <= 10) || (s >= 20 && s <= 23) || s == 25 || s == 30 || s == 47;
}

bool sets_slave_memory(int32_t s) { return s == 15 || s == 20 || s == 22 || s == 25; }

// Any other status gives -3000 minus the status, down to the last library code: below it the
// code would read as a slave error, with a slave error's text.
constexpr int32_t kOtherStatusBase = -3000;
constexpr int32_t kLastLibraryCode = SLAVE_ERROR_BASE + 1;

}  // namespace

int SIMapSlaveStatus(int32_t status) {
    if (status < 0) {
        SIMasterExceptionResponse(status);
        return status;
    }
    SIChannel* ch = g_si_cur.ch;
    const int32_t s = status & ~kSlaveStatusIgnoredBit;
    const bool legacy = ch != nullptr && ch->legacy_emulation != 0;
    if (ch != nullptr) {
        if (sets_slave_memory(s)) ch->slave_memory = 1;
        if (ends_connection(s)) SIEndConnection(ch);
    }
    if (s == 7) return legacy ? -102 : -120;
    if (s == 47) return legacy ? -102 : -2507;
    if (s >= 40 && s <= 46) return -2500 - (s - 40);
    for (const StatusCode& e : kStatusCodes)
        if (e.status == s) return e.code;
    return s < kOtherStatusBase - kLastLibraryCode ? kOtherStatusBase - s : kLastLibraryCode;
}

bool SIIsSlaveError(int result) { return result <= SLAVE_ERROR_BASE; }

int32_t SIIgnitionOffStatus(int ioctl12) { return SIIsSlaveError(ioctl12) ? ioctl12 : kSIStatusIgnitionOff; }

int SISetIgnitionCheck(int flag) {
    SIChannel* ch = g_si_cur.ch;
    if (!SILibraryReady() || ch == nullptr || ch->slave_gone) return 0;
    ch->ignition_check = static_cast<uint16_t>(flag);
    SISlaveIoctl(SI_IOCTL_10, flag);
    return 0;
}

int SIIgnitionOff() { return SISlaveIoctl(SI_IOCTL_7) == 0 ? kSIStatusIgnitionOff : 0; }

int SIIgnitionEvent() {
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr) return 0;
    const int r = SISlaveIoctl(SI_IOCTL_12);
    if (r == 0) return 0;
    ch->connection = 0;
    // A slave that cannot answer latched no ignition change: its error goes on as the status,
    // which marks the channel for its reboot.
    if (SIIsSlaveError(r)) return r;
    return ch->legacy_emulation ? 0 : kSIStatusIgnitionEvent;
}

int SICheckIgnition(int strict) {
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr) return 0;
    if (strict == 0) {
        if (ch->ignition_check == 0 || SISlaveIoctl(SI_IOCTL_7) != 0) return 0;
        return SIIgnitionOffStatus(SISlaveIoctl(SI_IOCTL_12));
    }
    if (SISlaveIoctl(SI_IOCTL_7) == 0) return kSIStatusIgnitionOff;
    return SIIgnitionEvent();
}

void SIReinitKeepQueue() {
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr) return;
    // A start queued behind the request survives its failure.
    const uint32_t queued = ch->queued;
    SIInitChannel(static_cast<int>(ch->slave_index), nullptr);
    ch->queued = queued;
}

int SIRebootChannel(bool trace) {
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr) return 0;
    // A released or forgotten slave is never rebooted.
    if (ch->slave_gone) return SI_ERR_NOT_READY;
    const int idx = static_cast<int>(ch->slave_index);
    if (int r = SIRebootSlave(idx, trace); r != 0) return r;
    SIReinitKeepQueue();
    uint16_t series = 0;
    SICdbSeriesValue(&series);
    SISlaveIoctl(SI_IOCTL_16);  // tells the slave of the reinitialisation; its result is ignored
    if (int r = SISlaveIoctl(SI_IOCTL_28, ch->value_28); r != 0) return r;
    if (int r = SISlaveIoctl(SI_IOCTL_29, ch->value_29, series); r != 0) return r;
    return SISlaveIoctl(SI_IOCTL_39, ch->value_39);
}
