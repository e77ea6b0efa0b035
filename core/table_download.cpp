#include "core/table_download.h"
#include "core/library_init.h"

#include <algorithm>
#include <cstring>

#include "core/cdb_lookup.h"
#include "core/debug_trace.h"
#include "core/master_commands.h"
#include "core/program_descriptor.h"
#include "core/task_engine.h"

namespace {

constexpr int kErrUnknownState = -76;
constexpr int kErrStackFull = -77;
constexpr int32_t kStatusTables = 20;  // -2002 to the caller
constexpr uint8_t kLoading = 0x80;
constexpr uint32_t kAtpSize = 18, kErSize = 24, kTelegramExtra = 6;
constexpr uint8_t kConnNoSetup = 2, kConnCleardown = 3;
// ECU block fields of the four local table sizes (AF, ATP, ATD, ER).
constexpr uint32_t kEcuLocalSizes[4] = {68, 70, 72, 74};

// Flag buffers of a pin record by table kind: AF 0, ATP 1, ATD 2, ER 3.
constexpr int kBufAtp = 1, kBufEr = 3;
// Relies on the four table kinds being consecutive from kSICmdTableAf in the order AF, ATP, ATD,
// ER; the ATD kind, two above AF, gives buffer 2.
int buffer_of(uint16_t kind) { return kind - kSICmdTableAf; }

SIChannel* ch() { return g_si_cur.ch; }
intptr_t* work() { return g_si_cur.work; }
// Read it only in a state reached through a SITaskCall, where it holds the value that the subtask
// passed to done.
intptr_t result() { return *g_si_cur.result; }
uint16_t arg16(int i) { return static_cast<uint16_t>(g_si_cur.args[i]); }
int done(intptr_t v) { return SITaskReturn(SI_EVENT_VALUE, v); }

// Null for a number above kSIPublicPin and for a pin without a record, so callers must test it.
SIPinRecord* pin_record(uint16_t pin) { return pin <= kSIPublicPin ? ch()->pins[pin].get() : nullptr; }

int release(uint16_t pin) { return SITaskCall(SIReleasePin, "u", pin); }
int reserve(uint16_t pin, int flag) { return SITaskCall(SIReserveTablesCmd, "uu", pin, flag); }
// Passes the address of free_memory, so the freeing tasks can measure what they gained when they
// resume.
int round_trip() { return SITaskCall(SICmdRoundTrip, "p", static_cast<void*>(&ch()->free_memory)); }

uint16_t current_pin() { return SIDescPin(ch()->desc); }

// Internal: releases pins 0 .. count - 1 and, with the argument set, the public tables.
int release_all_task() {
    uint32_t& st = SITaskState();
    // The release call leaves the state at 1; folding it back to 0 makes a loop. w[0] and w[1] are
    // read before they are set, so the work slots must start at zero.
    if (st == 1) st = 0;
    if (st != 0) return kErrUnknownState;
    intptr_t* w = work();
    // The increment happens before the task gives up control: with pin_count 3 the passes release
    // pins 0, 1 and 2, and the fourth goes on to the public tables.
    if (w[0] < ch()->pin_count) return release(static_cast<uint16_t>(w[0]++));
    if (g_si_cur.args[0] != 0 && w[1] == 0) {
        w[1] = 1;
        return release(kSIPublicTables);
    }
    return done(1);
}
int release_all(bool with_public) { return SITaskCall(release_all_task, "u", with_public ? 1 : 0); }

void exception_tables() {
    SIEngineTrace("SISlaveExceptionResponse(%04x)\n", 0x14u);
    ch()->running_seq = kSINoSequence;
    ch()->status = kStatusTables;
}

// The ATP, ATD and ER entries keep bit 7 only while their program is being prepared, so that
// the entry-by-entry freeing can take entries of programs prepared earlier (the AF entries
// lose it at program end).
void end_preparation_marks() {
    // Clearing only bit 7 keeps the use count: 0x83 becomes 3, and SIFreeTableEntries may then
    // pick the entry. This must follow a failed preparation too, or its entries could not be
    // picked.
    for (auto& rec : ch()->pins) {
        if (!rec) continue;
        for (int b = kBufAtp; b <= kBufEr; ++b)
            for (uint8_t& f : rec->buffers[b]) f &= 0x7F;
    }
}

void reset_descriptor() {
    ch()->desc_ptr = &ch()->desc;
    ch()->desc_depth = 0;
}

uint32_t local_table_bytes() {
    uint32_t sum = 0;
    for (uint32_t field : kEcuLocalSizes) {
        uint16_t v = 0;
        CdbRead(uint64_t(ch()->desc_ptr->ecu_block) + field, &v);
        sum += v;
    }
    // Sizes of 10, 20, 30 and 40 ask for 200 bytes.
    return 2 * sum;
}

// Prepares the channel's table-entry parameters; false when the entry's data lies outside
// the image or its flag outside the pin's buffers.
bool prepare_entry(uint16_t kind, uint16_t pin, uint32_t index, const uint8_t* data, uint32_t len,
                   const uint8_t* data2 = nullptr, uint32_t len2 = 0) {
    // The checks precede the first assignment, so a refused entry leaves the channel's fields
    // unchanged. The limits match the 16-bit fields: a length of 65536 would be stored as 0.
    if (data == nullptr || index > 0xFFFF || len > 0xFFFF || len2 > 0xFFFF || !SIEntryFlag(pin, buffer_of(kind), index))
        return false;
    SIChannel* c = ch();
    c->entry_kind = kind;
    c->entry_index = static_cast<uint16_t>(index);
    c->entry_data = data;
    c->entry_len = static_cast<uint16_t>(len);
    c->entry_data2 = data2;
    c->entry_len2 = static_cast<uint16_t>(len2);
    c->entry_slot = pin;
    return true;
}

// A request telegram (kind 8) of a token of the ATD list, with its pin, index and the 18-byte
// ATP record that its first byte names.
struct Telegram {
    uint16_t pin;
    uint16_t index;
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    const uint8_t* atp = nullptr;
};

// Bit 15 of a token marks a public entry, whose index is the complement: 0xFFFE gives 1. A local
// token is its own index and is looked up with the channel's variant. When this returns false, *t
// may be partly filled.
bool find_telegram(uint16_t token, Telegram* t) {
    const CdbSignalDescriptor& d = *ch()->desc_ptr;
    uint32_t item = kCdbNone, block = d.ecu_block;
    if (token & 0x8000) {
        uint16_t ecu = 0;
        item = CdbGetPublicEntryA(token, &ecu);
        block = CdbEcuBlock(ecu);
        t->pin = kSIPublicTables;
        t->index = static_cast<uint16_t>(~token);
    } else {
        uint32_t extra = kCdbNone;
        if (CdbGetTableEntry(block, d.table16, token, ch()->cur_variant, &item, &extra) < 0) return false;
        t->pin = SIDescPin(d);
        t->index = token;
    }
    uint16_t length = 0;
    if (item == kCdbNone || !CdbRead(uint64_t(item) + 2, &length)) return false;
    // The stored length leaves out six bytes: a length of 10 takes 16. The result is therefore at
    // least 6, so data[0] can be read below.
    t->len = uint32_t(length) + kTelegramExtra;
    t->data = CdbAt(item, t->len);
    if (!t->data) return false;
    uint32_t table4 = CdbBlockTable(block, kEcuBlockDescTable4);
    // The first telegram byte numbers the ATP record: 3 means offset 54 in the table of the same
    // block. A record outside the image fails the whole telegram.
    t->atp = table4 == kCdbNone ? nullptr : CdbAt(uint64_t(table4) + uint64_t(t->data[0]) * kAtpSize, kAtpSize);
    return t->atp != nullptr;
}

// Follows the token rule of find_telegram, but the ER record has a fixed size, so no length is
// read.
bool find_answer(uint16_t token, uint16_t* pin, uint16_t* index, const uint8_t** data) {
    const CdbSignalDescriptor& d = *ch()->desc_ptr;
    uint32_t item = kCdbNone;
    if (token & 0x8000) {
        item = CdbGetPublicEntryC(token);
        *pin = kSIPublicTables;
        *index = static_cast<uint16_t>(~token);
    } else {
        uint32_t extra = kCdbNone;
        if (CdbGetTableEntry(d.ecu_block, d.table28, token, ch()->cur_variant, &item, &extra) < 0) return false;
        *pin = SIDescPin(d);
        *index = token;
    }
    *data = item == kCdbNone ? nullptr : CdbAt(item, kErSize);
    return *data != nullptr;
}

bool in_program_list(uint16_t key) {
    const SIChannel* c = ch();
    return std::find(c->programs, c->programs + c->program_count, key) != c->programs + c->program_count;
}

// Loads the descriptor of a called program into the next stack slot.
int push_called_descriptor(uint16_t token) {
    SIChannel* c = ch();
    // desc_depth is also the index of the next free slot, so the limit is checked before the
    // slot's address is taken.
    if (c->desc_depth >= kSIDescriptorDepth) return kErrStackFull;
    CdbSignalDescriptor* slot = &c->desc_stack[c->desc_depth];
    int rc;
    if (token & 0x8000) {
        uint16_t ecu = 0, record = 0;
        rc = CdbGetCountsA(static_cast<uint16_t>(~token), &ecu, &record);
        if (rc == 0) rc = CdbGetSignalDescriptor(ecu, record, 0, true, slot);
    } else {
        rc = CdbGetSignalDescriptor(c->cur_ecu, token, c->cur_variant, false, slot);
    }
    // Depth and desc_ptr move only after a successful load, so a failed push must not be followed
    // by a pop.
    if (rc < 0) return -1;
    c->desc_depth += 1;
    c->desc_ptr = slot;
    return 0;
}

void pop_called_descriptor() {
    SIChannel* c = ch();
    if (c->desc_depth > 0) c->desc_depth -= 1;
    // From depth 2 the caller in slot 0 becomes current again; from depth 1 it is the channel's
    // own descriptor.
    c->desc_ptr = c->desc_depth > 0 ? &c->desc_stack[c->desc_depth - 1] : &c->desc;
}

}  // namespace

// A flag of 0 means not held, the low seven bits count uses and bit 7 marks an entry in
// preparation. Null means a bad pin, buffer or index. The pointer goes into a vector and ends with
// a resize.
uint8_t* SIEntryFlag(uint16_t pin, int buffer, uint32_t index) {
    SIPinRecord* rec = pin_record(pin);
    if (rec == nullptr || buffer < 0 || buffer >= kSIPinBuffers || index >= rec->buffers[buffer].size()) return nullptr;
    return &rec->buffers[buffer][index];
}

// Gives the program two attempts. A failed first one releases all tables, reserves the public ones
// again and retries; a failed second one, or a failed first one without connection setup, sets the
// table status and returns 0.
int SIServiceTableTask() {
    SIChannel* c = ch();
    uint32_t& st = SITaskState();
    switch (st) {
        case 0:
            if (c->slave_memory) {
                // Cleared before the release, so that the second pass through state 0 goes on to
                // state 3 instead of releasing again.
                c->slave_memory = 0;
                return release_all(true);
            }
            st = 3;
            return 1;
        case 1: return reserve(kSIPublicTables, kSIReserveSizes);
        case 2: st = 0; return 1;  // and check again
        case 3:
            c->table_failures = 0;
            // With a flash cache only the pin's reservation is made here; no entries are sent, and
            // state 4 hands on the result.
            if (c->flash_cache) return SITaskCall(SIDownloadTableA, "u", SIDescPin(c->desc));  // -> 4
            c->program_count = 0;
            reset_descriptor();
            st = 5;
            return SITaskCall(SIDownloadTablesTask, "u", 0u) ;  // -> 6
        case 4: return done(result());
        case 5: return SITaskCall(SIDownloadTablesTask, "u", 0u);
        case 6:
            reset_descriptor();
            end_preparation_marks();
            if (result() == 1) return done(1);
            return release_all(true);  // -> 7
        case 7:
            if (c->connection == kConnNoSetup || c->table_failures > 0) {
                exception_tables();
                return done(0);
            }
            // Marks the second attempt. The retry enters at state 5 because state 3 would zero
            // this count and allow retries without end.
            c->table_failures = 1;
            return reserve(kSIPublicTables, kSIReserveSizes);  // -> 8
        case 8:
            if (result() < 0) {
                exception_tables();
                return done(0);
            }
            // The retry checks every program again: one left in the list would count as held.
            c->program_count = 0;
            reset_descriptor();
            st = 5;
            return 1;
        default: return kErrUnknownState;
    }
}

// Prepares the program under desc_ptr, then calls itself for each entry of the call list, with a
// push before and a pop after. It returns 1 when all of them are ready or the program is already
// listed. The -77 of a full stack becomes 0 one level up.
int SIDownloadTablesTask() {
    SIChannel* c = ch();
    uint32_t& st = SITaskState();
    intptr_t* w = work();
    const CdbSignalDescriptor& d = *c->desc_ptr;
    bool pub = (arg16(0) & kSIPublicProgram) != 0;
    uint16_t pin = pub ? kSIPublicTables : SIDescPin(d);
    switch (st) {
        case 0: {
            // A public descriptor holds its number complemented: 0xFFFB stands for 4. The public
            // bit in the key keeps public program 4 apart from local program 4.
            uint16_t program = pub ? static_cast<uint16_t>(~SIDescProgram(d)) : SIDescProgram(d);
            uint16_t key = static_cast<uint16_t>(pub ? (program | kSIPublicProgram) : program);
            if (in_program_list(key)) return done(1);
            // Listed before its calls are followed, so programs that call each other end at the
            // check above. With a full list the program is still prepared, just not remembered.
            if (c->program_count < kSIMaxPrograms) c->programs[c->program_count++] = key;
            if (!pub) return SITaskCall(SIDownloadTableA, "u", pin);  // -> 1
            st = 1;
            // A public program skips step A, so the result that state 1 tests is set by hand.
            c->tasks.results[c->tasks.top] = 1;
            [[fallthrough]];
        }
        case 1:
            if (result() != 1) return done(0);
            return SITaskCall(SIDownloadTableB, "u", pin);
        case 2:
            if (result() != 1) return done(0);
            return SITaskCall(SIDownloadTableC, "u", pin);
        case 3:
            if (result() != 1) return done(0);
            return SITaskCall(SIDownloadTableD, "u", pin);
        case 4:
            if (result() != 1) return done(0);
            w[0] = 0;
            st = 6;
            return 1;
        case 5:  // a called program has been prepared
            // Popped before the result is tested, so the depth is right after a failure too. A
            // callee that ended at once because it was listed had also been pushed.
            pop_called_descriptor();
            if (result() != 1) return done(0);
            st = 6;
            [[fallthrough]];
        case 6: {
            uint16_t token = 0;
            // Read through desc_ptr and not d: after the fall-through from state 5, d still refers
            // to the called program, as it was bound before the pop.
            SITokenList calls = SIDescCallList(*c->desc_ptr);
            if (w[0] >= calls.count) return done(1);
            if (!SIListToken(calls, static_cast<uint16_t>(w[0]++), &token)) return done(0);
            int rc = push_called_descriptor(token);
            if (rc != 0) return done(rc == kErrStackFull ? kErrStackFull : 0);
            st = 4;  // the call below advances to 5
            return SITaskCall(SIDownloadTablesTask, "u", (token & 0x8000) ? kSIPublicProgram : 0u);
        }
        default: return kErrUnknownState;
    }
}

// Makes sure the pin's tables are reserved. A pin with a nonzero first_word keeps its reservation,
// unless another ECU owns it and either gateway_mode is set or the connection is not in cleardown;
// then it is released first.
int SIDownloadTableA() {
    SIChannel* c = ch();
    uint16_t pin = arg16(0);
    SIPinRecord* rec = pin_record(pin);
    if (rec == nullptr) return done(0);
    uint32_t& st = SITaskState();
    switch (st) {
        case 0:
            if (rec->first_word != 0 && rec->owner != c->req_ecu && (c->gateway_mode != 0 || c->connection != kConnCleardown))
                return release(pin);  // -> 1
            st = 2;
            return 1;
        case 1:
            rec->owner = 0;
            rec->first_word = 0;
            [[fallthrough]];
        case 2:
            // State 1 falls through to here; without this line the reservation would resume in
            // state 2 instead of 3.
            st = 2;
            if (rec->first_word != 0) {
                st = 5;
                return 1;
            }
            return reserve(pin, kSIReserveSizes);  // -> 3
        case 3:
            // Asks for the size of all four local tables. If that much is freed, state 4 goes back
            // to reserve again.
            if (result() == kSIErrSlaveMemory) return SITaskCall(SIFreeSlaveMemory, "u", local_table_bytes());  // -> 4
            rec->owner = c->req_ecu;
            st = 5;
            return 1;
        case 4:
            if (result() != 1) return done(0);
            st = 2;
            return 1;
        case 5:
            // SIFreeLruPin compares these times. A kept reservation is stamped again too, so a pin
            // in regular use stays young.
            rec->first_word = std::max<uint32_t>(g_si_milliseconds(), 1);  // 0 would read as "no tables"
            return done(1);
        default: return kErrUnknownState;
    }
}

// Sends two entries per token, first the ATD telegram and then its ATP record. w[0] moves on only
// in state 2, after both succeeded, and state 2 stands first so that it can fall into state 0.
int SIDownloadTableB() {
    uint32_t& st = SITaskState();
    intptr_t* w = work();
    SITokenList list = SIDescAtdList(*ch()->desc_ptr);
    Telegram t;
    switch (st) {
        case 2:
            if (result() != 1) return done(0);
            w[0] += 1;
            st = 0;
            [[fallthrough]];
        case 0: {
            uint16_t token = 0;
            if (w[0] >= list.count) return done(1);
            if (!SIListToken(list, static_cast<uint16_t>(w[0]), &token) || !find_telegram(token, &t) ||
                !prepare_entry(kSICmdTableAtd, t.pin, t.index, t.data, t.len))
                return done(0);
            return SITaskCall(SISendTableEntry, nullptr);  // -> 1
        }
        case 1: {
            uint16_t token = 0;
            if (result() != 1) return done(0);
            // The telegram is looked up again because t was lost when the task gave up control.
            // Telegrams that name the same ATP record send it once and raise its count each time.
            if (!SIListToken(list, static_cast<uint16_t>(w[0]), &token) || !find_telegram(token, &t) ||
                !prepare_entry(kSICmdTableAtp, t.pin, t.data[0], t.atp, kAtpSize))
                return done(0);
            return SITaskCall(SISendTableEntry, nullptr);  // -> 2
        }
        default: return kErrUnknownState;
    }
}

// Like SIDownloadTableB with one entry per token: state 1 checks the result, moves on and falls
// into state 0. An empty list returns 1 at once.
int SIDownloadTableC() {
    uint32_t& st = SITaskState();
    intptr_t* w = work();
    SITokenList list = SIDescErList(*ch()->desc_ptr);
    switch (st) {
        case 1:
            if (result() != 1) return done(0);
            w[0] += 1;
            st = 0;
            [[fallthrough]];
        case 0: {
            uint16_t token = 0, pin = 0, index = 0;
            const uint8_t* data = nullptr;
            if (w[0] >= list.count) return done(1);
            if (!SIListToken(list, static_cast<uint16_t>(w[0]), &token) || !find_answer(token, &pin, &index, &data) ||
                !prepare_entry(kSICmdTableEr, pin, index, data, kErSize))
                return done(0);
            return SITaskCall(SISendTableEntry, nullptr);  // -> 1
        }
        default: return kErrUnknownState;
    }
}

int SIDownloadTableD() {
    uint32_t& st = SITaskState();
    switch (st) {
        case 0: {
            const CdbSignalDescriptor& d = *ch()->desc_ptr;
            uint16_t pin = arg16(0);
            uint16_t index = pin == kSIPublicTables ? static_cast<uint16_t>(~SIDescProgram(d)) : SIDescProgram(d);
            uint32_t len = SIDescCodeLength(d), len2 = SIDescCodeLength2(d);
            // The two code parts lie back to back and are checked as one range: lengths 100 and 20
            // need 120 bytes, with the second part at code + 100.
            const uint8_t* code = SIDescCode(d) == kCdbNone ? nullptr : CdbAt(SIDescCode(d), uint64_t(len) + len2);
            if (!prepare_entry(kSICmdTableAf, pin, index, code, len, code != nullptr ? code + len : nullptr, len2))
                return done(0);
            return SITaskCall(SISendTableEntry, nullptr);  // -> 1
        }
        case 1: return done(result() == 1 ? 1 : 0);
        default: return kErrUnknownState;
    }
}

// Sends the prepared entry unless the slave holds it, and counts the use. A new entry goes from 0
// to 0x80 and, once loaded, to 0x81; one with two uses goes from 2 to 0x82 to 0x83 without a
// command. Returns 1 when held, 0 on failure.
int SISendTableEntry() {
    SIChannel* c = ch();
    uint32_t& st = SITaskState();
    uint8_t* flag = SIEntryFlag(c->entry_slot, buffer_of(c->entry_kind), c->entry_index);
    if (flag == nullptr) return done(0);
    switch (st) {
        case 0:
            *flag |= kLoading;
            if (*flag != kLoading) break;  // held already: count the use
            st = 1;
            [[fallthrough]];
        case 1: {
            uint8_t* r = c->command;
            std::memset(r, 0, 8);
            r[0] = static_cast<uint8_t>(c->entry_kind);
            r[1] = static_cast<uint8_t>(c->entry_slot);
            std::memcpy(r + 2, &c->entry_index, 2);
            std::memcpy(r + 4, &c->entry_len, 2);
            std::memcpy(r + 6, &c->entry_len2, 2);
            return SITaskCall(SIDownloadTableCmd, nullptr);  // -> 2
        }
        case 2:
            // Result 2 means short memory: both lengths are freed and state 1 sends again. Result
            // 1 gives up and asks for a reboot. Both failure exits zero the flag, or a later
            // program would take the entry as held.
            if (result() == 2)
                return SITaskCall(SIFreeSlaveMemory, "u", unsigned(c->entry_len) + c->entry_len2);  // -> 3
            if (result() == 1) {
                c->reboot_needed = 1;
                *flag = 0;
                return done(0);
            }
            break;
        case 3:
            if (result() != 1) {
                *flag = 0;
                return done(0);
            }
            st = 1;
            return 1;
        default: return kErrUnknownState;
    }
    *flag = static_cast<uint8_t>(*flag + 1);
    // The count stops at its top: 0xFF plus 1 wraps to 0, which would read as not held.
    if (*flag == 0) *flag = 0xFF;
    return done(1);
}

// Tries the cheaper loss first: whole pins not used for longest, then single entries of the
// current pin, table by table. Callers repeat their own command after a 1.
int SIFreeSlaveMemory() {
    SIChannel* c = ch();
    uint32_t& st = SITaskState();
    intptr_t* w = work();
    uint16_t needed = arg16(0);
    switch (st) {
        case 0: return round_trip();  // -> 1
        case 1:
            w[0] = c->free_memory;
            return SITaskCall(SIFreeLruPin, "u", needed);  // -> 2
        case 2:
            // Free memory must also have changed. If 300 bytes are needed and 500 were free before
            // and after, the release gained nothing and the caller would fail again, so the search
            // goes on.
            if (result() == 1 && c->free_memory != static_cast<uint32_t>(w[0])) return done(1);
            w[1] = 0;
            st = 3;
            [[fallthrough]];
        case 3: {
            // Entry by entry over the current pin's four tables.
            uint16_t pin = current_pin();
            SIPinRecord* rec = pin_record(pin);
            if (rec == nullptr || w[1] >= kSIPinBuffers) return done(0);
            int b = static_cast<int>(w[1]++);
            st = 3;
            // The kind travels in the low byte and the pin above it: pin 3 adds 0x0300. The flags
            // go by address, so the buffers must not be resized while the subtask runs.
            return SITaskCall(SIFreeTableEntries, "ipuu", (b + kSICmdTableAf) | pin << 8,
                              static_cast<void*>(rec->buffers[b].data()), static_cast<unsigned>(rec->buffers[b].size()),
                              static_cast<unsigned>(needed));  // -> 4
        }
        case 4:
            if (result() == 1 && c->free_memory != static_cast<uint32_t>(w[0])) return done(1);
            st = 3;
            return 1;
        default: return kErrUnknownState;
    }
}

// Loops through states 0, 1 and 2: release the oldest pin, refresh free_memory, compare with the
// need.
int SIFreeLruPin() {
    SIChannel* c = ch();
    uint32_t& st = SITaskState();
    uint16_t needed = arg16(0);
    switch (st) {
        case 2:
            if (c->free_memory >= needed) return done(1);
            st = 0;
            [[fallthrough]];
        case 0: {
            int lru = -1;
            for (int p = 0; p < c->pin_count; ++p) {
                const SIPinRecord* rec = c->pins[p].get();
                // With times 500, 200 and 900 pin 1 is chosen; equal times keep the lower pin. A
                // released pin has first_word 0 and is passed over, so the loop ends.
                if (rec != nullptr && rec->first_word != 0 && (lru < 0 || rec->first_word < c->pins[lru]->first_word))
                    lru = p;
            }
            // Releasing the current pin would drop the tables being prepared. SIDownloadTableA has
            // stamped it by the time entries are sent, so it is normally the youngest.
            if (lru < 0 || lru == current_pin()) return done(0);
            return release(static_cast<uint16_t>(lru));  // -> 1
        }
        case 1: return round_trip();  // -> 2
        default: return kErrUnknownState;
    }
}

int SIReleasePin() {
    uint16_t pin = arg16(0);
    SIPinRecord* rec = pin_record(pin);
    switch (SITaskState()) {
        case 0:
            SINoteTableRelease();
            return reserve(pin, kSIReserveRelease);  // -> 1
        case 1:
            if (rec != nullptr) {
                rec->first_word = 0;
                rec->owner = 0;
                for (auto& b : rec->buffers) std::fill(b.begin(), b.end(), 0);
            }
            return done(1);
        default: return kErrUnknownState;
    }
}

int SIFreeTableEntries() {
    SIChannel* c = ch();
    uint32_t& st = SITaskState();
    auto kind = static_cast<uint8_t>(g_si_cur.args[0] & 0xFF);
    auto pin = static_cast<uint8_t>(g_si_cur.args[0] >> 8);
    auto* flags = reinterpret_cast<uint8_t*>(g_si_cur.args[1]);
    uint16_t count = arg16(2), needed = arg16(3);
    intptr_t* w = work();
    switch (st) {
        case 2:
            if (c->free_memory >= needed) return done(1);
            st = 0;
            [[fallthrough]];
        case 0: {
            int pick = -1;
            for (int i = 0; flags != nullptr && i < count; ++i)
                if (flags[i] != 0 && !(flags[i] & kLoading) && (pick < 0 || flags[i] < flags[pick])) pick = i;
            if (pick < 0) return done(0);
            SINoteTableRelease();
            w[0] = pick;
            const uint8_t record[2] = {static_cast<uint8_t>(kSICmdFreeEntry + kind), pin};
            return SITaskCall(SISendCmdHeader, "pu", const_cast<uint8_t*>(record), static_cast<unsigned>(pick));  // -> 1
        }
        case 1:
            flags[w[0]] = 0;
            return round_trip();  // -> 2
        default: return kErrUnknownState;
    }
}

// Argument 0 releases the local pins and reserves the public tables afresh; any other value
// releases only the pin of the channel's own descriptor. It ends without a value for the caller.
int SIReleaseForEcuChange() {
    SIChannel* c = ch();
    uint32_t& st = SITaskState();
    switch (st) {
        case 0:
            if (g_si_cur.args[0] == 0) return release_all(false);  // -> 1
            // State 3 has no case of its own; it is set so that the release resumes in state 4,
            // the exit, and not in state 1.
            st = 3;
            return release(SIDescPin(c->desc));  // -> 4
        case 1: return reserve(kSIPublicTables, kSIReserveSizes);  // -> 2
        case 2:
            if (SIPinRecord* pub = pin_record(kSIPublicPin))
                for (auto& b : pub->buffers) std::fill(b.begin(), b.end(), 0);
            return SITaskReturn(SI_EVENT_NONE, 0);
        case 4: return SITaskReturn(SI_EVENT_NONE, 0);
        default: return kErrUnknownState;
    }
}
