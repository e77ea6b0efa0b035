/*
 * Sends the master's commands to the slave, each as a resumable task that moves on one step per
 * call. The usual path is to build the record in the channel's command buffer, open a command
 * slot, send the record and perhaps a data block, then wait for the answer and close the slot. The
 * start and header commands end after sending and leave their slot to its handler. State between
 * steps lives in the channel and in the task's work words, where work()[0] holds the slot number
 * from kSend on. Mux selection is the exception: it runs in one call through driver ioctls.
 */
#include "core/master_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/answer_reception.h"
#include "core/cdb_lookup.h"
#include "core/debug_trace.h"
#include "core/output_hooks.h"
#include "core/program_descriptor.h"
#include "core/slave_ops.h"
#include "core/slave_requests.h"
#include "core/slave_system.h"
#include "core/task_engine.h"

namespace {

// Returned when a task is entered with a state outside its own steps.
constexpr int kErrUnknownState = -76;
constexpr size_t kFlashNameSize = 20;
// Exception codes that end up in the channel's status; SISelectMuxPin also returns the mux ones to
// its caller.
constexpr int32_t kExcMuxBusy = 8, kExcMuxRetry = 9, kExcMuxNoLine = 10, kExcDataRefused = 13;
// Bounds the repeat in SIReserveTablesCmd, so a slave that keeps answering kSIReserveNoCache
// cannot make it loop.
constexpr int kMaxDsoLoads = 1;

// ECU block fields of the local table sizes.
constexpr uint32_t kEcuSizeIx = 58, kEcuReserveLength = 64, kEcuSize66 = 66, kEcuSizeAf = 68, kEcuSizeAtp = 70,
                   kEcuSizeAtd = 72, kEcuSizeEr = 74;

// The flash-cache name as the reservation sends it: at most 20 characters, zero-padded.
char g_flash_record[kFlashNameSize];

// Steps of the common exchange; every push advances the state by one (SITaskCall), a step that
// has nothing to send sets the next state itself.
enum : uint32_t { kOpen = 0, kSend = 1, kData = 2 };

// These shortcuts read g_si_cur afresh on each use, so they refer to whichever task is running at
// that moment; result() is the value left by the subtask that ended last.
SIChannel* ch() { return g_si_cur.ch; }
intptr_t* work() { return g_si_cur.work; }
intptr_t result() { return *g_si_cur.result; }

// The opened slot's number comes back as result() in the next step, which must store it in
// work()[0] before it pushes anything else. A null handler is used by the commands that wait for
// the answer themselves.
int open_slot(SITaskFn handler) { return SITaskCall(SIOpenCmdSlot, "p", reinterpret_cast<void*>(handler)); }
// Only the pointer is handed on and the block may go out over several steps, so the data must
// outlive the current step: callers pass the channel's record, CDB data or static storage, not
// locals.
int send(const void* data, uint32_t length) {
    return SITaskCall(SISendBlock, "pu", const_cast<void*>(data), static_cast<unsigned>(length));
}
int wait_slot() { return SITaskCall(SIWaitCmdSlot, "i", static_cast<int>(work()[0])); }
const uint8_t* answer() { return reinterpret_cast<const uint8_t*>(result()); }

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
// An absent block reads as 0, so its sizes and lengths become 0. The sum is made in 64 bits so
// that a high block offset cannot wrap round.
uint16_t block16(uint32_t block, uint32_t field) {
    uint16_t v = 0;
    if (block != kCdbNone) CdbRead(uint64_t(block) + field, &v);
    return v;
}

// Records a failure on the channel itself: no sequence counts as running any more and the status
// carries the code. Nothing is sent to the slave here.
void exception(int32_t e) {
    SIEngineTrace("SISlaveExceptionResponse(%04x)\n", static_cast<unsigned>(e));
    ch()->running_seq = kSINoSequence;
    ch()->status = e;
}

void debug_hook(int bit, const char* text) {
    if ((g_si_output.debug_level & bit) && g_si_output.debug) g_si_output.debug("%s", text);
}

// Reservation record and its data block; false when the CDB lacks the block it names.
bool build_reservation(uint16_t set, bool sizes, uint32_t* length, const uint8_t** data, uint32_t* data_len) {
    // The record is 16 bytes when sizes are sent without the flash cache, otherwise only its first
    // 4 bytes go out. Byte 2 is 0 without cache, 1 for public and 2 for local tables; in byte 3,
    // bit 0 tells that the channel has gateway entries and bit 1 that no sizes follow. For
    // example, a local reservation with sizes, cache and no gateway has 2 in byte 2, 0 in byte 3
    // and length 4.
    SIChannel* c = ch();
    uint8_t* r = c->command;
    std::memset(r, 0, kSICommandRecordSize);
    bool pub = set == kSIPublicTables;
    r[0] = kSICmdReserve;
    r[1] = static_cast<uint8_t>(set);
    r[2] = c->flash_cache ? (pub ? 1 : 2) : 0;
    *length = (sizes && !c->flash_cache) ? 16 : 4;
    r[3] = static_cast<uint8_t>((c->gateway.empty() ? 0 : 1) | (sizes ? 0 : 2));
    uint16_t ix, af, atp, atd, er, w12, w14;
    if (pub) {
        uint16_t s[5] = {};
        // Without a loaded CDB or a size table the five sizes stay 0.
        if (g_cdb.loaded && g_cdb.header.public_sizes != 0) CdbRead(g_cdb.header.public_sizes, &s);
        ix = s[0], af = s[1], atp = s[2], atd = s[3], er = s[4];
        w12 = g_cdb.header.flash_cache_length;
        w14 = g_cdb.header.flash_cache_value;
        SIEngineTrace("Reserve public tables IX=%d, AF=%d, ATP=%d, ATD=%d, ER=%d\n", set, ix, af, atp, atd);
    } else {
        uint32_t b = c->desc_ptr->ecu_block;
        ix = block16(b, kEcuSizeIx), af = block16(b, kEcuSizeAf), atp = block16(b, kEcuSizeAtp);
        atd = block16(b, kEcuSizeAtd), er = block16(b, kEcuSizeEr);
        w12 = block16(b, kEcuReserveLength), w14 = block16(b, kEcuSize66);
        SIEngineTrace("Reserve local tables IX=%d, AF=%d, ATP=%d, ATD=%d, ER=%d, ECLNG=%d\n", set, af, atp, atd, er, ix);
    }
    if (*length == 16) {
        // The first two sizes and the last two words take 16 bits each, but the three between them
        // only one byte: a value of 300 would go out as 44.
        put16(r + 4, ix);
        put16(r + 6, af);
        r[8] = static_cast<uint8_t>(atp);
        r[9] = static_cast<uint8_t>(atd);
        r[10] = static_cast<uint8_t>(er);
        put16(r + 12, w12);
        put16(r + 14, w14);
    }
    *data = nullptr;
    *data_len = 0;
    // Without sizes there is no data block either, and kData in SIReserveTablesCmd goes straight
    // on to the wait.
    if (!sizes) return true;
    if (!pub && c->flash_cache) {
        *data = reinterpret_cast<const uint8_t*>(&c->req_ecu);
        *data_len = 2;
    } else if (!pub) {
        // The block's length comes from the same field as the word at offset 12 of the record, so
        // the announced and the sent length agree. The public branch below does the same with the
        // header's flash_cache_length.
        uint32_t b = c->desc_ptr->ecu_block;
        uint32_t table = CdbBlockTable(b, kEcuBlockDescTable60);
        *data_len = block16(b, kEcuReserveLength);
        *data = *data_len ? CdbAt(table, *data_len) : nullptr;
        // A length of 0 is a valid reservation without data; only a length whose bytes the CDB
        // cannot supply is refused.
        if (*data_len && !*data) return false;
    } else if (c->flash_cache) {
        const SISlaveHost& h = g_si_slave_host;
        std::memset(g_flash_record, 0, sizeof g_flash_record);
        // A name of exactly 20 characters leaves no terminating zero, which is why the trace below
        // limits its output with %.20s.
        std::memcpy(g_flash_record, h.flash_name, strnlen(h.flash_name, sizeof g_flash_record));
        SIEngineTrace("ReserveTablesCDB filename=%s, flashname=%.20s\n", h.cdb_file_name, g_flash_record);
        *data = reinterpret_cast<const uint8_t*>(g_flash_record);
        *data_len = kFlashNameSize;
    } else {
        *data_len = g_cdb.header.flash_cache_length;
        *data = *data_len ? CdbAt(g_cdb.header.flash_cache_block, *data_len) : nullptr;
        if (*data_len && !*data) return false;
    }
    return true;
}

void trace_record(const uint8_t* r, uint32_t n) {
    char line[16 + 3 * kSICommandRecordSize + 2];
    int at = std::snprintf(line, sizeof line, "SIReserveTablesCmd() ");
    // The loop goes on only while three more characters and the terminator fit, so a long record
    // is cut in the trace instead of overrunning the line.
    for (uint32_t i = 0; i < n && at < int(sizeof line) - 4; ++i) at += std::snprintf(line + at, sizeof line - at, "%02x ", r[i]);
    SIEngineTrace("%s\n", line);
}

// kSINoSequence stands for nothing running on a channel, so it is not sent as a sequence number; 0
// goes out in its place.
uint16_t program_sequence() {
    uint16_t s = static_cast<uint16_t>(ch()->cmd_sequence);
    return s == kSINoSequence ? 0 : s;
}

}  // namespace

// Sends at most one chunk per step and returns 1 while some of the block remains. The count sits
// in work()[0], the same index where callers keep their slot, so it relies on each task having
// work words of its own. A length of 0 ends at once without a write.
int SISendBlock() {
    uint32_t& st = SITaskState();
    const auto* data = reinterpret_cast<const uint8_t*>(g_si_cur.args[0]);
    auto length = static_cast<uint32_t>(g_si_cur.args[1]);
    intptr_t& sent = work()[0];
    if (st == 0) {
        sent = 0;
        st = 1;
    }
    if (st != 1) return kErrUnknownState;
    if (static_cast<uint32_t>(sent) < length) {
        int n = static_cast<int>(std::min<uint32_t>(length - static_cast<uint32_t>(sent), kSIWriteChunk));
        // The count has not moved yet, so a refused chunk is repeated from the same offset and
        // nothing is skipped or sent twice.
        if (!SISlaveWriteChunk(data + sent, n)) return 1;  // the same chunk again next step
        sent += n;
        if (static_cast<uint32_t>(sent) < length) return 1;
    }
    return SITaskReturn(SI_EVENT_NONE, 0);
}

SIMuxSettings g_si_mux_settings = {};

// Pins are passed one higher than their number, so pin 5 arrives as 6, and 0xFFFF means
// unreachable. Returns 0 on success, one of the kExcMux codes when the slave's reply is turned
// into an exception, or kSIErrMuxSelect when the ioctl itself fails; that last case leaves the
// channel's status untouched.
int SISelectMuxPin(uint16_t pin_plus_1, uint16_t type, uint16_t argument, int retry) {
    SIChannel* c = ch();
    SIEngineTrace("Select mux pin+1=%d\n", pin_plus_1);
    if (pin_plus_1 == 0xFFFF) {
        SIEngineTrace("SIMasterExceptionResponse(%04x)\n", static_cast<unsigned>(kSIErrUnreachable));
        // The entries are blanked but the vector keeps its size, so gateway.empty() still gives
        // the same answer afterwards.
        std::fill(c->gateway.begin(), c->gateway.end(), SIGatewayEntry{});
        c->gateway_mode = 0;
        c->connection = 0;
        c->running_seq = kSINoSequence;
        c->status = kSIErrUnreachable;
        return kSIErrUnreachable;
    }
    // The override is kept as a plain pin number and needs the same +1. It comes after the 0xFFFF
    // test, so it cannot make an unreachable target reachable.
    if (g_si_mux_settings.pin_override_set) pin_plus_1 = static_cast<uint16_t>(g_si_mux_settings.pin_override + 1);
    if (g_si_mux_settings.type_no_bit7) type &= static_cast<uint16_t>(~0x80u);
    uint8_t* r = c->command;
    r[0] = static_cast<uint8_t>(c->mux_type_bits | (type & 0xFF) | (c->legacy_emulation ? 0x20 : 0));
    r[1] = static_cast<uint8_t>(pin_plus_1);
    r[2] = static_cast<uint8_t>(argument);
    // Pin value 0 is left out because it would be printed as pin -1.
    if ((g_si_output.debug_level & 0x04) && g_si_output.debug && pin_plus_1 != 0)
        g_si_output.debug("Switch mux pin %d\n", pin_plus_1 - 1);
    uint32_t reply = 0;
    if (SISlaveIoctl(SLAVE_SET_MUX, reinterpret_cast<intptr_t>(r), reinterpret_cast<intptr_t>(&reply)) != 0)
        return kSIErrMuxSelect;
    int32_t e = 0;
    if (reply == 1 && retry) {
        r[0] = static_cast<uint8_t>(type);
        r[1] = static_cast<uint8_t>(pin_plus_1);
        SIEngineTrace("SELECT MUX AGAIN TYPE=%x, PIN=%d\n", type, pin_plus_1);
        // Cleared so that the 1 from the first attempt cannot be taken for the second reply.
        reply = 0;
        if (SISlaveIoctl(SLAVE_SET_MUX, reinterpret_cast<intptr_t>(r), reinterpret_cast<intptr_t>(&reply)) != 0)
            return kSIErrMuxSelect;
        if (reply == 2) e = kExcMuxBusy;
    } else if (reply == 1) {
        e = kExcMuxRetry;
    } else if (reply == 2) {
        e = kExcMuxBusy;
    } else if (reply == 3) {
        e = kExcMuxNoLine;
    }
    if (e != 0) {
        exception(e);
        return e;
    }
    // Reached only after a successful switch. The value is the descriptor's own pin entry, not an
    // overriding pin.
    c->last_mux_pin = c->desc_ptr->card_entry[0];
    return 0;
}

// Starts a program on the slave. The task ends once the record is sent; the slot stays open with
// SISlaveRequest as its handler, which serves what the slave sends back.
int SIStartAfCmd() {
    SIChannel* c = ch();
    const CdbSignalDescriptor& d = *c->desc_ptr;
    switch (SITaskState()) {
        case kOpen: {
            uint16_t seq = program_sequence();
            SIEngineTrace("SIStartAfCmd() pin=%d, seq=%d, cache=%d, tok=%d/%d\n", d.card_entry[0], seq, c->flash_cache,
                          c->req_ecu, c->req_signal);
            uint8_t* r = c->command;
            std::memset(r, 0, kSICommandRecordSize);
            // The slot takes its tag from this code: the program's requests come back under the
            // plain start code even when the cached start goes out (switched at the send below).
            r[0] = kSICmdStartAf;
            r[1] = SIDescPin(d);
            put16(r + 2, seq);
            if (c->flash_cache) {
                // If the lookup fails, the record number stays 0 and the start is still sent.
                CdbSignalDescriptor req{};
                uint16_t record = 0;
                if (CdbGetSignalDescriptor(c->req_ecu, c->req_signal, c->req_variant, false, &req) >= 0)
                    record = req.record;
                put16(r + 4, record);
                put16(r + 6, c->req_variant);
            }
            // The sequence and the cache choice are fixed here for the later steps, so a change on
            // the channel while the slot is being opened cannot make the record and the
            // bookkeeping differ.
            work()[1] = seq;
            work()[2] = c->flash_cache ? 1 : 0;
            return open_slot(SISlaveRequest);
        }
        case kSend: {
            work()[0] = result();
            if ((g_si_output.debug_level & 0x04) && g_si_output.debug) {
                g_si_output.debug("Start SG-Token %04x, Signal-Token %04x\n", c->cur_ecu, c->cur_program);
                g_si_output.debug("Para data:");
                for (uint32_t i = 0; c->param != nullptr && i < c->param_len; ++i) g_si_output.debug(" %02x", c->param[i]);
                debug_hook(0x04, (c->param != nullptr && c->param_len) ? " \n" : " -\n");
            }
            // Set before the record goes out, so the channel already knows the sequence when the
            // first request for it can arrive.
            c->running_seq = static_cast<uint16_t>(work()[1]);
            if (work()[2] != 0) {
                c->command[0] = kSICmdStartAfCached;
                return send(c->command, 8);
            }
            return send(c->command, 4);
        }
        case kData: return SITaskReturn(SI_EVENT_NONE, 0);
        default: return kErrUnknownState;
    }
}

// Reserves table space on the slave and ends with 0 or kSIErrSlaveMemory. When the slave lacks the
// cached object, it is loaded through SLAVE_DSO_LOAD and the whole reservation is run a second
// time.
int SIReserveTablesCmd() {
    auto set = static_cast<uint16_t>(g_si_cur.args[0]);
    bool sizes = g_si_cur.args[1] != 0;
    uint32_t& st = SITaskState();
    switch (st) {
        case kOpen: {
            uint32_t length = 0, data_len = 0;
            const uint8_t* data = nullptr;
            if (!build_reservation(set, sizes, &length, &data, &data_len))
                return SITaskReturn(SI_EVENT_VALUE, kSIErrSlaveMemory);  // the CDB lacks the block
            trace_record(ch()->command, length);
            // work: [0] slot, [1] record length, [2] data, [3] data length | DSO loads << 16
            work()[1] = length;
            work()[2] = reinterpret_cast<intptr_t>(data);
            // The upper half, the count of loads, must survive this step because a repeated
            // reservation comes through here again. It is read before this command ever sets it,
            // so the task has to begin with 0 there.
            work()[3] = (work()[3] & ~intptr_t(0xFFFF)) | data_len;
            return open_slot(nullptr);
        }
        case kSend:
            work()[0] = result();
            return send(ch()->command, static_cast<uint32_t>(work()[1]));
        case kData:
            if ((work()[3] & 0xFFFF) != 0)
                return send(reinterpret_cast<const void*>(work()[2]), static_cast<uint32_t>(work()[3] & 0xFFFF));
            // With no data nothing was pushed, so the state is moved by hand. Otherwise the push
            // in wait_slot would lead to kData + 1 and the task would wait a second time.
            st = kData + 1;
            [[fallthrough]];
        case kData + 1: return wait_slot();
        case kData + 2: {
            // The status is read before the slot is closed, while the answer still belongs to it.
            uint8_t status = answer()[1];
            SICloseCmdSlot(static_cast<int>(work()[0]));
            int loads = static_cast<int>(work()[3] >> 16);
            if (ch()->flash_cache && status == kSIReserveNoCache && loads < kMaxDsoLoads) {
                int rc = SISlaveIoctl(SLAVE_DSO_LOAD, ch()->req_ecu);
                if (rc < 0) return SITaskReturn(SI_EVENT_VALUE, kSIErrSlaveMemory);
                // After the first load this is 0x10000. With a 2-byte data block the repeat makes
                // it 0x10002, so a second no-cache answer finds loads = 1 and ends in the error.
                work()[3] = intptr_t(loads + 1) << 16;
                st = kOpen;  // the reservation again, from its first step
                return 1;
            }
            return SITaskReturn(SI_EVENT_VALUE, status != 0 ? kSIErrSlaveMemory : 0);
        }
        default: return kErrUnknownState;
    }
}

// Sends the 8-byte record that the caller has already put into the channel's command buffer, then
// up to two data parts, and ends with the slave's raw status byte. The record and both parts must
// stay unchanged until the task ends.
int SIDownloadTableCmd() {
    SIChannel* c = ch();
    uint32_t& st = SITaskState();
    switch (st) {
        case kOpen: return open_slot(nullptr);
        case kSend: work()[0] = result(); return send(c->command, 8);
        case kData:
            if (c->entry_len != 0 && c->entry_data != nullptr) return send(c->entry_data, c->entry_len);
            // Each part that is left out moves the state on by one itself, so the answer is met at
            // kData + 3 whether none, one or both parts were sent.
            st = kData + 1;
            [[fallthrough]];
        case kData + 1:
            if (c->entry_len2 != 0 && c->entry_data2 != nullptr) return send(c->entry_data2, c->entry_len2);
            st = kData + 2;
            [[fallthrough]];
        case kData + 2: return wait_slot();
        case kData + 3: {
            uint8_t status = answer()[1];
            SICloseCmdSlot(static_cast<int>(work()[0]));
            return SITaskReturn(SI_EVENT_VALUE, status);
        }
        default: return kErrUnknownState;
    }
}

// Sends a 4-byte command: two bytes from the caller's record, then a 16-bit argument. The two
// bytes are copied in the first step, so the record need not live longer; a null record gives
// zeros. The answer is left to SIReqAckDone.
int SISendCmdHeader() {
    SIChannel* c = ch();
    switch (SITaskState()) {
        case kOpen: {
            const auto* rec = reinterpret_cast<const uint8_t*>(g_si_cur.args[0]);
            uint8_t code = rec != nullptr ? rec[0] : 0, b1 = rec != nullptr ? rec[1] : 0;
            c->command[0] = code;
            c->command[1] = b1;
            put16(c->command + 2, static_cast<uint16_t>(g_si_cur.args[1]));
            return open_slot(SIReqAckDone);
        }
        case kSend: work()[0] = result(); return send(c->command, 4);
        case kData: return SITaskReturn(SI_EVENT_NONE, 0);
        default: return kErrUnknownState;
    }
}

namespace {

// One-byte query whose 4-byte answer SIReqAck reads into the receive area. Returns the step's
// result, or 0 once the answer is there (its slot closed) and the caller takes it.
int query_step(uint8_t code) {
    switch (SITaskState()) {
        case kOpen: ch()->command[0] = code; return open_slot(SIReqAck);
        case kSend: work()[0] = result(); return send(ch()->command, 1);
        case kData: return wait_slot();
        case kData + 1: SICloseCmdSlot(static_cast<int>(work()[0])); return 0;
        default: return kErrUnknownState;
    }
}

}  // namespace

// Keeps the whole 4-byte answer in the channel's cmd_answer and ends with its second byte as the
// value.
int SIWaitCmdAnswer() {
    if (int rc = query_step(kSICmdStatus); rc != 0) return rc;
    std::memcpy(ch()->cmd_answer, g_si_cur.io->area, 4);
    return SITaskReturn(SI_EVENT_VALUE, ch()->cmd_answer[1]);
}

int SICmdRoundTrip() {
    if (int rc = query_step(kSICmdValue); rc != 0) return rc;
    // A null destination only drops the answer; the receive reset and the cleared sequence still
    // follow. The copy comes first because the answer lies in the receive area.
    if (auto* out = reinterpret_cast<uint32_t*>(g_si_cur.args[0])) std::memcpy(out, g_si_cur.io->area, 4);
    SIResetReceive(static_cast<int>(ch()->slave_index));
    ch()->running_seq = kSINoSequence;
    return SITaskReturn(SI_EVENT_NONE, 0);
}

int SICmdWithData() {
    SIChannel* c = ch();
    uint32_t& st = SITaskState();
    switch (st) {
        case kOpen: {
            // The low byte of the argument goes into byte 1 and the next 16 bits into bytes 2 and
            // 3; the top byte is dropped. 0x00123405 gives 0x05 and 0x1234.
            auto arg = static_cast<uint32_t>(g_si_cur.args[0]);
            c->command[0] = kSICmdData;
            c->command[1] = static_cast<uint8_t>(arg);
            put16(c->command + 2, static_cast<uint16_t>(arg >> 8));
            return open_slot(nullptr);
        }
        case kSend: work()[0] = result(); return send(c->command, 4);
        case kData:
            // The data part needs both a pointer and a length; if either is 0 the command goes out
            // alone.
            if (g_si_cur.args[2] != 0 && g_si_cur.args[1] != 0)
                return send(reinterpret_cast<const void*>(g_si_cur.args[1]), static_cast<uint32_t>(g_si_cur.args[2]));
            st = kData + 1;
            [[fallthrough]];
        case kData + 1: return wait_slot();
        case kData + 2: {
            uint8_t status = answer()[1];
            SICloseCmdSlot(static_cast<int>(work()[0]));
            // A refusal shows only in the channel's status and its cleared sequence: the task
            // itself still ends with SI_EVENT_NONE and 0, so a caller has to look at the channel.
            if (status != 0) exception(kExcDataRefused);
            return SITaskReturn(SI_EVENT_NONE, 0);
        }
        default: return kErrUnknownState;
    }
}
