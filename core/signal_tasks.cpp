// The top task of a signal request and its connection tasks: set-up (DoTheAufbau), clear-down
// (DoTheAbbau), the ECU's token program, the mux bits and the gateway queue.
#include <cstring>

#include "core/debug_trace.h"
#include "core/master_commands.h"
#include "core/program_descriptor.h"
#include "core/table_download.h"
#include "core/signal_cdb.h"
#include "core/signal_request.h"
#include "core/slave_ops.h"
#include "core/task_engine.h"

namespace {

// Runs one signal request as a resumable state machine: DoTheSignal connects the ECU through
// DoTheAufbau, starts the requested program, and goes through DoTheAbbau when a request moves
// elsewhere. The tasks share the current channel and meet in its connection field: 0 none, 1
// set-up or token program under way, 2 connected, 3 clearing down. A task's state and work words
// outlast its returns, and SITaskCall resumes the caller at the next state number once the child
// is done. SIQueueRequest and SIDequeueRequest keep the gateway table, where index 0 is the
// gateway and higher indexes are its group members.
constexpr int kErrUnknownState = -76;
constexpr int kMuxBits = 10;
// Start value of the type word in DoTheAufbau. It does not reach the mux select, because
// type_word_for_signal replaces every value except kTypeGatewayMember.
constexpr intptr_t kTypeUnset = 0xFFFD;
constexpr intptr_t kTypeGatewayMember = 2;

SIChannel* ch() { return g_si_cur.ch; }
intptr_t& frame_result() { return *g_si_cur.result; }

bool program_running() { return ch()->running_seq != kSINoSequence; }

// The whole card-entry word: the mux select compares and sends it, so that an ECU that the
// build series cannot reach (0xFFFE, pin + 1 = 0xFFFF) is refused instead of cut to a pin byte.
uint16_t sig_pin_word() { return ch()->desc_ptr->card_entry[0]; }

// Gateway entries hold a pointer into the image; the mux helpers take offsets.
uint32_t image_offset(const uint8_t* p) {
    // The end of the image is exclusive. Null, an unloaded CDB and a pointer outside the image all
    // become kCdbNone, which the mux helpers take as nothing to do.
    if (p == nullptr || !g_cdb.loaded || p < g_cdb.base || p >= g_cdb.base + g_cdb.length) return kCdbNone;
    return static_cast<uint32_t>(p - g_cdb.base);
}

// Asks for two bytes because a mux record begins with its 16-bit mask.
const uint8_t* image_pointer(uint32_t off) { return off == kCdbNone ? nullptr : CdbAt(off, 2); }

void clear_gateway_table() {
    for (SIGatewayEntry& e : ch()->gateway) e = SIGatewayEntry{};
}

// An entry without a mux record is allowed: its null pointer becomes kCdbNone and no line is
// touched.
void clear_entry_mux(const SIGatewayEntry& e) { SIMuxBitClear(image_offset(e.mux_record)); }

// Sets the request's status and ends the task; the poll loop maps it.
int fail_status(int32_t status) {
    ch()->status = status;
    return 0;
}

void trace_exception(int32_t e) { SIEngineTrace("SISlaveExceptionResponse(%04x)\n", static_cast<unsigned>(e)); }

// The ignition check of a set-up and the mux select: 0, or non-zero when the set-up ends.
int setup_checks(intptr_t type_word, bool select) {
    SIChannel* c = ch();
    if (c->legacy_emulation == 0) {
        SISignalExtras x = SICdbSignalExtras(*c->desc_ptr);
        // The option bit of this signal sets the check on or off first, so that the call below
        // obeys this signal and not the one before it.
        SISetIgnitionCheck((x.option & kSIOptionNoIgnitionCheck) ? 0 : 1);
        if (int s = SICheckIgnition(0); s != 0) {
            c->status = s;
            return s;
        }
    }
    if (!select) return 0;
    return SISelectMuxPin(static_cast<uint16_t>(sig_pin_word() + 1), static_cast<uint16_t>(type_word), c->req_ecu, 1);
}

// A group member keeps its fixed type 2; any other word gives way to the mux type of the current
// descriptor. Call it after SISignalStartTask, or the type comes from the previous signal.
intptr_t type_word_for_signal(intptr_t type_word) {
    if (type_word == kTypeGatewayMember) return type_word;
    return SICdbSignalExtras(*ch()->desc_ptr).mux_type;
}

// The line pair that the CDB gives for the requested ECU and signal.
SISignalExtras requested_extras() { return SICdbLinePair(ch()->req_ecu, ch()->req_signal); }

bool line_pair_changed() {
    SIChannel* c = ch();
    // No recorded line means that the set-up drove none, so there is nothing that could differ.
    // Otherwise a new line or a new value on the same line counts as a change.
    if (c->line_pair[0] == kSINoLine) return false;
    SISignalExtras x = requested_extras();
    return x.line != c->line_pair[0] || x.value != c->line_pair[1];
}

// Gateway table entry of a 1-based group position, or null when the table has no room.
SIGatewayEntry* entry_at(uint16_t position) {
    auto& gw = ch()->gateway;
    // Index 0 belongs to the gateway, so a table of 8 entries has room for positions 1 to 7 and
    // position 8 gives null.
    return position < gw.size() ? &gw[position] : nullptr;
}

}  // namespace

uint32_t SISignalMuxRecord() { return SICdbEcuMuxRecord(ch()->cur_ecu); }

void SIMuxBitSet(uint32_t record) {
    uint16_t mask = 0;
    if (record == kCdbNone || !CdbRead(record, &mask)) return;
    uint32_t next = record + 2;
    for (int bit = 0; bit < kMuxBits; ++bit) {
        if (!(mask & (1u << bit))) continue;
        const uint8_t* v = CdbAt(next++, 1);
        // A record cut off by the end of the image stops here; lines already sent keep their new
        // values.
        if (v == nullptr) return;
        SISlaveIoctl(SI_IOCTL_1, bit, *v);
    }
}

void SIMuxBitClear(uint32_t record) {
    uint16_t mask = 0;
    if (record == kCdbNone || !CdbRead(record, &mask)) return;
    for (int bit = 0; bit < kMuxBits; ++bit) {
        if (!(mask & (1u << bit))) continue;
        const uint8_t* v = CdbAt(uint64_t(record) + 2 + bit, 1);
        if (v == nullptr) return;
        SISlaveIoctl(SI_IOCTL_1, bit, *v);
    }
}

// Loads the descriptor for cur_ecu, cur_program and cur_variant, so these must be set first.
// Callers need to test for 2 alone, since errors and unknown signals are folded into it.
int SISignalStartTask() {
    SIChannel* c = ch();
    c->desc_ptr = &c->desc;
    int r = CdbGetSignalDescriptor(c->cur_ecu, c->cur_program, c->cur_variant, false, &c->desc);
    // A signal that is not found is as unusable as a missing variant.
    if (r < 0 || r == 2) return 2;
    // Zero means that the signal has no value of its own, and the timeout in force stays.
    if (c->desc.item30 != 0) c->active_timeout = c->desc.item30;
    return r;
}

// Enters the requested ECU in the gateway table and tells DoTheSignal how to go on. 0: no group,
// or no room; 1: the gateway is already entered; 2: the gateway is newly entered; 3: a member
// whose gateway must be set up first; 4: a member already entered; 5: a new member behind a
// gateway already entered.
int SIQueueRequest() {
    SIChannel* c = ch();
    auto& gw = c->gateway;
    if (gw.empty()) return 0;
    uint16_t gateway = 0xFFFF, position = 0;
    int kind = CdbMatchVariant(c->req_ecu, &gateway, &position);
    if (kind == 1) {
        SIGatewayEntry* member = entry_at(position);
        if (member == nullptr) return 0;  // a group longer than the channel's table
        // The gateway is queued (1) or its set-up has begun (2), so the member can join it without
        // a second gateway set-up.
        if (c->gateway_mode != 0 && (gw[0].state == 1 || gw[0].state == 2)) {
            c->gateway_mode = 3;
            if (member->state != 0) return 4;
            member->state = 1;
            member->ecu_token = c->req_ecu;
            return 5;
        }
        // The request is redirected to the gateway. The member's ECU and signal must be saved
        // before req_ecu is overwritten, because state 35 of DoTheSignal restores them once the
        // gateway is connected.
        gw[0].ecu_token = gateway;
        c->saved_ecu_token = c->req_ecu;
        c->saved_signal_token = c->req_signal;
        member->ecu_token = c->req_ecu;
        c->req_ecu = gateway;
        c->gateway_mode = 2;
        gw[0].state = 1;
        member->state = 1;
        return 3;
    }
    if (kind == 2) {
        if (c->gateway_mode != 0 && gw[0].state != 0) return 1;
        gw[0].ecu_token = c->req_ecu;
        c->gateway_mode = 2;
        gw[0].state = 1;
        return 2;
    }
    return 0;
}

// Decides what leaving the current ECU means. 0: keep the gateway connected and queue the new
// request; 1: clear down the current ECU; 2: leave the member and fall back to its gateway; 3:
// clear down the ECU in entry 0. Mode 1, set on the way out of the group, makes DoTheSignal empty
// the table at its next unconnected pass.
int SIDequeueRequest() {
    SIChannel* c = ch();
    if (c->gateway_mode == 0 || c->gateway.empty()) return 1;
    const uint16_t head = c->gateway[0].ecu_token;
    uint16_t gateway = 0xFFFF, position = 0;
    int kind = CdbMatchVariant(head, &gateway, &position);
    // A head that is itself a gateway is its own match, so head == found holds for it; a head that
    // is a member yields its gateway's token instead.
    const uint16_t found = kind == 1 ? gateway : head;
    const uint32_t mode = c->gateway_mode;
    if (kind == 0) {
        c->gateway_mode = 1;
        return mode == 2 ? 1 : 3;
    }
    if (mode == 2) {
        if (head == found) return 0;
        c->gateway_mode = 1;
        return 1;
    }
    if (mode == 3 && head == found) {
        c->gateway_mode = 2;
        return 2;
    }
    c->gateway_mode = 1;
    return 3;
}

int DoTheSignal() {
    SIChannel* c = ch();
    // Tested at each resumption, so a status set by a child task ends the request before the next
    // state runs.
    if (c->status != 0) return 0;
    uint32_t& st = SITaskState();
    intptr_t* w = g_si_cur.work;  // w[0]: the gateway result
    for (;;) {
        switch (st) {
            case 0:
                switch (c->connection) {
                    case 0:
                        // A pending next_state goes ahead of the normal start; it is how state 33
                        // gets the member's set-up to follow the gateway's.
                        if (c->next_state != 0) {
                            st = c->next_state;
                            return 1;
                        }
                        if (c->gateway_mode == 1) clear_gateway_table();
                        c->resend_18 = 0;
                        if (int e = SIIgnitionEvent(); e != 0) return fail_status(e);
                        if (c->tables_reserved == 0) {
                            st = 40;
                            return 1;
                        }
                        // A request without an ECU only disconnects: state 10 sends it to
                        // clear-down, and once the connection is 0 it ends here.
                        if (c->req_ecu == kSINoToken) return 0;
                        c->running_return = kSIConnecting;
                        st = 30;
                        return 1;
                    case 1:
                    // Polls through state 20 and back, returning to the engine each time, until
                    // the connection is neither 1 nor 3.
                    case 3: st = 20; return 1;
                    case 2:
                        c->running_return = kSIRunning;
                        st = c->next_state != 0 ? c->next_state : 5;
                        return 1;
                    default: return kErrUnknownState;
                }
            case 5:
                // w[0] still holds the queue result after a set-up or a change of member. Clearing
                // it makes the token program run once per such change and not before each signal.
                if (c->gateway_mode != 0 && w[0] != 0) {
                    w[0] = 0;
                    c->connection = 1;
                    return SITaskCall(SITokenStartTask, nullptr);
                }
                frame_result() = 0;
                st = 6;
                continue;
            case 6:
                // The connection must leave 1 before the result is looked at. A result of 1 means
                // that the token program was itself the last one recorded, and the request ends.
                if (c->connection == 1) return 1;
                if (frame_result() == 1) return 0;
                st = 10;
                return 1;
            case 10: {
                // Any of these makes the present connection unusable: another pin, another ECU, no
                // ECU at all, or another line pair. A running program gets a round trip before the
                // clear-down begins.
                bool change = c->last_mux_pin != sig_pin_word() || c->req_ecu != c->cur_ecu || c->req_ecu == kSINoToken ||
                              line_pair_changed();
                if (change) {
                    if (program_running()) return SITaskCall(SICmdRoundTrip, nullptr);
                    st = 50;
                    return 1;
                }
                c->cur_ecu = c->req_ecu;
                c->cur_program = c->req_signal;
                c->cur_variant = c->req_variant;
                if (SISignalStartTask() == 2) return fail_status(kSIStatusNoVariant);
                // The caller asked for the clear-down program directly, so the connection is
                // marked as closing, just as DoTheAbbau would do.
                if (c->cur_program == SICdbEcuPrograms(c->cur_ecu).cleardown) {
                    c->connection = 3;
                    if (c->gateway_mode == 2) c->gateway_mode = 1;
                }
                st = 12;
                return 1;
            }
            case 11: st = 50; return 1;
            case 12:
                if (program_running()) return SITaskCall(SICmdRoundTrip, nullptr);
                st = 13;
                continue;
            case 13:
                if (int e = SIIgnitionEvent(); e != 0) return fail_status(e);
                return SITaskCall(SIServiceTableTask, nullptr);
            case 14:
                if (c->param_len != 0)
                    return SITaskCall(SICmdWithData, "ipu", static_cast<int>(c->param_len), c->param, c->param_len);
                st = 15;
                continue;
            case 15:
                // The lines are set before the start command, so the program finds them in place.
                SIMuxBitSet(SISignalMuxRecord());
                return SITaskCall(SIStartAfCmd, nullptr);
            case 16: SIEngineTrace("DoTheSignal() done\n"); return 0;
            case 20: st = 0; return 1;
            case 30:
                w[0] = SIQueueRequest();
                // Queueing comes first because it may swap req_ecu for the gateway; the comparison
                // must see the ECU that will really be set up. The argument is 1 for results 4 and
                // 5, where the gateway stays in use.
                if (c->req_ecu != c->cur_ecu) return SITaskCall(SIReleaseForEcuChange, "i", w[0] >= 4 ? 1 : 0);
                st = 31;
                continue;
            case 31:
                if (w[0] == 1) {
                    st = 0;
                    return 1;
                }
                // This member was entered earlier, so DoTheAufbau is skipped. w[0] stays 4, which
                // makes state 5 run the member's token program.
                if (w[0] == 4) {
                    c->cur_ecu = c->req_ecu;
                    for (size_t i = 1; i < c->gateway.size(); ++i) {
                        if (c->gateway[i].ecu_token != c->cur_ecu || c->gateway[i].state == 0) continue;
                        c->req_variant = c->gateway[i].position;
                        clear_entry_mux(c->gateway[i]);
                        break;
                    }
                    st = 5;
                    return 1;
                }
                if (c->param_len != 0)
                    return SITaskCall(SICmdWithData, "ipu", static_cast<int>(c->param_len), c->param, c->param_len);
                st = 32;
                continue;
            // The data went out in state 31; zeroing the length keeps state 14 from sending it
            // again.
            case 32: c->param_len = 0; return SITaskCall(DoTheAufbau, nullptr);
            case 33:
                c->answer_count = 0;
                // Only the gateway is being set up so far. State 0 waits for connection 2 and then
                // jumps to 35 for the member.
                if (w[0] == 3) {
                    c->next_state = 35;
                    st = 0;
                    return 1;
                }
                if (frame_result() != 0) return 0;
                st = 0;
                return 1;
            case 35:
                c->req_ecu = c->saved_ecu_token;
                c->req_signal = c->saved_signal_token;
                // Mode 3 must be set before the call: it tells DoTheAufbau to leave the mux
                // selection alone.
                c->gateway_mode = 3;
                return SITaskCall(DoTheAufbau, nullptr);
            case 36:
                if (c->connection == 1) return 1;
                if (frame_result() != 0) {
                    c->next_state = 0;
                    return 0;
                }
                st = 37;
                continue;
            case 37:
                c->next_state = 0;
                c->answer_count = 0;
                st = 0;
                return 1;
            case 40: return SITaskCall(SIReserveTablesCmd, "uu", unsigned{kSIPublicTables}, 1u);
            case 41:
                if (frame_result() < 0) {
                    trace_exception(0x14);
                    // No program was started, so the sequence is reset and program_running()
                    // answers false.
                    c->running_seq = kSINoSequence;
                    return fail_status(kSIStatusTablesFull);
                }
                st = 42;
                continue;
            case 42:
                c->tables_reserved = 1;
                st = 0;
                return 1;
            case 50: {
                int r = SIDequeueRequest();
                if (r == 0) {
                    st = 30;
                    return 1;
                }
                // Both cases return to the gateway in entry 0: with 2 it stays connected and
                // serves the request from state 5, with 3 it becomes the ECU that DoTheAbbau
                // clears down.
                if (r == 2 || r == 3) {
                    const SIGatewayEntry& head = c->gateway[0];
                    clear_entry_mux(head);
                    c->cur_ecu = head.ecu_token;
                    if (r == 2) {
                        c->req_variant = head.position;
                        st = 5;
                        return 1;
                    }
                    c->cur_variant = head.position;
                }
                return SITaskCall(DoTheAbbau, nullptr);
            }
            case 51:
                c->answer_count = 0;
                st = 0;
                return 1;
            default: return kErrUnknownState;
        }
    }
}

// Starts the ECU's set-up program, or goes straight to the requested signal when the ECU has none.
// It returns 1 when the set-up program is the last one recorded, which ends the request in
// DoTheSignal, and otherwise 0.
int DoTheAufbau() {
    SIChannel* c = ch();
    uint32_t& st = SITaskState();
    intptr_t* w = g_si_cur.work;  // w[0]: the mux type word
    switch (st) {
        case 0: {
            SIEngineTrace("DoTheAufbau()\n");
            c->cur_ecu = c->req_ecu;
            c->cur_program = c->req_signal;
            c->cur_variant = 0;
            const uint32_t ecu_mux = SICdbEcuMuxRecord(c->cur_ecu);
            SIMuxBitClear(ecu_mux);
            w[0] = kTypeUnset;
            if (c->gateway_mode != 0 && !c->gateway.empty()) {
                // Entry 0 still queued means that this call sets up the gateway. Otherwise the
                // first queued member is taken, and state 2 keeps it from being picked again.
                if (c->gateway[0].state == 1) {
                    c->gateway[0].state = 2;
                    c->gateway[0].mux_record = image_pointer(ecu_mux);
                } else {
                    w[0] = kTypeGatewayMember;
                    for (size_t i = 1; i < c->gateway.size(); ++i) {
                        if (c->gateway[i].state != 1) continue;
                        c->gateway[i].state = 2;
                        c->gateway[i].ecu_token = c->cur_ecu;
                        c->gateway[i].mux_record = image_pointer(ecu_mux);
                        break;
                    }
                }
            }
            // Forgets the previous line pair, so line_pair_changed() cannot compare against a line
            // this set-up did not drive.
            c->line_pair[0] = kSINoLine;
            c->line_pair[1] = 0;
            c->cur_program = SICdbEcuPrograms(c->cur_ecu).setup;
            if (c->cur_program == 0) {
                // Without a set-up program the ECU counts as connected at once; state 10 then
                // checks ignition and mux with the requested signal's own descriptor.
                c->connection = 2;
                st = 10;
                return 1;
            }
            if (SISignalStartTask() == 2) {
                c->status = kSIStatusNoVariant;
                return SITaskReturn(SI_EVENT_NONE, 0);
            }
            SIMuxBitSet(SISignalMuxRecord());
            w[0] = type_word_for_signal(w[0]);
            if (setup_checks(w[0], false) != 0) return SITaskReturn(SI_EVENT_NONE, 0);
            c->connection = 1;
            if (c->gateway_mode == 0) {
                SISignalExtras x = requested_extras();
                if (x.line != kSINoLine) {
                    SISlaveIoctl(SI_IOCTL_1, x.line, x.value);
                    c->line_pair[0] = x.line;
                    c->line_pair[1] = x.value;
                }
            }
            // In mode 3 the member is reached with the mux as the gateway's set-up left it.
            if (c->gateway_mode != 3 &&
                SISelectMuxPin(static_cast<uint16_t>(sig_pin_word() + 1), static_cast<uint16_t>(w[0]), c->req_ecu, 1) != 0)
                return SITaskReturn(SI_EVENT_NONE, 0);
            st = 1;  // resumes in state 2
            return SITaskCall(SIServiceTableTask, nullptr);
        }
        case 1: return SITaskCall(SIServiceTableTask, nullptr);
        case 2:
            if (c->status != 0) return SITaskReturn(SI_EVENT_NONE, 0);
            return SITaskCall(SIStartAfCmd, nullptr);
        case 3:
            return SITaskReturn(SI_EVENT_VALUE, c->last_ecu == c->cur_ecu && c->last_program == c->cur_program);
        case 10:
            c->cur_ecu = c->req_ecu;
            c->cur_program = c->req_signal;
            c->cur_variant = c->req_variant;
            if (SISignalStartTask() == 2) {
                c->status = kSIStatusNoVariant;
                return SITaskReturn(SI_EVENT_NONE, 0);
            }
            w[0] = type_word_for_signal(w[0]);
            if (setup_checks(w[0], c->gateway_mode != 3) != 0) return SITaskReturn(SI_EVENT_NONE, 0);
            return SITaskReturn(SI_EVENT_VALUE, 0);
        default: return kErrUnknownState;
    }
}

// Clears down cur_ecu, not req_ecu, which may already name the next ECU. Without a clear-down
// program the connection drops to 0 immediately; otherwise it stays 3 when this task returns, and
// DoTheSignal polls until it changes.
int DoTheAbbau() {
    SIChannel* c = ch();
    uint32_t& st = SITaskState();
    switch (st) {
        case 0:
            c->connection = 3;
            c->cur_program = SICdbEcuPrograms(c->cur_ecu).cleardown;
            if (c->cur_program == 0) {
                c->connection = 0;
                return SITaskReturn(SI_EVENT_NONE, 0);
            }
            SIEngineTrace("DoTheAbbau()\n");
            if (SISignalStartTask() == 2) {
                c->status = kSIStatusNoVariant;
                return SITaskReturn(SI_EVENT_NONE, 0);
            }
            return SITaskCall(SIServiceTableTask, nullptr);
        case 1:
            if (c->status != 0) return SITaskReturn(SI_EVENT_NONE, 0);
            SIMuxBitSet(SISignalMuxRecord());
            return SITaskCall(SIStartAfCmd, nullptr);
        case 2: return SITaskReturn(SI_EVENT_NONE, 0);
        default: return kErrUnknownState;
    }
}

// Runs the token program of cur_ecu. DoTheSignal sets the connection to 1 beforehand; an ECU
// without such a program puts it to 2 and returns 0, so state 6 passes straight on to the
// requested signal.
int SITokenStartTask() {
    SIChannel* c = ch();
    uint32_t& st = SITaskState();
    switch (st) {
        case 0:
            c->cur_program = SICdbEcuPrograms(c->cur_ecu).token;
            if (c->cur_program == 0) {
                c->connection = 2;
                return SITaskReturn(SI_EVENT_VALUE, 0);
            }
            if (SISignalStartTask() == 2) {
                c->status = kSIStatusNoVariant;
                return SITaskReturn(SI_EVENT_VALUE, 0);
            }
            return SITaskCall(SIServiceTableTask, nullptr);
        case 1:
            // A status set during the table task must stop the start command, or the program would
            // run without its tables.
            if (c->status != 0) return SITaskReturn(SI_EVENT_VALUE, 0);
            SIMuxBitSet(SISignalMuxRecord());
            return SITaskCall(SIStartAfCmd, nullptr);
        case 2:
            return SITaskReturn(SI_EVENT_VALUE, c->last_ecu == c->cur_ecu && c->last_program == c->cur_program);
        default: return kErrUnknownState;
    }
}
