/*
 * Checks how a CDB image becomes the loaded one, g_cdb, from memory and from a file. The tests let
 * the writer turn SampleCdb into bytes, vary or damage those bytes, and compare the load result: 0
 * for success, 1 for a file that is missing or incomplete, 3 for a wrong word sum, 4 for a version
 * or layout that does not fit. After a refusal ExpectNoCdb looks for leftovers of an earlier load.
 * The image and its build series are global, so a test has to load or drop an image before it
 * relies on them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/cdb/cdb_fixture.h"

using namespace cdbtest;

namespace {

// The running test's name goes into the path, so two tests that both write good.cdb do not share a
// file. current_test_info() is null when no test runs, so call this from a test body only.
std::string TempPath(const char* name) {
    return ::testing::TempDir() + "/cdb_image_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "_" + name;
}

// Uses EXPECT because an ASSERT macro needs a function that returns void; after a failed write the
// caller still gets the path and carries on.
std::string WriteCdbFile(const char* name, const cdbw::Bytes& bytes) {
    std::string path = TempPath(name);
    EXPECT_TRUE(cdbw::WriteFile(path, bytes));
    return path;
}

// Result 3 tells an absent CDB apart from an unknown ECU (1) or signal (2). The telegram name is
// an empty string, not null, for a token that SampleCdb does have.
void ExpectNoCdb() {
    EXPECT_FALSE(g_cdb.loaded);
    EXPECT_EQ(CdbCards(), 0);
    uint16_t e = 0, s = 0;
    EXPECT_EQ(CdbSignalToken("MOTOR", "Rpm", &e, &s), 3);
    EXPECT_STREQ(CdbTelName(kMotor, 0, 0, 0), "");
    EXPECT_STREQ(CdbVersionText(), "");
}

// 490, 493 and 499 divided by 10 all give 49; 489 gives 48 and 500 gives 50, and both are refused.
// The order of the cases counts: 500 follows the accepted 499, so its empty text also shows that a
// refused load drops the previous version text.
TEST(CdbImage, VersionAcceptedWhenItsTensMatchTheStamp) {
    const struct {
        uint32_t version;
        int result;
        const char* text;
    } cases[] = {{489, 4, ""}, {490, 0, "V4.90"}, {493, 0, "V4.93"}, {499, 0, "V4.99"}, {500, 4, ""}, {0, 4, ""}};
    for (const auto& c : cases) {
        cdbw::Cdb d = SampleCdb();
        d.version = c.version;
        LoadedImage img;
        EXPECT_EQ(img.load(d), c.result) << c.version;
        EXPECT_STREQ(CdbVersionText(), c.text) << c.version;
        std::string path = WriteCdbFile("version.cdb", cdbw::BuildFile(d));
        EXPECT_EQ(CdbLoadFile(path.c_str()), c.result) << "file " << c.version;
        std::remove(path.c_str());
    }
}

TEST(CdbImage, FileLoads) {
    cdbw::Cdb d = SampleCdb();
    std::string path = WriteCdbFile("good.cdb", cdbw::BuildFile(d));
    ASSERT_EQ(CdbLoadFile(path.c_str()), 0);
    EXPECT_TRUE(g_cdb.loaded);
    EXPECT_EQ(CdbCards(), 2);
    EXPECT_STREQ(CdbVersionText(), "V4.93");
    uint16_t pin = 0, slave = 0;
    ASSERT_TRUE(CdbGetMuxPin(&pin, &slave));
    EXPECT_EQ(pin, 7);
    EXPECT_EQ(slave, 1);
    CdbCardRecord card;
    ASSERT_TRUE(CdbGetCard(1, &card));
    EXPECT_EQ(card.type, 3);
    EXPECT_EQ(uint32_t(card.port), 0x300u);
    // Cards 0 and 1 exist, so 2 is the first index out of range.
    EXPECT_FALSE(CdbGetCard(2, &card));
    std::remove(path.c_str());
}

TEST(CdbImage, LengthFieldZeroTakesTheRestOfTheFileIntoTheSum) {
    cdbw::Cdb d = SampleCdb();
    d.length_field_zero = true;
    // The writer must not set the sum yet: the bytes appended below belong to the image and would
    // make it wrong.
    d.fix_checksum = false;
    cdbw::Bytes file = cdbw::BuildFile(d);
    file.insert(file.end(), {1, 2, 3});  // a short last word
    // The preamble is not part of the sum, and the call has to follow the insert so that the three
    // new bytes are counted.
    cdbw::FixChecksum(file.data() + cdbw::kPreamble, file.size() - cdbw::kPreamble);
    std::string path = WriteCdbFile("rest.cdb", file);
    ASSERT_EQ(CdbLoadFile(path.c_str()), 0);
    EXPECT_EQ(g_cdb.length, file.size() - cdbw::kPreamble);
    file.back() ^= 1;  // the extra bytes count: a change there breaks the sum
    cdbw::WriteFile(path, file);
    EXPECT_EQ(CdbLoadFile(path.c_str()), 3);
    ExpectNoCdb();
    std::remove(path.c_str());
}

TEST(CdbImage, FileFailures) {
    EXPECT_EQ(CdbLoadFile(TempPath("missing.cdb").c_str()), 1);
    EXPECT_EQ(CdbLoadFile(nullptr), 1);
    cdbw::Bytes file = cdbw::BuildFile(SampleCdb());
    // In a file the image follows the preamble, so the length field at image offset 4 sits at file
    // offset 84, and a file of 195 bytes leaves only 115 for the header. A length that claims more
    // than the file holds gives 1, like a missing file.
    const struct {
        const char* what;
        std::function<void(cdbw::Bytes&)> damage;
        int result;
    } cases[] = {
        {"shorter than preamble and header", [](cdbw::Bytes& f) { f.resize(195); }, 4},
        {"header length below the header", [](cdbw::Bytes& f) { cdbw::Put32(f, 84, 100); }, 4},
        {"header length beyond the file", [](cdbw::Bytes& f) { cdbw::Put32(f, 84, uint32_t(f.size())); }, 1},
        {"image cut short", [](cdbw::Bytes& f) { f.resize(f.size() - 8); }, 1},
        {"word sum not zero", [](cdbw::Bytes& f) { f[200] ^= 0x40; }, 3},
    };
    for (const auto& c : cases) {
        // A good load first, so that a failure must also drop it.
        std::string good = WriteCdbFile("good.cdb", file);
        ASSERT_EQ(CdbLoadFile(good.c_str()), 0);
        cdbw::Bytes bad = file;
        c.damage(bad);
        std::string path = WriteCdbFile("bad.cdb", bad);
        EXPECT_EQ(CdbLoadFile(path.c_str()), c.result) << c.what;
        ExpectNoCdb();
        // A failed load must also let go of the buffer that the good load before it had filled.
        EXPECT_EQ(g_cdb.file_buffer, nullptr) << c.what;
        std::remove(path.c_str());
        std::remove(good.c_str());
    }
}

// Damage to the header's table positions is refused at load, with the sum made right again so
// that the layout check is what refuses it.
TEST(CdbImage, DamagedLayoutIsRefused) {
    LoadedImage base;
    ASSERT_EQ(base.load(SampleCdb()), 0);
    const uint32_t len = uint32_t(base.bytes.size());
    // Plain numbers are offsets in the header; base.layout gives the places the writer chose. An
    // offset of len is the first one past the last byte, and a count of 0xFFFF makes a table run
    // out of the image although its start is valid.
    const struct {
        const char* what;
        uint32_t at;
        uint32_t value;
        int width;
        int result;
    } cases[] = {
        {"length field below header", 4, 115, 4, 4},
        {"length field beyond image", 4, len + 4, 4, 4},
        {"card table offset beyond image", 20, len, 4, 4},
        {"card count beyond image", base.layout["card_table"], 0xFFFF, 2, 4},
        {"identification count beyond image", base.layout["ident_table"], 0xFFFF, 2, 4},
        {"supplier table offset beyond image", 12, 0xFFFFFFF0u, 4, 4},
        {"ECU count beyond its tables", 36, 0xFFFF, 2, 4},
        {"ECU name table beyond image", 28, len - 4, 4, 4},
        {"ECU index table beyond image", 32, len - 20, 4, 4},
        {"ECU hash table beyond image", 38, len, 4, 4},
        {"ECU hash slot count beyond image", 42, 0xFFFF, 2, 4},
        {"build-series list beyond image", 48, len, 4, 4},
        {"build-series count beyond the names", 44, 0xFFFF, 2, 4},
        {"gateway table beyond image", 60, len - 2, 4, 4},
        {"mux-pin record beyond image", 104, len - 2, 4, 4},
    };
    for (const auto& c : cases) {
        // Working on a copy leaves base intact, so each case carries only its own damage.
        LoadedImage img = base;
        img.patch(c.at, c.value, c.width);
        EXPECT_EQ(img.reload(), c.result) << c.what;
        ExpectNoCdb();
    }
    LoadedImage sum = base;
    // There is no fix() after this change, so the wrong sum is what gives 3 instead of 4.
    sum.bytes[130] ^= 1;
    EXPECT_EQ(sum.reload(), 3);
    ExpectNoCdb();
    EXPECT_EQ(CdbSetImage(nullptr, 200), 4);
    EXPECT_EQ(CdbSetImage(base.bytes.data(), 115), 4);
    ExpectNoCdb();
}

TEST(CdbImage, WordSum) {
    // Words are little-endian: eight bytes give 1 + 2 = 3, and the two left over, 3 and 4, count
    // as 0x0403.
    const uint8_t bytes[] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 4};
    EXPECT_EQ(CdbWordSum(bytes, 0), 0u);
    EXPECT_EQ(CdbWordSum(bytes, 8), 3u);
    EXPECT_EQ(CdbWordSum(bytes, 10), 3u + 0x0403u);
    // 12294 bytes are 3073 full words and a rest of two bytes. The sum wraps at 32 bits: each full
    // word counts as -1, so the result is 65535 - 3073 = 62462.
    std::vector<uint8_t> big(3 * 4096 + 6, 0xFF);
    EXPECT_EQ(CdbWordSum(big.data(), big.size()), uint32_t(3 * 1024 + 1) * 0xFFFFFFFFu + 0xFFFFu);
    LoadedImage img;
    ASSERT_EQ(img.load(SampleCdb()), 0);
    EXPECT_TRUE(CdbCheckSum(0));
    EXPECT_TRUE(CdbCheckSum(g_cdb.length));
    EXPECT_FALSE(CdbCheckSum(g_cdb.length + 4));
}

TEST(CdbImage, SelectBuildSeriesCountsFromTheEndOfTheList) {
    LoadedImage img;
    ASSERT_EQ(img.load(SampleCdb()), 0);
    // With three names, series = 2 - list position, so S_A at position 0 is series 2. A null or
    // empty name selects series 0 as a success; an unknown name, or one that matches only in part,
    // also ends at series 0 but returns 1.
    const struct {
        const char* name;
        int result;
        uint16_t series;
    } cases[] = {{"S_B", 0, 1}, {"s_a", 0, 2}, {"S_C", 0, 0}, {nullptr, 0, 0}, {"", 0, 0},
                 {"S_", 1, 0},  {"S_AX", 1, 0}, {"nope", 1, 0}};
    for (const auto& c : cases) {
        // Starts each case from series 2, so that a fall back to 0 shows as a real change.
        CdbSelectBuildSeries("S_A");
        EXPECT_EQ(CdbSelectBuildSeries(c.name), c.result) << (c.name ? c.name : "null");
        EXPECT_EQ(g_cdb.build_series, c.series) << (c.name ? c.name : "null");
    }
    EXPECT_EQ(CdbGetSeriesRecord(1), kCdbNone);  // a names list holds no records
    EXPECT_EQ(g_cdb.build_series, 0);
    CdbSelectBuildSeries("S_A");
    ASSERT_EQ(img.reload(), 0);
    EXPECT_EQ(g_cdb.build_series, 0);  // every load starts at series 0
}

TEST(CdbImage, SeriesRecordByTokenThenTokenZeroThenFirst) {
    cdbw::Cdb d = SampleCdb();
    d.series_as_names = false;
    // Records take four bytes, so tokens 5, 0 and 7 stand at list, list + 4 and list + 8. Token 9
    // is absent and falls back to the record of token 0, at position 1, which is series 2 - 1 = 1.
    d.series_tokens = {5, 0, 7};
    LoadedImage img;
    ASSERT_EQ(img.load(d), 0);
    const uint32_t list = img.layout["series_list"];
    const struct {
        uint16_t token;
        uint32_t record;
        uint16_t series;
    } cases[] = {{7, list + 8, 0}, {5, list, 2}, {9, list + 4, 1}, {0, list + 4, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(CdbGetSeriesRecord(c.token), c.record) << c.token;
        EXPECT_EQ(g_cdb.build_series, c.series) << c.token;
    }
    EXPECT_EQ(CdbSelectBuildSeries("S_A"), 1);  // records hold no names
    // Neither 9 nor 0 is in this list, so the first record is the answer. The build series becomes
    // 0 here, not the 1 that position 0 of a two-entry list would give.
    d.series_tokens = {5, 6};
    ASSERT_EQ(img.load(d), 0);
    EXPECT_EQ(CdbGetSeriesRecord(9), img.layout["series_list"]);
    EXPECT_EQ(g_cdb.build_series, 0);
}

TEST(CdbImage, NoCdbAnswers) {
    // The tests before this one may have left an image loaded; DropCdb replaces it with one that
    // is refused.
    DropCdb();
    ExpectNoCdb();
    EXPECT_EQ(CdbSelectBuildSeries("S_A"), 1);
    EXPECT_EQ(CdbGetSeriesRecord(0), kCdbNone);
    EXPECT_FALSE(g_cdb.loaded);
    // Even an empty range has no sum to check without an image.
    EXPECT_FALSE(CdbCheckSum(0));
    EXPECT_FALSE(CdbCheckSum(4));
    EXPECT_FALSE(CdbGetMuxPin(nullptr, nullptr));
}

}  // namespace
