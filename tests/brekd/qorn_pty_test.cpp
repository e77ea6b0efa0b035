// QORN.so loaded by path drives QORNBrekD over a pseudo-terminal to the simulator, with the
// shared slave model behind its frames: initialise, services, ioctls, a signal, terminate.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dynlib.h"
#include "qorn/qorn.h"
#include "sim/brekd/brekd_sim.h"
#include "sim/brekd/model_backend.h"
#include "tests/support/trace_capture.h"
#include "tests/brekd/boot_fixture.h"
#include "tests/support/motor_cdb.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace fs = std::filesystem;

namespace {

using InitFn = int (*)(uint32_t*, int, const char*, const char*);
using SignalFn = int (*)(int, int, const void*, const void*, uint8_t*, uint16_t*, const uint8_t*, uint16_t);
using ServiceFn = int (*)(int, int, int, ...);
using ErrorHookFn = SIErrorOutputFn (*)(SIErrorOutputFn);

constexpr int kNotReady = -73;
const std::vector<uint8_t> kAnswer = {0x01, 0x02, 0xA0};

std::vector<int> g_errors;
void record_error(int code, const char*) { g_errors.push_back(code); }

cdbw::Cdb motor_cdb() {
    cdbw::Cdb c = motor_cdb_with({"Rpm", "CoolantTemp"});
    // The BrekD boot needs its firmware and a flash section in the CDB.
    add_flash_section(c);
    c.firmware = fw::brekd_boot_firmware();
    return c;
}

class QornOverPty : public ::testing::Test {
protected:
    void SetUp() override {
        g_errors.clear();
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("qorn-pty-test-" + std::to_string(rd()));
        ASSERT_TRUE(fs::create_directory(dir_));
        cdb_ = (dir_ / "motor.cdb").string();
        ASSERT_TRUE(cdbw::WriteFile(cdb_, cdbw::BuildFile(motor_cdb())));
        sim::Bytes program = sim::req::Result(kAnswer);
        sim::Bytes end = sim::req::End();
        program.insert(program.end(), end.begin(), end.end());
        model_.model.add_program(program);
        model_.model.script_mux_replies({0x42});
        for (uint32_t n = 0; n < kDsoCount; ++n) model_.dso_ecus[kDsoTarget + n * 0x100] = static_cast<uint16_t>(n);
        backend_ = brekd_sim_model_backend(&model_);
        BrekdSimConfig config;
        config.backend = &backend_;
        sim_ = brekd_sim_start(config);
        ASSERT_NE(sim_, nullptr);
        brekd_sim_export_env(sim_, 1);
        // QORN and the VCI library keep blocks for the life of the process (slave table,
        // settings): both stay loaded until the test process ends, so that those stay reachable.
        ASSERT_NE(dynlib_load_path(bin_path("QornVCI.so").c_str()), nullptr) << dynlib_last_error();
        lib_ = dynlib_load_path(bin_path("QORN.so").c_str());
        ASSERT_NE(lib_, nullptr) << dynlib_last_error();
        init = reinterpret_cast<InitFn>(dynlib_symbol(lib_, "SIInitialise"));
        signal = reinterpret_cast<SignalFn>(dynlib_symbol(lib_, "SISignal"));
        service = reinterpret_cast<ServiceFn>(dynlib_symbol(lib_, "SIService"));
        auto set_error = reinterpret_cast<ErrorHookFn>(dynlib_symbol(lib_, "SISetErrorOutputFn"));
        ASSERT_TRUE(init && signal && service && set_error);
        set_error(record_error);
    }
    void TearDown() override {
        brekd_sim_stop(sim_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A signal by ECU and signal name, continued until it ends.
    int run_signal(const char* ecu, const char* name, std::vector<uint8_t>* answer) {
        uint8_t buf[64] = {};
        uint16_t len = sizeof buf;
        int rc = signal(0, 1, ecu, name, buf, &len, nullptr, 0);
        for (int i = 0; rc > 0 && i < 100000; ++i) rc = signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        answer->assign(buf, buf + (len < sizeof buf ? len : sizeof buf));
        return rc;
    }
    bool wait_resets(int n) {
        for (int i = 0; i < 200 && brekd_sim_stats(sim_)->resets.load() < n; ++i) clock_sleep_ms(10);
        return brekd_sim_stats(sim_)->resets.load() == n;
    }
    // Well-checked request frames of one frame type, as the simulator logged them.
    int frames_of_type(uint8_t type) {
        int n = 0;
        for (const auto& f : brekd_sim_requests(sim_)) n += ((f[0] >> 3) & 0x0F) == type;
        return n;
    }

    fs::path dir_;
    std::string cdb_;
    BrekdSimModel model_;
    BrekdSimBackend backend_{};
    BrekdSim* sim_ = nullptr;
    DynLib lib_ = nullptr;
    InitFn init = nullptr;
    SignalFn signal = nullptr;
    ServiceFn service = nullptr;
};

struct SlaveCase {
    const char* slave_string;
    const char* description;  // part of the service 308 text
    uint8_t start_code;       // 10, or 11 when the slave holds the tables in its flash cache
};

void PrintTo(const SlaveCase& c, std::ostream* os) { *os << '"' << c.slave_string << '"'; }

class QornOverPtySlaves : public QornOverPty, public ::testing::WithParamInterface<SlaveCase> {};

std::string slave_case_name(const ::testing::TestParamInfo<SlaveCase>& info) {
    static const char* const names[] = {"Sio", "BrekD", "BrekDFlashCache"};
    return names[info.index];
}

TEST_P(QornOverPtySlaves, ServicesIoctlsAndASignalRunUntilTerminateEndsThem) {
    uint32_t index = 99;
    ASSERT_EQ(init(&index, 1, cdb_.c_str(), GetParam().slave_string), 0);
    EXPECT_EQ(index, 0u);

    const char* text = nullptr;
    ASSERT_EQ(service(0, 1, 308, &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find(GetParam().description), std::string::npos) << text;

    // Events 300/301 travel as frame types 8 and 9 and come back from the slave.
    EXPECT_EQ(service(0, 1, 300, intptr_t{3}, intptr_t{7}), 0);
    EXPECT_EQ(service(0, 1, 301, intptr_t{3}), 7);
    EXPECT_EQ(service(0, 1, 301, intptr_t{4}), 0);
    EXPECT_EQ(frames_of_type(8), 1);
    EXPECT_EQ(frames_of_type(9), 2);

    std::vector<uint8_t> answer;
    ASSERT_EQ(run_signal("MOTOR", "Rpm", &answer), 0);
    EXPECT_EQ(answer, kAnswer);
    {
        std::lock_guard<std::mutex> g(model_.mu);
        auto codes = model_.model.command_codes();
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 10) + std::count(codes.begin(), codes.end(), 11), 1)
            << "one program start";
        EXPECT_EQ(std::count(codes.begin(), codes.end(), GetParam().start_code), 1);
        // The cached start first had the slave load the ECU's tables from the flash CDB.
        EXPECT_EQ(model_.model.dso_loads().size(), GetParam().start_code == 11 ? 1u : 0u);
        // The signal's mux selection reached the model as a control frame.
        ASSERT_FALSE(model_.model.mux_selects().empty());
        EXPECT_EQ(model_.model.mux_selects().back()[1], 1);
        EXPECT_EQ(model_.model.protocol_errors(), 0);
    }
    EXPECT_EQ(brekd_sim_stats(sim_)->bad_checks.load(), 0);
    EXPECT_EQ(brekd_sim_stats(sim_)->echo_mismatches.load(), 0);

    // Closing the port pulses the reset line: the slave sees one more reset.
    int resets = brekd_sim_stats(sim_)->resets.load();
    EXPECT_EQ(service(0, 1, 30), 0);
    EXPECT_TRUE(wait_resets(resets + 1));
    // Terminated: requests are refused, and nothing more reaches the line.
    int frames = brekd_sim_stats(sim_)->frames.load();
    g_errors.clear();
    EXPECT_EQ(run_signal("MOTOR", "Rpm", &answer), kNotReady);
    EXPECT_EQ(brekd_sim_stats(sim_)->frames.load(), frames);
}

INSTANTIATE_TEST_SUITE_P(SioAndBrekD, QornOverPtySlaves,
                         ::testing::Values(SlaveCase{"SIO1 NONE", "SIO on COM1", 10},
                                           SlaveCase{"BREKD 1 NOCACHE", "BrekD-OSTREL on COM1", 10},
                                           SlaveCase{"BREKD 1", "BrekD-OSTREL on COM1", 11}),
                         slave_case_name);

TEST_F(QornOverPty, UnknownSignalIsRefusedAndTheSlaveGoesOnServing) {
    uint32_t index = 0;
    ASSERT_EQ(init(&index, 1, cdb_.c_str(), "SIO1 NONE"), 0);
    std::vector<uint8_t> answer;
    EXPECT_LT(run_signal("MOTOR", "NoSuchSignal", &answer), 0);
    EXPECT_LT(run_signal("NOECU", "Rpm", &answer), 0);
    EXPECT_EQ(run_signal("MOTOR", "Rpm", &answer), 0);
    EXPECT_EQ(answer, kAnswer);
    EXPECT_EQ(service(0, 1, 30), 0);
}

// After terminate the library refuses a second one instead of calling into the released
// driver; a new initialisation loads the driver again and opens a fresh context.
TEST_F(QornOverPty, TerminateTwiceIsRefusedAndALaterInitialisationServesAgain) {
    uint32_t index = 0;
    ASSERT_EQ(init(&index, 1, cdb_.c_str(), "SIO1 NONE"), 0);
    EXPECT_EQ(service(0, 1, 30), 0);
    EXPECT_EQ(service(0, 1, 30), kNotReady);
    EXPECT_NE(init(&index, 1, cdb_.c_str(), "BREKD 1 BOGUS"), 0);
    EXPECT_EQ(service(0, 1, 30), kNotReady);

    sim::Bytes program = sim::req::Result({0x07});
    sim::Bytes end = sim::req::End();
    program.insert(program.end(), end.begin(), end.end());
    {
        std::lock_guard<std::mutex> g(model_.mu);
        model_.model.add_program(program);
    }
    ASSERT_EQ(init(&index, 1, cdb_.c_str(), "BREKD 1 NOCACHE"), 0);
    std::vector<uint8_t> answer;
    ASSERT_EQ(run_signal("MOTOR", "Rpm", &answer), 0);
    EXPECT_EQ(answer, kAnswer);  // the first program is still queued in the model
    ASSERT_EQ(run_signal("MOTOR", "Rpm", &answer), 0);
    EXPECT_EQ(answer, std::vector<uint8_t>{0x07});
    EXPECT_EQ(service(0, 1, 30), 0);
}

// The older tester calls on the same multiplexer: the baud rate goes out as the control that
// reads the multiplexer's 4-byte value, whose reply lands in a word of the library.
TEST_F(QornOverPty, TheOlderTesterCallsSetTheBaudRateThroughTheMultiplexer) {
    auto system_set = reinterpret_cast<const char* (*)(const char*, const char*)>(dynlib_symbol(lib_, "ks_system_set"));
    auto dpr_boot = reinterpret_cast<int (*)(int, uint32_t)>(dynlib_symbol(lib_, "ks_dpr_boot"));
    auto baudrate = reinterpret_cast<int (*)(int, uint32_t)>(dynlib_symbol(lib_, "ks_com_baudrate"));
    ASSERT_TRUE(system_set && dpr_boot && baudrate);
    system_set(cdb_.c_str(), "BREKD 1 NOCACHE");
    ASSERT_EQ(dpr_boot(1, 0), 0);
    brekd_sim_clear_requests(sim_);
    for (uint32_t baud : {9600u, 10400u, 0xFFFFFFFFu}) EXPECT_EQ(baudrate(1, baud), 0) << baud;
    EXPECT_EQ(baudrate(0, 0), 0) << "a continue call finds nothing running";
    int reads = 0;
    for (const auto& f : brekd_sim_requests(sim_)) reads += ((f[0] >> 3) & 0x0F) == 6 && f.size() > 2 && f[2] == 0x01;
    EXPECT_EQ(reads, 3);
    EXPECT_TRUE(g_errors.empty());
    EXPECT_EQ(service(0, 1, 30), 0);
}

std::vector<int> g_percent;
int16_t record_progress(int percent) {
    g_percent.push_back(percent);
    return 1;
}

// A cold BrekD (empty flash, nothing runs) booted through the library: the monitor goes into
// RAM and then into flash with the operating code and the flash CDB, progress reaches the
// host's callback, and a second initialisation finds it all current.
TEST_F(QornOverPty, ColdBrekDIsBootedAndProgrammedThroughTheLibrary) {
    brekd_sim_stop(sim_);
    BrekdSimConfig config;
    config.backend = &backend_;
    config.start_running = false;
    config.controller.monitor_version = 0;
    config.controller.flash_operating_version = 0;
    sim_ = brekd_sim_start(config);
    ASSERT_NE(sim_, nullptr);
    brekd_sim_export_env(sim_, 1);
    g_percent.clear();
    ASSERT_EQ(service(0, 1, 29, reinterpret_cast<intptr_t>(&record_progress)), 0);
    uint32_t index = 0;
    ASSERT_EQ(init(&index, 1, cdb_.c_str(), "BREKD 1"), 0);
    BrekdSimFlash f = brekd_sim_flash(sim_);
    EXPECT_EQ(f.ram_boots, 1);
    EXPECT_EQ(f.monitor_programs, 1);
    EXPECT_EQ(f.image_programs, 1);
    EXPECT_EQ(f.file_programs, 1);
    EXPECT_EQ(f.code, BrekdCode::Operating);
    ASSERT_FALSE(g_percent.empty());
    EXPECT_EQ(g_percent.back(), 100);
    // The slave index of this descriptor (an earlier test of the process may hold index 0).
    int slave = static_cast<int>(index);
    EXPECT_EQ(service(slave, 1, 300, intptr_t{3}, intptr_t{7}), 0);
    EXPECT_EQ(service(slave, 1, 301, intptr_t{3}), 7);
    EXPECT_EQ(service(slave, 1, 30), 0);

    ASSERT_EQ(init(&index, 1, cdb_.c_str(), "BREKD 1"), 0);
    f = brekd_sim_flash(sim_);
    EXPECT_EQ(f.monitor_programs, 1);
    EXPECT_EQ(f.image_programs, 1);
    EXPECT_EQ(f.file_programs, 1);
    EXPECT_EQ(f.probes, 2);
    EXPECT_EQ(service(static_cast<int>(index), 1, 30), 0);
}

}  // namespace
