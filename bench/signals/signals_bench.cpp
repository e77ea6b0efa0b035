// Signal requests: how many a caller runs per second on a slave that answers at once; how much
// CPU the caller's thread spends while it polls a slave that answers "not yet" for 2 s; and how
// late SISignal hands over an answer once the slave has it. The waiting benchmarks run on an
// in-process slave and on the BrekD driver's read exchange over a pseudo-terminal to its
// simulator (channels of their own), once as fast as the pty goes and once with the simulator
// taking the line time of 115200 baud, and on the Ventrosil driver's read over loopback to the
// network multiplexer simulator. Every benchmark sets up what it needs, so that each runs alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <random>
#include <vector>

#include "boards/board_slave_ops.h"
#include "core/cdb_image.h"
#include "core/cdb_lookup.h"
#include "core/channel.h"
#include "core/library_init.h"
#include "core/output_hooks.h"
#include "core/signal_request.h"
#include "core/slave_ops.h"
#include "core/slave_system.h"
#include "core/task_engine.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/seams_control.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "qorn/qorn.h"
#include "sim/boards/board_sim.h"
#include "sim/brekd/brekd_sim.h"
#include "sim/slave/scripted_slave.h"
#include "sim/vci/vci_sim.h"
#include "tests/support/program_item.h"
#include "tests/support/vci_cdb.h"
#include "tools/cdb_writer/cdb_writer.h"
#include "tools/fw_writer/fw_writer.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// The BrekD simulator as fast as the pty goes, or taking the line time of 115200 baud; a
// board module whose ECU set-up program never ends.
enum class Slave { InProcess, BrekdPty, BrekdLine, Ventrosil, BoardConnecting };
constexpr int kInProcessIndex = 0;
constexpr int kVciIndex = 3;
constexpr int kBoardIndex = 4;
constexpr int kBrekdIndex[2] = {1, 2};
constexpr uint32_t kBrekdCom[2] = {7, 8};
constexpr size_t kAnswerSize = 8;

// The moment the slave has its answer; the simulator's thread reads it too.
std::atomic<SteadyClock::rep> g_available{0};

bool answer_available() { return SteadyClock::now().time_since_epoch().count() >= g_available.load(); }
void make_available_in(SteadyClock::duration d) { g_available.store((SteadyClock::now() + d).time_since_epoch().count()); }
SteadyClock::time_point available_at() { return SteadyClock::time_point(SteadyClock::duration(g_available.load())); }

// ---- The in-process slave ----

sim::ScriptedSlave* g_slave = nullptr;
slave_io g_desc{};

int answer_now() { return 0; }
// A slave program that ends once its answer is available.
int answer_later() { return answer_available() ? 0 : 1; }

// The library ready, no output hooks, and the channel of `index` selected for a request.
SIChannel* select_channel(int index) {
    g_si_state = kSIStateReady;
    g_si_output.error = nullptr;
    g_si_output.debug = nullptr;
    SISelectChannel(index);
    g_si_cur.ch->tables_reserved = 1;
    return g_si_cur.ch;
}

SIChannel* in_process_channel() {
    static sim::ScriptedSlave slave(0);
    if (g_slave == nullptr) {
        g_slave = &slave;
        slave.install(&g_desc);
        slave.script_ioctl(SI_IOCTL_7, {1});
        SIAllocChannel(kInProcessIndex, &g_desc);
    }
    return select_channel(kInProcessIndex);
}

// ---- The BrekD simulator over a pseudo-terminal ----

int sim_take_all(void*, const uint8_t*, size_t) { return 1; }
// "Not yet" (an empty reply) until the answer is available.
size_t sim_read(void*, size_t wanted, uint8_t* out, size_t cap) {
    if (!answer_available()) return 0;
    size_t n = std::min(wanted, cap);
    std::memset(out, 0x5A, n);
    return n;
}

struct BrekdRig {
    BrekdSimBackend backend{nullptr, sim_take_all, sim_read, nullptr, nullptr, nullptr};
    BrekdSim* sim = nullptr;
    DynLib lib = nullptr;
    slave_io desc{};
    bool ready = false;
};
BrekdRig g_brekd_rigs[2];

int fw_none(int, const char*, const char*, void**) { return -1; }

// The driver library beside this program, booted on the simulator's port (the older SIO
// slave needs no firmware). Null (and the benchmark skipped) when that fails.
SIChannel* brekd_channel(benchmark::State& state, bool line_rate) {
    const int k = line_rate ? 1 : 0;
    BrekdRig& rig = g_brekd_rigs[k];
    const int index = kBrekdIndex[k];
    const uint32_t com = kBrekdCom[k];
    if (rig.sim == nullptr) {
        BrekdSimConfig config;
        config.backend = &rig.backend;
        config.ready_byte = 0xE5;
        config.line_baud = line_rate ? 115200 : 0;
        rig.sim = brekd_sim_start(config);
        if (rig.sim == nullptr) {
            state.SkipWithError("no pseudo-terminal");
            return nullptr;
        }
        brekd_sim_export_env(rig.sim, static_cast<int>(com));
        rig.lib = dynlib_load_beside("QORNBrekD.DLL", reinterpret_cast<const void*>(&sim_read));
        if (rig.lib != nullptr) {
            auto boot = reinterpret_cast<SlaveBootFn>(dynlib_symbol(rig.lib, "SlaveSioBoot"));
            rig.desc.port = com | 0x55u << 8;
            rig.desc.read_firmware_table = fw_none;
            rig.desc.write = reinterpret_cast<SlaveWriteFn>(dynlib_symbol(rig.lib, "SlaveSioWrite"));
            rig.desc.read = reinterpret_cast<SlaveReadFn>(dynlib_symbol(rig.lib, "SlaveSioRead"));
            rig.desc.ioctl = reinterpret_cast<SlaveIoctlFn>(dynlib_symbol(rig.lib, "SlaveSioIoctl"));
            int r = 1;
            for (int i = 0; boot != nullptr && r == 1 && i < 20; ++i) r = boot(index, &rig.desc);
            rig.ready = r == 0 && rig.desc.read != nullptr && rig.desc.write != nullptr;
            if (rig.ready) SIAllocChannel(index, &rig.desc);
        }
    }
    if (!rig.ready) {
        state.SkipWithError("the BrekD driver did not boot on the simulator");
        return nullptr;
    }
    return select_channel(index);
}

// ---- The Ventrosil driver over loopback to the network multiplexer simulator ----

// Slave reads find nothing until the answer is available.
bool hold_reads() { return !answer_available(); }

struct VciRig {
    VciSim* sim = nullptr;
    DynLib lib = nullptr;
    std::string file;
    slave_io desc{};
    bool ready = false;
};
VciRig g_vci;

// The CDB, with the multiplexer's firmware behind its body, in a file of this process.
bool write_vci_cdb(const std::string& path) {
    cdbw::Cdb cdb;
    // Frames for the multiplexer's flash CDB: one loaded at boot, the index of the on-demand
    // frames and one of those.
    vci_add_flash_frames(cdb, 500);
    return vci_write_cdb(path, cdb);
}

// The driver library beside this program, booted through the toolkit stand-in on the
// simulator. Null (and the benchmark skipped) when that fails.
SIChannel* vci_channel(benchmark::State& state) {
    VciRig& rig = g_vci;
    if (rig.sim == nullptr) {
        VciSimOptions options;
        options.lifetime_ms = 3600000;
        rig.sim = vci_sim_start_free(process_id() * 41u + 5u, options);
        if (rig.sim == nullptr) {
            state.SkipWithError("no loopback address free");
            return nullptr;
        }
        vci_sim_mux(rig.sim, [](vcimux::Mux&, vcimux::Faults& f) { f.hold_reads = hold_reads; });
        rig.file = (std::filesystem::temp_directory_path() / ("qorn-signals-bench-" + std::to_string(process_id()) + ".cdb")).string();
        const std::string toolkit = "address=" + vci_dotted(vci_sim_address(rig.sim));
        setenv("QORN_TOOLKIT", toolkit.c_str(), 1);
        rig.lib = write_vci_cdb(rig.file) ? dynlib_load_beside("QornVCI.DLL", reinterpret_cast<const void*>(&sim_read)) : nullptr;
        if (rig.lib != nullptr) {
            auto boot = reinterpret_cast<SlaveBootFn>(dynlib_symbol(rig.lib, "SlaveVCIBoot"));
            rig.desc.port = VciSimOptions{}.control_port;
            rig.desc.flash_cache = 1;
            rig.desc.cdb_path = rig.file.c_str();
            rig.desc.write = reinterpret_cast<SlaveWriteFn>(dynlib_symbol(rig.lib, "SlaveVCIWrite"));
            rig.desc.read = reinterpret_cast<SlaveReadFn>(dynlib_symbol(rig.lib, "SlaveVCIRead"));
            rig.desc.ioctl = reinterpret_cast<SlaveIoctlFn>(dynlib_symbol(rig.lib, "SlaveVCIIoctl"));
            rig.ready = boot != nullptr && boot(kVciIndex, &rig.desc) == 0 && rig.desc.read != nullptr;
            if (rig.ready) SIAllocChannel(kVciIndex, &rig.desc);
        }
        std::filesystem::remove(rig.file);
    }
    if (!rig.ready) {
        state.SkipWithError("the Ventrosil driver did not boot on the simulator");
        return nullptr;
    }
    return select_channel(kVciIndex);
}

// The slave has an answer of kAnswerSize bytes (a status answer), held until it is available.
void vci_queue_answer() {
    vci_sim_mux(g_vci.sim, [](vcimux::Mux& m, vcimux::Faults&) {
        const uint8_t status_command = 4;
        if (m.model.Pending() < kAnswerSize) m.model.FromMaster(&status_command, 1);
    });
}

// ---- A board module running an ECU's set-up program that never ends ----

struct BoardRig {
    BoardSim* sim = nullptr;
    sim::SlaveModel model;
    uint16_t ecu = 0, signal = 0;
    bool ready = false;
};
BoardRig g_board_rig;

fw::Image board_image(const char* name, uint32_t address, size_t bytes) {
    fw::Image img;
    img.name = name;
    img.extended = true;
    img.segments = {fw::Segment{address, std::vector<uint8_t>(bytes, 0x5A), 0}, fw::Segment{0, {}, 0}};
    return img;
}

// MOTOR on pin 2 with RPM and its set-up program SETUP, the board's firmware behind the body.
bool write_board_cdb(const std::string& path) {
    cdbw::Cdb c;
    c.series_names = {"S0"};
    c.cards.resize(1);
    c.cards[0].ecu_entries[0] = {2, 0};
    for (int p = 0; p < 4; ++p) c.cards[0].local_sizes.push_back({16 | 16 << 16, 16 | 16 << 16});
    cdbw::Ecu m;
    m.name = "MOTOR";
    m.size_af = 100;
    m.signals = {{"RPM", {four_byte_program(1)}}, {"SETUP", {four_byte_program(2)}}};
    c.ecus = {m};
    // Tokens do not depend on the index records: the set-up program's token from a first image.
    cdbw::Bytes image = cdbw::BuildImage(c);
    uint16_t ecu = 0, setup = 0;
    if (CdbSetImage(image.data(), uint32_t(image.size())) != 0 || CdbSignalToken("MOTOR", "SETUP", &ecu, &setup) != 0)
        return false;
    CdbSetImage(nullptr, 0);
    c.ecus[0].setup_program = setup;
    fw::Container f;
    f.prefix = cdbw::BuildFile(c);
    f.images = {board_image("CS_AC_BOOT_RAM_CODE", 0x100, 300), board_image("BREKC_OP", 0x8000, 4096)};
    return fw::write_file(path, fw::build(f));
}

// A PCI BrekC card whose module runs on a thread of its own, booted with the CDB's firmware.
SIChannel* board_channel(benchmark::State& state) {
    BoardRig& rig = g_board_rig;
    if (rig.sim == nullptr) {
        rig.sim = new BoardSim();
        rig.sim->keep_log = false;
        SimBoard& b = rig.sim->pci[0];
        b.present = true;
        b.modules[0].present = true;
        rig.sim->install({"vorkcpci"});
        rig.sim->run_module(b, 0, &rig.model);
        const std::string file =
            (std::filesystem::temp_directory_path() / ("qorn-signals-bench-board-" + std::to_string(process_id()) + ".cdb")).string();
        slave_io* d = nullptr;
        rig.ready = write_board_cdb(file) && SILoadCdb(1, file.c_str()) == 0 &&
                    CdbSignalToken("MOTOR", "RPM", &rig.ecu, &rig.signal) == 0 && DetermineSlaveSystem("BREKC0", &d) == 0 &&
                    d->boot(kBoardIndex, d) == 0 && SIAllocChannel(kBoardIndex, d) == 0;
        std::filesystem::remove(file);
    }
    if (!rig.ready) {
        state.SkipWithError("the board did not boot on the simulator");
        return nullptr;
    }
    return select_channel(kBoardIndex);
}

// The request as a start of MOTOR/RPM leaves it: its top task sets the connection up, and the
// set-up program answers once and never ends. Its time-out ends the wait after 2 s.
void board_prepare(SIChannel* ch) {
    g_board_rig.model.add_program(sim::req::Result({1}));
    ch->req_ecu = ch->last_ecu = g_board_rig.ecu;
    ch->req_signal = ch->last_program = g_board_rig.signal;
    ch->active_timeout = 2000;
}

// The module's thread stops with the case: it would take a processor from the ones after it.
void board_stop() {
    if (g_board_rig.sim != nullptr) g_board_rig.sim->stop_modules();
    BrekSlaveReset();
    g_board_rig.ready = false;
}

uint8_t g_answer[kAnswerSize];
// A task that reads the answer from the slave.
int read_answer() { return SISlaveRead(g_answer, sizeof g_answer, static_cast<int>(sizeof g_answer)) == 0 ? 0 : 1; }

SIChannel* channel_for(benchmark::State& state, Slave kind) {
    switch (kind) {
        case Slave::InProcess: return in_process_channel();
        case Slave::Ventrosil: return vci_channel(state);
        case Slave::BoardConnecting: return board_channel(state);
        default: return brekd_channel(state, kind == Slave::BrekdLine);
    }
}
SITaskFn waiting_task(Slave kind) {
    if (kind == Slave::BoardConnecting) return DoTheSignal;
    return kind == Slave::InProcess ? answer_later : read_answer;
}
int index_of(Slave kind) {
    switch (kind) {
        case Slave::InProcess: return kInProcessIndex;
        case Slave::Ventrosil: return kVciIndex;
        case Slave::BoardConnecting: return kBoardIndex;
        default: return kBrekdIndex[kind == Slave::BrekdLine ? 1 : 0];
    }
}
// The BrekD simulator's counters behind a BrekD variant, else null.
BrekdSimStats* brekd_stats(Slave kind) {
    if (kind != Slave::BrekdPty && kind != Slave::BrekdLine) return nullptr;
    BrekdSim* sim = g_brekd_rigs[kind == Slave::BrekdLine ? 1 : 0].sim;
    return sim != nullptr ? brekd_sim_stats(sim) : nullptr;
}
// What a slave needs before a request waits on it.
void prepare_answer(Slave kind) {
    if (kind == Slave::Ventrosil) vci_queue_answer();
    if (kind == Slave::BoardConnecting) board_prepare(g_si_cur.ch);
}

// A request whose top task is `handler`, as a start leaves it.
void begin_task(SIChannel* ch, SITaskFn handler) {
    ch->cmd_sequence += 1;
    ch->phase = SI_PHASE_RUNNING;
    ch->tasks.top = 0;
    ch->tasks.handlers[0] = handler;
    SISetCurrentFrame();
    ch->status = 0;
    ch->start_time = g_si_milliseconds();
    ch->result = nullptr;
    ch->result_length = &ch->own_length;
    ch->capacity = 0;
    ch->answer_count = 0;
    ch->queued = 0;
    ch->running_seq = kSINoSequence;
    ch->running_return = 2;
}

// Polls the running request until it ends.
int collect(int index) {
    int r = 1;
    while (r > 0) r = SISignal(index, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    return r;
}

// A request of no ECU: the engine's whole road without CDB work.
void BM_SignalsPerSecond(benchmark::State& state) {
    in_process_channel();
    uint8_t buf[8];
    for (auto _ : state) {
        uint16_t len = sizeof buf;
        int r = SISignal(kInProcessIndex, 1, nullptr, nullptr, buf, &len, nullptr, 0);
        if (r > 0) r = collect(kInProcessIndex);
        benchmark::DoNotOptimize(r);
    }
    state.counters["signals/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignalsPerSecond);

// Added latency: the mode-0 calls that collect a request whose task has finished.
void BM_CollectFinished(benchmark::State& state) {
    SIChannel* ch = in_process_channel();
    for (auto _ : state) {
        begin_task(ch, answer_now);
        benchmark::DoNotOptimize(collect(kInProcessIndex));
    }
}
BENCHMARK(BM_CollectFinished);

// CPU seconds of the caller's thread per wall second while it polls a slave that answers
// "not yet" for 2 s, or a board module whose ECU set-up program never ends until the request's
// time-out of 2 s. Limits: 0.05 in process, for the board, for Ventrosil and for BrekD at 115200
// baud; BrekD on a raw pty pays what a pause outside its frames leaves (aim: 0.08).
// process_cpu_s_per_s adds the simulator's thread. The BrekD variants also report the longest
// silence the slave saw inside a request frame (frame_gap_max_us): the handshake's turn-around,
// never a pause.
void BM_WaitCpuPerSecond(benchmark::State& state, Slave kind) {
    SIChannel* ch = channel_for(state, kind);
    if (ch == nullptr) return;
    BrekdSimStats* brekd = brekd_stats(kind);
    for (auto _ : state) {
        if (brekd != nullptr) brekd->frame_gap_max_us = 0;
        make_available_in(std::chrono::seconds(2));
        prepare_answer(kind);
        begin_task(ch, waiting_task(kind));
        const WaitCounts waits0 = wait_counts();
        const uint64_t thread0 = clock_thread_cpu_ns();
        const std::clock_t process0 = std::clock();
        const auto t0 = SteadyClock::now();
        int r = collect(index_of(kind));
        const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        state.counters["cpu_s_per_s"] = double(clock_thread_cpu_ns() - thread0) / 1e9 / wall;
        state.counters["process_cpu_s_per_s"] = double(std::clock() - process0) / CLOCKS_PER_SEC / wall;
        // The engine's own waits: sleeps taken, and those left out because the step had waited.
        const WaitCounts waits = wait_counts();
        state.counters["engine_sleeps_per_s"] = double(waits.sleeping - waits.skipped - waits0.sleeping + waits0.skipped) / wall;
        state.counters["engine_sleeps_left_out_per_s"] = double(waits.skipped - waits0.skipped) / wall;
        state.counters["result"] = r;
        if (brekd != nullptr) state.counters["frame_gap_max_us"] = double(brekd->frame_gap_max_us.load());
    }
    if (kind == Slave::BoardConnecting) board_stop();
}
BENCHMARK_CAPTURE(BM_WaitCpuPerSecond, in_process, Slave::InProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WaitCpuPerSecond, brekd_pty, Slave::BrekdPty)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WaitCpuPerSecond, brekd_line_115200, Slave::BrekdLine)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WaitCpuPerSecond, ventrosil, Slave::Ventrosil)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WaitCpuPerSecond, board_connecting, Slave::BoardConnecting)->Iterations(1)->Unit(benchmark::kMillisecond);

// From the moment the slave has its answer to the moment SISignal returns it, over requests
// whose answers come 2 to 12 ms after they started (deep enough into any back-off). Every
// other request runs with the waits only yielding, as the poll loops did when they spun; the
// added_* counters are what giving the processor away adds to that, measured side by side in
// this run (the limit is 1500 us for the median in every case).
void BM_AnswerLatency(benchmark::State& state, Slave kind) {
    SIChannel* ch = channel_for(state, kind);
    if (ch == nullptr) return;
    constexpr int kSamples = 300;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(2000, 12000);
    std::vector<double> us[2];  // [0] waits giving the processor away, [1] spinning
    int failures = 0;
    for (auto _ : state) {
        for (auto& v : us) v.clear();
        for (int i = 0; i < 2 * kSamples; ++i) {
            const int spin = i & 1;
            seams_wait_spin(spin != 0);
            make_available_in(std::chrono::hours(1));
            prepare_answer(kind);
            begin_task(ch, waiting_task(kind));
            make_available_in(std::chrono::microseconds(delay_us(rng)));
            int r = collect(index_of(kind));
            const auto done = SteadyClock::now();
            if (r != 0) ++failures;
            us[spin].push_back(std::chrono::duration<double, std::micro>(done - available_at()).count());
        }
        seams_wait_spin(false);
    }
    for (auto& v : us) std::sort(v.begin(), v.end());
    const auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
    const auto p99 = [](const std::vector<double>& v) { return v[v.size() * 99 / 100]; };
    state.counters["latency_median_us"] = median(us[0]);
    state.counters["latency_p99_us"] = p99(us[0]);
    state.counters["spinning_median_us"] = median(us[1]);
    state.counters["spinning_p99_us"] = p99(us[1]);
    state.counters["added_median_us"] = median(us[0]) - median(us[1]);
    state.counters["added_p99_us"] = p99(us[0]) - p99(us[1]);
    state.counters["failures"] = failures;
}
BENCHMARK_CAPTURE(BM_AnswerLatency, in_process, Slave::InProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswerLatency, brekd_pty, Slave::BrekdPty)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswerLatency, brekd_line_115200, Slave::BrekdLine)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswerLatency, ventrosil, Slave::Ventrosil)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
