#include <cstring>
#include <string>

#include "core/error_text.h"
#include "qorn/qorn.h"
#include "tests/signals/signal_fixture.h"

namespace {

using sigtest::g_errors;
using sigtest::SignalChannel;

struct MapCase {
    int32_t status;
    bool legacy;
    int code;
};

class StatusMapping : public SignalChannel, public ::testing::WithParamInterface<MapCase> {};

TEST_P(StatusMapping, GivesTheLibraryCode) {
    const MapCase c = GetParam();
    ch_->legacy_emulation = c.legacy;
    EXPECT_EQ(SIMapSlaveStatus(c.status), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusMapping,
    ::testing::Values(MapCase{0, false, 0}, MapCase{1, false, -109}, MapCase{2, false, -108}, MapCase{3, false, -110},
                      MapCase{4, false, -101}, MapCase{5, false, -102}, MapCase{6, false, -103},
                      MapCase{7, false, -120}, MapCase{7, true, -102}, MapCase{8, false, -200}, MapCase{9, false, -8},
                      MapCase{10, false, -82}, MapCase{11, false, -2005}, MapCase{12, false, -2005},
                      MapCase{13, false, -2001}, MapCase{14, false, -2008}, MapCase{15, false, -2002},
                      MapCase{20, false, -2002}, MapCase{22, false, -2002}, MapCase{21, false, -190},
                      MapCase{23, false, -2006}, MapCase{25, false, -2010}, MapCase{30, false, -201},
                      MapCase{40, false, -2500}, MapCase{43, false, -2503}, MapCase{46, false, -2506},
                      MapCase{47, false, -2507}, MapCase{47, true, -102}, MapCase{48, false, -2003},
                      MapCase{0x95, false, -190}, MapCase{0x97, false, -2006}, MapCase{50, false, -3050},
                      MapCase{126, false, -3126}, MapCase{16, false, -3016}, MapCase{-10735, false, -10735},
                      // Above 0xFF only bit 7 is dropped: the rest is the status number.
                      MapCase{0x100, false, -3256}, MapCase{0x195, false, -3277}, MapCase{0x115, false, -3277},
                      MapCase{0x107, true, -3263}, MapCase{0x11E, false, -3286},
                      // The code stays a library code: at 7000 and above -3000 minus the status
                      // would reach the slave-error range and its texts.
                      MapCase{6998, false, -9998}, MapCase{6999, false, -9999}, MapCase{7000, false, -9999},
                      MapCase{0x7FFF, false, -9999}, MapCase{INT32_MAX, false, -9999}));

TEST_F(SignalChannel, AStatusBeyondTheUserRangeGetsNoSlaveErrorText) {
    EXPECT_STREQ(SIErrorText(SIMapSlaveStatus(0x7FFF)), "?");
    EXPECT_EQ(ch_->reboot_needed, 0u);
}

TEST_F(SignalChannel, MappingEndsTheConnectionOrMarksSlaveMemoryWhereTheStatusSays) {
    ch_->connection = 2;
    ch_->phase = SI_PHASE_RUNNING;
    // Status 4 is the counter-example: it has a code but leaves the connection alone, whereas 30
    // ends it and idles the channel.
    SIMapSlaveStatus(4);
    EXPECT_EQ(ch_->connection, 2);
    SIMapSlaveStatus(30);
    EXPECT_EQ(ch_->connection, 0);
    EXPECT_EQ(ch_->phase, SI_PHASE_IDLE);
    EXPECT_EQ(ch_->slave_memory, 0);
    SIMapSlaveStatus(0x80 | 25);
    EXPECT_EQ(ch_->slave_memory, 1);
    SIMapSlaveStatus(-10500);
    EXPECT_EQ(ch_->reboot_needed, 1u);
    EXPECT_EQ(ch_->status, -10500);
}

TEST_F(SignalChannel, NotReadyZeroesTheLengthAndReportsMinus73) {
    g_si_state = kSIStateNotReady;
    uint16_t len = 40;
    uint8_t buf[40];
    EXPECT_EQ(SISignal(0, 1, "E", "S", buf, &len, nullptr, 0), -73);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(g_errors, std::vector<int>{-73});
}

// A missing ECU beside a given signal is -5000 and a missing signal beside a given ECU is -5001,
// whether the arguments are names or pointers to tokens. With both missing the start is accepted.
TEST_F(SignalChannel, BadSlaveIndexesAndNullArgumentsGiveCodesNotCrashes) {
    uint16_t len = 8;
    EXPECT_EQ(SISignal(7, 1, nullptr, nullptr, nullptr, &len, nullptr, 0), -8);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(SISignal(-1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -8);
    EXPECT_EQ(SISignal(0, 1, nullptr, "S", nullptr, nullptr, nullptr, 0), -5000);
    EXPECT_EQ(SISignal(0, 2, "E", nullptr, nullptr, nullptr, nullptr, 0), -5001);
    uint32_t token = 1;
    EXPECT_EQ(SISignal(0, 3, nullptr, &token, nullptr, nullptr, nullptr, 0), -5000);
    EXPECT_EQ(SISignal(0, 4, &token, nullptr, nullptr, nullptr, nullptr, 0), -5001);
    // Names without a CDB.
    EXPECT_EQ(SISignal(0, 1, "E", "S", nullptr, nullptr, nullptr, 0), -73);
    // Neither name: a request of no ECU, done at once; a null buffer with a capacity takes nothing.
    len = 8;
    EXPECT_EQ(start_nothing(&len), 0);
    EXPECT_EQ(len, 0);
}

// Settings and outcome for a ten-byte answer with room for eight. With truncation set and no
// legacy emulation the request fails with -2007 and the length is held at 8; in the other two
// cases it succeeds and the length says 10, more than the buffer received.
struct TruncCase {
    bool truncation;
    bool legacy;
    int result;
    uint16_t length;
};

class Truncation : public SignalChannel, public ::testing::WithParamInterface<TruncCase> {};

TEST_P(Truncation, TenBytesIntoEight) {
    const TruncCase c = GetParam();
    sigtest::g_answer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t buf[10] = {};
    uint16_t len = 0;
    ch_->truncation = c.truncation;
    running(sigtest::answer_and_finish, buf, &len, 8);
    // This has to follow running(), which sets legacy_emulation to 0; truncation is not touched
    // there and can be set earlier.
    ch_->legacy_emulation = c.legacy;
    EXPECT_EQ(finish(), c.result);
    EXPECT_EQ(len, c.length);
    EXPECT_EQ(std::memcmp(buf, sigtest::g_answer.data(), 8), 0);
    EXPECT_EQ(buf[8], 0) << "nothing beyond the capacity";
}

INSTANTIATE_TEST_SUITE_P(OnOffLegacy, Truncation,
                         ::testing::Values(TruncCase{true, false, -2007, 8}, TruncCase{false, false, 0, 10},
                                           TruncCase{true, true, 0, 10}));

TEST_F(SignalChannel, IdleContinuationReportsAgainWithoutTheOldLengthWord) {
    sigtest::g_answer = {7, 7, 7};
    uint8_t buf[8];
    uint16_t len = 0;
    running(sigtest::answer_and_finish, buf, &len, 8);
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(len, 3);
    len = 0x7777;  // the caller's word is reused for something else
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(len, 0x7777);
}

// The held task never ends, so only the poll cycle can bring the call back. The lower bound shows
// that the call uses its cycle instead of returning at once.
TEST_F(SignalChannel, OneCallLastsAtMostAPollCycle) {
    running(sigtest::hold);
    const uint32_t t0 = g_si_milliseconds();
    EXPECT_EQ(poll(), kSIRunning);
    EXPECT_LE(g_si_milliseconds() - t0, ch_->poll_cycle + 5);
    EXPECT_GE(g_si_milliseconds() - t0, ch_->poll_cycle);
}

struct TimeoutCase {
    int ioctl18;
    int code;
};

class Timeout : public SignalChannel, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(Timeout, AfterTheActiveTimeoutIoctl18Decides) {
    slave_.script_ioctl(SI_IOCTL_18, {GetParam().ioctl18});
    running(sigtest::hold);
    // The margin of 500 ms must exceed one poll cycle, because the poll itself spends virtual
    // time. The 600 ms then take the request at least 100 ms past its limit.
    seams_clock_advance(ch_->active_timeout - 500);
    EXPECT_EQ(poll(), kSIRunning);
    EXPECT_EQ(count_ioctl(SI_IOCTL_18), 0);
    seams_clock_advance(600);
    EXPECT_EQ(poll(), GetParam().code);
    EXPECT_EQ(count_ioctl(SI_IOCTL_18), 1);
    EXPECT_EQ(count_ioctl(SI_IOCTL_16), GetParam().ioctl18 != 0 ? 1 : 0);
    EXPECT_EQ(g_errors, std::vector<int>{GetParam().code});
    EXPECT_EQ(ch_->phase, SI_PHASE_IDLE);
}

INSTANTIATE_TEST_SUITE_P(Answers, Timeout, ::testing::Values(TimeoutCase{0, -190}, TimeoutCase{1, -2006}));

TEST_F(SignalChannel, SignalTimeoutOfService1Applies) {
    // running() copies this value into active_timeout, so it has to be set first.
    ch_->signal_timeout = 1000;
    running(sigtest::hold);
    // Four poll cycles must stay below 1000 ms, and with the extra 300 ms and the fifth poll they
    // must reach it, so a changed poll cycle can break these numbers.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(poll(), kSIRunning);
    seams_clock_advance(300);
    EXPECT_EQ(poll(), -190);
}

// A poll cycle longer than the time-out does not outlast it: the call ends at the time-out.
TEST_F(SignalChannel, APollCycleLongerThanTheTimeoutEndsAtTheTimeout) {
    for (uint32_t legacy : {0u, 1u}) {
        SCOPED_TRACE(legacy);
        ch_->poll_cycle = 10000;
        ch_->signal_timeout = 1000;
        running(sigtest::hold);
        ch_->legacy_emulation = legacy;
        g_errors.clear();
        const uint32_t t0 = g_si_milliseconds();
        EXPECT_EQ(poll(), -190);
        EXPECT_LE(g_si_milliseconds() - t0, 1010u);
        EXPECT_EQ(g_errors, std::vector<int>{-190});
    }
}

// The channel holds one waiting start. The third start replaces the second, whose length word
// therefore keeps its 4, while len3 goes to 0 because a request of no ECU brings no bytes.
TEST_F(SignalChannel, ALaterStartIsQueuedAndOnlyTheLastOneRuns) {
    uint8_t first[4], second[4], third[4];
    uint16_t len1 = 0, len2 = 4, len3 = 4;
    running(sigtest::hold, first, &len1, 4);
    EXPECT_EQ(SISignal(0, 1, nullptr, nullptr, second, &len2, nullptr, 0), kSIRunning);
    EXPECT_EQ(ch_->queued, 1u);
    EXPECT_EQ(ch_->capacity, 0) << "the running request's answer no longer reaches its buffer";
    EXPECT_EQ(SISignal(0, 1, nullptr, nullptr, third, &len3, nullptr, 0), kSIRunning);
    EXPECT_EQ(ch_->queued_length, &len3);
    // The first request ends; the queued start runs and ends.
    ch_->tasks.handlers[0] = sigtest::answer_and_finish;
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(ch_->queued, 0u);
    EXPECT_EQ(len3, 0);
    EXPECT_EQ(len2, 4) << "the replaced start never ran";
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(SignalChannel, AQueuedStartSurvivesTheFailureInFrontOfIt) {
    uint16_t len = 4;
    uint8_t buf[4];
    sigtest::g_fail_code = -10500;
    running(sigtest::fail_with_code);
    // The failure gives way to the queued start unreported, as one from the read does
    // (EndToEnd.AQueuedStartSurvivesTheFailureInFrontOfIt); the queued start runs.
    ASSERT_EQ(SISignal(0, 1, nullptr, nullptr, buf, &len, nullptr, 0), kSIRunning);
    EXPECT_TRUE(g_errors.empty());
    EXPECT_EQ(ch_->status, 0);
    EXPECT_EQ(ch_->queued, 0u);
    EXPECT_EQ(ch_->phase, SI_PHASE_RUNNING);
    // It is the next start: the reboot step ran before it, not under it later.
    EXPECT_EQ(count_ioctl(SI_IOCTL_16), 1);
    EXPECT_EQ(ch_->reboot_needed, 0u);
}

// A reboot that fails ends the queued start with its code, in place of the start.
TEST_F(SignalChannel, AQueuedStartWhoseRebootFailsEndsWithTheRebootsCode) {
    uint16_t len = 4;
    uint8_t buf[4];
    sigtest::g_fail_code = -10500;
    slave_.script_ioctl(SI_IOCTL_28, {-10077, 0});
    running(sigtest::fail_with_code);
    EXPECT_EQ(SISignal(0, 1, nullptr, nullptr, buf, &len, nullptr, 0), -10077);
    EXPECT_EQ(g_errors, std::vector<int>{-10077});
    EXPECT_EQ(len, 0);
    EXPECT_EQ(ch_->phase, SI_PHASE_IDLE);
    EXPECT_EQ(ch_->queued, 0u);
}

TEST_F(SignalChannel, AStartAfterAFailureRebootsAndRunsInsteadOfRepeatingTheCode) {
    sigtest::g_fail_code = -10500;
    running(sigtest::fail_with_code);
    ASSERT_EQ(finish(), -10500);
    EXPECT_EQ(poll(), -10500) << "an idle continuation reports the failure again";
    // Distinct values make the resent arguments recognisable: the reboot sends SI_IOCTL_16 first,
    // so the argument of SI_IOCTL_28 is at offset 1 and that of SI_IOCTL_39 at offset 3.
    ch_->value_28 = 0x28;
    ch_->value_39 = 0x39;
    const size_t before = slave_.ioctls().size();
    EXPECT_NE(SISignal(0, 1, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -10500);
    EXPECT_EQ(ch_->reboot_needed, 0u);
    std::vector<int> codes = slave_.ioctl_codes();
    ASSERT_GE(codes.size(), before + 4);
    EXPECT_EQ(std::vector<int>(codes.begin() + before, codes.begin() + before + 4),
              (std::vector<int>{SI_IOCTL_16, SI_IOCTL_28, SI_IOCTL_29, SI_IOCTL_39}));
    EXPECT_EQ(slave_.ioctls()[before + 1].args[0], 0x28);
    EXPECT_EQ(slave_.ioctls()[before + 3].args[0], 0x39);
}

// The reboot step ends a start with the first failing resend of a stored value; the result of
// SI_IOCTL_16, which only tells the slave of the reinitialisation, is ignored.
TEST_F(SignalChannel, RebootFailureEndsTheStartWithItsCode) {
    struct Case {
        int failing;
        bool ends;  // the start ends with the failure; else it runs on after all four
    };
    for (Case c : {Case{SI_IOCTL_16, false}, Case{SI_IOCTL_28, true}, Case{SI_IOCTL_29, true},
                   Case{SI_IOCTL_39, true}}) {
        SCOPED_TRACE(c.failing);
        slave_.script_ioctl(c.failing, {-10077, 0});
        ch_->reboot_needed = 1;
        const int resends = count_ioctl(SI_IOCTL_39);
        uint16_t len = 5;
        const int r = SISignal(0, 1, nullptr, nullptr, nullptr, &len, nullptr, 0);
        EXPECT_EQ(len, 0);
        if (c.ends) {
            EXPECT_EQ(r, -10077);
        } else {
            EXPECT_GT(r, 0);
            // SI_IOCTL_39 is the last of the four, so one more of it shows that the reboot step
            // went through to its end.
            EXPECT_EQ(count_ioctl(SI_IOCTL_39), resends + 1);
            // Lets the accepted start end; left running, it would make the next case's start wait
            // behind it.
            finish();
        }
        slave_.script_ioctl(c.failing, {0});
    }
}

TEST_F(SignalChannel, SlaveCodesMinus740ToMinus725AtTheFirstStartAreRetriedThreeTimes) {
    // Every ignition-change query finds the slave failing with -10735.
    slave_.script_ioctl(SI_IOCTL_7, {1});
    // -10735 lies 735 below -10000 and so within the retried range. The handler raises it through
    // SIMasterExceptionResponse and returns 0, so it is not seen as an ioctl result.
    slave_.on_ioctl(SI_IOCTL_12, [](const intptr_t*) {
        SIMasterExceptionResponse(-10735);
        return 0;
    });
    // The second round runs after the channel was set up again: its starts count anew.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int reboots = count_ioctl(SI_IOCTL_16);
        int r = start_nothing();
        int calls = 0;
        while (r > 0 && calls++ < 50) r = poll();
        EXPECT_EQ(r, -10735);
        EXPECT_EQ(count_ioctl(SI_IOCTL_16) - reboots, 3) << "three reboots";
        ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
        ch_->tables_reserved = 1;
    }
}

// SI_IOCTL_12 reports no latched change, so the -201 that takes the place of -2 comes from the
// ignition being off, not from an ignition event.
TEST_F(SignalChannel, IgnitionOffReplacesTheFailureCode) {
    slave_.script_ioctl(SI_IOCTL_7, {0});
    slave_.script_ioctl(SI_IOCTL_12, {0});
    sigtest::g_fail_code = -2;
    running(sigtest::fail_with_code);
    EXPECT_EQ(finish(), -201);
}

// SI_IOCTL_12 answers in order: the first check passes -10400 on unchanged, and the second finds
// the 1, reports the event and ends the connection. With ignition_check at 0 the next check gives
// 0, and SISetIgnitionCheck both stores the setting and sends SI_IOCTL_10.
TEST_F(SignalChannel, IgnitionChecks) {
    slave_.script_ioctl(SI_IOCTL_7, {0, 0, 1, 1});
    slave_.script_ioctl(SI_IOCTL_12, {-10400, 1});
    EXPECT_EQ(SICheckIgnition(0), -10400);
    EXPECT_EQ(SIIgnitionOff(), kSIStatusIgnitionOff);
    ch_->connection = 2;
    EXPECT_EQ(SICheckIgnition(1), kSIStatusIgnitionEvent);
    EXPECT_EQ(ch_->connection, 0);
    ch_->ignition_check = 0;
    EXPECT_EQ(SICheckIgnition(0), 0);
    SISetIgnitionCheck(1);
    EXPECT_EQ(ch_->ignition_check, 1);
    EXPECT_EQ(slave_.ioctls().back().code, SI_IOCTL_10);
}

// A latched change ends the connection as status 7; a slave that cannot answer the question
// latched nothing: its error goes on as it is, so that the channel is rebooted.
TEST_F(SignalChannel, IgnitionEventPassesASlaveErrorOn) {
    // The border lies at -10000: -9999 still counts as a latched change, while -10000 and below
    // are passed on. Legacy emulation hides the event from the result but not a slave error. The
    // connection ends for the non-zero answers, so it is set to 2 again in each round.
    struct Case {
        int ioctl12;
        bool legacy;
        int result;
        uint16_t connection;
    } cases[] = {
        {0, false, 0, 2},           {1, false, kSIStatusIgnitionEvent, 0}, {1, true, 0, 0},
        {-9999, false, kSIStatusIgnitionEvent, 0}, {-10000, false, -10000, 0}, {-10772, false, -10772, 0},
        {-10772, true, -10772, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ioctl12);
        ch_->connection = 2;
        ch_->legacy_emulation = c.legacy;
        slave_.script_ioctl(SI_IOCTL_12, {c.ioctl12});
        EXPECT_EQ(SIIgnitionEvent(), c.result);
        EXPECT_EQ(ch_->connection, c.connection);
    }
}

// Every place that asks for a latched ignition change while the ignition is off draws the same
// line: -10000 is a slave error and goes on as it is, -9999 is none.
TEST_F(SignalChannel, IgnitionQueriesDrawTheSlaveErrorLineAlike) {
    using Self = std::remove_pointer_t<decltype(this)>;
    struct Caller {
        const char* name;
        int (*run)(Self* t);
        int no_slave_error;  // the code when the query answers -9999
    };
    const Caller callers[] = {
        // The start of a request on a connection: only the start finds the ignition off.
        {"signal start",
         [](Self* t) {
             t->slave_.script_ioctl(SI_IOCTL_7, {0, 1});
             t->ch_->connection = 2;
             return t->start_nothing();
         },
         -201},
        // A request that failed: the check after it.
        {"after a failure",
         [](Self* t) {
             t->slave_.script_ioctl(SI_IOCTL_7, {0});
             sigtest::g_fail_code = -2;
             t->running(sigtest::fail_with_code);
             return t->finish();
         },
         -201},
        // The top task's look for a latched change, with the ignition on.
        {"ignition event",
         [](Self* t) {
             t->slave_.script_ioctl(SI_IOCTL_7, {1});
             return t->start_nothing();
         },
         -120},
        // The non-strict check of service 3.
        {"service 3",
         [](Self* t) {
             t->slave_.script_ioctl(SI_IOCTL_7, {0});
             return SIService(0, 1, 3, 1);
         },
         -201},
    };
    for (const Caller& c : callers) {
        for (int answer : {-10000, -9999}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(answer));
            ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
            ch_->tables_reserved = 1;
            slave_.script_ioctl(SI_IOCTL_12, {answer});
            EXPECT_EQ(c.run(this), answer == -10000 ? -10000 : c.no_slave_error);
        }
    }
}

TEST_F(SignalChannel, ErrorTraceAndHookCarryTheText) {
    const char* text = nullptr;
    // For this test g_errors holds a flag per report, 1 when a non-empty text came with it, so {1}
    // means one report with text.
    g_si_output.error = [](int, const char* t) { sigtest::g_errors.push_back(t != nullptr && std::strlen(t) > 0); };
    EXPECT_EQ(SISignal(0, 1, nullptr, "S", nullptr, nullptr, nullptr, 0), -5000);
    (void)text;
    EXPECT_EQ(g_errors, std::vector<int>{1});
}

}  // namespace
