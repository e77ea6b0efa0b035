// Signal requests: how many a caller runs per second on a slave that answers at once, and
// how much CPU the caller's thread spends while it polls a slave that answers after 2 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "core/channel.h"
#include "core/library_init.h"
#include "core/output_hooks.h"
#include "core/task_engine.h"
#include "qorn/qorn.h"
#include "sim/slave/scripted_slave.h"

namespace {

sim::ScriptedSlave* g_slave = nullptr;
slave_io g_desc{};
uint32_t g_answer_at = 0;

int answer_now() { return 0; }
// A slave program that ends once the clock has reached g_answer_at.
int answer_later() { return g_si_milliseconds() >= g_answer_at ? 0 : 1; }

void setup() {
    static sim::ScriptedSlave slave(0);
    if (g_slave == nullptr) {
        g_slave = &slave;
        slave.install(&g_desc);
        slave.script_ioctl(SI_IOCTL_7, {1});
        SIAllocChannel(0, &g_desc);
        g_si_state = kSIStateReady;
        g_si_output.error = nullptr;
        g_si_output.debug = nullptr;
    }
    SISelectChannel(0);
    g_si_cur.ch->tables_reserved = 1;
}

// A request whose top task is `handler`, as a start leaves it.
void begin_task(SIChannel* ch, SITaskFn handler) {
    ch->phase = SI_PHASE_RUNNING;
    ch->tasks.top = 0;
    ch->tasks.handlers[0] = handler;
    SISetCurrentFrame();
    ch->status = 0;
    ch->start_time = g_si_milliseconds();
}

// A request of no ECU: the engine's whole road without CDB work.
void BM_SignalsPerSecond(benchmark::State& state) {
    setup();
    uint8_t buf[8];
    for (auto _ : state) {
        uint16_t len = sizeof buf;
        int r = SISignal(0, 1, nullptr, nullptr, buf, &len, nullptr, 0);
        while (r > 0) r = SISignal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        benchmark::DoNotOptimize(r);
    }
    state.counters["signals/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignalsPerSecond);

// Added latency: the mode-0 calls that collect a request whose task has finished.
void BM_CollectFinished(benchmark::State& state) {
    setup();
    SIChannel* ch = g_si_cur.ch;
    for (auto _ : state) {
        begin_task(ch, answer_now);
        int r = SISignal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        while (r > 0) r = SISignal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CollectFinished);

// CPU seconds per wall second while the caller polls for 2 s.
void BM_WaitCpuPerSecond(benchmark::State& state) {
    setup();
    SIChannel* ch = g_si_cur.ch;
    for (auto _ : state) {
        begin_task(ch, answer_later);
        g_answer_at = g_si_milliseconds() + 2000;
        const std::clock_t c0 = std::clock();
        const auto t0 = std::chrono::steady_clock::now();
        int r = 1;
        while (r > 0) r = SISignal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["cpu_s_per_s"] = double(std::clock() - c0) / CLOCKS_PER_SEC / wall;
    }
}
BENCHMARK(BM_WaitCpuPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
