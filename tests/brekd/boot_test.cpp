// The BrekD boots against the simulated controller: every boot mode from cold and warm
// flash, flash programming with its faults, the flash CDB, DSO loading, reboot, progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "drivers/brekd/brekd_state.h"
#include "drivers/brekd/flash_cdb.h"
#include "drivers/brekd/mon_commands.h"
#include "drivers/brekd/sio_context.h"
#include "platform/clock.h"
#include "platform/seams_control.h"
#include "qorn/qorn_brekd.h"
#include "sim/brekd/brekd_sim.h"
#include "drivers/brekd/sio_bootstrap.h"
#include "tests/brekd/boot_fixture.h"
#include "tests/brekd/sim_fixture.h"

// The driver's contexts come from nothrow new; a test can make the next one of that size fail.
std::atomic<size_t> g_fail_new_of_size{0};

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    size_t want = n;
    if (g_fail_new_of_size.compare_exchange_strong(want, 0)) return nullptr;
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

std::string g_printed;
int g_loaded = 0;
std::vector<int> g_progress;
int g_stop_at = -1;  // progress report number that answers 0

int print_hook(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    g_printed += buf;
    return n;
}

void firmware_loaded(int) { ++g_loaded; }
std::vector<int> g_exceptions;
void on_exception(int code) { g_exceptions.push_back(code); }

int16_t progress(int percent) {
    g_progress.push_back(percent);
    return static_cast<int>(g_progress.size()) == g_stop_at ? 0 : 1;
}

// Flash against the container's monitor 2.05 and operating code 3.12: empty, older, the same,
// newer.
enum Flash { kEmpty, kOld, kCurrent, kNewer };

BrekdSimConfig sim_config(Flash f) {
    BrekdSimConfig c;
    c.start_running = f == kCurrent;
    c.version_major = 3;
    c.version_minor = 12;
    c.controller.monitor_version = f == kEmpty ? 0 : f == kOld ? 105 : f == kCurrent ? 205 : 206;
    c.controller.flash_operating_version = f == kEmpty ? 0 : f == kOld ? 300 : f == kCurrent ? 312 : 313;
    return c;
}

class Boot : public ::testing::Test {
protected:
    void SetUp() override {
        g_printed.clear();
        g_loaded = 0;
        g_progress.clear();
        g_stop_at = -1;
        g_exceptions.clear();
        BrekdProgressReset();
        cdb_ = tmp_.write_cdb("motor.cdb", boot_cdb());
    }
    void TearDown() override {
        SlaveSioIoctl(0, SIOCLOSEB);
        brekd_sim_stop(sim_);
        seams_clock_virtual(false);
    }
    void start(const BrekdSimConfig& c) {
        sim_ = brekd_sim_start(c);
        ASSERT_NE(sim_, nullptr);
        brekd_sim_export_env(sim_, 1);
        io_ = slave_io{};
        io_.port = 1 | 0xB5 << 8;
        io_.flash_cache = 1;
        io_.cdb_path = cdb_.c_str();
        io_.firmware_loaded = firmware_loaded;
        io_.master_exception = on_exception;
        io_.host_hook[0] = reinterpret_cast<intptr_t>(print_hook);
    }
    int boot(uint16_t mode) {
        io_.unit = mode;
        return SlaveDBoot(0, &io_);
    }
    BrekdSimFlash flash() { return brekd_sim_flash(sim_); }
    // The stored entry of a type, or null.
    const BrekdFlashEntry* entry(const BrekdSimFlash& f, uint8_t type) {
        for (const BrekdFlashEntry& e : f.entries)
            if (e.type() == type) return &e;
        return nullptr;
    }
    // The operating code answers frames after the boot.
    void expect_serving() {
        uint8_t d[3] = {1, 2, 3};
        EXPECT_EQ(SlaveSioWrite(0, d, 3), 0);
        uint8_t back[3] = {};
        EXPECT_EQ(SlaveSioRead(0, back, 3), 0);
        EXPECT_EQ(std::memcmp(back, d, 3), 0);
    }

    TempDir tmp_;
    std::string cdb_;
    BrekdSim* sim_ = nullptr;
    slave_io io_{};
};

struct ModeCase {
    uint16_t mode;
    Flash flash;
    int result;
    int monitor_programs, image_programs, file_programs, ram_boots;
    uint16_t running = 312;  // version of the operating code that runs after the boot
};

class BootModes : public Boot, public ::testing::WithParamInterface<ModeCase> {};

// Each mode from cold flash, then again from the warm slave the first boot left.
TEST_P(BootModes, ColdThenWarm) {
    const ModeCase& c = GetParam();
    start(sim_config(c.flash));
    EXPECT_EQ(boot(c.mode), c.result) << g_printed;
    BrekdSimFlash f = flash();
    EXPECT_EQ(f.monitor_programs, c.monitor_programs);
    EXPECT_EQ(f.image_programs, c.image_programs);
    EXPECT_EQ(f.file_programs, c.file_programs);
    EXPECT_EQ(f.ram_boots, c.ram_boots);
    EXPECT_EQ(f.bad_records, 0);  // every entry the monitor was given held its checks
    EXPECT_GE(f.probes, 1);
    if (c.result != 0) return;
    EXPECT_EQ(f.code, BrekdCode::Operating);
    EXPECT_EQ(f.running_version, c.running);
    EXPECT_NE(g_printed.find("BrekD slave found on COM 1\n"), std::string::npos);
    expect_serving();
    if (c.mode != 4) {
        EXPECT_NE(g_printed.find("BrekD Information\n  Serial number: 123456\n  Flash size:    2Mbyte\n"
                                 "  Cable type:    PKW 38-pole\n\n"),
                  std::string::npos)
            << g_printed;
    }
    if (c.image_programs != 0) {
        // The operating code's entry: version and date of the container's image, its sub-version.
        const BrekdFlashEntry* op = entry(f, 'F');
        ASSERT_NE(op, nullptr);
        const fw::BootImages images;
        EXPECT_EQ(op->version(), images.operating_version + images.operating_date * 10000u);
        EXPECT_EQ(op->record[21], images.operating_sub);
    }
    if (c.mode == 1) {
        EXPECT_EQ(g_loaded, 0);  // the RAM boot leaves the flash CDB alone
    } else {
        EXPECT_EQ(g_loaded, 1);
        const BrekdFlashEntry* b = entry(f, 'B');
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->name(), "motor.cdb");
        EXPECT_EQ(b->check(), kFlashCrc);
        EXPECT_EQ(b->length(), 4u * (kDsoCount + 1) + 3000 + kDsoCount * kDsoLength);
    }
    // Warm: nothing is programmed again.
    g_printed.clear();
    EXPECT_EQ(boot(c.mode), 0) << g_printed;
    BrekdSimFlash w = flash();
    EXPECT_EQ(w.monitor_programs, c.monitor_programs);
    EXPECT_EQ(w.image_programs, c.image_programs);
    EXPECT_EQ(w.file_programs, c.file_programs);
    EXPECT_EQ(g_printed.find("Program"), std::string::npos) << g_printed;
    expect_serving();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BootModes,
    ::testing::Values(ModeCase{0, kEmpty, 0, 1, 1, 1, 1}, ModeCase{0, kOld, 0, 1, 1, 1, 0},
                      ModeCase{0, kCurrent, 0, 0, 0, 1, 0}, ModeCase{1, kEmpty, 0, 0, 0, 0, 1},
                      ModeCase{1, kOld, 0, 0, 0, 0, 1}, ModeCase{1, kCurrent, 0, 0, 0, 0, 1},
                      // No programming: the monitor is brought up to date, the operating code is not
                      // written, so an empty flash has nothing to start.
                      ModeCase{4, kEmpty, -10016, 1, 0, 0, 1}, ModeCase{4, kOld, 0, 1, 0, 1, 0, 300},
                      ModeCase{4, kCurrent, 0, 0, 0, 1, 0},
                      // A newer monitor in flash stays; a newer operating code is programmed over,
                      // only the same version is kept.
                      ModeCase{0, kNewer, 0, 0, 1, 1, 0}, ModeCase{4, kNewer, 0, 0, 0, 1, 0, 313}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(Boot, FullCheckPrintsVersionsAndReportsProgressUpTo100) {
    start(sim_config(kOld));
    io_.host_callback = progress;
    ASSERT_EQ(boot(0), 0) << g_printed;
    EXPECT_NE(g_printed.find("Monitor versions CDB=V2.05, flash=V1.05\n"), std::string::npos) << g_printed;
    EXPECT_NE(g_printed.find("Program monitor V2.5:\n"), std::string::npos);
    EXPECT_NE(g_printed.find("Operating code versions CDB=V3.12, flash=V3.00\n"), std::string::npos);
    EXPECT_NE(g_printed.find("Program operating code V3.12:\n"), std::string::npos);
    EXPECT_NE(g_printed.find("Program motor.cdb:\n"), std::string::npos);
    // One scale: the monitor's bytes from 0 (its programming code of 2000 bytes, then 4000 and
    // 2000), the operating code's from 20000 (five segments of 4000), the flash CDB's from 90000
    // (its memory and file entries); the whole is 90000 and the flash CDB's bytes.
    const uint32_t cdb_bytes = 4 * (kDsoCount + 1) + 3000;
    const uint32_t total = 90000 + cdb_bytes;
    auto pct = [&](uint32_t position) { return std::clamp(int(uint64_t{position} * 100 / total), 1, 99); };
    std::vector<int> expected = {0, pct(0), pct(2000), pct(6000), pct(8000), pct(20000)};
    for (uint32_t at = 24000; at <= 40000; at += 4000) expected.push_back(pct(at));
    for (uint32_t at : {90000u, 90000u + 4 * (kDsoCount + 1), total}) expected.push_back(pct(at));
    expected.push_back(100);
    EXPECT_EQ(g_progress, expected);
}

TEST_F(Boot, HostStoppingTheProgressStopsTheBoot) {
    // At the report that starts the monitor programming, and at a segment's report.
    for (auto [stop_at, result] : {std::pair{2, -10005}, std::pair{3, -10016}}) {
        start(sim_config(kOld));
        g_progress.clear();
        BrekdProgressReset();
        io_.host_callback = progress;
        g_stop_at = stop_at;
        EXPECT_EQ(boot(0), result) << stop_at;
        EXPECT_EQ(flash().monitor_programs, 0);
        EXPECT_EQ(flash().image_programs, 0);
        SlaveSioIoctl(0, SIOCLOSEB);
        brekd_sim_stop(sim_);
        sim_ = nullptr;
    }
}

TEST_F(Boot, FlashCdbIsProgrammedExactlyWhenItDiffers) {
    start(sim_config(kCurrent));
    ASSERT_EQ(boot(0), 0);
    EXPECT_EQ(flash().file_programs, 1);
    // Same name in another letter case with the same check: up to date.
    std::string upper = tmp_.write_cdb("MOTOR.CDB", boot_cdb());
    io_.cdb_path = upper.c_str();
    ASSERT_EQ(boot(0), 0);
    EXPECT_EQ(flash().file_programs, 1);
    // Another check word: programmed again, over the old entry.
    cdb_ = tmp_.write_cdb("motor.cdb", boot_cdb({}, 0x0BADF00D));
    io_.cdb_path = cdb_.c_str();
    ASSERT_EQ(boot(4), 0);
    BrekdSimFlash f = flash();
    EXPECT_EQ(f.file_programs, 2);
    ASSERT_NE(entry(f, 'B'), nullptr);
    EXPECT_EQ(entry(f, 'B')->check(), 0x0BADF00Du);
    EXPECT_EQ(g_loaded, 3);
}

// A CDB file name longer than the name field is stored cut to the field; the next boot must
// still find it up to date.
TEST_F(Boot, LongCdbNameIsComparedOnTheNameField) {
    start(sim_config(kCurrent));
    cdb_ = tmp_.write_cdb("a-very-long-cdb-file-name.cdb", boot_cdb());
    io_.cdb_path = cdb_.c_str();
    ASSERT_EQ(boot(0), 0);
    ASSERT_EQ(boot(0), 0);
    EXPECT_EQ(flash().file_programs, 1);
    EXPECT_EQ(entry(flash(), 'B')->name(), "a-very-long-cdb-file");
}

TEST_F(Boot, NoRoomErasesStoredEntriesAndTriesAgain) {
    start(sim_config(kCurrent));
    ASSERT_EQ(boot(0), 0);
    // A new operating code and a new flash CDB, and the flash refuses the first attempt.
    fw::BootImages newer;
    newer.operating_version = 313;
    cdb_ = tmp_.write_cdb("motor.cdb", boot_cdb(newer, 0x77));
    io_.cdb_path = cdb_.c_str();
    brekd_sim_knobs(sim_)->no_room = 1;
    ASSERT_EQ(boot(0), 0) << g_printed;
    BrekdSimFlash f = flash();
    EXPECT_EQ(f.refusals, 1);
    EXPECT_EQ(f.bad_records, 0);
    EXPECT_EQ(f.erases, 1);  // the old flash CDB made room
    EXPECT_EQ(f.image_programs, 1);
    EXPECT_EQ(f.file_programs, 2);
    EXPECT_EQ(f.running_version, 313);
    // No room at all: the operating code cannot be written.
    brekd_sim_knobs(sim_)->no_room = 100;
    newer.operating_version = 314;
    cdb_ = tmp_.write_cdb("motor.cdb", boot_cdb(newer, 0x77));
    io_.cdb_path = cdb_.c_str();
    EXPECT_EQ(boot(0), -10016);
    brekd_sim_knobs(sim_)->no_room = 0;
}

TEST_F(Boot, FailedFlashCdbUpdateClearsTheCacheFlagButNotTheBoot) {
    start(sim_config(kCurrent));
    brekd_sim_knobs(sim_)->no_room = 100;  // nothing to erase helps
    ASSERT_EQ(boot(0), 0);
    EXPECT_EQ(g_loaded, 0);
    EXPECT_EQ(BrekdHostState()->flash_cache, 0u);
    brekd_sim_knobs(sim_)->no_room = 0;
}

TEST_F(Boot, WrongCheckWords) {
    // The RAM download sends a segment again until its check word comes back right.
    start(sim_config(kEmpty));
    brekd_sim_knobs(sim_)->wrong_checks = 2;
    ASSERT_EQ(boot(1), 0);
    EXPECT_EQ(brekd_sim_knobs(sim_)->wrong_checks.load(), 0);
    EXPECT_EQ(flash().ram_boots, 1);
    // The closing segment is not sent again, whatever its check word: the loader has started
    // the code, which would take the bytes as a frame.
    SlaveSioIoctl(0, SIOCLOSEB);
    brekd_sim_stop(sim_);
    start(sim_config(kEmpty));
    brekd_sim_knobs(sim_)->wrong_closing_checks = 1;
    ASSERT_EQ(boot(1), 0) << g_printed;
    EXPECT_EQ(brekd_sim_knobs(sim_)->wrong_closing_checks.load(), 0);
    EXPECT_EQ(flash().ram_boots, 1);
    EXPECT_EQ(brekd_sim_stats(sim_)->bad_checks.load(), 0);
    EXPECT_EQ(brekd_sim_stats(sim_)->echo_mismatches.load(), 0);
    expect_serving();
    // Flash programming stops at a wrong answer.
    SlaveSioIoctl(0, SIOCLOSEB);
    brekd_sim_stop(sim_);
    start(sim_config(kOld));
    brekd_sim_knobs(sim_)->wrong_checks = 1;
    EXPECT_EQ(boot(0), -10016);
    EXPECT_EQ(flash().monitor_programs, 0);
}

TEST_F(Boot, SlowEraseIsWaitedFor) {
    start(sim_config(kCurrent));
    ASSERT_EQ(boot(0), 0);
    cdb_ = tmp_.write_cdb("motor.cdb", boot_cdb({}, 0x99));
    io_.cdb_path = cdb_.c_str();
    brekd_sim_knobs(sim_)->no_room = 1;
    // Longer than any answer but the erase's is waited for; virtual time.
    brekd_sim_knobs(sim_)->erase_delay_ms = 20000;
    seams_clock_yield_step(5);
    seams_clock_virtual(true, 1000);
    const uint64_t t0 = clock_ms64();
    ASSERT_EQ(boot(4), 0) << g_printed;
    EXPECT_GE(clock_ms64() - t0, 20000u);
    seams_clock_virtual(false);
    EXPECT_EQ(flash().erases, 1);
    EXPECT_EQ(flash().file_programs, 2);
}

TEST_F(Boot, LongKeyEepromAnswerKeepsItsArea) {
    start(sim_config(kCurrent));
    brekd_sim_knobs(sim_)->key_length = 200;
    ASSERT_EQ(boot(0), 0);
    EXPECT_NE(g_printed.find("  Serial number: 123456\n"), std::string::npos);
    uint8_t serial[3] = {};
    EXPECT_EQ(SlaveSioIoctl(0, SI_IOCTL_34, reinterpret_cast<intptr_t>(serial)), 0);
    EXPECT_EQ(serial[0], 0x12);
    expect_serving();  // the whole answer was read: the stream is in step
}

// A monitor that refuses the key EEPROM still sends the bytes it announced: the boot reads
// them, says so, and the monitor stream stays in step for what follows.
TEST_F(Boot, RefusedKeyEepromLeavesTheStreamInStep) {
    start(sim_config(kCurrent));
    brekd_sim_knobs(sim_)->key_status = 0x80;
    ASSERT_EQ(boot(0), 0) << g_printed;
    EXPECT_NE(g_printed.find("BrekD Information\n  Cannot read Key-EEPROM!\n  Flash size:    2Mbyte\n"),
              std::string::npos)
        << g_printed;
    brekd_sim_knobs(sim_)->key_status = 0;
    EXPECT_EQ(SlaveSioIoctl(0, SLAVE_DSO_LOAD, intptr_t{0}), 0);
    EXPECT_EQ(flash().dso_loads, 1);
    expect_serving();
}

TEST_F(Boot, RebootAfterASlaveError) {
    start(sim_config(kCurrent));
    ASSERT_EQ(boot(0), 0);
    brekd_sim_power_cycle(sim_);
    uint8_t d[1] = {1};
    seams_clock_yield_step(20);
    seams_clock_virtual(true, 1000);
    EXPECT_LE(SlaveSioWrite(0, d, 1), -10000);
    seams_clock_virtual(false);
    EXPECT_EQ(SlaveDReboot(0, &io_), 0) << g_printed;
    EXPECT_EQ(flash().code, BrekdCode::Operating);
    expect_serving();
}

// The reboot takes its firmware from the container beside the CDB (here the CDB itself),
// never from the current folder: an old monitor left by a RAM boot is programmed.
TEST_F(Boot, RebootReadsTheContainerBesideTheCdb) {
    start(sim_config(kOld));
    ASSERT_EQ(boot(1), 0);
    EXPECT_EQ(flash().monitor_programs, 0);
    ASSERT_EQ(SlaveDReboot(0, &io_), 0) << g_printed;
    EXPECT_EQ(flash().monitor_programs, 1);
    EXPECT_EQ(flash().monitor_version, 205);
}

// Without a CDB path the reboot has no container and says so; a "firmware.gpd" in the
// current folder is never read (here its newer monitor would be programmed).
TEST_F(Boot, RebootWithoutACdbPathReadsNoContainer) {
    start(sim_config(kCurrent));
    ASSERT_EQ(boot(4), 0) << g_printed;
    fw::BootImages newer;
    newer.monitor_version = 206;
    fw::Container c;
    c.form = fw::Form::Gpd;
    c.images = fw::brekd_boot_images(newer);
    ASSERT_TRUE(fw::write_file((tmp_.dir / "firmware.gpd").string(), fw::build(c)));
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp_.dir);
    static std::string traced;
    traced.clear();
    SetDovelPrintf([](const char* format, va_list ap) {
        char line[256];
        int n = std::vsnprintf(line, sizeof line, format, ap);
        traced += line;
        return n;
    }, nullptr);
    io_.cdb_path = nullptr;
    io_.flash_cache = 0;
    g_printed.clear();
    int r = SlaveDReboot(0, &io_);
    SetDovelPrintf(nullptr, nullptr);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(r, 0) << g_printed;
    EXPECT_NE(traced.find("SlaveDReboot: no CDB path, no firmware container\n"), std::string::npos) << traced;
    EXPECT_EQ(flash().monitor_programs, 0);
    EXPECT_EQ(g_printed.find("Monitor versions"), std::string::npos) << g_printed;
    expect_serving();
}

TEST_F(Boot, DsoIsLoadedOnRequestOnce) {
    start(sim_config(kCurrent));
    ASSERT_EQ(boot(0), 0);
    EXPECT_EQ(SlaveSioIoctl(0, SLAVE_DSO_LOAD, intptr_t{0}), 0);
    BrekdSimFlash f = flash();
    EXPECT_EQ(f.dso_loads, 1);
    EXPECT_EQ(f.dso_targets, std::vector<uint32_t>{kDsoTarget});
    // Loaded once per flash-section load; an empty entry and a number at or past the table's
    // word count are none: -73 as it stands, nothing sent, no slave error for the library.
    brekd_sim_clear_requests(sim_);
    for (intptr_t n : {intptr_t{0}, intptr_t{kDsoCount}, intptr_t{kDsoCount + 1}, intptr_t{kDsoCount + 2},
                       intptr_t{1000000}, intptr_t{-1}})
        EXPECT_EQ(SlaveSioIoctl(0, SLAVE_DSO_LOAD, n), -73) << n;
    EXPECT_TRUE(brekd_sim_requests(sim_).empty());
    EXPECT_TRUE(g_exceptions.empty());
    EXPECT_EQ(flash().dso_loads, 1);
    expect_serving();
    // A new boot loads the section again.
    ASSERT_EQ(boot(0), 0);
    EXPECT_EQ(SlaveSioIoctl(0, SLAVE_DSO_LOAD, intptr_t{0}), 0);
    EXPECT_EQ(flash().dso_loads, 2);
}

// Each slave holds its own DSOs: a load marks the DSO for that slave only, and only once it
// went through; a reset slave holds none.
TEST_F(Boot, DsoMarksArePerSlaveAndSetOnlyByALoad) {
    start(sim_config(kCurrent));
    BrekdSim* other = brekd_sim_start(sim_config(kCurrent));
    ASSERT_NE(other, nullptr);
    brekd_sim_export_env(other, 2);
    slave_io io2 = io_;
    io2.port = 2 | 0xB5 << 8;
    io2.unit = 4;
    ASSERT_EQ(boot(4), 0) << g_printed;
    ASSERT_EQ(SlaveDBoot(1, &io2), 0) << g_printed;
    const intptr_t dso = 0;
    // An index without a slave loads nothing and marks nothing.
    EXPECT_EQ(SlaveSioIoctl(3, SLAVE_DSO_LOAD, dso), -10019);
    // A refused load leaves the DSO to be loaded at the next request.
    brekd_sim_knobs(sim_)->no_room = 1;
    EXPECT_EQ(SlaveSioIoctl(0, SLAVE_DSO_LOAD, dso), -10072);
    EXPECT_EQ(SlaveSioIoctl(0, SLAVE_DSO_LOAD, dso), 0);
    EXPECT_EQ(flash().dso_targets, std::vector<uint32_t>{kDsoTarget});
    // The other slave takes it too; then both hold it.
    EXPECT_EQ(SlaveSioIoctl(1, SLAVE_DSO_LOAD, dso), 0);
    EXPECT_EQ(brekd_sim_flash(other).dso_targets, std::vector<uint32_t>{kDsoTarget});
    EXPECT_EQ(SlaveSioIoctl(0, SLAVE_DSO_LOAD, dso), -73);
    EXPECT_EQ(SlaveSioIoctl(1, SLAVE_DSO_LOAD, dso), -73);
    // A reboot resets the slave: it takes the DSO again.
    ASSERT_EQ(SlaveDReboot(1, &io2), 0) << g_printed;
    EXPECT_EQ(SlaveSioIoctl(1, SLAVE_DSO_LOAD, dso), 0);
    EXPECT_EQ(brekd_sim_flash(other).dso_loads, 2);
    EXPECT_EQ(flash().dso_loads, 1);
    SlaveSioIoctl(1, SIOCLOSEB);
    brekd_sim_stop(other);
}

// No memory for a new slave's context ends every boot mode with the slave error of -2.
TEST_F(Boot, NoMemoryForTheContextIsAnError) {
    start(sim_config(kCurrent));
    io_.flash_cache = 0;
    for (uint16_t mode : {0, 1, 4}) {
        g_fail_new_of_size = sizeof(SioContext);
        EXPECT_EQ(boot(mode), -10002) << mode;
        EXPECT_EQ(g_fail_new_of_size.load(), 0u) << "no context was asked for";
    }
    EXPECT_EQ(boot(4), 0) << g_printed;
}

TEST_F(Boot, FirmwareAndFlashSectionErrors) {
    start(sim_config(kCurrent));
    // A CDB without a memory entry in its flash section fails the boot.
    cdbw::Cdb c = boot_cdb();
    c.flash.erase(c.flash.begin());
    cdb_ = tmp_.write_cdb("nomem.cdb", c);
    io_.cdb_path = cdb_.c_str();
    EXPECT_EQ(boot(0), -73);
    std::string missing = (tmp_.dir / "missing.cdb").string();
    io_.cdb_path = missing.c_str();
    EXPECT_EQ(boot(0), -73);
    // A loader longer than the loader area is not downloaded.
    fw::BootImages big;
    big.loader_size = 961;
    cdb_ = tmp_.write_cdb("bigloader.cdb", boot_cdb(big));
    io_.cdb_path = cdb_.c_str();
    EXPECT_EQ(boot(1), -10005);
    // Without the operating code in the container the full check cannot compare.
    c = boot_cdb();
    c.firmware.erase(std::remove_if(c.firmware.begin(), c.firmware.end(),
                                    [](const auto& e) { return e.first == "BREKD_OP"; }),
                     c.firmware.end());
    cdb_ = tmp_.write_cdb("noop.cdb", c);
    io_.cdb_path = cdb_.c_str();
    EXPECT_EQ(boot(0), -10005);
}

// Only the first memory entry is held in memory; a second one is sent from the file.
TEST_F(Boot, SecondMemoryEntryComesFromTheFile) {
    cdbw::Cdb c = boot_cdb();
    cdbw::FlashEntry extra;
    extra.type = 1;
    extra.target = 0x3000;
    extra.data.assign(1234, 0x77);
    c.flash.push_back(extra);
    cdb_ = tmp_.write_cdb("two.cdb", c);
    io_.cdb_path = cdb_.c_str();
    start(sim_config(kCurrent));
    ASSERT_EQ(boot(0), 0);
    EXPECT_EQ(flash().file_programs, 1);
    EXPECT_EQ(g_loaded, 1);
    expect_serving();
}

TEST_F(Boot, MuxPinIsSelectedInsteadOfTheLock) {
    start(sim_config(kCurrent));
    io_.mux_pin = 3;
    brekd_sim_clear_requests(sim_);
    EXPECT_EQ(boot(0), 0);
    auto req = brekd_sim_requests(sim_);
    ASSERT_FALSE(req.empty());
    std::vector<uint8_t> last(req.back().begin() + 2, req.back().end() - 1);
    EXPECT_EQ(last, (std::vector<uint8_t>{0x08, 5, 3, 0}));
}

}  // namespace

namespace {

// A simulator with a line rate holds its answers back by the line time of what it received,
// bootstrap bytes too: the loader's 960 bytes at 115200 baud take at least 83 ms before its 'X'.
TEST(PacedLine, TheLoaderDownloadTakesItsLineTime) {
    BrekdSimConfig config;
    config.line_baud = 115200;
    config.start_running = false;
    config.controller.monitor_version = 0;
    SimPort port;
    port.start(config);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<uint8_t> bytes = fw::image_bytes(fw::brekd_boot_images()[0]);
    void* block = std::malloc(bytes.size());
    std::memcpy(block, bytes.data(), bytes.size());
    SioImage* loader = nullptr;
    ASSERT_EQ(SioImageFromBlock(block, &loader), 0);
    port.ctx->loader_image = loader;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SioLoadLoader(port.ctx), 0);
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(brekd_sim_flash(port.sim).loader_loads, 1);
    // The bootstrap's settling wait of 100 ms, then the line time of 961 bytes.
    EXPECT_GE(ms, 100.0 + 961 * 10 * 1000.0 / 115200 * 0.95);
    port.ctx->loader_image = nullptr;
    SioImageFree(loader);
    port.stop();
}

// The older SIO slave through the stepwise boot: the fast RAM loader, and the echoed one
// after the BREAK bootstrap.
class SioStepwise : public ::testing::Test {
protected:
    void TearDown() override {
        SlaveSioIoctl(2, SIOCLOSEB);
        brekd_sim_stop(sim_);
    }
    static int read_firmware(int, const char* file, const char* name, void** image) {
        for (const fw::Image& img : fw::brekd_boot_images()) {
            if (img.name != name) continue;
            std::vector<uint8_t> b = fw::image_bytes(img);
            *image = std::malloc(b.size());
            std::memcpy(*image, b.data(), b.size());
            asked().push_back(std::string(file) + ":" + name);
            return 0;
        }
        return -2;
    }
    static std::vector<std::string>& asked() {
        static std::vector<std::string> v;
        return v;
    }
    int boot(uint16_t mode) {
        BrekdSimConfig c;
        c.ready_byte = 0xE5;
        c.start_running = false;
        sim_ = brekd_sim_start(c);
        EXPECT_NE(sim_, nullptr);
        brekd_sim_export_env(sim_, 1);
        io_ = slave_io{};
        io_.port = 1 | 0x55 << 8;
        io_.unit = mode;
        io_.cdb_path = "sio.cdb";
        io_.read_firmware_table = read_firmware;
        for (int i = 0; i < 400; ++i) {
            int r = SlaveSioBoot(2, &io_);
            if (r != 1) return r;
        }
        return 1;
    }
    BrekdSim* sim_ = nullptr;
    slave_io io_{};
};

TEST_F(SioStepwise, RamAndPromBootsLoadTheirLoaders) {
    struct Case {
        uint16_t mode;
        const char* loader;
    };
    for (Case c : {Case{1, "sio.cdb:SIO_RLD"}, Case{2, "sio.cdb:SIO_PLD"}}) {
        asked().clear();
        ASSERT_EQ(boot(c.mode), 0) << c.mode;
        BrekdSimFlash f = brekd_sim_flash(sim_);
        EXPECT_EQ(f.loader_loads, 1) << c.mode;
        EXPECT_EQ(f.ram_boots, 1);
        EXPECT_EQ(f.code, BrekdCode::Operating);
        EXPECT_EQ(f.running_version, 312);
        ASSERT_FALSE(asked().empty());
        EXPECT_EQ(asked()[0], c.loader);
        // The older slave takes no start command: it answers frames at once.
        uint8_t d[2] = {9, 8};
        EXPECT_EQ(SlaveSioWrite(2, d, 2), 0);
        SlaveSioIoctl(2, SIOCLOSEB);
        brekd_sim_stop(sim_);
        sim_ = nullptr;
        BrekdFreeImages();  // the next case loads its own loader
    }
}

}  // namespace
