// The whole road from the C exports down to the slave model: SIInitialise with a writer-made
// CDB file and the slave string "BREKD 2", whose stand-in driver library (beside the test)
// hands its five operations to a scripted slave attached to the shared slave model.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cdb_image.h"
#include "core/cdb_lookup.h"
#include "core/channel.h"
#include "core/library_init.h"
#include "core/output_hooks.h"
#include "core/slave_system.h"
#include "platform/dynlib.h"
#include "platform/seams_control.h"
#include "qorn/qorn.h"
#include "sim/slave/scripted_slave.h"
#include "sim/slave/slave_model.h"
#include "tests/init/init_fixture.h"
#include "tests/slave/fake_forward.h"
#include "tests/support/program_item.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kMotor = 0, kGate = 1, kBody = 2;
constexpr uint16_t kPins = 4;
constexpr uint32_t kFlags = 16 | 16 << 16;

inline sim::ScriptedSlave* g_slave = nullptr;
// A second slave, for slave index 1, while a test sets it.
inline sim::ScriptedSlave* g_second = nullptr;
inline sim::ScriptedSlave* slave_of(int index) { return index == 1 && g_second != nullptr ? g_second : g_slave; }

inline int fwd_boot(int i) { return slave_of(i)->boot(); }
inline int fwd_write(int i, const uint8_t* d, int n) { return slave_of(i)->write(d, n); }
// While set, every read finds nothing yet, so that a request waits in its top task.
inline bool g_hold_reads = false;
inline int fwd_read(int i, uint8_t* b, int n) { return g_hold_reads ? 1 : slave_of(i)->read(b, n); }
inline int fwd_ioctl(int i, int code, va_list ap) {
    intptr_t args[2] = {};
    for (int w = 0; w < sim::ScriptedSlave::ioctl_arg_words(code); ++w) args[w] = va_arg(ap, intptr_t);
    return slave_of(i)->ioctl(code, args);
}
inline int fwd_reboot(int i) { return slave_of(i)->reboot(); }
inline FakeForward g_forward = {fwd_boot, fwd_write, fwd_read, fwd_ioctl, fwd_reboot};

inline cdbw::SignalItem Program(uint16_t number) { return four_byte_program(number); }

// MOTOR (pin 2) with RPM and TEMP; the gateway GATE (pin 1) and its member BODY behind it.
inline cdbw::Cdb E2eCdb() {
    cdbw::Cdb c;
    c.series_names = {"S0"};
    c.cards.resize(1);
    c.cards[0].ecu_entries[kMotor] = {2, 0};
    c.cards[0].ecu_entries[kGate] = {1, 0};
    c.cards[0].ecu_entries[kBody] = {1, 0};  // reached on its gateway's pin
    for (int p = 0; p < kPins; ++p) c.cards[0].local_sizes.push_back({kFlags, kFlags});
    cdbw::Ecu m;
    m.name = "MOTOR";
    m.size_af = 100;
    m.signals = {{"RPM", {Program(1)}}, {"TEMP", {Program(2)}}};
    cdbw::Ecu g;
    g.name = "GATE";
    g.size_af = 100;
    g.signals = {{"ID", {Program(1)}}};
    cdbw::Ecu b;
    b.name = "BODY";
    b.size_af = 100;
    b.signals = {{"DOOR", {Program(1)}}};
    c.ecus = {m, g, b};
    c.gateway_table = true;
    c.nets = {{0xFFFF, kGate, kBody}};
    return c;
}

// The signal token of a name in a CDB (tokens do not depend on the index records).
inline uint16_t TokenIn(const cdbw::Cdb& c, const char* ecu, const char* sig) {
    cdbw::Bytes image = cdbw::BuildImage(c);
    uint16_t e = 0, t = 0;
    EXPECT_EQ(CdbSetImage(image.data(), uint32_t(image.size())), 0);
    EXPECT_EQ(CdbSignalToken(ecu, sig, &e, &t), 0);
    CdbSetImage(nullptr, 0);
    return t;
}

using init_test::ErrorLog;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        seams_clock_virtual(true, 5000);
        seams_clock_yield_step(1);
        ErrorLog::codes.clear();
        ErrorLog::texts.clear();
        SISetErrorOutputFn(&ErrorLog::hook);
        SISlaveTableRestart();
        g_si_state = 0;
        g_slave = &slave_;
        slave_.attach(&model_);
        slave_.script_ioctl(SI_IOCTL_7, {1});  // ignition on
        driver_ = dynlib_load_beside("QORNBrekD.DLL", reinterpret_cast<const void*>(&SILoadCdb));
        ASSERT_NE(driver_, nullptr);
        forward_ = static_cast<FakeForward**>(dynlib_symbol(driver_, "fake_forward"));
        ASSERT_NE(forward_, nullptr);
        *forward_ = &g_forward;
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = (std::filesystem::temp_directory_path() / ("qorn-e2e-" + name + ".cdb")).string();
    }
    void TearDown() override {
        if (forward_ != nullptr) *forward_ = nullptr;
        if (driver_ != nullptr) dynlib_release(driver_);
        g_slave = nullptr;
        g_second = nullptr;
        g_hold_reads = false;
        SISetErrorOutputFn(nullptr);
        seams_clock_virtual(false);
        std::filesystem::remove(path_);
    }
    // SIInitialise with the CDB written to a file.
    void Init(const cdbw::Cdb& cdb = E2eCdb()) {
        ASSERT_TRUE(cdbw::WriteFile(path_, cdbw::BuildFile(cdb)));
        uint32_t index = 99;
        ASSERT_EQ(SIInitialise(&index, 1, path_.c_str(), "BREKD 2"), 0);
        ASSERT_EQ(index, 0u);
        ch_ = SIChannelAt(0);
        ASSERT_NE(ch_, nullptr);
    }
    int Poll() { return SISignal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0); }
    // Continues a request until it ends; -9999 when it never does.
    int Finish(int r, int max_calls = 400) {
        for (int i = 0; r > 0 && i < max_calls; ++i) r = Poll();
        return r > 0 ? -9999 : r;
    }
    int Signal(const char* ecu, const char* sig, uint8_t* buf, uint16_t* len) {
        return Finish(SISignal(0, 1, ecu, sig, buf, len, nullptr, 0));
    }
    // A program that sends `answer` and ends.
    void Answer(const Bytes& answer) {
        Bytes p = sim::req::Result(answer);
        Bytes end = sim::req::End();
        p.insert(p.end(), end.begin(), end.end());
        model_.add_program(p);
    }
    // A start of MOTOR/TEMP into buf queued behind one of MOTOR/RPM whose next read fails with
    // a slave error; the queued one has {5, 6} to answer.
    void QueueBehindAReadFailure(uint8_t* buf, uint16_t* len) {
        Init();
        Answer({5, 6});
        g_hold_reads = true;
        ASSERT_GT(SISignal(0, 1, "MOTOR", "RPM", nullptr, nullptr, nullptr, 0), 0);
        ASSERT_GT(SISignal(0, 1, "MOTOR", "TEMP", buf, len, nullptr, 0), 0);
        g_hold_reads = false;
        slave_.read_fail(-10500);
    }
    int CountIoctl(int code) const {
        int n = 0;
        for (const sim::IoctlCall& c : slave_.ioctls()) n += c.code == code;
        return n;
    }

    sim::ScriptedSlave slave_{0};
    sim::SlaveModel model_;
    DynLib driver_ = nullptr;
    FakeForward** forward_ = nullptr;
    std::string path_;
    SIChannel* ch_ = nullptr;
};

}  // namespace e2e
