// The delivered libraries load, unload and let the process exit in any order, with or without
// terminate. A crash at exit is the fault here, so each case runs in a child process that ends
// through exit() (static destructors and unload hooks run) and must end with status 0.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "sim/brekd/brekd_sim.h"
#include "tests/brekd/boot_fixture.h"
#include "tests/support/trace_capture.h"
#include "tools/cdb_writer/cdb_writer.h"

extern "C" void __lsan_disable() __attribute__((weak));

namespace fs = std::filesystem;

namespace {

#define CHILD_CHECK(cond)                                                          \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "check failed (line %d): %s\n", __LINE__, #cond); \
            std::exit(1);                                                          \
        }                                                                          \
    } while (0)

using InitFn = int (*)(uint32_t*, int, const char*, const char*);
using ServiceFn = int (*)(int, int, int, ...);
using CheckFn = int (*)();
using DovelArgFn = int (*)(const char*, va_list);

constexpr int kNotReady = -73;
const char* const kLibraries[] = {"QORN.so", "QORNBrekD.so", "QornVCI.so", "QornCorvex.so", "QORNVersion.so", "Mirrox.so"};

std::string g_cdb;

int trace_through(DovelArgFn print, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = print(format, ap);
    va_end(ap);
    return r;
}

struct Qorn {
    DynLib lib = nullptr;
    InitFn init = nullptr;
    ServiceFn service = nullptr;
};

Qorn load_qorn() {
    Qorn q;
    q.lib = dynlib_load_path(bin_path("QORN.so").c_str());
    CHILD_CHECK(q.lib != nullptr);
    q.init = reinterpret_cast<InitFn>(dynlib_symbol(q.lib, "SIInitialise"));
    q.service = reinterpret_cast<ServiceFn>(dynlib_symbol(q.lib, "SIService"));
    CHILD_CHECK(q.init != nullptr && q.service != nullptr);
    return q;
}

// QORN keeps its slave table for the life of the process: a case that unloads it leaves that
// table behind on purpose.
void table_outlives_library() {
    if (__lsan_disable != nullptr) __lsan_disable();
}

// No multiplexer behind COM1: the port cannot be opened, the boot fails.
void no_multiplexer() { setenv("QORN_COM1", "/nonexistent/qorn-tty", 1); }

// A simulated multiplexer on COM1 for the rest of the child's life until stopped.
BrekdSim* start_multiplexer() {
    BrekdSim* sim = brekd_sim_start(BrekdSimConfig{});
    CHILD_CHECK(sim != nullptr);
    brekd_sim_export_env(sim, 1);
    return sim;
}

void failed_boot_then_exit() {
    no_multiplexer();
    Qorn q = load_qorn();
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), "BREKD 1") < 0);
}

void failed_boot_refused_terminate_then_exit() {
    no_multiplexer();
    Qorn q = load_qorn();
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), "BREKD 1") < 0);
    CHILD_CHECK(q.service(0, 1, 30) == kNotReady);
}

void failed_boot_qorn_released_then_exit() {
    table_outlives_library();
    no_multiplexer();
    Qorn q = load_qorn();
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), "BREKD 1") < 0);
    CHILD_CHECK(dynlib_release(q.lib) == 0);
}

void good_boot_then_exit_without_terminate() {
    BrekdSim* sim = start_multiplexer();
    Qorn q = load_qorn();
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), "BREKD 1") == 0);
    brekd_sim_stop(sim);
}

void good_boot_terminate_then_exit() {
    BrekdSim* sim = start_multiplexer();
    Qorn q = load_qorn();
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), "BREKD 1") == 0);
    CHILD_CHECK(q.service(0, 1, 30) == 0);
    brekd_sim_stop(sim);
}

void good_boot_qorn_released_without_terminate() {
    table_outlives_library();
    BrekdSim* sim = start_multiplexer();
    Qorn q = load_qorn();
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), "BREKD 1") == 0);
    CHILD_CHECK(dynlib_release(q.lib) == 0);
    brekd_sim_stop(sim);
}

// The program holds the driver itself and lets go of it before, or after, QORN's terminate.
void own_driver_handle(bool release_before_terminate) {
    BrekdSim* sim = start_multiplexer();
    DynLib own = dynlib_load_path(bin_path("QORNBrekD.so").c_str());
    CHILD_CHECK(own != nullptr);
    Qorn q = load_qorn();
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), "BREKD 1") == 0);
    if (release_before_terminate) CHILD_CHECK(dynlib_release(own) == 0);
    CHILD_CHECK(q.service(0, 1, 30) == 0);
    if (!release_before_terminate) CHILD_CHECK(dynlib_release(own) == 0);
    brekd_sim_stop(sim);
}
void own_driver_released_before_terminate() { own_driver_handle(true); }
void own_driver_released_after_terminate() { own_driver_handle(false); }

// Every library loaded, used a little, and released in the given order (indices into
// kLibraries); those not named stay loaded until exit.
void load_all_and_release(const std::vector<int>& order) {
    DynLib libs[std::size(kLibraries)] = {};
    for (size_t i = 0; i < std::size(kLibraries); ++i) {
        libs[i] = dynlib_load_path(bin_path(kLibraries[i]).c_str());
        CHILD_CHECK(libs[i] != nullptr);
    }
    // The network driver's trace makes its log lock; the checker loads and releases others.
    auto trace = reinterpret_cast<DovelArgFn>(dynlib_symbol(libs[2], "DovelPrintfArg"));
    CHILD_CHECK(trace != nullptr);
    trace_through(trace, "unload order test\n");
    auto check = reinterpret_cast<CheckFn>(dynlib_symbol(libs[4], "CheckDLLVersions"));
    CHILD_CHECK(check != nullptr);
    check();
    for (int i : order) CHILD_CHECK(dynlib_release(libs[i]) == 0);
}
void release_all_in_load_order() { load_all_and_release({0, 1, 2, 3, 4, 5}); }
void release_all_in_reverse_order() { load_all_and_release({5, 4, 3, 2, 1, 0}); }
void release_drivers_keep_qorn() { load_all_and_release({2, 1, 3}); }
void exit_with_everything_loaded() { load_all_and_release({}); }

// The network driver alone: its lazily made log lock goes with it.
void network_driver_traced_and_released_twice() {
    for (int round = 0; round < 2; ++round) {
        DynLib vci = dynlib_load_path(bin_path("QornVCI.so").c_str());
        CHILD_CHECK(vci != nullptr);
        auto trace = reinterpret_cast<DovelArgFn>(dynlib_symbol(vci, "DovelPrintfArg"));
        CHILD_CHECK(trace != nullptr);
        trace_through(trace, "round %d\n", round);
        CHILD_CHECK(dynlib_release(vci) == 0);
    }
}

// A program whose exit handler, registered before QORN was loaded, terminates: it runs after
// QORN's own exit clean-up, so the library's state must still be there.
Qorn g_exit_qorn;
void terminate_at_exit() {
    if (g_exit_qorn.service(0, 1, 30) != 0) std::_Exit(3);
    using SignalFn = int (*)(int, int, const void*, const void*, uint8_t*, uint16_t*, const uint8_t*, uint16_t);
    auto signal = reinterpret_cast<SignalFn>(dynlib_symbol(g_exit_qorn.lib, "SISignal"));
    if (signal == nullptr || signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0) != kNotReady) std::_Exit(4);
}
void terminate_from_an_exit_handler() {
    std::atexit(terminate_at_exit);
    no_multiplexer();
    g_exit_qorn = load_qorn();
    uint32_t index = 0;
    CHILD_CHECK(g_exit_qorn.init(&index, 1, g_cdb.c_str(), "BREKD 1") < 0);
    CHILD_CHECK(g_exit_qorn.service(0, 1, 1025, 0) == 0);  // ready all the same
}

struct ChildCase {
    const char* name;
    void (*run)();
};

const ChildCase kCases[] = {
    {"failed BrekD boot, exit", failed_boot_then_exit},
    {"failed BrekD boot, refused terminate, exit", failed_boot_refused_terminate_then_exit},
    {"failed BrekD boot, QORN released, exit", failed_boot_qorn_released_then_exit},
    {"good BrekD boot, exit without terminate", good_boot_then_exit_without_terminate},
    {"good BrekD boot, terminate, exit", good_boot_terminate_then_exit},
    {"good BrekD boot, QORN released without terminate", good_boot_qorn_released_without_terminate},
    {"own driver handle released before terminate", own_driver_released_before_terminate},
    {"own driver handle released after terminate", own_driver_released_after_terminate},
    {"every library released in load order", release_all_in_load_order},
    {"every library released in reverse order", release_all_in_reverse_order},
    {"drivers released, QORN kept", release_drivers_keep_qorn},
    {"exit with every library loaded", exit_with_everything_loaded},
    {"network driver traced and released twice", network_driver_traced_and_released_twice},
    {"terminate from an exit handler", terminate_from_an_exit_handler},
};

class UnloadOrder : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        std::random_device rd;
        g_cdb = (fs::temp_directory_path() / ("qorn-unload-" + std::to_string(rd()) + ".cdb")).string();
        cdbw::Cdb c;
        cdbw::Card card;
        card.port = 1;
        card.local_sizes = {{4096, 256}};
        c.cards = {card};
        cdbw::Ecu motor;
        motor.name = "MOTOR";
        motor.signals = {cdbw::Signal{"Rpm"}};
        c.ecus = {motor};
        // What the BrekD boot takes from the CDB: its firmware and the flash section.
        add_flash_section(c);
        c.firmware = fw::brekd_boot_firmware();
        ASSERT_TRUE(cdbw::WriteFile(g_cdb, cdbw::BuildFile(c)));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(g_cdb, ec);
    }
};

TEST_P(UnloadOrder, ChildExitsCleanly) {
    const ChildCase& c = kCases[GetParam()];
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
            c.run();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, UnloadOrder, ::testing::Range<size_t>(0, std::size(kCases)));

}  // namespace
