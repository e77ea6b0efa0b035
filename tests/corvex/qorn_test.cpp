// QORN.so loaded by path with the slave string "Corvex": the card boots from the firmware
// container appended to the CDB, signals travel through the card's rings to the shared slave
// model, ioctls reach the card window, and terminate closes the card. Without the card the
// driver logs on to the simulated network multiplexer and signals travel through it.
#include <algorithm>
#include <random>

#include "qorn/qorn.h"
#include "sim/vci/vci_sim.h"
#include "tests/corvex/corvex_fixture.h"
#include "tests/support/motor_cdb.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace corvex_test {
namespace {

using InitFn = int (*)(uint32_t*, int, const char*, const char*);
using SignalFn = int (*)(int, int, const void*, const void*, uint8_t*, uint16_t*, const uint8_t*, uint16_t);
using ServiceFn = int (*)(int, int, int, ...);

// The three result bytes that the slave program sends in both signal tests; the answer is compared
// with them byte for byte, so its length counts too.
const std::vector<uint8_t> kAnswer = {0x01, 0x02, 0xA0};

// Adds the standard firmware entries to the motor CDB as byte copies, so one file passed to init
// carries both the signals and the firmware the card boots from.
cdbw::Cdb MotorCdb() {
    cdbw::Cdb c = motor_cdb_with();
    for (auto& e : StandardEntries()) c.firmware.push_back({e.first, cdbw::Bytes(e.second.begin(), e.second.end())});
    return c;
}

class CorvexThroughQorn : public CorvexFixture {
protected:
    void SetUp() override {
        CorvexFixture::SetUp();
        cdb_ = (dir_ / "motor.cdb").string();
        ASSERT_TRUE(cdbw::WriteFile(cdb_, cdbw::BuildFile(MotorCdb())));
        // QORN and the VCI library keep blocks for the life of the process: both stay loaded
        // until the test process ends, so that those stay reachable.
        static DynLib vci = dynlib_load_path(bin_path("QornVCI.so").c_str());
        ASSERT_NE(vci, nullptr) << dynlib_last_error();
        static DynLib lib = dynlib_load_path(bin_path("QORN.so").c_str());
        ASSERT_NE(lib, nullptr) << dynlib_last_error();
        init = reinterpret_cast<InitFn>(dynlib_symbol(lib, "SIInitialise"));
        signal = reinterpret_cast<SignalFn>(dynlib_symbol(lib, "SISignal"));
        service = reinterpret_cast<ServiceFn>(dynlib_symbol(lib, "SIService"));
        // An export that is missing ends the test here, before a null function pointer can be
        // called.
        ASSERT_TRUE(init && signal && service);
    }
    // Runs one signal to its end: mode 1 starts it, and mode 0 continues it while the code is
    // positive. The continuing calls pass only nulls, so the library fills buf and len through the
    // pointers it got at the start, and both must outlive the loop. If the bound runs out, the
    // positive code is returned and fails the callers' comparison with 0.
    int RunSignal(const char* ecu, const char* name, std::vector<uint8_t>* answer) {
        uint8_t buf[64] = {};
        uint16_t len = sizeof buf;
        int rc = signal(0, 1, ecu, name, buf, &len, nullptr, 0);
        for (int i = 0; rc > 0 && i < 1000000; ++i) rc = signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        // len goes in as the capacity and comes back as the answer's length; the clamp keeps the
        // copy inside buf whatever length is reported.
        answer->assign(buf, buf + (len < sizeof buf ? len : sizeof buf));
        return rc;
    }

    // The line voltage (service 5) and the battery word (service 4) fill the program's u32
    // whole, on the card and on the network alike.
    void ExpectVoltages(uint32_t line, uint32_t battery) {
        for (auto [code, want] : {std::pair{5, line}, std::pair{4, battery}}) {
            uint32_t mv = 0xFFFFFFFF;
            EXPECT_EQ(service(0, 1, code, &mv), 0) << code;
            EXPECT_EQ(mv, want) << code;
        }
    }

    std::string cdb_;
    InitFn init = nullptr;
    SignalFn signal = nullptr;
    ServiceFn service = nullptr;
};

TEST_F(CorvexThroughQorn, BootSignalIoctlsAndTerminate) {
    ::setenv("QORN_PMPIC_SCRIPT", "1=1500,8=1000,9=1000", 1);  // levels 1, 1: cable 81
    {
        std::lock_guard<std::mutex> g(sim.mu);
        sim::Bytes program = sim::req::Result(kAnswer);
        sim::Bytes end = sim::req::End();
        program.insert(program.end(), end.begin(), end.end());
        sim.model.add_program(program);
    }
    sim.install();
    uint32_t index = 99;
    ASSERT_EQ(init(&index, 1, cdb_.c_str(), "Corvex"), 0);
    EXPECT_TRUE(sim.firmware_running);
    const char* text = nullptr;
    ASSERT_EQ(service(0, 1, 308, &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("Corvex"), std::string::npos) << text;
    {
        auto c = [&] {
            std::lock_guard<std::mutex> g(sim.mu);
            return sim.commands;
        }();
        ASSERT_FALSE(c.empty());
        EXPECT_EQ(c.front().number, 20);
        EXPECT_EQ(c.front().params[0], 81) << "the cable type went to the card";
    }

    std::vector<uint8_t> answer;
    ASSERT_EQ(RunSignal("MOTOR", "Rpm", &answer), 0);
    EXPECT_EQ(answer, kAnswer);
    {
        std::lock_guard<std::mutex> g(sim.mu);
        auto codes = sim.model.command_codes();
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 10), 1) << "one program start";
        EXPECT_EQ(sim.model.protocol_errors(), 0);
    }

    // Line bytes through services 300 and 301, the serial number through service 28.
    EXPECT_EQ(service(0, 1, 300, intptr_t{2}, intptr_t{0x44}), 0);
    EXPECT_EQ(sim.byte(3074), 0x44);
    EXPECT_EQ(service(0, 1, 301, intptr_t{2}), 0x44);
    uint8_t serial[3] = {};
    EXPECT_EQ(service(0, 1, 28, serial), 0);
    EXPECT_EQ(serial[0], 0xC3);
    // Only with commands the card knows.
    ExpectVoltages(1500, 0x0122);
    {
        std::lock_guard<std::mutex> g(sim.mu);
        EXPECT_TRUE(sim.refused.empty());
    }

    EXPECT_EQ(service(0, 1, 30), 0);
    EXPECT_TRUE(DeviceFree());
    EXPECT_FALSE(sim.firmware_running);
}

TEST_F(CorvexThroughQorn, WithoutACardSignalsGoThroughTheNetworkMultiplexer) {
    std::random_device rd;
    VciSim* net = vci_sim_start_free(rd(), VciSimOptions{});
    ASSERT_NE(net, nullptr);
    uint32_t a = vci_sim_address(net);
    std::string address = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                          std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
    ::setenv("QORN_CORVEX_ADDRESS", address.c_str(), 1);
    vci_sim_mux(net, [](vcimux::Mux& m, vcimux::Faults&) {
        sim::Bytes program = sim::req::Result(kAnswer);
        sim::Bytes end = sim::req::End();
        program.insert(program.end(), end.begin(), end.end());
        m.model.add_program(program);
    });
    uint32_t index = 99;
    ASSERT_EQ(init(&index, 1, cdb_.c_str(), "Corvex"), 0);
    std::vector<uint8_t> answer;
    EXPECT_EQ(RunSignal("MOTOR", "Rpm", &answer), 0);
    EXPECT_EQ(answer, kAnswer);
    int starts = 0;
    vci_sim_mux(net, [&](vcimux::Mux& m, vcimux::Faults&) {
        auto codes = m.model.command_codes();
        starts = static_cast<int>(std::count(codes.begin(), codes.end(), 10));
        EXPECT_EQ(m.model.protocol_errors(), 0);
    });
    EXPECT_EQ(starts, 1) << "one program start";
    vci_sim_knobs(net)->kline_mv = 1234;
    ExpectVoltages(1234, 12000);  // the VBatt word of the replies
    EXPECT_EQ(service(0, 1, 30), 0);
    auto codes = vci_sim_record(net).codes;
    EXPECT_NE(std::find(codes.begin(), codes.end(), 12), codes.end()) << "terminate logged off";
    vci_sim_stop(net);
}

TEST_F(CorvexThroughQorn, WithoutACardTheInitialisationFailsWithTheLocateCode) {
    VirtualTime();
    // -10771 is the locate's own -771 less 10000.
    uint32_t index = 0;
    // The network locate's code reaches the program minus 10000.
    EXPECT_EQ(init(&index, 1, cdb_.c_str(), "Corvex"), -10771);
}

}  // namespace
}  // namespace corvex_test
