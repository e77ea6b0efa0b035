#include "sim/brekd/line_proxy.h"

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/serial.h"
#include "sim/brekd/line_order.h"
#include "sim/brekd/private_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPollMs = 5;  // how soon a thread sees the stop
constexpr uint32_t kLineBits[] = {kSerialDtr, kSerialRts, kSerialBreak};

// One direction's spoiling state: its own generator, so that each direction's faults follow
// from the seed and its own bytes.
struct Spoiler {
    std::mt19937 rng;
    int cutting = 0;  // bytes of a cut still to drop
};

}  // namespace

struct LineProxy {
    SerialPort driver_side = 0;  // master of the proxy's own pseudo-terminal
    SerialPort sim_side = 0;     // the simulator's device, opened like a port
    SerialLineListener lines = 0;  // the driver's line changes
    std::string device;
    fs::path dir;
    std::string lines_path;
    std::thread to_sim, to_driver;
    std::atomic<bool> stop{false};
    std::mutex mu;  // guards rates and spoilers
    LineProxyRates rates;
    Spoiler spoil_to_sim, spoil_to_driver;
    LineOrder order;          // the driver's changes placed in its bytes (to_sim thread only)
    uint32_t sim_lines = 0;   // lines as set towards the simulator (to_sim thread only)
    LineProxyStats stats;
};

namespace {

bool chance(Spoiler* s, uint32_t per_million) { return per_million != 0 && s->rng() % 1000000u < per_million; }

// The bytes of one read, spoiled as the rates say, appended to out.
void spoil(LineProxy* p, Spoiler* s, const uint8_t* in, int n, std::vector<uint8_t>* out) {
    std::lock_guard<std::mutex> g(p->mu);
    for (int i = 0; i < n; ++i) {
        ++p->stats.bytes;
        uint8_t b = in[i];
        if (s->cutting > 0) {
            --s->cutting;
            continue;
        }
        if (chance(s, p->rates.cut)) {
            ++p->stats.cuts;
            s->cutting = static_cast<int>(s->rng() % 16);
            continue;
        }
        if (chance(s, p->rates.drop)) {
            ++p->stats.drops;
            continue;
        }
        if (chance(s, p->rates.insert)) {
            ++p->stats.inserts;
            out->push_back(static_cast<uint8_t>(s->rng()));
        }
        if (chance(s, p->rates.flip)) {
            ++p->stats.flips;
            b ^= static_cast<uint8_t>(1u << (s->rng() % 8));
        }
        out->push_back(b);
    }
}

// Writes all of it unless the proxy stops; a full output waits for room.
void put(LineProxy* p, SerialPort to, std::vector<uint8_t>* bytes) {
    size_t at = 0;
    while (at < bytes->size() && !p->stop.load()) {
        int w = serial_write(to, bytes->data() + at, bytes->size() - at);
        if (w < 0) break;
        if (w == 0) {
            serial_wait(to, true, kPollMs);
            continue;
        }
        at += static_cast<size_t>(w);
    }
    bytes->clear();
}

// The simulator's lines made equal to the driver's, one change at a time as the driver made them.
void set_lines(LineProxy* p, uint32_t lines) {
    for (uint32_t bit : kLineBits) {
        if (((p->sim_lines ^ lines) & bit) == 0) continue;
        ++p->stats.line_changes;  // counted before the simulator can act on it
        serial_set_line(p->sim_side, static_cast<SerialLine>(bit), (lines & bit) != 0);
        p->sim_lines ^= bit;
    }
}

// Driver to simulator: bytes and line changes in the order the driver made them, placed as
// the simulator places them (changes taken before and after each read).
void run_to_sim(LineProxy* p) {
    uint8_t buf[512];
    std::vector<uint8_t> out;
    while (!p->stop.load()) {
        serial_wait_any(p->driver_side, p->lines, kPollMs);
        line_order_take(&p->order, p->lines);
        line_order_read_begins(&p->order);
        int n = serial_read(p->driver_side, buf, sizeof buf);
        line_order_take(&p->order, p->lines);
        uint32_t lines = 0;
        for (int i = 0; i < n; ++i) {
            while (line_order_due(&p->order, &lines)) {
                put(p, p->sim_side, &out);  // the bytes before the change go first
                set_lines(p, lines);
            }
            line_order_byte(&p->order);
            spoil(p, &p->spoil_to_sim, buf + i, 1, &out);
        }
        put(p, p->sim_side, &out);
        if (n > 0) continue;
        while (line_order_settle(&p->order, &lines)) set_lines(p, lines);
    }
}

void run_to_driver(LineProxy* p) {
    uint8_t buf[512];
    std::vector<uint8_t> out;
    while (!p->stop.load()) {
        serial_wait(p->sim_side, false, kPollMs);
        int n = serial_read(p->sim_side, buf, sizeof buf);
        if (n <= 0) continue;
        spoil(p, &p->spoil_to_driver, buf, n, &out);
        put(p, p->driver_side, &out);
    }
}

}  // namespace

LineProxy* line_proxy_start(const char* sim_device, const char* sim_lines, int via_com, uint32_t seed) {
    auto* p = new LineProxy;
    p->spoil_to_sim.rng.seed(seed);
    p->spoil_to_driver.rng.seed(seed ^ 0x9E3779B9u);
    p->dir = sim_private_dir("qorn-line-proxy-");
    std::string var = "QORN_COM" + std::to_string(via_com);
    env_set(var.c_str(), sim_device);
    env_set((var + "_LINES").c_str(), sim_lines);
    char path[128];
    p->driver_side = serial_pty_open(path, sizeof path);
    p->sim_side = serial_open(via_com);
    if (!p->dir.empty()) {
        p->lines_path = (p->dir / "lines").string();
        p->lines = serial_lines_bind(p->lines_path.c_str());
    }
    if (p->driver_side == 0 || p->sim_side == 0 || p->lines == 0 ||
        serial_configure(p->sim_side, 115200, 0, 8, 1) != 0) {
        line_proxy_stop(p);
        return nullptr;
    }
    p->device = path;
    p->to_sim = std::thread(run_to_sim, p);
    p->to_driver = std::thread(run_to_driver, p);
    return p;
}

void line_proxy_stop(LineProxy* p) {
    if (p == nullptr) return;
    p->stop.store(true);
    if (p->to_sim.joinable()) p->to_sim.join();
    if (p->to_driver.joinable()) p->to_driver.join();
    if (p->sim_side != 0) serial_close(p->sim_side);
    if (p->driver_side != 0) serial_close(p->driver_side);
    serial_lines_unbind(p->lines);
    std::error_code ec;
    if (!p->dir.empty()) fs::remove_all(p->dir, ec);
    delete p;
}

const char* line_proxy_device(const LineProxy* p) { return p->device.c_str(); }
const char* line_proxy_lines_path(const LineProxy* p) { return p->lines_path.c_str(); }

void line_proxy_set_rates(LineProxy* p, const LineProxyRates& rates) {
    std::lock_guard<std::mutex> g(p->mu);
    p->rates = rates;
    p->spoil_to_sim.cutting = 0;
    p->spoil_to_driver.cutting = 0;
}

LineProxyStats* line_proxy_stats(LineProxy* p) { return &p->stats; }
