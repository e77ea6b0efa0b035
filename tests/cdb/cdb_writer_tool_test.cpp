/*
 * Runs the converter as a separate process to check that its output loads and answers queries, and
 * calls cdbw::FromJson, BuildImage and FixChecksum in-process for what an exit status cannot show.
 * Process tests go through RunWriter, then load the written file with CdbLoadFile before any
 * query. Tests on error paths read the exception text instead, and the checksum test hands a built
 * image straight to CdbSetImage.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/cdb/cdb_fixture.h"
#include "qorn/qorn.h"
#include "tools/cdb_writer/cdb_writer.h"

using cdbtest::NamedEcu;

namespace {

const std::string kExample = std::string(QORN_SOURCE_DIR) + "/tools/cdb_writer/example.json";

// Both paths are single-quoted for the shell, so spaces survive but a path must not itself contain
// a single quote. The result is the raw std::system status: compare it with zero only.
int RunWriter(const std::string& in, const std::string& out) {
    std::string cmd = "'" + std::string(QORN_BIN_DIR) + "/qorn_cdbwrite' '" + in + "' '" + out + "' 2>/dev/null";
    return std::system(cmd.c_str());
}

TEST(CdbWriterTool, BuildsALoadableFileFromJson) {
    std::string out = ::testing::TempDir() + "/cdbwrite_example.cdb";
    ASSERT_EQ(RunWriter(kExample, out), 0);
    ASSERT_EQ(CdbLoadFile(out.c_str()), 0);
    uint16_t e = 0, s = 0;
    EXPECT_EQ(CdbSignalToken("door", "lock", &e, &s), 0);
    EXPECT_EQ(e, 2);
    EXPECT_EQ(CdbCards(), 1);
    EXPECT_STREQ(CdbGetSgIdent(0, 1), "SW 2.3");
    EXPECT_STREQ(CdbTelName(0, 1, 0, 0), "ANS0");
    CdbSgFindInitialise();
    EXPECT_STREQ(CdbSgGateFind(), "MOTOR");
    EXPECT_STREQ(CdbSgGateFind(), "GATEWAY");
    EXPECT_EQ(CdbSgGateFind(), nullptr);
    // The firmware container's trailer is the file's last word and points at its signature.
    std::ifstream f(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    uint32_t table = 0;
    // Copied rather than dereferenced because the last word need not be aligned in the string's
    // buffer. In a 1000-byte file it is read from offset 996.
    std::memcpy(&table, bytes.data() + bytes.size() - 4, 4);
    ASSERT_LT(table, bytes.size());
    // The 20 letters are followed by a zero byte, so the length 21 is given explicitly; without it
    // the string would end before that byte.
    EXPECT_EQ(bytes.compare(table, 21, std::string("SLAVE FIRMWARE TABLE\0", 21)), 0);
    std::remove(out.c_str());
}

TEST(CdbWriterTool, RefusesBadInput) {
    std::string bad = ::testing::TempDir() + "/cdbwrite_bad.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(bad) << "{\"ecus\": [{\"name\": 5}]}";
    EXPECT_NE(RunWriter(bad, ::testing::TempDir() + "/cdbwrite_bad.cdb"), 0);
    EXPECT_NE(RunWriter(bad + ".missing", ::testing::TempDir() + "/cdbwrite_bad.cdb"), 0);
    std::remove(bad.c_str());
}

// A misspelt key is refused with its path, not left silently at its default.
TEST(CdbWriterTool, UnknownKeysAreNamedByTheirPath) {
    struct Case {
        const char* json;
        const char* path;
    };
    const Case cases[] = {
        {R"({"versoin": 3})", "'versoin'"},
        {R"({"cards": [{"type": 1}, {"prot": 2}]})", "'cards[1].prot'"},
        {R"({"ecus": [{"name": "A"}, {"name": "B", "signals": ["x", {"name": "y", "variants": [{"timout_ms": 5}]}]}]})",
         "'ecus[1].signals[1].variants[0].timout_ms'"},
        {R"({"ecus": [{"name": "A", "requests": [[{"bytes": [1]}, {"byts": [2]}]]}]})", "'ecus[0].requests[0][1].byts'"},
        {R"({"flash": [{"target": 1, "dta": []}]})", "'flash[0].dta'"},
    };
    for (const Case& c : cases) {
        try {
            cdbw::FromJson(c.json);
            // Records the failure without leaving the loop, so one accepted description does not
            // hide the results of the others.
            ADD_FAILURE() << c.json << " was taken";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
    // Every key of the shipped descriptions is known.
    for (const char* file : {"/tools/cdb_writer/example.json", "/tools/demo/demo.json"}) {
        std::ifstream in(std::string(QORN_SOURCE_DIR) + file);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NO_THROW(cdbw::FromJson(text.str())) << file;
    }
}

TEST(CdbWriterTool, BrokenChecksumOnRequest) {
    cdbw::Cdb c;
    c.fix_checksum = false;
    c.ecus.push_back(NamedEcu("A"));
    cdbw::Bytes img = cdbw::BuildImage(c);
    EXPECT_EQ(CdbSetImage(img.data(), uint32_t(img.size())), 3);
    // Patches the same buffer in place, so the checksum alone accounts for the change from 3 to 0.
    cdbw::FixChecksum(img.data(), img.size());
    EXPECT_EQ(CdbSetImage(img.data(), uint32_t(img.size())), 0);
}

}  // namespace
