/*
 * Calls SIService with one service code after another against the fixture's scripted slave and
 * checks the return value, the ioctls that arrived, the values stored in the channel or library,
 * and whether the error hook was told. A test first scripts the slave's answers, then makes the
 * call, then inspects slave_, ch_ and g_errors. Some codes work before the library is ready, while
 * others give -73 until then. The last tests use services that start a task, which has to end with
 * a single error and leave the channel idle.
 */
#include <cstring>

#include "core/error_text.h"
#include "core/master_commands.h"
#include "core/service_request.h"
#include "core/slave_system.h"
#include "qorn/qorn.h"
#include "tests/signals/signal_fixture.h"

namespace {

using sigtest::g_errors;
using sigtest::SignalChannel;

using Services = SignalChannel;

int16_t host_progress(int) { return 1; }

// The not-ready state is forced by hand, and the codes before the -73 checks must still answer.
// Service 1025 then makes the library ready, after which the unknown code 4711 gives 0.
TEST_F(Services, TableANeedsNoReadyLibrary) {
    g_si_state = kSIStateNotReady;
    const char* text = nullptr;
    EXPECT_EQ(SIService(0, 1, 0, &text), 0);
    EXPECT_STREQ(text, "V1.0");
    EXPECT_EQ(SIService(0, 1, 23, -190, &text), 0);
    EXPECT_STREQ(text, "SISignal() timeout");
    EXPECT_EQ(SIService(0, 1, 22, 4), 0);
    EXPECT_EQ(g_si_output.debug_level, 4);
    EXPECT_EQ(SIService(0, 1, 29, &host_progress), 0);
    EXPECT_EQ(g_si_slave_host.host_callback, &host_progress);
    EXPECT_EQ(SIService(0, 1, 1092, intptr_t{1}, intptr_t{2}, intptr_t{3}), 0);
    EXPECT_EQ(g_si_slave_host.corvex_values[2], 3);
    // Service 1088 spreads its arguments over two arrays: the first is found in brekd_values[0],
    // the second in vci_values[1].
    EXPECT_EQ(SIService(0, 1, 1088, intptr_t{4}, intptr_t{5}, intptr_t{6}), 0);
    EXPECT_EQ(g_si_slave_host.brekd_values[0], 4);
    EXPECT_EQ(g_si_slave_host.vci_values[1], 5);
    EXPECT_EQ(SIService(0, 1, 0, nullptr), SI_ERR_UNSUPPORTED) << "a null text pointer";
    // Not ready: table B and unknown codes give -73 without the hook.
    EXPECT_EQ(SIService(0, 1, 24, 0), -73);
    EXPECT_EQ(SIService(0, 1, 4711), -73);
    EXPECT_TRUE(g_errors.empty());
    EXPECT_EQ(SIService(0, 1, 1025, 0), 0);
    EXPECT_TRUE(SILibraryReady());
    EXPECT_EQ(SIService(0, 1, 4711), 0);
}

// In a row, answer is what the slave returns for ioctl and result is what SIService has to make of
// it. With a0 at 0 the argument is not compared.
struct IoctlCase {
    int service;
    intptr_t a0;
    int ioctl;
    int answer;
    int result;
};

class ServiceIoctls : public SignalChannel, public ::testing::WithParamInterface<IoctlCase> {};

// Only the last ioctl is compared, so others may go out before it. A negative result has to reach
// the error hook exactly once, a zero result not at all.
TEST_P(ServiceIoctls, SendTheirIoctl) {
    const IoctlCase c = GetParam();
    slave_.script_ioctl(c.ioctl, {c.answer});
    EXPECT_EQ(SIService(0, 1, c.service, c.a0), c.result);
    ASSERT_FALSE(slave_.ioctls().empty());
    EXPECT_EQ(slave_.ioctls().back().code, c.ioctl);
    if (c.a0 != 0) {
        EXPECT_EQ(slave_.ioctls().back().args[0], c.a0);
    }
    EXPECT_EQ(g_errors.size(), c.result < 0 ? 1u : 0u);
}

// The rows fix how an answer becomes a result: services 4, 6 and 9 turn 3, -1 and 1 into -191,
// service 13 turns 0x95 into -190, and service 25 hands -5 through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceIoctls,
    ::testing::Values(IoctlCase{4, 9, SI_IOCTL_22, 0, 0}, IoctlCase{4, 9, SI_IOCTL_22, 3, -191},
                      IoctlCase{5, 9, SI_IOCTL_21, 0, 0}, IoctlCase{6, 9, SI_IOCTL_26, -1, -191},
                      IoctlCase{7, 9, SI_IOCTL_25, 0, 0}, IoctlCase{8, 9, SI_IOCTL_20, 0, 0},
                      IoctlCase{9, 0, SI_IOCTL_24, 1, -191}, IoctlCase{10, 0, SI_IOCTL_23, 0, 0},
                      IoctlCase{13, 0, SI_IOCTL_11, 0x95, -190}, IoctlCase{20, 7, SI_IOCTL_28, 0, 0},
                      IoctlCase{25, 7, SI_IOCTL_31, -5, -5}, IoctlCase{26, 7, SI_IOCTL_33, 0, 0},
                      IoctlCase{27, 7, SI_IOCTL_32, 0, 0}, IoctlCase{28, 7, SI_IOCTL_34, 0, 0},
                      IoctlCase{33, 7, SI_IOCTL_39, 0, 0}, IoctlCase{301, 7, SI_IOCTL_2, 0, 0},
                      IoctlCase{309, 7, SI_IOCTL_40, 0, 0}, IoctlCase{310, 7, SI_IOCTL_41, 0, 0}));

TEST_F(Services, StoredSlaveValuesAreReadBack) {
    uint32_t v = 0;
    EXPECT_EQ(SIService(0, 1, 20, 0x1234), 0);
    EXPECT_EQ(SIService(0, 1, 21, &v), 0);
    EXPECT_EQ(v, 0x1234u);
    EXPECT_EQ(SIService(0, 1, 18, 0x55), 0);
    EXPECT_EQ(SIService(0, 1, 19, &v), 0);
    EXPECT_EQ(v, 0x55u);
    std::vector<int> codes = slave_.ioctl_codes();
    // Service 19 ran after 18, yet the last two ioctls are still the pair 30, 29 sent by 18. The
    // value therefore comes from the library's own copy, without asking the slave.
    EXPECT_EQ(std::vector<int>(codes.end() - 2, codes.end()), (std::vector<int>{SI_IOCTL_30, SI_IOCTL_29}));
    EXPECT_EQ(SIService(0, 1, 34, nullptr), SI_ERR_UNSUPPORTED);
}

TEST_F(Services, Service18StopsAtAFailingIoctl30) {
    slave_.script_ioctl(SI_IOCTL_30, {-3});
    EXPECT_EQ(SIService(0, 1, 18, 1), -3);
    EXPECT_EQ(count_ioctl(SI_IOCTL_29), 0);
}

// Truncation is reduced to a flag, so 5 is stored as 1, while the two timeouts and the poll cycle
// are stored as given.
TEST_F(Services, ChannelSettings) {
    EXPECT_EQ(SIService(0, 1, 24, 0), 0);
    EXPECT_EQ(ch_->truncation, 0);
    EXPECT_EQ(SIService(0, 1, 24, 5), 0);
    EXPECT_EQ(ch_->truncation, 1);
    EXPECT_EQ(SIService(0, 1, 1, 1500), 0);
    EXPECT_EQ(ch_->signal_timeout, 1500u);
    EXPECT_EQ(SIService(0, 1, 1026, 2500), 0);
    EXPECT_EQ(ch_->emulation_timeout, 2500u);
    EXPECT_EQ(SIService(0, 1, 16, 50), 0);
    EXPECT_EQ(ch_->poll_cycle, 50u);
}

// The ignition and mux services, one row each: what reaches the slave and the error hook.
TEST_F(Services, IgnitionAndMuxServices) {
    struct Case {
        const char* what;
        int service;
        intptr_t a0;
        int ignition;  // SI_IOCTL_7 answer: 1 on, 0 off (SI_IOCTL_12 answers 0)
        int result;
        bool hook;
        int mux_type;  // -1: no mux select
        int mux_pin;
    } const cases[] = {
        {"3, ignition on: select with type 0x80", 3, 4, 1, 0, false, 0x80, 5},
        {"3, ignition off: its code, no hook", 3, 4, 0, -201, false, -1, 0},
        {"11, ignition on: select with type 0", 11, 4, 1, 0, false, 0x00, 5},
        {"11, ignition off: its code to the hook", 11, 4, 0, -201, true, -1, 0},
        {"14: select without the ignition check", 14, 2, 0, 0, false, 0x00, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_errors.clear();
        ch_->status = 0;
        // The check is switched on for every row, so that service 14 can show that it selects the
        // mux even with the ignition off.
        ch_->ignition_check = 1;
        slave_.script_ioctl(SI_IOCTL_7, {c.ignition});
        slave_.script_ioctl(SI_IOCTL_12, {0});
        // A type of -1 survives when no mux select arrives. The pin sent is the argument plus one:
        // 4 selects pin 5, and 2 selects pin 3.
        int type = -1, pin = 0;
        slave_.on_ioctl(SLAVE_SET_MUX, [&](const intptr_t* args) {
            const auto* r = reinterpret_cast<const uint8_t*>(args[0]);
            type = r[0];
            pin = r[1];
            return 0;
        });
        EXPECT_EQ(SIService(0, 1, c.service, c.a0), c.result);
        EXPECT_EQ(g_errors.size(), c.hook ? 1u : 0u);
        EXPECT_EQ(type, c.mux_type);
        if (c.mux_type >= 0) {
            EXPECT_EQ(pin, c.mux_pin);
        }
    }
    // 1024 stores the flag and sends it with SI_IOCTL_10; 15 picks a build series (none here).
    EXPECT_EQ(SIService(0, 1, 1024, 0), 0);
    EXPECT_EQ(ch_->ignition_check, 0);
    ASSERT_FALSE(slave_.ioctls().empty());
    EXPECT_EQ(slave_.ioctls().back().code, SI_IOCTL_10);
    EXPECT_EQ(slave_.ioctls().back().args[0], 0);
    g_errors.clear();
    EXPECT_EQ(SIService(0, 1, 15, "W100"), 0);
    EXPECT_TRUE(g_errors.empty());
}

// Services 31 and 32 set the mux selects of every channel, not only of the one they came by.
TEST_F(Services, MuxSettingsAreLibraryWide) {
    ASSERT_EQ(SIAllocChannel(1, &desc_), 0);
    EXPECT_EQ(SIService(1, 1, 32, 3), 0);
    EXPECT_EQ(SIService(1, 1, 31, 1), 0);
    // The settings came in by index 1, so channel 0 has to be made current before its own select
    // is observed.
    ASSERT_TRUE(SISelectChannel(0));
    uint8_t sent[3] = {};
    slave_.on_ioctl(SLAVE_SET_MUX, [&sent](const intptr_t* args) {
        std::memcpy(sent, reinterpret_cast<const uint8_t*>(args[0]), 3);
        return 0;
    });
    SISelectMuxPin(7, 0x81, 0, 0);
    EXPECT_EQ(sent[0] & 0x80, 0) << "bit 7 of the type cleared";
    EXPECT_EQ(sent[1], 4) << "pin 3 + 1 instead of the asked one";
    EXPECT_EQ(SIService(1, 1, 32, 0), 0);
    EXPECT_EQ(SIService(1, 1, 31, 0), 0);
    ASSERT_TRUE(SISelectChannel(0));
    SISelectMuxPin(7, 0x81, 0, 0);
    EXPECT_EQ(sent[0] & 0x80, 0x80);
    EXPECT_EQ(sent[1], 7);
}

// With the ignition off both services give -201. With it on, an answer of 1 from SI_IOCTL_12 makes
// service 2 fail with -120 but leaves service 12 at 0.
TEST_F(Services, IgnitionServices) {
    slave_.script_ioctl(SI_IOCTL_7, {0});
    EXPECT_EQ(SIService(0, 1, 12), -201);
    EXPECT_EQ(SIService(0, 1, 2), -201);
    slave_.script_ioctl(SI_IOCTL_7, {1});
    slave_.script_ioctl(SI_IOCTL_12, {1});
    EXPECT_EQ(SIService(0, 1, 2), -120);
    EXPECT_EQ(SIService(0, 1, 12), 0);
}

// The buffer is filled with x so that an untouched byte can be told from a written zero; size 1
// has room for the terminator alone.
TEST_F(Services, VariantNameAndStatusRecord) {
    char text[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(SIService(0, 1, 304, text, 0), 0);
    EXPECT_EQ(text[0], 'x') << "size 0 writes nothing";
    EXPECT_EQ(SIService(0, 1, 304, text, 1), 0);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'x');
    slave_.script_ioctl(SI_IOCTL_7, {1});
    slave_.script_ioctl(SI_IOCTL_17, {42});
    ch_->connection = 2;
    SIServiceStatus s{};
    EXPECT_EQ(SIService(0, 1, 305, &s), 0);
    EXPECT_EQ(s.connection, 2u);
    EXPECT_EQ(s.ignition_on, 1u);
    EXPECT_EQ(s.slave_status, 42u);
    EXPECT_EQ(s.reserved, 0xFFFFu);
}

// A null name gives -5000 instead of -73, so the names are checked before the missing CDB is
// noticed.
TEST_F(Services, NameLookupsWithoutACdbOrNames) {
    EXPECT_EQ(SIService(0, 1, 200, "E", "S"), -73);
    EXPECT_EQ(SIService(0, 1, 200, nullptr, "S"), -5000);
    uint16_t token = 0;
    EXPECT_EQ(SIService(0, 1, 35, nullptr, &token), -1);
}

// A second terminate is refused with -73 and must not close the slave again. A refused SISignal
// also sets the caller's length from 3 to 0, so that no old length is taken for an answer.
TEST_F(Services, TerminateClosesTheSlaveAndLaterRequestsAreRefused) {
    slave_.script_ioctl(SIOCLOSEB, {0});
    EXPECT_EQ(SIService(0, 1, SI_TERMINATE_SVC), 0);
    EXPECT_EQ(count_ioctl(SIOCLOSEB), 1);
    EXPECT_FALSE(SILibraryReady());
    uint16_t len = 3;
    EXPECT_EQ(SISignal(0, 1, nullptr, nullptr, nullptr, &len, nullptr, 0), -73);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(SIService(0, 1, SI_TERMINATE_SVC), -73);
    EXPECT_EQ(count_ioctl(SIOCLOSEB), 1);
}

TEST_F(Services, UnknownSlaveIndexIsRefused) { EXPECT_EQ(SIService(9, 1, 24, 0), -8); }

// A failed channel selection leaves no channel current: nothing reaches the slave selected
// before, whether the service needs a ready library or not.
TEST_F(Services, IndexWithoutAChannelTouchesNoOtherSlave) {
    ASSERT_EQ(SIChannelAt(5), nullptr);
    // This count is compared before the closing call for index 0, because that call does send an
    // ioctl.
    const size_t ioctls = slave_.ioctls().size();
    EXPECT_EQ(SIService(5, 1, 1024, 0), 0);
    EXPECT_EQ(ch_->ignition_check, 1);
    EXPECT_EQ(SIService(5, 1, 24, 0), -8);
    EXPECT_EQ(ch_->truncation, 1);
    const char* text = nullptr;
    EXPECT_EQ(SIService(5, 1, 308, &text), 0);
    EXPECT_STREQ(text, "");
    uint16_t len = 3;
    EXPECT_EQ(SISignal(5, 1, nullptr, nullptr, nullptr, &len, nullptr, 0), -8);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(slave_.ioctls().size(), ioctls);
    // The channel of index 0 serves as before.
    EXPECT_EQ(SIService(0, 1, 1024, 0), 0);
    EXPECT_EQ(ch_->ignition_check, 0);
}

// A pin record with four flag buffers of two entries each.
class StoreTasks : public SignalChannel {
protected:
    // The base SetUp comes first because it provides ch_. Card entry 0 then leads to the only pin
    // record, whose flag bytes start nonzero so that a cleared one shows.
    void SetUp() override {
        SignalChannel::SetUp();
        ch_->pin_count = 1;
        ch_->pins[0] = std::make_unique<SIPinRecord>();
        for (auto& b : ch_->pins[0]->buffers) b.assign(2, 0x81);
        ch_->desc.card_entry[0] = 0;
    }
    uint8_t record_[24] = {};
    uint8_t telegram_[8] = {1, 0, 2, 0, 0, 0, 0xAA, 0xBB};
};

// The flag buffers have two entries, so index 2 is the first to be refused. Bytes 2 and 3 of a
// telegram are its length: 0xFFFF in huge, which together with the 6 bytes before the data would
// wrap to 5 in 16 bits.
TEST_F(StoreTasks, IndicesOutsideTheFlagBuffersAndWrappingLengthsAreRefused) {
    EXPECT_EQ(SIService(0, 1, 100, record_, telegram_, 2), SI_ERR_UNSUPPORTED);
    EXPECT_EQ(SIService(0, 1, 101, record_, 5), SI_ERR_UNSUPPORTED);
    EXPECT_EQ(SIService(0, 1, 101, nullptr, 0), SI_ERR_UNSUPPORTED);
    uint8_t huge[8] = {1, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(SIService(0, 1, 100, record_, huge, 1), -2001);
    ch_->desc.card_entry[0] = 3;  // a pin the card does not have
    EXPECT_EQ(SIService(0, 1, 101, record_, 0), SI_ERR_UNSUPPORTED);
    EXPECT_EQ(ch_->pins[0]->buffers[3][0], 0x81) << "nothing touched";
}

// The entry's flag byte starts at 0x81, and its low seven bits have to be zero after the failure.
// The phase must be idle again, and the call with 0 as second argument finds no task left.
TEST_F(StoreTasks, AFailedTaskEndsWithItsErrorOnce) {
    // The slave never takes the entry; the task fails or times out, and says so once.
    slave_.refuse_writes(1000000);
    int r = SIService(0, 1, 101, record_, 1);
    EXPECT_LT(r, 0);
    EXPECT_EQ(ch_->pins[0]->buffers[3][1] & 0x7F, 0) << "its flag byte was cleared";
    EXPECT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(SIService(0, 0, 101), 0) << "no task runs any more";
    EXPECT_EQ(ch_->phase, SI_PHASE_IDLE);
}

}  // namespace
