// A channel on slave index 0 behind the scripted slave and the slave model, over a small CDB:
// ECU MOTOR (token 0) on pin 2 of card 0, ECU PUB (token 1) holding the public entries.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/cdb_image.h"
#include "core/cdb_lookup.h"
#include "core/channel.h"
#include "core/output_hooks.h"
#include "qorn/qorn.h"
#include "core/task_engine.h"
#include "sim/slave/scripted_slave.h"
#include "sim/slave/slave_model.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace reqtest {

using Bytes = std::vector<uint8_t>;

// The tokens are the positions in c.ecus in RequestCdb, so the order there must stay MOTOR, PUB.
constexpr uint16_t kMotor = 0, kPub = 1;
constexpr uint8_t kPin = 2;
constexpr uint16_t kPins = 4;
constexpr uint16_t kFlagsPerTable = 16;

inline Bytes Telegram(uint8_t atp_index, uint16_t body) {
    // Six header bytes, then the body. Just bytes 0, 2 and 3 are set: Telegram(1, 10) is 16 bytes
    // starting 01 5A 0A 00, the rest 0x5A.
    Bytes t(6 + body, 0x5A);
    t[0] = atp_index;
    t[2] = uint8_t(body);
    t[3] = uint8_t(body >> 8);
    return t;
}

// Program items: program number, code, lists.
inline cdbw::SignalItem Program(uint16_t number, uint16_t len, uint16_t len2, std::vector<uint16_t> atd,
                                std::vector<uint16_t> calls, std::vector<uint16_t> er) {
    cdbw::SignalItem s;
    s.w20 = number;
    s.w22 = len;
    s.w24 = len2;
    // The fill byte tells the programs apart: number 1 with lengths 10 and 2 gives twelve bytes of
    // 0xC1.
    s.data.assign(size_t(len) + len2, uint8_t(0xC0 + number));
    s.atd = std::move(atd);
    s.calls = std::move(calls);
    s.er = std::move(er);
    return s;
}

inline cdbw::Cdb RequestCdb() {
    cdbw::Cdb c;
    c.series_names = {"S0"};
    c.cards.resize(1);
    c.cards[0].ecu_entries[kMotor] = {kPin, 0};
    c.cards[0].ecu_entries[kPub] = {kPin, 0};
    // Both halves of each value are 16, so it is 0x00100010. SetUpWith reports the same sizes
    // through the channel hooks.
    for (int p = 0; p < kPins; ++p) c.cards[0].local_sizes.push_back({kFlagsPerTable | kFlagsPerTable << 16, kFlagsPerTable | kFlagsPerTable << 16});
    cdbw::Ecu m;
    m.name = "MOTOR";
    // Six different values, so two swapped fields show up in a reservation record.
    m.size_ix = 1, m.size_af = 100, m.size_atp = 2, m.size_atd = 3, m.size_er = 4, m.size66 = 6;
    m.table60 = {0xE1, 0xE2, 0xE3};
    // Signals: 0 plain program 1 (two telegrams, one answer); 1 calls signal 2 and itself; 2 program 3;
    // 3 uses public telegram ~0 and public answer ~0.
    m.signals = {{"Prog1", {Program(1, 10, 2, {0, 1}, {}, {0})}},
                 {"Caller", {Program(2, 8, 0, {0}, {3, 2}, {})}},
                 {"Callee", {Program(3, 6, 0, {1}, {}, {1})}},
                 {"PubUser", {Program(4, 4, 0, {0xFFFF}, {0xFFFF}, {0xFFFF})}}};
    m.requests = {{{0, 0, Telegram(0, 4)}}, {{0, 0, Telegram(1, 10)}}};
    m.answers = {{{0, 0, Bytes(24, 0xA0)}}, {{0, 0, Bytes(24, 0xA1)}}};
    m.table4 = Bytes(18 * 4, 0);
    for (size_t i = 0; i < m.table4.size(); ++i) m.table4[i] = uint8_t(i);
    m.messages = {"Hello %d", "pin %x ok"};
    // Five token bytes, no variables, the signed byte 0xFE (-2), a zero word, then the text.
    // Parameters 5 and 7 give 12.
    m.formulas = {{5, 23, 0, 14, 23, 1, 0, 0xFE, 0, 0, 's', 'u', 'm', 0}};  // P0 + P1
    cdbw::Ecu pub;
    pub.name = "PUB";
    // The public number is stored inverted: ~7 is 0xFFF8, just as 0xFFFF in PubUser means public
    // entry 0.
    pub.signals = {{"PubProg", {Program(uint16_t(~7), 4, 0, {}, {}, {})}}};
    pub.requests = {{{0, 0, Telegram(2, 2)}}};
    pub.answers = {{{0, 0, Bytes(24, 0xB0)}}};
    pub.table4 = Bytes(18 * 4, 0x77);
    pub.messages = {"public %c"};
    c.ecus = {m, pub};
    c.public_a = {{kPub, 0}};
    c.public_c = {{kPub, 0}};
    c.reservation_pairs = {{kPub, 0}};
    c.public_sizes = {5, 6, 7, 8, 9};
    c.flash_cache = {0xF1, 0xF2};
    return c;
}

inline uint16_t Pins() { return kPins; }

inline int idle() { return 1; }
// Preset by RunTask, so a task that sets no result can be told from one that returns 0.
constexpr intptr_t kNoResult = 0x5EED;

class RequestFixture : public ::testing::Test {
protected:
    // A derived fixture can call SetUpWith with another CDB.
    void SetUp() override { SetUpWith(RequestCdb()); }
    void SetUpWith(const cdbw::Cdb& c) {
        image_ = cdbw::BuildImage(c);
        ASSERT_EQ(CdbSetImage(image_.data(), uint32_t(image_.size())), 0);
        // The channel hooks are global. They are saved before the lambdas replace them, and
        // TearDown puts them back for the next test.
        saved_ = g_si_channel_cdb;
        g_si_channel_cdb.card_count = [] { return uint16_t(1); };
        g_si_channel_cdb.card_pins = [](uint16_t, uint32_t (*sizes)[2], uint16_t) {
            for (int p = 0; p < kPins; ++p) sizes[p][0] = sizes[p][1] = kFlagsPerTable | kFlagsPerTable << 16;
            return kPins;
        };
        g_si_channel_cdb.public_sizes = [](uint32_t s[2]) { s[0] = s[1] = kFlagsPerTable | kFlagsPerTable << 16; };
        // desc_ must be filled and the model attached before SIAllocChannel receives the
        // descriptor; g_si_cur is read after that call has succeeded.
        slave_.install(&desc_);
        slave_.attach(&model_);
        ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
        ch_ = g_si_cur.ch;
        io_ = g_si_cur.io;
        // Frame 0 gets a handler that does nothing, so it adds no work beneath the task a test
        // pushes.
        ch_->tasks.handlers[0] = idle;
        ch_->cmd_sequence = 1;
        ch_->status = 0;
        ch_->answer_count = 0;
        ch_->result = nullptr;
        ch_->capacity = 0;
        io_->message_hook = nullptr;
        ch_->req_ecu = ch_->cur_ecu = kMotor;
        // Needs the image and ch_, so it comes last.
        LoadSignal(0);
    }
    void TearDown() override { g_si_channel_cdb = saved_; }

    // Makes record `record` of MOTOR the current signal.
    void LoadSignal(uint16_t record) {
        ASSERT_GE(CdbGetSignalDescriptor(kMotor, record, 0, true, &ch_->desc), 0);
        // The descriptor lives in the channel, so the pointer stays valid after this call.
        ch_->desc_ptr = &ch_->desc;
        ch_->cur_program = record + 1;  // the signal token is not used by the tasks
    }
    // Runs a task pushed on frame 0 until it has returned; its result word.
    intptr_t Run(int max_steps = 2000) {
        // The task has returned when the stack is back at frame 0. The step limit turns a hanging
        // task into a failed expectation.
        for (int i = 0; i < max_steps && ch_->tasks.top != 0; ++i) SIEngineStep();
        EXPECT_EQ(ch_->tasks.top, 0u) << "task did not end";
        return ch_->tasks.results[0];
    }
    template <typename... A>
    intptr_t RunTask(SITaskFn fn, const char* format, A... args) {
        // Frame 0 may still hold the state and result of the previous task, so both are reset
        // before the call.
        ch_->tasks.states[0] = 0;
        ch_->tasks.results[0] = kNoResult;
        SITaskCall(fn, format, args...);
        return Run();
    }
    uint16_t Token(const char* signal) {
        uint16_t ecu = 0, token = 0;
        EXPECT_EQ(CdbSignalToken("MOTOR", signal, &ecu, &token), 0);
        return token;
    }
    uint8_t Flag(uint16_t pin, int buffer, uint16_t index) { return ch_->pins[pin]->buffers[buffer][index]; }
    size_t Count(uint8_t code) const {
        size_t n = 0;
        for (uint8_t c : model_.command_codes()) n += c == code;
        return n;
    }

    Bytes image_;
    SIChannelCdb saved_{};
    sim::ScriptedSlave slave_{0};
    sim::SlaveModel model_;
    slave_io desc_{};
    SIChannel* ch_ = nullptr;
    SIChannelIo* io_ = nullptr;
};

}  // namespace reqtest
