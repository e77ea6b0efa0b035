// Telegram selection from the tester's lists and the records made for services 100 and 101.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/legacy_tester.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the raw bytes of an object, padding included, so a record is compared in its memory
// layout. The expected records list multi-byte fields low byte first, which ties them to a
// little-endian host.
template <typename T>
Bytes bytes_of(const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return Bytes(p, p + sizeof v);
}

TEST(KsTimeEncode, KeepsSmallValuesAndNeverOverflowsItsField) {
    struct Case {
        uint32_t v;
        uint16_t e;
    };
    // Values up to 32768 stay as they are; above that, four units make one step: 32772 gives 32768
    // + 4 / 4 = 32769, and 163839 gives 32768 + 131071 / 4 = 65535. 163840 would give 65536, which
    // no longer fits 16 bits, so the result stays at 65535 from there on.
    const Case cases[] = {{0, 0},           {32768, 32768},  {32772, 32769},  {163839, 65535},
                          {163840, 65535},  {1000000, 65535}, {0xFFFFFFFFu, 65535}};
    for (const Case& c : cases) EXPECT_EQ(KsTimeEncode(c.v), c.e) << c.v;
}

// An ECU table with two AT templates and data items and one ER template.
struct Tables {
    uint8_t at_tmpl[2][18] = {};
    // Under protocol 2, byte 0 is the count of data bytes after it. Protocol 1 takes its length
    // from byte 1 instead.
    uint8_t at_item[2][8] = {{4, 0xA0, 0xA1, 0xA2, 0xA3}, {2, 0xB0, 0xB1}};
    intptr_t at_tmpls[2] = {};
    intptr_t at_items[2] = {};
    uint8_t er_tmpl[20] = {};
    uint8_t er_item[4] = {3, 0xE0, 0xE1, 0xE2};
    intptr_t er_tmpls[1] = {};
    intptr_t er_items[1] = {};
    KsEcuTable table{};
    // The table stores addresses of this object's own arrays as integers, so a copy would still
    // point into the original. The lists are not copied either and must outlive the object; a null
    // list becomes address 0.
    Tables(uint8_t protocol, const uint8_t* at_list, const uint8_t* er_list) {
        for (int i = 0; i < 2; ++i) {
            // Template 0 starts at 0x10 and template 1 at 0x20, so byte 0 of a telegram shows
            // which one was used.
            for (int b = 0; b < 18; ++b) at_tmpl[i][b] = uint8_t(0x10 * (i + 1) + b);
            at_tmpls[i] = reinterpret_cast<intptr_t>(at_tmpl[i]);
            at_items[i] = reinterpret_cast<intptr_t>(at_item[i]);
        }
        for (int b = 0; b < 20; ++b) er_tmpl[b] = uint8_t(0x80 + b);
        er_tmpls[0] = reinterpret_cast<intptr_t>(er_tmpl);
        er_items[0] = reinterpret_cast<intptr_t>(er_item);
        table.protocol = protocol;
        table.at_templates = reinterpret_cast<intptr_t>(at_tmpls);
        table.at_data = reinterpret_cast<intptr_t>(at_items);
        table.at_list = reinterpret_cast<intptr_t>(at_list);
        table.er_templates = reinterpret_cast<intptr_t>(er_tmpls);
        table.er_data = reinterpret_cast<intptr_t>(er_items);
        table.er_list = reinterpret_cast<intptr_t>(er_list);
    }
};

Bytes data_of(const KsTelegram& w) { return Bytes(w.data, w.data + w.length); }

TEST(KsSelectAt, ListEntriesNumberTheirTelegramsInOrder) {
    // 'A' 0 0; 'B' replaces data byte 2 by x, y, z; 'A' 1 1; 'C' replaces bytes 0..1 by groups.
    const uint8_t list[] = {'A', 0, 0, 'B', 2, 3, 0x01, 0x02, 0x03, 'A', 1, 1, 'C', 0, 1, 2, 7, 8, 9, 10, 'X'};
    Tables t(2, list, nullptr);
    struct Case {
        uint32_t number;
        uint8_t tmpl_byte0;
        Bytes data;
    };
    const Case cases[] = {
        {0, 0x10, {0xA0, 0xA1, 0xA2, 0xA3}}, {1, 0x10, {0xA0, 0xA1, 0x01, 0xA3}},
        {2, 0x10, {0xA0, 0xA1, 0x02, 0xA3}}, {3, 0x10, {0xA0, 0xA1, 0x03, 0xA3}},
        {4, 0x20, {0xB0, 0xB1}},             {5, 0x20, {7, 8}},
        {6, 0x20, {9, 10}},
    };
    for (const Case& c : cases) {
        // A fresh telegram for each case keeps bytes of an earlier selection from hiding a missing
        // copy.
        KsTelegram w{};
        ASSERT_EQ(KsSelectAt(t.table, 9, c.number, &w), 0) << c.number;
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&w)[0], c.tmpl_byte0) << c.number;
        EXPECT_EQ(data_of(w), c.data) << c.number;
    }
    KsTelegram w{};
    // The list ends after number 6, so 7 is the first number past it.
    EXPECT_EQ(KsSelectAt(t.table, 9, 7, &w), KS_ERR_NOT_IN_LIST);
}

TEST(KsSelectAt, MalformedListsAndMissingTablesAreRefused) {
    const uint8_t b_first[] = {'B', 0, 1, 5, 'X'};
    const uint8_t c_reversed[] = {'A', 0, 0, 'C', 3, 1, 1, 0, 0, 0, 'X'};
    const uint8_t unknown[] = {'A', 0, 0, 'Q', 'X'};
    const uint8_t plain[] = {'A', 0, 0, 'X'};
    KsTelegram w{};
    EXPECT_EQ(KsSelectAt(Tables(2, nullptr, nullptr).table, 0, 0, &w), KS_ERR_NOT_IN_LIST);
    // This 'B' has no 'A' before it and so no base telegram to vary.
    EXPECT_EQ(KsSelectAt(Tables(2, b_first, nullptr).table, 0, 0, &w), KS_ERR_NOT_IN_LIST);
    // Number 1 is the first telegram after the valid 'A', so the walk has to reach the 'C' entry,
    // whose byte range runs backwards from 3 to 1.
    EXPECT_EQ(KsSelectAt(Tables(2, c_reversed, nullptr).table, 0, 1, &w), KS_ERR_NOT_IN_LIST);
    EXPECT_EQ(KsSelectAt(Tables(2, unknown, nullptr).table, 0, 1, &w), KS_ERR_NOT_IN_LIST);
    Tables no_data(2, plain, nullptr);
    no_data.table.at_data = 0;
    EXPECT_EQ(KsSelectAt(no_data.table, 0, 0, &w), KS_ERR_NOT_IN_LIST);
}

TEST(KsSelectAt, ProtocolOneCarriesTheSlotBeforeTheData) {
    const uint8_t list[] = {'A', 0, 0, 'X'};
    Tables t(1, list, nullptr);
    t.at_item[0][1] = 6;  // length 6: slot, then the item's first three bytes
    KsTelegram w{};
    ASSERT_EQ(KsSelectAt(t.table, 42, 0, &w), 0);
    // The length counts the slot byte too. The item's own first byte, 4, is carried along as data
    // behind slot 42.
    EXPECT_EQ(w.length, 6);
    EXPECT_EQ(Bytes(w.data, w.data + 4), (Bytes{42, 4, 6, 0xA1}));
}

// The last two data bytes of a protocol-1 telegram come from no item byte; they go to the
// slave with the rest, so they must not be those of the telegram selected before.
TEST(KsSelectAt, ProtocolOneLeavesNothingOfThePreviousTelegram) {
    const uint8_t list[] = {'A', 0, 0, 'A', 1, 1, 'X'};
    Tables t(1, list, nullptr);
    t.at_item[0][1] = 8;
    struct Case {
        uint8_t length;
        Bytes data;
    };
    const Case cases[] = {{5, {42, 2, 5, 0, 0}}, {3, {42, 0, 0}}, {2, {42, 0}}, {1, {42}}};
    for (const Case& c : cases) {
        KsTelegram w{};
        ASSERT_EQ(KsSelectAt(t.table, 42, 0, &w), 0);
        ASSERT_EQ(data_of(w), (Bytes{42, 4, 8, 0xA1, 0xA2, 0xA3, 0, 0}));
        t.at_item[1][1] = c.length;
        ASSERT_EQ(KsSelectAt(t.table, 42, 1, &w), 0);
        EXPECT_EQ(data_of(w), c.data) << int(c.length);
    }
}

TEST(KsSelectEr, CopiesTemplateAndData) {
    const uint8_t list[] = {'K', 0, 0, 'K', 0, 0, 'X'};
    Tables t(1, nullptr, list);
    KsTelegram w{};
    ASSERT_EQ(KsSelectEr(t.table, 1, &w), 0);
    // The telegram's data starts at offset 18, so template byte 18 lands in data[0]. The item,
    // count byte included, is laid over the telegram from data[1], replacing template byte 19.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&w)[18], 0x80 + 18);
    EXPECT_EQ(Bytes(w.data + 1, w.data + 5), (Bytes{3, 0xE0, 0xE1, 0xE2}));
    EXPECT_EQ(KsSelectEr(t.table, 2, &w), KS_ERR_NOT_IN_LIST);
    EXPECT_EQ(KsSelectEr(Tables(1, nullptr, nullptr).table, 0, &w), KS_ERR_NOT_IN_LIST);
}

KsTelegram telegram(uint32_t kind, uint32_t time1, uint32_t time2, uint8_t unit = 0) {
    KsTelegram w{};
    w.kind = kind;
    w.value = 12345;
    w.unit = unit;
    w.time1 = time1;
    w.time2 = time2;
    w.length = 2;
    w.data[0] = 0x55;
    w.data[1] = 0x66;
    return w;
}

TEST(KsBuildAt, RecordFieldsFollowProtocolAndKind) {
    struct Case {
        uint8_t protocol;
        // Byte 3 is 0xFF except under protocol 6, bytes 12 to 15 hold the two times and byte 17
        // repeats the kind. In the first case 40000 encodes to 32768 + 7232 / 4 = 34576, or
        // 0x8710. For kind 2 the unit scales time 1: 5000 in unit 0 becomes 5, 40 in unit 2
        // becomes 40000, and 30 in unit 1 stays 30.
        KsTelegram w;
        Bytes record;
    };
    // slot 7; value 12345 / 100 = 123.
    const Case cases[] = {
        {1, telegram(1, 100, 40000), {7, 0, 0, 0xFF, 6, 0, 2, 0, 123, 0, 0, 0, 100, 0, 0x10, 0x87, 0, 1}},
        {6, telegram(4, 100, 200), {7, 0, 0, 2, 1, 3, 0, 1, 123, 0, 0, 0, 100, 0, 200, 0, 0, 4}},
        // kind 2: time 1 goes into the second field, scaled by its unit.
        {1, telegram(2, 5000, 9, 0), {7, 0, 0, 0xFF, 5, 3, 0, 0, 123, 0, 0, 0, 0, 0, 5, 0, 0, 2}},
        {1, telegram(2, 40, 9, 2), {7, 0, 0, 0xFF, 5, 3, 0, 0, 123, 0, 0, 0, 0, 0, 0x10, 0x87, 0, 2}},
        {1, telegram(2, 30, 9, 1), {7, 0, 0, 0xFF, 5, 3, 0, 0, 123, 0, 0, 0, 0, 0, 30, 0, 0, 2}},
        {3, telegram(3, 1, 2), {7, 0, 0, 0xFF, 10, 6, 0, 0, 123, 0, 0, 0, 1, 0, 2, 0, 0, 3}},
        {3, telegram(4, 1, 2), {7, 0, 0, 0xFF, 0, 3, 0, 0, 123, 0, 0, 0, 1, 0, 2, 0, 0, 4}},
    };
    for (const Case& c : cases) {
        KsAtRecord r;
        KsAtData d;
        KsBuildAt(c.protocol, c.w, 7, &r, &d);
        EXPECT_EQ(bytes_of(r), c.record) << int(c.protocol) << "/" << c.w.kind;
        const Bytes block = bytes_of(d);
        // The block begins with the slot, the length plus 2 and the length itself, each in two
        // bytes, followed by the data.
        EXPECT_EQ(Bytes(block.begin(), block.begin() + 10), (Bytes{7, 0, 4, 0, 2, 0, 0x55, 0x66, 0, 0}));
    }
}

TEST(KsBuildEr, RecordFieldsFollowProtocolAndKind) {
    struct Case {
        uint8_t protocol;
        KsTelegram w;
        Bytes record;
    };
    // slot 3; byte 18 (0x55) is a template byte, byte 19 (0x66) the data length.
    const Case cases[] = {
        {1, telegram(1, 0, 0), {3, 0, 0, 0x55, 7, 3, 0, 1, 123, 0, 0, 0, 0x94, 0x11, 1, 0, 3, 0, 0xFF, 0, 2, 0, 0x66, 0}},
        {6, telegram(2, 0, 0), {3, 0, 0, 0x55, 0, 3, 0, 1, 123, 0, 0, 0, 0xE8, 3, 0, 0, 2, 0, 0, 0, 2, 0, 0x66, 0}},
        {1, telegram(5, 0, 7), {3, 0, 0, 0x55, 1, 3, 0, 1, 123, 0, 0, 0, 7, 0, 0xE8, 3, 2, 0, 0xFF, 0, 2, 0, 0x66, 0}},
        {3, telegram(2, 8, 9), {3, 0, 0, 0x55, 10, 6, 0, 0, 123, 0, 0, 0, 9, 0, 8, 0, 2, 0, 0xFF, 0, 0xFF, 0, 0x66, 0}},
        {3, telegram(9, 0, 0), {3, 0, 0, 0x55, 0, 3, 0, 1, 123, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0xFF, 0, 0xFF, 0, 0x66, 0}},
    };
    for (const Case& c : cases) {
        KsErRecord r;
        KsBuildEr(c.protocol, c.w, 3, &r);
        // The cast prints the protocol as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(bytes_of(r), c.record) << int(c.protocol) << "/" << c.w.kind;
    }
}

}  // namespace
