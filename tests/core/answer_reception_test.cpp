/*
 * Steps the receive side of one channel against a scripted slave. SIReceiveStep reads a four-byte
 * header, looks for an open command slot with the same tag, and then marks the slot done, runs its
 * handler, or skips the bytes that follow. Command tasks open slots and wait on them through
 * SITaskCall and SITaskStep; the two sides meet in io_->slots and io_->open_cmds. Both work on the
 * channel in g_si_cur, so SetUp has to allocate one before anything else runs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/answer_reception.h"
#include "core/channel.h"
#include "core/slave_ops.h"
#include "core/task_engine.h"
#include "sim/slave/scripted_slave.h"

namespace {

// Occupies task level 0, so tasks.top falls back to 0 once a task under test has finished.
int idle() { return 1; }

// Some tests call SetUp again to start a table row on a newly allocated channel. slave_ is the
// same object throughout, so its logs must be read with that in mind.
class AnswerReception : public ::testing::Test {
protected:
    void SetUp() override {
        slave_.install(&desc_);
        ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
        ch_ = g_si_cur.ch;
        io_ = g_si_cur.io;
        ch_->tasks.handlers[0] = idle;
        // Opening a slot captures these values. The distinct bytes show the packing: program
        // 0x0304 in the high half and ECU 0x0102 in the low half give the token 0x03040102.
        ch_->cmd_sequence = 1;
        ch_->cur_ecu = 0x0102;
        ch_->cur_program = 0x0304;
        ch_->cur_variant = 0x0506;
    }
    // Opens a slot as a command task does, from frame 0.
    int open_slot(uint8_t tag, SITaskFn handler = nullptr) {
        // The slot takes its tag from the first command byte, so this must be set before the call.
        ch_->command[0] = tag;
        // The call returns 1 both when the task finishes and when it has to wait; only tasks.top
        // tells them apart, 0 for finished and 1 for waiting.
        EXPECT_EQ(SITaskCall(SIOpenCmdSlot, "p", handler), 1);
        EXPECT_EQ(ch_->tasks.top, 0u);
        return static_cast<int>(ch_->tasks.results[0]);
    }
    void steps(int n) {
        for (int i = 0; i < n; ++i) SIReceiveStep();
    }
    // Steps until the receive stack is back at its base handler waiting for a header.
    void settle() {
        // The count is fixed and no state is tested, so a test that withholds payload returns from
        // here with its handler still on the stack.
        for (int i = 0; i < 20; ++i) SIReceiveStep();
    }
    std::vector<int> flushes() const {
        std::vector<int> out;
        for (const sim::IoctlCall& c : slave_.ioctls())
            if (c.code == SLAVE_FLUSH) out.push_back(static_cast<int>(c.args[0]));
        return out;
    }
    sim::ScriptedSlave slave_{0};
    slave_io desc_{};
    SIChannel* ch_ = nullptr;
    SIChannelIo* io_ = nullptr;
};

TEST_F(AnswerReception, NoOpenSlotNeverReads) {
    slave_.send({4, 0, 0, 0});
    steps(10);
    EXPECT_TRUE(slave_.read_requests().empty());
}

TEST_F(AnswerReception, AnswerMarksItsSlotDoneAndTheWaitHandsOutTheHeader) {
    int slot = open_slot(4);
    EXPECT_EQ(io_->open_cmds, 1);
    EXPECT_EQ(io_->slots[slot].tokens, 0x03040102u);
    EXPECT_EQ(io_->slots[slot].variant, 0x0506);

    EXPECT_EQ(SITaskCall(SIWaitCmdSlot, "i", slot), 1);  // nothing there yet: it waits
    EXPECT_EQ(ch_->tasks.top, 1u);
    slave_.read_not_yet(2);
    steps(4);
    EXPECT_EQ(SITaskStep(), 1);
    EXPECT_EQ(ch_->tasks.top, 1u);
    slave_.send({4, 0xAA, 0xBB, 0xCC});
    settle();
    EXPECT_EQ(io_->slots[slot].done, 1);
    EXPECT_EQ(SITaskStep(), 1);
    EXPECT_EQ(ch_->tasks.top, 0u);
    // The result is the address of the slot's own header, not a copy, so its bytes change when the
    // slot is opened again.
    const auto* h = reinterpret_cast<const uint8_t*>(ch_->tasks.results[0]);
    ASSERT_EQ(h, io_->slots[slot].header);
    EXPECT_EQ(std::vector<uint8_t>(h, h + 4), std::vector<uint8_t>({4, 0xAA, 0xBB, 0xCC}));
    // Retries ask for the full header as well; a header is never collected in pieces.
    for (int n : slave_.read_requests()) EXPECT_EQ(n, 4);
    EXPECT_EQ(io_->rx.top, 0u);
}

TEST_F(AnswerReception, LowerSlotTakesAnAnswerOfTwoWithTheSameTag) {
    int a = open_slot(5);
    int b = open_slot(5);
    ASSERT_LT(a, b);
    slave_.send({5, 0, 0, 0});
    settle();
    EXPECT_EQ(io_->slots[a].done, 1);
    EXPECT_EQ(io_->slots[b].done, 0);
}

// Handlers are plain functions without a context argument, so the script and the observations pass
// through globals.
intptr_t g_handler_result = 0;
uint32_t g_seen_tokens = 0;
int g_handler_calls = 0;
// Reads two payload bytes, then returns its scripted result.
int payload_handler() {
    ++g_handler_calls;
    g_seen_tokens = g_si_cur.io->answer_tokens;
    // Returning 1 without SIReceiveReturn leaves this handler on the stack, so the next step calls
    // it again and the read is retried.
    if (SISlaveRead(g_si_cur.io->area, sizeof g_si_cur.io->area, 2) != 0) return 1;
    return SIReceiveReturn(SI_EVENT_VALUE, g_handler_result);
}

TEST_F(AnswerReception, AnswerHandlerResultClosesOrCompletesTheSlot) {
    struct Case {
        intptr_t result;
        uint16_t in_use;
        uint8_t done;
    };
    // Result 0 leaves the slot open and unfinished, 1 closes it, and 2 marks it done while it
    // stays in use for the waiting task. With a single slot open, open_cmds equals in_use.
    for (const Case& c : {Case{0, 1, 0}, Case{1, 0, 0}, Case{2, 1, 1}}) {
        SetUp();
        g_handler_result = c.result;
        g_handler_calls = 0;
        int slot = open_slot(10, payload_handler);
        ch_->cur_ecu = 0x7777;  // the slot keeps the context of its opening
        slave_.send({10, 0, 5, 0});
        settle();
        // The payload is not there yet: the handler stays on top and is asked again.
        EXPECT_GT(g_handler_calls, 1);
        // The handler runs two levels above the base, and the slot must stay unfinished until the
        // payload has been read.
        EXPECT_EQ(io_->rx.top, 2u);
        EXPECT_EQ(io_->slots[slot].done, 0);
        slave_.send({0x11, 0x22});
        settle();
        EXPECT_EQ(g_seen_tokens, 0x03040102u);
        EXPECT_EQ(io_->area[1], 0x22);
        EXPECT_EQ(io_->slots[slot].in_use, c.in_use) << c.result;
        EXPECT_EQ(io_->slots[slot].done, c.done) << c.result;
        EXPECT_EQ(io_->open_cmds, c.in_use) << c.result;
        EXPECT_EQ(io_->rx.top, 0u);
    }
}

TEST_F(AnswerReception, StaleAnswerIsDiscardedAndItsSlotClosed) {
    int slot = open_slot(1);
    // The slot was opened under sequence 1, so the mismatch with 2 makes its answer stale although
    // the tag still fits. Bytes 1 and 2 of the header hold the count to flush, here 6.
    ch_->cmd_sequence = 2;  // a new start abandoned the command
    slave_.send({1, 6, 0, 0});
    settle();
    EXPECT_EQ(io_->slots[slot].in_use, 0);
    EXPECT_EQ(io_->slots[slot].done, 0);
    EXPECT_EQ(io_->open_cmds, 0);
    EXPECT_EQ(flushes(), std::vector<int>({6}));
    size_t reads = slave_.read_requests().size();
    steps(5);
    EXPECT_EQ(slave_.read_requests().size(), reads);  // nothing open: no more reads
}

TEST_F(AnswerReception, UnmatchedAnswersAreSkippedByTagAndKind) {
    struct Case {
        std::vector<uint8_t> bytes;  // header and what follows it
        std::vector<int> flushed;
    };
    // Tag 1 carries its count low byte first: 0x34, 0x12 gives 0x1234. Tag 4 flushes a fixed 4.
    // For tag 10 the third byte selects: kind 7 flushes 8, and kinds 8, 10, 11 and 15 flush 4.
    // Kind 5 reads four more bytes and uses the first two, 0x20, 0x01 giving 0x120; kind 9 reads
    // eight and uses the last two, 0x02, 0x01 giving 0x0102. Kind 3 and tag 99 flush nothing.
    const Case cases[] = {
        {{1, 0x34, 0x12, 0}, {0x1234}},
        {{4, 9, 9, 9}, {4}},
        {{10, 0, 7, 0}, {8}},
        {{10, 0, 8, 0}, {4}},
        {{10, 0, 10, 0}, {4}},
        {{10, 0, 11, 0}, {4}},
        {{10, 0, 15, 0}, {4}},
        {{10, 0, 5, 0, 0x20, 0x01, 0xFF, 0xFF}, {0x120}},
        {{10, 0, 9, 0, 1, 1, 1, 1, 1, 1, 0x02, 0x01}, {0x0102}},
        {{10, 0, 3, 0}, {}},
        {{99, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        // The ioctl log outlives SetUp, so only entries from this position on belong to the
        // current row.
        size_t before = slave_.ioctls().size();
        // Tag 200 occurs in none of the rows, so no header can match this slot.
        open_slot(200);  // something to wait for, so that headers are read
        slave_.send(c.bytes);
        settle();
        std::vector<int> got;
        for (size_t i = before; i < slave_.ioctls().size(); ++i)
            if (slave_.ioctls()[i].code == SLAVE_FLUSH) got.push_back(static_cast<int>(slave_.ioctls()[i].args[0]));
        EXPECT_EQ(got, c.flushed) << "tag " << int(c.bytes[0]) << " kind " << int(c.bytes[2]);
        // A count word left unread would be taken for the next header.
        EXPECT_EQ(slave_.pending(), 0u);
        EXPECT_EQ(io_->rx.top, 0u);
    }
}

TEST_F(AnswerReception, SkipWaitsForItsCountAcrossStepsWithoutSpinning) {
    open_slot(200);
    slave_.send({10, 0, 9, 0});
    steps(3);  // header read and dispatched
    slave_.read_not_yet(3);
    for (int i = 0; i < 3; ++i) {
        size_t before = slave_.read_requests().size();
        SIReceiveStep();
        EXPECT_EQ(slave_.read_requests().size(), before + 1);  // one try per step
    }
    EXPECT_TRUE(flushes().empty());
    // Kind 9 needs all eight bytes; its count is at offset 6, here 7.
    slave_.send({0, 0, 0, 0, 0, 0, 7, 0});
    settle();
    EXPECT_EQ(flushes(), std::vector<int>({7}));
}

TEST_F(AnswerReception, ReadFailureEndsTheRequest) {
    open_slot(4);
    // Set to running so that the later idle phase proves the failure ended the request.
    ch_->phase = SI_PHASE_RUNNING;
    slave_.read_fail(-10031);
    steps(2);
    EXPECT_EQ(ch_->status, -10031);
    EXPECT_EQ(ch_->reboot_needed, 1u);
    EXPECT_EQ(ch_->phase, SI_PHASE_IDLE);

    // The second half fails while the count after the header is being read: the skip is dropped
    // without a flush and the stack returns to its base. Code -5, unlike -10031, does not ask for
    // a reboot.
    SetUp();
    open_slot(200);
    slave_.send({10, 0, 5, 0});
    steps(3);
    slave_.read_fail(-5);
    settle();
    EXPECT_EQ(ch_->status, -5);
    EXPECT_EQ(ch_->reboot_needed, 0u);
    EXPECT_TRUE(flushes().empty());
    EXPECT_EQ(io_->rx.top, 0u);
}

TEST_F(AnswerReception, OpenWaitsWhileAllSlotsAreBusy) {
    // Free slots are handed out from the lowest number up, so the loop index is also the slot
    // number.
    for (int i = 0; i < kSICmdSlots; ++i) EXPECT_EQ(open_slot(static_cast<uint8_t>(i)), i);
    ch_->command[0] = 77;
    EXPECT_EQ(SITaskCall(SIOpenCmdSlot, "p", nullptr), 1);
    EXPECT_EQ(ch_->tasks.top, 1u);
    EXPECT_EQ(SITaskStep(), 1);
    EXPECT_EQ(ch_->tasks.top, 1u);
    // Freeing slot 3 lets the waiting open task succeed on its next step, and it gets that very
    // number.
    SICloseCmdSlot(3);
    EXPECT_EQ(io_->open_cmds, kSICmdSlots - 1);
    EXPECT_EQ(SITaskStep(), 1);
    EXPECT_EQ(ch_->tasks.top, 0u);
    EXPECT_EQ(ch_->tasks.results[0], 3);
    EXPECT_EQ(io_->slots[3].header[0], 77);
    EXPECT_EQ(io_->open_cmds, kSICmdSlots);

    // A slot number from outside the table is refused.
    EXPECT_EQ(SITaskCall(SIWaitCmdSlot, "i", kSICmdSlots), -76);
    // Puts the task stack back to its base by hand, so the second refusal is tested from the same
    // depth.
    ch_->tasks.top = 0;
    EXPECT_EQ(SITaskCall(SIWaitCmdSlot, "i", -1), -76);
}

TEST_F(AnswerReception, ResetClosesEverything) {
    open_slot(4);
    open_slot(5);
    slave_.send({4, 0, 0, 0});
    steps(3);
    SIResetReceive(0);
    EXPECT_EQ(io_->open_cmds, 0);
    EXPECT_EQ(io_->slots[0].in_use, 0);
    EXPECT_EQ(io_->rx.top, 0u);
    EXPECT_EQ(io_->rx.handlers[0], SIReceiveDispatch);
    EXPECT_EQ(io_->rx.states[0], 0u);
    SIResetReceive(42);  // no such channel
}

int g_depth_rc = 0;
// Calls itself until the receive stack refuses another level, and keeps the refusal code.
int deeper() {
    int rc = SIReceiveCall(deeper);
    if (rc < 0) g_depth_rc = rc;
    return rc;
}

TEST_F(AnswerReception, ReceiveStackHoldsFourLevels) {
    EXPECT_EQ(SIReceiveCall(deeper), -77);
    EXPECT_EQ(g_depth_rc, -77);
    // Levels 0 to 3 are occupied and the refused fifth call changed nothing. The next return
    // stores 9 for the caller at level 2. Event 3 is rejected with -80 but still removes a level,
    // which leaves top at 1.
    EXPECT_EQ(io_->rx.top, 3u);
    EXPECT_EQ(SIReceiveReturn(SI_EVENT_VALUE, 9), 1);
    EXPECT_EQ(io_->rx.results[2], 9);
    EXPECT_EQ(SIReceiveReturn(3, 0), -80);
    EXPECT_EQ(io_->rx.top, 1u);
}

}  // namespace
