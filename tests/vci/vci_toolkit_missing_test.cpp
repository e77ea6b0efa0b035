// The driver without its toolkit library: this test runs in a folder of its own, with no
// toolkit beside it.
#include <fstream>

#include "drivers/ventrosil/vci_config.h"
#include "drivers/ventrosil/vci_exports.h"
#include "drivers/ventrosil/vci_toolkit.h"
#include "tests/support/trace_capture.h"
#include "tests/vci/vci_fixture.h"

namespace vcitest {
namespace {

class VciNoToolkit : public VciSession {
protected:
    void TearDown() override {
        SlaveVCIIoctl(0, 38);
        VciExports()->last_error = 0;
        VciSession::TearDown();
    }
    int count(const std::string& what) {
        std::string text = log();
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
};

// No library, or a file of its name that is none: -752; a library without the toolkit's
// functions: -753. The relocate retries neither (a second locate would find the same).
TEST_F(VciNoToolkit, AMissingLibraryOrFunctionEndsTheLocate) {
    fs::path junk_dir = dir / "junk";
    fs::create_directories(junk_dir);
    std::ofstream(junk_dir / "ToolkitAPIDll.so") << "not a library";
    const std::string junk = junk_dir.string();
    const std::string empty = (dir / "empty").string();
    fs::create_directories(empty);
    fs::path other_dir = dir / "other";
    fs::create_directories(other_dir);
    fs::copy_file(bin_path("QORNVersion.so"), other_dir / "ToolkitAPIDll.so");
    const std::string other = other_dir.string();
    struct Case {
        const char* what;
        const char* folder;
        int code;
    } cases[] = {{"no folder configured", nullptr, kVciErrToolkitMissing},
                 {"a folder without it", empty.c_str(), kVciErrToolkitMissing},
                 {"a file that is no library", junk.c_str(), kVciErrToolkitMissing},
                 {"a library without the toolkit's functions", other.c_str(), kVciErrToolkitFunction}};
    LoadIniSettings();
    VciExportState* g = VciExports();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g->settings = VciLocateSettings{};
        g->settings.receive_timeout_ms = 2000;
        g->settings.toolkit_channel = 1;
        g->settings.toolkit_connect_timeout_ms = 10000;
        g->settings.network_log_dir = dir_text.c_str();
        g->settings.toolkit_dll_dir = c.folder;
        const int locates = count("-Locate Ventrosil\n");
        EXPECT_EQ(SIVCIRelocate(&g->slave, &g->settings, container.c_str(), 4, kVciApplication), c.code);
        EXPECT_EQ(count("-Locate Ventrosil\n"), locates + 1) << "not retried";
        SIVCIClose(&g->slave);
    }
    EXPECT_EQ(count("attempt 1 to relocate"), 0);
    EXPECT_EQ(vci_sim_record(sim).connections, 0) << "nothing to connect to";
    // Through the boot export the code is shifted into the slave range.
    slave_io desc{};
    desc.port = 4000;
    desc.cdb_path = container.c_str();
    EXPECT_EQ(SlaveVCIBoot(0, &desc), kVciErrToolkitMissing - 10000);
}

}  // namespace
}  // namespace vcitest
