// Hostile callers of QORN.so, loaded by path as a diagnosis program loads it: each row runs in
// a child process of its own (re-executed, so under the sanitizers with leak checking at its
// exit) and must end with a code for every call and exit 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/seams_control.h"
#include "qorn/qorn.h"
#include "sim/brekd/brekd_sim.h"
#include "sim/brekd/model_backend.h"
#include "tests/brekd/boot_fixture.h"
#include "tests/support/trace_capture.h"
#include "tests/support/motor_cdb.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace fs = std::filesystem;

namespace {

// A gtest expectation that fails in the child would not show in the parent, so a failed check
// prints its text and exits with 1, which the parent sees as the wrong exit code. The do/while
// form makes it one statement, so it can follow an if without braces.
#define CHILD_CHECK(cond)                                                           \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "check failed (line %d): %s\n", __LINE__, #cond); \
            std::exit(1);                                                           \
        }                                                                           \
    } while (0)

// The code for starting a signal or terminating on an index that was not initialised or has
// already been terminated.
constexpr int kNotReady = -73;

// The library as a caller sees it.
struct Qorn {
    // Released only by unload(); the other rows leave the library loaded until the process ends.
    DynLib lib = nullptr;
    // The pointer types are taken from the declarations in qorn.h, so a changed signature changes
    // them too. decltype does not evaluate its operand, so this needs no linking against the
    // library.
    decltype(&SIInitialise) init = nullptr;
    decltype(&SISignal) signal = nullptr;
    decltype(&SIService) service = nullptr;
    decltype(&CdbSignalToken) token = nullptr;
    decltype(&CdbSgCard) card = nullptr;
    decltype(&CdbSgNetFindInitialise) net_init = nullptr;
    decltype(&CdbSgNetFind) net_find = nullptr;
    decltype(&CdbSignalFindInitialise) sig_init = nullptr;
    decltype(&CdbSignalFind) sig_find = nullptr;
    decltype(&CdbTelName) tel = nullptr;
    decltype(&SISlaveSoftErrorText) soft = nullptr;

    // virtual: the slaveless rows wait out their signal time-outs on the virtual clock.
    void load(bool virtual_clock = true) {
        if (virtual_clock) {
            seams_clock_virtual(true, 1000);
            seams_clock_yield_step(5);
        }
        lib = dynlib_load_path(bin_path("QORN.so").c_str());
        CHILD_CHECK(lib != nullptr);
        // All exports are resolved here, so the rows can call through the pointers without testing
        // them.
        init = sym<decltype(init)>("SIInitialise");
        signal = sym<decltype(signal)>("SISignal");
        service = sym<decltype(service)>("SIService");
        token = sym<decltype(token)>("CdbSignalToken");
        card = sym<decltype(card)>("CdbSgCard");
        net_init = sym<decltype(net_init)>("CdbSgNetFindInitialise");
        net_find = sym<decltype(net_find)>("CdbSgNetFind");
        sig_init = sym<decltype(sig_init)>("CdbSignalFindInitialise");
        sig_find = sym<decltype(sig_find)>("CdbSignalFind");
        tel = sym<decltype(tel)>("CdbTelName");
        soft = sym<decltype(soft)>("SISlaveSoftErrorText");
    }
    // Looks up one export and ends the child if it is missing, so a renamed export fails the row
    // at once.
    template <typename T>
    T sym(const char* name) {
        auto p = reinterpret_cast<T>(dynlib_symbol(lib, name));
        CHILD_CHECK(p != nullptr);
        return p;
    }
    // A signal started and continued until it ends.
    int run_signal(int index, const char* ecu, const char* name) {
        // Only the first call hands over buf and len; the library keeps using them during the
        // continuing calls, so they must live as long as the loop.
        uint8_t buf[32];
        uint16_t len = sizeof buf;
        int rc = signal(index, 1, ecu, name, buf, &len, nullptr, 0);
        // The bound turns a signal that never ends into a positive return code, which then fails
        // the callers' checks for zero, a negative code or kNotReady.
        for (int i = 0; rc > 0 && i < 100000; ++i) rc = signal(index, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        return rc;
    }
    // Every service code with null argument words.
    void every_service(int index) {
        // Code 30 is left out because it terminates the index, and the codes after it would then
        // meet a closed one. The five zero words give a service that fetches pointer arguments
        // defined nulls to read.
        for (int code = 0; code < 1200; ++code)
            if (code != 30) service(index, 1, code, intptr_t{0}, intptr_t{0}, intptr_t{0}, intptr_t{0}, intptr_t{0});
        // 65536 + 308 has 308 in its low 16 bits, so a code cut to 16 bits would be taken for that
        // service.
        for (int code : {-1, 0x7FFFFFFF, 65536 + 308}) service(index, 1, code, intptr_t{0}, intptr_t{0});
        // Keeps a known code and varies only the mode, with values other than the 1 used elsewhere
        // for services.
        for (int mode : {-1, 0, 2, 99}) service(index, mode, 308, intptr_t{0});
    }
    void cdb_with_nulls() {
        token(nullptr, nullptr, nullptr, nullptr);
        // With valid names the lookup can succeed, so this call gets as far as the null output
        // pointers, which the one before may not.
        token("MOTOR", "Rpm", nullptr, nullptr);
        card(nullptr);
        net_init(nullptr);
        // The loop stops only at null, so the search has to come to its end even after a start
        // with a null argument; otherwise the row would hang.
        while (net_find() != nullptr) {
        }
        sig_init(nullptr);
        while (sig_find() != nullptr) {
        }
        tel(0xFFFF, 7, 0xFFFFFFFF, 1);
        soft(nullptr);
    }
};

// Path of the CDB, filled in by SetUpTestSuite. A child that is executed anew runs that function
// again and so gets a path of its own.
std::string g_cdb;

cdbw::Cdb motor_cdb() {
    cdbw::Cdb c = motor_cdb_with();
    // The BrekD boot needs its firmware and a flash section in the CDB.
    add_flash_section(c);
    // Replaces the firmware list as a whole, while the flash section is added to what the CDB
    // already holds.
    c.firmware = fw::brekd_boot_firmware();
    return c;
}

// A BrekD simulator with the slave model on COM1, for the rows that need a driver library.
struct BrekdPeer {
    BrekdSimModel model;
    // Made from the address of model, and the simulator's configuration in turn points at this
    // member. The peer must therefore stay at one address while the simulator runs, which is why
    // the rows create it with new and do not copy it.
    BrekdSimBackend backend{};
    BrekdSim* sim = nullptr;
    BrekdPeer() {
        // Several identical programs, so that a row is not limited to a single program start; each
        // sends 1, 2, 3 and then ends.
        for (int i = 0; i < 8; ++i) {
            sim::Bytes p = sim::req::Result({1, 2, 3});
            sim::Bytes end = sim::req::End();
            p.insert(p.end(), end.begin(), end.end());
            model.model.add_program(p);
        }
        model.model.script_mux_replies(std::vector<uint32_t>(16, 0x42));
        // Puts one entry every 0x100 addresses with its number as the value: entry 2 is at
        // kDsoTarget + 0x200 and holds 2.
        for (uint32_t n = 0; n < kDsoCount; ++n) model.dso_ecus[kDsoTarget + n * 0x100] = static_cast<uint16_t>(n);
        backend = brekd_sim_model_backend(&model);
        BrekdSimConfig config;
        config.backend = &backend;
        sim = brekd_sim_start(config);
        CHILD_CHECK(sim != nullptr);
        // The rows build the peer before they call init, so the simulator's settings are in the
        // environment by the time the driver looks for its slave.
        brekd_sim_export_env(sim, 1);
    }
};

// Calls the library with nothing initialised: starting a signal and terminating give kNotReady,
// continuing gives some negative code, and the services and CDB searches only have to return.
void before_initialise() {
    Qorn q;
    q.load();
    CHILD_CHECK(q.run_signal(0, "MOTOR", "Rpm") == kNotReady);
    CHILD_CHECK(q.signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0) < 0);
    CHILD_CHECK(q.service(0, 1, 30) == kNotReady);
    q.every_service(0);
    q.cdb_with_nulls();
    // Every row must leave through exit: EXPECT_EXIT counts a statement that returns as a failure.
    std::exit(0);
}

// Bad init arguments come first, while nothing is open. One good init follows, so that the signal
// calls after it reach an open index and are not turned away as not ready.
void null_pointers_and_bad_arguments() {
    Qorn q;
    q.load();
    CHILD_CHECK(q.init(nullptr, 1, g_cdb.c_str(), "COM1") < 0);
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, nullptr, "COM1") < 0);
    CHILD_CHECK(q.init(&index, 2, nullptr, "COM1") < 0);
    CHILD_CHECK(q.init(&index, 1, "", "COM1") < 0);
    CHILD_CHECK(q.init(&index, 0, nullptr, nullptr) < 0);  // nothing opened yet
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), "COM1") == 0);
    uint8_t buf[8];
    uint16_t len = sizeof buf;
    // Each call is followed by a loop that runs the signal out, so the next one does not start on
    // top of it. The codes are not compared, as the row asks only that every call returns.
    for (int mode : {1, 2, 3, 4, 5, -1, 99}) {
        int rc = q.signal(0, mode, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        for (int i = 0; rc > 0 && i < 100000; ++i) rc = q.signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        // The parameter length claims 65535 bytes while the pointer is null, so the length alone
        // must not lead to a read.
        rc = q.signal(0, mode, "MOTOR", "Rpm", nullptr, nullptr, nullptr, 0xFFFF);
        for (int i = 0; rc > 0 && i < 100000; ++i) rc = q.signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        // len is not set again between the rounds, so whatever one call leaves in it is the
        // capacity offered to the next.
        rc = q.signal(0, mode, "MOTOR", "Rpm", buf, &len, nullptr, 0);
        for (int i = 0; rc > 0 && i < 100000; ++i) rc = q.signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    }
    // Huge lengths: a parameter block and a result capacity of the largest count.
    std::vector<uint8_t> big(0xFFFF, 0x5A);
    // Here the lengths are true: both vectors really hold 65535 bytes, so only the size is
    // extreme.
    len = 0xFFFF;
    std::vector<uint8_t> result(0xFFFF);
    int rc = q.signal(0, 1, "MOTOR", "Rpm", result.data(), &len, big.data(), 0xFFFF);
    for (int i = 0; rc > 0 && i < 100000; ++i) rc = q.signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    // A valid buffer with a capacity of zero: the signal may run, but has no room for a result.
    len = 0;
    rc = q.signal(0, 1, "MOTOR", "Rpm", buf, &len, nullptr, 0);
    for (int i = 0; rc > 0 && i < 100000; ++i) rc = q.signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    // Bad indices.
    for (int bad : {-1, 1, 7, 1000, 0x7FFFFFFF, static_cast<int>(0x80000000u)}) {
        // Only index 0 is open, so 1 is the nearest wrong one, and 0x80000000 becomes the lowest
        // negative int. Starting must fail, while continuing may also answer 0, as nothing is
        // running there.
        CHILD_CHECK(q.signal(bad, 1, "MOTOR", "Rpm", buf, &len, nullptr, 0) < 0);
        CHILD_CHECK(q.signal(bad, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0) <= 0);
        q.service(bad, 1, 308, intptr_t{0});
        // init takes its index as unsigned, so -1 arrives as 4294967295.
        uint32_t i = static_cast<uint32_t>(bad);
        CHILD_CHECK(q.init(&i, 0, nullptr, nullptr) < 0);
    }
    q.cdb_with_nulls();
    // Terminate must still succeed, which shows that the calls above left index 0 open and usable.
    CHILD_CHECK(q.service(0, 1, 30) == 0);
    std::exit(0);
}

// A slave string that begins with BREKD gets a simulator and the real clock; any other runs
// without a slave on the virtual clock.
void every_service_with_null_arguments(const char* slave) {
    BrekdPeer* peer = std::string(slave).rfind("BREKD", 0) == 0 ? new BrekdPeer : nullptr;
    Qorn q;
    q.load(peer == nullptr);
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), slave) == 0);
    // The same sweep runs on the open index 0 and on index 1, which was never opened.
    q.every_service(0);
    q.every_service(1);
    q.service(0, 1, 30);
    (void)peer;  // stays up until the exit
    std::exit(0);
}

void after_terminate_and_terminate_twice() {
    Qorn q;
    q.load();
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), "COM1") == 0);
    // Success and error both pass here; only a signal that is still running after the bound fails.
    CHILD_CHECK(q.run_signal(0, "MOTOR", "Rpm") <= 0);
    CHILD_CHECK(q.service(0, 1, 30) == 0);
    // The second terminate must find the index closed and say so, not release things twice.
    CHILD_CHECK(q.service(0, 1, 30) == kNotReady);
    CHILD_CHECK(q.run_signal(0, "MOTOR", "Rpm") == kNotReady);
    CHILD_CHECK(q.signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0) <= 0);
    q.every_service(0);
    q.cdb_with_nulls();
    std::exit(0);
}

// The library unloaded (with or without terminate, a driver library loaded or not), then
// the process ends.
void unload(const char* slave, bool terminate) {
    // The peer is created before the library is loaded and is never deleted, so the simulator
    // outlives the unloading.
    BrekdPeer* peer = std::string(slave).rfind("BREKD", 0) == 0 ? new BrekdPeer : nullptr;
    Qorn q;
    q.load(peer == nullptr);
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), slave) == 0);
    // A signal runs first, so that the library and its driver have been in use before they are
    // unloaded.
    CHILD_CHECK(q.run_signal(0, "MOTOR", "Rpm") <= 0);
    if (terminate) CHILD_CHECK(q.service(0, 1, 30) == 0);
    // From here on the pointers in q lead into unloaded code, so nothing may be called through
    // them; what remains to be tested is the end of the process.
    dynlib_release(q.lib);
    (void)peer;
    std::exit(0);
}

// The process ends with the library and its driver loaded, without terminate.
void exit_while_loaded(const char* slave) {
    // Differs from unload() in keeping the library handle, so the clean-up of the library and its
    // driver happens during process exit itself.
    BrekdPeer* peer = std::string(slave).rfind("BREKD", 0) == 0 ? new BrekdPeer : nullptr;
    Qorn q;
    q.load(peer == nullptr);
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), slave) == 0);
    CHILD_CHECK(q.run_signal(0, "MOTOR", "Rpm") <= 0);
    (void)peer;
    std::exit(0);
}

// The simulator dies while a signal runs: the next calls end with a code, terminate still
// releases the driver library, and the process ends cleanly.
void brekd_peer_killed_mid_signal() {
    auto* peer = new BrekdPeer;
    {
        // A program that sends its result and never ends: the signal keeps reading.
        std::lock_guard<std::mutex> g(peer->model.mu);
        // Throws away the programs the constructor added, since each of those ends by itself. The
        // lock is needed because the simulator is already running.
        peer->model.model = sim::SlaveModel();
        peer->model.model.add_program(sim::req::Result({7, 8, 9}));
        peer->model.model.script_mux_replies({0x42});
    }
    Qorn q;
    q.load(false);
    uint32_t index = 0;
    CHILD_CHECK(q.init(&index, 1, g_cdb.c_str(), "BREKD 1") == 0);
    uint8_t buf[16];
    uint16_t len = sizeof buf;
    int rc = q.signal(0, 1, "MOTOR", "Rpm", buf, &len, nullptr, 0);
    // The signal must still be running here, or stopping the simulator would not hit it in the
    // middle.
    CHILD_CHECK(rc > 0);
    // The address of init tells the lookup which library to search beside. The driver must be
    // found now, so that its absence after terminate means something.
    CHILD_CHECK(dynlib_find_loaded_beside("QORNBrekD.DLL", reinterpret_cast<const void*>(q.init)) != nullptr);
    brekd_sim_stop(peer->sim);
    peer->sim = nullptr;
    for (int i = 0; rc > 0 && i < 100000; ++i) rc = q.signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    // Slave errors reach the caller lowered by 10000, so this bound tells them from the library's
    // own codes such as -73.
    CHILD_CHECK(rc <= -10000);  // a slave error: the driver lost its slave
    // The code is not checked, because the slave is gone; what counts is that the driver is
    // unloaded and the index closed, as the next two checks show.
    q.service(0, 1, 30);
    CHILD_CHECK(dynlib_find_loaded_beside("QORNBrekD.DLL", reinterpret_cast<const void*>(q.init)) == nullptr);
    CHILD_CHECK(q.run_signal(0, "MOTOR", "Rpm") == kNotReady);
    std::exit(0);
}

// One child process: name becomes part of the test's name, so it is kept to letters, digits and
// underscores, and run must end the process itself.
struct Row {
    const char* name;
    void (*run)();
};

// The lambdas bind a slave string to the shared row functions; they capture nothing, which lets
// them convert to the plain function pointer in Row.
const Row kRows[] = {
    {"before_initialise", before_initialise},
    {"null_pointers_huge_lengths_bad_indices", null_pointers_and_bad_arguments},
    {"every_service_slaveless", [] { every_service_with_null_arguments("COM1"); }},
    {"every_service_brekd", [] { every_service_with_null_arguments("BREKD 1"); }},
    {"after_terminate_and_terminate_twice", after_terminate_and_terminate_twice},
    {"unload_without_terminate", [] { unload("COM1", false); }},
    {"unload_without_terminate_brekd", [] { unload("BREKD 1", false); }},
    {"unload_after_terminate_brekd", [] { unload("BREKD 1", true); }},
    {"exit_while_brekd_loaded", [] { exit_while_loaded("BREKD 1"); }},
    {"brekd_peer_killed_mid_signal", brekd_peer_killed_mid_signal},
};

class HostileCaller : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        std::random_device rd;
        // The random number keeps test processes that run at the same time from writing the same
        // file.
        g_cdb = (fs::temp_directory_path() / ("qorn-hostile-callers-" + std::to_string(rd()) + ".cdb")).string();
        cdbw::WriteFile(g_cdb, cdbw::BuildFile(motor_cdb()));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // The error_code overload does not throw, so a file that is already gone does not disturb
        // the end of the suite.
        fs::remove(g_cdb, ec);
    }
};

TEST_P(HostileCaller, EveryCallEndsWithACodeAndTheProcessExitsCleanly) {
    // In this style the child executes the test program anew and does not go on from a fork, so it
    // starts without threads or state from the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes only on exit code 0: a failed CHILD_CHECK gives 1, and a crash ends by a signal,
    // which is no exit code at all.
    EXPECT_EXIT(GetParam().run(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileCaller, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
