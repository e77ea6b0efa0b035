// Kernel devices behind the test registry, commands through the command interpreter, and the
// smaller services the drivers use.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/device.h"
#include "platform/process.h"
#include "platform/serial.h"
#include "platform/wait.h"

namespace {

// Echoes its input reversed, and reads and writes the caller's span at the address the
// request names.
bool reverse_device(void* context, DeviceCall* call, uint32_t code, const uint8_t* in, uint32_t in_length,
                    uint8_t* out, uint32_t out_length, uint32_t* returned) {
    ++*static_cast<int*>(context);
    if (code == 1) {
        uint32_t n = in_length < out_length ? in_length : out_length;
        for (uint32_t i = 0; i < n; ++i) out[i] = in[in_length - 1 - i];
        *returned = n;
        return true;
    }
    if (code == 2 && in_length == sizeof(intptr_t)) {
        intptr_t address;
        std::memcpy(&address, in, sizeof address);
        uint8_t b[4];
        if (!device_call_read(call, address, b, 4)) return false;
        for (uint8_t& x : b) x ^= 0xFF;
        return device_call_write(call, address, b, 4);
    }
    return false;
}

TEST(WinDevice, ARegisteredDeviceStandsInFrontOfTheSystem) {
    int calls = 0;
    ASSERT_TRUE(device_register("QornTestDev", reverse_device, &calls));
    DeviceHandle a = device_open("\\\\.\\QORNTESTDEV", true);
    ASSERT_NE(a, kNoDevice);
    EXPECT_EQ(device_open("qorntestdev", false), kNoDevice);  // exclusive while another is open
    DeviceHandle b = device_open("qorntestdev", true);
    EXPECT_NE(b, kNoDevice);
    uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t got = 99;
    ASSERT_TRUE(device_control(a, 1, "abc", 3, out, sizeof out, &got));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::memcmp(out, "cba\0\0\0\0\0", 8), 0);  // the rest zeroed

    uint8_t span_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    DeviceSpan span{span_bytes, sizeof span_bytes};
    intptr_t inside = reinterpret_cast<intptr_t>(span_bytes + 4);
    EXPECT_TRUE(device_control(a, 2, &inside, sizeof inside, nullptr, 0, nullptr, &span, 1));
    EXPECT_EQ(span_bytes[4], 0xFA);
    // A range that leaves the caller's span is refused.
    intptr_t past = reinterpret_cast<intptr_t>(span_bytes + 5);
    uint8_t before[8];
    std::memcpy(before, span_bytes, sizeof before);
    EXPECT_FALSE(device_control(a, 2, &past, sizeof past, nullptr, 0, nullptr, &span, 1));
    EXPECT_EQ(std::memcmp(span_bytes, before, sizeof before), 0);

    device_close(b);
    device_unregister("QornTestDev");
    EXPECT_FALSE(device_control(a, 1, "abc", 3, out, sizeof out, &got));
    device_close(a);
    EXPECT_EQ(calls, 3);
}

TEST(WinDevice, AnyOtherNameIsTheKernelDevice) {
    EXPECT_EQ(device_open("\\\\.\\QornNoSuchDevice", true), kNoDevice);  // CreateFile finds none
    for (const char* bad : {"", "\\\\.\\", "a/b", "dev ice", "0123456789012345678901234567890123"})
        EXPECT_EQ(device_open(bad, true), kNoDevice) << bad;
    EXPECT_FALSE(device_control(kNoDevice, 1, nullptr, 0, nullptr, 0, nullptr));
    DeviceWindow* w = device_window_create(4096);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(device_window_size(w), 4096u);
    EXPECT_EQ(device_window_data(w)[4095], 0);
    device_window_destroy(w);
    EXPECT_EQ(device_window_create(0), nullptr);
}

TEST(WinProcess, CommandsRunThroughTheSystemInterpreter) {
    EXPECT_EQ(shell_run("exit 3"), 3);
    EXPECT_EQ(shell_run("exit 0"), 0);
    EXPECT_TRUE(shell_command_missing(shell_run("qorn_no_such_command_here")));
    EXPECT_FALSE(shell_command_missing(0));
    ImageKill none = image_kill_build("qorn_no_such_image.exe");
    EXPECT_EQ(image_kill_run(&none), 0);
    ImageKill empty = image_kill_build(nullptr);
    EXPECT_EQ(image_kill_run(&empty), 0);
}

TEST(WinProcess, AnImageKillEndsOurOwnProcessesOfThatName) {
    // A second copy of this program, waiting for input that never comes.
    char self[MAX_PATH];
    ASSERT_NE(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    char cmd[MAX_PATH + 64];
    std::snprintf(cmd, sizeof cmd, "\"%s\" --gtest_also_run_disabled_tests --gtest_filter=WinProcess.DISABLED_ChildWaitsForever", self);
    ASSERT_TRUE(CreateProcessA(self, cmd, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    Sleep(200);
    const char* base = std::strrchr(self, '\\') + 1;
    ImageKill k = image_kill_build(base);
    EXPECT_EQ(image_kill_run(&k), 1);  // the copy, never this process
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
}

// The child of the test above; run only when asked for by name.
TEST(WinProcess, DISABLED_ChildWaitsForever) { Sleep(30000); }

// The system hears the handler's answer to every event: a logoff or shutdown the handler takes
// does not go on to the default, which would end the process.
TEST(WinProcess, TheConsoleRoutineAnswersWhatTheHandlerAnswers) {
    struct Case {
        unsigned long type;
        int launcher;  // a handler that takes every event but the close, as the launcher's
    };
    const Case cases[] = {{CTRL_C_EVENT, TRUE},      {CTRL_BREAK_EVENT, TRUE},    {CTRL_CLOSE_EVENT, FALSE},
                          {CTRL_LOGOFF_EVENT, TRUE}, {CTRL_SHUTDOWN_EVENT, TRUE}};
    console_handler_install([](ConsoleEvent e) { return e != ConsoleEvent::Close; });
    for (const Case& c : cases) EXPECT_EQ(console_routine_answer(c.type), c.launcher) << c.type;
    console_handler_install([](ConsoleEvent) { return false; });
    for (const Case& c : cases) EXPECT_EQ(console_routine_answer(c.type), FALSE) << c.type;
    console_handler_install(nullptr);
}

TEST(WinServices, ThreadCpuTimeAndWaitRounds) {
    uint64_t before = clock_thread_cpu_ns();
    volatile uint64_t x = 0;
    for (uint64_t i = 0; i < 50000000; ++i) x = x + i;
    EXPECT_GT(clock_thread_cpu_ns(), before);
    IdleWait w{};
    EXPECT_EQ(wait_next_sleep_us(&w), 0u);
    for (uint32_t i = 0; i < kWaitPlainYields; ++i) wait_idle(&w);
    EXPECT_EQ(wait_next_sleep_us(&w), kWaitFirstSleepUs);
    // A ready event resets the back-off.
    EXPECT_TRUE(wait_ready(&w, [](void*, int) { return 1; }, nullptr, 1));
    EXPECT_EQ(w.rounds, 0u);
    uint32_t flags = 0;
    EXPECT_EQ(serial_errors(0, &flags), -1);
}

}  // namespace

namespace {

// A COM port with a loopback plug (or a peer echoing every byte back), named by its number in
// $QORN_WIN_ECHO_COM: the real CreateFile/DCB/ReadFile path. Skipped without one.
TEST(WinSerial, BytesGoOutAndComeBackThroughAComPort) {
    const char* com = std::getenv("QORN_WIN_ECHO_COM");
    if (com == nullptr || *com == '\0') GTEST_SKIP() << "no echo port in QORN_WIN_ECHO_COM";
    SerialPort p = serial_open(std::atoi(com));
    ASSERT_NE(p, 0);
    ASSERT_EQ(serial_configure(p, 115200, 0, 8, 1), 0);
    EXPECT_EQ(serial_configure(p, 115200, 3, 8, 1), -1);  // no such parity
    uint8_t none[4];
    EXPECT_EQ(serial_read(p, none, sizeof none), 0);  // nothing there: at once, no wait
    const char msg[] = "QORN echo 0123456789";
    const int n = static_cast<int>(sizeof msg - 1);
    int sent = 0;
    for (int i = 0; sent < n && i < 1000; ++i) {
        int r = serial_write(p, msg + sent, static_cast<size_t>(n - sent));
        ASSERT_GE(r, 0);
        sent += r;
        if (r == 0) Sleep(1);
    }
    ASSERT_EQ(sent, n);
    char back[64] = {};
    int got = 0;
    for (int i = 0; got < n && i < 200; ++i) {
        if (serial_wait(p, false, 20) != 1) continue;
        int r = serial_read(p, back + got, sizeof back - 1 - static_cast<size_t>(got));
        ASSERT_GE(r, 0);
        got += r;
    }
    EXPECT_STREQ(back, msg);
    SerialStatus st{};
    ASSERT_EQ(serial_status(p, &st), 0);
    EXPECT_EQ(st.in_queue, 0u);
    EXPECT_EQ(st.errors, 0u);
    EXPECT_EQ(serial_purge(p), 0);
    serial_close(p);
}

}  // namespace
