// Boot of a board module and the download of its firmware.
#include "boards/board_boot.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "boards/board_access.h"
#include "boards/board_dpr.h"
#include "boards/board_probe.h"
#include "boards/board_select.h"
#include "core/output_hooks.h"
#include "platform/clock.h"
#include "platform/wait.h"
#include "shared/firmware_names.h"

// Boots a module in two stages: the boot image is written straight into the dual-ported RAM while
// the module is held, then the released boot code announces a transfer block through which the
// operating image is streamed. Both boot entry points find their module, read the two images
// before changing the hold state, and then run the two loaders in that order. g_brek_boot carries
// the detection results between calls, so detection is skipped once it has succeeded. Pin
// selection depends on it too: it needs a boot call to have reached slot 0 of the first board.
BrekBootState g_brek_boot;

namespace {

constexpr int16_t kErrFile = -1, kErrNoMemory = -2, kErrHandshake = -3, kErrFirmware = -5, kErrChecksum = -13,
                  kErrDriver = -20, kErrMatrix = -101, kErrNoModule = -103;
// The clear stops four bytes short of the 8192-byte DPR, so the last four bytes are not zeroed.
constexpr uint16_t kClearBytes = 8188, kClearChunk = 100;
constexpr uint32_t kHandshakeLimitMs = 1000, kChecksumLimitMs = 200, kPinSelectPauseMs = 50;
constexpr int kLateChecks = 6;
constexpr uint16_t kRingWords = 1024;
constexpr uint16_t kPciRunControl = 0x12, kIsaRunControl = 2;

template <typename... A>
void boot_message(const char* format, A... args) {
    if (g_si_output.boot_message != nullptr) g_si_output.boot_message(format, args...);
}

// Points the shared window at this module. The PC-card context has no select record, so the call
// does nothing there.
void select(BrekModuleContext* m) {
    if (m->select != nullptr && m->port_out != nullptr)
        m->port_out(m->select->port, static_cast<uint8_t>(m->select->value));
}

// A wait of the loader: it gives up at the sixth check after its limit has passed.
struct LoaderWait {
    uint32_t start;
    uint32_t limit;
    int late;
    IdleWait idle;

    explicit LoaderWait(uint32_t limit_ms) : start(clock_ms()), limit(limit_ms), late(0), idle{} {}
    // Grants a fresh time limit and forgets the late checks counted so far.
    void restart() {
        start = clock_ms();
        late = 0;
        wait_progress(&idle);
    }
    // False once the wait has run out.
    bool again() {
        // The unsigned difference stays right when the millisecond clock wraps. Late checks count
        // only after the limit, so a loader that was suspended past it still polls the hardware a
        // few more times before failing.
        if (clock_ms() - start >= limit && ++late >= kLateChecks) return false;
        wait_idle(&idle);
        return true;
    }
};

int16_t firmware_error(uint16_t r) {
    if (r == GPD_ERR_READ) return kErrFile;
    if (r == GPD_ERR_NO_MEMORY) return kErrNoMemory;
    return kErrFirmware;
}

// Both images, or the board code of the first that fails to read.
struct Images {
    // Both start as null, so the destructor frees just what was read, on early returns as well.
    GpdFirmware boot = nullptr, op = nullptr;
    ~Images() {
        if (boot != nullptr) FreeGpdFirmware(&boot);
        if (op != nullptr) FreeGpdFirmware(&op);
    }
};

int16_t read_images(const char* file, const char* op_name, Images* im, bool breka) {
    const char* name = file != nullptr && file[0] != '\0' ? file : nullptr;
    const char* missing = kFwBoardBoot;
    uint16_t r = ReadGpdFirmware(name, missing, &im->boot);
    if (r == 0) r = ReadGpdFirmware(name, missing = op_name, &im->op);
    if (r == 0) return 0;
    TraceWinPrintf("Firmware %s not in %s\n", missing, name != nullptr ? name : kDefaultFirmwareFile);
    if (breka) return r == GPD_ERR_NO_MEMORY ? kErrNoMemory : kErrFirmware;
    return firmware_error(r);
}

struct SegmentRef {
    uint32_t address;
    uint16_t length;
    const uint8_t* data;
};

// Segment i (from 1) of an image; false past its last segment or at the terminating one.
bool segment(GpdFirmware image, uint16_t i, SegmentRef* s) {
    // Element 0 supplies the segment count, which is why segments are numbered from 1.
    if (image == nullptr || image[0] == nullptr || i > GpdImageSegmentCount(image[0]) || image[i] == nullptr)
        return false;
    s->address = GpdSegmentAddress(image[i]);
    s->length = GpdSegmentLength(image[i]);
    s->data = GpdSegmentData(image[i]);
    // Only address 0 together with length 0 terminates; an empty segment at another address is
    // still returned.
    return s->address != 0 || s->length != 0;
}

void control_write(BoardRecord* r) {
    uint16_t port = static_cast<uint16_t>(r->port + (r->pci != 0 ? kPciRunControl : kIsaRunControl));
    if (g_board.ops.port_out != nullptr) g_board.ops.port_out(port, static_cast<uint8_t>(r->control_reg));
}

}  // namespace

// Holds the module during the clear and the copy, so that it cannot run a half-written image. A
// segment that does not fit returns early and leaves the module held.
int16_t BrekLoadBootCode(BrekModuleContext* m, GpdFirmware image) {
    select(m);
    if (m->run_control != nullptr) m->run_control(m, 1);
    static const uint8_t zeros[kClearChunk] = {};
    for (uint16_t at = 0; at < kClearBytes; at = static_cast<uint16_t>(at + kClearChunk)) {
        // The last chunk is shorter: 81 chunks of 100 bytes reach 8100, leaving 88.
        uint16_t n = kClearBytes - at < kClearChunk ? static_cast<uint16_t>(kClearBytes - at) : kClearChunk;
        DprWrite16(m, at, n, zeros);
    }
    SegmentRef s{};
    for (uint16_t i = 1; segment(image, i, &s); ++i) {
        // The boot code lives in the DPR: nothing may land beyond it.
        if (s.address > kBrekDprSize || s.length > kBrekDprSize - s.address) return kErrFirmware;
        // The range check tests the address first so its subtraction cannot wrap: at address 8000
        // at most 192 bytes fit. It also makes the 16-bit cast lossless.
        DprWrite16(m, static_cast<uint16_t>(s.address), s.length, s.data);
    }
    if (m->run_control != nullptr) m->run_control(m, 0);
    return 0;
}

int16_t BrekLoadOperatingCode(BrekModuleContext* m, GpdFirmware image) {
    select(m);
    uint16_t x = 0;
    // The announced block must lie wholly inside the DPR.
    for (LoaderWait w(kHandshakeLimitMs);;) {
        uint16_t a = DprGet16(m, 0), b = DprGet16(m, 2);
        if (a == static_cast<uint16_t>(~b) && a <= kTransferBlockLast) {
            x = a;
            break;
        }
        if (!w.again()) return kErrHandshake;
    }
    // Each cell of the block is one word to the boot code, so each is read and written whole: an
    // index half written reads as another index.
    const uint16_t count_at = x, address_at = x + 2, complement_at = x + 6, sum_at = x + 10, write_at = x + 14,
                   read_at = x + 16, ring_at = x + 20;
    uint16_t wi = DprGet16(m, write_at);
    if (wi >= kRingWords) wi = 0;
    uint32_t sum = 0;
    bool last = false;
    for (uint16_t i = 1; !last; ++i) {
        SegmentRef s{};
        last = !segment(image, i, &s);
        if (last) s = SegmentRef{0, 0, nullptr};
        for (LoaderWait w(kHandshakeLimitMs); DprGet16(m, count_at) != 0;)
            if (!w.again()) return kErrHandshake;
        DprPut16(m, count_at, static_cast<uint16_t>(s.length / 2));
        DprPut32(m, address_at, s.address);
        DprPut32(m, complement_at, ~s.address);
        if (last) break;
        LoaderWait full(kHandshakeLimitMs);
        bool waiting = false;
        for (uint16_t k = 0; k < s.length / 2;) {
            uint16_t next = static_cast<uint16_t>(wi + 1 == kRingWords ? 0 : wi + 1);
            if (next == DprGet16(m, read_at)) {
                if (!waiting) full.restart(), waiting = true;
                if (!full.again()) return kErrHandshake;
                continue;
            }
            uint16_t word = static_cast<uint16_t>(s.data[2 * k] | s.data[2 * k + 1] << 8);
            sum += word;
            DprPut16(m, static_cast<uint16_t>(ring_at + 2 * wi), word);
            DprPut16(m, write_at, next);
            wi = next;
            waiting = false;
            ++k;
        }
        select(m);
    }
    DprPut32(m, sum_at, ~sum);
    DprPut16(m, write_at, static_cast<uint16_t>(wi + 1));
    for (LoaderWait w(kHandshakeLimitMs); DprGet32(m, sum_at) == ~sum;)
        if (!w.again()) return kErrHandshake;
    for (LoaderWait w(kChecksumLimitMs); DprGet32(m, sum_at) != sum;)
        if (!w.again()) return kErrChecksum;
    DprPut16(m, write_at, wi);
    return 0;
}

int16_t BrekCBootBoard(BrekModuleEntry* entry, const char* firmware_file, uint32_t, uint16_t unit) {
    if (!g_brek_boot.boards_found) {
        if (int16_t r = BoardSelectDriver(); r != 0) return r;
        if (g_board.ops.driver_name != nullptr) boot_message("Driver type: %s\n", g_board.ops.driver_name);
        boot_message("%d BrekC slave modules\n", static_cast<int>(BrekCCountModules()));
        g_brek_boot.boards_found = true;
    }
    uint16_t board = static_cast<uint16_t>(unit >> 4), slot = unit & 0x0F;
    if (unit >= BrekCCountModules() || slot >= kBoardModuleSlots || board >= g_board.board_count) return kErrNoModule;
    BoardRecord* r = &g_board.records[board];
    BrekModuleContext* m = r->modules[slot].module;
    if (m == nullptr) return kErrNoModule;
    entry->module = m;
    if (board == 0 && slot == 0) g_brek_boot.pin_select = m;
    Images im;
    if (int16_t e = read_images(firmware_file, kFwBrekcOperating, &im, false); e != 0) return e;
    uint16_t bit = static_cast<uint16_t>(1u << slot);
    r->control_reg = static_cast<uint16_t>(r->control_reg & ~bit);
    control_write(r);
    boot_message("Loading RAM...\n");
    if (int16_t e = BrekLoadBootCode(m, im.boot); e != 0) return e;
    r->control_reg = static_cast<uint16_t>(r->control_reg | bit);
    control_write(r);
    return BrekLoadOperatingCode(m, im.op);
}

int16_t BrekABootBoard(BrekModuleEntry* entry, uint16_t, const char* firmware_file) {
    if (g_brek_boot.breka == nullptr) {
        BrekModuleContext* m = nullptr;
        if (int16_t r = BrekAOpen(&m); r != 0) return r;
        boot_message("BrekA slave detected\n");
        g_brek_boot.breka = m;
    }
    BrekModuleContext* m = g_brek_boot.breka;
    entry->module = m;
    Images im;
    if (int16_t e = read_images(firmware_file, kFwBrekaOperating, &im, true); e != 0) return e;
    if (m->port_out != nullptr) m->port_out(m->board_port, 0);
    boot_message("Loading RAM...\n");
    if (int16_t e = BrekLoadBootCode(m, im.boot); e != 0) return e;
    if (m->port_out != nullptr) m->port_out(m->board_port, 0xFF);
    return BrekLoadOperatingCode(m, im.op);
}

// The pin is cut to eight bits. Success blocks the caller for a further 50 ms before returning.
int BrekCSelectMuxPin(uint16_t pin) {
    BrekModuleContext* m = g_brek_boot.pin_select;
    if (m == nullptr || g_board.ops.select_pin == nullptr) return kErrMatrix;
    select(m);
    if (g_board.ops.select_pin(static_cast<uint8_t>(pin)) != 0) return kErrMatrix;
    uint32_t start = clock_ms();
    IdleWait w{};
    while (clock_ms() - start < kPinSelectPauseMs) wait_idle(&w);
    return 0;
}

int16_t BrekAOpen(BrekModuleContext** out) {
    *out = nullptr;
    // Zeroed memory matters: it leaves the select record null and the board port 0. On success the
    // context passes to the caller; if the driver fails it is freed and the output stays null.
    auto* m = static_cast<BrekModuleContext*>(std::calloc(1, sizeof(BrekModuleContext)));
    if (m == nullptr) return kErrNoMemory;
    intptr_t dpr = 0;
    if (ImePcOpen(&dpr) != 0) {
        std::free(m);
        return kErrDriver;
    }
    m->dpr = reinterpret_cast<uint8_t*>(dpr);
    m->write = ImePcDprWrite;
    m->read = ImePcDprRead;
    m->port_out = ImePcOutByte;
    m->port_in = ImePcInByte;
    m->run_control = BrekALineSwitch;
    *out = m;
    return 0;
}

// Mode 1 holds the module by writing 0; every other mode releases it with 0xFF.
void BrekALineSwitch(BrekModuleContext* m, uint16_t mode) {
    if (m->port_out != nullptr) m->port_out(m->board_port, mode == 1 ? 0 : 0xFF);
}

void BrekCableType() {
    static const char* const kCables[8] = {"BrekB4", "BrekB2", "BrekB5", "", "", "BrekB3", "", "BrekB1"};
    std::string text = "Cable type: ";
    // The low three bits pick the name and the next two an adapter: flags 0x0D give BrekB3 with
    // BrekE1. Codes 3, 4 and 6 have an empty name, and both adapter bits together add nothing.
    text += kCables[g_brek_cable_flags & 7];
    uint16_t extra = g_brek_cable_flags & 0x18;
    if (extra == 0x08) text += ", BrekE1 (OBDII)";
    else if (extra == 0x10) text += ", BrekE2 (38-pole)";
    text += "\n";
    boot_message(text.c_str());
}
