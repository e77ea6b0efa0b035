// The older build drives QORNBrekD over a pseudo-terminal to the BrekD simulator, with the
// shared slave model behind its frames.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "sim/brekd/brekd_sim.h"
#include "sim/brekd/model_backend.h"
#include "tests/brekd/boot_fixture.h"
#include "tests/mirrox/mirrox_fixture.h"

namespace {

const std::vector<uint8_t> kAnswer = {0x01, 0x02, 0xA0};

class MirroxOverPty : public ::testing::Test {
protected:
    void SetUp() override {
        mirrox::errors().clear();
        cdbw::Cdb c = boot_cdb();
        c.version = mirrox::kOlderFormat;
        cdb_ = tmp_.write("motor.cdb", c);
        backend_ = brekd_sim_model_backend(&model_);
        BrekdSimConfig config;
        config.backend = &backend_;
        sim_ = brekd_sim_start(config);
        ASSERT_NE(sim_, nullptr);
        brekd_sim_export_env(sim_, 1);
        viewer_ = std::make_unique<TraceCapture>();
        lib_.load();
    }
    void TearDown() override { brekd_sim_stop(sim_); }

    void add_program(std::initializer_list<sim::Bytes> requests) {
        std::lock_guard<std::mutex> g(model_.mu);
        model_.model.add_program(sim::req::Program(requests));
    }
    bool wait_resets(int n) {
        for (int i = 0; i < 200 && brekd_sim_stats(sim_)->resets.load() < n; ++i) clock_sleep_ms(10);
        return brekd_sim_stats(sim_)->resets.load() >= n;
    }

    mirrox::TempDir tmp_;
    std::string cdb_;
    BrekdSimModel model_;
    BrekdSimBackend backend_{};
    BrekdSim* sim_ = nullptr;
    std::unique_ptr<TraceCapture> viewer_;  // bound before the library looks for it
    mirrox::Library lib_;
};

struct SlaveCase {
    const char* slave_string;
    const char* description;
    bool has_reboot;  // the driver's reboot operation is bound (BREKD only)
};

class MirroxOverPtySlaves : public MirroxOverPty, public ::testing::WithParamInterface<SlaveCase> {};

TEST_P(MirroxOverPtySlaves, SignalsRunAndTerminateClosesTheLine) {
    add_program({sim::req::Result(kAnswer), sim::req::End()});
    uint32_t index = 99;
    ASSERT_EQ(lib_.init(&index, 1, cdb_.c_str(), GetParam().slave_string), 0);
    const int i = static_cast<int>(index);
    EXPECT_EQ(lib_.text_of(308, i), GetParam().description);
    std::vector<uint8_t> answer;
    ASSERT_EQ(lib_.run_signal(i, "MOTOR", "Rpm", &answer), 0);
    EXPECT_EQ(answer, kAnswer);

    // The link counters: the driver's record holds 16 bytes; the rest of the 20 is zero.
    uint8_t counters[20];
    std::memset(counters, 0xAA, sizeof counters);
    EXPECT_EQ(lib_.service(i, 1, 1286, counters), 0);
    for (int b = 16; b < 20; ++b) EXPECT_EQ(counters[b], 0) << b;

    int resets = brekd_sim_stats(sim_)->resets.load();
    EXPECT_EQ(lib_.service(i, 1, 30), 0);
    EXPECT_TRUE(wait_resets(resets + 1));
    EXPECT_EQ(lib_.run_signal(i, "MOTOR", "Rpm", &answer), -73);
    EXPECT_EQ(model_.model.protocol_errors(), 0);
}

// Request 24 is unknown to this build: it marks the channel for a reboot. The next start
// reboots a BrekD slave through its driver; an SIO slave has no reboot operation and is only
// set up again.
TEST_P(MirroxOverPtySlaves, TheTwoByteMuxPinRequestMarksTheChannelForAReboot) {
    add_program({sim::req::Raw(24), sim::req::Result(kAnswer), sim::req::End()});
    add_program({sim::req::Result({0x07}), sim::req::End()});
    uint32_t index = 99;
    ASSERT_EQ(lib_.init(&index, 1, cdb_.c_str(), GetParam().slave_string), 0);
    const int i = static_cast<int>(index);
    std::vector<uint8_t> answer;
    lib_.run_signal(i, "MOTOR", "Rpm", &answer);
    const int resets = brekd_sim_stats(sim_)->resets.load();
    ASSERT_EQ(lib_.run_signal(i, "MOTOR", "Rpm", &answer), 0);
    EXPECT_EQ(answer, std::vector<uint8_t>{0x07});
    EXPECT_EQ(brekd_sim_stats(sim_)->resets.load() > resets, GetParam().has_reboot);
    EXPECT_EQ(lib_.service(i, 1, 30), 0);
}

// Initialisation and the request engine write no trace lines in this build; the library frame
// and the release of the driver do.
TEST_F(MirroxOverPty, ASignalAtDebugLevelZeroWritesNothingToTheTraceViewer) {
    add_program({sim::req::Result(kAnswer), sim::req::End()});
    uint32_t index = 99;
    ASSERT_EQ(lib_.init(&index, 1, cdb_.c_str(), "BREKD 1 NOCACHE"), 0);
    std::vector<uint8_t> answer;
    ASSERT_EQ(lib_.run_signal(static_cast<int>(index), "MOTOR", "Rpm", &answer), 0);
    ASSERT_EQ(lib_.run_signal(static_cast<int>(index), "MOTOR", "NoSuchSignal", &answer), -5001);
    EXPECT_EQ(lib_.service(static_cast<int>(index), 1, 30), 0);
    // The driver's own lines come too; of the library's, only these two.
    const std::vector<std::string> lines = viewer_->drain();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Mirrox: DllMain attach\n"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Free QORNBREKD.DLL\n"), lines.end());
    for (const std::string& l : lines)
        for (const char* engine : {"SISignal", "SIInitialise", "DetermineSlaveSystem", "Tokens", "error="})
            EXPECT_EQ(l.find(engine), std::string::npos) << l;
}

INSTANTIATE_TEST_SUITE_P(SioAndBrekD, MirroxOverPtySlaves,
                         ::testing::Values(SlaveCase{"SIO1 NONE", "SIO on COM1", false},
                                           SlaveCase{"BREKD 1 NOCACHE", "BrekD-OSTREL on COM1", true}));

}  // namespace
