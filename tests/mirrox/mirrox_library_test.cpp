// The older build through its exports: the CDB format it reads, its error texts, its own
// services and far texts, the slave keywords it knows and the texts that name them.
#include <cstring>

#include "platform/mem16.h"
#include "tests/mirrox/mirrox_fixture.h"

namespace {

using mirrox::Library;
using mirrox::TempDir;

constexpr int kNotReady = -73;
constexpr int kIncompatible = -74;
constexpr int kParse = -68;

class Mirrox : public ::testing::Test {
protected:
    void SetUp() override {
        mirrox::errors().clear();
        lib_.load();
    }
    Library lib_;
    TempDir tmp_;
};

TEST_F(Mirrox, OnlyTheOlderCdbFormatIsAccepted) {
    struct Case {
        uint32_t version;
        int result;
        const char* version_text;
    };
    const Case cases[] = {
        {480, 0, "V4.80"},
        {485, 0, "V4.85"},
        {489, 0, "V4.89"},
        {479, kIncompatible, nullptr},
        {490, kIncompatible, nullptr},
        {493, kIncompatible, nullptr},  // the format QORN reads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        cdbw::Cdb cdb = mirrox::older_cdb();
        cdb.version = c.version;
        const std::string path = tmp_.write("v" + std::to_string(c.version) + ".cdb", cdb);
        uint32_t index = 0;
        EXPECT_EQ(lib_.init(&index, 1, path.c_str(), "COM1"), c.result);
        if (c.version_text != nullptr) {
            EXPECT_EQ(lib_.text_of(17).substr(0, 5), c.version_text);
        }
    }
}

TEST_F(Mirrox, ErrorTextsAreThoseOfTheOlderTables) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {-192, "Slave DLL not found"},
        {-10300, " IPStack initialization error"},  // the 09xxx number is left out
        {-10000, "unknown error"},
        {-10721, " TorqueHeart driver error"},     // a row only this table holds
        {-10725, "unknown error"},                 // a row it does not hold
        {-10033, "unknown error"},
        {-10400, " GPD function main() not defined"},
        {-10321, " unexpected response from BrekX/BrekY/VORK"},
        {-10242, " USB device interface reports error (driver installed?)"},
        {-74, "CDB is incompatible with QORN.EXE or slave firmware"},  // rows beside them unchanged
        {-3051, "User exception <1>"},
    };
    for (const Case& c : cases) {
        const char* t = nullptr;
        ASSERT_EQ(lib_.service(0, 1, 23, intptr_t{c.code}, &t), 0);
        EXPECT_STREQ(t, c.text) << c.code;
    }
}

std::string far_text(uint32_t far) {
    const char* flat = static_cast<const char*>(mem16_to_flat(far, 201, true));
    return flat != nullptr ? std::string(flat) : std::string("(no block)");
}

TEST_F(Mirrox, FarTextsAreReadBackThroughTheirSixteenBitAddress) {
    uint32_t far = 0, again = 0;
    ASSERT_EQ(lib_.service(0, 1, 1280, &far), 0);
    ASSERT_NE(far, 0u);
    EXPECT_EQ(far_text(far), "V3.06, 13.09.04");
    ASSERT_EQ(lib_.service(0, 1, 1281, &again), 0);
    EXPECT_EQ(again, far);  // one block, overwritten by every far-text call
    EXPECT_EQ(far_text(far), "V3.74, 05.11.05");
    ASSERT_EQ(lib_.service(0, 1, 1284, intptr_t{-10300}, &again), 0);
    EXPECT_EQ(again, far);
    EXPECT_EQ(far_text(far), " IPStack initialization error");
    // The whole 201 bytes are in the block and the last one is the terminator.
    const char* flat = static_cast<const char*>(mem16_to_flat(far, 201, true));
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat[200], '\0');
    EXPECT_EQ(flat[199], '\0');

    // The CDB format text once a CDB is loaded.
    uint32_t index = 0;
    ASSERT_EQ(lib_.init(&index, 1, tmp_.write("m.cdb", mirrox::older_cdb()).c_str(), "COM1"), 0);
    ASSERT_EQ(lib_.service(0, 1, 1282, &again), 0);
    EXPECT_EQ(far_text(again), "V4.85");
}

TEST_F(Mirrox, FarTextsWithoutSixteenBitMemoryHandOutZeroUntilABlockCanBeHad) {
    mem16_set_subsystem_absent(true);
    uint32_t far = 0xFFFFFFFF;
    EXPECT_EQ(lib_.service(0, 1, 1280, &far), 0);
    EXPECT_EQ(far, 0u);
    mem16_set_subsystem_absent(false);
    EXPECT_EQ(lib_.service(0, 1, 1281, &far), 0);
    EXPECT_EQ(far_text(far), "V3.74, 05.11.05");
}

TEST_F(Mirrox, ServicesBeforeInitialisation) {
    EXPECT_EQ(lib_.text_of(0), "V3.06, 13.09.04");
    EXPECT_EQ(lib_.text_of(306), "V3.74, 05.11.05");
    EXPECT_EQ(lib_.service(0, 1, 1285), 0);
    EXPECT_EQ(lib_.service(0, 1, 1287, intptr_t{1}, intptr_t{2}, intptr_t{3}), 0);
    EXPECT_EQ(lib_.service(0, 1, 1289), 0);
    EXPECT_EQ(lib_.service(0, 1, 1290, intptr_t{1}, intptr_t{2}, intptr_t{3}), 0);
    // The codes of the newer build are ready-state services here that do nothing.
    for (int code : {1088, 1089, 1090, 1091, 1092}) EXPECT_EQ(lib_.service(0, 1, code, intptr_t{0}), kNotReady) << code;
    EXPECT_TRUE(mirrox::errors().empty());
    // Service 1286 without any slave opened: no ioctl can be called.
    uint8_t counters[20] = {};
    EXPECT_EQ(lib_.service(0, 1, 1286, counters), kNotReady);
}

TEST_F(Mirrox, SlaveKeywordsAndTheirDescriptions) {
    struct Case {
        const char* slave;
        int result;
        const char* description;
    };
    const Case cases[] = {
        {"COM1", 0, "Slaveless on COM1"},
        {"COM3 MUX", 0, "Slaveless on COM3"},
        {"Corvex", kParse, nullptr},  // no Corvex slave in this build
        {"BrekV", kParse, nullptr},
        {"PV D000 BOGUS", kParse, nullptr},
    };
    const std::string cdb = tmp_.write("m.cdb", mirrox::older_cdb());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slave);
        uint32_t index = 0;
        ASSERT_EQ(lib_.init(&index, 1, cdb.c_str(), c.slave), c.result);
        if (c.description != nullptr) {
            EXPECT_EQ(lib_.text_of(308, static_cast<int>(index)), c.description);
        }
        if (c.result == 0) {
            EXPECT_EQ(lib_.service(static_cast<int>(index), 1, 30), 0);
        }
    }
}

}  // namespace
