// The card's dual-ported RAM: the only path to it is the block copy below. The card's
// processor works on the same bytes at the same time, so every access is an atomic load or
// store (16-bit where both sides are even, so a word never reads torn).
#include <cstring>
#include <new>

#include "drivers/corvex/corvex_proto.h"
#include "drivers/corvex/corvex_state.h"
#include "platform/clock.h"
#include "platform/wait.h"
#include "shared/firmware_container.h"

using namespace corvex_proto;

namespace {

// Moves data between the host and the card through the shared window, from mapping the device to
// the running firmware's byte rings. The order is CorvexOpenDpram, DprLoadBlocks,
// WaitLoaderMailbox, LoaderTransfer and WaitSlaveAlive, after which commands and rings can be
// used. Window accesses end in DprReadBlock or DprWriteBlock, which check the bounds. In the rings
// the host moves the write index of to_slave and the read index of the other two, and only after
// the data has been copied.
constexpr uint32_t kLoaderTimeoutMs = 1000;
constexpr uint32_t kSumTimeoutMs = 200;
constexpr int kLatePolls = 6;
constexpr uint32_t kAliveWindowMs = 1000;

// One odd bit in the count, offset or address is enough to refuse word access. For example, 4
// bytes at an even address go as two words, but 3 bytes go singly.
bool aligned_words(const void* p, size_t count, size_t offset) {
    return ((offset | count) & 1) == 0 && (reinterpret_cast<uintptr_t>(p) & 1) == 0;
}

// The loader's time-outs count polls once the stopwatch has run out: the sixth late poll ends.
struct LoaderTimer {
    uint32_t start;
    uint32_t limit;
    int late;
    explicit LoaderTimer(uint32_t limit_ms) : start(clock_ms()), limit(limit_ms), late(0) {}
    void restart() { start = clock_ms(), late = 0; }
    // With a limit of 1000 ms, polls up to and including 1000 are in time, the next five still
    // return false and the sixth returns true. A host thread that was suspended past the limit
    // therefore still looks at the card several times before giving up. The unsigned subtraction
    // also holds when the clock wraps.
    bool expired() {
        if (clock_ms() - start <= limit) return false;
        return ++late >= kLatePolls;
    }
};

uint16_t read16(CorvexCard* card, size_t offset) {
    uint16_t v = 0;
    DprReadBlock(&v, card, 2, offset);
    return v;
}
// At an even address this is two separate 16-bit loads, so the halves may come from different
// moments. Callers must poll until the whole value is the one expected.
uint32_t read32(CorvexCard* card, size_t offset) {
    uint32_t v = 0;
    DprReadBlock(&v, card, 4, offset);
    return v;
}
void write16(CorvexCard* card, size_t offset, uint16_t v) { DprWriteBlock(&v, card, 2, offset); }
void write32(CorvexCard* card, size_t offset, uint32_t v) { DprWriteBlock(&v, card, 4, offset); }

// A valid announcement whose mailbox lies wholly inside the window.
bool announced(CorvexCard* card, uint16_t* mailbox) {
    uint16_t m = read16(card, offsetof(LoaderAnnounce, mailbox));
    uint16_t n = read16(card, offsetof(LoaderAnnounce, mailbox_not));
    // The complement guards against a cleared window: m = 0 would need n = 0xFFFF. For m = 0x0100
    // the partner must be 0xFEFF. The cast is needed because ~ works on int.
    if (static_cast<uint16_t>(~m) != n) return false;
    if ((m & 1) != 0 || m < sizeof(LoaderAnnounce) || m + sizeof(LoaderMailbox) > kWindowSize) return false;
    *mailbox = m;
    return true;
}

int wait_announced(CorvexCard* card, uint16_t* mailbox) {
    LoaderTimer timer(kLoaderTimeoutMs);
    IdleWait w{};
    while (!announced(card, mailbox)) {
        if (timer.expired()) return -3;
        wait_idle(&w);
    }
    return 0;
}

// Ring geometry of one of the three byte rings; positions beyond the data area are refused.
bool ring_positions(CorvexCard* card, size_t head, size_t* w, size_t* r) {
    // Indexes count units of four bytes, so a stored 5 means byte offset 20. On a refused index
    // the outputs stay untouched.
    uint8_t wp = DprByte(card, head + offsetof(RingHead, write));
    uint8_t rp = DprByte(card, head + offsetof(RingHead, read));
    if (wp > kRingMaxPosition || rp > kRingMaxPosition) return false;
    *w = 4u * wp;
    *r = 4u * rp;
    return true;
}

// Rounds up to whole ring units: 5 becomes 8, and 8 stays 8.
size_t padded(size_t len) { return (len + 3) & ~size_t{3}; }

int ring_take(CorvexCard* card, size_t head, void* data, size_t len) {
    size_t w = 0, r = 0;
    if (len == 0) return 0;
    if (!ring_positions(card, head, &w, &r)) return 1;
    size_t d = padded(len);
    // Equal indexes mean an empty ring. With w = 8 and r four bytes before the end, 12 bytes are
    // available across the wrap.
    size_t available = w >= r ? w - r : w + kRingData - r;
    if (len > kRingData || available < d) return 1;
    // The split uses len and not d, so padding is never written into the caller's buffer. A
    // request for 5 bytes copies 5 but takes 8 off the ring.
    size_t first = len < kRingData - r ? len : kRingData - r;
    size_t base = head + offsetof(RingHead, data);
    auto* out = static_cast<uint8_t*>(data);
    DprReadBlock(out, card, first, base + r);
    if (first < len) DprReadBlock(out + first, card, len - first, base);
    // Moving the read index frees the space for the card, so it comes after the copy. An end
    // exactly at kRingData wraps to 0.
    DprSetByte(card, head + offsetof(RingHead, read), static_cast<uint8_t>(((r + d) % kRingData) / 4));
    return 0;
}

}  // namespace

// A block that does not fit wholly inside the window is dropped without a report, so callers that
// need an error must check first. Comparing count with the remaining space avoids an overflow in
// offset + count.
void DprWriteBlock(const void* data, CorvexCard* card, size_t count, size_t offset) {
    if (card == nullptr || card->window == nullptr || offset > kWindowSize || count > kWindowSize - offset) return;
    const auto* from = static_cast<const uint8_t*>(data);
    uint8_t* to = card->window + offset;
    if (aligned_words(to, count, 0)) {
        for (size_t i = 0; i < count; i += 2) {
            uint16_t v;
            std::memcpy(&v, from + i, 2);
            // Release order keeps earlier data stores ahead of this one, so a ring index cannot
            // become visible before the bytes it covers.
            __atomic_store_n(reinterpret_cast<uint16_t*>(to + i), v, __ATOMIC_RELEASE);
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) __atomic_store_n(to + i, from[i], __ATOMIC_RELEASE);
}

// A refused read fills the buffer with zeros, so data must have room for count bytes in every
// case.
void DprReadBlock(void* data, CorvexCard* card, size_t count, size_t offset) {
    auto* to = static_cast<uint8_t*>(data);
    if (card == nullptr || card->window == nullptr || offset > kWindowSize || count > kWindowSize - offset) {
        std::memset(to, 0, count);
        return;
    }
    const uint8_t* from = card->window + offset;
    if (aligned_words(from, count, 0)) {
        for (size_t i = 0; i < count; i += 2) {
            // Acquire order keeps later loads behind this one: ring data is not fetched before the
            // index that announced it.
            uint16_t v = __atomic_load_n(reinterpret_cast<const uint16_t*>(from + i), __ATOMIC_ACQUIRE);
            std::memcpy(to + i, &v, 2);
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) to[i] = __atomic_load_n(from + i, __ATOMIC_ACQUIRE);
}

uint8_t DprByte(CorvexCard* card, size_t offset) {
    uint8_t b = 0;
    DprReadBlock(&b, card, 1, offset);
    return b;
}

void DprSetByte(CorvexCard* card, size_t offset, uint8_t value) { DprWriteBlock(&value, card, 1, offset); }

// The card answers by clearing the command byte to 0. Parameters must be written beforehand, and
// on a time-out the byte is left as it stands.
bool DprCommand(CorvexCard* card, uint8_t command) {
    DprSetByte(card, offsetof(FirmwareWindow, command), command);
    uint32_t start = clock_ms();
    IdleWait w{};
    for (;;) {
        if (DprByte(card, offsetof(FirmwareWindow, command)) == 0) return true;
        if (clock_ms() - start >= kCommandTimeoutMs) return false;
        wait_idle(&w);
    }
}

int CorvexRingWrite(CorvexCard* card, const void* data, size_t len) {
    constexpr size_t head = offsetof(FirmwareWindow, to_slave);
    if (len == 0) return 0;
    size_t w = 0, r = 0;
    if (!ring_positions(card, head, &w, &r)) return 1;
    size_t d = padded(len);
    // Four bytes always stay free, because a completely full ring would have equal indexes and
    // look empty. With w = 8 and r = 20 there is room for 8 bytes.
    size_t room = w >= r ? r + kRingData - w - 4 : r - w - 4;
    if (len > kRingData || room < d) return 1;
    // Padding goes out as zeros from this buffer instead of as stray bytes behind the caller's
    // data.
    uint8_t unit[kRingData] = {};
    std::memcpy(unit, data, len);
    size_t first = d < kRingData - w ? d : kRingData - w;
    size_t base = head + offsetof(RingHead, data);
    DprWriteBlock(unit, card, first, base + w);
    if (first < d) DprWriteBlock(unit + first, card, d - first, base);
    // Written last, since the new index is what offers the bytes to the card.
    DprSetByte(card, head + offsetof(RingHead, write), static_cast<uint8_t>(((w + d) % kRingData) / 4));
    return 0;
}

int CorvexRingRead(CorvexCard* card, void* data, size_t len) {
    return ring_take(card, offsetof(FirmwareWindow, to_host), data, len);
}

// Drops n bytes, rounded up to whole units, by moving only the read index. If fewer are waiting,
// nothing is dropped.
void CorvexRingSkip(CorvexCard* card, size_t n) {
    constexpr size_t head = offsetof(FirmwareWindow, to_host);
    size_t w = 0, r = 0;
    if (n == 0 || !ring_positions(card, head, &w, &r)) return;
    size_t d = padded(n);
    size_t available = w >= r ? w - r : w + kRingData - r;
    if (n > kRingData || available < d) return;
    DprSetByte(card, head + offsetof(RingHead, read), static_cast<uint8_t>(((r + d) % kRingData) / 4));
}

// False covers both too little data and an invalid index; a length of 0 gives true.
bool ThirdRingRead(CorvexCard* card, void* data, size_t len) {
    return ring_take(card, offsetof(FirmwareWindow, third), data, len) == 0;
}

int WaitSlaveAlive(CorvexCard* card) {
    uint8_t seen = DprByte(card, offsetof(FirmwareWindow, alive));
    // A single change could be a one-time store during start-up; the second shows that the byte
    // keeps moving. Each change has its own window of 1000 ms, so the wait can last about two
    // seconds.
    for (int change = 0; change < 2; ++change) {
        uint32_t start = clock_ms();
        IdleWait w{};
        for (;;) {
            uint8_t now = DprByte(card, offsetof(FirmwareWindow, alive));
            if (now != seen) {
                seen = now;
                break;
            }
            if (clock_ms() - start >= kAliveWindowMs) return -72;
            wait_idle(&w);
        }
    }
    return 0;
}

int DprLoadBlocks(CorvexCard* card, const uint8_t* const* segments, int count) {
    // A loader segment goes to the window at the low 16 bits of its address; every segment
    // must fit the window before any byte goes in.
    for (int i = 1; i <= count; ++i) {
        uint32_t a = GpdSegmentAddress(segments[i]);
        uint16_t n = GpdSegmentLength(segments[i]);
        if (a == 0 && n == 0) break;
        uint32_t at = a & 0xFFFF;
        if (at > kWindowSize || n > kWindowSize - at) return -90;
    }
    CorvexHoldCard(card, 1);
    static const uint8_t zero[kWindowSize] = {};
    DprWriteBlock(zero, card, kWindowSize, 0);
    for (int i = 1; i <= count; ++i) {
        uint32_t a = GpdSegmentAddress(segments[i]);
        uint16_t n = GpdSegmentLength(segments[i]);
        if (a == 0 && n == 0) break;
        DprWriteBlock(GpdSegmentData(segments[i]), card, n, a & 0xFFFF);
    }
    CorvexHoldCard(card, 0);
    return 0;
}

int WaitLoaderMailbox(CorvexCard* card, uint16_t* mailbox) {
    int rc = wait_announced(card, mailbox);
    if (rc != 0) return rc;
    uint16_t info = read16(card, *mailbox + offsetof(LoaderMailbox, info));
    CorvexTraceOut("Loader mailbox at %u, info=%04x\n", *mailbox, info);
    return 0;
}

// Sends each segment as a header followed by its words through the mailbox ring, then a closing
// header of zeros, then a checksum exchange. It returns -3 when the loader stops responding and
// -13 for an impossible ring index or a sum that is not confirmed.
int LoaderTransfer(CorvexCard* card, const uint8_t* const* segments, int count) {
    uint16_t m = 0;
    int rc = wait_announced(card, &m);
    if (rc != 0) return rc;
    uint32_t sum = 0;
    IdleWait w{};
    for (int i = 1; i <= count + 1; ++i) {
        // A list without its closing segment ends as if it had one.
        bool last = i > count;
        uint32_t address = last ? 0 : GpdSegmentAddress(segments[i]);
        uint16_t length = last ? 0 : GpdSegmentLength(segments[i]);
        const uint8_t* data = last ? nullptr : GpdSegmentData(segments[i]);
        LoaderTimer ready(kLoaderTimeoutMs);
        // A length of 0 shows that the previous header has been taken; writing earlier would
        // overwrite it.
        while (read16(card, m + offsetof(LoaderMailbox, length)) != 0) {
            if (ready.expired()) return -3;
            wait_idle(&w);
        }
        uint16_t words = static_cast<uint16_t>(length / 2);
        write16(card, m + offsetof(LoaderMailbox, length), words);
        write32(card, m + offsetof(LoaderMailbox, address), address);
        write32(card, m + offsetof(LoaderMailbox, address_not), ~address);
        // Tested after the header is written, because the loader must receive the closing zeros
        // too.
        if (address == 0 && length == 0) break;
        size_t done = 0;
        LoaderTimer full(kLoaderTimeoutMs);
        bool stalled = false;
        while (done < words) {
            uint16_t rd = read16(card, m + offsetof(LoaderMailbox, read_index));
            uint16_t wr = read16(card, m + offsetof(LoaderMailbox, write_index));
            // Both indexes come out of shared memory and wr is used to compute a write offset, so
            // a bad value must not get further.
            if (rd >= kLoaderRingWords || wr >= kLoaderRingWords) return -13;
            // One word stays unused so that equal indexes mean empty. With rd = 5 and wr = 2, two
            // words are free.
            size_t free = rd > wr ? rd - wr - 1u : rd + kLoaderRingWords - wr - 1u;
            if (free == 0) {
                // The timer restarts only on the first poll of a stall, so the limit applies to
                // one unbroken stall and not to the whole segment.
                if (!stalled) full.restart(), stalled = true;
                if (full.expired()) return -3;
                wait_idle(&w);
                continue;
            }
            stalled = false;
            wait_progress(&w);
            while (free > 0 && done < words) {
                uint16_t v;
                std::memcpy(&v, data + 2 * done, 2);
                write16(card, m + offsetof(LoaderMailbox, ring) + 2u * wr, v);
                sum += v;
                wr = static_cast<uint16_t>((wr + 1) % kLoaderRingWords);
                --free, ++done;
            }
            // Published once per batch, after the words are in the ring.
            write16(card, m + offsetof(LoaderMailbox, write_index), wr);
        }
        clock_yield();
    }
    // The complement is stored so that the host's own value cannot pass for the answer, as no
    // number equals its complement. For a sum of 0x10 the host writes 0xFFFFFFEF, waits until that
    // changes and then waits for 0x10.
    write32(card, m + offsetof(LoaderMailbox, check), ~sum);
    uint16_t wr = read16(card, m + offsetof(LoaderMailbox, write_index));
    write16(card, m + offsetof(LoaderMailbox, write_index), static_cast<uint16_t>(wr + 1));
    LoaderTimer taken(kLoaderTimeoutMs);
    while (read32(card, m + offsetof(LoaderMailbox, check)) == ~sum) {
        if (taken.expired()) return -3;
        wait_idle(&w);
    }
    LoaderTimer checked(kSumTimeoutMs);
    while (read32(card, m + offsetof(LoaderMailbox, check)) != sum) {
        if (checked.expired()) return -13;
        wait_idle(&w);
    }
    // Takes back the extra step made before the check, so the index again matches the words sent.
    write16(card, m + offsetof(LoaderMailbox, write_index), wr);
    return 0;
}

// ---- the device ----

namespace {

bool port_write(uint32_t reg, uint8_t value) {
    board_proto::ImeIoRequest rq{reg, reinterpret_cast<intptr_t>(&value), 1};
    DeviceSpan span{&value, 1};
    return device_control(g_corvex.device, kPortWrite, &rq, sizeof rq, nullptr, 0, nullptr, &span, 1);
}

// Card detection and the window mapping, as for the PCI cards of the boards.
int detect_and_map(intptr_t* address) {
    board_proto::VorkPciInfo ask{}, answer{};
    if (!device_control(g_corvex.device, kCardInfo, &ask, sizeof ask, &answer, sizeof answer, nullptr) ||
        answer.index != 0)
        return -103;
    *address = 0;
    // Zero stands for no mapping, so the address is cleared beforehand and tested even when the
    // call succeeds.
    if (!device_control(g_corvex.device, kMapWindow, nullptr, 0, address, sizeof *address, nullptr) || *address == 0)
        return -103;
    return 0;
}

}  // namespace

// Acts on the device in g_corvex and ignores the card argument. Only the value 1 holds; any other
// releases.
void CorvexHoldCard(CorvexCard*, int on) { port_write(kRegHold, on == 1 ? kHoldOn : kHoldOff); }

// Unmapping goes through the handle, so it precedes the close. Window pointers are invalid
// afterwards. A repeated call does nothing.
void CorvexCloseDevice() {
    if (g_corvex.device == kNoDevice) return;
    if (g_corvex.mapped != 0) {
        intptr_t a = g_corvex.mapped;
        device_control(g_corvex.device, kUnmapWindow, &a, sizeof a, nullptr, 0, nullptr);
        g_corvex.mapped = 0;
    }
    device_close(g_corvex.device);
    g_corvex.device = kNoDevice;
}

int CorvexOpenDpram() {
    CorvexCloseDevice();
    g_corvex.device = device_open(kCardDevice, false);
    if (g_corvex.device == kNoDevice) return -20;
    intptr_t address = 0;
    int rc = detect_and_map(&address);
    if (rc != 0) {
        CorvexCloseDevice();
        return rc;
    }
    // Recorded before the probe, so that each later failure path also unmaps the window.
    g_corvex.mapped = address;
    port_write(kRegRun, 1);
    CorvexCard probe{kKindCard, 50, reinterpret_cast<uint8_t*>(address), CorvexHoldCard};
    write16(&probe, 0, kPresenceA);
    // The second pattern goes to another offset, so that reading back the first shows real memory
    // and not just the last value transferred. This overwrites the start of the window and must
    // happen before the loader is copied in.
    write16(&probe, 2, kPresenceB);
    if (read16(&probe, 0) != kPresenceA) {
        CorvexCloseDevice();
        return -103;
    }
    // Without nothrow, a failed allocation would leave by exception and skip closing the device.
    auto* card = new (std::nothrow) CorvexCard(probe);
    if (card == nullptr) {
        CorvexCloseDevice();
        return -2;
    }
    g_corvex.card = card;
    return 0;
}
