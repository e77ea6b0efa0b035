// A tester-style program on the older interface, end to end: ks_system_set and ks_dpr_boot
// bring up "BREKD 2" (stand-in driver forwarding to the slave model), an ECU table is
// registered, and dialogs store their AT and ER records with services 100 and 101 and run
// the emulation ECU's signals in legacy emulation.
#include <cstring>

#include "core/error_text.h"
#include "core/legacy_tester.h"
#include "platform/prompt.h"
#include "qorn/qorn_legacy.h"
#include "tests/signals/signal_e2e_fixture.h"

namespace {

using e2e::Bytes;
using e2e::ErrorLog;

constexpr uint16_t kEmu = 3, kEmu2 = 4;
constexpr uint8_t kEmuPin = 3, kEmu2Pin = 0;
constexpr uint32_t kSlotSizes = 200 | 200u << 16;
constexpr uint8_t kKindAtp = 7, kKindAtd = 8, kKindEr = 9;
constexpr uint8_t kStartCommand = 10;
constexpr int kSlot = 5;
constexpr uint8_t kLine = 6;

constexpr uint16_t kSignalSlots = 7;

// A signal name whose token (its hash slot) is `token`.
std::string NameWithToken(uint16_t token) {
    for (int i = 0;; ++i) {
        std::string name = "SIG" + std::to_string(i);
        if (cdbw::Hash(name.c_str(), kSignalSlots) == token) return name;
    }
}

// The E2E CDB with two emulation ECUs whose signal tokens 1, 2, 4 and 5 are dialog, keep-alive
// stop, connection and keep-alive (program bytes 0xC0 + token), and table room for every AT and
// ER slot.
cdbw::Cdb LegacyCdb() {
    cdbw::Cdb c = e2e::E2eCdb();
    for (auto& s : c.cards[0].local_sizes) s = {kSlotSizes, kSlotSizes};
    c.cards[0].ecu_entries[kEmu] = {kEmuPin, 0};
    c.cards[0].ecu_entries[kEmu2] = {kEmu2Pin, 0};
    for (const char* name : {"EMU", "EMU2"}) {
        cdbw::Ecu e;
        e.name = name;
        e.size_af = 100;
        e.signal_slots = kSignalSlots;
        for (uint16_t token : {1, 2, 4, 5}) e.signals.push_back({NameWithToken(token), {e2e::Program(token)}});
        c.ecus.push_back(e);
    }
    return c;
}

// The tester's ECU table: AT list {'A' 0 0, 'B' 1 255 ...} gives 256 request telegrams whose
// data byte 1 is the number; ER list: three answers. The data item's byte 0 is the length under
// protocols other than 1, byte 1 under protocol 1 (34: the slot and the item's first 31 bytes).
struct TesterTable {
    uint8_t at_tmpl[18] = {1, 0, 0, 0, 0x10, 0x27, 0, 0, 0, 100, 0, 0, 0, 0xC8, 0, 0, 0, 0};
    uint8_t at_item[34] = {3,  0x22, 0,  0x44, 4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                           17, 18,   19, 20,   21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33};
    uint8_t er_tmpl[20] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5A, 0};
    uint8_t er_item[3] = {2, 0x62, 0x10};
    intptr_t at_tmpls[1], at_items[1], er_tmpls[1], er_items[1];
    uint8_t at_list[3 + 3 + 255 + 1];
    uint8_t er_list[10] = {'K', 0, 0, 'K', 0, 0, 'K', 0, 0, 'X'};
    KsEcuTable table{};
    explicit TesterTable(uint8_t protocol, uint8_t flags = 0) {
        at_tmpls[0] = reinterpret_cast<intptr_t>(at_tmpl);
        at_items[0] = reinterpret_cast<intptr_t>(at_item);
        er_tmpls[0] = reinterpret_cast<intptr_t>(er_tmpl);
        er_items[0] = reinterpret_cast<intptr_t>(er_item);
        uint8_t* p = at_list;
        *p++ = 'A', *p++ = 0, *p++ = 0;
        *p++ = 'B', *p++ = 1, *p++ = 255;
        for (int i = 1; i <= 255; ++i) *p++ = uint8_t(i);
        *p = 'X';
        table.protocol = protocol;
        table.at_templates = reinterpret_cast<intptr_t>(at_tmpls);
        table.at_data = reinterpret_cast<intptr_t>(at_items);
        table.at_list = reinterpret_cast<intptr_t>(at_list);
        table.er_templates = reinterpret_cast<intptr_t>(er_tmpls);
        table.er_data = reinterpret_cast<intptr_t>(er_items);
        table.er_list = reinterpret_cast<intptr_t>(er_list);
        table.line = kLine;
        table.flags = flags;
    }
};

class Legacy : public e2e::EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        // The layer's state as after loading the library.
        g_ks = KsState{};
        KsResetSlots();
        g_ks.last_slot = -1;
        g_ks.switched_line = kKsNoLine;
        g_ks.dialog.state = g_ks.keep_alive.state = kKsDialogDone;
        model_.set_data_length(3);  // the dialog's three parameter bytes
        // A dialog on slots the emulation ECU's pin does not hold is refused.
        model_.emulation_pin(kEmuPin);
        model_.emulation_pin(kEmu2Pin);
        seams_prompt_answer(kPromptOk);  // ks_sg_tab_set shows a prompt on every call
    }
    void TearDown() override {
        seams_prompt_answer(0);
        EndToEnd::TearDown();
    }
    // What a tester does first: names the CDB and slave, boots, registers its table.
    void Boot(const TesterTable& t, int slot = kSlot) {
        ASSERT_TRUE(cdbw::WriteFile(path_, cdbw::BuildFile(LegacyCdb())));
        ks_system_set(path_.c_str(), "BREKD 2");
        EXPECT_EQ(ks_emu_tokens(kEmu, kEmu2), kEmu);
        ASSERT_EQ(ks_com_initialise_comms(), 0);
        ASSERT_EQ(ks_dpr_boot(1, 0x55), 0);
        ch_ = SIChannelAt(0);
        ASSERT_NE(ch_, nullptr);
        ASSERT_EQ(ks_com_restart_comms(), 0);
        ks_sg_tab_set(slot, const_cast<KsEcuTable*>(&t.table));
        ASSERT_EQ(ks_com_restart(0, slot), 0);
    }
    int Dialog(uint32_t at, uint32_t er, uint8_t* buf, uint8_t extra, uint8_t cap, int slot = kSlot) {
        int r = ks_com_dialog(1, slot, at, er, buf, extra, cap);
        for (int i = 0; r == 1 && i < 400; ++i) r = ks_com_dialog(0, 0, 0, 0, nullptr, 0, 0);
        return r;
    }
    int KeepAlive(uint32_t at, uint32_t er) {
        int r = ks_com_start_aufrecht(1, kSlot, at, er);
        for (int i = 0; r == 1 && i < 400; ++i) r = ks_com_start_aufrecht(0, 0, 0, 0);
        return r;
    }
    int KeepAliveStop() {
        int r = ks_com_end_aufrecht(1);
        for (int i = 0; r > 0 && i < 400; ++i) r = ks_com_end_aufrecht(0);
        return r;
    }
    // Answer of the dialog signal, after the connection signal's program when one runs. In
    // legacy emulation the result request's leading data byte is not part of the answer.
    void DialogAnswer(const Bytes& answer, bool connect) {
        if (connect) model_.add_program(sim::req::End());
        Bytes sent(answer.size() + 1, 0xFF);
        std::copy(answer.begin(), answer.end(), sent.begin() + 1);
        Answer(sent);
    }
    const sim::TableEntry* Entry(uint8_t pin, uint8_t kind, uint16_t index) const {
        auto it = model_.entries().find({pin, kind, index});
        return it == model_.entries().end() ? nullptr : &it->second;
    }
    int Count(uint8_t code) const {
        int n = 0;
        for (const auto& c : model_.commands()) n += c.code == code;
        return n;
    }
    std::vector<Bytes> DataCommands() const {
        std::vector<Bytes> out;
        for (const auto& c : model_.commands())
            if (c.code == 5) out.push_back(c.data);
        return out;
    }
};

// What the slave is given to run, in order: the programs of the connection (token 4), dialog
// (1), keep-alive (5) and keep-alive stop (2) signals, each downloaded to the emulation ECU's
// pin and started there.
TEST_F(Legacy, TheEmulationRunsTheConnectionDialogAndKeepAliveSignalsOfItsEcu) {
    TesterTable t(1);
    Boot(t);
    uint8_t buf[4];
    DialogAnswer({1}, true);
    ASSERT_EQ(Dialog(0, 0, buf, 0, sizeof buf), 0);
    model_.add_program(sim::req::End());
    ASSERT_EQ(KeepAlive(0, 0), 0);
    ASSERT_EQ(KeepAliveStop(), 0);
    // AF entries as {6, pin, index, first program byte}, starts as {10, pin}.
    std::vector<Bytes> runs;
    for (const auto& c : model_.commands()) {
        if (c.code == 6) runs.push_back({6, c.record[1], c.record[2], c.data.at(0)});
        if (c.code == kStartCommand) runs.push_back({kStartCommand, c.record[1]});
    }
    const std::vector<Bytes> expected = {{6, 3, 4, 0xC4}, {10, 3}, {6, 3, 1, 0xC1}, {10, 3},
                                         {6, 3, 5, 0xC5}, {10, 3}, {6, 3, 2, 0xC2}, {10, 3}};
    EXPECT_EQ(runs, expected);
}

TEST_F(Legacy, ADialogStoresItsTelegramsRunsTheEmulationAndReturnsTheAnswer) {
    TesterTable t(1);
    Boot(t);
    DialogAnswer({0x62, 0x10, 0x77}, true);
    uint8_t buf[8] = {};
    // Non-blocking: while the slave has not answered the dialog is running.
    e2e::g_hold_reads = true;
    ASSERT_EQ(ks_com_dialog(1, kSlot, 3, 1, buf, 0xEE, sizeof buf), 1);
    e2e::g_hold_reads = false;
    int r = 1;
    for (int i = 0; r == 1 && i < 400; ++i) r = ks_com_dialog(0, 0, 0, 0, nullptr, 0, 0);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x62, 0x10, 0x77}));
    EXPECT_TRUE(ErrorLog::codes.empty());

    // The line switch with contact test (service 3: pin line + 3 + 1, type 0x80), then the
    // connection signal and the dialog signal on the emulation ECU, in legacy emulation.
    ASSERT_FALSE(model_.mux_selects().empty());
    EXPECT_EQ(model_.mux_selects().front()[1], kLine + 3 + 1);
    EXPECT_EQ(model_.mux_selects().front()[0] & 0x80, 0x80);
    EXPECT_EQ(g_ks.switched_line, kLine);
    EXPECT_EQ(g_ks.last_slot, kSlot);
    EXPECT_EQ(Count(kStartCommand), 2);
    EXPECT_EQ(ch_->cur_ecu, kEmu);
    EXPECT_EQ(ch_->req_signal, kKsDialogSignal);
    EXPECT_EQ(ch_->legacy_emulation, 1u);

    // AT number 3 in AT slot 1, the answer in ER slot 1, both on the emulation ECU's pin.
    EXPECT_EQ(g_ks.at_map[3], 1);
    EXPECT_EQ(g_ks.er_map[1], 1);
    const sim::TableEntry* atd = Entry(kEmuPin, kKindAtd, 1);
    const sim::TableEntry* atp = Entry(kEmuPin, kKindAtp, 1);
    const sim::TableEntry* er = Entry(kEmuPin, kKindEr, 1);
    ASSERT_TRUE(atd && atp && er);
    // Protocol 1: AT slot 1, data length n + 2 and n = item byte 1 (0x22 = 34); the data: the
    // slot number, the item's first 31 bytes with data byte 1 replaced by the telegram number
    // 3, and two bytes no item byte fills; then the two bytes the slave reads after the data.
    const Bytes atd_bytes = {1,  0,  36, 0,  34, 0,  kSlot, 3,  0x22, 0,  0x44, 4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                             14, 15, 16, 17, 18, 19, 20,    21, 22,   23, 24,   25, 26, 27, 28, 29, 30, 0,  0,  0,  0};
    EXPECT_EQ(atd->data, atd_bytes);
    // Slot 1; protocol 1 kind 1: 0xFF, 6, 0, 2, 0; 10000 / 100; times 100 and 200; kind 1.
    EXPECT_EQ(atp->data, (Bytes{1, 0, 0, 0xFF, 6, 0, 2, 0, 100, 0, 0, 0, 100, 0, 200, 0, 0, 1}));
    // Slot 1; template byte 18 (0x5A); kind 1: 7, 3, 0, 1; value 0; times 4500 and 1; 3, 0;
    // 0x00FF; 2, 0; the answer's data length 2.
    EXPECT_EQ(er->data, (Bytes{1, 0, 0, 0x5A, 7, 3, 0, 1, 0, 0, 0, 0, 0x94, 0x11, 1, 0, 3, 0, 0xFF, 0, 2, 0, 2, 0}));
    // The three parameter bytes: AT slot, ER slot, extra byte.
    ASSERT_EQ(DataCommands().size(), 1u);
    EXPECT_EQ(DataCommands()[0], (Bytes{1, 1, 0xEE}));

    // The same slot again: no line switch, no connection signal; only the new AT is stored.
    const size_t selects = model_.mux_selects().size();
    DialogAnswer({0x01}, false);
    uint16_t len = sizeof buf;
    r = ks_com_free_dialog(1, kSlot, 4, 1, buf, &len);
    for (int i = 0; r == 1 && i < 400; ++i) r = ks_com_free_dialog(0, 0, 0, 0, nullptr, nullptr);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(model_.mux_selects().size(), selects);
    EXPECT_EQ(Count(kStartCommand), 3);
    EXPECT_EQ(g_ks.at_map[4], 2);
    EXPECT_EQ(Count(kKindEr), 1) << "the answer was stored already";
    EXPECT_EQ(DataCommands().back(), (Bytes{2, 1, 0}));
    EXPECT_EQ(ks_com_dialog(0, 0, 0, 0, nullptr, 0, 0), KS_ERR_NOT_RUNNING) << "after its end";
}

// A table of another protocol names no emulation ECU of its own: it runs on the one of the
// dialog before, and is refused while there was none.
TEST_F(Legacy, OtherProtocolsRunOnTheEmulationOfThePreviousDialogOnly) {
    TesterTable one(1, KS_FLAG_NO_LINE_SWITCH), two(2, KS_FLAG_NO_LINE_SWITCH);
    Boot(two);
    ks_sg_tab_set(7, &one.table);
    uint8_t buf[4];
    EXPECT_EQ(ks_com_dialog(1, kSlot, 0, 0, buf, 0, sizeof buf), KS_ERR_NOT_IN_LIST);
    EXPECT_EQ(ks_com_start_aufrecht(1, kSlot, 0, 0), KS_ERR_NOT_IN_LIST);
    EXPECT_EQ(ks_com_dialog(0, 0, 0, 0, nullptr, 0, 0), KS_ERR_NOT_RUNNING);
    EXPECT_EQ(ks_com_end_aufrecht(1), 0) << "no dialog ran";
    EXPECT_TRUE(model_.mux_selects().empty());
    EXPECT_TRUE(model_.commands().empty()) << "nothing reached the slave";
    EXPECT_TRUE(ErrorLog::codes.empty());

    DialogAnswer({1}, true);
    ASSERT_EQ(Dialog(0, 0, buf, 0, sizeof buf, 7), 0);
    DialogAnswer({2}, true);
    ASSERT_EQ(Dialog(0, 0, buf, 0, sizeof buf), 0);
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(ch_->cur_ecu, kEmu);
    EXPECT_EQ(ch_->req_signal, 1);
    EXPECT_TRUE(ErrorLog::codes.empty());
}

// The connected slot's table replaced: its telegrams and line are another ECU's, so the next
// dialog on that slot switches, connects and stores as on a new slot.
TEST_F(Legacy, ATableRegisteredAgainInTheConnectedSlotIsConnectedAfresh) {
    TesterTable first(1), second(1);
    second.at_item[2] = 0x99;
    second.table.line = kLine + 1;
    Boot(first);
    uint8_t buf[4];
    DialogAnswer({1}, true);
    ASSERT_EQ(Dialog(0, 0, buf, 0, sizeof buf), 0);
    ASSERT_EQ(Entry(kEmuPin, kKindAtd, 1)->data.at(9), 0);
    ks_sg_tab_set(kSlot, &second.table);
    DialogAnswer({2}, true);
    ASSERT_EQ(Dialog(0, 0, buf, 0, sizeof buf), 0);
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(Count(kStartCommand), 4) << "the connection ran again";
    ASSERT_FALSE(model_.mux_selects().empty());
    EXPECT_EQ(model_.mux_selects().back()[1], kLine + 1 + 3 + 1);
    EXPECT_EQ(Entry(kEmuPin, kKindAtd, 1)->data.at(9), 0x99) << "the new table's telegram";
    EXPECT_EQ(DataCommands().back(), (Bytes{1, 1, 0}));
}

// The slave loses the stored telegrams when the library releases the emulation ECU's tables
// (a signal to another ECU), frees entries of its pin for room, reboots it after a slave
// error or sets the channel up again: the next dialog on the same slot connects and stores
// again, on the emulation ECU's pin.
enum class Release { SignalToAnotherEcu, EntriesFreedForRoom, RebootAfterASlaveError, InitialisedAgain };

class LegacyRelease : public Legacy, public ::testing::WithParamInterface<Release> {
protected:
    // Boots, runs a dialog that stores AT 3 and ER 1 in slots 1 and 1, then releases.
    void DialogThenRelease(const TesterTable& t, Release how) {
        Boot(t);
        uint8_t buf[4];
        DialogAnswer({1}, true);
        ASSERT_EQ(Dialog(3, 1, buf, 0, sizeof buf), 0);
        ReleaseTables(how);
    }
    void ReleaseTables(Release how) {
        switch (how) {
            case Release::SignalToAnotherEcu: {
                Answer({7});
                uint8_t buf[4];
                uint16_t len = sizeof buf;
                int r = cm_signal(1, e2e::kMotor, 1, buf, &len, nullptr, 0);
                for (int i = 0; r > 0 && i < 400; ++i) r = cm_signal(0, 0, 0, nullptr, nullptr, nullptr, 0);
                ASSERT_EQ(r, 0);
                ASSERT_EQ(Entry(kEmuPin, kKindAtd, 1), nullptr) << "the slave saw the release";
                break;
            }
            case Release::EntriesFreedForRoom: {
                // The keep-alive's program finds no room at first: an entry of the pin is freed.
                model_.fail_entries(1, 2);
                model_.add_program(sim::req::End());
                ASSERT_EQ(KeepAlive(3, 1), 0);
                const auto codes = model_.command_codes();
                ASSERT_TRUE(std::any_of(codes.begin(), codes.end(), [](uint8_t c) { return c >= 0x46 && c <= 0x49; }));
                break;
            }
            case Release::RebootAfterASlaveError:
                // On the emulation ECU itself: nothing is released before the reboot.
                slave_.read_fail(-10500);
                ASSERT_EQ(KeepAlive(3, 1), -10500);
                ASSERT_EQ(ch_->reboot_needed, 1u);
                // The reboot resets the multiplexer: the record it had half received is gone.
                model_.Restart();
                break;
            case Release::InitialisedAgain: ASSERT_EQ(cm_initialise(1), 0); break;
        }
    }
};

TEST_P(LegacyRelease, ADialogAfterwardsStoresItsTelegramsAgain) {
    TesterTable t(1);
    ASSERT_NO_FATAL_FAILURE(DialogThenRelease(t, GetParam()));
    const int starts = Count(kStartCommand), stores = Count(kKindAtd);
    DialogAnswer({2}, true);
    uint8_t buf[4];
    ASSERT_EQ(Dialog(4, 1, buf, 0, sizeof buf), 0);
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(Count(kStartCommand), starts + 2) << "connection and dialog";
    EXPECT_EQ(Count(kKindAtd), stores + 1);
    EXPECT_EQ(DataCommands().back(), (Bytes{1, 1, 0})) << "both stored afresh";
    EXPECT_NE(Entry(kEmuPin, kKindAtd, 1), nullptr);
    EXPECT_NE(Entry(kEmuPin, kKindEr, 1), nullptr);
    EXPECT_EQ(ch_->cur_ecu, kEmu);
}

// A preload takes nothing as stored that may have gone with the freed entries.
TEST_F(LegacyRelease, APreloadAfterEntriesWereFreedStoresAgain) {
    TesterTable t(1);
    ASSERT_NO_FATAL_FAILURE(DialogThenRelease(t, Release::EntriesFreedForRoom));
    const int stores = Count(kKindAtd);
    const uint8_t numbers[] = {3};
    EXPECT_EQ(ks_com_preload_at(1, kSlot, numbers, 1), 0);
    EXPECT_EQ(Count(kKindAtd), stores + 1);
    EXPECT_EQ(g_ks.at_map[3], 1);
}

INSTANTIATE_TEST_SUITE_P(Legacy, LegacyRelease,
                         ::testing::Values(Release::SignalToAnotherEcu, Release::EntriesFreedForRoom,
                                           Release::RebootAfterASlaveError, Release::InitialisedAgain));

// A restart on a slot without a table still resets the layer; with no flags to read, the
// ignition check goes on.
TEST_F(Legacy, ARestartOnASlotWithoutATableResetsAllTheSame) {
    TesterTable t(1, KS_FLAG_NO_IGNITION_CHECK);
    Boot(t);
    EXPECT_EQ(ch_->ignition_check, 0) << "the table's flag";
    uint8_t buf[4];
    DialogAnswer({1}, true);
    ASSERT_EQ(Dialog(3, 1, buf, 0, sizeof buf), 0);
    ASSERT_EQ(g_ks.at_counter, 2u);
    for (int slot : {3, -1, 256}) {
        EXPECT_EQ(ks_com_restart(0, slot), 0) << slot;
        EXPECT_EQ(g_ks.last_slot, -1) << slot;
        EXPECT_EQ(g_ks.at_counter, 1u) << slot;
        EXPECT_EQ(g_ks.er_counter, 1u) << slot;
        EXPECT_EQ(ch_->ignition_check, 1) << slot;
        EXPECT_EQ(slave_.ioctls().back().code, SI_IOCTL_10) << slot;
        EXPECT_EQ(slave_.ioctls().back().args[0], 1) << slot;
    }
    const size_t commands = model_.commands().size();
    EXPECT_EQ(ks_com_end_aufrecht(1), 0) << "no dialog ran since the restart";
    EXPECT_EQ(model_.commands().size(), commands);
}

TEST_F(Legacy, ProtocolThreeUsesTokenBAndAnotherSlotStartsAgain) {
    TesterTable one(1, KS_FLAG_NO_LINE_SWITCH), three(3, KS_FLAG_NO_LINE_SWITCH);
    Boot(one);
    ks_sg_tab_set(7, &three.table);
    uint8_t buf[4];
    DialogAnswer({1}, true);
    ASSERT_EQ(Dialog(0, 0, buf, 0, sizeof buf), 0);
    EXPECT_EQ(ch_->cur_ecu, kEmu);
    DialogAnswer({2}, true);
    ASSERT_EQ(Dialog(0, 0, buf, 0, sizeof buf, 7), 0);
    EXPECT_EQ(ch_->cur_ecu, kEmu2);
    EXPECT_EQ(buf[0], 2);
    EXPECT_TRUE(model_.mux_selects().size() >= 2);
    for (const Bytes& s : model_.mux_selects()) EXPECT_NE(s[1], kLine + 4) << "no line switch";
    // The maps were cleared: the telegrams went into slot 1 again, on the second ECU's pin.
    EXPECT_NE(Entry(kEmu2Pin, kKindAtd, 1), nullptr);
    EXPECT_EQ(g_ks.at_counter, 2u);
    EXPECT_EQ(Count(kStartCommand), 4);
}

TEST_F(Legacy, TheLineSwitchTriesOnceMoreAfterAMuxFailure) {
    // Service 3's mux select fails with "no line" (-82); its repetition succeeds, after which
    // the line is not known and the dialog switches no more.
    EXPECT_EQ(SIService(0, 1, 3, 1), -73) << "not ready yet";
    TesterTable t(1);
    Boot(t);
    model_.script_mux_replies({3});
    EXPECT_EQ(SIService(0, 1, 3, 1), -82) << "a mux exception becomes its code";
    model_.script_mux_replies({3});
    uint8_t buf[4];
    DialogAnswer({1}, true);
    ASSERT_EQ(Dialog(0, 0, buf, 0, sizeof buf), 0);
    EXPECT_EQ(g_ks.switched_line, kKsLineUnknown);
    int switches = 0;
    for (const Bytes& s : model_.mux_selects()) switches += s[1] == kLine + 4;
    EXPECT_EQ(switches, 2 + 0) << "the failed select and its repetition";
}

TEST_F(Legacy, KeepAliveRunsItsSignalAndTheStopSignal) {
    TesterTable t(6);
    Boot(t);
    model_.add_program(sim::req::End());  // connection
    model_.add_program(sim::req::End());  // keep-alive
    EXPECT_EQ(ks_com_end_aufrecht(1), 0) << "no dialog ran since the restart";
    ASSERT_EQ(KeepAlive(0, 0), 0);
    EXPECT_EQ(ch_->req_signal, kKsKeepAliveSignal);
    EXPECT_EQ(KeepAliveStop(), 0);
    EXPECT_EQ(ch_->req_signal, kKsKeepAliveStopSignal);
    EXPECT_EQ(ch_->cur_ecu, kEmu);
}

TEST_F(Legacy, PreloadsStoreWhatIsNotStoredYet) {
    TesterTable t(1);
    Boot(t);
    const uint8_t ers[] = {0, 2, 1};
    EXPECT_EQ(ks_com_preload_er(1, kSlot, ers, 3), 0);
    EXPECT_EQ((Bytes{g_ks.er_map[0], g_ks.er_map[2], g_ks.er_map[1]}), (Bytes{1, 2, 3}));
    const uint8_t ats[] = {9, 9, 10};
    EXPECT_EQ(ks_com_preload_at(1, kSlot, ats, 3), 0);
    EXPECT_EQ(g_ks.at_map[9], 1);
    EXPECT_EQ(g_ks.at_map[10], 2);
    EXPECT_EQ(Count(kKindAtd), 2) << "a number listed twice is stored once";
    EXPECT_EQ(ks_com_preload_at(0, 0, nullptr, 0), KS_ERR_NOT_RUNNING);
    const uint8_t missing[] = {3};  // the ER list has three answers
    EXPECT_EQ(ks_com_preload_er(1, kSlot, missing, 1), KS_ERR_NOT_IN_LIST);
    EXPECT_EQ(ks_com_preload_er(1, kSlot, nullptr, 2), KS_ERR_NOT_IN_LIST);
}

TEST_F(Legacy, StoresEndWhenTheSlotsRunOut) {
    TesterTable t(2);
    Boot(t);
    for (int n = 0; n < 179; ++n) {
        ASSERT_EQ(ks_tel_select_at(kSlot, n), 0);
        ASSERT_EQ(ks_tel_store_at(1, kSlot, n), 0) << n;
    }
    EXPECT_EQ(g_ks.at_map[178], 179);
    ASSERT_EQ(ks_tel_select_at(kSlot, 179), 0);
    EXPECT_EQ(ks_tel_store_at(1, kSlot, 179), KS_ERR_AT_NUMBER) << "the 180th telegram";
    EXPECT_EQ(ks_tel_store_at(1, kSlot, 5), KS_ERR_AT_NUMBER) << "also one stored before";
    ASSERT_EQ(ks_tel_select_er(kSlot, 0), 0);
    for (int n = 0; n < 79; ++n) ASSERT_EQ(ks_tel_store_er(1, kSlot, n), 0) << n;
    EXPECT_EQ(ks_tel_store_er(1, kSlot, 79), KS_ERR_ER_NUMBER);
    EXPECT_TRUE(ErrorLog::codes.empty());
    ASSERT_EQ(ks_com_restart(0, kSlot), 0);
    EXPECT_EQ(ks_tel_store_at(1, kSlot, 0), 0) << "the restart set the counters back";
}

TEST_F(Legacy, OutOfRangeSlotsNumbersAndChannelsAreRefused) {
    TesterTable t(1);
    Boot(t);
    const uint32_t prompts = seams_host()->prompt_count.load();
    ks_sg_tab_set(-1, &t.table);
    ks_sg_tab_set(256, &t.table);
    EXPECT_EQ(seams_host()->prompt_count.load(), prompts) << "no prompt, nothing stored";
    ks_sg_tab_set(255, &t.table);
    EXPECT_EQ(seams_host()->prompt_count.load(), prompts + 1);
    EXPECT_EQ(std::string(seams_host()->prompt_last).rfind("ks_sg_tab_set 255 ", 0), 0u);
    struct Case {
        const char* what;
        int result, expected;
    };
    const Case cases[] = {
        {"select_at slot -1", ks_tel_select_at(-1, 0), KS_ERR_NOT_IN_LIST},
        {"select_at empty slot", ks_tel_select_at(4, 0), KS_ERR_NOT_IN_LIST},
        {"select_at number -1", ks_tel_select_at(kSlot, -1), KS_ERR_NOT_IN_LIST},
        {"select_at number 256", ks_tel_select_at(kSlot, 256), KS_ERR_NOT_IN_LIST},
        {"select_er slot 256", ks_tel_select_er(256, 0), KS_ERR_NOT_IN_LIST},
        {"store_at number -1", ks_tel_store_at(1, kSlot, -1), KS_ERR_AT_NUMBER},
        {"store_at number 400", ks_tel_store_at(1, kSlot, 400), KS_ERR_AT_NUMBER},
        {"store_at slot -3", ks_tel_store_at(1, -3, 0), KS_ERR_NOT_IN_LIST},
        {"store_er number -1", ks_tel_store_er(1, kSlot, -1), KS_ERR_ER_NUMBER},
        {"store_er number 200", ks_tel_store_er(1, kSlot, 200), KS_ERR_ER_NUMBER},
        {"store continued", ks_tel_store_at(0, kSlot, 0), KS_ERR_NOT_RUNNING},
        {"protocol slot -1", ks_tel_protocol(-1), KS_ERR_NOT_IN_LIST},
        {"protocol", ks_tel_protocol(kSlot), 1},
        {"dialog slot 300", ks_com_dialog(1, 300, 0, 0, nullptr, 0, 0), KS_ERR_NOT_IN_LIST},
        {"keep-alive slot -1", ks_com_start_aufrecht(1, -1, 0, 0), KS_ERR_NOT_IN_LIST},
        {"dpr_set_event no channel", dpr_set_event(3, 1, 1), -8},
        {"dpr_get_event no channel", dpr_get_event(-1, 1), -8},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(std::count(std::begin(g_ks.at_map), std::end(g_ks.at_map), 0), KS_AT_NUMBERS) << "nothing stored";
}

TEST_F(Legacy, EventLinesReachTheSlaveOfTheChannel) {
    TesterTable t(1);
    Boot(t);
    slave_.script_ioctl(SI_IOCTL_2, {5});
    EXPECT_EQ(dpr_set_event(0, 3, 1), 0);
    EXPECT_EQ(dpr_get_event(0, 3), 5);
    const sim::IoctlCall* set = nullptr;
    for (const sim::IoctlCall& c : slave_.ioctls())
        if (c.code == SI_IOCTL_1) set = &c;
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->args[0], 3);
    EXPECT_EQ(set->args[1], 1);
    // After the terminate service the slave's driver is gone: no call reaches it.
    EXPECT_EQ(cm_service(1, 30), 0);
    const size_t n = slave_.ioctls().size();
    EXPECT_EQ(dpr_get_event(0, 3), -8);
    EXPECT_EQ(slave_.ioctls().size(), n);
}

TEST_F(Legacy, BootRunsUntilItSucceededAndInitialiseCommsAllowsTheNext) {
    TesterTable t(1);
    Boot(t);
    const int boots = slave_.boots();
    EXPECT_EQ(ks_dpr_boot(1, 0x66), 0);
    EXPECT_EQ(slave_.boots(), boots) << "booted already";
    EXPECT_EQ(ks_dpr_boot_state(0x66), 0);
    EXPECT_EQ(ks_dpr_boot_state(0x55), -1);
    ASSERT_EQ(ks_com_initialise_comms(), 0);
    EXPECT_FALSE(SILibraryReady());
    EXPECT_EQ(ks_dpr_boot_state(0), 0);
    EXPECT_EQ(ks_dpr_boot(0, 0x77), 0);
    EXPECT_EQ(slave_.boots(), boots + 1);
    EXPECT_TRUE(SILibraryReady());
    EXPECT_EQ(ks_dpr_boot_state(0), 0) << "mode 0 keeps the boot state";
    EXPECT_EQ(ks_tel_hold_get(), &g_ks_work_area);
}

TEST_F(Legacy, RequestCallsAndSmallServices) {
    TesterTable t(1);
    Boot(t);
    uint16_t token = 0;
    EXPECT_EQ(cm_sg_token("EMU2", &token), 0);
    EXPECT_EQ(token, kEmu2);
    EXPECT_EQ(cm_sg_token("NOSUCH", &token), -1);
    EXPECT_EQ(cm_sg_token(nullptr, &token), -1);
    // A signal by token in mode 3 (any mode but 0 and 2) and in legacy emulation (mode 2),
    // where the result request's leading data byte is not part of the answer.
    struct Mode {
        int mode;
        uint32_t emulation;
        Bytes sent;
    };
    for (const Mode& m : {Mode{1, 0, {4, 5}}, Mode{2, 1, {0xFF, 4, 5}}}) {
        Answer(m.sent);
        uint8_t buf[4];
        uint16_t len = sizeof buf;
        int r = cm_signal(m.mode, e2e::kMotor, 1, buf, &len, nullptr, 0);
        for (int i = 0; r > 0 && i < 400; ++i) r = cm_signal(0, 0, 0, nullptr, nullptr, nullptr, 0);
        EXPECT_EQ(r, 0) << m.mode;
        EXPECT_EQ(Bytes(buf, buf + len), (Bytes{4, 5})) << m.mode;
        EXPECT_EQ(ch_->legacy_emulation, m.emulation) << m.mode;
    }
    // The continue call polls the running service task, if any: nothing runs, so 0.
    EXPECT_EQ(cm_service(0, 0), 0);
    EXPECT_EQ(SIService(0, 0, 0, intptr_t(0)), SI_ERR_UNSUPPORTED) << "what a continue with code 0 would run";
    // Control 20 writes its 4-byte reply through its word, as every driver does: the rate
    // arrives in a word the library owns.
    std::vector<uint32_t> rates;
    slave_.on_ioctl(SI_IOCTL_20, [&rates](const intptr_t* args) {
        auto* word = reinterpret_cast<uint32_t*>(args[0]);
        rates.push_back(*word);
        *word = 0xA5A5A5A5u;
        return 0;
    });
    EXPECT_EQ(ks_com_baudrate(1, 10400), 0);
    EXPECT_EQ(ks_com_baudrate(1, 9600), 0);
    EXPECT_EQ(ks_com_baudrate(0, 0), 0);
    EXPECT_EQ(rates, (std::vector<uint32_t>{10400, 9600}));
    EXPECT_EQ(ks_com_sample_zuend_aus(), 0);
    slave_.script_ioctl(SI_IOCTL_7, {0});
    EXPECT_EQ(ks_com_sample_zuend_aus_kontakt(), -201);
    EXPECT_EQ(ks_com_zaus_check_set(), 1);
    EXPECT_EQ(ks_dpr_ubatt(), -501);
    struct Status {
        uint8_t block;
        int code;
    };
    for (Status s : {Status{8, -400}, Status{114, -401}, Status{116, -402}, Status{120, -403}, Status{9, 0}})
        EXPECT_EQ(ks_com_check_status_block(s.block), s.code);
}

TEST_F(Legacy, HogAndSequenceTimesRunOnTheClock) {
    TesterTable t(1);
    Boot(t);
    ks_com_start_hog_time();
    seams_clock_advance(200);
    EXPECT_EQ(ks_com_hog_timeout(), 0);
    seams_clock_advance(1);
    EXPECT_EQ(ks_com_hog_timeout(), 1);
    EXPECT_EQ(ks_com_start_sequence_time(0), 0);
    EXPECT_EQ(ks_com_sequence_timeout(), -190) << "a length of 0 has passed at once";
    EXPECT_EQ(ks_com_start_sequence_time(2), 0);
    EXPECT_EQ(ch_->emulation_timeout, 2000u);
    seams_clock_advance(1999);
    EXPECT_EQ(ks_com_sequence_timeout(), 0);
    seams_clock_advance(1);
    EXPECT_EQ(ks_com_sequence_timeout(), -190);
    // A length beyond the millisecond count is the longest one, not a short one.
    EXPECT_EQ(ks_com_start_sequence_time(5000000), 0);
    EXPECT_EQ(g_ks.sequence_length, 0xFFFFFFFFu);
    seams_clock_advance(1000000);
    EXPECT_EQ(ks_com_sequence_timeout(), 0);
}

}  // namespace
