/*
 * Serves the requests a slave sends while its program runs, as small state machines on the
 * channel's receive stack. SISlaveRequest takes the code from header[2] and acts at once, reads
 * the code's bytes into io->area first, or pushes a handler and closes its own frame once that one
 * has returned. A handler that must wait returns 1 and is entered again, so its progress lives in
 * SIReceiveState, SIReceiveWork and io->area, not in locals. Result bytes gather in the channel
 * through SIAppendResult, and faults are left behind as the channel's status.
 */
#include "core/slave_requests.h"

#include <algorithm>
#include <cstring>

#include "core/answer_reception.h"
#include "core/cdb_formula_eval.h"
#include "core/cdb_lookup.h"
#include "core/debug_trace.h"
#include "core/output_hooks.h"
#include "core/slave_ops.h"
#include "core/task_engine.h"

namespace {

constexpr int kErrUnknownState = -76;
// A request whose 8-byte header and parameters do not fit 100 bytes is refused.
constexpr uint32_t kRequestLimit = 100;
// Longest piece of result data read in one step: SIReqResultData takes 250 bytes as 100, 100 and
// 50.
constexpr uint32_t kResultPiece = 100;
constexpr uint8_t kConnCleardown = 3, kConnUp = 1, kConnNoSetup = 2;

// SISlaveRequest states: 0 dispatch; kRead + code: reading the code's bytes; kPushed: a pushed
// handler has returned.
constexpr uint32_t kRead = 0x100, kPushed = 0x200;

// Handler of service 303: slave index and the 8 bytes of a slave exception.
using SIExceptionHookFn = void (*)(int slave_index, const uint8_t* data);

void trace_exception(int e) { SIEngineTrace("SISlaveExceptionResponse(%04x)\n", static_cast<unsigned>(e)); }

// A slave exception that ends the running program.
void set_exception(int32_t status) {
    trace_exception(status);
    g_si_cur.ch->running_seq = kSINoSequence;
    g_si_cur.ch->status = status;
}

// 0 delivered; 1 not yet or failed (failures already went to SIMasterExceptionResponse).
int read_into(uint8_t* at, size_t capacity, uint32_t n) {
    return SISlaveRead(at, capacity, static_cast<int>(n)) == 0 ? 0 : 1;
}
int read_area(uint32_t n) { return read_into(g_si_cur.io->area, sizeof g_si_cur.io->area, n); }

// Copies the bytes because the area is a plain byte array with no 16-bit alignment promised. The
// word is taken in the host's byte order.
uint16_t area16(size_t at) {
    uint16_t v;
    std::memcpy(&v, g_si_cur.io->area + at, 2);
    return v;
}

// answer_tokens packs two tokens, the ECU in the low half and the signal in the high half:
// 0x00120034 is ECU 0x34 and signal 0x12.
uint16_t answer_ecu() { return static_cast<uint16_t>(g_si_cur.io->answer_tokens & 0xFFFF); }
uint16_t answer_signal() { return static_cast<uint16_t>(g_si_cur.io->answer_tokens >> 16); }

// Byte `index` of a pin record's first buffer (the AF flags); null outside it.
uint8_t* af_flag(uint32_t pin, uint32_t index) {
    // kSIPublicPin is itself a valid pin and the highest one. Pin numbers can come straight from a
    // slave header, so they are checked before they index the array.
    if (pin > kSIPublicPin) return nullptr;
    SIPinRecord* rec = g_si_cur.ch->pins[pin].get();
    if (rec == nullptr || index >= rec->buffers[0].size()) return nullptr;
    return &rec->buffers[0][index];
}

void clear_running_mark() {
    CdbAtEntry e{};
    // If the entry cannot be resolved, there is no flag byte to find and the mark stays as it was.
    if (CdbResolveAtEntry(answer_ecu(), answer_signal(), g_si_cur.io->answer_variant, &e) != 0) return;
    // Only bit 7 is the running mark, so the other flag bits survive: 0x83 becomes 0x03.
    if (uint8_t* f = af_flag(static_cast<uint8_t>(e.card_entry0), e.item20)) *f &= 0x7F;
}

// These are the codes that neither request_reads nor the switch in dispatch serves. A newly served
// code has to leave this list as well.
bool mark_reboot_codes(uint8_t code) {
    return code == 2 || (code >= 12 && code <= 15) || code == 20 || code > kSIReqMuxPinPair ||
           (code == kSIReqMuxPinPair && !SIServesMuxPinPair());
}

// Bytes each request reads before it acts (0: none).
uint32_t request_reads(uint8_t code) {
    // Both the first attempt in dispatch and the resumed one in SISlaveRequest take the length
    // from here, so a retry asks for the same count. A code listed here needs its case in
    // act_on_read, or it ends in kErrUnknownState.
    switch (code) {
        case 7: return 8;
        case 10: case 11: case 16: case 17: case 22: case 23: return 4;
        case kSIReqMuxPinPair: return SIServesMuxPinPair() ? 4 : 0;
        default: return 0;
    }
}

void store_program_token(uint8_t token) {
    SIChannel* ch = g_si_cur.ch;
    SIChannelIo* io = g_si_cur.io;
    ch->cur_program = token;
    // Replaces the signal half and keeps the ECU: token 5 turns 0x00120034 into 0x00050034. Later
    // calls of answer_signal then see the new program.
    io->answer_tokens = (io->answer_tokens & 0xFFFF) | static_cast<uint32_t>(token) << 16;
    // Mode 2 records the position in the first gateway entry, the other non-zero modes in the
    // entry at gateway_position. An index past the list is dropped.
    size_t entry = ch->gateway_mode == 2 ? 0 : ch->gateway_position;
    if (ch->gateway_mode != 0 && entry < ch->gateway.size()) ch->gateway[entry].position = token;
}

// Requests whose bytes have been read.
int act_on_read(uint8_t code) {
    SIChannel* ch = g_si_cur.ch;
    SIChannelIo* io = g_si_cur.io;
    const uint8_t* a = io->area;
    switch (code) {
        case 7: {
            // The status is set before the hook runs, so a host that looks at the channel from
            // inside its hook already finds the exception there.
            set_exception(kSIStatusSlaveException);
            if (io->hook_word != 0) reinterpret_cast<SIExceptionHookFn>(io->hook_word)(int(io->slave_index), a);
            SIReqSelectAtData();
            return SIReceiveReturn(SI_EVENT_VALUE, 1);
        }
        case 10: store_program_token(a[0]); return SIReceiveReturn(SI_EVENT_VALUE, 0);
        case 11: {
            uint8_t s = a[0];
            // During a cleardown this request just finishes the disconnect and sets no status.
            // Otherwise bit 7 decides: 0x85 resets the whole channel through SISlaveAbort and
            // leaves status 5, while 0x05 ends the program with status 5 and leaves the connection
            // alone.
            if (ch->connection == kConnCleardown) {
                ch->connection = 0;
                ch->running_seq = kSINoSequence;
            } else if (s & 0x80) {
                trace_exception(s);
                SISlaveAbort(s);
            } else {
                set_exception(s);
            }
            SIReqSelectAtData();
            return SIReceiveReturn(SI_EVENT_VALUE, 1);
        }
        case 16: ch->value_28 = a[0]; return SIReceiveReturn(SI_EVENT_VALUE, 0);
        case 17:
            ch->value_29 = area16(0);
            ch->resend_18 = 1;
            return SIReceiveReturn(SI_EVENT_VALUE, 0);
        case 22: {
            uint16_t v = area16(0);
            // Bit 15 selects the public pin and means that the index was sent complemented: 0xFFFE
            // clears byte 1 of the public record, while 0x0005 clears byte 5 of the pin in
            // header[1].
            bool pub = (v & 0x8000) != 0;
            uint32_t pin = pub ? kSIPublicPin : io->header[1];
            uint32_t index = pub ? static_cast<uint16_t>(~v) : v;
            // Pin and index come from the slave: only a byte inside the record is cleared.
            if (uint8_t* f = af_flag(pin, index)) *f = 0;
            return SIReceiveReturn(SI_EVENT_VALUE, 0);
        }
        case 23:
            ch->value_39 = a[0];
            if ((g_si_output.debug_level & 0x02) && g_si_output.debug) g_si_output.debug("Slave sets aufbau_switch %d\n", a[0]);
            return SIReceiveReturn(SI_EVENT_VALUE, 0);
        // The bytes just read stay in io->area, where the pushed handler picks up its second
        // value.
        case kSIReqMuxPinPair: SIReceiveState() = kPushed; return SIReceiveCall(SIReqMasterMuxPinData);
        default: return kErrUnknownState;
    }
}

int push(SITaskFn handler) {
    // The state has to be set before the call, while this frame is still the top one.
    // SISlaveRequest finds kPushed when the handler has returned and closes the request.
    SIReceiveState() = kPushed;
    return SIReceiveCall(handler);
}

int dispatch(uint8_t code) {
    SIChannel* ch = g_si_cur.ch;
    if (uint32_t n = request_reads(code); n != 0) {
        // Stored before the read, so that a waiting read resumes with its code and does not
        // dispatch again. Code 7, for example, waits in state 0x107.
        SIReceiveState() = kRead + code;
        if (read_area(n) != 0) return 1;
        return act_on_read(code);
    }
    switch (code) {
        case 0: SIReqSelectAt(); return SIReceiveReturn(SI_EVENT_VALUE, 1);
        case 1: case 3: return SIReceiveReturn(SI_EVENT_VALUE, 0);
        case 4: return push(SIReqResultTail);
        case 5: return push(SIReqResultData);
        case 6: return SIReceiveReturn(SI_EVENT_VALUE, 1);
        case 8: return push(SIReqTextMessage);
        case 9: return push(SIReqEvalAt);
        case 18: return push(SIReqEvalEr);
        case 19:
            set_exception(kSIStatusSlaveAbort);
            SIReqSelectAtData();
            return SIReceiveReturn(SI_EVENT_VALUE, 1);
        case 21: return push(SIReqMasterMuxPin);
        default:
            // The reboot is only noted on the channel here; the request itself closes normally.
            if (mark_reboot_codes(code)) ch->reboot_needed = 1;
            return SIReceiveReturn(SI_EVENT_VALUE, 1);
    }
}

// Formula requests: 8-byte header {u16 formula, u16 reference, u16 not read, u16 byte count c},
// then c parameter bytes. Reference bit 15 set: public reservation pair ~reference.
struct FormulaRequest {
    // The request in the form the evaluators take. The length limit lets at most 91 parameter
    // bytes through, which is 45 words, so params has room to spare.
    uint16_t formula;
    uint16_t ecu;
    uint16_t signal;
    uint16_t variant;
    uint16_t direct;
    uint16_t params[kRequestLimit / 2];
    uint16_t count;
};

// States of the formula and text handlers.
constexpr uint32_t kHeader = 0, kPayload = 1;

// Reads the header, refuses an over-long request, reads the parameters. 0 read, 1 wait, 2
// refused (the handler has ended).
int read_formula_request(FormulaRequest* r) {
    uint32_t& st = SIReceiveState();
    SIChannelIo* io = g_si_cur.io;
    if (st == kHeader) {
        if (read_area(8) != 0) return 1;
        std::memcpy(io->area + 200, io->area, 8);  // keep the header while the payload is read
        uint32_t c = area16(6);
        // c is held in 32 bits, so a count of 65535 cannot wrap round below the limit. 91 bytes
        // pass and 92 are refused, as 92 + 8 reaches 100. Refused parameters are not read; their
        // count goes to the slave's flush control instead.
        if (c + 8 >= kRequestLimit) {
            SISlaveIoctl(SLAVE_FLUSH, static_cast<intptr_t>(c));
            set_exception(kSIStatusSoftError);
            // This closes the handler's frame. Result 2 tells the handler to leave without another
            // SIReceiveReturn.
            SIReceiveReturn(SI_EVENT_NONE, 0);
            return 2;
        }
        st = kPayload;
    }
    if (st != kPayload) return -1;
    uint16_t c = 0;
    // Taken from the saved header on every entry, because a wait for the parameters ends the call
    // and loses the locals.
    std::memcpy(&c, io->area + 206, 2);
    if (c != 0 && read_into(io->area + 8, sizeof io->area - 8, c) != 0) return 1;
    uint16_t ref = 0;
    std::memcpy(&r->formula, io->area + 200, 2);
    std::memcpy(&ref, io->area + 202, 2);
    // Parameters are whole words, so an odd last byte is dropped: 7 bytes give 3 words.
    r->count = static_cast<uint16_t>(c / 2);
    std::memcpy(r->params, io->area + 8, r->count * 2u);
    if (ref & 0x8000) {
        uint16_t ecu = 0, number = 0;
        // 0xFFFD names pair 2. A failed lookup is not reported here; the evaluator is given
        // kSINoToken as the ECU.
        if (CdbGetCountsA(static_cast<uint16_t>(~ref), &ecu, &number) != 0) ecu = kSINoToken;
        *r = FormulaRequest{r->formula, ecu, number, 0, 1, {}, r->count};
        // The assignment above also zeroed the parameters, so they are copied in a second time.
        std::memcpy(r->params, io->area + 8, r->count * 2u);
    } else {
        r->ecu = answer_ecu();
        r->signal = answer_signal();
        r->variant = io->answer_variant;
        r->direct = 0;
    }
    return 0;
}

// A text of the names block's table at offset 16 of an ECU.
const char* message_text(uint16_t ecu, uint16_t number) {
    // Offsets here count from the start of the ECU block, and an offset of 0 means that the table
    // is absent. The table starts with 16-bit positions relative to itself: text 3 has its
    // position at table + 6.
    uint32_t block = CdbEcuBlock(ecu);
    uint32_t nb_off = 0, table_off = 0;
    if (block == kCdbNone || !CdbRead(uint64_t(block) + kEcuBlockNamesBlock, &nb_off) || nb_off == 0) return nullptr;
    if (!CdbRead(uint64_t(block) + nb_off + kNamesTable16, &table_off) || table_off == 0) return nullptr;
    uint64_t table = uint64_t(block) + table_off;
    uint16_t pos = 0;
    if (!CdbRead(table + uint64_t(number) * 2, &pos)) return nullptr;
    return CdbTextAt(table + pos);
}

void put_char(char* out, size_t capacity, size_t* len, char c) {
    // One byte is kept back for the closing NUL, so a buffer of 8 takes 7 characters and further
    // ones are dropped silently.
    if (*len + 1 < capacity) out[(*len)++] = c;
}

void put_number(char* out, size_t capacity, size_t* len, uint32_t v, unsigned base, size_t width) {
    // Twelve places hold any 32-bit number in base 10 or 16. Digits arrive lowest first and are
    // written out backwards, and the do loop gives 0 its one digit.
    char digits[12];
    size_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0);
    // The width is a minimum: 7 with width 3 becomes 007, and longer numbers are not cut.
    for (size_t i = n; i < width && *len + 1 < capacity; ++i) put_char(out, capacity, len, '0');
    while (n > 0) put_char(out, capacity, len, digits[--n]);
}

}  // namespace

int SISlaveRequest() {
    uint32_t st = SIReceiveState();
    if (st == 0) return dispatch(g_si_cur.io->header[2]);
    if (st == kPushed) return SIReceiveReturn(SI_EVENT_VALUE, 0);
    // The low byte of such a state is the request code. 0x100 itself does not occur, as code 0
    // reads nothing.
    if (st > kRead && st < kRead + 0x100) {
        uint8_t code = static_cast<uint8_t>(st - kRead);
        if (read_area(request_reads(code)) != 0) return 1;
        return act_on_read(code);
    }
    return kErrUnknownState;
}

void SIAppendResult(const uint8_t* data, uint32_t n) {
    SIChannel* ch = g_si_cur.ch;
    uint32_t cap = ch->result != nullptr ? ch->capacity : 0;
    // answer_count can run past the capacity because it counts the dropped bytes too, so this test
    // must precede the subtraction, which would wrap. With capacity 10, count 8 and n 5, two bytes
    // are copied and the count becomes 13.
    if (ch->answer_count < cap) {
        uint32_t room = cap - ch->answer_count;
        std::memcpy(ch->result + ch->answer_count, data, std::min(room, n));
    }
    ch->answer_count += n;
}

int SIReqResultData() {
    uint32_t& st = SIReceiveState();
    intptr_t* work = SIReceiveWork();
    SIChannelIo* io = g_si_cur.io;
    if (st == 0) {
        if (read_area(4) != 0) return 1;
        // The first word is the number of bytes still to come, kept in the work area because it
        // must outlast the waits. The byte after it belongs to the result unless legacy emulation
        // is on.
        work[0] = area16(0);
        if (g_si_cur.ch->legacy_emulation == 0) SIAppendResult(io->area + 2, 1);
        st = 1;
    }
    if (st != 1) return kErrUnknownState;
    while (work[0] > 0) {
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(work[0]), kResultPiece);
        // work[0] is lowered only after the piece has arrived, so a wait asks for the same piece
        // again.
        if (read_area(n) != 0) return 1;
        SIAppendResult(io->area, n);
        work[0] -= n;
        return 1;  // one piece per step
    }
    return SIReceiveReturn(SI_EVENT_NONE, 0);
}

int SIReqResultTail() {
    if (SIReceiveState() != 0) return kErrUnknownState;
    SIChannelIo* io = g_si_cur.io;
    // Leaves the first place free for header[0], so that the five bytes of the tail can be
    // appended as one block.
    if (read_into(io->area + 1, sizeof io->area - 1, 4) != 0) return 1;
    io->area[0] = io->header[0];
    SIAppendResult(io->area, 5);
    return SIReceiveReturn(SI_EVENT_NONE, 0);
}

int SIReqEvalAt() {
    FormulaRequest r{};
    int rc = read_formula_request(&r);
    // The request was refused and this frame is already closed; a second SIReceiveReturn would act
    // on the frame below it.
    if (rc == 2) return 1;
    if (rc != 0) return rc < 0 ? kErrUnknownState : 1;
    uint16_t length = 0;
    // The record is built over the received request, which is possible because the parameters
    // already sit in r.params.
    uint8_t* record = g_si_cur.io->area;
    static_assert(sizeof(SIChannelIo::area) >= kCdbFormulaRecordSize);
    uint32_t err = CdbEvalFormula(record, r.ecu, r.signal, r.variant, r.formula, r.params, r.count, &length, r.direct);
    // A fault only sets the status. The request still ends normally, and length starts at 0, so
    // nothing is appended unless the evaluator set it.
    if (err != 0) set_exception(kSIStatusSoftError);
    SIAppendResult(record, length);
    return SIReceiveReturn(SI_EVENT_NONE, 0);
}

int SIReqEvalEr() {
    FormulaRequest r{};
    int rc = read_formula_request(&r);
    if (rc == 2) return 1;
    if (rc != 0) return rc < 0 ? kErrUnknownState : 1;
    // A text-list formula has no value: the slave gets 0.
    uint32_t value = 0;
    uint32_t err = CdbEvalErFormula(r.ecu, r.signal, r.variant, r.formula, r.params, r.count, &value, r.direct);
    if (err != 0) set_exception(kSIStatusSoftError);
    // The slave is sent a value after a fault too; only the channel's status tells the two apart.
    SISlaveIoctl(SI_IOCTL_35, static_cast<intptr_t>(value));
    return SIReceiveReturn(SI_EVENT_NONE, 0);
}

size_t SIFormatSlaveText(char* out, size_t capacity, const char* format, const uint16_t* args, size_t arg_count) {
    if (out == nullptr || capacity == 0) return 0;
    size_t len = 0, next = 0;
    const char* p = format != nullptr ? format : "";
    while (*p != '\0') {
        if (*p != '%') {
            put_char(out, capacity, &len, *p++);
            continue;
        }
        const char* start = p++;
        size_t width = 0;
        while (*p >= '0' && *p <= '9') {
            // Limited at each digit, so a long run of digits cannot overflow: with a capacity of
            // 64, "%99999d" ends up with width 64.
            width = std::min<size_t>(width * 10 + static_cast<size_t>(*p - '0'), capacity);
            ++p;
        }
        char kind = *p;
        bool known = kind == 'c' || kind == 'd' || kind == 'x';
        if (!known || next >= arg_count) {
            // Copied as it stands: "%" with its digits and the letter (none at the end).
            const char* stop = kind != '\0' ? p + 1 : p;
            while (start < stop) put_char(out, capacity, &len, *start++);
            p = stop;
            continue;
        }
        uint16_t v = args[next++];
        ++p;
        if (kind == 'c') {
            put_char(out, capacity, &len, static_cast<char>(v & 0xFF));
        } else if (kind == 'd') {
            // The argument word is read as signed, so 0xFFFE prints as -2. Widening it first lets
            // -32768 be negated. The sign stands before the padding and outside the width: -7 with
            // width 3 gives -007.
            int32_t s = static_cast<int16_t>(v);
            if (s < 0) put_char(out, capacity, &len, '-');
            put_number(out, capacity, &len, static_cast<uint32_t>(s < 0 ? -s : s), 10, width);
        } else {
            put_number(out, capacity, &len, v, 16, width);
        }
    }
    out[len] = '\0';
    return len;
}

int SIReqTextMessage() {
    uint32_t& st = SIReceiveState();
    SIChannelIo* io = g_si_cur.io;
    // 4 bytes {u16 ECU reference, u8 text number, u8 argument count}, then the argument words.
    if (st == kHeader) {
        if (read_area(4) != 0) return 1;
        std::memcpy(io->area + 200, io->area, 4);
        uint32_t n = io->area[3];
        // Arguments are words of two bytes: 45 of them make 98 and pass, 46 make 100 and are
        // refused.
        if (2 * n + 8 >= kRequestLimit) {
            SISlaveIoctl(SLAVE_FLUSH, static_cast<intptr_t>(2 * n));
            set_exception(kSIStatusSoftError);
            return SIReceiveReturn(SI_EVENT_NONE, 0);
        }
        st = kPayload;
    }
    if (st != kPayload) return kErrUnknownState;
    uint16_t ref = 0;
    std::memcpy(&ref, io->area + 200, 2);
    uint8_t number = io->area[202], n = io->area[203];
    if (n != 0 && read_into(io->area + 8, sizeof io->area - 8, 2u * n) != 0) return 1;
    uint16_t args[kRequestLimit / 2];
    std::memcpy(args, io->area + 8, 2u * n);
    // The ECU of the running answer supplies the text unless bit 15 of the reference names a
    // public pair.
    uint16_t ecu = answer_ecu();
    if (ref & 0x8000) {
        uint16_t number_unused = 0;
        if (CdbGetCountsA(static_cast<uint16_t>(~ref), &ecu, &number_unused) != 0) ecu = kSINoToken;
    }
    const char* text = message_text(ecu, number);
    // Without a text the message becomes empty, but the hook and the trace still run.
    SIFormatSlaveText(io->message, sizeof io->message, text != nullptr ? text : "", args, n);
    if (io->message_hook != nullptr) io->message_hook(static_cast<int>(io->slave_index), io->message);
    SIEngineTrace("SigMsg: %s\n", io->message);
    return SIReceiveReturn(SI_EVENT_NONE, 0);
}

int SIReqMasterMuxPin() {
    int rc = SISlaveIoctl(SLAVE_SET_MASTER_MUX_PIN, g_si_cur.io->header[3]);
    return SIReceiveReturn(SI_EVENT_VALUE, rc);
}

int SIReqMasterMuxPinData() {
    int rc = SISlaveIoctl(SLAVE_SET_MASTER_MUX_PIN, g_si_cur.io->header[3], g_si_cur.io->area[0]);
    return SIReceiveReturn(SI_EVENT_VALUE, rc);
}

int SIReqAck() {
    if (read_area(4) != 0) return 1;
    return SIReceiveReturn(SI_EVENT_VALUE, 2);
}

int SIReqAckDone() { return SIReceiveReturn(SI_EVENT_VALUE, 1); }

void SIReqSelectAt() {
    SIChannel* ch = g_si_cur.ch;
    clear_running_mark();
    // Moves 3 to 0 and 1 to 2; other connection values stay as they are.
    if (ch->connection == kConnCleardown)
        ch->connection = 0;
    else if (ch->connection == kConnUp)
        ch->connection = kConnNoSetup;
    ch->running_seq = kSINoSequence;
}

void SIReqSelectAtData() { clear_running_mark(); }

void SISlaveAbort(int status) {
    SIChannel* ch = g_si_cur.ch;
    if (ch == nullptr) return;
    // Resets the entries in place, so the list keeps its length.
    std::fill(ch->gateway.begin(), ch->gateway.end(), SIGatewayEntry{});
    ch->gateway_mode = 0;
    ch->next_state = 0;
    ch->connection = 0;
    ch->phase = SI_PHASE_IDLE;
    ch->running_seq = kSINoSequence;
    // Bit 7 only marks the abort and is removed: 0x8B leaves status 11.
    ch->status = status & 0x7F;
}
