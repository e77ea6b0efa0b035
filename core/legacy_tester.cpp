// The older tester interface: set-up, the request calls and the telegram stores, all on top
// of SIInitialise, SISignal and SIServiceVaList on slave index 0.
#include "core/legacy_tester.h"

#include <cstdarg>
#include <cstring>

#include "core/call_lock.h"
#include "core/channel.h"
#include "core/output_hooks.h"
#include "core/slave_ops.h"
#include "core/slave_system.h"
#include "platform/clock.h"

// Constant-initialised: nothing to construct or destroy at load and unload. A fresh library
// counts slots from 1 and knows no connected slot or switched line, as after a restart.
constinit KsState g_ks = [] {
    KsState s{};
    // Slot 0 is never given out, because a 0 in the maps means not stored.
    s.at_counter = 1;
    s.er_counter = 1;
    s.last_slot = -1;
    s.switched_line = kKsNoLine;
    // A continue call before the first start then answers kKsErrNotRunning.
    s.dialog.state = kKsDialogDone;
    s.keep_alive.state = kKsDialogDone;
    return s;
}();
// Written by the select calls and read by the next store call, so a store sends whatever was
// selected last, be it AT or ER.
KsTelegram g_ks_work_area;

namespace {

constexpr int kModeEmulation = 4;
constexpr int kModeToken = 3;
constexpr int kCodeAtStore = 100, kCodeErStore = 101, kCodeIgnitionOff = 12, kCodeBaud = 8;
constexpr int kCodeIgnitionCheck = 1024, kCodeState = 1025, kCodeEmulationTimeout = 1026;
constexpr int kIgnitionOff = -201;

void take_work_area() {
    if (g_ks.work == nullptr) g_ks.work = &g_ks_work_area;
}

int initialise(int mode) { return SIInitialise(&g_ks.slave_index, mode, g_ks.cdb, g_ks.slave_string); }

// The channel of a slave index that initialisation set up and whose slave is still usable.
bool select_slave(int slave_index) { return SISlaveAt(slave_index) != nullptr && SISelectChannel(slave_index); }

// Keeps the store running while r is positive. Only success enters the slot in the map; the map
// holds bytes, so slot numbers have to stay below 256.
int store_result(KsStore& s, uint8_t* map, int r) {
    if (r <= 0) s.running = false;
    if (r == 0) map[s.number] = static_cast<uint8_t>(s.slot);
    return r;
}

}  // namespace

// The wide parameter takes signed and unsigned slot numbers alike without changing their value.
// Null stands for a slot out of range as well as for one without a table.
const KsEcuTable* KsTable(int64_t slot) {
    return slot >= 0 && slot < KS_ECU_SLOTS ? g_ks.tables[slot] : nullptr;
}

void KsResetSlots() {
    std::memset(g_ks.at_map, 0, sizeof g_ks.at_map);
    std::memset(g_ks.er_map, 0, sizeof g_ks.er_map);
    g_ks.at_counter = 1;
    g_ks.er_counter = 1;
}

void KsCheckSlots() {
    // A channel marked for a reboot loses its tables with the reboot its next request makes.
    const SIChannel* ch = SIChannelAt(0);
    const bool reboot = ch != nullptr && ch->reboot_needed != 0;
    if (!reboot && SITableReleases() == g_ks.releases_seen) return;
    KsResetSlots();
    g_ks.last_slot = -1;
    KsSlotsInStep();
}

void KsSlotsInStep() { g_ks.releases_seen = SITableReleases(); }

int KsServiceStart(int code, intptr_t a0, intptr_t a1, intptr_t a2) {
    return SIService(0, kModeEmulation, code, a0, a1, a2);
}

// A continue call names a service-task code: code 0 would run the version service instead of
// polling the running task.
int KsServiceContinue() { return SIService(0, 0, kCodeAtStore, intptr_t(0), intptr_t(0), intptr_t(0)); }

// ---- Request interface ----

QORN_EXTERN_C int cm_initialise(int mode) {
    const SICallGuard serialised;
    return initialise(mode);
}

QORN_EXTERN_C int cm_signal(int mode, uint32_t ecu_token, uint32_t signal_token, uint8_t* result,
                            uint16_t* result_len, const uint8_t* param, uint16_t param_len) {
    const SICallGuard serialised;
    if (mode == 0) return SISignal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return SISignal(0, mode == 2 ? kModeEmulation : kModeToken, &ecu_token, &signal_token, result, result_len,
                    param, param_len);
}

QORN_EXTERN_C int cm_service(int mode, int code, ...) {
    const SICallGuard serialised;
    if (mode == 0) return KsServiceContinue();
    va_list args;
    va_start(args, code);
    const int r = SIServiceVaList(0, mode == 2 ? kModeEmulation : kModeToken, code, args);
    va_end(args);
    return r;
}

QORN_EXTERN_C int cm_sg_token(const char* ecu, uint16_t* ecu_token) {
    const SICallGuard serialised;
    // A null name would make the lookup take the token from the caller's word.
    if (ecu == nullptr) return -1;
    return -CdbSignalToken(ecu, nullptr, ecu_token, nullptr);
}

QORN_EXTERN_C int dpr_set_event(int slave_index, uint8_t line, uint8_t value) {
    const SICallGuard serialised;
    if (!select_slave(slave_index)) return kKsErrNoChannel;
    return SISlaveIoctl(SI_IOCTL_1, line, value);
}

QORN_EXTERN_C int dpr_get_event(int slave_index, uint8_t line) {
    const SICallGuard serialised;
    if (!select_slave(slave_index)) return kKsErrNoChannel;
    return SISlaveIoctl(SI_IOCTL_2, line);
}

// ---- Set-up ----

QORN_EXTERN_C const char* ks_system_set(const char* cdb, const char* slave_string) {
    const SICallGuard serialised;
    g_ks.cdb = cdb;
    g_ks.slave_string = slave_string;
    return cdb;
}

QORN_EXTERN_C uint32_t ks_emu_tokens(uint32_t a, uint32_t b) {
    const SICallGuard serialised;
    g_ks.emu_a = a;
    g_ks.emu_b = b;
    return a;
}

QORN_EXTERN_C void ks_sg_tab_set(int slot, KsEcuTable* table) {
    const SICallGuard serialised;
    if (slot < 0 || slot >= KS_ECU_SLOTS) return;
    SIPrompt("ks_sg_tab_set %d %p (tab at %p)\n", slot, static_cast<void*>(table), static_cast<void*>(g_ks.tables));
    g_ks.tables[slot] = table;
    // The connection and the stored telegrams were made from the table this slot held, which
    // the tester may also have rewritten in place.
    if (slot == g_ks.last_slot) g_ks.last_slot = -1;
}

QORN_EXTERN_C int ks_dpr_boot(int mode, uint32_t state) {
    const SICallGuard serialised;
    int r = 0;
    if (!g_ks.boot_done) {
        r = initialise(mode);
        if (r == 0) g_ks.boot_done = 1;
    }
    if (mode != 0) g_ks.boot_state = state;
    return r;
}

QORN_EXTERN_C int ks_dpr_boot_state(uint32_t state) {
    const SICallGuard serialised;
    return state == g_ks.boot_state ? 0 : -1;
}

QORN_EXTERN_C int ks_dpr_ubatt(void) {
    const SICallGuard serialised;
    return KS_ERR_NO_UBATT;
}

QORN_EXTERN_C void ks_dpr_reset(void) {
    const SICallGuard serialised;
}

QORN_EXTERN_C void SINTBegin(void) {
    const SICallGuard serialised;
    ks_dpr_reset();
}

// ---- Communication ----

QORN_EXTERN_C int ks_com_initialise_comms(void) {
    const SICallGuard serialised;
    g_ks.boot_done = 0;
    SIService(0, kModeToken, kCodeState, intptr_t(~uint32_t(72)));
    g_ks.switched_line = kKsNoLine;
    g_ks.last_slot = -1;
    take_work_area();
    g_ks.at_counter = g_ks.er_counter = 1;
    g_ks.contact_test = 1;
    g_ks.boot_state = 0;
    return SIService(0, kModeToken, kCodeIgnitionCheck, intptr_t(1));
}

QORN_EXTERN_C int ks_com_restart_comms(void) {
    const SICallGuard serialised;
    g_ks.switched_line = kKsNoLine;
    g_ks.last_slot = -1;
    take_work_area();
    g_ks.at_counter = g_ks.er_counter = 1;
    SIService(0, kModeToken, kCodeEmulationTimeout, intptr_t(kKsEmulationTimeoutMs));
    return SIService(0, kModeToken, kCodeIgnitionCheck, intptr_t(1));
}

QORN_EXTERN_C int ks_com_restart(uint32_t, int slot) {
    const SICallGuard serialised;
    // Only the flags need the table; a slot without one has no flag that turns the check off.
    const KsEcuTable* t = KsTable(slot);
    const bool check = t == nullptr || (t->flags & KS_FLAG_NO_IGNITION_CHECK) == 0;
    SIService(0, kModeToken, kCodeIgnitionCheck, intptr_t(check ? 1 : 0));
    g_ks.last_slot = -1;
    take_work_area();
    g_ks.at_counter = g_ks.er_counter = 1;
    g_ks.dialog_ran = 0;
    return 0;
}

QORN_EXTERN_C int ks_com_sample_zuend_aus(void) {
    const SICallGuard serialised;
    return SIService(0, kModeToken, kCodeIgnitionOff) == kIgnitionOff ? kIgnitionOff : 0;
}

QORN_EXTERN_C int ks_com_sample_zuend_aus_kontakt(void) {
    const SICallGuard serialised;
    return ks_com_sample_zuend_aus();
}

QORN_EXTERN_C int ks_com_zaus_check_set(void) {
    const SICallGuard serialised;
    return 1;
}

QORN_EXTERN_C uint32_t ks_com_start_hog_time(void) {
    const SICallGuard serialised;
    g_ks.hog_time = clock_ms();
    return g_ks.hog_time;
}

QORN_EXTERN_C int ks_com_hog_timeout(void) {
    const SICallGuard serialised;
    return clock_ms() - g_ks.hog_time > kKsHogMs ? 1 : 0;
}

QORN_EXTERN_C int ks_com_start_sequence_time(uint32_t seconds) {
    const SICallGuard serialised;
    g_ks.sequence_start = clock_ms();
    // A length beyond the 32-bit millisecond count is the longest one it can hold.
    const uint64_t ms = uint64_t(seconds) * 1000;
    g_ks.sequence_length = ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
    return SIService(0, kModeToken, kCodeEmulationTimeout, intptr_t(g_ks.sequence_length));
}

QORN_EXTERN_C int ks_com_sequence_timeout(void) {
    const SICallGuard serialised;
    return clock_ms() - g_ks.sequence_start >= g_ks.sequence_length ? -190 : 0;
}

QORN_EXTERN_C int ks_com_baudrate(int on, uint32_t baud) {
    const SICallGuard serialised;
    if (on == 0) return KsServiceContinue();
    g_ks.baud_word = baud;
    return KsServiceStart(kCodeBaud, reinterpret_cast<intptr_t>(&g_ks.baud_word));
}

QORN_EXTERN_C int ks_com_check_status_block(uint8_t status) {
    const SICallGuard serialised;
    switch (status) {
        case 8: return -400;
        case 114: return -401;
        case 116: return -402;
        case 120: return -403;
        default: return 0;
    }
}

// ---- Telegrams ----

QORN_EXTERN_C int ks_tel_select_at(int slot, int number) {
    const SICallGuard serialised;
    const KsEcuTable* t = KsTable(slot);
    if (t == nullptr || number < 0) return kKsErrNotInList;
    return KsSelectAt(*t, static_cast<uint8_t>(slot), static_cast<uint32_t>(number), &g_ks_work_area);
}

QORN_EXTERN_C int ks_tel_select_er(int slot, uint32_t number) {
    const SICallGuard serialised;
    const KsEcuTable* t = KsTable(slot);
    if (t == nullptr) return kKsErrNotInList;
    return KsSelectEr(*t, number, &g_ks_work_area);
}

QORN_EXTERN_C int ks_tel_store_at(int start, int slot, int number) {
    const SICallGuard serialised;
    KsStore& s = g_ks.store_at;
    if (start == 0) return s.running ? store_result(s, g_ks.at_map, KsServiceContinue()) : kKsErrNotRunning;
    s.running = false;
    if (number < 0 || number >= KS_AT_NUMBERS || g_ks.at_counter >= kKsAtSlotLimit) return kKsErrAtNumber;
    const KsEcuTable* t = KsTable(slot);
    if (t == nullptr) return kKsErrNotInList;
    uint16_t at_slot = g_ks.at_map[number];
    if (at_slot == 0) at_slot = static_cast<uint16_t>(g_ks.at_counter++);
    KsBuildAt(t->protocol, g_ks_work_area, at_slot, &g_ks.at_record, &g_ks.at_data);
    s = KsStore{true, static_cast<uint32_t>(number), at_slot};
    return store_result(s, g_ks.at_map,
                        KsServiceStart(kCodeAtStore, reinterpret_cast<intptr_t>(&g_ks.at_record),
                                       reinterpret_cast<intptr_t>(&g_ks.at_data), at_slot));
}

QORN_EXTERN_C int ks_tel_store_er(int start, int slot, int number) {
    const SICallGuard serialised;
    KsStore& s = g_ks.store_er;
    if (start == 0) return s.running ? store_result(s, g_ks.er_map, KsServiceContinue()) : kKsErrNotRunning;
    s.running = false;
    if (number < 0 || number >= KS_ER_NUMBERS || g_ks.er_counter >= kKsErSlotLimit) return kKsErrErNumber;
    const KsEcuTable* t = KsTable(slot);
    if (t == nullptr) return kKsErrNotInList;
    uint16_t er_slot = g_ks.er_map[number];
    if (er_slot == 0) er_slot = static_cast<uint16_t>(g_ks.er_counter++);
    KsBuildEr(t->protocol, g_ks_work_area, er_slot, &g_ks.er_record);
    s = KsStore{true, static_cast<uint32_t>(number), er_slot};
    return store_result(s, g_ks.er_map,
                        KsServiceStart(kCodeErStore, reinterpret_cast<intptr_t>(&g_ks.er_record), er_slot));
}

QORN_EXTERN_C int ks_tel_protocol(int slot) {
    const SICallGuard serialised;
    const KsEcuTable* t = KsTable(slot);
    return t != nullptr ? t->protocol : kKsErrNotInList;
}

QORN_EXTERN_C KsTelegram* ks_tel_hold_get(void) {
    const SICallGuard serialised;
    return g_ks.work;
}

QORN_EXTERN_C void ks_tel_kontakt_test_on(void) {
    const SICallGuard serialised;
    g_ks.contact_test = 1;
}

QORN_EXTERN_C void ks_tel_kontakt_test_off(void) {
    const SICallGuard serialised;
    g_ks.contact_test = 0;
}
