// The older build drives QornVCI through the toolkit stand-in to the simulated Ventrosil
// multiplexer: each network keyword, a signal, terminate.
#include <cstdlib>

#include "sim/vci/vci_sim.h"
#include "tests/mirrox/mirrox_fixture.h"
#include "tests/support/vci_cdb.h"
#include "tools/fw_writer/fw_writer.h"

namespace {

// Returned by the simulated module and compared byte for byte with what the signal call hands
// back.
const std::vector<uint8_t> kAnswer = {0x01, 0x02, 0xA0};

// Joins the result step and the end step into one byte string, since a program is added to the
// model as a whole.
sim::Bytes answer_program() {
    sim::Bytes program = sim::req::Result(kAnswer);
    sim::Bytes end = sim::req::End();
    program.insert(program.end(), end.begin(), end.end());
    return program;
}

// Each test gets its own simulator, and the library under test is pointed at it through the
// environment.
class MirroxVci : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        cdbw::Cdb body = mirrox::older_cdb();
        // The flash frames go into the database before it is written, because the library is given
        // only the file's path.
        vci_add_flash_frames(body);
        cdb_ = (tmp_.dir / "motor.cdb").string();
        ASSERT_TRUE(vci_write_cdb(cdb_, body));
        sim_ = vci_sim_start_free(rd(), VciSimOptions{});
        ASSERT_NE(sim_, nullptr);
        std::string config = "address=" + vci_dotted(vci_sim_address(sim_));
        // The address exists only once the simulator runs, so the setting is built after the start
        // and is in place before the library loads.
        setenv("QORN_TOOLKIT", config.c_str(), 1);
        lib_.load();
    }
    void TearDown() override {
        unsetenv("QORN_TOOLKIT");
        vci_sim_stop(sim_);
    }
    void add_program() {
        vci_sim_mux(sim_, [](vcimux::Mux& m, vcimux::Faults&) { m.model.add_program(answer_program()); });
    }

    mirrox::TempDir tmp_;
    std::string cdb_;
    VciSim* sim_ = nullptr;
    mirrox::Library lib_;
};

TEST_F(MirroxVci, EachNetworkKeywordServesASignalUntilTerminate) {
    std::string vci = "VCI 10.1.2.3:" + std::to_string(VciSimOptions{}.control_port);
    for (const std::string& slave : {std::string("Ventrosil"), vci, std::string("BrekW RAM"), std::string("BrekT")}) {
        SCOPED_TRACE(slave);
        // Every pass runs a signal of its own, so each one queues a fresh answer before it
        // initialises.
        add_program();
        uint32_t index = 99;
        ASSERT_EQ(lib_.init(&index, 1, cdb_.c_str(), slave.c_str()), 0);
        const int i = static_cast<int>(index);
        EXPECT_EQ(lib_.text_of(308, i), "VCI-OSTREL");
        std::vector<uint8_t> answer;
        EXPECT_EQ(lib_.run_signal(i, "MOTOR", "Rpm", &answer), 0);
        EXPECT_EQ(answer, kAnswer);
        EXPECT_EQ(lib_.service(i, 1, 30), 0);
        // The same call that returned 0 before the service must now fail with -73.
        EXPECT_EQ(lib_.run_signal(i, "MOTOR", "Rpm", &answer), -73);
    }
}

}  // namespace
