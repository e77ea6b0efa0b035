// Exchanges over the pseudo-terminal with the simulator: rate, payload throughput, caller CPU
// time (the CPU column), the line efficiency the same frames would have at 115200 baud, and the
// cost of one exchange beside a plain round trip of one byte over a pseudo-terminal measured in
// the same run, with the line turn-arounds an exchange needs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_link.h"
#include "drivers/brekd/sio_port.h"
#include "platform/serial.h"
#include "sim/brekd/brekd_sim.h"

namespace {

constexpr double kLineBytesPerSecond = 115200.0 / 10.0;  // 8N1: ten bit times a byte

int take_all(void*, const uint8_t*, size_t) { return 1; }
size_t give_wanted(void*, size_t wanted, uint8_t* out, size_t cap) {
    size_t n = wanted < cap ? wanted : cap;
    std::memset(out, 0x5A, n);
    return n;
}

constexpr int kEchoCom = 9;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median seconds of one byte there and back over a pseudo-terminal whose far end echoes it
// from a thread, both ends waiting on readiness; 0 when no pseudo-terminal can be had.
double pty_round_trip_seconds(int trips) {
    char path[128];
    SerialPort far = serial_pty_open(path, sizeof path);
    if (far == 0) return 0;
    setenv(("QORN_COM" + std::to_string(kEchoCom)).c_str(), path, 1);
    SerialPort near = serial_open(kEchoCom);
    if (near == 0 || serial_configure(near, 115200, 0, 8, 1) != 0) {
        if (near != 0) serial_close(near);
        serial_close(far);
        return 0;
    }
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        uint8_t b[16];
        while (!stop.load()) {
            if (serial_wait(far, false, 5) == 0) continue;
            int n = serial_read(far, b, sizeof b);
            if (n > 0) serial_write(far, b, static_cast<size_t>(n));
        }
    });
    std::vector<double> each;
    each.reserve(static_cast<size_t>(trips));
    int done = 0;
    for (; done < trips; ++done) {
        auto t0 = std::chrono::steady_clock::now();
        uint8_t b = static_cast<uint8_t>(done);
        if (serial_write(near, &b, 1) != 1) break;
        int n = 0;
        for (int polls = 0; n == 0 && polls < 1000; ++polls) {
            serial_wait(near, false, 5);
            n = serial_read(near, &b, 1);
        }
        if (n != 1) break;
        each.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    stop.store(true);
    echo.join();
    serial_close(near);
    serial_close(far);
    return done == trips ? median(each) : 0;
}

void run(benchmark::State& state, uint8_t type) {
    const double round_trip_before = pty_round_trip_seconds(1000);
    BrekdSimBackend backend{nullptr, take_all, give_wanted, nullptr, nullptr, nullptr};
    BrekdSimConfig config;
    config.backend = &backend;
    BrekdSim* sim = brekd_sim_start(config);
    if (sim == nullptr) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    brekd_sim_export_env(sim, 1);
    SioContext* ctx = SioContextNew(1, kSioIdBrekD, 0);
    if (SioOpen32(ctx, 'n', 8, 1) != 0) {
        state.SkipWithError("cannot open the port");
        brekd_sim_stop(sim);
        return;
    }
    auto size = static_cast<size_t>(state.range(0));
    uint8_t payload[kSioPayloadMax];
    std::memset(payload, 0xA5, sizeof payload);
    uint8_t reply[kSioPayloadMax];
    uint8_t want = static_cast<uint8_t>(size);
    BrekdSimStats* st = brekd_sim_stats(sim);
    uint64_t in0 = st->line_bytes_in, out0 = st->line_bytes_out, turns0 = st->turnarounds;
    int64_t failures = 0;
    std::vector<double> exchanges;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto e0 = std::chrono::steady_clock::now();
        int r = type == kSioWrite ? SioDialog(ctx, kSioWrite, 0, payload, size, nullptr, 0)
                                  : SioDialog(ctx, kSioRead, 0, &want, 1, reply, size);
        exchanges.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - e0).count());
        if (r != 0) ++failures;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Medians, and the round trip both before and after the exchanges: a busy machine moves both.
    const double round_trip = (round_trip_before + pty_round_trip_seconds(1000)) / 2;
    const double exchange = median(exchanges);
    auto n = static_cast<double>(state.iterations());
    // Host to slave: requests and the echoes of replies; slave to host: handshakes and replies.
    // On the line the echoes overlap the reply, so an exchange lasts request + handshake + reply.
    double host_to_slave = static_cast<double>(st->line_bytes_in - in0) / n;
    double slave_to_host = static_cast<double>(st->line_bytes_out - out0) / n;
    double reply_bytes = slave_to_host - 1;
    double request_bytes = host_to_slave - reply_bytes;
    double serial_bytes = request_bytes + 1 + reply_bytes;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    state.counters["line_bytes_per_exchange"] = serial_bytes;
    state.counters["line_efficiency"] = static_cast<double>(size) / serial_bytes;
    state.counters["payload_Bps_at_115200"] = kLineBytesPerSecond * static_cast<double>(size) / serial_bytes;
    // Payload throughput over the pseudo-terminal against the raw 115200-baud line rate.
    state.counters["x_line_rate"] = n * static_cast<double>(size) / seconds / kLineBytesPerSecond;
    state.counters["failures"] = static_cast<double>(failures);
    // One exchange against one plain byte round trip; ideally the turn-arounds it needs.
    const double turns = static_cast<double>(st->turnarounds - turns0) / n;
    state.counters["turnarounds_per_exchange"] = turns;
    state.counters["exchange_us"] = exchange * 1e6;
    state.counters["pty_round_trip_us"] = round_trip * 1e6;
    if (round_trip > 0) {
        state.counters["x_pty_round_trip"] = exchange / round_trip;
        state.counters["x_pty_round_trip_per_turnaround"] = turns > 0 ? exchange / round_trip / turns : 0;
    }
    ctx->ready_wait_ms = 50;
    SioContextFree(ctx);
    brekd_sim_stop(sim);
}

void BM_SioWrite(benchmark::State& state) { run(state, kSioWrite); }
void BM_SioRead(benchmark::State& state) { run(state, kSioRead); }

BENCHMARK(BM_SioWrite)->Arg(8)->Arg(200)->UseRealTime();
BENCHMARK(BM_SioRead)->Arg(8)->Arg(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
