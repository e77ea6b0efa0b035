// Monitor commands over a scripted transport, the image checks, and the block operations
// against the simulator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "drivers/brekd/brekd_state.h"
#include "drivers/brekd/flash_cdb.h"
#include "drivers/brekd/mon_commands.h"
#include "drivers/brekd/sio_image.h"
#include "drivers/brekd/sio_link.h"
#include "platform/clock.h"
#include "platform/seams_control.h"
#include "tests/brekd/boot_fixture.h"
#include "tests/brekd/sim_fixture.h"
#include "tests/brekd/trace_hook_capture.h"
#include "tools/fw_writer/fw_writer.h"

namespace {

// Fake transport, image builders and fixtures for the monitor tests. The two fakes stand in for
// the line: what the code under test sends piles up in g_written, and what it reads is taken from
// g_answers, which each test fills beforehand. The hooks log into the other two globals. Since all
// four outlive a test, the Mon fixture empties them in SetUp. The Blocks tests use a simulator
// port instead.
std::vector<uint8_t> g_written;
std::deque<uint8_t> g_answers;
std::vector<std::vector<int>> g_segment_calls;
int g_progress_calls = 0;

// Joins the pieces into one stream, so tests compare bytes and do not depend on how a command was
// split.
int fake_write(SioContext*, int, uint32_t, int, int count, const SioPiece* pieces) {
    for (int i = 0; i < count; ++i) g_written.insert(g_written.end(), pieces[i].data, pieces[i].data + pieces[i].length);
    return 0;
}

// All or nothing, as a monitor that has not answered yet.
int fake_read(SioContext*, int, uint32_t, int, int count, const SioPiece* pieces) {
    // The whole need is summed before a byte is taken, so a short queue leaves both the answers
    // and the caller's buffers untouched and the same read can be repeated.
    size_t need = 0;
    for (int i = 0; i < count; ++i) need += pieces[i].length;
    if (g_answers.size() < need) return kMonErrEmpty;
    for (int i = 0; i < count; ++i)
        for (uint16_t k = 0; k < pieces[i].length; ++k) {
            // SioPiece serves both directions and its data pointer is const, so a read has to cast
            // that away to fill the buffer.
            const_cast<uint8_t*>(pieces[i].data)[k] = g_answers.front();
            g_answers.pop_front();
        }
    return 0;
}

void segment_hook(int length, int check, int answer) { g_segment_calls.push_back({length, check, answer}); }
int progress_ok(uint32_t) { return ++g_progress_calls, 1; }

// The malloc'd block is not freed here after the call; callers release only the image, with
// SioImageFree. The check is non-fatal because the function returns a value.
SioImage* image_of(const fw::Image& img) {
    std::vector<uint8_t> b = fw::image_bytes(img);
    void* block = std::malloc(b.size());
    std::memcpy(block, b.data(), b.size());
    SioImage* out = nullptr;
    EXPECT_EQ(SioImageFromBlock(block, &out), 0);
    return out;
}

fw::Image two_segments() {
    fw::Image img;
    img.name = "X";
    img.extended = true;
    img.version = 312;
    img.sub_version = 7;
    img.date = 191226;
    img.segments = {{0x1000, {1, 2, 3}, fw::segment_check({1, 2, 3})}, {0x2000, {4, 5}, fw::segment_check({4, 5})},
                    {0, {}, 0xFFFF}};
    return img;
}

// Low byte first: 0x0200 is queued as 00 02.
void answer16(uint16_t v) {
    g_answers.push_back(static_cast<uint8_t>(v));
    g_answers.push_back(static_cast<uint8_t>(v >> 8));
}

class Mon : public ::testing::Test {
protected:
    void SetUp() override {
        g_written.clear();
        g_answers.clear();
        g_segment_calls.clear();
        g_progress_calls = 0;
        // Each yield moves virtual time on, so a read that keeps finding too few answers runs into
        // its timeout without real waiting.
        seams_clock_yield_step(50);
        seams_clock_virtual(true, 1000);
    }
    void TearDown() override { seams_clock_virtual(false); }
    MonTransferRecord rec{nullptr, 0, fake_write, fake_read, nullptr, segment_hook, progress_ok};
};

TEST_F(Mon, SegmentAnswersAreCheckedAfterTheHooks) {
    SioImage* img = image_of(two_segments());
    answer16(img->segments[0].check);
    answer16(static_cast<uint16_t>(img->segments[1].check ^ 1));  // wrong
    EXPECT_EQ(MonSendSegments(&rec, img), kMonErrAnswer);
    // Two calls per segment: one before the answer with check and answer still 0, one after it
    // with the word received. The last call shows that the hook sees the wrong answer before the
    // error is returned.
    ASSERT_EQ(g_segment_calls.size(), 4u);
    EXPECT_EQ(g_segment_calls[2], (std::vector<int>{2, 0, 0}));
    EXPECT_EQ(g_segment_calls[3][2], img->segments[1].check ^ 1);
    EXPECT_EQ(g_progress_calls, 2);
    // The stream: address, length, data, check word.
    EXPECT_EQ(std::vector<uint8_t>(g_written.begin(), g_written.begin() + 11),
              (std::vector<uint8_t>{0x00, 0x10, 0, 0, 3, 0, 1, 2, 3, static_cast<uint8_t>(img->segments[0].check),
                                    static_cast<uint8_t>(img->segments[0].check >> 8)}));
    SioImageFree(img);
}

TEST_F(Mon, ProgramImageRefusals) {
    SioImage* img = image_of(two_segments());
    for (auto [answer, result] : {std::pair<uint16_t, int>{0x0200, kMonErrNoRoom}, {0x0400, kMonErrNoRoom},
                                  {0x0100, kMonErrRefused}, {0x00FF, kMonErrTransport}}) {
        g_answers.clear();
        answer16(answer);
        EXPECT_EQ(MonProgramImage(&rec, img), result) << answer;  // 0x00FF: accepted, then silence
    }
    // The entry names the operating code and carries the check of the check words.
    ASSERT_GE(g_written.size(), 37u);
    MonFlashEntry e{};
    std::memcpy(&e, g_written.data() + 1, sizeof e);
    EXPECT_STREQ(e.name, "QornGo");
    EXPECT_EQ(e.type, 'F');
    EXPECT_EQ(e.sub_version, 7);
    EXPECT_EQ(e.version, 312u + 191226u * 10000u);  // major * 100 + minor + date * 10000
    EXPECT_EQ(e.length, 5u);
    EXPECT_EQ(e.check, SegmentListCrc32(img));
    SioImageFree(img);
}

TEST_F(Mon, KeyEepromStatusesAndLength) {
    uint8_t key[kSioKeyEepromSize + 8];
    std::memset(key, 0xEE, sizeof key);
    // A refusal still announces bytes: they are read and dropped, the key area is left alone.
    struct Refusal {
        uint8_t status, count;
        int result;
    };
    for (Refusal r : {Refusal{0x81, 0, kMonErrKey2}, Refusal{0x80, 0, kMonErrKey1}, Refusal{0x80, 32, kMonErrKey1},
                      Refusal{0x81, 200, kMonErrKey2}}) {
        g_answers = {0x89, r.status, r.count};
        for (int i = 0; i < r.count; ++i) g_answers.push_back(0x55);
        g_answers.push_back(0x42);  // the next answer
        EXPECT_EQ(MonReadKeyEeprom(&rec, key, kSioKeyEepromSize), r.result) << int(r.status) << " " << int(r.count);
        EXPECT_EQ(g_answers, std::deque<uint8_t>{0x42}) << int(r.count);
        EXPECT_EQ(key[0], 0xEE);
    }
    g_answers = {0x88, 0, 0};
    EXPECT_EQ(MonReadKeyEeprom(&rec, key, kSioKeyEepromSize), kMonErrAnswer);
    // More than the key area: all of it is read, only the area is kept.
    g_answers = {0x89, 0, 200};
    for (int i = 0; i < 200; ++i) g_answers.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(MonReadKeyEeprom(&rec, key, kSioKeyEepromSize), 0);
    EXPECT_TRUE(g_answers.empty());
    EXPECT_EQ(key[kSioKeyEepromSize - 1], kSioKeyEepromSize - 1);
    EXPECT_EQ(key[kSioKeyEepromSize], 0xEE);
}

TEST_F(Mon, FlashDirectoryCountsAndFailures) {
    // Starting values that differ from the expected results, so the checks prove that the outputs
    // are written on failure as well.
    uint16_t count = 9;
    MonFlashEntry* dir = nullptr;
    bool ok = true;
    // A count beyond any flash is garbage, not a list to allocate.
    g_answers = {0x84, 0xFF, 0xFF};
    // The return value is 0 even for a garbage count; the verdict is in ok.
    EXPECT_EQ(MonReadFlashDirectory(&count, &rec, &dir, &ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(dir, nullptr);
    // A monitor that stops answering is a failure, not an empty flash.
    g_answers = {0x84, 2, 0};
    EXPECT_EQ(MonReadFlashDirectory(&count, &rec, &dir, &ok), 0);
    EXPECT_FALSE(ok);
    g_answers = {0x84, 1, 0};
    MonFlashEntry one{};
    std::memcpy(one.name, "QORNGO", 6);
    g_answers.insert(g_answers.end(), reinterpret_cast<uint8_t*>(&one), reinterpret_cast<uint8_t*>(&one) + 36);
    EXPECT_EQ(MonReadFlashDirectory(&count, &rec, &dir, &ok), 0);
    EXPECT_TRUE(ok);
    ASSERT_EQ(count, 1);
    // Case is ignored but length is not: a mere prefix of the stored name does not match.
    EXPECT_TRUE(MonNameIs(dir[0], "QornGo"));
    EXPECT_FALSE(MonNameIs(dir[0], "QornG"));
    // The directory belongs to the caller once it has been read.
    delete[] dir;
}

TEST_F(Mon, StartAndResultMapping) {
    g_answers = {0x83, 1};
    EXPECT_EQ(MonStartOperatingCode(&rec), kMonErrStartRefused);
    g_answers = {0x83, 0};
    // The refused attempt wrote its bytes too, and the size check below must count one command
    // only.
    g_written.clear();
    EXPECT_EQ(MonStartOperatingCode(&rec), 0);
    EXPECT_EQ(g_written.size(), 22u);
    EXPECT_EQ(g_written.back(), 0x83);
    struct Map {
        int from, to;
    };
    // The codes -9 and -15 have no counterpart and come out as 0, just as 0 does.
    for (Map m : {Map{-21, -51}, Map{-20, -50}, Map{-12, -72}, Map{-11, -71}, Map{-10, -70}, Map{-4, -12},
                  Map{-3, -2}, Map{-2, -205}, Map{-1, -3}, Map{-9, 0}, Map{-15, 0}, Map{0, 0}})
        EXPECT_EQ(MonResultToError(m.from), m.to) << m.from;
}

TEST(SioImage, SegmentListsAndLoadersAreChecked) {
    fw::Image img = two_segments();
    img.segments.pop_back();  // no closing segment
    std::vector<uint8_t> b = fw::image_bytes(img);
    void* block = std::malloc(b.size());
    std::memcpy(block, b.data(), b.size());
    SioImage* out = nullptr;
    EXPECT_EQ(SioImageFromBlock(block, &out), kSioErrNotLoaded);
    EXPECT_EQ(out, nullptr);
    // A segment count beyond the data ends the list where the data ends.
    img = two_segments();
    img.segment_count_override = 60000;
    img.ext_length_override = 10;
    b = fw::image_bytes(img);
    block = std::malloc(b.size());
    std::memcpy(block, b.data(), b.size());
    EXPECT_EQ(SioImageFromBlock(block, &out), kSioErrNotLoaded);
    // Loaders: the bootstrap program and at most 960 bytes in all in the first segment.
    for (auto [size, ok] : {std::pair<size_t, bool>{40, true}, {960, true}, {961, false}, {5000, false}}) {
        fw::BootImages bi;
        bi.loader_size = size;
        // image_of expects parsing to succeed, so an oversized first segment still makes a valid
        // image, only not a loader.
        SioImage* l = image_of(fw::brekd_boot_images(bi)[0]);
        EXPECT_EQ(SioImageIsLoader(l), ok) << size;
        SioImageFree(l);
    }
}

TEST(SioImage, CrcOfTheCheckWords) {
    SioImage img{};
    // Only check words enter the sum, so the data pointers may be null. 0x3412 contributes 12 34,
    // low byte first, and the closing segment's FF FF counts as well.
    img.segments = {{0, 2, nullptr, 0x3412}, {0, 0, nullptr, 0xFFFF}};
    // Reflected CRC-32, initial all ones, no final inversion, over 12 34 FF FF.
    uint32_t crc = 0xFFFFFFFFu;
    // Worked out bit by bit with the reflected polynomial, so the expected value does not come
    // from the function under test.
    for (uint8_t b : {0x12, 0x34, 0xFF, 0xFF}) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    EXPECT_EQ(SegmentListCrc32(&img), crc);
}

TEST(FlashCdb, NamesAndStamp) {
    EXPECT_STREQ(FlashCdbName("/a/b/Motor.CDB"), "Motor.CDB");
    EXPECT_STREQ(FlashCdbName("C:\\x\\y.cdb"), "y.cdb");
    EXPECT_EQ(FlashCdbFileStamp("/nonexistent/file"), 0u);
}

// Entry counts and lengths of the flash section must stay inside the file; every exit of the
// read gives -73 and a trace line that names what stopped it.
TEST(FlashCdb, SectionOutsideTheFileIsRefusedWithItsCause) {
    TempDir tmp;
    cdbw::Cdb c = boot_cdb();
    cdbw::Layout lay;
    cdbw::Bytes good = cdbw::BuildFile(c, &lay);
    size_t table = cdbw::kPreamble + lay.at("flash_table");
    struct Patch {
        size_t at;
        uint32_t value;
        size_t width;
        const char* why;  // after the file's name
    };
    const Patch patches[] = {
        {table + 8, 0xFFFFFF00u, 4, "has flash entry 0, whose data reaches past the end of the file"},
        {table + 18, 0x7FFFFFFFu, 4, "has flash entry 1, whose data reaches past the end of the file"},
        {cdbw::kPreamble + kFlashListCountField, 0xFFFF, 2,
         "has a flash list of 65535 entries that reaches past the end of the file"},
        {table + 12, kCdbFlashFile, 2, "has no flash list with an entry of type 1"},
        {0, 0, 0, "ends before its header does"},  // the file cut inside its header
    };
    const BrekdTraceHookFn saved = BrekdHostState()->trace_hook;
    BrekdHostState()->trace_hook = capture_trace;
    const std::string path = (tmp.dir / "bad.cdb").string();
    for (const Patch& p : patches) {
        cdbw::Bytes b = good;
        for (size_t i = 0; i < p.width; ++i) b[p.at + i] = static_cast<uint8_t>(p.value >> (8 * i));
        if (p.width == 0) b.resize(cdbw::kPreamble + 100);
        ASSERT_TRUE(cdbw::WriteFile(path, b));
        captured_trace().clear();
        EXPECT_EQ(LoadFlashCdbFile(path.c_str()), -73) << p.why;
        EXPECT_EQ(captured_trace(), "Flash CDB: " + path + " " + p.why + "\n");
    }
    captured_trace().clear();
    const std::string missing = (tmp.dir / "none.cdb").string();
    EXPECT_EQ(LoadFlashCdbFile(missing.c_str()), -73);
    EXPECT_EQ(captured_trace(), "Flash CDB: " + missing + " cannot be opened\n");
    captured_trace().clear();
    std::string good_path = (tmp.dir / "good.cdb").string();
    ASSERT_TRUE(cdbw::WriteFile(good_path, good));
    EXPECT_EQ(LoadFlashCdbFile(good_path.c_str()), 0);
    EXPECT_EQ(captured_trace(), "");
    EXPECT_EQ(FlashCdbProgressTotal(), 4u * (kDsoCount + 1) + 3000);
    FlashCdbFree();
    BrekdHostState()->trace_hook = saved;
}

class Blocks : public ::testing::Test {
protected:
    void SetUp() override { port.start(); }
    void TearDown() override { port.stop(); }
    SimPort port;
};

TEST_F(Blocks, OnePieceGoesOutInFullFrames) {
    std::vector<uint8_t> data(600, 0x11);
    SioPiece piece{data.data(), 600};
    // Drops the frames logged while the port started, leaving only those of the write.
    brekd_sim_clear_requests(port.sim);
    EXPECT_EQ(SioBlockWrite(port.ctx, 0, 0, 0, 1, &piece), 0);
    std::vector<size_t> sizes;
    for (auto& f : brekd_sim_requests(port.sim)) sizes.push_back(f.size() - 4);  // head, length, 2 check bytes
    EXPECT_EQ(sizes, (std::vector<size_t>{250, 250, 100}));
    // Read back across three pieces.
    std::vector<uint8_t> a(100), b(400), c(100);
    // The pieces end at bytes 100, 500 and 600 while the written frames ended at 250, 500 and 600,
    // so the middle piece spans a frame boundary.
    SioPiece pieces[3] = {{a.data(), 100}, {b.data(), 400}, {c.data(), 100}};
    EXPECT_EQ(SioBlockRead(port.ctx, 0, 0, 1, 3, pieces), 0);
    EXPECT_EQ(c[99], 0x11);
}

// A monitor busy with its flash answers late: each read attempt of an answer lasts the block
// default (15 s), the erase answer's attempts 1 s within its 60 s; virtual time.
TEST_F(Blocks, LateMonitorAnswersAreWaitedFor) {
    seams_clock_yield_step(50);
    seams_clock_virtual(true, 1000);
    ASSERT_EQ(SioControl(port.ctx, kSioCtlMonitorBegin), kSioOk);
    MonTransferRecord rec = MonRecordFor(port.ctx);
    struct Case {
        const char* what;
        uint32_t delay_ms;
    };
    for (Case c : {Case{"flash information", 14000}, Case{"erase", 20000}}) {
        const bool erase = c.what[0] == 'e';
        (erase ? port.knobs().erase_delay_ms : port.knobs().monitor_delay_ms) = static_cast<int>(c.delay_ms);
        const uint64_t t0 = clock_ms64();
        if (erase) {
            MonFlashEntry e{};
            std::memcpy(e.name, "FILE", 4);
            EXPECT_EQ(MonEraseEntry(&rec, &e), kMonOk) << c.what;
        } else {
            const uint8_t cmd = kMonFlashInfo;
            ASSERT_EQ(MonWriteBytes(&rec, &cmd, 1), kMonOk);
            uint8_t answer[6] = {};
            EXPECT_EQ(MonReadBytes(&rec, 2000, answer, sizeof answer), kMonOk) << c.what;
            EXPECT_EQ(answer[0], kMonFlashInfo);
        }
        EXPECT_GE(clock_ms64() - t0, c.delay_ms) << c.what;
        port.knobs().erase_delay_ms = 0;
        port.knobs().monitor_delay_ms = 0;
    }
}

TEST_F(Blocks, AMonitorThatKeepsAnsweringEmptyFails) {
    seams_clock_yield_step(50);
    seams_clock_virtual(true, 1000);
    // About a million empty replies, meant to outlast the timeouts below, which pass in virtual
    // time.
    port.knobs().empty_replies = 1 << 20;
    uint8_t b[2];
    SioPiece piece{b, 2};
    EXPECT_EQ(SioBlockRead(port.ctx, 0, 300, 1, 1, &piece), kMonErrEmpty);
    MonTransferRecord rec = MonRecordFor(port.ctx);
    // The same silence has two names: the block read reports it as empty, MonRead as a transport
    // error.
    EXPECT_EQ(MonRead(&rec, 500, 1, &piece), kMonErrTransport);
    port.knobs().empty_replies = 0;
}

}  // namespace
