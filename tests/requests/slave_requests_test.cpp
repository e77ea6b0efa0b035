/*
 * Plays requests from the slave to the master and checks what the master does with them. A program
 * is a string of request bytes handed to the model; SIStartAfCmd starts it, and engine steps then
 * serve its requests until the slot closes. The outcome is read from the channel, such as the
 * result bytes and their count, the status, the connection and the reboot mark. The text formatter
 * is also called directly, without a channel.
 */
#include "core/master_commands.h"
#include "core/slave_requests.h"
#include "request_fixture.h"

namespace {

using namespace reqtest;

// The hook gets no context pointer, so the texts are collected in a global that the test clears
// first.
std::vector<std::string> g_messages;
void message_hook(int, const char* text) { g_messages.push_back(text); }

// A program started with SIStartAfCmd whose requests come from the model.
class SlaveRequests : public RequestFixture {
protected:
    void Start(const Bytes& requests, size_t capacity = 256) {
        // The buffer and the program must be in place before RunTask. The 0xEE fill makes bytes
        // that were not written stand out.
        buffer_.assign(capacity, 0xEE);
        ch_->result = buffer_.data();
        ch_->capacity = uint16_t(capacity);
        ch_->answer_count = 0;
        ch_->cur_program = Token("Prog1");
        model_.add_program(requests);
        RunTask(SIStartAfCmd, nullptr);
        // RunTask ends with the start command; the remaining requests are served in these steps,
        // up to a limit in case the slot stays open.
        for (int i = 0; i < 200 && io_->open_cmds != 0; ++i) SIEngineStep();
    }
    static Bytes Cat(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    Bytes buffer_;
};

TEST_F(SlaveRequests, ResultBytesBeyondTheCapacityAreCountedNotCopied) {
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    Start(Cat({sim::req::Result(data), sim::req::End()}), 256);
    // The count goes on past the buffer, so a cut answer can be recognised: 300 counted, 256
    // stored.
    EXPECT_EQ(ch_->answer_count, 300u);
    EXPECT_EQ(buffer_, Bytes(data.begin(), data.begin() + 256));
    EXPECT_EQ(io_->open_cmds, 0);
    EXPECT_EQ(ch_->running_seq, kSINoSequence);
    // 4 bytes, then pieces of at most 100 of the 299 counted.
    std::vector<int> reads;
    // Of the 300 bytes one already comes with the 4-byte request record, which leaves 100 + 100 +
    // 99 to read.
    for (int n : slave_.read_requests()) if (n != 4) reads.push_back(n);
    EXPECT_EQ(reads, (std::vector<int>{100, 100, 99}));
}

TEST_F(SlaveRequests, ResultTailAndLegacyDataByte) {
    const uint8_t tail[4] = {1, 2, 3, 4};
    ch_->legacy_emulation = 1;
    Start(Cat({sim::req::ResultTail(tail), sim::req::Result({0x55, 0x66}), sim::req::End()}));
    EXPECT_EQ(ch_->answer_count, 6u);
    // The tail request adds five bytes, a 10 and its four data bytes. With legacy emulation the
    // result request loses its first byte, so 0x55 is missing and the count is 5 + 1.
    EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 6), (Bytes{10, 1, 2, 3, 4, 0x66}));
}

TEST_F(SlaveRequests, ProgramEndClearsTheRunningMark) {
    ch_->pins[kPin]->buffers[0][1] = 0x83;
    ch_->connection = 1;
    Start(sim::req::End());
    // Bit 7 alone is cleared, 0x83 to 0x03; the other bits of the flag stay.
    EXPECT_EQ(ch_->pins[kPin]->buffers[0][1], 0x03);
    EXPECT_EQ(ch_->connection, 2);
}

TEST_F(SlaveRequests, FormulaRequestAppendsTheRecordAndEvaluatesTheErValue) {
    // Formula 0 of MOTOR in this CDB: P0 + P1, text "sum".
    Start(Cat({sim::req::EvalAt(0, 0, {5, 7}), sim::req::EvalEr(0, 0, {1, 2}), sim::req::End()}));
    ASSERT_EQ(ch_->answer_count, 11u);
    // 5 + 7 = 12 is stored as a record of 7 + 4 bytes, with -2 widened to FE FF. The second
    // request adds nothing here: its 1 + 2 = 3 goes back to the slave.
    EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 11), (Bytes{3, 12, 0, 0, 0, 0xFE, 0xFF, 's', 'u', 'm', 0}));
    EXPECT_EQ(model_.er_values(), (std::vector<uint32_t>{3}));
    EXPECT_EQ(ch_->status, 0);
}

TEST_F(SlaveRequests, OverLongAndFaultyFormulaRequestsAreSoftErrors) {
    std::vector<uint16_t> many(46, 1);  // 92 bytes + 8 >= 100
    Start(Cat({sim::req::EvalAt(0, 0, many), sim::req::End()}));
    EXPECT_EQ(ch_->status, kSIStatusSoftError);
    EXPECT_EQ(ch_->answer_count, 0u);
    bool flushed = false;
    // The 92 parameter bytes must still be discarded, or they would be read as the next request.
    for (const auto& c : slave_.ioctls()) flushed |= c.code == SLAVE_FLUSH && c.args[0] == 92;
    EXPECT_TRUE(flushed);

    ch_->status = 0;
    // Eleven words make 22 + 8 = 30 bytes, so the length check passes and the evaluator does the
    // refusing.
    std::vector<uint16_t> eleven(11, 1);  // more words than the work record holds
    Start(Cat({sim::req::EvalAt(0, 0, eleven), sim::req::End()}));
    EXPECT_EQ(ch_->status, kSIStatusSoftError);
    EXPECT_EQ(ch_->answer_count, 0u);
}

TEST_F(SlaveRequests, TextMessagesAreFormattedAndHandedToTheHook) {
    g_messages.clear();
    io_->message_hook = message_hook;
    // The first argument 0x8000 | 0x7FFF is 0xFFFF, that is ~0, and selects PUB's text; with 0 the
    // second argument picks MOTOR's text 0 or 1. 0xFFF9 prints as -7.
    Start(Cat({sim::req::Text(0, 0, {0xFFF9}), sim::req::Text(0x8000 | uint16_t(~0u & 0x7FFF) , 0, {'A'}),
               sim::req::Text(0, 1, {0x2B}), sim::req::End()}));
    // One message per text request, none twice.
    EXPECT_EQ(g_messages, (std::vector<std::string>{"Hello -7", "public A", "pin 2b ok"}));
}

TEST_F(SlaveRequests, ValuesAndFlags) {
    // Request 13 ends the program, so it stands last and no End follows. Words are low byte first:
    // 0x34, 0x12 is 0x1234.
    Start(Cat({sim::req::Raw(16, 0, 0, {0x44, 0, 0, 0}), sim::req::Raw(17, 0, 0, {0x34, 0x12, 0, 0}),
               sim::req::Raw(23, 0, 0, {1, 0, 0, 0}), sim::req::Raw(10, 0, 0, {0x21, 0, 0, 0}),
               sim::req::Raw(13)}));
    EXPECT_EQ(ch_->value_28, 0x44);
    EXPECT_EQ(ch_->value_29, 0x1234);
    EXPECT_EQ(ch_->resend_18, 1);
    EXPECT_EQ(ch_->value_39, 1);
    EXPECT_EQ(ch_->cur_program, 0x21);
    EXPECT_EQ(ch_->reboot_needed, 1u);
    EXPECT_EQ(io_->open_cmds, 0);
}

TEST_F(SlaveRequests, StatusRequestsEndTheProgram) {
    // Bit 7 aborts: the status without it, and the ECU connection ends (gateway and phase too).
    ch_->connection = 2;
    ch_->gateway_mode = 1;
    ch_->next_state = 35;
    Start(sim::req::Status(0x85));
    EXPECT_EQ(ch_->status, 0x05);
    EXPECT_EQ(ch_->connection, 0);
    EXPECT_EQ(ch_->gateway_mode, 0u);
    EXPECT_EQ(ch_->next_state, 0u);
    EXPECT_EQ(ch_->phase, SI_PHASE_IDLE);
    EXPECT_EQ(ch_->running_seq, kSINoSequence);
    EXPECT_EQ(ch_->reboot_needed, 0u) << "an abort is no reason to reboot";
    // Without bit 7 the status ends the program but keeps the connection.
    ch_->status = 0;
    ch_->connection = 2;
    Start(sim::req::Status(0x07));
    EXPECT_EQ(ch_->status, 0x07);
    EXPECT_EQ(ch_->connection, 2);
    ch_->connection = 0;
    ch_->status = 0;
    // In connection state 3 the status is not taken over: it stays 0 and the connection drops to
    // 0.
    ch_->connection = 3;
    Start(sim::req::Status(0x07));
    EXPECT_EQ(ch_->status, 0);
    EXPECT_EQ(ch_->connection, 0);
    Start(sim::req::Raw(19));
    EXPECT_EQ(ch_->status, kSIStatusSlaveAbort);
}

TEST_F(SlaveRequests, ClearRequestTouchesOnlyBytesInsideTheRecord) {
    auto& af = ch_->pins[3]->buffers[0];
    af[5] = 0x81;
    auto& pub = ch_->pins[kSIPublicPin]->buffers[0];
    pub[2] = 0x81;
    // 0xFFFD is ~2, the public flag 2. Index 0x7FFF and pin 200 lie outside the tables and are
    // skipped, and End is still reached.
    Start(Cat({sim::req::Raw(22, 3, 0, {5, 0, 0, 0}), sim::req::Raw(22, 0, 0, {uint8_t(~2), 0xFF, 0, 0}),
               sim::req::Raw(22, 3, 0, {0xFF, 0x7F, 0, 0}), sim::req::Raw(22, 200, 0, {0, 0, 0, 0}),
               sim::req::End()}));
    EXPECT_EQ(af[5], 0);
    EXPECT_EQ(pub[2], 0);
    EXPECT_EQ(io_->open_cmds, 0);
}

TEST_F(SlaveRequests, MasterMuxPinRequests) {
    Start(Cat({sim::req::Raw(21, 0, 9), sim::req::Raw(24, 0, 4, {6, 0, 0, 0}), sim::req::End()}));
    std::vector<std::pair<intptr_t, intptr_t>> pins;
    for (const auto& c : slave_.ioctls())
        if (c.code == SLAVE_SET_MASTER_MUX_PIN) pins.push_back({c.args[0], c.args[1]});
    // Request 21 has no data and passes 0 as the second argument; request 24 passes its data value
    // 6.
    EXPECT_EQ(pins, (std::vector<std::pair<intptr_t, intptr_t>>{{9, 0}, {4, 6}}));
}

struct FormatCase {
    const char* format;
    std::vector<uint16_t> args;
    // Null means the output is checked for length and terminator alone.
    const char* text;
};

TEST(SlaveTextFormat, Placeholders) {
    // The width pads the digits with zeros and leaves the sign out, so -7 in %3d is -007. %c takes
    // the low byte, 0x141 giving 'A'. An unknown or unfinished placeholder, or one with no
    // argument left, is copied as it stands and uses up no argument: in "%q %d" the 3 goes to %d.
    const FormatCase cases[] = {
        {"%3d", {0xFFF9}, "-007"},
        {"%d|%d", {0, 12345}, "0|12345"},
        {"%4x", {0xAB}, "00ab"},
        {"%c%c", {0x141, 'B'}, "AB"},
        {"100%", {}, "100%"},
        {"%5", {}, "%5"},
        {"%q %d", {3}, "%q 3"},
        {"%d %d", {1}, "1 %d"},
        {"%99999999999999999999d", {1}, nullptr},
    };
    for (const auto& c : cases) {
        char out[200];
        size_t n = SIFormatSlaveText(out, sizeof out, c.format, c.args.data(), c.args.size());
        EXPECT_LT(n, sizeof out);
        EXPECT_EQ(out[n], '\0');
        if (c.text) {
            EXPECT_STREQ(out, c.text) << c.format;
        }
    }
    std::string longer(300, 'x');
    char small[16];
    // The return value is the length written, not the length needed as with snprintf.
    EXPECT_EQ(SIFormatSlaveText(small, sizeof small, longer.c_str(), nullptr, 0), 15u);
    EXPECT_EQ(std::string(small), std::string(15, 'x'));
}

}  // namespace

namespace {

using namespace reqtest;

// One request code per case, each in a fresh fixture: which codes mark the channel for a
// reboot, and which end the program.
struct CodeCase {
    uint8_t code;
    bool reboot;
};

class RequestCodes : public RequestFixture, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(RequestCodes, RebootMarkAndProgramEnd) {
    const CodeCase c = GetParam();
    ch_->cur_program = Token("Prog1");
    // The code is the whole program, so the mark can come from no other request.
    model_.add_program(sim::req::Raw(c.code));
    RunTask(SIStartAfCmd, nullptr);
    for (int i = 0; i < 200 && io_->open_cmds != 0; ++i) SIEngineStep();
    EXPECT_EQ(ch_->reboot_needed, c.reboot ? 1u : 0u) << int(c.code);
    EXPECT_EQ(ch_->status, 0) << int(c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestCodes,
    ::testing::Values(CodeCase{2, true}, CodeCase{12, true}, CodeCase{13, true}, CodeCase{14, true},
                      CodeCase{15, true}, CodeCase{20, true}, CodeCase{25, true}, CodeCase{26, true},
                      CodeCase{100, true}, CodeCase{255, true}, CodeCase{1, false}, CodeCase{3, false},
                      CodeCase{6, false}));

// -1 means not called, since 0 is a real slave index.
int g_hook_index = -1;
uint8_t g_hook_bytes[8] = {};
void exception_hook(int slave_index, const uint8_t* data) {
    g_hook_index = slave_index;
    std::memcpy(g_hook_bytes, data, sizeof g_hook_bytes);
}

class SlaveRequestPaths : public RequestFixture {
protected:
    static Bytes Cat(std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // Hides RequestFixture::Run, but RunTask still calls the one of its own class because neither
    // is virtual. The result buffer stays null with capacity 0, so programs here send no result
    // bytes.
    void Run(const Bytes& requests) {
        ch_->cur_program = Token("Prog1");
        model_.add_program(requests);
        RunTask(SIStartAfCmd, nullptr);
        for (int i = 0; i < 200 && io_->open_cmds != 0; ++i) SIEngineStep();
    }
};

// Request 7: the exception data goes to the hook of service 303, with the status 11.
TEST_F(SlaveRequestPaths, ExceptionWithDataReachesTheHookOfService303) {
    // The status must be set with and without a hook; without one the index stays -1.
    for (bool hooked : {false, true}) {
        SCOPED_TRACE(hooked);
        g_hook_index = -1;
        ch_->status = 0;
        io_->hook_word = hooked ? reinterpret_cast<intptr_t>(&exception_hook) : 0;
        Run(sim::req::Raw(7, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(ch_->status, kSIStatusSlaveException);
        EXPECT_EQ(ch_->running_seq, kSINoSequence);
        EXPECT_EQ(g_hook_index, hooked ? 0 : -1);
        if (hooked) {
            EXPECT_EQ(Bytes(g_hook_bytes, g_hook_bytes + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
        }
    }
    io_->hook_word = 0;
}

// Request 10: the program token goes to the channel, and in a gateway mode to the gateway entry.
TEST_F(SlaveRequestPaths, ProgramTokenRequestByGatewayMode) {
    // Modes 1 and 3 put the token into the entry at gateway_position, mode 2 into entry 0 although
    // the position is 2, and mode 0 into none.
    struct Case {
        uint32_t mode;
        uint16_t position;
        int entry;  // gateway entry that takes the token, -1 none
    } const cases[] = {{0, 1, -1}, {1, 2, 2}, {2, 2, 0}, {3, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // New entries for each case, so a token from the previous one cannot satisfy the check.
        ch_->gateway.assign(3, SIGatewayEntry{});
        ch_->gateway_mode = c.mode;
        ch_->gateway_position = c.position;
        Run(Cat({sim::req::Raw(10, 0, 0, {0x37, 0, 0, 0}), sim::req::End()}));
        EXPECT_EQ(ch_->cur_program, 0x37);
        for (int e = 0; e < 3; ++e) EXPECT_EQ(ch_->gateway[e].position, e == c.entry ? 0x37 : 0) << e;
    }
    ch_->gateway_mode = 0;
}

}  // namespace
