// The network fall-back's connection records with the driver's objects linked in: what the
// shared network code reads of a locate belongs to the record it was made for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "drivers/corvex/corvex_state.h"
#include "drivers/ventrosil/vci_threads.h"
#include "sim/vci/vci_sim.h"
#include "tests/support/vci_cdb.h"
#include "tools/fw_writer/fw_writer.h"

namespace {

namespace fs = std::filesystem;

struct Peer {
    VciSim* sim = nullptr;
    std::string container;
};

// A multiplexer whose flash holds what its container has, so that the locate writes nothing.
Peer Start(const fs::path& dir, const std::string& name, uint16_t operating) {
    Peer p;
    std::random_device rd;
    p.sim = vci_sim_start_free(rd(), VciSimOptions{});
    if (p.sim == nullptr) return p;
    fw::Container c;
    c.images = {vci_image("VCI_CE_MONITOR_CODE", 300, 2), vci_image("CORVEX_CS_OPERATING_CODE", 2000, operating),
                vci_image("CORVEX_TL_OPERATING_CODE", 1000, 4)};
    p.container = (dir / name).string();
    if (!fw::write_file(p.container, fw::build(c))) return p;
    vci_sim_mux(p.sim, [&](vcimux::Mux& m, vcimux::Faults&) {
        m.flash.clear();
        m.flash.push_back({"OstrelGo", "", 0, static_cast<uint32_t>(operating) * 100u, 0, {}});
        m.flash.push_back({"TLSlave", "", 0, 400, 0, {}});
    });
    return p;
}

int Locate(const Peer& p) {
    ::setenv("QORN_CORVEX_ADDRESS", vci_dotted(vci_sim_address(p.sim)).c_str(), 1);
    return CorvexLocateTcp(p.container.c_str());
}

// A record kept by a thread that missed its stop (the test's share stands in for it) goes on
// reading the settings and the container of its own locate while the next locate fills its
// own; the locate's records go with the connection record.
TEST(CorvexNetworkRecord, EachConnectionKeepsTheSettingsAndContainerOfItsLocate) {
    fs::path dir = fs::temp_directory_path() / ("qorn-corvex-record-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Peer a = Start(dir, "a.cdb", 3), b = Start(dir, "b.cdb", 5);
    ASSERT_NE(a.sim, nullptr);
    ASSERT_NE(b.sim, nullptr);

    ASSERT_EQ(Locate(a), 0);
    VciSlaveRecord* first = CorvexNetworkSlave();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->toolkit, nullptr);
    const int live = VciLiveRecords();
    VciRetain(first);
    const VciToolkitRecord* kept = first->toolkit;

    CorvexClose();  // as the next boot does; the thread's share keeps the record
    ASSERT_EQ(Locate(b), 0);
    VciSlaveRecord* second = CorvexNetworkSlave();
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, first);
    EXPECT_NE(second->toolkit, kept);
    EXPECT_EQ(kept->settings->server_address, vci_sim_address(a.sim));
    EXPECT_STREQ(kept->firmware_path, a.container.c_str());
    EXPECT_EQ(second->toolkit->settings->server_address, vci_sim_address(b.sim));
    EXPECT_STREQ(second->toolkit->firmware_path, b.container.c_str());

    EXPECT_EQ(VciLiveRecords(), live + 1);
    VciRelease(first);  // the thread ends: its record goes, and what it read of its locate with it
    EXPECT_EQ(VciLiveRecords(), live);
    CorvexClose();
    EXPECT_EQ(CorvexNetworkSlave(), nullptr);
    vci_sim_stop(a.sim);
    vci_sim_stop(b.sim);
    fs::remove_all(dir);
}

}  // namespace
