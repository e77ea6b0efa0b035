#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "core/cdb_lookup.h"
#include "tests/signals/signal_e2e_fixture.h"

namespace {

using e2e::Bytes;
using e2e::EndToEnd;
using e2e::ErrorLog;

TEST_F(EndToEnd, SignalByNameAndByTokenReturnsItsAnswer) {
    Init();
    Answer({0x11, 0x22, 0x33, 0x44, 0x55});
    uint8_t buf[16] = {};
    uint16_t len = sizeof buf;
    ASSERT_EQ(Signal("MOTOR", "RPM", buf, &len), 0);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_TRUE(ErrorLog::codes.empty());
    // MOTOR sits on pin 2 of the card: the mux select names pin + 1, with the ECU's token.
    ASSERT_EQ(model_.mux_selects().size(), 1u);
    EXPECT_EQ(model_.mux_selects()[0][1], 3);
    EXPECT_EQ(model_.mux_selects()[0][2], e2e::kMotor);

    uint16_t ecu = 0, sig = 0;
    ASSERT_EQ(CdbSignalToken("MOTOR", "TEMP", &ecu, &sig), 0);
    Answer({0x66, 0x77});
    uint32_t ecu_word = ecu, sig_word = sig;
    len = sizeof buf;
    EXPECT_EQ(Finish(SISignal(0, 3, &ecu_word, &sig_word, buf, &len, nullptr, 0)), 0);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x66, 0x77}));
}

}  // namespace

namespace {

// Polling stays positive when RPM ends and the queued start takes over, so the 0 that stops Finish
// belongs to TEMP. The two programs go out in order, {1, 2} to RPM and {9, 8, 7} to TEMP.
TEST_F(EndToEnd, ASecondStartIsQueuedBehindTheRunningOneAndRunsWhenItEnds) {
    Init();
    Answer({1, 2});
    Answer({9, 8, 7});
    uint8_t first[8] = {}, second[8] = {};
    uint16_t len1 = sizeof first, len2 = sizeof second;
    e2e::g_hold_reads = true;  // the first waits in its top task
    ASSERT_GT(SISignal(0, 1, "MOTOR", "RPM", first, &len1, nullptr, 0), 0);
    ASSERT_GT(SISignal(0, 1, "MOTOR", "TEMP", second, &len2, nullptr, 0), 0);
    EXPECT_EQ(ch_->queued, 1u);
    e2e::g_hold_reads = false;
    EXPECT_EQ(Finish(Poll()), 0);
    EXPECT_EQ(Bytes(second, second + len2), (Bytes{9, 8, 7}));
    EXPECT_EQ(first[0], 0) << "the first answer no longer reaches its buffer";
    EXPECT_TRUE(ErrorLog::codes.empty());
}

TEST_F(EndToEnd, AQueuedStartSurvivesTheFailureInFrontOfIt) {
    uint8_t buf[8] = {};
    uint16_t len = sizeof buf;
    QueueBehindAReadFailure(buf, &len);
    EXPECT_EQ(Finish(Poll()), 0);
    EXPECT_TRUE(ErrorLog::codes.empty()) << "the failure gives way to the queued start";
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{5, 6}));
    // The queued start is the next start: the slave was rebooted before it ran.
    EXPECT_EQ(slave_.reboots(), 1);
    EXPECT_EQ(ch_->reboot_needed, 0u);
}

// A service between the polls of a queued start that took over after a read failure finds no
// reboot left to do: the request it would have wiped gets its answer.
TEST_F(EndToEnd, AServiceDuringAQueuedStartThatTookOverLeavesItRunning) {
    uint8_t buf[8] = {};
    uint16_t len = sizeof buf;
    QueueBehindAReadFailure(buf, &len);
    slave_.read_not_yet(1000);  // the queued start then waits on its slave for a while
    ASSERT_GT(Poll(), 0);
    ASSERT_EQ(ch_->phase, SI_PHASE_RUNNING);
    EXPECT_EQ(slave_.reboots(), 1);
    EXPECT_EQ(SIService(0, 1, 4, 1), 0);
    EXPECT_EQ(slave_.reboots(), 1);
    EXPECT_EQ(Finish(Poll(), 2000), 0);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{5, 6}));
    EXPECT_TRUE(ErrorLog::codes.empty());
}

// Service 304 names the ECU of the established connection, cut to the caller's buffer: at most
// size - 1 characters and the zero, never a byte beyond.
TEST_F(EndToEnd, Service304CutsTheEcuNameToTheBuffer) {
    Init();
    Answer({1});
    uint8_t answer[4] = {};
    uint16_t len = sizeof answer;
    ASSERT_EQ(Signal("MOTOR", "RPM", answer, &len), 0);
    ASSERT_EQ(ch_->connection, 2);
    struct Case {
        uint32_t size;
        const char* text;
    };
    for (Case c : {Case{1, ""}, Case{2, "M"}, Case{5, "MOTO"}, Case{6, "MOTOR"}, Case{9, "MOTOR"}}) {
        SCOPED_TRACE(c.size);
        char buf[12];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(SIService(0, 1, 304, buf, c.size), 0);
        EXPECT_STREQ(buf, c.text);
        for (size_t i = std::strlen(c.text) + 1; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'x') << i;
    }
}

// The scripted answer to SI_IOCTL_18 and the code expected for it: 0 gives -190 with no
// reinitialisation, 1 gives -2006 and one SI_IOCTL_16.
struct TimeoutCase {
    int ioctl18;
    int code;
};

class Timeout : public EndToEnd, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(Timeout, AfterTheActiveTimeoutIoctl18Decides) {
    Init();
    slave_.script_ioctl(SI_IOCTL_18, {GetParam().ioctl18});
    model_.add_program(sim::req::Result({1}));  // never ends
    int r = SISignal(0, 1, "MOTOR", "RPM", nullptr, nullptr, nullptr, 0);
    ASSERT_GT(r, 0);
    // Polling spends virtual time too, so this step stops 1000 ms short of the limit to leave room
    // for a poll. The second step brings the time since the start to at least kSIDefaultTimeoutMs.
    seams_clock_advance(kSIDefaultTimeoutMs - 1000);
    ASSERT_GT(Poll(), 0);
    EXPECT_EQ(CountIoctl(SI_IOCTL_18), 0);
    // Only the growth is checked, so any SI_IOCTL_16 sent during Init or the start does not count.
    const int reinit_before = CountIoctl(SI_IOCTL_16);
    seams_clock_advance(1000);
    EXPECT_EQ(Finish(Poll()), GetParam().code);
    EXPECT_EQ(CountIoctl(SI_IOCTL_18), 1);
    EXPECT_EQ(CountIoctl(SI_IOCTL_16) - reinit_before, GetParam().ioctl18 != 0 ? 1 : 0);
    EXPECT_EQ(ErrorLog::codes, std::vector<int>{GetParam().code});
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Timeout, ::testing::Values(TimeoutCase{0, -190}, TimeoutCase{1, -2006}));

TEST_F(EndToEnd, TruncationReportsUntilService24SwitchesItOff) {
    Init();
    const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t buf[10] = {};
    uint16_t len = 8;
    Answer(ten);
    EXPECT_EQ(Signal("MOTOR", "RPM", buf, &len), -2007);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(buf[8], 0) << "nothing beyond the capacity";
    EXPECT_EQ(SIService(0, 1, 24, 0), 0);
    Answer(ten);
    std::memset(buf, 0, sizeof buf);
    len = 8;
    EXPECT_EQ(Signal("MOTOR", "RPM", buf, &len), 0);
    // With reporting off the length is that of the full answer, 10, although only 8 bytes were
    // stored, so a caller must not read len bytes from the buffer.
    EXPECT_EQ(len, 10);
    EXPECT_EQ(Bytes(buf, buf + 8), Bytes(ten.begin(), ten.begin() + 8));
    EXPECT_EQ(buf[8], 0);
    EXPECT_EQ(SIService(0, 1, 24, 1), 0);
    Answer(ten);
    // Without this reset the 10 left by the previous call would count as the capacity, the answer
    // would fit and -2007 would not come.
    len = 8;
    EXPECT_EQ(Signal("MOTOR", "RPM", buf, &len), -2007);
}

// A slave status and the library code it ends the request with. Status 1 travels as 0x81 and gives
// -109; a status with no code of its own gives -3000 minus its number, so 50 travels as 0xB2 and
// gives -3050.
struct StatusCase {
    uint8_t status;  // sent with bit 7: the slave ends the program with it
    int code;
};

class SlaveStatus : public EndToEnd, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SlaveStatus, EndsTheSignalWithTheMappedCode) {
    Init();
    model_.add_program(sim::req::Status(uint8_t(0x80 | GetParam().status)));
    EXPECT_EQ(Signal("MOTOR", "RPM", nullptr, nullptr), GetParam().code);
    EXPECT_EQ(ErrorLog::codes, std::vector<int>{GetParam().code});
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, SlaveStatus,
                         ::testing::Values(StatusCase{1, -109}, StatusCase{4, -101}, StatusCase{7, -120},
                                           StatusCase{9, -8}, StatusCase{13, -2001}, StatusCase{15, -2002},
                                           StatusCase{21, -190}, StatusCase{23, -2006}, StatusCase{30, -201},
                                           StatusCase{42, -2502}, StatusCase{47, -2507}, StatusCase{48, -2003},
                                           StatusCase{50, -3050}, StatusCase{16, -3016}));

// The failure itself reboots nothing: it is returned as it is, and the reboot is left to the
// following start, whose first four ioctls belong to that reboot.
TEST_F(EndToEnd, ASlaveErrorBelowMinus10000MakesTheNextStartRebootFirst) {
    Init();
    model_.add_program(sim::req::Result({1}));
    ASSERT_GT(SISignal(0, 1, "MOTOR", "RPM", nullptr, nullptr, nullptr, 0), 0);
    slave_.read_fail(-10500);
    EXPECT_EQ(Finish(Poll()), -10500);
    EXPECT_EQ(slave_.reboots(), 0);
    const size_t before = slave_.ioctls().size();
    Answer({3, 4});
    uint8_t buf[4];
    uint16_t len = sizeof buf;
    EXPECT_EQ(Signal("MOTOR", "RPM", buf, &len), 0);
    EXPECT_EQ(slave_.reboots(), 1) << "through the driver's reboot";
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{3, 4}));
    std::vector<int> codes = slave_.ioctl_codes();
    ASSERT_GE(codes.size(), before + 4);
    EXPECT_EQ(std::vector<int>(codes.begin() + long(before), codes.begin() + long(before) + 4),
              (std::vector<int>{SI_IOCTL_16, SI_IOCTL_28, SI_IOCTL_29, SI_IOCTL_39}));
}

TEST_F(EndToEnd, IgnitionOffEndsTheSignalWithMinus201) {
    Init();
    slave_.script_ioctl(SI_IOCTL_7, {0});
    // With an answer ready, -201 can only come from the ignition state.
    Answer({1});
    EXPECT_EQ(Signal("MOTOR", "RPM", nullptr, nullptr), -201);
    EXPECT_EQ(ErrorLog::texts.back(), "ignition is off");
    EXPECT_EQ(SIService(0, 1, 12), -201);
}

// Open: after the gateway's set-up program the request keeps reserving tables until it times
// out (-190); the gateway road of DoTheSignal needs a closer look before this can run.
TEST_F(EndToEnd, AGatewayMemberIsReachedThroughItsGateway) {
    cdbw::Cdb cdb = e2e::E2eCdb();
    cdb.ecus[e2e::kGate].setup_program = e2e::TokenIn(cdb, "GATE", "ID");
    Init(cdb);
    model_.add_program(sim::req::End());  // the gateway's set-up program
    Answer({0xB0, 0xB1});
    uint8_t buf[8];
    uint16_t len = sizeof buf;
    EXPECT_EQ(Signal("BODY", "DOOR", buf, &len), 0);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0xB0, 0xB1}));
    EXPECT_EQ(ch_->gateway_mode, 3u);
    EXPECT_EQ(ch_->cur_ecu, e2e::kBody);
    ASSERT_FALSE(ch_->gateway.empty());
    EXPECT_EQ(ch_->gateway[0].ecu_token, e2e::kGate);
    // The gateway's pin was selected; the member is not selected on its own pin.
    ASSERT_FALSE(model_.mux_selects().empty());
    EXPECT_EQ(model_.mux_selects().front()[1], 1 + 1);
    for (const Bytes& sel : model_.mux_selects()) EXPECT_NE(sel[1], 3 + 1);
}

}  // namespace

namespace {

TEST_F(EndToEnd, ServicesOfBothTablesThenTerminateRefusesFurtherRequests) {
    Init();
    // Table A: no ready library needed.
    const char* text = nullptr;
    EXPECT_EQ(SIService(0, 1, 0, &text), 0);
    EXPECT_STREQ(text, "V1.0");
    EXPECT_EQ(SIService(0, 1, 23, -201, &text), 0);
    EXPECT_STREQ(text, "ignition is off");
    uint16_t token = 0xAAAA;
    EXPECT_EQ(SIService(0, 1, 35, "BODY", &token), 0);
    EXPECT_EQ(token, e2e::kBody);
    EXPECT_EQ(SIService(0, 1, 35, "NOSUCH", &token), -1);
    // Table B.
    EXPECT_EQ(SIService(0, 1, 200, "MOTOR", "RPM"), 0);
    EXPECT_EQ(SIService(0, 1, 200, "MOTOR", "NOSUCH"), -5001);
    EXPECT_EQ(SIService(0, 1, 12), 0) << "ignition on";
    uint32_t status[4] = {};
    EXPECT_EQ(SIService(0, 1, 305, status), 0);
    EXPECT_EQ(status[1], 1u);
    EXPECT_EQ(status[3], 0xFFFFu);
    // The limit is set before the start so that it governs this request; the unfinished program
    // then runs into it after 1000 ms.
    EXPECT_EQ(SIService(0, 1, 1, 1000), 0);
    model_.add_program(sim::req::Result({1}));  // never ends
    ASSERT_GT(SISignal(0, 1, "MOTOR", "RPM", nullptr, nullptr, nullptr, 0), 0);
    seams_clock_advance(1000);
    EXPECT_EQ(Finish(Poll()), -190) << "service 1 set the signal time-out";
    // Terminate: the slave is closed, the library is no longer ready.
    ErrorLog::codes.clear();
    EXPECT_EQ(SIService(0, 1, 30), 0);
    EXPECT_EQ(CountIoctl(SIOCLOSEB), 1);
    uint16_t len = 5;
    EXPECT_EQ(SISignal(0, 1, "MOTOR", "RPM", nullptr, &len, nullptr, 0), -73);
    EXPECT_EQ(len, 0);
    // A second terminate is refused before it could close the slave again, so the count of
    // SIOCLOSEB stays at 1.
    EXPECT_EQ(SIService(0, 1, 30), -73);
    EXPECT_EQ(CountIoctl(SIOCLOSEB), 1);
    EXPECT_EQ(ErrorLog::codes, std::vector<int>{-73}) << "only the signal reports through the hook";
}

}  // namespace

namespace {

TEST_F(EndToEnd, TheLinePairOfTheDefaultEntryIsSentAtSetUp) {
    cdbw::Cdb cdb = e2e::E2eCdb();
    // A second entry for the same signal with the pair 9, 9: if the wrong entry were chosen, that
    // pair would appear in the list below instead of 5, 7.
    cdbw::SignalItem other = e2e::Program(1);
    other.variant = 3;
    other.line = 9, other.line_value = 9;
    cdb.ecus[e2e::kMotor].signals[0].variants[0].line = 5;
    cdb.ecus[e2e::kMotor].signals[0].variants[0].line_value = 7;
    cdb.ecus[e2e::kMotor].signals[0].variants.push_back(other);
    cdb.ecus[e2e::kMotor].setup_program = e2e::TokenIn(cdb, "MOTOR", "TEMP");  // the pair goes with a set-up
    Init(cdb);
    // Two programs are needed: the set-up one, which ends without an answer, then the one for RPM
    // itself with {1}.
    model_.add_program(sim::req::End());
    Answer({1});
    uint8_t buf[4];
    uint16_t len = sizeof buf;
    ASSERT_EQ(Signal("MOTOR", "RPM", buf, &len), 0);
    std::vector<std::pair<intptr_t, intptr_t>> lines;
    for (const sim::IoctlCall& c : slave_.ioctls())
        if (c.code == SI_IOCTL_1) lines.emplace_back(c.args[0], c.args[1]);
    EXPECT_EQ(lines, (std::vector<std::pair<intptr_t, intptr_t>>{{5, 7}}));
}

TEST_F(EndToEnd, AnEcuTheBuildSeriesCannotReachIsRefusedBeforeAnyMuxSelect) {
    cdbw::Cdb cdb = e2e::E2eCdb();
    cdb.cards[0].ecu_entries[e2e::kMotor] = {0xFFFE, 0};  // pin + 1 = 0xFFFF
    Init(cdb);
    // No program is loaded, because the start is refused before the slave has to run one.
    EXPECT_EQ(Signal("MOTOR", "RPM", nullptr, nullptr), -5004);
    EXPECT_TRUE(model_.mux_selects().empty());
}

}  // namespace

namespace {

// Two caller threads, each running signals on a slave of its own: the calls are serialised, so
// that every signal gets its own slave's answer.
TEST_F(EndToEnd, TwoCallerThreadsOnTwoSlavesEachGetTheirOwnAnswers) {
    sim::ScriptedSlave second{1};
    sim::SlaveModel second_model;
    second.attach(&second_model);
    second.script_ioctl(SI_IOCTL_7, {1});
    e2e::g_second = &second;
    Init();
    uint32_t index = 9;
    ASSERT_EQ(SIInitialise(&index, 1, path_.c_str(), "BREKD 3"), 0);
    ASSERT_EQ(index, 1u);
    constexpr int kSignals = 40;
    sim::SlaveModel* models[2] = {&model_, &second_model};
    for (int i = 0; i < kSignals; ++i)
        for (uint8_t slave = 0; slave < 2; ++slave) {
            Bytes p = sim::req::Result({uint8_t(0xA0 + slave), uint8_t(i)});
            Bytes end = sim::req::End();
            p.insert(p.end(), end.begin(), end.end());
            models[slave]->add_program(p);
        }
    int wrong[2] = {0, 0};
    auto caller = [&wrong](int slave) {
        for (int i = 0; i < kSignals; ++i) {
            uint8_t buf[8] = {};
            uint16_t len = sizeof buf;
            int r = SISignal(slave, 1, "MOTOR", "RPM", buf, &len, nullptr, 0);
            for (int calls = 0; r > 0 && calls < 400; ++calls) r = SISignal(slave, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
            if (r != 0 || Bytes(buf, buf + len) != Bytes{uint8_t(0xA0 + slave), uint8_t(i)}) ++wrong[slave];
        }
    };
    std::thread a(caller, 0), b(caller, 1);
    a.join();
    b.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
    EXPECT_TRUE(ErrorLog::codes.empty());
}

// A hook the library calls may call in again on the same thread.
int g_hook_text_code = 0;
const char* g_hook_text = nullptr;
void hook_calls_back(int code, const char*) {
    g_hook_text_code = SIService(0, 1, QORN_SVC_ERROR_TEXT, intptr_t{code}, reinterpret_cast<intptr_t>(&g_hook_text));
    SISetDebugLevel(SIGetDebugLevel());
}

TEST_F(EndToEnd, AHookThatCallsBackIntoTheLibraryDoesNotDeadlock) {
    Init();
    SISetErrorOutputFn(hook_calls_back);
    std::promise<int> done;
    std::future<int> result = done.get_future();
    std::thread caller([&done] { done.set_value(SISignal(0, 1, "NOSUCH", "RPM", nullptr, nullptr, nullptr, 0)); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        caller.detach();
        FAIL() << "the call never returned";
    }
    caller.join();
    EXPECT_EQ(result.get(), -5000);
    EXPECT_EQ(g_hook_text_code, 0);
    EXPECT_STREQ(g_hook_text, "ECU not in CDB");
}

}  // namespace
