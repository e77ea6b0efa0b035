#include <gtest/gtest.h>

#include <cstring>

#include "core/answer_reception.h"
#include "core/channel.h"
#include "core/output_hooks.h"
#include "core/slave_ops.h"
#include "sim/slave/scripted_slave.h"

namespace {

// A CDB of two cards whose card records name three pins, and a gateway table of four entries.
uint16_t g_cdb_pins = 3;
// Starts at a number no card here has, so a set-up that never asks for pins is noticed.
uint16_t g_card_asked = 0xFFFF;
uint16_t two_cards() { return 2; }
// Writes at most max entries but returns the full count, which may be larger, so the caller has to
// bound it.
uint16_t card_pins(uint16_t card, uint32_t (*sizes)[2], uint16_t max) {
    g_card_asked = card;
    for (uint16_t p = 0; p < max; ++p) {
        // Each word packs two buffer sizes, the first in the low 16 bits. Pin 0 gets 1 | 2 << 16
        // and then 3, which means buffers of 1, 2, 3 and 0 bytes.
        sizes[p][0] = (p + 1u) | (p + 2u) << 16;
        sizes[p][1] = p == 1 ? 0u : (p + 3u) | 0u << 16;  // pin 1 has no third buffer
    }
    return g_cdb_pins;
}
uint32_t four_gateways() { return 4; }
void public_sizes(uint32_t s[2]) {
    s[0] = 10 | 11 << 16;
    s[1] = 12 | 13 << 16;
}

// The CDB hooks are global to the process, so TearDown restores them for whatever test runs next.
class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_si_channel_cdb;
        g_si_channel_cdb = {two_cards, card_pins, four_gateways, public_sizes};
        slave_.install(&desc_);
        // The low byte, 0x04, is what turns up in mux_type_bits.
        desc_.mux_mode = 0x0104;
    }
    void TearDown() override { g_si_channel_cdb = saved_; }
    SIChannelCdb saved_{};
    sim::ScriptedSlave slave_{0};
    slave_io desc_{};
};

TEST_F(Channel, TablesGrowAndKeepRecords) {
    ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
    SIChannel* first = SIChannelAt(0);
    // Both capacities are the requested index plus six: 0 gives 6 and 7 gives 13.
    EXPECT_EQ(SIChannelCapacity(), 6u);
    ASSERT_EQ(SIAllocChannel(7, &desc_), 0);
    EXPECT_EQ(SIChannelCapacity(), 13u);
    // Growing the table must not move existing records, because callers hold SIChannel pointers
    // across it.
    EXPECT_EQ(SIChannelAt(0), first);
    EXPECT_EQ(SIChannelAt(0)->slave_index, 0u);
    EXPECT_EQ(SIChannelAt(7)->slave_index, 7u);
    // Index 3 lies within the capacity but was never allocated, so lookup, selection and a later
    // set-up must all refuse it.
    EXPECT_EQ(SIChannelAt(3), nullptr);
    EXPECT_FALSE(SISelectChannel(3));
    EXPECT_FALSE(SISelectChannel(-1));
    EXPECT_EQ(SIAllocChannel(-1, &desc_), 1);
    EXPECT_EQ(SIInitChannel(3, nullptr), 1);
}

TEST_F(Channel, SetUpWithDescriptor) {
    ASSERT_EQ(SIAllocChannel(5, &desc_), 0);
    SIChannel* ch = g_si_cur.ch;
    SIChannelIo* io = g_si_cur.io;
    ASSERT_EQ(ch, SIChannelAt(5));
    EXPECT_EQ(ch->card_index, 1);  // index beyond the card count: the last card
    EXPECT_EQ(g_card_asked, 1);
    EXPECT_EQ(ch->mux_type_bits, 0x04);
    // Copies of the packed descriptor's fields (no reference may bind to them).
    const SlaveWriteFn write = desc_.write;
    const SlaveReadFn read = desc_.read;
    const SlaveIoctlFn ioctl = desc_.ioctl;
    EXPECT_EQ(ch->write, write);
    EXPECT_EQ(io->read, read);
    EXPECT_EQ(io->ioctl, ioctl);
    EXPECT_EQ(io->message_hook, g_si_output.message);
    EXPECT_EQ(ch->active_timeout, 20000u);
    EXPECT_EQ(ch->signal_timeout, 20000u);
    EXPECT_EQ(ch->emulation_timeout, 20000u);
    EXPECT_EQ(ch->poll_cycle, 200u);
    EXPECT_EQ(ch->truncation, 1);
    EXPECT_EQ(ch->ignition_check, 1);
    // These fields start at 0xFFFF, not zero. SIMasterExceptionResponse puts running_seq back to
    // the same value.
    EXPECT_EQ(ch->running_seq, 0xFFFF);
    EXPECT_EQ(ch->cur_ecu, 0xFFFF);
    EXPECT_EQ(ch->req_ecu, 0xFFFF);
    EXPECT_EQ(ch->last_mux_pin, 0xFFFF);
    EXPECT_EQ(io->rx.handlers[0], SIReceiveDispatch);

    ASSERT_EQ(ch->pin_count, 3);
    EXPECT_EQ(ch->pins[0]->buffers[0].size(), 1u);
    EXPECT_EQ(ch->pins[0]->buffers[1].size(), 2u);
    EXPECT_EQ(ch->pins[0]->buffers[2].size(), 3u);
    EXPECT_EQ(ch->pins[0]->buffers[3].size(), 0u);
    EXPECT_EQ(ch->pins[1]->buffers[2].size(), 0u);
    // Entries past the card's pins stay null. The public pin is a separate entry, not included in
    // pin_count, with sizes from its own hook.
    EXPECT_EQ(ch->pins[3], nullptr);
    ASSERT_NE(ch->pins[kSIPublicPin], nullptr);
    EXPECT_EQ(ch->pins[kSIPublicPin]->buffers[3].size(), 13u);
    EXPECT_EQ(ch->gateway.size(), 4u);
}

TEST_F(Channel, PinCountIsBoundedByTheRecord) {
    // The card claims 60 pins, more than the record holds, so the count has to be cut to
    // kSIMaxPins.
    g_cdb_pins = 60;
    ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
    EXPECT_EQ(g_si_cur.ch->pin_count, kSIMaxPins);
    // TearDown does not restore this value, and the other tests rely on three pins.
    g_cdb_pins = 3;
}

TEST_F(Channel, ReinitKeepsSettingsAndBuffersButZeroesContents) {
    ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
    SIChannel* ch = g_si_cur.ch;
    SIChannelIo* io = g_si_cur.io;
    // The values set below fall into three groups: settings that must survive, request state that
    // must be cleared, and buffers that must keep their storage but lose their contents.
    ch->signal_timeout = 5000;
    ch->poll_cycle = 50;
    ch->truncation = 0;
    ch->value_28 = 28;
    ch->value_29 = 29;
    ch->value_39 = 39;
    ch->flash_cache = 1;
    ch->reboot_needed = 1;
    ch->tasks.top = 3;
    ch->connection = 2;
    ch->gateway[2].ecu_token = 0x55;
    ch->gateway_mode = 1;
    ch->pins[2]->first_word = 9;
    std::memset(ch->pins[2]->buffers[1].data(), 0xAB, ch->pins[2]->buffers[1].size());
    ch->pins[kSIPublicPin]->buffers[0][3] = 1;
    // Remembered to show that the storage is reused, not freed and allocated again.
    const uint8_t* kept = ch->pins[2]->buffers[1].data();
    io->open_cmds = 1;
    io->slots[0].in_use = 1;

    // A null descriptor asks for a re-initialisation that keeps the settings. Passing a
    // descriptor, as further down, brings the defaults back.
    ASSERT_EQ(SIInitChannel(0, nullptr), 0);
    EXPECT_EQ(ch->signal_timeout, 5000u);
    EXPECT_EQ(ch->poll_cycle, 50u);
    EXPECT_EQ(ch->truncation, 0);
    EXPECT_EQ(ch->value_28, 28);
    EXPECT_EQ(ch->value_29, 29);
    EXPECT_EQ(ch->value_39, 39);
    EXPECT_EQ(ch->flash_cache, 1);  // cleared only by a set-up with a descriptor
    EXPECT_EQ(ch->reboot_needed, 0u);
    EXPECT_EQ(ch->tasks.top, 0u);
    EXPECT_EQ(ch->connection, 0);
    EXPECT_EQ(ch->gateway.size(), 4u);
    EXPECT_EQ(ch->gateway[2].ecu_token, 0);
    EXPECT_EQ(ch->gateway_mode, 0u);
    EXPECT_EQ(ch->pins[2]->first_word, 0u);
    EXPECT_EQ(ch->pins[2]->buffers[1].data(), kept);
    for (uint8_t b : ch->pins[2]->buffers[1]) EXPECT_EQ(b, 0);
    EXPECT_EQ(ch->pins[kSIPublicPin]->buffers[0][3], 0);
    EXPECT_EQ(io->open_cmds, 0);
    EXPECT_EQ(io->slots[0].in_use, 0);

    ASSERT_EQ(SIInitChannel(0, &desc_), 0);
    EXPECT_EQ(ch->flash_cache, 0);
    EXPECT_EQ(ch->truncation, 1);
    EXPECT_EQ(ch->value_28, 0);
}

TEST_F(Channel, FirmwareLoadedSetsTheFlagOfThatIndexOnly) {
    ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
    ASSERT_EQ(SIAllocChannel(1, &desc_), 0);
    // The callback receives only an index, so it has to find its channel by that and not through
    // g_si_cur.
    desc_.firmware_loaded = SISetFirmwareLoaded;
    desc_.firmware_loaded(1);
    EXPECT_EQ(SIChannelAt(1)->flash_cache, 1);
    EXPECT_EQ(SIChannelAt(0)->flash_cache, 0);
    // Indexes outside the table must simply return.
    SISetFirmwareLoaded(99);
    SISetFirmwareLoaded(-1);
}

TEST_F(Channel, MasterExceptionEndsTheRequestAndMarksSlaveErrorsForReboot) {
    struct Case {
        int code;
        uint32_t reboot;
    };
    // The limit is strict: -10001 asks for a reboot, -10000 does not.
    const Case cases[] = {{-10031, 1}, {-10001, 1}, {-10000, 0}, {-5, 0}};
    for (const Case& c : cases) {
        // Every round allocates index 0 again and fills the fields afresh, so each code meets a
        // running request and not the idle state left by the code before.
        ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
        SIChannel* ch = g_si_cur.ch;
        ch->phase = SI_PHASE_RUNNING;
        ch->connection = 1;
        ch->running_seq = 4;
        ch->gateway_mode = 2;
        ch->gateway[0].state = 1;
        ch->queued = 1;
        SIMasterExceptionResponse(c.code);
        EXPECT_EQ(ch->status, c.code);
        EXPECT_EQ(ch->reboot_needed, c.reboot) << c.code;
        EXPECT_EQ(ch->phase, SI_PHASE_IDLE);
        EXPECT_EQ(ch->connection, 0);
        EXPECT_EQ(ch->running_seq, 0xFFFF);
        EXPECT_EQ(ch->gateway_mode, 0u);
        EXPECT_EQ(ch->gateway[0].state, 0);
        EXPECT_EQ(ch->queued, 1u);  // a queued start runs next
    }
}

TEST_F(Channel, WriteResultsOfEitherSignMeanNotTaken) {
    ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
    const uint8_t chunk[3] = {1, 2, 3};
    // Each call scripts one refusal, first with -1 and then with 1. Only a zero result counts as
    // taken.
    slave_.refuse_writes(1, -1);
    slave_.refuse_writes(1, 1);
    EXPECT_FALSE(SISlaveWriteChunk(chunk, 3));
    EXPECT_FALSE(SISlaveWriteChunk(chunk, 3));
    EXPECT_TRUE(SISlaveWriteChunk(chunk, 3));
    // Refused attempts are logged, but their bytes are not taken, so the caller can send the same
    // chunk again without duplicating data.
    ASSERT_EQ(slave_.writes().size(), 3u);
    EXPECT_EQ(slave_.taken(), std::vector<uint8_t>({1, 2, 3}));
    std::vector<uint8_t> big(kSIWriteChunk + 1);
    // One byte over the limit is refused before the slave is called, which is why the write count
    // stays at 3.
    EXPECT_FALSE(SISlaveWriteChunk(big.data(), static_cast<int>(big.size())));
    EXPECT_EQ(slave_.writes().size(), 3u);
}

TEST_F(Channel, ReadResults) {
    ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
    SIChannel* ch = g_si_cur.ch;
    ch->status = 0;
    uint8_t buf[4] = {};
    slave_.read_not_yet(1);
    EXPECT_EQ(SISlaveRead(buf, sizeof buf, 4), 1);
    slave_.send({9, 8, 7});
    EXPECT_EQ(SISlaveRead(buf, sizeof buf, 4), 1);  // not enough yet: nothing taken
    slave_.send({6});
    EXPECT_EQ(SISlaveRead(buf, sizeof buf, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), std::vector<uint8_t>({9, 8, 7, 6}));
    // More than the buffer holds is never asked for.
    size_t asked = slave_.read_requests().size();
    EXPECT_EQ(SISlaveRead(buf, sizeof buf, 5), kSIErrReadOverrun);
    // A slave may fill whole units of 4: three bytes need a buffer of four.
    EXPECT_EQ(SISlaveRead(buf, 3, 3), kSIErrReadOverrun);
    EXPECT_EQ(slave_.read_requests().size(), asked);
    EXPECT_EQ(ch->status, 0);

    slave_.read_fail(-5);
    EXPECT_EQ(SISlaveRead(buf, sizeof buf, 4), -5);
    EXPECT_EQ(ch->status, -5);
    EXPECT_EQ(ch->reboot_needed, 0u);
    slave_.read_fail(-10031);
    EXPECT_EQ(SISlaveRead(buf, sizeof buf, 4), -10031);
    EXPECT_EQ(ch->status, -10031);
    EXPECT_EQ(ch->reboot_needed, 1u);
}

TEST_F(Channel, IoctlWordsAndBootResults) {
    ASSERT_EQ(SIAllocChannel(0, &desc_), 0);
    int reply = 0;
    // Scripted results are used in order and the last one repeats: 0 once, then 5 for both later
    // calls.
    slave_.script_ioctl(SLAVE_SET_MUX, {0, 5});
    EXPECT_EQ(SISlaveIoctl(SLAVE_SET_MUX, reinterpret_cast<intptr_t>(&reply), 3), 0);
    EXPECT_EQ(SISlaveIoctl(SLAVE_SET_MUX), 5);
    EXPECT_EQ(SISlaveIoctl(SLAVE_SET_MUX), 5);
    ASSERT_EQ(slave_.ioctls().size(), 3u);
    EXPECT_EQ(slave_.ioctls()[0].args[0], reinterpret_cast<intptr_t>(&reply));  // a whole pointer
    EXPECT_EQ(slave_.ioctls()[0].args[1], 3);

    struct Case {
        int rc;
        SIBootOutcome outcome;
    };
    // Only 0 means ready and only 99 asks for another determination. Its neighbour 98, the
    // positive 1 and the negative code all count as failed.
    for (const Case& c : {Case{0, SIBootOutcome::Ready}, Case{99, SIBootOutcome::Redetermine},
                          Case{1, SIBootOutcome::Failed}, Case{98, SIBootOutcome::Failed},
                          Case{-70, SIBootOutcome::Failed}})
        EXPECT_EQ(SIBootResult(c.rc), c.outcome) << c.rc;
}

TEST_F(Channel, SlavelessDescriptorTakesAndDeliversEverything) {
    // One function fills all four entries. Its zero result reads as ready for a boot, taken for a
    // write and delivered for a read, so code above the descriptor needs no special case.
    slave_io d{};
    d.boot = reinterpret_cast<SlaveBootFn>(ks_com_sample_status);
    d.write = reinterpret_cast<SlaveWriteFn>(ks_com_sample_status);
    d.read = reinterpret_cast<SlaveReadFn>(ks_com_sample_status);
    d.ioctl = reinterpret_cast<SlaveIoctlFn>(ks_com_sample_status);
    EXPECT_EQ(SIBootResult(d.boot(0, &d)), SIBootOutcome::Ready);
    ASSERT_EQ(SIAllocChannel(0, &d), 0);
    uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_TRUE(SISlaveWriteChunk(buf, 4));
    EXPECT_EQ(SISlaveRead(buf, sizeof buf, 4), 0);
    EXPECT_EQ(buf[0], 1);  // delivered, unchanged
    EXPECT_EQ(SISlaveIoctl(SI_IOCTL_18), 0);
}

}  // namespace
