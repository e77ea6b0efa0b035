// Hostile network peers against one control exchange: a reply (or stale replies and their
// discards) dripped in pieces, each just inside the receive time-out. The whole exchange must
// end within one receive time-out after its request went out. On the virtual clock: the
// simulator's pauses pass as the driver's waits move the clock on.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/clock.h"
#include "platform/seams_control.h"
#include "platform/thread.h"
#include "sim/vci/vci_sim.h"

namespace {

constexpr uint32_t kTimeout = 1000;   // receive time-out, ms
constexpr uint32_t kStep = 50;        // what one driver wait moves the virtual clock on
constexpr uint32_t kPause = 900;      // between two pieces: inside the time-out

class VciDrip : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(info->name())) ^ (process_id() << 9) ^ 0x5A5A;
        sim = vci_sim_start_free(seed, VciSimOptions{});
        ASSERT_NE(sim, nullptr);
        knobs = vci_sim_knobs(sim);
        settings.receive_timeout_ms = kTimeout;
        toolkit.settings = &settings;
        con.server_address = vci_sim_address(sim);
        con.control_port = kVciDefaultControlPort;
        slave.connection = &con;
        slave.toolkit = &toolkit;
        SetGlobalError(0);
        VciSetAbortOnTCPError(0);
        VciSocketLogonReset(kTimeout);
        ASSERT_EQ(IPConnect(&slave, true), 0);
        seams_clock_virtual(true, 1000);
        seams_clock_yield_step(kStep);
    }
    void TearDown() override {
        vci_sim_stop(sim);
        SIVCICloseControlPort(&slave, true);
        seams_clock_virtual(false);
        VciSetAbortOnTCPError(0);
        SetGlobalError(0);
    }
    // One version exchange with room for `capacity` reply bytes; its result, reply length and
    // the virtual time it took.
    int version(int* length, uint64_t* took, int capacity = kVciShortReply) {
        uint8_t rx[kVciShortReply];
        *length = capacity;
        uint64_t start = clock_ms64();
        int rc = SIVCIControlDialog(rx, length, &slave, VCISVRCMD_VERSION, nullptr, 0, nullptr, false, "DRIP_HINT");
        *took = clock_ms64() - start;
        return rc;
    }

public:
    VciSim* sim = nullptr;
    VciSimKnobs* knobs = nullptr;
    VciLocateSettings settings{};
    VciToolkitRecord toolkit{};
    VciConnection con{};
    VciSlaveRecord slave{};
};

TEST_F(VciDrip, AReplyDrippedWithinTheTimeOutIsTaken) {
    knobs->version_length.store(250);
    knobs->drip_piece.store(100);
    knobs->drip_pause_ms.store(200);
    int length = 0;
    uint64_t took = 0;
    EXPECT_EQ(version(&length, &took), 0);
    EXPECT_EQ(length, 250);
    EXPECT_EQ(slave.permanent_error.load(), 0);
}

// The peer dies while it holds a request: the exchange ends at once with the receive error,
// a later one with the send or receive error, and the connection still closes cleanly.
TEST_F(VciDrip, APeerKilledMidRequestEndsTheExchangeWithAReceiveError) {
    seams_clock_virtual(false);
    knobs->delay_ms.store(60000);
    PlatformThread* killer = thread_start(
        [](PlatformThread*, void* arg) {
            auto* t = static_cast<VciDrip*>(arg);
            while (vci_sim_record(t->sim).codes.empty()) clock_sleep_ms(1);
            vci_sim_stop(t->sim);
            t->sim = nullptr;
        },
        this);
    ASSERT_NE(killer, nullptr);
    int length = 0;
    uint64_t took = 0;
    EXPECT_EQ(version(&length, &took), kVciErrRecv);
    EXPECT_TRUE(thread_join(killer, 10000));
    EXPECT_LT(took, kTimeout);  // the closed connection, not the time-out
    EXPECT_EQ(slave.permanent_error.load(), kVciErrResync);
    SIVCILogoff(&slave);  // refused by the permanent error: nothing is sent
    int again = version(&length, &took);
    EXPECT_TRUE(again == kVciErrSend || again == kVciErrRecv) << again;
    SIVCICloseControlPort(&slave, true);
    EXPECT_FALSE(VciDebugThreadRunning());
}

struct DripCase {
    const char* name;
    uint16_t reply_length;  // version payload
    int capacity;           // reply bytes taken; the rest is read and dropped
    int stale;              // stale replies before it
    uint16_t stale_length;  // their payload
    uint16_t abort_mode;
    int rc;
};

class VciDripCases : public VciDrip, public ::testing::WithParamInterface<DripCase> {};

TEST_P(VciDripCases, EndsWithinOneReceiveTimeOut) {
    const DripCase& c = GetParam();
    VciSetAbortOnTCPError(c.abort_mode);
    knobs->version_length.store(c.reply_length);
    knobs->stale_before.store(c.stale);
    knobs->stale_length.store(c.stale_length);
    knobs->drip_piece.store(100);
    knobs->drip_pause_ms.store(kPause);
    uint8_t seq = VciSocket()->sequence;
    int length = 0;
    uint64_t took = 0;
    EXPECT_EQ(version(&length, &took, c.capacity), c.rc);
    // One time-out, the extra pass of the abort mode and the last wait's step.
    EXPECT_LE(took, kTimeout + 3 * kStep);
    if (c.abort_mode != 0) {
        EXPECT_EQ(GlobalError(), kVciErrTcpTimeout);
        EXPECT_EQ(VciSocket()->sequence, seq);
    } else {
        EXPECT_EQ(GlobalError(), 0);
        EXPECT_EQ(slave.permanent_error.load(), kVciErrResync);
        EXPECT_EQ(VciSocket()->sequence, static_cast<uint8_t>(seq + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, VciDripCases,
    // 92 bytes of capacity: the first piece holds the header and them, and every later piece
    // is one piece of the discard.
    ::testing::Values(DripCase{"long reply", 2700, 92, 0, 3, 0, kVciErrTimeout},
                      DripCase{"long reply, abort mode", 2700, 92, 0, 3, 1, kVciErrTcpTimeout},
                      DripCase{"stale replies", 16, kVciShortReply, 40, 100, 0, kVciErrTimeout},
                      DripCase{"stale replies, abort mode", 16, kVciShortReply, 40, 100, 1, kVciErrTcpTimeout}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == ' ' || ch == ',') ch = '_';
        return n;
    });

}  // namespace
