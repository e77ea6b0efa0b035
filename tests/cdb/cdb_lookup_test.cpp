/*
 * Checks the lookups that run on a loaded CDB: names to tokens through the hash tables, the
 * iterations over ECUs, net members and signals, telegram names, signal descriptors and the public
 * tables. Most tests load SampleCdb afresh and compare answers with its contents; others build
 * their own image, drop it, or damage it and fix the sum so that it still loads. The iterations
 * and the build series keep their state between calls, so an initialise call has to come before a
 * walk, and a change of series affects the lookups after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/cdb/cdb_fixture.h"

using namespace cdbtest;

namespace {

// Loading again before each test also sets the build series back to 0. img_ holds the image bytes
// for the whole test, and a failed ASSERT in SetUp keeps the test body from running.
class CdbLookup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(img_.load(SampleCdb()), 0); }
    LoadedImage img_;
};

// Collects names until the iteration returns null. The limit of 100 ends the walk even if a
// damaged image makes it go round for ever. The position is kept behind `next`, so the caller must
// initialise the iteration first.
std::vector<std::string> Drain(const char* (*next)()) {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
        const char* n = next();
        if (!n) break;
        out.push_back(n);
    }
    return out;
}

// Names that the writer's hash puts at `slot` of a table with `slots` slots.
std::vector<std::string> NamesAt(uint16_t slot, uint16_t slots, size_t count, const char* prefix) {
    std::vector<std::string> out;
    // Counting up from 0 makes the result repeatable: a call for four names returns the same first
    // three as a call for three, which the collision test relies on. The loop ends only if enough
    // names hash to `slot`.
    for (int i = 0; out.size() < count; ++i) {
        std::string n = prefix + std::to_string(i);
        if (cdbw::Hash(n.c_str(), slots) == slot) out.push_back(n);
    }
    return out;
}

// The expected slots are fixed numbers, not results of the writer's own hash, so an error shared
// by reader and writer would still show. MOTOR and motor land in the same slot because case is
// folded. A null name, an empty name and a table without slots all give 0.
TEST(CdbHash, PearsonValues) {
    const struct {
        const char* name;
        uint16_t slots;
        uint16_t slot;
    } cases[] = {{"a", 10, 2},         {"MOTOR", 7, 3},    {"motor", 7, 3},      {"Rpm", 1000, 854},
                 {"ENGINE_CONTROL", 65535, 2490}, {"abc", 256, 204}, {"\xffX", 300, 160}, {nullptr, 7, 0},
                 {"", 7, 0},          {"a", 0, 0}};
    for (const auto& c : cases) EXPECT_EQ(CdbHash(c.name, c.slots), c.slot) << (c.name ? c.name : "null");
    // A value that reduces to 0 starts at slot 1.
    for (int i = 0; i < 200; ++i) EXPECT_NE(CdbHash(("n" + std::to_string(i)).c_str(), 3), 0);
    // Only A..Z are lowered: other bytes keep their value.
    EXPECT_NE(CdbHash("\xc4", 1000), CdbHash("\xe4", 1000));
}

// Results: 0 found, 1 unknown ECU, 2 known ECU without that signal. The ECU token is written for 0
// and 2 but left alone for 1, and the signal token is written only when a signal was found. A null
// signal asks for the ECU alone, which is why Door_R succeeds with no signal token.
TEST_F(CdbLookup, SignalTokenByName) {
    const struct {
        const char* ecu;
        const char* signal;
        int result;
        uint16_t ecu_token;
        bool signal_written;
    } cases[] = {
        {"MOTOR", "Rpm", 0, kMotor, true},      {"motor", "RPM", 0, kMotor, true},
        {"Door_R", nullptr, 0, kDoorR, false},  {"MOTOR", "Rp", 2, kMotor, false},
        {"MOTOR", "RpmX", 2, kMotor, false},    {"MOTO", "Rpm", 1, 0xEEEE, false},
        {"MOTORS", "Rpm", 1, 0xEEEE, false},    {"", "Rpm", 1, 0xEEEE, false},
        {"GATEWAY", "Ping", 2, kGateway, false},  // no names block: its signals have no names
        {"DOOR_L", "x", 2, kDoorL, false},
    };
    for (const auto& c : cases) {
        // 0xEEEE is no token in this image, so a value that still holds it was not written.
        uint16_t e = 0xEEEE, s = 0xEEEE;
        EXPECT_EQ(CdbSignalToken(c.ecu, c.signal, &e, &s), c.result) << c.ecu << "/" << (c.signal ? c.signal : "");
        EXPECT_EQ(e, c.ecu_token) << c.ecu;
        EXPECT_EQ(s != 0xEEEE, c.signal_written) << c.ecu;
    }
    uint16_t e = 0, s = 0;
    // A caller that needs only the result may pass null for the signal token.
    ASSERT_EQ(CdbSignalToken("MOTOR", "Temp", &e, nullptr), 0);
    ASSERT_EQ(CdbSignalToken("MOTOR", "Temp", &e, &s), 0);
    // The token is the slot of the signal hash table, not the signal number.
    EXPECT_EQ(s, cdbw::Hash("Temp", 11));
}

// Without an ECU name, the ECU token is input, not output. The five tokens are 0 to 4; token 3 has
// no ECU but still counts, so 5 is the first one refused. With no pointer there is no token to
// read, and the answer is the same 1.
TEST_F(CdbLookup, SignalTokenWithoutEcuNameTakesTheToken) {
    uint16_t e = kDoorR, s = 0;
    EXPECT_EQ(CdbSignalToken(nullptr, nullptr, &e, &s), 0);
    e = kMotor;
    EXPECT_EQ(CdbSignalToken(nullptr, "speed", &e, &s), 0);
    e = 5;  // one past the last token
    EXPECT_EQ(CdbSignalToken(nullptr, "Rpm", &e, &s), 1);
    e = 0xFFFF;
    EXPECT_EQ(CdbSignalToken(nullptr, "Rpm", &e, &s), 1);
    EXPECT_EQ(CdbSignalToken(nullptr, "Rpm", nullptr, &s), 1);
}

// Collisions at the last slot wrap to slot 1; slot 0 is never probed; a full table ends.
TEST(CdbHashProbe, CollisionsWrapToSlotOne) {
    cdbw::Cdb d;
    auto last = NamesAt(6, 7, 3, "E");   // placed at 6, 1, 2
    // Its own slot 1 and the next one, 2, are already held by the overflow of the E names, so it
    // moves on to 3.
    auto first = NamesAt(1, 7, 1, "F");  // placed at 3
    for (const auto& n : last) d.ecus.push_back(NamedEcu(n));
    d.ecus.push_back(NamedEcu(first[0]));
    // Must equal the slot count given to NamesAt above; with another count the names would not
    // collide as planned. The same holds for signal_slots.
    d.ecu_hash_slots = 7;
    d.ecus[0].signal_slots = 7;
    for (const auto& n : NamesAt(6, 7, 3, "s")) d.ecus[0].signals.push_back({n});
    LoadedImage img;
    ASSERT_EQ(img.load(d), 0);
    // Tokens follow the order in d.ecus, so each name must come back with its own index, even the
    // ones that were displaced.
    for (uint16_t t = 0; t < d.ecus.size(); ++t) {
        uint16_t e = 0xEEEE;
        EXPECT_EQ(CdbSignalToken(d.ecus[t].name.c_str(), nullptr, &e, nullptr), 0) << d.ecus[t].name;
        EXPECT_EQ(e, t);
    }
    const uint16_t expect_slot[] = {6, 1, 2};
    for (int i = 0; i < 3; ++i) {
        uint16_t e = 0, s = 0;
        const std::string& n = d.ecus[0].signals[i].name;
        EXPECT_EQ(CdbSignalToken(last[0].c_str(), n.c_str(), &e, &s), 0) << n;
        EXPECT_EQ(s, expect_slot[i]) << n;
    }
    // A missing name whose chain is full up to an empty slot is not found.
    uint16_t e = 0;
    // The fourth E name also starts at slot 6. The probe goes 6, 1, 2, 3, finds other names there,
    // and stops at the empty slot 4.
    EXPECT_EQ(CdbSignalToken(NamesAt(6, 7, 4, "E")[3].c_str(), nullptr, &e, nullptr), 1);

    // Every usable slot taken (slot 0 stays empty): a miss probes each slot once and ends.
    cdbw::Cdb full;
    // Four slots leave 1, 2 and 3 to use, and the three names fill them. With no empty slot on the
    // way, only a limit on the number of probes can end a miss.
    full.ecu_hash_slots = 4;
    for (const char* n : {"A1", "B2", "C3"}) full.ecus.push_back(NamedEcu(n));
    ASSERT_EQ(img.load(full), 0);
    EXPECT_EQ(CdbSignalToken("not-there", nullptr, &e, nullptr), 1);
    EXPECT_EQ(CdbSignalToken("c3", nullptr, &e, nullptr), 0);
    EXPECT_EQ(e, 2);
}

TEST_F(CdbLookup, SgCardAndCards) {
    EXPECT_EQ(CdbCards(), 2);
    // 0 has several meanings here: it is the card of DOOR_L and also the answer for an unknown or
    // null name, so a caller cannot tell them apart.
    EXPECT_EQ(CdbSgCard("motor"), 1);
    EXPECT_EQ(CdbSgCard("DOOR_L"), 0);
    EXPECT_EQ(CdbSgCard("nope"), 0);
    EXPECT_EQ(CdbSgCard(nullptr), 0);
}

TEST_F(CdbLookup, EcuIterationsShareOneCursor) {
    CdbSgFindInitialise();
    // Token 3 has no ECU and is passed over without ending the walk. At the end the iteration
    // stays at null until it is initialised again.
    EXPECT_EQ(Drain(CdbSgFind), (std::vector<std::string>{"MOTOR", "GATEWAY", "DOOR_L", "DOOR_R"}));
    EXPECT_EQ(CdbSgFind(), nullptr);
    CdbSgFindInitialise();
    EXPECT_EQ(Drain(CdbSgGateFind), (std::vector<std::string>{"MOTOR", "GATEWAY"}));  // members left out
    CdbSgFindInitialise();
    // Both functions move the same cursor, so each goes on behind the ECU the other one returned
    // last.
    EXPECT_STREQ(CdbSgFind(), "MOTOR");
    EXPECT_STREQ(CdbSgGateFind(), "GATEWAY");
    EXPECT_STREQ(CdbSgFind(), "DOOR_L");
    EXPECT_EQ(CdbSgGateFind(), nullptr);  // DOOR_R is a member
    // In build series 1 there is no net list: nothing is hidden.
    ASSERT_EQ(CdbSelectBuildSeries("S_B"), 0);
    CdbSgFindInitialise();
    EXPECT_EQ(Drain(CdbSgGateFind).size(), 4u);
}

TEST_F(CdbLookup, NetIteration) {
    CdbSgNetFindInitialise("gateway");
    // In the net list 0xFFFF opens a group, the next token is its gateway and the rest are its
    // members. The gateway itself is not returned.
    EXPECT_EQ(Drain(CdbSgNetFind), (std::vector<std::string>{"DOOR_L", "DOOR_R"}));
    CdbSgNetFindInitialise("unknown");  // keeps the gateway, restarts
    EXPECT_EQ(Drain(CdbSgNetFind), (std::vector<std::string>{"DOOR_L", "DOOR_R"}));
    // MOTOR is a known ECU, so it replaces the gateway; it heads no group and has no members to
    // return.
    CdbSgNetFindInitialise("MOTOR");
    EXPECT_EQ(CdbSgNetFind(), nullptr);
    CdbSgNetFindInitialise("GATEWAY");
    // The series changes after the initialise call and must already count for the next step.
    CdbSelectBuildSeries("S_A");  // series 2: no list
    EXPECT_EQ(CdbSgNetFind(), nullptr);
}

TEST_F(CdbLookup, MatchVariant) {
    // Result 0 means the ECU is in no group, 1 that it is a member, 2 that it is the gateway. The
    // position counts from the gateway at 0, so DOOR_R in {GATEWAY, DOOR_L, DOOR_R} is 2.
    const struct {
        uint16_t ecu;
        uint16_t hint;
        int result;
        uint16_t gateway;
        uint16_t position;
    } cases[] = {
        {kDoorL, 0xFFFF, 1, kGateway, 1}, {kDoorR, 0xFFFF, 1, kGateway, 2}, {kGateway, 0xFFFF, 2, kGateway, 0},
        {kMotor, 0xFFFF, 0, 0xFFFF, 9},   {kDoorR, kGateway, 1, kGateway, 2}, {kGateway, kGateway, 2, kGateway, 0},
        {kDoorR, kMotor, 1, kGateway, 2},  // hinted group absent: the whole list is walked
    };
    for (const auto& c : cases) {
        // gw is input and output: it carries the hint in, with 0xFFFF for no hint, and the gateway
        // found out. pos starts at 9, no position in this group, so the MOTOR case shows that it
        // stays untouched when nothing matches.
        uint16_t gw = c.hint, pos = 9;
        EXPECT_EQ(CdbMatchVariant(c.ecu, &gw, &pos), c.result) << c.ecu << " hint " << c.hint;
        // For result 0 the gateway is not compared, so the 0xFFFF in the MOTOR case promises
        // nothing about it.
        if (c.result) {
            EXPECT_EQ(gw, c.gateway) << c.ecu;
        }
        EXPECT_EQ(pos, c.position) << c.ecu;
    }
}

TEST_F(CdbLookup, SignalIterationSkipsHiddenNames) {
    CdbSignalFindInitialise("Motor");
    std::vector<std::string> names = Drain(CdbSignalFind);
    // Sorting leaves the order of the walk open; only the set of names is checked. Names with the
    // prefix @S# or @s# must be missing from it.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Rpm", "Speed", "Temp"}));
    EXPECT_EQ(CdbSignalFind(), nullptr);
    // A failed start must not leave the walk over MOTOR's signals in place.
    CdbSignalFindInitialise("nope");
    EXPECT_EQ(CdbSignalFind(), nullptr);
    CdbSignalFindInitialise("GATEWAY");  // no names block
    EXPECT_EQ(CdbSignalFind(), nullptr);
    CdbSignalFindInitialise(nullptr);
    EXPECT_EQ(CdbSignalFind(), nullptr);
}

// A name taken from the image stays usable when the image it came from is freed.
TEST(CdbLookupReplace, SignalIterationNameFromTheImageSurvivesAReload) {
    std::string path = ::testing::TempDir() + "/cdb_lookup_reload.cdb";
    ASSERT_TRUE(cdbw::WriteFile(path, cdbw::BuildFile(SampleCdb())));
    ASSERT_EQ(CdbLoadFile(path.c_str()), 0);
    CdbSgFindInitialise();
    CdbSignalFindInitialise(CdbSgFind());  // "MOTOR", inside the loaded buffer
    ASSERT_EQ(CdbLoadFile(path.c_str()), 0);  // frees that buffer
    // The walk was not started again after the reload, so it has to go on from what the call
    // before it stored.
    EXPECT_NE(CdbSignalFind(), nullptr);
    std::remove(path.c_str());
}

TEST_F(CdbLookup, IdentificationAndSupplierTexts) {
    // Group 1 exists but is empty, and group 3 is past the last one; both give null, like an index
    // past the end of a group.
    const struct {
        int group, index;
        const char* text;
    } ident[] = {{0, 0, "ID00"}, {0, 1, "ID01"}, {0, 2, nullptr}, {1, 0, nullptr}, {2, 0, "ID20"}, {3, 0, nullptr},
                 {255, 255, nullptr}};
    for (const auto& c : ident) {
        const char* t = CdbGetSgIdent(uint8_t(c.group), uint8_t(c.index));
        if (c.text)
            EXPECT_STREQ(t, c.text);
        else
            EXPECT_EQ(t, nullptr) << c.group << "/" << c.index;
    }
    EXPECT_STREQ(CdbGetLieferantIdent(0), "SUP0");
    // Supplier 1 is in the table with an empty text, and that gives null just as an index past the
    // table does.
    EXPECT_EQ(CdbGetLieferantIdent(1), nullptr);
    EXPECT_STREQ(CdbGetLieferantIdent(2), "SUP2");
    EXPECT_EQ(CdbGetLieferantIdent(3), nullptr);
    cdbw::Cdb d = SampleCdb();
    d.ident_table = false;
    d.supplier_table = false;
    ASSERT_EQ(img_.load(d), 0);
    EXPECT_EQ(CdbGetSgIdent(0, 0), nullptr);
    EXPECT_EQ(CdbGetLieferantIdent(0), nullptr);
}

// The second argument picks requests (0) or answers (1), and the last one switches to the public
// tables. A public number is the complement of the entry index: 0xFFFE is entry 1, which names
// DOOR_R's request 0. The ECU argument does not matter there: MOTOR is passed and DOOR_R's name
// comes back.
TEST_F(CdbLookup, TelegramNames) {
    EXPECT_STREQ(CdbTelName(kMotor, 0, 1, 0), "REQ_ONE");
    EXPECT_STREQ(CdbTelName(kMotor, 1, 2, 0), "ANS_TWO");
    EXPECT_STREQ(CdbTelName(kDoorR, 0, 0, 0), "DR_REQ");
    EXPECT_STREQ(CdbTelName(kMotor, 0, uint16_t(~1u), 1), "DR_REQ");  // public A entry 1: {DOOR_R, 0}
    EXPECT_STREQ(CdbTelName(0, 1, ~0u, 1), "ANS_TWO");                // public C entry 0: {MOTOR, 2}
    EXPECT_EQ(CdbTelName(0xFFFF, 0, 0, 0), nullptr);
    EXPECT_EQ(CdbTelName(kGateway, 0, 0, 0), nullptr);  // no names block
    EXPECT_EQ(CdbTelName(kNoEcu + 10, 0, 0, 0), nullptr);
    EXPECT_EQ(CdbTelName(kMotor, 0, 0, 1), nullptr);    // public entry ~0 & 0x7FFF is beyond table A
    // Numbers past the ECU's tables name nothing (the bytes there are the names themselves).
    // Every slot past the end is tried: some hold words that point back into the image.
    int named = 0;
    // Each loop starts at the ECU's number of names: MOTOR has two requests and three answers,
    // DOOR_R one request. Hits are counted, so a failure is one message instead of thousands.
    for (uint32_t n = 2; n < 4000; ++n) named += CdbTelName(kMotor, 0, n, 0) != nullptr;
    for (uint32_t n = 3; n < 4000; ++n) named += CdbTelName(kMotor, 1, n, 0) != nullptr;
    for (uint32_t n = 1; n < 4000; ++n) named += CdbTelName(kDoorR, 0, n, 0) != nullptr;
    EXPECT_EQ(named, 0);
    EXPECT_EQ(CdbTelName(kMotor, 0, ~0u, 0), nullptr);
    // After thousands of misses a valid number must still give its name.
    EXPECT_STREQ(CdbTelName(kMotor, 1, 0, 0), "ANS_ZERO");
}

// The one-entry cache must not outlive the image it points into.
TEST(CdbLookupReplace, TelNameCacheIsDroppedWithTheImage) {
    LoadedImage a, b;
    cdbw::Cdb d = SampleCdb();
    ASSERT_EQ(a.load(d), 0);
    EXPECT_STREQ(CdbTelName(kMotor, 0, 0, 0), "REQ_ZERO");
    d.ecus[kMotor].request_names = {"NEW_ZERO"};
    ASSERT_EQ(b.load(d), 0);
    // The same size is assigned, so the storage stays where it is and is only overwritten. A
    // pointer left in the cache would then read 0xCC bytes instead of a name.
    a.bytes.assign(a.bytes.size(), 0xCC);  // the old image is gone
    // The arguments are the same as for the first image, so a cache entry that survived the load
    // would match and answer REQ_ZERO.
    EXPECT_STREQ(CdbTelName(kMotor, 0, 0, 0), "NEW_ZERO");
    EXPECT_EQ(CdbTelName(kMotor, 0, 1, 0), nullptr);  // the new table has one name
}

TEST_F(CdbLookup, VariantChoice) {
    uint16_t e = 0, rpm = 0, temp = 0;
    ASSERT_EQ(CdbSignalToken("MOTOR", "Rpm", &e, &rpm), 0);
    ASSERT_EQ(CdbSignalToken("MOTOR", "Temp", &e, &temp), 0);
    // Result 0 is an exact match, 1 the default entry (variant 0), 2 the first entry of a list
    // without a default. For variant 9, Rpm {5, 0, 7} falls to its default with 500 although that
    // is not first, while Temp {5, 7} takes entry 5 with 605.
    const struct {
        uint16_t signal;
        uint16_t variant;
        int result;
        uint16_t w20;
    } cases[] = {{rpm, 7, 0, 507}, {rpm, 5, 0, 501}, {rpm, 9, 1, 500}, {rpm, 0, 0, 500},
                 {temp, 7, 0, 607}, {temp, 9, 2, 605}};
    for (const auto& c : cases) {
        CdbSignalDescriptor d;
        EXPECT_EQ(CdbGetSignalDescriptor(kMotor, c.signal, c.variant, false, &d), c.result) << c.variant;
        EXPECT_EQ(d.item20, c.w20) << c.variant;
        // The signal argument is a hash slot, but the record in the descriptor is the signal's
        // place in the ECU: 0 for Rpm, 1 for Temp.
        EXPECT_EQ(d.record, c.signal == rpm ? 0 : 1);
    }
    CdbSignalDescriptor d;
    EXPECT_EQ(CdbGetSignalDescriptor(kMotor, 1, 7, true, &d), 0);  // record number directly
    EXPECT_EQ(d.item20, 607);
    // MOTOR has five signals, records 0 to 4.
    EXPECT_EQ(CdbGetSignalDescriptor(kMotor, 5, 0, true, &d), -1);   // no record 5
    EXPECT_EQ(CdbGetSignalDescriptor(kMotor, 0, 0, false, &d), -1);  // slot 0 is always empty
    EXPECT_EQ(CdbGetSignalDescriptor(kNoEcu + 10, rpm, 0, false, &d), -1);
}

TEST_F(CdbLookup, SignalDescriptorFields) {
    uint16_t e = 0, rpm = 0, speed = 0;
    ASSERT_EQ(CdbSignalToken("MOTOR", "Rpm", &e, &rpm), 0);
    ASSERT_EQ(CdbSignalToken("MOTOR", "Speed", &e, &speed), 0);
    const uint32_t block = img_.layout["ecu_block/0"];
    CdbSignalDescriptor d;
    ASSERT_EQ(CdbGetSignalDescriptor(kMotor, rpm, 0, false, &d), 0);
    EXPECT_EQ(d.ecu_block, block);
    EXPECT_EQ(d.flag90, 0x5A);
    EXPECT_EQ(d.card, 1);
    // The default entry of Rpm has extra = 4, which leads to byte 4 of MOTOR's extra area, 0xEE.
    const uint8_t* extra = CdbAt(d.extra, 2);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra[0], 0xEE);
    const uint8_t* t16 = CdbAt(d.names_table16, 2);
    ASSERT_NE(t16, nullptr);
    EXPECT_EQ(t16[0], 0x16);
    EXPECT_NE(d.text_table, kCdbNone);
    // Card entries are indexed by token * 3 + series. MOTOR is token 0, so S_C (series 0) reads
    // entry 0 and S_A (series 2) reads entry 2.
    const struct {
        const char* series;
        uint16_t w0, w1;
    } series[] = {{"S_C", 0x10, 0x11}, {"S_B", 0x20, 0x21}, {"S_A", 0x30, 0x31}};
    for (const auto& s : series) {
        // The descriptor is filled for the series selected at the time of the call, so it has to
        // be fetched again after each switch. The at-entry must agree with it.
        CdbSelectBuildSeries(s.series);
        ASSERT_EQ(CdbGetSignalDescriptor(kMotor, rpm, 0, false, &d), 0);
        EXPECT_EQ(d.card_entry[0], s.w0) << s.series;
        EXPECT_EQ(d.card_entry[1], s.w1) << s.series;
        CdbAtEntry at;
        ASSERT_EQ(CdbResolveAtEntry(kMotor, rpm, 0, &at), 0);
        EXPECT_EQ(at.card_entry0, s.w0);
        EXPECT_EQ(at.item20, 500);
        EXPECT_EQ(at.record, 0);
        EXPECT_EQ(at.names_table16, d.names_table16);
    }
    ASSERT_EQ(CdbGetSignalDescriptor(kMotor, speed, 0, false, &d), 0);
    const uint8_t* data = CdbAt(d.item_data, 3);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[2], 3);
    // Speed sets no extra offset, and that shows as kCdbNone, not as the start of the extra area.
    EXPECT_EQ(d.extra, kCdbNone);
    const uint8_t* at26 = CdbAt(CdbGetEcuBlock(kMotor, rpm), 4);
    ASSERT_NE(at26, nullptr);
    EXPECT_EQ(at26[0], 0xA1);  // the default entry's bytes 26..29
    EXPECT_EQ(at26[3], 0xA4);
    EXPECT_EQ(CdbGetEcuBlock(kDoorL, 1), kCdbNone);
}

TEST_F(CdbLookup, PublicTablesAndCounts) {
    uint16_t a = 0, b = 0, ecu = 0, number = 0;
    ASSERT_EQ(CdbGetCountsA(1, &a, &b), 0);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(CdbGetCountsA(0xFFFF, &a, &b), -1);
    // Public A entry 0: MOTOR request 1, whose list is {variant 3, default}: the default.
    const uint8_t* item = CdbAt(CdbGetPublicEntryA(uint16_t(~0u), &ecu, &number), 1);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(ecu, kMotor);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(item[0], 0xB0);
    item = CdbAt(CdbGetPublicEntryB(uint16_t(~0u)), 1);  // {variant 2} only: the first entry
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item[0], 0xC2);
    // MOTOR has a list for answer 0 only, while its names go up to answer 2. A telegram can have a
    // name and still no entry.
    EXPECT_EQ(CdbGetPublicEntryC(uint16_t(~0u)), kCdbNone);  // MOTOR answer 2 has no list
    EXPECT_EQ(CdbGetPublicEntryA(uint16_t(~1u)), kCdbNone);  // DOOR_R has no request lists
    EXPECT_EQ(CdbGetPublicEntryA(0), kCdbNone);              // ~0 = 65535: beyond the table
}

TEST(CdbNoImage, EveryExportAnswersWithoutACdb) {
    DropCdb();
    uint16_t e = 0, s = 0;
    EXPECT_EQ(CdbCards(), 0);
    EXPECT_EQ(CdbSignalToken("MOTOR", "Rpm", &e, &s), 3);
    EXPECT_EQ(CdbSignalToken(nullptr, nullptr, &e, &s), 3);
    EXPECT_EQ(CdbSgCard("MOTOR"), 0);
    CdbSgFindInitialise();
    EXPECT_EQ(CdbSgFind(), nullptr);
    EXPECT_EQ(CdbSgGateFind(), nullptr);
    CdbSgNetFindInitialise("GATEWAY");
    EXPECT_EQ(CdbSgNetFind(), nullptr);
    CdbSignalFindInitialise("MOTOR");
    EXPECT_EQ(CdbSignalFind(), nullptr);
    EXPECT_EQ(CdbGetSgIdent(0, 0), nullptr);
    EXPECT_EQ(CdbGetLieferantIdent(0), nullptr);
    EXPECT_STREQ(CdbTelName(0, 0, 0, 0), "");
    // Token 0xFFFF gives null even without an image, where other tokens give an empty string.
    EXPECT_EQ(CdbTelName(0xFFFF, 0, 0, 0), nullptr);
    uint16_t gw = 0xFFFF, pos = 0;
    EXPECT_EQ(CdbMatchVariant(0, &gw, &pos), 0);
    CdbSignalDescriptor d;
    EXPECT_EQ(CdbGetSignalDescriptor(0, 1, 0, false, &d), -1);
    EXPECT_EQ(CdbGetEcuBlock(0, 1), kCdbNone);
    EXPECT_EQ(CdbGetCountsA(0, &gw, &pos), -1);
    EXPECT_EQ(CdbGetPublicEntryA(0xFFFF), kCdbNone);
}

// Damage inside the sections (the header's own positions still fit): every lookup answers
// "not found" and reads nothing outside the image.
TEST(CdbDamagedSections, LookupsAnswerNotFound) {
    LoadedImage base;
    ASSERT_EQ(base.load(SampleCdb()), 0);
    cdbw::Layout& at = base.layout;
    const uint32_t len = uint32_t(base.bytes.size());
    const uint32_t block = at["ecu_block/0"];
    // Each case bends one value inside a section. Offsets near 0xFFFFFFF0 would wrap a 32-bit sum
    // back into the image, and 0x8000 read as a signed 16-bit offset points backwards. The token
    // 400 goes into the four-byte hash slot of MOTOR, far beyond the five ECUs.
    const struct {
        const char* what;
        uint32_t at;
        uint32_t value;
        int width;
    } cases[] = {
        {"ECU block beyond image", at["ecu_index"], len - 10, 4},
        {"ECU name beyond image", at["ecu_names"], 0x7FFFFFFF, 4},
        {"hash slot token beyond count", at["ecu_hash"] + 4 * cdbw::Hash("MOTOR", 11), 400, 2},
        {"signal hash with one slot", block + 44, 1, 2},
        {"signal hash with no slot", block + 44, 0, 2},
        {"signal hash beyond image", block + 40, len, 4},
        {"names block beyond image", block + 76, len - block - 8, 4},
        {"signal name table beyond image", at["names_block/0"] + 28, len, 4},
        {"request name table beyond image", at["names_block/0"] + 0, 0xFFFFFFF0u, 4},
        {"record table beyond image", block + 10, len, 4},
        {"record map beyond image", block + 46, len, 4},
        {"variant list count beyond image", at["record_table/0"], len, 4},
        {"gateway list beyond image", at["gateway_table"], 0xFFF0, 2},
        {"identification group beyond image", at["ident_table"] + 2, 0x7FF0, 2},
        {"supplier text before image", at["supplier_table"] + 2, 0x8000, 2},
        {"public entry ECU beyond count", at["public_a"], 999, 2},
    };
    for (const auto& c : cases) {
        LoadedImage img = base;
        img.patch(c.at, c.value, c.width);
        // The load has to succeed; otherwise the calls below would run without an image and never
        // meet the damage.
        ASSERT_EQ(img.reload(), 0) << c.what;
        uint16_t e = 0, s = 0;
        // The results from here on are ignored, because they depend on which section is hit. What
        // counts is that each call returns and, under a sanitizer, reads nothing out of bounds.
        CdbSignalToken("MOTOR", "Rpm", &e, &s);
        CdbSignalToken("DOOR_R", "x", &e, &s);
        CdbSgCard("MOTOR");
        CdbSgFindInitialise();
        Drain(CdbSgFind);
        CdbSgFindInitialise();
        Drain(CdbSgGateFind);
        CdbSgNetFindInitialise("GATEWAY");
        Drain(CdbSgNetFind);
        CdbSignalFindInitialise("MOTOR");
        Drain(CdbSignalFind);
        for (int g = 0; g < 4; ++g) CdbGetSgIdent(uint8_t(g), 0), CdbGetLieferantIdent(uint8_t(g));
        // Numbers 0 to 3 go one past MOTOR's three answers, and ~n turns the same range into
        // public entries 0 to 3, of which table A has two.
        for (uint32_t n = 0; n < 4; ++n) CdbTelName(kMotor, 1, n, 0), CdbTelName(0, 0, ~n, 1);
        CdbSignalDescriptor d;
        // Covers the empty slot 0, the slots in use and slot 11, one past the 11-slot table.
        for (uint16_t slot = 0; slot < 12; ++slot) {
            CdbGetSignalDescriptor(kMotor, slot, 0, false, &d);
            CdbGetEcuBlock(kMotor, slot);
        }
        CdbGetPublicEntryA(uint16_t(~0u));
        CdbTelName(0xFFFF, 0, 0, 0);
        SUCCEED() << c.what;
    }
    // Damage that does reach a lookup gives "not found".
    LoadedImage img = base;
    // A signal hash with one slot has only slot 0, which is never probed, so the ECU is found but
    // none of its signals.
    img.put16(block + 44, 1);
    img.fix();
    ASSERT_EQ(img.reload(), 0);
    uint16_t e = 0, s = 0;
    EXPECT_EQ(CdbSignalToken("MOTOR", "Rpm", &e, &s), 2);
    img = base;
    // ECU 0's block now starts 10 bytes before the end, too late to hold its fields. The name
    // tables are separate, so MOTOR still resolves to its token and only the signal is not found.
    img.put32(at["ecu_index"], len - 10);
    img.fix();
    ASSERT_EQ(img.reload(), 0);
    EXPECT_EQ(CdbSignalToken("MOTOR", "Rpm", &e, &s), 2);
    EXPECT_EQ(e, kMotor);
}

// A name that runs to the end of the image without its zero is no name.
TEST(CdbDamagedSections, UnterminatedNameAtTheEnd) {
    cdbw::Cdb d;
    d.ecus.push_back(NamedEcu("ONLY"));
    LoadedImage img;
    ASSERT_EQ(img.load(d), 0);
    // Point ECU 0's name at the last 4 bytes and fill them with letters.
    const uint32_t len = uint32_t(img.bytes.size());
    const uint32_t entry = img.layout["ecu_names"];
    // The stored value is relative, so the position of the entry is taken off: entry + (len - 4 -
    // entry) is len - 4, the start of the last four bytes.
    img.put32(entry, len - 4 - entry);
    for (int i = 1; i <= 4; ++i) img.bytes[len - i] = 'Z';
    // Must come after the letters are written, or the load would fail on the sum and the name
    // would never be read.
    img.fix();
    ASSERT_EQ(img.reload(), 0);
    CdbSgFindInitialise();
    EXPECT_EQ(CdbSgFind(), nullptr);
}

}  // namespace
