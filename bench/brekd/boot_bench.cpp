// BrekD boots against the simulated controller over a pseudo-terminal, and flash-CDB
// programming, each beside the time the same bytes need on a 115200-baud line (8N1: ten bit
// times a byte; the line is full duplex, so the busier direction bounds it). The pseudo-
// terminal has no baud rate: its wall time is what the code and the protocol's fixed waits
// cost. line_ratio = (line bound + wall time) / line bound estimates a real line against its
// bound (goal: at most 1.2, so that the line, not the code, sets the boot time). The paced
// runs (third argument 1) let the simulator hold every reply for the line time of the bytes
// before it: there line_ratio is wall time / line bound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "drivers/brekd/sio_context.h"
#include "qorn/qorn_brekd.h"
#include "shared/slave_io.h"
#include "sim/brekd/brekd_sim.h"
#include "tools/cdb_writer/cdb_writer.h"
#include "tools/fw_writer/fw_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr double kLineBytesPerSecond = 115200.0 / 10.0;

std::string write_cdb(const fs::path& dir, uint32_t crc, size_t flash_bytes) {
    cdbw::Cdb c;
    c.series_names = {"W100"};
    cdbw::Card card;
    card.port = 1;
    card.local_sizes = {{4096, 256}};
    c.cards = {card};
    cdbw::Ecu motor;
    motor.name = "MOTOR";
    motor.signals = {cdbw::Signal{"Rpm"}};
    c.ecus = {motor};
    cdbw::FlashEntry table;
    table.type = 1;
    table.data = {0, 0x50, 0, 0};
    cdbw::FlashEntry data;
    data.type = 0;
    data.target = 0x2000;
    data.data.resize(flash_bytes);
    for (size_t i = 0; i < flash_bytes; ++i) data.data[i] = static_cast<uint8_t>(i * 31);
    c.flash = {table, data};
    c.flash_check = crc;
    c.firmware = fw::brekd_boot_firmware();
    std::string path = (dir / "bench.cdb").string();
    cdbw::WriteFile(path, cdbw::BuildFile(c));
    return path;
}

struct Run {
    fs::path dir;
    Run() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("qorn-boot-bench-" + std::to_string(rd()));
        fs::create_directory(dir);
    }
    ~Run() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void report(benchmark::State& state, double seconds, uint64_t in, uint64_t out, uint64_t payload, bool paced) {
    double n = static_cast<double>(state.iterations());
    double bound = static_cast<double>(in > out ? in : out) / n / kLineBytesPerSecond;
    double wall = seconds / n;
    state.counters["line_bound_ms"] = bound * 1000;
    state.counters["wall_ms"] = wall * 1000;
    double line = paced ? wall : bound + wall;
    state.counters["line_ratio"] = bound > 0 ? line / bound : 0;
    state.counters["bytes_to_slave"] = static_cast<double>(in) / n;
    if (payload != 0) state.counters["payload_Bps_at_115200"] = static_cast<double>(payload) / n / line;
}

// One boot per iteration: cold (empty flash) or warm (monitor and operating code current).
void BM_Boot(benchmark::State& state) {
    auto mode = static_cast<uint16_t>(state.range(0));
    bool cold = state.range(1) != 0;
    bool paced = state.range(2) != 0;
    Run run;
    std::string cdb = write_cdb(run.dir, 0x1234, 4096);
    uint64_t in = 0, out = 0;
    double seconds = 0;
    int failures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BrekdSimConfig config;
        if (paced) config.line_baud = 115200;
        if (cold) {
            config.start_running = false;
            config.controller.monitor_version = 0;
            config.controller.flash_operating_version = 0;
        }
        BrekdSim* sim = brekd_sim_start(config);
        if (sim == nullptr) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        brekd_sim_export_env(sim, 1);
        slave_io io{};
        io.port = 1 | 0xB5 << 8;
        io.unit = mode;
        io.cdb_path = cdb.c_str();
        io.flash_cache = mode == 1 ? 0 : 1;
        BrekdSimStats* st = brekd_sim_stats(sim);
        uint64_t in0 = st->line_bytes_in, out0 = st->line_bytes_out;
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (SlaveDBoot(0, &io) != 0) ++failures;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        in += st->line_bytes_in - in0;
        out += st->line_bytes_out - out0;
        SlaveSioIoctl(0, SIOCLOSEB);
        brekd_sim_stop(sim);
        state.ResumeTiming();
    }
    report(state, seconds, in, out, 0, paced);
    state.counters["failures"] = failures;
}

// Flash-CDB programming of a warm slave: each iteration changes the section's check word,
// so that the boot programs the whole section again.
void BM_FlashCdbProgramming(benchmark::State& state) {
    auto bytes = static_cast<size_t>(state.range(0));
    bool paced = state.range(1) != 0;
    Run run;
    BrekdSimConfig config;
    if (paced) config.line_baud = 115200;
    BrekdSim* sim = brekd_sim_start(config);
    if (sim == nullptr) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    brekd_sim_export_env(sim, 1);
    BrekdSimStats* st = brekd_sim_stats(sim);
    uint64_t in = 0, out = 0;
    double seconds = 0;
    uint32_t crc = 1;
    int failures = 0;
    std::string cdb;
    for (auto _ : state) {
        state.PauseTiming();
        cdb = write_cdb(run.dir, ++crc, bytes);
        slave_io io{};
        io.port = 1 | 0xB5 << 8;
        io.unit = 4;
        io.cdb_path = cdb.c_str();
        io.flash_cache = 1;
        uint64_t in0 = st->line_bytes_in, out0 = st->line_bytes_out;
        int programs = brekd_sim_flash(sim).file_programs;
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (int rc = SlaveDBoot(0, &io); rc != 0) {
            ++failures;
            state.counters["last_error"] = rc;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        if (brekd_sim_flash(sim).file_programs != programs + 1) ++failures;
        in += st->line_bytes_in - in0;
        out += st->line_bytes_out - out0;
        state.ResumeTiming();
    }
    report(state, seconds, in, out, static_cast<uint64_t>(bytes) * state.iterations(), paced);
    state.counters["failures"] = failures;
    SlaveSioIoctl(0, SIOCLOSEB);
    brekd_sim_stop(sim);
}

// Mode (0 full check, 1 RAM, 4 no programming), cold flash, paced line.
BENCHMARK(BM_Boot)
    ->Args({0, 1, 0})->Args({0, 0, 0})->Args({1, 1, 0})->Args({4, 0, 0})
    ->Args({0, 1, 1})->Args({0, 0, 1})->Args({1, 1, 1})->Args({4, 0, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// Section bytes, paced line.
BENCHMARK(BM_FlashCdbProgramming)
    ->Args({16 * 1024, 0})->Args({64 * 1024, 0})->Args({64 * 1024, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
