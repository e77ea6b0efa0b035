/*
 * Drives one channel's cooperative task stack step by step and checks its frames after each step.
 * SITaskCall pushes a frame with its own state, arguments and result word and runs the callee at
 * once; SITaskReturn pops it and leaves the result with the caller, which resumes on the next
 * SITaskStep. Handlers reach their data through g_si_cur, which follows the top frame. start()
 * must place a handler in frame 0 before the first step.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/channel.h"
#include "core/task_engine.h"
#include "platform/clock.h"
#include "platform/seams_control.h"
#include "sim/slave/scripted_slave.h"

namespace {

class TaskEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // The slave fills in the descriptor before the channel is allocated on it; the allocation
        // then leaves the new channel in g_si_cur.ch.
        slave_.install(&desc_);
        ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
        ch_ = g_si_cur.ch;
    }
    // Frame 0 runs `root`, as a request's own handler does.
    void start(SITaskFn root) {
        ch_->tasks.top = 0;
        ch_->tasks.handlers[0] = root;
        ch_->tasks.states[0] = 0;
        SISetCurrentFrame();
    }
    sim::ScriptedSlave slave_{0};
    slave_io desc_{};
    SIChannel* ch_ = nullptr;
};

int g_seen_x = 0;
intptr_t g_child_args[kSITaskArgs];
intptr_t g_root_result = 0;

int child() {
    // Held by reference, so writing st changes the frame's stored state: the first run saves the
    // arguments and stays, the second returns 42.
    uint32_t& st = SITaskState();
    if (st == 0) {
        std::copy(g_si_cur.args, g_si_cur.args + kSITaskArgs, g_child_args);
        st = 1;
        return 1;
    }
    return SITaskReturn(SI_EVENT_VALUE, 42);
}

int root() {
    switch (SITaskState()) {
        case 0: return SITaskCall(child, "ipuu", 7, &g_seen_x, 0x12345, -1);
        case 1: g_root_result = *g_si_cur.result; return 0;
        default: return -76;
    }
}

TEST_F(TaskEngine, CallRunsCalleeAtOnceAndReturnResumesCaller) {
    start(root);
    EXPECT_EQ(SITaskStep(), 1);
    ASSERT_EQ(ch_->tasks.top, 1u);
    EXPECT_EQ(ch_->tasks.states[0], 1u);  // the caller resumes in its next state
    EXPECT_EQ(g_child_args[0], 7);
    EXPECT_EQ(g_child_args[1], reinterpret_cast<intptr_t>(&g_seen_x));
    EXPECT_EQ(g_child_args[2], 0x2345);  // 'u' keeps the low 16 bits
    EXPECT_EQ(g_child_args[3], 0xFFFF);
    EXPECT_EQ(g_child_args[4], 0);
    EXPECT_EQ(g_si_cur.args, ch_->tasks.args[1]);

    EXPECT_EQ(SITaskStep(), 1);  // the child returns 42
    EXPECT_EQ(ch_->tasks.top, 0u);
    EXPECT_EQ(g_si_cur.result, &ch_->tasks.results[0]);
    // Third step: root is now in state 1, reads the 42 left in its result word and ends with 0.
    EXPECT_EQ(SITaskStep(), 0);
    EXPECT_EQ(g_root_result, 42);
}

int idle() { return 1; }

TEST_F(TaskEngine, ReturnEvents) {
    struct Case {
        int event;
        int rc;
        intptr_t result_word;
    };
    // Only the value and slot events overwrite the preset -5 with 77. The unknown event 106 gives
    // -80 and leaves the word as it was.
    const Case cases[] = {{SI_EVENT_NONE, 1, -5}, {SI_EVENT_VALUE, 1, 77}, {SI_EVENT_SLOT, 1, 77}, {106, -80, -5}};
    for (const Case& c : cases) {
        start(idle);
        ch_->tasks.results[0] = -5;
        ASSERT_EQ(SITaskCall(idle, nullptr), 1);
        ASSERT_EQ(ch_->tasks.top, 1u);
        EXPECT_EQ(SITaskReturn(c.event, 77), c.rc) << c.event;
        EXPECT_EQ(ch_->tasks.top, 0u) << c.event;  // popped even for an unknown event
        EXPECT_EQ(ch_->tasks.results[0], c.result_word) << c.event;
    }
    // From frame 0 the top stays at 0.
    start(idle);
    EXPECT_EQ(SITaskReturn(SI_EVENT_VALUE, 3), 1);
    EXPECT_EQ(ch_->tasks.top, 0u);
    EXPECT_EQ(ch_->tasks.results[0], 3);
}

int g_refusal = 0;
int pusher() {
    // Since the callee runs at once, one step nests through frames 0 to 19. The call from frame 19
    // is refused with -77, which passes back through every level to SITaskStep.
    int rc = SITaskCall(pusher, "i", 1);
    if (rc < 0) g_refusal = rc;
    return rc;
}

TEST_F(TaskEngine, StackHoldsTwentyFramesAndRefusesTheTwentyFirst) {
    start(pusher);
    EXPECT_EQ(SITaskStep(), -77);
    EXPECT_EQ(g_refusal, -77);
    EXPECT_EQ(ch_->tasks.top, 19u);
    for (int f = 0; f < 19; ++f) EXPECT_EQ(ch_->tasks.states[f], 1u) << f;
    EXPECT_EQ(ch_->tasks.states[19], 0u);  // the refused call left its caller alone
    EXPECT_EQ(g_si_cur.args, ch_->tasks.args[19]);
}

TEST_F(TaskEngine, FormatIsCheckedBeforeAnythingChanges) {
    struct Case {
        const char* format;
        int rc;
    };
    // Six arguments are the limit, and a seventh letter gives -78 even if it is unknown. Within
    // the limit an unknown letter gives -79. An empty and a null format both mean no arguments.
    const Case cases[] = {{"iiiiiii", -78}, {"iiiiiix", -78}, {"ix", -79}, {"d", -79},
                          {"iiiiii", 1},    {"", 1},          {nullptr, 1}};
    for (const Case& c : cases) {
        start(idle);
        int rc = SITaskCall(idle, c.format, 1, 2, 3, 4, 5, 6, 7);
        EXPECT_EQ(rc, c.rc) << (c.format ? c.format : "null");
        if (rc < 0) {
            EXPECT_EQ(ch_->tasks.top, 0u);
            EXPECT_EQ(ch_->tasks.states[0], 0u);
        } else {
            EXPECT_EQ(ch_->tasks.top, 1u);
        }
    }
}

std::vector<std::pair<char, uint32_t>> g_order;
int rx_probe() {
    g_order.push_back({'r', clock_ms()});
    return 1;
}
int task_probe() {
    g_order.push_back({'t', clock_ms()});
    return 9;
}

TEST_F(TaskEngine, StepRunsReceiveThenYieldsThenRunsTask) {
    seams_clock_virtual(true, 1000);
    // Each yield moves the virtual clock by 5 ms, so the 5 ms between the two probes stands for
    // exactly one yield between receive and task.
    seams_clock_yield_step(5);
    g_si_cur.io->rx.handlers[0] = rx_probe;
    start(task_probe);
    EXPECT_EQ(SIEngineStep(), 9);  // the task handler's result, negative ones alike
    ASSERT_EQ(g_order.size(), 2u);
    EXPECT_EQ(g_order[0].first, 'r');
    EXPECT_EQ(g_order[1].first, 't');
    EXPECT_EQ(g_order[1].second - g_order[0].second, 5u);
    seams_clock_virtual(false);
}

}  // namespace
