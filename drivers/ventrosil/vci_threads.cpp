#include "drivers/ventrosil/vci_threads.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_firmware.h"
#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/clock.h"
#include "platform/wait.h"

namespace {

std::atomic<uint32_t> g_control_reply_timeout{kVciControlReplyTimeout};
constexpr uint32_t kControlWaitSliceMs = 2;  // longest single wait of a control-reply reader

// Records not yet closed, so that an unload can stop their threads before its code goes. A
// closed record leaves at its close: what is left of it belongs to its threads alone.
constexpr int kLiveRecords = 8;
std::atomic<VciSlaveRecord*> g_live[kLiveRecords];
std::atomic<int> g_records{0};  // made and not yet freed

// The driver thread running on this thread, for the stop it may have been asked.
thread_local PlatformThread* t_self = nullptr;

// Takes the first empty slot, or clears the slot that holds s. Removing a record that was not
// noted changes nothing, which free_record relies on when creation fails.
void note_live(VciSlaveRecord* s, bool live) {
    for (auto& slot : g_live) {
        VciSlaveRecord* expected = live ? nullptr : s;
        if (slot.compare_exchange_strong(expected, live ? s : nullptr)) return;
    }
}

// Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
uint32_t since(uint32_t start) { return clock_ms() - start; }

// ---- IPThread ----

bool transfer_reply_sane(const VciTransferMessage& msg, int reply_length, int sent) {
    // The reply must hold its own header and the data it announces, and cannot accept more than
    // was sent. After 10 bytes sent, a 24-byte reply with count 20 and 10 accepted passes; 11
    // accepted does not.
    return reply_length >= 4 && msg.count <= kVciTransferMaxResponse && 4 + msg.count <= reply_length &&
           msg.flags <= sent;
}

void transfer_failed() {
    VciTrace("Bad TCP connection %d\n", socket_last_error());
    VciTrace(".. terminate transfer thread\n");
}

void ip_pass(VciSlaveRecord* s, PlatformThread* self, bool defer) {
    VciThreadControl* tc = s->threads;
    VciTransferMessage& msg = s->transfer;
    int fill = RingFill(&s->command_ring);
    int n = RingGet(&s->command_ring, msg.data, std::min(fill, kVciTransferMaxCommand), true);
    msg.count = static_cast<uint16_t>(n);
    msg.flags = static_cast<uint16_t>(((defer && n == fill) ? kVciTransferAllIncluded : 0) |
                                      (s->transfer_stored.load() & kVciTransferStoredMask));
    if (n > 0) {
        s->bytes_sent.fetch_add(static_cast<uint32_t>(n));
        s->messages_sent.fetch_add(1);
    }
    auto* raw = reinterpret_cast<uint8_t*>(&msg);
    int length = kVciTransferBuffer;
    int rc = SIVCICommand(s, VCISVRCMD_TRANSFER, raw, n + 4, raw, &length, false, "IPTHREAD_HINT");
    // Stopped meanwhile: nothing of the reply is taken, and the next request says so; the
    // multiplexer sends it again to whoever asks next.
    if (thread_stop_requested(self)) {
        if (rc == 0) s->transfer_stored.store(0);
        return;
    }
    if (rc != 0) {
        transfer_failed();
        s->transfer_stop.store(1);
        return;
    }
    // Counts the peer names are checked against what was sent and what arrived: a reply that
    // does not add up is never delivered and ends the transfer like a broken connection.
    if (!transfer_reply_sane(msg, std::min(length, kVciTransferBuffer), n)) {
        VciTrace("## Bad transfer reply lng=%d m=%u a=%u sent=%d\n", length, msg.count, msg.flags, n);
        transfer_failed();
        int16_t expected = 0;
        s->permanent_error.compare_exchange_strong(expected, static_cast<int16_t>(kVciErrResync));
        s->transfer_stop.store(1);
        return;
    }
    RingAdvance(&s->command_ring, msg.flags);
    int m = msg.count;
    if (length != m + 4 && m < kVciTransferBuffer - 4 && msg.data[m] == kVciPowerDownMark) ReportPowerDown(s);
    if (m > 0) {
        bool direct = false;
        int put = 0;
        {
            // The exports switch under the same lock: a unit is never split between the rings.
            LockGuard guard(tc->route_lock);
            direct = s->exports_active.load() != 0;
            put = RingPut(direct ? &s->control_ring : &s->response_ring, msg.data, m);
        }
        s->transfer_stored.store(static_cast<uint16_t>(put));
        s->bytes_received.fetch_add(static_cast<uint32_t>(m));
        s->messages_received.fetch_add(1);
        // Woken only by what was stored: a ring with no room would bring the same reply back
        // at once, pass after pass. Its reader sets the event as it makes room.
        if (put == 0) return;
        event_set(direct ? tc->control_event : tc->response_event);
        event_set(tc->transfer_event);
        return;
    }
    s->transfer_stored.store(0);
    if (RingFill(&s->command_ring) > 0) event_set(tc->transfer_event);
}

void ip_thread(PlatformThread* self, VciSlaveRecord* s) {
    VciThreadControl* tc = s->threads;
    const VciLocateSettings* settings = s->toolkit != nullptr ? s->toolkit->settings : nullptr;
    bool defer = settings != nullptr && settings->defer_ce_response != 0;
    RingClear(&s->command_ring);
    s->permanent_error.store(0);
    tc->ip_thread_id.store(thread_current_id());
    tc->ip_running.store(1);
    uint32_t keepalive = clock_ms();
    for (;;) {
        s->cycles.fetch_add(1);
        if (s->packet_delay != 0 && RingFill(&s->command_ring) < 100) clock_sleep_ms(s->packet_delay);
        event_wait(tc->transfer_event, kVciTransferWaitMs);
        if (s->transfer_stop.load() != 0 || thread_stop_requested(self)) break;
        if (since(keepalive) > kVciKeepAliveMs) {
            int rc = SIVCIKeepAlive(s);
            if (thread_stop_requested(self)) break;
            if (rc != 0) {
                transfer_failed();
                s->transfer_stop.store(1);
                continue;
            }
            keepalive = clock_ms();
        }
        // An idle pass leaves the stored count alone: the multiplexer still holds the rest of
        // its last reply and learns what was stored with the next request.
        int32_t flag = s->transfer_flag.load();
        if (flag != 1) {
            s->transfer_flag.compare_exchange_strong(flag, 0);
            continue;
        }
        ip_pass(s, self, defer);
        clock_yield();
    }
    VciTrace("IPThread() terminated\n");
    tc->ip_thread_id.store(0);
    tc->ip_running.store(0);
    s->transfer_stop.store(0);
}

void ip_main(PlatformThread* self, void* arg) {
    auto* s = static_cast<VciSlaveRecord*>(arg);
    t_self = self;
    ip_thread(self, s);
    t_self = nullptr;
    // The last use of the record by this thread: its share goes after it.
    s->threads->ip_alive.store(0);
    VciRelease(s);
}

// ---- ResponseThread ----

struct Router {
    VciSlaveRecord* s;
    VciThreadControl* tc;
    PlatformThread* self;
    bool cpu_load;
    IdleWait w{};
    VciCpuLoadSleep c{};
    bool stopped() const { return tc->response_stop.load() != 0 || thread_stop_requested(self); }
    // Stopped, or told to drop the unit in hand.
    bool cut() const { return stopped() || tc->routing_abandon.load(); }
    void pause() {
        if (cpu_load)
            VciCpuLoadPass(&c);
        else
            wait_idle(&w);
    }
    void progress() {
        wait_progress(&w);
        c = VciCpuLoadSleep{};
    }
    // Waits until the ring holds n bytes; false when cut first.
    bool wait_for(int n, bool kick) {
        while (RingFill(&s->response_ring) < n) {
            if (cut()) return false;
            if (kick) event_set(tc->transfer_event);
            pause();
        }
        progress();
        return true;
    }
    bool peek(uint8_t* out, int n) { return wait_for(n, false) && RingGet(&s->response_ring, out, n, true) == n; }
    bool take(uint8_t* out, int n) { return wait_for(n, false) && RingGet(&s->response_ring, out, n, false) == n; }
    // Drops n bytes as they come.
    bool drop(uint32_t n) {
        while (n > 0) {
            int have = RingFill(&s->response_ring);
            if (have == 0) {
                if (!wait_for(1, true)) return false;
                continue;
            }
            int k = static_cast<int>(std::min<uint32_t>(n, static_cast<uint32_t>(have)));
            RingAdvance(&s->response_ring, k);
            n -= static_cast<uint32_t>(k);
        }
        return true;
    }
    // Moves n bytes into the control-response ring, waiting for room and bytes.
    bool to_control(uint32_t n) {
        while (n > 0) {
            if (cut()) return false;
            int k = RingMove(&s->response_ring, &s->control_ring,
                             static_cast<int>(std::min<uint32_t>(n, 32000)));
            if (k > 0) {
                n -= static_cast<uint32_t>(k);
                event_set(tc->control_event);
                progress();
                continue;
            }
            if (RingFill(&s->response_ring) == 0) event_set(tc->transfer_event);
            pause();
        }
        return true;
    }
    bool to_linear(int n) { return wait_for(n, false) && RingToLinBuf(&s->response_ring, &s->linear, n) == n; }
};

// Returns 1 with the length of the whole unit, tag included, 0 when stopped, and -1 when the tag
// is not a control reply. Headers are only peeked, because the unit moves to the control ring
// complete.
int control_length(uint8_t tag, uint8_t* h, Router& r, uint32_t* out) {
    switch (tag) {
    case 1: *out = 5; return 1;
    // The count excludes three bytes here and two for tag 52: a count of 10 means 13 bytes here
    // and 12 there.
    case 2: if (!r.peek(h, 2)) return 0; *out = 3u + h[1]; return 1;
    case 3: *out = 18; return 1;
    case 5: case 6: case 44: case 48: case 50: case 59: case 80: case 81: case 83: case 85: case 86: case 89:
        *out = 2; return 1;
    case 51: *out = 13; return 1;
    case 52: if (!r.peek(h, 2)) return 0; *out = 2u + h[1]; return 1;
    case 58: *out = 4; return 1;
    case 82: {
        if (!r.peek(h, 4)) return 0;
        uint16_t n;
        std::memcpy(&n, h + 2, 2);
        *out = 4u + n;
        return 1;
    }
    case 84: case 87: {
        // A count over the limit gives -1. No later table knows tags 84 and 87, so such a unit
        // ends as an invalid response.
        if (!r.peek(h, 6)) return 0;
        uint32_t n;
        std::memcpy(&n, h + 2, 4);
        // A count that cannot be a reply would hold the stream for good.
        if (n > 0x7FFFFFF0u) return -1;
        *out = 6u + n;
        return 1;
    }
    case 88: *out = 6; return 1;
    case 90: *out = 10; return 1;
    case 176: *out = 17; return 1;
    default:
        if ((tag >= 16 && tag <= 21) || (tag >= 91 && tag <= 96)) {
            *out = 2;
            return 1;
        }
        return -1;
    }
}

// Lengths include the tag. The longest, 42, fits an empty linear buffer of 50 bytes.
int linear_length(uint8_t tag) {
    switch (tag) {
    case 32: return 42;
    case 34: return 7;
    case 35: case 36: case 37: case 39: return 2;
    case 38: return 3;
    default: return -1;
    }
}

// Bytes into a target ring; what does not fit within the retry time is dropped once the
// overrun flag is set. The overrun of a channel ring is shown to the operator too.
bool to_ring(Router& r, VciRing* target, int n, const char* overrun_line, bool prompt) {
    if (!r.wait_for(n, true)) return false;
    if (target->overrun.load() != 0) return r.drop(static_cast<uint32_t>(n));
    uint32_t start = clock_ms();
    while (n > 0) {
        int k = RingMove(&r.s->response_ring, target, n);
        n -= k;
        if (n == 0) break;
        if (r.cut()) return false;
        if (since(start) >= kVciOverrunRetryMs) {
            target->overrun.store(1);
            r.drop(static_cast<uint32_t>(n));
            if (prompt)
                VciTraceAndPrompt("%s", overrun_line);
            else
                VciTrace("%s", overrun_line);
            break;
        }
        r.pause();
    }
    return true;
}

bool monitor_unit(Router& r, uint8_t tag) {
    uint8_t h[3];
    if (!r.take(h, 3)) return false;
    int m = h[1], n = h[2];
    if (m >= kVciMonitorRings) return r.drop(static_cast<uint32_t>(n));
    VciRing* ring = &r.s->monitor_rings[m];
    if (ring->monitoring.load() != 0) VciTrace("Read monitoring on brake %d\n", n);
    if (!to_ring(r, ring, n, "## Monitor buffer overrun\n", false)) return false;
    if (RingFill(ring) > ring->size / 2 && ring->monitoring.load() == 0) {
        VciTrace("Brake monitoring\n");
        uint8_t frame[3] = {static_cast<uint8_t>(tag == 131 ? SIFS_BRAKE_MONITOR : SIFS_BRAKE_MONITOR_2),
                            static_cast<uint8_t>(m), 0};
        VciPiece piece{frame, 3};
        if (SIFSWriteCommand(r.s, &piece, 1) == 0) ring->monitoring.store(1);
    }
    return true;
}

bool trace_unit(Router& r) {
    uint8_t h[2];
    if (!r.take(h, 2)) return false;
    int n = h[1];
    // Entries have 8 bytes; a remainder is dropped below. A unit of 20 bytes gives two entries and
    // 4 dropped bytes.
    while (n >= 8) {
        uint8_t e[8];
        if (!r.take(e, 8)) return false;
        n -= 8;
        if (e[2] > 3) {
            VciTrace("Help, silly trace channel %d\n", e[2]);
            return r.drop(static_cast<uint32_t>(n));
        }
        // No trace-channel slot is filled by this driver: the entry has no taker.
    }
    return r.drop(static_cast<uint32_t>(n));
}

// One unit of the stream; false when the thread is to end.
bool route_unit(Router& r) {
    uint8_t h[8] = {};
    if (!r.peek(h, 1)) return false;
    uint8_t tag = h[0];
    uint32_t length = 0;
    int c = control_length(tag, h, r, &length);
    if (c == 0) return false;
    if (c > 0) return r.to_control(length);
    int lin = linear_length(tag);
    if (lin > 0) return r.to_linear(lin);
    switch (tag) {
    case 33:
    case 64: {
        if (!r.peek(h, 2)) return false;
        int n = h[1];
        if (!r.wait_for(2 + n, false)) return false;
        uint8_t unit[2 + 255];
        RingGet(&r.s->response_ring, unit, 2 + n, false);
        if (tag == 33) {
            LinBufAppend(&r.s->linear, unit, 1);
            LinBufAppend(&r.s->linear, unit + 2, n);
        } else {
            LinBufAppend(&r.s->linear, unit + 2, n);
        }
        return true;
    }
    case 43: return r.take(h, 3);  // no TL channel record: dropped
    case 128: {
        if (!r.take(h, 7)) return false;
        return r.drop(h[6]);
    }
    case 130: {
        if (!r.take(h, 3)) return false;
        return r.drop(h[2]);
    }
    case 132: {
        if (!r.take(h, 8)) return false;
        uint16_t n;
        std::memcpy(&n, h + 6, 2);
        return r.drop(n);
    }
    case 131:
    case 146: return monitor_unit(r, tag);
    case 144:
    case 145: {
        if (!r.take(h, 3)) return false;
        int index = tag == 144 ? h[1] + 4 : h[1];
        int n = h[2];
        if (index >= kVciRingCount) return r.drop(static_cast<uint32_t>(n));
        return to_ring(r, &r.s->rings[index], n,
                       tag == 144 ? "## CSChannelSMMsg SM Msg overrun\n" : "## Channel response overrun\n", tag == 145);
    }
    case 147: {
        if (!r.take(h, 5)) return false;
        uint32_t v;
        std::memcpy(&v, h + 1, 4);
        r.s->stored_value.store(v);
        return true;
    }
    case 148: return trace_unit(r);
    case 160:
        if (!r.take(h, 2)) return false;
        ReportPowerDown(r.s);
        return true;
    default: {
        uint8_t three[3] = {};
        RingGet(&r.s->response_ring, three, 3, true);
        VciTrace("## ResponseThread invalid response %x [%x %x], wr=%x, rd=%x\n", tag, three[1], three[2],
                 r.s->response_ring.write.load(), r.s->response_ring.read.load());
        r.tc->routing.store(kVciRoutingHalted);
        while (!r.stopped()) event_wait(r.tc->response_event, 10);
        return false;
    }
    }
}

// The routing loop; false when another response thread runs on the record already.
bool route_stream(PlatformThread* self, VciSlaveRecord* s) {
    VciThreadControl* tc = s->threads;
    uint16_t idle = 0;
    if (!tc->response_running.compare_exchange_strong(idle, 1)) {
        VciTraceAndPrompt("Response thread reentered\n");
        return false;
    }
    VciTrace("%d-Response thread activated\n", static_cast<int>(VciMsCounter()));
    tc->routing.store(kVciRoutingIdle);
    tc->routing_abandon.store(false);
    Router r{s, tc, self, VciCpuLoadReduction(s)};
    while (!r.stopped()) {
        if (RingFill(&s->response_ring) == 0) {
            bool woke = event_wait(tc->response_event, kVciTransferWaitMs);
            if (!woke && RingFill(&s->response_ring) > 0) VciTrace("## Warning: response event was expected!\n");
            if (RingFill(&s->response_ring) == 0) continue;
        }
        tc->routing.store(kVciRoutingUnit);
        bool routed = route_unit(r);
        if (!routed && !r.stopped() && tc->routing_abandon.load() && tc->routing.load() != kVciRoutingHalted) {
            // The exports took the control-response ring over: what was left of the unit, and
            // whatever came behind it, belongs to no one.
            RingAdvance(&s->response_ring, RingFill(&s->response_ring));
            tc->routing_abandon.store(false);
            routed = true;
        }
        if (!routed) break;
        // A drop asked for a unit that ended anyway is not left for the next one.
        tc->routing_abandon.store(false);
        tc->routing.store(kVciRoutingIdle);
    }
    VciTrace("%d-Response thread terminated\n", static_cast<int>(VciMsCounter()));
    tc->routing.store(kVciRoutingIdle);
    tc->response_running.store(0);
    tc->response_stop.store(0);
    return true;
}

void response_main(PlatformThread* self, void* arg) {
    auto* s = static_cast<VciSlaveRecord*>(arg);
    t_self = self;
    bool mine = route_stream(self, s);
    t_self = nullptr;
    if (mine) s->threads->response_alive.store(0);
    VciRelease(s);
}

void free_record(VciSlaveRecord* s) {
    note_live(s, false);
    g_records.fetch_sub(1);
    RingRelease(&s->command_ring);
    RingRelease(&s->response_ring);
    RingRelease(&s->control_ring);
    for (VciRing& r : s->rings) RingRelease(&r);
    for (VciRing& r : s->monitor_rings) RingRelease(&r);
    LinBufRelease(&s->linear);
    for (LinBuf& b : s->channel_linear) LinBufRelease(&b);
    if (VciThreadControl* tc = s->threads) {
        event_destroy(tc->transfer_event);
        event_destroy(tc->response_event);
        event_destroy(tc->control_event);
        lock_destroy(tc->command_lock);
        lock_destroy(tc->control_lock);
        lock_destroy(tc->gpd_lock);
        lock_destroy(tc->route_lock);
        delete tc;
    }
    if (s->free_toolkit != nullptr && s->toolkit != nullptr) s->free_toolkit(s->toolkit);
    if (s->retired_socket != nullptr) VciFreeSocketRecord(s->retired_socket);
    delete[] s->flash_directory;
    delete s->connection;
    delete s;
}

}  // namespace

void VciRetain(VciSlaveRecord* s) { s->shares.fetch_add(1, std::memory_order_relaxed); }

void VciRelease(VciSlaveRecord* s) {
    if (s->shares.fetch_sub(1, std::memory_order_acq_rel) == 1) free_record(s);
}

bool VciAwaitEnd(const std::atomic<uint16_t>& alive, uint32_t timeout_ms) {
    uint32_t start = clock_ms();
    IdleWait w{};
    while (alive.load() != 0) {
        if (since(start) >= timeout_ms) return false;
        wait_idle(&w);
    }
    return true;
}

bool VciStopAsked() { return t_self != nullptr && thread_stop_requested(t_self); }

int VciLiveRecords() { return g_records.load(); }

void ResponseThread(PlatformThread* self, void* slave) { route_stream(self, static_cast<VciSlaveRecord*>(slave)); }

void VciSetControlReplyTimeout(uint32_t ms) { g_control_reply_timeout.store(ms); }

int VciConnectionError(const VciSlaveRecord* slave) {
    // The record's own error comes before the process-wide one.
    if (int16_t word = slave->permanent_error.load()) return VciWordError(word);
    return GlobalError();
}

int SIVCICreateSlave(VciSlaveRecord** out, int kind, const char* firmware_path, const char* const* name_table) {
    if (out == nullptr) return kVciErrParameter;
    *out = nullptr;
    auto* s = new (std::nothrow) VciSlaveRecord{};
    if (s == nullptr) return kVciErrNoMemory;
    g_records.fetch_add(1);
    s->letter = 'W';
    s->channel_count = kVciChannels;
    (void)kind;
    s->connection = new (std::nothrow) VciConnection{};
    s->threads = new (std::nothrow) VciThreadControl{};
    bool ok = s->connection != nullptr && s->threads != nullptr;
    if (ok) {
        VciThreadControl* tc = s->threads;
        tc->transfer_event = event_create();
        tc->response_event = event_create();
        tc->control_event = event_create();
        tc->command_lock = lock_create();
        tc->control_lock = lock_create();
        tc->gpd_lock = lock_create();
        tc->route_lock = lock_create();
        ok = tc->transfer_event && tc->response_event && tc->control_event && tc->command_lock && tc->control_lock &&
             tc->gpd_lock && tc->route_lock;
    }
    ok = ok && RingInit(&s->command_ring, kVciRingSize) && RingInit(&s->response_ring, kVciRingSize) &&
         RingInit(&s->control_ring, kVciControlRingSize) && LinBufInit(&s->linear, kVciLinBufSize);
    for (VciRing& r : s->rings) ok = ok && RingInit(&r, kVciRingSize);
    for (VciRing& r : s->monitor_rings) ok = ok && RingInit(&r, kVciMonitorRingSize);
    for (LinBuf& b : s->channel_linear) ok = ok && LinBufInit(&b, kVciLinBufSize);
    if (!ok) {
        free_record(s);
        return kVciErrNoMemory;
    }
    VciInstallHooks();
    note_live(s, true);
    s->name_table = name_table;
    if (name_table != nullptr) {
        GpdVersions(firmware_path, name_table, kVciNameTableSize, s->file_versions);
        VciTrace("\nFileVersionList:\n");
        for (int i = 0; i < kVciNameTableSize; ++i)
            VciTrace("%s: %d\n", name_table[i], static_cast<int>(s->file_versions[i]));
    }
    *out = s;
    return 0;
}

namespace {

// Collects the handle of a thread that has ended; one that has not is left to free its own.
void collect(PlatformThread*& handle, bool ended) {
    if (handle != nullptr) thread_join(handle, ended ? kVciCollectMs : 0);
    handle = nullptr;
}

// Starts one of the two threads with a share of the record; false when it could not start.
bool start_thread(VciSlaveRecord* s, PlatformThread*& handle, std::atomic<uint16_t>& alive, ThreadBody body) {
    alive.store(1);
    VciRetain(s);
    handle = thread_start(body, s);
    if (handle != nullptr) return true;
    alive.store(0);
    VciRelease(s);
    return false;
}

}  // namespace

int SIVCIStartThreads(VciSlaveRecord* s) {
    if (s == nullptr || s->threads == nullptr) return kVciErrParameter;
    VciThreadControl* tc = s->threads;
    // A thread that ended by itself (a failed transfer, a power down) leaves its handle: it is
    // collected before a new one starts. One that missed its stop still runs on the record:
    // a second one beside it would share its rings.
    if (tc->response_running.load() == 0) {
        if (tc->response_alive.load() != 0) return kVciErrTimeout;
        collect(tc->response_thread, true);
        tc->response_stop.store(0);
        // Cleared before the thread runs, not by it: the start returns once the thread says it
        // runs, and a reply stored while it was still on its way in would be wiped.
        RingClear(&s->response_ring);
        start_thread(s, tc->response_thread, tc->response_alive, response_main);
    }
    if (tc->ip_running.load() == 0) {
        if (tc->ip_alive.load() != 0) return kVciErrTimeout;
        collect(tc->ip_thread, true);
        s->transfer_stop.store(0);
        start_thread(s, tc->ip_thread, tc->ip_alive, ip_main);
    }
    uint32_t start = clock_ms();
    IdleWait w{};
    while ((tc->response_thread != nullptr && tc->response_running.load() == 0) ||
           (tc->ip_thread != nullptr && tc->ip_running.load() == 0)) {
        if (since(start) >= kVciStartTimeout) break;
        wait_idle(&w);
    }
    return tc->response_thread != nullptr && tc->ip_thread != nullptr ? 0 : kVciErrNoMemory;
}

namespace {

// A thread that does not end within its time-out is left running on its own: false. It keeps
// its share of the record; the flags are cleared for the record's next threads.
bool stop_response(VciSlaveRecord* s) {
    VciThreadControl* tc = s->threads;
    if (tc->response_thread == nullptr) return true;
    tc->response_stop.store(1);
    thread_request_stop(tc->response_thread);
    event_set(tc->response_event);
    bool ended = VciAwaitEnd(tc->response_alive, kVciResponseStopTimeout);
    if (!ended)
        VciTrace("%d- FORCE RESPONSE THREAD TERMINATION %p!!!!\n", static_cast<int>(VciMsCounter()),
                 static_cast<void*>(s));
    collect(tc->response_thread, ended);
    tc->response_running.store(0);
    tc->response_stop.store(0);
    return ended;
}

bool stop_ip(VciSlaveRecord* s) {
    VciThreadControl* tc = s->threads;
    if (tc->ip_thread == nullptr) return true;
    s->transfer_stop.store(1);
    thread_request_stop(tc->ip_thread);
    event_set(tc->transfer_event);
    // A late answer is waited for. Only an exchange that still hangs near the end of the stop
    // time-out is cut: the connection is shut under it, and the exchange fails at once.
    bool ended = VciAwaitEnd(tc->ip_alive, kVciTransferStopTimeout - kVciTransferCutMs);
    if (!ended) {
        VciSocketRecord* sock = VciSocketOf(s);
        if (sock->control != kNoSocket) socket_shutdown(sock->control);
        ended = VciAwaitEnd(tc->ip_alive, kVciTransferCutMs);
    }
    if (!ended) VciTrace("TIMEOUT ON STOPPING TRANSFER THREAD!!!!\n");
    collect(tc->ip_thread, ended);
    tc->ip_running.store(0);
    s->transfer_stop.store(0);
    return ended;
}

}  // namespace

void SIVCIStopThreads(VciSlaveRecord* s) {
    if (s == nullptr || s->threads == nullptr) return;
    stop_response(s);
    stop_ip(s);
}

void VciStopAllThreads() {
    for (auto& slot : g_live)
        if (VciSlaveRecord* s = slot.load()) SIVCIStopThreads(s);
}

// Waits until the transfer thread is between exchanges and idle. It stays idle until
// VciActivateTransfer.
void SIVCISyncTransferThread(VciSlaveRecord* s) {
    if (s == nullptr || s->threads == nullptr || s->threads->ip_running.load() == 0) return;
    // The transfer thread itself asks for a sync after an engine error: it cannot wait for
    // its own next pass, and the pass that follows sees the flag.
    if (thread_current_id() == s->threads->ip_thread_id.load()) {
        s->transfer_flag.store(0);
        return;
    }
    // The transfer thread sets this back to 0 on its next pass, which ends the wait below.
    s->transfer_flag.store(2);
    uint32_t start = clock_ms();
    IdleWait w{};
    // Set 20 ms back so that the first round wakes the thread at once; later rounds do so every 20
    // ms.
    uint32_t last_kick = start - 20;
    while (s->transfer_flag.load() == 2 && since(start) < kVciSyncTimeout && s->threads->ip_running.load() != 0) {
        if (clock_ms() - last_kick >= 20) {
            event_set(s->threads->transfer_event);
            last_kick = clock_ms();
        }
        wait_idle(&w);
    }
    // Also reached after a time-out, so the transfer is off in each case.
    s->transfer_flag.store(0);
}

void VciActivateTransfer(VciSlaveRecord* s) {
    if (s != nullptr) s->transfer_flag.store(1);
}

void VciActivateExports(VciSlaveRecord* s) {
    if (s == nullptr || s->exports_active.load() != 0) return;
    VciThreadControl* tc = s->threads;
    if (tc == nullptr) {
        s->exports_active.store(1);
        return;
    }
    // Bytes the response thread still routes, and the rest of a unit it is in, would come
    // between the exports and their replies: it finishes first (while the flag is off, the
    // rest of its unit still reaches it). What lies in the control-response ring meanwhile
    // belongs to no one: no reader waits while the host is here.
    auto busy = [&] {
        uint8_t r = tc->routing.load();
        return tc->response_running.load() != 0 && r != kVciRoutingHalted &&
               (r == kVciRoutingUnit || RingFill(&s->response_ring) > 0);
    };
    uint32_t start = clock_ms();
    IdleWait w{};
    bool waited_for_unit = false, abandon_asked = false;
    for (;;) {
        const uint32_t waited = since(start);
        {
            // Checked and switched under the lock the transfer thread stores replies under: no
            // reply can go to the response ring in between and have its rest go past it.
            LockGuard guard(tc->route_lock);
            if (!busy() || waited >= 2 * kVciExportsDrainMs) {
                s->exports_active.store(1);
                break;
            }
        }
        // A unit whose rest does not come is dropped.
        if (waited >= kVciExportsDrainMs && !abandon_asked) {
            tc->routing_abandon.store(true);
            abandon_asked = true;
        }
        waited_for_unit = true;
        VciFlushControlResponse(s);
        event_set(tc->transfer_event);
        event_set(tc->response_event);
        wait_idle(&w);
    }
    // A drop the thread did not take (it is held elsewhere) must not cut a later unit.
    tc->routing_abandon.store(false);
    if (waited_for_unit) VciFlushControlResponse(s);
}

void VciWaitTwoCycles(VciSlaveRecord* s) {
    if (s == nullptr || s->threads == nullptr || s->threads->ip_running.load() == 0) return;
    uint32_t first = s->cycles.load();
    uint32_t start = clock_ms();
    IdleWait w{};
    // The first new count may come just after the call, when a pass begins. The second shows that
    // this pass has run to its end.
    while (s->cycles.load() - first < 2 && since(start) < 2000) {
        event_set(s->threads->transfer_event);
        wait_idle(&w);
    }
}

int SIFSWriteCommand(VciSlaveRecord* s, const VciPiece* pieces, int count) {
    if (s == nullptr || s->threads == nullptr || (count > 0 && pieces == nullptr)) return kVciErrParameter;
    // Held for all pieces, so that commands of different threads do not mix and the ring has one
    // writer.
    LockGuard guard(s->threads->command_lock);
    for (int i = 0; i < count; ++i) {
        auto* p = static_cast<const uint8_t*>(pieces[i].data);
        int left = pieces[i].length;
        uint32_t start = clock_ms();
        IdleWait w{};
        while (left > 0) {
            int k = RingPut(&s->command_ring, p, left);
            if (k > 0) {
                p += k;
                left -= k;
                // Any progress restarts the time-out. A piece larger than the ring's 9999 free
                // bytes can therefore take longer in total, as long as the transfer thread keeps
                // draining it.
                start = clock_ms();
                wait_progress(&w);
                continue;
            }
            event_set(s->threads->transfer_event);
            // Checked only when the ring is full. On this return or a time-out, the bytes already
            // put stay queued.
            if (int e = VciConnectionError(s)) return e;
            if (since(start) >= kVciWriteTimeout) return kVciErrTimeout;
            wait_idle(&w);
        }
    }
    event_set(s->threads->transfer_event);
    // Zero means queued, not sent or answered; the reply is read with SIFSReadControlResponse.
    return 0;
}

int SIFSReadControlResponse(VciSlaveRecord* s, uint32_t timeout_ms, uint8_t* buffer, int n) {
    if (s == nullptr || s->threads == nullptr || n < 0 || (n > 0 && buffer == nullptr)) return kVciErrParameter;
    if (timeout_ms == 0) timeout_ms = g_control_reply_timeout.load();
    LockGuard guard(s->threads->control_lock);
    const bool cpu_load = VciCpuLoadReduction(s);
    uint32_t start = clock_ms();
    IdleWait w{};
    VciCpuLoadSleep c{};
    int got = 0;
    while (got < n) {
        int k = RingGet(&s->control_ring, buffer + got, n - got, false);
        if (k > 0) {
            got += k;
            wait_progress(&w);
            c = VciCpuLoadSleep{};
            continue;
        }
        event_set(s->threads->transfer_event);
        if (int e = VciConnectionError(s)) return e;
        if (since(start) >= timeout_ms) {
            VciTrace("## SIFSReadControlResponse() timeout %d\n", static_cast<int>(timeout_ms));
            return kVciErrTimeout;
        }
        // The transfer threads set the event as they store a reply; the slice keeps the
        // connection check and the time-out prompt.
        if (cpu_load)
            VciCpuLoadPass(&c);
        else
            wait_event(&w, s->threads->control_event, std::min<uint32_t>(kControlWaitSliceMs, timeout_ms - since(start)));
    }
    return 0;
}

void VciFlushControlResponse(VciSlaveRecord* s) {
    if (s == nullptr || s->threads == nullptr) return;
    // Clearing moves the read index, which belongs to the reader, so it takes the reader's lock.
    LockGuard guard(s->threads->control_lock);
    RingClear(&s->control_ring);
}

void SIVCIClose(VciSlaveRecord** pp) {
    VciTrace("SIVCIClose()\n");
    VciSlaveRecord* s = pp != nullptr ? *pp : nullptr;
    if (s != nullptr) {
        SIVCIStopThreads(s);
        bool transfer_ended = s->threads == nullptr || s->threads->ip_alive.load() == 0;
        if (transfer_ended) {
            SIVCILogoff(s);
            SIVCICloseControlPort(s, true);
        } else {
            // A transfer thread that missed its stop keeps the socket record of its exchange
            // (socket, lock and sequence) to itself until it ends; the next logon gets a new one.
            s->retired_socket = VciRetireSocket(s);
            VciCloseDebugPort();
        }
        uint32_t ms = s->messages_sent.load(), mr = s->messages_received.load();
        if (ms != 0 && mr != 0) {
            uint32_t bs = s->bytes_sent.load(), br = s->bytes_received.load();
            VciTrace("TCP/IP Statistics:\n");
            VciTrace("Transmit no=%x, bytes=%x, average bytes/message=%x\n", ms, bs, bs / ms);
            VciTrace("Receive  no=%x, bytes=%x, average bytes/message=%x\n", mr, br, br / mr);
            VciTrace("----\n");
        }
        if (g_vci_hooks.close_toolkit != nullptr) g_vci_hooks.close_toolkit(s);
        *pp = nullptr;
        // Closed: an unload no longer reaches it, and a thread that missed its stop may free it
        // at any time from here on.
        note_live(s, false);
        // The owner's share: a thread still running keeps the record until it has ended.
        VciRelease(s);
    }
    if (FlyerLoaded()) FlyerUnload();
}
