// The simulator's backend over the slave model, seen from the line: write and read frames
// carry the model's byte streams, control frames reach the model's ioctls.
#include <gtest/gtest.h>

#include <cstring>

#include "drivers/brekd/mon_commands.h"
#include "sim/brekd/model_backend.h"
#include "tests/brekd/sim_fixture.h"

namespace {

class ModelBackend : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = brekd_sim_model_backend(&model_);
        BrekdSimConfig config;
        config.backend = &backend_;
        port_.start(config);
    }
    void TearDown() override { port_.stop(); }

    int control(std::initializer_list<uint8_t> req, uint8_t* reply = nullptr, size_t cap = 0, size_t* got = nullptr) {
        std::vector<uint8_t> r(req);
        return SioDialog(port_.ctx, kSioControl, 0, r.data(), r.size(), reply, cap, got);
    }
    int read(uint8_t want, uint8_t* out) { return SioDialog(port_.ctx, kSioRead, 0, &want, 1, out, want); }

    BrekdSimModel model_;
    BrekdSimBackend backend_{};
    SimPort port_;
};

TEST_F(ModelBackend, WrittenCommandsAreAnsweredAndReadOnlyWhenComplete) {
    const uint8_t status_cmd = 4;  // the model answers {4, 0, 0, 0} and two status words
    {
        std::lock_guard<std::mutex> g(model_.mu);  // the simulator's thread reads the model
        model_.model.set_status_answer(0x1234, 0x5678);
    }
    ASSERT_EQ(SioDialog(port_.ctx, kSioWrite, 0, &status_cmd, 1, nullptr, 0), kSioOk);
    uint8_t out[16] = {};
    // More than there is: an empty reply, and nothing is lost.
    EXPECT_EQ(read(9, out), kSioEmpty);
    ASSERT_EQ(read(8, out), kSioOk);
    const uint8_t want[8] = {4, 0, 0, 0, 0x34, 0x12, 0x78, 0x56};
    EXPECT_EQ(0, std::memcmp(out, want, 8));
    EXPECT_EQ(read(1, out), kSioEmpty);
    std::lock_guard<std::mutex> g(model_.mu);
    EXPECT_EQ(model_.model.command_codes(), std::vector<uint8_t>{4});
}

TEST_F(ModelBackend, ControlsReachTheModelWhereTheyMeanSomething) {
    const uint8_t status_cmd = 4;
    ASSERT_EQ(SioDialog(port_.ctx, kSioWrite, 0, &status_cmd, 1, nullptr, 0), kSioOk);
    {
        std::lock_guard<std::mutex> g(model_.mu);  // the simulator's thread reads the model
        model_.model.script_mux_replies({0x42});
        model_.ignition = 0;
        model_.cable = 2;
    }
    EXPECT_EQ(control({kSioCtlFlush, 3, 0}), kSioOk);  // 8 answer bytes, 3 dropped
    uint8_t b = 0xFF;
    EXPECT_EQ(control({kSioCtlSetMux, 5, 7, 9}, &b, 1), kSioOk);
    EXPECT_EQ(b, 0x42);
    EXPECT_EQ(control({kSioCtl35, 0x78, 0x56, 0x34, 0x12}, &b, 1), kSioOk);
    EXPECT_EQ(control({kSioCtl07}, &b, 1), kSioOk);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(control({kSioCtlCable}, &b, 1), kSioOk);
    EXPECT_EQ(b, 2);
    // A block read takes the model's output; a block larger than it holds is not sent.
    uint8_t block[8] = {};
    size_t got = 0;
    EXPECT_EQ(control({kSioCtlReadBlock, 6}, block, sizeof block, &got), kSioEmpty);
    EXPECT_EQ(control({kSioCtlReadBlock, 5}, block, sizeof block, &got), kSioOk);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(control({0x30}), kSioEmpty);  // unknown sub-command
    std::lock_guard<std::mutex> g(model_.mu);
    EXPECT_EQ(model_.model.Pending(), 0u);
    ASSERT_EQ(model_.model.mux_selects().size(), 1u);
    EXPECT_EQ(model_.model.mux_selects()[0], (sim::Bytes{5, 7, 9}));
    EXPECT_EQ(model_.model.er_values(), std::vector<uint32_t>{0x12345678});
}

// A reset loses what the slave was sending and what it had half received: after a reboot
// the library's next answer header must be the first byte the slave sends, or every later
// header read starts inside the old answer.
TEST_F(ModelBackend, AResetDropsAnswersNotYetTakenAndAHalfCommand) {
    const uint8_t status_cmd = 4;
    ASSERT_EQ(SioDialog(port_.ctx, kSioWrite, 0, &status_cmd, 1, nullptr, 0), kSioOk);
    uint8_t out[16] = {};
    ASSERT_EQ(read(4, out), kSioOk);  // the header; four status bytes stay behind
    const uint8_t half_reservation[2] = {3, 1};
    ASSERT_EQ(SioDialog(port_.ctx, kSioWrite, 0, half_reservation, 2, nullptr, 0), kSioOk);
    int resets = port_.stats().resets.load();
    ASSERT_EQ(SioResetSlave(port_.ctx, false), kSioOk);
    EXPECT_EQ(port_.stats().resets.load(), resets + 1);
    port_.ctx->seq = 0;  // the slave starts again in its monitor
    MonTransferRecord rec = MonRecordFor(port_.ctx);
    ASSERT_EQ(MonStartOperatingCode(&rec), 0);
    ASSERT_EQ(SioWaitReady(port_.ctx, 2000), 0);
    ASSERT_EQ(SioDialog(port_.ctx, kSioWrite, 0, &status_cmd, 1, nullptr, 0), kSioOk);
    ASSERT_EQ(read(8, out), kSioOk);
    EXPECT_EQ(out[0], 4);
    std::lock_guard<std::mutex> g(model_.mu);
    EXPECT_EQ(model_.model.Pending(), 0u);
    EXPECT_EQ(model_.model.command_codes(), (std::vector<uint8_t>{4, 4}));
    EXPECT_EQ(model_.model.protocol_errors(), 0);
}

}  // namespace
