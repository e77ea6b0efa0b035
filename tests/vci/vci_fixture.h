// A logged-on Ventrosil connection against a simulator of its own, with a firmware container
// and a CDB file written for the test.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_device.h"
#include "drivers/ventrosil/vci_firmware.h"
#include "drivers/ventrosil/vci_threads.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/thread.h"
#include "sim/vci/vci_sim.h"
#include "tools/cdb_writer/cdb_writer.h"
#include "tools/fw_writer/fw_writer.h"

namespace vcitest {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Since 13 is odd, the bytes run through all 256 values before repeating, and different seeds
// differ at every index. Seed 1 gives 1, 14, 27.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

// The driver reads version and sub-version back as one number, version * 100 + sub: 3 and 5 become
// 305, the value the tests expect.
inline fw::Image extended(const std::string& name, size_t size, uint16_t version, uint8_t sub) {
    fw::Image img;
    img.name = name;
    img.extended = true;
    img.data = pattern(size, static_cast<uint8_t>(version));
    img.version = version;
    img.sub_version = sub;
    return img;
}

// The container of a Ventrosil installation: monitor, operating and TL firmware, boot code.
inline fw::Container vci_container(bool with_tl = true) {
    // The order counts. A test alters images[2] as the operating code, and a search by ending
    // finds that image before the TL one. Leaving the TL image out moves only the boot code.
    fw::Container c;
    c.images.push_back(extended("VCI_DIAGSERVER_CODE", 100, 1, 0));
    c.images.push_back(extended("VCI_CE_MONITOR_CODE", 12000, 2, 3));
    c.images.push_back(extended("VCI_CS_OPERATING_CODE", 25000, 3, 5));
    if (with_tl) c.images.push_back(extended("VCI_TL_OPERATING_CODE", 4000, 2, 1));
    c.images.push_back(extended("VCI_QORN_CODE_H86", 30001, 7, 0));
    return c;
}

// A CDB with a DSO section: frames of type 0, the index frame (ids of the on-demand frames)
// and two on-demand frames.
inline cdbw::Cdb dso_cdb(uint32_t check) {
    // Only the check value varies, which is enough for the driver to treat the same frames as a
    // new CDB.
    cdbw::Cdb c;
    c.flash.push_back({0x100, 0, pattern(3000, 1)});
    c.flash.push_back({0x101, 0, pattern(12000, 2)});
    cdbw::Bytes index;
    for (uint32_t id : {0x200u, 0x201u}) {
        // Each id goes in with its low byte first, 0x201 as 01 02 00 00, so the index frame is 8
        // bytes long.
        for (int i = 0; i < 4; ++i) index.push_back(static_cast<uint8_t>(id >> (8 * i)));
    }
    c.flash.push_back({0x1FF, 1, index});
    c.flash.push_back({0x200, 2, pattern(500, 3)});
    c.flash.push_back({0x201, 2, pattern(700, 4)});
    c.flash_check = check;
    return c;
}

class VciSession : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(std::string(info->test_suite_name()) + info->name())) ^
                        (process_id() << 9);
        sim = vci_sim_start_free(seed, VciSimOptions{});
        ASSERT_NE(sim, nullptr);
        knobs = vci_sim_knobs(sim);
        dir = fs::temp_directory_path() / ("qorn-vci-xfer-" + std::to_string(process_id()));
        fs::create_directories(dir);
        dir_text = dir.string();
        container = (dir / "firmware.gpd").string();
        ASSERT_TRUE(fw::write_file(container, fw::build(vci_container())));
        cdb = (dir / "DIAGNOSE.CDB").string();
        ASSERT_TRUE(cdbw::WriteFile(cdb, cdbw::BuildFile(dso_cdb(0xC0FFEE))));
        VciLogOn(dir_text.c_str());
        SetGlobalError(0);
        VciSetAbortOnTCPError(0);
        settings.server_address = vci_sim_address(sim);
        settings.receive_timeout_ms = 2000;
        settings.defer_ce_response = 1;
        settings.network_log_dir = dir_text.c_str();
        toolkit.settings = &settings;
        toolkit.firmware_path = container.c_str();
        *VciBoot() = VciBootState{};
    }
    // Also runs for tests that never logged on, where slave is still null. The log is switched off
    // before the directory is removed, as the log file lives in it.
    void TearDown() override {
        SIVCIClose(&slave);
        VciFreeDsoTable();
        vci_sim_stop(sim);
        VciLogOff();
        g_vci_hooks = {};
        fs::remove_all(dir);
    }
    // Creates the record and logs on; the logon's result.
    int logon() {
        // Callers see 0, or 1 when the monitor code has to be loaded. The toolkit is set between
        // the two calls, because the record exists only after the first and should be complete for
        // the second.
        EXPECT_EQ(SIVCICreateSlave(&slave, 4, container.c_str(), kVciNameTable), 0);
        slave->toolkit = &toolkit;
        return SIVCILogon(&settings, slave);
    }
    std::string log() {
        char name[600];
        VciLogFileName(name, sizeof name);
        return read_file(name);
    }
    vcimux::Mux& mux_unlocked() {
        vcimux::Mux* m = nullptr;
        vci_sim_mux(sim, [&](vcimux::Mux& x, vcimux::Faults&) { m = &x; });
        return *m;
    }
    void faults(const std::function<void(vcimux::Faults&)>& fn) {
        vci_sim_mux(sim, [&](vcimux::Mux&, vcimux::Faults& f) { fn(f); });
    }
    // The type has to be named at the call, as in from_mux<int>, since T cannot be deduced from a
    // lambda. What comes back is a copy taken inside the simulator's callback, so later
    // comparisons do not depend on what the simulator does next.
    template <typename T>
    T from_mux(const std::function<T(vcimux::Mux&)>& fn) {
        T out{};
        vci_sim_mux(sim, [&](vcimux::Mux& m, vcimux::Faults&) { out = fn(m); });
        return out;
    }
    int count_codes(uint8_t code) {
        int n = 0;
        for (uint8_t c : vci_sim_record(sim).codes) n += c == code;
        return n;
    }

public:
    VciSim* sim = nullptr;
    VciSimKnobs* knobs = nullptr;
    fs::path dir;
    // settings and toolkit point into dir_text and container, so these strings must not change or
    // go away while a connection is in use.
    std::string dir_text, container, cdb;
    VciLocateSettings settings{};
    VciToolkitRecord toolkit{};
    VciSlaveRecord* slave = nullptr;
};

}  // namespace vcitest
