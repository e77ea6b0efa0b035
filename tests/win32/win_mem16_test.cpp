// 16-bit global memory on Windows: the 16-bit subsystem's own functions, or nothing.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/mem16.h"
#include "platform/win32/mem16_system.h"
#include "tests/win32/win_paths.h"

namespace {

// Outside the 16-bit subsystem there is no 16-bit global memory: the allocation fails instead
// of handing out a selector the 16-bit side never made. Where the subsystem's functions are
// there, the block they give is reachable through their conversion.
TEST(WinMem16, TheSubsystemsFunctionsOrNoBlock) {
    uint16_t handle = 7;
    uint32_t block = mem16_system_alloc_lock(kMem16ZeroInit, 201, &handle);
    if (!mem16_system_bound()) {
        EXPECT_EQ(block, 0u);
        EXPECT_EQ(handle, 0);
        EXPECT_EQ(mem16_system_to_flat(0x000F0000u, 200, true), nullptr);
        return;
    }
    if (block == 0) return;  // the subsystem refused: nothing to convert
    auto* flat = static_cast<char*>(mem16_system_to_flat(block, 200, true));
    ASSERT_NE(flat, nullptr);
    std::memcpy(flat, "text", 5);
    EXPECT_STREQ(static_cast<char*>(mem16_system_to_flat(block, 5, true)), "text");
    EXPECT_TRUE(mem16_system_free(handle));
}

// Mirrox in a process without the seams and outside the 16-bit subsystem: the far-text service
// stores 0, not a selector that no 16-bit side ever made.
TEST(WinMem16, MirroxOutsideTheSubsystemStoresNoFarText) {
    if (mem16_system_bound()) GTEST_SKIP() << "the 16-bit subsystem's functions are here";
    std::string child = test_dir() + "\\win_mirrox_far_text.exe";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::vector<char> cmd(child.begin(), child.end());
    cmd.push_back('\0');
    ASSERT_TRUE(CreateProcessA(child.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi));
    CloseHandle(pi.hThread);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD status = 99;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(status, 0u) << "1: an address was stored; 2: Mirrox.dll or SIService missing; 3: the service failed";
}

// A test process has the seams: the far texts live in the selector table stand-in there.
TEST(WinMem16, ATestProcessUsesTheStandIn) {
    uint16_t handle = 0;
    uint32_t block = mem16_alloc_lock(kMem16ZeroInit, 201, &handle);
    ASSERT_NE(block, 0u);
    EXPECT_NE(mem16_to_flat(block, 201, true), nullptr);
    EXPECT_TRUE(mem16_free(handle));
}

}  // namespace
