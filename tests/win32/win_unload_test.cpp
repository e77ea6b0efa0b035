// Unloading the libraries while threads they started or served still run, and ending the
// process then. A hang or a crash is the fault here, so each case runs in a copy of this
// program (win_child.h); the case's body is the disabled test of the same name.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dynlib.h"
#include "shared/slave_io.h"
#include "tests/win32/win_cdb.h"
#include "tests/win32/win_child.h"
#include "tests/win32/win_paths.h"

namespace fs = std::filesystem;

namespace {

using InitFn = int (*)(uint32_t*, int, const char*, const char*);
using ServiceFn = int (*)(int, int, int, ...);
using BootFn = int (*)(int, slave_io*);

// Copies of the delivered libraries (and the toolkit stand-in) in a folder of their own, with
// a driver configuration that gives the toolkit little time to connect; the stand-in's connect
// takes longer, so that each boot leaves a toolkit thread behind that is still connecting.
struct Installation {
    TempFolder dir;
    explicit Installation(bool all) {
        for (const char* name : {"QORN.dll", "QORNVersion.dll", "QORNBrekD.dll", "QornVCI.dll", "QornCorvex.dll",
                                 "Mirrox.dll", "ToolkitAPIDll.dll"}) {
            if (all || std::string(name) == "QornVCI.dll" || std::string(name) == "ToolkitAPIDll.dll")
                fs::copy_file(bin_dir() + "\\" + name, dir.path / name);
        }
        std::ofstream(dir.path / "qornvci.ini") << "[Ventrosil]\nToolkitConnectTimeout=200\n";
        _putenv_s("QORN_TOOLKIT", "connect_delay=1500");
    }
    std::string file(const char* name) const { return dir.file(name); }
    bool loaded(const char* name) const { return GetModuleHandleA(file(name).c_str()) != nullptr; }
    // Waits until the library has left the process.
    bool unloaded_within(const char* name, DWORD ms) const {
        for (DWORD t0 = GetTickCount(); GetTickCount() - t0 < ms; Sleep(20))
            if (!loaded(name)) return true;
        return !loaded(name);
    }
};

// The network driver loaded from the installation and booted: the boot fails on the toolkit's
// time-out, with the toolkit thread still connecting.
void boot_leaving_a_toolkit_thread(const Installation& inst, HMODULE* vci) {
    *vci = LoadLibraryA(inst.file("QornVCI.dll").c_str());
    ASSERT_NE(*vci, nullptr);
    auto boot = reinterpret_cast<BootFn>(dynlib_symbol(*vci, "SlaveVCIBoot"));
    ASSERT_NE(boot, nullptr);
    slave_io desc{};
    desc.port = 4000;
    EXPECT_LT(boot(0, &desc), 0);
}

void expect_child_ok(const char* test, DWORD timeout_ms) {
    ChildRun r = run_child(test, timeout_ms);
    EXPECT_TRUE(r.ended) << test << " did not end within " << timeout_ms << " ms\n" << r.output;
    EXPECT_EQ(r.status, 0u) << r.output;
}

struct Worker {
    InitFn init;
    int result;
    HANDLE called, finish;
};

DWORD WINAPI worker_main(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    uint32_t index = 0;
    w->result = w->init(&index, 1, "no.cdb", "BREKD 1");
    SetEvent(w->called);
    WaitForSingleObject(w->finish, 10000);
    return 0;
}

// A worker thread whose call left its error text behind: the text is plain thread storage,
// so QORN goes with the FreeLibrary of the main thread, and the worker and the process end.
TEST(WinUnload, AThreadThatUsedTheLibraryKeepsNothingLoaded) {
    expect_child_ok("WinUnloadChild.DISABLED_WorkerUsedQornThenFreeLibrary", 30000);
}
TEST(WinUnloadChild, DISABLED_WorkerUsedQornThenFreeLibrary) {
    child_crash_ends_it();
    TempFolder dir;
    fs::copy_file(bin_dir() + "\\QORN.dll", dir.path / "QORN.dll");  // alone: no version checker
    const std::string qorn_path = dir.file("QORN.dll");
    HMODULE qorn = LoadLibraryA(qorn_path.c_str());
    ASSERT_NE(qorn, nullptr);
    Worker w{reinterpret_cast<InitFn>(dynlib_symbol(qorn, "SIInitialise")), 0,
             CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ASSERT_NE(w.init, nullptr);
    HANDLE t = CreateThread(nullptr, 0, worker_main, &w, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(w.called, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(w.result, -192);
    EXPECT_TRUE(FreeLibrary(qorn));
    EXPECT_EQ(GetModuleHandleA(qorn_path.c_str()), nullptr) << "QORN stayed loaded for the worker";
    SetEvent(w.finish);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    CloseHandle(t);
}

// A library's own thread keeps it loaded past the host's FreeLibrary; when the thread ends,
// the library's unload runs on that very thread, and its join of the thread returns at once.
TEST(WinUnload, ALibraryGoesWithItsLastThreadWhoseJoinDoesNotWait) {
    expect_child_ok("WinUnloadChild.DISABLED_LibraryUnloadedByItsOwnThread", 30000);
}
TEST(WinUnloadChild, DISABLED_LibraryUnloadedByItsOwnThread) {
    child_crash_ends_it();
    struct Report {
        volatile LONG unloaded, joined, join_ms;
    } report{0, 0, 0};
    const std::string path = test_dir() + "\\QornThreadUser.dll";
    HMODULE lib = LoadLibraryA(path.c_str());
    ASSERT_NE(lib, nullptr);
    auto start = reinterpret_cast<int (*)(HANDLE, void*)>(dynlib_symbol(lib, "QornThreadUserStart"));
    ASSERT_NE(start, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(start(release, &report), 0);
    EXPECT_TRUE(FreeLibrary(lib));
    Sleep(100);
    EXPECT_NE(GetModuleHandleA(path.c_str()), nullptr) << "unloaded under its running thread";
    EXPECT_EQ(report.unloaded, 0);
    SetEvent(release);
    for (int i = 0; i < 500 && GetModuleHandleA(path.c_str()) != nullptr; ++i) Sleep(10);
    EXPECT_EQ(GetModuleHandleA(path.c_str()), nullptr);
    EXPECT_EQ(report.unloaded, 1);
    EXPECT_EQ(report.joined, 1);
    EXPECT_LT(report.join_ms, 1000);
}

// The toolkit's connect outlasts the boot: FreeLibrary of the driver returns at once, the
// thread leaves the driver when its connect is over, and the driver goes with it.
TEST(WinUnload, FreeLibraryReturnsWhileADriverThreadRuns) {
    expect_child_ok("WinUnloadChild.DISABLED_DriverFreedWhileItsToolkitConnects", 30000);
}
TEST(WinUnloadChild, DISABLED_DriverFreedWhileItsToolkitConnects) {
    child_crash_ends_it();
    Installation inst(false);
    HMODULE vci = nullptr;
    boot_leaving_a_toolkit_thread(inst, &vci);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(inst.loaded("ToolkitAPIDll.dll")) << "no toolkit thread is connecting";
    const DWORD t0 = GetTickCount();
    EXPECT_TRUE(FreeLibrary(vci));
    EXPECT_LT(GetTickCount() - t0, 1000u);
    EXPECT_TRUE(inst.unloaded_within("QornVCI.dll", 10000));
    EXPECT_FALSE(inst.loaded("ToolkitAPIDll.dll"));
}

// The same left-over toolkit thread at the process's end: the driver's unload does nothing
// then, and the process ends at once.
TEST(WinUnload, TheProcessEndsWhileADriverThreadRuns) {
    ChildRun r = run_child("WinUnloadChild.DISABLED_ExitWhileAToolkitConnects", 30000);
    EXPECT_TRUE(r.ended) << r.output;
    EXPECT_EQ(r.status, 0u) << r.output;
    EXPECT_LT(r.elapsed_ms, 8000u) << r.output;
}
TEST(WinUnloadChild, DISABLED_ExitWhileAToolkitConnects) {
    child_crash_ends_it();
    Installation inst(false);
    HMODULE vci = nullptr;
    boot_leaving_a_toolkit_thread(inst, &vci);
    if (HasFatalFailure()) return;
    // Ends the process now, with the thread inside the toolkit's connect.
    (void)vci;
    std::fflush(stdout);
    ExitProcess(::testing::Test::HasFailure() ? 1 : 0);
}

// A host whose boot failed terminates: the driver's threads are stopped with the close ioctl
// before the driver is released, so that nothing of it is left in the process afterwards.
TEST(WinUnload, TerminateAfterAFailedBootStopsTheDriverThenReleasesIt) {
    expect_child_ok("WinUnloadChild.DISABLED_TerminateAfterToolkitTimeout", 30000);
}
TEST(WinUnloadChild, DISABLED_TerminateAfterToolkitTimeout) {
    child_crash_ends_it();
    Installation inst(true);
    const std::string cdb = inst.file("motor.cdb");
    ASSERT_TRUE(cdbw::WriteFile(cdb, cdbw::BuildFile(motor_cdb())));
    HMODULE qorn = LoadLibraryA(inst.file("QORN.dll").c_str());
    ASSERT_NE(qorn, nullptr);
    auto init = reinterpret_cast<InitFn>(dynlib_symbol(qorn, "SIInitialise"));
    auto service = reinterpret_cast<ServiceFn>(dynlib_symbol(qorn, "SIService"));
    ASSERT_TRUE(init != nullptr && service != nullptr);
    uint32_t index = 0;
    EXPECT_LT(init(&index, 1, cdb.c_str(), "Ventrosil"), 0);
    EXPECT_EQ(service(0, 1, 30), -73);
    EXPECT_FALSE(inst.loaded("QornVCI.dll")) << "the driver stayed for a thread still running";
    EXPECT_FALSE(inst.loaded("ToolkitAPIDll.dll"));
    FreeLibrary(qorn);
    EXPECT_FALSE(inst.loaded("QORN.dll"));
}

}  // namespace
