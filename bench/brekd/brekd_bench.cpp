// Exchanges over the pseudo-terminal with the simulator: rate, payload throughput, caller CPU
// time (the CPU column), and the line efficiency the same frames would have at 115200 baud.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_link.h"
#include "drivers/brekd/sio_port.h"
#include "sim/brekd/brekd_sim.h"

namespace {

constexpr double kLineBytesPerSecond = 115200.0 / 10.0;  // 8N1: ten bit times a byte

int take_all(void*, const uint8_t*, size_t) { return 1; }
size_t give_wanted(void*, size_t wanted, uint8_t* out, size_t cap) {
    size_t n = wanted < cap ? wanted : cap;
    std::memset(out, 0x5A, n);
    return n;
}

void run(benchmark::State& state, uint8_t type) {
    BrekdSimBackend backend{nullptr, take_all, give_wanted, nullptr};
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
    uint64_t in0 = st->line_bytes_in, out0 = st->line_bytes_out;
    int64_t failures = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int r = type == kSioWrite ? SioDialog(ctx, kSioWrite, 0, payload, size, nullptr, 0)
                                  : SioDialog(ctx, kSioRead, 0, &want, 1, reply, size);
        if (r != 0) ++failures;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
