#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/cdb/cdb_fixture.h"
#include "qorn/qorn.h"
#include "shared/firmware_container.h"
#include "tools/cdb_writer/cdb_writer.h"
#include "tools/fw_writer/fw_writer.h"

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
            ADD_FAILURE() << c.json << " was taken";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
    // Every key of the shipped descriptions is known.
    for (const char* file : {"/tools/cdb_writer/example.json", "/tools/cdb_writer/slaves.json"}) {
        std::ifstream in(std::string(QORN_SOURCE_DIR) + file);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NO_THROW(cdbw::FromJson(text.str())) << file;
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The data bytes of a segmented image's segment i, with the check word behind them.
std::vector<uint8_t> SegmentBytes(GpdFirmware fw, uint16_t i) {
    const uint8_t* d = GpdSegmentData(fw[i]);
    return std::vector<uint8_t>(d, d + GpdSegmentLength(fw[i]) + 2);
}

// Firmware entries from their parts: the writer lays out the headers, the segments and their
// check words, and adds the BrekD boot images on request; raw "data" stays the whole image.
TEST(CdbWriterTool, FirmwareEntriesFromTheirParts) {
    const std::string path = ::testing::TempDir() + "/cdbwrite_firmware.cdb";
    cdbw::Cdb c = cdbw::FromJson(R"({
      "ecus": [{"name": "A", "signals": ["S"]}],
      "brekd_boot_images": true,
      "firmware": [
        {"name": "PLAIN", "payload": "ab"},
        {"name": "VERSIONED", "version": 703, "sub_version": 2, "payload": [1, 2, 3]},
        {"name": "SEGMENTS", "version": 100, "segments": [
          {"address": 4096, "data": [16, 17]}, {"address": 8192, "data": "xy", "check": 4660}, {"address": 0}]},
        {"name": "RAW", "data": [9, 0, 1, 0, 0, 0, 42]}
      ]})");
    ASSERT_TRUE(cdbw::WriteFile(path, cdbw::BuildFile(c)));
    ASSERT_EQ(CdbLoadFile(path.c_str()), 0);
    EXPECT_EQ(SIReadSlaveFirmwareTable(2, path.c_str(), "VERSIONED", nullptr), 703);
    EXPECT_EQ(SIReadSlaveFirmwareTable(2, path.c_str(), "BREKD_OP", nullptr), fw::BootImages{}.operating_version);
    EXPECT_EQ(SIReadSlaveFirmwareTable(0, path.c_str(), "CS_D_BOOT_RAM_CODE", nullptr), 0);
    EXPECT_EQ(SIReadSlaveFirmwareTable(0, path.c_str(), "CS_D_MONITOR_BOOT_CODE", nullptr), 0);
    for (const auto& [name, whole] : std::vector<std::pair<const char*, std::vector<uint8_t>>>{
             {"PLAIN", {0, 0, 2, 0, 0, 0, 'a', 'b'}}, {"RAW", {9, 0, 1, 0, 0, 0, 42}}}) {
        void* image = nullptr;
        ASSERT_EQ(SIReadSlaveFirmwareTable(1, path.c_str(), name, &image), 0) << name;
        EXPECT_EQ(std::memcmp(image, whole.data(), whole.size()), 0) << name;
        FreeFirmwareImage(image);
    }
    GpdFirmware seg = nullptr;
    ASSERT_EQ(ReadGpdFirmware(path.c_str(), "SEGMENTS", &seg), 0);
    EXPECT_EQ(GpdImageVersion(seg[0]), 100);
    ASSERT_EQ(GpdImageSegmentCount(seg[0]), 3);
    EXPECT_EQ(GpdSegmentAddress(seg[1]), 4096u);
    const uint16_t crc = fw::segment_check({16, 17});
    EXPECT_EQ(SegmentBytes(seg, 1), (std::vector<uint8_t>{16, 17, uint8_t(crc), uint8_t(crc >> 8)}));
    EXPECT_EQ(GpdSegmentAddress(seg[2]), 8192u);
    EXPECT_EQ(SegmentBytes(seg, 2), (std::vector<uint8_t>{'x', 'y', 0x34, 0x12}));
    EXPECT_EQ(GpdSegmentLength(seg[3]), 0);
    FreeGpdFirmware(&seg);
    // Raw bytes are the whole image: header parts beside them would be lost silently.
    EXPECT_THROW(cdbw::FromJson(R"({"firmware": [{"name": "X", "data": [1], "version": 3}]})"), std::exception);
    std::remove(path.c_str());
}

// A container written behind a CDB keeps the CDB's own firmware list: its images stay listed
// beside the new ones, and a new image of the same name replaces the old one.
TEST(CdbWriterTool, FirmwareWriterKeepsThePrefixFirmwareList) {
    const std::string dir = ::testing::TempDir();
    const std::string in = dir + "/fwmerge_in.cdb", out = dir + "/fwmerge_out.cdb", file = dir + "/fwmerge.bin";
    cdbw::Cdb c;
    c.ecus.push_back(NamedEcu("A"));
    c.firmware = {{"KEPT", {0, 0, 1, 0, 0, 0, 0x4B}}, {"REPLACED", {0, 0, 1, 0, 0, 0, 0x4F}}};
    ASSERT_TRUE(cdbw::WriteFile(in, cdbw::BuildFile(c)));
    std::ofstream(file, std::ios::binary) << "new";
    const std::string cmd = "'" + std::string(QORN_BIN_DIR) + "/qorn_fw_writer' --prefix '" + in + "' '" + out +
                            "' REPLACED='" + file + "':5 ADDED='" + file + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(CdbLoadFile(out.c_str()), 0);
    struct Entry {
        const char* name;
        std::string bytes;  // the whole image
    };
    const Entry expected[] = {
        {"KEPT", std::string("\0\0\1\0\0\0K", 7)},
        {"REPLACED", std::string("\0\0\0\0\0\0", 6) + std::string("\0\0\3\0\0\0\5\0", 8)},
        {"ADDED", std::string("\0\0\3\0\0\0new", 9)},
    };
    for (const Entry& e : expected) {
        void* image = nullptr;
        ASSERT_EQ(SIReadSlaveFirmwareTable(1, out.c_str(), e.name, &image), 0) << e.name;
        EXPECT_EQ(std::string(static_cast<const char*>(image), e.bytes.size()), e.bytes) << e.name;
        FreeFirmwareImage(image);
    }
    EXPECT_EQ(SIReadSlaveFirmwareTable(2, out.c_str(), "REPLACED", nullptr), 5);
    // The CDB body stands as it was, in front of everything.
    const std::string before = ReadFile(in), after = ReadFile(out);
    EXPECT_EQ(after.compare(0, before.size(), before), 0);
    for (const std::string& p : {in, out, file}) std::remove(p.c_str());
}

// Both writers keep one rule: an image named like a built-in boot image replaces it (the
// readers take the first entry of a name, so an image listed after it would never be found),
// and the list names it once.
TEST(CdbWriterTool, UserImageReplacesTheBuiltInBootImageOfItsName) {
    const std::string dir = ::testing::TempDir();
    const std::string json_cdb = dir + "/replace_json.cdb", cli_out = dir + "/replace_cli.gpd",
                      file = dir + "/replace_op.bin";
    cdbw::Cdb c = cdbw::FromJson(R"({
      "ecus": [{"name": "A", "signals": ["S"]}],
      "brekd_boot_images": true,
      "firmware": [{"name": "BREKD_OP", "version": 999, "payload": "mine"},
                   {"name": "EXTRA", "payload": "x"}, {"name": "EXTRA", "payload": "second"}]})");
    ASSERT_TRUE(cdbw::WriteFile(json_cdb, cdbw::BuildFile(c)));
    std::ofstream(file, std::ios::binary) << "mine";
    const std::string cmd = "'" + std::string(QORN_BIN_DIR) + "/qorn_fw_writer' --gpd --boot-images '" + cli_out +
                            "' BREKD_OP='" + file + "':999";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const size_t boot_images = fw::brekd_boot_images().size();
    for (const std::string& path : {json_cdb, cli_out}) {
        GpdFirmware op = nullptr;
        ASSERT_EQ(ReadGpdFirmware(path.c_str(), "BREKD_OP", &op), 0) << path;
        EXPECT_EQ(GpdImageVersion(op[0]), 999) << path;
        FreeGpdFirmware(&op);
        // The other boot images stay, and no name is listed twice.
        std::FILE* f = nullptr;
        ASSERT_EQ(FindGpdEntry(path.c_str(), "CS_D_MONITOR_CODE", &f), 0) << path;
        std::fclose(f);
        const std::string bytes = ReadFile(path);
        size_t listed = 0;
        for (size_t at = bytes.find(std::string("BREKD_OP\0", 9)); at != std::string::npos;
             at = bytes.find(std::string("BREKD_OP\0", 9), at + 1))
            ++listed;
        EXPECT_EQ(listed, 1u) << path;
    }
    EXPECT_EQ(SIReadSlaveFirmwareTable(2, json_cdb.c_str(), "BREKD_OP", nullptr), 999);
    EXPECT_EQ(c.firmware.size(), boot_images + 1) << "one EXTRA, the later one";
    void* extra = nullptr;
    ASSERT_EQ(SIReadSlaveFirmwareTable(1, json_cdb.c_str(), "EXTRA", &extra), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(extra) + 6, 6), "second");
    FreeFirmwareImage(extra);
    for (const std::string& p : {json_cdb, cli_out, file}) std::remove(p.c_str());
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
