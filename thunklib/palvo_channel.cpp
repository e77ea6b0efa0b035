// Palvo channels, their windows and the boot: the code download handshake and the watch of
// the board's counter that shows the code runs.
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "shared/firmware_container.h"
#include "thunklib/palvo_driver.h"
#include "thunklib/palvo_proto.h"
#include "thunklib/palvo_window.h"
#include "thunklib/phys_mapper.h"

namespace {

enum BootState { kBootIdle = 0, kBootLoad = 1, kBootDownload = 2, kBootWatch = 3 };
// Handshake states of the download.
enum Handshake { kHsStart, kHsWaitFirst, kHsWaitAck, kHsWaitReady };

struct PalvoDownload {
    intptr_t window;
    const uint8_t* code;
    uint32_t length;
    const uint8_t* source;
    uint32_t remaining;
    int step;  // handshake state, or the number of counter changes seen
};

struct PalvoChannel {
    slave_io* descriptor;
    PalvoDownload download;
    uint8_t counter_seen;
    intptr_t window;
    int restart;
    uint32_t code_length_copy;
    int boot_state;
    const uint8_t* code;
    intptr_t reserved;
    uint16_t code_length;
    uint32_t step_deadline;
    bool sent_any;  // a code block went out in this download
};

// Process-wide state, plain storage: nothing here needs a destructor at unload.
PalvoChannel** g_channels;
intptr_t* g_windows;
uint32_t* g_mapped_for;  // the board address each window was mapped for
int g_capacity;
PalvoMapHook g_hook;
uint8_t* g_image;

bool reached(uint32_t deadline) { return static_cast<int32_t>(clock_ms() - deadline) >= 0; }

bool grow_tables(int index) {
    int capacity = index + 5;
    auto* channels = static_cast<PalvoChannel**>(std::calloc(static_cast<size_t>(capacity), sizeof(PalvoChannel*)));
    auto* windows = static_cast<intptr_t*>(std::calloc(static_cast<size_t>(capacity), sizeof(intptr_t)));
    auto* mapped_for = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(capacity), sizeof(uint32_t)));
    if (channels == nullptr || windows == nullptr || mapped_for == nullptr) {
        std::free(channels);
        std::free(windows);
        std::free(mapped_for);
        return false;
    }
    for (int i = 0; i < g_capacity; ++i) {
        channels[i] = g_channels[i];
        windows[i] = g_windows[i];
        mapped_for[i] = g_mapped_for[i];
    }
    std::free(g_channels);
    std::free(g_windows);
    std::free(g_mapped_for);
    g_channels = channels;
    g_windows = windows;
    g_mapped_for = mapped_for;
    g_capacity = capacity;
    return true;
}

// The channel of the index with its window, made at the first boot call.
int channel_for_boot(int index, slave_io* descriptor, PalvoChannel** out) {
    if (index >= g_capacity && !grow_tables(index)) return kPalvoErrNoMemory;
    PalvoChannel*& ch = g_channels[index];
    if (ch == nullptr) {
        ch = static_cast<PalvoChannel*>(std::calloc(1, sizeof *ch));
        if (ch == nullptr) return kPalvoErrNoMemory;
    }
    // The window is mapped once per board; mapping it at every call would leak a mapping per
    // call. An index used again for another board (the slave table starts again at 0 when
    // another kind of slave comes between) maps that board's window.
    if (g_windows[index] != 0 && g_mapped_for[index] != descriptor->port) UnmapPhysWindow(&g_windows[index]);
    // Without the mapper there is no address to use: a shifted port is no address here.
    if (g_windows[index] == 0) {
        // A new window (another board, or the windows released by SINTEnd): the channel starts
        // over, since a boot left part-way would go on through the window it began with.
        *ch = PalvoChannel{};
        if (g_hook == nullptr || g_hook(&g_windows[index], descriptor->port, kPalvoWindowSize) != 0 ||
            g_windows[index] == 0) {
            g_windows[index] = 0;
            std::free(ch);
            ch = nullptr;
            return kPalvoErrNoWindow;
        }
        g_mapped_for[index] = descriptor->port;
    }
    // The caller's descriptor of this boot: an earlier one may have been freed since.
    ch->descriptor = descriptor;
    ch->window = g_windows[index];
    *out = ch;
    return 0;
}

int load_image(PalvoChannel* ch) {
    if (g_image == nullptr) {
        void* image = nullptr;
        int rc = SIReadSlaveFirmwareTable(FW_MODE_LOAD, ch->descriptor->cdb_path, kPalvoCodeEntry, &image);
        if (rc == FW_ERR_NO_MEMORY) return kPalvoErrNoMemory;
        if (rc != FW_OK || image == nullptr) return kPalvoErrNoCode;
        auto* bytes = static_cast<uint8_t*>(image);
        uint32_t length = uint32_t{bytes[2]} | uint32_t{bytes[3]} << 8 | uint32_t{bytes[4]} << 16 |
                          uint32_t{bytes[5]} << 24;
        // The code follows the short header; its length must fit the board's 16-bit field,
        // else only part of it would be sent and started.
        if (length == 0 || length > 0xFFFF) {
            FreeFirmwareImage(image);
            return kPalvoErrNoCode;
        }
        g_image = bytes;
    }
    ch->code = g_image + kImageHeaderSize;
    ch->code_length = static_cast<uint16_t>(g_image[2] | g_image[3] << 8);
    ch->code_length_copy = ch->code_length;
    return 0;
}

// One call of the download: 0 code started, 1 code sent and waiting, 2 nothing sent yet.
// *progress tells whether the board answered in this call.
int download_step(PalvoChannel* ch, bool* progress) {
    PalvoDownload& d = ch->download;
    *progress = false;
    if (ch->restart != 0) {
        ch->restart = 0;
        d = {ch->window, ch->code, ch->code_length, ch->code, ch->code_length, kHsStart};
        ch->sent_any = false;
    }
    auto waiting = [&] { return ch->sent_any ? 1 : 2; };
    for (;;) {
        uint8_t board = palvo_get(d.window, offsetof(PalvoDownloadArea, board_handshake));
        switch (d.step) {
        case kHsStart:
            palvo_put(d.window, offsetof(PalvoDownloadArea, host_handshake), kPalvoHs1);
            d.step = kHsWaitFirst;
            *progress = true;
            continue;
        case kHsWaitFirst:
            if (board != kPalvoHs1) return waiting();
            palvo_put16(d.window, offsetof(PalvoDownloadArea, block_length), 0);
            palvo_put(d.window, offsetof(PalvoDownloadArea, host_handshake), kPalvoHs2);
            d.step = kHsWaitAck;
            *progress = true;
            continue;
        case kHsWaitAck:
            if (board != kPalvoHs2) return waiting();
            palvo_put(d.window, offsetof(PalvoDownloadArea, host_handshake), kPalvoHs1);
            d.step = kHsWaitReady;
            *progress = true;
            continue;
        default:
            if (board != kPalvoHs1) return waiting();
            *progress = true;
            if (d.remaining == 0) {
                palvo_put16(d.window, offsetof(PalvoDownloadArea, code_length), static_cast<uint16_t>(d.length));
                palvo_put(d.window, offsetof(PalvoDownloadArea, host_handshake), kPalvoStartCode);
                return 0;
            }
            uint32_t n = d.remaining < kPalvoBlockSize ? d.remaining : kPalvoBlockSize;
            for (uint32_t i = 0; i < n; ++i) palvo_put(d.window, offsetof(PalvoDownloadArea, block) + i, d.source[i]);
            d.source += n;
            d.remaining -= n;
            palvo_put16(d.window, offsetof(PalvoDownloadArea, block_length), static_cast<uint16_t>(n));
            palvo_put(d.window, offsetof(PalvoDownloadArea, host_handshake), kPalvoHs2);
            d.step = kHsWaitAck;
            ch->sent_any = true;
            return 1;
        }
    }
}

// 1 while the counter has not changed three times since the first sample, then 0.
int counter_watch(PalvoChannel* ch) {
    uint8_t now = palvo_get(ch->window, offsetof(PalvoWindow, counter));
    if (ch->restart != 0) {
        ch->restart = 0;
        ch->counter_seen = now;
        ch->download.step = 0;
        return 1;
    }
    if (now == ch->counter_seen) return 1;
    ch->counter_seen = now;
    return ++ch->download.step >= 3 ? 0 : 1;
}

}  // namespace

intptr_t palvo_channel_window(int slave_index) {
    if (slave_index < 0 || slave_index >= g_capacity || g_channels[slave_index] == nullptr) return 0;
    return g_channels[slave_index]->window;
}

int PalvoChannelBoot(int slave_index, slave_io* descriptor) {
    if (slave_index < 0 || descriptor == nullptr) return kPalvoErrNoWindow;
    PalvoChannel* ch = nullptr;
    int rc = channel_for_boot(slave_index, descriptor, &ch);
    if (rc != 0) return rc;
    uint32_t call_deadline = clock_ms() + kPalvoCallMs;
    for (;;) {
        if (reached(call_deadline)) return 1;
        switch (ch->boot_state) {
        case kBootIdle:
            ch->boot_state = kBootLoad;
            return 1;
        case kBootLoad:
            rc = load_image(ch);
            if (rc != 0) {
                ch->boot_state = kBootIdle;
                return rc;
            }
            ch->restart = 1;
            ch->step_deadline = clock_ms() + kPalvoStepMs;
            ch->boot_state = kBootDownload;
            [[fallthrough]];
        case kBootDownload: {
            if (reached(ch->step_deadline)) {
                ch->boot_state = kBootIdle;
                return kPalvoErrStepTimeout;
            }
            bool progress = false;
            rc = download_step(ch, &progress);
            // Only an answer of the board restarts the step's time: a board that stops in the
            // middle of the download must end in a time-out, not in "busy" for ever.
            if (rc == 1) {
                if (progress) ch->step_deadline = clock_ms() + kPalvoStepMs;
                return 1;
            }
            if (rc == 2) return 2;
            ch->step_deadline = clock_ms() + kPalvoStepMs;
            ch->restart = 1;
            ch->boot_state = kBootWatch;
            continue;
        }
        default: {
            rc = counter_watch(ch);
            if (reached(ch->step_deadline)) {
                ch->boot_state = kBootIdle;
                return kPalvoErrStepTimeout;
            }
            if (rc == 1) return 1;
            ch->boot_state = kBootIdle;
            if (ch->descriptor->unit != 0) PalvoIoctl(slave_index, SI_IOCTL_9, intptr_t{ch->descriptor->unit});
            return 0;
        }
        }
    }
}

void SISetMapHook(PalvoMapHook hook) { g_hook = hook; }

intptr_t* PalvoMappedWindows() { return g_hook != nullptr ? g_windows : nullptr; }
int PalvoMappedWindowCount() { return g_hook != nullptr ? g_capacity : 0; }

void palvo_driver_reset() {
    for (int i = 0; i < g_capacity; ++i) std::free(g_channels[i]);
    std::free(g_channels);
    std::free(g_windows);
    std::free(g_mapped_for);
    FreeFirmwareImage(g_image);
    g_channels = nullptr;
    g_windows = nullptr;
    g_mapped_for = nullptr;
    g_capacity = 0;
    g_hook = nullptr;
    g_image = nullptr;
}

void palvo_forget_windows() {
    for (int i = 0; i < g_capacity; ++i)
        if (g_channels[i] != nullptr) g_channels[i]->window = 0;
}

void PalvoUnmapWindows() {
    if (g_hook == nullptr || g_windows == nullptr) return;
    UnmapPhysMemoryTable(g_windows, g_capacity);
    palvo_forget_windows();
}
