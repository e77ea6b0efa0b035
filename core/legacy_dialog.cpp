// The resumable operations of the older tester interface: line switch, dialog, keep-alive and
// the two preloads. Each keeps its state between calls and returns 1 while it runs.
#include <cstring>

#include "core/call_lock.h"
#include "core/legacy_tester.h"

namespace {

constexpr int kModeEmulation = 4;
constexpr int kCodeSwitchContact = 3, kCodeSwitch = 11;
constexpr int kErrHardware = -82, kErrNotConnected = -8;

// Starts or polls the request kept in g_ks.line, so a repeated start sends the same code and
// value.
int switch_call(bool start) {
    const KsLineSwitch& s = g_ks.line;
    return start ? KsServiceStart(s.code, intptr_t(s.value)) : KsServiceContinue();
}

// The emulation token and signals of a dialog on a table of this protocol; other protocols
// keep those of the previous dialog. False while no dialog chose any: the zero values would
// run ECU 0's connection in legacy emulation.
bool choose_emulation(const KsEcuTable& t, uint32_t dialog_signal) {
    uint32_t token = 0;
    if (t.protocol == 1 || t.protocol == 6) token = g_ks.emu_a;
    else if (t.protocol == 3) token = g_ks.emu_b;
    else return g_ks.emulation_chosen;
    g_ks.emu_token = token;
    g_ks.connect_signal = kKsConnectSignal;
    g_ks.dialog_signal = dialog_signal;
    g_ks.dialog_ran = 1;
    g_ks.emulation_chosen = true;
    return true;
}

// Without a caller's length word the dialog uses its own, holding `capacity`.
int start_dialog(KsDialog* d, uint32_t slot, uint32_t at, uint32_t er, uint8_t* result, uint16_t* length,
                 uint16_t capacity, uint8_t extra, uint32_t dialog_signal) {
    const KsEcuTable* t = KsTable(slot);
    if (t == nullptr || !choose_emulation(*t, dialog_signal)) {
        d->state = kKsDialogDone;
        return kKsErrNotInList;
    }
    *d = KsDialog{};
    d->slot = slot;
    d->at_number = at;
    d->er_number = er;
    d->result = result;
    d->own_length = capacity;
    d->length = length != nullptr ? length : &d->own_length;
    d->extra = extra;
    d->state = 0;
    d->start = true;
    return ks_com_dialog_step(d);
}

// 0 means that the number has no stored record yet, which is why slots count from 1. A number
// outside the map also reads as 0.
uint8_t at_entry(uint32_t number) { return number < KS_AT_NUMBERS ? g_ks.at_map[number] : 0; }
uint8_t er_entry(uint32_t number) { return number < KS_ER_NUMBERS ? g_ks.er_map[number] : 0; }

}  // namespace

int ks_com_line_switch(bool start, uint8_t line, int flag) {
    KsLineSwitch& s = g_ks.line;
    if (start) {
        s = KsLineSwitch{true, false, line, uint32_t(line) + 3,
                         g_ks.contact_test != 0 && flag == 1 ? kCodeSwitchContact : kCodeSwitch};
    } else if (!s.running) {
        return kKsErrNotRunning;
    }
    int r = switch_call(start);
    if (r < 0 && !s.retried && (r == kErrHardware || r == kErrNotConnected)) {
        // Once more from the start; the line is then not known for certain.
        s.retried = true;
        r = switch_call(true);
    }
    if (r > 0) return 1;
    s.running = false;
    // The line is recorded only on success. After a retry it is kKsLineUnknown, which state 9 of
    // the dialog accepts without switching again.
    if (r == 0) g_ks.switched_line = s.retried ? kKsLineUnknown : s.line;
    return r;
}

int ks_com_dialog_step(KsDialog* d) {
    for (;;) {
        const KsEcuTable* t = KsTable(d->slot);
        if (d->state >= kKsDialogDone) return kKsErrNotRunning;
        if (t == nullptr) {
            d->state = kKsDialogDone;
            return kKsErrNotInList;
        }
        uint32_t next = d->state + 1;
        int r = 0;
        switch (d->state) {
            case 0:
                KsCheckSlots();
                if (static_cast<int>(d->slot) == g_ks.last_slot) {
                    next = 3;
                    break;
                }
                KsResetSlots();
                if (t->flags & KS_FLAG_NO_LINE_SWITCH) {
                    next = 2;
                } else {
                    d->line_flag = (t->flags & KS_FLAG_FIRST_SWITCH_NO_CONTACT_TEST) ? 0 : 1;
                }
                break;
            case 1: r = ks_com_line_switch(d->start, t->line, d->line_flag); break;
            case 2:
                r = d->start ? SISignal(0, kModeEmulation, &g_ks.emu_token, &g_ks.connect_signal, d->result, nullptr,
                                        nullptr, 0)
                             : SISignal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
                if (r == 0) {
                    // The connection's own release of the emulation ECU's tables came before
                    // anything is stored.
                    g_ks.last_slot = static_cast<int>(d->slot);
                    KsSlotsInStep();
                }
                break;
            case 3:
                d->param[0] = at_entry(d->at_number);
                if (d->param[0] != 0) next = 6;
                break;
            case 4: r = ks_tel_select_at(static_cast<int>(d->slot), static_cast<int>(d->at_number)); break;
            case 5:
                r = ks_tel_store_at(d->start, static_cast<int>(d->slot), static_cast<int>(d->at_number));
                d->param[0] = at_entry(d->at_number);
                break;
            case 6:
                d->param[1] = er_entry(d->er_number);
                if (d->param[1] != 0) next = 9;
                break;
            case 7: r = ks_tel_select_er(static_cast<int>(d->slot), d->er_number); break;
            case 8:
                r = ks_tel_store_er(d->start, static_cast<int>(d->slot), static_cast<int>(d->er_number));
                d->param[1] = er_entry(d->er_number);
                break;
            case 9:
                if ((t->flags & KS_FLAG_NO_LINE_SWITCH) || g_ks.switched_line == kKsLineUnknown ||
                    g_ks.switched_line == t->line)
                    next = 11;
                break;
            case 10: r = ks_com_line_switch(d->start, t->line, 1); break;
            case 11:
                d->param[2] = d->extra;
                r = cm_signal(d->start ? 2 : 0, g_ks.emu_token, g_ks.dialog_signal, d->result, d->length, d->param,
                              sizeof d->param);
                next = kKsDialogDone;
                break;
            default: break;
        }
        if (r < 0) {
            d->state = kKsDialogDone;
            return r;
        }
        if (r > 0) {
            d->start = false;
            return 1;
        }
        d->state = next;
        d->start = true;
        if (d->state == kKsDialogDone) return 0;
    }
}

int KsPreloadStep(KsPreload* p, bool at, uint32_t start, uint32_t slot, const uint8_t* numbers, uint8_t count) {
    if (start != 0) {
        p->running = false;
        if (KsTable(slot) == nullptr || (numbers == nullptr && count != 0)) return kKsErrNotInList;
        KsCheckSlots();
        *p = KsPreload{true, slot, numbers, count, 0, 0};
    } else if (!p->running) {
        return kKsErrNotRunning;
    }
    const int s = static_cast<int>(p->slot);
    while (p->index < p->count) {
        const uint8_t n = p->numbers[p->index];
        int r = 0;
        if (p->phase == 0) {
            if ((at ? at_entry(n) : er_entry(n)) != 0) {
                p->index += 1;
                continue;
            }
            r = at ? ks_tel_select_at(s, n) : ks_tel_select_er(s, n);
            if (r < 0) {
                p->running = false;
                return r;
            }
            p->phase = 1;
        }
        r = at ? ks_tel_store_at(p->phase == 1, s, n) : ks_tel_store_er(p->phase == 1, s, n);
        if (r > 0) {
            p->phase = 2;
            return 1;
        }
        if (r < 0) {
            p->running = false;
            return r;
        }
        p->phase = 0;
        p->index += 1;
    }
    p->running = false;
    return 0;
}

QORN_EXTERN_C int ks_com_dialog(uint32_t start, uint32_t slot, uint32_t at_number, uint32_t er_number,
                                uint8_t* result, uint8_t extra, uint8_t capacity) {
    const SICallGuard serialised;
    KsDialog* d = &g_ks.dialog;
    if (start == 0) return ks_com_dialog_step(d);
    return start_dialog(d, slot, at_number, er_number, result, nullptr, capacity, extra, kKsDialogSignal);
}

QORN_EXTERN_C int ks_com_free_dialog(uint32_t start, uint32_t slot, uint32_t at_number, uint32_t er_number,
                                     uint8_t* result, uint16_t* result_len) {
    const SICallGuard serialised;
    KsDialog* d = &g_ks.dialog;
    if (start == 0) return ks_com_dialog_step(d);
    return start_dialog(d, slot, at_number, er_number, result, result_len, 0, 0, kKsDialogSignal);
}

QORN_EXTERN_C int ks_com_start_aufrecht(uint32_t start, int slot, uint32_t at_number, uint32_t er_number) {
    const SICallGuard serialised;
    KsDialog* d = &g_ks.keep_alive;
    if (start == 0) return ks_com_dialog_step(d);
    return start_dialog(d, static_cast<uint32_t>(slot), at_number, er_number, nullptr, nullptr, 0, 0,
                        kKsKeepAliveSignal);
}

QORN_EXTERN_C int ks_com_end_aufrecht(int stop) {
    const SICallGuard serialised;
    if (g_ks.dialog_ran == 0) return 0;
    if (stop == 0) return SISignal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    if (g_ks.emu_token == g_ks.emu_a || g_ks.emu_token == g_ks.emu_b) g_ks.dialog_signal = kKsKeepAliveStopSignal;
    return SISignal(0, kModeEmulation, &g_ks.emu_token, &g_ks.dialog_signal, nullptr, nullptr, nullptr, 0);
}

QORN_EXTERN_C int ks_com_preload_at(uint32_t start, uint32_t slot, const uint8_t* numbers, uint8_t count) {
    const SICallGuard serialised;
    return KsPreloadStep(&g_ks.preload_at, true, start, slot, numbers, count);
}

QORN_EXTERN_C int ks_com_preload_er(uint32_t start, uint32_t slot, const uint8_t* numbers, uint8_t count) {
    const SICallGuard serialised;
    return KsPreloadStep(&g_ks.preload_er, false, start, slot, numbers, count);
}
