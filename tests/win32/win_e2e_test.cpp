// QORN.dll as a diagnosis program uses it: loaded by path, it finds its driver library beside
// itself, checks the drivers' version resources, and runs a signal against a slave simulated
// in this process (the stand-in driver hands its operations to the slave model here).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdarg>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/seams_control.h"
#include "qorn/qorn.h"
#include "shared/slave_io.h"
#include "sim/slave/scripted_slave.h"
#include "sim/slave/slave_model.h"
#include "tests/slave/fake_forward.h"
#include "tests/win32/win_cdb.h"
#include "tests/win32/win_paths.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The forwarders below are plain functions with no context argument, so they reach the slave of
// the running test through this global. Open sets it and TearDown clears it; none of them tests it
// for null, so driver calls must stay within that span.
sim::ScriptedSlave* g_slave = nullptr;
int fwd_boot(int) { return g_slave->boot(); }
int fwd_write(int, const uint8_t* d, int n) { return g_slave->write(d, n); }
int fwd_read(int, uint8_t* b, int n) { return g_slave->read(b, n); }
int fwd_ioctl(int, int code, va_list ap) {
    intptr_t args[2] = {};
    // Reading more variable arguments than were passed is undefined, so the slave says how many
    // words this code carries. Unread words stay zero, and the count must not exceed the two in
    // args.
    for (int i = 0; i < sim::ScriptedSlave::ioctl_arg_words(code); ++i) args[i] = va_arg(ap, intptr_t);
    return g_slave->ioctl(code, args);
}
int fwd_reboot(int) { return g_slave->reboot(); }
// Entries match the members of FakeForward by position. The driver holds a pointer to this table,
// so it has to outlive the test body.
FakeForward g_forward = {fwd_boot, fwd_write, fwd_read, fwd_ioctl, fwd_reboot};

std::vector<int> g_errors;
void error_hook(int code, const char*) { g_errors.push_back(code); }

using InitFn = int (*)(uint32_t*, int, const char*, const char*);
using SignalFn = int (*)(int, int, const void*, const void*, uint8_t*, uint16_t*, const void*, int);
using ErrorHookFn = SIErrorOutputFn (*)(SIErrorOutputFn);
using EndFn = void (*)();

// One folder's QORN.dll with its stand-in drivers.
class WinQorn : public ::testing::Test {
protected:
    // The slave must be in place before the forward table is handed to the driver, and both before
    // a test calls init_, which may boot the device.
    void Open(const char* folder) {
        dir_ = bin_dir() + "\\" + folder;
        seams_clock_virtual(true, 5000);
        g_slave = &slave_;
        slave_.attach(&model_);
        slave_.script_ioctl(SI_IOCTL_7, {1});  // ignition on
        qorn_ = LoadLibraryA((dir_ + "\\QORN.dll").c_str());
        ASSERT_NE(qorn_, nullptr) << GetLastError();
        // The very module QORN loads beside itself: a full path names one module.
        driver_ = LoadLibraryA((dir_ + "\\QORNBrekD.dll").c_str());
        ASSERT_NE(driver_, nullptr);
        // The export is a variable, not a function: GetProcAddress gives the address of the
        // driver's own pointer, which is then set through it.
        auto** forward = reinterpret_cast<FakeForward**>(GetProcAddress(driver_, "fake_forward"));
        ASSERT_NE(forward, nullptr);
        *forward = &g_forward;
        init_ = reinterpret_cast<InitFn>(dynlib_symbol(qorn_, "SIInitialise"));
        signal_ = reinterpret_cast<SignalFn>(dynlib_symbol(qorn_, "SISignal"));
        auto set_error = reinterpret_cast<ErrorHookFn>(dynlib_symbol(qorn_, "SISetErrorOutputFn"));
        ASSERT_TRUE(init_ && signal_ && set_error);
        set_error(&error_hook);
        // The list is global, so codes left by an earlier test are dropped here.
        g_errors.clear();
        // The folder name in the file name keeps the databases of the two tests apart.
        cdb_ = (std::filesystem::temp_directory_path() / (std::string("qorn-win-") + folder + ".cdb")).string();
        ASSERT_TRUE(cdbw::WriteFile(cdb_, cdbw::BuildFile(motor_cdb())));
    }
    // Also runs when an assertion in Open failed, hence the null checks. QORN is ended and
    // unloaded first, while the driver can still reach the slave; only then are the table and
    // g_slave taken away.
    void TearDown() override {
        if (qorn_ != nullptr) {
            if (auto end = reinterpret_cast<EndFn>(dynlib_symbol(qorn_, "SINTEnd"))) end();
            FreeLibrary(qorn_);
        }
        if (driver_ != nullptr) {
            auto** forward = reinterpret_cast<FakeForward**>(GetProcAddress(driver_, "fake_forward"));
            if (forward != nullptr) *forward = nullptr;
            FreeLibrary(driver_);
        }
        g_slave = nullptr;
        seams_clock_virtual(false);
        std::filesystem::remove(cdb_);
    }
    // A positive result means the job is still running, so it is continued up to 400 times. Zero
    // or a negative code is returned as it is; a job still positive after that gives -9999, so a
    // hang fails the test instead of blocking it.
    int Finish(int r) {
        for (int i = 0; r > 0 && i < 400; ++i) r = signal_(0, QORN_SIGNAL_CONTINUE, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        return r > 0 ? -9999 : r;
    }

    std::string dir_, cdb_;
    HMODULE qorn_ = nullptr;
    HMODULE driver_ = nullptr;
    InitFn init_ = nullptr;
    SignalFn signal_ = nullptr;
    sim::ScriptedSlave slave_{0};
    sim::SlaveModel model_;
};

TEST_F(WinQorn, SignalEndToEndThroughTheDriverBesideQorn) {
    Open("e2e");
    // Preset to a value that init_ must overwrite, so the 0 expected below proves it was written.
    uint32_t index = 99;
    ASSERT_EQ(init_(&index, QORN_INIT_CDB_FILE, cdb_.c_str(), "BREKD 2"), 0);
    EXPECT_EQ(index, 0u);
    EXPECT_GE(slave_.boots(), 1);
    Bytes program = sim::req::Result({0x11, 0x22, 0x33});
    Bytes end = sim::req::End();
    program.insert(program.end(), end.begin(), end.end());
    model_.add_program(program);
    uint8_t buf[16] = {};
    // Goes in as the capacity, 16, and comes back as the number of bytes delivered, 3 here.
    uint16_t len = sizeof buf;
    ASSERT_EQ(Finish(signal_(0, QORN_SIGNAL_START, "MOTOR", "RPM", buf, &len, nullptr, 0)), 0);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x11, 0x22, 0x33}));
    EXPECT_TRUE(g_errors.empty());
}

// The version checker reads the drivers' version resources: one BrekD of another version
// ends the initialisation.
TEST_F(WinQorn, ADriverOfAnotherFileVersionFailsTheVersionCheck) {
    Open("e2e-version");
    uint32_t index = 99;
    EXPECT_EQ(init_(&index, QORN_INIT_CDB_FILE, cdb_.c_str(), "BREKD 2"), QORN_E_DLL);
    // No boot at all: the version check has to fail before the driver touches the device.
    EXPECT_EQ(slave_.boots(), 0);
}

}  // namespace
