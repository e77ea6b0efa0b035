#include <algorithm>
#include <string>

#include "core/library_init.h"
#include "core/master_commands.h"
#include "core/program_descriptor.h"
#include "core/table_download.h"
#include "request_fixture.h"

namespace {

using namespace reqtest;

class TableDownload : public RequestFixture {};

TEST_F(TableDownload, PreparesEveryTableOfTheProgramOnceAndCountsLaterUses) {
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 1);
    // Reservation of pin 2, ATD + ATP for both telegrams, one ER, the AF entry.
    EXPECT_EQ(Count(kSICmdReserve), 1u);
    EXPECT_TRUE(model_.holds(kPin, 8, 0) && model_.holds(kPin, 8, 1));
    EXPECT_TRUE(model_.holds(kPin, 7, 0) && model_.holds(kPin, 7, 1));
    EXPECT_TRUE(model_.holds(kPin, 9, 0));
    ASSERT_TRUE(model_.holds(kPin, 6, 1));
    EXPECT_EQ(model_.entries().at({kPin, 6, 1}).size, 12u);  // code of both lengths
    EXPECT_EQ(model_.entries().at({kPin, 8, 1}).size, 16u);  // telegram length word + 6
    EXPECT_EQ(Flag(kPin, 0, 1), 0x81);
    EXPECT_EQ(ch_->pins[kPin]->owner, kMotor);
    EXPECT_NE(ch_->pins[kPin]->first_word, 0u);

    size_t commands = model_.commands().size();
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 1);
    EXPECT_EQ(model_.commands().size(), commands);  // nothing sent again
    EXPECT_EQ(Flag(kPin, 0, 1), 0x82);
    EXPECT_EQ(Flag(kPin, 2, 0) & 0x7F, 2);
}

// The pin's last-use time is the library's millisecond count, the one the request engine and
// the board code read, not the raw platform clock.
uint32_t library_ms() { return 123456; }

TEST_F(TableDownload, PinUseTimeComesFromTheLibraryClock) {
    auto* saved = g_si_milliseconds;
    g_si_milliseconds = library_ms;
    const int r = RunTask(SIServiceTableTask, nullptr);
    g_si_milliseconds = saved;
    ASSERT_EQ(r, 1);
    EXPECT_EQ(ch_->pins[kPin]->first_word, 123456u);
}

TEST_F(TableDownload, CalledProgramsRecursivelyAndASelfCallOnce) {
    // Caller calls Callee and itself, by signal token.
    uint16_t caller = Token("Caller"), callee = Token("Callee");
    cdbw::Cdb c = RequestCdb();
    c.ecus[0].signals[1].variants[0].calls = {callee, caller};
    TearDown();
    SetUpWith(c);
    LoadSignal(1);
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 1);
    EXPECT_TRUE(model_.holds(kPin, 6, 2));
    EXPECT_TRUE(model_.holds(kPin, 6, 3));
    EXPECT_TRUE(model_.holds(kPin, 9, 1));
    EXPECT_EQ(Count(6), 2u);
    EXPECT_EQ(ch_->desc_ptr, &ch_->desc);
    EXPECT_EQ(ch_->desc_depth, 0);
}

TEST_F(TableDownload, PublicEntriesGoToThePublicArea) {
    LoadSignal(3);
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 1);
    EXPECT_TRUE(model_.holds(50, 8, 0));      // public telegram ~0xFFFF = 0
    EXPECT_TRUE(model_.holds(50, 7, 2));      // its ATP record, index = telegram byte 0
    EXPECT_TRUE(model_.holds(50, 9, 0));
    EXPECT_TRUE(model_.holds(50, 6, 7));      // the public program ~(~7)
    EXPECT_NE(Flag(50, 2, 0), 0);
    EXPECT_FALSE(model_.holds(kPin, 8, 0));
}

TEST_F(TableDownload, FlashCacheReservesOnlyThePin) {
    ch_->flash_cache = 1;
    model_.cache_ecu(kMotor);
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 1);
    EXPECT_EQ(model_.command_codes(), std::vector<uint8_t>({kSICmdReserve}));
    EXPECT_TRUE(model_.entries().empty());
}

TEST_F(TableDownload, NoRoomFreesTheLeastRecentlyUsedOtherPin) {
    // Pin 0 and pin 1 hold tables of earlier ECUs; pin 1 was used last.
    ch_->pins[0]->first_word = 10;
    ch_->pins[1]->first_word = 20;
    model_.hold(0, 6, 0, 100);
    model_.hold(1, 6, 0, 100);
    model_.fail_entries(1, 2);  // the first entry finds no room
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 1);
    EXPECT_EQ(ch_->pins[0]->first_word, 0u);  // released
    EXPECT_EQ(ch_->pins[1]->first_word, 20u);  // kept: enough memory after the first
    EXPECT_TRUE(model_.holds(kPin, 8, 0));
    EXPECT_GE(Count(kSICmdValue), 2u);
}

TEST_F(TableDownload, EntriesOfEarlierProgramsAreFreedOneByOneLeastUsedFirst) {
    LoadSignal(2);  // Callee: telegram 1, answer 1, program 3
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 1);
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 1);  // its entries now count 2 uses
    LoadSignal(0);
    // Memory for the reservation is there, not for telegram 0 (10 bytes): the least used
    // entries of the pin go first, never the entries of the program being prepared.
    model_.set_free_bytes(5);
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 0);  // 16-byte telegram 1 can never fit with the rest
    EXPECT_EQ(ch_->status, 20);
    size_t frees = 0;
    for (uint8_t c : model_.command_codes()) frees += c >= kSICmdFreeEntry + 6 && c <= kSICmdFreeEntry + 9;
    EXPECT_GT(frees, 0u);
}

TEST_F(TableDownload, EntryFreeingMakesRoomAndTheEntryIsLoaded) {
    LoadSignal(2);
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 1);  // telegram 1 (16), ATP 1, ER 1, AF 3
    LoadSignal(0);
    uint32_t er1 = model_.entries().at({kPin, 9, 1}).size;
    // Room for everything of program 1 except its answer: freeing one earlier entry is enough.
    model_.set_free_bytes(10 + 18 + 12 + 24 - 1);
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 1);
    EXPECT_TRUE(model_.holds(kPin, 9, 0));
    EXPECT_TRUE(model_.holds(kPin, 6, 1));
    EXPECT_GT(er1, 0u);
    size_t frees = 0;
    for (const auto& c : model_.commands())
        if (c.code >= kSICmdFreeEntry + 6 && c.code <= kSICmdFreeEntry + 9) {
            ++frees;
            EXPECT_EQ(c.record[1], kPin);
        }
    EXPECT_GT(frees, 0u);
}

// What the slave was sent, one letter per command: R reservation of the signal's pin, r its
// release, P reservation of the public tables, E a table entry, others left out.
std::string Story(const sim::SlaveModel& model) {
    std::string story;
    for (const auto& c : model.commands()) {
        if (c.code == kSICmdReserve) {
            const bool release = (c.record[3] & 2) != 0;
            if (c.record[1] == kPin) story += release ? 'r' : 'R';
            else if (c.record[1] == kSIPublicTables && !release) story += 'P';
        } else if (c.code >= kSICmdTableAf && c.code <= kSICmdTableEr) {
            story += 'E';
        }
    }
    return story;
}

// A preparation that fails is tried once more after everything was released and the public
// tables reserved again; the retry that finds room succeeds.
TEST_F(TableDownload, AFailedPreparationIsRetriedOnceAfterReleasingEverything) {
    model_.fail_entries(1, 2);  // the first entry finds no room, and nothing can be freed
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 1);
    EXPECT_EQ(ch_->status, 0);
    EXPECT_EQ(Story(model_), "RErPREEEEEE");
    EXPECT_TRUE(model_.holds(kPin, 6, 1));
}

TEST_F(TableDownload, ExhaustedMemoryEndsWithStatus20AfterOneRetry) {
    model_.set_free_bytes(0);
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 0);
    EXPECT_EQ(ch_->status, 20);
    EXPECT_EQ(ch_->running_seq, kSINoSequence);
    // Everything released, public tables reserved again once between the two attempts.
    EXPECT_EQ(ch_->pins[kPin]->first_word, 0u);
    const std::string story = Story(model_);
    EXPECT_EQ(std::count(story.begin(), story.end(), 'P'), 1) << story;
    EXPECT_EQ(std::count(story.begin(), story.end(), 'R'), 2) << story;
}

TEST_F(TableDownload, LoadResultOneMarksTheChannelForAReboot) {
    model_.fail_entries(1, 1);
    ch_->connection = 2;
    ASSERT_EQ(RunTask(SIServiceTableTask, nullptr), 0);
    EXPECT_EQ(ch_->reboot_needed, 1u);
}

TEST_F(TableDownload, AnotherEcuOnThePinReleasesItFirst) {
    ch_->pins[kPin]->first_word = 5;
    ch_->pins[kPin]->owner = 7;
    ch_->pins[kPin]->buffers[0][1] = 0x81;  // held for the other ECU
    ASSERT_EQ(RunTask(SIDownloadTableA, "u", kPin), 1);
    const auto& cmds = model_.commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].record[3] & 2, 2);  // release
    EXPECT_EQ(cmds[1].record[3] & 2, 0);  // reservation with sizes
    EXPECT_EQ(ch_->pins[kPin]->owner, kMotor);
    EXPECT_EQ(Flag(kPin, 0, 1), 0);
}

TEST_F(TableDownload, EntryIndexBeyondTheFlagsIsRefused) {
    ch_->entry_kind = 6;
    ch_->entry_index = kFlagsPerTable;  // one past the buffer
    ch_->entry_slot = kPin;
    ch_->entry_data = image_.data();
    ch_->entry_len = 1;
    EXPECT_EQ(RunTask(SISendTableEntry, nullptr), 0);
    EXPECT_TRUE(model_.commands().empty());
}

TEST_F(TableDownload, NestingBeyondTwelveCalledProgramsFails) {
    ch_->desc_depth = kSIDescriptorDepth;
    LoadSignal(1);
    ch_->desc_depth = kSIDescriptorDepth;
    ch_->program_count = 0;
    EXPECT_EQ(RunTask(SIDownloadTablesTask, "u", 0u), -77);
}

TEST_F(TableDownload, EcuChangeReleasesPinsAndReservesThePublicTables) {
    ch_->pins[kSIPublicPin]->buffers[1][0] = 0x81;
    EXPECT_EQ(RunTask(SIReleaseForEcuChange, "i", 0), kNoResult);
    EXPECT_EQ(Count(kSICmdReserve), size_t(kPins) + 1);
    EXPECT_EQ(model_.commands().back().record[1], 50);
    EXPECT_EQ(Flag(50, 1, 0), 0);
}

}  // namespace
