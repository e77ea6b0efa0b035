#include "sim/vci/vci_sim.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace {

// The multiplexer's own view of the control header (little-endian, packed).
#pragma pack(push, 1)
struct Header {
    uint8_t code;
    uint8_t sequence;
    uint16_t status;
    uint16_t vbatt;
    // Counts the payload only, not these 8 header bytes.
    uint16_t length;
};
#pragma pack(pop)
// The header is read from and written to the socket as raw memory, so padding would shift each
// field behind it.
static_assert(sizeof(Header) == 8);

constexpr uint32_t kSliceMs = 50;
constexpr uint8_t kStreamRam = 8;        // operating code into RAM
constexpr uint8_t kStreamTargetTag = 0x04;
constexpr uint8_t kChunkFirst = 0x01;
constexpr uint8_t kChunkLast = 0x02;
constexpr uint16_t kRamRefused = 0x33;

}  // namespace

struct VciSim {
    VciSimOptions options;
    VciSimKnobs knobs;
    Socket control_listener = kNoSocket;
    Socket debug_listener = kNoSocket;
    // Atomic because vci_sim_drop reads it from the caller's thread while the control thread sets
    // it.
    std::atomic<Socket> control_conn{kNoSocket};
    PlatformThread* control_thread = nullptr;
    PlatformThread* debug_thread = nullptr;
    PlatformEvent* stop_event = nullptr;  // set at stop: ends the slow-answer sleep
    std::atomic<bool> stopping{false};
    uint64_t deadline_ms = 0;
    // Guards record, mux and faults.
    PlatformLock* lock = nullptr;
    VciSimRecord record;
    vcimux::Mux mux;
    vcimux::Faults faults;
    // Touched only by the control thread, so it needs no lock. It runs on across connections.
    int data_transfers = 0;
};

namespace {

bool should_stop(VciSim* sim, PlatformThread* self) {
    // The deadline makes the threads end by themselves when nobody calls vci_sim_stop; the object
    // is still freed only there.
    return sim->stopping.load() || thread_stop_requested(self) || clock_ms64() >= sim->deadline_ms;
}

// Reads exactly n bytes; false when the peer closed, failed, or the simulator stops.
bool read_full(VciSim* sim, PlatformThread* self, Socket s, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (should_stop(sim, self)) return false;
        // Waits in slices and checks for a stop between them; a timeout only starts another round.
        int ready = socket_wait(s, false, kSliceMs);
        if (ready < 0) return false;
        if (ready == 0) continue;
        int r = socket_recv(s, out + got, n - got);
        if (r == kSocketWouldBlock) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool write_full(Socket s, const uint8_t* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        int r = socket_send(s, data + sent, n - sent);
        if (r == kSocketWouldBlock || r == 0) {
            // A peer that takes nothing for a second makes the write fail instead of blocking the
            // thread for good.
            if (socket_wait(s, true, 1000) != 1) return false;
            continue;
        }
        if (r < 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

// A pause on the platform clock (virtual in tests): it passes only as the clock moves on.
bool pause_ms(VciSim* sim, uint32_t ms) {
    // The clock is read again after each short wait, because one long real wait would not follow a
    // virtual clock. The stop event ends the pause early with false.
    uint64_t until = clock_ms64() + ms;
    while (clock_ms64() < until)
        if (sim->stopping.load() || event_wait(sim->stop_event, 1)) return false;
    return true;
}

// The drip-feeding peer: pieces, each just a little later.
bool write_dripped(VciSim* sim, Socket s, const uint8_t* data, size_t n) {
    size_t piece = sim->knobs.drip_piece.load();
    // Piece size 0 turns dripping off. With 8, a 20-byte message goes out as 8, 8 and 4 bytes with
    // two pauses, none before the first piece.
    if (piece == 0) return write_full(s, data, n);
    for (size_t at = 0; at < n; at += piece) {
        if (at > 0 && !pause_ms(sim, sim->knobs.drip_pause_ms.load())) return false;
        if (!write_full(s, data + at, std::min(piece, n - at))) return false;
    }
    return true;
}

bool send_reply(VciSim* sim, Socket s, uint8_t code, uint8_t sequence, const std::vector<uint8_t>& payload) {
    Header h{code, sequence, sim->knobs.status.load(), sim->knobs.vbatt.load(),
             static_cast<uint16_t>(payload.size())};
    // Header and payload share one buffer, so dripping can split the message anywhere, even inside
    // the header. The payload must stay below 65536 bytes to fit the length field.
    std::vector<uint8_t> msg(sizeof h + payload.size());
    std::memcpy(msg.data(), &h, sizeof h);
    if (!payload.empty()) std::memcpy(msg.data() + sizeof h, payload.data(), payload.size());
    return write_dripped(sim, s, msg.data(), msg.size());
}

void put_u16(std::vector<uint8_t>& v, uint16_t w) {
    v.push_back(static_cast<uint8_t>(w & 0xFF));
    v.push_back(static_cast<uint8_t>(w >> 8));
}

std::vector<uint8_t> stream_reply(VciSim* sim, uint8_t code, const std::vector<uint8_t>& req) {
    std::vector<uint8_t> out;
    LockGuard guard(sim->lock);
    uint16_t result = 0;
    if (!req.empty() && req[0] == kStreamTargetTag) {
        const char* name = reinterpret_cast<const char*>(req.data() + 1);
        sim->record.targets.emplace_back(name, strnlen(name, req.size() - 1));
    } else {
        int index = static_cast<int>(sim->record.chunks.size());
        sim->record.chunks.push_back(
            {code, req.empty() ? uint8_t{0} : req[0], req.empty() ? 0u : static_cast<uint32_t>(req.size() - 1)});
        int fail_at = sim->knobs.stream_fail_at.load();
        if (fail_at < 0 || fail_at == index) result = sim->knobs.stream_result.load();
        if (code == kStreamRam && !req.empty() && (req[0] & kChunkFirst) != 0 && sim->knobs.ram_failures.load() > 0) {
            sim->knobs.ram_failures.fetch_sub(1);
            result = kRamRefused;
        }
        // The operating code starts anew: what the old one had half received or not yet
        // sent is gone.
        if (code == kStreamRam && result == 0 && !req.empty() && (req[0] & kChunkLast) != 0) sim->mux.model.Restart();
    }
    put_u16(out, result);
    if (code == 14)
        for (uint16_t i = 0; i < sim->knobs.engine_log_length.load(); ++i) out.push_back(static_cast<uint8_t>(i));
    return out;
}

// Device services: {result word, data}. Unknown services echo their request.
std::vector<uint8_t> device_service(VciSim* sim, const std::vector<uint8_t>& req) {
    std::vector<uint8_t> out;
    {
        // The lock is held just for the record; building the reply needs only the knobs.
        LockGuard guard(sim->lock);
        sim->record.services.push_back(req);
    }
    uint8_t service = req.empty() ? 0 : req[0];
    uint16_t result = sim->knobs.service_result.load();
    switch (service) {
    // Service 3 has a result knob of its own, so it can fail while the other services succeed.
    case 3: put_u16(out, sim->knobs.logon_service_result.load()); break;
    case 6: put_u16(out, result); out.insert(out.end(), 6, 0x11); break;
    case 7: put_u16(out, result); put_u16(out, sim->knobs.kline_mv.load()); break;
    case 8: put_u16(out, result); break;
    case 9: put_u16(out, result); put_u16(out, sim->knobs.cable_type.load()); break;
    case 10: {
        put_u16(out, result);
        // A 40-byte record, zero where nothing is set, with its numbers low byte first: 0x2B,
        // 0xFC, 0x03 gives 0x03FC2B, which is 261163.
        uint8_t d[40] = {'s', 'i', 'm', 'u', 's', 'e', 'r'};
        d[16] = 1, d[17] = 2;
        d[20] = 0x56, d[21] = 0x34, d[22] = 0x12;  // serial number
        d[24] = 3, d[25] = 'W';
        d[28] = 0x67, d[29] = 0x12;                  // hardware id
        d[32] = 0x2B, d[33] = 0xFC, d[34] = 0x03;  // hardware date 261163
        out.insert(out.end(), d, d + sizeof d);
        break;
    }
    case 17: put_u16(out, result); out.insert(out.end(), 80, 0x22); break;
    default: put_u16(out, result); out.insert(out.end(), req.begin(), req.end()); break;
    }
    // A negative cut leaves the reply whole and 0 empties it. A cut of 1 splits even the result
    // word, and one beyond the end changes nothing.
    int cut = sim->knobs.service_reply_cut.load();
    if (cut >= 0 && static_cast<size_t>(cut) < out.size()) out.resize(static_cast<size_t>(cut));
    return out;
}

std::vector<uint8_t> answer(VciSim* sim, uint8_t code, const std::vector<uint8_t>& req) {
    std::vector<uint8_t> out;
    switch (code) {
    case 1:  // keepalive
        break;
    case 2: {  // version
        put_u16(out, sim->knobs.server_version.load());
        const char text[] = "VCI server simulator";
        // Starts at 2 because the version word already fills two bytes. A length of 30 gives the
        // 20 characters of text and 8 dots.
        for (uint16_t i = 2; i < sim->knobs.version_length.load(); ++i)
            out.push_back(static_cast<size_t>(i - 2) < sizeof text - 1 ? static_cast<uint8_t>(text[i - 2]) : uint8_t{'.'});
        break;
    }
    case 3:
        return device_service(sim, req);
    case 9: {
        // Held for the whole exchange, so a caller inside vci_sim_mux never sees a half-parsed
        // request.
        LockGuard guard(sim->lock);
        return sim->mux.Transfer(req, sim->faults);
    }
    case 4:
    case 8:
    case 14:
    case 16:  // a named file for the flash disk
        return stream_reply(sim, code, req);
    case 10:
        put_u16(out, 0);
        break;
    case 12: {
        const char bye[] = "logged off";
        // sizeof counts the closing zero, so 11 bytes are sent.
        out.assign(bye, bye + sizeof bye);
        break;
    }
    case 13: {
        LockGuard guard(sim->lock);
        sim->record.logon_params = req;
        const char ok[] = "logon ok";
        out.assign(ok, ok + sizeof ok);
        break;
    }
    default:
        put_u16(out, 0xFFFF);
        break;
    }
    return out;
}

// Serves one control connection until it closes; true when it is to end with a reset.
bool serve(VciSim* sim, PlatformThread* self, Socket s) {
    std::vector<uint8_t> payload;
    for (;;) {
        Header h{};
        if (!read_full(sim, self, s, reinterpret_cast<uint8_t*>(&h), sizeof h)) return false;
        payload.assign(h.length, 0);
        if (h.length > 0 && !read_full(sim, self, s, payload.data(), payload.size())) return false;
        {
            LockGuard guard(sim->lock);
            sim->record.codes.push_back(h.code);
            sim->record.sequences.push_back(h.sequence);
            sim->record.last_payload = payload;
        }
        if (sim->knobs.silent.load()) continue;
        if (sim->knobs.drop_next.load() > 0) {
            sim->knobs.drop_next.fetch_sub(1);
            return false;
        }
        if (sim->knobs.reset_next.load() > 0) {
            sim->knobs.reset_next.fetch_sub(1);
            return true;
        }
        if (h.code == 9 && payload.size() >= 2 && (payload[0] | payload[1]) != 0 &&
            sim->knobs.drop_on_transfer_data.load() > 0 &&
            ++sim->data_transfers == sim->knobs.drop_on_transfer_data.load())
            return false;
        if (uint32_t d = sim->knobs.delay_ms.load()) {
            if (event_wait(sim->stop_event, d)) return false;
        }
        if (uint32_t d = sim->knobs.late_ms.load(); d != 0) {
            uint8_t only = sim->knobs.late_code.load();
            if ((only == 0 || only == h.code) && !pause_ms(sim, d)) return false;
        }
        std::vector<uint8_t> reply = answer(sim, h.code, payload);
        for (int i = 0; i < sim->knobs.stale_before.load(); ++i) {
            std::vector<uint8_t> junk(sim->knobs.stale_length.load(), 0xEE);
            if (!send_reply(sim, s, h.code, static_cast<uint8_t>(h.sequence - 1 - i), junk)) return false;
        }
        if (!send_reply(sim, s, h.code, h.sequence, reply)) return false;
    }
}

void control_main(PlatformThread* self, void* arg) {
    auto* sim = static_cast<VciSim*>(arg);
    while (!should_stop(sim, self)) {
        Socket s = socket_accept(sim->control_listener, kSliceMs);
        if (s == kNoSocket) continue;
        {
            LockGuard guard(sim->lock);
            ++sim->record.connections;
            sim->mux.NewConnection();
        }
        sim->control_conn.store(s);
        bool reset = serve(sim, self, s);
        sim->control_conn.store(kNoSocket);
        if (reset) {
            socket_abort(s);
            continue;
        }
        socket_shutdown(s);
        socket_close(s);
    }
}

void debug_main(PlatformThread* self, void* arg) {
    auto* sim = static_cast<VciSim*>(arg);
    while (!should_stop(sim, self)) {
        Socket s = socket_accept(sim->debug_listener, kSliceMs);
        if (s == kNoSocket) continue;
        {
            LockGuard guard(sim->lock);
            ++sim->record.debug_connections;
        }
        uint8_t hello = 0;
        if (read_full(sim, self, s, &hello, 1)) {
            {
                LockGuard guard(sim->lock);
                // The text below is sent whatever the first byte was; only the value 1 counts as a
                // hello.
                if (hello == 1) ++sim->record.debug_hello;
            }
            const std::string& text = sim->options.debug_text;
            write_full(s, reinterpret_cast<const uint8_t*>(text.data()), text.size());
            uint8_t sink[64];
            // Discards what the peer sends and keeps the connection open until it closes or the
            // simulator stops.
            while (read_full(sim, self, s, sink, 1)) {
            }
        }
        socket_shutdown(s);
        socket_close(s);
    }
}

// Both threads must have ended or never started, because they use all that is released here.
void free_sim(VciSim* sim) {
    socket_close(sim->control_listener);
    socket_close(sim->debug_listener);
    event_destroy(sim->stop_event);
    lock_destroy(sim->lock);
    delete sim;
}

}  // namespace

VciSim* vci_sim_start(const VciSimOptions& options) {
    auto* sim = new VciSim{};
    sim->options = options;
    sim->lock = lock_create();
    sim->stop_event = event_create();
    sim->deadline_ms = clock_ms64() + options.lifetime_ms;
    sim->control_listener = socket_listen(options.address, options.control_port);
    if (options.debug_port != 0) sim->debug_listener = socket_listen(options.address, options.debug_port);
    // A debug port of 0 means none is wanted, so its missing listener is no failure. No thread
    // runs yet, so everything can be freed at once.
    if (sim->control_listener == kNoSocket || (options.debug_port != 0 && sim->debug_listener == kNoSocket)) {
        free_sim(sim);
        return nullptr;
    }
    // The threads come last, since they use the listeners, lock and deadline set up above.
    sim->control_thread = thread_start(control_main, sim);
    if (sim->debug_listener != kNoSocket) sim->debug_thread = thread_start(debug_main, sim);
    return sim;
}

VciSim* vci_sim_start_free(uint32_t seed, VciSimOptions options) {
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t h = (seed + i) * 2654435761u;
        // Spreads seeds over loopback addresses, with b from 100 to 199, c from 1 to 250 and d
        // from 2 to 251. Seed 1 first gives b 189, c 4 and d 160. If a port cannot be opened
        // there, the next i tries another address.
        uint32_t b = 100 + (h >> 8) % 100, c = 1 + (h >> 16) % 250, d = 2 + (h >> 24) % 250;
        options.address = (127u << 24) | (b << 16) | (c << 8) | d;
        if (VciSim* sim = vci_sim_start(options)) return sim;
    }
    return nullptr;
}

void vci_sim_stop(VciSim* sim) {
    if (sim == nullptr) return;
    // The flag and the event come before the joins: the flag ends the loops and the event wakes a
    // thread in a pause or delay.
    sim->stopping.store(true);
    event_set(sim->stop_event);
    thread_request_stop(sim->control_thread);
    thread_request_stop(sim->debug_thread);
    bool ended = thread_join(sim->control_thread, 5000);
    // The join stands before && so that the debug thread is waited for even when the control
    // thread did not end in time.
    ended = thread_join(sim->debug_thread, 5000) && ended;
    // A thread that did not end still uses the record; leaving it is better than a crash.
    if (ended) free_sim(sim);
}

uint32_t vci_sim_address(const VciSim* sim) { return sim->options.address; }

// The pointer is into the simulator itself and is valid only until vci_sim_stop.
VciSimKnobs* vci_sim_knobs(VciSim* sim) { return &sim->knobs; }

VciSimRecord vci_sim_record(VciSim* sim) {
    LockGuard guard(sim->lock);
    // Returns a copy made under the lock, so the caller can inspect it while the threads go on
    // recording.
    return sim->record;
}

void vci_sim_mux(VciSim* sim, const std::function<void(vcimux::Mux&, vcimux::Faults&)>& fn) {
    LockGuard guard(sim->lock);
    // The lock is held while fn runs, so TRANSFER requests wait for it. fn must not keep the
    // references after it returns.
    fn(sim->mux, sim->faults);
}

void vci_sim_drop(VciSim* sim) {
    Socket s = sim->control_conn.load();
    // Only shuts the connection down. The control thread still owns the socket and closes it once
    // its read or write fails.
    if (s != kNoSocket) socket_shutdown(s);
}
