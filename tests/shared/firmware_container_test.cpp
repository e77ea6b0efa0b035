/*
 * Runs three firmware container readers against real files made by a separate writer. standard()
 * describes a container of named images, a test may damage one field through an override, write()
 * stores the result in the test's own directory, and a reader is then called on that path. In the
 * trailer form the file's last four bytes locate the table of entries; in the GPD form a header
 * field does. The readers differ in name matching, in how their result is released and in the code
 * they give for similar damage, so expectations cannot be carried over from one to another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "shared/firmware_container.h"
#include "tools/fw_writer/fw_writer.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

// An image with the short header: the first word, a 32-bit length and the data, so five data bytes
// take 2 + 4 + 5 = 11.
fw::Image plain(const std::string& name, std::vector<uint8_t> data, uint16_t first = 0x1111) {
    fw::Image img;
    img.name = name;
    img.first_word = first;
    img.data = std::move(data);
    return img;
}

// An image with the 30-byte extended header. A segment adds 6 bytes of address and length, its
// data and a closing 16-bit word, so three data bytes take 11.
fw::Image segmented(const std::string& name, uint16_t version, std::vector<fw::Segment> segs) {
    fw::Image img;
    img.name = name;
    img.first_word = 0x2222;
    img.extended = true;
    img.version = version;
    img.sub_version = 3;
    img.date = 240517;
    img.segments = std::move(segs);
    return img;
}

// The refusal tests damage images by position, so the order matters: 0 is the plain image, 1 the
// extended one with two segments. The third covers a segment count of zero.
fw::Container standard(fw::Form form) {
    fw::Container c;
    c.form = form;
    c.prefix = std::vector<uint8_t>(37, 0xEE);
    c.images.push_back(plain("BREKD_OP", bytes({1, 2, 3, 4, 5})));
    c.images.push_back(segmented("CS_D_MONITOR_CODE", 205,
                                 {{0x1000, bytes({0xA1, 0xA2, 0xA3}), 0xC001}, {0x2000, bytes({0xB1}), 0xC002}}));
    c.images.push_back(segmented("EMPTY_SEG", 101, {}));
    return c;
}

class FirmwareContainer : public ::testing::Test {
protected:
    void SetUp() override {
        // The random number keeps parallel runs of the same test out of each other's directory.
        std::random_device rd;
        dir_ = fs::temp_directory_path() /
               ("qorn-fw-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string write(const fw::Container& c, const std::string& name = "fw.bin", fw::Layout* lay = nullptr) {
        std::string path = (dir_ / name).string();
        EXPECT_TRUE(fw::write_file(path, fw::build(c, lay)));
        return path;
    }
    std::string write_raw(const std::vector<uint8_t>& b, const std::string& name = "raw.bin") {
        std::string path = (dir_ / name).string();
        EXPECT_TRUE(fw::write_file(path, b));
        return path;
    }
    fs::path dir_;
};

// The writer lays the bytes out on its own; pin that layout down once byte by byte.
TEST_F(FirmwareContainer, WriterLayoutOfBothForms) {
    fw::Container c;
    c.images.push_back(plain("A", bytes({0xAA}), 0x0201));
    std::vector<uint8_t> expect = bytes({0x01, 0x02, 1, 0, 0, 0, 0xAA});
    const char sig[] = "SLAVE FIRMWARE TABLE";
    expect.insert(expect.end(), sig, sig + sizeof sig);
    // After the signature and its terminating zero come the count 1, the name with its zero, the
    // entry's offset 0 and the table's position 7, which is the size of the one image. int{'A'}
    // keeps the list to one element type, as the loop needs.
    for (int b : {1, 0, int{'A'}, 0, 0, 0, 0, 0, 7, 0, 0, 0}) expect.push_back(static_cast<uint8_t>(b));
    EXPECT_EQ(fw::build(c), expect);

    c.form = fw::Form::Gpd;
    std::vector<uint8_t> g = fw::build(c);
    ASSERT_EQ(g.size(), 98u + 7 + 21 + 2 + 2 + 4);
    EXPECT_EQ(std::memcmp(g.data(), "GPD", 3), 0);
    // Offsets count from byte 80, so 25 means byte 105, directly behind the image at bytes 98 to
    // 104.
    EXPECT_EQ(g[80 + 14], 18 + 7);  // table relative to 80
    EXPECT_EQ(g[98], 0x01);         // the image right after the 18-byte header
    EXPECT_EQ(g[98 + 7 + 21 + 2 + 2], 18);  // entry offset relative to 80
}

// Names match in any case but only over their full length. Version mode returns the version as its
// result; a plain image has none, hence the error for BREKD_OP.
TEST_F(FirmwareContainer, ReadTableModesFindEntriesInAnyCase) {
    fw::Layout lay;
    std::string path = write(standard(fw::Form::Trailer), "fw.bin", &lay);
    EXPECT_EQ(SIReadSlaveFirmwareTable(FW_MODE_TEST, path.c_str(), "BREKD_OP", nullptr), 0);
    EXPECT_EQ(SIReadSlaveFirmwareTable(FW_MODE_TEST, path.c_str(), "brekd_op", nullptr), 0);
    EXPECT_EQ(SIReadSlaveFirmwareTable(FW_MODE_VERSION, path.c_str(), "cs_d_monitor_code", nullptr), 205);
    EXPECT_EQ(SIReadSlaveFirmwareTable(FW_MODE_VERSION, path.c_str(), "BREKD_OP", nullptr), FW_ERR_INVALID);
    EXPECT_EQ(SIReadSlaveFirmwareTable(FW_MODE_TEST, path.c_str(), "BREKD", nullptr), FW_ERR_INVALID);
    EXPECT_EQ(SIReadSlaveFirmwareTable(FW_MODE_TEST, path.c_str(), "NOPE", nullptr), FW_ERR_INVALID);
    EXPECT_EQ(SIReadSlaveFirmwareTable(FW_MODE_TEST, path.c_str(), nullptr, nullptr), FW_ERR_INVALID);

    void* image = nullptr;
    ASSERT_EQ(SIReadSlaveFirmwareTable(FW_MODE_LOAD, path.c_str(), "BREKD_OP", &image), 0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(std::memcmp(image, bytes({0x11, 0x11, 5, 0, 0, 0, 1, 2, 3, 4, 5}).data(), 11), 0);

    // The extended image comes with its 30 header bytes and every segment byte.
    ASSERT_EQ(SIReadSlaveFirmwareTable(FW_MODE_LOAD, path.c_str(), "CS_D_MONITOR_CODE", &image), 0);
    const auto* p = static_cast<const uint8_t*>(image);
    EXPECT_EQ(GpdImageVersion(p), 205);
    EXPECT_EQ(GpdImageSegmentCount(p), 2);
    // The first segment has its header at 30 to 35, data at 36 to 38 and closing word at 39 and
    // 40. The second header fills 41 to 46, so its data byte is at 47.
    EXPECT_EQ(p[30 + 6], 0xA1);
    EXPECT_EQ(p[30 + 6 + 3 + 2 + 6], 0xB1);
    std::free(image);
}

// This reader takes the last four bytes as the table position whatever the file starts with. In a
// GPD file they are the last entry's offset, where no signature stands.
TEST_F(FirmwareContainer, ReadTableTakesGpdFileInTrailerForm) {
    std::string path = write(standard(fw::Form::Gpd));
    EXPECT_EQ(SIReadSlaveFirmwareTable(FW_MODE_TEST, path.c_str(), "BREKD_OP", nullptr), FW_ERR_INVALID);
}

TEST_F(FirmwareContainer, ReadTableRefusesBrokenContainers) {
    struct Case {
        const char* what;
        void (*breakit)(fw::Container&);
        const char* name;
        int mode;
        int expect;
    };
    // The wrapping lengths need a check that does not add in 32 bits: 0xFFFFFFFD + 6 and
    // 0xFFFFFFE5 + 30 both come to 3, which looks like a small valid size. The count of 9 is
    // paired with an absent name, since a real one would be found before the search ran out of
    // entries.
    const Case cases[] = {
        {"count 0", [](fw::Container& c) { c.count_override = 0; }, "BREKD_OP", 0, FW_ERR_INVALID},
        {"count above 32767", [](fw::Container& c) { c.count_override = 40000; }, "BREKD_OP", 0, FW_ERR_INVALID},
        {"bad signature", [](fw::Container& c) { c.bad_signature = true; }, "BREKD_OP", 0, FW_ERR_INVALID},
        {"count beyond the entries", [](fw::Container& c) { c.count_override = 9; }, "NOPE", 0, FW_ERR_READ},
        {"length past the file", [](fw::Container& c) { c.images[0].length_override = 0x1000; }, "BREKD_OP", 1,
         FW_ERR_INVALID},
        {"length that wraps with its header",
         [](fw::Container& c) { c.images[0].length_override = 0xFFFFFFFD; }, "BREKD_OP", 1, FW_ERR_INVALID},
        {"extended length that wraps with its 30 header bytes",
         [](fw::Container& c) { c.images[1].ext_length_override = 0xFFFFFFE5; }, "CS_D_MONITOR_CODE", 1,
         FW_ERR_INVALID},
        {"image offset past the file", [](fw::Container& c) { c.images[0].offset_override = 0x7FFFFFF0; },
         "BREKD_OP", 0, FW_ERR_READ},
    };
    for (const Case& k : cases) {
        fw::Container c = standard(fw::Form::Trailer);
        k.breakit(c);
        std::string path = write(c);
        void* image = nullptr;
        EXPECT_EQ(SIReadSlaveFirmwareTable(k.mode, path.c_str(), k.name, &image), k.expect) << k.what;
        EXPECT_EQ(image, nullptr) << k.what;
    }
    // A trailer offset equal to the file size points at nothing.
    std::vector<uint8_t> b = fw::build(standard(fw::Form::Trailer));
    // The last four bytes hold the table position, low byte first, so this puts the table one past
    // the final byte. The copy relies on a little-endian host.
    const auto size = static_cast<uint32_t>(b.size());
    std::memcpy(b.data() + b.size() - 4, &size, 4);
    EXPECT_EQ(SIReadSlaveFirmwareTable(0, write_raw(b).c_str(), "BREKD_OP", nullptr), FW_ERR_INVALID);
    std::FILE* f = nullptr;
    EXPECT_EQ(FindGpdEntry(write_raw(b).c_str(), "BREKD_OP", &f), FW_ERR_INVALID);

    EXPECT_EQ(SIReadSlaveFirmwareTable(0, (dir_ / "missing").c_str(), "BREKD_OP", nullptr), FW_ERR_READ);
    EXPECT_EQ(SIReadSlaveFirmwareTable(0, write_raw(bytes({1, 2})).c_str(), "BREKD_OP", nullptr), FW_ERR_READ);
    EXPECT_EQ(SIReadSlaveFirmwareTable(0, nullptr, "BREKD_OP", nullptr), FW_ERR_READ);
}

// The same pointer variable goes in again on each load, so the reader has to tell a block of its
// own from a stray value such as 0xDEADBEE0.
TEST_F(FirmwareContainer, LoadFreesOnlyBlocksItHandedOut) {
    std::string path = write(standard(fw::Form::Trailer));
    // An uninitialised caller pointer is replaced, never freed.
    void* image = reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEADBEE0));
    ASSERT_EQ(SIReadSlaveFirmwareTable(FW_MODE_LOAD, path.c_str(), "BREKD_OP", &image), 0);
    void* first = image;
    // The previous block is freed when it comes back (the leak check sees it otherwise).
    ASSERT_EQ(SIReadSlaveFirmwareTable(FW_MODE_LOAD, path.c_str(), "CS_D_MONITOR_CODE", &image), 0);
    EXPECT_NE(image, nullptr);
    // A failed load after a good one does not leave a dangling pointer behind.
    EXPECT_EQ(SIReadSlaveFirmwareTable(FW_MODE_LOAD, path.c_str(), "NOPE", &image), FW_ERR_INVALID);
    EXPECT_NE(image, nullptr);
    (void)first;
    std::free(image);
}

// Success leaves the file open at the first byte of the image header; the caller reads on from
// there and closes it. Unlike in the table reader, the case of a name counts.
TEST_F(FirmwareContainer, FindGpdEntryExactNamesInBothForms) {
    for (fw::Form form : {fw::Form::Trailer, fw::Form::Gpd}) {
        std::string path = write(standard(form));
        std::FILE* f = nullptr;
        ASSERT_EQ(FindGpdEntry(path.c_str(), "BREKD_OP", &f), 0);
        uint8_t head[6];
        ASSERT_EQ(std::fread(head, 1, 6, f), 6u);
        std::fclose(f);
        EXPECT_EQ(head[0], 0x11);
        EXPECT_EQ(head[2], 5);
        ASSERT_EQ(FindGpdEntry(path.c_str(), "CS_D_MONITOR_CODE", &f), 0);
        std::fclose(f);
        for (const char* miss : {"brekd_op", "BREKD", "BREKD_OPX", "NOPE"}) {
            EXPECT_EQ(FindGpdEntry(path.c_str(), miss, &f), FW_ERR_INVALID) << miss;
            // f still holds the handle closed above when the misses begin, so this shows that a
            // failed lookup resets it.
            EXPECT_EQ(f, nullptr);
        }
        EXPECT_EQ(FindGpdEntry(path.c_str(), nullptr, &f), FW_ERR_INVALID);
    }
}

TEST_F(FirmwareContainer, FindGpdEntryDefaultFileName) {
    write(standard(fw::Form::Gpd), "firmware.gpd");
    fs::path old = fs::current_path();
    fs::current_path(dir_);
    std::FILE* f = nullptr;
    EXPECT_EQ(FindGpdEntry(nullptr, "BREKD_OP", &f), 0);
    if (f != nullptr) std::fclose(f);
    f = nullptr;
    EXPECT_EQ(FindGpdEntry("", "EMPTY_SEG", &f), 0);
    if (f != nullptr) std::fclose(f);
    // The working directory belongs to the whole process, so it is restored before TearDown
    // removes dir_. The checks above use EXPECT, which does not leave the test and skip this line.
    fs::current_path(old);
}

TEST_F(FirmwareContainer, FindGpdEntryRefusesBrokenContainers) {
    struct Case {
        const char* what;
        fw::Form form;
        void (*breakit)(fw::Container&);
        int expect;
    };
    // 80 is added to the offsets stored in the GPD form. In 32 bits 0xFFFFFFF0 + 80 wraps to 64, a
    // position inside the file, so the sum has to be made wider or checked beforehand.
    const Case cases[] = {
        {"gpd table past the file", fw::Form::Gpd, [](fw::Container& c) { c.table_offset_override = 100000; },
         FW_ERR_INVALID},
        {"gpd table position that wraps", fw::Form::Gpd,
         [](fw::Container& c) { c.table_offset_override = 0xFFFFFFF0; }, FW_ERR_INVALID},
        {"trailer past the file", fw::Form::Trailer, [](fw::Container& c) { c.table_offset_override = 100000; },
         FW_ERR_INVALID},
        {"count 0", fw::Form::Gpd, [](fw::Container& c) { c.count_override = 0; }, FW_ERR_INVALID},
        {"bad signature", fw::Form::Trailer, [](fw::Container& c) { c.bad_signature = true; }, FW_ERR_INVALID},
        {"entry offset past the file", fw::Form::Gpd,
         [](fw::Container& c) { c.images[0].offset_override = 0xFFFFFFF0; }, FW_ERR_INVALID},
    };
    for (const Case& k : cases) {
        fw::Container c = standard(k.form);
        k.breakit(c);
        std::FILE* f = nullptr;
        EXPECT_EQ(FindGpdEntry(write(c).c_str(), "BREKD_OP", &f), k.expect) << k.what;
        EXPECT_EQ(f, nullptr) << k.what;
    }
    std::FILE* f = nullptr;
    EXPECT_EQ(FindGpdEntry((dir_ / "missing").c_str(), "BREKD_OP", &f), FW_ERR_READ);
    // Two bytes are too few for a trailer and count as an invalid container, where the table
    // reader gives a read error. Once a file starts with GPD its header is expected, and missing
    // header bytes are a read error.
    EXPECT_EQ(FindGpdEntry(write_raw(bytes({1, 2}), "short").c_str(), "BREKD_OP", &f), FW_ERR_INVALID);
    EXPECT_EQ(FindGpdEntry(write_raw(bytes({'G', 'P', 'D', 0, 0}), "gpdshort").c_str(), "BREKD_OP", &f),
              FW_ERR_READ);
    EXPECT_EQ(FindGpdEntry(write_raw(bytes({1, 2}), "x").c_str(), "BREKD_OP", nullptr), FW_ERR_READ);
}

// The result is an array of blocks: element 0 holds the image header, and the elements from 1 up
// to the segment count hold one segment each.
TEST_F(FirmwareContainer, ReadGpdFirmwareSegments) {
    for (fw::Form form : {fw::Form::Trailer, fw::Form::Gpd}) {
        std::string path = write(standard(form));
        GpdFirmware img = nullptr;
        ASSERT_EQ(ReadGpdFirmware(path.c_str(), "CS_D_MONITOR_CODE", &img), 0);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img[0][0], 0x22);
        EXPECT_EQ(GpdImageVersion(img[0]), 205);
        EXPECT_EQ(img[0][6 + 14], 3);  // sub-version carried along
        ASSERT_EQ(GpdImageSegmentCount(img[0]), 2);
        EXPECT_EQ(GpdSegmentAddress(img[1]), 0x1000u);
        ASSERT_EQ(GpdSegmentLength(img[1]), 3);
        // The length 3 covers the data alone, but the closing word follows in the same block, low
        // byte first, so five bytes are compared.
        EXPECT_EQ(std::memcmp(GpdSegmentData(img[1]), bytes({0xA1, 0xA2, 0xA3, 0x01, 0xC0}).data(), 5), 0);
        EXPECT_EQ(GpdSegmentAddress(img[2]), 0x2000u);
        EXPECT_EQ(std::memcmp(GpdSegmentData(img[2]), bytes({0xB1, 0x02, 0xC0}).data(), 3), 0);
        FreeGpdFirmware(&img);
        EXPECT_EQ(img, nullptr);

        ASSERT_EQ(ReadGpdFirmware(path.c_str(), "EMPTY_SEG", &img), 0);
        EXPECT_EQ(GpdImageSegmentCount(img[0]), 0);
        FreeGpdFirmware(&img);
    }
    FreeGpdFirmware(nullptr);
    GpdFirmware none = nullptr;
    FreeGpdFirmware(&none);
}

TEST_F(FirmwareContainer, ReadGpdFirmwareRefusals) {
    struct Case {
        const char* what;
        const char* name;
        void (*breakit)(fw::Container&);
        uint16_t expect;
    };
    // The two segments take 6 + 3 + 2 = 11 and 6 + 1 + 2 = 9 bytes, so a length of 12 ends one
    // byte into the second. A count of 3 asks for a segment that is not there, and the short
    // header of BREKD_OP describes no segments.
    const Case cases[] = {
        {"no such entry", "NOPE", [](fw::Container&) {}, GPD_ERR_INVALID},
        {"plain header", "BREKD_OP", [](fw::Container&) {}, GPD_ERR_INVALID},
        {"closing segment missing", "CS_D_MONITOR_CODE",
         [](fw::Container& c) { c.images[1].segment_count_override = 3; }, GPD_ERR_INVALID},
        {"segment runs past its entry", "CS_D_MONITOR_CODE",
         [](fw::Container& c) { c.images[1].ext_length_override = 12; }, GPD_ERR_INVALID},
        {"entry runs past the file", "CS_D_MONITOR_CODE",
         [](fw::Container& c) { c.images[1].ext_length_override = 0xFFFFFFF0; }, GPD_ERR_INVALID},
    };
    for (const Case& k : cases) {
        fw::Container c = standard(fw::Form::Gpd);
        k.breakit(c);
        // The stray start value shows that a refusal overwrites the pointer instead of leaving it
        // as it was.
        GpdFirmware img = reinterpret_cast<GpdFirmware>(static_cast<uintptr_t>(0xDEADBEE0));
        EXPECT_EQ(ReadGpdFirmware(write(c).c_str(), k.name, &img), k.expect) << k.what;
        EXPECT_EQ(img, nullptr) << k.what;
    }
    GpdFirmware img = nullptr;
    EXPECT_EQ(ReadGpdFirmware((dir_ / "missing").c_str(), "X", &img), GPD_ERR_READ);
}

}  // namespace
