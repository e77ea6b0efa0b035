// COM ports through the real CreateFile/DCB/ReadFile path. Under wine the test step links a
// Linux pseudo-terminal as each port, with a peer behind it (tests/win32/com_peer.c): one that
// echoes every byte ($QORN_WIN_ECHO_COM), one that never answers ($QORN_WIN_SILENT_COM), one
// that never reads ($QORN_WIN_STUCK_COM). On Windows a loopback plug serves as the echo port.
// A test whose port is not named is skipped.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dynlib.h"
#include "platform/serial.h"
#include "tests/win32/win_cdb.h"
#include "tests/win32/win_child.h"
#include "tests/win32/win_paths.h"

namespace {

int com_of(const char* variable) {
    const char* v = std::getenv(variable);
    return v != nullptr ? std::atoi(v) : 0;
}

#define COM_PORT(variable)                                                \
    const int com = com_of(variable);                                     \
    if (com <= 0) GTEST_SKIP() << "no port named in " variable;

SerialPort open_configured(int com) {
    SerialPort p = serial_open(com);
    if (p != 0 && serial_configure(p, 115200, 0, 8, 1) != 0) {
        serial_close(p);
        return 0;
    }
    return p;
}

TEST(WinSerial, BytesGoOutAndComeBackThroughAComPort) {
    COM_PORT("QORN_WIN_ECHO_COM");
    SerialPort p = open_configured(com);
    ASSERT_NE(p, 0);
    EXPECT_EQ(serial_configure(p, 115200, 3, 8, 1), -1);  // no such parity
    uint8_t none[4];
    EXPECT_EQ(serial_read(p, none, sizeof none), 0);  // nothing there: at once, no wait
    EXPECT_EQ(serial_wait(p, false, 30), 0);
    const char msg[] = "QORN echo 0123456789";
    const int n = static_cast<int>(sizeof msg - 1);
    int sent = 0;
    for (int i = 0; sent < n && i < 1000; ++i) {
        int r = serial_write(p, msg + sent, static_cast<size_t>(n - sent));
        ASSERT_GE(r, 0);
        sent += r;
        if (r == 0) serial_wait(p, true, 10);
    }
    ASSERT_EQ(sent, n);
    // The wait blocks on the port and ends when the echo comes, not at its time-out.
    const ULONGLONG t0 = GetTickCount64();
    ASSERT_EQ(serial_wait(p, false, 5000), 1);
    EXPECT_LT(GetTickCount64() - t0, 2000u);
    char back[64] = {};
    int got = 0;
    for (int i = 0; got < n && i < 200; ++i) {
        if (serial_wait(p, false, 20) != 1) continue;
        int r = serial_read(p, back + got, static_cast<size_t>(n - got) < 3 ? static_cast<size_t>(n - got) : 3);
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

// Nothing ever arrives: every read answers at once, a wait runs to its time-out and no longer.
TEST(WinSerial, ASilentPortAnswersEveryReadAtOnce) {
    COM_PORT("QORN_WIN_SILENT_COM");
    SerialPort p = open_configured(com);
    ASSERT_NE(p, 0);
    ASSERT_EQ(serial_write(p, "hello?", 6), 6);
    const ULONGLONG t0 = GetTickCount64();
    uint8_t buf[16];
    for (int i = 0; i < 50; ++i) ASSERT_EQ(serial_read(p, buf, sizeof buf), 0);
    EXPECT_LT(GetTickCount64() - t0, 1000u);
    const ULONGLONG t1 = GetTickCount64();
    EXPECT_EQ(serial_wait(p, false, 300), 0);
    const ULONGLONG waited = GetTickCount64() - t1;
    EXPECT_GE(waited, 250u);
    EXPECT_LT(waited, 2000u);
    serial_close(p);
}

// A peer that never reads holds the last write; closing the port does not wait for it.
TEST(WinSerial, CloseReturnsWhileThePeerHoldsAWrite) {
    COM_PORT("QORN_WIN_STUCK_COM");
    SerialPort p = open_configured(com);
    ASSERT_NE(p, 0);
    static const char chunk[1000] = {};
    // Until the output backs up: a write the system holds, the next one refused for now.
    int refused = 0;
    for (int i = 0; i < 20000 && refused < 20; ++i) {
        int r = serial_write(p, chunk, sizeof chunk);
        ASSERT_GE(r, 0);
        refused = r == 0 ? refused + 1 : 0;
    }
    ASSERT_EQ(refused, 20) << "the peer took everything";
    const ULONGLONG t0 = GetTickCount64();
    serial_close(p);
    EXPECT_LT(GetTickCount64() - t0, 2000u);
    // The port can be opened again at once.
    SerialPort again = serial_open(com);
    EXPECT_NE(again, 0);
    serial_close(again);
}

using InitFn = int (*)(uint32_t*, int, const char*, const char*);
using ServiceFn = int (*)(int, int, int, ...);

// The BrekD boot on a port with no multiplexer behind it ends with the slave's read time-out
// (-3, as a slave error) after the driver's handshake waits, and terminate closes the port.
TEST(WinQornCom, ABootOnASilentPortEndsWithTheReadTimeOut) {
    COM_PORT("QORN_WIN_SILENT_COM");
    TempFolder dir;
    const std::string cdb = dir.file("motor.cdb");
    ASSERT_TRUE(cdbw::WriteFile(cdb, cdbw::BuildFile(brekd_cdb())));
    HMODULE qorn = LoadLibraryA((bin_dir() + "\\QORN.dll").c_str());
    ASSERT_NE(qorn, nullptr);
    auto init = reinterpret_cast<InitFn>(dynlib_symbol(qorn, "SIInitialise"));
    auto service = reinterpret_cast<ServiceFn>(dynlib_symbol(qorn, "SIService"));
    ASSERT_TRUE(init != nullptr && service != nullptr);
    uint32_t index = 9;
    const std::string slave = "BREKD " + std::to_string(com);
    const ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(init(&index, 1, cdb.c_str(), slave.c_str()), -10003);
    EXPECT_LT(GetTickCount64() - t0, 10000u);
    EXPECT_EQ(service(0, 1, 30), -73);
    SerialPort p = serial_open(com);
    EXPECT_NE(p, 0) << "the driver still holds the port";
    serial_close(p);
    FreeLibrary(qorn);
}

}  // namespace
