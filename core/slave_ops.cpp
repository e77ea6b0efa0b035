#include "core/slave_ops.h"

#include "core/channel.h"
#include "core/slave_system.h"
#include "core/task_engine.h"
#include "qorn/qorn.h"

// The placeholder operation of slaveless descriptors: takes any arguments, does nothing.
int ks_com_sample_status(...) { return 0; }

bool SISlaveWriteChunk(const uint8_t* data, int length) {
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr || ch->write == nullptr || length < 0 || length > kSIWriteChunk) return false;
    // The sign is not examined: every non-zero result means "not taken now".
    if (ch->write(static_cast<int>(ch->slave_index), data, length) != 0) return false;
    SIEngineProgress();
    return true;
}

int SISlaveRead(uint8_t* buffer, size_t capacity, int count) {
    SIChannelIo* io = g_si_cur.io;
    if (io == nullptr || io->read == nullptr || count < 0) return kSIErrReadOverrun;
    // A slave may fill the count rounded up to whole units of 4: the buffer must hold that many.
    if (((static_cast<size_t>(count) + 3) & ~size_t{3}) > capacity) return kSIErrReadOverrun;
    int rc = io->read(static_cast<int>(io->slave_index), buffer, count);
    if (rc < 0) {
        SIMasterExceptionResponse(rc);
        return rc;
    }
    if (rc != 0) return 1;
    // A placeholder read "delivers" with no slave behind it: nothing moved.
    if (io->read != SIPlaceholderRead) SIEngineProgress();
    return 0;
}

int SISlaveIoctl(int code, intptr_t a0, intptr_t a1) {
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr || ch->ioctl == nullptr) return SLAVE_ERR_UNSUPPORTED;
    return ch->ioctl(static_cast<int>(ch->slave_index), code, a0, a1);
}

SIBootOutcome SIBootResult(int result) {
    if (result == 0) return SIBootOutcome::Ready;
    if (result == SI_TOOLKIT_SWITCH_RET) return SIBootOutcome::Redetermine;
    return SIBootOutcome::Failed;
}
