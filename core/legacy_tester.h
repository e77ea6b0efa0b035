// The older tester interface: its process-wide state, the telegram records and the resumable
// operations behind the cm_*, ks_* and dpr_* exports.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qorn/qorn_legacy.h"

// The records cross the interface as the tester's 32-bit build lays them out.
constexpr size_t kKsWord = sizeof(intptr_t);
static_assert(offsetof(KsEcuTable, at_templates) == 2);
static_assert(offsetof(KsEcuTable, at_data) == 2 + kKsWord);
static_assert(offsetof(KsEcuTable, at_list) == 2 + 2 * kKsWord);
static_assert(offsetof(KsEcuTable, er_templates) == 2 + 3 * kKsWord);
static_assert(offsetof(KsEcuTable, er_data) == 2 + 4 * kKsWord);
static_assert(offsetof(KsEcuTable, er_list) == 2 + 5 * kKsWord);
static_assert(offsetof(KsEcuTable, line) == 3 + 6 * kKsWord);
static_assert(offsetof(KsEcuTable, flags) == 4 + 6 * kKsWord);
static_assert(kKsWord != 4 || (offsetof(KsEcuTable, er_list) == 22 && offsetof(KsEcuTable, line) == 27 &&
                               offsetof(KsEcuTable, flags) == 28));

static_assert(sizeof(KsTelegram) == 276);
static_assert(offsetof(KsTelegram, value) == 4 && offsetof(KsTelegram, unit) == 8);
static_assert(offsetof(KsTelegram, time1) == 9 && offsetof(KsTelegram, time2) == 13);
static_assert(offsetof(KsTelegram, length) == 17 && offsetof(KsTelegram, data) == 18);

static_assert(sizeof(KsAtRecord) == 18);
static_assert(offsetof(KsAtRecord, b3) == 3 && offsetof(KsAtRecord, b7) == 7);
static_assert(offsetof(KsAtRecord, value) == 8 && offsetof(KsAtRecord, time1) == 12);
static_assert(offsetof(KsAtRecord, time2) == 14 && offsetof(KsAtRecord, b16) == 16);
static_assert(offsetof(KsAtRecord, kind) == 17);

static_assert(offsetof(KsAtData, length_plus_2) == 2 && offsetof(KsAtData, length) == 4);
static_assert(offsetof(KsAtData, data) == 6);
// The slave reads n + 8 bytes: room for the longest data (255) and the two bytes after it.
static_assert(sizeof(KsAtData) == 6 + 255 + 2);

static_assert(sizeof(KsErRecord) == 24);
static_assert(offsetof(KsErRecord, value) == 8 && offsetof(KsErRecord, time2) == 12);
static_assert(offsetof(KsErRecord, time1) == 14 && offsetof(KsErRecord, b16) == 16);
static_assert(offsetof(KsErRecord, w18) == 18 && offsetof(KsErRecord, b20) == 20);
static_assert(offsetof(KsErRecord, length) == 22);

constexpr int kKsErrNotInList = KS_ERR_NOT_IN_LIST;
constexpr int kKsErrAtNumber = KS_ERR_AT_NUMBER;
constexpr int kKsErrErNumber = KS_ERR_ER_NUMBER;
constexpr int kKsErrNotRunning = KS_ERR_NOT_RUNNING;
constexpr int kKsErrNoChannel = -8;

constexpr uint32_t kKsAtSlotLimit = 180;  // AT slots 1 .. 179
constexpr uint32_t kKsErSlotLimit = 80;   // ER slots 1 .. 79
constexpr uint16_t kKsNoLine = 0xFFFF;
constexpr uint16_t kKsLineUnknown = 0xFFFE;  // after a switch that needed its retry
constexpr uint32_t kKsConnectSignal = 4;
constexpr uint32_t kKsDialogSignal = 1;
constexpr uint32_t kKsKeepAliveSignal = 5;
constexpr uint32_t kKsKeepAliveStopSignal = 2;
constexpr uint32_t kKsEmulationTimeoutMs = 20000;
constexpr uint32_t kKsHogMs = 200;
constexpr uint32_t kKsDialogDone = 12;

// ---- Records ----

// 16-bit time field: v up to 32768, above (v + 98304) / 4, and the top of the field when that
// would not fit.
uint16_t KsTimeEncode(uint32_t v);
// Request telegram `number` of the table's AT list into the work area: 0 or -32.
int KsSelectAt(const KsEcuTable& table, uint8_t slot, uint32_t number, KsTelegram* work);
// Expected answer `number` of the ER list into the work area: 0 or -32.
int KsSelectEr(const KsEcuTable& table, uint32_t number, KsTelegram* work);
void KsBuildAt(uint8_t protocol, const KsTelegram& work, uint16_t at_slot, KsAtRecord* record, KsAtData* data);
void KsBuildEr(uint8_t protocol, const KsTelegram& work, uint16_t er_slot, KsErRecord* record);

// ---- State ----

struct KsDialog {
    uint32_t state;  // 0 .. 11 running, kKsDialogDone after the end
    bool start;      // the current state's step starts (else it is continued)
    uint32_t slot, at_number, er_number;
    uint8_t* result;
    uint16_t* length;
    uint16_t own_length;  // the library's length word
    uint8_t extra;
    int line_flag;       // of the line switch chosen in state 0
    uint8_t param[3];    // AT slot, ER slot, extra byte
};

struct KsLineSwitch {
    bool running;
    bool retried;
    uint8_t line;
    uint32_t value;
    int code;
};

struct KsPreload {
    bool running;
    uint32_t slot;
    const uint8_t* numbers;
    uint8_t count, index;
    uint8_t phase;  // 0 select next, 1 start its store, 2 continue its store
};

struct KsStore {
    bool running;
    uint32_t number;
    uint16_t slot;
};

struct KsState {
    KsEcuTable* tables[KS_ECU_SLOTS];
    uint32_t emu_a, emu_b;
    const char* cdb;
    const char* slave_string;
    uint32_t slave_index;
    uint32_t boot_done, boot_state;
    uint32_t hog_time, sequence_start, sequence_length;
    uint32_t contact_test;
    // Service 8 hands its word to the slave's control 20, which writes its 4-byte reply
    // through it: the rate goes there, never as the address.
    uint32_t baud_word;
    KsTelegram* work;  // null until the first (re)initialisation
    uint8_t at_map[KS_AT_NUMBERS];
    uint32_t at_counter;
    uint8_t er_map[KS_ER_NUMBERS];
    uint32_t er_counter;
    KsAtRecord at_record;
    KsAtData at_data;
    KsErRecord er_record;
    int last_slot;  // -1 none
    uint32_t releases_seen;  // SITableReleases() when the maps were last known to hold
    uint16_t switched_line;
    uint32_t emu_token, connect_signal, dialog_signal, dialog_ran;
    bool emulation_chosen;  // a dialog has chosen the token and signals above
    KsDialog dialog, keep_alive;
    KsLineSwitch line;
    KsPreload preload_at, preload_er;
    KsStore store_at, store_er;
};

extern KsState g_ks;
extern KsTelegram g_ks_work_area;

// The table registered in a slot; null for a slot outside 0..255 or without one.
const KsEcuTable* KsTable(int64_t slot);
// Clears both slot maps and sets both counters to 1.
void KsResetSlots();
// The maps describe what the slave holds only while the library has released no tables
// since they were last in step and the channel waits for no reboot: else they are cleared and
// the connection is forgotten. KsSlotsInStep marks them in step (the connection has just been
// made).
void KsCheckSlots();
void KsSlotsInStep();

// Services on slave index 0 in legacy emulation; the continue call polls the service task
// that runs (if any).
int KsServiceStart(int code, intptr_t a0 = 0, intptr_t a1 = 0, intptr_t a2 = 0);
int KsServiceContinue();

// Resumable steps (start non-zero begins, 0 continues): 0 done, 1 running, < 0 error.
int ks_com_line_switch(bool start, uint8_t line, int flag);
int ks_com_dialog_step(KsDialog* d);
int KsPreloadStep(KsPreload* p, bool at, uint32_t start, uint32_t slot, const uint8_t* numbers, uint8_t count);
