// Firmware download to a module of a simulated board: time per KB of operating code against the
// time the same bytes take as plain DPR writes (measured in the same run), and the device
// controls each word costs when the DPR is reached only through the driver.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boards/board_boot.h"
#include "boards/board_select.h"
#include "boards/board_slave_ops.h"
#include "sim/boards/board_sim.h"

namespace {

// Times and counts firmware downloads to one simulated board module. One benchmark reaches the
// module through mapped memory and compares boot time with plain DPR writes; the other has no
// mapping and counts logged driver controls per 16-bit word. Both find the module through the
// board layer, build a synthetic image, and boot the same module again on each pass through the
// global board record. The simulator must be stopped and the board layer reset before the function
// ends.
GpdFirmware image_of(size_t bytes) {
    auto** image = static_cast<uint8_t**>(std::calloc(3, sizeof(uint8_t*)));
    image[0] = static_cast<uint8_t*>(std::calloc(30, 1));
    image[0][18] = 2;
    image[1] = static_cast<uint8_t*>(std::calloc(6 + bytes + 2, 1));
    image[1][1] = 0x80;
    image[1][4] = static_cast<uint8_t>(bytes);
    image[1][5] = static_cast<uint8_t>(bytes >> 8);
    for (size_t i = 0; i < bytes; ++i) image[1][6 + i] = static_cast<uint8_t>(i * 13);
    image[2] = static_cast<uint8_t*>(std::calloc(8, 1));
    return image;
}

// A board with one module in slot 0, found and held by the board layer; null when the scan fails.
BrekModuleContext* found_module(BoardSim& sim, bool mapped, sim::SlaveModel* model) {
    // Clears what an earlier benchmark left in the board layer; the board and module are then
    // marked present before the scan, which has to find them.
    BrekSlaveReset();
    SimBoard& b = mapped ? sim.pci[0] : sim.isa[0];
    b.present = true;
    b.modules[0].present = true;
    sim.install({mapped ? "vorkcpci" : "DEVida"});
    sim.run_module(b, 0, model);
    if (BoardSelectDriver() != 0) return nullptr;
    return g_board.records[0].modules[0].module;
}

int boot(BrekModuleContext* m, GpdFirmware image, BoardRecord* r) {
    // The same record serves each pass, so bit 0 is cleared to give each boot the same starting
    // value before run_control goes to 1 and back to 0.
    r->control_reg &= static_cast<uint16_t>(~1u);
    m->run_control(m, 1);
    m->run_control(m, 0);
    // Folds any error code into 1, so callers can add results up as a count of failed boots.
    return BrekLoadOperatingCode(m, image) != 0 ? 1 : 0;
}

void BM_BootPerKB(benchmark::State& state) {
    size_t bytes = static_cast<size_t>(state.range(0)) * 1024;
    BoardSim sim;
    sim.keep_log = false;
    sim::SlaveModel model;
    BrekModuleContext* m = found_module(sim, true, &model);
    if (m == nullptr) {
        state.SkipWithError("no module");
        return;
    }
    // The image stores its length in two bytes, so 65536 would be written as 0; the cap of 65534
    // is the largest even length that fits.
    GpdFirmware image = image_of(bytes > 65534 ? 65534 : bytes);
    std::vector<uint8_t> plain(2048, 0x5A);
    double boot_s = 0, plain_s = 0;
    int failures = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        failures += boot(m, image, &g_board.records[0]);
        auto t1 = std::chrono::steady_clock::now();
        for (size_t at = 0; at < bytes; at += plain.size()) DprWrite16(m, 0x1000, 2048, plain.data());
        auto t2 = std::chrono::steady_clock::now();
        boot_s += std::chrono::duration<double>(t1 - t0).count();
        plain_s += std::chrono::duration<double>(t2 - t1).count();
    }
    double kb = static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1024.0;
    state.counters["us_per_KB"] = boot_s * 1e6 / kb;
    state.counters["failures"] = failures;
    state.counters["ratio_to_plain_writes"] = plain_s > 0 ? boot_s / plain_s : 0;
    FreeGpdFirmware(&image);
    // The model is declared after the simulator and so is destroyed first; modules holding its
    // address have to stop before that.
    sim.stop_modules();
    BrekSlaveReset();
}
BENCHMARK(BM_BootPerKB)->Arg(1)->Arg(16)->Arg(63)->Unit(benchmark::kMillisecond);

void BM_UnmappedControlsPerWord(benchmark::State& state) {
    BoardSim sim;
    sim.keep_log = true;
    sim::SlaveModel model;
    BrekModuleContext* m = found_module(sim, false, &model);
    // A module with a DPR pointer could be reached without the driver, and the count would then
    // mean nothing.
    if (m == nullptr || m->dpr != nullptr) {
        state.SkipWithError("no unmapped module");
        return;
    }
    size_t bytes = 4096;
    GpdFirmware image = image_of(bytes);
    size_t controls = 0;
    int failures = 0;
    for (auto _ : state) {
        {
            // The inner block drops the lock before the boot, because a std::mutex still held here
            // would block any simulator thread that needs it.
            std::lock_guard<std::mutex> g(sim.lock());
            sim.log.clear();
        }
        failures += boot(m, image, &g_board.records[0]);
        std::lock_guard<std::mutex> g(sim.lock());
        controls += sim.log.size();
    }
    // 4096 bytes are 2048 words, so three passes divide the logged controls by 6144. Whatever
    // run_control logs during a boot is included.
    double words = static_cast<double>(state.iterations()) * static_cast<double>(bytes / 2);
    state.counters["controls_per_word"] = static_cast<double>(controls) / words;
    state.counters["failures"] = failures;
    FreeGpdFirmware(&image);
    sim.stop_modules();
    BrekSlaveReset();
}
BENCHMARK(BM_UnmappedControlsPerWord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
