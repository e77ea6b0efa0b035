// Logon, firmware checks and transfers, the flash disk, the flash CDB and DSO frames, device
// services and the container reader.
#include "tests/vci/vci_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

using namespace vcitest;

namespace {

int count_of(const std::vector<std::string>& v, const std::string& s) {
    int n = 0;
    for (const auto& x : v) n += x == s;
    return n;
}

TEST(VciGpd, FindsEntriesExactlyOrBySuffixInBothForms) {
    fs::path dir = fs::temp_directory_path() / ("qorn-vci-gpd-" + std::to_string(process_id()));
    fs::create_directories(dir);
    for (fw::Form form : {fw::Form::Trailer, fw::Form::Gpd}) {
        fw::Container c = vci_container();
        c.form = form;
        std::string path = (dir / "fw.gpd").string();
        ASSERT_TRUE(fw::write_file(path, fw::build(c)));
        struct Case {
            const char* name;
            int rc;
            uint32_t version;
        };
        // A plain name must match exactly, case included; a leading star matches the end of a name
        // in any case. The ending operating_code fits the TL image too, and the first in the
        // container wins, 305.
        for (Case k : {Case{"VCI_CS_OPERATING_CODE", 0, 305}, Case{"*operating_code", 0, 305},
                       Case{"*TL_OPERATING_CODE", 0, 201}, Case{"VCI_CS_OPERATING_COD", -91, 0},
                       Case{"vci_cs_operating_code", -91, 0}, Case{"*nothing", -91, 0}}) {
            SCOPED_TRACE(k.name);
            FILE* f = nullptr;
            uint32_t length = 0, version = 0;
            EXPECT_EQ(GpdOpenStream(path.c_str(), k.name, false, &f, &length, &version), k.rc);
            EXPECT_EQ(version, k.version);
            if (f != nullptr) std::fclose(f);
        }
        FILE* f = nullptr;
        uint32_t length = 0, version = 0;
        ASSERT_EQ(GpdOpenStream(path.c_str(), "VCI_CS_OPERATING_CODE", true, &f, &length, &version), 0);
        // With the third argument true the length includes 30 bytes of headers, so 25000 becomes
        // 25030; the extraction below writes the bare image.
        EXPECT_EQ(length, 25000u + 30u);
        std::fclose(f);
        std::string out = (dir / "extract.bin").string();
        ASSERT_EQ(GpdExtract(path.c_str(), "VCI_CE_MONITOR_CODE", out.c_str()), 0);
        EXPECT_EQ(read_file(out).size(), 12000u);
        EXPECT_EQ(GpdExtract(path.c_str(), "VCI_CE_MONITOR_CODE", (dir / "no" / "x").string().c_str()), -92);
        uint32_t versions[4];
        ASSERT_EQ(GpdVersions(path.c_str(), kVciNameTable, 4, versions), 0);
        EXPECT_EQ(versions[2], 305u);
    }
    // Broken containers.
    fw::Container bad = vci_container();
    bad.bad_signature = true;
    std::string path = (dir / "bad.gpd").string();
    ASSERT_TRUE(fw::write_file(path, fw::build(bad)));
    FILE* f = nullptr;
    EXPECT_EQ(GpdOpenEntry(path.c_str(), "VCI_QORN_CODE_H86", &f), -90);
    fw::Container cut = vci_container();
    cut.table_offset_override = 0x7FFFFFF0;
    ASSERT_TRUE(fw::write_file(path, fw::build(cut)));
    EXPECT_EQ(GpdOpenEntry(path.c_str(), "VCI_QORN_CODE_H86", &f), -90);
    // The missing file is reported before the null name and null result pointer come into play.
    EXPECT_EQ(GpdOpenEntry((dir / "missing.gpd").string().c_str(), nullptr, nullptr), -90);
    // Cut anywhere, a container gives an error and never a wild read.
    size_t whole = fw::build(vci_container()).size();
    // The cuts range from an empty file to one byte short. Either code will do: -90 when the
    // container cannot be read, -91 when the entry is not found in it.
    for (size_t cut_at : {size_t{0}, size_t{3}, size_t{40}, whole / 2, whole - 30, whole - 4, whole - 1}) {
        fw::Container t = vci_container();
        t.truncate_to = cut_at;
        ASSERT_TRUE(fw::write_file(path, fw::build(t)));
        uint32_t length = 0, version = 0;
        FILE* g = nullptr;
        int rc = GpdOpenStream(path.c_str(), "*QORN_CODE_H86", false, &g, &length, &version);
        EXPECT_TRUE(rc == -90 || rc == -91) << cut_at << ": " << rc;
        if (g != nullptr) std::fclose(g);
    }
    fs::remove_all(dir);
}

// An extract that cannot be written to its end leaves no half copy behind (the file size limit
// of the process stops the writes).
TEST(VciGpd, AnExtractThatFailsLeavesNoFile) {
    fs::path dir = fs::temp_directory_path() / ("qorn-vci-extract-" + std::to_string(process_id()));
    fs::create_directories(dir);
    const std::string container = (dir / "firmware.gpd").string(), target = (dir / "server.zip").string();
    ASSERT_TRUE(fw::write_file(container, fw::build(vci_container())));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* was = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = GpdExtract(container.c_str(), "VCI_CE_MONITOR_CODE", target.c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, was);
    EXPECT_EQ(rc, kVciErrTempFile);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(GpdExtract(container.c_str(), "VCI_CE_MONITOR_CODE", target.c_str()), 0);
    EXPECT_EQ(fs::file_size(target), 12000u);
    fs::remove_all(dir);
}

TEST_F(VciSession, FirmwareCheckWritesTheFlashOnlyWhenVersionsDiffer) {
    ASSERT_EQ(logon(), 0);
    // The simulated flash starts empty, so both files differ from the container and are written,
    // each with its 30 header bytes.
    ASSERT_EQ(SIVCICheckFirmware(slave, container.c_str(), 0, nullptr), 0);
    auto written = from_mux<std::vector<std::string>>([](vcimux::Mux& m) { return m.written; });
    EXPECT_EQ(written, (std::vector<std::string>{"OstrelGo", "TLSlave"}));
    auto files = from_mux<std::vector<vcimux::FlashFile>>([](vcimux::Mux& m) { return m.flash; });
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].version, 305u);
    EXPECT_EQ(files[0].attribute, 1);
    EXPECT_EQ(files[0].data.size(), 25030u);  // image with its headers
    EXPECT_EQ(files[1].data.size(), 4030u);
    // Up to date: nothing is written again.
    ASSERT_EQ(SIVCICheckFirmware(slave, container.c_str(), 0, nullptr), 0);
    EXPECT_EQ(from_mux<size_t>([](vcimux::Mux& m) { return m.written.size(); }), 2u);
    // The slots follow kVciNameTable: 2 is the operating code and 3 the TL code.
    EXPECT_EQ(slave->flash_versions[2], 305u);
    EXPECT_EQ(slave->flash_versions[3], 201u);
    // No progress library beside the driver: nothing of it was loaded.
    EXPECT_FALSE(FlyerLoaded());
}

// An image whose length runs past the file is refused before the multiplexer sees a byte.
TEST_F(VciSession, ImageLongerThanItsFileIsRefusedBeforeAnyTransfer) {
    fw::Container c = vci_container();
    // The image claims 200000 bytes, more than the whole container holds. Both ways to send it, to
    // the flash and as a stream to RAM, must find this out before the first command or chunk goes
    // out.
    c.images[2].ext_length_override = 200000;
    ASSERT_TRUE(fw::write_file(container, fw::build(c)));
    ASSERT_EQ(logon(), 0);
    VciActivateTransfer(slave);
    EXPECT_EQ(SIVCIProgramFlash("VCI_CS_OPERATING_CODE", container.c_str(), slave, "OstrelGo"), -90);
    EXPECT_EQ(SIVCITransferStream(container.c_str(), "VCI_CS_OPERATING_CODE", slave, nullptr, VCISVRCMD_LOAD_RAM), -90);
    EXPECT_TRUE(from_mux<std::vector<uint8_t>>([](vcimux::Mux& m) { return m.commands; }).empty());
    EXPECT_TRUE(vci_sim_record(sim).chunks.empty());
    // The connection is still in step.
    uint32_t free_bytes = 0;
    EXPECT_EQ(VciFlashInfo(slave, nullptr, &free_bytes), 0);
}

TEST_F(VciSession, ContainerWithoutTlFirmwareLeavesTheTlFileAlone) {
    ASSERT_TRUE(fw::write_file(container, fw::build(vci_container(false))));
    ASSERT_EQ(logon(), 0);
    // Version 150 is already in the flash and the container offers nothing, which the log shows as
    // 150 against 0. Missing TL firmware is no error: the check returns 0 and writes only
    // OstrelGo.
    vci_sim_mux(sim, [](vcimux::Mux& m, vcimux::Faults&) { m.flash.push_back({"TLSlave", "", 1, 150, 0, {1, 2}}); });
    ASSERT_EQ(SIVCICheckFirmware(slave, container.c_str(), 0, nullptr), 0);
    EXPECT_EQ(from_mux<std::vector<std::string>>([](vcimux::Mux& m) { return m.written; }),
              (std::vector<std::string>{"OstrelGo"}));
    EXPECT_NE(log().find("Check TLSlave versions 150 0\n.. firmware not available for download\n"), std::string::npos);
}

TEST_F(VciSession, MonitorLoadAndIntegrityTestWhenTheLogonAsksForIt) {
    struct Case {
        uint8_t status;
        uint16_t report;
        int rc;
    };
    // A status of 8 is a failed integrity test. It turns into -708 only when the settings ask for
    // a report; otherwise the check returns 0.
    for (Case c : {Case{0, 0, 0}, Case{8, 0, 0}, Case{8, 1, -708}}) {
        SCOPED_TRACE(c.status * 10 + c.report);
        // Each round needs a logon of its own; in the first, slave is still null. A
        // logon_service_result of 0 then makes the logon return 1, the answer that calls for the
        // monitor.
        SIVCIClose(&slave);
        knobs->logon_service_result.store(0);
        settings.report_flash_integrity_failure = c.report;
        faults([&](vcimux::Faults& f) { f.integrity_status = c.status; });
        ASSERT_EQ(logon(), 1);
        size_t before = vci_sim_record(sim).chunks.size();
        EXPECT_EQ(SIVCICheckFirmware(slave, container.c_str(), 1, nullptr), c.rc);
        VciSimRecord r = vci_sim_record(sim);
        // Only RAM chunks after the logon are added up: 10000 and 2000 give the monitor's 12000
        // bytes without its headers.
        uint32_t ram = 0;
        for (size_t i = before; i < r.chunks.size(); ++i)
            if (r.chunks[i].code == VCISVRCMD_LOAD_RAM) ram += r.chunks[i].size;
        EXPECT_EQ(ram, 12000u);  // the monitor, behind its headers
    }
}

// Each try of the RAM load asks for the server's version first, then streams the entry; a stream
// the multiplexer refuses is tried again, three tries in all, and the last refusal is the result.
TEST_F(VciSession, RamLoadStreamsTheBootEntry) {
    ASSERT_EQ(logon(), 0);
    struct Case {
        int refused;  // streams the multiplexer refuses at their first chunk
        int rc, tries;
    } cases[] = {{0, 0, 1}, {2, 0, 3}, {3, 0x33, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        knobs->ram_failures.store(c.refused);
        const VciSimRecord before = vci_sim_record(sim);
        EXPECT_EQ(SIVCIFirmwareToRAM(slave, container.c_str(), kVciBootEntry), c.rc);
        const VciSimRecord after = vci_sim_record(sim);
        std::vector<uint8_t> codes;  // version requests and RAM chunks, in order
        for (size_t i = before.codes.size(); i < after.codes.size(); ++i)
            if (after.codes[i] == VCISVRCMD_VERSION || after.codes[i] == VCISVRCMD_LOAD_RAM) codes.push_back(after.codes[i]);
        std::vector<uint8_t> expected;
        for (int t = 0; t < c.tries; ++t) {
            expected.push_back(VCISVRCMD_VERSION);
            expected.insert(expected.end(), t < c.refused ? 1 : 4, VCISVRCMD_LOAD_RAM);  // 30001 bytes: 4 chunks
        }
        EXPECT_EQ(codes, expected);
    }
    knobs->ram_failures.store(0);
    const size_t chunks = vci_sim_record(sim).chunks.size();
    ASSERT_EQ(SIVCIFirmwareToRAM(slave, container.c_str(), kVciBootEntry), 0);
    VciSimRecord r = vci_sim_record(sim);
    uint32_t total = 0;
    for (size_t i = chunks; i < r.chunks.size(); ++i) total += r.chunks[i].code == VCISVRCMD_LOAD_RAM ? r.chunks[i].size : 0;
    EXPECT_EQ(total, 30001u);
    EXPECT_EQ(slave->transfer_flag.load(), 1);
    EXPECT_EQ(SIVCIFirmwareToRAM(slave, container.c_str(), "VCI_NOT_THERE"), -91);
}

// A dropped connection leaves the multiplexer running: a command it had half received is
// still there on the next connection, and gone once the operating code is loaded anew.
TEST_F(VciSession, FreshOperatingCodeForgetsAHalfReceivedCommand) {
    auto buffered = [&] { return from_mux<size_t>([](vcimux::Mux& m) { return m.model.Buffered(); }); };
    auto wait_buffered = [&](size_t n) {
        // Asks every 10 ms for up to about five seconds and then returns the count, reached or
        // not, so a failed comparison shows the real number.
        for (int i = 0; i < 500 && buffered() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return buffered();
    };
    ASSERT_EQ(logon(), 0);
    ASSERT_EQ(SIVCIFirmwareToRAM(slave, container.c_str(), kVciBootEntry), 0);
    slave->exports_active.store(1);
    VciActivateTransfer(slave);
    const uint8_t half[2] = {0x0A, 0x01};  // two bytes of a four-byte command record
    ASSERT_EQ(SlaveCommand(slave, 2, SIFS_WRITE_DATA, half, nullptr, 0), 0);
    // SlaveCommand returning 0 does not mean that the multiplexer has taken the bytes, so the test
    // waits for both before it cuts the connection.
    ASSERT_EQ(wait_buffered(2), 2u);
    vci_sim_drop(sim);
    SIVCIClose(&slave);
    ASSERT_EQ(logon(), 0);
    EXPECT_EQ(buffered(), 2u) << "a new connection alone resets nothing";
    ASSERT_EQ(SIVCIFirmwareToRAM(slave, container.c_str(), kVciBootEntry), 0);
    EXPECT_EQ(buffered(), 0u);
}

TEST_F(VciSession, NoFlashSpaceMakesRoomWithoutTouchingKeptFiles) {
    ASSERT_EQ(logon(), 0);
    vci_sim_mux(sim, [](vcimux::Mux& m, vcimux::Faults& f) {
        // The three files take 27000 bytes and the new one needs 25030, too much for 45000.
        // Without Scratch it is 18000 + 25030 = 43030, which fits, so Old may stay. Keep has
        // attribute 1 and is not up for deletion.
        f.capacity = 45000;
        m.flash.push_back({"Keep", "", 1, 1, 0, std::vector<uint8_t>(9000)});
        m.flash.push_back({"Scratch", "", 0, 1, 0, std::vector<uint8_t>(9000)});
        m.flash.push_back({"Old", "", 0, 1, 0, std::vector<uint8_t>(9000)});
    });
    VciActivateTransfer(slave);
    EXPECT_EQ(SIVCIProgramFlash("VCI_CS_OPERATING_CODE", container.c_str(), slave, "OstrelGo"), 0);
    auto deleted = from_mux<std::vector<std::string>>([](vcimux::Mux& m) { return m.deleted; });
    EXPECT_EQ(deleted, (std::vector<std::string>{"Scratch"}));
    auto names = from_mux<std::vector<std::string>>([](vcimux::Mux& m) {
        std::vector<std::string> n;
        for (auto& f : m.flash) n.push_back(f.name);
        return n;
    });
    EXPECT_EQ(count_of(names, "Keep"), 1);
    EXPECT_EQ(count_of(names, "OstrelGo"), 1);
    // Far too big even after every free file went: no space.
    faults([](vcimux::Faults& f) { f.capacity = 20000; });
    EXPECT_EQ(SIVCIProgramFlash("VCI_CS_OPERATING_CODE", container.c_str(), slave, "OstrelGo"), -703);
    EXPECT_EQ(count_of(from_mux<std::vector<std::string>>([](vcimux::Mux& m) { return m.deleted; }), "Keep"), 0);
}

TEST_F(VciSession, DirectoryCountsThatAreNotWholeEntriesLeaveNothingBehind) {
    ASSERT_EQ(logon(), 0);
    VciActivateTransfer(slave);
    vci_sim_mux(sim, [](vcimux::Mux& m, vcimux::Faults& f) {
        // Makes the directory's count 21 too large, which is not a whole entry; the surplus must
        // not be taken for a second file.
        f.directory_extra = 21;
        m.flash.push_back({"OstrelGo", "", 1, 305, 0, {1}});
    });
    ASSERT_EQ(VciPrintDirectory(slave), 0);
    EXPECT_EQ(slave->flash_entries, 1);
    EXPECT_EQ(slave->flash_versions[2], 305u);
    uint32_t free_bytes = 0;
    EXPECT_EQ(VciFlashInfo(slave, nullptr, &free_bytes), 0);
    // One mebibyte of flash less the single byte of file data.
    EXPECT_EQ(free_bytes, (1u << 20) - 1);
    faults([](vcimux::Faults& f) { f.directory_extra = 0; });
    vci_sim_mux(sim, [](vcimux::Mux& m, vcimux::Faults&) { m.flash.clear(); });
    ASSERT_EQ(VciPrintDirectory(slave), 0);
    EXPECT_EQ(slave->flash_entries, 0);
    // A file that is gone must not leave its version in the slot, or the firmware check could take
    // the flash to be up to date.
    EXPECT_EQ(slave->flash_versions[2], 0u);
}

// A flash reply that arrived too late for its command never answers the next one.
TEST_F(VciSession, LateFlashReplyDoesNotAnswerTheNextCommand) {
    ASSERT_EQ(logon(), 0);
    VciActivateTransfer(slave);
    slave->exports_active.store(0);
    vci_sim_mux(sim, [](vcimux::Mux& m, vcimux::Faults&) { m.Inject({0x5A, 0, 1, 0, 0, 0, 7, 0, 0, 0}); });
    // All ten bytes must lie in the control ring before the command goes out, or they would not
    // count as a late reply. The wait lasts about two and a half seconds at most.
    for (int i = 0; i < 500 && RingFill(&slave->control_ring) < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(RingFill(&slave->control_ring), 10);
    uint32_t free_bytes = 0;
    ASSERT_EQ(VciFlashInfo(slave, nullptr, &free_bytes), 0);
    EXPECT_EQ(free_bytes, 1u << 20);
}

class VciFlashCdb : public VciSession {
protected:
    void boot_dso() {
        ASSERT_EQ(logon(), 0);
        VciActivateTransfer(slave);
        // The flag has to be on before VciReadDsoTable, which without it returns 0 even for a null
        // path.
        VciBoot()->flash_cache = 1;
        ASSERT_EQ(VciReadDsoTable(cdb.c_str()), 0);
        desc.cdb_path = cdb.c_str();
        desc.firmware_loaded = [](int index) { loaded_index = index; };
        loaded_index = -1;
    }
    // The callback captures nothing and so writes to a static; -1 means it has not been called.
    static inline int loaded_index = -1;
    slave_io desc{};
};

TEST_F(VciFlashCdb, WrittenExactlyWhenItDiffers) {
    boot_dso();
    // Written at 1700000000.1234567 s: the open names the low 32 bits of the file time (100-ns
    // steps since 1601).
    const timespec written[2] = {{1700000000, 123456700}, {1700000000, 123456700}};
    ASSERT_EQ(utimensat(AT_FDCWD, cdb.c_str(), written, 0), 0);
    const uint64_t file_time = (1700000000ull + 11644473600ull) * 10000000ull + 1234567ull;
    EXPECT_EQ(UpdateFlashCDB(slave, &desc, 3), 0);
    EXPECT_EQ(loaded_index, 3);
    EXPECT_EQ(from_mux<int>([](vcimux::Mux& m) { return m.cdb_opens; }), 1);
    EXPECT_EQ(from_mux<std::vector<uint32_t>>([](vcimux::Mux& m) { return m.frames; }),
              (std::vector<uint32_t>{0x100, 0x101, 0x1FF}));
    auto cdb_file = from_mux<vcimux::FlashFile>([](vcimux::Mux& m) { return m.flash.at(0); });
    EXPECT_EQ(cdb_file.name, "DIAGNOSE.CD");  // cut to 11 characters
    EXPECT_EQ(cdb_file.type, "qorn");
    EXPECT_EQ(cdb_file.check, 0xC0FFEEu);
    EXPECT_EQ(cdb_file.version, static_cast<uint32_t>(file_time));
    EXPECT_EQ(cdb_file.data.size(), 3000u + 12000u + 8u);
    // Up to date: not written again.
    loaded_index = -1;
    EXPECT_EQ(UpdateFlashCDB(slave, &desc, 3), 0);
    EXPECT_EQ(loaded_index, 3);
    EXPECT_EQ(from_mux<int>([](vcimux::Mux& m) { return m.cdb_opens; }), 1);
    // A new check value writes it again.
    ASSERT_TRUE(cdbw::WriteFile(cdb, cdbw::BuildFile(dso_cdb(0xBEEF))));
    ASSERT_EQ(VciReadDsoTable(cdb.c_str()), 0);
    EXPECT_EQ(UpdateFlashCDB(slave, &desc, 3), 0);
    EXPECT_EQ(from_mux<int>([](vcimux::Mux& m) { return m.cdb_opens; }), 2);
}

// A second frame of the index type is sent from the file with its own size, not from the
// memory of the first.
TEST_F(VciFlashCdb, SecondIndexTypeFrameComesFromTheFile) {
    cdbw::Cdb c = dso_cdb(5);
    c.flash.push_back({0x300, 1, pattern(9000, 7)});
    ASSERT_TRUE(cdbw::WriteFile(cdb, cdbw::BuildFile(c)));
    // The file must be replaced before boot_dso, which reads the table. The new frame is the last
    // to be written, so its 9000 bytes are the tail of the flash file, where the first index frame
    // has only 8.
    boot_dso();
    EXPECT_EQ(UpdateFlashCDB(slave, &desc, 3), 0);
    auto cdb_file = from_mux<vcimux::FlashFile>([](vcimux::Mux& m) { return m.flash.at(0); });
    std::vector<uint8_t> tail(cdb_file.data.end() - 9000, cdb_file.data.end());
    EXPECT_EQ(tail, pattern(9000, 7));
}

TEST_F(VciFlashCdb, UnreadableDirectoryIsNotUpToDate) {
    boot_dso();
    faults([](vcimux::Faults& f) { f.directory_status = 4; });
    // Returning 0 here does not mean that the CDB is ready: with the directory unreadable the
    // driver cannot tell what the flash holds, so it writes nothing, skips the callback and turns
    // the flash cache off.
    EXPECT_EQ(UpdateFlashCDB(slave, &desc, 3), 0);
    EXPECT_EQ(loaded_index, -1);
    EXPECT_EQ(VciBoot()->flash_cache, 0u);
    EXPECT_EQ(from_mux<int>([](vcimux::Mux& m) { return m.cdb_opens; }), 0);
}

TEST_F(VciFlashCdb, OnDemandFrameLoadsOnceAndIndicesAreBounded) {
    boot_dso();
    // Index 1 is the second id in the index frame, 0x201. Asking again for a frame already loaded
    // gives kVciErrNoFrame, the same code as an index that does not exist.
    EXPECT_EQ(VciLoadDsoFrame(slave, cdb.c_str(), 1), 0);
    EXPECT_EQ(from_mux<std::vector<uint32_t>>([](vcimux::Mux& m) { return m.frames; }),
              (std::vector<uint32_t>{0x201}));
    EXPECT_EQ(VciLoadDsoFrame(slave, cdb.c_str(), 1), kVciErrNoFrame);
    // One past the end, below zero, and a value so large that multiplying it by an entry's size
    // could overflow 32 bits.
    for (int k : {2, -1, 1 << 30}) EXPECT_EQ(VciLoadDsoFrame(slave, cdb.c_str(), k), kVciErrNoFrame) << k;
    EXPECT_EQ(VciLoadDsoFrame(slave, cdb.c_str(), 0), 0);
    EXPECT_EQ(from_mux<size_t>([](vcimux::Mux& m) { return m.frames.size(); }), 2u);
}

// Every exit of the table read gives -73 and a trace line that names what stopped it.
TEST_F(VciFlashCdb, TableBeyondTheFileIsRefusedWithItsCause) {
    cdbw::Layout layout;
    const cdbw::Bytes good = cdbw::BuildFile(dso_cdb(1), &layout);
    const size_t table = 80 + layout.at("flash_table");
    struct Case {
        size_t at;       // a u16 patched there; 0: the file is cut inside its header
        uint16_t value;
        const char* why;
    };
    const Case cases[] = {
        {80 + 70, 0xFFFF, "has a flash list of 65535 entries that reaches past the end of the file"},
        {table + 2 * 18 + 12, 0, "has no flash list with an entry of type 1"},  // the index frame's type
        {0, 0, "ends before its header does"},
    };
    VciBoot()->flash_cache = 1;
    for (const Case& c : cases) {
        cdbw::Bytes file = good;
        if (c.at == 0) file.resize(150);
        else cdbw::Put16(file, c.at, c.value);
        ASSERT_TRUE(cdbw::WriteFile(cdb, file));
        EXPECT_EQ(VciReadDsoTable(cdb.c_str()), kVciErrNoCdb) << c.why;
        EXPECT_NE(log().find("Flash CDB: " + cdb + " " + c.why + "\n"), std::string::npos) << c.why;
    }
    const std::string nothing = (dir / "nothing.cdb").string();
    EXPECT_EQ(VciReadDsoTable(nothing.c_str()), kVciErrNoCdb);
    EXPECT_NE(log().find("Flash CDB: " + nothing + " cannot be opened\n"), std::string::npos);
    VciBoot()->flash_cache = 0;
    EXPECT_EQ(VciReadDsoTable(nullptr), 0);
}

TEST_F(VciSession, DeviceInfoCableTypeAndLineSwitching) {
    ASSERT_EQ(logon(), 0);
    VciDeviceData& d = VciBoot()->device;
    ASSERT_EQ(SIVCIDeviceService(slave, 10, 0, 0, &d), 0);
    uint32_t serial = d.serial_number;  // packed: read by value
    EXPECT_EQ(serial, 0x123456u);
    knobs->cable_type.store(2);
    EXPECT_EQ(PrintDeviceInfo(slave), 0);
    EXPECT_EQ(VciBoot()->cable_type, 2);
    VciChoosePinMap(2, true);
    struct Pin {
        int in, out;
    };
    // Pins without a place in the map give -1, as do negative ones. An unknown map such as 99
    // passes numbers through unchanged, 200 included.
    for (Pin p : {Pin{0, 0}, Pin{45, 45}, Pin{1, 1}, Pin{14, 14}, Pin{15, -1}, Pin{-3, -1}})
        EXPECT_EQ(VciMapPin(p.in), p.out) << p.in;
    VciChoosePinMap(99, true);
    EXPECT_EQ(VciMapPin(200), 200);

    int status = -1;
    // At 1500 mV on the K-line the switch itself succeeds but reports status 2; at 12000 it
    // reports 0.
    knobs->kline_mv.store(1500);
    ASSERT_EQ(VciSwitchLines(slave, 7, 0x81, &status), 0);
    EXPECT_EQ(status, 2);
    knobs->kline_mv.store(12000);
    ASSERT_EQ(VciSwitchLines(slave, 7, 0x81, &status), 0);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(VciSwitchLines(slave, 45, 0, &status), 0);
    std::vector<std::vector<uint8_t>> services = vci_sim_record(sim).services;
    std::vector<std::vector<uint8_t>> lines;
    for (auto& s : services)
        if (s[0] == 7 || s[0] == 8) lines.push_back(s);
    ASSERT_GE(lines.size(), 4u);
    // K-line off and onto the pin, then the L-line onto pin 17 once for cable type 2.
    EXPECT_EQ(lines[0], (std::vector<uint8_t>{7, 2, 0, 1}));
    EXPECT_EQ(lines[1], (std::vector<uint8_t>{7, 2, 7, 1}));
    EXPECT_EQ(lines[2], (std::vector<uint8_t>{7, 1, 17, 1}));
    EXPECT_EQ(lines[3], (std::vector<uint8_t>{7, 2, 0, 2}));
    EXPECT_EQ(lines.back(), (std::vector<uint8_t>{8, 1, 2, 16, 0}));
    int l_line = 0;
    // L-line requests are the four-byte ones with 1 in second place. One for three switches shows
    // that the L-line, once placed, is left alone.
    for (auto& l : lines) l_line += l.size() == 4 && l[1] == 1;
    EXPECT_EQ(l_line, 1);
    uint16_t mv = 0;
    EXPECT_EQ(SIVCIVKLine(slave, 2, &mv), 0);
    EXPECT_EQ(mv, 12000);

    // A reply too short for what the service copies out is no answer; nothing is copied.
    for (int cut : {0, 1, 3, 41}) {
        SCOPED_TRACE(cut);
        knobs->service_reply_cut.store(cut);
        VciDeviceData fresh{};
        EXPECT_EQ(SIVCIDeviceService(slave, 10, 0, 0, &fresh), kVciErrResponse);
        EXPECT_EQ(fresh.user_name[0], 0);
        // The voltage needs fewer bytes than the device data, so 41 bytes are too short for
        // service 10 but enough here.
        if (cut < 4) {
            EXPECT_EQ(SIVCIVKLine(slave, 2, &mv), kVciErrResponse);
        }
    }
    knobs->service_reply_cut.store(-1);
    // A line switch whose exchange fails reports the failure.
    knobs->drop_next.store(1);
    EXPECT_LT(VciSwitchLines(slave, 7, 0, &status), 0);
}

TEST_F(VciSession, EngineErrorFetchesTheDebugLogOncePerConnection) {
    ASSERT_EQ(logon(), 0);
    knobs->status.store(0x55);
    uint8_t rx[kVciShortReply];
    int n = sizeof rx;
    SIVCICommand(slave, VCISVRCMD_VERSION, nullptr, 0, rx, &n, false, "T");
    knobs->status.store(0);
    // State 2 records that the fetch is done; the direct call below therefore sends no further
    // chunks.
    EXPECT_EQ(toolkit.fetch_debug_state.load(), 2);
    size_t chunks14 = 0;
    for (const auto& c : vci_sim_record(sim).chunks) chunks14 += c.code == VCISVRCMD_MONITOR_DEBUG;
    EXPECT_GE(chunks14, 1u);
    FetchDebugData(slave);
    size_t again = 0;
    for (const auto& c : vci_sim_record(sim).chunks) again += c.code == VCISVRCMD_MONITOR_DEBUG;
    EXPECT_EQ(again, chunks14);
}

}  // namespace
