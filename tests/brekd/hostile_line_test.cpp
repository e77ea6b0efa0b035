// QORN.so and QORNBrekD against the simulator through a corrupting line: two pseudo-terminals
// with a proxy between them that flips, drops, inserts and cuts bytes, and passes the driver's
// line changes on where they belong in the byte stream. The slave starts with an empty flash,
// so the first boot downloads loader, monitor, operating code and flash CDB over the proxy.
// While the line is bad no signal may report success with answer bytes the slave did not send
// for it, and no call may outlast the driver's time-outs; once the line is clean again every
// signal succeeds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "drivers/brekd/sio_context.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/serial.h"
#include "qorn/qorn.h"
#include "sim/brekd/brekd_sim.h"
#include "sim/brekd/line_proxy.h"
#include "sim/brekd/model_backend.h"
#include "tests/brekd/boot_fixture.h"
#include "tests/support/trace_capture.h"
#include "tests/support/motor_cdb.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace fs = std::filesystem;

namespace {

using InitFn = int (*)(uint32_t*, int, const char*, const char*);
using SignalFn = int (*)(int, int, const void*, const void*, uint8_t*, uint16_t*, const uint8_t*, uint16_t);
using ServiceFn = int (*)(int, int, int, ...);

constexpr int kPrograms = 1000;
// The longest one call may take by the driver's own time-outs: the reboot a failed signal
// leaves for the next one (one boot step), then an exchange up to its reply time-out and the
// resynchronisations after it.
constexpr auto kCallLimit =
    std::chrono::milliseconds(kSioBootTimeoutMs + kSioReplyTimeoutMs + 4 * kSioByteTimeoutMs);

cdbw::Cdb motor_cdb() {
    cdbw::Cdb c = motor_cdb_with();
    // The BrekD boot needs its firmware and a flash section in the CDB.
    add_flash_section(c);
    c.firmware = fw::brekd_boot_firmware();
    return c;
}

// Program i answers {i low, i high, 0xA0}.
std::vector<uint8_t> answer_of(int i) {
    return {static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8), 0xA0};
}

struct LineCase {
    const char* name;
    LineProxyRates rates;
    uint32_t seed;
    int signals;  // while the line is bad
};

class HostileLine : public ::testing::TestWithParam<LineCase> {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("qorn-hostile-line-" + std::to_string(rd()));
        ASSERT_TRUE(fs::create_directory(dir_));
        cdb_ = (dir_ / "motor.cdb").string();
        ASSERT_TRUE(cdbw::WriteFile(cdb_, cdbw::BuildFile(motor_cdb())));
        for (int i = 0; i < kPrograms; ++i) {
            sim::Bytes program = sim::req::Result(answer_of(i));
            sim::Bytes end = sim::req::End();
            program.insert(program.end(), end.begin(), end.end());
            model_.model.add_program(program);
        }
        model_.model.script_mux_replies(std::vector<uint32_t>(2 * kPrograms, 0x42));
        for (uint32_t n = 0; n < kDsoCount; ++n) model_.dso_ecus[kDsoTarget + n * 0x100] = static_cast<uint16_t>(n);
        backend_ = brekd_sim_model_backend(&model_);
        BrekdSimConfig config;
        config.backend = &backend_;
        config.start_running = false;  // a cold slave with nothing in flash: the whole boot
        config.controller.monitor_version = 0;
        config.controller.flash_operating_version = 0;
        sim_ = brekd_sim_start(config);
        ASSERT_NE(sim_, nullptr);
        proxy_ = line_proxy_start(brekd_sim_device(sim_), brekd_sim_lines_path(sim_), 9, GetParam().seed);
        ASSERT_NE(proxy_, nullptr);
        setenv("QORN_COM1", line_proxy_device(proxy_), 1);
        setenv("QORN_COM1_LINES", line_proxy_lines_path(proxy_), 1);
        // As in the other end-to-end tests, both libraries stay loaded for the process.
        ASSERT_NE(dynlib_load_path(bin_path("QornVCI.so").c_str()), nullptr) << dynlib_last_error();
        lib_ = dynlib_load_path(bin_path("QORN.so").c_str());
        ASSERT_NE(lib_, nullptr) << dynlib_last_error();
        init = reinterpret_cast<InitFn>(dynlib_symbol(lib_, "SIInitialise"));
        signal = reinterpret_cast<SignalFn>(dynlib_symbol(lib_, "SISignal"));
        service = reinterpret_cast<ServiceFn>(dynlib_symbol(lib_, "SIService"));
        ASSERT_TRUE(init && signal && service);
    }
    void TearDown() override {
        line_proxy_stop(proxy_);
        brekd_sim_stop(sim_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Times one call into the library.
    template <typename F>
    int timed(F f) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = f();
        auto took = std::chrono::steady_clock::now() - t0;
        if (took > longest_) longest_ = took;
        return rc;
    }
    // A signal continued until it ends.
    int run_signal(std::vector<uint8_t>* answer) {
        uint8_t buf[16] = {};
        uint16_t len = sizeof buf;
        int rc = timed([&] { return signal(0, 1, "MOTOR", "Rpm", buf, &len, nullptr, 0); });
        for (int i = 0; rc > 0 && i < 1000000; ++i)
            rc = timed([&] { return signal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0); });
        answer->assign(buf, buf + (len < sizeof buf ? len : sizeof buf));
        return rc;
    }
    // Runs n signals; every success must carry the answer of a program not answered before.
    int signals(int n, int* failures, std::vector<int>* codes) {
        int ok = 0;
        for (int k = 0; k < n; ++k) {
            std::vector<uint8_t> answer;
            int rc = run_signal(&answer);
            if (rc != 0) {
                ++*failures;
                if (codes->size() < 20) codes->push_back(rc);
                continue;
            }
            ++ok;
            bool known = answer.size() == 3 && answer[2] == 0xA0;
            int program = known ? answer[0] | answer[1] << 8 : -1;
            EXPECT_TRUE(known && program > last_program_)
                << "signal " << k << " reported success with the answer of program " << program << " after "
                << last_program_;
            if (known) last_program_ = program;
        }
        return ok;
    }

    fs::path dir_;
    std::string cdb_;
    BrekdSimModel model_;
    BrekdSimBackend backend_{};
    BrekdSim* sim_ = nullptr;
    LineProxy* proxy_ = nullptr;
    DynLib lib_ = nullptr;
    InitFn init = nullptr;
    SignalFn signal = nullptr;
    ServiceFn service = nullptr;
    std::chrono::steady_clock::duration longest_{};
    int last_program_ = -1;
};

// The proxy alone, with a port of our own: a reset pulse reaches the simulator right behind the
// bytes that crossed before it, whatever the proxy did to them. Straight from the host, the
// pulse would wait for bytes the line lost, or come early by the bytes it added.
TEST(LineProxy, LineChangesFollowTheBytesThatCrossedBeforeThem) {
    struct Case {
        const char* name;
        LineProxyRates rates;
        uint64_t bytes_in;  // of the 16 written
    };
    const Case cases[] = {{"clean", LineProxyRates{}, 16},
                          {"every byte dropped", LineProxyRates{0, 1000000, 0, 0}, 0},
                          {"a byte put before each", LineProxyRates{0, 0, 1000000, 0}, 32}};
    constexpr int kHostCom = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrekdSim* sim = brekd_sim_start(BrekdSimConfig{});
        ASSERT_NE(sim, nullptr);
        LineProxy* proxy = line_proxy_start(brekd_sim_device(sim), brekd_sim_lines_path(sim), 9, 1);
        ASSERT_NE(proxy, nullptr);
        line_proxy_set_rates(proxy, c.rates);
        setenv("QORN_COM8", line_proxy_device(proxy), 1);
        setenv("QORN_COM8_LINES", line_proxy_lines_path(proxy), 1);
        SerialPort port = serial_open(kHostCom);
        ASSERT_NE(port, 0);
        const std::vector<uint8_t> filler(16, 0);
        ASSERT_EQ(serial_write(port, filler.data(), filler.size()), 16);
        serial_set_line(port, kSerialRts, true);
        serial_set_line(port, kSerialRts, false);
        BrekdSimStats& st = *brekd_sim_stats(sim);
        for (int waited = 0; st.resets.load() == 0 && waited < 2000; ++waited) clock_sleep_ms(1);
        EXPECT_EQ(st.resets.load(), 1);
        EXPECT_EQ(st.line_bytes_in.load(), c.bytes_in);
        EXPECT_EQ(st.lost_line_bytes.load(), 0u);
        EXPECT_EQ(line_proxy_stats(proxy)->line_changes.load(), 2u);
        serial_close(port);
        line_proxy_stop(proxy);
        brekd_sim_stop(sim);
    }
}

TEST_P(HostileLine, NoWrongAnswerNoEndlessCallAndTheLinkRecovers) {
    const LineCase& c = GetParam();
    uint32_t index = 0;
    ASSERT_EQ(timed([&] { return init(&index, 1, cdb_.c_str(), "BREKD 1"); }), 0);
    BrekdSimFlash booted = brekd_sim_flash(sim_);
    EXPECT_EQ(booted.loader_loads, 1);
    EXPECT_EQ(booted.file_programs, 1);
    EXPECT_EQ(booted.code, BrekdCode::Operating);
    int failures = 0;
    std::vector<int> codes;
    ASSERT_EQ(signals(5, &failures, &codes), 5) << (codes.empty() ? 0 : codes[0]);

    line_proxy_set_rates(proxy_, c.rates);
    int good = signals(c.signals, &failures, &codes);
    line_proxy_set_rates(proxy_, LineProxyRates{});
    LineProxyStats* st = line_proxy_stats(proxy_);
    std::string seen = "spoiled: " + std::to_string(st->flips.load()) + " flips, " + std::to_string(st->drops.load()) +
                       " drops, " + std::to_string(st->inserts.load()) + " inserts, " +
                       std::to_string(st->cuts.load()) + " cuts of " + std::to_string(st->bytes.load()) +
                       " bytes; good signals " + std::to_string(good) + " of " + std::to_string(c.signals) +
                       "; slave resets " + std::to_string(brekd_sim_stats(sim_)->resets.load());
    std::string first_codes;
    for (int rc : codes) first_codes += " " + std::to_string(rc);
    SCOPED_TRACE(seen + "; failure codes" + first_codes);
    EXPECT_GT(st->flips.load() + st->drops.load() + st->inserts.load() + st->cuts.load(), 0u);

    // Clean again: after at most a few signals the link is back.
    failures = 0;
    codes.clear();
    int after = signals(30, &failures, &codes);
    EXPECT_GE(after, 27) << "the link did not recover";
    EXPECT_LE(longest_, kCallLimit) << "longest call "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count() << " ms";
    const int resets = brekd_sim_stats(sim_)->resets.load();
    EXPECT_EQ(service(0, 1, 30), 0);
    // The closing reset pulse, like every one before it, reached the slave right behind the
    // bytes that crossed the line before it, however many the line had spoiled on the way.
    EXPECT_GT(brekd_sim_stats(sim_)->resets.load(), resets);
    EXPECT_EQ(brekd_sim_stats(sim_)->lost_line_bytes.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, HostileLine,
    // Each fault costs the driver a resynchronisation or a reboot on the real clock (about a
    // tenth of a second to a second), a clean signal a few milliseconds: rates and counts keep
    // each case within some fifteen seconds and thirty to forty faults. Seed 3 with inserts once left every
    // later signal failing while the simulator kept the answer bytes of an abandoned signal
    // across the reboot that followed.
    ::testing::Values(LineCase{"inserts", LineProxyRates{0, 0, 1000, 0}, 3, 200},
                      LineCase{"flips", LineProxyRates{1000, 0, 0, 0}, 11, 200},
                      LineCase{"drops", LineProxyRates{0, 1000, 0, 0}, 5, 200},
                      LineCase{"mixed", LineProxyRates{300, 300, 300, 300}, 13, 120}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
