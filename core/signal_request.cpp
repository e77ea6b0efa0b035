// SISignal: start, one-deep queue, reboot step, poll loop, time-outs, finish step and answer
// traces.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/call_lock.h"
#include "core/debug_trace.h"
#include "core/error_text.h"
#include "core/library_init.h"
#include "core/output_hooks.h"
#include "core/signal_cdb.h"
#include "core/signal_request.h"
#include "core/slave_ops.h"
#include "core/task_engine.h"
#include "platform/clock.h"

namespace {

constexpr int kErrNoSlave = -8;  // no channel under the slave index
constexpr int kModeEmulation = 4;
constexpr int kModeNoAbbau = 2;
constexpr int kFirstTokenMode = 3;
constexpr uint32_t kSigDataBytes = 16;
constexpr uint8_t kDebugAnswer = 0x04;

struct Start {
    int mode;
    const void* ecu;
    const void* signal;
    uint8_t* result;
    uint16_t* length;
    const uint8_t* param;
    uint16_t param_len;
};

struct Tokens {
    uint16_t ecu = kSINoToken;
    uint16_t signal = 0;
};

int error_path(int code) {
    SIEngineTrace("%s-SISignal() error=%d (%s)\n\n", SITimeStamp(), code, SIErrorText(code));
    if (code < 0) SIReportError(code, SIErrorText(code));
    return code;
}

int lookup_code(int lookup) {
    switch (lookup) {
        case 0: return 0;
        case 1: return SI_ERR_ECU_NOT_IN_CDB;
        case 2: return SI_ERR_SIGNAL_NOT_IN_CDB;
        default: return SI_ERR_NOT_READY;
    }
}

uint16_t token_word(const void* p) {
    uint32_t w = 0;
    if (p != nullptr) std::memcpy(&w, p, sizeof w);
    return static_cast<uint16_t>(w);
}

// 0, or the lookup result: 1 ECU unknown, 2 signal unknown, 3 no CDB.
int resolve(const Start& a, Tokens* t) {
    if (a.mode < kFirstTokenMode) {
        const char* ecu = static_cast<const char*>(a.ecu);
        const char* sig = static_cast<const char*>(a.signal);
        if (ecu == nullptr && sig == nullptr) return 0;
        // A null ECU name would make the lookup read its token from our word.
        if (ecu == nullptr) return 1;
        if (sig == nullptr) return 2;
        int r = CdbSignalToken(ecu, sig, &t->ecu, &t->signal);
        return r;
    }
    if (a.ecu == nullptr) return 1;
    if (a.signal == nullptr) return 2;
    t->ecu = token_word(a.ecu);
    t->signal = token_word(a.signal);
    return 0;
}

void trace_start(const Start& a) {
    const char* ts = SITimeStamp();
    const char* ecu = static_cast<const char*>(a.ecu);
    const char* sig = static_cast<const char*>(a.signal);
    switch (a.mode) {
        case 1: SIEngineTrace("\n%s-SISignal(%s/%s) SI_START\n", ts, ecu ? ecu : "", sig ? sig : ""); break;
        case 2: SIEngineTrace("\n%s-SISignal(%s/%s) SI_START_NO_ABBAU\n", ts, ecu ? ecu : "", sig ? sig : ""); break;
        case 3:
            SIEngineTrace("\n%s-SISignal(%04x/%04x) SI_TOKEN_START\n", ts, token_word(a.ecu), token_word(a.signal));
            break;
        case 4:
            SIEngineTrace("\n%s-SISignal(%04x/%04x) SI_CM_EMU_START\n", ts, token_word(a.ecu), token_word(a.signal));
            break;
        default: break;
    }
}

// The caller's buffer and length word become the request's.
void take_result(SIChannel* ch, uint8_t* result, uint16_t* length, uint16_t capacity) {
    ch->result = result;
    if (length == nullptr) {
        ch->own_length = 0;
        ch->result_length = &ch->own_length;
        ch->capacity = 0;
    } else {
        ch->result_length = length;
        ch->capacity = capacity;
        *length = 0;
    }
    if (result == nullptr) ch->capacity = 0;
}

void take_param(SIChannel* ch, const uint8_t* param, uint32_t len) {
    const bool have = param != nullptr && len != 0;
    ch->param = have ? param : nullptr;
    ch->param_len = have ? len : 0;
}

void set_requested(SIChannel* ch, uint16_t ecu, uint16_t signal) {
    ch->req_ecu = ch->last_ecu = ecu;
    ch->req_signal = ch->last_program = signal;
}

// Step 6: the request's top task starts.
void start(SIChannel* ch, int mode) {
    if (ch->connection == 1 || ch->connection == 3) SIEndConnection(ch);
    ch->cmd_sequence += 1;
    ch->phase = SI_PHASE_RUNNING;
    ch->answer_count = 0;
    ch->next_state = 0;
    ch->desc_ptr = &ch->desc;
    SITaskStack& t = ch->tasks;
    t.top = 0;
    t.handlers[0] = DoTheSignal;
    t.states[0] = 0;
    t.results[0] = 0;
    std::memset(t.work[0], 0, sizeof t.work[0]);
    SISetCurrentFrame();
    ch->running_return = kSIRunning;
    ch->start_time = g_si_milliseconds();
    // A status left by an earlier failure must not end this request.
    ch->status = 0;
    if (mode == kModeNoAbbau) ch->cur_ecu = ch->req_ecu;
    const bool emulation = mode == kModeEmulation;
    ch->legacy_emulation = emulation ? 1 : 0;
    ch->active_timeout = emulation ? ch->emulation_timeout : ch->signal_timeout;
    if ((emulation || ch->connection != 0) && ch->ignition_check != 0 && SISlaveIoctl(SI_IOCTL_7) == 0)
        ch->status = SIIgnitionOffStatus(SISlaveIoctl(SI_IOCTL_12));
}

// Step 5: a start on a channel without a running request. 0 or the error.
int begin(SIChannel* ch, const Start& a) {
    take_result(ch, a.result, a.length, a.length != nullptr ? *a.length : 0);
    take_param(ch, a.param, a.param_len);
    Tokens t;
    if (int r = resolve(a, &t); r != 0) return lookup_code(r);
    SIEngineTrace(a.mode < kFirstTokenMode ? "TokensB=%04x/%04x\n" : "TokensA=%04x/%04x\n", t.ecu, t.signal);
    set_requested(ch, t.ecu, t.signal);
    start(ch, a.mode);
    return 0;
}

// Step 4: one start waits behind the running request; a newer one replaces it.
void queue(SIChannel* ch, const Start& a) {
    Tokens t;
    ch->queued_mode = static_cast<uint32_t>(a.mode);
    ch->queued_lookup = static_cast<uint16_t>(resolve(a, &t));
    ch->queued_ecu_token = t.ecu;
    ch->queued_signal_token = t.signal;
    SIEngineTrace("Tokens=%04x/%04x\n", t.ecu, t.signal);
    ch->queued_result = a.result;
    ch->queued_length = a.length;
    ch->queued_capacity = a.length != nullptr ? *a.length : 0;
    ch->queued_param = a.param;
    ch->queued_param_len = a.param_len;
    // No more of the running request's answer reaches its buffer.
    ch->capacity = 0;
    ch->queued = 1;
}

void end_request(SIChannel* ch);

// Step 12. 0, or the error of the reboot step or of the queued start's lookup.
int start_queued(SIChannel* ch) {
    ch->queued = 0;
    take_result(ch, ch->queued_result, ch->queued_length, ch->queued_capacity);
    take_param(ch, ch->queued_param, ch->queued_param_len);
    // The queued start is the channel's next start: a reboot that the failure in front of it
    // asked for comes first, never later under the running request.
    if (ch->reboot_needed) {
        if (int r = SIRebootChannel(true); r != 0) {
            end_request(ch);
            return r;
        }
    }
    if (ch->queued_lookup != 0) {
        end_request(ch);
        return lookup_code(ch->queued_lookup);
    }
    set_requested(ch, ch->queued_ecu_token, ch->queued_signal_token);
    SIEngineTrace("Start queued task %04x/%04x\n", ch->req_ecu, ch->req_signal);
    start(ch, static_cast<int>(ch->queued_mode));
    return 0;
}

void trace_answer(const SIChannel* ch) {
    const uint32_t count = ch->answer_count;
    const uint32_t shown = std::min<uint32_t>(count, ch->capacity);
    const uint8_t* data = ch->result;
    if ((g_si_output.debug_level & kDebugAnswer) && g_si_output.debug != nullptr) {
        SIDebugOutputFn out = g_si_output.debug;
        out("Rtn data:");
        if (count == 0) {
            out(" -\n");
        } else {
            for (uint32_t i = 0; i < shown; ++i) out(" %02x", data[i]);
            if (count > ch->capacity) out(" (truncate!)");
            out(" \n");
        }
    }
    char line[96];
    int n = std::snprintf(line, sizeof line, "SigData(%u): ", count);
    if (count == 0) {
        std::snprintf(line + n, sizeof line - n, "-\n");
    } else {
        const uint32_t listed = std::min(shown, kSigDataBytes);
        for (uint32_t i = 0; i < listed; ++i)
            n += std::snprintf(line + n, sizeof line - n, i == 0 ? "[%02x] " : "%02x ", data[i]);
        std::snprintf(line + n, sizeof line - n, listed < count ? "...\n" : "\n");
    }
    SIEngineTrace("%s", line);
}

// The request has ended: a later mode-0 call reports it again through the channel's own word,
// never through the caller's, which may be gone.
void end_request(SIChannel* ch) {
    ch->own_length = *ch->result_length;
    ch->result_length = &ch->own_length;
    ch->phase = SI_PHASE_IDLE;
}

enum class Finish { Wait, Ended, Status };

// Step 9. Ended: *out is the call's result.
Finish finish_step(SIChannel* ch, int* out) {
    if (ch->queued) {
        if (int r = start_queued(ch); r != 0) {
            *out = error_path(r);
            return Finish::Ended;
        }
        return Finish::Wait;
    }
    if (ch->running_seq != kSINoSequence) return Finish::Wait;
    if (ch->status == 0 && ch->resend_18) {
        ch->resend_18 = 0;
        if (uint16_t v = 0; SICdbSeriesValue(&v)) ch->status = SISlaveIoctl(SI_IOCTL_30, v);
    }
    trace_answer(ch);
    if (ch->truncation && !ch->legacy_emulation && ch->answer_count > ch->capacity) {
        *ch->result_length = ch->capacity;
        if (ch->status != 0) return Finish::Status;
        end_request(ch);
        *out = error_path(SI_ERR_TRUNCATED);
        return Finish::Ended;
    }
    // The full count, which a 16-bit word holds only up to its top.
    *ch->result_length = static_cast<uint16_t>(std::min<uint32_t>(ch->answer_count, 0xFFFF));
    if (ch->status != 0) return Finish::Status;
    SIEngineTrace("%s-SISignal() done, tokens=%04x/%04x\n\n", SITimeStamp(), ch->req_ecu, ch->req_signal);
    end_request(ch);
    *out = 0;
    return Finish::Ended;
}

// Step 7. True when the call ends in the loop with *out. The loop also ends when the request's
// time-out has passed: a poll cycle longer than the time-out must not outlast it.
bool poll_cycle(SIChannel* ch, int* out) {
    const uint32_t loop_start = g_si_milliseconds();
    const auto in_time = [ch] { return g_si_milliseconds() - ch->start_time < ch->active_timeout; };
    do {
        SIReceiveStep();
        SIEngineYield();
        if (ch->phase == SI_PHASE_RUNNING) {
            if (SITaskStep() == 0) {
                ch->phase = SI_PHASE_FINISHED;
                ch->running_return = kSIFinishing;
            }
        } else if (finish_step(ch, out) == Finish::Ended) {
            return true;
        }
        SIEngineYieldAgain();
    } while ((ch->legacy_emulation || ch->phase == SI_PHASE_RUNNING) && g_si_milliseconds() - loop_start < ch->poll_cycle &&
             in_time() && ch->status == 0);
    return false;
}

// Step 11, with the reboot-and-retry of the statuses that the build retries.
int after_status(SIChannel* ch) {
    if (SIRetryAfterStatus(ch)) {
        // The same request again: the reinitialisation forgets its tokens.
        const uint16_t ecu = ch->req_ecu, signal = ch->req_signal;
        const int mode = ch->legacy_emulation ? kModeEmulation : 1;
        if (int r = SIRebootChannel(true); r != 0) return error_path(r);
        set_requested(ch, ecu, signal);
        ch->answer_count = 0;
        start(ch, mode);
        return ch->running_return;
    }
    if (ch->ignition_check != 0 && SISlaveIoctl(SI_IOCTL_7) == 0) ch->status = SIIgnitionOffStatus(SISlaveIoctl(SI_IOCTL_12));
    if (!ch->queued) {
        ch->tasks.top = 0;
        SISetCurrentFrame();
        ch->running_seq = kSINoSequence;
        end_request(ch);
        return error_path(SIMapSlaveStatus(ch->status));
    }
    // The failed request was given up by its caller when the queued start replaced it: like a
    // read failure that meets the finish step, it gives way to the queued start unreported
    // (the mapping still ends the connection and marks a reboot where the status says so).
    SIMapSlaveStatus(ch->status);
    ch->tasks.top = 0;
    SISetCurrentFrame();
    ch->running_seq = kSINoSequence;
    if (int r = start_queued(ch); r != 0) return error_path(r);
    return ch->running_return;
}

int poll(SIChannel* ch) {
    int out = 0;
    if (poll_cycle(ch, &out)) return out;
    if (ch->status == 0) {
        if (g_si_milliseconds() - ch->start_time < ch->active_timeout) return ch->running_return;
        if (SISlaveIoctl(SI_IOCTL_18) == 0) {
            ch->status = kSIStatusTimeout;
        } else {
            SIReinitKeepQueue();
            SISlaveIoctl(SI_IOCTL_16);
            ch->status = kSIStatusHardError;
        }
    }
    return after_status(ch);
}

int signal_call(int slave_index, const Start& a) {
    if (!SILibraryReady()) {
        if (a.mode != 0 && a.length != nullptr) *a.length = 0;
        SISelectChannel(slave_index);
        return error_path(SI_ERR_NOT_READY);
    }
    if (!SISelectChannel(slave_index)) {
        if (a.mode != 0 && a.length != nullptr) *a.length = 0;
        return error_path(kErrNoSlave);
    }
    SIChannel* ch = g_si_cur.ch;
    // The slave of this index was released or forgotten: nothing may reach its operations.
    if (ch->slave_gone) {
        if (a.mode != 0 && a.length != nullptr) *a.length = 0;
        return error_path(SI_ERR_NOT_READY);
    }
    if (a.mode != 0) {
        if (ch->start_counter < 255) ch->start_counter += 1;
        ch->retry_count = 0;
        trace_start(a);
        if (ch->reboot_needed) {
            if (int r = SIRebootChannel(true); r != 0) {
                if (a.length != nullptr) *a.length = 0;
                return error_path(r);
            }
        }
        if (ch->phase != SI_PHASE_RUNNING && ch->queued) {
            if (int r = start_queued(ch); r != 0) return error_path(r);
        }
        if (ch->phase == SI_PHASE_RUNNING) {
            queue(ch, a);
        } else if (int r = begin(ch, a); r != 0) {
            end_request(ch);
            return error_path(r);
        }
    }
    return poll(ch);
}

}  // namespace

QORN_EXTERN_C int SISignal(int slave_index, int mode, const void* ecu, const void* signal, uint8_t* result,
                           uint16_t* result_len, const uint8_t* param, uint16_t param_len) {
    const SICallGuard serialised;
    try {
        return signal_call(slave_index, Start{mode, ecu, signal, result, result_len, param, param_len});
    } catch (const std::bad_alloc&) {
        return error_path(SI_ERR_NO_MEMORY);
    } catch (...) {
        return error_path(SI_ERR_TASK_FIRST);
    }
}
