// Control round trips over loopback against the simulator, beside a plain TCP echo round trip
// of the same size measured in the same run; and the driver's own waiting: the CPU its caller's
// thread spends in a control exchange whose answer comes 2 s late, or never (the receive
// time-out of 2 s ends it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "sim/vci/vci_sim.h"
#include "drivers/ventrosil/vci_device.h"
#include "drivers/ventrosil/vci_firmware.h"
#include "drivers/ventrosil/vci_threads.h"
#include "tools/fw_writer/fw_writer.h"

#include <filesystem>
#include <string>

namespace {

// Each iteration times one SIVCIKeepAlive call. The connection is opened before the loop and
// closed after it, so neither shows in the result. The records are put together by hand on the
// stack and point at each other, so they must stay in place until SIVCICloseControlPort has
// returned.
void BM_VciKeepAliveRoundTrip(benchmark::State& state) {
    // The process id keeps runs in different processes apart, and the added constant keeps the
    // benchmarks of one run apart: process 1000 passes 31001 here, while the Session benchmarks
    // pass 31007, 31011 and 31013.
    VciSim* sim = vci_sim_start_free(process_id() * 31u + 1u, VciSimOptions{});
    if (sim == nullptr) {
        state.SkipWithError("no loopback address free");
        return;
    }
    VciLocateSettings settings{};
    VciToolkitRecord toolkit{};
    toolkit.settings = &settings;
    VciConnection con{};
    con.server_address = vci_sim_address(sim);
    VciSlaveRecord slave{};
    slave.connection = &con;
    slave.toolkit = &toolkit;
    SetGlobalError(0);
    VciSocketLogonReset(5000);
    // A failed connect falls through to the shared clean-up below instead of returning, so the
    // port is closed and the simulator stopped on this path too.
    if (IPConnect(&slave, true) != 0) {
        state.SkipWithError("connect failed");
    } else {
        for (auto _ : state)
            if (SIVCIKeepAlive(&slave) != 0) {
                state.SkipWithError("keepalive failed");
                break;
            }
        state.SetItemsProcessed(state.iterations());
    }
    // The driver's side closes first, while the simulator is still running.
    SIVCICloseControlPort(&slave, true);
    vci_sim_stop(sim);
}
// Wall time drives the iteration count and the rate. The calling thread spends much of a round
// trip waiting, which its CPU time would not show.
BENCHMARK(BM_VciKeepAliveRoundTrip)->UseRealTime();

// Slow delays the simulator's answers by 2000 ms; Silent switches them off.
enum class Peer { Slow, Silent };

// CPU seconds of the caller's thread per wall second inside SIVCIControlDialog.
void BM_WaitCpuPerSecond(benchmark::State& state, Peer peer) {
    VciSim* sim = vci_sim_start_free(process_id() * 37u + 3u, VciSimOptions{});
    if (sim == nullptr) {
        state.SkipWithError("no loopback address free");
        return;
    }
    VciLocateSettings settings{};
    VciToolkitRecord toolkit{};
    toolkit.settings = &settings;
    VciConnection con{};
    con.server_address = vci_sim_address(sim);
    VciSlaveRecord slave{};
    slave.connection = &con;
    slave.toolkit = &toolkit;
    SetGlobalError(0);
    // Slow needs a time-out longer than the 2000 ms delay, so that the answer still arrives;
    // Silent uses 2000 ms, so that both cases wait about equally long.
    VciSocketLogonReset(peer == Peer::Slow ? 5000 : 2000);
    if (IPConnect(&slave, true) != 0) {
        state.SkipWithError("connect failed");
    } else {
        // The knobs are turned only after IPConnect, so the connect itself meets a simulator that
        // answers normally.
        if (peer == Peer::Slow)
            vci_sim_knobs(sim)->delay_ms.store(2000);
        else
            vci_sim_knobs(sim)->silent.store(true);
        for (auto _ : state) {
            uint8_t rx[64];
            // Passed by address, so it is set to the buffer's size again before each call.
            int rx_length = sizeof rx;
            int status = 0;
            // The CPU clocks are read before the wall clock starts and again after it stops, so
            // the wall interval lies inside both CPU intervals.
            const uint64_t thread0 = clock_thread_cpu_ns();
            const std::clock_t process0 = std::clock();
            const auto t0 = std::chrono::steady_clock::now();
            int r = SIVCIControlDialog(rx, &rx_length, &slave, VCISVRCMD_KEEPALIVE, nullptr, 0, &status, false,
                                       "KEEPALIVE_HINT");
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // Nanoseconds of CPU become seconds and are divided by the wall time: 2,000,000 ns
            // over a 2 s wait gives 0.001, whereas a thread that spins all the while comes out
            // near 1.
            state.counters["cpu_s_per_s"] = double(clock_thread_cpu_ns() - thread0) / 1e9 / wall;
            // Process-wide processor time also takes in the other threads, so work moved off the
            // caller's thread still shows up here.
            state.counters["process_cpu_s_per_s"] = double(std::clock() - process0) / CLOCKS_PER_SEC / wall;
            // The result is reported rather than checked, because in the Silent case a failed
            // exchange is the very thing being measured.
            state.counters["result"] = r;
        }
    }
    SIVCICloseControlPort(&slave, true);
    vci_sim_stop(sim);
}
// One iteration already takes about 2 s, so the count is fixed instead of left to the library. The
// counters are assigned, not summed, and would hold only the last iteration of a longer run.
BENCHMARK_CAPTURE(BM_WaitCpuPerSecond, vci_control_slow, Peer::Slow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WaitCpuPerSecond, vci_control_silent, Peer::Silent)->Iterations(1)->Unit(benchmark::kMillisecond);

// Lives on the benchmark's stack and is lent to echo_main, which only accepts on the listener; the
// benchmark closes it after the join.
struct Echo {
    Socket listener;
    std::atomic<bool> stop{false};
};

// Serves a single connection: it collects a full message, sends it back, and ends on a stop
// request, a closed peer or a socket error.
void echo_main(PlatformThread* self, void* arg) {
    auto* e = static_cast<Echo*>(arg);
    // Accepting in 50 ms slices lets the thread notice a stop request even if the client never
    // connects.
    Socket s = kNoSocket;
    while (s == kNoSocket && !thread_stop_requested(self)) s = socket_accept(e->listener, 50);
    if (s == kNoSocket) return;
    // Without this, small messages could be held back by Nagle's algorithm and the round trip
    // would measure that delay.
    socket_set_nodelay(s, true);
    uint8_t buf[sizeof(VCIControlHeader)];
    for (;;) {
        size_t got = 0;
        while (got < sizeof buf) {
            // The stop request is looked at only when 50 ms pass without data, so a busy
            // connection pays nothing for it.
            if (socket_wait(s, false, 50) == 0) {
                if (thread_stop_requested(self)) break;
                continue;
            }
            int n = socket_recv(s, buf + got, sizeof buf - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // The breaks above leave only the inner loop; a short count is what carries a stop, a
        // close or an error out to here.
        if (got < sizeof buf || socket_send(s, buf, sizeof buf) != static_cast<int>(sizeof buf)) break;
    }
    socket_close(s);
}

// The same 8 bytes each way, with blocking calls and no protocol.
void BM_PlainTcpEchoRoundTrip(benchmark::State& state) {
    uint32_t addr = 0x7F000001;
    // Port 0 lets the system choose a free port, which the connect below reads back from the
    // listener.
    Echo echo{socket_listen(addr, 0)};
    if (echo.listener == kNoSocket) {
        state.SkipWithError("listen failed");
        return;
    }
    PlatformThread* t = thread_start(echo_main, &echo);
    Socket c = socket_tcp_create();
    if (socket_connect(c, addr, socket_local_port(echo.listener), 2000) != 0) {
        state.SkipWithError("connect failed");
    } else {
        socket_set_nodelay(c, true);
        uint8_t msg[sizeof(VCIControlHeader)] = {1, 0, 0, 0, 0, 0, 0, 0};
        uint8_t in[sizeof msg];
        for (auto _ : state) {
            socket_send(c, msg, sizeof msg);
            // TCP may deliver the reply in pieces, so the round trip ends only when all its bytes
            // are in.
            size_t got = 0;
            while (got < sizeof in) {
                int n = socket_recv(c, in + got, sizeof in - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
        }
        state.SetItemsProcessed(state.iterations());
    }
    // Closing the client ends the server's receive loop; the stop request covers a server still
    // waiting to accept. The listener goes last because the thread uses it until it is joined.
    socket_shutdown(c);
    socket_close(c);
    thread_request_stop(t);
    thread_join(t, 2000);
    socket_close(echo.listener);
}
BENCHMARK(BM_PlainTcpEchoRoundTrip)->UseRealTime();

// Should stay a multiple of the 10000-byte message in BM_PlainTcpChunkedBulk: 200000 bytes make
// exactly 20 messages, and a remainder would be sent as a full one.
constexpr size_t kBulkBytes = 200000;

// A logged-on connection with running threads and a container holding one large entry.
struct Session {
    VciSim* sim = nullptr;
    VciLocateSettings settings{};
    VciToolkitRecord toolkit{};
    VciSlaveRecord* slave = nullptr;
    std::string container;
    bool ok = false;

    explicit Session(uint32_t seed) {
        sim = vci_sim_start_free(process_id() * 31u + seed, VciSimOptions{});
        if (sim == nullptr) return;
        // The process id in the name keeps benchmarks running at the same time from overwriting
        // each other's container.
        container = (std::filesystem::temp_directory_path() / ("qorn-vci-bench-" + std::to_string(process_id()) + ".gpd")).string();
        fw::Container c;
        fw::Image img;
        img.name = "VCI_BULK";
        img.extended = true;
        img.data.assign(kBulkBytes, 0x5A);
        img.version = 1;
        c.images.push_back(img);
        // The container must be on disk before its path goes to the toolkit record and to
        // SIVCICreateSlave.
        if (!fw::write_file(container, fw::build(c))) return;
        SetGlobalError(0);
        settings.server_address = vci_sim_address(sim);
        settings.receive_timeout_ms = 5000;
        settings.defer_ce_response = 1;
        toolkit.settings = &settings;
        toolkit.firmware_path = container.c_str();
        if (SIVCICreateSlave(&slave, 4, container.c_str(), nullptr) != 0) return;
        slave->toolkit = &toolkit;
        // Any result of 0 or more counts as a logon here, unlike the calls around it where only 0
        // is success.
        ok = SIVCILogon(&settings, slave) >= 0;
        VciActivateTransfer(slave);
        // Large flash files must fit again and again.
        vci_sim_mux(sim, [](vcimux::Mux&, vcimux::Faults& f) { f.capacity = 1u << 30; });
    }
    ~Session() {
        SIVCIClose(&slave);
        vci_sim_stop(sim);
        std::filesystem::remove(container);
    }
};

// The early returns inside the loop are fine for clean-up, because the Session's destructor closes
// the slave and stops the simulator.
void BM_VciRamLoad(benchmark::State& state) {
    Session s(7);
    if (!s.ok) return state.SkipWithError("logon failed");
    for (auto _ : state)
        if (SIVCIFirmwareToRAM(s.slave, s.container.c_str(), "VCI_BULK") != 0) return state.SkipWithError("load failed");
    // Only the entry's own bytes count: 50 iterations report 10,000,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
BENCHMARK(BM_VciRamLoad)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VciFlashWrite(benchmark::State& state) {
    Session s(11);
    if (!s.ok) return state.SkipWithError("logon failed");
    for (auto _ : state)
        if (SIVCIProgramFlash("VCI_BULK", s.container.c_str(), s.slave, "Bulk") != 0)
            return state.SkipWithError("flash write failed");
    // Each write is counted as 200030 bytes, 30 more than a RAM load of the same entry.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kBulkBytes + 30)));
}
BENCHMARK(BM_VciFlashWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

// A slave command and its reply through the command ring, the transfer thread and the
// control-response ring.
void BM_VciSifsRoundTrip(benchmark::State& state) {
    Session s(13);
    if (!s.ok) return state.SkipWithError("logon failed");
    // Set before the first SlaveCommand of the run.
    s.slave->exports_active.store(1);
    uint8_t n = 2, got = 0;
    for (auto _ : state)
        if (SlaveCommand(s.slave, 1, SIFS_GET_LINE_BYTE, &n, &got, 1) != 0) return state.SkipWithError("command failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VciSifsRoundTrip)->UseRealTime();

// The plain TCP limit for the bulk loads: the same bytes in 10000-byte messages, each
// answered with 8 bytes.
struct Ack {
    Socket listener;
};

// Works like echo_main, but takes in a whole 10000-byte message before it answers with the first 8
// bytes of its buffer.
void ack_main(PlatformThread* self, void* arg) {
    auto* a = static_cast<Ack*>(arg);
    Socket s = kNoSocket;
    while (s == kNoSocket && !thread_stop_requested(self)) s = socket_accept(a->listener, 50);
    if (s == kNoSocket) return;
    socket_set_nodelay(s, true);
    // Static storage keeps the buffer off the thread's stack, at the price that two such threads
    // must not run at once.
    static uint8_t buf[10000];
    for (;;) {
        size_t got = 0;
        while (got < sizeof buf) {
            if (socket_wait(s, false, 50) == 0) {
                if (thread_stop_requested(self)) break;
                continue;
            }
            int n = socket_recv(s, buf + got, sizeof buf - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < sizeof buf || socket_send(s, buf, 8) != 8) break;
    }
    socket_close(s);
}

void BM_PlainTcpChunkedBulk(benchmark::State& state) {
    uint32_t addr = 0x7F000001;
    Ack ack{socket_listen(addr, 0)};
    if (ack.listener == kNoSocket) return state.SkipWithError("listen failed");
    PlatformThread* t = thread_start(ack_main, &ack);
    Socket c = socket_tcp_create();
    if (socket_connect(c, addr, socket_local_port(ack.listener), 2000) != 0) {
        state.SkipWithError("connect failed");
    } else {
        socket_set_nodelay(c, true);
        static uint8_t chunk[10000];
        uint8_t in[8];
        for (auto _ : state) {
            // Only one message is under way at a time: the next is sent after the 8-byte answer to
            // the last, which gives 20 waits per iteration.
            for (size_t sent = 0; sent < kBulkBytes; sent += sizeof chunk) {
                size_t off = 0;
                // A send may take only part of the message, so the rest is offered again from the
                // offset reached.
                while (off < sizeof chunk) {
                    int n = socket_send(c, chunk + off, sizeof chunk - off);
                    if (n <= 0) break;
                    off += static_cast<size_t>(n);
                }
                size_t got = 0;
                while (got < sizeof in) {
                    int n = socket_recv(c, in + got, sizeof in - got);
                    if (n <= 0) break;
                    got += static_cast<size_t>(n);
                }
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
    }
    // Same order as in the echo benchmark: client, thread, then the listener the thread was using.
    socket_shutdown(c);
    socket_close(c);
    thread_request_stop(t);
    thread_join(t, 2000);
    socket_close(ack.listener);
}
BENCHMARK(BM_PlainTcpChunkedBulk)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
