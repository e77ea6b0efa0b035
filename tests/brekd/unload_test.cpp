// A program that ends without closing its slave: QORNBrekD.so, still loaded with an open
// slot, releases it in its unload hook after the program's static objects are gone. The
// process must end cleanly (under the sanitizers: without touching freed memory).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/dynlib.h"
#include "shared/slave_io.h"
#include "sim/brekd/brekd_sim.h"
#include "tests/support/trace_capture.h"

namespace {

int no_firmware(int, const char*, const char*, void**) { return -1; }

// Boots slot 3 on the simulator (the older SIO slave needs no firmware), then exits.
void boot_and_exit() {
    BrekdSimConfig config;
    config.ready_byte = 0xE5;
    BrekdSim* sim = brekd_sim_start(config);
    if (sim == nullptr) std::exit(2);
    brekd_sim_export_env(sim, 1);
    DynLib lib = dynlib_load_path(bin_path("QORNBrekD.so").c_str());
    if (lib == nullptr) std::exit(3);
    auto boot = reinterpret_cast<SlaveBootFn>(dynlib_symbol(lib, "SlaveSioBoot"));
    slave_io io{};
    io.port = 1 | 0x55u << 8;
    io.read_firmware_table = no_firmware;
    int r = 1;
    for (int i = 0; boot != nullptr && r == 1 && i < 20; ++i) r = boot(3, &io);
    if (r != 0) std::exit(4);
    std::exit(0);  // no terminate, no release: the unload hook runs at exit
}

TEST(BrekdUnload, ProgramEndsCleanlyWithASlotStillOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(boot_and_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
