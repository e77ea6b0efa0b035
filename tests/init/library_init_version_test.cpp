// A delivered library with another file version stops initialisation.
#include <gtest/gtest.h>

#include "core/error_text.h"
#include "core/slave_system.h"
#include "tests/init/init_fixture.h"
#include "tests/support/trace_capture.h"

using namespace init_test;

namespace {

TEST(InitVersion, WrongLibraryVersionIsRefusedWith192) {
    ErrorLog::codes.clear();
    SISetErrorOutputFn(&ErrorLog::hook);
    std::string path = write_cdb(one_card_cdb(), "qorn-init-version.cdb");
    // Set up before the initialisation, because the line awaited below is traced while that call
    // runs.
    TraceCapture viewer;
    uint32_t index = 0;
    EXPECT_EQ(SIInitialise(&index, 1, path.c_str(), "COM1"), SI_ERR_DLL);
    EXPECT_FALSE(SILibraryReady());
    // The refusal comes before any slave is entered in the table.
    EXPECT_EQ(g_si_slaves.count, 0);
    EXPECT_TRUE(ErrorLog::codes.empty());  // the version check does not reach the error hook
    EXPECT_TRUE(viewer.wait_for("QORNVersion: wrong file version for QORNBrekD.dll (soll=2.00.00.00, ist=2.00.00.01)\n"));
    // This lookup finds only loaded libraries, so the network driver must still be loaded after
    // the refusal.
    const char* lines = fake_variable<char>("QORNVCI.DLL", "fake_dovel_lines");
    ASSERT_NE(lines, nullptr);
    EXPECT_NE(std::string(lines).find("QORNVersion.dll reports version error\n"), std::string::npos);
    std::filesystem::remove(path);
}

}  // namespace
