// The driver's exports against the simulator, with the toolkit stand-in beside the test:
// locate through the toolkit, boot, write and read, ioctls, relocate, the BrekD switch.
#include <cstdlib>

#include "drivers/ventrosil/vci_config.h"
#include "drivers/ventrosil/vci_exports.h"
#include "drivers/ventrosil/vci_toolkit.h"
#include "platform/seams_control.h"
#include "platform/wait.h"
#include "tests/support/vci_cdb.h"
#include "tests/vci/vci_fixture.h"

namespace vcitest {
namespace {

class VciDriver : public VciSession {
protected:
    void SetUp() override {
        VciSession::SetUp();
        if (HasFatalFailure()) return;
        // One file holds the CDB and, behind it, the firmware container.
        fw::Container c = vci_container();
        c.prefix = cdbw::BuildFile(dso_cdb(0xC0FFEE));
        firmware = (dir / "VCI.CDB").string();
        ASSERT_TRUE(fw::write_file(firmware, fw::build(c)));
        toolkit_config("");
        desc = slave_io{};
        desc.port = 4000;
        desc.flash_cache = 1;
        desc.cdb_path = firmware.c_str();
    }
    void TearDown() override {
        SlaveVCIIoctl(0, 38);
        VciExports()->last_error = 0;
        unsetenv("QORN_TOOLKIT");
        VciSession::TearDown();
    }
    void toolkit_config(const std::string& extra) {
        std::string text = "address=" + vci_dotted(vci_sim_address(sim)) + ";" + extra;
        setenv("QORN_TOOLKIT", text.c_str(), 1);
    }
    int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

public:
    std::string firmware;
    slave_io desc{};
};

TEST_F(VciDriver, ColdMultiplexerGetsItsFirmwareAndServesWritesReadsAndIoctls) {
    desc.mux_mode = 1;
    ASSERT_EQ(SlaveVCIBoot(0, &desc), 0) << log();
    // The library finds a booted slave again by its mux mode and unit: the boot leaves them.
    EXPECT_EQ(desc.mux_mode, 1);
    EXPECT_EQ(desc.unit, 0);
    EXPECT_GE(count_codes(VCISVRCMD_LOAD_RAM), 1);
    auto written = from_mux<std::vector<std::string>>([](vcimux::Mux& m) { return m.written; });
    EXPECT_FALSE(written.empty()) << "the operating firmware went to the flash disk";
    std::string l = log();
    EXPECT_NE(l.find("  IP address=" + vci_dotted(vci_sim_address(sim))), std::string::npos);
    EXPECT_NE(l.find("Locate done, status=0"), std::string::npos);

    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(SlaveVCIWrite(0, data, 0), 0);
    EXPECT_EQ(SlaveVCIWrite(0, data, sizeof data), 0);
    uint8_t back[8];
    EXPECT_GT(SlaveVCIRead(0, back, sizeof back), 0) << "nothing to read yet";

    // Line byte 10 is beyond the line bytes: nothing is sent.
    size_t before = from_mux<size_t>([](vcimux::Mux& m) { return m.commands.size(); });
    EXPECT_EQ(SlaveVCIIoctl(0, 1, intptr_t{10}, intptr_t{5}), 0);
    EXPECT_EQ(from_mux<size_t>([](vcimux::Mux& m) { return m.commands.size(); }), before);
    EXPECT_EQ(SlaveVCIIoctl(0, 1, intptr_t{3}, intptr_t{0x5A}), 0);
    EXPECT_EQ(SlaveVCIIoctl(0, 2, intptr_t{3}), 0x5A);
    // 500 bytes of the third ring come in blocks of 240, 240 and 20.
    std::vector<uint8_t> block(500);
    size_t first = from_mux<size_t>([](vcimux::Mux& m) { return m.ioctls.size(); });
    EXPECT_EQ(SlaveVCIIoctl(0, 19, reinterpret_cast<intptr_t>(block.data()), intptr_t{500}), 1);
    EXPECT_EQ(SlaveVCIIoctl(0, 19, reinterpret_cast<intptr_t>(block.data()), intptr_t{0}), 1);
    auto ioctls = from_mux<std::vector<vcimux::Bytes>>([](vcimux::Mux& m) { return m.ioctls; });
    ASSERT_EQ(ioctls.size(), first + 3);
    EXPECT_EQ(ioctls[first], (vcimux::Bytes{13, 240}));
    EXPECT_EQ(ioctls[first + 1], (vcimux::Bytes{13, 240}));
    EXPECT_EQ(ioctls[first + 2], (vcimux::Bytes{13, 20}));
    EXPECT_EQ(SlaveVCIIoctl(0, 6, intptr_t{4}), 0);
    int status = -1;
    uint8_t mux[3] = {0x82, 7, 1};  // low bits 2: nothing switched
    EXPECT_EQ(SlaveVCIIoctl(0, 27, reinterpret_cast<intptr_t>(mux), reinterpret_cast<intptr_t>(&status)), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(SlaveVCIIoctl(0, 99), -2009);
    EXPECT_EQ(SlaveVCIIoctl(0, 44), 0);
    EXPECT_EQ(SlaveVCIWrite(0, data, sizeof data), 0) << "closed by 44: the last export error, 0";
}

TEST_F(VciDriver, CableCheckAndErrorTextsNeedNoConnection) {
    VciChoosePinMap(0, false);
    struct Case {
        int requested;
        uint16_t cable;
        int result;
    } cases[] = {{1, 0, 0}, {3, 0, -5005}, {3, 4, 0}, {4, 82, 0}, {4, 2, -5005}, {2, 2, 0}, {9, 77, 0}};
    for (const Case& c : cases) {
        VciBoot()->cable_type = c.cable;
        EXPECT_EQ(SlaveVCIIoctl(0, 30, intptr_t{c.requested}), c.result) << c.requested << "/" << c.cable;
    }
    const char* text = nullptr;
    EXPECT_EQ(SlaveVCIIoctl(0, 43, intptr_t{0}, reinterpret_cast<intptr_t>(&text)), 0);
    EXPECT_STREQ(text, "unknown error");
    EXPECT_EQ(SlaveVCIIoctl(0, 43, intptr_t{-766}, reinterpret_cast<intptr_t>(&text)), 0);
    EXPECT_STREQ(text, "09916: No selected Toolkit Device available");
    // Before any boot the exports answer the last export error, 0.
    EXPECT_EQ(SlaveVCIWrite(0, nullptr, 4), 0);
    EXPECT_EQ(SlaveVCIIoctl(0, 7), 0);
}

// A failing ioctl is an error, never a value: the connection closes and the error stays.
TEST_F(VciDriver, FailedIoctlsReportTheErrorAndCloseTheConnection) {
    for (int code : {2, 19, 17, 32}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(SlaveVCIBoot(0, &desc), 0) << log();
        vci_sim_stop(sim);
        sim = nullptr;
        std::vector<uint8_t> buf(32);
        int rc = code == 19   ? SlaveVCIIoctl(0, 19, reinterpret_cast<intptr_t>(buf.data()), intptr_t{16})
                 : code == 2  ? SlaveVCIIoctl(0, 2, intptr_t{1})
                 : code == 17 ? SlaveVCIIoctl(0, 17)
                              : SlaveVCIIoctl(0, 32, reinterpret_cast<intptr_t>(buf.data()));
        EXPECT_LT(rc, -10000);
        EXPECT_EQ(VciExports()->slave, nullptr);
        EXPECT_EQ(SlaveVCIWrite(0, buf.data(), 1), rc);
        VciExports()->last_error = 0;
        sim = vci_sim_start_free(static_cast<uint32_t>(code) * 77 + process_id(), VciSimOptions{});
        ASSERT_NE(sim, nullptr);
        knobs = vci_sim_knobs(sim);
        toolkit_config("");
    }
}

struct ToolkitCase {
    const char* config;
    int result;
};

TEST_F(VciDriver, ToolkitResultsBecomeDriverCodes) {
    const ToolkitCase cases[] = {
        {"init=5", -751 - 10000},        {"in_use=1", -762 - 10000},     {"connect=506", -763 - 10000},
        {"connect=930", -765 - 10000},   {"connect=931", -764 - 10000},  {"connect=12", -751 - 10000},
        {"name=", -760 - 10000},         {"medium=wlan;wlan_mode=3", -758 - 10000},
        {"start=613;start_failures=2", -756 - 10000}, {"start=7;start_failures=1", 0},
        {"medium=wlan;wlan_mode=2", 0},  {"medium=wlan;wlan_mode=1", 0}, {"upload=4", -757 - 10000},
    };
    for (const ToolkitCase& c : cases) {
        SCOPED_TRACE(c.config);
        toolkit_config(c.config);
        EXPECT_EQ(SlaveVCIBoot(0, &desc), c.result);
        SlaveVCIIoctl(0, 38);
        VciExports()->last_error = 0;
    }
    // The application that would not start was uploaded before each of its two starts.
    std::string l = log();
    EXPECT_GE(count(l, ".. cannot start application, load it"), 2);
    toolkit_config("address=0.0.0.0");
    EXPECT_EQ(SlaveVCIBoot(0, &desc), -777 - 10000);
}

TEST_F(VciDriver, ServerVersionDecidesTheUpload) {
    // The container's server application is version 1.00 (100): not above 199, so uploaded.
    toolkit_config("server_version=1");
    ASSERT_EQ(SlaveVCIBoot(0, &desc), 0);
    EXPECT_EQ(count(log(), "** VORKToolkitApplicationUpload()"), 1);
}

// A BrekD selected in the toolkit takes over only when this boot allows it.
TEST_F(VciDriver, BrekDSwitchOnlyWhenThisBootAllowsIt) {
    toolkit_config("brekd=1");
    desc.mux_mode = 1;
    EXPECT_EQ(SlaveVCIBoot(0, &desc), 99);
    ASSERT_NE(VciExports()->slave, nullptr) << "the record and its toolkit stay for the host";
    EXPECT_EQ(SlaveVCIIoctl(0, 44), 0);
    desc.mux_mode = 0;
    EXPECT_EQ(SlaveVCIBoot(0, &desc), 0) << "an earlier permission does not stick";
}

// A presence check that answers with a TCP/IP error sets the process-wide error: exchanges
// are refused from then on, while the record, the connection and the toolkit thread stay.
TEST_F(VciDriver, PresenceTcpErrorRefusesLaterExchangesAndStopsNothingElse) {
    toolkit_config("present_result=748");
    settings.toolkit_channel = 1;
    settings.toolkit_connect_timeout_ms = 10000;
    ASSERT_EQ(SIVCICreateSlave(&slave, 4, firmware.c_str(), kVciNameTable), 0);
    ASSERT_EQ(SIVCIStartToolkit(&settings, slave, firmware.c_str(), kVciApplication), 0) << log();
    ASSERT_GE(SIVCILogon(&settings, slave), 0) << log();
    uint16_t mv = 0;
    ASSERT_EQ(SIVCIVKLine(slave, 2, &mv), 0) << "served before the first presence check";
    // The toolkit thread asks once a second.
    for (int i = 0; i < 500 && GlobalError() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(GlobalError(), kVciErrPresence);
    EXPECT_EQ(SIVCIVKLine(slave, 2, &mv), kVciErrPresence);
    auto* tk = static_cast<VciToolkit*>(slave->toolkit);
    ASSERT_NE(tk, nullptr);
    EXPECT_EQ(tk->running.load(), 1);
    EXPECT_NE(slave->connection, nullptr);
    EXPECT_NE(read_file(dir / "network_ostrel.log").find("TOOLKIT_PRESENT_HINT"), std::string::npos);
}

// The relocate starts each attempt without the error the failed one left behind.
TEST_F(VciDriver, RelocateAfterADroppedConnection) {
    LoadIniSettings();
    VciExportState* g = VciExports();
    g->settings = VciLocateSettings{};
    g->settings.receive_timeout_ms = 2000;
    g->settings.toolkit_channel = 1;
    g->settings.toolkit_connect_timeout_ms = 10000;
    g->settings.defer_ce_response = 1;
    g->settings.abort_on_tcp_error = 1;
    g->settings.network_log_dir = dir_text.c_str();
    // A folder without the library: the one beside the driver serves.
    g->settings.toolkit_dll_dir = dir_text.c_str();
    knobs->drop_next = 1;
    EXPECT_EQ(SIVCIRelocate(&g->slave, &g->settings, firmware.c_str(), 4, kVciApplication), 0) << log();
    std::string l = log();
    EXPECT_NE(l.find("attempt 1 to relocate"), std::string::npos);
    EXPECT_EQ(GlobalError(), 0);
    EXPECT_GE(vci_sim_record(sim).connections, 2);
}

// A toolkit whose connect outlasts the connect time-out: the locate gives up (-25) and the
// record is closed (as the relocate does) while the toolkit thread still waits in the connect.
// The thread comes back later to a record that is still its own, touches nothing of the
// connection, and takes the record with it when it ends. (The close runs on the virtual
// clock: its wait for the thread passes at once; the stand-in's connect takes real time.)
TEST_F(VciDriver, AToolkitThreadThatOutlivesItsLocateKeepsItsRecord) {
    toolkit_config("connect_delay=1500");
    settings.toolkit_channel = 1;
    settings.toolkit_connect_timeout_ms = 300;
    const int live = VciLiveRecords();
    ASSERT_EQ(SIVCICreateSlave(&slave, 4, firmware.c_str(), kVciNameTable), 0);
    EXPECT_EQ(SIVCIStartToolkit(&settings, slave, firmware.c_str(), kVciApplication), kVciErrToolkitTimeout);
    for (int i = 0; i < 500 && count(log(), "** VORKToolkitConnect(") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(count(log(), "** VORKToolkitConnect("), 1);
    seams_clock_virtual(true, 1000);
    seams_clock_yield_step(50);
    SIVCIClose(&slave);
    seams_clock_virtual(false);
    EXPECT_EQ(count(log(), "Force toolkit thread termination"), 1);
    EXPECT_EQ(VciLiveRecords(), live + 1) << "the record stays with its toolkit thread";
    for (int i = 0; i < 1000 && VciLiveRecords() > live; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(VciLiveRecords(), live) << "and goes when the thread has ended";
    std::string l = log();
    EXPECT_EQ(l.find("  IP address="), std::string::npos) << "the late connect reaches no locate";
    EXPECT_EQ(count(l, "** VORKToolkitDisconnectTesterFromVCI()"), 1);
    EXPECT_NE(l.find("Toolkit thread terminated\n"), std::string::npos);
    EXPECT_EQ(settings.server_address, vci_sim_address(sim)) << "the fixture's, untouched";
}

// The library's idle polls: a read that finds nothing is paced only right behind another such
// read; a write or a read that finds bytes lets the next poll go at once, and every poll reaches
// the multiplexer. Counted, not timed: whether a paced read still had to sleep depends on how
// long the one before it took, so the test checks which reads are paced and that no other waits.
TEST_F(VciDriver, IdleReadsInARowArePacedAndNoneIsLeftOut) {
    ASSERT_EQ(SlaveVCIBoot(0, &desc), 0) << log();
    VciSlaveRecord* s = VciExports()->slave;
    ASSERT_NE(s, nullptr);
    const uint8_t status_command[] = {4};  // the slave answers it with 8 bytes
    struct Step {
        char op;      // 'r' a read that finds nothing, 'R' one that finds the answer, 'w' a write
        bool paced;
    };
    const Step steps[] = {{'r', false}, {'r', true}, {'r', true}, {'w', false}, {'R', false},
                          {'r', false}, {'r', true}};
    auto reads_sent = [&] {
        return from_mux<size_t>([](vcimux::Mux& m) {
            size_t n = 0;
            for (uint8_t c : m.commands) n += c == 4 ? 1 : 0;
            return n;
        });
    };
    const size_t reads0 = reads_sent();
    size_t reads = 0;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& st = steps[i];
        const uint8_t kind = st.op == 'w' ? 3 : 4;
        EXPECT_EQ(s->idle.kind == kind && s->idle.mark == s->slave_commands.load(), st.paced) << i;
        const uint64_t paced0 = wait_counts().paced;
        uint8_t back[8];
        if (st.op == 'w') {
            EXPECT_EQ(SlaveVCIWrite(0, status_command, sizeof status_command), 0) << i;
        } else {
            EXPECT_EQ(SlaveVCIRead(0, back, sizeof back), st.op == 'R' ? 0 : 1) << i;
            ++reads;
        }
        if (!st.paced) {
            EXPECT_EQ(wait_counts().paced, paced0) << i;
        }
    }
    EXPECT_EQ(reads_sent() - reads0, reads);
}
// A read the multiplexer answers as done but with fewer bytes than asked is an error: the rest
// of the caller's buffer would pass for answer bytes. All of them is an answer.
TEST_F(VciDriver, AReadAnsweredShortIsAnError) {
    ASSERT_EQ(SlaveVCIBoot(0, &desc), 0) << log();
    const uint8_t status_command[] = {4};  // the slave answers it with 8 bytes
    struct Case {
        uint16_t short_by;
        int result;
    };
    for (Case c : {Case{3, kVciErrResponse - kVciShift}, Case{8, kVciErrResponse - kVciShift}, Case{0, 0}}) {
        faults([&](vcimux::Faults& f) { f.short_reads = c.short_by; });
        ASSERT_EQ(SlaveVCIWrite(0, status_command, sizeof status_command), 0);
        uint8_t back[8];
        EXPECT_EQ(SlaveVCIRead(0, back, sizeof back), c.result) << c.short_by;
    }
}
}  // namespace
}  // namespace vcitest
