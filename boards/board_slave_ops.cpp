// Slave operations of the built-in boards: the rings, event bytes and mailbox of a module's
// DPR, shared with the module's running operating code.
#include "boards/board_slave_ops.h"

#include <bit>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "boards/board_access.h"
#include "boards/board_boot.h"
#include "boards/board_dpr.h"
#include "boards/board_probe.h"
#include "boards/board_select.h"
#include "core/error_text.h"
#include "core/library_init.h"
#include "platform/clock.h"
#include "platform/wait.h"

// Exchanges data with a booted module through its DPR, using rings for messages and a mailbox for
// commands. A slave index leads through g_brek_modules to a module context, and DprRead16 and
// DprWrite16 carry the transfers, choosing between the mapped pointer and the driver's functions.
// boot_common enters a context in the table only after the boot and its checks succeed; until then
// operations answer with the no-module code. The mailbox holds one request at a time, so
// arguments, command and answer of one call must not be mixed with those of another.
BrekModuleTable g_brek_modules;
// Filled by the boot of an 'A' module from the answer to command 17; control code 30 tests its
// bits 0x18.
uint16_t g_brek_cable_flags;

namespace {

// The first limit covers one mailbox command, the second one change of the alive byte, so an alive
// check may take nearly two seconds.
constexpr uint32_t kMailboxLimitMs = 800, kAliveLimitMs = 1000;
// Board codes are moved into their own range by adding this base: -103 becomes -10103.
constexpr int kBoardErrorBase = -10000;
constexpr int16_t kBoardMatrix = -101, kBoardNoModule = -103;
constexpr int kNoModule = kBoardErrorBase + kBoardNoModule;
constexpr int kMatrixRefused = kBoardErrorBase + kBoardMatrix;
// Without this gap a completely full ring would have equal positions, which available() reads as
// empty.
constexpr uint16_t kSendFreeSlack = 4;  // one unit always stays empty

static_assert(std::endian::native == std::endian::little, "DPR cells are little-endian, as this processor's");

// The module runs beside us: every access is an atomic one, stores released so that ring data
// is visible before its index and mailbox data before its command.
void copy_to_dpr(uint8_t* dpr, uint16_t offset, const uint8_t* from, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) __atomic_store_n(dpr + offset + i, from[i], __ATOMIC_RELEASE);
}

void copy_from_dpr(uint8_t* dpr, uint16_t offset, uint8_t* to, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) to[i] = __atomic_load_n(dpr + offset + i, __ATOMIC_ACQUIRE);
}

bool aligned(const uint8_t* p, size_t width) { return reinterpret_cast<uintptr_t>(p) % width == 0; }

// One u16 cell as one access of its width; a cell at an odd offset can only go byte by byte.
void store16(uint8_t* p, uint16_t v) {
    if (!aligned(p, 2)) {
        const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        copy_to_dpr(p, 0, b, 2);
        return;
    }
    __atomic_store_n(reinterpret_cast<uint16_t*>(p), v, __ATOMIC_RELEASE);
}

uint16_t load16(uint8_t* p) {
    if (!aligned(p, 2)) {
        uint8_t b[2];
        copy_from_dpr(p, 0, b, 2);
        return static_cast<uint16_t>(b[0] | b[1] << 8);
    }
    return __atomic_load_n(reinterpret_cast<uint16_t*>(p), __ATOMIC_ACQUIRE);
}

// A u32 cell whole where it is aligned to 4, else as its two u16 halves, the low one first.
void store32(uint8_t* p, uint32_t v) {
    if (aligned(p, 4)) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(p), v, __ATOMIC_RELEASE);
        return;
    }
    store16(p, static_cast<uint16_t>(v));
    store16(p + 2, static_cast<uint16_t>(v >> 16));
}

uint32_t load32(uint8_t* p) {
    if (aligned(p, 4)) return __atomic_load_n(reinterpret_cast<uint32_t*>(p), __ATOMIC_ACQUIRE);
    uint32_t low = load16(p);
    return low | uint32_t{load16(p + 2)} << 16;
}

bool cell_in_dpr(uint16_t offset, uint16_t width) { return offset < kBrekDprSize && width <= kBrekDprSize - offset; }

// Modules may share one window, so it is switched before every access; an access to another module
// may have moved it since the last one.
void select(BrekModuleContext* m) {
    if (m->select != nullptr && m->port_out != nullptr)
        m->port_out(m->select->port, static_cast<uint8_t>(m->select->value));
}

// Null covers both an index outside the table and an entry whose boot has not succeeded.
BrekModuleContext* module_of(int slave_index) {
    BrekModuleEntry* e = BrekEntry(slave_index);
    return e != nullptr ? e->module : nullptr;
}

struct RingState {
    uint16_t write, read;  // byte positions
};

// The ring header counts in units of 4 bytes: byte 0 is the write index, byte 2 the read index,
// and byte 1 is ignored. An index of 5 becomes position 20.
RingState ring_state(BrekModuleContext* m, int ring) {
    uint8_t idx[3] = {};
    DprRead16(m, kDprRing[ring], 3, idx);
    return {static_cast<uint16_t>(idx[0] * 4u), static_cast<uint16_t>(idx[2] * 4u)};
}

// Equal positions mean an empty ring. With write at 8 and read 4 bytes before the end, the
// difference is negative and adding the ring size gives 12.
uint16_t available(RingState s) {
    int a = s.write - s.read;
    if (s.write < s.read) a += kBrekRingBytes;
    return static_cast<uint16_t>(a);
}

// An index byte from a peer beyond the ring's last unit reads as a ring that holds nothing.
bool ring_sane(RingState s) { return s.write < kBrekRingBytes && s.read < kBrekRingBytes; }

// Copies from the ring in one or two pieces and then moves the read index. A null target only
// moves the index, which is how BrekRingSkip drops data.
void ring_copy_out(BrekModuleContext* m, int ring, uint16_t position, uint8_t* to, uint16_t n) {
    uint16_t data = static_cast<uint16_t>(kDprRing[ring] + 4);
    // At 8 bytes before the end, a read of 20 takes 8 here and the other 12 from the start. If the
    // data ends exactly at the end, the second piece is empty.
    uint16_t first = position + n >= kBrekRingBytes ? static_cast<uint16_t>(kBrekRingBytes - position) : n;
    if (to != nullptr) {
        DprRead16(m, static_cast<uint16_t>(data + position), first, to);
        if (n > first) DprRead16(m, data, static_cast<uint16_t>(n - first), to + first);
    }
    // The index moves only after the copy, because it gives the space back to the sender. From 4
    // bytes before the end, taking 8 gives position 4 and index 1.
    uint8_t next = static_cast<uint8_t>(((position + n) % kBrekRingBytes) / 4);
    DprWrite16(m, static_cast<uint16_t>(kDprRing[ring] + 2), 1, &next);
}

// Takes n bytes (a multiple of 4) of a receive-side ring; false when not that many are there.
bool ring_take(BrekModuleContext* m, int ring, uint8_t* to, uint16_t n) {
    // Nothing is consumed on failure, so the caller can try again once more data has arrived.
    RingState s = ring_state(m, ring);
    if (!ring_sane(s) || available(s) < n) return false;
    ring_copy_out(m, ring, s.read, to, n);
    return true;
}

// Rounds up to whole ring units: 5 becomes 8, and 8 stays 8.
uint16_t units(int length) { return static_cast<uint16_t>((length + 3) & ~3); }

int board_result(int16_t r) { return r == 0 ? 0 : kBoardErrorBase + r; }

// Arguments must be in the mailbox before this call, and an answer may be read only after it
// returns 0.
int command(BrekModuleContext* m, uint8_t c) { return BrekWaitCommand(m, c) == 0 ? 0 : SI_ERR_SERVICE_TIMEOUT; }

void mailbox_out(BrekModuleContext* m, const void* data, uint16_t n) { DprWrite16(m, kDprMailbox, n, data); }

void mailbox_in(BrekModuleContext* m, void* to, uint16_t n) {
    if (to != nullptr) DprRead16(m, kDprMailbox, n, to);
}

// Number of argument words each code reads; nothing is read that a caller need not pass.
int argument_words(int code) {
    // A code that starts to use another argument must be raised here too; otherwise
    // BrekIoctlSwitch sees 0 in its place.
    switch (code) {
        case 1: case 19: case 27: case 29: return 2;
        case 2: case 6: case 10: case 17: case 20: case 22: case 28: case 30: case 32: case 33: case 34:
        case 35: case 37: case 39: case 40: case 41: return 1;
        default: return 0;
    }
}

// Handles the two codes that depend on the board type and passes the rest on. Arguments must be
// passed as wide as intptr_t, because that is the type va_arg reads.
int ioctl_common(int slave_index, int code, va_list ap, char board) {
    intptr_t args[2] = {0, 0};
    for (int i = 0; i < argument_words(code); ++i) args[i] = va_arg(ap, intptr_t);
    // Tested before the module lookup, so an unknown code gives the same answer whether or not a
    // module is booted.
    if (code < 1 || code > 41) return SI_ERR_UNSUPPORTED;
    BrekModuleContext* m = module_of(slave_index);
    if (m == nullptr) return kNoModule;
    if (code == SLAVE_SET_MUX) {
        auto* record = reinterpret_cast<uint8_t*>(args[0]);
        auto* reply = reinterpret_cast<uint8_t*>(args[1]);
        if (record == nullptr) return SI_ERR_UNSUPPORTED;
        int result = 0;
        bool selected = false;
        if (board == 'C') {
            if (record[1] != 0) BrekCMuxSlot(m, 1, static_cast<uint8_t>(record[1] - 4));
            if (record[0] & 0x80) {
                int r = BrekCSelectMuxPin(static_cast<uint16_t>(static_cast<uint8_t>(record[1] - 4)));
                // A refused pin does not stop the command below; the error is kept and returned at
                // the end.
                result = r == 0 ? 0 : kMatrixRefused;
                selected = r == 0;
            }
        }
        mailbox_out(m, record, 4);
        if (command(m, 7) != 0) return SI_ERR_SERVICE_TIMEOUT;
        if (reply != nullptr) {
            // The module answers with one byte; clearing all four first gives the caller a defined
            // value in the rest.
            std::memset(reply, 0, 4);
            mailbox_in(m, reply, 1);
        }
        if (selected && g_board.ops.select_pin != nullptr) g_board.ops.select_pin(0);
        return result;
    }
    if (code == SLAVE_SET_MASTER_MUX_PIN) {
        if (board != 'C') return SI_ERR_UNSUPPORTED;
        // The offset is 3 for this code, so an argument of 5 connects pin 2.
        if (args[0] != 0) BrekCMuxSlot(m, 1, static_cast<uint8_t>(args[0] - 3));
        return command(m, 15);
    }
    return BrekIoctlSwitch(m, args, code - 1);
}

}  // namespace

// The pointer holds only until the table grows, since realloc may move the entries.
BrekModuleEntry* BrekEntry(int slave_index) {
    if (slave_index < 0 || static_cast<uint32_t>(slave_index) >= g_brek_modules.count) return nullptr;
    return &g_brek_modules.entries[slave_index];
}

// Index 7 in a table of 5 grows it to 12 entries. The added ones are zeroed, so they read as
// having no module, and on failure the old table stays valid.
int BrekGrowModuleTable(int slave_index) {
    if (slave_index < 0) return SI_ERR_NO_MEMORY;
    uint32_t index = static_cast<uint32_t>(slave_index);
    if (index < g_brek_modules.count) return 0;
    uint32_t count = index + 5;
    auto* grown = static_cast<BrekModuleEntry*>(std::realloc(g_brek_modules.entries, count * sizeof(BrekModuleEntry)));
    if (grown == nullptr) return SI_ERR_NO_MEMORY;
    std::memset(grown + g_brek_modules.count, 0, (count - g_brek_modules.count) * sizeof(BrekModuleEntry));
    g_brek_modules.entries = grown;
    g_brek_modules.count = count;
    return 0;
}

void DprWrite16(BrekModuleContext* m, uint16_t offset, uint16_t count, const void* data) {
    // The offset is tested first, so the subtraction cannot go negative, and no sum is formed that
    // could overflow. A write that does not fit is dropped whole.
    if (offset >= kBrekDprSize || count > kBrekDprSize - offset) return;
    select(m);
    if (m->dpr != nullptr) copy_to_dpr(m->dpr, offset, static_cast<const uint8_t*>(data), count);
    else if (m->write != nullptr) m->write(m, data, offset, count);
}

void DprRead16(BrekModuleContext* m, uint16_t offset, uint16_t count, void* buffer) {
    if (offset >= kBrekDprSize || count > kBrekDprSize - offset) {
        // Callers use the buffer without a status, so it gets zeros whenever the read cannot be
        // done.
        std::memset(buffer, 0, count);
        return;
    }
    select(m);
    if (m->dpr != nullptr) copy_from_dpr(m->dpr, offset, static_cast<uint8_t*>(buffer), count);
    else if (m->read != nullptr) m->read(m, buffer, offset, count);
    else std::memset(buffer, 0, count);
}

namespace {

// A little-endian cell of 2 or 4 bytes: one access of its width on the mapped memory, one
// transfer of its bytes through the context's operations.
void put_cell(BrekModuleContext* m, uint16_t offset, uint32_t value, uint16_t width) {
    if (!cell_in_dpr(offset, width)) return;
    select(m);
    if (m->dpr != nullptr) {
        if (width == 2) store16(m->dpr + offset, static_cast<uint16_t>(value));
        else store32(m->dpr + offset, value);
    } else if (m->write != nullptr) {
        const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        m->write(m, b, offset, width);
    }
}

uint32_t get_cell(BrekModuleContext* m, uint16_t offset, uint16_t width) {
    if (!cell_in_dpr(offset, width)) return 0;
    select(m);
    if (m->dpr != nullptr) return width == 2 ? load16(m->dpr + offset) : load32(m->dpr + offset);
    uint8_t b[4] = {};
    if (m->read != nullptr) m->read(m, b, offset, width);
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24);
}

}  // namespace

void DprPut16(BrekModuleContext* m, uint16_t offset, uint16_t value) { put_cell(m, offset, value, 2); }
void DprPut32(BrekModuleContext* m, uint16_t offset, uint32_t value) { put_cell(m, offset, value, 4); }
uint16_t DprGet16(BrekModuleContext* m, uint16_t offset) { return static_cast<uint16_t>(get_cell(m, offset, 2)); }
uint32_t DprGet32(BrekModuleContext* m, uint16_t offset) { return get_cell(m, offset, 4); }

uint8_t DprByte(BrekModuleContext* m, uint16_t offset) {
    uint8_t b = 0;
    DprRead16(m, offset, 1, &b);
    return b;
}

void DprSetByte(BrekModuleContext* m, uint16_t offset, uint8_t value) { DprWrite16(m, offset, 1, &value); }

// Writes the command byte and polls until the module sets it back to 0. On a time-out the byte is
// left as it is, and the mailbox contents cannot be taken as an answer.
int BrekWaitCommand(BrekModuleContext* m, uint8_t c) {
    DprSetByte(m, kDprCommand, c);
    uint32_t start = SIMilliseconds();
    IdleWait w{};
    for (;;) {
        if (DprByte(m, kDprCommand) == 0) return 0;
        if (SIMilliseconds() - start >= kMailboxLimitMs) return -1;
        wait_idle(&w);
    }
}

int BrekModuleCommand(BrekModuleContext* m, uint8_t pin) {
    uint8_t data[3] = {5, pin, 0};
    mailbox_out(m, data, 3);
    return command(m, 7);
}

// Drops data from ring 0, the one BrekRead takes from. The count is rounded up, so 5 drops 8
// bytes; with fewer present nothing is dropped and the result is 1.
int BrekRingSkip(BrekModuleContext* m, uint16_t count) {
    if (count == 0) return 0;
    return ring_take(m, 0, nullptr, units(count)) ? 0 : 1;
}

int BrekRingBlockRead(BrekModuleContext* m, void* buffer, uint16_t count) {
    uint16_t n = units(count);
    if (n == 0) return 1;
    if (n > kBrekRingBytes) return 0;
    // The ring gives whole units; the caller's buffer holds only its count, so the units land
    // in a copy and only the count goes out.
    uint8_t units_in[kBrekRingBytes];
    if (!ring_take(m, 2, units_in, n)) return 0;
    std::memcpy(buffer, units_in, count);
    return 1;
}

// Waits for two changes of the alive byte, so a single last change by a module that then stops is
// not enough. Each change gets its own time limit.
int BrekAliveCheck(BrekModuleContext* m) {
    uint8_t seen = DprByte(m, kDprAlive);
    for (int change = 0; change < 2; ++change) {
        uint32_t start = SIMilliseconds();
        IdleWait w{};
        for (;;) {
            uint8_t v = DprByte(m, kDprAlive);
            if (v != seen) {
                seen = v;
                break;
            }
            if (SIMilliseconds() - start >= kAliveLimitMs) return SI_ERR_BOOT_TIMEOUT;
            wait_idle(&w);
        }
    }
    return 0;
}

int BrekWrite(int slave_index, const uint8_t* data, int length) {
    if (length == 0) return 0;
    BrekModuleContext* m = module_of(slave_index);
    if (m == nullptr) return kNoModule;
    // Longer than the ring can ever hold, or no data: never taken.
    if (length < 0 || length > kBrekRingBytes - kSendFreeSlack || data == nullptr) return 1;
    uint16_t n = units(length);
    RingState s = ring_state(m, 1);
    if (!ring_sane(s)) return 1;
    int free = s.read - s.write - kSendFreeSlack;
    if (s.write >= s.read) free += kBrekRingBytes;
    if (free < n) return 1;
    // The ring takes whole units; the caller's block may end inside the last one, so that unit
    // is filled up from a copy.
    uint8_t units_out[kBrekRingBytes] = {};
    std::memcpy(units_out, data, static_cast<size_t>(length));
    uint16_t ring_data = static_cast<uint16_t>(kDprRing[1] + 4);
    uint16_t first = s.write + n >= kBrekRingBytes ? static_cast<uint16_t>(kBrekRingBytes - s.write) : n;
    DprWrite16(m, static_cast<uint16_t>(ring_data + s.write), first, units_out);
    if (n > first) DprWrite16(m, ring_data, static_cast<uint16_t>(n - first), units_out + first);
    uint8_t next = static_cast<uint8_t>(((s.write + n) % kBrekRingBytes) / 4);
    DprWrite16(m, kDprRing[1], 1, &next);
    return 0;
}

// Takes exactly the rounded length or nothing, so a length of 5 stores 8 bytes and the buffer must
// have room for them. A result of 1 leaves the ring as it was.
int BrekRead(int slave_index, uint8_t* buffer, int length) {
    if (length == 0) return 0;
    BrekModuleContext* m = module_of(slave_index);
    if (m == nullptr) return kNoModule;
    if (length < 0 || length > kBrekRingBytes || buffer == nullptr) return 1;
    return ring_take(m, 0, buffer, units(length)) ? 0 : 1;
}

// Depending on the code, the result is a byte from the DPR, 0 or a negative error. Most mailbox
// codes follow one pattern: arguments out, command, answer in.
int BrekIoctlSwitch(BrekModuleContext* m, const intptr_t* args, int code_less_one) {
    intptr_t a0 = args[0], a1 = args[1];
    auto* out = reinterpret_cast<uint8_t*>(a0);
    // Lines are unsigned: a negative line is no line.
    uint32_t line = static_cast<uint32_t>(a0);
    switch (code_less_one + 1) {
        case 1:
            if (line < 10) DprSetByte(m, static_cast<uint16_t>(kDprLines + line), static_cast<uint8_t>(a1));
            return 0;
        case 2: return line < 10 ? DprByte(m, static_cast<uint16_t>(kDprLines + line)) : 0;
        case 3: case 4: case 16: case 38: return 0;
        case 6:
            // Too little data is not reported: the caller gets 0 either way.
            BrekRingSkip(m, static_cast<uint16_t>(a0));
            return 0;
        case 7: return DprByte(m, kDprIgnition);
        case 10:
            // The sense is inverted: a nonzero argument stores 0, and 0 stores 0x5A.
            DprSetByte(m, kDprIgnitionMonitor, a0 != 0 ? 0 : 0x5A);
            return 0;
        case 11: case 12: {
            uint8_t v = DprByte(m, kDprStatusLatch);
            // Accepts a value once it has been read again five times without a change, within ten
            // reads. For 3, 3, 7, 7 the count restarts at the first 7; if it never settles, the
            // last value read is used.
            for (int i = 0, same = 0; i < 10 && same < 5; ++i) {
                uint8_t r = DprByte(m, kDprStatusLatch);
                if (r == v) ++same;
                else v = r, same = 0;
            }
            // Code 12 also clears the latch, repeating the write until it reads 0 or ten tries are
            // used. The caller still gets the value from before the clearing.
            if (code_less_one + 1 == 12 && v != 0)
                for (int i = 0; i < 10 && DprByte(m, kDprStatusLatch) != 0; ++i) DprSetByte(m, kDprStatusLatch, 0);
            return v;
        }
        case 17: {
            if (int r = command(m, 8); r != 0) return r;
            if (out != nullptr) {
                std::memset(out, 0, 4);
                mailbox_in(m, out, 1);
            }
            return 0;
        }
        case 18: return DprByte(m, kDprIoctl18);
        case 19: {
            // The upper bound also keeps the cast to 16 bits from cutting the count.
            if (a0 == 0 || a1 < 0 || a1 > kBrekRingBytes) return 0;
            return BrekRingBlockRead(m, out, static_cast<uint16_t>(a1));
        }
        case 20: case 22: case 41: {
            uint8_t c = code_less_one + 1 == 20 ? 4 : code_less_one + 1 == 22 ? 1 : 19;
            if (int r = command(m, c); r != 0) return r;
            // Command 1 answers with two bytes and the other two with four, so the buffer must
            // match the code.
            mailbox_in(m, out, c == 1 ? 2 : 4);
            return 0;
        }
        case 28: case 39: case 40: {
            uint8_t c = code_less_one + 1 == 28 ? 9 : code_less_one + 1 == 39 ? 16 : 18;
            uint16_t v = static_cast<uint16_t>(a0);
            // The low byte goes first, whatever the host's byte order: 0x1234 is sent as 0x34,
            // 0x12.
            uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
            mailbox_out(m, b, 2);
            return command(m, c);
        }
        case 29: {
            uint16_t v = static_cast<uint16_t>(a0);
            uint8_t b[3] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(a1)};
            mailbox_out(m, b, 3);
            return command(m, 10);
        }
        case 30: {
            // Decided from the stored flags without asking the module. With flags 0x08, argument 4
            // is accepted while 1 and 3 give -5005; arguments other than 1, 3 and 4 pass.
            uint16_t c = g_brek_cable_flags & 0x18;
            bool ok = a0 == 1 ? (c == 0 || c == 0x10) : a0 == 3 ? c == 0 : a0 == 4 ? (c == 0 || c == 0x08) : true;
            return ok ? 0 : -5005;
        }
        case 32: case 33: {
            bool write = code_less_one + 1 == 33;
            BrekWaitCommand(m, 11);  // its time-out is not an error
            if (out == nullptr) return 0;
            // Moves 14 bytes as 4, 4, 4 and 2. No position goes with a piece, so the order must be
            // kept, and a time-out midway leaves the transfer partly done.
            for (int at = 0; at < 14; at += 4) {
                uint16_t piece = at == 12 ? 2 : 4;
                if (write) {
                    mailbox_out(m, out + at, piece);
                    if (int r = command(m, 12); r != 0) return r;
                } else {
                    if (int r = command(m, 13); r != 0) return r;
                    mailbox_in(m, out + at, piece);
                }
            }
            return 0;
        }
        case 34:
            if (out != nullptr) {
                // Comes from the context, not the DPR, and fills three bytes of the caller's
                // buffer.
                std::memcpy(out, &m->info_word, 2);
                out[2] = m->info_byte;
            }
            return 0;
        case 35: {
            uint32_t v = static_cast<uint32_t>(a0);
            uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 24)};
            mailbox_out(m, b, 4);
            return command(m, 14);
        }
        default: return SI_ERR_UNSUPPORTED;
    }
}

int BrekCIoctl(int slave_index, int code, ...) {
    va_list ap;
    va_start(ap, code);
    int r = ioctl_common(slave_index, code, ap, 'C');
    va_end(ap);
    return r;
}

int BrekAIoctl(int slave_index, int code, ...) {
    va_list ap;
    va_start(ap, code);
    int r = ioctl_common(slave_index, code, ap, 'A');
    va_end(ap);
    return r;
}

namespace {

// Boots one module and runs the follow-up steps its type needs. An early error return after the
// entry is set up leaves its module null, though its type stays recorded.
int boot_common(int slave_index, slave_io* d, char type) {
    if (d == nullptr) return kNoModule;
    if (int r = BrekGrowModuleTable(slave_index); r != 0) return r;
    BrekModuleEntry* e = BrekEntry(slave_index);
    e->type = static_cast<uint32_t>(type);
    e->module = nullptr;
    const char* fw = d->cdb_path != nullptr ? d->cdb_path : "";
    int16_t b = type == 'C' ? BrekCBootBoard(e, fw, d->port, d->unit)
                            : BrekABootBoard(e, static_cast<uint16_t>(d->port), fw);
    BrekModuleContext* m = e->module;
    // A failed boot leaves no module behind for the operations to use.
    e->module = nullptr;
    if (b != 0) return board_result(b);
    // A boot can report success and still supply no context, for example for an empty slot, so
    // this needs its own test.
    if (m == nullptr) return kNoModule;
    if (type == 'C') {
        uint8_t u = static_cast<uint8_t>(d->unit);
        // The unit number and its complement are written twice: unit 1 gives 01 FE 01 FE. No
        // command follows the mark.
        uint8_t mark[4] = {u, static_cast<uint8_t>(~u), u, static_cast<uint8_t>(~u)};
        mailbox_out(m, mark, 4);
    }
    if (int r = BrekAliveCheck(m); r != 0) return r;
    if (type == 'A') {
        clock_sleep_ms(200);
        if (int r = command(m, 17); r != 0) return r;
        // The answer must be taken before another command uses the mailbox.
        g_brek_cable_flags = DprByte(m, kDprMailbox);
        BrekCableType();
    }
    int result = 0;
    if (d->mux_pin != 0) {
        uint8_t pin = static_cast<uint8_t>(d->mux_pin - 4);
        result = type == 'C' ? (BrekCMuxSlot(m, 2, pin) == 0 ? 0 : kMatrixRefused) : BrekModuleCommand(m, pin);
        if (result != 0) return result;
    }
    e->module = m;
    return 0;
}

}  // namespace

int BrekCBoot(int slave_index, slave_io* descriptor) { return boot_common(slave_index, descriptor, 'C'); }
int BrekABoot(int slave_index, slave_io* descriptor) { return boot_common(slave_index, descriptor, 'A'); }

// Looks first in the boot state, which may hold a context that never reached the table, and then
// among the 'A' entries.
void BrekACloseModule() {
    BrekModuleContext* m = g_brek_boot.breka;
    if (m == nullptr) {
        for (uint32_t i = 0; i < g_brek_modules.count && m == nullptr; ++i)
            if (g_brek_modules.entries[i].type == 'A') m = g_brek_modules.entries[i].module;
        if (m == nullptr) return;
    }
    // The mapping is released while the device is still open.
    if (m->dpr != nullptr) ImePcRelease(reinterpret_cast<intptr_t>(m->dpr));
    ImePcClose();
    // Nothing may reach the released module again, so a second close finds none.
    for (uint32_t i = 0; i < g_brek_modules.count; ++i)
        if (g_brek_modules.entries[i].module == m) g_brek_modules.entries[i].module = nullptr;
    g_brek_boot.breka = nullptr;
    // Freed last, after the loop above has compared the table entries with this pointer.
    std::free(m);
}

// A 'C' entry counts even if its boot failed, because its type remains; the driver it may have
// opened is closed as well.
void BrekShutdown() {
    bool boards = false;
    for (uint32_t i = 0; i < g_brek_modules.count; ++i)
        if (g_brek_modules.entries[i].type == 'C') boards = true;
    BrekACloseModule();
    if (boards && g_board.ops.close != nullptr) {
        g_board.ops.close();
        // The board contexts go with the driver; later boots search again.
        for (uint32_t i = 0; i < g_brek_modules.count; ++i)
            if (g_brek_modules.entries[i].type == 'C') g_brek_modules.entries[i].module = nullptr;
        g_brek_boot.boards_found = false;
        g_brek_boot.pin_select = nullptr;
    }
}

// The 'A' module goes first, since finding it may need the table. The table goes before the board
// layer, so no entry is left pointing at contexts that board_layer_reset frees.
void BrekSlaveReset() {
    BrekACloseModule();
    std::free(g_brek_modules.entries);
    g_brek_modules = BrekModuleTable{};
    g_brek_cable_flags = 0;
    g_brek_boot = BrekBootState{};
    board_layer_reset();
}
