// SIService and SIServiceVaList: settings, queries, slave control operations, the terminate
// service and the service tasks 100 and 101.
#include "core/service_request.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "core/call_lock.h"
#include "core/debug_trace.h"
#include "core/error_text.h"
#include "core/library_init.h"
#include "core/output_hooks.h"
#include "core/master_commands.h"
#include "core/program_descriptor.h"
#include "core/table_download.h"
#include "core/signal_cdb.h"
#include "core/signal_request.h"
#include "core/slave_dlls.h"
#include "core/slave_ops.h"
#include "core/slave_system.h"
#include "core/task_engine.h"
#include "platform/clock.h"

namespace {

constexpr int kErrNoSlave = -8;
constexpr int kErrBadArgument = SI_ERR_UNSUPPORTED;
constexpr int kErrTooLong = -2001;
constexpr int kMaxArgs = kSIServiceArgs;
constexpr uint32_t kAtRecordSize = 18;
constexpr uint32_t kErRecordSize = 24;
constexpr uint32_t kTelegramHeader = 6;
constexpr uint16_t kKindAtp = 7, kKindAtd = 8, kKindEr = 9;
// Two numberings for the same three tables: the kinds 7, 8 and 9 go into entry_kind, while 1, 2
// and 3 pick the flag buffer in pins[pin]->buffers. They must not be mixed.
constexpr int kBufAtp = 1, kBufAtd = 2, kBufEr = 3;

// Argument words each service reads; codes not listed read none.
struct ArgCount {
    int code;
    int words;
};
constexpr ArgCount kArgCounts[] = {
    {17, 1},   {22, 1},   {23, 2},   {29, 1},   {35, 2},   {308, 1},  {1024, 1},
    {1025, 1}, {1, 1},    {3, 1},    {4, 1},    {5, 1},
    {6, 1},    {7, 1},    {8, 1},    {11, 1},   {14, 1},   {15, 1},   {16, 1},   {18, 1},   {19, 1},
    {20, 1},   {21, 1},   {24, 1},   {25, 1},   {26, 1},   {27, 1},   {28, 1},   {31, 1},   {32, 1},
    {33, 1},   {34, 1},   {100, 3},  {101, 2},  {200, 2},  {300, 2},  {301, 1},  {302, 1},  {303, 1},
    {304, 2},  {305, 1},  {307, 2},  {309, 1},  {310, 1},  {1026, 1},
};

// The profile is asked first, and its 0 counts as an answer too; only a negative value falls
// through to kArgCounts. The number must match what the caller passes, since SIServiceVaList
// fetches exactly that many words: by the table, two for code 23 and none for the unlisted code 2.
int arg_words(int code) {
    if (int n = SIProfileServiceArgs(code); n >= 0) return n;
    for (const ArgCount& a : kArgCounts)
        if (a.code == code) return a.words;
    return 0;
}

struct Args {
    intptr_t a[kMaxArgs];
    template <typename T>
    T* ptr(int i) const {
        return reinterpret_cast<T*>(a[i]);
    }
    uint32_t u(int i) const { return static_cast<uint32_t>(a[i]); }
    int i(int n) const { return static_cast<int>(a[n]); }
};

// Result of a service: the code and whether it goes to the error hook when negative.
using Outcome = SIServiceAnswer;
constexpr Outcome quiet(int code) { return SIServiceQuiet(code); }
constexpr Outcome loud(int code) { return SIServiceLoud(code); }

int report(int code) {
    if (code < 0) SIReportError(code, SIErrorText(code));
    return code;
}

bool set_text(const Args& a, int i, const char* text) { return SIStoreText(a.a[i], text); }

// Table A: services without a ready library. True when `code` is one of them.
bool table_a(int slave_index, int code, const Args& a, Outcome* out) {
    *out = quiet(0);
    if (SIServiceAnswer p{}; SIProfileServiceUnready(slave_index, code, a.a, &p)) {
        *out = p;
        return true;
    }
    switch (code) {
        case 17:
            if (!set_text(a, 0, CdbVersionText())) *out = quiet(kErrBadArgument);
            return true;
        case 22: SISetDebugLevel(a.i(0)); return true;
        case 23:
            if (!set_text(a, 1, SIErrorText(a.i(0)))) *out = quiet(kErrBadArgument);
            return true;
        case 29: g_si_slave_host.host_callback = reinterpret_cast<SlaveHostCallbackFn>(a.a[0]); return true;
        case 35: {
            const char* name = a.ptr<const char>(0);
            // A null name would make the lookup take its token from the caller's word.
            int r = name == nullptr ? 1 : CdbSignalToken(name, nullptr, a.ptr<uint16_t>(1), nullptr);
            *out = loud(-r);
            return true;
        }
        case 308:
            if (!set_text(a, 0, SISlaveDescription(slave_index))) *out = quiet(kErrBadArgument);
            return true;
        case 1024: SISetIgnitionCheck(a.i(0)); return true;
        // The word is stored inverted: 0 gives -1, and 0xFFFFFFFF gives 0.
        case 1025: g_si_state = static_cast<int32_t>(~a.u(0)); return true;
        default: return false;
    }
}

// Folds every non-zero slave result into one error, so the cause is lost. Services that must
// return the slave's own code call SISlaveIoctl directly.
int ioctl_or_191(int code, intptr_t a0 = 0) { return SISlaveIoctl(code, a0) != 0 ? SI_ERR_SERVICE_TIMEOUT : 0; }

uint16_t series_value() {
    uint16_t v = 0;
    SICdbSeriesValue(&v);  // no build series selected: 0
    return v;
}

Outcome store_u32(const Args& a, uint32_t value) {
    uint32_t* out = a.ptr<uint32_t>(0);
    if (out == nullptr) return quiet(kErrBadArgument);
    *out = value;
    return quiet(0);
}

// A mux select ends with an exception status (positive) or a code; the service gives the code.
int mux_select_code(int r) { return r > 0 ? SIMapSlaveStatus(r) : r; }

// Services 3 and 11: the non-strict check, then the mux select of pin a0 + 1.
Outcome check_and_select(SIChannel* ch, const Args& a, int type, bool hook_check) {
    // The check result stays in ch->status, and when it is non-zero no mux select goes out.
    // hook_check decides only whether that failure reaches the error hook (service 11 yes, service
    // 3 no); a failed select is loud for both. The select counts pins from 1, so a0 = 4 is sent as
    // 5.
    ch->status = SICheckIgnition(0);
    if (ch->status != 0) return {SIMapSlaveStatus(ch->status), hook_check};
    return loud(mux_select_code(SISelectMuxPin(static_cast<uint16_t>(a.u(0) + 1), static_cast<uint16_t>(type), 0, 1)));
}

Outcome ecu_variant_name(SIChannel* ch, const Args& a) {
    char* buf = a.ptr<char>(0);
    const uint32_t size = a.u(1);
    // The size is tested before the buffer, so size 0 succeeds even with a null buffer, and size -
    // 1 below cannot wrap. The size includes the terminator: a five-letter name with size 4 is cut
    // to three letters. Without connection 2 the caller gets an empty string.
    if (size == 0) return quiet(0);
    if (buf == nullptr) return quiet(kErrBadArgument);
    const char* name = ch->connection == 2 ? SICdbEcuName(ch->cur_ecu) : nullptr;
    size_t n = name != nullptr ? std::strlen(name) : 0;
    if (n > size - 1) n = size - 1;
    if (n != 0) std::memcpy(buf, name, n);
    buf[n] = '\0';
    return quiet(0);
}

Outcome service_status(SIChannel* ch, const Args& a) {
    SIServiceStatus* s = a.ptr<SIServiceStatus>(0);
    if (s == nullptr) return quiet(kErrBadArgument);
    s->connection = (ch->connection == 1 || ch->connection == 2) ? ch->connection : 0;
    s->ignition_on = SISlaveIoctl(SI_IOCTL_7) != 0 ? 1 : 0;
    s->slave_status = static_cast<uint32_t>(SISlaveIoctl(SI_IOCTL_17));
    s->reserved = 0xFFFF;
    return quiet(0);
}

// Before the driver libraries go, the slaves they serve are closed, so that no driver thread
// or port outlives its code: the current slave first when `current` (its result is returned),
// then every other driver slave once.
int close_slaves(bool current) {
    if (!current) {
        SICloseDriverSlaves(-1);
        return 0;
    }
    int r = SISlaveIoctl(SIOCLOSEB);
    SICloseDriverSlaves(static_cast<int>(g_si_cur.ch->slave_index));
    return r;
}

// The BrekT hook told, the driver libraries gone.
void release_drivers(int slave_index) {
    if (SlaveIoctlFn hook = SIBrekTTerminateHook()) hook(slave_index, SI_IOCTL_44);
    SIFreeSlaveDlls();
}

// The library's side of terminate: the slaves closed, not ready, the drivers released. The
// result is the current slave's close.
int end_library_use(int slave_index, bool current) {
    SIEngineTrace("\nSI_TERMINATE_SVC\n");
    int r = close_slaves(current);
    g_si_state = kSIStateNotReady;
    release_drivers(slave_index);
    return r;
}

int terminate(int slave_index) { return end_library_use(slave_index, true); }

// Terminate with an index that has no usable slave (none, or forgotten): that slave cannot be
// closed, but a program that terminates with an old index must not keep the drivers loaded.
void terminate_without_slave(int slave_index) { end_library_use(slave_index, false); }

// Terminate while the library is not ready (a boot that failed): only slaves a driver serves
// are closed, the current one first.
void terminate_not_ready(int slave_index, bool have_channel) {
    const SIChannel* ch = g_si_cur.ch;
    close_slaves(have_channel && !ch->slave_gone && SIServedByDriver(static_cast<int>(ch->slave_index)));
    release_drivers(slave_index);
}

// The tokens found are dropped; the caller learns only whether both names exist and, if not, which
// one failed. A null name gives the same error as an unknown one.
Outcome names_lookup(const Args& a) {
    const char* ecu = a.ptr<const char>(0);
    const char* sig = a.ptr<const char>(1);
    if (ecu == nullptr) return loud(SI_ERR_ECU_NOT_IN_CDB);
    if (sig == nullptr) return loud(SI_ERR_SIGNAL_NOT_IN_CDB);
    uint16_t e = 0, s = 0;
    switch (CdbSignalToken(ecu, sig, &e, &s)) {
        case 0: return loud(0);
        case 1: return loud(SI_ERR_ECU_NOT_IN_CDB);
        case 2: return loud(SI_ERR_SIGNAL_NOT_IN_CDB);
        default: return loud(SI_ERR_NOT_READY);
    }
}

int service_task(int slave_index, int mode, int code, const Args& a);

// Runs with a ready library and a selected channel, after table A and the profile have declined
// the code. A code without a case ends as quiet 0, so it counts as success.
Outcome table_b(int slave_index, int mode, int code, const Args& a) {
    SIChannel* ch = g_si_cur.ch;
    switch (code) {
        case 1: ch->signal_timeout = a.u(0); return quiet(0);
        case 2: {
            int s = SICheckIgnition(1);
            if (s == kSIStatusIgnitionOff) return loud(SI_ERR_IGNITION_OFF);
            return loud(SIMapSlaveStatus(s));
        }
        case 3: return check_and_select(ch, a, 0x80, false);
        case 4: return loud(ioctl_or_191(SI_IOCTL_22, a.a[0]));
        case 5: return loud(ioctl_or_191(SI_IOCTL_21, a.a[0]));
        case 6: return loud(ioctl_or_191(SI_IOCTL_26, a.a[0]));
        case 7: return loud(ioctl_or_191(SI_IOCTL_25, a.a[0]));
        case 8: return loud(ioctl_or_191(SI_IOCTL_20, a.a[0]));
        case 9: return loud(ioctl_or_191(SI_IOCTL_24));
        case 10: return loud(ioctl_or_191(SI_IOCTL_23));
        case 11: return check_and_select(ch, a, 0, true);
        case 12: return loud(SIIgnitionOff() != 0 ? SI_ERR_IGNITION_OFF : 0);
        case 13: return loud(SIMapSlaveStatus(SISlaveIoctl(SI_IOCTL_11)));
        case 14: return loud(mux_select_code(SISelectMuxPin(static_cast<uint16_t>(a.u(0) + 1), 0, 0, 0)));
        case 15: CdbSelectBuildSeries(a.ptr<const char>(0)); return quiet(0);
        case 16: ch->poll_cycle = a.u(0); return quiet(0);
        case 18: {
            // The value is remembered before the slave is asked, so service 19 returns the last
            // value requested, even if the slave refused it. Ioctl 30 carries the series first,
            // and ioctl 29 follows only when that gave 0.
            ch->value_29 = static_cast<uint16_t>(a.u(0));
            const uint16_t series = series_value();
            int r = SISlaveIoctl(SI_IOCTL_30, series);
            if (r == 0) r = SISlaveIoctl(SI_IOCTL_29, a.a[0], series);
            return loud(r);
        }
        case 19: return store_u32(a, ch->value_29);
        case 20: ch->value_28 = static_cast<uint16_t>(a.u(0)); return loud(SISlaveIoctl(SI_IOCTL_28, a.a[0]));
        case 21: return store_u32(a, ch->value_28);
        case 24: ch->truncation = a.u(0) != 0 ? 1 : 0; return quiet(0);
        case 25: return loud(SISlaveIoctl(SI_IOCTL_31, a.a[0]));
        case 26: return loud(SISlaveIoctl(SI_IOCTL_33, a.a[0]));
        case 27: return loud(SISlaveIoctl(SI_IOCTL_32, a.a[0]));
        case 28: return loud(SISlaveIoctl(SI_IOCTL_34, a.a[0]));
        case SI_TERMINATE_SVC: return loud(terminate(slave_index));
        case 31: g_si_mux_settings.type_no_bit7 = a.u(0) != 0 ? 1 : 0; return quiet(0);
        case 32:
            // One word carries both switch and pin: 0 turns the override off, and 7 turns it on
            // for pin 7, which a select sends as 8.
            g_si_mux_settings.pin_override_set = a.u(0) != 0 ? 1 : 0;
            g_si_mux_settings.pin_override = static_cast<uint16_t>(a.u(0));
            return quiet(0);
        case 33: ch->value_39 = static_cast<uint16_t>(a.u(0)); return loud(SISlaveIoctl(SI_IOCTL_39, a.a[0]));
        case 34: return store_u32(a, ch->value_39);
        case 100:
        // Quiet, because service_task and service_poll have already sent their errors to the hook;
        // loud would report them twice.
        case 101: return quiet(service_task(slave_index, mode, code, a));
        case 200: return names_lookup(a);
        case 300: return loud(SISlaveIoctl(SI_IOCTL_1, a.a[0], a.a[1]));
        case 301: return loud(SISlaveIoctl(SI_IOCTL_2, a.a[0]));
        case 302: g_si_cur.io->message_hook = reinterpret_cast<SIMessageOutputFn>(a.a[0]); return quiet(0);
        case 303: g_si_cur.io->hook_word = a.a[0]; return quiet(0);
        case 304: return ecu_variant_name(ch, a);
        case 305: return service_status(ch, a);
        case 307: return loud(SISlaveIoctl(SI_IOCTL_19, a.a[0], a.a[1]));
        case 309: return loud(SISlaveIoctl(SI_IOCTL_40, a.a[0]));
        case 310: return loud(SISlaveIoctl(SI_IOCTL_41, a.a[0]));
        case 1026: ch->emulation_timeout = a.u(0); return quiet(0);
        default: return quiet(0);
    }
}

// ---- Service tasks ----

bool service_task_running(const SIChannel* ch) {
    return ch->phase == SI_PHASE_RUNNING && (ch->service_code == 100 || ch->service_code == 101);
}

// The current frame is set after the stack is emptied, so that g_si_cur does not stay on a frame
// of the ended task. ch->status is left as it is; service_task clears it at the next start.
void end_service_task(SIChannel* ch) {
    ch->tasks.top = 0;
    SISetCurrentFrame();
    ch->phase = SI_PHASE_IDLE;
    ch->service_code = 0;
}

// Step 8: polls until the task ends or the active time-out has passed since this call began.
int service_poll(SIChannel* ch) {
    const uint32_t call_start = g_si_milliseconds();
    if (!service_task_running(ch)) return 0;
    while (g_si_milliseconds() - call_start < ch->active_timeout) {
        if (ch->status != 0) break;
        if (SIEngineStep() == 0 && ch->status == 0) {
            end_service_task(ch);
            return 0;
        }
    }
    if (g_si_milliseconds() - ch->start_time >= ch->active_timeout && ch->status == 0) ch->status = kSIStatusTimeout;
    if (ch->status == 0) return ch->running_return;
    // A failed task ends here with its error, once.
    const int code = SIMapSlaveStatus(ch->status);
    end_service_task(ch);
    return report(code);
}

// Returns null when the descriptor's pin is out of range or has no tables, or when the index is
// past the buffer's end. service_task uses that as its argument check, the handlers to find the
// flag to clear. ch->desc_ptr must already point to a descriptor.
uint8_t* flag_at(SIChannel* ch, int buffer, uint32_t index) {
    const uint16_t pin = SIDescPin(*ch->desc_ptr);
    if (pin >= ch->pin_count || !ch->pins[pin]) return nullptr;
    auto& buf = ch->pins[pin]->buffers[buffer];
    return index < buf.size() ? &buf[index] : nullptr;
}

// Fills the channel fields that describe the entry, as SISendTableEntry takes no arguments. Only
// the pointer is kept, so the caller's record and telegram must stay valid until the service ends,
// across later mode 0 polls too.
void set_entry(SIChannel* ch, uint16_t kind, uint32_t index, const uint8_t* data, uint32_t len, uint8_t* flag) {
    ch->entry_kind = kind;
    ch->entry_index = static_cast<uint16_t>(index);
    ch->entry_data = data;
    ch->entry_len = static_cast<uint16_t>(len);
    ch->entry_data2 = nullptr;
    ch->entry_len2 = 0;
    (void)flag;
    ch->entry_slot = SIDescPin(*ch->desc_ptr);
}

// Ends the handler with 0 just like a success; the failure travels in ch->status, which
// service_poll maps to an error.
int store_exception(SIChannel* ch) {
    SIEngineTrace("SISlaveExceptionResponse(%04x)\n", 0x14u);
    ch->running_seq = kSINoSequence;
    ch->status = kSIStatusTablesFull;
    return 0;
}

// ATD length: the telegram's 16-bit length at byte 2 plus its header.
uint32_t telegram_length(const uint8_t* telegram) {
    // The length may sit at an odd address, so it is copied rather than read through a uint16_t
    // pointer. A length field of 8 gives 14 bytes in all.
    uint16_t n = 0;
    std::memcpy(&n, telegram + 2, sizeof n);
    return uint32_t(n) + kTelegramHeader;
}

int service_task(int slave_index, int mode, int code, const Args& a) {
    SIChannel* ch = g_si_cur.ch;
    if (mode == 0) return service_poll(ch);
    // Arguments and flag indices are checked before anything runs.
    const uint32_t index = code == 100 ? a.u(2) : a.u(1);
    if (a.a[0] == 0 || (code == 100 && a.a[1] == 0)) return report(kErrBadArgument);
    // Service 100 writes two entries under one index, so both flag buffers must hold it before the
    // first is sent; otherwise the telegram could be replaced and its record then refused.
    if (flag_at(ch, code == 100 ? kBufAtd : kBufEr, index) == nullptr ||
        (code == 100 && flag_at(ch, kBufAtp, index) == nullptr))
        return report(kErrBadArgument);
    // set_entry keeps 16 bits of the length, so with the 6 header bytes a length field above 65529
    // is refused.
    if (code == 100 && telegram_length(a.ptr<const uint8_t>(1)) > 0xFFFF) return report(kErrTooLong);
    // Signal requests and service tasks share the channel's one task stack, so a running request
    // is polled on with mode 0 before frame 0 is overwritten. The loop also stops once SISignal
    // returns 1 or less.
    while (ch->tasks.top != 0 || ch->running_seq != kSINoSequence) {
        int r = SISignal(slave_index, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        if (r <= 1) break;
    }
    SITaskStack& t = ch->tasks;
    t.top = 0;
    t.states[0] = 0;
    t.results[0] = 0;
    std::memset(t.work[0], 0, sizeof t.work[0]);
    std::memset(t.args[0], 0, sizeof t.args[0]);
    t.handlers[0] = code == 100 ? SIStoreAtTask : SIStoreErTask;
    // The handlers read their arguments from the work area, and the task can outlive this call:
    // the Args object is gone on return, while this copy is still there for later polls.
    for (int i = 0; i < arg_words(code); ++i) t.work[0][i] = a.a[i];
    SISetCurrentFrame();
    ch->cmd_sequence += 1;
    ch->status = 0;
    ch->legacy_emulation = mode == 4 ? 1 : 0;
    ch->answer_count = 0;
    ch->running_return = kSIFinishing;
    ch->phase = SI_PHASE_RUNNING;
    ch->service_code = static_cast<uint32_t>(code);
    ch->start_time = g_si_milliseconds();
    return service_poll(ch);
}

int service_call(int slave_index, int mode, int code, const Args& a) {
    const bool have_channel = SISelectChannel(slave_index);
    if (Outcome o; table_a(slave_index, code, a, &o)) return o.hook ? report(o.code) : o.code;
    if (!SILibraryReady()) {
        // A program whose boot failed still gets the driver libraries released, their
        // slaves closed first: a driver thread (a toolkit still connecting) ends before its
        // library goes.
        if (code == SI_TERMINATE_SVC) terminate_not_ready(slave_index, have_channel);
        return SI_ERR_NOT_READY;
    }
    if (!have_channel) {
        if (code == SI_TERMINATE_SVC) terminate_without_slave(slave_index);
        return report(kErrNoSlave);
    }
    SIChannel* ch = g_si_cur.ch;
    // The slave of this index was released or forgotten: refused like a mode-0 initialise.
    if (ch->slave_gone) {
        if (code == SI_TERMINATE_SVC) terminate_without_slave(slave_index);
        return SI_ERR_NOT_READY;
    }
    // Terminate never reboots: a dead slave must not keep the drivers loaded.
    if (ch->reboot_needed && code != SI_TERMINATE_SVC) {
        if (int r = SIRebootChannel(false); r != 0) return report(r);
    }
    // Mode 0 continues a running service task, whatever the code.
    if (mode == 0 && (service_task_running(ch) || code == 100 || code == 101)) return service_poll(ch);
    if (SIServiceAnswer p{}; SIProfileServiceReady(slave_index, code, a.a, &p)) return p.hook ? report(p.code) : p.code;
    Outcome o = table_b(slave_index, mode, code, a);
    return o.hook ? report(o.code) : o.code;
}

}  // namespace

// Stores telegram and record under one index in three states: state 0 sends the telegram, state 1
// checks its result and sends the 18-byte record, state 2 checks that one. The record follows only
// after the telegram was accepted. Each flag is zeroed before its entry is sent.
int SIStoreAtTask() {
    SIChannel* ch = g_si_cur.ch;
    const intptr_t* w = g_si_cur.work;  // a0 record, a1 telegram, a2 index
    const auto* record = reinterpret_cast<const uint8_t*>(w[0]);
    const auto* telegram = reinterpret_cast<const uint8_t*>(w[1]);
    const auto index = static_cast<uint32_t>(w[2]);
    uint32_t& st = SITaskState();
    switch (st) {
        case 0: {
            uint8_t* flag = flag_at(ch, kBufAtd, index);
            if (flag == nullptr) return store_exception(ch);
            *flag = 0;
            set_entry(ch, kKindAtd, index, telegram, telegram_length(telegram), flag);
            return SITaskCall(SISendTableEntry, nullptr);
        }
        case 1: {
            uint8_t* flag = flag_at(ch, kBufAtp, index);
            if (*g_si_cur.result == 0 || flag == nullptr) return store_exception(ch);
            *flag = 0;
            set_entry(ch, kKindAtp, index, record, kAtRecordSize, flag);
            return SITaskCall(SISendTableEntry, nullptr);
        }
        case 2:
            if (*g_si_cur.result == 0) return store_exception(ch);
            return 0;
        default: return -76;
    }
}

// Same pattern with a single entry: state 0 sends the 24-byte record, state 1 judges the result.
// The index is the second word here, not the third.
int SIStoreErTask() {
    SIChannel* ch = g_si_cur.ch;
    const intptr_t* w = g_si_cur.work;  // a0 answer record, a1 index
    const auto* record = reinterpret_cast<const uint8_t*>(w[0]);
    const auto index = static_cast<uint32_t>(w[1]);
    uint32_t& st = SITaskState();
    switch (st) {
        case 0: {
            uint8_t* flag = flag_at(ch, kBufEr, index);
            if (flag == nullptr) return store_exception(ch);
            *flag = 0;
            set_entry(ch, kKindEr, index, record, kErRecordSize, flag);
            return SITaskCall(SISendTableEntry, nullptr);
        }
        case 1:
            if (*g_si_cur.result == 0) return store_exception(ch);
            return 0;
        default: return -76;
    }
}

QORN_EXTERN_C int SIServiceVaList(int slave_index, int mode, int code, va_list args) {
    const SICallGuard serialised;
    try {
        Args a{};
        const int n = arg_words(code);
        for (int i = 0; i < n; ++i) a.a[i] = va_arg(args, intptr_t);
        return service_call(slave_index, mode, code, a);
    } catch (const std::bad_alloc&) {
        return report(SI_ERR_NO_MEMORY);
    } catch (...) {
        return report(SI_ERR_TASK_FIRST);
    }
}

QORN_EXTERN_C int SIService(int slave_index, int mode, int code, ...) {
    const SICallGuard serialised;
    va_list args;
    va_start(args, code);
    int r = SIServiceVaList(slave_index, mode, code, args);
    va_end(args);
    return r;
}
