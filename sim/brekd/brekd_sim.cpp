#include "sim/brekd/brekd_sim.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/serial.h"
#include "sim/brekd/line_order.h"
#include "sim/brekd/private_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kSyncHead = 0x28;  // type 5, sequence 0
// A head byte holds the sequence number in bits 0 to 2 and the type above it: an empty reply with
// sequence 3 is 0xB << 3 | 3 = 0x5B.
constexpr uint8_t kTypeWrite = 1, kTypeRead = 2, kTypeSync = 5, kTypeControl = 6, kTypeVersion = 7,
                  kTypeEventSet = 8, kTypeEventGet = 9, kTypeData = 0xA, kTypeEmpty = 0xB;
constexpr uint32_t kLineDtr = 1, kLineRts = 2, kLineBreak = 4;

// Bitwise CRC-16/CCITT-FALSE, deliberately not table-driven.
uint16_t crc16(const uint8_t* p, size_t n) {
    // Covers head, length and payload of a frame. Short frames carry only the low byte of the
    // result.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
    }
    return crc;
}

enum class Rx { Idle, Length, Body };

struct Reply {
    uint8_t type = kTypeEmpty;
    std::vector<uint8_t> payload;
};

}  // namespace

struct BrekdSim {
    BrekdSimConfig config;
    BrekdSimBackend backend;
    BrekdSimEcho echo;
    BrekdSimKnobs knobs;
    BrekdSimStats stats;
    SerialPort pty = 0;
    SerialLineListener lines = 0;
    std::string device;
    std::string lines_path;
    fs::path dir;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mu;  // guards the request log
    std::vector<std::vector<uint8_t>> log;

    // Protocol state (simulator thread only).
    Rx rx = Rx::Idle;
    std::vector<uint8_t> frame;
    size_t need = 0;
    bool have_cache = false;
    uint8_t cache_seq = 0;
    // Sequence number of the last request head that arrived, good or damaged, kept across
    // resets: the host's own number is this one or the next.
    uint8_t last_head_seq = 0;
    Reply cache;
    std::deque<uint8_t> echo_expect;  // reply bytes the host is still to echo
    std::mutex ctl_mu;  // guards the controller against snapshots from other threads
    BrekdController ctl;
    bool passthrough = false;  // the operating code hands write and read frames to the monitor
    bool break_seen = false;   // BREAK while RTS was on: the older slave's reset
    uint8_t events[10] = {};
    uint32_t line_state = 0;
    bool host_spoke = false;  // bytes came in since the slave last sent
    uint64_t line_debt_ns = 0;  // line time of bytes received and not yet waited for
    uint64_t read_at_us = 0;    // when the bytes being handled were read (steady clock)
    uint64_t frame_byte_us = 0; // when the request frame being received last had a byte or a handshake
    LineOrder order;  // the host's line changes placed in its bytes
};

namespace {

// Takes one count from a knob if it is above zero. The exchange fails when another thread changes
// the value in between, and the loop then looks at the new one.
bool take(std::atomic<int>& knob) {
    int v = knob.load();
    while (v > 0)
        if (knob.compare_exchange_weak(v, v - 1)) return true;
    return false;
}

// With a line rate set, a reply leaves only after the bytes before it and its own bytes would
// have crossed the line.
void pace(BrekdSim* s, size_t n) {
    if (s->config.line_baud == 0) return;
    // Ten bits per byte: start, eight data, stop. At 9600 baud a 10-byte reply needs about 10.4
    // ms, plus about 1.04 ms for each byte counted in line_debt_ns.
    const uint64_t ns = s->line_debt_ns + n * 10ull * 1000000000ull / s->config.line_baud;
    s->line_debt_ns = 0;
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

void send_raw(BrekdSim* s, const uint8_t* p, size_t n) {
    pace(s, n);
    // Counts a change of direction once per burst: further sends add nothing until on_byte sees
    // input again.
    if (s->host_spoke && n > 0) {
        ++s->stats.turnarounds;
        s->host_spoke = false;
    }
    // A full line is waited out and tried again, with the stop flag tested in each round so that
    // brekd_sim_stop can join the thread. A write error drops the rest.
    while (n > 0 && !s->stop.load()) {
        int w = serial_write(s->pty, p, n);
        if (w < 0) return;
        if (w == 0) {
            serial_wait(s->pty, true, 5);
            continue;
        }
        s->stats.line_bytes_out += static_cast<uint64_t>(w);
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Builds head, length, payload and one or two check bytes, with the length counting payload and
// checks. Eight payload bytes give length 9 and one check byte, nine give length 11 and two.
// Payloads stay within 250 bytes, so the length is at most 252 and fits its byte.
void send_frame(BrekdSim* s, uint8_t seq, const Reply& r) {
    size_t n = r.payload.size();
    size_t checks = n <= 8 ? 1 : 2;
    std::vector<uint8_t> f;
    f.reserve(n + 4);
    // Changed before the CRC is computed, so the frame is valid apart from its number; 7 becomes
    // 0.
    uint8_t s_on_line = take(s->knobs.wrong_seqs) ? static_cast<uint8_t>((seq + 1) & 7) : seq;
    f.push_back(static_cast<uint8_t>(s_on_line | r.type << 3));
    f.push_back(static_cast<uint8_t>(n + checks));
    f.insert(f.end(), r.payload.begin(), r.payload.end());
    uint16_t crc = crc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    if (checks == 2) f.push_back(static_cast<uint8_t>(crc >> 8));
    // Damages the low check byte after the CRC is made. Only the bytes on the line suffer; the
    // cached reply stays good for a repeat.
    if (take(s->knobs.corrupt_checks)) f[2 + n] ^= 0x5A;
    // The host sends each byte of a frame back, and on_byte checks it against this queue. Single
    // bytes from send_byte and raw answers are not entered, as no echo is expected for them.
    s->echo_expect.insert(s->echo_expect.end(), f.begin(), f.end());
    send_raw(s, f.data(), f.size());
}

void send_byte(BrekdSim* s, uint8_t b) { send_raw(s, &b, 1); }

uint64_t steady_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The handshake after a request's header: the host's silence inside the frame counts from here.
void send_handshake(BrekdSim* s) {
    send_byte(s, 0x00);
    s->frame_byte_us = steady_us();
}

int echo_write(void* user, const uint8_t* data, size_t n) {
    auto* e = static_cast<BrekdSimEcho*>(user);
    // All or nothing: a write that does not fit leaves the queue untouched, and the 0 makes
    // handle_request answer with an empty frame.
    if (e->queue.size() + n > e->capacity) return 0;
    e->queue.insert(e->queue.end(), data, data + n);
    return 1;
}

size_t echo_read(void* user, size_t wanted, uint8_t* out, size_t cap) {
    auto* e = static_cast<BrekdSimEcho*>(user);
    size_t n = std::min({wanted, cap, e->queue.size()});
    std::copy(e->queue.begin(), e->queue.begin() + static_cast<long>(n), out);
    e->queue.erase(e->queue.begin(), e->queue.begin() + static_cast<long>(n));
    return n;
}

// Answers known subfunctions with predictable bytes that count up from the subfunction number:
// 0x01 gives 01 02 03 04. A result of -1 becomes an empty reply, while 0 becomes a data reply
// without payload.
int echo_control(void* user, uint8_t sub, const uint8_t* args, size_t n, uint8_t* out, size_t cap) {
    auto* e = static_cast<BrekdSimEcho*>(user);
    if (!brekd_sim_control_known(sub)) return -1;
    size_t size = std::min(brekd_sim_control_reply_size(sub, args, n), cap);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(sub + i);
    if (sub == 0x20 && size == 1) out[0] = e->cable;
    return static_cast<int>(size);
}

// Carries out one request and returns its reply, which stays of the empty type unless a case has
// an answer. It does not send anything itself. then_ready asks frame_done to start the operating
// code once the reply is out.
Reply handle_request(BrekdSim* s, uint8_t type, const uint8_t* p, size_t n, bool* then_ready) {
    Reply r;
    uint8_t buf[256];
    bool monitor = s->ctl.code == BrekdCode::Monitor || (s->ctl.code == BrekdCode::Operating && s->passthrough);
    switch (type) {
        case kTypeWrite:
            // Checked before the data is passed on, so a write refused by this knob has no effect
            // and can be repeated.
            if (take(s->knobs.empty_replies)) return r;
            if (monitor) {
                // One write can hold several load entries, so the size before it marks where the
                // new targets begin, and the backend hears of each once.
                size_t dsos = s->ctl.dso_targets.size();
                s->ctl.monitor_write(p, n, clock_ms());
                for (size_t i = dsos; i < s->ctl.dso_targets.size(); ++i)
                    if (s->backend.dso_loaded != nullptr) s->backend.dso_loaded(s->backend.user, s->ctl.dso_targets[i]);
                if (s->ctl.start_now) *then_ready = true;
                s->ctl.start_now = false;
                r.type = kTypeData;
                return r;
            }
            if (s->backend.write != nullptr && s->backend.write(s->backend.user, p, n) != 0) r.type = kTypeData;
            return r;
        case kTypeRead: {
            if (n < 1 || take(s->knobs.empty_replies)) return r;
            size_t got = 0;
            if (monitor) {
                // Capped at 250 to keep the reply within the frame's length byte. An erase that is
                // still running yields 0 bytes here, which goes out as an empty reply.
                got = s->ctl.monitor_read(std::min<size_t>(p[0], 250), buf, clock_ms());
            } else if (s->backend.read != nullptr) {
                got = s->backend.read(s->backend.user, p[0], buf, 250);
            }
            if (got > 0) {
                r.type = kTypeData;
                r.payload.assign(buf, buf + got);
            }
            return r;
        }
        case kTypeControl: {
            if (n < 1 || s->backend.control == nullptr) return r;
            // 0x22 hands later write and read frames to the monitor, but only while the operating
            // code runs; 0x23 takes them back. Both still go to the backend, which decides the
            // reply.
            if (p[0] == 0x22 && s->ctl.code == BrekdCode::Operating) s->passthrough = true;
            if (p[0] == 0x23) s->passthrough = false;
            int len = s->backend.control(s->backend.user, p[0], p + 1, n - 1, buf, 250);
            if (len >= 0) {
                r.type = kTypeData;
                r.payload.assign(buf, buf + len);
            }
            return r;
        }
        case kTypeVersion:
            r.type = kTypeData;
            // The last two decimal digits go first: version 205 is sent as 5, 2.
            r.payload = {static_cast<uint8_t>(s->ctl.running_version % 100),
                         static_cast<uint8_t>(s->ctl.running_version / 100)};
            return r;
        case kTypeEventSet:
            // An index of 10 or more changes nothing yet is still acknowledged, whereas reading
            // such an index gives an empty reply.
            if (n >= 2 && p[0] < 10) s->events[p[0]] = p[1];
            r.type = kTypeData;
            return r;
        case kTypeEventGet:
            if (n >= 1 && p[0] < 10) {
                r.type = kTypeData;
                r.payload = {s->events[p[0]]};
            }
            return r;
        default:
            return r;
    }
}

void frame_done(BrekdSim* s) {
    const std::vector<uint8_t>& f = s->frame;
    size_t len = f[1];
    size_t checks = len <= 9 ? 1 : 2;
    size_t covered = 2 + len - checks;
    uint16_t crc = crc16(f.data(), covered);
    bool ok = checks == 1 ? f[covered] == (crc & 0xFF) : (f[covered] | f[covered + 1] << 8) == crc;
    if (!ok) {
        ++s->stats.bad_checks;
        return;
    }
    ++s->stats.frames;
    {
        std::lock_guard<std::mutex> g(s->mu);
        if (s->log.size() < 4096) s->log.push_back(f);
    }
    uint8_t seq = f[0] & 7;
    uint8_t type = (f[0] >> 3) & 0xF;
    if (type == kTypeSync) {
        ++s->stats.syncs;
        // The last reply again, so that the host learns whether its request was answered.
        // Without one, the number before the host's last request: never the host's own, so the
        // host sends its request again instead of taking this empty frame as the answer.
        if (take(s->knobs.foreign_syncs)) {
            Reply foreign;
            foreign.type = kTypeSync;
            send_frame(s, s->last_head_seq, foreign);
        } else if (s->have_cache) send_frame(s, s->cache_seq, s->cache);
        else send_frame(s, static_cast<uint8_t>((s->last_head_seq + 7) & 7), Reply{});
        return;
    }
    if (s->have_cache && seq == s->cache_seq) {
        ++s->stats.duplicates;
        send_frame(s, seq, s->cache);
        return;
    }
    bool then_ready = false;
    Reply r = handle_request(s, type, f.data() + 2, len - checks, &then_ready);
    s->have_cache = true;
    s->cache_seq = seq;
    s->cache = r;
    send_frame(s, seq, r);
    if (then_ready) {
        s->ctl.code = BrekdCode::Operating;
        s->passthrough = false;
        ++s->ctl.starts;
        if (!take(s->knobs.no_ready)) send_byte(s, s->config.ready_byte);
    }
}

void flush_line_out(BrekdSim* s) {
    if (s->ctl.line_out.empty()) return;
    std::vector<uint8_t> out;
    // The queue is emptied by the swap before sending, so bytes go out once.
    out.swap(s->ctl.line_out);
    send_raw(s, out.data(), out.size());
}

void reset(BrekdSim* s, bool bootstrap, bool with_break) {
    s->rx = Rx::Idle;
    s->frame.clear();
    s->have_cache = false;
    s->echo_expect.clear();
    s->passthrough = false;
    if (s->backend.reset != nullptr) s->backend.reset(s->backend.user);
    if (bootstrap) {
        ++s->stats.bootstrap_resets;
        s->ctl.reset(true);
        return;
    }
    ++s->stats.resets;
    if (with_break) s->ctl.break_reset();
    else s->ctl.reset(false);
    flush_line_out(s);
}

// Acts on the falling edge of RTS; other changes are only remembered. DTR on at either side of
// that edge selects the bootstrap: going from DTR and RTS (3) to DTR (1) does, while from RTS
// alone (2) to 0 starts the code in flash.
void apply_lines(BrekdSim* s, uint32_t lines) {
    bool rts_fell = (s->line_state & kLineRts) != 0 && (lines & kLineRts) == 0;
    bool dtr = (s->line_state & kLineDtr) != 0 || (lines & kLineDtr) != 0;
    if ((lines & kLineRts) != 0 && (lines & kLineBreak) != 0) s->break_seen = true;
    s->line_state = lines;
    if (rts_fell) {
        // The older slave is reset by a BREAK; a BrekD by the RTS pulse alone.
        bool with_break = s->break_seen && s->config.ready_byte != 0xF5;
        s->break_seen = false;
        reset(s, dtr && !with_break, with_break);
    }
}

void on_byte(BrekdSim* s, uint8_t b) {
    ++s->stats.line_bytes_in;
    s->host_spoke = true;
    // With a line rate, every byte but an echo holds the slave's next bytes back by its line time
    // (echoes cross the line while the reply does); bootstrap and loader bytes too.
    const uint64_t byte_ns = s->config.line_baud != 0 ? 10ull * 1000000000ull / s->config.line_baud : 0;
    bool timed = false;
    if (s->ctl.takes_raw() && s->rx == Rx::Idle && s->echo_expect.empty()) {
        s->line_debt_ns += byte_ns;
        timed = true;
        bool taken = s->ctl.raw_byte(b);
        flush_line_out(s);
        if (taken) return;
    }
    if (s->rx == Rx::Idle && !s->echo_expect.empty()) {
        if (s->echo_expect.front() != b) ++s->stats.echo_mismatches;
        s->echo_expect.pop_front();
        return;
    }
    if (!timed) s->line_debt_ns += byte_ns;
    if (s->rx != Rx::Idle) {
        // Silence inside a request frame: what a slave with a receive time-out drops it for.
        const uint64_t gap = s->read_at_us > s->frame_byte_us ? s->read_at_us - s->frame_byte_us : 0;
        if (gap > s->stats.frame_gap_max_us.load()) s->stats.frame_gap_max_us = gap;
        const int timeout_ms = s->knobs.frame_timeout_ms.load();
        if (timeout_ms > 0 && gap > static_cast<uint64_t>(timeout_ms) * 1000u) {
            ++s->stats.dropped_frames;
            s->rx = Rx::Idle;
            s->frame.clear();
        }
    }
    s->frame_byte_us = s->read_at_us;
    switch (s->rx) {
        case Rx::Idle:
            if (b == 0) return;  // filler of a resynchronisation
            if (b != kSyncHead) s->last_head_seq = b & 7;
            s->frame.assign(1, b);
            s->rx = Rx::Length;
            if (b == kSyncHead) send_handshake(s);
            return;
        case Rx::Length:
            if (b == 0) {
                s->rx = Rx::Idle;
                return;
            }
            s->frame.push_back(b);
            s->need = b > 252 ? 252 : b;
            s->rx = Rx::Body;
            if (s->frame[0] == kSyncHead || !take(s->knobs.drop_handshakes)) send_handshake(s);
            return;
        case Rx::Body:
            s->frame.push_back(b);
            if (--s->need == 0) {
                s->rx = Rx::Idle;
                frame_done(s);
            }
            return;
    }
}

void run(BrekdSim* s) {
    uint8_t buf[512];
    while (!s->stop.load()) {
        serial_wait_any(s->pty, s->lines, 5);
        // Line changes before and after the read. Every byte written before a change taken
        // before the read is in it, so an empty read proves that change's missing bytes gone;
        // a change made before a byte in the read is taken after it at the latest. Each then
        // applies at its own place in the bytes, however late this thread got here.
        line_order_take(&s->order, s->lines);
        if (s->knobs.hold_reads.load() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the bytes wait; no spin
            continue;
        }
        line_order_read_begins(&s->order);
        int n = serial_read(s->pty, buf, sizeof buf);
        s->read_at_us = steady_us();
        line_order_take(&s->order, s->lines);
        std::lock_guard<std::mutex> g(s->ctl_mu);
        uint32_t lines = 0;
        for (int i = 0; i < n; ++i) {
            while (line_order_due(&s->order, &lines)) apply_lines(s, lines);
            line_order_byte(&s->order);
            on_byte(s, buf[i]);
        }
        if (n > 0) continue;
        while (line_order_settle(&s->order, &lines)) {
            s->stats.lost_line_bytes = s->order.lost_bytes;  // told before the change acts
            apply_lines(s, lines);
        }
    }
}

}  // namespace

BrekdSim* brekd_sim_start(const BrekdSimConfig& config) {
    auto* s = new BrekdSim;
    s->config = config;
    s->backend = config.backend != nullptr ? *config.backend : brekd_sim_echo_backend(&s->echo);
    s->ctl.config = config.controller;
    s->ctl.ready_byte = config.ready_byte;
    s->ctl.no_room = &s->knobs.no_room;
    s->ctl.wrong_checks = &s->knobs.wrong_checks;
    s->ctl.wrong_closing_checks = &s->knobs.wrong_closing_checks;
    s->ctl.erase_delay_ms = &s->knobs.erase_delay_ms;
    s->ctl.command_delay_ms = &s->knobs.monitor_delay_ms;
    s->ctl.key_length = &s->knobs.key_length;
    s->ctl.key_status = &s->knobs.key_status;
    s->ctl.no_ready = &s->knobs.no_ready;
    s->ctl.power_on(config.start_running,
                    static_cast<uint16_t>(config.version_major * 100 + config.version_minor));
    char path[128];
    s->pty = serial_pty_open(path, sizeof path);
    s->dir = sim_private_dir("qorn-brekd-sim-");
    if (s->pty == 0 || s->dir.empty()) {
        brekd_sim_stop(s);
        return nullptr;
    }
    s->device = path;
    s->lines_path = (s->dir / "lines").string();
    s->lines = serial_lines_bind(s->lines_path.c_str());
    if (s->lines == 0) {
        brekd_sim_stop(s);
        return nullptr;
    }
    s->thread = std::thread(run, s);
    return s;
}

// Also clears up after a failed start, when the thread may not exist and handles may still be 0.
// The thread is joined before the handles are closed, because it uses them until then.
void brekd_sim_stop(BrekdSim* s) {
    if (s == nullptr) return;
    s->stop.store(true);
    if (s->thread.joinable()) s->thread.join();
    serial_lines_unbind(s->lines);
    serial_close(s->pty);
    std::error_code ec;
    // The error code form does not throw, so a directory that cannot be removed does not keep the
    // object from being freed.
    if (!s->dir.empty()) fs::remove_all(s->dir, ec);
    delete s;
}

// This and the three accessors below return pointers into the simulator, which end with
// brekd_sim_stop.
const char* brekd_sim_device(const BrekdSim* s) { return s->device.c_str(); }
const char* brekd_sim_lines_path(const BrekdSim* s) { return s->lines_path.c_str(); }
BrekdSimKnobs* brekd_sim_knobs(BrekdSim* s) { return &s->knobs; }
BrekdSimStats* brekd_sim_stats(BrekdSim* s) { return &s->stats; }

std::vector<std::vector<uint8_t>> brekd_sim_requests(BrekdSim* s) {
    std::lock_guard<std::mutex> g(s->mu);
    return s->log;
}

BrekdSimFlash brekd_sim_flash(BrekdSim* s) {
    std::lock_guard<std::mutex> g(s->ctl_mu);
    const BrekdController& c = s->ctl;
    BrekdSimFlash f;
    f.entries = c.flash;
    f.monitor_version = c.flash_monitor;
    f.code = c.code;
    f.running_version = c.running_version;
    f.probes = c.probes;
    f.loader_loads = c.loader_loads;
    f.ram_boots = c.ram_boots;
    f.monitor_programs = c.monitor_programs;
    f.image_programs = c.image_programs;
    f.file_programs = c.file_programs;
    f.erases = c.erases;
    f.dso_loads = c.dso_loads;
    f.refusals = c.refusals;
    f.starts = c.starts;
    f.bad_records = c.bad_records;
    f.dso_targets = c.dso_targets;
    return f;
}

// Leaves the controller Off without a ready byte. Flash and counters are kept, and raw bytes are
// swallowed until a reset through the lines starts code again.
void brekd_sim_power_cycle(BrekdSim* s) {
    std::lock_guard<std::mutex> g(s->ctl_mu);
    s->ctl.code = BrekdCode::Off;
    s->passthrough = false;
}

void brekd_sim_clear_requests(BrekdSim* s) {
    std::lock_guard<std::mutex> g(s->mu);
    s->log.clear();
}

// For com 3 this sets QORN_COM3 to the device and QORN_COM3_LINES to the path of the line channel.
void brekd_sim_export_env(const BrekdSim* s, int com) {
    std::string name = "QORN_COM" + std::to_string(com);
    env_set(name.c_str(), s->device.c_str());
    env_set((name + "_LINES").c_str(), s->lines_path.c_str());
}

bool brekd_sim_control_known(uint8_t sub) {
    static const uint8_t known[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                    0x0C, 0x0D, 0x0F, 0x10, 0x11, 0x12, 0x20, 0x22, 0x23, 0x24, 0x25};
    return std::memchr(known, sub, sizeof known) != nullptr;
}

// Gives 0 both for known subfunctions without reply data and for unknown ones, so callers need
// brekd_sim_control_known to tell them apart. 0x0F replies with as many bytes as its first
// argument asks for, or none without an argument.
size_t brekd_sim_control_reply_size(uint8_t sub, const uint8_t* args, size_t n) {
    switch (sub) {
        case 0x01: case 0x12: return 4;
        case 0x09: return 2;
        case 0x0D: return 14;
        case 0x0F: return n >= 1 ? args[0] : 0;
        case 0x03: case 0x05: case 0x07: case 0x08: case 0x0A: case 0x0B: case 0x0C: case 0x10: case 0x11:
        case 0x20: case 0x24: return 1;
        default: return 0;
    }
}

// The echo object is referenced, not copied, and must outlive the backend. The two null entries
// are the optional hooks, which are tested before each call.
BrekdSimBackend brekd_sim_echo_backend(BrekdSimEcho* echo) {
    return BrekdSimBackend{echo, echo_write, echo_read, echo_control, nullptr, nullptr};
}
