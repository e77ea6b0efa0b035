// Palvo rings and control codes. The ring indices live in the window and count 4-byte units;
// an index the board (or a stray write) put outside its ring is never followed.
#include <cstdarg>
#include <cstring>

#include "platform/clock.h"
#include "platform/wait.h"
#include "thunklib/palvo_driver.h"
#include "thunklib/palvo_proto.h"
#include "thunklib/palvo_window.h"

namespace {

// Shares its value with the answer for an unknown control code, so a caller cannot tell a bad
// argument from an unsupported code.
constexpr int kPalvoErrArgument = SLAVE_ERR_UNSUPPORTED;
constexpr int kIoctl22Value = 12000;

// The host moves only host_idx and only reads board_idx. In kRx and kEv the host index is the read
// position; in kTx it is the write position.
struct Ring {
    size_t base;       // first byte
    uint32_t size;     // bytes
    size_t board_idx;  // offset of the board's index byte
    size_t host_idx;   // offset of the host's index byte
};
constexpr Ring kRx{offsetof(PalvoWindow, rx), kPalvoRxSize, offsetof(PalvoWindow, rx_board), offsetof(PalvoWindow, rx_host)};
constexpr Ring kTx{offsetof(PalvoWindow, tx), kPalvoTxSize, offsetof(PalvoWindow, tx_board), offsetof(PalvoWindow, tx_host)};
constexpr Ring kEv{offsetof(PalvoWindow, ev), kPalvoEvSize, offsetof(PalvoWindow, ev_board), offsetof(PalvoWindow, ev_host)};

// Rounds up to whole 4-byte units: 5 gives 8, 4 stays 4, 0 stays 0. Index steps must use this
// size, because an index cannot name a byte inside a unit.
constexpr uint32_t padded(uint32_t n) { return n == 0 ? 0 : ((n - 1) & ~3u) + 4; }

// Both indices as byte offsets into the ring; false when either points outside it.
bool ring_offsets(intptr_t w, const Ring& r, uint32_t* board, uint32_t* host) {
    *board = uint32_t{palvo_get(w, r.board_idx)} * 4;
    *host = uint32_t{palvo_get(w, r.host_idx)} * 4;
    // An index byte can stand for offsets up to 1020. An offset equal to the ring size is refused
    // too.
    return *board < r.size && *host < r.size;
}

// Bytes the board has put in a board-to-host ring; -1 when its indices are broken.
int64_t ring_available(intptr_t w, const Ring& r, uint32_t* host) {
    uint32_t board = 0;
    if (!ring_offsets(w, r, &board, host)) return -1;
    // Equal indices give 0, an empty ring. When the board has wrapped the difference is negative
    // and the ring size is added: board 8 and host size - 8 give 16.
    int64_t available = int64_t{board} - *host;
    return available < 0 ? available + r.size : available;
}

// Expects `host` inside the ring and `n` already checked against the fill level. It copies just
// the n bytes asked for; ring_advance skips the padding.
void ring_copy_out(intptr_t w, const Ring& r, uint32_t host, uint8_t* to, uint32_t n) {
    uint32_t at = host;
    for (uint32_t i = 0; i < n; ++i) {
        if (at == r.size) at = 0;
        to[i] = palvo_get(w, r.base + at++);
    }
}

void ring_advance(intptr_t w, const Ring& r, uint32_t host, uint32_t n) {
    // Call this after the data is copied, since the new index tells the board the units have
    // changed hands. With host 8 and n 5 the offset becomes 16, stored as index 4; an offset that
    // reaches the ring size becomes 0.
    palvo_put(w, r.host_idx, static_cast<uint8_t>(((host + padded(n)) % r.size) / 4));
}

// 1 read, 0 not enough in the ring (or its indices are broken).
int ring_take(intptr_t w, const Ring& r, uint8_t* to, uint32_t n) {
    uint32_t host = 0;
    int64_t available = ring_available(w, r, &host);
    // The padded size must be there: a request for 5 bytes waits for 8. A short ring is left
    // untouched, so the same call can be repeated.
    if (available < 0 || available < padded(n)) return 0;
    ring_copy_out(w, r, host, to, n);
    ring_advance(w, r, host, n);
    return 1;
}

// The board acknowledges by clearing the command byte, so any operands must be in mailbox_data
// before this call, and results may be read only after it returns true. It blocks the caller until
// then or until the deadline.
bool mailbox(intptr_t w, uint8_t command) {
    palvo_put(w, offsetof(PalvoWindow, mailbox_command), command);
    uint32_t deadline = clock_ms() + kPalvoMailboxMs;
    IdleWait idle{};
    while (palvo_get(w, offsetof(PalvoWindow, mailbox_command)) != 0) {
        // The signed difference keeps working when the millisecond clock wraps: a clock of
        // 0xFFFFFFFE against a deadline of 5 gives -7, still waiting.
        if (static_cast<int32_t>(clock_ms() - deadline) >= 0) return false;
        wait_idle(&idle);
    }
    return true;
}

// The board can change the latch between reads, so a value counts once five rereads in a row
// agree. Readings 3, 3, 3, 7 and then five more 7s return 7. If ten rereads bring no such run, the
// last reading is returned.
uint8_t latch_settled(intptr_t w) {
    uint8_t value = palvo_get(w, offsetof(PalvoWindow, latch));
    int same = 0;
    for (int i = 0; i < 10; ++i) {
        uint8_t again = palvo_get(w, offsetof(PalvoWindow, latch));
        if (again == value) {
            if (++same == 5) return value;
        } else {
            value = again;
            same = 0;
        }
    }
    return value;
}

template <typename T>
T* arg_ptr(intptr_t a) { return reinterpret_cast<T*>(a); }

// Writes four bytes even when the source is one byte; memcpy lets the caller's address be
// unaligned.
void put_u32(intptr_t to, uint32_t v) { std::memcpy(arg_ptr<void>(to), &v, 4); }

// Moves 14 bytes in pieces of 4, 4, 4 and 2, so the buffer must hold that many. A time-out ends it
// at once, with the earlier pieces already transferred.
int block_transfer(intptr_t w, intptr_t buffer, bool to_board) {
    mailbox(w, kPalvoCmdBlockOpen);  // its answer changes nothing
    auto* p = arg_ptr<uint8_t>(buffer);
    static constexpr int kPieces[] = {4, 4, 4, 2};
    for (int n : kPieces) {
        if (to_board) {
            for (int i = 0; i < n; ++i) palvo_put(w, offsetof(PalvoWindow, mailbox_data) + i, p[i]);
            if (!mailbox(w, kPalvoCmdBlockPut)) return kPalvoErrMailbox;
        } else {
            // The order is the reverse of sending: the board fills mailbox_data in answer to the
            // command, so the bytes are read afterwards.
            if (!mailbox(w, kPalvoCmdBlockGet)) return kPalvoErrMailbox;
            for (int i = 0; i < n; ++i) p[i] = palvo_get(w, offsetof(PalvoWindow, mailbox_data) + i);
        }
        p += n;
    }
    return 0;
}

int ioctl_on(intptr_t w, int code, va_list ap) {
    constexpr size_t kData = offsetof(PalvoWindow, mailbox_data);
    // Each call takes the next argument, so the calls must follow the caller's order. Declarators
    // in one declaration are evaluated left to right, which keeps `line = next(), value = next()`
    // in order.
    auto next = [&] { return va_arg(ap, intptr_t); };
    switch (code) {
    case 1: {
        intptr_t line = next(), value = next();
        if (line >= 0 && line < 10) palvo_put(w, offsetof(PalvoWindow, line) + line, static_cast<uint8_t>(value));
        return 0;
    }
    case 2: {
        intptr_t line = next();
        // A line outside 0 to 9 reads as 0, the same as a line that holds 0.
        return line >= 0 && line < 10 ? palvo_get(w, offsetof(PalvoWindow, line) + line) : 0;
    }
    case 3: case 18: return palvo_get(w, offsetof(PalvoWindow, state_2034));
    case 4: case 30: case 38: return 0;
    case 6: {
        // Drops received bytes without copying them, in whole units: a count of 6 drops 8. If
        // fewer are available nothing is dropped, and the answer is still 0.
        intptr_t count = next();
        uint32_t host = 0;
        int64_t available = ring_available(w, kRx, &host);
        if (count > 0 && count <= int64_t{kPalvoRxSize} && available >= padded(static_cast<uint32_t>(count)))
            ring_advance(w, kRx, host, static_cast<uint32_t>(count));
        return 0;
    }
    case 7: return palvo_get(w, offsetof(PalvoWindow, state_2032));
    case 8: palvo_put(w, offsetof(PalvoWindow, mode), 0); return 0;
    case 9: palvo_put(w, offsetof(PalvoWindow, mode), static_cast<uint8_t>(next())); return 0;
    case 10: palvo_put(w, offsetof(PalvoWindow, flag_2037), next() != 0 ? 0 : 90); return 0;
    case 11: return latch_settled(w);
    case 12: {
        // The settled value is returned even if the latch is then cleared. Clearing rereads before
        // each write and gives up after ten, as the board may set it again.
        uint8_t value = latch_settled(w);
        if (value != 0)
            for (int i = 0; i < 10; ++i) {
                if (palvo_get(w, offsetof(PalvoWindow, latch)) == 0) break;
                palvo_put(w, offsetof(PalvoWindow, latch), 0);
            }
        return value;
    }
    case 16: palvo_put(w, offsetof(PalvoWindow, flag_2036), 1); return 0;
    case 17: {
        intptr_t out = next();
        if (out == 0) return kPalvoErrArgument;
        if (!mailbox(w, kPalvoCmdReadByte)) return kPalvoErrMailbox;
        put_u32(out, palvo_get(w, kData));
        return 0;
    }
    case 19: {
        intptr_t buffer = next(), length = next();
        // A null buffer is accepted with length 0. The result is that of ring_take, 1 for read and
        // 0 for not enough, the opposite of PalvoRingRead.
        if (length < 0 || length > int64_t{kPalvoEvSize} || (buffer == 0 && length > 0)) return kPalvoErrArgument;
        return ring_take(w, kEv, arg_ptr<uint8_t>(buffer), static_cast<uint32_t>(length));
    }
    case 20: {
        intptr_t out = next();
        if (out == 0) return kPalvoErrArgument;
        if (!mailbox(w, kPalvoCmdReadLong)) return kPalvoErrMailbox;
        put_u32(out, palvo_get32(w, kData));
        return 0;
    }
    case 22: {
        intptr_t out = next();
        if (out == 0) return kPalvoErrArgument;
        put_u32(out, kIoctl22Value);
        return 0;
    }
    case 27: {
        intptr_t in = next(), out = next();
        if (in == 0 || out == 0) return kPalvoErrArgument;
        // The input is used up before the output is written, so both pointers may name the same
        // variable.
        for (int i = 0; i < 4; ++i) palvo_put(w, kData + i, arg_ptr<uint8_t>(in)[i]);
        if (!mailbox(w, kPalvoCmdWriteLong)) return kPalvoErrMailbox;
        put_u32(out, palvo_get(w, kData));
        return 0;
    }
    case 28:
        palvo_put16(w, kData, static_cast<uint16_t>(next()));
        return mailbox(w, kPalvoCmd9) ? 0 : kPalvoErrMailbox;
    case 29: {
        intptr_t word = next(), byte = next();
        palvo_put16(w, kData, static_cast<uint16_t>(word));
        palvo_put(w, kData + 2, static_cast<uint8_t>(byte));
        return mailbox(w, kPalvoCmd10) ? 0 : kPalvoErrMailbox;
    }
    case 32: case 33: {
        intptr_t buffer = next();
        if (buffer == 0) return kPalvoErrArgument;
        return block_transfer(w, buffer, code == 33);
    }
    case 34: {
        intptr_t out = next();
        if (out == 0) return kPalvoErrArgument;
        // A fourth byte at the caller's address keeps its old value.
        std::memset(arg_ptr<void>(out), 0, 3);  // nothing ever sets this value
        return 0;
    }
    case 35:
        palvo_put32(w, kData, static_cast<uint32_t>(next()));
        return mailbox(w, kPalvoCmd14) ? 0 : kPalvoErrMailbox;
    case 39:
        palvo_put16(w, kData, static_cast<uint16_t>(next()));
        return mailbox(w, kPalvoCmd16) ? 0 : kPalvoErrMailbox;
    default: return SLAVE_ERR_UNSUPPORTED;
    }
}

}  // namespace

int PalvoRingWrite(int slave_index, const uint8_t* data, int length) {
    intptr_t w = palvo_channel_window(slave_index);
    if (w == 0) return kPalvoErrNoWindow;
    if (length < 0 || (data == nullptr && length > 0)) return kPalvoErrArgument;
    uint32_t board = 0, host = 0;
    // Broken indices are reported as a full ring, and nothing is written.
    if (!ring_offsets(w, kTx, &board, &host)) return 1;
    // One unit stays free so that equal indices mean an empty ring.
    int64_t free_bytes = (host < board ? 0 : int64_t{kPalvoTxSize}) + board - host - 4;
    // Host 4 and board 16 leave 16 - 4 - 4 = 8 bytes. Data goes in whole or not at all.
    if (free_bytes < length) return 1;
    uint32_t at = host;
    for (int i = 0; i < length; ++i) {
        if (at == kTx.size) at = 0;
        palvo_put(w, kTx.base + at++, data[i]);
    }
    // The index moves last, so the board does not see units that are still being filled. Padding
    // bytes keep their old content.
    ring_advance(w, kTx, host, static_cast<uint32_t>(length));
    return 0;
}

int PalvoRingRead(int slave_index, uint8_t* buffer, int length) {
    intptr_t w = palvo_channel_window(slave_index);
    if (w == 0) return kPalvoErrNoWindow;
    if (length < 0 || length > int{kPalvoRxSize} || (buffer == nullptr && length > 0)) return kPalvoErrArgument;
    // Turns the result of ring_take round; broken indices therefore look like data that has not
    // arrived yet.
    return ring_take(w, kRx, buffer, static_cast<uint32_t>(length)) != 0 ? 0 : 1;
}

int PalvoIoctl(int slave_index, int code, ...) {
    intptr_t w = palvo_channel_window(slave_index);
    // Without a window the arguments are not touched, and the code's range alone picks the error.
    if (w == 0) return code >= 1 && code <= 39 ? kPalvoErrNoWindow : SLAVE_ERR_UNSUPPORTED;
    va_list ap;
    va_start(ap, code);
    // ioctl_on returns from many places, so the argument list is opened and closed here, around
    // it.
    int rc = ioctl_on(w, code, ap);
    va_end(ap);
    return rc;
}
