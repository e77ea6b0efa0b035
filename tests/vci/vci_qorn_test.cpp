// QORN.so loaded by path drives QornVCI through the toolkit stand-in to the simulated
// multiplexer: initialise with each keyword, a signal, terminate, the reboot after a dropped
// connection, and the BrekT switch to a BrekD multiplexer when the toolkit has one selected.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynlib.h"
#include "platform/thread.h"
#include "qorn/qorn.h"
#include "sim/brekd/brekd_sim.h"
#include "sim/brekd/model_backend.h"
#include "sim/vci/vci_sim.h"
#include "tests/brekd/boot_fixture.h"
#include "tests/support/trace_capture.h"
#include "tests/support/motor_cdb.h"
#include "tests/support/vci_cdb.h"
#include "tools/cdb_writer/cdb_writer.h"
#include "tools/fw_writer/fw_writer.h"

namespace fs = std::filesystem;

namespace {

using InitFn = int (*)(uint32_t*, int, const char*, const char*);
using SignalFn = int (*)(int, int, const void*, const void*, uint8_t*, uint16_t*, const uint8_t*, uint16_t);
using ServiceFn = int (*)(int, int, int, ...);

constexpr int kNotReady = -73;
const std::vector<uint8_t> kAnswer = {0x01, 0x02, 0xA0};

cdbw::Cdb motor_cdb() {
    cdbw::Cdb c = motor_cdb_with();
    vci_add_flash_frames(c);
    return c;
}

sim::Bytes answer_program() {
    sim::Bytes program = sim::req::Result(kAnswer);
    sim::Bytes end = sim::req::End();
    program.insert(program.end(), end.begin(), end.end());
    return program;
}

int g_error_code = 0;
std::string g_error_text;
void keep_error(int code, const char* text) {
    g_error_code = code;
    g_error_text = text != nullptr ? text : "";
}

// The trace viewer read on a thread of its own while the test runs: a viewer nobody reads
// holds up the program that traces.
class TraceLog {
public:
    TraceLog() : reader_([this] {
        while (!stop_.load()) {
            if (auto line = viewer_.next(50)) {
                std::lock_guard<std::mutex> g(lock_);
                text_ += line->text;
            }
        }
    }) {}
    ~TraceLog() {
        stop_.store(true);
        reader_.join();
    }
    bool bound() const { return viewer_.bound(); }
    // Waits for `part` to appear after the text seen so far was taken by earlier calls.
    bool wait_for(const std::string& part, int timeout_ms = 10000) {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            {
                std::lock_guard<std::mutex> g(lock_);
                if (size_t at = text_.find(part, taken_); at != std::string::npos) {
                    taken_ = at + part.size();
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Later waits look only at what arrives from now on (and at lines still on their way).
    void mark() {
        std::lock_guard<std::mutex> g(lock_);
        taken_ = text_.size();
    }

private:
    TraceCapture viewer_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::string text_;
    size_t taken_ = 0;
    std::thread reader_;
};

class VciQorn : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("qorn-vci-e2e-" + std::to_string(rd()));
        ASSERT_TRUE(fs::create_directory(dir_));
        // The CDB carries the multiplexer's firmware behind its own body.
        cdb_ = (dir_ / "motor.cdb").string();
        ASSERT_TRUE(vci_write_cdb(cdb_, motor_cdb()));
        sim_ = vci_sim_start_free(rd(), VciSimOptions{});
        ASSERT_NE(sim_, nullptr);
        vci_sim_mux(sim_, [](vcimux::Mux& m, vcimux::Faults&) {
            m.model.add_program(answer_program());
            m.dso_ecus[0x200] = 0;  // the on-demand frame carries MOTOR's tables
        });
        std::string config = "address=" + vci_dotted(vci_sim_address(sim_));
        setenv("QORN_TOOLKIT", config.c_str(), 1);
        // Both libraries stay loaded for the life of the test process.
        ASSERT_NE(dynlib_load_path(bin_path("QornVCI.so").c_str()), nullptr) << dynlib_last_error();
        lib_ = dynlib_load_path(bin_path("QORN.so").c_str());
        ASSERT_NE(lib_, nullptr) << dynlib_last_error();
        init = reinterpret_cast<InitFn>(dynlib_symbol(lib_, "SIInitialise"));
        signal = reinterpret_cast<SignalFn>(dynlib_symbol(lib_, "SISignal"));
        service = reinterpret_cast<ServiceFn>(dynlib_symbol(lib_, "SIService"));
        ASSERT_TRUE(init && signal && service);
    }
    void TearDown() override {
        if (service != nullptr) service(0, 1, 30);
        unsetenv("QORN_TOOLKIT");
        vci_sim_stop(sim_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void add_answer() {
        vci_sim_mux(sim_, [](vcimux::Mux& m, vcimux::Faults&) { m.model.add_program(answer_program()); });
    }
    int run_signal(std::vector<uint8_t>* answer, int index = 0) {
        uint8_t buf[64] = {};
        uint16_t len = sizeof buf;
        int rc = signal(index, 1, "MOTOR", "Rpm", buf, &len, nullptr, 0);
        for (int i = 0; rc > 0 && i < 100000; ++i)
            rc = signal(index, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        answer->assign(buf, buf + (len < sizeof buf ? len : sizeof buf));
        return rc;
    }

    fs::path dir_;
    std::string cdb_;
    VciSim* sim_ = nullptr;
    DynLib lib_ = nullptr;
    InitFn init = nullptr;
    SignalFn signal = nullptr;
    ServiceFn service = nullptr;
};

TEST_F(VciQorn, EachKeywordBootsTheMultiplexerAndServesUntilTerminate) {
    std::string vci = "VCI 10.1.2.3:" + std::to_string(VciSimOptions{}.control_port);
    for (const std::string& slave : {std::string("Ventrosil"), vci, std::string("BrekW"), std::string("BrekT")}) {
        SCOPED_TRACE(slave);
        vci_sim_mux(sim_, [](vcimux::Mux& m, vcimux::Faults&) { m.model.add_program(answer_program()); });
        uint32_t index = 99;
        ASSERT_EQ(init(&index, 1, cdb_.c_str(), slave.c_str()), 0);
        const char* text = nullptr;
        ASSERT_EQ(service(static_cast<int>(index), 1, 308, &text), 0);
        EXPECT_NE(std::string(text).find("Ventrosil"), std::string::npos) << text << " index " << index;
        // The slave answers the library's ioctls over the connection.
        EXPECT_EQ(service(static_cast<int>(index), 1, 12), 0) << "ignition on";
        std::vector<uint8_t> answer;
        EXPECT_EQ(run_signal(&answer, static_cast<int>(index)), 0);
        EXPECT_EQ(answer, kAnswer);
        EXPECT_EQ(service(static_cast<int>(index), 1, 30), 0);
        EXPECT_EQ(run_signal(&answer, static_cast<int>(index)), kNotReady);
    }
    auto record = vci_sim_record(sim_);
    EXPECT_GE(record.connections, 4);
    // The cold multiplexer got its operating firmware into RAM at every boot, and its flash disk
    // the firmware files once.
    size_t ram_chunks = 0;
    for (const VciSimChunk& c : record.chunks) ram_chunks += c.code == 8 ? 1 : 0;
    EXPECT_GE(ram_chunks, 4u);
    size_t files = 0;
    vci_sim_mux(sim_, [&](vcimux::Mux& m, vcimux::Faults&) { files = m.flash.size(); });
    EXPECT_GE(files, 2u);
}

// A program that initialises the same multiplexer again (after an error, say) gets the same
// slave index back: the boot leaves the descriptor's mux mode and unit, by which the library
// finds an opened slave, as the slave string made them.
TEST_F(VciQorn, InitialisingTheSameSlaveAgainKeepsItsIndex) {
    for (const char* slave : {"Ventrosil", "BrekT 1"}) {
        SCOPED_TRACE(slave);
        uint32_t first = 99, again = 99;
        ASSERT_EQ(init(&first, 1, cdb_.c_str(), slave), 0);
        ASSERT_EQ(init(&again, 1, cdb_.c_str(), slave), 0);
        EXPECT_EQ(again, first);
        add_answer();
        std::vector<uint8_t> answer;
        EXPECT_EQ(run_signal(&answer, static_cast<int>(again)), 0);
        EXPECT_EQ(answer, kAnswer);
        EXPECT_EQ(service(static_cast<int>(again), 1, 30), 0);
    }
}

// The multiplexer drops the connection after a good signal: the next signal ends with the
// slave error that marks the channel for its reboot (never as an ignition change, which
// would leave the dead connection in place for good); the one after it reboots (relocate,
// logon, firmware) and gets its answer, and so do the signals after that.
TEST_F(VciQorn, ADroppedConnectionEndsWithASlaveErrorAndTheRebootServesAgain) {
    using ErrorHookSetter = SIErrorOutputFn (*)(SIErrorOutputFn);
    auto set_error_hook = reinterpret_cast<ErrorHookSetter>(dynlib_symbol(lib_, "SISetErrorOutputFn"));
    ASSERT_NE(set_error_hook, nullptr);
    set_error_hook(&keep_error);
    uint32_t index = 99;
    ASSERT_EQ(init(&index, 1, cdb_.c_str(), "Ventrosil"), 0);
    std::vector<uint8_t> answer;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        add_answer();
        ASSERT_EQ(run_signal(&answer), 0);
        ASSERT_EQ(answer, kAnswer);
    }
    const int connections = vci_sim_record(sim_).connections;
    vci_sim_drop(sim_);
    add_answer();
    int rc = run_signal(&answer);
    EXPECT_LT(rc, -10000) << "a slave error, not " << rc;
    // The caller's error hook names the driver's failure.
    EXPECT_EQ(g_error_code, rc);
    EXPECT_EQ(g_error_text.rfind("09", 0), 0u) << g_error_text;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        add_answer();
        EXPECT_EQ(run_signal(&answer), 0);
        EXPECT_EQ(answer, kAnswer);
    }
    EXPECT_EQ(vci_sim_record(sim_).connections, connections + 1) << "one reboot, on a new connection";
}

TEST_F(VciQorn, BrekTSwitchesToTheBrekDTheToolkitSelected) {
    // The BrekD it switches to boots from the CDB: its firmware and flash section.
    cdbw::Cdb c = motor_cdb();
    add_flash_section(c);
    c.firmware = fw::brekd_boot_firmware();
    cdb_ = (dir_ / "brekd.cdb").string();
    ASSERT_TRUE(cdbw::WriteFile(cdb_, cdbw::BuildFile(c)));
    BrekdSimModel model;
    model.model.add_program(answer_program());
    model.model.script_mux_replies({0x42});
    for (uint32_t n = 0; n < kDsoCount; ++n) model.dso_ecus[kDsoTarget + n * 0x100] = static_cast<uint16_t>(n);
    BrekdSimBackend backend = brekd_sim_model_backend(&model);
    BrekdSimConfig config;
    config.backend = &backend;
    BrekdSim* brekd = brekd_sim_start(config);
    ASSERT_NE(brekd, nullptr);
    brekd_sim_export_env(brekd, 1);
    std::string toolkit = "address=" + vci_dotted(vci_sim_address(sim_)) + ";brekd=1";
    setenv("QORN_TOOLKIT", toolkit.c_str(), 1);
    TraceLog trace;
    ASSERT_TRUE(trace.bound());
    uint32_t index = 99;
    ASSERT_EQ(init(&index, 1, cdb_.c_str(), "BrekT 1"), 0);
    const char* text = nullptr;
    ASSERT_EQ(service(static_cast<int>(index), 1, 308, &text), 0);
    EXPECT_NE(std::string(text).find("BrekD"), std::string::npos) << text << " index " << index;
    std::vector<uint8_t> answer;
    ASSERT_EQ(run_signal(&answer), 0);
    EXPECT_EQ(answer, kAnswer);
    // The Ventrosil record of the switch still holds the toolkit's connection: terminate
    // closes it through the Ventrosil ioctl the library kept (ioctl 44).
    trace.mark();
    EXPECT_EQ(service(0, 1, 30), 0);
    EXPECT_TRUE(trace.wait_for("SIVCIClose()"));
    EXPECT_TRUE(trace.wait_for("** VORKToolkitDisconnectTesterFromVCI()=0"));
    EXPECT_TRUE(trace.wait_for("Toolkit thread terminated"));
    brekd_sim_stop(brekd);
}

}  // namespace
