// The driver's exports against the simulator, with the toolkit stand-in beside the test:
// locate through the toolkit, boot, write and read, ioctls, relocate, the BrekD switch.
#include <algorithm>
#include <cstdlib>
#include <regex>

#include "drivers/ventrosil/vci_config.h"
#include "drivers/ventrosil/vci_exports.h"
#include "drivers/ventrosil/vci_toolkit.h"
#include "platform/clock.h"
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
    int ioctl(int code, intptr_t a0 = 0, intptr_t a1 = 0) { return SlaveVCIIoctl(0, code, a0, a1); }
    template <typename T>
    std::vector<T> since(size_t from, const std::vector<T>& all) {
        return std::vector<T>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }
    std::vector<vcimux::Bytes> ioctl_frames() {
        return from_mux<std::vector<vcimux::Bytes>>([](vcimux::Mux& m) { return m.ioctls; });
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
    // Requested kind (1 C_38, 2 C_14, 3 C_4, 4 C_OBD2, other C_ANY) and the cable types each accepts.
    struct Kind {
        int requested;
        const char* name;
        std::vector<int> accepted;
    } kinds[] = {{1, "C_38", {0, 3, 4}},
                 {2, "C_14", {2, 3, 4}},
                 {3, "C_4", {4}},
                 {4, "C_OBD2", {1, 3, 4, 16, 81, 82}},
                 {9, "C_ANY", {0, 1, 2, 3, 4, 16, 81, 82, 5}}};
    for (const Kind& k : kinds) {
        for (int cable : {0, 1, 2, 3, 4, 16, 81, 82, 5}) {
            VciBoot()->cable_type = static_cast<uint16_t>(cable);
            bool ok = std::find(k.accepted.begin(), k.accepted.end(), cable) != k.accepted.end();
            EXPECT_EQ(ioctl(30, k.requested), ok ? 0 : -5005) << k.name << "/" << cable;
        }
    }
    std::string l = log();
    EXPECT_NE(l.find("Check cable type, requested=C_OBD2, connected=82\n"), std::string::npos);
    EXPECT_NE(l.find("Check cable type, requested=C_ANY, connected=5\n"), std::string::npos);
    struct Text {
        int code;
        const char* text;
    } texts[] = {{0, "unknown error"},
                 {-32, "unknown error"},
                 {-764, "09915: Misconfiguration detected: Two Ventrosil devices have the same IP address"},
                 {-765, "09914: Misconfiguration detected: Two Ventrosil devices have the same logical name"},
                 {-766, "09916: No selected Toolkit Device available"},
                 {-767, "09917: VORKToolkitGetVentrosilVORKPresentFlag reports TCP/IP error"}};
    for (const Text& t : texts) {
        const char* text = nullptr;
        EXPECT_EQ(ioctl(43, t.code, reinterpret_cast<intptr_t>(&text)), 0);
        EXPECT_STREQ(text, t.text) << t.code;
    }
    // Before any boot the exports answer the last export error, 0.
    EXPECT_EQ(SlaveVCIWrite(0, nullptr, 4), 0);
    EXPECT_EQ(ioctl(7), 0);
}

// Every code of the table through the ioctl export: the subcommand frames (or device services)
// it sends and what it returns. The multiplexer answers each subcommand with bytes of its own.
TEST_F(VciDriver, EachIoctlSendsItsSubcommandAndReturnsItsResult) {
    ASSERT_EQ(SlaveVCIBoot(0, &desc), 0) << log();
    faults([](vcimux::Faults& f) {
        f.sub_reply[1] = {0x21};
        f.sub_reply[3] = {0x23};
        f.sub_reply[4] = {0x24};
        f.sub_reply[5] = {0x25};
        f.sub_reply[11] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E};
        f.sub_reply[14] = {1, 2, 3, 4};
        f.sub_reply[17] = {5, 6, 7, 8};
    });
    knobs->kline_mv.store(4321);
    using B = vcimux::Bytes;
    const B block = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD};
    struct Case {
        int code;
        intptr_t a0, a1;
        bool buffer;          // a0 is the buffer (filled with the block first)
        std::vector<B> frames;  // subcommand frames sent
        std::vector<B> services;  // device services sent
        int result;
        B out;  // what the buffer holds afterwards (its first bytes)
    } cases[] = {
        {7, 0, 0, false, {{1}}, {}, 0x21, {}},
        {10, 1, 0, false, {{2, 0}}, {}, 0, {}},
        {10, 0, 0, false, {{2, 90}}, {}, 0, {}},
        {11, 0, 0, false, {{3}}, {}, 0x23, {}},
        {12, 0, 0, false, {{3}, {4}}, {}, 0, {}},
        {20, 0, 0, true, {{14}}, {}, 0, {1, 2, 3, 4, 0xB4}},
        {21, 0, 0, true, {}, {{7, 2, 0, 2}}, 0, {0xE1, 0x10, 0xB2}},
        {22, 0, 0, true, {}, {}, 0, {0xE0, 0x2E, 0xB2}},
        {28, 0x1234, 0, false, {{8, 0x34, 0x12}}, {}, 0, {}},
        {29, 0x1234, 0x56, false, {{9, 0x34, 0x12, 0x56}}, {}, 0, {}},
        {32, 0, 0, true, {{11}}, {}, 0, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E}},
        {33, 0, 0, true, {{10, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD}}, {}, 0, block},
        {34, 0, 0, true, {}, {}, 0, {0x56, 0x34, 0x12, 0x00, 0xB4}},
        {35, 0x01020304, 0, false, {{15, 4, 3, 2, 1}}, {}, 0, {}},
        {37, 0, 0, false, {{19, 0}}, {}, 0, {}},
        {37, 2, 5, false, {{19, 0}}, {{7, 1, 7, 1}}, 0, {}},
        {39, 0x0102, 0, false, {{16, 2, 1}}, {}, 0, {}},
        {40, 0x1FF, 0, false, {{37, 0xFF}}, {}, 0, {}},
        {41, 0, 0, true, {{17}}, {}, 0, {5, 6, 7, 8, 0xB4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        B buf = block;
        const size_t frames0 = ioctl_frames().size();
        const size_t services0 = vci_sim_record(sim).services.size();
        intptr_t a0 = c.buffer ? reinterpret_cast<intptr_t>(buf.data()) : c.a0;
        EXPECT_EQ(ioctl(c.code, a0, c.a1), c.result);
        EXPECT_EQ(since(frames0, ioctl_frames()), c.frames);
        EXPECT_EQ(since(services0, vci_sim_record(sim).services), c.services);
        if (!c.out.empty()) {
            EXPECT_EQ(B(buf.begin(), buf.begin() + static_cast<long>(c.out.size())), c.out);
        }
        ASSERT_NE(VciExports()->slave, nullptr) << "the connection stays";
    }
    // The on-demand frame of index 0 goes to the flash disk once.
    auto frames = [&] { return from_mux<std::vector<uint32_t>>([](vcimux::Mux& m) { return m.frames; }); };
    const size_t f0 = frames().size();
    EXPECT_EQ(ioctl(36, 0), 0);
    EXPECT_EQ(since(f0, frames()), (std::vector<uint32_t>{0x200}));
    EXPECT_EQ(ioctl(36, 0), -1 - 10000) << "loaded once; the failure closes the connection";
    EXPECT_EQ(VciExports()->slave, nullptr);
}

// A mux switch (ioctl 27) switches the lines by its type before it tells the multiplexer:
// type 5 the L-line, a type with low bits 2 or no pin nothing, other types the K-line (bit 7:
// measured, status 2 below 2001 mV), pin 45 the special line; the subcommand carries the
// unmapped pin and the cable type.
TEST_F(VciDriver, MuxSwitchesItsLinesByTypeAndTellsTheMultiplexer) {
    ASSERT_EQ(SlaveVCIBoot(0, &desc), 0) << log();  // cable type 1: map B, connector pin 2 is pin 7
    using B = vcimux::Bytes;
    struct Case {
        const char* what;
        uint8_t type, pin1;
        uint16_t kline_mv;
        std::vector<B> services;
        int status;
    } cases[] = {
        {"L-line", 5, 2, 12000, {{7, 1, 7, 1}}, 0},
        {"nothing for low bits 2", 0x82, 2, 12000, {}, 0},
        {"nothing without a pin", 0x81, 0, 12000, {}, 0},
        {"K-line", 0x01, 2, 1500, {{7, 2, 0, 1}, {7, 2, 7, 1}}, 0},
        {"K-line measured, weak", 0x81, 2, 1500, {{7, 2, 0, 1}, {7, 2, 7, 1}, {7, 2, 0, 2}}, 2},
        {"K-line measured, good", 0x81, 2, 2001, {{7, 2, 0, 1}, {7, 2, 7, 1}, {7, 2, 0, 2}}, 0},
        {"special pin", 0x01, 45, 12000, {{8, 1, 2, 16, 0}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        knobs->kline_mv.store(c.kline_mv);
        const size_t frames0 = ioctl_frames().size();
        const size_t services0 = vci_sim_record(sim).services.size();
        uint8_t req[3] = {c.type, c.pin1, 0x42};
        int status = -1;
        EXPECT_EQ(ioctl(27, reinterpret_cast<intptr_t>(req), reinterpret_cast<intptr_t>(&status)), 0);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(since(services0, vci_sim_record(sim).services), c.services);
        EXPECT_EQ(since(frames0, ioctl_frames()), (std::vector<B>{{6, c.type, c.pin1, 0x42, 1}}));
    }
}

// The flush repeats its subcommand (with the count) until the multiplexer says it is done, and
// gives up after 5 s (virtual clock) with the time-out through the tail.
TEST_F(VciDriver, FlushRepeatsUntilDoneAndTimesOut) {
    ASSERT_EQ(SlaveVCIBoot(0, &desc), 0) << log();
    faults([](vcimux::Faults& f) { f.flush_busy = 3; });
    size_t frames0 = ioctl_frames().size();
    EXPECT_EQ(ioctl(6, 0x0104), 0);
    EXPECT_EQ(since(frames0, ioctl_frames()), (std::vector<vcimux::Bytes>(4, {0, 0x04, 0x01})));
    EXPECT_EQ(count(log(), "SLAVE_FLUSH loop 1\n"), 3);
    faults([](vcimux::Faults& f) { f.flush_busy = -1; });
    frames0 = ioctl_frames().size();
    seams_clock_virtual(true, 1000);
    seams_clock_yield_step(1);
    const uint64_t start = clock_ms64();
    EXPECT_EQ(ioctl(6, 7), kVciErrTimeout - 10000);
    const uint64_t took = clock_ms64() - start;
    seams_clock_virtual(false);
    EXPECT_GE(took, 5000u);
    EXPECT_GT(ioctl_frames().size(), frames0 + 1);
    EXPECT_NE(log().find("HELP, timeout awaiting flush\n"), std::string::npos);
    EXPECT_EQ(VciExports()->slave, nullptr) << "the tail closed the connection";
    EXPECT_EQ(VciExports()->last_error, kVciErrTimeout - 10000);
}

// A subcommand the multiplexer answers with a status (not carried out) or with a reply of
// another length is an error through the tail, never a value or "all blocks read".
TEST_F(VciDriver, IoctlsAnsweredWithAStatusOrAnotherLengthAreErrors) {
    struct Case {
        const char* what;
        int code, sub;
        uint8_t status;
        uint16_t block_short;
        bool with_data;  // the status comes with the reply's data
    } cases[] = {
        {"ignition", 7, 1, 5, 0, false},      {"reply byte", 11, 3, 5, 0, false},
        {"status and data", 11, 3, 5, 0, true}, {"code 17", 17, 5, 5, 0, false},
        {"block status", 19, 13, 1, 0, false}, {"block short", 19, -1, 0, 5, false},
        {"code 20", 20, 14, 5, 0, true},       {"pin block", 32, 11, 5, 0, false},
        {"code 41", 41, 17, 5, 0, false},      {"flush", 6, 0, 5, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(SlaveVCIBoot(0, &desc), 0) << log();
        faults([&](vcimux::Faults& f) {
            f.status_sub = c.sub;
            f.sub_status = c.status;
            f.block_short = c.block_short;
            f.status_with_data = c.with_data;
        });
        std::vector<uint8_t> buf(32, 0xAA);
        EXPECT_EQ(ioctl(c.code, reinterpret_cast<intptr_t>(buf.data()), c.code == 19 ? 16 : 0), kVciErrResponse - 10000);
        EXPECT_EQ(VciExports()->slave, nullptr) << "the tail closed the connection";
        VciExports()->last_error = 0;
        faults([](vcimux::Faults& f) { f = vcimux::Faults{}; });
    }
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

// A socket layer that will not start fails the logon with its own code, and is not given up:
// once it starts, the boot goes through.
TEST_F(VciDriver, ASocketLayerThatWillNotStartFailsTheBootUntilItStarts) {
    seams_socket_start_failures(2);  // the boot's locate and its relocate
    EXPECT_EQ(SlaveVCIBoot(0, &desc), -300 - 10000) << log();
    EXPECT_EQ(seams_host()->socket_start_failures.load(), 0u);
    SlaveVCIIoctl(0, 38);
    VciExports()->last_error = 0;
    EXPECT_EQ(SlaveVCIBoot(0, &desc), 0) << log();
}

// The server application is uploaded when the one on the multiplexer (its version.cld) differs
// from the container's, when the version file cannot be had, and always for a container
// version of 199 or less. The version file and the archive live in folders of their own.
TEST_F(VciDriver, ServerVersionDecidesTheUpload) {
    struct Case {
        int device;      // version word of the multiplexer's version.cld; 0: no download
        uint16_t file;   // version of the container's server application (x 100)
        int uploads;
    } cases[] = {{3, 3, 0}, {2, 3, 1}, {4, 3, 1}, {0, 3, 1}, {1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device * 1000 + c.file);
        fw::Container container = vci_container();
        container.images[0].version = c.file;
        container.prefix = cdbw::BuildFile(dso_cdb(0xC0FFEE));
        ASSERT_TRUE(fw::write_file(firmware, fw::build(container)));
        toolkit_config("server_version=" + std::to_string(c.device));
        const int before = count(log(), "** VORKToolkitApplicationUpload()");
        ASSERT_EQ(SlaveVCIBoot(0, &desc), 0) << log();
        EXPECT_EQ(count(log(), "** VORKToolkitApplicationUpload()") - before, c.uploads);
    }
    // Each file kept its name in a folder of its own, which is gone afterwards.
    std::string l = log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, std::regex("->([^)]*)\\)\n")));
    fs::path version(m[1].str());
    EXPECT_EQ(version.filename(), "version.cld");
    EXPECT_NE(version.parent_path(), fs::temp_directory_path());
    EXPECT_FALSE(fs::exists(version.parent_path()));
    ASSERT_TRUE(std::regex_search(l, m, std::regex("VORKToolkitApplicationUpload\\(\\) ([^\n]*)\n")));
    fs::path zip(m[1].str());
    EXPECT_EQ(zip.filename(), "qorn.zip");
    EXPECT_NE(zip.parent_path(), fs::temp_directory_path());
    EXPECT_FALSE(fs::exists(zip.parent_path()));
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

// The toolkit library and its connection are the process's: a toolkit thread that missed its
// stop still disconnects and uninitialises the toolkit when its connect comes back. The next
// locate starts its own thread only after that one has ended, and within its connect time-out
// only: else it gives -25 without touching the toolkit.
TEST_F(VciDriver, TheNextLocateWaitsForTheToolkitThreadThatMissedItsStop) {
    struct Case {
        const char* what;
        uint32_t next_timeout_ms;
        int result;
    };
    for (Case c : {Case{"it ends within the next connect time-out", 5000, 0},
                   Case{"it does not", 100, kVciErrToolkitTimeout}}) {
        SCOPED_TRACE(c.what);
        const size_t from = log().size();
        auto since_start = [&] { return log().substr(from); };
        toolkit_config("connect_delay=800");
        settings.toolkit_channel = 1;
        settings.toolkit_connect_timeout_ms = 200;
        ASSERT_EQ(SIVCICreateSlave(&slave, 4, firmware.c_str(), kVciNameTable), 0);
        EXPECT_EQ(SIVCIStartToolkit(&settings, slave, firmware.c_str(), kVciApplication), kVciErrToolkitTimeout);
        for (int i = 0; i < 500 && count(since_start(), "** VORKToolkitConnect(") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        seams_clock_virtual(true, 1000);
        seams_clock_yield_step(50);
        SIVCIClose(&slave);
        seams_clock_virtual(false);
        ASSERT_EQ(count(since_start(), "Force toolkit thread termination"), 1);

        toolkit_config("");
        settings.toolkit_connect_timeout_ms = c.next_timeout_ms;
        ASSERT_EQ(SIVCICreateSlave(&slave, 4, firmware.c_str(), kVciNameTable), 0);
        EXPECT_EQ(SIVCIStartToolkit(&settings, slave, firmware.c_str(), kVciApplication), c.result);
        for (int i = 0; i < 1000 && count(since_start(), "Toolkit thread terminated\n") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::string l = since_start();
        const size_t old_end = l.find("Toolkit thread terminated\n");
        ASSERT_NE(old_end, std::string::npos);
        const size_t first_init = l.find("** VORKToolkitInitialiseToolkit()");
        const size_t next_init = l.find("** VORKToolkitInitialiseToolkit()", first_init + 1);
        if (c.result == 0) {
            ASSERT_NE(next_init, std::string::npos);
            EXPECT_LT(l.find("** VORKToolkitDisconnectTesterFromVCI()"), next_init);
            EXPECT_LT(l.find("** VORKToolkitUnInitialiseToolkit()"), next_init);
            EXPECT_LT(old_end, next_init);
            EXPECT_EQ(count(l, "** VORKToolkitDisconnectTesterFromVCI()"), 1)
                << "nothing disconnected the connection of this locate";
            auto* tk = static_cast<VciToolkit*>(slave->toolkit);
            EXPECT_EQ(tk->connected, 1);
            EXPECT_EQ(tk->running.load(), 1);
        } else {
            EXPECT_EQ(next_init, std::string::npos) << "the second start touched no toolkit";
            EXPECT_EQ(count(l, "Toolkit thread running"), 1);
        }
        SIVCIClose(&slave);
    }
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
