// While a request waits on its slave, the poll loop gives the processor away: its rounds back
// off to sleeps (counted, not timed: under the virtual clock a wait never sleeps for real), and
// every step that gets anywhere starts the back-off again at a plain yield.
#include <gtest/gtest.h>

#include "core/signal_request.h"
#include "core/slave_ops.h"
#include "core/slave_system.h"
#include "core/task_engine.h"
#include "platform/wait.h"
#include "tests/signals/signal_fixture.h"

namespace sigtest {
namespace {

constexpr int kSteps = 300;  // steps a progressing task takes before it finishes

int g_steps = 0;
// Moves on to its next state at every step.
int advance_each_step() {
    uint32_t& st = SITaskState();
    if (st >= kSteps) return 0;
    st += 1;
    return 1;
}
// Reads one byte at every step, in the same state.
int read_each_step() {
    uint8_t b[4] = {};  // a slave may fill a whole unit of 4
    if (SISlaveRead(b, sizeof b, 1) != 0) return 1;
    return ++g_steps < kSteps ? 1 : 0;
}
// Has one byte taken at every step, in the same state.
int write_each_step() {
    const uint8_t b = 0x5A;
    if (!SISlaveWriteChunk(&b, 1)) return 1;
    return ++g_steps < kSteps ? 1 : 0;
}
// Asks the slave for a byte at every step; the slave has none yet.
int read_not_there() {
    uint8_t b[4] = {};
    SISlaveRead(b, sizeof b, 1);
    return 1;
}

// Goes round two states without getting anywhere, as a connection waiting for its set-up does.
int alternate() {
    uint32_t& st = SITaskState();
    st = st == 0 ? 20 : 0;
    return 1;
}

int deliver(int, uint8_t* buffer, int length) {
    for (int i = 0; i < length; ++i) buffer[i] = 0x42;
    return 0;
}
int not_yet(int, uint8_t*, int) { return 1; }
int take(int, const uint8_t*, int) { return 0; }

class SignalWait : public SignalChannel {
protected:
    void SetUp() override {
        SignalChannel::SetUp();
        g_steps = 0;
    }
    // The wait counts of the polls until the request ends or `calls` calls were made.
    WaitCounts poll_counting(int calls, int* result) {
        const WaitCounts before = wait_counts();
        int r = 1;
        for (int i = 0; i < calls && r > 0; ++i) r = poll();
        const WaitCounts after = wait_counts();
        *result = r;
        return WaitCounts{after.idle - before.idle, after.sleeping - before.sleeping, after.ready - before.ready};
    }
};

// A slave that answers "not yet", a task that just waits or goes round the same states, or a
// slaveless read that "delivers" nothing, for a whole poll cycle: almost every idle round
// sleeps; only the plain yields at the start of each call do not.
TEST_F(SignalWait, WaitingRoundsBackOffToSleeps) {
    struct Case {
        const char* name;
        SITaskFn task;
        SlaveReadFn read;
        uint16_t connection;
    };
    for (const Case& c : {Case{"task waits", hold, not_yet, 0}, Case{"slave has nothing yet", read_not_there, not_yet, 0},
                          Case{"task goes round two states", alternate, not_yet, 0},
                          Case{"ECU set-up never ends", DoTheSignal, not_yet, 1},
                          Case{"slaveless read", read_not_there, SIPlaceholderRead, 0},
                          Case{"slaveless read at every step", read_each_step, SIPlaceholderRead, 0}}) {
        SCOPED_TRACE(c.name);
        g_si_cur.io->read = c.read;
        ch_->connection = c.connection;
        running(c.task);
        int r = 0;
        WaitCounts n = poll_counting(3, &r);
        EXPECT_GT(r, 0);  // still running
        EXPECT_GE(n.idle, 3u * 100);  // a poll cycle of 200 ms with a 1 ms yield step
        EXPECT_GE(n.sleeping, n.idle - 3 * (kWaitPlainYields + 1));
    }
}

// A step that reads or writes bytes, or moves its task on, makes the next wait a plain yield:
// a request that progresses at every step never sleeps.
TEST_F(SignalWait, ProgressAtEveryStepNeverSleeps) {
    struct Case {
        const char* name;
        SITaskFn task;
    };
    for (const Case& c : {Case{"state moves on", advance_each_step}, Case{"bytes read", read_each_step},
                          Case{"bytes written", write_each_step}}) {
        SCOPED_TRACE(c.name);
        g_steps = 0;
        g_si_cur.io->read = deliver;
        g_si_cur.ch->write = take;
        running(c.task);
        int r = 1;
        WaitCounts n = poll_counting(50, &r);
        EXPECT_EQ(r, 0);
        EXPECT_GE(n.idle, unsigned(kSteps));
        EXPECT_EQ(n.sleeping, 0u);
    }
}

// A new request stands somewhere new, though its steps are those of the one before: requests
// that end at once one after the other never sleep.
TEST_F(SignalWait, EachNewRequestStartsWithoutBackOff) {
    const WaitCounts before = wait_counts();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(start_nothing(), 0);
    const WaitCounts after = wait_counts();
    EXPECT_GE(after.idle - before.idle, 50u);
    EXPECT_EQ(after.sleeping - before.sleeping, 0u);
}

// A slaveless "COM1" slave never answers: a request on it waits out its time-out, asleep.
TEST_F(SignalWait, ASlavelessSlaveWaitsOutItsTimeoutAsleep) {
    slave_io* com = nullptr;
    ASSERT_EQ(DetermineSlaveSystem("COM1", &com), 0);
    ASSERT_EQ(SIAllocChannel(1, com), 0);
    ASSERT_EQ(SIService(1, 1, 1, 1500), 0);
    const WaitCounts before = wait_counts();
    int r = SISignal(1, 1, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    int calls = 1;
    for (; r > 0 && calls < 20; ++calls) r = SISignal(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    const WaitCounts after = wait_counts();
    EXPECT_EQ(r, -201) << "its ignition reads as off once the time-out has ended the request";
    EXPECT_GE(after.idle - before.idle, 700u);  // a round of two yields in 1500 ms
    EXPECT_GE(after.sleeping - before.sleeping, after.idle - before.idle - uint64_t(calls) * (kWaitPlainYields + 1) - 10);
    SIFreeSlaveDescriptor(com);
}

// The service task poll waits the same way: one call polls for the whole time-out.
TEST_F(SignalWait, ServiceTaskPollBacksOffWhileNothingMoves) {
    for (SITaskFn task : {hold, alternate}) {
        running(task);
        ch_->service_code = 100;
        ch_->running_return = kSIFinishing;
        const WaitCounts before = wait_counts();
        EXPECT_EQ(SIService(0, 0, 100), -190);
        const WaitCounts after = wait_counts();
        EXPECT_GE(after.idle - before.idle, 1000u);
        EXPECT_GE(after.sleeping - before.sleeping, after.idle - before.idle - kWaitPlainYields - 1);
    }
}

}  // namespace
}  // namespace sigtest
