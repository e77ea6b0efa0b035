#include "sim/brekd/line_proxy.h"

#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/serial.h"
#include "platform/wait.h"

struct LineProxy {
    SerialPort driver_side = 0;  // master of the proxy's own pseudo-terminal
    SerialPort sim_side = 0;     // the simulator's device, opened like a port
    std::string device;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mu;  // guards rates and generator
    LineProxyRates rates;
    std::mt19937 rng;
    int cutting = 0;  // bytes of a cut still to drop
    LineProxyStats stats;
};

namespace {

bool chance(LineProxy* p, uint32_t per_million) {
    return per_million != 0 && p->rng() % 1000000u < per_million;
}

// The bytes of one read, spoiled as the rates say.
std::vector<uint8_t> spoil(LineProxy* p, const uint8_t* in, int n) {
    std::lock_guard<std::mutex> g(p->mu);
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(n) + 4);
    for (int i = 0; i < n; ++i) {
        ++p->stats.bytes;
        uint8_t b = in[i];
        if (p->cutting > 0) {
            --p->cutting;
            continue;
        }
        if (chance(p, p->rates.cut)) {
            ++p->stats.cuts;
            p->cutting = static_cast<int>(p->rng() % 16);
            continue;
        }
        if (chance(p, p->rates.drop)) {
            ++p->stats.drops;
            continue;
        }
        if (chance(p, p->rates.insert)) {
            ++p->stats.inserts;
            out.push_back(static_cast<uint8_t>(p->rng()));
        }
        if (chance(p, p->rates.flip)) {
            ++p->stats.flips;
            b ^= static_cast<uint8_t>(1u << (p->rng() % 8));
        }
        out.push_back(b);
    }
    return out;
}

// Writes all of it unless the proxy stops; a full output waits for room.
void put(LineProxy* p, SerialPort to, const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    while (at < bytes.size() && !p->stop.load()) {
        int w = serial_write(to, bytes.data() + at, bytes.size() - at);
        if (w < 0) return;
        if (w == 0) {
            serial_wait(to, true, 1);
            continue;
        }
        at += static_cast<size_t>(w);
    }
}

// Moves what is waiting on one side to the other; true when anything moved.
bool pass(LineProxy* p, SerialPort from, SerialPort to) {
    uint8_t buf[512];
    int n = serial_read(from, buf, sizeof buf);
    if (n <= 0) return false;
    put(p, to, spoil(p, buf, n));
    return true;
}

void run(LineProxy* p) {
    IdleWait w{};
    while (!p->stop.load()) {
        bool moved = pass(p, p->driver_side, p->sim_side);
        moved = pass(p, p->sim_side, p->driver_side) || moved;
        if (moved) {
            wait_progress(&w);
        } else {
            serial_wait(p->driver_side, false, 1);
            wait_idle(&w);
        }
    }
}

}  // namespace

LineProxy* line_proxy_start(const char* sim_device, int via_com, uint32_t seed) {
    auto* p = new LineProxy;
    p->rng.seed(seed);
    std::string var = "QORN_COM" + std::to_string(via_com);
    env_set(var.c_str(), sim_device);
    env_unset((var + "_LINES").c_str());
    char path[128];
    p->driver_side = serial_pty_open(path, sizeof path);
    p->sim_side = serial_open(via_com);
    if (p->driver_side == 0 || p->sim_side == 0 || serial_configure(p->sim_side, 115200, 0, 8, 1) != 0) {
        line_proxy_stop(p);
        return nullptr;
    }
    p->device = path;
    p->thread = std::thread(run, p);
    return p;
}

void line_proxy_stop(LineProxy* p) {
    if (p == nullptr) return;
    p->stop.store(true);
    if (p->thread.joinable()) p->thread.join();
    if (p->sim_side != 0) serial_close(p->sim_side);
    if (p->driver_side != 0) serial_close(p->driver_side);
    delete p;
}

const char* line_proxy_device(const LineProxy* p) { return p->device.c_str(); }

void line_proxy_set_rates(LineProxy* p, const LineProxyRates& rates) {
    std::lock_guard<std::mutex> g(p->mu);
    p->rates = rates;
    p->cutting = 0;
}

LineProxyStats* line_proxy_stats(LineProxy* p) { return &p->stats; }
