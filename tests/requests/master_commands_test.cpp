/*
 * Runs the commands the master sends to a slave and checks the bytes sent, the results and the
 * channel state they leave. A test scripts the model or the slave, starts a task with RunTask or
 * calls SISelectMuxPin directly, and reads back what was recorded. Starting a program only opens a
 * request slot; the requests that fill and close it are handled by further engine steps, so those
 * tests keep stepping after the task has returned.
 */
#include "core/master_commands.h"
#include "core/slave_system.h"
#include "core/slave_requests.h"
#include "request_fixture.h"

namespace {

using namespace reqtest;

class MasterCommands : public RequestFixture {};

TEST_F(MasterCommands, BlockGoesOutInChunksAndARefusedChunkIsOfferedAgain) {
    Bytes block(450);
    // The pattern wraps at 256, but the chunks start with 0, 200 and 144 (400 - 256), so a skipped
    // or doubled chunk changes the data.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i);
    ch_->tasks.states[0] = 0;
    SITaskCall(SISendBlock, "pu", block.data(), unsigned(block.size()));  // first chunk at once
    // Set only after SITaskCall, which has already written the first chunk; set earlier, it would
    // refuse that one.
    slave_.refuse_writes(1, -3);  // the second chunk is refused once (a negative result too)
    Run();
    std::vector<size_t> sizes;
    for (const auto& w : slave_.writes()) sizes.push_back(w.bytes.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 200, 50}));
    ASSERT_EQ(slave_.writes().size(), 4u);
    EXPECT_NE(slave_.writes()[1].result, 0);
    // A refusal must not advance the position: the same 200 bytes are offered again, and the
    // accepted 200 + 200 + 50 make up the 450.
    EXPECT_EQ(slave_.writes()[1].bytes, slave_.writes()[2].bytes);
    EXPECT_EQ(slave_.taken(), block);
}

// The replies are the model's answers in order, result is both the return value and the channel
// status, and selects is the number of select records sent.
struct MuxCase {
    const char* what;
    std::vector<uint32_t> replies;
    int retry;
    int result;
    size_t selects;
};

TEST_F(MasterCommands, MuxSelectReplies) {
    const MuxCase cases[] = {
        {"reply 0", {0}, 1, 0, 1},
        {"reply 1 twice with retry", {1, 1}, 1, 0, 2},
        {"reply 1 then 2", {1, 2}, 1, 8, 2},
        {"reply 1 without retry", {1}, 0, 9, 1},
        {"reply 2", {2}, 1, 8, 1},
        {"reply 3", {3}, 1, 10, 1},
    };
    for (const auto& c : cases) {
        // With a fresh model per case the list of selects starts empty.
        sim::SlaveModel model;
        slave_.attach(&model);
        model.script_mux_replies(c.replies);
        ch_->status = 0;
        // Mux type bits and the emulation bit go into the first record only: the retry sends
        // the type alone, so it cannot pass for a resend of the first.
        ch_->mux_type_bits = 0x04;
        ch_->legacy_emulation = 1;
        EXPECT_EQ(SISelectMuxPin(3, 0x81, 7, c.retry), c.result) << c.what;
        ch_->mux_type_bits = 0;
        ch_->legacy_emulation = 0;
        ASSERT_EQ(model.mux_selects().size(), c.selects) << c.what;
        // 0xA5 is 0x81 with the type bits 0x04 and the emulation bit 0x20.
        EXPECT_EQ(model.mux_selects()[0], (Bytes{0xA5, 3, 7})) << c.what;
        if (c.selects > 1) {
            EXPECT_EQ(model.mux_selects()[1], (Bytes{0x81, 3, 7})) << c.what;
        }
        EXPECT_EQ(ch_->status, c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(ch_->last_mux_pin, kPin) << c.what;
        }
    }
}

TEST_F(MasterCommands, UnreachableEcuNeedsNoIoctlAndSettingsChangeTheRecord) {
    EXPECT_EQ(SISelectMuxPin(0xFFFF, 1, 0, 1), kSIErrUnreachable);
    EXPECT_TRUE(slave_.ioctls().empty());
    EXPECT_EQ(ch_->status, kSIErrUnreachable);

    g_si_mux_settings = SIMuxSettings{1, 1, 9};
    ch_->legacy_emulation = 1;
    ch_->mux_type_bits = 0x04;
    EXPECT_EQ(SISelectMuxPin(3, 0x81, 0, 1), 0);
    // The settings are global and would leak into other tests, so they are reset at once.
    g_si_mux_settings = SIMuxSettings{};
    // With the settings, bit 7 of the type is gone: 0x01, 0x04 and 0x20 give 0x25, and the second
    // byte is 10 instead of 3.
    EXPECT_EQ(model_.mux_selects().back(), (Bytes{0x25, 10, 0}));
    slave_.script_ioctl(SLAVE_SET_MUX, {-1});
    EXPECT_EQ(SISelectMuxPin(3, 1, 0, 1), kSIErrMuxSelect);
}

TEST_F(MasterCommands, LocalReservationSendsTheSizesAndTheEcuBlock) {
    EXPECT_EQ(RunTask(SIReserveTablesCmd, "uu", kPin, 1), 0);
    ASSERT_EQ(model_.commands().size(), 1u);
    const auto& c = model_.commands()[0];
    // After code, pin and two zeros come MOTOR's sizes: 1 and 100 as words, 2, 3 and 4 as bytes
    // with a zero, then the length 3 of table60 and size66 as words. table60 itself follows as
    // data.
    EXPECT_EQ(c.record, (Bytes{3, kPin, 0, 0, 1, 0, 100, 0, 2, 3, 4, 0, 3, 0, 6, 0}));
    EXPECT_EQ(c.data, (Bytes{0xE1, 0xE2, 0xE3}));
    EXPECT_EQ(io_->open_cmds, 0);
}

TEST_F(MasterCommands, PublicReservationAndRefusal) {
    model_.set_reservation_cost(1000);
    model_.set_free_bytes(10);
    EXPECT_EQ(RunTask(SIReserveTablesCmd, "uu", 50u, 1), kSIErrSlaveMemory);
    const auto& c = model_.commands()[0];
    // Pin 50 takes the public sizes 5 to 9 and, as data, the two flash_cache bytes. The command
    // still goes out; the refusal comes because a cost of 1000 does not fit into 10 free bytes.
    EXPECT_EQ(c.record, (Bytes{3, 50, 0, 0, 5, 0, 6, 0, 7, 8, 9, 0, 2, 0, 0, 0}));
    EXPECT_EQ(c.data, (Bytes{0xF1, 0xF2}));
}

TEST_F(MasterCommands, CachedPublicReservationSendsTheFlashCacheName) {
    ch_->flash_cache = 1;
    struct {
        const char* cdb;
        const char* sent;
    } cases[] = {
        {"/data/cdb/VEHICLE.CDB", "VEHICLE.CDB"},
        {"C:\\cdb\\A_NAME_LONGER_THAN_20.CDB", "A_NAME_LONGER_THAN_2"},  // cut to 20, no zero
    };
    for (const auto& c : cases) {
        SISetCdbNames(c.cdb);
        // Commands pile up over the loop, so the first new one is found by the count taken before
        // the task.
        size_t before = model_.commands().size();
        RunTask(SIReserveTablesCmd, "uu", 50u, 1);
        ASSERT_GT(model_.commands().size(), before) << c.cdb;
        Bytes want(20, 0);
        std::memcpy(want.data(), c.sent, std::strlen(c.sent));
        EXPECT_EQ(model_.commands()[before].data, want) << c.cdb;
    }
}

TEST_F(MasterCommands, CachedReservationLoadsTheMissingTablesOnce) {
    ch_->flash_cache = 1;
    EXPECT_EQ(RunTask(SIReserveTablesCmd, "uu", kPin, 1), 0);
    EXPECT_EQ(model_.dso_loads(), (std::vector<uint16_t>{kMotor}));
    // The first command finds the tables missing, the load of MOTOR follows, and the second
    // command asks again.
    ASSERT_EQ(Count(kSICmdReserve), 2u);
    EXPECT_EQ(model_.commands()[0].record, (Bytes{3, kPin, 2, 0}));
    EXPECT_EQ(model_.commands()[0].data, (Bytes{0, 0}));

    // Held already: no load.
    EXPECT_EQ(RunTask(SIReserveTablesCmd, "uu", kPin, 1), 0);
    EXPECT_EQ(model_.dso_loads().size(), 1u);
}

TEST_F(MasterCommands, CachedReservationThatStaysMissingFails) {
    ch_->flash_cache = 1;
    slave_.on_ioctl(SLAVE_DSO_LOAD, [](const intptr_t*) { return 0; });  // the load does nothing
    // The second command is the last try: a load that changes nothing ends in an error, not in a
    // loop.
    EXPECT_EQ(RunTask(SIReserveTablesCmd, "uu", kPin, 1), kSIErrSlaveMemory);
    EXPECT_EQ(Count(kSICmdReserve), 2u);
}

TEST_F(MasterCommands, QueriesAndDataCommand) {
    model_.set_status_answer(0x1234, 0x0042);
    EXPECT_EQ(RunTask(SIWaitCmdAnswer, nullptr), 0x42);
    EXPECT_EQ(ch_->cmd_answer[0], 0x1234);

    model_.set_free_bytes(777);
    uint32_t word = 0;
    ch_->running_seq = 5;
    RunTask(SICmdRoundTrip, "p", static_cast<void*>(&word));
    EXPECT_EQ(word, 777u);
    EXPECT_EQ(ch_->running_seq, kSINoSequence);
    EXPECT_EQ(io_->open_cmds, 0);

    Bytes data = {9, 8, 7};
    // The record holds code 5 and the low three bytes of the first argument but no length, so the
    // model is told it in advance.
    model_.set_data_length(3);
    RunTask(SICmdWithData, "ipu", 0x00ABCDEF, data.data(), 3u);
    const auto& c = model_.commands().back();
    EXPECT_EQ(c.record, (Bytes{5, 0xEF, 0xCD, 0xAB}));
    EXPECT_EQ(c.data, data);
    EXPECT_EQ(ch_->status, 0);
}

TEST_F(MasterCommands, DataCommandRefusedIsException13) {
    slave_.attach(nullptr);
    ch_->tasks.states[0] = 0;
    SITaskCall(SICmdWithData, "ipu", 1, nullptr, 0u);
    // With no model attached, the answer is written by hand. It is queued between SITaskCall and
    // Run, which is why RunTask is not used.
    slave_.send({5, 1, 0, 0});
    Run();
    EXPECT_EQ(ch_->status, 13);
}

// Plain and cached start: the program's requests (always under the start tag 10) reach the
// slot, so the result bytes arrive and the program end closes it.
TEST_F(MasterCommands, StartAfRequestsReachTheSlotWithAndWithoutTheFlashCache) {
    for (int cache : {0, 1}) {
        ch_->flash_cache = static_cast<uint8_t>(cache);
        ch_->cmd_sequence = 0x0102;
        Bytes result(4, 0xEE);
        ch_->result = result.data();
        ch_->capacity = 4;
        ch_->answer_count = 0;
        Bytes program = sim::req::Result({0x0B, 0xB8});
        Bytes end = sim::req::End();
        program.insert(program.end(), end.begin(), end.end());
        model_.add_program(program);
        size_t before = model_.commands().size();
        RunTask(SIStartAfCmd, nullptr);
        // The task has returned, but the slot stays open until the engine has handled the
        // program's requests. The bound keeps a slot that does not close from hanging the test.
        for (int i = 0; i < 200 && io_->open_cmds != 0; ++i) SIEngineStep();
        ASSERT_EQ(model_.commands().size(), before + 1) << cache;
        const auto& rec = model_.commands().back().record;
        ASSERT_EQ(rec.size(), cache ? 8u : 4u) << cache;
        EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 4), (Bytes{uint8_t(cache ? 11 : 10), kPin, 2, 1})) << cache;
        EXPECT_EQ(ch_->answer_count, 2u) << cache;
        EXPECT_EQ(Bytes(result.begin(), result.begin() + 2), (Bytes{0x0B, 0xB8})) << cache;
        EXPECT_EQ(io_->open_cmds, 0) << cache;
        EXPECT_EQ(ch_->running_seq, kSINoSequence) << cache;
    }
    // The buffers lived in the loop body, so the channel must not keep a pointer to the last one.
    ch_->result = nullptr;
    ch_->capacity = 0;
}

TEST_F(MasterCommands, StartAfCommandOpensTheRequestSlot) {
    ch_->cmd_sequence = 0x0203;
    model_.add_program(sim::req::Raw(1));  // keeps the program running
    RunTask(SIStartAfCmd, nullptr);
    ASSERT_EQ(model_.commands().size(), 1u);
    EXPECT_EQ(model_.commands()[0].record, (Bytes{10, kPin, 3, 2}));
    EXPECT_EQ(ch_->running_seq, 0x0203);
    EXPECT_EQ(io_->open_cmds, 1);
    for (int i = 0; i < 5; ++i) SIEngineStep();
    EXPECT_EQ(io_->open_cmds, 1);  // request 1 keeps the slot
}

}  // namespace
