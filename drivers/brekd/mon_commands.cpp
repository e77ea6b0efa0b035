#include "drivers/brekd/mon_commands.h"

#include <cctype>
#include <cstring>
#include <new>

#include "drivers/brekd/brekd_state.h"
#include "drivers/brekd/crc16.h"
#include "drivers/brekd/sio_link.h"
#include "drivers/brekd/sio_proto.h"
#include "platform/clock.h"
#include "platform/wait.h"

namespace {

constexpr int kEmptyLimit = 6;  // empty replies past the time-out before a block gives up
constexpr size_t kFrameBytes = kSioPayloadMax;

// The reflected CRC-32 table of the IEEE 802.3 polynomial, built at compile time.
struct Crc32Table {
    uint32_t v[256];
};
constexpr Crc32Table make_crc32_table() {
    Crc32Table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Eight shift steps per index, low bit first. For i = 128 seven shifts bring c down to 1,
        // and the eighth gives 0xEDB88320 ^ 0, so v[128] is the polynomial itself.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t.v[i] = c;
    }
    return t;
}
constexpr Crc32Table kCrc32 = make_crc32_table();

// Walks a piece list as one byte stream.
struct PieceCursor {
    const SioPiece* pieces;
    int count;
    int i = 0;
    size_t at = 0;
    // Bytes from the cursor to the end of the list. With pieces of 6, 200 and 2 bytes and the
    // cursor at byte 50 of the second, it is 150 + 2 = 152.
    size_t left() const {
        size_t n = 0;
        for (int k = i; k < count; ++k) n += pieces[k].length - (k == i ? at : 0);
        return n;
    }
    // Keeps the cursor either at the end of the list or on a piece with at least one byte left.
    // The loops test only i < count, so this must run at the start and after every advance; it
    // also steps over pieces of length 0, such as the data of a closing segment.
    void skip_empty() {
        while (i < count && at >= pieces[i].length) {
            ++i;
            at = 0;
        }
    }
};

// The shared retry rule: empty replies go on until the time-out, then six more end it.
struct EmptyRule {
    uint32_t t0 = clock_ms();
    uint32_t timeout;
    int late = 0;
    IdleWait w{};
    explicit EmptyRule(uint32_t t) : timeout(t == 0 ? kBlockDefaultMs : t) {}
    bool give_up() {
        // late is raised only once the time-out has passed, because && stops at the first test. A
        // good reply does not reset it, so one rule object bounds a whole block and not a single
        // frame.
        if (clock_ms() - t0 >= timeout && ++late >= kEmptyLimit) return true;
        wait_idle(&w);
        return false;
    }
};

void call_wait_hook(const MonTransferRecord* rec) {
    if (rec->wait_hook != nullptr) rec->wait_hook();
}

}  // namespace

// The hooks are copied out of the host state here, so a record does not notice a hook that is set
// later. Channel 0 and the two block functions are the defaults a caller may replace.
MonTransferRecord MonRecordFor(SioContext* ctx) {
    BrekdHost* h = BrekdHostState();
    return MonTransferRecord{ctx, 0, SioBlockWrite, SioBlockRead, reinterpret_cast<MonWaitHookFn>(h->wait_hook),
                             reinterpret_cast<MonSegmentHookFn>(h->segment_hook), nullptr};
}

int SioBlockWrite(SioContext* ctx, int channel, uint32_t timeout_ms, int /*mode*/, int count, const SioPiece* pieces) {
    PieceCursor cur{pieces, count};
    EmptyRule rule(timeout_ms);
    uint8_t frame[kFrameBytes];
    cur.skip_empty();
    while (cur.i < count) {
        // Pack the next frame from the pieces in order.
        PieceCursor next = cur;
        size_t n = 0;
        while (n < kFrameBytes && next.i < count) {
            size_t take = next.pieces[next.i].length - next.at;
            // Frames ignore piece borders: a 6-byte head, its data and the check word share a
            // frame as far as they fit.
            if (take > kFrameBytes - n) take = kFrameBytes - n;
            std::memcpy(frame + n, next.pieces[next.i].data + next.at, take);
            n += take;
            next.at += take;
            next.skip_empty();
        }
        // An empty reply sends the identical frame again. A negative link result ends the block at
        // once and is passed on unchanged.
        for (;;) {
            int r = SioDialog(ctx, kSioWrite, static_cast<uint8_t>(channel), frame, n, nullptr, 0);
            if (r < 0) return r;
            if (r == kSioOk) break;
            if (rule.give_up()) return kMonErrEmpty;
        }
        cur = next;
    }
    return 0;
}

namespace {

// The block read, telling how many bytes it put into the pieces even when it fails.
int block_read(SioContext* ctx, int channel, uint32_t timeout_ms, int count, const SioPiece* pieces, size_t* filled) {
    PieceCursor cur{pieces, count};
    EmptyRule rule(timeout_ms);
    uint8_t frame[kFrameBytes];
    *filled = 0;
    cur.skip_empty();
    while (cur.i < count) {
        size_t want = cur.left();
        if (want > kFrameBytes) want = kFrameBytes;
        // The read request is a single byte that holds the number of bytes wanted, at most one
        // frame.
        auto wanted = static_cast<uint8_t>(want);
        size_t got = 0;
        int r = SioDialog(ctx, kSioRead, static_cast<uint8_t>(channel), &wanted, 1, frame, want, &got);
        if (r < 0) return r;
        // The reply may be shorter than asked, and the next round then asks for the rest. A larger
        // count is cut back so that the copy below stays inside the pieces.
        if (got > want) got = want;
        if (r != kSioOk || got == 0) {
            if (rule.give_up()) return kMonErrEmpty;
            continue;
        }
        for (size_t k = 0; k < got;) {
            size_t take = cur.pieces[cur.i].length - cur.at;
            if (take > got - k) take = got - k;
            std::memcpy(const_cast<uint8_t*>(cur.pieces[cur.i].data) + cur.at, frame + k, take);
            k += take;
            cur.at += take;
            cur.skip_empty();
        }
        *filled += got;
    }
    return 0;
}

}  // namespace

int SioBlockRead(SioContext* ctx, int channel, uint32_t timeout_ms, int /*mode*/, int count, const SioPiece* pieces) {
    size_t filled = 0;
    return block_read(ctx, channel, timeout_ms, count, pieces, &filled);
}

// The time-out of 0 selects kBlockDefaultMs in EmptyRule. The distinct link errors end here:
// callers see only kMonErrTransport.
int MonWrite(const MonTransferRecord* rec, int count, const SioPiece* pieces) {
    return rec->write(rec->ctx, rec->channel, 0, 0, count, pieces) == 0 ? kMonOk : kMonErrTransport;
}

int MonWriteBytes(const MonTransferRecord* rec, const void* data, size_t length) {
    SioPiece piece{static_cast<const uint8_t*>(data), static_cast<uint16_t>(length)};
    return MonWrite(rec, 1, &piece);
}

int MonReadBytes(const MonTransferRecord* rec, uint32_t timeout_ms, void* data, size_t length, uint32_t block_ms) {
    SioPiece piece{static_cast<const uint8_t*>(data), static_cast<uint16_t>(length)};
    return MonRead(rec, timeout_ms, 1, &piece, block_ms);
}

namespace {

// Reads the pieces by the monitor read rule: a monitor that keeps answering empty is asked
// again, in attempts of block_ms, until the time-out has passed and then six more times.
// Within: the read ends at the time-out, its attempts no longer than what is left of it.
int read_answer(const MonTransferRecord* rec, uint32_t timeout_ms, int count, const SioPiece* pieces,
                uint32_t block_ms, bool within) {
    constexpr int kMaxPieces = 8;
    if (count > kMaxPieces) return kMonErrTransport;
    uint32_t t0 = clock_ms();
    int failures = 0;
    size_t done = 0;  // bytes already in the pieces: a retry goes on after them
    IdleWait w{};
    for (;;) {
        SioPiece rest[kMaxPieces];
        int n = 0;
        size_t skip = done;
        for (int k = 0; k < count; ++k) {
            size_t len = pieces[k].length;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            rest[n++] = SioPiece{pieces[k].data + skip, static_cast<uint16_t>(len - skip)};
            skip = 0;
        }
        if (n == 0) return kMonOk;
        size_t filled = 0;
        int r = 0;
        if (within) {
            const uint32_t spent = clock_ms() - t0;
            const uint32_t left = spent < timeout_ms ? timeout_ms - spent : 1;
            if (left < (block_ms == 0 ? kBlockDefaultMs : block_ms)) block_ms = left;
        }
        if (rec->read == SioBlockRead) {
            r = block_read(rec->ctx, rec->channel, block_ms, n, rest, &filled);
        } else {
            r = rec->read(rec->ctx, rec->channel, block_ms, 1, n, rest);
        }
        done += filled;
        if (r == 0) return kMonOk;
        // A link error ends the read; a monitor that keeps answering empty is asked again
        // until the time-out has passed, and then six more times.
        if (r != kMonErrEmpty) return kMonErrTransport;
        call_wait_hook(rec);
        if (clock_ms() - t0 >= timeout_ms && (within || ++failures >= kEmptyLimit)) return kMonErrTransport;
        if (filled > 0) wait_progress(&w);
        else wait_idle(&w);
    }
}

}  // namespace

int MonRead(const MonTransferRecord* rec, uint32_t timeout_ms, int count, const SioPiece* pieces, uint32_t block_ms) {
    return read_answer(rec, timeout_ms, count, pieces, block_ms, false);
}

int MonSendSegments(const MonTransferRecord* rec, const SioImage* image) {
    if (image == nullptr) return kMonErrAnswer;
    for (const SioSegment& s : image->segments) {
        if (s.length != 0 && rec->segment_hook != nullptr) rec->segment_hook(s.length, 0, 0);
        uint8_t head[6];
        SioPut32(head, s.address);
        SioPut16(head + 4, s.length);
        uint8_t check[2];
        SioPut16(check, s.check);
        SioPiece pieces[3] = {{head, 6}, {s.data, s.length}, {check, 2}};
        if (MonWrite(rec, 3, pieces) != 0) return kMonErrTransport;
        uint8_t answer[2];
        if (MonReadBytes(rec, kMonAnswerMs, answer, 2) != 0) return kMonErrTransport;
        uint16_t got = SioLe16(answer);
        if (s.length != 0) {
            if (rec->segment_hook != nullptr) rec->segment_hook(0, s.check, got);
            if (rec->progress != nullptr && rec->progress(s.length) == 0) return kMonErrAnswer;
        }
        if (got != s.check) return kMonErrAnswer;
        if (s.address == 0 && s.length == 0) return kMonOk;
    }
    return kMonOk;  // the image reader guarantees the closing segment
}

int MonStartOperatingCode(const MonTransferRecord* rec, MonStartWait wait) {
    uint8_t req[1 + kMonNameField] = {kMonStart};
    std::memcpy(req + 1, kMonOperatingName, sizeof kMonOperatingName - 1);
    if (MonWriteBytes(rec, req, sizeof req) != 0) return kMonErrTransport;
    uint8_t answer[2];
    SioPiece piece{answer, sizeof answer};
    const bool within = wait == MonStartWait::WithinAnswerTime;
    if (read_answer(rec, kMonAnswerMs, 1, &piece, within ? kMonShortAttemptMs : kMonReadAttemptMs, within) != 0)
        return kMonErrTransport;
    if (answer[1] != 0) return kMonErrStartRefused;
    return MonWriteBytes(rec, req, 1);
}

int MonEraseEntry(const MonTransferRecord* rec, const MonFlashEntry* entry) {
    uint8_t req[1 + sizeof(MonFlashEntry)] = {kMonEraseEntry};
    uint8_t* r = req + 1;
    std::memcpy(r, entry->name, sizeof entry->name);
    SioPut32(r + 32, Crc16List(1, r, 32));
    if (MonWriteBytes(rec, req, sizeof req) != 0) return kMonErrTransport;
    uint8_t answer[2];
    return MonReadBytes(rec, kMonEraseAnswerMs, answer, 2, kMonShortAttemptMs) == 0 ? kMonOk : kMonErrTransport;
}

int MonReadKeyEeprom(const MonTransferRecord* rec, uint8_t* dest, size_t cap) {
    uint8_t req[4] = {kMonReadKeyEeprom, 0, 0, kMonKeyBytes};
    uint8_t zero = 0;
    if (MonWriteBytes(rec, req, sizeof req) != 0 || MonWriteBytes(rec, &zero, 1) != 0) return kMonErrTransport;
    uint8_t head[3];
    if (MonReadBytes(rec, kMonAnswerMs, head, 3) != 0) return kMonErrTransport;
    if (head[0] != kMonReadKeyEeprom) return kMonErrAnswer;
    // The monitor's count is read in full, also after a refusal, so that the stream stays in
    // step; only what fits the key area is kept.
    uint8_t data[255];
    if (head[2] > 0 && MonReadBytes(rec, kMonAnswerMs, data, head[2]) != 0) return kMonErrTransport;
    if (head[1] == 0x80) return kMonErrKey1;
    if (head[1] == 0x81) return kMonErrKey2;
    size_t keep = head[2] < cap ? head[2] : cap;
    std::memcpy(dest, data, keep);
    return kMonOk;
}

int MonFlashInfo(const MonTransferRecord* rec, uint32_t* value) {
    uint8_t cmd = kMonFlashInfo;
    if (MonWriteBytes(rec, &cmd, 1) != 0) return kMonErrTransport;
    uint8_t answer[6];
    if (MonReadBytes(rec, kMonAnswerMs, answer, 6) != 0) return kMonErrTransport;
    *value = SioLe32(answer + 2);
    return kMonOk;
}

namespace {

int expect_byte(const MonTransferRecord* rec, uint8_t want) {
    uint8_t b = 0;
    if (MonReadBytes(rec, kMonAnswerMs, &b, 1) != 0) return kMonErrTransport;
    return b == want ? kMonOk : kMonErrAnswer;
}

}  // namespace

int MonProgramMonitor(const MonTransferRecord* rec, const SioImage* boot_code, const SioImage* monitor) {
    uint8_t cmd = kMonProgramBoot;
    if (MonWriteBytes(rec, &cmd, 1) != 0) return kMonErrTransport;
    int r = expect_byte(rec, kMonProgramBoot);
    if (r == 0) r = MonSendSegments(rec, boot_code);
    if (r == 0) r = expect_byte(rec, 0);
    if (r != 0) return r;
    cmd = kMonProgramMonitorCode;
    if (MonWriteBytes(rec, &cmd, 1) != 0) return kMonErrTransport;
    r = expect_byte(rec, kMonProgramMonitorCode);
    if (r == 0) r = MonSendSegments(rec, monitor);
    if (r == 0) r = expect_byte(rec, 0);
    return r;
}

// 0x0FF is accepted, 0x100 gives kMonErrRefused, and 0x200 or 0x500 give kMonErrNoRoom because one
// of the two no-room bits is enough.
int MonRefusal(uint16_t answer) {
    if (answer < kMonRefused) return kMonOk;
    return (answer & kMonRefusedNoRoom) != 0 ? kMonErrNoRoom : kMonErrRefused;
}

int MonProgramImage(const MonTransferRecord* rec, const SioImage* image) {
    uint8_t req[1 + sizeof(MonFlashEntry)] = {kMonProgramImage};
    MonFlashEntry e{};
    std::memcpy(e.name, kMonOperatingName, sizeof kMonOperatingName - 1);
    e.sub_version = image->sub_version;
    e.type = kMonTypeOperating;
    uint32_t length = 0;
    for (const SioSegment& s : image->segments) length += s.length;
    e.length = length;
    e.version = image->version + image->date * 10000u;
    e.check = SegmentListCrc32(image);
    std::memcpy(req + 1, &e, sizeof e);
    if (MonWriteBytes(rec, req, sizeof req) != 0) return kMonErrTransport;
    uint8_t answer[2];
    if (MonReadBytes(rec, kMonAnswerMs, answer, 2) != 0) return kMonErrTransport;
    int r = MonRefusal(SioLe16(answer));
    if (r != 0) return r;
    r = MonSendSegments(rec, image);
    if (r != 0) return r;
    uint8_t done = 0;
    return MonReadBytes(rec, kMonAnswerMs, &done, 1) == 0 ? kMonOk : kMonErrTransport;
}

int MonReadFlashDirectory(uint16_t* count, const MonTransferRecord* rec, MonFlashEntry** entries, bool* read_ok) {
    delete[] *entries;
    *entries = nullptr;
    *count = 0;
    if (read_ok != nullptr) *read_ok = false;
    uint8_t cmd = kMonReadDirectory;
    if (MonWriteBytes(rec, &cmd, 1) != 0) return 0;
    uint8_t head[3];
    if (MonReadBytes(rec, kMonAnswerMs, head, 3) != 0) return 0;
    uint16_t n = SioLe16(head + 1);
    if (n > kMonMaxEntries) return 0;
    auto* list = new (std::nothrow) MonFlashEntry[n == 0 ? 1 : n];
    if (list == nullptr) return 0;
    for (uint16_t i = 0; i < n; ++i) {
        if (MonReadBytes(rec, kMonAnswerMs, &list[i], sizeof(MonFlashEntry)) != 0) {
            delete[] list;
            return 0;
        }
    }
    *entries = list;
    *count = n;
    if (read_ok != nullptr) *read_ok = true;
    return 0;
}

// Runs over the segments' check words, low byte first, and not over their data. The closing
// segment's word is included, and the result is not inverted at the end.
uint32_t SegmentListCrc32(const SioImage* image) {
    const uint32_t* table = kCrc32.v;
    uint32_t crc = 0xFFFFFFFFu;
    for (const SioSegment& s : image->segments) {
        uint8_t w[2] = {static_cast<uint8_t>(s.check), static_cast<uint8_t>(s.check >> 8)};
        for (uint8_t b : w) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
        if (s.length == 0) break;
    }
    return crc;
}

// For example -12 becomes -72 and -1 becomes -3. A result without a case of its own gives 0, as
// kMonOk does.
int MonResultToError(int result) {
    switch (result) {
        case -21: return -51;
        case -20: return -50;
        case -12: return -72;
        case -11: return -71;
        case -10: return -70;
        case -4: return -12;
        case -3: return -2;
        case -2: return -205;
        case -1: return -3;
        default: return 0;
    }
}

bool MonNameIs(const MonFlashEntry& e, const char* name) {
    size_t i = 0;
    for (; i < sizeof e.name && name[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(e.name[i])) != std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    // A name longer than the field compares on the field's 20 characters, as it was stored.
    return i == sizeof e.name || e.name[i] == '\0';
}
